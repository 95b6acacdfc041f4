#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "evaluate.h"
#include "misc.h"
#include "movegen.h"
#include "movepick.h"
#include "nnue.h"
#include "polybook.h"
#include "settings.h"
#include "thread.h"
#include "timeman.h"
#include "tt.h"
#include "tbprobe.h"
#include "uci.h"
#include "ucioption.h"

MainThreadRecord mainThread;
int Reductions[256];
std::atomic<std::uint64_t> breadcrumbs[1024];
Value base_ct;

std::uint8_t TB_RootInTB;
std::uint8_t TB_UseRule50;
int TB_ProbeDepth;
int TB_Cardinality;
int TB_CardinalityDTM;

namespace {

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

// Draws inside the tree score +-1 so that the search does not settle on one line.
Value value_draw(const Position& pos) {
    return 2 * int(pos.nodes.load(std::memory_order_relaxed) & 1) - 1;
}

bool capture_or_promotion(const Position& pos, Move m) {
    int k = move_kind(m);
    return k == MOVE_NORMAL ? piece_on(pos, move_to(m)) != NO_PIECE : k != MOVE_CASTLING;
}

int reduction(bool improving, Depth d, int n) {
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
    std::atomic<std::uint64_t>* slot = nullptr;
    void release() {
        if (slot)
            slot->store(0, std::memory_order_relaxed);
        slot = nullptr;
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
                uci_move(text, m, pos.chess960), number);
    std::fflush(stdout);
}

void update_capture_history(Position& pos, Move m, int bonus) {
    Square to = move_to(m);
    history_update(pos.captureHistory[piece_on(pos, move_from(m))][to][type_of(piece_on(pos, to))],
                   bonus, HistoryDivisor);
}

template <Node N>
Value search(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth, bool cutNode) {
    constexpr bool PvNode = N == Node::PV;
    const bool rootNode = PvNode && ss->ply == 0;
    const int ply = ss->ply;

    // Step 1. Upcoming repetition: a draw is available, raise alpha to it.
    if (ss->pliesFromNull >= 3 && alpha < VALUE_DRAW && !rootNode && has_game_cycle(pos, ply)) {
        alpha = value_draw(pos);
        if (alpha >= beta)
            return alpha;
    }

    // Step 2. Horizon: resolve the tactics with the quiescence search.
    if (depth <= 0) {
        if constexpr (PvNode)
            return ss->checkers ? qsearch<Node::PV, true>(pos, ss, alpha, beta, 0)
                                : qsearch<Node::PV, false>(pos, ss, alpha, beta, 0);
        else
            return ss->checkers ? qsearch<Node::NonPV, true>(pos, ss, alpha, beta, 0)
                                : qsearch<Node::NonPV, false>(pos, ss, alpha, beta, 0);
    }

    // Step 3. Node set-up.
    const bool inCheck = ss->checkers != 0;
    const Color us = pos.sideToMove;
    ss->movesTried = 0;
    int moveCount = 0;
    Value bestValue = -VALUE_INFINITE, maxValue = VALUE_INFINITE;
    Move bestMove = MOVE_NONE;

    // Step 4. Time check, once per TimeCheckInterval nodes of this thread.
    if (pos.timeCheckReset.load(std::memory_order_relaxed)) {
        pos.timeCheckReset.store(0, std::memory_order_relaxed);
        pos.timeCheckCountdown = Limits.nodes
            ? int(std::min<std::int64_t>(Limits.nodes / 1024, 1024)) - 1 : 1023;
    } else
        --pos.timeCheckCountdown;
    if (pos.timeCheckCountdown < 1) {
        for (int i = 0; i < Threads.threadCount; ++i)
            Threads.positions[i]->timeCheckReset.store(1, std::memory_order_relaxed);
        check_time();
    }

    // Step 5. Selective depth of PV lines.
    if constexpr (PvNode)
        if (pos.selDepth < ply)
            pos.selDepth = ply;

    // Step 6. Stop, draws, ply limit and mate-distance pruning.
    if (!rootNode) {
        if (Threads.stop.load() || is_draw(pos) || ply >= PLY_MAX)
            return ply >= PLY_MAX && !inCheck ? evaluate(pos) : value_draw(pos);
        alpha = std::max(mated_in(ply), alpha);
        beta = std::min(mate_in(ply + 1), beta);
        if (alpha >= beta)
            return alpha;
    }

    // Step 7. Reset the children's fields.
    (ss + 1)->pvFlag = 0;
    (ss + 1)->excludedMove = MOVE_NONE;
    (ss + 2)->killerMoves[0] = (ss + 2)->killerMoves[1] = MOVE_NONE;
    if (!rootNode)
        (ss + 2)->historyScore = 0;
    const Square prevSq = move_to((ss - 1)->playedMove);

    // Step 8. Transposition table; a singular search uses a key of its own.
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

    // Step 9. Early-ply history of the move that led here.
    if (ss->pvFlag && depth > EarlyPlyMinDepth && ply < EarlyPlyMaxPly && !ss->capturedPiece
        && is_real_move((ss - 1)->playedMove))
        history_update(pos.earlyPlyHistory[ply - 1][from_to((ss - 1)->playedMove)],
                       stat_bonus(depth - EarlyPlyBonusOffset), HistoryDivisor);

    // Step 10. Running average of table hits.
    pos.ttHitRate = pos.ttHitRate * 4095 / 4096 + 1024 * ss->ttFound;

    // Step 11. Table cut-off in zero-window nodes, with history credit.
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

    // Step 12. Tablebase probe.
    if (!rootNode && TB_Cardinality) {
        const int pieceCount = popcount(pieces(pos));
        if (pieceCount <= TB_Cardinality && (pieceCount < TB_Cardinality || depth >= TB_ProbeDepth)
            && !ss->halfmoveClock && !ss->castlingRights) {
            int probed = 0, wdl = TB_probe_wdl(pos, &probed);
            if (probed) {
                ++pos.tbHits;
                int drawScore = TB_UseRule50 ? 1 : 0;
                Value value;
                int bound;
                if (wdl < -drawScore)
                    value = ply - (VALUE_MATE_LIMIT - 1), bound = BoundUpper;
                else if (wdl > drawScore)
                    value = VALUE_MATE_LIMIT - 1 - ply, bound = BoundLower;
                else
                    value = 2 * wdl * drawScore, bound = BoundExact;
                if (bound == BoundExact || (bound == BoundLower ? value >= beta : value <= alpha)) {
                    tt_entry_save(tte, tag, value_to_tt(value, ply), ss->pvFlag, bound,
                                  std::min(depth + TbDepthBonus, PLY_MAX - 1), MOVE_NONE,
                                  VALUE_NONE);
                    return value;
                }
                int dtmFound = 0;
                Value v = pieceCount <= TB_CardinalityDTM ? TB_probe_dtm(pos, wdl, &dtmFound) : 0;
                if (dtmFound) {
                    value = wdl > 0 ? v - ply : v + ply;
                    tt_entry_save(tte, tag, value_to_tt(value, ply), ss->pvFlag, BoundExact,
                                  std::min(depth + TbDepthBonus, PLY_MAX - 1), MOVE_NONE,
                                  VALUE_NONE);
                    return value;
                }
                if constexpr (PvNode) {
                    if (bound == BoundLower)
                        bestValue = value, alpha = std::max(alpha, bestValue);
                    else
                        maxValue = value;
                }
            }
        }
    }

    bool improving = false;
    Value eval = VALUE_NONE;
    if (inCheck) {
        // Step 13. In check: no static evaluation, straight to the moves.
        ss->staticEval = VALUE_NONE;
    } else {
        // Step 13. Static evaluation, refined by the table value.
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

        // Step 14. Razoring.
        if (!rootNode && depth == RazorDepth && eval <= alpha - RazorMargin)
            return qsearch<N, false>(pos, ss, alpha, beta, 0);

        // Step 15. Improving: the evaluation rose since our previous move.
        improving = (ss - 2)->staticEval == VALUE_NONE
            ? ss->staticEval > (ss - 4)->staticEval || (ss - 4)->staticEval == VALUE_NONE
            : ss->staticEval > (ss - 2)->staticEval;

        if constexpr (!PvNode) {
            // Step 16. Futility: the evaluation is far above beta.
            if (depth < FutilityMaxDepth
                && eval - FutilityMarginPerDepth * (depth - improving) >= beta
                && eval < VALUE_KNOWN_WIN)
                return eval;

            // Step 17. Null move: if passing still fails high, the node is a cut-node.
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

            // Step 18. Probcut: a good capture that beats beta by a margin at reduced depth.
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

        // Step 19. PV node without a table move: search shallower.
        if (PvNode && depth >= InternalReductionDepth && !ttMove)
            depth -= InternalReduction;
    }

    // Step 20. Move loop set-up.
    picker_init_main(pos, ss, ttMove, depth);
    const bool ttCapture = ttMove && capture_or_promotion(pos, ttMove);
    bool singularQuietLMR = false, moveCountPruning = false;
    Move quietsSearched[SearchedQuietsMax], capturesSearched[SearchedCapturesMax];
    int quietCount = 0, captureCount = 0;

    // Step 21. Breadcrumbs: note which thread searches this node near the root.
    CrumbGuard crumb;
    bool otherThread = false;
    if (ply < BreadcrumbPlies) {
        std::atomic<std::uint64_t>& slot = breadcrumbs[key & 1023];
        const std::uint64_t mark = (key & ~Key(0xFFFF)) | std::uint64_t(pos.threadIndex + 1);
        std::uint64_t seen = 0;
        if (slot.compare_exchange_strong(seen, mark, std::memory_order_relaxed))
            crumb.slot = &slot;
        else
            otherThread = seen != mark && (seen & ~Key(0xFFFF)) == (key & ~Key(0xFFFF));
    }

    // Step 22. Loop over the moves.
    Move move;
    Value value = bestValue;
    while ((move = next_move(pos, moveCountPruning))) {
        // Step 22.1. Skip excluded, illegal and out-of-group root moves.
        if (move == excludedMove)
            continue;
        if (rootNode) {
            if (!root_move_in_group(pos, move))
                continue;
        } else if (!is_legal(pos, move))
            continue;

        // Step 22.2. Count it; report the current root move after a while.
        ss->movesTried = ++moveCount;
        if (rootNode && pos.threadIndex == 0 && time_elapsed() > ReportAfterMs)
            print_currmove(pos, depth, move, moveCount + pos.pvIndex);

        if constexpr (PvNode)
            (ss + 1)->pvBuffer = nullptr;

        // Step 22.4. Move properties.
        const bool givesCheck = gives_check(pos, move);
        const bool captureOrPromotion = capture_or_promotion(pos, move);
        const Square from = move_from(move), to = move_to(move);
        const Piece movedPiece = piece_on(pos, from);
        const Piece onTo = piece_on(pos, to);
        Depth newDepth = depth - 1;

        // Step 22.5. Pruning at shallow depth.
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

        // Step 22.6. Extensions.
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

        // Step 22.7. Make the move; the root key is masked while its subtree is searched.
        ss->playedMove = move;
        ss->pieceToHistory = &NullPieceToHistory;
        do_move(pos, move, givesCheck);
        if (rootNode)
            ss->key ^= pos.rootKeyMask;

        // Step 22.8. Late move reduction.
        bool didLmr = false;
        if (depth >= LmrMinDepth && moveCount > 1 + 2 * rootNode
            && (!captureOrPromotion || moveCountPruning
                || ss->staticEval + PieceValue[EG][(ss + 1)->capturedPiece] <= alpha
                || (!PvNode && cutNode) || pos.ttHitRate < TtHitRateLow)) {
            int r = reduction(improving, depth, moveCount);
            if (pos.ttHitRate > TtHitRateHigh)
                --r;
            r += otherThread;
            if (ss->pvFlag)
                r -= 2;
            if (moveCountPruning && !formerPv)
                ++r;
            if ((ss - 1)->movesTried > LmrParentMovesLimit)
                --r;
            if (singularQuietLMR)
                --r;
            if (!captureOrPromotion) {
                if (ttCapture)
                    ++r;
                if (!PvNode && cutNode)
                    r += 2;
                else if (move_kind(move) == MOVE_NORMAL
                         && !see_test(pos, make_move(to, from), 0))
                    r -= 1 + ss->pvFlag + (type_of(movedPiece) != PAWN);
                ss->historyScore = pos.butterflyHistory[us][from_to(move)]
                                 + piece_to(ss - 1, movedPiece, to)
                                 + piece_to(ss - 2, movedPiece, to)
                                 + piece_to(ss - 4, movedPiece, to)
                                 - HistoryScoreOffset;
                if (ss->historyScore >= HistoryScoreGood
                    && (ss - 1)->historyScore < HistoryScoreParentBad)
                    --r;
                else if ((ss - 1)->historyScore > HistoryScoreParentFair
                         && ss->historyScore < HistoryScoreBad)
                    ++r;
                r -= ss->historyScore / HistoryScoreDivisor;
            } else {
                if (depth < CaptureLmrShallowDepth && moveCount > 2)
                    ++r;
                if (!givesCheck
                    && ss->staticEval + PieceValue[EG][(ss + 1)->capturedPiece]
                           + CaptureLmrMarginPerDepth * depth <= alpha)
                    ++r;
            }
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

        // Step 22.9. Zero-window search without reduction.
        if (!didLmr && (!PvNode || moveCount > 1))
            value = -search<Node::NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth,
                                         PvNode ? true : !cutNode);

        // Step 22.10. Full-window search of the first move and of new PV candidates.
        Move childPv[PLY_MAX + 1];
        if (PvNode && (moveCount == 1 || (value > alpha && (rootNode || value < beta)))) {
            childPv[0] = MOVE_NONE;
            (ss + 1)->pvBuffer = childPv;
            value = -search<Node::PV>(pos, ss + 1, -beta, -alpha, newDepth, false);
        }

        // Step 22.11. Undo the move; a stop unwinds the tree.
        if (rootNode)
            ss->key ^= pos.rootKeyMask;
        undo_move(pos, move);
        if (Threads.stop.load())
            return VALUE_ZERO;

        // Step 22.12. Root: record the score and the PV of this move.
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

        // Step 22.13. New best move.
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

        // Step 22.14. Remember the other searched moves for the penalties.
        if (move != bestMove) {
            if (captureOrPromotion && captureCount < SearchedCapturesMax)
                capturesSearched[captureCount++] = move;
            else if (!captureOrPromotion && quietCount < SearchedQuietsMax)
                quietsSearched[quietCount++] = move;
        }
    }

    // Step 23. Release the breadcrumb.
    crumb.release();

    // Step 24. No move: mate, stalemate, or every move excluded.
    if (!moveCount)
        bestValue = excludedMove ? alpha : inCheck ? mated_in(ply) : VALUE_DRAW;

    // Step 25. Reward the best move, punish the others and the refuted previous move.
    else if (bestMove) {
        const int bonus1 = stat_bonus(depth + 1);
        const int bonus2 = bestValue > beta + BestValueBonusMargin ? bonus1 : stat_bonus(depth);
        if (!capture_or_promotion(pos, bestMove)) {
            update_quiet_stats(pos, ss, bestMove, bonus2, depth);
            for (int i = 0; i < quietCount; ++i) {
                Move q = quietsSearched[i];
                history_update(pos.butterflyHistory[us][from_to(q)], -bonus2, HistoryDivisor);
                update_cm_stats(ss, piece_on(pos, move_from(q)), move_to(q), -bonus2);
            }
        } else
            update_capture_history(pos, bestMove, bonus1);
        for (int i = 0; i < captureCount; ++i)
            update_capture_history(pos, capturesSearched[i], -bonus1);
        if (((ss - 1)->movesTried == 1 + (ss - 1)->ttFound
             || (ss - 1)->playedMove == (ss - 1)->killerMoves[0])
            && !ss->capturedPiece)
            update_cm_stats(ss - 1, piece_on(pos, prevSq), prevSq, -bonus1);
    }

    // Step 26. Fail low: the previous move refuted us, credit it.
    else if ((PvNode || depth >= LmrMinDepth) && !ss->capturedPiece)
        update_cm_stats(ss - 1, piece_on(pos, prevSq), prevSq, stat_bonus(depth));

    // Step 27. Tablebase bound.
    if constexpr (PvNode)
        bestValue = std::min(bestValue, maxValue);

    // Step 28. Keep the PV flag of nodes on or next to the PV.
    if (bestValue <= alpha)
        ss->pvFlag = ss->pvFlag || ((ss - 1)->pvFlag && depth > PvFlagMinDepth);
    else if (depth > PvFlagMinDepth)
        ss->pvFlag = ss->pvFlag && (ss + 1)->pvFlag;

    // Step 29. Store the result.
    if (!excludedMove && !(rootNode && pos.pvIndex)) {
        const int bound = bestValue >= beta ? BoundLower
                        : PvNode && bestMove ? BoundExact : BoundUpper;
        tt_entry_save(tte, tag, value_to_tt(bestValue, ply), ss->pvFlag, bound, depth, bestMove,
                      ss->staticEval);
    }
    return bestValue;
}

template <Node N, bool InCheck>
Value qsearch(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth) {
    constexpr bool PvNode = N == Node::PV;
    const int ply = ss->ply;
    const Value oldAlpha = alpha;
    Move childPv[PLY_MAX + 1];

    // Step 1. PV buffers.
    if constexpr (PvNode) {
        (ss + 1)->pvBuffer = childPv;
        ss->pvBuffer[0] = MOVE_NONE;
    }

    // Step 2. Draws and the ply limit (a draw is exactly zero here).
    if constexpr (!InCheck) {
        if (is_draw(pos))
            return ply < PLY_MAX ? VALUE_DRAW : evaluate(pos);
        if (ply >= PLY_MAX)
            return evaluate(pos);
    } else if (is_draw(pos) || ply >= PLY_MAX)
        return VALUE_DRAW;

    // Step 3. Transposition table.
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

    // Step 4. Table cut-off.
    if (!PvNode && found && tte_depth(tte) >= ttDepth && ttValue != VALUE_NONE
        && (tte_bound(tte) & (ttValue >= beta ? BoundLower : BoundUpper)))
        return ttValue;

    // Step 5. Static evaluation and stand pat.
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

    // Step 6. Move picker.
    picker_init_qsearch(pos, ss, ttMove, depth);
    Move bestMove = MOVE_NONE, move;
    int moveCount = 0;
    const Color us = pos.sideToMove;

    // Step 7. Loop over captures, evasions or quiet checks.
    while ((move = next_move(pos, false))) {
        const bool givesCheck = gives_check(pos, move);
        const Square from = move_from(move), to = move_to(move);
        const Piece movedPiece = piece_on(pos, from);

        if constexpr (!InCheck) {
            // Step 7.2. Futility: captures that cannot raise alpha.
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
            // Step 7.3. Losing exchanges, unless they uncover a check.
            if (!(givesCheck && (ss->kingBlockers[us ^ 1] & SquareBB[from]))
                && !see_test(pos, move, 0)) {
                ++moveCount;
                continue;
            }
        }

        // Step 7.4. Legality.
        if (!is_legal(pos, move))
            continue;

        ss->playedMove = move;
        ss->pieceToHistory = &NullPieceToHistory;

        // Step 7.6. Quiet moves with a bad history record. In check the first evasion
        // is always searched, so that a position with evasions never scores as mate.
        const int kind = move_kind(move);
        if (((kind == MOVE_NORMAL && piece_on(pos, to) == NO_PIECE) || kind == MOVE_CASTLING)
            && piece_to(ss - 1, movedPiece, to) < 0
            && piece_to(ss - 2, movedPiece, to) < 0
            && (!InCheck || bestValue > -VALUE_TB_LIMIT)) {
            ++moveCount;
            continue;
        }

        // Step 7.7. Search the move.
        ++moveCount;
        do_move(pos, move, givesCheck);
        const Value value = givesCheck ? -qsearch<N, true>(pos, ss + 1, -beta, -alpha, depth - 1)
                                       : -qsearch<N, false>(pos, ss + 1, -beta, -alpha, depth - 1);
        undo_move(pos, move);

        // Step 7.8. New best move.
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

    // Step 8. No legal evasion: mated.
    if (InCheck && bestValue == -VALUE_INFINITE)
        return mated_in(ply);

    // Step 9. Store the result.
    const int bound = bestValue >= beta ? BoundLower
                    : PvNode && bestValue > oldAlpha ? BoundExact : BoundUpper;
    tt_entry_save(tte, tag, value_to_tt(bestValue, ply), pvHit, bound, ttDepth, bestMove,
                  ss->staticEval);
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
inline constexpr int HistoryStatesBelowRoot = 7;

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
    return std::min(std::max(int(st->pliesFromNull), HistoryStatesBelowRoot), 99);
}

}  // namespace

void search_init() {
    double threads = Threads.threadCount > 0 ? Threads.threadCount : 1;
    Reductions[0] = 0;
    for (int i = 1; i < 256; ++i)
        Reductions[i] = int((2 * std::log(threads) + 22.0) * std::log(double(i)));
}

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
        Position& th = *Threads.positions[i];
        std::memset(th.counterMoveTable, 0, sizeof(Move) * 16 * 64);
        std::memset(th.butterflyHistory, 0, sizeof(std::int16_t) * 2 * 4096);
        std::memset(th.captureHistory, 0, sizeof(std::int16_t) * 16 * 64 * 8);
        std::memset(th.earlyPlyHistory, 0, sizeof(std::int16_t) * 4 * 4096);
    }
    TB_release();
    mainThread.previousScore = VALUE_INFINITE;
    mainThread.previousTimeReduction = 1.0;
}

