// The position record, per-ply state, FEN, keys, move execution, legality, static exchange,
// repetition and the board printer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <type_traits>

#include "bitboard.h"
#include "misc.h"
#include "types.h"

struct RootMoves;
struct MaterialEntry;
struct PawnEntry;

// Zobrist keys: 64 * pc + s for pieces, then en passant files, castling sets, side, no-pawns.
inline constexpr int ZOB_EP = 1024;
inline constexpr int ZOB_CASTLING = 1032;
inline constexpr int ZOB_SIDE = 1048;
inline constexpr int ZOB_NOPAWNS = 1049;
extern Key zob[1050];
inline Key zob_psq(Piece pc, Square s) { return zob[64 * pc + s]; }

// Material signature addends (summed, not XORed), by piece code.
extern const Key matKey[16];

// Reversible piece moves hashed by the key difference they cause.
inline constexpr int CuckooSize = 8192;
extern Key cuckoo[CuckooSize];
extern std::uint16_t cuckooMove[CuckooSize];
inline int cuckoo_h1(Key k) { return int(k & 0x1FFF); }
inline int cuckoo_h2(Key k) { return int((k >> 16) & 0x1FFF); }

// Shared by all search threads without locks: relaxed atomics, lost updates are accepted.
using PieceToHistory = std::atomic<std::int16_t>[16][64];

// Per-thread history tables by shape. Position points at their first rows so that they index
// as arrays; their sizes are always sizeof of these types.
using CounterMoveTable = Move[16][64];
using ButterflyHistory = std::int16_t[2][4096];
using EarlyPlyHistory = std::int16_t[4][4096];
using CaptureHistory = std::int16_t[16][64][8];
template <typename Table>
using RowOf = std::remove_extent_t<Table>;

// Squares changed by a move, for the lazy network accumulator update.
struct DirtyPiece {
    std::int32_t count;
    std::int32_t piece[3];
    std::int32_t from[3];
    std::int32_t to[3];
};

struct alignas(64) Accumulator {
    alignas(16) std::int16_t accumulation[2][256];
    std::uint8_t computed;
};

struct RefreshCache;

struct alignas(64) PlyState {
    // Copied forward by do_move (pawnKey .. epSquare).
    Key pawnKey;
    Key materialKey;
    Score psqScore;
    std::int16_t nonPawnMaterial[2];
    std::uint8_t pliesFromNull;
    std::uint8_t halfmoveClock;
    std::uint8_t castlingRights;
    std::uint8_t capturedPiece;
    std::uint8_t epSquare;
    // Cleared by pos_set together with the block above; copied by a null move.
    Key key;
    Bitboard checkers;

    // Search fields.
    Move* pvBuffer;
    PieceToHistory* pieceToHistory;
    Move playedMove;
    Move excludedMove;
    Move killerMoves[2];
    Value staticEval;
    std::int32_t historyScore;
    std::int32_t movesTried;
    std::uint8_t pvFlag;
    std::uint8_t ttFound;
    std::uint8_t ply;

    // Move-picker fields.
    std::uint8_t pickStage;
    std::uint8_t recaptureSquare;
    std::uint8_t pickPly;
    Move counterMove;
    std::int32_t pickDepth;
    Move pickTtMove;
    Value seeThreshold;
    Move pickKillers[2];
    ExtMove* cursor;
    ExtMove* listEnd;
    ExtMove* badCapturesEnd;

    // Check information.
    Bitboard kingBlockers[2];
    Bitboard kingPinners[2];
    Bitboard checkSquares[8];  // by piece type; KING entry always empty
    std::int32_t enemyKingSquare;

    Accumulator accumulator;
    DirtyPiece dirtyPiece;
};
static_assert(std::is_trivially_copyable_v<PlyState>);

// States of the reversible history kept below a search root: at least the sentinel plies the
// search reads back to, at most the fifty-move window.
inline constexpr int HistoryStatesMin = 7;
inline constexpr int HistoryStatesMax = 99;

// Bytes of the leading block copied forward by do_move, and of the part pos_set clears.
inline constexpr std::size_t PlyCopySize = offsetof(PlyState, key);
inline constexpr std::size_t PlyPositionSize = offsetof(PlyState, pvBuffer);

struct Position {
    PlyState* st;

    // Board fields (cleared by pos_set; copied into search threads).
    Bitboard typeBB[7];
    Bitboard colorBB[2];
    std::uint8_t sideToMove;
    std::uint8_t chess960;
    std::uint8_t board[64];
    std::uint8_t pieceListEnd[16];
    std::uint8_t pieceList[256];
    std::uint8_t pieceIndex[64];
    std::uint8_t castlingRightsMask[64];
    std::uint8_t castlingRookSquare[16];
    Bitboard castlingPath[16];
    std::uint16_t gamePly;

