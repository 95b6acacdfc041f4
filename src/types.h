// Shared value types and encodings: squares, pieces, moves, values, packed scores.
#pragma once

#include <cstdint>

using Bitboard = std::uint64_t;
using Key = std::uint64_t;
using Move = std::uint32_t;  // 16-bit move carried in 32 bits
using Value = int;
using Depth = int;
using Score = std::int32_t;  // eg * 65536 + mg
using Square = int;
using Color = int;
using PieceType = int;
using Piece = int;

// Caps the searchmoves list in Limits and sizes the buffer that uci_to_move fills; go still parses
// searchmoves beyond this count but drops them.
inline constexpr int MAX_MOVES = 256;

// Squares: a1 = 0 ... h8 = 63.
enum : int {
    SQ_A1, SQ_B1, SQ_C1, SQ_D1, SQ_E1, SQ_F1, SQ_G1, SQ_H1,
    SQ_A2, SQ_B2, SQ_C2, SQ_D2, SQ_E2, SQ_F2, SQ_G2, SQ_H2,
    SQ_A3, SQ_B3, SQ_C3, SQ_D3, SQ_E3, SQ_F3, SQ_G3, SQ_H3,
    SQ_A4, SQ_B4, SQ_C4, SQ_D4, SQ_E4, SQ_F4, SQ_G4, SQ_H4,
    SQ_A5, SQ_B5, SQ_C5, SQ_D5, SQ_E5, SQ_F5, SQ_G5, SQ_H5,
    SQ_A6, SQ_B6, SQ_C6, SQ_D6, SQ_E6, SQ_F6, SQ_G6, SQ_H6,
    SQ_A7, SQ_B7, SQ_C7, SQ_D7, SQ_E7, SQ_F7, SQ_G7, SQ_H7,
    SQ_A8, SQ_B8, SQ_C8, SQ_D8, SQ_E8, SQ_F8, SQ_G8, SQ_H8,
    NO_SQUARE = 64
};

enum : int { FILE_A, FILE_B, FILE_C, FILE_D, FILE_E, FILE_F, FILE_G, FILE_H };
enum : int { RANK_1, RANK_2, RANK_3, RANK_4, RANK_5, RANK_6, RANK_7, RANK_8 };

// Used as an array index and as a multiplier in relative_square, relative_rank_of and make_piece,
// so the values must stay 0 and 1.
enum : int { WHITE = 0, BLACK = 1 };
enum : int { MG = 0, EG = 1 };

enum : int { OCCUPIED = 0, PAWN = 1, KNIGHT, BISHOP, ROOK, QUEEN, KING };

// Black codes are the white ones plus 8, so the low three bits hold the type and bit 3 the colour:
// B_ROOK is 12 = 8 + 4.
enum : int {
    NO_PIECE = 0,
    W_PAWN = 1, W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN, W_KING,
    B_PAWN = 9, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN, B_KING
};

// Castling-right bits: king's side 1 << (2c), queen's side 1 << (2c + 1).
enum : int {
    WHITE_OO = 1, WHITE_OOO = 2, BLACK_OO = 4, BLACK_OOO = 8,
    ANY_CASTLING = 15
};

// Move kinds in bits 14-15.
enum : int { MOVE_NORMAL = 0, MOVE_PROMOTION = 1, MOVE_EN_PASSANT = 2, MOVE_CASTLING = 3 };

inline constexpr Move MOVE_NONE = 0;
// Encodes b1 to b1 (1 * 64 + 1), an origin equal to its destination, so it cannot collide with a
// real move.
inline constexpr Move MOVE_NULL = 65;

// Scores from VALUE_TB_LIMIT (31508) up are tablebase wins or mates, and from VALUE_MATE_LIMIT
// (31754) up mates; losses mirror this. VALUE_NONE lies above both limits, so value_from_tt has to
// test for it first. All of them must fit the 16-bit fields of a TTEntry.
enum : int {
    VALUE_DRAW = 0,
    VALUE_ZERO = 0,
    VALUE_KNOWN_WIN = 10000,
    VALUE_MATE = 32000,
    VALUE_INFINITE = 32001,
    VALUE_NONE = 32002,
    PLY_MAX = 246,
    VALUE_MATE_LIMIT = VALUE_MATE - PLY_MAX,
    VALUE_TB_LIMIT = VALUE_MATE - 2 * PLY_MAX
};

// DEPTH_STORE_OFFSET stays below every depth that is stored: DEPTH_NONE becomes code 1, leaving 0
// to mark an empty table entry.
enum : int {
    QS_DEPTH_CHECKS = 0,
    QS_DEPTH_NO_CHECKS = -1,
    QS_DEPTH_RECAPTURES = -5,
    DEPTH_NONE = -6,
    DEPTH_STORE_OFFSET = -7
};