void stable_sort(RootMove* first, int n) {
    for (int i = 1; i < n; ++i) {
        if (!root_move_greater(first[i], first[i - 1]))
            continue;
        RootMove tmp = first[i];
        int j = i;
        for (; j > 0 && root_move_greater(tmp, first[j - 1]); --j)
            first[j] = first[j - 1];
        first[j] = tmp;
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

    for (auto& slot : breadcrumbs)
        slot.store(0, std::memory_order_relaxed);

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
    TB_UseRule50 = option_value(OptVantor50MoveRule) != 0;
    TB_ProbeDepth = option_value(OptVantorProbeDepth);
    TB_Cardinality = option_value(OptVantorProbeLimit);
    if (TB_MaxCardinality < TB_Cardinality) {
        TB_Cardinality = TB_MaxCardinality;
        TB_ProbeDepth = 0;
    }
    TB_CardinalityDTM = option_value(OptVantorUseDTM)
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
                        option_string_value(OptEvalFile));
        else if (useNNUE == EVAL_CLASSICAL)
            std::printf("info string Classical evaluation enabled.\n");
        else
            std::printf("info string Hybrid NNUE evaluation using %s enabled.\n",
                        option_string_value(OptEvalFile));
        std::fflush(stdout);
    }

    base_ct = option_value(OptContempt) * 208 / 100;
    if (Limits.infinite || option_value(OptAnalyseMode)) {
        const char* mode = option_string_value(OptAnalysisContempt);
        if (!std::strcmp(mode, "off"))
            base_ct = 0;
        else if (!std::strcmp(mode, "white") && us == BLACK)
            base_ct = -base_ct;
        else if (!std::strcmp(mode, "black") && us == WHITE)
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
                    uci_value(text, pos.st->checkers ? -VALUE_MATE : VALUE_DRAW));
        std::fflush(stdout);
    } else {
        Threads.stop = true;
        if (!bookMovePlayed)
            for (int t = 1; t < Threads.threadCount; ++t)
                thread_wait_until_sleeping(*Threads.positions[t]);
    }

    if (Limits.nodesPerMs)
        Time.availableNodes += Limits.inc[us] - std::int64_t(threads_nodes_searched());

    // Vote among the threads: deeper and better-scoring results weigh more.
    Position* best = &pos;
    if (option_value(OptMultiPV) == 1 && !bookMovePlayed && !Limits.depth
        && rootMoves.moves[0].pv[0] != MOVE_NONE && Threads.threadCount > 1) {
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
            votes_of(rm.pv[0]) +=
                std::int64_t(rm.score - minScore + VoteOffset) * th.completedDepth;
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
    }
    mainThread.previousScore = best->rootMoves->moves[0].score;
    if (best != &pos)
        uci_print_pv(*best, best->completedDepth, -VALUE_INFINITE, VALUE_INFINITE);

    // The ponder move: second PV move, or the table's reply to the best move.
    RootMove& rm = best->rootMoves->moves[0];
    if (rm.pvSize == 1 && rm.pv[0]) {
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
    std::lock_guard<std::mutex> lock(ioMutex);
    std::printf("bestmove %s", uci_move(text, rm.pv[0], pos.chess960));
    if (rm.pvSize >= 2)
        std::printf(" ponder %s", uci_move(text, rm.pv[1], pos.chess960));
    std::printf("\n");
    std::fflush(stdout);
}

