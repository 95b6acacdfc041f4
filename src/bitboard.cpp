/*
 * Fills the tables that turn board geometry into look-ups: square sets, distances, step attacks,
 * slider attacks and the lines through two squares. bitboards_init builds them in order of need.
 * Square sets and distances come first, because step attacks and rays use the distances to notice
 * a step that wraps round the board edge. sliding_attack then walks the rays for each relevant
 * occupancy, and magics_init stores the results in AttacksTable under the same index that
 * attacks_rook and attacks_bishop compute. The line tables come last, since they are built through
 * those look-ups.
 */
#include "bitboard.h"

#include <cstdlib>
#include <initializer_list>

std::uint8_t PopCnt16[1 << 16];
// The larger of the file and rank differences, so a1 to h3 gives 7. Entries for a square and
// itself are skipped by the fill and stay 0.
std::uint8_t SquareDistance[64][64];

Bitboard SquareBB[64];
Bitboard FileBB[8];
Bitboard RankBB[8];
Bitboard ForwardRanksBB[2][8];
Bitboard ForwardFileBB[2][64];
Bitboard PawnAttackSpan[2][64];
// The squares ahead of a pawn on its own and the neighbouring files; an enemy pawn in this set can
// block or capture it on its way.
Bitboard PassedPawnSpan[2][64];
// Squares at exactly the given distance. Entry 0 stays empty, because the square itself is never
// added.
Bitboard DistanceRingBB[64][8];
Bitboard PawnAttacks[2][64];
// Empty-board attacks by piece type. The PAWN row stays zero, since pawn attacks depend on colour
// and are kept in PawnAttacks.
Bitboard PseudoAttacks[8][64];
// The whole line through two squares from edge to edge, both included; zero when they share no
// rank, file or diagonal, which is what makes aligned() false.
Bitboard LineBB[64][64];
// Only the squares strictly between two aligned squares, so zero for neighbours and for unaligned
// pairs.
Bitboard BetweenBB[64][64];

Bitboard RookMasks[64];
Bitboard BishopMasks[64];
std::uint64_t RookMagics[64];
std::uint64_t BishopMagics[64];
Bitboard* RookAttacks[64];
Bitboard* BishopAttacks[64];
// Rooks and bishops share this table. Separate rook tables of 4096 entries would need 64 * 4096 =
// 262144, so the sub-tables have to overlap. Multipliers and offsets therefore belong together:
// changing one can overwrite entries of another square.
Bitboard AttacksTable[AttacksTableSize];