    // Search data of the owning thread.
    ExtMove* moveList;
    RootMoves* rootMoves;
    PlyState* stackBase;
    ThreadCounter nodes;   // advanced by do_move
    ThreadCounter tbHits;
    std::uint64_t ttHitRate;
    std::int32_t pvIndex;
    std::int32_t pvLast;
    std::int32_t selDepth;
    std::int32_t nullVerifyPly;
    std::uint8_t nullVerifyColor;
    std::int32_t rootDepth;
    std::int32_t completedDepth;
    RowOf<CounterMoveTable>* counterMoveTable;
    RowOf<ButterflyHistory>* butterflyHistory;
    RowOf<EarlyPlyHistory>* earlyPlyHistory;
    RowOf<CaptureHistory>* captureHistory;
    RefreshCache* refreshCache;  // the network's accumulator rows by king square; may be null
    std::atomic<std::uint32_t> bestMoveChanges;  // cleared every iteration
    std::atomic<std::uint8_t> timeCheckReset;
    std::int32_t timeCheckCountdown;
    std::int32_t threadIndex;
    Key rootKeyMask;
    std::uint8_t historyRepeats;
    Score contempt;  // white-relative, set by the search and added by the evaluation
    MaterialEntry* materialTable;
    PawnEntry* pawnTable;

    // Thread fields.
    std::int32_t action;
    pthread_t threadHandle;
    pthread_mutex_t threadMutex;
    pthread_cond_t threadCondition;
    void* stackMemory;
};

// Bytes of the board part of Position (everything before the search data).
inline constexpr std::size_t PositionBoardSize = offsetof(Position, moveList);

// Start-up: Zobrist keys, then the cuckoo tables.
void zob_init();

// Sets the position from FEN text; pos.st must point at the state to use. Trusts the text:
// check it first with fen_error when it comes from outside.
void pos_set(Position& pos, const char* fen, int chess960);
// Returns why the text cannot describe a legal position, or null when it can be set.
const char* fen_error(const char* fen);
// Writes the FEN text (at most 127 characters and a NUL) into buf.
void pos_fen(const Position& pos, char* buf);

Bitboard slider_blockers(const Position& pos, Bitboard sliders, Square s, Bitboard* pinners);
void pos_set_check_info(Position& pos);
// Lists the pieces in the order pos_set does (from a8 along the ranks down to h1). Moves
// reorder the lists, and the move generator follows them: this makes a position searched the
// same whichever moves led to it.
void pos_order_piece_lists(Position& pos);

// Queries.
inline Piece piece_on(const Position& pos, Square s) { return pos.board[s]; }
inline Bitboard pieces(const Position& pos) { return pos.typeBB[OCCUPIED]; }
inline Bitboard pieces_p(const Position& pos, PieceType pt) { return pos.typeBB[pt]; }
inline Bitboard pieces_pp(const Position& pos, PieceType a, PieceType b) {
    return pos.typeBB[a] | pos.typeBB[b];
}
inline Bitboard pieces_c(const Position& pos, Color c) { return pos.colorBB[c]; }
inline Bitboard pieces_cp(const Position& pos, Color c, PieceType pt) {
    return pos.colorBB[c] & pos.typeBB[pt];
}
inline Bitboard pieces_cpp(const Position& pos, Color c, PieceType a, PieceType b) {
    return pos.colorBB[c] & (pos.typeBB[a] | pos.typeBB[b]);
}
inline int piece_count(const Position& pos, Piece pc) {
    return pos.pieceListEnd[pc] - 16 * pc;
}
inline const std::uint8_t* piece_list(const Position& pos, Piece pc) {
    return &pos.pieceList[16 * pc];
}
inline Square king_square(const Position& pos, Color c) {
    return pos.pieceList[16 * make_piece(c, KING)];
}
inline Color side_to_move(const Position& pos) { return pos.sideToMove; }
inline Bitboard checkers(const Position& pos) { return pos.st->checkers; }
inline bool is_capture_or_promotion(const Position& pos, Move m) {
    return move_kind(m) == MOVE_NORMAL ? pos.board[move_to(m)] != 0
                                       : move_kind(m) != MOVE_CASTLING;
}
inline bool is_capture(const Position& pos, Move m) {
    return (pos.board[move_to(m)] != 0 && move_kind(m) != MOVE_CASTLING)
           || move_kind(m) == MOVE_EN_PASSANT;
}
inline Piece moved_piece(const Position& pos, Move m) { return pos.board[move_from(m)]; }
inline int non_pawn_material(const Position& pos, Color c) {
    return pos.st->nonPawnMaterial[c];
}
inline int non_pawn_material(const Position& pos) {
    return pos.st->nonPawnMaterial[WHITE] + pos.st->nonPawnMaterial[BLACK];
}