void thread_search(Position& pos) {
    const bool isMain = pos.threadIndex == 0;
    PlyState* ss = pos.st;
    Move pv[PLY_MAX + 1];

    // Step 1. Fresh search fields around the root, sentinels below it.
    for (PlyState* s = ss - 7; s <= ss + 2; ++s)
        clear_search_fields(s);
    (ss - 1)->listEnd = pos.moveList;
    for (int i = 1; i <= 7; ++i)
        (ss - i)->pieceToHistory = &NullPieceToHistory;
    for (int i = 0; i <= PLY_MAX; ++i)
        (ss + i)->ply = std::uint8_t(i);
    pv[0] = MOVE_NONE;
    ss->pvBuffer = pv;
    pos.completedDepth = 0;

    // Step 2. The ring of recent iteration values starts from the previous search.
    if (isMain)
        for (Value& v : mainThread.iterValue)
            v = mainThread.previousScore == VALUE_INFINITE ? VALUE_ZERO : mainThread.previousScore;

    // Step 3. Early-ply history moves two plies up, as the game has.
    std::memcpy(pos.earlyPlyHistory[0], pos.earlyPlyHistory[2], sizeof(std::int16_t) * 2 * 4096);
    std::memset(pos.earlyPlyHistory[2], 0, sizeof(std::int16_t) * 2 * 4096);

    // Step 4.
    RootMoves& rootMoves = *pos.rootMoves;
    const int multiPV = std::min(option_value(OptMultiPV), rootMoves.count);
    pos.ttHitRate = TtHitRateStart;
    Value bestValue = -VALUE_INFINITE, delta = -VALUE_INFINITE;
    Value alpha = -VALUE_INFINITE, beta = VALUE_INFINITE;
    double timeReduction = 1.0, totBestMoveChanges = 0.0;
    int searchAgainCounter = 0, iterIdx = 0;
    Move lastBestMove = MOVE_NONE;
    Depth lastBestMoveDepth = 0;

    // Step 5. Iterative deepening.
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

        // Soft time limit, scaled by the trend of the score and the stability of the move.
        if (Limits.clockGiven && !Threads.stop && !Threads.stopAfterPonder) {
            double fallingEval = (318 + 6 * (mainThread.previousScore - bestValue)
                                  + 6 * (mainThread.iterValue[iterIdx] - bestValue)) / 825.0;
            fallingEval = std::clamp(fallingEval, 0.5, 1.5);
            timeReduction = lastBestMoveDepth + 9 < pos.completedDepth ? 1.92 : 0.95;
            double reduction = (mainThread.previousTimeReduction + 1.47) / (2.32 * timeReduction);
            for (int t = 0; t < Threads.threadCount; ++t)
                totBestMoveChanges += double(Threads.positions[t]->bestMoveChanges.exchange(0));
            double bestMoveInstability = 1 + 2 * totBestMoveChanges / Threads.threadCount;
            double totalTime = rootMoves.count == 1 ? 0.0
                : Time.optimumTime * fallingEval * reduction * bestMoveInstability;
            double elapsed = double(time_elapsed());
            if (elapsed > totalTime) {
                if (Threads.ponder)
                    Threads.stopAfterPonder = true;
                else
                    Threads.stop = true;
            } else
                Threads.deepen = !(Threads.deepen && !Threads.ponder && elapsed > 0.58 * totalTime);
        }
        mainThread.iterValue[iterIdx] = bestValue;
        iterIdx = (iterIdx + 1) & 3;
    }

    if (isMain)
        mainThread.previousTimeReduction = timeReduction;
}

