#include "search.h"

// Placeholder until the search lands: no searching, no output.
void search_init() {}
void search_clear() {}
void start_thinking(Position&, int) {}
void mainthread_search(Position&) {}
void thread_search(Position&) {}
void bench_apply_settings(int, int) {}
std::uint64_t bench_search(Position&, const char*, int) { return 0; }
