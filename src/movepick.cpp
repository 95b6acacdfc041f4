// Staged move picker and history statistics.
#include "movepick.h"

#include <algorithm>

#include "movegen.h"
#include "position.h"

// One table for the whole process, not one per position; its entries are relaxed atomics, so
// threads use it without a lock.
PieceToHistory NullPieceToHistory;

namespace {

// Good captures must not lose more than this share (per 1024) of their ordering score.
inline constexpr int GoodCaptureSeeScale = -69;
// Multiplied by the depth: at depth 5 quiets scoring below -15000 are left unsorted, at greater
// depth more of them are sorted.
inline constexpr int QuietSortLimitPerDepth = -3000;
// Far larger than any history sum (at most 10692 + 29952 in magnitude), so every quiet evasion
// ranks below the captures.
inline constexpr int QuietEvasionOffset = 1 << 28;
inline constexpr int CaptureVictimWeight = 6;
// Early-ply history counts at the first plies, weighted by depth / EarlyPlyDepthDivisor.
inline constexpr int EarlyPlyLastPly = 3;
inline constexpr int EarlyPlyDepthDivisor = 3;
inline constexpr int EarlyPlyMaxWeight = 4;
inline constexpr Depth EarlyPlyUpdateDepth = 11;
inline constexpr Depth EarlyPlyBonusOffset = 7;
// Beyond this depth the bonus is a small constant, not the quadratic.
inline constexpr Depth StatBonusMaxDepth = 13;
inline constexpr int StatBonusDeep = 29;

// All plies share one array used as a stack: a ply's moves start where those of the ply below end.
// A ply's listEnd must therefore cover every move it still needs before a child node generates its
// own.
ExtMove* list_start(const PlyState* ss) { return (ss - 1)->listEnd; }

// Captures: most valuable victim first, corrected by capture history.
void score_captures(const Position& pos, ExtMove* begin, ExtMove* end) {
    for (ExtMove* m = begin; m != end; ++m) {
        Square to = move_to(m->move);
        Piece captured = piece_on(pos, to);
        m->value = CaptureVictimWeight * PieceValue[MG][captured]
                 + pos.captureHistory[piece_on(pos, move_from(m->move))][to][type_of(captured)];
    }
}

void score_evasions(const Position& pos, ExtMove* begin, ExtMove* end) {
    const PlyState* ss = pos.st;
    Color us = pos.sideToMove;
    for (ExtMove* m = begin; m != end; ++m) {
        Square from = move_from(m->move), to = move_to(m->move);
        Piece pc = piece_on(pos, from);
        // Subtracting the piece type only breaks ties: among captures of equal victims, the
        // capturing piece with the lower type number goes first.
        if (is_capture(pos, m->move))
            m->value = PieceValue[MG][piece_on(pos, to)] - type_of(pc);
        else
            m->value = pos.butterflyHistory[us][from * 64 + to]
                     + piece_to(ss - 1, pc, to) - QuietEvasionOffset;
    }
}

// Moves the best element between cursor and end to the cursor and returns it.
ExtMove* pick_best(PlyState* ss, ExtMove* end) {
    // Needs cursor < end. One selection step per call spares sorting moves that a cut-off makes
    // needless; the strict comparison keeps the earlier of two equal moves, and the chosen element
    // stays valid just behind the cursor.
    ExtMove* best = ss->cursor;
    for (ExtMove* m = ss->cursor + 1; m < end; ++m)
        if (m->value > best->value)
            best = m;
    ExtMove tmp = *best;
    *best = *ss->cursor;
    *ss->cursor = tmp;
    return ss->cursor++;
}

// Sorts the elements at or above limit by descending value into a prefix; equal
// values keep their order, the rest stays unsorted behind the prefix.
void partial_insertion_sort(ExtMove* begin, ExtMove* end, int limit) {
    // The first element counts as sorted even when below limit. With limit 0, the values 5, -9, 7
    // become 7, 5, -9: -9 is passed over, then 7 is taken out, -9 moves into its slot and 5 shifts
    // right.
    for (ExtMove *sortedEnd = begin, *p = begin + 1; p < end; ++p)
        if (p->value >= limit) {
            ExtMove tmp = *p, *q;
            *p = *++sortedEnd;
            for (q = sortedEnd; q != begin && (q - 1)->value < tmp.value; --q)
                *q = *(q - 1);
            *q = tmp;
        }
}

// Killers and the counter move: only valid quiet moves qualify.
bool is_refutation(const Position& pos, const PlyState* ss, Move m) {
    // Killers and counter moves were recorded in other positions, so they must be checked against
    // this one. Captures are refused because the capture stages deal with them.
    return m != MOVE_NONE && m != ss->pickTtMove && is_pseudo_legal(pos, m) && !is_capture(pos, m);
}

}  // namespace

