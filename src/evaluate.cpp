/*
 * Computes the static value of a position from the side to move's view. evaluate() picks the
 * network, the classical evaluation or a mix of both according to useNNUE, then damps the result
 * by the fifty-move counter and clamps it. evaluate_classical() adds up White-minus-Black terms as
 * packed midgame/endgame scores and blends the two halves by game phase. Its helpers share one
 * EvalInfo per call: init_side() must run for both colours first, then eval_pieces() fills the
 * attack maps, mobility and king-attack counters, and only then can the king, passed pawn, threat
 * and space terms read them. Material or pawn scores that are already decisive skip some or all of
 * these helpers.
 */
#include "evaluate.h"

#include <algorithm>
#include <cstdlib>

#include "bitboard.h"
#include "endgame.h"
#include "material.h"
#include "nnue.h"
#include "pawns.h"

namespace {

// Network scaling in the pure and hybrid modes.
inline constexpr int PureScaleMul = 5;
inline constexpr int PureScaleDiv = 4;
inline constexpr int HybridScaleBase = 1024;
// The network's score grows by npm / HybridNetworkNpmDiv in HybridScaleBase units.
inline constexpr int HybridNetworkNpmDiv = 32;
// Hybrid choice: imbalance margin (plus npm / HybridMarginNpmDiv), close-verdict margin, the
// imbalance below which no classical sample is taken, and the node-counter sample mask. The
// margins are scaled by HybridRule50Base plus the fifty-move counter, so they widen as it
// runs; the values compared with them are scaled by HybridRule50Base.
inline constexpr int HybridMarginNpmDiv = 64;
inline constexpr int HybridRule50Base = 16;
inline constexpr int HybridMargin = 550;
inline constexpr int HybridCloseMargin = 150;
inline constexpr int HybridClassicalFloor = 32;
inline constexpr std::uint64_t HybridSampleMask = 0xB;

constexpr Score S(int mg, int eg) { return score_make(mg, eg); }

inline constexpr Bitboard QueenSide = FileABB | FileABB << 1 | FileABB << 2 | FileABB << 3;
inline constexpr Bitboard KingSide = ~QueenSide;
inline constexpr Bitboard CenterFiles = (FileABB << 2) | (FileABB << 3) | (FileABB << 4)
                                        | (FileABB << 5);
inline constexpr Bitboard Center = (1ULL << SQ_D4) | (1ULL << SQ_E4) | (1ULL << SQ_D5)
                                   | (1ULL << SQ_E5);

// Indexed by the king's file. An a-file king gets files a to c, b and c get a to d, d and e get c
// to f, f and g get e to h, and an h-file king gets f to h.
inline constexpr Bitboard KingFlank[8] = {
    QueenSide ^ (FileABB << 3), QueenSide, QueenSide, CenterFiles,
    CenterFiles, KingSide, KingSide, KingSide ^ (FileABB << 4),
};

// Lazy exits: material and pawns already decide beyond these margins (plus npm / 64).
inline constexpr int LazyThreshold1 = 1400;
inline constexpr int LazyThreshold2 = 1300;
inline constexpr int SpaceThreshold = 12222;

// Indexed by piece type; eval_pieces() adds one entry for each piece that reaches the enemy king
// ring. The sum is later multiplied by the number of attackers, so a knight and a rook together
// give (81 + 44) * 2 = 250 danger units.
inline constexpr int KingAttackWeights[8] = {0, 0, 81, 52, 44, 10, 0, 0};

// Safe-check weights for one check and for more than one, by checking piece type.
inline constexpr int SafeCheck[8][2] = {
    {}, {}, {792, 1283}, {645, 967}, {1084, 1897}, {772, 1119}, {}, {},
};

// Rows run knight, bishop, rook, queen; columns are the count of reachable squares in the mobility
// area. The filled entries end at the most squares each piece can attack: 8, 13, 14 and 27.
inline constexpr Score MobilityBonus[4][28] = {
    {S(-62, -81), S(-53, -56), S(-12, -31), S(-4, -16), S(3, 5), S(13, 11), S(22, 17),
     S(28, 20), S(33, 25)},
    {S(-48, -59), S(-20, -23), S(16, -3), S(26, 13), S(38, 24), S(51, 42), S(55, 54),
     S(63, 57), S(63, 65), S(68, 73), S(81, 78), S(81, 86), S(91, 88), S(98, 97)},
    {S(-60, -78), S(-20, -17), S(2, 23), S(3, 39), S(3, 70), S(11, 99), S(22, 103),
     S(31, 121), S(40, 134), S(40, 139), S(41, 158), S(48, 164), S(57, 168), S(57, 169),
     S(62, 172)},
    {S(-30, -48), S(-12, -30), S(-8, -7), S(-9, 19), S(20, 40), S(23, 55), S(23, 59),
     S(35, 75), S(38, 78), S(53, 96), S(64, 96), S(65, 100), S(65, 121), S(66, 127),
     S(67, 131), S(67, 133), S(72, 136), S(72, 141), S(77, 147), S(79, 150), S(93, 151),
     S(108, 168), S(108, 168), S(108, 171), S(110, 182), S(114, 182), S(114, 192),
     S(116, 219)},
};

inline constexpr Score RookOnFile[2] = {S(19, 7), S(48, 27)};
// This table and ThreatByRook are indexed by the type of the piece under attack, not by the
// attacker.
inline constexpr Score ThreatByMinor[8] = {
    S(0, 0), S(5, 32), S(55, 41), S(77, 56), S(89, 119), S(79, 162), S(0, 0), S(0, 0),
};
inline constexpr Score ThreatByRook[8] = {
    S(0, 0), S(3, 44), S(37, 68), S(42, 60), S(0, 39), S(58, 43), S(0, 0), S(0, 0),
};
// Both tables are indexed by the rank seen from the pawn's own side, counted from 0, so the first
// and last entries stand for ranks where no pawn can be.
inline constexpr int PassedRankMg[8] = {0, 9, 15, 17, 64, 171, 277, 0};
inline constexpr int PassedRankEg[8] = {0, 28, 31, 39, 70, 177, 260, 0};
inline constexpr Score PassedFile[8] = {
    S(0, 0), S(11, 8), S(22, 16), S(33, 24), S(33, 24), S(22, 16), S(11, 8), S(0, 0),
};

inline constexpr Score BishopKingProtector = S(6, 9);
inline constexpr Score BishopOnKingRing = S(24, 0);
inline constexpr Score BishopOutpost = S(31, 23);
inline constexpr Score BishopPawns = S(3, 7);
inline constexpr Score BishopXRayPawns = S(4, 5);
inline constexpr Score CorneredBishop = S(50, 50);
inline constexpr Score FlankAttacks = S(8, 0);
inline constexpr Score Hanging = S(69, 36);
inline constexpr Score KnightKingProtector = S(8, 9);
inline constexpr Score KnightOnQueen = S(16, 11);
inline constexpr Score KnightOutpost = S(56, 34);
inline constexpr Score LongDiagonalBishop = S(45, 0);
inline constexpr Score MinorBehindPawn = S(18, 3);
inline constexpr Score PawnlessFlank = S(17, 95);
inline constexpr Score ReachableOutpost = S(31, 22);
inline constexpr Score RestrictedPiece = S(7, 7);
inline constexpr Score RookOnKingRing = S(16, 0);
inline constexpr Score RookOnQueenFile = S(6, 11);
inline constexpr Score SliderOnQueen = S(60, 18);
inline constexpr Score ThreatByKing = S(24, 89);
inline constexpr Score ThreatByPawnPush = S(48, 39);
inline constexpr Score ThreatBySafePawn = S(173, 94);
inline constexpr Score TrappedRook = S(55, 13);
inline constexpr Score UncontestedOutpost = S(-7, 36);
inline constexpr Score WeakQueen = S(56, 15);
inline constexpr Score WeakQueenProtection = S(14, 0);

// King danger terms, in king danger units.
inline constexpr int KdAttackedZone = 185;
inline constexpr int KdUnsafeChecks = 148;
inline constexpr int KdBlockers = 98;
inline constexpr int KdZoneAttacks = 69;
inline constexpr int KdNoQueen = 873;
inline constexpr int KdKnightDefender = 100;
inline constexpr int KdFlankDefense = 4;
inline constexpr int KdOffset = 37;
inline constexpr int KdThreshold = 100;
// Fractions of the squared flank attacks and of the shelter's midgame score.
inline constexpr int KdFlankAttackMul = 3;
inline constexpr int KdFlankAttackDiv = 8;
inline constexpr int KdShelterMul = 6;
inline constexpr int KdShelterDiv = 8;
// King danger d costs S(d * d / KingDangerMgDiv, d / KingDangerEgDiv).
inline constexpr int KingDangerMgDiv = 4096;
inline constexpr int KingDangerEgDiv = 16;

inline constexpr int TrappedRookMobility = 3;
inline constexpr int SpaceBlockedCap = 9;

// Passed pawns: king distances count up to PasserKingCap; the path bonus k by its safety.
inline constexpr int PasserKingCap = 5;
inline constexpr int PasserPathFree = 35;
inline constexpr int PasserQueeningSafe = 20;
inline constexpr int PasserBlockSafe = 9;
inline constexpr int PasserSupported = 5;
// From the fourth rank the endgame bonus weighs w = PasserRankWeight * r - PasserRankOffset:
// their king's distance to the square in front counts 19/4 times, ours 2 times.
inline constexpr int PasserRankWeight = 5;
inline constexpr int PasserRankOffset = 13;
inline constexpr int PasserTheirKingMul = 19;
inline constexpr int PasserTheirKingDiv = 4;
inline constexpr int PasserOurKingMul = 2;

// Winnability: complexity weights and the offsets below which a half shrinks.
inline constexpr int ComplexityPawns = 12;
inline constexpr int ComplexityPassers = 9;
inline constexpr int ComplexityOutflanking = 9;
inline constexpr int ComplexityBothFlanks = 21;
inline constexpr int ComplexityInfiltration = 24;
inline constexpr int ComplexityPawnEnding = 51;
inline constexpr int ComplexityUnwinnable = 43;
inline constexpr int ComplexityOffsetMg = 60;
inline constexpr int ComplexityOffsetEg = 110;

// Generic scale factors when the material table gives the normal one.
inline constexpr int ScaleOppBishopsBase = 18;
inline constexpr int ScaleOppBishopsPasser = 4;
inline constexpr int ScaleOppBishopsPiecesBase = 22;
inline constexpr int ScaleOppBishopsPiece = 3;
inline constexpr int ScaleRookOneWing = 36;
inline constexpr int ScaleLoneQueenBase = 37;
inline constexpr int ScaleLoneQueenMinor = 3;
inline constexpr int ScalePawnsBase = 36;
inline constexpr int ScalePawn = 7;

// The blend rounds down to multiples of BlendGrain.
inline constexpr int BlendDivisor = 2048;
inline constexpr int BlendGrain = 16;
inline constexpr int Rule50Plies = 100;

// Pieces of both sides' attack maps; index OCCUPIED holds all pieces of the side.
struct EvalInfo {
    const MaterialEntry* me;
    PawnEntry* pe;
    Bitboard mobilityArea[2];
    // Indexed by the attacking colour, then by piece type. The knight to queen entries are
    // complete only after eval_pieces() has run for that type and colour.
    Bitboard attackedBy[2][8];
    // Squares attacked at least twice by the side, whether by two pieces of one type or of
    // different types.
    Bitboard attackedBy2[2];
    // Indexed by the king's owner, whereas the three attack counters below are indexed by the
    // attacker: kingAttackersCount[WHITE] is about the ring of the black king.
    Bitboard kingRing[2];
    int kingAttackersCount[2];
    int kingAttackersWeight[2];
    int kingAttacksCount[2];
    // Kept apart from the eval_pieces() results because eval_king() also needs the difference
    // between both sides' mobility.
    Score mobility[2];
};

inline Bitboard shift_down_for(Color c, Bitboard b) { return c == WHITE ? b >> 8 : b << 8; }

// Squares attacked by two pawns at once. The pawns are shifted to each side and one rank forward,
// and the intersection keeps squares reached from both sides: white pawns on c4 and e4 give d5.
inline Bitboard pawn_double_attacks(Color c, Bitboard b) {
    return c == WHITE ? (shift_right(b) << 8) & (shift_left(b) << 8)
                      : (shift_right(b) >> 8) & (shift_left(b) >> 8);
}

// True only when each side has exactly one bishop and they stand on different colours. Bit 0 of s
// ^ (s >> 3) is file plus rank modulo 2, the square's colour, so the xor of both squares is odd
// when the colours differ: c1 (2) gives 0 and c8 (58) gives 1.
inline bool opposite_bishops(const Position& pos) {
    if (piece_count(pos, W_BISHOP) != 1 || piece_count(pos, B_BISHOP) != 1)
        return false;
    Square w = piece_list(pos, W_BISHOP)[0], b = piece_list(pos, B_BISHOP)[0];
    return ((w ^ b ^ (w >> 3) ^ (b >> 3)) & 1) != 0;
}

// Resets this side's share of EvalInfo and the opponent's king-attack counters, using only the
// position and the pawn entry. The two colours can therefore run in either order, but both must
// finish before the first eval_pieces(), which reads the enemy king's ring and attacks.
template <Color Us>
void init_side(const Position& pos, EvalInfo& ei) {
    constexpr Color Them = Us ^ 1;
    constexpr Bitboard LowRanks = Us == WHITE ? rank_bb(RANK_2) | rank_bb(RANK_3)
                                              : rank_bb(RANK_7) | rank_bb(RANK_6);
    Square ksq = king_square(pos, Us);
    Bitboard ourPawns = pieces_cp(pos, Us, PAWN);
    Bitboard dblAttackByPawn = pawn_double_attacks(Us, ourPawns);

    // Blocked pawns and pawns on the low ranks leave no room to move for the pieces.
    Bitboard b = ourPawns & (shift_down_for(Us, pieces(pos)) | LowRanks);
    // Besides the pawns picked above, this drops squares of our own king and queen, our pieces
    // that shield our king, and everything enemy pawns attack. Squares held by our other pieces
    // stay in the area.
    ei.mobilityArea[Us] = ~(b | pieces_cpp(pos, Us, KING, QUEEN)
                            | (pos.st->kingBlockers[Us] & pieces_c(pos, Us))
                            | ei.pe->attacks[Them]);

    for (PieceType pt = KNIGHT; pt <= QUEEN; ++pt)
        ei.attackedBy[Us][pt] = 0;
    ei.attackedBy[Us][KING] = PseudoAttacks[KING][ksq];
    ei.attackedBy[Us][PAWN] = ei.pe->attacks[Us];
    ei.attackedBy[Us][OCCUPIED] = ei.attackedBy[Us][KING] | ei.attackedBy[Us][PAWN];
    // The maps start with pawns and king only, so the squares attacked twice so far are those
    // covered by two pawns or by the king and a pawn.
    ei.attackedBy2[Us] = dblAttackByPawn | (ei.attackedBy[Us][KING] & ei.attackedBy[Us][PAWN]);

    // The ring's centre is pulled in from the edge so that the ring always has nine squares. A
    // king on h1 gets the ring around g2, which is f1 to h3.
    Square s = make_square(std::clamp(file_of(ksq), int(FILE_B), int(FILE_G)),
                           std::clamp(rank_of(ksq), int(RANK_2), int(RANK_7)));
    ei.kingRing[Us] = PseudoAttacks[KING][s] | SquareBB[s];
    // Enemy pawns enter the attacker count as ring squares they attack, not as pawns, and add no
    // weight. This is counted before the next step removes squares doubly guarded by our own
    // pawns, so those still count here.
    ei.kingAttackersCount[Them] = popcount(ei.kingRing[Us] & ei.pe->attacks[Them]);
    ei.kingAttackersWeight[Them] = ei.kingAttacksCount[Them] = 0;
    ei.kingRing[Us] &= ~dblAttackByPawn;
    ei.mobility[Us] = 0;
}

// Scores all pieces of one type and, as a side effect, adds their attacks to the shared maps and
// counters. It writes only entries indexed by Us; of the enemy's it reads just what init_side()
// prepared.
template <Color Us, PieceType Pt>
Score eval_pieces(const Position& pos, EvalInfo& ei) {
    constexpr Color Them = Us ^ 1;
    constexpr Bitboard OutpostRanks = Us == WHITE
                                          ? rank_bb(RANK_4) | rank_bb(RANK_5) | rank_bb(RANK_6)
                                          : rank_bb(RANK_5) | rank_bb(RANK_4) | rank_bb(RANK_3);
    const std::uint8_t* pl = piece_list(pos, make_piece(Us, Pt));
    Bitboard occupied = pieces(pos);
    Square ksq = king_square(pos, Us);
    Score score = 0;

    for (int i = 0, n = piece_count(pos, make_piece(Us, Pt)); i < n; ++i) {
        Square s = pl[i];
        // Bishops see through queens, rooks through queens and their own rooks.
        Bitboard b = Pt == BISHOP ? attacks_bishop(s, occupied ^ pieces_p(pos, QUEEN))
                     : Pt == ROOK ? attacks_rook(s, occupied ^ pieces_p(pos, QUEEN)
                                                        ^ pieces_cp(pos, Us, ROOK))
                                  : attacks_of(Pt, s, occupied);
        // A piece shielding its king may only move along the line through both, so attacks off
        // that line are dropped before they reach the maps, mobility and king-attack counts.
        if (pos.st->kingBlockers[Us] & SquareBB[s])
            b &= LineBB[ksq][s];

        // This must come before b is merged into the OCCUPIED map. Otherwise every square of this
        // piece would overlap with itself and count as attacked twice.
        ei.attackedBy2[Us] |= ei.attackedBy[Us][OCCUPIED] & b;
        ei.attackedBy[Us][Pt] |= b;
        ei.attackedBy[Us][OCCUPIED] |= b;

        if (b & ei.kingRing[Them]) {
            ei.kingAttackersCount[Us]++;
            ei.kingAttackersWeight[Us] += KingAttackWeights[Pt];
            // Counts squares next to the enemy king's real square, while the test above uses the
            // ring, which may be centred on another square and lacks those doubly guarded by
            // pawns.
            ei.kingAttacksCount[Us] += popcount(b & ei.attackedBy[Them][KING]);
        } else if (Pt == ROOK && (FileBB[file_of(s)] & ei.kingRing[Them]))
            score += RookOnKingRing;
        else if (Pt == BISHOP && (attacks_bishop(s, pieces_p(pos, PAWN)) & ei.kingRing[Them]))
            score += BishopOnKingRing;

        // The square count can include x-ray squares behind queens or own rooks, since b was built
        // with those pieces lifted off the board.
        int mob = popcount(b & ei.mobilityArea[Us]);
        ei.mobility[Us] += MobilityBonus[Pt - KNIGHT][mob];

        if constexpr (Pt == KNIGHT || Pt == BISHOP) {
            Bitboard pawnsAll = pieces_p(pos, PAWN);
            // Outposts: squares no enemy pawn can ever attack, supported or shielded by a pawn.
            Bitboard outposts = OutpostRanks
                                & (ei.attackedBy[Us][PAWN] | shift_down_for(Us, pawnsAll))
                                & ~ei.pe->attackSpan[Them];
            // Enemy pieces other than pawns, king included. A knight on an outpost outside files c
            // to f that attacks none of them, with at most one on that half of the board, gets the
            // smaller UncontestedOutpost instead of the full bonus.
            Bitboard targets = pieces_c(pos, Them) & ~pawnsAll;

            if (Pt == KNIGHT && (outposts & SquareBB[s] & ~CenterFiles) && !(b & targets)
                && !more_than_one(targets & (SquareBB[s] & QueenSide ? QueenSide : KingSide)))
                score += UncontestedOutpost;
            else if (outposts & SquareBB[s])
                score += Pt == KNIGHT ? KnightOutpost : BishopOutpost;
            else if (Pt == KNIGHT && (outposts & b & ~pieces_c(pos, Us)))
                score += ReachableOutpost;

            // Pawns of either colour shield a minor piece that stands directly behind them, seen
            // from our side.
            if (shift_down_for(Us, pawnsAll) & SquareBB[s])
                score += MinorBehindPawn;

            // The penalty grows with the distance to our own king: a knight four steps away costs
            // S(32, 36).
            score -= (Pt == KNIGHT ? KnightKingProtector : BishopKingProtector) * distance(s, ksq);

            if constexpr (Pt == BISHOP) {
                Bitboard ourPawns = pieces_cp(pos, Us, PAWN);
                Bitboard blocked = ourPawns & shift_down_for(Us, occupied);
                int dark = (DarkSquares & SquareBB[s]) ? 1 : 0;
                // The pawns on the bishop's square colour are multiplied by our blocked pawns on
                // files c to f, plus one if no own pawn protects the bishop. Four such pawns, two
                // blocked and no protection give 4 * (2 + 1) = 12, or S(36, 84). A pawn-protected
                // bishop with no blocked centre pawns pays nothing.
                score -= BishopPawns * ei.pe->pawnsByColour[Us][dark]
                         * (popcount(blocked & CenterFiles)
                            + ((ei.attackedBy[Us][PAWN] & SquareBB[s]) ? 0 : 1));
                score -= BishopXRayPawns
                         * popcount(PseudoAttacks[BISHOP][s] & pieces_cp(pos, Them, PAWN));
                // Only pawns block here, so pieces in between do not matter. A bishop on b2 sees
                // d4 and e5 and earns the bonus, but a pawn on d4 hides e5 and leaves just one
                // centre square.
                if (more_than_one(attacks_bishop(s, pawnsAll) & Center))
                    score += LongDiagonalBishop;

                // A bishop shut in its corner by its own pawn (Chess960 starting squares).
                if (pos.chess960
                    && (s == relative_square(Us, SQ_A1) || s == relative_square(Us, SQ_H1))) {
                    // One diagonal step towards the centre: from a1 to b2, from h1 to g2, mirrored
                    // for Black. Our pawn there costs four times the base when the square in front
                    // of it is occupied, twice when another own pawn stands next on the diagonal,
                    // else once.
                    int d = pawn_push(Us) + (file_of(s) == FILE_A ? 1 : -1);
                    if (piece_on(pos, s + d) == make_piece(Us, PAWN))
                        score -= piece_on(pos, s + d + pawn_push(Us)) ? CorneredBishop * 4
                                 : piece_on(pos, s + 2 * d) == make_piece(Us, PAWN)
                                     ? CorneredBishop * 2
                                     : CorneredBishop;
                }
            }
        }

        if constexpr (Pt == ROOK) {
            Bitboard file = FileBB[file_of(s)];
            if (file & pieces_p(pos, QUEEN))
                score += RookOnQueenFile;
            if (!(file & pieces_cp(pos, Us, PAWN)))
                score += RookOnFile[(file & pieces_cp(pos, Them, PAWN)) ? 0 : 1];
            else if (mob <= TrappedRookMobility) {
                int kf = file_of(ksq);
                // True when the rook stands between the king and the nearer edge, or in the king's
                // own file for a king on files e to h. King f1 and rook h1 match, as do king c1
                // and rook a1.
                if ((kf < FILE_E) == (file_of(s) < kf)) {
                    int rights = Us == WHITE ? WHITE_OO | WHITE_OOO : BLACK_OO | BLACK_OOO;
                    // Doubled to S(110, 26) once this side has no castling right left, as castling
                    // can then no longer free the rook.
                    score -= TrappedRook * (1 + !(pos.st->castlingRights & rights));
                }
            }
        }

        if constexpr (Pt == QUEEN) {
            Bitboard pinners;
            // Holds when a single piece stands between our queen and an enemy rook or bishop aimed
            // at her, so that moving it would uncover an attack.
            if (slider_blockers(pos, pieces_cpp(pos, Them, ROOK, BISHOP), s, &pinners))
                score -= WeakQueen;
        }
    }
    return score;
}

// Scores the king's shelter and then subtracts a penalty from king danger, a sum of check, attack
// and defence terms. It needs the complete maps and mobility of both sides, so it runs after every
// eval_pieces() call.
template <Color Us>
Score eval_king(const Position& pos, EvalInfo& ei) {
    constexpr Color Them = Us ^ 1;
    constexpr Bitboard Camp = Us == WHITE ? AllSquares ^ rank_bb(RANK_6) ^ rank_bb(RANK_7)
                                                ^ rank_bb(RANK_8)
                                          : AllSquares ^ rank_bb(RANK_1) ^ rank_bb(RANK_2)
                                                ^ rank_bb(RANK_3);
    Square ksq = king_square(pos, Us);
    Score shelter = pawn_king_safety(ei.pe, pos, Us);
    Score score = shelter;
    int kingDanger = 0;
    Bitboard unsafeChecks = 0;

    // Squares the enemy attacks and we cover not at all, or once and only by king or queen.
    Bitboard weak = ei.attackedBy[Them][OCCUPIED] & ~ei.attackedBy2[Us]
                    & (~ei.attackedBy[Us][OCCUPIED] | ei.attackedBy[Us][KING]
                       | ei.attackedBy[Us][QUEEN]);
    // Squares from which the enemy can give check without simple loss: not held by its own piece,
    // and either not covered by us or weak and attacked twice by the enemy.
    Bitboard safe = ~pieces_c(pos, Them)
                    & (~ei.attackedBy[Us][OCCUPIED] | (weak & ei.attackedBy2[Them]));

    // Our queen is lifted off so that checks along lines she blocks are still found.
    Bitboard occ = pieces(pos) ^ pieces_cp(pos, Us, QUEEN);
    Bitboard b1 = attacks_rook(ksq, occ);
    Bitboard b2 = attacks_bishop(ksq, occ);

    Bitboard rookChecks = b1 & ei.attackedBy[Them][ROOK] & safe;
    // The bool picks the column: one safe rook check adds 1084, two or more add 1897 in total, not
    // per check. The unsafe squares are collected only when there is no safe check of that type.
    if (rookChecks)
        kingDanger += SafeCheck[ROOK][more_than_one(rookChecks)];
    else
        unsafeChecks |= b1 & ei.attackedBy[Them][ROOK];

    // Squares our queen covers are left out, and so are safe rook checks, so that one square is
    // not paid for twice. Bishop checks below skip the queen's squares in the same way.
    Bitboard queenChecks = (b1 | b2) & ei.attackedBy[Them][QUEEN] & safe
                           & ~ei.attackedBy[Us][QUEEN] & ~rookChecks;
    if (queenChecks)
        kingDanger += SafeCheck[QUEEN][more_than_one(queenChecks)];

    Bitboard bishopChecks = b2 & ei.attackedBy[Them][BISHOP] & safe & ~queenChecks;
    if (bishopChecks)
        kingDanger += SafeCheck[BISHOP][more_than_one(bishopChecks)];
    else
        unsafeChecks |= b2 & ei.attackedBy[Them][BISHOP];

    Bitboard knightChecks = PseudoAttacks[KNIGHT][ksq] & ei.attackedBy[Them][KNIGHT];
    if (knightChecks & safe)
        kingDanger += SafeCheck[KNIGHT][more_than_one(knightChecks & safe)];
    else
        unsafeChecks |= knightChecks;

    Bitboard flank = KingFlank[file_of(ksq)];
    Bitboard flankAttacked = ei.attackedBy[Them][OCCUPIED] & flank & Camp;
    // Flank squares the enemy attacks twice count twice. The total enters danger squared: 10 gives
    // 3 * 100 / 8 = 37 units.
    int kingFlankAttack = popcount(flankAttacked) + popcount(flankAttacked & ei.attackedBy2[Them]);
    int kingFlankDefense = popcount(ei.attackedBy[Us][OCCUPIED] & flank & Camp);

    kingDanger += ei.kingAttackersCount[Them] * ei.kingAttackersWeight[Them]
                  + KdAttackedZone * popcount(ei.kingRing[Us] & weak)
                  + KdUnsafeChecks * popcount(unsafeChecks)
                  + KdBlockers * popcount(pos.st->kingBlockers[Us])
                  + KdZoneAttacks * ei.kingAttacksCount[Them]
                  + KdFlankAttackMul * kingFlankAttack * kingFlankAttack / KdFlankAttackDiv
                  + score_mg(ei.mobility[Them] - ei.mobility[Us])
                  - KdNoQueen * !pieces_cp(pos, Them, QUEEN)
                  - KdKnightDefender * bool(ei.attackedBy[Us][KNIGHT] & ei.attackedBy[Us][KING])
                  - KdShelterMul * score_mg(shelter) / KdShelterDiv
                  - KdFlankDefense * kingFlankDefense
                  + KdOffset;

    // The threshold must be tested before squaring, because the square would turn a negative
    // danger into a penalty. A danger of 1000 costs S(244, 62), from 1000000 / 4096 and 1000 / 16.
    if (kingDanger > KdThreshold)
        score -= S(kingDanger * kingDanger / KingDangerMgDiv, kingDanger / KingDangerEgDiv);
    if (!(pieces_p(pos, PAWN) & flank))
        score -= PawnlessFlank;
    score -= FlankAttacks * kingFlankAttack;
    return score;
}

// Adds a rank bonus for each passed pawn and, from the fourth rank on, terms for king distance and
// for how free its path is. It depends on both sides' complete attack maps.
template <Color Us>
Score eval_passed(const Position& pos, const EvalInfo& ei) {
    constexpr Color Them = Us ^ 1;
    constexpr int Up = pawn_push(Us);
    Square ourKing = king_square(pos, Us);
    Square theirKing = king_square(pos, Them);
    Score score = 0;

    Bitboard b = ei.pe->passed[Us];
    Bitboard blockedPassers = b & shift_down_for(Us, pieces_cp(pos, Them, PAWN));
    if (blockedPassers) {
        // A blocked passer counts only with a neighbour able to push past the blocker.
        Bitboard helpers = shift_forward(Us, pieces_cp(pos, Us, PAWN)) & ~pieces_c(pos, Them)
                           & (~ei.attackedBy2[Them] | ei.attackedBy[Us][OCCUPIED]);
        // Helper squares are where our pawns land after one step, and shifting them sideways finds
        // the passers beside them. With a passer on e5 facing a pawn on e6, our pawn on d4 that
        // can step to d5 keeps the passer in the count.
        b &= ~blockedPassers | shift_left(helpers) | shift_right(helpers);
    }

    while (b) {
        Square s = pop_lsb(b);
        int r = relative_rank_of(Us, s);
        Score bonus = S(PassedRankMg[r], PassedRankEg[r]);

        if (r >= RANK_4) {
            int w = PasserRankWeight * r - PasserRankOffset;
            Square blockSq = s + Up;
            // Example for r = 4, where w = 7: their king five steps off gives 5 * 19 / 4 = 23 and
            // ours two steps off takes 4, so 19 * 7 = 133. If our king is one step from the next
            // square, the line below leaves 126.
            int eg = (std::min(distance(blockSq, theirKing), PasserKingCap) * PasserTheirKingMul
                          / PasserTheirKingDiv
                      - PasserOurKingMul * std::min(distance(blockSq, ourKing), PasserKingCap))
                     * w;
            // On the seventh rank the square beyond blockSq lies off the board, so this distance
            // is skipped.
            if (r != RANK_7)
                eg -= std::min(distance(blockSq + Up, ourKing), PasserKingCap) * w;
            bonus += S(0, eg);

            if (!piece_on(pos, blockSq)) {
                Bitboard squaresToQueen = ForwardFileBB[Us][s];
                Bitboard unsafeSquares = PassedPawnSpan[Us][s];
                Bitboard behind = ForwardFileBB[Them][s] & pieces_pp(pos, ROOK, QUEEN);
                // An enemy rook or queen on the file behind the pawn leaves the whole span marked
                // unsafe, since it bears on the path as the pawn advances. Otherwise only squares
                // the enemy attacks remain.
                if (!(pieces_c(pos, Them) & behind))
                    unsafeSquares &= ei.attackedBy[Them][OCCUPIED];
                int k = !unsafeSquares                        ? PasserPathFree
                        : !(unsafeSquares & squaresToQueen)    ? PasserQueeningSafe
                        : !(unsafeSquares & SquareBB[blockSq]) ? PasserBlockSafe
                                                               : 0;
                if ((pieces_c(pos, Us) & behind)
                    || (ei.attackedBy[Us][OCCUPIED] & SquareBB[blockSq]))
                    k += PasserSupported;
                // With r = 5, w is 12; a path with no unsafe square and our support give k = 35 +
                // 5 = 40, which adds S(480, 480).
                bonus += S(k * w, k * w);
            }
        }
        // The file entry is a deduction: pawns on files d and e lose the most, those on a and h
        // nothing.
        score += bonus - PassedFile[file_of(s)];
    }
    return score;
}

template <Color Us>
Score eval_threats(const Position& pos, const EvalInfo& ei) {
    constexpr Color Them = Us ^ 1;
    constexpr Bitboard TRank3BB = Us == WHITE ? rank_bb(RANK_3) : rank_bb(RANK_6);
    Bitboard occupied = pieces(pos);
    Score score = 0;

    Bitboard nonPawnEnemies = pieces_c(pos, Them) & ~pieces_p(pos, PAWN);
    // Guarded by a pawn, or attacked twice by them but not twice by us. The terms below treat such
    // squares as poor targets: only minor pieces score against pieces standing there.
    Bitboard stronglyProtected = ei.attackedBy[Them][PAWN]
                                 | (ei.attackedBy2[Them] & ~ei.attackedBy2[Us]);
    Bitboard defended = nonPawnEnemies & stronglyProtected;
    Bitboard weak = pieces_c(pos, Them) & ~stronglyProtected & ei.attackedBy[Us][OCCUPIED];

    if (defended | weak) {
        Bitboard b = (defended | weak) & (ei.attackedBy[Us][KNIGHT] | ei.attackedBy[Us][BISHOP]);
        while (b)
            score += ThreatByMinor[type_of(piece_on(pos, pop_lsb(b)))];
        b = weak & ei.attackedBy[Us][ROOK];
        while (b)
            score += ThreatByRook[type_of(piece_on(pos, pop_lsb(b)))];
        if (weak & ei.attackedBy[Us][KING])
            score += ThreatByKing;
        // Of the weak pieces, those with no defender at all count as hanging, as do non-pawns that
        // we attack twice.
        b = ~ei.attackedBy[Them][OCCUPIED] | (nonPawnEnemies & ei.attackedBy2[Us]);
        score += Hanging * popcount(weak & b);
        score += WeakQueenProtection * popcount(weak & ei.attackedBy[Them][QUEEN]);
    }

    Bitboard restricted = ei.attackedBy[Them][OCCUPIED] & ~stronglyProtected
                          & ei.attackedBy[Us][OCCUPIED];
    score += RestrictedPiece * popcount(restricted);

    // Squares where a pawn of ours is not simply lost: the enemy does not attack them, or we cover
    // them too.
    Bitboard safe = ~ei.attackedBy[Them][OCCUPIED] | ei.attackedBy[Us][OCCUPIED];
    Bitboard b = pawn_attacks_bb(Us, pieces_cp(pos, Us, PAWN) & safe) & nonPawnEnemies;
    score += ThreatBySafePawn * popcount(b);

    b = shift_forward(Us, pieces_cp(pos, Us, PAWN)) & ~occupied;
    // Pawns whose first step landed on their third rank may take a second one. The safety filter
    // follows only afterwards, so a double step may pass over an attacked square.
    b |= shift_forward(Us, b & TRank3BB) & ~occupied;
    b &= ~ei.attackedBy[Them][PAWN] & safe;
    b = pawn_attacks_bb(Us, b) & nonPawnEnemies;
    score += ThreatByPawnPush * popcount(b);

    if (piece_count(pos, make_piece(Them, QUEEN)) == 1) {
        // These threats against a lone queen count twice when we have no queen ourselves.
        int factor = pieces_cp(pos, Us, QUEEN) ? 1 : 2;
        Square q = piece_list(pos, make_piece(Them, QUEEN))[0];
        Bitboard safeQ = ei.mobilityArea[Us] & ~stronglyProtected & ~pieces_cp(pos, Us, PAWN);

        b = ei.attackedBy[Us][KNIGHT] & PseudoAttacks[KNIGHT][q];
        score += KnightOnQueen * popcount(b & safeQ) * factor;

        b = (ei.attackedBy[Us][BISHOP] & attacks_bishop(q, occupied))
            | (ei.attackedBy[Us][ROOK] & attacks_rook(q, occupied));
        // Sliders need a second attacker on the square, because the queen looks back along the
        // same line and could take an unsupported piece.
        score += SliderOnQueen * popcount(b & safeQ & ei.attackedBy2[Us]) * factor;
    }
    return score;
}

// Rewards room behind our pawns on files c to f, midgame only; the caller asks for it only when
// enough pieces are left to use the room.
template <Color Us>
Score eval_space(const Position& pos, const EvalInfo& ei) {
    constexpr Color Them = Us ^ 1;
    constexpr Bitboard SpaceMask =
        CenterFiles & (Us == WHITE ? rank_bb(RANK_2) | rank_bb(RANK_3) | rank_bb(RANK_4)
                                   : rank_bb(RANK_7) | rank_bb(RANK_6) | rank_bb(RANK_5));
    Bitboard ourPawns = pieces_cp(pos, Us, PAWN);
    Bitboard safe = SpaceMask & ~ourPawns & ~ei.attackedBy[Them][PAWN];

    Bitboard behind = ourPawns;
    behind |= shift_down_for(Us, behind);
    // The second shift moves the pawns and the rank behind them by two, so the set reaches three
    // ranks behind each pawn.
    behind |= shift_down_for(Us, shift_down_for(Us, behind));

    // Squares behind our pawns that no enemy piece attacks count a second time. With a bonus of
    // 12, 14 men and 3 blocked pawns the weight is 14 - 3 + 3 = 14, and the result is 12 * 196 /
    // 16 = 147.
    int bonus = popcount(safe) + popcount(behind & safe & ~ei.attackedBy[Them][OCCUPIED]);
    int weight = popcount(pieces_c(pos, Us)) - 3
                 + std::min(int(ei.pe->blockedPawns), SpaceBlockedCap);
    return S(bonus * weight * weight / 16, 0);
}

inline int sign_of(int v) { return (v > 0) - (v < 0); }

// Winnability correction of both halves, never changing their sign.
Score winnable(const Position& pos, const EvalInfo& ei, Score score) {
    Square wk = king_square(pos, WHITE), bk = king_square(pos, BLACK);
    Bitboard pawns = pieces_p(pos, PAWN);
    // Positive when the kings are further apart in files than in ranks; kings on g1 and g8 give 0
    // - 7 = -7.
    int outflanking = file_distance(wk, bk) - rank_distance(wk, bk);
    bool bothFlanks = (pawns & QueenSide) && (pawns & KingSide);
    bool almostUnwinnable = outflanking < 0 && !bothFlanks;
    bool infiltration = rank_of(wk) >= RANK_5 || rank_of(bk) <= RANK_4;

    int complexity = ComplexityPawns * popcount(pawns) + ComplexityPassers * ei.pe->passedTotal
                     + ComplexityOutflanking * outflanking + ComplexityBothFlanks * bothFlanks
                     + ComplexityInfiltration * infiltration
                     + ComplexityPawnEnding * (non_pawn_material(pos) == 0)
                     - ComplexityUnwinnable * almostUnwinnable;

    int mg = score_mg(score), eg = score_eg(score);
    // The midgame half can only shrink towards zero, while the endgame half can also grow when
    // complexity exceeds its offset. With complexity 54 the endgame moves by -56: 100 becomes 44,
    // while 40 stops at 0 instead of changing sign.
    mg += sign_of(mg) * std::clamp(complexity - ComplexityOffsetMg, -std::abs(mg), 0);
    eg += sign_of(eg) * std::max(complexity - ComplexityOffsetEg, -std::abs(eg));
    return S(mg, eg);
}

// Picks the factor, out of 64, for the endgame half. The material entry's function is asked first,
// then the entry's stored factor; only if the outcome is the normal 64 do the generic rules below
// apply. An endgame score of zero takes Black as the strong side, which does not matter as the
// factor then multiplies zero.
int scale_factor(const Position& pos, const EvalInfo& ei, int eg) {
    Color strongSide = eg > 0 ? WHITE : BLACK;
    Color weakSide = strongSide ^ 1;
    int sf = SCALE_FACTOR_NONE;
    if (int id = ei.me->scaleId[strongSide])
        sf = endgame_funcs[id](pos, strongSide);
    if (sf == SCALE_FACTOR_NONE)
        sf = ei.me->scaleFactor[strongSide];
    if (sf != SCALE_FACTOR_NORMAL)
        return sf;

    int strongPawnCount = piece_count(pos, make_piece(strongSide, PAWN));
    Bitboard strongPawns = pieces_cp(pos, strongSide, PAWN);
    if (opposite_bishops(pos)) {
        // With bishops as the only pieces left, two passed pawns of the strong side give 18 + 2 *
        // 4 = 26. With other pieces present the strong side's men are counted instead, king and
        // pawns included.
        if (non_pawn_material(pos, WHITE) == BishopValueMg
            && non_pawn_material(pos, BLACK) == BishopValueMg)
            return ScaleOppBishopsBase
                   + ScaleOppBishopsPasser * popcount(ei.pe->passed[strongSide]);
        return ScaleOppBishopsPiecesBase
               + ScaleOppBishopsPiece * popcount(pieces_c(pos, strongSide));
    }
    // Rook against rook with at most one extra pawn, all strong pawns on one wing and the
    // defending king next to a pawn of its own. The inequality also fails when the strong side has
    // no pawns.
    if (non_pawn_material(pos, WHITE) == RookValueMg && non_pawn_material(pos, BLACK) == RookValueMg
        && strongPawnCount - piece_count(pos, make_piece(weakSide, PAWN)) <= 1
        && bool(KingSide & strongPawns) != bool(QueenSide & strongPawns)
        && (PseudoAttacks[KING][king_square(pos, weakSide)] & pieces_cp(pos, weakSide, PAWN)))
        return ScaleRookOneWing;
    if (piece_count(pos, W_QUEEN) + piece_count(pos, B_QUEEN) == 1) {
        Color other = piece_count(pos, W_QUEEN) ? BLACK : WHITE;
        return ScaleLoneQueenBase
               + ScaleLoneQueenMinor * popcount(pieces_cpp(pos, other, KNIGHT, BISHOP));
    }
    // One pawn gives 43, and four or more reach the full 64.
    return std::min(ScalePawnsBase + ScalePawn * strongPawnCount, int(SCALE_FACTOR_NORMAL));
}

}  // namespace

