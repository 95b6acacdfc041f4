/*
 * Builds positions from FEN text, plays and takes back moves on them, and answers the questions a
 * search asks about legality, checks, exchanges and repetitions. zob_init must have run before
 * pos_set, because keys are made from its random numbers. pos_set computes the first state from
 * scratch; do_move and do_null_move then step pos.st to the next PlyState and update it
 * incrementally, while undo_move restores the board and steps back. The board array, the bitboards
 * and the piece lists describe the same placement and change together in put_piece, remove_piece
 * and move_piece. state_sums recomputes keys and scores from the board, both to fill a new
 * position and to let pos_is_ok check the incremental results.
 */
#include "position.h"

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "misc.h"
#include "movegen.h"
#include "psqt.h"

// Random keys, all filled by zob_init: 64 * piece + square for a piece on a square, then the
// blocks starting at the ZOB_ offsets.
Key zob[1050];
// Hash table of reversible moves for has_game_cycle: cuckoo holds the key change a move makes,
// cuckooMove the move in the same slot. Each key sits in one of its two slots, cuckoo_h1 or
// cuckoo_h2; a move of 0 marks an empty slot.
Key cuckoo[CuckooSize];
std::uint16_t cuckooMove[CuckooSize];

// Indexed by piece code and summed once per piece on the board. Because the material key is a
// plain sum, a capture subtracts one entry and a promotion adds one and subtracts the pawn's,
// whatever the order of moves.
const Key matKey[16] = {
    0,
    0x5CED000000000101ULL, 0xE173000000001001ULL, 0xD64D000000010001ULL,
    0xAB88000000100001ULL, 0x680B000001000001ULL, 0x0000000000000001ULL,
    0, 0,
    0xF219000010000001ULL, 0xBB14000100000001ULL, 0x58DF001000000001ULL,
    0xA15F010000000001ULL, 0x7C94100000000001ULL, 0x0000000000000001ULL,
    0,
};

namespace {

// A fixed seed makes the generator deal the same keys in every run; another value changes every
// position key.
inline constexpr std::uint64_t ZobristSeed = 1070372;

// Empties every piece list: piece pc's list starts at slot 16 * pc.
void clear_piece_lists(Position& pos) {
    std::memset(pos.pieceList, NO_SQUARE, sizeof pos.pieceList);
    // pieceListEnd is one past the last used slot, so a list is empty when its end equals its
    // start.
    for (int pc = 0; pc < 16; ++pc)
        pos.pieceListEnd[pc] = std::uint8_t(16 * pc);
}

// Appends square s to the list of piece pc.
inline void list_piece(Position& pos, Piece pc, Square s) {
    // The first piece of code 2 takes slot 32 and moves the end to 33. Nothing checks the bound: a
    // seventeenth piece of one code would run into the next list.
    std::uint8_t slot = pos.pieceListEnd[pc]++;
    // The back reference from square to slot lets remove_piece and move_piece find the list entry
    // without a search.
    pos.pieceIndex[s] = slot;
    pos.pieceList[slot] = std::uint8_t(s);
}

// Places a piece on a square that must be empty in the bitboards. Keys, scores and the dirty piece
// record are left to the caller, as in remove_piece and move_piece.
void put_piece(Position& pos, Piece pc, Square s) {
    Bitboard b = SquareBB[s];
    pos.board[s] = std::uint8_t(pc);
    pos.typeBB[OCCUPIED] |= b;
    pos.typeBB[type_of(pc)] |= b;
    pos.colorBB[color_of(pc)] |= b;
    list_piece(pos, pc, s);
}

// Takes a piece out by moving the last entry of its list into the freed slot, so removal costs the
// same for any list length but may change the list's order. The piece must really stand on s,
// since the XORs would otherwise set bits instead of clearing them.
void remove_piece(Position& pos, Piece pc, Square s) {
    Bitboard b = SquareBB[s];
    pos.typeBB[OCCUPIED] ^= b;
    pos.typeBB[type_of(pc)] ^= b;
    pos.colorBB[color_of(pc)] ^= b;
    // board[s] is left to the caller: it is overwritten or cleared there.
    std::uint8_t last = pos.pieceList[--pos.pieceListEnd[pc]];
    // With squares B1 and G1 in slots 32 and 33, removing B1 puts G1 into slot 32 and empties slot
    // 33. When s is itself the last entry, the two writes change nothing and the final NO_SQUARE
    // clears it.
    std::uint8_t slot = pos.pieceIndex[s];
    pos.pieceIndex[last] = slot;
    pos.pieceList[slot] = last;
    pos.pieceList[pos.pieceListEnd[pc]] = NO_SQUARE;
}

// Moves a piece to an empty square. The XOR mask flips both squares at once, so a captured piece
// must have left the bitboards before; the piece keeps its list slot.
void move_piece(Position& pos, Piece pc, Square from, Square to) {
    Bitboard b = SquareBB[from] ^ SquareBB[to];
    pos.typeBB[OCCUPIED] ^= b;
    pos.typeBB[type_of(pc)] ^= b;
    pos.colorBB[color_of(pc)] ^= b;
    pos.board[from] = 0;
    pos.board[to] = std::uint8_t(pc);
    std::uint8_t slot = pos.pieceIndex[from];
    pos.pieceIndex[to] = slot;
    pos.pieceList[slot] = std::uint8_t(to);
}

// Fills the pins and checking squares of a state for the side now to move. It reads sideToMove and
// the finished board, so a move must be fully applied and the side flipped before the call.
void set_check_info(Position& pos, PlyState* st) {
    // Blockers may be of either colour: an own one is pinned, an enemy one can give a discovered
    // check by leaving the line. is_legal reads the first use and gives_check_special the second.
    st->kingBlockers[WHITE] = slider_blockers(pos, pieces_c(pos, BLACK), king_square(pos, WHITE),
                                              &st->kingPinners[WHITE]);
    st->kingBlockers[BLACK] = slider_blockers(pos, pieces_c(pos, WHITE), king_square(pos, BLACK),
                                              &st->kingPinners[BLACK]);
    Color them = pos.sideToMove ^ 1;
    Square ksq = king_square(pos, them);
    Bitboard occ = pieces(pos);
    // The squares a pawn of the king's own colour would attack from the king's square are the very
    // squares from which an enemy pawn attacks the king.
    st->checkSquares[PAWN] = PawnAttacks[them][ksq];
    st->checkSquares[KNIGHT] = PseudoAttacks[KNIGHT][ksq];
    st->checkSquares[BISHOP] = attacks_bishop(ksq, occ);
    st->checkSquares[ROOK] = attacks_rook(ksq, occ);
    st->checkSquares[QUEEN] = st->checkSquares[BISHOP] | st->checkSquares[ROOK];
    // A king can never check directly; as a blocker it is covered by the discovered check test.
    st->checkSquares[KING] = 0;
    st->enemyKingSquare = ksq;
}

// Registers one castling right for the king's present square and a rook at rfrom, so the king must
// already be placed.
void set_castling_right(Position& pos, Color c, Square rfrom) {
    Square kfrom = king_square(pos, c);
    bool kingSide = rfrom > kfrom;
    // White gets bits 1 (king side) and 2 (queen side), Black 4 and 8.
    int cr = 1 << (2 * c + (kingSide ? 0 : 1));
    Square kto = relative_square(c, kingSide ? SQ_G1 : SQ_C1);
    Square rto = relative_square(c, kingSide ? SQ_F1 : SQ_D1);
    pos.st->castlingRights |= std::uint8_t(cr);
    // do_move clears the rights found in the masks of a move's two squares, so a king move loses
    // both rights, and a rook move or a capture on the rook's square loses one.
    pos.castlingRightsMask[kfrom] |= std::uint8_t(cr);
    pos.castlingRightsMask[rfrom] |= std::uint8_t(cr);
    pos.castlingRookSquare[cr] = std::uint8_t(rfrom);
    // Collects each square the rook or king crosses or lands on, without their two origins. For
    // king e1 and rook a1 the spans are a1 to d1 and c1 to e1, which leaves b1, c1 and d1.
    Bitboard path = 0;
    for (Square s = std::min(rfrom, rto); s <= std::max(rfrom, rto); ++s)
        path |= SquareBB[s];
    for (Square s = std::min(kfrom, kto); s <= std::max(kfrom, kto); ++s)
        path |= SquareBB[s];
    pos.castlingPath[cr] = path & ~(SquareBB[kfrom] | SquareBB[rfrom]);
}

// Castling squares of a move: king and rook origins and destinations.
struct CastlingSquares {
    Square kfrom, rfrom, kto, rto;
};
// A castling move is stored as the king moving onto its own rook, so the move's target is the
// rook's origin. With from e1 and to h1 the king ends on g1 and the rook on f1.
inline CastlingSquares castling_squares(Color us, Square from, Square to) {
    bool kingSide = to > from;
    return {from, to, relative_square(us, kingSide ? SQ_G1 : SQ_C1),
            relative_square(us, kingSide ? SQ_F1 : SQ_D1)};
}

// The incremental fields of a state, computed from the board and the state's own side,
// castling and en passant fields.
struct StateSums {
    Key key, pawnKey, materialKey;
    Score psq;
    std::int32_t npm;  // both colours' 16-bit halves, as PlyState::nonPawnMaterial holds them
};

// Needs the board, piece counts, side to move and the state's castling and en passant fields to be
// final, because all of them enter the sums.
StateSums state_sums(const Position& pos, const PlyState* st) {
    // The pawn key starts from a random number of its own, not 0, so a position without pawns
    // still has a key made of random bits.
    StateSums sums{0, zob[ZOB_NOPAWNS], 0, 0, 0};
    for (Square s = 0; s < 64; ++s) {
        Piece pc = pos.board[s];
        if (!pc)
            continue;
        sums.key ^= zob_psq(pc, s);
        if (type_of(pc) == PAWN)
            sums.pawnKey ^= zob_psq(pc, s);
        // Adding as unsigned keeps carries out of signed overflow, which the language leaves
        // undefined.
        sums.psq = Score(std::uint32_t(sums.psq) + std::uint32_t(psqt[pc][s]));
    }
    for (Piece pc = 1; pc < 16; ++pc) {
        sums.materialKey += Key(piece_count(pos, pc)) * matKey[pc];
        sums.npm += piece_count(pos, pc) * NonPawnPieceValue[pc];
    }
    // Square 0 doubles as "none", which is unambiguous because a1 can never be an en passant
    // square.
    if (st->epSquare)
        sums.key ^= zob[ZOB_EP + file_of(st->epSquare)];
    if (pos.sideToMove == BLACK)
        sums.key ^= zob[ZOB_SIDE];
    // The castling key is mixed in even when no right is left; do_move follows the same rule by
    // replacing one of the 16 keys with another.
    sums.key ^= zob[ZOB_CASTLING + st->castlingRights];
    return sums;
}

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Reads an unsigned number and moves p past it. Without a digit it returns 0 and stays put, so a
// missing counter counts as 0.
int read_int(const char*& p) {
    p = skip_blanks(p);
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        // Further digits are consumed but ignored once v has nine digits, so the result stays at
        // or below 999999999 and cannot overflow an int.
        if (v < 100000000)
            v = v * 10 + (*p - '0');
        ++p;
    }
    return v;
}

}  // namespace

