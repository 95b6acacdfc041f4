/*
 * Carries out setting changes between searches. The apply functions load tablebases or books at
 * once when no search runs and otherwise set a flag in delayedSettings, which
 * process_delayed_settings works off later. That function also compares the requested thread count
 * and hash table with those in effect. The loaders drop their own flag first, so a request is done
 * once.
 */
#include "settings.h"

#include "nnue.h"
#include "polybook.h"
#include "search.h"
#include "tbprobe.h"
#include "thread.h"
#include "tt.h"
#include "ucioption.h"

Settings settings;
Settings delayedSettings;

namespace {

void load_tb_path() {
    delayedSettings.tbPath = false;
    TB_init(option_string_value(OptVantorPath));
}

void load_book_file(int which) {
    delayedSettings.bookFile[which] = false;
    pb_init(which ? polybook2 : polybook, option_string_value(which ? OptBookFile2 : OptBookFile));
}

void load_book_options() {
    delayedSettings.bookOptions = false;
    pb_set_best_book_move(option_value(OptBestBookMove) != 0);
    pb_set_book_depth(option_value(OptBookDepth));
}

}  // namespace

void apply_tb_path() {
    if (threads_search_running())
        delayedSettings.tbPath = true;
    else
        load_tb_path();
}

void apply_book_file(int which) {
    if (threads_search_running())
        delayedSettings.bookFile[which] = true;
    else
        load_book_file(which);
}

void apply_book_options() {
    if (threads_search_running())
        delayedSettings.bookOptions = true;
    else
        load_book_options();
}

void process_delayed_settings() {
    // A running search keeps its threads and table; the requests stay pending.
    if (threads_search_running())
        return;

    if (delayedSettings.threads != settings.threads) {
        settings.threads = delayedSettings.threads;
        // If the thread count cannot be set, both records take the count that exists, so the
        // failed request is not repeated on the next call.
        if (!threads_set_number(int(settings.threads)))
            settings.threads = delayedSettings.threads = unsigned(Threads.threadCount);
    }

    if (delayedSettings.hash != settings.hash
        || delayedSettings.largePages != settings.largePages) {
        // The old table goes before the new one is allocated, so the two do not need memory
        // together.
        tt_free();
        settings.hash = delayedSettings.hash;
        settings.largePages = delayedSettings.largePages;
        tt_allocate(settings.hash, settings.largePages);
        threads_clear_table();
    }

    if (delayedSettings.tbPath)
        load_tb_path();
    for (int which = 0; which < 2; ++which)
        if (delayedSettings.bookFile[which])
            load_book_file(which);
    if (delayedSettings.bookOptions)
        load_book_options();

    if (delayedSettings.clear)
        delayedSettings.clear = !search_clear();

    nnue_init();
}
