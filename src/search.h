// Search driver, alpha-beta and quiescence search.
#pragma once

#include <atomic>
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

// Search memory of the main thread that outlives one search.
struct MainThreadRecord {
    double previousTimeReduction;
    Value previousScore;
    Value iterValue[4];
};

extern MainThreadRecord mainThread;
// Late-move reduction steps by depth and by move number; rebuilt for every thread count.
extern int Reductions[256];
// Which thread searches which node near the root: (key AND NOT 0xFFFF) | (thread index + 1).
extern std::atomic<std::uint64_t> breadcrumbs[1024];
// Contempt of the current search in internal units.
extern Value base_ct;

// Tablebase settings of the current search.
extern std::uint8_t TB_RootInTB;
extern std::uint8_t TB_UseRule50;
extern int TB_ProbeDepth;
extern int TB_Cardinality;
extern int TB_CardinalityDTM;

void search_init();
void search_clear();
// Starts a search of the command loop's position under Limits.
void start_thinking(Position& pos, int ponderMode);
void mainthread_search(Position& pos);
void thread_search(Position& pos);
// The info lines of the thread's root moves after an iteration (or a part of one).
void uci_print_pv(Position& pos, Depth depth, Value alpha, Value beta);
// Stable insertion sort, descending by (tbRank, score, previousScore).
void stable_sort(RootMove* first, int n);

// The searches; ss is pos.st. search_NonPV searches the window (alpha, alpha + 1).
Value search_PV(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth);
Value search_NonPV(Position& pos, PlyState* ss, Value alpha, Depth depth, bool cutNode);
Value qsearch_PV_false(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth);
Value qsearch_PV_true(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth);
Value qsearch_NonPV_false(Position& pos, PlyState* ss, Value alpha, Depth depth);
Value qsearch_NonPV_true(Position& pos, PlyState* ss, Value alpha, Depth depth);