// Draws the position keys and builds the table of reversible moves from them. The table needs
// SquareBB and PseudoAttacks, so those must hold their values first; the order of the draws
// decides which key gets which number.
void zob_init() {
    Prng rng;
    prng_init(rng, ZobristSeed);
    for (Color c = WHITE; c <= BLACK; ++c)
        for (PieceType pt = PAWN; pt <= KING; ++pt)
            for (Square s = 0; s < 64; ++s)
                zob[64 * make_piece(c, pt) + s] = prng_rand(rng);
    for (int f = 0; f < 8; ++f)
        zob[ZOB_EP + f] = prng_rand(rng);
    for (int cr = 0; cr < 16; ++cr)
        zob[ZOB_CASTLING + cr] = prng_rand(rng);
    zob[ZOB_SIDE] = prng_rand(rng);
    zob[ZOB_NOPAWNS] = prng_rand(rng);

    // The insertion loop below ends only when it displaces a move of 0, so the tables must start
    // out empty on a repeated call too.
    std::memset(cuckoo, 0, sizeof cuckoo);
    std::memset(cuckooMove, 0, sizeof cuckooMove);
    // Pawns are left out because their moves cannot be taken back, so they can never close a
    // cycle.
    for (Color c = WHITE; c <= BLACK; ++c)
        for (PieceType pt = KNIGHT; pt <= KING; ++pt) {
            Piece pc = make_piece(c, pt);
            // One entry serves both directions, as the XOR of the two square keys is the same from
            // s1 to s2 and back; hence s2 starts above s1.
            for (Square s1 = 0; s1 < 64; ++s1)
                for (Square s2 = s1 + 1; s2 < 64; ++s2) {
                    if (!(PseudoAttacks[pt][s1] & SquareBB[s2]))
                        continue;
                    // The side key belongs in here because a single move also changes the side to
                    // move.
                    Key key = zob_psq(pc, s1) ^ zob_psq(pc, s2) ^ zob[ZOB_SIDE];
                    std::uint16_t move = std::uint16_t(make_move(s1, s2));
                    int i = cuckoo_h1(key);
                    // The new entry always takes the slot, and whatever it pushed out goes to its
                    // own other slot, perhaps pushing out another. The chain ends when an empty
                    // slot receives the entry in hand.
                    for (;;) {
                        Key tk = cuckoo[i];
                        cuckoo[i] = key;
                        key = tk;
                        std::uint16_t tm = cuckooMove[i];
                        cuckooMove[i] = move;
                        move = tm;
                        if (move == 0)
                            break;
                        i = i == cuckoo_h1(key) ? cuckoo_h2(key) : cuckoo_h1(key);
                    }
                }
        }
}