void uci_print_pv(Position& pos, Depth depth, Value alpha, Value beta) {
    const std::int64_t elapsed = time_elapsed() + 1;
    RootMoves& rootMoves = *pos.rootMoves;
    const int multiPV = std::min(option_value(OptMultiPV), rootMoves.count);
    const std::uint64_t nodes = threads_nodes_searched();
    const std::uint64_t tbhits = threads_tb_hits();
    char text[16];

    std::lock_guard<std::mutex> lock(ioMutex);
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
                    uci_value(text, v));
        if (!tb && i == pos.pvIndex)
            std::printf(v >= beta ? " lowerbound" : v <= alpha ? " upperbound" : "");
        std::printf(" nodes %llu nps %llu", (unsigned long long)nodes,
                    (unsigned long long)(nodes * 1000 / std::uint64_t(elapsed)));
        if (elapsed > 1000)
            std::printf(" hashfull %d", tt_hashfull());
        std::printf(" tbhits %llu time %lli pv", (unsigned long long)tbhits, (long long)elapsed);
        for (int j = 0; j < rm.pvSize; ++j)
            std::printf(" %s", uci_move(text, rm.pv[j], pos.chess960));
        std::printf("\n");
    }
    std::fflush(stdout);
}

namespace {

// Set once the benchmark has said that it falls back to the classical evaluation.
bool networkFallbackReported;
// Set once the benchmark has tried to load "EvalFile", so a bad file is read only once a run.
bool networkLoadTried;

// A position that asks for the network loads "EvalFile" if none is loaded; when that fails it
// is searched classically.
bool network_loaded() {
    if (!nnue_loaded() && !networkLoadTried) {
        networkLoadTried = true;
        nnue_load(option_string_value(OptEvalFile));
    }
    return nnue_loaded();
}

}  // namespace

