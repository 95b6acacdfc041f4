// Search driver, alpha-beta and quiescence search.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "breadcrumbs.h"
#include "position.h"
#include "thread.h"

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
// Which thread searches which node near the root; 32-bit atomics only where a 64-bit
// compare-and-swap is not lock-free.
using Breadcrumbs = std::conditional_t<std::atomic<std::uint64_t>::is_always_lock_free,
                                       Breadcrumbs64, Breadcrumbs32<MAX_THREADS>>;
extern Breadcrumbs breadcrumbs;
// Contempt of the current search in internal units.
extern Value base_ct;

// Tablebase settings of the current search.
extern std::uint8_t TB_RootInTB;
extern std::uint8_t TB_UseRule50;
extern int TB_ProbeDepth;
extern int TB_Cardinality;
extern int TB_CardinalityDTM;

// The options the search reads, copied from the option table by its handlers at every change
// (a lower layer never reads the table itself); read by the searching threads.
struct SearchOptions {
    std::atomic<int> contempt;        // "Contempt" in internal units
    std::atomic<int> analyseMode;     // "UCI_AnalyseMode"
    std::atomic<int> multiPV;         // "MultiPV"
    std::atomic<int> tbProbeDepth;    // "VantorProbeDepth"
    std::atomic<int> tbRule50;        // "Vantor50MoveRule"
    std::atomic<int> tbProbeLimit;    // "VantorProbeLimit"
    std::atomic<int> tbUseDTM;        // "VantorUseDTM"
    std::atomic<const char*> analysisContempt;  // "Analysis Contempt": off, both, white, black
};

extern SearchOptions searchOptions;

// The protocol's texts of a score and a move for the search output, registered at start-up by
// the command loop.
struct SearchTexts {
    char* (*value)(char* buf, Value v);
    char* (*move)(char* buf, Move m, int chess960);
};

extern SearchTexts searchTexts;

void search_init();
// Returns false, clearing nothing, while no hash table exists or a search runs: the caller
// then records the clear to run when the pending settings are next applied.
bool search_clear();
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
