// Pawn structure and king shelter, cached per thread by pawn key.
#pragma once

#include <cstdint>
#include <type_traits>

#include "position.h"
#include "types.h"

struct PawnEntry {
    Key key;
    Bitboard passed[2];
    Bitboard attacks[2];
    Bitboard attackSpan[2];  // squares the pawns attack now or after advancing
    Score shelterScore[2];
    Score score;                       // structure, white minus black
    std::uint8_t shelterKing[2];       // king square of shelterScore, NO_SQUARE when stale
    std::uint8_t shelterCastling[2];   // the side's castling rights of shelterScore
    std::uint8_t pawnlessFiles[2];     // bit f: the side has no pawn on file f
    std::uint8_t pawnsByColour[2][2];  // [side][0 light, 1 dark squares]
    std::uint8_t blockedPawns;
    std::uint8_t passedTotal;
    std::uint8_t openFileCount;
};
static_assert(std::is_trivially_copyable_v<PawnEntry>);

// Per-thread table, allocated zero-filled by the thread; indexed by the low key bits.
inline constexpr int PAWN_TABLE_SIZE = 16384;

// Fills everything but the shelter, which is marked stale for both sides.
void pawn_entry_fill(const Position& pos, PawnEntry* e, Key key);
// Records king square and castling rights in e and returns the side's shelter score.
Score do_king_safety_white(PawnEntry* e, const Position& pos, Square ksq);
Score do_king_safety_black(PawnEntry* e, const Position& pos, Square ksq);

inline PawnEntry* pawn_probe(const Position& pos) {
    Key key = pos.st->pawnKey;
    PawnEntry* e = pos.pawnTable + (key & (PAWN_TABLE_SIZE - 1));
    if (e->key != key)
        pawn_entry_fill(pos, e, key);
    return e;
}

// The cached shelter of side c, recomputed when its king moved or castling rights changed.
inline Score pawn_king_safety(PawnEntry* e, const Position& pos, Color c) {
    Square ksq = king_square(pos, c);
    int rights =
        pos.st->castlingRights & (c == WHITE ? WHITE_OO | WHITE_OOO : BLACK_OO | BLACK_OOO);
    if (e->shelterKing[c] != ksq || e->shelterCastling[c] != rights)
        e->shelterScore[c] =
            c == WHITE ? do_king_safety_white(e, pos, ksq) : do_king_safety_black(e, pos, ksq);
    return e->shelterScore[c];
}
