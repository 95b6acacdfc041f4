#include "search.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "evaluate.h"
#include "misc.h"
#include "movegen.h"
#include "movepick.h"
#include "nnue.h"
#include "polybook.h"
#include "tbprobe.h"
#include "thread.h"
#include "timeman.h"
#include "tt.h"

MainThreadRecord mainThread;
int Reductions[256];
Breadcrumbs breadcrumbs;
Value base_ct;
SearchOptions searchOptions;
SearchTexts searchTexts;

std::uint8_t TB_RootInTB;
std::uint8_t TB_UseRule50;
int TB_ProbeDepth;
int TB_Cardinality;
int TB_CardinalityDTM;

namespace {

// "MultiPV": the number of lines the search reports.
int multi_pv() { return searchOptions.multiPV.load(std::memory_order_relaxed); }

enum class Node { PV, NonPV };

inline constexpr int RazorMargin = 510;
inline constexpr int FutilityMarginPerDepth = 223;
inline constexpr int NullMoveHistoryLimit = 22977;
inline constexpr int NullMoveEvalMarginPerDepth = 30;
inline constexpr int NullMoveEvalMarginImproving = 28;
inline constexpr int NullMoveEvalMarginPv = 84;
inline constexpr int NullMoveEvalMargin = 182;
inline constexpr int NullMoveVerifyDepth = 13;
inline constexpr int ProbcutMargin = 176;
inline constexpr int ProbcutImprovingMargin = 49;
inline constexpr int CaptureFutilityMargin = 169;
inline constexpr int CaptureFutilityPerDepth = 244;
inline constexpr int CaptureSeeMarginPerDepth = -221;
inline constexpr int QuietFutilityMargin = 283;
inline constexpr int QuietFutilityPerDepth = 170;
inline constexpr int QuietFutilityHistoryLimit = 27376;
inline constexpr int LastCaptureNpmLimit = 2553;
inline constexpr int TtHitRateLow = 0x1AB000;
inline constexpr int TtHitRateHigh = 0x1FD000;
inline constexpr int HistoryScoreOffset = 5287;
inline constexpr int HistoryScoreDivisor = 14884;
inline constexpr int CaptureLmrMarginPerDepth = 213;
inline constexpr int BestValueBonusMargin = 126;
inline constexpr int QsFutilityMargin = 145;
inline constexpr int NullMoveTempo = 56;
inline constexpr Key ExcludedKeyMul = 0x5851F42D4C957F2DULL;
inline constexpr Key ExcludedKeyAdd = 0x14057B7EF767814FULL;
inline constexpr int ReportAfterMs = 3000;
// Reduction table rounding, and the product above which a non-improving node reduces more.
inline constexpr int ReductionRounding = 509;
inline constexpr int ReductionNotImprovingLimit = 894;
inline constexpr Depth EarlyPlyMinDepth = 12;
inline constexpr int EarlyPlyMaxPly = 5;
inline constexpr Depth EarlyPlyBonusOffset = 5;
// Near the fifty-move limit table values stop cutting and the table move is searched deeper.
inline constexpr int Rule50NoCutoff = 90;
inline constexpr int Rule50Extension = 80;
inline constexpr Depth TbDepthBonus = 6;
inline constexpr Depth RazorDepth = 1;
inline constexpr Depth FutilityMaxDepth = 8;
inline constexpr int NullMoveBase = 817;
inline constexpr int NullMovePerDepth = 71;
inline constexpr int NullMoveDivisor = 213;
inline constexpr int NullMoveEvalDivisor = 192;
inline constexpr int NullMoveMaxEvalBonus = 3;
inline constexpr Depth ProbcutMinDepth = 5;
inline constexpr Depth ProbcutDepthReduction = 4;
inline constexpr Depth ProbcutTtDepthMargin = 3;
inline constexpr Depth InternalReductionDepth = 6;
inline constexpr Depth InternalReduction = 2;
inline constexpr int BreadcrumbPlies = 8;
inline constexpr int CaptureFutilityMaxLmrDepth = 5;
inline constexpr int QuietFutilityMaxLmrDepth = 7;
inline constexpr int QuietSeeBase = 29;
inline constexpr int QuietSeeMaxLmrDepth = 18;
inline constexpr Depth SingularMinDepth = 7;
inline constexpr Depth SingularTtDepthMargin = 3;
inline constexpr Depth LmrMinDepth = 3;
inline constexpr int LmrParentMovesLimit = 13;
inline constexpr int HistoryScoreGood = -106;
inline constexpr int HistoryScoreParentBad = -104;
inline constexpr int HistoryScoreParentFair = -120;
inline constexpr int HistoryScoreBad = -140;
inline constexpr Depth CaptureLmrShallowDepth = 8;
inline constexpr Depth PvFlagMinDepth = 3;
inline constexpr int SearchedQuietsMax = 64;
inline constexpr int SearchedCapturesMax = 32;
// Nodes of a thread between two clock checks; under a node limit the checks come every
// limit / TimeCheckInterval nodes, if that is sooner.
inline constexpr int TimeCheckInterval = 1024;

// Draws inside the tree score +-1 so that the search does not settle on one line.
Value value_draw(const Position& pos) {
    return 2 * int(pos.nodes.load_own() & 1) - 1;
}

bool capture_or_promotion(const Position& pos, Move m) {
    int k = move_kind(m);
    return k == MOVE_NORMAL ? piece_on(pos, move_to(m)) != NO_PIECE : k != MOVE_CASTLING;
}

int reduction(bool improving, Depth d, int n) {
    assert(d >= 0 && n >= 0);
    int r = Reductions[std::min(d, 255)] * Reductions[std::min(n, 255)];
    return (r + ReductionRounding) / 1024 + (!improving && r > ReductionNotImprovingLimit);
}

void update_pv(Move* pv, Move move, const Move* childPv) {
    *pv++ = move;
    if (childPv)
        while (*childPv)
            *pv++ = *childPv++;
    *pv = MOVE_NONE;
}

// Owns a breadcrumb slot for the lifetime of a node.
struct CrumbGuard {
    int slot = -1;
    int threadIndex = 0;
    void claim(Key key, int thread, bool& otherThread) {
        threadIndex = thread;
        slot = breadcrumbs.claim(key, thread, otherThread);
    }
    void release() {
        if (slot >= 0)
            breadcrumbs.release(slot, threadIndex);
        slot = -1;
    }
    ~CrumbGuard() { release(); }
};

template <Node N, bool InCheck>
Value qsearch(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth);

template <Node N>
Value search(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth, bool cutNode);

bool root_move_in_group(const Position& pos, Move m) {
    const RootMove* rm = pos.rootMoves->moves;
    for (int i = pos.pvIndex; i < pos.pvLast; ++i)
        if (rm[i].pv[0] == m)
            return true;
    return false;
}

RootMove& find_root_move(Position& pos, Move m) {
    RootMove* rm = pos.rootMoves->moves;
    int i = 0;
    while (rm[i].pv[0] != m)
        ++i;
    return rm[i];
}

void print_currmove(const Position& pos, Depth depth, Move m, int number) {
    char text[8];
    std::lock_guard<std::mutex> lock(ioMutex);
    std::printf("info depth %d currmove %s currmovenumber %d\n", depth,
                searchTexts.move(text, m, pos.chess960), number);
    std::fflush(stdout);
}

void update_capture_history(Position& pos, Move m, int bonus) {
    Square to = move_to(m);
    history_update(pos.captureHistory[piece_on(pos, move_from(m))][to][type_of(piece_on(pos, to))],
                   bonus, HistoryDivisor);
}

// After a search that found a best move: rewards it and punishes the other moves searched
// (quiet ones only when the best move is quiet), and punishes the previous move when this reply
// refuted it early.
void update_stats(Position& pos, PlyState* ss, Move bestMove, Value bestValue, Value beta,
                  Depth depth, const Move* quiets, int quietCount, const Move* captures,
                  int captureCount) {
    const Color us = pos.sideToMove;
    const Square prevSq = move_to((ss - 1)->playedMove);
    const int bonus1 = stat_bonus(depth + 1);
    const int bonus2 = bestValue > beta + BestValueBonusMargin ? bonus1 : stat_bonus(depth);
    if (!capture_or_promotion(pos, bestMove)) {
        update_quiet_stats(pos, ss, bestMove, bonus2, depth);
        for (int i = 0; i < quietCount; ++i) {
            Move q = quiets[i];
            history_update(pos.butterflyHistory[us][from_to(q)], -bonus2, HistoryDivisor);
            update_cm_stats(ss, piece_on(pos, move_from(q)), move_to(q), -bonus2);
        }
    } else
        update_capture_history(pos, bestMove, bonus1);
    for (int i = 0; i < captureCount; ++i)
        update_capture_history(pos, captures[i], -bonus1);
    if (((ss - 1)->movesTried == 1 + (ss - 1)->ttFound
         || (ss - 1)->playedMove == (ss - 1)->killerMoves[0])
        && !ss->capturedPiece)
        update_cm_stats(ss - 1, piece_on(pos, prevSq), prevSq, -bonus1);
}

// What the reduction of a late move weighs: the node, and the move just made.
struct LmrFacts {
    Depth depth;
    int moveCount;
    Value alpha;
    Move move;
    Piece movedPiece;
    Color us;
    bool improving;
    bool formerPv;
    bool cutNode;  // a zero-window node expected to fail high
    bool ttCapture;
    bool singularQuietLMR;
    bool otherThread;
    bool moveCountPruning;
    bool captureOrPromotion;
    bool givesCheck;
};

// Plies by which a late move is searched shallower: the table's base amount, more where the
// node or the move look unpromising, less on PV lines and for moves with a good history. pos is
// after the move, ss is the node's ply; sets the move's ss->historyScore for quiet moves.
inline int late_move_reduction(const Position& pos, PlyState* ss, const LmrFacts& f) {
    const Square from = move_from(f.move), to = move_to(f.move);
    int r = reduction(f.improving, f.depth, f.moveCount);
    if (pos.ttHitRate > TtHitRateHigh)
        --r;
    r += f.otherThread;
    if (ss->pvFlag)
        r -= 2;
    if (f.moveCountPruning && !f.formerPv)
        ++r;
    if ((ss - 1)->movesTried > LmrParentMovesLimit)
        --r;
    if (f.singularQuietLMR)
        --r;
    if (!f.captureOrPromotion) {
        if (f.ttCapture)
            ++r;
        if (f.cutNode)
            r += 2;
        else if (move_kind(f.move) == MOVE_NORMAL && !see_test(pos, make_move(to, from), 0))
            r -= 1 + ss->pvFlag + (type_of(f.movedPiece) != PAWN);
        ss->historyScore = pos.butterflyHistory[f.us][from_to(f.move)]
                         + piece_to(ss - 1, f.movedPiece, to)
                         + piece_to(ss - 2, f.movedPiece, to)
                         + piece_to(ss - 4, f.movedPiece, to)
                         - HistoryScoreOffset;
        if (ss->historyScore >= HistoryScoreGood && (ss - 1)->historyScore < HistoryScoreParentBad)
            --r;
        else if ((ss - 1)->historyScore > HistoryScoreParentFair
                 && ss->historyScore < HistoryScoreBad)
            ++r;
        r -= ss->historyScore / HistoryScoreDivisor;
    } else {
        if (f.depth < CaptureLmrShallowDepth && f.moveCount > 2)
            ++r;
        if (!f.givesCheck
            && ss->staticEval + PieceValue[EG][(ss + 1)->capturedPiece]
                   + CaptureLmrMarginPerDepth * f.depth <= f.alpha)
            ++r;
    }
    return r;
}

// Tablebase verdict of a node inside the tree, probed only where the tables are exact: no
// castling rights and a fresh fifty-move count. Returns true when the verdict ends the node,
// with its score in value (and stored in the table). Otherwise a position the tables know
// leaves its score in value and BoundLower or BoundUpper in bound; bound stays as it is when
// the tables were not probed.
bool probe_tablebase(Position& pos, PlyState* ss, TTEntry* tte, std::uint16_t tag, Value alpha,
                     Value beta, Depth depth, Value& value, int& bound) {
    const int pieceCount = popcount(pieces(pos));
    if (pieceCount > TB_Cardinality || (pieceCount == TB_Cardinality && depth < TB_ProbeDepth)
        || ss->halfmoveClock || ss->castlingRights)
        return false;
    int probed = 0, wdl = TB_probe_wdl(pos, &probed);
    if (!probed)
        return false;
    pos.tbHits.increment();
    const int ply = ss->ply;
    const int drawScore = TB_UseRule50 ? 1 : 0;
    if (wdl < -drawScore)
        value = ply - (VALUE_MATE_LIMIT - 1), bound = BoundUpper;
    else if (wdl > drawScore)
        value = VALUE_MATE_LIMIT - 1 - ply, bound = BoundLower;
    else
        value = 2 * wdl * drawScore, bound = BoundExact;
    if (bound == BoundExact || (bound == BoundLower ? value >= beta : value <= alpha)) {
        tt_entry_save(tte, tag, value_to_tt(value, ply), ss->pvFlag, bound,
                      std::min(depth + TbDepthBonus, PLY_MAX - 1), MOVE_NONE, VALUE_NONE);
        return true;
    }
    int dtmFound = 0;
    const Value v = pieceCount <= TB_CardinalityDTM ? TB_probe_dtm(pos, wdl, &dtmFound) : 0;
    if (dtmFound) {
        value = wdl > 0 ? v - ply : v + ply;
        tt_entry_save(tte, tag, value_to_tt(value, ply), ss->pvFlag, BoundExact,
                      std::min(depth + TbDepthBonus, PLY_MAX - 1), MOVE_NONE, VALUE_NONE);
        return true;
    }
    return false;
}

template <Node N>
Value search(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth, bool cutNode) {
    constexpr bool PvNode = N == Node::PV;
    const bool rootNode = PvNode && ss->ply == 0;
    const int ply = ss->ply;
    assert(-VALUE_INFINITE <= alpha && alpha < beta && beta <= VALUE_INFINITE);
    if constexpr (!PvNode)
        assert(beta == alpha + 1);
    assert(depth < PLY_MAX && ss == pos.st);

    // Upcoming repetition: the side to move can force a draw, so the score is at least a draw.
    if (ss->pliesFromNull >= 3 && alpha < VALUE_DRAW && !rootNode && has_game_cycle(pos, ply)) {
        alpha = value_draw(pos);
        if (alpha >= beta)
            return alpha;
    }

    // Horizon: the quiescence search resolves the captures left before the score is trusted.
    if (depth <= 0) {
        if constexpr (PvNode)
            return ss->checkers ? qsearch<Node::PV, true>(pos, ss, alpha, beta, 0)
                                : qsearch<Node::PV, false>(pos, ss, alpha, beta, 0);
        else
            return ss->checkers ? qsearch<Node::NonPV, true>(pos, ss, alpha, beta, 0)
                                : qsearch<Node::NonPV, false>(pos, ss, alpha, beta, 0);
    }

    // Node set-up.
    const bool inCheck = ss->checkers != 0;
    const Color us = pos.sideToMove;
    ss->movesTried = 0;
    int moveCount = 0;
    Value bestValue = -VALUE_INFINITE, maxValue = VALUE_INFINITE;
    Move bestMove = MOVE_NONE;

    // Time check, once per TimeCheckInterval nodes of this thread (sooner under a small node
    // limit, so that it stops near the limit).
    if (pos.timeCheckReset.load(std::memory_order_relaxed)) {
        pos.timeCheckReset.store(0, std::memory_order_relaxed);
        pos.timeCheckCountdown = Limits.nodes
            ? int(std::min<std::int64_t>(Limits.nodes / TimeCheckInterval, TimeCheckInterval))
                  - 1
            : TimeCheckInterval - 1;
    } else
        --pos.timeCheckCountdown;
    if (pos.timeCheckCountdown < 1) {
        for (int i = 0; i < Threads.threadCount; ++i)
            Threads.positions[i]->timeCheckReset.store(1, std::memory_order_relaxed);
        check_time();
    }

    // Selective depth of PV lines.
    if constexpr (PvNode)
        if (pos.selDepth < ply)
            pos.selDepth = ply;

    // Stop, draws and the ply limit; mate-distance pruning: no line through here can beat a
    // mate already found closer to the root.
    if (!rootNode) {
        if (Threads.stop.load() || is_draw(pos) || ply >= PLY_MAX)
            return ply >= PLY_MAX && !inCheck ? evaluate(pos) : value_draw(pos);
        alpha = std::max(mated_in(ply), alpha);
        beta = std::min(mate_in(ply + 1), beta);
        if (alpha >= beta)
            return alpha;
    }

    // The children start with clean fields: killers and flags belong to their own subtree.
    (ss + 1)->pvFlag = 0;
    (ss + 1)->excludedMove = MOVE_NONE;
    (ss + 2)->killerMoves[0] = (ss + 2)->killerMoves[1] = MOVE_NONE;
    if (!rootNode)
        (ss + 2)->historyScore = 0;
    const Square prevSq = move_to((ss - 1)->playedMove);

    // Transposition table; a singular search uses a key of its own, so that its result, which
    // lacks the excluded move, never stands for the full node.
    const Move excludedMove = ss->excludedMove;
    const Key key = excludedMove
        ? ss->key ^ (Key(excludedMove) * ExcludedKeyMul + ExcludedKeyAdd) : ss->key;
    TTEntry* tte = tt_probe(key, &ss->ttFound);
    const std::uint16_t tag = std::uint16_t(key);
    const Value ttValue = ss->ttFound ? value_from_tt(tte_value(tte), ply, ss->halfmoveClock)
                                      : VALUE_NONE;
    const Move ttMove = rootNode ? pos.rootMoves->moves[pos.pvIndex].pv[0]
                      : ss->ttFound ? tte_move(tte) : MOVE_NONE;
    if (!excludedMove)
        ss->pvFlag = PvNode || (ss->ttFound && tte_is_pv(tte));
    const bool formerPv = !PvNode && ss->pvFlag;

    // Early-ply history of the move that led here.
    if (ss->pvFlag && depth > EarlyPlyMinDepth && ply < EarlyPlyMaxPly && !ss->capturedPiece
        && is_real_move((ss - 1)->playedMove))
        history_update(pos.earlyPlyHistory[ply - 1][from_to((ss - 1)->playedMove)],
                       stat_bonus(depth - EarlyPlyBonusOffset), HistoryDivisor);

    // Running average of table hits.
    pos.ttHitRate = pos.ttHitRate * 4095 / 4096 + 1024 * ss->ttFound;

    // Table cut-off in zero-window nodes: an entry at least as deep with a fitting bound decides
    // the node; the table move gets history credit as if it had been searched. Near the
    // fifty-move limit the stored value may be stale, so the node is searched.
    if (!PvNode && ss->ttFound && tte_depth(tte) >= depth && ttValue != VALUE_NONE
        && (tte_bound(tte) & (ttValue >= beta ? BoundLower : BoundUpper))) {
        if (ttMove) {
            if (ttValue >= beta) {
                if (!capture_or_promotion(pos, ttMove))
                    update_quiet_stats(pos, ss, ttMove, stat_bonus(depth), depth);
                if ((ss - 1)->movesTried <= 2 && !ss->capturedPiece)
                    update_cm_stats(ss - 1, piece_on(pos, prevSq), prevSq,
                                    -stat_bonus(depth + 1));
            } else if (!capture_or_promotion(pos, ttMove)) {
                int penalty = -stat_bonus(depth);
                history_update(pos.butterflyHistory[us][from_to(ttMove)], penalty,
                               HistoryDivisor);
                update_cm_stats(ss, piece_on(pos, move_from(ttMove)), move_to(ttMove), penalty);
            }
        }
        if (ss->halfmoveClock < Rule50NoCutoff)
            return ttValue;
    }

    // Tablebases: a won, lost or drawn ending needs no search. In a PV node a verdict that
    // does not end the node still bounds the score from one side.
    if (!rootNode && TB_Cardinality) {
        Value tbValue = VALUE_NONE;
        int tbBound = BoundNone;
        if (probe_tablebase(pos, ss, tte, tag, alpha, beta, depth, tbValue, tbBound))
            return tbValue;
        if constexpr (PvNode) {
            if (tbBound == BoundLower)
                bestValue = tbValue, alpha = std::max(alpha, bestValue);
            else if (tbBound == BoundUpper)
                maxValue = tbValue;
        }
    }

    bool improving = false;
    Value eval = VALUE_NONE;
    if (inCheck) {
        // In check: no static evaluation, so no pruning on it; straight to the evasions.
        ss->staticEval = VALUE_NONE;
    } else {
        // Static evaluation, refined by the table value where its bound allows.
        if (!ss->ttFound) {
            ss->staticEval = eval = (ss - 1)->playedMove == MOVE_NULL
                ? NullMoveTempo - (ss - 1)->staticEval : evaluate(pos);
            tt_entry_save(tte, tag, VALUE_NONE, ss->pvFlag, BoundNone, DEPTH_NONE, MOVE_NONE,
                          ss->staticEval);
        } else {
            ss->staticEval = eval = tte_eval(tte);
            if (eval == VALUE_NONE)
                ss->staticEval = eval = evaluate(pos);
            if (eval == VALUE_DRAW)
                eval = value_draw(pos);
            if (ttValue != VALUE_NONE
                && (tte_bound(tte) & (ttValue > eval ? BoundLower : BoundUpper)))
                eval = ttValue;
        }

        // Razoring: far below alpha at the last ply, only captures could save the node.
        if (!rootNode && depth == RazorDepth && eval <= alpha - RazorMargin)
            return qsearch<N, false>(pos, ss, alpha, beta, 0);

        // Improving: the evaluation rose since our previous move.
        improving = (ss - 2)->staticEval == VALUE_NONE
            ? ss->staticEval > (ss - 4)->staticEval || (ss - 4)->staticEval == VALUE_NONE
            : ss->staticEval > (ss - 2)->staticEval;

        if constexpr (!PvNode) {
            // Futility: the evaluation is so far above beta that a shallow search would not fall
            // below it.
            if (depth < FutilityMaxDepth
                && eval - FutilityMarginPerDepth * (depth - improving) >= beta
                && eval < VALUE_KNOWN_WIN)
                return eval;

            // Null move: passing still fails high, so a real move will too, barring zugzwang; never
            // without pieces, and verified at high depth.
            if ((ss - 1)->playedMove != MOVE_NULL && (ss - 1)->historyScore < NullMoveHistoryLimit
                && eval >= beta && eval >= ss->staticEval
                && ss->staticEval >= beta - NullMoveEvalMarginPerDepth * depth
                                    - NullMoveEvalMarginImproving * improving
                                    + NullMoveEvalMarginPv * ss->pvFlag + NullMoveEvalMargin
                && !excludedMove && ss->nonPawnMaterial[us]
                && (ply >= pos.nullVerifyPly || us != pos.nullVerifyColor)) {
                Depth R = (NullMoveBase + NullMovePerDepth * depth) / NullMoveDivisor
                          + std::min((eval - beta) / NullMoveEvalDivisor, NullMoveMaxEvalBonus);
                ss->playedMove = MOVE_NULL;
                ss->pieceToHistory = &NullPieceToHistory;
                ss->listEnd = (ss - 1)->listEnd;
                tt_prefetch(key_after_null(pos));
                do_null_move(pos);
                Value nullValue = -search<Node::NonPV>(pos, ss + 1, -beta, -beta + 1, depth - R,
                                                       !cutNode);
                --pos.st;
                pos.sideToMove ^= 1;
                if (nullValue >= beta) {
                    if (nullValue >= VALUE_TB_LIMIT)
                        nullValue = beta;
                    if (pos.nullVerifyPly || (std::abs(beta) < VALUE_KNOWN_WIN
                                              && depth < NullMoveVerifyDepth))
                        return nullValue;
                    // Verification at high depth, without null moves for this side.
                    pos.nullVerifyPly = ply + 3 * (depth - R) / 4;
                    pos.nullVerifyColor = us;
                    Value v = search<Node::NonPV>(pos, ss, beta - 1, beta, depth - R, false);
                    pos.nullVerifyPly = 0;
                    if (v >= beta)
                        return nullValue;
                }
            }

            // Probcut: a capture that beats beta by a margin at reduced depth almost surely beats
            // beta at full depth.
            if (depth >= ProbcutMinDepth && std::abs(beta) < VALUE_TB_LIMIT) {
                const Value probcutBeta = beta + ProbcutMargin - ProbcutImprovingMargin * improving;
                const bool ttDeep = ss->ttFound && tte_depth(tte) >= depth - ProbcutTtDepthMargin
                                 && ttValue != VALUE_NONE;
                if (!(ttDeep && ttValue < probcutBeta)) {
                    if (ttDeep && ttMove && capture_or_promotion(pos, ttMove))
                        return probcutBeta;
                    picker_init_probcut(pos, ss, ttMove, probcutBeta - ss->staticEval);
                    const bool savedPv = ss->pvFlag;
                    ss->pvFlag = 0;
                    const int allowed = 2 + 2 * cutNode;
                    int tried = 0;
                    Move move;
                    while ((move = next_move(pos, false)) && tried < allowed) {
                        if (move == excludedMove || !is_legal(pos, move))
                            continue;
                        ++tried;
                        ss->playedMove = move;
                        ss->pieceToHistory = &NullPieceToHistory;
                        bool givesCheck = gives_check(pos, move);
                        tt_prefetch(key_after(pos, move));
                        do_move(pos, move, givesCheck);
                        Value value = givesCheck
                            ? -qsearch<Node::NonPV, true>(pos, ss + 1, -probcutBeta,
                                                          -probcutBeta + 1, 0)
                            : -qsearch<Node::NonPV, false>(pos, ss + 1, -probcutBeta,
                                                           -probcutBeta + 1, 0);
                        if (value >= probcutBeta)
                            value = -search<Node::NonPV>(pos, ss + 1, -probcutBeta,
                                                         -probcutBeta + 1,
                                                         depth - ProbcutDepthReduction, !cutNode);
                        undo_move(pos, move);
                        if (value >= probcutBeta) {
                            ss->pvFlag = savedPv;
                            if (!(ss->ttFound && tte_depth(tte) >= depth - ProbcutTtDepthMargin
                                  && ttValue != VALUE_NONE))
                                tt_entry_save(tte, tag, value_to_tt(value, ply), savedPv,
                                              BoundLower, depth - ProbcutTtDepthMargin, move,
                                              ss->staticEval);
                            return value;
                        }
                    }
                    ss->pvFlag = savedPv;
                }
            }
        }

        // PV node without a table move: a shallower search finds a move to order first.
        if (PvNode && depth >= InternalReductionDepth && !ttMove)
            depth -= InternalReduction;
    }

    // Move loop set-up.
    picker_init_main(pos, ss, ttMove, depth);
    const bool ttCapture = ttMove && capture_or_promotion(pos, ttMove);
    bool singularQuietLMR = false, moveCountPruning = false;
    Move quietsSearched[SearchedQuietsMax], capturesSearched[SearchedCapturesMax];
    int quietCount = 0, captureCount = 0;

    // Breadcrumbs: note which thread searches this node near the root, so that a second
    // thread on the same node reduces more and the threads spread over the tree. A lone thread
    // meets only its own marks, which never count as another thread's: it skips them.
    CrumbGuard crumb;
    bool otherThread = false;
    if (ply < BreadcrumbPlies && Threads.threadCount > 1)
        crumb.claim(key, pos.threadIndex, otherThread);

    // Loop over the moves.
    Move move;
    Value value = bestValue;
    while ((move = next_move(pos, moveCountPruning))) {
        // Skip the excluded move, illegal moves and root moves outside the current group.
        if (move == excludedMove)
            continue;
        if (rootNode) {
            if (!root_move_in_group(pos, move))
                continue;
        } else if (!is_legal(pos, move))
            continue;

        // Count it; report the current root move after a while.
        ss->movesTried = ++moveCount;
        tt_prefetch(key_after(pos, move));
        if (rootNode && pos.threadIndex == 0 && time_elapsed() > ReportAfterMs)
            print_currmove(pos, depth, move, moveCount + pos.pvIndex);

        if constexpr (PvNode)
            (ss + 1)->pvBuffer = nullptr;

        // Move properties.
        const bool givesCheck = gives_check(pos, move);
        const bool captureOrPromotion = capture_or_promotion(pos, move);
        const Square from = move_from(move), to = move_to(move);
        const Piece movedPiece = piece_on(pos, from);
        const Piece onTo = piece_on(pos, to);
        Depth newDepth = depth - 1;

        // Pruning at shallow depth: late, losing or badly rated moves are skipped, but only once
        // a move has been found that is not a mated score, and never without pieces.
        if (!rootNode && ss->nonPawnMaterial[us] && bestValue > -VALUE_TB_LIMIT) {
            moveCountPruning =
                moveCount >= (improving ? 3 + depth * depth : (3 + depth * depth) / 2);
            int lmrDepth = std::max(newDepth - reduction(improving, depth, moveCount), 0);
            if (captureOrPromotion || givesCheck) {
                if (!givesCheck && captureOrPromotion) {
                    if (lmrDepth == 0
                        && pos.captureHistory[movedPiece][to][type_of(onTo)] < 0)
                        continue;
                    if (lmrDepth <= CaptureFutilityMaxLmrDepth && !inCheck
                        && (!PvNode || std::abs(bestValue) > 1)
                        && ss->staticEval + CaptureFutilityMargin
                               + CaptureFutilityPerDepth * lmrDepth + PieceValue[MG][onTo] <= alpha)
                        continue;
                }
                if (!see_test(pos, move, CaptureSeeMarginPerDepth * depth))
                    continue;
            } else {
                const int p1 = piece_to(ss - 1, movedPiece, to);
                const int p2 = piece_to(ss - 2, movedPiece, to);
                const int limit = (ss - 1)->historyScore > 0 ? 4 : 3 + ((ss - 1)->movesTried == 1);
                if (lmrDepth <= limit && p1 < 0 && p2 < 0)
                    continue;
                if (lmrDepth < QuietFutilityMaxLmrDepth && !inCheck
                    && ss->staticEval + QuietFutilityMargin + QuietFutilityPerDepth * lmrDepth
                           <= alpha
                    && p1 + p2 + piece_to(ss - 4, movedPiece, to)
                           + piece_to(ss - 6, movedPiece, to) / 2
                           < QuietFutilityHistoryLimit)
                    continue;
                if (!see_test(pos, move,
                              -(QuietSeeBase - std::min(lmrDepth, QuietSeeMaxLmrDepth)) * lmrDepth
                                  * lmrDepth))
                    continue;
            }
        }

        // Extensions.
        int extension = 0;
        if (!rootNode && depth >= SingularMinDepth && move == ttMove && !excludedMove
            && std::abs(ttValue) < VALUE_KNOWN_WIN && (tte_bound(tte) & BoundLower)
            && tte_depth(tte) >= depth - SingularTtDepthMargin) {
            // Singular: is the table move much better than every other move?
            const Value singularBeta = ttValue - ((formerPv + 4) * depth) / 2;
            const Depth singularDepth = (depth - 1 + 3 * formerPv) / 2;
            const Move savedKillers[2] = {ss->pickKillers[0], ss->pickKillers[1]};
            const Move savedCounter = ss->counterMove;
            ss->excludedMove = move;
            value = search<Node::NonPV>(pos, ss, singularBeta - 1, singularBeta, singularDepth,
                                        PvNode ? false : cutNode);
            ss->excludedMove = MOVE_NONE;
            if (value < singularBeta) {
                extension = 1;
                singularQuietLMR = !ttCapture;
            } else if (singularBeta >= beta)
                return singularBeta;  // multi-cut: several moves beat beta
            else if (ttValue >= beta) {
                picker_init_main(pos, ss, ttMove, depth);
                ss->excludedMove = move;
                value = search<Node::NonPV>(pos, ss, beta - 1, beta, (depth + 3) / 2,
                                            PvNode ? false : cutNode);
                ss->excludedMove = MOVE_NONE;
                if (value >= beta)
                    return beta;
            }
            picker_init_main(pos, ss, ttMove, depth);
            ++ss->pickStage;
            ss->pickKillers[0] = savedKillers[0];
            ss->pickKillers[1] = savedKillers[1];
            ss->counterMove = savedCounter;
            ss->movesTried = moveCount;
        } else if (givesCheck
                   && ((ss->kingBlockers[us ^ 1] & SquareBB[from]) || see_test(pos, move, 0)))
            extension = 1;
        else if (PieceValue[EG][ss->capturedPiece] > PieceValue[EG][PAWN]
                 && ss->nonPawnMaterial[WHITE] + ss->nonPawnMaterial[BLACK] < LastCaptureNpmLimit)
            extension = 1;
        if (move == ttMove && ss->halfmoveClock > Rule50Extension
            && (captureOrPromotion || type_of(movedPiece) == PAWN))
            extension = 2;
        newDepth += extension;

        // Make the move; the root key is masked while its subtree is searched.
        ss->playedMove = move;
        ss->pieceToHistory = &NullPieceToHistory;
        do_move(pos, move, givesCheck);
        if (rootNode)
            ss->key ^= pos.rootKeyMask;

        // Late move reduction: late moves are searched shallower with a zero window; one that
        // beats alpha is searched again at full depth, so a reduction never hides a good move.
        bool didLmr = false;
        if (depth >= LmrMinDepth && moveCount > 1 + 2 * rootNode
            && (!captureOrPromotion || moveCountPruning
                || ss->staticEval + PieceValue[EG][(ss + 1)->capturedPiece] <= alpha
                || (!PvNode && cutNode) || pos.ttHitRate < TtHitRateLow)) {
            const LmrFacts facts{depth, moveCount, alpha, move, movedPiece, us, improving,
                                 formerPv, !PvNode && cutNode, ttCapture, singularQuietLMR,
                                 otherThread, moveCountPruning, captureOrPromotion, givesCheck};
            const int r = late_move_reduction(pos, ss, facts);
            const Depth d = std::clamp(newDepth - r, 1, newDepth);
            value = -search<Node::NonPV>(pos, ss + 1, -(alpha + 1), -alpha, d, true);
            didLmr = true;
            if (value > alpha && d != newDepth) {
                value = -search<Node::NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth,
                                             PvNode ? true : !cutNode);
                if (!captureOrPromotion) {
                    int bonus = value > alpha ? stat_bonus(newDepth) : -stat_bonus(newDepth);
                    if (move == ss->killerMoves[0])
                        bonus += bonus / 4;
                    update_cm_stats(ss, movedPiece, to, bonus);
                }
            }
        }

        // Zero-window search without reduction.
        if (!didLmr && (!PvNode || moveCount > 1))
            value = -search<Node::NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth,
                                         PvNode ? true : !cutNode);

