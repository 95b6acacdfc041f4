/*
 * Judges endgames with few pieces by rules of their own. The evaluate functions return a score
 * seen from the side to move, while the scale functions return a factor for the strong side's
 * winning chances, 0 for a draw or SCALE_FACTOR_NONE for no verdict. They are reached through
 * endgame_funcs, and endgames_init computes material keys for those tied to one exact set of
 * pieces. None of them checks that the material fits, so the caller must choose the right function
 * and strong side. The bitboard tables, the KPK bitbase and endgames_init must be ready before
 * use.
 */
#include "endgame.h"

#include <algorithm>
#include <cassert>

#include "bitbase.h"
#include "bitboard.h"
#include "movegen.h"

// Upper case is the strong side, lower case the weak side. The order follows endgame_funcs, apart
// from the null entry at its front and evaluate_kxk between the evaluations and the scalings.
// evaluate_kxk and the last four scalings have no code here.
const char* const endgame_codes[ENDGAME_CODE_COUNT] = {
    "KPk", "KNNk", "KNNkp", "KBNk", "KRkp", "KRkb", "KRkn", "KQkp", "KQkr",
    "KRPkr", "KRPkb", "KBPkb", "KBPkn", "KBPPkb", "KRPPkrp",
};

// Second index: the colour that plays the strong side.
Key endgame_keys[ENDGAME_CODE_COUNT][2];
// Higher towards the edge: 90 in a corner, 28 on the four centre squares.
int PushToEdges[64];
// Highest on the dark corners a1 and h8 (2940), zero along the diagonal from a8 to h1.
int PushToCorners[64];