// Returns null when the placement and side to move can be set up, else a message for the first
// problem found. Castling, en passant and counters are not judged here; pos_set drops or defaults
// what it cannot use there.
const char* fen_error(const char* fen) {
    const char* p = skip_blanks(fen);
    int kings[2] = {0, 0};
    int counts[16] = {};
    int rank = 7, file = 0;
    int board[64] = {};
    for (; *p && *p != ' ' && *p != '\t'; ++p) {
        char c = *p;
        // The running file count catches long ranks at once: "54" reaches 9 and is refused.
        if (c >= '1' && c <= '8') {
            file += c - '0';
            if (file > 8)
                return "a rank has more than 8 squares";
        } else if (c == '/') {
            if (file != 8)
                return "a rank does not have 8 squares";
            if (--rank < 0)
                return "more than 8 ranks";
            file = 0;
        } else {
            // Index 0 of PieceToChar stands for an empty square, so a match there is no piece.
            const char* at = std::strchr(PieceToChar, c);
            if (c == ' ' || !at || at == PieceToChar)
                return "invalid character in the piece placement";
            if (file >= 8)
                return "a rank has more than 8 squares";
            int pc = int(at - PieceToChar);
            if (type_of(pc) == KING)
                ++kings[color_of(pc)];
            if (type_of(pc) == PAWN && (rank == 0 || rank == 7))
                return "a pawn on the first or last rank";
            board[make_square(file, rank)] = pc;
            ++counts[pc];
            ++file;
        }
    }
    // Only full ranks followed by a slash lower the rank, so rank 0 with 8 files means that all 64
    // squares were described.
    if (rank != 0 || file != 8)
        return rank > 0 ? "fewer than 8 ranks" : "a rank does not have 8 squares";
    if (kings[WHITE] != 1 || kings[BLACK] != 1)
        return "there must be exactly one king per side";
    // Pieces beyond the initial set must have been promoted from missing pawns. This keeps the
    // piece lists (16 squares a piece) and the 16-bit non-pawn material sums from overflowing.
    for (Color c : {WHITE, BLACK}) {
        auto extra = [&](PieceType pt, int initial) {
            int n = counts[make_piece(c, pt)] - initial;
            return n > 0 ? n : 0;
        };
        // Three knights and two queens need two promotions, so six pawns pass and seven fail with
        // 7 + 2 = 9. No piece code can exceed ten pieces this way, as with two knights and eight
        // promoted ones.
        int promoted = extra(KNIGHT, 2) + extra(BISHOP, 2) + extra(ROOK, 2) + extra(QUEEN, 1);
        if (counts[make_piece(c, PAWN)] + promoted > 8)
            return "too many pieces for one side";
    }
    p = skip_blanks(p);
    if (*p != 'w' && *p != 'b')
        return "missing or invalid side to move";
    if (p[1] && p[1] != ' ' && p[1] != '\t')
        return "missing or invalid side to move";

    // The side not to move must not be in check: set the placement up and ask.
    Position pos;
    PlyState st;
    // Only the board part is cleared, and st is attached after it; the tests below read no more
    // than the placement.
    std::memset(static_cast<void*>(&pos), 0, PositionBoardSize);
    std::memset(&st, 0, sizeof st);
    pos.st = &st;
    clear_piece_lists(pos);
    for (Square s = 0; s < 64; ++s)
        if (board[s])
            put_piece(pos, board[s], s);
    Color them = *p == 'w' ? BLACK : WHITE;
    if (attackers_to(pos, king_square(pos, them)) & pieces_c(pos, them ^ 1))
        return "the side not to move is in check";
    return nullptr;
}