        // Full-window search of the first move and of new PV candidates.
        Move childPv[PLY_MAX + 1];
        if (PvNode && (moveCount == 1 || (value > alpha && (rootNode || value < beta)))) {
            childPv[0] = MOVE_NONE;
            (ss + 1)->pvBuffer = childPv;
            value = -search<Node::PV>(pos, ss + 1, -beta, -alpha, newDepth, false);
        }

        // Undo the move; a stop unwinds the tree, and its values are never used.
        if (rootNode)
            ss->key ^= pos.rootKeyMask;
        undo_move(pos, move);
        if (Threads.stop.load())
            return VALUE_ZERO;

        // Root: record the score and the PV of this move.
        if (rootNode) {
            RootMove& rm = find_root_move(pos, move);
            if (moveCount == 1 || value > alpha) {
                rm.score = value;
                rm.selDepth = pos.selDepth;
                rm.pvSize = 1;
                for (const Move* m = (ss + 1)->pvBuffer; m && *m; ++m)
                    rm.pv[rm.pvSize++] = *m;
                if (moveCount > 1)
                    pos.bestMoveChanges.fetch_add(1, std::memory_order_relaxed);
            } else
                rm.score = -VALUE_INFINITE;
        }

        // New best move.
        if (value > bestValue) {
            bestValue = value;
            if (value > alpha) {
                bestMove = move;
                if (PvNode && !rootNode)
                    update_pv(ss->pvBuffer, move, (ss + 1)->pvBuffer);
                if (PvNode && value < beta)
                    alpha = value;
                else {
                    ss->historyScore = 0;
                    break;
                }
            }
        }

