/*
 * Scores pawn structure and king shelter for the per-thread pawn table. pawn_entry_fill resets an
 * entry, then evaluate_side walks one side's pawns, returns their structure score and fills that
 * side's attacks, spans, passed pawns and open-file bits. The shelter is computed apart, since it
 * also depends on the king square and castling rights: do_king_safety tries the king's own square
 * and the castling targets still open to it. It reads the attacks that evaluate_side stored for
 * the other side, so an entry must be filled before its shelter is asked for.
 */
#include "pawns.h"

#include <algorithm>

#include "bitboard.h"

namespace {

constexpr Score S(int mg, int eg) { return score_make(mg, eg); }

inline constexpr Score BackwardPenalty = S(8, 27);
inline constexpr Score UnopposedPenalty = S(15, 25);
inline constexpr Score IsolatedPenalty = S(5, 17);
inline constexpr Score DoubledPenalty = S(11, 55);
inline constexpr Score LeverPenalty = S(2, 54);
inline constexpr Score BlockedPawn[2] = {S(-13, -4), S(-4, 3)};
// Indexed by relative rank; the zeros at both ends belong to ranks where no pawn can stand.
inline constexpr int Connected[8] = {0, 7, 8, 11, 24, 45, 85, 0};
inline constexpr int SupportWeight = 21;
inline constexpr Score ShelterBase = S(5, 5);
inline constexpr int PawnDistancePenaltyEg = 16;
inline constexpr int MaxPawnDistance = 6;

// By distance of the file from the edge and relative rank of the own pawn (0 = none).
inline constexpr int ShelterStrength[4][8] = {
    {-6, 81, 93, 58, 39, 18, 25, 0},
    {-43, 61, 35, -49, -29, -11, -63, 0},
    {-10, 75, 23, -2, 32, 3, -45, 0},
    {-39, -13, -29, -52, -48, -67, -166, 0},
};
// By distance of the file from the edge and relative rank of the enemy pawn (0 = none).
inline constexpr int UnblockedStorm[4][8] = {
    {85, -289, -166, 97, 50, 45, 50, 0},
    {46, -25, 122, 45, 37, -10, 20, 0},
    {-6, 51, 168, 34, -2, -22, -14, 0},
    {-15, -11, 101, 4, 11, -15, -29, 0},
};
inline constexpr Score BlockedStorm[8] = {
    S(0, 0), S(0, 0), S(76, 78), S(-10, 15), S(-7, 10), S(-4, 6), S(-1, 2), S(0, 0),
};

// Squares attacked by two pawns of colour c.
inline Bitboard pawn_double_attacks(Color c, Bitboard b) {
    return c == WHITE ? (shift_right(b) << 8) & (shift_left(b) << 8)
                      : (shift_right(b) >> 8) & (shift_left(b) >> 8);
}

template <Color Us>
Score evaluate_side(const Position& pos, PawnEntry* e) {
    constexpr Color Them = Us ^ 1;
    constexpr int Up = pawn_push(Us);

    Bitboard ourPawns = pieces_cp(pos, Us, PAWN);
    Bitboard theirPawns = pieces_cp(pos, Them, PAWN);
    Bitboard doubleAttackThem = pawn_double_attacks(Them, theirPawns);
    Score score = 0;

    // The span starts as the plain attacks; the loop below widens it for pawns that are free to
    // advance.
    e->attacks[Us] = e->attackSpan[Us] = pawn_attacks_bb(Us, ourPawns);
    e->pawnsByColour[Us][1] = std::uint8_t(popcount(ourPawns & DarkSquares));
    e->pawnsByColour[Us][0] = std::uint8_t(popcount(ourPawns & ~DarkSquares));
    // Added to, not assigned, because both sides count into the same field. A pawn counts when the
    // square ahead holds an enemy pawn or is attacked by two of them.
    e->blockedPawns += std::uint8_t(
        popcount(shift_forward(Us, ourPawns) & (theirPawns | doubleAttackThem)));

    const std::uint8_t* pl = piece_list(pos, make_piece(Us, PAWN));
    for (int i = 0, n = piece_count(pos, make_piece(Us, PAWN)); i < n; ++i) {
        Square s = pl[i];
        int f = file_of(s);
        int r = relative_rank_of(Us, s);

        e->pawnlessFiles[Us] &= std::uint8_t(~(1 << f));

        // Pawns stand on relative ranks 2 to 7, so s + Up and s - Up below stay on the board.
        Bitboard opposed = theirPawns & ForwardFileBB[Us][s];
        Bitboard blocked = theirPawns & SquareBB[s + Up];
        Bitboard stoppers = theirPawns & PassedPawnSpan[Us][s];
        Bitboard lever = theirPawns & PawnAttacks[Us][s];
        Bitboard leverPush = theirPawns & PawnAttacks[Us][s + Up];
        Bitboard doubled = ourPawns & SquareBB[s - Up];
        Bitboard neighbours = ourPawns & adjacent_files_bb(f);
        Bitboard phalanx = neighbours & RankBB[rank_of(s)];
        Bitboard support = neighbours & RankBB[rank_of(s - Up)];

        // No own pawn beside or behind on the adjacent files, and the advance is stopped.
        bool backward =
            !(neighbours & ForwardRanksBB[Them][rank_of(s + Up)]) && (leverPush | blocked);

        if (!backward && !blocked)
            e->attackSpan[Us] |= PawnAttackSpan[Us][s];

        // Three ways to be passed: every stopper can be captured at once; the stoppers only guard
        // the next square and the phalanx is at least as numerous; or the sole stopper stands
        // directly ahead and a supporting pawn can step up to a square that is neither occupied by
        // an enemy pawn nor attacked twice. White pawns d5 and e5 against f7 make e5 passed by the
        // second rule.
        bool passed = stoppers == lever
                      || (stoppers == leverPush && popcount(phalanx) >= popcount(leverPush))
                      || (stoppers == blocked && r >= RANK_5
                          && (shift_forward(Us, support) & ~(theirPawns | doubleAttackThem)));
        // Of several own pawns on a file just the foremost may count as passed.
        passed = passed && !(ourPawns & ForwardFileBB[Us][s]);
        if (passed)
            e->passed[Us] |= SquareBB[s];

        if (support | phalanx) {
            int v = Connected[r] * (1 + (phalanx ? 1 : 0) + (opposed ? 0 : 1))
                    + SupportWeight * popcount(support);
            // An unopposed pawn on relative rank 5 (r = 4) with a phalanx and one supporter gets v
            // = 24 * 3 + 21 = 93, scored as (93, 93 * 2 / 4 = 46). On relative rank 2 the factor r
            // - 2 is negative, so the endgame part becomes a small penalty.
            score += S(v, v * (r - 2) / 4);
        } else if (!neighbours) {
            // An isolated pawn with an own pawn behind it, an enemy pawn ahead on its file and no
            // enemy pawns on the adjacent files takes the doubled penalty in place of the isolated
            // one.
            if (opposed && (ourPawns & ForwardFileBB[Them][s])
                && !(theirPawns & adjacent_files_bb(f)))
                score -= DoubledPenalty;
            else
                score -= IsolatedPenalty + (opposed ? 0 : UnopposedPenalty);
        } else if (backward) {
            score -= BackwardPenalty + (opposed ? 0 : UnopposedPenalty);
        }

        if (!support) {
            if (doubled)
                score -= DoubledPenalty;
            if (more_than_one(lever))
                score -= LeverPenalty;
        }

        // The index is 0 or 1: a pawn on relative rank 7 would need an enemy pawn on the last rank
        // to be blocked.
        if (blocked && r >= RANK_5)
            score += BlockedPawn[r - RANK_5];
    }
    return score;
}

// Shelter and storm of the pawns in front of a king standing on q.
template <Color Us>
Score evaluate_shelter(const PawnEntry* e, const Position& pos, Square q) {
    constexpr Color Them = Us ^ 1;

    // Pawns on ranks behind q are dropped; those level with it stay.
    Bitboard b = pieces_p(pos, PAWN) & ~ForwardRanksBB[Them][rank_of(q)];
    Bitboard ourPawns = b & pieces_c(pos, Us) & ~e->attacks[Them];
    Bitboard theirPawns = b & pieces_c(pos, Them);

    Score bonus = ShelterBase;
    // A king on the edge is judged by the same three files as its inner neighbour: on h1 the
    // centre is g, so files f to h are read.
    int center = std::clamp(file_of(q), int(FILE_B), int(FILE_G));
    for (int f = center - 1; f <= center + 1; ++f) {
        int d = std::min(f, FILE_H - f);
        Bitboard ours = ourPawns & FileBB[f];
        Bitboard theirs = theirPawns & FileBB[f];
        // The pawn nearest to Us's first rank on the file.
        int ourRank = ours ? relative_rank_of(Us, Us == WHITE ? lsb(ours) : msb(ours)) : 0;
        int theirRank = theirs ? relative_rank_of(Us, Us == WHITE ? lsb(theirs) : msb(theirs)) : 0;

        bonus += S(ShelterStrength[d][ourRank], 0);
        // The test for a non-zero ourRank matters: without it a file with no own pawn (0) and an
        // enemy pawn on relative rank 2 (1) would pass as blocked.
        if (ourRank && ourRank == theirRank - 1)
            bonus -= BlockedStorm[theirRank];
        else
            bonus -= S(UnblockedStorm[d][theirRank], 0);
    }
    return bonus;
}

// Stores the king square and rights that pawn_king_safety compares later, and leaves storing the
// score to it. The best shelter is chosen by its middlegame part alone.
template <Color Us>
Score do_king_safety(PawnEntry* e, const Position& pos, Square ksq) {
    constexpr int OO = Us == WHITE ? WHITE_OO : BLACK_OO;
    constexpr int OOO = Us == WHITE ? WHITE_OOO : BLACK_OOO;
    int rights = pos.st->castlingRights;

    e->shelterKing[Us] = std::uint8_t(ksq);
    e->shelterCastling[Us] = std::uint8_t(rights & (OO | OOO));

    Bitboard pawns = pieces_cp(pos, Us, PAWN);
    // Without own pawns the distance stays at 6, an endgame penalty of 16 * 6 = 96; a pawn next to
    // the king costs 16.
    int minPawnDist = MaxPawnDistance;
    if (pawns & PseudoAttacks[KING][ksq])
        minPawnDist = 1;
    else if (pawns) {
        minPawnDist = 2;
        while (minPawnDist < MaxPawnDistance && !(DistanceRingBB[ksq][minPawnDist] & pawns))
            ++minPawnDist;
    }

    Score shelter = evaluate_shelter<Us>(e, pos, ksq);
    if (rights & OO) {
        Score s = evaluate_shelter<Us>(e, pos, relative_square(Us, SQ_G1));
        if (score_mg(s) > score_mg(shelter))
            shelter = s;
    }
    if (rights & OOO) {
        Score s = evaluate_shelter<Us>(e, pos, relative_square(Us, SQ_C1));
        if (score_mg(s) > score_mg(shelter))
            shelter = s;
    }
    return shelter - S(0, PawnDistancePenaltyEg * minPawnDist);
}

}  // namespace