void pos_set(Position& pos, const char* fen, int chess960) {
    PlyState* st = pos.st;
    // The clearing starts at typeBB and ends at PositionBoardSize; pos.st is still used further
    // down, so it must lie outside that range.
    std::memset(static_cast<void*>(&pos.typeBB), 0,
                PositionBoardSize - offsetof(Position, typeBB));
    std::memset(static_cast<void*>(st), 0, PlyPositionSize);
    clear_piece_lists(pos);
    pos.rootKeyMask = 0;
    pos.historyRepeats = 0;

    const char* p = skip_blanks(fen);
    // After the last square of rank 8 sq is 64, and a slash takes 16 off, giving 48, which is a7.
    Square sq = SQ_A8;
    for (; *p && *p != ' ' && *p != '\t'; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            sq += c - '0';
        else if (c == '/')
            sq -= 16;
        else if (c != ' ') {
            const char* at = std::strchr(PieceToChar, c);
            // A piece outside the board is ignored, since sq can leave 0 to 63 when a rank is
            // badly described.
            if (at && at != PieceToChar && sq >= 0 && sq < 64) {
                put_piece(pos, int(at - PieceToChar), sq);
                ++sq;
            }
        }
    }

    p = skip_blanks(p);
    // Everything but 'w' counts as Black, also a text that ends here; the next line keeps p from
    // stepping over the terminator.
    pos.sideToMove = *p == 'w' ? WHITE : BLACK;
    if (*p)
        ++p;
    p = skip_blanks(p);

    // Castling rights; a letter whose rook is missing grants nothing.
    for (; *p && !std::isspace(static_cast<unsigned char>(*p)); ++p) {
        char c = *p;
        Color col = std::islower(static_cast<unsigned char>(c)) ? BLACK : WHITE;
        char up = char(std::toupper(static_cast<unsigned char>(c)));
        Piece rook = make_piece(col, ROOK);
        // king_square below needs exactly one king of this colour.
        if (piece_count(pos, make_piece(col, KING)) != 1)
            continue;
        Square rsq = NO_SQUARE;
        if (up == 'K') {
            // K takes the first rook met from the h-file inwards and Q the first from the a-file,
            // so with several rooks the outermost one gets the right.
            for (Square s = relative_square(col, SQ_H1); s >= relative_square(col, SQ_A1); --s)
                if (pos.board[s] == rook) {
                    rsq = s;
                    break;
                }
        } else if (up == 'Q') {
            for (Square s = relative_square(col, SQ_A1); s <= relative_square(col, SQ_H1); ++s)
                if (pos.board[s] == rook) {
                    rsq = s;
                    break;
                }
        } else if (up >= 'A' && up <= 'H') {
            // The letters A to H name the rook's file directly, as pos_fen writes them for
            // Chess960.
            Square s = relative_square(col, make_square(up - 'A', RANK_1));
            if (pos.board[s] == rook)
                rsq = s;
        }
        if (rsq == NO_SQUARE)
            continue;
        Square ksq = king_square(pos, col);
        if (relative_rank_of(col, ksq) != RANK_1 || rsq == ksq)
            continue;
        // Standard chess castles only from e1 with a corner rook; any other right would make
        // a castling move whose text is that of a plain king move.
        if (!chess960
            && (ksq != relative_square(col, SQ_E1)
                || (rsq != relative_square(col, SQ_A1) && rsq != relative_square(col, SQ_H1))))
            continue;
        // The side is decided by where the rook stands relative to the king, since a file letter
        // does not tell it. A black rook on a8 with the king on e8 gives 1 << 3 = 8.
        int cr = 1 << (2 * col + (rsq > ksq ? 0 : 1));
        // The first rook named for a side keeps the right; a repeated letter changes nothing.
        if (pos.st->castlingRights & cr)
            continue;
        set_castling_right(pos, col, rsq);
    }

    // En passant: kept only when a pawn of the side to move attacks it and the double push that
    // made it is plausible (the pushed pawn stands just past it, both squares behind are empty).
    p = skip_blanks(p);
    if (*p >= 'a' && *p <= 'h' && p[1] == (pos.sideToMove == WHITE ? '6' : '3')) {
        Color us = pos.sideToMove;
        Square ep = make_square(p[0] - 'a', us == WHITE ? RANK_6 : RANK_3);
        // With White to move and e6 given, the black pawn must stand on e5 and must have come from
        // e7.
        Square pushed = ep - pawn_push(us);
        Square origin = ep + pawn_push(us);
        // do_move also records the square only if a pawn can capture there, so the same position
        // gets the same key whether it was set up or played.
        if ((attackers_to(pos, ep) & pieces_cp(pos, us, PAWN))
            && pos.board[pushed] == make_piece(us ^ 1, PAWN) && !pos.board[ep]
            && !pos.board[origin])
            st->epSquare = std::uint8_t(ep);
    }
    // The counters follow the en passant field: two characters for a square, else one.
    if (*p >= 'a' && *p <= 'h' && p[1])
        p += 2;
    else if (*p)
        ++p;

    // The clock is stored in a byte, so larger numbers are cut to 255.
    st->halfmoveClock = std::uint8_t(std::min(read_int(p), 255));
    int moveNumber = read_int(p) % 65536;
    // Move 10 with White to move gives ply 18, move 1 with Black to move gives ply 1. A move
    // number of 0 would give a negative ply and is taken as 0.
    int ply = 2 * moveNumber - 2;
    pos.gamePly = std::uint16_t((ply > 0 ? ply : 0) + (pos.sideToMove == BLACK));
    // The repetition scans go back at most this many plies, so 0 keeps them from reading states
    // before this one.
    st->pliesFromNull = 0;
    st->capturedPiece = 0;
    pos.chess960 = std::uint8_t(chess960 != 0);

    // Keys and sums from scratch.
    const StateSums sums = state_sums(pos, st);
    st->key = sums.key;
    st->pawnKey = sums.pawnKey;
    st->materialKey = sums.materialKey;
    st->psqScore = sums.psq;
    std::memcpy(st->nonPawnMaterial, &sums.npm, sizeof sums.npm);

    // Check information needs both kings; a text without them is only ever set by tests of
    // the repair rules, never searched.
    if (piece_count(pos, W_KING) == 1 && piece_count(pos, B_KING) == 1) {
        st->checkers = attackers_to(pos, king_square(pos, pos.sideToMove))
                       & pieces_c(pos, pos.sideToMove ^ 1);
        set_check_info(pos, st);
    }
}

// Writes the position as FEN into buf, which the caller must make large enough, as no length is
// checked.
void pos_fen(const Position& pos, char* buf) {
    char* p = buf;
    for (int r = RANK_8; r >= RANK_1; --r) {
        int empty = 0;
        for (int f = FILE_A; f <= FILE_H; ++f) {
            Piece pc = pos.board[make_square(f, r)];
            if (!pc) {
                ++empty;
                continue;
            }
            if (empty)
                *p++ = char('0' + empty);
            empty = 0;
            *p++ = PieceToChar[pc];
        }
        if (empty)
            *p++ = char('0' + empty);
        if (r > RANK_1)
            *p++ = '/';
    }
    *p++ = ' ';
    *p++ = pos.sideToMove == WHITE ? 'w' : 'b';
    *p++ = ' ';
    int cr = pos.st->castlingRights;
    if (!cr)
        *p++ = '-';
    // Runs through the right bits 1, 2, 4 and 8, which gives the usual order KQkq.
    for (int right = 1; right <= 8; right <<= 1) {
        if (!(cr & right))
            continue;
        if (pos.chess960) {
            int f = file_of(pos.castlingRookSquare[right]);
            *p++ = char((right <= WHITE_OOO ? 'A' : 'a') + f);
        } else
            *p++ = "KQkq"[right == 1 ? 0 : right == 2 ? 1 : right == 4 ? 2 : 3];
    }
    *p++ = ' ';
    if (pos.st->epSquare) {
        *p++ = char('a' + file_of(pos.st->epSquare));
        *p++ = char('1' + rank_of(pos.st->epSquare));
    } else
        *p++ = '-';
    // This reverses the ply computation of pos_set: ply 18 with White to move prints 1 + 18 / 2 =
    // 10, ply 1 with Black to move prints 1.
    std::sprintf(p, " %d %d", pos.st->halfmoveClock,
                 1 + (pos.gamePly - pos.sideToMove) / 2);
}

// Returns the pieces of both colours that stand alone between s and a slider of the given set.
// Pinners receives just those sliders whose lone blocker has the colour of the piece on s, so s
// must be occupied.
Bitboard slider_blockers(const Position& pos, Bitboard sliders, Square s, Bitboard* pinners) {
    Bitboard blockers = 0;
    *pinners = 0;
    // Snipers are the sliders that would attack s on an empty board.
    Bitboard snipers = ((pieces_pp(pos, ROOK, QUEEN) & PseudoAttacks[ROOK][s])
                        | (pieces_pp(pos, BISHOP, QUEEN) & PseudoAttacks[BISHOP][s]))
                       & sliders;
    // Snipers do not count as blockers of each other. With rooks on e8 and e7, a knight on e4 and
    // the king on e1, both rooks see the knight as the only blocker and both are recorded as
    // pinners.
    Bitboard occupancy = pieces(pos) ^ snipers;
    Color own = color_of(pos.board[s]);
    while (snipers) {
        Square q = pop_lsb(snipers);
        Bitboard b = BetweenBB[s][q] & occupancy;
        if (b && !more_than_one(b)) {
            blockers |= b;
            if (b & pieces_c(pos, own))
                *pinners |= SquareBB[q];
        }
    }
    return blockers;
}

void pos_set_check_info(Position& pos) { set_check_info(pos, pos.st); }