namespace {

// Keeps a large material sum on top of VALUE_KNOWN_WIN below VALUE_TB_LIMIT.
inline constexpr int KnownWinCap = VALUE_TB_LIMIT - 1;
inline constexpr int KBNKBase = 13520;
inline constexpr int KRKPDrawishBase = 80;
inline constexpr int KRKPRaceBase = 200;

// Bit 0 of a square is the parity of its file and bit 3 that of its rank; their XOR is its colour.
// a1 (0) and b1 (1) differ, a1 and b2 (9) do not.
inline bool opposite_colors(Square a, Square b) { return ((a ^ b ^ (a >> 3) ^ (b >> 3)) & 1) != 0; }

// Reads the first list entry without looking at the count, so the side must have such a piece.
inline Square first_square(const Position& pos, Color c, PieceType pt) {
    return piece_list(pos, make_piece(c, pt))[0];
}

// The evaluations compute v from the strong side's view; this turns it to the side to move.
inline int signed_for_stm(const Position& pos, Color strongSide, int v) {
    return side_to_move(pos) == strongSide ? v : -v;
}

// Mirrors so that the strong side plays up the board and, when flipFiles, the pawn stands
// on files a-d.
struct Frame {
    int xorMask;
};

// XOR with 56 flips the ranks and with 7 the files. A black pawn on g5 (38) first becomes g4 (30),
// which is beyond file d, so the mask grows to 63 and the pawn lands on b4 (25). All squares of a
// position must go through the same frame to keep their relations.
inline Frame make_frame(Color strongSide, Square pawn) {
    int mask = strongSide == WHITE ? 0 : 56;
    if (file_of(pawn ^ mask) >= FILE_E)
        mask ^= 7;
    return Frame{mask};
}

inline Square apply(Frame f, Square s) { return s ^ f.xorMask; }

// General mating drive: material plus bonuses for a weak king near the edge and for the distance
// between the kings. The weak side's own material is not counted.
int evaluate_kxk(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    if (side_to_move(pos) == weakSide) {
        ExtMove list[MAX_MOVES];
        // An empty list means the weak side cannot move, which would make the material score below
        // meaningless.
        if (generate_legal(pos, list) == list)
            return VALUE_DRAW;
    }
    Square winnerK = king_square(pos, strongSide);
    Square loserK = king_square(pos, weakSide);
    int result = PawnValueEg * piece_count(pos, make_piece(strongSide, PAWN))
                 + non_pawn_material(pos, strongSide) + PushToEdges[loserK]
                 + PushClose[distance(winnerK, loserK)];

    // The known-win bonus needs material that can force mate: a queen or rook, bishop and knight,
    // or bishops on both square colours. Two bishops of one colour or pawns alone do not get it.
    Bitboard bishops = pieces_cp(pos, strongSide, BISHOP);
    if (pieces_cpp(pos, strongSide, QUEEN, ROOK)
        || (bishops && pieces_cp(pos, strongSide, KNIGHT))
        || ((bishops & DarkSquares) && (bishops & ~DarkSquares)))
        result = std::min(result + VALUE_KNOWN_WIN, int(KnownWinCap));
    return signed_for_stm(pos, strongSide, result);
}

int evaluate_kpk(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Square p = first_square(pos, strongSide, PAWN);
    // The bitbase only knows a white strong side with its pawn on files a-d. The frame is taken
    // from the real pawn square, so it has to be built before p is overwritten.
    Frame f = make_frame(strongSide, p);
    Square wk = apply(f, king_square(pos, strongSide));
    Square bk = apply(f, king_square(pos, weakSide));
    p = apply(f, p);
    Color us = side_to_move(pos) == strongSide ? WHITE : BLACK;
    if (!bitbases_probe(wk, p, bk, us))
        return VALUE_DRAW;
    // p is already mirrored, so its rank counts progress towards promotion and favours pushing the
    // pawn.
    return signed_for_stm(pos, strongSide, VALUE_KNOWN_WIN + PawnValueEg + rank_of(p));
}

// Two knights cannot force mate against a bare king.
int evaluate_knnk(const Position&, Color) { return VALUE_DRAW; }

int evaluate_knnkp(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    // The further the weak pawn has come, the less the strong side gets: on its seventh rank
    // (index 6) it costs 60.
    int result = PawnValueEg + 2 * PushToEdges[king_square(pos, weakSide)]
                 - 10 * relative_rank_of(weakSide, first_square(pos, weakSide, PAWN));
    return signed_for_stm(pos, strongSide, result);
}

// The lone king is driven toward a corner of the bishop's colour.
int evaluate_kbnk(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Square winnerK = king_square(pos, strongSide);
    Square loserK = king_square(pos, weakSide);
    Square bishop = first_square(pos, strongSide, BISHOP);
    // PushToCorners rewards the dark corners. For a light-squared bishop the king's rank is
    // flipped, so that a8 (56) reads the value of a1 (0).
    Square k = (DarkSquares & SquareBB[bishop]) ? loserK : loserK ^ 56;
    int result = KBNKBase + PushClose[distance(winnerK, loserK)] + PushToCorners[k];
    return signed_for_stm(pos, strongSide, result);
}

int evaluate_krkp(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    // Only ranks are mirrored, since nothing here depends on the side of the board. Afterwards the
    // weak pawn runs down towards rank 1.
    int m = strongSide == WHITE ? 0 : 56;
    Square wk = king_square(pos, strongSide) ^ m;
    Square bk = king_square(pos, weakSide) ^ m;
    Square rsq = first_square(pos, strongSide, ROOK) ^ m;
    Square psq = first_square(pos, weakSide, PAWN) ^ m;
    Square q = make_square(file_of(psq), RANK_1);
    int weakToMove = side_to_move(pos) == weakSide;
    int strongToMove = !weakToMove;
    int result;

    // The cases go from clear wins to a race. The rook wins when its king stands in the pawn's
    // path, or when the weak king is too far from both pawn and rook, with one square more
    // demanded if it is to move. An advanced pawn with its king beside it and the strong king far
    // away is close to a draw.
    if (ForwardFileBB[WHITE][wk] & SquareBB[psq])
        result = RookValueEg - distance(wk, psq);
    else if (distance(bk, psq) >= 3 + weakToMove && distance(bk, rsq) >= 3)
        result = RookValueEg - distance(wk, psq);
    else if (rank_of(bk) <= RANK_3 && distance(bk, psq) == 1 && rank_of(wk) >= RANK_4
             && distance(wk, psq) > 2 + strongToMove)
        result = KRKPDrawishBase - 8 * distance(wk, psq);
    else {
        Square f = psq - 8;
        // f is the square in front of the pawn. With the strong king 5 from it, the weak king 1
        // and the pawn 2 from promotion, the score is 200 - 8 * (5 - 1 - 2) = 184. A closer weak
        // king or a further advanced pawn lowers it.
        result = KRKPRaceBase - 8 * (distance(wk, f) - distance(bk, f) - distance(psq, q));
    }
    return signed_for_stm(pos, strongSide, result);
}

int evaluate_krkb(const Position& pos, Color strongSide) {
    // No material term: the score stays between 28 and 90, near a draw, and only rewards driving
    // the king to the edge.
    return signed_for_stm(pos, strongSide, PushToEdges[king_square(pos, strongSide ^ 1)]);
}

int evaluate_krkn(const Position& pos, Color strongSide) {
    Square bk = king_square(pos, strongSide ^ 1);
    Square n = first_square(pos, strongSide ^ 1, KNIGHT);
    // Adds a term for the distance between the weak king and its knight to the edge bonus.
    return signed_for_stm(pos, strongSide, PushToEdges[bk] + PushAway[distance(bk, n)]);
}

// A pawn on the seventh next to its king draws on the rook and bishop files.
int evaluate_kqkp(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Square winnerK = king_square(pos, strongSide);
    Square loserK = king_square(pos, weakSide);
    Square p = first_square(pos, weakSide, PAWN);
    // In the drawish case this small term remains as the whole score; otherwise the material
    // difference is added.
    int result = PushClose[distance(winnerK, loserK)];
    int f = file_of(p);
    if (relative_rank_of(weakSide, p) != RANK_7 || distance(loserK, p) != 1
        || !(f == FILE_A || f == FILE_C || f == FILE_F || f == FILE_H))
        result += QueenValueEg - PawnValueEg;
    return signed_for_stm(pos, strongSide, result);
}

int evaluate_kqkr(const Position& pos, Color strongSide) {
    Square winnerK = king_square(pos, strongSide);
    Square loserK = king_square(pos, strongSide ^ 1);
    int result = QueenValueEg - RookValueEg + PushToEdges[loserK]
                 + PushClose[distance(winnerK, loserK)];
    return signed_for_stm(pos, strongSide, result);
}

// Draw when all strong pawns are on one rook file and the weak king is ahead of them on that file
// or the next. Pawns on both rook files fail, because they cannot all lie in the king's three-file
// span.
int scale_kpsk(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Bitboard pawns = pieces_cp(pos, strongSide, PAWN);
    Square ksq = king_square(pos, weakSide);
    if (!(pawns & ~(FileABB | FileHBB)) && !(pawns & ~PassedPawnSpan[weakSide][ksq]))
        return 0;
    return SCALE_FACTOR_NONE;
}

// Leaves out the weak pawn and asks the bitbase: a strong side that cannot win even without it is
// given a draw. A bitbase win proves nothing while that pawn is there, so it gives no verdict
// rather than a score.
int scale_kpkp(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Square p = first_square(pos, strongSide, PAWN);
    Frame f = make_frame(strongSide, p);
    Square wk = apply(f, king_square(pos, strongSide));
    Square bk = apply(f, king_square(pos, weakSide));
    p = apply(f, p);
    // Beyond the fifth rank only a rook pawn is left to the bitbase.
    if (rank_of(p) >= RANK_5 && file_of(p) != FILE_A)
        return SCALE_FACTOR_NONE;
    Color us = side_to_move(pos) == strongSide ? WHITE : BLACK;
    return bitbases_probe(wk, p, bk, us) ? SCALE_FACTOR_NONE : 0;
}

int scale_kbpsk(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Bitboard strongPawns = pieces_cp(pos, strongSide, PAWN);
    Bitboard allPawns = pieces_p(pos, PAWN);
    Square bishop = first_square(pos, strongSide, BISHOP);
    Square weakK = king_square(pos, weakSide);
    // Taken from one pawn only; the branches below check that the other pawns share the file. lsb
    // needs a set with at least one pawn.
    int pawnsFile = file_of(lsb(strongPawns));

    // Rook pawns with the wrong bishop: the defending king holds the corner.
    if (pawnsFile == FILE_A || pawnsFile == FILE_H) {
        if (strongPawns & ~FileBB[pawnsFile])
            return SCALE_FACTOR_NONE;
        // The corner where the pawns promote. A bishop of the other colour can never drive the
        // king out of it.
        Square q = relative_square(strongSide, make_square(pawnsFile, RANK_8));
        if (opposite_colors(q, bishop) && distance(q, weakK) <= 1)
            return 0;
    }

    // Knight-file pawns blocked by a defending pawn on the strong side's seventh.
    if ((pawnsFile == FILE_B || pawnsFile == FILE_G) && !(allPawns & ~FileBB[pawnsFile])
        && non_pawn_material(pos, weakSide) == 0 && pieces_cp(pos, weakSide, PAWN)) {
        Bitboard weakPawns = pieces_cp(pos, weakSide, PAWN);
        // The weak pawn furthest back, nearest its own home rank. With white as the strong side
        // that is the highest square, for example b7 held up against a white pawn on b6.
        Square w = strongSide == WHITE ? msb(weakPawns) : lsb(weakPawns);
        Square strongK = king_square(pos, strongSide);
        // The blocking pawn must be fixed by a strong pawn directly in front of it, and either out
        // of the bishop's reach or facing a single strong pawn.
        if (relative_rank_of(strongSide, w) == RANK_7
            && (strongPawns & SquareBB[w + pawn_push(weakSide)])
            && (opposite_colors(bishop, w) || !more_than_one(strongPawns))) {
            // The weak king must be near the blocking pawn, and no further from it than the strong
            // king.
            int weakKDist = distance(weakK, w);
            if (relative_rank_of(strongSide, weakK) >= RANK_7 && weakKDist <= 2
                && weakKDist <= distance(strongK, w))
                return 0;
        }
    }
    return SCALE_FACTOR_NONE;
}

int scale_kqkrps(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Square kingSq = king_square(pos, weakSide);
    Square rsq = first_square(pos, weakSide, ROOK);
    // Fortress: the weak rook on its third rank, guarded by a pawn next to its king, shuts out the
    // strong king. The strong side's pawn attacks from the rook square give the squares a weak
    // pawn guards it from: for a white rook on e3 these are d2 and f2, so a king on g1 with a pawn
    // on f2 qualifies.
    if (relative_rank_of(weakSide, kingSq) <= RANK_2
        && relative_rank_of(weakSide, king_square(pos, strongSide)) >= RANK_4
        && relative_rank_of(weakSide, rsq) == RANK_3
        && (pieces_p(pos, PAWN) & PseudoAttacks[KING][kingSq] & PawnAttacks[strongSide][rsq]))
        return 0;
    return SCALE_FACTOR_NONE;
}

int scale_krpkr(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Square p = first_square(pos, strongSide, PAWN);
    Frame fr = make_frame(strongSide, p);
    Square wk = apply(fr, king_square(pos, strongSide));
    Square bk = apply(fr, king_square(pos, weakSide));
    Square wr = apply(fr, first_square(pos, strongSide, ROOK));
    Square br = apply(fr, first_square(pos, weakSide, ROOK));
    Square wp = apply(fr, p);
    int f = file_of(wp);
    int r = rank_of(wp);
    Square q = make_square(f, RANK_8);
    // One when the strong side moves first; the distance tests below use it as a king step in
    // hand.
    int tempo = side_to_move(pos) == strongSide;

    // Philidor-like defence: the defending king in front of the pawn, its rook cutting off.
    if (r <= RANK_5 && distance(bk, q) <= 1 && rank_of(wk) <= RANK_5
        && (rank_of(br) == RANK_6 || (r <= RANK_3 && rank_of(wr) != RANK_6)))
        return 0;
    // Pawn on the sixth: the weak king is at the promotion square, the strong king cannot get past
    // the sixth at once, and the weak rook has room to check from behind or from the side.
    if (r == RANK_6 && distance(bk, q) <= 1 && rank_of(wk) + tempo <= RANK_6
        && (rank_of(br) == RANK_1 || (!tempo && file_distance(br, wp) >= 3)))
        return 0;
    // The king sits on the promotion square and the rook checks from the first rank; the strong
    // side holds only if it is to move with its king beside the pawn.
    if (r >= RANK_6 && bk == q && rank_of(br) == RANK_1 && (!tempo || distance(wk, wp) >= 2))
        return 0;
    // The strong rook blocks its own pawn, while the weak rook stands behind that pawn on the
    // a-file.
    if (wp == SQ_A7 && wr == SQ_A8 && (bk == SQ_H7 || bk == SQ_G7) && file_of(br) == FILE_A
        && (rank_of(br) <= RANK_3 || file_of(wk) >= FILE_D || rank_of(wk) <= RANK_5))
        return 0;
    // The king blocks directly in front of the pawn, and the strong king cannot reach either the
    // pawn or the weak rook in time.
    if (r <= RANK_5 && bk == wp + 8 && distance(wk, wp) - tempo >= 2
        && distance(wk, br) - tempo >= 2)
        return 0;

    // The pawn is close to promotion with the rook behind it and the king in support.
    if (r == RANK_7 && f != FILE_A && file_of(wr) == f && wr != q
        && distance(wk, q) < distance(bk, q) - 2 + tempo
        && distance(wk, q) < distance(bk, wr) + tempo)
        return 128 - 2 * distance(wk, q);
    // wr < wp on the same file means that the rook supports the pawn from behind. A pawn 3 squares
    // from promotion with its king 2 away from that square gives 128 - 24 - 4 = 100.
    if (f != FILE_A && file_of(wr) == f && wr < wp
        && distance(wk, q) < distance(bk, q) - 2 + tempo
        && distance(wk, wp + 8) < distance(bk, wp + 8) - 2 + tempo
        && (distance(bk, wr) + tempo >= 3
            || (distance(wk, q) < distance(bk, wr) + tempo
                && distance(wk, wp + 8) < distance(bk, wr) + tempo)))
        return 128 - 8 * distance(wp, q) - 2 * distance(wk, q);

    // A pawn on the fourth rank or below with the defending king ahead of it.
    if (r <= RANK_4 && bk > wp) {
        if (file_of(bk) == f)
            return 10;
        // On a neighbouring file the weak king only hinders the pawn, and only while the strong
        // king is more than 2 away from it: distance 3 gives 18, distance 7 gives 10.
        if (file_distance(bk, wp) == 1 && distance(wk, bk) > 2)
            return 24 - 2 * distance(wk, bk);
    }
    return SCALE_FACTOR_NONE;
}

int scale_krpkb(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    // Only a rook pawn is drawish here; with the single pawn on another file there is no verdict.
    if (!(pieces_p(pos, PAWN) & (FileABB | FileHBB)))
        return SCALE_FACTOR_NONE;
    Square k = king_square(pos, weakSide);
    Square b = first_square(pos, weakSide, BISHOP);
    Square p = first_square(pos, strongSide, PAWN);
    int rr = relative_rank_of(strongSide, p);
    int push = pawn_push(strongSide);

    if (rr == RANK_5) {
        if (opposite_colors(b, p))
            return SCALE_FACTOR_NONE;
        // From the fifth rank three pushes reach the promotion square. A weak king near it halves
        // the factor, except when it stands on that square with the strong king facing it two
        // ranks below.
        int d = distance(p + 3 * push, k);
        if (d <= 2 && !(d == 0 && k == king_square(pos, strongSide) + 2 * push))
            return 24;
        return 48;
    }
    // On the sixth the bishop covers the next square of the pawn from at least two files away, and
    // the king holds the corner.
    if (rr == RANK_6 && distance(p + 2 * push, k) <= 1
        && (PseudoAttacks[BISHOP][b] & SquareBB[p + push]) && file_distance(b, p) >= 2)
        return 8;
    return SCALE_FACTOR_NONE;
}

// The defending king stands in front of the pawn where the bishop cannot drive it away.
bool king_blocks_pawn(const Position& pos, Color strongSide, Square p, Square strongB) {
    Square k = king_square(pos, strongSide ^ 1);
    return (ForwardFileBB[strongSide][p] & SquareBB[k])
           && (opposite_colors(k, strongB) || relative_rank_of(strongSide, k) <= RANK_6);
}

int scale_kbpkb(const Position& pos, Color strongSide) {
    Square p = first_square(pos, strongSide, PAWN);
    Square strongB = first_square(pos, strongSide, BISHOP);
    Square weakB = first_square(pos, strongSide ^ 1, BISHOP);
    if (king_blocks_pawn(pos, strongSide, p, strongB))
        return 0;
    // With bishops on opposite colours a single pawn is treated as a draw wherever the kings
    // stand.
    if (opposite_colors(strongB, weakB))
        return 0;
    return SCALE_FACTOR_NONE;
}

int scale_kbpkn(const Position& pos, Color strongSide) {
    Square p = first_square(pos, strongSide, PAWN);
    Square strongB = first_square(pos, strongSide, BISHOP);
    return king_blocks_pawn(pos, strongSide, p, strongB) ? 0 : SCALE_FACTOR_NONE;
}

int scale_kbppkb(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    Square strongB = first_square(pos, strongSide, BISHOP);
    Square weakB = first_square(pos, weakSide, BISHOP);
    if (!opposite_colors(strongB, weakB))
        return SCALE_FACTOR_NONE;

    const std::uint8_t* pl = piece_list(pos, make_piece(strongSide, PAWN));
    Square p1 = pl[0], p2 = pl[1];
    Square k = king_square(pos, weakSide);
    int push = pawn_push(strongSide);
    Square block1, block2;
    // block1 is the square in front of the more advanced pawn, block2 the square on the other
    // pawn's file level with it. For white pawns on e5 and d4 these are e6 and d5. With equal
    // ranks block2 is p1's own square, so no king can be found there.
    if (relative_rank_of(strongSide, p1) > relative_rank_of(strongSide, p2)) {
        block1 = p1 + push;
        block2 = make_square(file_of(p2), rank_of(p1));
    } else {
        block1 = p2 + push;
        block2 = make_square(file_of(p1), rank_of(p2));
    }

    switch (file_distance(p1, p2)) {
    case 0:
        // Doubled pawns: a king ahead of both on a square the bishop cannot attack holds them.
        if (file_of(k) == file_of(block1)
            && relative_rank_of(strongSide, k) >= relative_rank_of(strongSide, block1)
            && opposite_colors(k, strongB))
            return 0;
        return SCALE_FACTOR_NONE;
    case 1: {
        Bitboard occ = pieces(pos);
        // The king holds one blocking square and the bishop must occupy or attack the other.
        // Attacks are taken from that square with the real occupancy, so a piece in between
        // counts. If the pawns are two or more ranks apart, the king on block1 is enough.
        if (k == block1 && opposite_colors(k, strongB)
            && (weakB == block2 || (attacks_bishop(block2, occ) & SquareBB[weakB])
                || rank_distance(p1, p2) >= 2))
            return 0;
        if (k == block2 && opposite_colors(k, strongB)
            && (weakB == block1 || (attacks_bishop(block1, occ) & SquareBB[weakB])))
            return 0;
        return SCALE_FACTOR_NONE;
    }
    default:
        return SCALE_FACTOR_NONE;
    }
}

int scale_krppkrp(const Position& pos, Color strongSide) {
    Color weakSide = strongSide ^ 1;
    const std::uint8_t* pl = piece_list(pos, make_piece(strongSide, PAWN));
    Square p1 = pl[0], p2 = pl[1];
    Square k = king_square(pos, weakSide);
    Bitboard weakPawns = pieces_cp(pos, weakSide, PAWN);
    // A verdict needs both strong pawns to be held up by the weak pawn; if either is passed, there
    // is none.
    if (!(weakPawns & PassedPawnSpan[strongSide][p1])
        || !(weakPawns & PassedPawnSpan[strongSide][p2]))
        return SCALE_FACTOR_NONE;
    int r = std::max(relative_rank_of(strongSide, p1), relative_rank_of(strongSide, p2));
    // The weak king stands ahead of both pawns and within a file of each. The factor grows with
    // the more advanced pawn: on the fourth rank (index 3) it is 21.
    if (file_distance(k, p1) <= 1 && file_distance(k, p2) <= 1
        && relative_rank_of(strongSide, k) > r)
        return 7 * r;
    return SCALE_FACTOR_NONE;
}

}  // namespace