// The resets must come first, because evaluate_side clears bits in pawnlessFiles, sets bits in
// passed and adds to blockedPawns.
void pawn_entry_fill(const Position& pos, PawnEntry* e, Key key) {
    e->key = key;
    e->passed[WHITE] = e->passed[BLACK] = 0;
    e->pawnlessFiles[WHITE] = e->pawnlessFiles[BLACK] = 0xFF;
    e->shelterKing[WHITE] = e->shelterKing[BLACK] = NO_SQUARE;
    e->blockedPawns = 0;
    // C++ does not fix which call runs first. That is harmless here: neither call reads what the
    // other writes, and blockedPawns is a plain sum.
    e->score = evaluate_side<WHITE>(pos, e) - evaluate_side<BLACK>(pos, e);
    e->passedTotal = std::uint8_t(popcount(e->passed[WHITE] | e->passed[BLACK]));
    e->openFileCount = std::uint8_t(PopCnt16[e->pawnlessFiles[WHITE] & e->pawnlessFiles[BLACK]]);
}

Score do_king_safety_white(PawnEntry* e, const Position& pos, Square ksq) {
    return do_king_safety<WHITE>(e, pos, ksq);
}

Score do_king_safety_black(PawnEntry* e, const Position& pos, Square ksq) {
    return do_king_safety<BLACK>(e, pos, ksq);
}