// Rebuilds the lists from the board in FEN order, a8 to h8 first and h1 last. Playing and undoing
// moves can reorder them, so this gives equal placements equal lists again.
void pos_order_piece_lists(Position& pos) {
    std::memset(pos.pieceIndex, 0, sizeof pos.pieceIndex);
    clear_piece_lists(pos);
    for (int r = RANK_8; r >= RANK_1; --r)
        for (int f = FILE_A; f <= FILE_H; ++f) {
            const Square s = make_square(f, r);
            if (const Piece pc = pos.board[s])
                list_piece(pos, pc, s);
        }
}

// Plays a legal move and advances pos.st, whose next array element must exist. givesCheck has to
// be right: it decides whether checkers are computed at all, and only the assertion verifies it.
void do_move(Position& pos, Move m, int givesCheck) {
    assert(m != MOVE_NONE && m != MOVE_NULL && move_from(m) != move_to(m));
    assert(pos.board[move_from(m)] && color_of(pos.board[move_from(m)]) == pos.sideToMove);
    assert(bool(givesCheck) == bool(gives_check(pos, m)));
    Color us = pos.sideToMove, them = us ^ 1;
    Square from = move_from(m), to = move_to(m);
    int kind = move_kind(m);
    Piece pc = pos.board[from];
    Piece captured = kind == MOVE_EN_PASSANT ? make_piece(them, PAWN) : pos.board[to];

    // k collects all key changes and is stored near the end; the side to move changes with every
    // move.
    Key k = pos.st->key ^ zob[ZOB_SIDE];
    PlyState* prev = pos.st;
    PlyState* st = ++pos.st;
    // Only the leading PlyCopySize bytes carry over; the fields behind them are written anew
    // below.
    std::memcpy(static_cast<void*>(st), prev, PlyCopySize);
    ++st->pliesFromNull;
    // Saturates instead of wrapping, so that a very long replayed game keeps its draw claim.
    st->halfmoveClock += st->halfmoveClock != 255;
    // The network accumulator is not updated here. The dirty piece record says what moved, so an
    // evaluation can catch up later if it is needed.
    st->accumulator.computed = 0;
    DirtyPiece& dp = st->dirtyPiece;
    dp.count = 1;

    // Castling moves the king to another square than the move's target, so keys and scores below
    // use kto.
    Square kto = to;
    if (kind == MOVE_CASTLING) {
        CastlingSquares cs = castling_squares(us, from, to);
        Piece rook = make_piece(us, ROOK);
        dp.piece[1] = rook;
        dp.from[1] = cs.rfrom;
        dp.to[1] = cs.rto;
        dp.count = 2;
        // Both pieces leave before either is put down, because in Chess960 the king's destination
        // can be the rook's origin or the other way round.
        remove_piece(pos, pc, cs.kfrom);
        remove_piece(pos, rook, cs.rfrom);
        pos.board[cs.kfrom] = pos.board[cs.rfrom] = 0;
        put_piece(pos, pc, cs.kto);
        put_piece(pos, rook, cs.rto);
        st->psqScore += psqt[rook][cs.rto] - psqt[rook][cs.rfrom];
        k ^= zob_psq(rook, cs.rfrom) ^ zob_psq(rook, cs.rto);
        kto = cs.kto;
        // The piece found on the target square was the own rook, not a capture.
        captured = 0;
    }

    if (captured) {
        Square capsq = to;
        if (type_of(captured) == PAWN) {
            if (kind == MOVE_EN_PASSANT) {
                // Flipping bit 3 moves one rank: for a capture landing on e6 (44) the pawn taken
                // stands on e5 (36). That square has to be cleared by hand, as the moving pawn
                // will not overwrite it.
                capsq = to ^ 8;
                pos.board[capsq] = 0;
            }
            st->pawnKey ^= zob_psq(captured, capsq);
        } else {
            // Both colours' non-pawn material counts change as one 32-bit word:
            // NonPawnPieceValue holds a piece's value in its colour's 16-bit half (in this
            // machine's byte order), so one subtraction updates the right count and the other
            // half stays as it is (a count never goes below zero, so no borrow crosses over).
            std::int32_t npm;
            std::memcpy(&npm, st->nonPawnMaterial, sizeof npm);
            npm -= NonPawnPieceValue[captured];
            std::memcpy(st->nonPawnMaterial, &npm, sizeof npm);
        }
        // Must precede move_piece, which overwrites the slot number stored for the target square
        // and needs that square empty in the bitboards.
        remove_piece(pos, captured, capsq);
        dp.piece[1] = captured;
        dp.from[1] = capsq;
        dp.to[1] = NO_SQUARE;
        dp.count = 2;
        st->materialKey -= matKey[captured];
        st->psqScore -= psqt[captured][capsq];
        k ^= zob_psq(captured, capsq);
        // No earlier position can occur again after a capture, so the repetition scans need not
        // look past it.
        st->pliesFromNull = 0;
        st->halfmoveClock = 0;
    }
    st->capturedPiece = std::uint8_t(captured);
    k ^= zob_psq(pc, from) ^ zob_psq(pc, kto);

    if (st->epSquare) {
        k ^= zob[ZOB_EP + file_of(st->epSquare)];
        st->epSquare = 0;
    }

    // Both squares matter: the origin for a king or rook that leaves, the target for a rook that
    // is captured. From rights 15, a move of the king from e1 leaves 12.
    if (st->castlingRights && (pos.castlingRightsMask[from] | pos.castlingRightsMask[to])) {
        k ^= zob[ZOB_CASTLING + st->castlingRights];
        st->castlingRights &=
            std::uint8_t(~(pos.castlingRightsMask[from] | pos.castlingRightsMask[to]));
        k ^= zob[ZOB_CASTLING + st->castlingRights];
    }

    dp.piece[0] = pc;
    dp.from[0] = from;
    dp.to[0] = kto;

    if (kind != MOVE_CASTLING)
        move_piece(pos, pc, from, to);

    if (type_of(pc) == PAWN) {
        // A double push changes the square number in bit 4 alone: e2 (12) to e4 (28) differ by 16,
        // and 28 ^ 8 = 20 is e3. The square is recorded only when an enemy pawn attacks it, so
        // positions that differ in nothing playable share a key.
        if ((to ^ from) == 16 && (PawnAttacks[us][to ^ 8] & pieces_cp(pos, them, PAWN))) {
            st->epSquare = std::uint8_t(to ^ 8);
            k ^= zob[ZOB_EP + file_of(to ^ 8)];
        } else if (kind == MOVE_PROMOTION) {
            Piece promoted = make_piece(us, move_promotion(m));
            // move_piece has already brought the pawn to the last rank; here it is exchanged for
            // the new piece.
            remove_piece(pos, pc, to);
            put_piece(pos, promoted, to);
            dp.to[0] = NO_SQUARE;
            // The new piece takes entry 1, or entry 2 when the promotion also captured, so the
            // record can hold three pieces.
            dp.piece[dp.count] = promoted;
            dp.from[dp.count] = NO_SQUARE;
            dp.to[dp.count] = to;
            ++dp.count;
            k ^= zob_psq(pc, to) ^ zob_psq(promoted, to);
            // This cancels the target square that the general pawn update below mixes in, so the
            // net effect is to remove the pawn's origin from the pawn key.
            st->pawnKey ^= zob_psq(pc, to);
            st->materialKey += matKey[promoted] - matKey[pc];
            st->psqScore += psqt[promoted][to] - psqt[pc][to];
            std::int32_t npm;
            std::memcpy(&npm, st->nonPawnMaterial, sizeof npm);
            npm += NonPawnPieceValue[promoted];
            std::memcpy(st->nonPawnMaterial, &npm, sizeof npm);
        }
        st->pawnKey ^= zob_psq(pc, from) ^ zob_psq(pc, to);
        st->pliesFromNull = 0;
        st->halfmoveClock = 0;
    }

    st->psqScore += psqt[pc][kto] - psqt[pc][from];
    st->key = k;
    // Without a check the attack lookup is skipped.
    st->checkers = givesCheck ? attackers_to(pos, king_square(pos, them)) & pieces_c(pos, us) : 0;
    pos.nodes.increment();
    pos.sideToMove = std::uint8_t(them);
    set_check_info(pos, st);
    assert(pos_is_ok(pos));
}