// Returns the classical value for the side to move. A given trace is filled only on the path
// through the final blend; when a specialised endgame function answers, its result is returned
// directly and the trace stays untouched.
Value evaluate_classical(const Position& pos, EvalTrace* trace) {
    // The members start out indeterminate. Only me and pe are set before the first lazy exit, and
    // winnable() and scale_factor() read nothing else, which is what lets them run after it; a new
    // use of the attack maps there would break this.
    EvalInfo ei;

    // Step 1. Material; a specialised endgame function takes over completely.
    ei.me = material_probe(pos);
    if (ei.me->evalId)
        return endgame_funcs[ei.me->evalId](pos, ei.me->evalStrongSide);

    // Step 2. Pawn structure.
    ei.pe = pawn_probe(pos);

    // Step 3. Material, placement, contempt, pawns and imbalance.
    Score score = pos.st->psqScore + pos.contempt + ei.pe->score
                  + S(ei.me->imbalance, ei.me->imbalance);
    int npm = non_pawn_material(pos);

    Score terms[TERM_COUNT][2] = {};
    // Records a term for the trace and adds its White-minus-Black difference. The two arguments
    // may be evaluated in either order, so the helper called for one colour must not rely on what
    // the call for the other colour writes.
    auto add = [&](int term, Score w, Score b) {
        terms[term][WHITE] = w;
        terms[term][BLACK] = b;
        score += w - b;
    };
    auto lazy = [&](int threshold) {
        // Compares the mean of both halves with the margin, which widens with the pieces on the
        // board: with npm 6400 the first margin is 1400 + 100 = 1500.
        return std::abs(score_mg(score) + score_eg(score)) / 2 > threshold + npm / 64;
    };

    // Step 4. First lazy exit: the remaining terms cannot bring the score back.
    int lazyExit = 1;
    if (!lazy(LazyThreshold1)) {
        // Step 5. Attack maps, mobility areas and king zones.
        init_side<WHITE>(pos, ei);
        init_side<BLACK>(pos, ei);

        // Step 6. Pieces, all knights before bishops, bishops before rooks, rooks before queens.
        add(TERM_KNIGHTS, eval_pieces<WHITE, KNIGHT>(pos, ei), eval_pieces<BLACK, KNIGHT>(pos, ei));
        add(TERM_BISHOPS, eval_pieces<WHITE, BISHOP>(pos, ei), eval_pieces<BLACK, BISHOP>(pos, ei));
        add(TERM_ROOKS, eval_pieces<WHITE, ROOK>(pos, ei), eval_pieces<BLACK, ROOK>(pos, ei));
        add(TERM_QUEENS, eval_pieces<WHITE, QUEEN>(pos, ei), eval_pieces<BLACK, QUEEN>(pos, ei));

        // Step 7. Mobility.
        add(TERM_MOBILITY, ei.mobility[WHITE], ei.mobility[BLACK]);

        // Steps 8 and 9. King danger and passed pawns.
        add(TERM_KING, eval_king<WHITE>(pos, ei), eval_king<BLACK>(pos, ei));
        add(TERM_PASSED, eval_passed<WHITE>(pos, ei), eval_passed<BLACK>(pos, ei));

        // Step 10. Second lazy exit, then steps 11 and 12: threats and space.
        lazyExit = 2;
        if (!lazy(LazyThreshold2)) {
            lazyExit = 0;
            add(TERM_THREATS, eval_threats<WHITE>(pos, ei), eval_threats<BLACK>(pos, ei));
            // Without the space term its trace entries keep their initial zeros, although lazyExit
            // is 0.
            if (npm >= SpaceThreshold)
                add(TERM_SPACE, eval_space<WHITE>(pos, ei), eval_space<BLACK>(pos, ei));
        }
    }
    Score beforeWinnable = score;

    // Step 13. Winnability, drawish material scaling and the blend by game phase.
    score = winnable(pos, ei, score);
    int mg = score_mg(score), eg = score_eg(score);
    int sf = scale_factor(pos, ei, eg);
    int ph = ei.me->phase;
    // The net division is by 128, but dividing first cuts the value towards zero to a multiple of
    // 16: a sum of 10000 gives 4 * 16 = 64 and -10000 gives -64.
    Value v = (mg * ph + (eg * (PHASE_MIDGAME - ph) * sf) / SCALE_FACTOR_NORMAL) / BlendDivisor
              * BlendGrain;

    if (trace) {
        for (int t = 0; t < TERM_COUNT; ++t)
            for (Color c : {WHITE, BLACK})
                trace->terms[t][c] = terms[t][c];
        trace->lazyExit = lazyExit;
        trace->beforeWinnable = beforeWinnable;
        trace->scaleFactor = sf;
    }
    // Everything above is from White's view and is flipped only here; Tempo comes after the flip
    // so that it always favours the side to move.
    return (side_to_move(pos) == WHITE ? v : -v) + Tempo;
}

