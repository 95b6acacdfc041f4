// Time management: the thinking-time budget of a search and the hard-limit check.
#pragma once

#include <cstdint>

#include "types.h"

struct TimeManagement {
    std::int64_t startTime;  // ms at which "go" was read
    std::int32_t optimumTime;  // target (ms, or nodes in nodestime mode)
    std::int32_t maximumTime;  // hard limit (same unit)
    std::int64_t availableNodes;  // node budget of the game in nodestime mode; 0 = not yet set
};

extern TimeManagement Time;

// Budget for the side us at game ply ply; may rewrite Limits.time, inc and nodesPerMs.
void time_init(Color us, int ply);
// Milliseconds since the start of the search, or nodes searched in nodestime mode.
std::int64_t time_elapsed();
// Sets the stop flag when a hard limit has been reached (never while pondering).
void check_time();