// Takes back m, which must be the last move played. Only the board and the side are reversed;
// keys, scores and rights return by stepping to the previous state.
void undo_move(Position& pos, Move m) {
    pos.sideToMove ^= 1;
    Color us = pos.sideToMove;
    Square from = move_from(m), to = move_to(m);
    int kind = move_kind(m);
    PlyState* st = pos.st;

    // The promoted piece becomes a pawn again first, so the plain move back below fits this case
    // too.
    if (kind == MOVE_PROMOTION) {
        Piece promoted = pos.board[to];
        remove_piece(pos, promoted, to);
        put_piece(pos, make_piece(us, PAWN), to);
    }
    if (kind == MOVE_CASTLING) {
        CastlingSquares cs = castling_squares(us, from, to);
        Piece king = make_piece(us, KING), rook = make_piece(us, ROOK);
        remove_piece(pos, king, cs.kto);
        remove_piece(pos, rook, cs.rto);
        pos.board[cs.kto] = pos.board[cs.rto] = 0;
        put_piece(pos, king, cs.kfrom);
        put_piece(pos, rook, cs.rfrom);
    } else {
        // The moved piece goes back before the captured one returns, because both may use the
        // target square.
        move_piece(pos, pos.board[to], to, from);
        if (st->capturedPiece) {
            Square capsq = kind == MOVE_EN_PASSANT ? to ^ 8 : to;
            put_piece(pos, st->capturedPiece, capsq);
        }
    }
    pos.st = st - 1;
    assert(pos_is_ok(pos));
}

// Passes the turn without moving a piece. The side to move must not be in check, since passing
// would leave its king to be captured.
void do_null_move(Position& pos) {
    // Computed while the position still has its old side to move and en passant square.
    const Key key = key_after_null(pos);
    PlyState* prev = pos.st;
    PlyState* st = ++pos.st;
    std::memcpy(static_cast<void*>(st), prev, PlyPositionSize);
    // The board is the same, so a computed accumulator stays valid and can be copied whole.
    if (prev->accumulator.computed)
        st->accumulator = prev->accumulator;
    else
        st->accumulator.computed = 0;
    // No piece moved: an accumulator update across this ply has nothing to apply.
    st->dirtyPiece.count = 0;
    st->key = key;
    st->epSquare = 0;
    st->halfmoveClock += st->halfmoveClock != 255;
    // Repetitions are not searched across a null move, which no real game contains.
    st->pliesFromNull = 0;
    pos.sideToMove ^= 1;
    set_check_info(pos, st);
}

// Tells whether a move from an unreliable source, such as a hash move kept for another position,
// could have been generated here. Pins are left to is_legal, and so is an attacked target when the
// king moves out of no check.
int is_pseudo_legal(const Position& pos, Move m) {
    Color us = pos.sideToMove;
    Square from = move_from(m), to = move_to(m);
    Piece pc = pos.board[from];
    int kind = move_kind(m);

    if (!pc || color_of(pc) != us)
        return 0;

    if (kind == MOVE_CASTLING) {
        if (pos.st->checkers)
            return 0;
        // Castling has many conditions, so the move is compared with the generated quiet moves; a
        // match is then tested for full legality.
        ExtMove list[MAX_MOVES];
        ExtMove* end = generate_quiets(pos, list);
        for (ExtMove* e = list; e < end; ++e)
            if (e->move == m)
                return is_legal(pos, m);
        return 0;
    }

    if (pieces_c(pos, us) & SquareBB[to])
        return 0;

    Bitboard checkersBB = pos.st->checkers;
    if (type_of(pc) == PAWN) {
        Square up = from + pawn_push(us);
        if (kind == MOVE_NORMAL) {
            // A pawn reaching the last rank must be encoded as a promotion.
            if ((SquareBB[to] & (Rank1BB | Rank8BB)))
                return 0;
            bool capture = (PawnAttacks[us][from] & pieces_c(pos, us ^ 1) & SquareBB[to]) != 0;
            bool single = to == up && !pos.board[to];
            bool dbl = to == up + pawn_push(us) && relative_rank_of(us, from) == RANK_2
                       && !pos.board[up] && !pos.board[to];
            if (!capture && !single && !dbl)
                return 0;
        } else if (kind == MOVE_PROMOTION) {
            // A promotion must end on the last rank: a corrupted hash move must never turn a
            // pawn elsewhere into a piece.
            if (relative_rank_of(us, to) != RANK_8)
                return 0;
            bool capture = (PawnAttacks[us][from] & pieces_c(pos, us ^ 1) & SquareBB[to]) != 0;
            bool push = to == up && !pos.board[to];
            if (!capture && !push)
                return 0;
        } else {
            // Returns before the check tests below; is_legal judges the position after the capture
            // instead.
            return pos.st->epSquare && to == pos.st->epSquare
                   && (PawnAttacks[us][from] & SquareBB[to]);
        }
    } else {
        if (kind != MOVE_NORMAL)
            return 0;
        if (!(attacks_of(type_of(pc), from, pieces(pos)) & SquareBB[to]))
            return 0;
        if (type_of(pc) == KING) {
            if (!checkersBB)
                return 1;
            // The king is lifted off the board so that a slider attacks through its old square.
            // With the king on e2 checked by a rook on e8, e1 would otherwise look shielded.
            return !(attackers_to(pos, to, pieces(pos) ^ SquareBB[from]) & pieces_c(pos, us ^ 1));
        }
    }

    if (!checkersBB)
        return 1;
    // Two checkers cannot both be captured or blocked by one move, so only the king may move, and
    // king moves were settled above.
    if (more_than_one(checkersBB))
        return 0;
    Square checker = lsb(checkersBB);
    // A single check is answered by capturing the checker or by stepping between it and the king.
    return to == checker || (BetweenBB[checker][king_square(pos, us)] & SquareBB[to]) != 0;
}