namespace {

struct MagicInit {
    std::uint64_t magic;
    std::uint32_t offset;
};

struct MagicRow {
    std::uint64_t rookMagic;
    std::uint32_t rookOffset;
    std::uint64_t bishopMagic;
    std::uint32_t bishopOffset;
};

// Fixed magic multipliers and sub-table offsets into AttacksTable, by square.
constexpr MagicRow MagicData[64] = {
    {0x00280077FFEBFFFEULL, 26304, 0x007FBFBFBFBFBFFFULL, 5378},  // a1
    {0x2004010201097FFFULL, 35520, 0x0000A060401007FCULL, 4093},  // b1
    {0x0010020010053FFFULL, 38592, 0x0001004008020000ULL, 4314},  // c1
    {0x0040040008004002ULL, 8026, 0x0000806004000000ULL, 6587},  // d1
    {0x7FD00441FFFFD003ULL, 22196, 0x0000100400000000ULL, 6491},  // e1
    {0x4020008887DFFFFEULL, 80870, 0x000021C100B20000ULL, 6330},  // f1
    {0x004000888847FFFFULL, 76747, 0x0000040041008000ULL, 5609},  // g1
    {0x006800FBFF75FFFDULL, 30400, 0x00000FB0203FFF80ULL, 22236},  // h1
    {0x000028010113FFFFULL, 11115, 0x0000040100401004ULL, 6106},  // a2
    {0x0020040201FCFFFFULL, 18205, 0x0000020080200802ULL, 5625},  // b2
    {0x007FE80042FFFFE8ULL, 53577, 0x0000004010202000ULL, 16785},  // c2
    {0x00001800217FFFE8ULL, 62724, 0x0000008060040000ULL, 16817},  // d2
    {0x00001800073FFFE8ULL, 34282, 0x0000004402000000ULL, 6842},  // e2
    {0x00001800E05FFFE8ULL, 29196, 0x0000000801008000ULL, 7003},  // f2
    {0x00001800602FFFE8ULL, 23806, 0x000007EFE0BFFF80ULL, 4197},  // g2
    {0x000030002FFFFFA0ULL, 49481, 0x0000000820820020ULL, 7356},  // h2
    {0x00300018010BFFFFULL, 2410, 0x0000400080808080ULL, 4602},  // a3
    {0x0003000C0085FFFBULL, 36498, 0x00021F0100400808ULL, 4538},  // b3
    {0x0004000802010008ULL, 24478, 0x00018000C06F3FFFULL, 29531},  // c3
    {0x0004002020020004ULL, 10074, 0x0000258200801000ULL, 45393},  // d3
    {0x0001002002002001ULL, 79315, 0x0000240080840000ULL, 12420},  // e3
    {0x0001001000801040ULL, 51779, 0x000018000C03FFF8ULL, 15763},  // f3
    {0x0000004040008001ULL, 13586, 0x00000A5840208020ULL, 5050},  // g3
    {0x0000006800CDFFF4ULL, 19323, 0x0000020008208020ULL, 4346},  // h3
    {0x0040200010080010ULL, 70612, 0x0000804000810100ULL, 6074},  // a4
    {0x0000080010040010ULL, 83652, 0x0001011900802008ULL, 7866},  // b4
    {0x0004010008020008ULL, 63110, 0x0000804000810100ULL, 32139},  // c4
    {0x0000040020200200ULL, 34496, 0x000100403C0403FFULL, 57673},  // d4
    {0x0002008010100100ULL, 84966, 0x00078402A8802000ULL, 55365},  // e4
    {0x0000008020010020ULL, 54341, 0x0000101000804400ULL, 15818},  // f4
    {0x0000008020200040ULL, 60421, 0x0000080800104100ULL, 5562},  // g4
    {0x0000820020004020ULL, 86402, 0x00004004C0082008ULL, 6390},  // h4
    {0x00FFFD1800300030ULL, 50245, 0x0001010120008020ULL, 7930},  // a5
    {0x007FFF7FBFD40020ULL, 76622, 0x000080809A004010ULL, 13329},  // b5
    {0x003FFFBD00180018ULL, 84676, 0x0007FEFE08810010ULL, 7170},  // c5
    {0x001FFFDE80180018ULL, 78757, 0x0003FF0F833FC080ULL, 27267},  // d5
    {0x000FFFE0BFE80018ULL, 37346, 0x007FE08019003042ULL, 53787},  // e5
    {0x0001000080202001ULL, 370, 0x003FFFEFEA003000ULL, 5097},  // f5
    {0x0003FFFBFF980180ULL, 42182, 0x0000101010002080ULL, 6643},  // g5
    {0x0001FFFDFF9000E0ULL, 45385, 0x0000802005080804ULL, 6138},  // h5
    {0x00FFFEFEEBFFD800ULL, 61659, 0x0000808080A80040ULL, 7418},  // a6
    {0x007FFFF7FFC01400ULL, 12790, 0x0000104100200040ULL, 7898},  // b6
    {0x003FFFBFE4FFE800ULL, 16762, 0x0003FFDF7F833FC0ULL, 42012},  // c6
    {0x001FFFF01FC03000ULL, 0, 0x0000008840450020ULL, 57350},  // d6
    {0x000FFFE7F8BFE800ULL, 38380, 0x00007FFC80180030ULL, 22813},  // e6
    {0x0007FFDFDF3FF808ULL, 11098, 0x007FFFDD80140028ULL, 56693},  // f6
    {0x0003FFF85FFFA804ULL, 21803, 0x00020080200A0004ULL, 5818},  // g6
    {0x0001FFFD75FFA802ULL, 39189, 0x0000101010100020ULL, 7098},  // h6
    {0x00FFFFD7FFEBFFD8ULL, 58628, 0x0007FFDFC1805000ULL, 4451},  // a7
    {0x007FFF75FF7FBFD8ULL, 44116, 0x0003FFEFE0C02200ULL, 4709},  // b7
    {0x003FFF863FBF7FD8ULL, 78357, 0x0000000820806000ULL, 4794},  // c7
    {0x001FFFBFDFD7FFD8ULL, 44481, 0x0000000008403000ULL, 13364},  // d7
    {0x000FFFF810280028ULL, 64134, 0x0000000100202000ULL, 4570},  // e7
    {0x0007FFD7F7FEFFD8ULL, 41759, 0x0000004040802000ULL, 4282},  // f7
    {0x0003FFFC0C480048ULL, 1394, 0x0004010040100400ULL, 14964},  // g7
    {0x0001FFFFAFD7FFD8ULL, 40910, 0x00006020601803F4ULL, 4026},  // h7
    {0x00FFFFE4FFDFA3BAULL, 66516, 0x0003FFDFDFC28048ULL, 4826},  // a8
    {0x007FFFEF7FF3D3DAULL, 3897, 0x0000000820820020ULL, 7354},  // b8
    {0x003FFFBFDFEFF7FAULL, 3930, 0x0000000008208060ULL, 4848},  // c8
    {0x001FFFEFF7FBFC22ULL, 72934, 0x0000000000808020ULL, 15946},  // d8
    {0x0000020408001001ULL, 72662, 0x0000000001002020ULL, 14932},  // e8
    {0x0007FFFEFFFF77FDULL, 56325, 0x0000000401002008ULL, 16588},  // f8
    {0x0003FFFFBF7DFEECULL, 66501, 0x0000004040404040ULL, 6905},  // g8
    {0x0001FFFF9DFFA333ULL, 14826, 0x007FFF9FDF7FF813ULL, 16076},  // h8
};

constexpr int RookDirs[4] = {8, 1, -8, -1};
constexpr int BishopDirs[4] = {9, -7, -9, 7};

// The squares from s onwards in direction step, s itself excluded, by step and square.
Bitboard Rays[19][64];  // step + 9

// Steps run from -9 to 9, so adding 9 gives rows 0 to 18; only the eight slider directions are
// filled.
Bitboard& ray(int step, Square s) { return Rays[step + 9][s]; }

// Reads SquareDistance and SquareBB, so both must be complete before this runs.
void rays_init() {
    for (int step : {8, 1, -8, -1, 9, -7, -9, 7})
        for (Square s = 0; s < 64; ++s) {
            Bitboard r = 0;
            // Comparing each square with the one before it stops the ray at the edge: from h1 (7)
            // step 1 gives a2 (8), at distance 7 instead of 1.
            Square prev = s;
            for (Square t = s + step; t >= 0 && t <= 63 && SquareDistance[t][prev] == 1;
                 prev = t, t += step)
                r |= SquareBB[t];
            ray(step, s) = r;
        }
}

// Along each ray up to and including the first occupied square: the nearest blocker is the
// lowest square of a rising ray and the highest of a falling one.
Bitboard sliding_attack(const int dirs[4], Square s, Bitboard occupied) {
    Bitboard attack = 0;
    for (int i = 0; i < 4; ++i) {
        Bitboard r = ray(dirs[i], s), blockers = r & occupied;
        // The blocker's own ray in the same direction is exactly the part to cut off, so XOR
        // removes it. From a1 upwards with a blocker on a3, a2-a8 loses a4-a8 and leaves a2 and
        // a3. An empty ray is skipped because lsb and msb need a non-empty set.
        if (blockers)
            r ^= ray(dirs[i], dirs[i] > 0 ? lsb(blockers) : msb(blockers));
        attack |= r;
    }
    return attack;
}

void magics_init(const int dirs[4], bool rook) {
    for (Square s = 0; s < 64; ++s) {
        const MagicRow& row = MagicData[s];
        Bitboard* table = &AttacksTable[rook ? row.rookOffset : row.bishopOffset];
        std::uint64_t magic = rook ? row.rookMagic : row.bishopMagic;
        // Keeps the top 12 bits of the product for rooks and 9 for bishops. The shifts must match
        // those in attacks_rook and attacks_bishop.
        int shift = rook ? 52 : 55;
        // A ray ends at the board edge whether or not that square is occupied, so edge squares are
        // left out of the mask. The slider's own rank and file are kept, as it moves along them: a
        // rook on a1 gets a2-a7 and b1-g1, 12 squares for 12 index bits.
        Bitboard edges = ((Rank1BB | Rank8BB) & ~RankBB[rank_of(s)])
                         | ((FileABB | FileHBB) & ~FileBB[file_of(s)]);
        Bitboard mask = sliding_attack(dirs, s, 0) & ~edges;
        if (rook) {
            RookAttacks[s] = table;
            RookMagics[s] = magic;
            RookMasks[s] = mask;
        } else {
            BishopAttacks[s] = table;
            BishopMagics[s] = magic;
            BishopMasks[s] = mask;
        }
        Bitboard b = 0;
        // Visits every subset of mask, starting with the empty one. Subtracting mask and masking
        // again steps to the next subset: for mask 101 the order is 000, 001, 100, 101, and then 0
        // ends the loop. The test stands at the end because the first subset is itself 0.
        do {
            table[(b * magic) >> shift] = sliding_attack(dirs, s, b);
            b = (b - mask) & mask;
        } while (b);
    }
}

}  // namespace

