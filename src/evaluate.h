// Static evaluation: the entry point of the search and the classical evaluation.
#pragma once

#include "position.h"
#include "types.h"

// Bonus for the side to move, added by the classical evaluation.
inline constexpr Value Tempo = 28;
// Evaluations stay inside the known-win range, below tablebase and mate scores.
inline constexpr Value EVAL_LIMIT = VALUE_TB_LIMIT - 1;

// For the side to move, damped by the fifty-move counter and clamped to +-EVAL_LIMIT.
// The network modes need a loaded network.
Value evaluate(const Position& pos);
// The terms of one classical evaluation, per colour, for tests and tuning.
enum : int {
    TERM_KNIGHTS, TERM_BISHOPS, TERM_ROOKS, TERM_QUEENS, TERM_MOBILITY, TERM_KING, TERM_PASSED,
    TERM_THREATS, TERM_SPACE, TERM_COUNT
};
struct EvalTrace {
    Score terms[TERM_COUNT][2];  // zero where a lazy exit skipped the term
    int lazyExit;                // 0 none, 1 or 2 for the exit taken
    Score beforeWinnable;        // white's score entering the winnability step
    int scaleFactor;
};

// Side to move's view, tempo included, not clamped. Needs the thread's material and pawn
// tables in pos.materialTable and pos.pawnTable. A trace, when given, receives the terms.
Value evaluate_classical(const Position& pos, EvalTrace* trace = nullptr);