int stat_bonus(Depth d) {
    // Depth 1 gives 17, depth 5 gives 961 and depth 13 gives 4481; from depth 14 on it is 29. All
    // lie within HistoryDivisor, as history_update requires.
    return d > StatBonusMaxDepth ? StatBonusDeep : 17 * d * d + 134 * d - 134;
}

void score_quiets(Position& pos) {
    PlyState* ss = pos.st;
    Color us = pos.sideToMove;
    // The weight grows by one per three plies of depth: depth 7 gives 2, depth 12 and above give
    // 4. Past ply 3 it is 0, which also keeps pickPly within the early-ply table's use.
    int early = ss->pickPly <= EarlyPlyLastPly
                    ? std::min(ss->pickDepth / EarlyPlyDepthDivisor, EarlyPlyMaxWeight) : 0;
    for (ExtMove* m = ss->cursor; m != ss->listEnd; ++m) {
        Square from = move_from(m->move), to = move_to(m->move);
        Piece pc = piece_on(pos, from);
        // Reads up to six states back, so those states must exist with a valid pieceToHistory,
        // even near the root.
        m->value = pos.butterflyHistory[us][from * 64 + to]
                 + 2 * piece_to(ss - 1, pc, to)
                 + 2 * piece_to(ss - 2, pc, to)
                 + 2 * piece_to(ss - 4, pc, to)
                 + piece_to(ss - 6, pc, to);
        if (early)
            m->value += early * pos.earlyPlyHistory[ss->pickPly][from * 64 + to];
    }
}

