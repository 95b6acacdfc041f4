// Time management: the thinking-time budget of a search and the hard-limit check.
#pragma once

#include <atomic>
#include <cstdint>

#include "types.h"

struct TimeManagement {
    std::int64_t startTime;  // ms at which "go" was read
    std::int32_t optimumTime;  // target (ms, or nodes in nodestime mode)
    std::int32_t maximumTime;  // hard limit (same unit)
    std::int64_t availableNodes;  // node budget of the game in nodestime mode; 0 = not yet set
};

extern TimeManagement Time;

// Limits of the current "go", zero meaning absent: filled by the command loop (and the
// benchmark) before it starts a search, read by the search and time management.
struct LimitsType {
    std::int32_t time[2];
    std::int32_t inc[2];
    std::int32_t nodesPerMs;
    std::int32_t movestogo;
    std::int32_t depth;
    std::int32_t movetime;
    std::int32_t mate;
    std::uint8_t infinite;
    std::uint8_t clockGiven;  // "wtime", "btime", "winc" or "binc" was given, even at 0
    std::int64_t nodes;
    std::int64_t startTime;
    std::int32_t searchmovesCount;
    Move searchmoves[MAX_MOVES];
};

extern LimitsType Limits;

// The options time management reads, copied from the option table by its handlers at every
// change (a lower layer never reads the table itself).
struct TimeOptions {
    std::atomic<int> moveOverhead;  // "Move Overhead", ms
    std::atomic<int> slowMover;     // "Slow Mover", percent
    std::atomic<int> nodestime;     // "nodestime", nodes per ms; 0 = off
    std::atomic<int> ponder;        // "Ponder"
};

extern TimeOptions timeOptions;

// Budget for the side us at game ply ply; may rewrite Limits.time, inc and nodesPerMs.
void time_init(Color us, int ply);
// Milliseconds since the start of the search, or nodes searched in nodestime mode.
std::int64_t time_elapsed();
// Sets the stop flag when a hard limit has been reached (never while pondering).
void check_time();
