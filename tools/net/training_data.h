// Training records written by the data generator and read by the trainer's decoder.
//
// One record is 32 bytes; multi-byte fields are little-endian:
//   0..7    occupied squares, bit s for square s (a1 = 0)
//   8..23   piece codes of the occupied squares in ascending square order, one nibble each,
//           the first piece in the low nibble of byte 8 (codes 1-6 white, 9-14 black)
//   24..25  search score, int16, side to move's view, internal units (208 = one pawn)
//   26      game result for the side to move: 0 loss, 1 draw, 2 win
//   27      side to move: 0 white, 1 black
//   28..29  game ply, uint16
//   30      halfmove clock
//   31      search depth of the score
// Files hold whole records only; a data directory holds any number of "*.bin" chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "position.h"

namespace trainingdata {

inline constexpr std::size_t RecordSize = 32;

struct Record {
    std::uint64_t occupied;
    std::uint8_t pieces[32];  // in ascending square order, count = popcount(occupied)
    std::int16_t score;
    std::uint8_t result;
    std::uint8_t sideToMove;
    std::uint16_t ply;
    std::uint8_t halfmoveClock;
    std::uint8_t depth;
};

inline void encode(const Record& r, unsigned char* out) {
    for (int b = 0; b < 8; ++b)
        out[b] = static_cast<unsigned char>(r.occupied >> (8 * b));
    int n = __builtin_popcountll(r.occupied);
    for (int i = 0; i < 16; ++i) {
        unsigned lo = 2 * i < n ? r.pieces[2 * i] : 0;
        unsigned hi = 2 * i + 1 < n ? r.pieces[2 * i + 1] : 0;
        out[8 + i] = static_cast<unsigned char>((lo & 15) | (hi & 15) << 4);
    }
    auto s = static_cast<std::uint16_t>(r.score);
    out[24] = static_cast<unsigned char>(s);
    out[25] = static_cast<unsigned char>(s >> 8);
    out[26] = r.result;
    out[27] = r.sideToMove;
    out[28] = static_cast<unsigned char>(r.ply);
    out[29] = static_cast<unsigned char>(r.ply >> 8);
    out[30] = r.halfmoveClock;
    out[31] = r.depth;
}

inline void decode(const unsigned char* in, Record& r) {
    r.occupied = 0;
    for (int b = 0; b < 8; ++b)
        r.occupied |= std::uint64_t(in[b]) << (8 * b);
    for (int i = 0; i < 16; ++i) {
        r.pieces[2 * i] = in[8 + i] & 15;
        r.pieces[2 * i + 1] = in[8 + i] >> 4;
    }
    r.score = static_cast<std::int16_t>(std::uint16_t(in[24] | in[25] << 8));
    r.result = in[26];
    r.sideToMove = in[27];
    r.ply = static_cast<std::uint16_t>(in[28] | in[29] << 8);
    r.halfmoveClock = in[30];
    r.depth = in[31];
}

// The board fields of a position's record; score, result and depth are left 0.
inline Record record_of(const Position& pos) {
    Record r{};
    r.occupied = pieces(pos);
    int n = 0;
    for (Bitboard b = r.occupied; b; b &= b - 1)
        r.pieces[n++] = std::uint8_t(piece_on(pos, __builtin_ctzll(b)));
    r.sideToMove = std::uint8_t(side_to_move(pos));
    r.ply = std::uint16_t(pos.gamePly);
    r.halfmoveClock = pos.st->halfmoveClock;
    return r;
}

}  // namespace trainingdata