// Each call resumes at pickStage and falls through stages that have nothing to offer. The stage is
// advanced before a move is returned, so the next call continues after it; once exhausted, further
// calls keep returning MOVE_NONE.
Move next_move(Position& pos, bool skipQuiets) {
    PlyState* ss = pos.st;
    Move m;
    switch (ss->pickStage) {
    case MAIN_TT:
    case EVASION_TT:
    case QS_TT:
    case PROBCUT_TT:
        // Relies on each TT stage being directly followed by its init stage in the enum.
        ++ss->pickStage;
        ss->listEnd = list_start(ss);
        return ss->pickTtMove;

    case CAPTURE_INIT:
    case QS_CAPTURE_INIT:
    case PROBCUT_INIT:
        ss->cursor = ss->badCapturesEnd = list_start(ss);
        ss->listEnd = generate_captures(pos, ss->cursor);
        score_captures(pos, ss->cursor, ss->listEnd);
        ++ss->pickStage;
        // Recurses once only: the stage now names the matching capture stage, which differs among
        // main search, quiescence and probcut.
        return next_move(pos, skipQuiets);

    case GOOD_CAPTURES:
        while (ss->cursor < ss->listEnd) {
            ExtMove* e = pick_best(ss, ss->listEnd);
            if (e->move == ss->pickTtMove)
                continue;
            // The allowed loss grows with the score: a value of 600 gives a threshold of -69 * 600
            // / 1024 = -40. Captures failing the test are packed at the front of the list, over
            // elements pick_best has already passed, and wait for BAD_CAPTURES.
            if (see_test(pos, e->move, GoodCaptureSeeScale * e->value / 1024))
                return e->move;
            *ss->badCapturesEnd++ = *e;
        }
        ++ss->pickStage;
        // The first killer is tried here, while the stage already names KILLER2 for the next call.
        m = ss->pickKillers[0];
        if (is_refutation(pos, ss, m))
            return m;
        [[fallthrough]];

    case KILLER2:
        ss->pickStage = COUNTER;
        m = ss->pickKillers[1];
        if (is_refutation(pos, ss, m))
            return m;
        [[fallthrough]];

    case COUNTER:
        ss->pickStage = QUIET_INIT;
        m = ss->counterMove;
        if (is_refutation(pos, ss, m) && m != ss->pickKillers[0] && m != ss->pickKillers[1])
            return m;
        [[fallthrough]];

    case QUIET_INIT:
        if (!skipQuiets) {
            // Quiets overwrite the used-up good captures but start behind the bad ones, which are
            // still to come.
            ss->cursor = ss->badCapturesEnd;
            ss->listEnd = generate_quiets(pos, ss->cursor);
            score_quiets(pos);
            partial_insertion_sort(ss->cursor, ss->listEnd,
                                   QuietSortLimitPerDepth * ss->pickDepth);
        }
        ss->pickStage = QUIETS;
        [[fallthrough]];

    case QUIETS:
        // skipQuiets is read on each call, so the caller can turn it on midway; the remaining
        // quiets are then abandoned for good. The comparisons below keep moves offered in earlier
        // stages from coming twice.
        if (!skipQuiets)
            while (ss->cursor < ss->listEnd) {
                m = (ss->cursor++)->move;
                if (m != ss->pickTtMove && m != ss->pickKillers[0] && m != ss->pickKillers[1]
                    && m != ss->counterMove)
                    return m;
            }
        ss->pickStage = BAD_CAPTURES;
        // Back to the front of the list, where the bad captures lie in the order they failed; the
        // TT move was filtered out before they were stored.
        ss->cursor = list_start(ss);
        [[fallthrough]];

    case BAD_CAPTURES:
        if (ss->cursor < ss->badCapturesEnd)
            return (ss->cursor++)->move;
        return MOVE_NONE;

    case EVASION_INIT:
        ss->cursor = list_start(ss);
        ss->listEnd = generate_evasions(pos, ss->cursor);
        score_evasions(pos, ss->cursor, ss->listEnd);
        ss->pickStage = EVASIONS;
        [[fallthrough]];

    case EVASIONS:
        while (ss->cursor < ss->listEnd) {
            ExtMove* e = pick_best(ss, ss->listEnd);
            if (e->move != ss->pickTtMove)
                return e->move;
        }
        return MOVE_NONE;

    case QS_CAPTURES:
        while (ss->cursor < ss->listEnd) {
            ExtMove* e = pick_best(ss, ss->listEnd);
            if (e->move == ss->pickTtMove)
                continue;
            if (ss->pickDepth <= QS_DEPTH_RECAPTURES && move_to(e->move) != ss->recaptureSquare)
                continue;
            return e->move;
        }
        if (ss->pickDepth < QS_DEPTH_CHECKS)
            return MOVE_NONE;
        // The captures are used up, so the quiet checks may overwrite them from the start of the
        // list.
        ss->cursor = list_start(ss);
        ss->listEnd = generate_quiet_checks(pos, ss->cursor);
        ss->pickStage = QS_CHECKS;
        [[fallthrough]];

    case QS_CHECKS:
        while (ss->cursor < ss->listEnd) {
            m = (ss->cursor++)->move;
            if (m != ss->pickTtMove)
                return m;
        }
        return MOVE_NONE;

    case PROBCUT_CAPTURES:
        while (ss->cursor < ss->listEnd) {
            ExtMove* e = pick_best(ss, ss->listEnd);
            if (e->move != ss->pickTtMove && see_test(pos, e->move, ss->seeThreshold))
                return e->move;
        }
        return MOVE_NONE;

    default:
        return MOVE_NONE;
    }
}

void update_cm_stats(PlyState* ss, Piece pc, Square to, int bonus) {
    for (int k : {1, 2, 4, 6}) {
        // In check only the replies one and two plies back are credited.
        if (k > 2 && ss->checkers)
            break;
        if (is_real_move((ss - k)->playedMove))
            history_update((*(ss - k)->pieceToHistory)[pc][to], bonus, PieceToHistoryDivisor);
    }
}

