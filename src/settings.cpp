#include "settings.h"

#include "nnue.h"
#include "search.h"
#include "thread.h"
#include "tt.h"

Settings settings;
Settings delayedSettings;

void process_delayed_settings() {
    // A running search keeps its threads and table; the requests stay pending.
    if (threads_search_running())
        return;

    if (delayedSettings.threads != settings.threads) {
        settings.threads = delayedSettings.threads;
        if (!threads_set_number(int(settings.threads)))
            settings.threads = delayedSettings.threads = unsigned(Threads.threadCount);
    }

    if (delayedSettings.hash != settings.hash
        || delayedSettings.largePages != settings.largePages) {
        tt_free();
        settings.hash = delayedSettings.hash;
        settings.largePages = delayedSettings.largePages;
        tt_allocate(settings.hash, settings.largePages);
        threads_clear_table();
    }

    if (delayedSettings.clear) {
        delayedSettings.clear = false;
        search_clear();
    }

    nnue_init();
}