        // Remember the other searched moves for the penalties.
        if (move != bestMove) {
            if (captureOrPromotion && captureCount < SearchedCapturesMax)
                capturesSearched[captureCount++] = move;
            else if (!captureOrPromotion && quietCount < SearchedQuietsMax)
                quietsSearched[quietCount++] = move;
        }
    }

    // Release the breadcrumb.
    crumb.release();

    // No move: mate, stalemate, or every move excluded.
    if (!moveCount)
        bestValue = excludedMove ? alpha : inCheck ? mated_in(ply) : VALUE_DRAW;

    // Reward the best move, punish the others and the refuted previous move.
    else if (bestMove)
        update_stats(pos, ss, bestMove, bestValue, beta, depth, quietsSearched, quietCount,
                     capturesSearched, captureCount);

    // Fail low: the previous move refuted us, credit it.
    else if ((PvNode || depth >= LmrMinDepth) && !ss->capturedPiece)
        update_cm_stats(ss - 1, piece_on(pos, prevSq), prevSq, stat_bonus(depth));

    // A PV node never scores above the tablebase verdict.
    if constexpr (PvNode)
        bestValue = std::min(bestValue, maxValue);

    // Keep the PV flag of nodes on or next to the PV.
    if (bestValue <= alpha)
        ss->pvFlag = ss->pvFlag || ((ss - 1)->pvFlag && depth > PvFlagMinDepth);
    else if (depth > PvFlagMinDepth)
        ss->pvFlag = ss->pvFlag && (ss + 1)->pvFlag;

    // Store the result, except for a singular search and for later lines of a multi-PV root.
    if (!excludedMove && !(rootNode && pos.pvIndex)) {
        const int bound = bestValue >= beta ? BoundLower
                        : PvNode && bestMove ? BoundExact : BoundUpper;
        tt_entry_save(tte, tag, value_to_tt(bestValue, ply), ss->pvFlag, bound, depth, bestMove,
                      ss->staticEval);
    }
    assert(bestValue > -VALUE_INFINITE && bestValue < VALUE_INFINITE);
    return bestValue;
}