// Sizes outside the options' ranges are brought into them: a thread count of 0 would end the
// pool and a table of 0 MB would have no cluster to probe.
void bench_apply_settings(int hashMb, int threads) {
    const Option& h = optionsMap[OptHash];
    const Option& t = optionsMap[OptThreads];
    delayedSettings.hash = unsigned(std::clamp(hashMb, h.min, h.max));
    delayedSettings.threads = unsigned(std::clamp(threads, t.min, t.max));
    process_delayed_settings();
    search_clear();
    networkFallbackReported = false;
    networkLoadTried = false;
}

std::uint64_t bench_search(Position& pos, const char* evalChoice, int k) {
    int mode = useNNUE;
    if (!strcasecmp(evalChoice, "classical"))
        mode = EVAL_CLASSICAL;
    else if (!strcasecmp(evalChoice, "nnue"))
        mode = EVAL_HYBRID;
    else if (!strcasecmp(evalChoice, "pure"))
        mode = EVAL_PURE;
    else if (!strcasecmp(evalChoice, "mixed"))
        mode = k % 2 ? EVAL_CLASSICAL : EVAL_HYBRID;
    // The network modes never run without a network.
    if (mode != EVAL_CLASSICAL && !network_loaded()) {
        if (!networkFallbackReported) {
            std::printf("info string No network is loaded: the benchmark uses the classical "
                        "evaluation.\n");
            std::fflush(stdout);
            networkFallbackReported = true;
        }
        mode = EVAL_CLASSICAL;
    }
    useNNUE = mode;
    Limits.startTime = now_ms();
    start_thinking(pos, 0);
    thread_wait_until_sleeping(*Threads.positions[0]);
    return threads_nodes_searched();
}