struct ExtMove {
    Move move;
    std::int32_t value;
};

// Material values of the piece types in the middle game and the endgame.
inline constexpr int PawnValueMg = 126, PawnValueEg = 208;
inline constexpr int KnightValueMg = 781, KnightValueEg = 854;
inline constexpr int BishopValueMg = 825, BishopValueEg = 915;
inline constexpr int RookValueMg = 1276, RookValueEg = 1380;
inline constexpr int QueenValueMg = 2538, QueenValueEg = 2682;

// Material values by phase and piece code; black entries are filled by psqt_init.
extern int PieceValue[2][16];
// Non-pawn material addend: the piece's MG value in its colour's 16-bit half.
extern std::int32_t NonPawnPieceValue[16];

// Indexed by piece code; the two blanks in the middle fill the unused codes 7 and 8, which puts
// 'p' at 9.
inline constexpr char PieceToChar[] = " PNBRQK  pnbrqk";
static_assert(sizeof(PieceToChar) == 16);

// Squares, colours, pieces.
constexpr int file_of(Square s) { return s & 7; }
constexpr int rank_of(Square s) { return s >> 3; }
constexpr Square make_square(int f, int r) { return 8 * r + f; }
// For Black, XOR with 56 flips the three rank bits and keeps the file: e2 (12) becomes e7 (52).
constexpr Square relative_square(Color c, Square s) { return s ^ (56 * c); }
constexpr int relative_rank_of(Color c, Square s) { return rank_of(s) ^ (7 * c); }
constexpr Piece make_piece(Color c, PieceType pt) { return 8 * c + pt; }
constexpr PieceType type_of(Piece pc) { return pc & 7; }
// NO_PIECE also yields WHITE, so test for an empty square first.
constexpr Color color_of(Piece pc) { return pc >> 3; }
constexpr int pawn_push(Color c) { return c == WHITE ? 8 : -8; }

// Move layout:
//   bits 0-5 destination | 6-11 origin | 12-13 promotion type - KNIGHT | 14-15 kind
constexpr Square move_from(Move m) { return (m >> 6) & 63; }
constexpr Square move_to(Move m) { return m & 63; }
// The shift has no mask, so bits 16 and up of the move must be zero.
constexpr int move_kind(Move m) { return int(m >> 14); }
// Meaningful only for MOVE_PROMOTION; other kinds leave these bits 0, which reads as KNIGHT.
constexpr PieceType move_promotion(Move m) { return int((m >> 12) & 3) + 2; }
constexpr Move make_move(Square from, Square to) { return Move(from * 64 + to); }
// promo is ignored unless kind is MOVE_PROMOTION. Castling takes the rook's square as destination,
// e1 to h1, and uci_move turns it into g1 outside Chess960.
constexpr Move make_special_move(int kind, Square from, Square to, PieceType promo = KNIGHT) {
    return Move(to + 64 * from + 16384 * kind + (kind == MOVE_PROMOTION ? 4096 * (promo - 2) : 0));
}
constexpr bool move_is_special(Move m) { return m >= 0x4000; }

static_assert(make_special_move(MOVE_PROMOTION, SQ_E7, SQ_E8, QUEEN) == 0x7000 + 52 * 64 + 60);
static_assert(make_special_move(MOVE_CASTLING, SQ_E1, SQ_H1) == 0xC000 + 4 * 64 + 7);
static_assert(move_promotion(0x7000 + 52 * 64 + 60) == QUEEN);

// Packed middlegame/endgame scores.
constexpr Score score_make(int mg, int eg) {
    // Unsigned arithmetic keeps the wraparound defined. A negative mg borrows one from the upper
    // half: for (-175, -96) that half holds -97.
    return Score(std::uint32_t(eg) * 65536u + std::uint32_t(mg));
}
constexpr int score_mg(Score s) { return std::int16_t(std::uint16_t(std::uint32_t(s))); }
constexpr int score_eg(Score s) {
    // Adding 0x8000 carries into the upper half exactly when the low half is negative, which
    // undoes that borrow: -97 becomes -96 again. Both halves must stay within 16 signed bits.
    return std::int16_t(std::uint16_t((std::uint32_t(s) + 0x8000u) >> 16));
}

static_assert(score_make(-175, -96) == -6291631);
static_assert(score_mg(score_make(-175, -96)) == -175 && score_eg(score_make(-175, -96)) == -96);
static_assert(score_make(5, -1) == -65531 && score_eg(-65531) == -1 && score_mg(-65531) == 5);

// Mate scores relative to the root.
constexpr Value mate_in(int ply) { return VALUE_MATE - ply; }
// A later mate scores higher, so the losing side prefers the longer defence: mated_in(2) is
// -31998, which uci_value prints as "mate -1".
constexpr Value mated_in(int ply) { return -VALUE_MATE + ply; }