template <Node N, bool InCheck>
Value qsearch(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth) {
    constexpr bool PvNode = N == Node::PV;
    const int ply = ss->ply;
    assert(-VALUE_INFINITE <= alpha && alpha < beta && beta <= VALUE_INFINITE);
    if constexpr (!PvNode)
        assert(beta == alpha + 1);
    assert(depth <= 0 && ss == pos.st && InCheck == (ss->checkers != 0));
    const Value oldAlpha = alpha;
    Move childPv[PLY_MAX + 1];

    // PV buffers.
    if constexpr (PvNode) {
        (ss + 1)->pvBuffer = childPv;
        ss->pvBuffer[0] = MOVE_NONE;
    }

    // Draws and the ply limit (a draw is exactly zero here).
    if constexpr (!InCheck) {
        if (is_draw(pos))
            return ply < PLY_MAX ? VALUE_DRAW : evaluate(pos);
        if (ply >= PLY_MAX)
            return evaluate(pos);
    } else if (is_draw(pos) || ply >= PLY_MAX)
        return VALUE_DRAW;

    // Transposition table.
    const Key key = ss->key;
    TTEntry* tte = tt_probe(key, &ss->ttFound);
    const std::uint16_t tag = std::uint16_t(key);
    const bool found = ss->ttFound;
    const Value ttValue =
        found ? value_from_tt(tte_value(tte), ply, ss->halfmoveClock) : VALUE_NONE;
    const Move ttMove = found ? tte_move(tte) : MOVE_NONE;
    const bool pvHit = found && tte_is_pv(tte);
    const Depth ttDepth =
        InCheck || depth >= QS_DEPTH_CHECKS ? QS_DEPTH_CHECKS : QS_DEPTH_NO_CHECKS;

    // Table cut-off.
    if (!PvNode && found && tte_depth(tte) >= ttDepth && ttValue != VALUE_NONE
        && (tte_bound(tte) & (ttValue >= beta ? BoundLower : BoundUpper)))
        return ttValue;

    // Stand pat: out of check the side to move may decline every capture, so the static
    // evaluation is a lower bound.
    Value bestValue, futilityBase;
    if constexpr (InCheck) {
        ss->staticEval = VALUE_NONE;
        bestValue = futilityBase = -VALUE_INFINITE;
    } else {
        if (found) {
            ss->staticEval = bestValue = tte_eval(tte);
            if (bestValue == VALUE_NONE)
                ss->staticEval = bestValue = evaluate(pos);
            if (ttValue != VALUE_NONE
                && (tte_bound(tte) & (ttValue > bestValue ? BoundLower : BoundUpper)))
                bestValue = ttValue;
        } else
            ss->staticEval = bestValue = (ss - 1)->playedMove == MOVE_NULL
                ? NullMoveTempo - (ss - 1)->staticEval : evaluate(pos);
        if (bestValue >= beta) {
            if (!found)
                tt_entry_save(tte, tag, value_to_tt(bestValue, ply), false, BoundLower, DEPTH_NONE,
                              MOVE_NONE, ss->staticEval);
            return bestValue;
        }
        if (PvNode && bestValue > alpha)
            alpha = bestValue;
        futilityBase = bestValue + QsFutilityMargin;
    }

    // Move picker.
    picker_init_qsearch(pos, ss, ttMove, depth);
    Move bestMove = MOVE_NONE, move;
    int moveCount = 0;
    const Color us = pos.sideToMove;

    // Loop over captures, evasions or quiet checks.
    while ((move = next_move(pos, false))) {
        const bool givesCheck = gives_check(pos, move);
        const Square from = move_from(move), to = move_to(move);
        const Piece movedPiece = piece_on(pos, from);

        if constexpr (!InCheck) {
            // Futility: captures that cannot raise alpha even when they win the piece.
            if (!givesCheck && futilityBase > -VALUE_KNOWN_WIN
                && !(type_of(movedPiece) == PAWN && relative_rank_of(us, from) > RANK_4)) {
                if (moveCount >= 2) {
                    ++moveCount;
                    continue;
                }
                const Value futilityValue = futilityBase + PieceValue[EG][piece_on(pos, to)];
                if (futilityValue <= alpha) {
                    bestValue = std::max(bestValue, futilityValue);
                    ++moveCount;
                    continue;
                }
                if (futilityBase <= alpha && !see_test(pos, move, 1)) {
                    bestValue = std::max(bestValue, futilityBase);
                    ++moveCount;
                    continue;
                }
            }
            // Losing exchanges, unless they uncover a check.
            if (!(givesCheck && (ss->kingBlockers[us ^ 1] & SquareBB[from]))
                && !see_test(pos, move, 0)) {
                ++moveCount;
                continue;
            }
        }

        // Legality.
        if (!is_legal(pos, move))
            continue;

        ss->playedMove = move;
        ss->pieceToHistory = &NullPieceToHistory;

        // Quiet moves with a bad history record. In check the first evasion
        // is always searched, so that a position with evasions never scores as mate.
        const int kind = move_kind(move);
        if (((kind == MOVE_NORMAL && piece_on(pos, to) == NO_PIECE) || kind == MOVE_CASTLING)
            && piece_to(ss - 1, movedPiece, to) < 0
            && piece_to(ss - 2, movedPiece, to) < 0
            && (!InCheck || bestValue > -VALUE_TB_LIMIT)) {
            ++moveCount;
            continue;
        }

        // Search the move.
        ++moveCount;
        tt_prefetch(key_after(pos, move));
        do_move(pos, move, givesCheck);
        const Value value = givesCheck ? -qsearch<N, true>(pos, ss + 1, -beta, -alpha, depth - 1)
                                       : -qsearch<N, false>(pos, ss + 1, -beta, -alpha, depth - 1);
        undo_move(pos, move);

        // New best move.
        if (value > bestValue) {
            bestValue = value;
            if (value > alpha) {
                bestMove = move;
                if constexpr (PvNode)
                    update_pv(ss->pvBuffer, move, (ss + 1)->pvBuffer);
                if (PvNode && value < beta)
                    alpha = value;
                else
                    break;
            }
        }
    }

    // No legal evasion: mated.
    if (InCheck && bestValue == -VALUE_INFINITE)
        return mated_in(ply);

    // Store the result.
    const int bound = bestValue >= beta ? BoundLower
                    : PvNode && bestValue > oldAlpha ? BoundExact : BoundUpper;
    tt_entry_save(tte, tag, value_to_tt(bestValue, ply), pvHit, bound, ttDepth, bestMove,
                  ss->staticEval);
    assert(bestValue > -VALUE_INFINITE && bestValue < VALUE_INFINITE);
    return bestValue;
}

}  // namespace

