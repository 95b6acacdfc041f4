// KPK bitbase: exact win/draw result of every king-and-pawn-against-king position.
#pragma once

#include <cstdint>

#include "types.h"

// One bit per index; the strong side plays as white with the pawn on files a-d.
inline constexpr int KPK_INDEX_COUNT = 196608;
extern std::uint32_t KPKBitbase[KPK_INDEX_COUNT / 32];

// Index layout:
//   bits 0-5 white king | 6-11 black king | 12 side to move | 13-14 pawn file (a-d)
//   | 15-17 6 - pawn rank (pawn on ranks 2-7)
constexpr int kpk_index(Square wksq, Square bksq, Color stm, Square psq) {
    return wksq | (bksq << 6) | (stm << 12) | (file_of(psq) << 13) | ((6 - rank_of(psq)) << 15);
}
static_assert(kpk_index(SQ_A1, SQ_H8, BLACK, SQ_B2) == 180160);

// Solves the endgame by retrograde iteration; needs the bitboard tables.
void bitbases_init();

// Trusts caller: pawn on files a-d and ranks 2-7, strong side normalised to white.
inline bool bitbases_probe(Square wksq, Square wpsq, Square bksq, Color stm) {
    int idx = kpk_index(wksq, bksq, stm, wpsq);
    return (KPKBitbase[idx >> 5] >> (idx & 31)) & 1;
}
