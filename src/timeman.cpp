#include "timeman.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "misc.h"
#include "thread.h"

TimeManagement Time;
LimitsType Limits;
TimeOptions timeOptions;

namespace {

inline constexpr int MovesToGoCap = 50;
// Hard-limit margin of check_time, in ms (or nodes).
inline constexpr int StopMargin = 10;

// Sudden death: the time left counts IncrementMoves increments and pays the move overhead
// OverheadMoves times. The optimum share of it is SuddenOptBase + sqrt(ply + SuddenOptPlyOffset)
// / SuddenOptPlyDiv, at most SuddenOptClockShare of the clock; the maximum is SuddenMaxBase +
// ply / SuddenMaxPlyDiv optima, at most SuddenMaxCap.
inline constexpr int IncrementMoves = 49;
inline constexpr int OverheadMoves = 52;
inline constexpr double SuddenOptBase = 0.008;
inline constexpr double SuddenOptPlyOffset = 3.0;
inline constexpr double SuddenOptPlyDiv = 250.0;
inline constexpr double SuddenOptClockShare = 0.2;
inline constexpr double SuddenMaxBase = 4.0;
inline constexpr double SuddenMaxPlyDiv = 12.0;
inline constexpr double SuddenMaxCap = 7.0;
// Moves to go: the overhead is paid for MovesToGoOverheadExtra moves more than remain. The
// optimum share is (MtgOptBase + ply / MtgOptPlyDiv) / movestogo, at most MtgOptClockShare
// of the clock; the maximum is MtgMaxBase + MtgMaxPerMove * movestogo optima, at most MtgMaxCap.
inline constexpr int MovesToGoOverheadExtra = 2;
inline constexpr double MtgOptBase = 0.8;
inline constexpr double MtgOptPlyDiv = 120.0;
inline constexpr double MtgOptClockShare = 0.8;
inline constexpr double MtgMaxBase = 1.5;
inline constexpr double MtgMaxPerMove = 0.11;
inline constexpr double MtgMaxCap = 6.3;
// The hard limit never passes this share of the clock (less the overhead).
inline constexpr double MaxClockShare = 0.8;
// With pondering on, the optimum grows by a quarter: part of the thinking is on the opponent's
// time.
inline constexpr int PonderBonusDiv = 4;

std::int32_t saturate32(std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

void time_init(Color us, int ply) {
    std::int64_t moveOverhead = timeOptions.moveOverhead.load(std::memory_order_relaxed);
    std::int64_t slowMover = timeOptions.slowMover.load(std::memory_order_relaxed);
    std::int64_t npmsec = timeOptions.nodestime.load(std::memory_order_relaxed);

    // In nodestime mode every time is counted in nodes; the budget of the whole game is set
    // at its first search and then carried over, so the clock of the GUI is ignored.
    if (npmsec) {
        if (!Time.availableNodes)
            Time.availableNodes = npmsec * std::max(0, Limits.time[us]);
        Limits.time[us] = saturate32(Time.availableNodes);
        Limits.nodesPerMs = std::int32_t(npmsec);
        Limits.inc[us] = saturate32(Limits.inc[us] * npmsec);
    }

    Time.startTime = Limits.startTime;
    // A clock past zero has nothing left, like one at zero. With nothing left the increment is
    // all this move has: it stands in for the clock, which keeps the hard limit below the
    // increment less the overhead. A clock that is not empty is all there is until the move is
    // made, so the increment is not added to it.
    std::int64_t time = std::max(0, Limits.time[us]), inc = std::max(0, Limits.inc[us]);
    if (!time)
        time = inc;
    std::int64_t timeLeft;
    double optScale, maxScale;

    if (Limits.movestogo <= 0) {
        timeLeft = std::max<std::int64_t>(
            1, time + IncrementMoves * inc - OverheadMoves * moveOverhead);
        timeLeft = timeLeft * slowMover / 100;
        optScale = std::min(SuddenOptBase + std::pow(ply + SuddenOptPlyOffset, 0.5)
                                / SuddenOptPlyDiv,
                            SuddenOptClockShare * double(time) / double(timeLeft));
        maxScale = std::min(SuddenMaxBase + ply / SuddenMaxPlyDiv, SuddenMaxCap);
    } else {
        std::int64_t mtg = std::min(Limits.movestogo, MovesToGoCap);
        timeLeft = std::max<std::int64_t>(
            1, (mtg - 1) * inc + time - (mtg + MovesToGoOverheadExtra) * moveOverhead);
        timeLeft = timeLeft * slowMover / 100;
        optScale = std::min((MtgOptBase + ply / MtgOptPlyDiv) / double(mtg),
                            MtgOptClockShare * double(time) / double(timeLeft));
        maxScale = std::min(MtgMaxBase + MtgMaxPerMove * double(mtg), MtgMaxCap);
    }

    Time.optimumTime = std::int32_t(optScale * double(timeLeft));
    Time.maximumTime = std::int32_t(
        std::min(MaxClockShare * double(time) - double(moveOverhead), maxScale * Time.optimumTime));

    if (timeOptions.ponder.load(std::memory_order_relaxed))
        Time.optimumTime += Time.optimumTime / PonderBonusDiv;
}

std::int64_t time_elapsed() {
    return Limits.nodesPerMs ? std::int64_t(threads_nodes_searched()) : now_ms() - Time.startTime;
}

void check_time() {
    if (Threads.ponder)
        return;
    // The clock is read only for a limit that needs it: a search limited by nodes alone (the
    // self-play's) checks at every node once its limit is small.
    const bool timed = Limits.clockGiven || Limits.movetime;
    const std::int64_t elapsed = timed ? time_elapsed() : 0;
    if ((Limits.clockGiven && elapsed > Time.maximumTime - StopMargin)
        || (Limits.movetime && elapsed >= Limits.movetime)
        || (Limits.nodes && threads_nodes_searched() >= std::uint64_t(Limits.nodes)))
        Threads.stop = true;
}