Value search_PV(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth) {
    return search<Node::PV>(pos, ss, alpha, beta, depth, false);
}
Value search_NonPV(Position& pos, PlyState* ss, Value alpha, Depth depth, bool cutNode) {
    return search<Node::NonPV>(pos, ss, alpha, alpha + 1, depth, cutNode);
}
Value qsearch_PV_false(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth) {
    return qsearch<Node::PV, false>(pos, ss, alpha, beta, depth);
}
Value qsearch_PV_true(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth) {
    return qsearch<Node::PV, true>(pos, ss, alpha, beta, depth);
}
Value qsearch_NonPV_false(Position& pos, PlyState* ss, Value alpha, Depth depth) {
    return qsearch<Node::NonPV, false>(pos, ss, alpha, alpha + 1, depth);
}
Value qsearch_NonPV_true(Position& pos, PlyState* ss, Value alpha, Depth depth) {
    return qsearch<Node::NonPV, true>(pos, ss, alpha, alpha + 1, depth);
}

namespace {

// Info lines are limited to one per iteration until the search has run this long.
inline constexpr int VerboseAfterMs = 3000;
inline constexpr int AspirationDelta = 17;
inline constexpr int ContemptScale = 105;
inline constexpr int ContemptSpread = 149;
inline constexpr int VoteOffset = 14;
inline constexpr std::uint64_t TtHitRateStart = 2097152;
// Soft time limit. A falling score stretches the optimum time: the factor is
// (FallingEvalBase + FallingEvalWeight * (drop since the last search + drop over the last
// iterations)) / FallingEvalDiv, clamped to [FallingEvalMin, FallingEvalMax].
inline constexpr int FallingEvalBase = 318;
inline constexpr int FallingEvalWeight = 6;
inline constexpr double FallingEvalDiv = 825.0;
inline constexpr double FallingEvalMin = 0.5;
inline constexpr double FallingEvalMax = 1.5;
// A best move unchanged for more than StableMoveDepth iterations shortens the time by
// StableTimeReduction (else by UnstableTimeReduction), averaged with the previous search's.
inline constexpr int StableMoveDepth = 9;
inline constexpr double StableTimeReduction = 1.92;
inline constexpr double UnstableTimeReduction = 0.95;
inline constexpr double PreviousReductionOffset = 1.47;
inline constexpr double ReductionDiv = 2.32;
// Each best-move change per thread adds this much of the time.
inline constexpr double BestMoveChangeWeight = 2;
// Past this share of the soft limit the next iteration repeats the depth instead of deepening.
inline constexpr double DeepenShare = 0.58;

bool root_move_greater(const RootMove& a, const RootMove& b) {
    if (a.tbRank != b.tbRank)
        return a.tbRank > b.tbRank;
    if (a.score != b.score)
        return a.score > b.score;
    return a.previousScore > b.previousScore;
}

// Contempt as seen by the evaluation: a white-relative Score.
void set_contempt(Position& pos, Value ct) {
    Score s = score_make(ct, ct / 2);
    pos.contempt = pos.sideToMove == WHITE ? s : -s;
}

// Clears the search and picker fields of a ply.
void clear_search_fields(PlyState* s) {
    constexpr std::size_t begin = offsetof(PlyState, pvBuffer);
    constexpr std::size_t end = offsetof(PlyState, kingBlockers);
    std::memset(reinterpret_cast<char*>(s) + begin, 0, end - begin);
    s->accumulator.computed = 0;
}

int history_states(const PlyState* st) {
    return std::clamp(int(st->pliesFromNull), HistoryStatesMin, HistoryStatesMax);
}

// The thread whose move is played: every thread votes for its best move, weighted by its
// completed depth and by how far its score lies above the lowest; a proven mate or tablebase
// win overrides the vote.
Position* vote_best_thread(Position& pos) {
    Position* best = &pos;
    Value minScore = VALUE_INFINITE;
    for (int t = 0; t < Threads.threadCount; ++t)
        minScore = std::min(minScore, Threads.positions[t]->rootMoves->moves[0].score);
    // One vote total per distinct move, in thread order.
    Move voteMove[MAX_THREADS];
    std::int64_t voteSum[MAX_THREADS];
    int voteCount = 0;
    auto votes_of = [&](Move m) -> std::int64_t& {
        for (int i = 0; i < voteCount; ++i)
            if (voteMove[i] == m)
                return voteSum[i];
        voteMove[voteCount] = m;
        voteSum[voteCount] = 0;
        return voteSum[voteCount++];
    };
    for (int t = 0; t < Threads.threadCount; ++t) {
        const Position& th = *Threads.positions[t];
        const RootMove& rm = th.rootMoves->moves[0];
        votes_of(rm.pv[0]) += std::int64_t(rm.score - minScore + VoteOffset) * th.completedDepth;
    }
    for (int t = 1; t < Threads.threadCount; ++t) {
        Position* th = Threads.positions[t];
        Value bestScore = best->rootMoves->moves[0].score;
        Value score = th->rootMoves->moves[0].score;
        if (std::abs(bestScore) >= VALUE_TB_LIMIT) {
            if (score > bestScore)
                best = th;
        } else if (score >= VALUE_TB_LIMIT
                   || (score > -VALUE_TB_LIMIT
                       && votes_of(th->rootMoves->moves[0].pv[0])
                              > votes_of(best->rootMoves->moves[0].pv[0])))
            best = th;
    }
    return best;
}

// A best move without a reply in its PV gets the table's move in the position after it, when
// that move is legal there (a table move of another position with the same tag is not).
void add_ponder_move_from_tt(Position& pos, RootMove& rm) {
    do_move(pos, rm.pv[0], gives_check(pos, rm.pv[0]));
    std::uint8_t found;
    TTEntry* tte = tt_probe(pos.st->key, &found);
    if (found) {
        Move reply = tte_move(tte);
        ExtMove list[MAX_MOVES];
        ExtMove* end = generate_legal(pos, list);
        for (ExtMove* m = list; m < end; ++m)
            if (m->move == reply) {
                rm.pv[rm.pvSize++] = reply;
                break;
            }
    }
    undo_move(pos, rm.pv[0]);
}

// Soft time limit, checked by the main thread after each iteration: the optimum time, scaled
// by the fall of the score and the instability of the best move, ends the search (a ponder
// search only once "ponderhit" comes); past a share of it the next iteration repeats the depth.
// Updates timeReduction and the decaying count of best-move changes.
void check_soft_time(const Position& pos, Value bestValue, Value iterValue,
                     Depth lastBestMoveDepth, double& timeReduction, double& totBestMoveChanges) {
    const int drop = (mainThread.previousScore - bestValue) + (iterValue - bestValue);
    double fallingEval = (FallingEvalBase + FallingEvalWeight * drop) / FallingEvalDiv;
    fallingEval = std::clamp(fallingEval, FallingEvalMin, FallingEvalMax);
    timeReduction = lastBestMoveDepth + StableMoveDepth < pos.completedDepth
        ? StableTimeReduction : UnstableTimeReduction;
    double reduction = (mainThread.previousTimeReduction + PreviousReductionOffset)
                     / (ReductionDiv * timeReduction);
    for (int t = 0; t < Threads.threadCount; ++t)
        totBestMoveChanges += double(Threads.positions[t]->bestMoveChanges.exchange(0));
    double bestMoveInstability =
        1 + BestMoveChangeWeight * totBestMoveChanges / Threads.threadCount;
    double totalTime = pos.rootMoves->count == 1 ? 0.0
        : Time.optimumTime * fallingEval * reduction * bestMoveInstability;
    double elapsed = double(time_elapsed());
    if (elapsed > totalTime) {
        if (Threads.ponder)
            Threads.stopAfterPonder = true;
        else
            Threads.stop = true;
    } else
        Threads.deepen =
            !(Threads.deepen && !Threads.ponder && elapsed > DeepenShare * totalTime);
}

}  // namespace

