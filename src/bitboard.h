// Bitboards: geometry tables, magic slider attacks and bit primitives.
#pragma once

#include <cstdint>

#include "types.h"

extern std::uint8_t PopCnt16[1 << 16];
extern std::uint8_t SquareDistance[64][64];

extern Bitboard SquareBB[64];
extern Bitboard FileBB[8];
extern Bitboard RankBB[8];
extern Bitboard ForwardRanksBB[2][8];
extern Bitboard ForwardFileBB[2][64];
extern Bitboard PawnAttackSpan[2][64];
extern Bitboard PassedPawnSpan[2][64];
extern Bitboard DistanceRingBB[64][8];
extern Bitboard PawnAttacks[2][64];
extern Bitboard PseudoAttacks[8][64];
extern Bitboard LineBB[64][64];
extern Bitboard BetweenBB[64][64];

extern Bitboard RookMasks[64];
extern Bitboard BishopMasks[64];
extern std::uint64_t RookMagics[64];
extern std::uint64_t BishopMagics[64];
extern Bitboard* RookAttacks[64];
extern Bitboard* BishopAttacks[64];

inline constexpr int AttacksTableSize = 88772;
extern Bitboard AttacksTable[AttacksTableSize];

inline constexpr Bitboard FileABB = 0x0101010101010101ULL;
inline constexpr Bitboard FileHBB = FileABB << 7;
inline constexpr Bitboard Rank1BB = 0xFFULL;
inline constexpr Bitboard Rank8BB = Rank1BB << 56;
constexpr Bitboard rank_bb(int r) { return Rank1BB << (8 * r); }
inline constexpr Bitboard DarkSquares = 0xAA55AA55AA55AA55ULL;
inline constexpr Bitboard AllSquares = ~Bitboard(0);

// Builds every table above; called once at start-up after psqt_init.
void bitboards_init();

inline Bitboard attacks_rook(Square s, Bitboard occupied) {
    return RookAttacks[s][((occupied & RookMasks[s]) * RookMagics[s]) >> 52];
}
inline Bitboard attacks_bishop(Square s, Bitboard occupied) {
    return BishopAttacks[s][((occupied & BishopMasks[s]) * BishopMagics[s]) >> 55];
}
inline Bitboard attacks_queen(Square s, Bitboard occupied) {
    return attacks_rook(s, occupied) | attacks_bishop(s, occupied);
}
inline Bitboard attacks_of(PieceType pt, Square s, Bitboard occupied) {
    switch (pt) {
    case BISHOP: return attacks_bishop(s, occupied);
    case ROOK:   return attacks_rook(s, occupied);
    case QUEEN:  return attacks_queen(s, occupied);
    default:     return PseudoAttacks[pt][s];
    }
}

// Bit primitives on the two 32-bit halves: on 32-bit targets the builtins for 64-bit values
// are library calls, while count-leading-zeros of a word is one instruction. Callers pass a
// non-empty set.
inline Square lsb_halves(Bitboard b) {
    std::uint32_t l = std::uint32_t(b);
    return l ? __builtin_ctz(l) : 32 + __builtin_ctz(std::uint32_t(b >> 32));
}
inline Square msb_halves(Bitboard b) {
    std::uint32_t h = std::uint32_t(b >> 32);
    return h ? 63 ^ __builtin_clz(h) : 31 ^ __builtin_clz(std::uint32_t(b));
}
inline Square pop_lsb_halves(Bitboard& b) {
    std::uint32_t l = std::uint32_t(b), h = std::uint32_t(b >> 32);
    if (l) {
        b = Bitboard(h) << 32 | (l & (l - 1));
        return __builtin_ctz(l);
    }
    b = Bitboard(h & (h - 1)) << 32;
    return 32 + __builtin_ctz(h);
}

// Targets with 64-bit registers use one instruction each.
inline constexpr bool Native64 = sizeof(void*) >= 8;

// Four look-ups in the 16-bit count table, branch-free on every target. On 32-bit PowerPC
// they take fewer instructions than a bit-parallel count of the two halves.
inline int popcount(Bitboard b) {
    return PopCnt16[b & 0xFFFF] + PopCnt16[(b >> 16) & 0xFFFF] + PopCnt16[(b >> 32) & 0xFFFF]
           + PopCnt16[b >> 48];
}
inline Square lsb(Bitboard b) {
    if constexpr (!Native64)
        return lsb_halves(b);
    return __builtin_ctzll(b);
}
inline Square msb(Bitboard b) {
    if constexpr (!Native64)
        return msb_halves(b);
    return 63 ^ __builtin_clzll(b);
}
inline Square pop_lsb(Bitboard& b) {
    if constexpr (!Native64)
        return pop_lsb_halves(b);
    Square s = lsb(b);
    b &= b - 1;
    return s;
}
inline bool more_than_one(Bitboard b) { return (b & (b - 1)) != 0; }

inline Bitboard shift_right(Bitboard b) { return (b & ~FileHBB) << 1; }  // towards file h
inline Bitboard shift_left(Bitboard b) { return (b & ~FileABB) >> 1; }   // towards file a
// One rank forward for colour c.
inline Bitboard shift_forward(Color c, Bitboard b) { return c == WHITE ? b << 8 : b >> 8; }

inline Bitboard adjacent_files_bb(int f) {
    return shift_right(FileBB[f]) | shift_left(FileBB[f]);
}
inline int distance(Square a, Square b) { return SquareDistance[a][b]; }
inline int file_distance(Square a, Square b) {
    int d = file_of(a) - file_of(b);
    return d < 0 ? -d : d;
}
inline int rank_distance(Square a, Square b) {
    int d = rank_of(a) - rank_of(b);
    return d < 0 ? -d : d;
}
inline bool aligned(Square a, Square b, Square c) { return (LineBB[a][b] & SquareBB[c]) != 0; }

// Pawn attacks of a whole set of pawns of colour c.
inline Bitboard pawn_attacks_bb(Color c, Bitboard b) {
    return c == WHITE ? shift_right(b) << 8 | shift_left(b) << 8
                      : shift_right(b) >> 8 | shift_left(b) >> 8;
}
