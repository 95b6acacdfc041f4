#include "search.h"

#include <algorithm>
#include <cstring>

#include "settings.h"
#include "thread.h"
#include "timeman.h"
#include "tt.h"
#include "ucioption.h"

// Placeholder until the search lands: no searching, no output.
void search_init() {}

// Clears the hash table, the histories of every thread and the game's node budget. Before the
// first table exists, or while a search runs, the clear is only recorded, to run when the
// pending settings are next applied.
void search_clear() {
    if (!settings.hash || threads_search_running()) {
        delayedSettings.clear = true;
        return;
    }
    Time.availableNodes = 0;
    tt_clear();
    for (int i = 0; i < Threads.threadCount; ++i) {
        Position& pos = *Threads.positions[i];
        std::memset(pos.counterMoveTable, 0, sizeof(Move[16][64]));
        std::memset(pos.butterflyHistory, 0, sizeof(std::int16_t[2][4096]));
        std::memset(pos.captureHistory, 0, sizeof(std::int16_t[16][64][8]));
        std::memset(pos.earlyPlyHistory, 0, sizeof(std::int16_t[4][4096]));
    }
}

void start_thinking(Position&, int) {}
void mainthread_search(Position&) {}
void thread_search(Position&) {}

// Sizes outside the options' ranges are brought into them: a thread count of 0 would end the
// pool and a table of 0 MB would have no cluster to probe.
void bench_apply_settings(int hashMb, int threads) {
    const Option& h = optionsMap[OptHash];
    const Option& t = optionsMap[OptThreads];
    delayedSettings.hash = unsigned(std::clamp(hashMb, h.min, h.max));
    delayedSettings.threads = unsigned(std::clamp(threads, t.min, t.max));
    process_delayed_settings();
    search_clear();
}

std::uint64_t bench_search(Position&, const char*, int) { return 0; }