void search_init() {
    double threads = Threads.threadCount > 0 ? Threads.threadCount : 1;
    Reductions[0] = 0;
    for (int i = 1; i < 256; ++i)
        Reductions[i] = int((2 * std::log(threads) + 22.0) * std::log(double(i)));
}

// Clears the hash table, the histories of every thread and the game's node budget.
bool search_clear() {
    if (!TT.clusters || threads_search_running())
        return false;
    Time.availableNodes = 0;
    threads_clear_table();
    for (int i = 0; i < Threads.threadCount; ++i) {
        Position& th = *Threads.positions[i];
        std::memset(th.counterMoveTable, 0, sizeof(CounterMoveTable));
        std::memset(th.butterflyHistory, 0, sizeof(ButterflyHistory));
        std::memset(th.captureHistory, 0, sizeof(CaptureHistory));
        std::memset(th.earlyPlyHistory, 0, sizeof(EarlyPlyHistory));
    }
    TB_release();
    mainThread.previousScore = VALUE_INFINITE;
    mainThread.previousTimeReduction = 1.0;
    return true;
}

namespace {

// Option texts the main search thread reads, copied by start_thinking on the command loop's
// thread: "setoption" may replace an option's text while the search runs. The copy keeps its
// capacity, so the searches of one setting allocate nothing.
std::string searchEvalFile;
enum AnalysisContempt { AnalysisContemptOff, AnalysisContemptWhite, AnalysisContemptBlack,
                        AnalysisContemptOther };
AnalysisContempt searchAnalysisContempt;

// Copies a root move with the used part of its line only: the rest of pv is never read, and
// the whole record is a thousand bytes. The move itself is always copied: the root ranking
// sorts the moves before their lines are set up.
void copy_root_move(RootMove& to, const RootMove& from) {
    const std::size_t moves = std::size_t(std::max(from.pvSize, 1));
    std::memcpy(static_cast<void*>(&to), &from, offsetof(RootMove, pv) + moves * sizeof(Move));
}

}  // namespace

