// Settings that are costly to change (threads, hash table) and are applied only between searches.
#pragma once

#include <cstdint>

struct Settings {
    std::uint32_t hash;     // MB; 0 in settings: no table allocated yet
    std::uint32_t threads;  // search threads
    bool largePages;
    bool clear;  // delayedSettings only: a clear was requested before a table existed
    // delayedSettings only: options changed during a search, applied once it has ended (the
    // search reads the tables and the books they would replace).
    bool tbPath;
    bool bookFile[2];
    bool bookOptions;
};

extern Settings settings;         // in effect
extern Settings delayedSettings;  // requested

// Applies the pending requests, then (re)loads the network if its options require it. While a
// search runs nothing is applied: the requests stay pending until the next call after it ends.
void process_delayed_settings();
// Applies the tablebase and book options now when no search runs, else records the request.
void apply_tb_path();
void apply_book_file(int which);
void apply_book_options();