// Decides whether a pseudo-legal move leaves the own king attacked; it does not test how the piece
// moves.
int is_legal(const Position& pos, Move m) {
    Color us = pos.sideToMove, them = us ^ 1;
    Square from = move_from(m), to = move_to(m);
    Square ksq = king_square(pos, us);
    int kind = move_kind(m);

    if (kind == MOVE_EN_PASSANT) {
        // Two pawns leave their squares at once, which the blocker set cannot express. With king
        // a5, pawns d5 and e5 and an enemy rook h5, neither pawn alone is a blocker, yet the
        // capture opens the rank.
        Bitboard occ = (pieces(pos) ^ SquareBB[from] ^ SquareBB[to ^ 8]) | SquareBB[to];
        return !(attacks_rook(ksq, occ) & pieces_cpp(pos, them, ROOK, QUEEN))
               && !(attacks_bishop(ksq, occ) & pieces_cpp(pos, them, BISHOP, QUEEN));
    }
    if (kind == MOVE_CASTLING) {
        CastlingSquares cs = castling_squares(us, from, to);
        // Walks from the king's destination back towards its origin: for e1 to g1 it tests g1 and
        // f1. The origin is not tested, as is_pseudo_legal refuses castling while in check.
        int step = cs.kto > cs.kfrom ? -1 : 1;
        for (Square s = cs.kto; s != cs.kfrom; s += step)
            if (attackers_to(pos, s) & pieces_c(pos, them))
                return 0;
        // A castling rook that shielded the king's destination. Standard games need this too:
        // their FEN may grant a right with the king or the rook off its usual square.
        return !(attacks_rook(cs.kto, pieces(pos) ^ SquareBB[cs.rfrom])
                 & pieces_cpp(pos, them, ROOK, QUEEN));
    }
    if (from == ksq)
        return !(attackers_to(pos, to) & pieces_c(pos, them));
    // A blocker may still move along the line through its king, towards the pinner or away from
    // it.
    return !(pos.st->kingBlockers[us] & SquareBB[from]) || (LineBB[from][to] & SquareBB[ksq]);
}

// Tells whether m checks the enemy king, using the check information in st. It must be called
// before the move is made, as the board still has the old placement.
int gives_check_special(const Position& pos, const PlyState* st, Move m) {
    Color us = pos.sideToMove, them = us ^ 1;
    Square from = move_from(m), to = move_to(m);
    Square ksq = st->enemyKingSquare;

    // Discovered check: a piece that shielded the enemy king leaves the line. This covers the
    // origin square for every kind of move.
    if ((st->kingBlockers[them] & SquareBB[from]) && !(LineBB[from][to] & SquareBB[ksq]))
        return 1;

    switch (move_kind(m)) {
    case MOVE_NORMAL:
        return (st->checkSquares[type_of(pos.board[from])] & SquareBB[to]) != 0;
    case MOVE_PROMOTION:
        // The pawn is taken off its origin because it may stand in the new piece's way: a queen
        // made on e8 looks down the file through e7.
        return (attacks_of(move_promotion(m), to, pieces(pos) ^ SquareBB[from]) & SquareBB[ksq])
               != 0;
    case MOVE_EN_PASSANT: {
        if (st->checkSquares[PAWN] & SquareBB[to])
            return 1;
        Square capsq = make_square(file_of(to), rank_of(from));
        // The captured pawn disappears as well and can open a line to the enemy king that the
        // blocker test above does not see.
        Bitboard occ = (pieces(pos) ^ SquareBB[from] ^ SquareBB[capsq]) | SquareBB[to];
        return (attacks_rook(ksq, occ) & pieces_cpp(pos, us, ROOK, QUEEN))
               || (attacks_bishop(ksq, occ) & pieces_cpp(pos, us, BISHOP, QUEEN));
    }
    default: {
        Square rto = relative_square(us, to > from ? SQ_F1 : SQ_D1);
        if (!(PseudoAttacks[ROOK][rto] & SquareBB[ksq]))
            return 0;
        // The king's origin is emptied, since it can lie between the rook and the enemy king: from
        // f1 the rook sees b1 only once e1 is vacated.
        return (attacks_rook(rto, pieces(pos) ^ SquareBB[from]) & SquareBB[ksq]) != 0;
    }
    }
}

// Tells whether the captures on the target square, each side using its cheapest piece and stopping
// when that pays, bring the mover at least threshold. Castling, promotion and en passant count as
// an even exchange.
int see_test(const Position& pos, Move m, Value threshold) {
    if (move_kind(m) != MOVE_NORMAL)
        return threshold <= 0;

    Square from = move_from(m), to = move_to(m);
    // What the first capture wins beyond the threshold; if that is negative, nothing later can
    // make up for it.
    int swap = PieceValue[MG][pos.board[to]] - threshold;
    if (swap < 0)
        return 0;
    // Assumes the moved piece is lost. Say a piece worth 500 takes one worth 300 at threshold 0:
    // swap is 300, then 500 - 300 = 200, so the replies must be examined.
    swap = PieceValue[MG][pos.board[from]] - swap;
    if (swap <= 0)
        return 1;

    Bitboard occupied = pieces(pos) ^ SquareBB[from] ^ SquareBB[to];
    Color stm = color_of(pos.board[from]) ^ 1;
    Bitboard attackers = attackers_to(pos, to, occupied) & occupied;
    int res = 1;
    Bitboard bb;

    for (;;) {
        Bitboard stmAttackers = attackers & pieces_c(pos, stm);
        if (!stmAttackers)
            break;
        // Pinned pieces may not join in while a slider pinning them is still on the board; once it
        // has been used up in the exchange they may.
        if ((stmAttackers & pos.st->kingBlockers[stm]) && (pos.st->kingPinners[stm] & occupied)) {
            stmAttackers &= ~pos.st->kingBlockers[stm];
            if (!stmAttackers)
                break;
        }
        // res is the answer if the exchange stops now, so it flips with each capture.
        res ^= 1;

        // The least valuable attacker captures; the sliders behind it join in.
        PieceType pt = PAWN;
        while (pt < KING && !(bb = stmAttackers & pieces_p(pos, pt)))
            ++pt;
        if (pt == KING) {
            // Only the king is left: it may capture only if the other side has no attacker.
            return (attackers & ~pieces_c(pos, stm)) ? res ^ 1 : res;
        }
        // In the example a pawn worth 100 recaptures: 100 - 200 = -100 is below res = 0, so the
        // reply has already won and the result is 0. Comparing with res makes a balance of exactly
        // 0 count as reaching the threshold.
        if ((swap = PieceValue[MG][pt] - swap) < res)
            break;
        // Emptying the capturer's square lets the sliders behind it be found. Only diagonal
        // capturers can uncover bishops and only straight ones rooks, while a knight uncovers
        // nothing.
        occupied ^= SquareBB[lsb(bb)];
        if (pt == PAWN || pt == BISHOP || pt == QUEEN)
            attackers |= attacks_bishop(to, occupied) & pieces_pp(pos, BISHOP, QUEEN);
        if (pt == ROOK || pt == QUEEN)
            attackers |= attacks_rook(to, occupied) & pieces_pp(pos, ROOK, QUEEN);
        // Drops the pieces already used, which the slider lookups may have brought back.
        attackers &= occupied;
        stm ^= 1;
    }
    return res;
}