void stable_sort(RootMove* first, int n) {
    for (int i = 1; i < n; ++i) {
        if (!root_move_greater(first[i], first[i - 1]))
            continue;
        RootMove tmp;
        copy_root_move(tmp, first[i]);
        int j = i;
        for (; j > 0 && root_move_greater(tmp, first[j - 1]); --j)
            copy_root_move(first[j], first[j - 1]);
        copy_root_move(first[j], tmp);
    }
}

void start_thinking(Position& pos, int ponderMode) {
    Position& main = *Threads.positions[0];
    if (Threads.searching)
        thread_wait_until_sleeping(main);

    Threads.stopAfterPonder = false;
    Threads.stop = false;
    Threads.deepen = true;
    Threads.ponder = ponderMode != 0;

    // A lone thread leaves the breadcrumbs alone (see the search).
    if (Threads.threadCount > 1)
        breadcrumbs.clear();

    // Root moves in generation order, restricted to "searchmoves".
    ExtMove list[MAX_MOVES];
    ExtMove* end = generate_legal(pos, list);
    RootMoves& rootMoves = *main.rootMoves;
    rootMoves.count = 0;
    for (ExtMove* m = list; m < end; ++m) {
        if (Limits.searchmovesCount) {
            bool listed = false;
            for (int i = 0; i < Limits.searchmovesCount; ++i)
                listed |= Limits.searchmoves[i] == m->move;
            if (!listed)
                continue;
        }
        RootMove& rm = rootMoves.moves[rootMoves.count++];
        rm.pv[0] = m->move;
        rm.tbRank = 0;
        rm.tbScore = 0;
    }

    // Tablebase settings and root ranking.
    TB_RootInTB = 0;
    TB_UseRule50 = searchOptions.tbRule50.load(std::memory_order_relaxed) != 0;
    TB_ProbeDepth = searchOptions.tbProbeDepth.load(std::memory_order_relaxed);
    TB_Cardinality = searchOptions.tbProbeLimit.load(std::memory_order_relaxed);
    if (TB_MaxCardinality < TB_Cardinality) {
        TB_Cardinality = TB_MaxCardinality;
        TB_ProbeDepth = 0;
    }
    TB_CardinalityDTM = searchOptions.tbUseDTM.load(std::memory_order_relaxed)
        ? std::min(TB_MaxCardinalityDTM, TB_Cardinality) : 0;
    bool ranked = false;
    if (popcount(pieces(pos)) <= TB_Cardinality && !pos.st->castlingRights) {
        int dtz = TB_root_probe_dtz(pos, rootMoves);
        TB_RootInTB = std::uint8_t(dtz ? 1 : TB_root_probe_wdl(pos, rootMoves));
        ranked = TB_RootInTB;
        int dtm = 0;
        if (ranked && popcount(pieces(pos)) <= TB_CardinalityDTM)
            dtm = TB_root_probe_dtm(pos, rootMoves);
        if (ranked) {
            stable_sort(rootMoves.moves, rootMoves.count);
            if (dtz || dtm || rootMoves.moves[0].tbRank <= 0)
                TB_Cardinality = 0;
        }
    }
    if (!ranked)
        for (int i = 0; i < rootMoves.count; ++i)
            rootMoves.moves[i].tbRank = 0;

    // Every thread gets the root position, the reversible history below it and the moves.
    const int n = history_states(pos.st);
    for (int t = 0; t < Threads.threadCount; ++t) {
        Position& th = *Threads.positions[t];
        th.selDepth = 0;
        th.nullVerifyPly = 0;
        th.rootDepth = 0;
        th.tbHits = 0;
        th.nodes = 0;
        if (&th != &main) {
            th.rootMoves->count = rootMoves.count;
            for (int i = 0; i < rootMoves.count; ++i) {
                RootMove& rm = th.rootMoves->moves[i];
                rm.pv[0] = rootMoves.moves[i].pv[0];
                rm.tbRank = rootMoves.moves[i].tbRank;
                rm.tbScore = rootMoves.moves[i].tbScore;
            }
        }
        for (int i = 0; i < rootMoves.count; ++i) {
            RootMove& rm = th.rootMoves->moves[i];
            rm.pvSize = 1;
            rm.score = rm.previousScore = -VALUE_INFINITE;
            rm.selDepth = 0;
        }
        std::memcpy(reinterpret_cast<char*>(&th) + offsetof(Position, typeBB),
                    reinterpret_cast<const char*>(&pos) + offsetof(Position, typeBB),
                    PositionBoardSize - offsetof(Position, typeBB));
        th.rootKeyMask = pos.rootKeyMask;
        th.historyRepeats = pos.historyRepeats;
        for (int j = 0; j <= n; ++j)
            std::memcpy(static_cast<void*>(th.stackBase + j), pos.st - n + j, PlyPositionSize);
        th.st = th.stackBase + n;
        (th.st - 1)->listEnd = th.moveList;
        pos_set_check_info(th);
    }
    if (TB_RootInTB)
        main.tbHits = std::uint64_t(rootMoves.count);

    searchEvalFile = nnueOptions.evalFile.load(std::memory_order_relaxed);
    const char* mode = searchOptions.analysisContempt.load(std::memory_order_relaxed);
    searchAnalysisContempt = !std::strcmp(mode, "off")     ? AnalysisContemptOff
                             : !std::strcmp(mode, "white") ? AnalysisContemptWhite
                             : !std::strcmp(mode, "black") ? AnalysisContemptBlack
                                                           : AnalysisContemptOther;

    Threads.searching = true;
    thread_wake_up(main, ActionSearch);
}

void mainthread_search(Position& pos) {
    const Color us = pos.sideToMove;
    time_init(us, pos.gamePly);
    TT.age = std::uint8_t(TT.age + AgeStep);

    {
        std::lock_guard<std::mutex> lock(ioMutex);
        if (useNNUE == EVAL_PURE)
            std::printf("info string Pure NNUE evaluation using %s enabled.\n",
                        searchEvalFile.c_str());
        else if (useNNUE == EVAL_CLASSICAL)
            std::printf("info string Classical evaluation enabled.\n");
        else
            std::printf("info string Hybrid NNUE evaluation using %s enabled.\n",
                        searchEvalFile.c_str());
        std::fflush(stdout);
    }

    base_ct = searchOptions.contempt.load(std::memory_order_relaxed);
    if (Limits.infinite || searchOptions.analyseMode.load(std::memory_order_relaxed)) {
        if (searchAnalysisContempt == AnalysisContemptOff)
            base_ct = 0;
        else if (searchAnalysisContempt == AnalysisContemptWhite && us == BLACK)
            base_ct = -base_ct;
        else if (searchAnalysisContempt == AnalysisContemptBlack && us == WHITE)
            base_ct = -base_ct;
    }

    RootMoves& rootMoves = *pos.rootMoves;
    bool bookMovePlayed = false;
    if (rootMoves.count) {
        Move bookMove = MOVE_NONE;
        if (!Limits.infinite && !Limits.mate) {
            bookMove = pb_probe(polybook, pos);
            if (!bookMove)
                bookMove = pb_probe(polybook2, pos);
        }
        for (int i = 0; bookMove && i < rootMoves.count; ++i)
            if (rootMoves.moves[i].pv[0] == bookMove) {
                std::swap(rootMoves.moves[0], rootMoves.moves[i]);
                bookMovePlayed = true;
                break;
            }
        if (!bookMovePlayed) {
            pos.bestMoveChanges = 0;
            for (int t = 1; t < Threads.threadCount; ++t) {
                Threads.positions[t]->bestMoveChanges = 0;
                thread_wake_up(*Threads.positions[t], ActionSearch);
            }
            thread_search(pos);
        }
    }

    // In ponder or infinite mode the result waits for "stop" or "ponderhit".
    pthread_mutex_lock(&Threads.sleepMutex);
    if (!Threads.stop && (Threads.ponder || Limits.infinite)) {
        Threads.sleeping = true;
        pthread_mutex_unlock(&Threads.sleepMutex);
        thread_wait(pos, Threads.stop);
    } else
        pthread_mutex_unlock(&Threads.sleepMutex);

    char text[16];
    if (!rootMoves.count) {
        Threads.stop = true;
        rootMoves.count = 1;
        rootMoves.moves[0].pvSize = 1;
        rootMoves.moves[0].pv[0] = MOVE_NONE;
        std::lock_guard<std::mutex> lock(ioMutex);
        std::printf("info depth 0 score %s\n",
                    searchTexts.value(text, pos.st->checkers ? -VALUE_MATE : VALUE_DRAW));
        std::fflush(stdout);
    } else {
        Threads.stop = true;
        if (!bookMovePlayed)
            for (int t = 1; t < Threads.threadCount; ++t)
                thread_wait_until_sleeping(*Threads.positions[t]);
    }

    if (Limits.nodesPerMs)
        Time.availableNodes += Limits.inc[us] - std::int64_t(threads_nodes_searched());

    // With several threads and one line the threads vote on the move to play.
    Position* best = &pos;
    if (multi_pv() == 1 && !bookMovePlayed && !Limits.depth
        && rootMoves.moves[0].pv[0] != MOVE_NONE && Threads.threadCount > 1)
        best = vote_best_thread(pos);
    mainThread.previousScore = best->rootMoves->moves[0].score;
    if (best != &pos)
        uci_print_pv(*best, best->completedDepth, -VALUE_INFINITE, VALUE_INFINITE);

    // The ponder move: second PV move, or the table's reply to the best move.
    RootMove& rm = best->rootMoves->moves[0];
    if (rm.pvSize == 1 && rm.pv[0])
        add_ponder_move_from_tt(pos, rm);
    std::lock_guard<std::mutex> lock(ioMutex);
    TB_print_reports();
    std::printf("bestmove %s", searchTexts.move(text, rm.pv[0], pos.chess960));
    if (rm.pvSize >= 2)
        std::printf(" ponder %s", searchTexts.move(text, rm.pv[1], pos.chess960));
    std::printf("\n");
    std::fflush(stdout);
}