// Indexed by endgame id, so the order must match the ids; entry 0 means no function.
const EndgameFunc endgame_funcs[ENDGAME_ID_COUNT] = {
    nullptr,
    evaluate_kpk, evaluate_knnk, evaluate_knnkp, evaluate_kbnk, evaluate_krkp,
    evaluate_krkb, evaluate_krkn, evaluate_kqkp, evaluate_kqkr, evaluate_kxk,
    scale_krpkr, scale_krpkb, scale_kbpkb, scale_kbpkn, scale_kbppkb, scale_krppkrp,
    scale_kbpsk, scale_kqkrps, scale_kpsk, scale_kpkp,
};

Key endgame_code_key(const char* code, Color strongSide) {
    // In the order of the piece types from PAWN on, as the index found here is added to PAWN.
    static constexpr char Letters[] = "PNBRQK";
    Key key = 0;
    for (const char* c = code; *c; ++c) {
        bool upper = *c >= 'A' && *c <= 'Z';
        char letter = upper ? *c : char(*c - 'a' + 'A');
        int pt = 0;
        while (Letters[pt] && Letters[pt] != letter)
            ++pt;
        assert(Letters[pt]);
        Color c_ = upper ? strongSide : strongSide ^ 1;
        // Keys are added, not XORed, so that repeated pieces count: the two knights of KNNk would
        // cancel each other under XOR.
        key += matKey[make_piece(c_, PAWN + pt)];
    }
    return key;
}

// matKey must be filled first, because each key is a sum of its entries.
void endgames_init() {
    for (int i = 0; i < ENDGAME_CODE_COUNT; ++i) {
        endgame_keys[i][WHITE] = endgame_code_key(endgame_codes[i], WHITE);
        endgame_keys[i][BLACK] = endgame_code_key(endgame_codes[i], BLACK);
    }
    for (Square s = 0; s < 64; ++s) {
        int fd = std::min(file_of(s), FILE_H - file_of(s));
        int rd = std::min(rank_of(s), RANK_8 - rank_of(s));
        // Each half is rounded down by itself: d4 is 3 from the nearest edge both ways, giving 90
        // - 31 - 31 = 28.
        PushToEdges[s] = 90 - (7 * fd * fd / 2) - (7 * rd * rd / 2);
        int diag = 7 - rank_of(s) - file_of(s);
        PushToCorners[s] = 420 * (diag < 0 ? -diag : diag);
    }
}
