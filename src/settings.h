// Settings that are costly to change (threads, hash table) and are applied only between searches.
#pragma once

#include <cstdint>

struct Settings {
    std::uint32_t hash;     // MB; 0 in settings: no table allocated yet
    std::uint32_t threads;  // search threads
    bool largePages;
    bool clear;  // delayedSettings only: a clear was requested before a table existed
};

extern Settings settings;         // in effect
extern Settings delayedSettings;  // requested

// Applies the pending requests, then (re)loads the network if its options require it. While a
// search runs nothing is applied: the requests stay pending until the next call after it ends.
void process_delayed_settings();