// Tests the fifty-move rule and repetition; one earlier occurrence is enough. It reads earlier
// states, so they must still lie in front of pos.st.
int is_draw(const Position& pos) {
    const PlyState* st = pos.st;
    if (st->halfmoveClock >= 100) {
        if (!st->checkers)
            return 1;
        // Checkmate on the hundredth ply takes precedence over the draw, so in check there must be
        // a legal move. The moves are written behind the previous ply's list, whose listEnd must
        // therefore be set.
        ExtMove* begin = (st - 1)->listEnd;
        return generate_legal(pos, begin) != begin;
    }
    // The same side is to move only after an even number of plies, and two plies cannot restore a
    // position, so the scan starts at 4.
    for (int k = 4; k <= st->pliesFromNull; k += 2)
        if ((st - k)->key == st->key)
            return 1;
    return 0;
}

// Tells whether the side to move has a reversible move that leads straight back to an earlier
// position, so a draw can be foreseen one ply before is_draw reports it.
int has_game_cycle(const Position& pos, int ply) {
    const PlyState* st = pos.st;
    int end = st->pliesFromNull;
    if (end < 3)
        return 0;
    Key original = st->key;
    // One more move has to complete the cycle, so the earlier positions are an odd number of plies
    // back and have the other side to move.
    for (int i = 3; i <= end; i += 2) {
        // If the two positions differ by a single move, the XOR of their keys is exactly a key
        // stored by zob_init.
        Key moveKey = original ^ (st - i)->key;
        int j = cuckoo_h1(moveKey);
        if (cuckoo[j] != moveKey) {
            j = cuckoo_h2(moveKey);
            if (cuckoo[j] != moveKey)
                continue;
        }
        Move move = cuckooMove[j];
        Square s1 = move_from(move), s2 = move_to(move);
        // The table was built on an empty board, so the squares between must be free now.
        if (BetweenBB[s1][s2] & pieces(pos))
            continue;
        // The earlier position then lies inside the search, after its root. At or before the root
        // the moving piece must also belong to the side to move.
        if (ply > i)
            return 1;
        // The table does not record the direction, so the piece stands on one of the two squares.
        Piece pc = pos.board[s1] ? pos.board[s1] : pos.board[s2];
        if (pc && color_of(pc) == pos.sideToMove)
            return 1;
    }
    return 0;
}

// Hook for extra output in print_pos; while it is null just a line break is printed.
PosDetailsPrinter posDetailsPrinter;

void print_pos(const Position& pos) {
    char fen[128];
    pos_fen(pos, fen);
    // Held until the end so that other output cannot mix with the diagram. The hook runs under
    // this lock and must not take ioMutex itself.
    std::lock_guard<std::mutex> lock(ioMutex);
    std::printf("\n +---+---+---+---+---+---+---+---+\n");
    for (int r = RANK_8; r >= RANK_1; --r) {
        for (int f = FILE_A; f <= FILE_H; ++f)
            std::printf(" | %c", PieceToChar[pos.board[make_square(f, r)]]);
        std::printf(" | %d\n +---+---+---+---+---+---+---+---+\n", r + 1);
    }
    std::printf("   a   b   c   d   e   f   g   h\n\nFen: %s\nKey: %16llX\nCheckers: ", fen,
                static_cast<unsigned long long>(pos.st->key));
    for (Bitboard b = pos.st->checkers; b;) {
        const Square sq = pop_lsb(b);
        std::printf("%c%c ", 'a' + file_of(sq), '1' + rank_of(sq));
    }
    // The printer's probes play moves on the position and restore it.
    if (posDetailsPrinter)
        posDetailsPrinter(const_cast<Position&>(pos));
    else
        std::printf("\n");
    std::fflush(stdout);
}

// Recomputes from the board what do_move and undo_move maintain incrementally, and compares. It is
// costly, and in this code it runs inside assertions.
bool pos_is_ok(const Position& pos) {
    const PlyState* st = pos.st;
    // Comes first because the check tests below need one king on each side.
    if (piece_count(pos, W_KING) != 1 || piece_count(pos, B_KING) != 1)
        return false;
    if ((pos.colorBB[WHITE] & pos.colorBB[BLACK])
        || (pos.colorBB[WHITE] | pos.colorBB[BLACK]) != pos.typeBB[OCCUPIED])
        return false;
    for (PieceType a = PAWN; a <= KING; ++a)
        for (PieceType b = a + 1; b <= KING; ++b)
            if (pos.typeBB[a] & pos.typeBB[b])
                return false;
    for (Square s = 0; s < 64; ++s) {
        Piece pc = pos.board[s];
        bool occ = (pieces(pos) & SquareBB[s]) != 0;
        if (occ != (pc != 0))
            return false;
        // The board, the bitboards and the list's back reference must agree on each piece.
        if (pc && (!(pos.typeBB[type_of(pc)] & pos.colorBB[color_of(pc)] & SquareBB[s])
                   || pos.pieceList[pos.pieceIndex[s]] != s))
            return false;
    }
    for (Piece pc = 1; pc < 16; ++pc) {
        // Codes with type 0 or 7 are no pieces, so their lists must be empty.
        if (type_of(pc) == 0 || type_of(pc) == 7) {
            if (piece_count(pos, pc) != 0)
                return false;
            continue;
        }
        if (piece_count(pos, pc) != popcount(pieces_cp(pos, color_of(pc), type_of(pc))))
            return false;
        for (int i = 0; i < piece_count(pos, pc); ++i)
            if (pos.board[pos.pieceList[16 * pc + i]] != pc)
                return false;
    }
    const Bitboard checkers =
        attackers_to(pos, king_square(pos, pos.sideToMove)) & pieces_c(pos, pos.sideToMove ^ 1);
    if (st->checkers != checkers)
        return false;
    // The side that has just moved may not have left its own king attacked.
    if (attackers_to(pos, king_square(pos, pos.sideToMove ^ 1)) & pieces_c(pos, pos.sideToMove))
        return false;
    const StateSums sums = state_sums(pos, st);
    std::int32_t npm;
    std::memcpy(&npm, st->nonPawnMaterial, sizeof npm);
    return st->key == sums.key && st->pawnKey == sums.pawnKey
           && st->materialKey == sums.materialKey && st->psqScore == sums.psq && npm == sums.npm;
}
