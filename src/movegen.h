// Move generators: each writes moves from list onwards and returns the end. Only the move
// field of each element is written. The caller provides room (MAX_MOVES is always enough).
#pragma once

#include <cstdint>

#include "position.h"
#include "types.h"

// Not in check.
ExtMove* generate_captures(const Position& pos, ExtMove* list);
ExtMove* generate_quiets(const Position& pos, ExtMove* list);
ExtMove* generate_non_evasions(const Position& pos, ExtMove* list);
ExtMove* generate_quiet_checks(const Position& pos, ExtMove* list);
// In check.
ExtMove* generate_evasions(const Position& pos, ExtMove* list);
// Any position: the legal moves, in no particular order.
ExtMove* generate_legal(const Position& pos, ExtMove* list);

// Receives each root move of perft with its leaf count, in generation order.
using PerftReport = void (*)(const Position& pos, Move m, std::uint64_t count);
// Leaf count of the legal move tree (depth 0 counts as 1), telling report (unless null) the
// count of each root move. Generates into pos.moveList behind the current state's predecessor
// list.
std::uint64_t perft(Position& pos, int depth, PerftReport report);