void update_quiet_stats(Position& pos, PlyState* ss, Move move, int bonus, Depth depth) {
    // Shifting only for a new move keeps the two killers distinct.
    if (ss->killerMoves[0] != move) {
        ss->killerMoves[1] = ss->killerMoves[0];
        ss->killerMoves[0] = move;
    }
    Color us = pos.sideToMove;
    Square from = move_from(move), to = move_to(move);
    // The move must not have been made yet: its piece is still looked up on the from square.
    Piece pc = piece_on(pos, from);
    history_update(pos.butterflyHistory[us][from * 64 + to], bonus, HistoryDivisor);
    update_cm_stats(ss, pc, to, bonus);
    // The opposite bonus goes to the reverse move, to discourage shuffling back; pawns cannot move
    // back.
    if (type_of(pc) != PAWN)
        history_update(pos.butterflyHistory[us][to * 64 + from], -bonus, HistoryDivisor);
    Move prev = (ss - 1)->playedMove;
    if (is_real_move(prev)) {
        // The opponent's piece already stands on its destination, so piece and square together
        // form the key that picker_init_main looks up.
        Square prevSq = move_to(prev);
        pos.counterMoveTable[piece_on(pos, prevSq)][prevSq] = move;
    }
    // Depth 12 gives stat_bonus(5) = 961, whatever bonus was passed in.
    if (depth > EarlyPlyUpdateDepth && ss->ply <= EarlyPlyLastPly)
        history_update(pos.earlyPlyHistory[ss->ply][from * 64 + to],
                       stat_bonus(depth - EarlyPlyBonusOffset), HistoryDivisor);
}

void picker_init_main(Position& pos, PlyState* ss, Move ttMove, Depth depth) {
    Square prevSq = move_to((ss - 1)->playedMove);
    ss->pickPly = ss->ply;
    ss->pickDepth = depth;
    ss->counterMove = pos.counterMoveTable[piece_on(pos, prevSq)][prevSq];
    // Copies, since searching the moves can change the killers and the counter-move table; the
    // quiet stage must skip exactly the moves offered earlier.
    ss->pickKillers[0] = ss->killerMoves[0];
    ss->pickKillers[1] = ss->killerMoves[1];
    ss->pickTtMove = ttMove;
    // An empty list until moves are generated, so a child searched before that has a valid start
    // for its own.
    ss->listEnd = list_start(ss);
    // Adding 1 skips the TT stage and starts at the init stage when the table move is absent or
    // not playable here.
    ss->pickStage = std::uint8_t((ss->checkers ? EVASION_TT : MAIN_TT)
                                 + !(ttMove && is_pseudo_legal(pos, ttMove)));
}

void picker_init_qsearch(Position& pos, PlyState* ss, Move ttMove, Depth depth) {
    Square recapture = move_to((ss - 1)->playedMove);
    bool usable = ttMove && is_pseudo_legal(pos, ttMove)
                  && (depth > QS_DEPTH_RECAPTURES || move_to(ttMove) == recapture);
    ss->pickTtMove = ttMove;
    ss->pickDepth = depth;
    ss->recaptureSquare = std::uint8_t(recapture);
    ss->listEnd = list_start(ss);
    ss->pickStage = std::uint8_t((ss->checkers ? EVASION_TT : QS_TT) + !usable);
}

void picker_init_probcut(Position& pos, PlyState* ss, Move ttMove, Value threshold) {
    // The table move has to pass the same exchange test as the captures generated later, so going
    // first gives it no exemption.
    bool usable = ttMove && is_pseudo_legal(pos, ttMove) && is_capture(pos, ttMove)
                  && see_test(pos, ttMove, threshold);
    ss->seeThreshold = threshold;
    ss->pickTtMove = ttMove;
    ss->listEnd = list_start(ss);
    ss->pickStage = std::uint8_t(PROBCUT_TT + !usable);
}