inline Bitboard attackers_to(const Position& pos, Square s, Bitboard occupied) {
    return (PawnAttacks[BLACK][s] & pieces_cp(pos, WHITE, PAWN))
           | (PawnAttacks[WHITE][s] & pieces_cp(pos, BLACK, PAWN))
           | (PseudoAttacks[KNIGHT][s] & pieces_p(pos, KNIGHT))
           | (PseudoAttacks[KING][s] & pieces_p(pos, KING))
           | (attacks_rook(s, occupied) & pieces_pp(pos, ROOK, QUEEN))
           | (attacks_bishop(s, occupied) & pieces_pp(pos, BISHOP, QUEEN));
}
inline Bitboard attackers_to(const Position& pos, Square s) {
    return attackers_to(pos, s, pieces(pos));
}

// Move execution. do_move trusts its caller: m is legal and givesCheck is gives_check(m).
void do_move(Position& pos, Move m, int givesCheck);
void undo_move(Position& pos, Move m);
// The side to move must not be in check. Undone by stepping st back and flipping the side.
void do_null_move(Position& pos);
// The key after m, to fetch its hash table entry ahead of the move: exact for moves of kind
// normal (captures, double pushes and lost castling rights included); castling, en passant and
// promotions are left approximate, where a wrong key only costs a useless fetch.
inline Key key_after(const Position& pos, Move m) {
    const PlyState* st = pos.st;
    Square from = move_from(m), to = move_to(m);
    Piece pc = pos.board[from], captured = pos.board[to];
    Color us = pos.sideToMove;
    Key k = st->key ^ zob[ZOB_SIDE] ^ zob_psq(pc, from) ^ zob_psq(pc, to);
    if (captured)
        k ^= zob_psq(captured, to);
    if (st->epSquare)
        k ^= zob[ZOB_EP + file_of(st->epSquare)];
    if (std::uint8_t lost = st->castlingRights
                            & (pos.castlingRightsMask[from] | pos.castlingRightsMask[to]))
        k ^= zob[ZOB_CASTLING + st->castlingRights]
           ^ zob[ZOB_CASTLING + (st->castlingRights & ~lost)];
    if (type_of(pc) == PAWN && (to ^ from) == 16
        && (PawnAttacks[us][to ^ 8] & pieces_cp(pos, us ^ 1, PAWN)))
        k ^= zob[ZOB_EP + file_of(to ^ 8)];
    return k;
}
// The key after a null move (do_null_move's own, and the one the search fetches ahead).
inline Key key_after_null(const Position& pos) {
    const PlyState* st = pos.st;
    return st->key ^ zob[ZOB_SIDE] ^ (st->epSquare ? zob[ZOB_EP + file_of(st->epSquare)] : 0);
}
// Safe for any 16-bit value; castling answers full legality.
int is_pseudo_legal(const Position& pos, Move m);
// Trusts caller: m is pseudo-legal.
int is_legal(const Position& pos, Move m);
int gives_check_special(const Position& pos, const PlyState* st, Move m);
inline int gives_check(const Position& pos, Move m) {
    const PlyState* st = pos.st;
    if (move_is_special(m)
        || (st->kingBlockers[pos.sideToMove ^ 1] & pieces_c(pos, pos.sideToMove)))
        return gives_check_special(pos, st, m);
    return (st->checkSquares[type_of(pos.board[move_from(m)])] & SquareBB[move_to(m)]) != 0;
}

// Static exchange: whether m gains at least threshold. m is pseudo-legal.
int see_test(const Position& pos, Move m, Value threshold);
// Fifty-move rule (unless mated) or repetition within the reversible plies.
int is_draw(const Position& pos);
// The side to move can return to an earlier position of the line with one reversible move.
int has_game_cycle(const Position& pos, int ply);

// The "d" command's board diagram. Its tablebase lines come from a printer the command loop
// registers at start-up (the board layer has no tablebases); without one there are none.
void print_pos(const Position& pos);
// Prints the tablebase lines and the final newline of the diagram, with ioMutex held.
using PosDetailsPrinter = void (*)(Position& pos);
extern PosDetailsPrinter posDetailsPrinter;

// Consistency check of all redundant fields, for debug builds and tests.
bool pos_is_ok(const Position& pos);