void thread_search(Position& pos) {
    const bool isMain = pos.threadIndex == 0;
    PlyState* ss = pos.st;
    Move pv[PLY_MAX + 1];

    // Fresh search fields around the root, sentinels below it.
    for (PlyState* s = ss - HistoryStatesMin; s <= ss + 2; ++s)
        clear_search_fields(s);
    (ss - 1)->listEnd = pos.moveList;
    for (int i = 1; i <= HistoryStatesMin; ++i)
        (ss - i)->pieceToHistory = &NullPieceToHistory;
    for (int i = 0; i <= PLY_MAX; ++i)
        (ss + i)->ply = std::uint8_t(i);
    pv[0] = MOVE_NONE;
    ss->pvBuffer = pv;
    pos.completedDepth = 0;

    // The ring of recent iteration values starts from the previous search.
    if (isMain)
        for (Value& v : mainThread.iterValue)
            v = mainThread.previousScore == VALUE_INFINITE ? VALUE_ZERO : mainThread.previousScore;

    // Early-ply history moves two plies up, as the game has.
    constexpr std::size_t twoRows = 2 * sizeof(RowOf<EarlyPlyHistory>);
    std::memcpy(pos.earlyPlyHistory[0], pos.earlyPlyHistory[2], twoRows);
    std::memset(pos.earlyPlyHistory[2], 0, twoRows);

    // Iteration state.
    RootMoves& rootMoves = *pos.rootMoves;
    const int multiPV = std::min(multi_pv(), rootMoves.count);
    pos.ttHitRate = TtHitRateStart;
    Value bestValue = -VALUE_INFINITE, delta = -VALUE_INFINITE;
    Value alpha = -VALUE_INFINITE, beta = VALUE_INFINITE;
    double timeReduction = 1.0, totBestMoveChanges = 0.0;
    int searchAgainCounter = 0, iterIdx = 0;
    Move lastBestMove = MOVE_NONE;
    Depth lastBestMoveDepth = 0;

    // Iterative deepening: each iteration searches every line one ply deeper, in aspiration
    // windows around the previous score.
    while (++pos.rootDepth < PLY_MAX) {
        const Depth rootDepth = pos.rootDepth;
        if (Threads.stop)
            break;
        if (isMain) {
            if (Limits.depth && rootDepth > Limits.depth) {
                mainThread.previousTimeReduction = timeReduction;
                return;
            }
            totBestMoveChanges /= 2;
        }

        for (int i = 0; i < rootMoves.count; ++i)
            rootMoves.moves[i].previousScore = rootMoves.moves[i].score;

        set_contempt(pos, base_ct);
        if (!Threads.deepen)
            ++searchAgainCounter;

        int pvFirst = 0;
        pos.pvLast = 0;
        for (pos.pvIndex = 0; pos.pvIndex < multiPV && !Threads.stop; ++pos.pvIndex) {
            RootMove* rm = rootMoves.moves;
            const int pvIndex = pos.pvIndex;
            // Lines are searched in groups of equal tablebase rank.
            if (pvIndex == pos.pvLast) {
                pvFirst = pos.pvLast;
                for (pos.pvLast++; pos.pvLast < rootMoves.count; pos.pvLast++)
                    if (rm[pos.pvLast].tbRank != rm[pvFirst].tbRank)
                        break;
            }
            pos.selDepth = 0;

            if (std::abs(rm[pvIndex].tbRank) > 1000) {
                // A tablebase-decided line needs no search.
                bestValue = rm[pvIndex].score = rm[pvIndex].tbScore;
                alpha = -VALUE_INFINITE;
                beta = VALUE_INFINITE;
            } else {
                if (rootDepth >= 4) {
                    Value prev = rm[pvIndex].previousScore;
                    delta = AspirationDelta;
                    alpha = std::max(prev - delta, Value(-VALUE_INFINITE));
                    beta = std::min(prev + delta, Value(VALUE_INFINITE));
                    Value ct = base_ct + (ContemptScale - base_ct / 2) * prev
                                             / (std::abs(prev) + ContemptSpread);
                    set_contempt(pos, ct);
                }

                // Aspiration windows, widened after every failure.
                int failedHighCount = 0;
                for (;;) {
                    Depth adjustedDepth =
                        std::max(1, rootDepth - failedHighCount - searchAgainCounter);
                    bestValue = search_PV(pos, ss, alpha, beta, adjustedDepth);
                    stable_sort(rm + pvIndex, pos.pvLast - pvIndex);
                    if (Threads.stop)
                        break;
                    if (isMain && multiPV == 1 && (bestValue <= alpha || bestValue >= beta)
                        && time_elapsed() > VerboseAfterMs)
                        uci_print_pv(pos, rootDepth, alpha, beta);
                    if (bestValue <= alpha) {
                        beta = (alpha + beta) / 2;
                        alpha = std::max(bestValue - delta, Value(-VALUE_INFINITE));
                        failedHighCount = 0;
                        if (isMain)
                            Threads.stopAfterPonder = false;
                    } else if (bestValue >= beta) {
                        beta = std::min(bestValue + delta, Value(VALUE_INFINITE));
                        ++failedHighCount;
                    } else
                        break;
                    delta += delta / 4 + 5;
                }
            }

            stable_sort(rm + pvFirst, pvIndex - pvFirst + 1);
            if (isMain
                && (Threads.stop || pvIndex + 1 == multiPV || time_elapsed() > VerboseAfterMs))
                uci_print_pv(pos, rootDepth, alpha, beta);
        }

        if (!Threads.stop)
            pos.completedDepth = rootDepth;

        if (rootMoves.moves[0].pv[0] != lastBestMove) {
            lastBestMove = rootMoves.moves[0].pv[0];
            lastBestMoveDepth = rootDepth;
        }

        // Mate limit: stop once a mate within the requested distance is found.
        if (Limits.mate && bestValue >= VALUE_MATE_LIMIT
            && VALUE_MATE - bestValue <= 2 * Limits.mate)
            Threads.stop = true;

        if (!isMain)
            continue;

        if (Limits.clockGiven && !Threads.stop && !Threads.stopAfterPonder)
            check_soft_time(pos, bestValue, mainThread.iterValue[iterIdx], lastBestMoveDepth,
                            timeReduction, totBestMoveChanges);
        mainThread.iterValue[iterIdx] = bestValue;
        iterIdx = (iterIdx + 1) & 3;
    }

    if (isMain)
        mainThread.previousTimeReduction = timeReduction;
}

void uci_print_pv(Position& pos, Depth depth, Value alpha, Value beta) {
    const std::int64_t elapsed = time_elapsed() + 1;
    RootMoves& rootMoves = *pos.rootMoves;
    const int multiPV = std::min(multi_pv(), rootMoves.count);
    const std::uint64_t nodes = threads_nodes_searched();
    const std::uint64_t tbhits = threads_tb_hits();
    char text[16];

    std::lock_guard<std::mutex> lock(ioMutex);
    TB_print_reports();
    for (int i = 0; i < multiPV; ++i) {
        RootMove& rm = rootMoves.moves[i];
        const bool updated = rm.score != -VALUE_INFINITE;
        if (depth == 1 && !updated && i > 0)
            continue;
        const Depth d = updated ? depth : std::max(1, depth - 1);
        Value v = updated ? rm.score : rm.previousScore;
        if (v == -VALUE_INFINITE)
            v = VALUE_ZERO;
        const bool tb = TB_RootInTB && std::abs(v) < VALUE_MATE_LIMIT;
        if (tb)
            v = rm.tbScore;
        if (std::abs(v) > VALUE_MATE_LIMIT && rm.pvSize < VALUE_MATE - std::abs(v)
            && TB_MaxCardinalityDTM > 0)
            TB_expand_mate(pos, rm);

        std::printf("info depth %d seldepth %d multipv %d score %s", d, rm.selDepth + 1, i + 1,
                    searchTexts.value(text, v));
        if (!tb && i == pos.pvIndex)
            std::printf(v >= beta ? " lowerbound" : v <= alpha ? " upperbound" : "");
        std::printf(" nodes %llu nps %llu", (unsigned long long)nodes,
                    (unsigned long long)(nodes * 1000 / std::uint64_t(elapsed)));
        if (elapsed > 1000)
            std::printf(" hashfull %d", tt_hashfull());
        std::printf(" tbhits %llu time %lli pv", (unsigned long long)tbhits, (long long)elapsed);
        for (int j = 0; j < rm.pvSize; ++j)
            std::printf(" %s", searchTexts.move(text, rm.pv[j], pos.chess960));
        std::printf("\n");
    }
    std::fflush(stdout);
}