// Entry point that returns the final value for the side to move. In hybrid mode the choice also
// depends on the node counter, so the same position can get different values at different moments
// of a search.
Value evaluate(const Position& pos) {
    const int npm = non_pawn_material(pos);
    const int r50cap = HybridRule50Base + pos.st->halfmoveClock;
    // 64-bit until the final clamp: a network of random weights can give any 32-bit output.
    std::int64_t v;
    if (useNNUE == EVAL_PURE)
        v = std::int64_t(nnue_evaluate(pos)) * PureScaleMul / PureScaleDiv + Tempo;
    else if (useNNUE == EVAL_CLASSICAL)
        v = evaluate_classical(pos);
    else {
        // The network serves balanced positions; a clear material imbalance is left to the
        // classical evaluation unless its verdict turns out close. One node in eight (by the
        // node counter) samples the classical evaluation instead.
        const int imbalance = std::abs(score_eg(pos.st->psqScore));
        // With npm 6400 and the counter at 0 the limit is (100 + 550) * 16 = 10400, so the
        // imbalance must exceed 650. At 16 plies r50cap is 32 and the bar doubles to 1300.
        const int limit = (npm / HybridMarginNpmDiv + HybridMargin) * r50cap;
        // The mask tests bits 0, 1 and 3, so the counter modulo 16 must be 0 or 4. A relaxed load
        // is enough because the value only serves as a sample and orders no other memory.
        const bool sample
            = (pos.nodes.load(std::memory_order_relaxed) & HybridSampleMask) == 0;
        // A lambda, so the network runs only on the branches that need it. With npm 6400 a raw
        // score of 100 becomes 100 * 1224 / 1024 = 119 before Tempo.
        auto network = [&] {
            return std::int64_t(nnue_evaluate(pos)) * (npm / HybridNetworkNpmDiv + HybridScaleBase)
                       / HybridScaleBase
                   + Tempo;
        };
        if (imbalance * HybridRule50Base > limit) {
            v = evaluate_classical(pos);
            // The classical result is replaced when it is close: below 150 with the counter at 0,
            // below 300 at 16 plies. With opposite bishops the wider limit applies, but only on
            // sampled nodes.
            if (std::abs(v) * HybridRule50Base < HybridCloseMargin * r50cap)
                v = network();
            else if (opposite_bishops(pos) && std::abs(v) * HybridRule50Base < limit && sample)
                v = network();
        } else if (imbalance >= HybridClassicalFloor && sample)
            v = evaluate_classical(pos);
        else
            v = network();
    }
    // Past a hundred plies (possible from FEN) the damping stays at zero instead of turning
    // the sign of the evaluation.
    int r50 = std::min(int(pos.st->halfmoveClock), Rule50Plies);
    // The value fades linearly to zero: 200 with 25 plies on the counter becomes 75 * 200 / 100 =
    // 150. Tempo is already included and fades too.
    v = (Rule50Plies - r50) * v / Rule50Plies;
    // The clamp comes before narrowing to Value, so that an extreme network output cannot overflow
    // it.
    return Value(std::clamp<std::int64_t>(v, -EVAL_LIMIT, EVAL_LIMIT));
}
