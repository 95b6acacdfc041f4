// Staged move picker and the history statistics that order its moves.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "position.h"
#include "types.h"

// The one piece-to history table; every ply's pieceToHistory points here.
extern PieceToHistory NullPieceToHistory;

// Divisors of the history update rule: entries saturate towards these magnitudes.
inline constexpr int HistoryDivisor = 10692;
inline constexpr int PieceToHistoryDivisor = 29952;

// Picker stages, the values of PlyState::pickStage.
enum : int {
    MAIN_TT, CAPTURE_INIT, GOOD_CAPTURES, KILLER2, COUNTER, QUIET_INIT, QUIETS, BAD_CAPTURES,
    EVASION_TT, EVASION_INIT, EVASIONS,
    QS_TT, QS_CAPTURE_INIT, QS_CAPTURES, QS_CHECKS,
    PROBCUT_TT, PROBCUT_INIT, PROBCUT_CAPTURES
};

inline bool is_real_move(Move m) { return move_from(m) != move_to(m); }
inline int from_to(Move m) { return int(m & 4095); }

// Entry [pc][to] of the piece-to history that ply s credits.
inline int piece_to(const PlyState* s, Piece pc, Square to) {
    assert(pc >= 0 && pc < 16 && to >= 0 && to < 64);
    return (*s->pieceToHistory)[pc][to].load(std::memory_order_relaxed);
}

// h <- h + bonus - h * |bonus| / divisor: with |bonus| <= divisor the entry stays within
// +-divisor, so it fits in 16 bits.
inline void history_update(std::int16_t& h, int bonus, int divisor) {
    assert(bonus >= -divisor && bonus <= divisor && h >= -divisor && h <= divisor);
    h = std::int16_t(h + bonus - h * (bonus < 0 ? -bonus : bonus) / divisor);
}

inline void history_update(std::atomic<std::int16_t>& h, int bonus, int divisor) {
    int v = h.load(std::memory_order_relaxed);
    assert(bonus >= -divisor && bonus <= divisor && v >= -divisor && v <= divisor);
    h.store(std::int16_t(v + bonus - v * (bonus < 0 ? -bonus : bonus) / divisor),
            std::memory_order_relaxed);
}

int stat_bonus(Depth d);

// Picker set-up of the main search, quiescence search and probcut; ss is pos.st.
void picker_init_main(Position& pos, PlyState* ss, Move ttMove, Depth depth);
void picker_init_qsearch(Position& pos, PlyState* ss, Move ttMove, Depth depth);
void picker_init_probcut(Position& pos, PlyState* ss, Move ttMove, Value threshold);

// Next pseudo-legal move of the current ply's picker, or MOVE_NONE when exhausted.
// skipQuiets suppresses quiet generation and the quiet stage.
Move next_move(Position& pos, bool skipQuiets);
// Scores the moves between cursor and listEnd of the current ply.
void score_quiets(Position& pos);

// A quiet move caused a cut-off or became best at node ss (pos is at that node).
void update_quiet_stats(Position& pos, PlyState* ss, Move move, int bonus, Depth depth);
// Credits piece pc on square to in the piece-to history of plies 1, 2, 4 and 6 back.
void update_cm_stats(PlyState* ss, Piece pc, Square to, int bonus);
