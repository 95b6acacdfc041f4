// Search driver, alpha-beta and quiescence search.
#pragma once

#include <cstdint>

#include "position.h"

// One legal root move with its score and principal variation.
struct RootMove {
    std::int32_t pvSize;
    Value score;  // -VALUE_INFINITE while not searched in the current iteration
    Value previousScore;
    std::int32_t selDepth;
    std::int32_t tbRank;
    Value tbScore;
    Move pv[PLY_MAX];
};

struct RootMoves {
    std::int32_t count;
    RootMove moves[MAX_MOVES];
};

void search_init();
void search_clear();
// Starts a search of the command loop's position under Limits.
void start_thinking(Position& pos, int ponderMode);
void mainthread_search(Position& pos);
void thread_search(Position& pos);

// Benchmark hooks: apply hash size and thread count; search one position to the limit set in
// Limits with the evaluation choice for the k-th position, and return its node count.
void bench_apply_settings(int hashMb, int threads);
std::uint64_t bench_search(Position& pos, const char* evalChoice, int k);