// The order of the blocks matters, as later ones read the tables of earlier ones. The tables
// filled with OR also count on the zero initialisation of globals.
void bitboards_init() {
    // Each count from the count without the lowest bit: no library call on any target.
    PopCnt16[0] = 0;
    for (unsigned i = 1; i < (1u << 16); ++i)
        PopCnt16[i] = std::uint8_t(PopCnt16[i >> 1] + (i & 1));

    for (Square s = 0; s < 64; ++s)
        SquareBB[s] = Bitboard(1) << s;

    for (int f = 0; f < 8; ++f)
        FileBB[f] = FileABB << f;
    for (int r = 0; r < 8; ++r)
        RankBB[r] = Rank1BB << (8 * r);

    for (int r = 0; r < 8; ++r) {
        // Ranks below r are ahead for black; white gets what remains without r itself. On the last
        // rank of either colour the set is empty.
        Bitboard below = 0;
        for (int k = 0; k < r; ++k)
            below |= RankBB[k];
        ForwardRanksBB[BLACK][r] = below;
        ForwardRanksBB[WHITE][r] = ~(below | RankBB[r]);
    }

    for (Color c = WHITE; c <= BLACK; ++c)
        for (Square s = 0; s < 64; ++s) {
            Bitboard fwd = ForwardRanksBB[c][rank_of(s)];
            ForwardFileBB[c][s] = fwd & FileBB[file_of(s)];
            PawnAttackSpan[c][s] = fwd & adjacent_files_bb(file_of(s));
            PassedPawnSpan[c][s] = fwd & (adjacent_files_bb(file_of(s)) | FileBB[file_of(s)]);
        }

    for (Square s1 = 0; s1 < 64; ++s1)
        for (Square s2 = 0; s2 < 64; ++s2)
            if (s1 != s2) {
                int fd = std::abs(file_of(s1) - file_of(s2));
                int rd = std::abs(rank_of(s1) - rank_of(s2));
                int d = fd > rd ? fd : rd;
                SquareDistance[s1][s2] = std::uint8_t(d);
                DistanceRingBB[s1][d] |= SquareBB[s2];
            }

    constexpr int PawnSteps[] = {7, 9};
    // Only the rising half of the knight and king steps is listed. The white pass adds them and
    // the black pass subtracts them into the same rows, so both passes are needed for complete
    // attacks.
    constexpr int KnightSteps[] = {6, 10, 15, 17};
    constexpr int KingSteps[] = {1, 7, 8, 9};
    for (Color c = WHITE; c <= BLACK; ++c)
        for (Square s = 0; s < 64; ++s) {
            auto add = [&](Bitboard& target, const int* steps, int n) {
                for (int i = 0; i < n; ++i) {
                    Square t = c == WHITE ? s + steps[i] : s - steps[i];
                    // No real pawn, knight or king step covers a distance above 2, so a larger one
                    // means the step wrapped: h1 (7) plus 10 is b3 (17), at distance 6.
                    if (t >= 0 && t <= 63 && SquareDistance[s][t] < 3)
                        target |= SquareBB[t];
                }
            };
            add(PawnAttacks[c][s], PawnSteps, 2);
            add(PseudoAttacks[KNIGHT][s], KnightSteps, 4);
            add(PseudoAttacks[KING][s], KingSteps, 4);
        }

    // The rays must exist before the magic tables, and those before any call of attacks_bishop or
    // attacks_rook below.
    rays_init();
    magics_init(RookDirs, true);
    magics_init(BishopDirs, false);

    for (Square s = 0; s < 64; ++s) {
        PseudoAttacks[BISHOP][s] = attacks_bishop(s, 0);
        PseudoAttacks[ROOK][s] = attacks_rook(s, 0);
        PseudoAttacks[QUEEN][s] = PseudoAttacks[BISHOP][s] | PseudoAttacks[ROOK][s];
    }
    // Lines need the empty-board attacks of both ends.
    for (Square s1 = 0; s1 < 64; ++s1) {
        for (PieceType pt : {BISHOP, ROOK})
            for (Square s2 = 0; s2 < 64; ++s2)
                if (PseudoAttacks[pt][s1] & SquareBB[s2]) {
                    // Two aligned squares have only their common line in both empty-board attacks,
                    // because their crossing lines are parallel. Neither square attacks itself, so
                    // both ends are added by hand.
                    LineBB[s1][s2] = (PseudoAttacks[pt][s1] & PseudoAttacks[pt][s2])
                                     | SquareBB[s1] | SquareBB[s2];
                    // With each end as the other's blocker, both attacks stop there and share only
                    // the squares between: b2 and d4 leave c3.
                    BetweenBB[s1][s2] = attacks_of(pt, s1, SquareBB[s2])
                                        & attacks_of(pt, s2, SquareBB[s1]);
                }
    }
}
