/*
 * Tests the bitboard layer: geometry tables, slider attacks, bit primitives and the random
 * generator. Tables are compared with hand-written square sets, while attacks and primitives are
 * compared with slow loops that are simple enough to check by eye. Each test that reads the tables
 * calls tables_init itself, so it can also run alone. The random cases come from fixed seeds, so a
 * failure repeats on the next run.
 */
#include "bitboard.h"

#include <gtest/gtest.h>

#include <vector>

#include "misc.h"
#include "test_util.h"

namespace {

Bitboard bb(std::initializer_list<Square> squares) {
    Bitboard b = 0;
    for (Square s : squares)
        b |= Bitboard(1) << s;
    return b;
}

}  // namespace

TEST(Bitboard, GeometryTables) {
    tables_init();
    EXPECT_EQ(PopCnt16[0xFFFF], 16);
    EXPECT_EQ(popcount(AllSquares), 64);
    EXPECT_EQ(SquareDistance[SQ_A1][SQ_H8], 7);
    // Distance counts king moves, the larger of the file and rank differences: here max(1, 2) = 2.
    EXPECT_EQ(SquareDistance[SQ_A1][SQ_B3], 2);
    EXPECT_EQ(SquareDistance[SQ_E4][SQ_E4], 0);
    EXPECT_EQ(DistanceRingBB[SQ_A1][1], bb({SQ_A2, SQ_B1, SQ_B2}));
    // Ring 0 is empty; it does not hold the square itself.
    for (Square s = 0; s < 64; ++s)
        EXPECT_EQ(DistanceRingBB[s][0], 0u);
    // A pawn on the a-file attacks one square only; an attack wrapping round to the h-file would
    // show up here.
    EXPECT_EQ(PawnAttacks[WHITE][SQ_A2], bb({SQ_B3}));
    EXPECT_EQ(PawnAttacks[WHITE][SQ_H8], 0u);
    EXPECT_EQ(PawnAttacks[BLACK][SQ_A1], 0u);
    EXPECT_EQ(PseudoAttacks[KNIGHT][SQ_A1], bb({SQ_B3, SQ_C2}));
    EXPECT_EQ(PseudoAttacks[KING][SQ_H1], bb({SQ_G1, SQ_G2, SQ_H2}));
    EXPECT_EQ(ForwardFileBB[WHITE][SQ_E4], bb({SQ_E5, SQ_E6, SQ_E7, SQ_E8}));
    EXPECT_EQ(PassedPawnSpan[BLACK][SQ_E4],
              bb({SQ_D1, SQ_D2, SQ_D3, SQ_E1, SQ_E2, SQ_E3, SQ_F1, SQ_F2, SQ_F3}));
}

TEST(Bitboard, LinesAndBetween) {
    tables_init();
    // The squares between exclude both ends, so neighbouring squares give an empty set, just as
    // squares that share no line do.
    EXPECT_EQ(BetweenBB[SQ_A1][SQ_H8], bb({SQ_B2, SQ_C3, SQ_D4, SQ_E5, SQ_F6, SQ_G7}));
    EXPECT_EQ(BetweenBB[SQ_A1][SQ_B3], 0u);
    EXPECT_EQ(BetweenBB[SQ_A1][SQ_A2], 0u);
    // A line runs on to both edges of the board, beyond the two squares that define it.
    EXPECT_EQ(LineBB[SQ_C3][SQ_E5], bb({SQ_A1, SQ_B2, SQ_C3, SQ_D4, SQ_E5, SQ_F6, SQ_G7, SQ_H8}));
    EXPECT_EQ(LineBB[SQ_A1][SQ_B3], 0u);
    // Every line is symmetric and contains both ends; lines exist on all ranks and files.
    for (Square a = 0; a < 64; ++a)
        for (Square b = 0; b < 64; ++b) {
            EXPECT_EQ(LineBB[a][b], LineBB[b][a]);
            EXPECT_EQ(BetweenBB[a][b], BetweenBB[b][a]);
            if (LineBB[a][b]) {
                // For a == b the mask has a single bit and the count could never be 2, so this
                // also requires LineBB[a][a] to be empty.
                EXPECT_EQ(popcount(LineBB[a][b] & (SquareBB[a] | SquareBB[b])), 2);
            }
        }
}

// Magic look-ups agree with a plain ray walk for random occupancies.
TEST(Bitboard, SliderAttacksMatchRayWalk) {
    tables_init();
    // The first occupied square on each ray belongs to the attack set, whichever colour stands
    // there, as a4 and d1 do here.
    EXPECT_EQ(attacks_rook(SQ_A1, bb({SQ_A4, SQ_D1})),
              bb({SQ_A2, SQ_A3, SQ_A4, SQ_B1, SQ_C1, SQ_D1}));
    EXPECT_EQ(popcount(attacks_bishop(SQ_D4, 0)), 13);
    auto walk = [](Square s, Bitboard occ, const int (*dirs)[2]) {
        Bitboard r = 0;
        for (int i = 0; i < 4; ++i) {
            int f = file_of(s) + dirs[i][0], k = rank_of(s) + dirs[i][1];
            for (; f >= 0 && f < 8 && k >= 0 && k < 8; f += dirs[i][0], k += dirs[i][1]) {
                // The square is added before the occupancy test, so that the blocker itself is
                // included.
                r |= SquareBB[make_square(f, k)];
                if (occ & SquareBB[make_square(f, k)])
                    break;
            }
        }
        return r;
    };
    constexpr int RookD[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    constexpr int BishopD[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
    Prng rng;
    prng_init(rng, 12345);
    for (int i = 0; i < 20000; ++i) {
        Square s = Square(prng_rand(rng) & 63);
        // Combining two draws with AND leaves about a quarter of the squares occupied, so rays of
        // many lengths occur.
        Bitboard occ = prng_rand(rng) & prng_rand(rng);
        ASSERT_EQ(attacks_rook(s, occ), walk(s, occ, RookD));
        ASSERT_EQ(attacks_bishop(s, occ), walk(s, occ, BishopD));
    }
}

// The primitives on 32-bit halves, and the ones this target uses, agree with bit-by-bit loops
// on every single square, around the boundary of the halves and on random sets.
TEST(Bitboard, BitPrimitivesMatchBitLoops) {
    tables_init();
    auto count = [](Bitboard b) {
        int n = 0;
        for (int s = 0; s < 64; ++s)
            n += int((b >> s) & 1);
        return n;
    };
    // The argument must not be zero: the loop would run on to a shift by 64, which is undefined.
    // The same holds for the next helper, and the main loop skips zero before it calls either.
    auto lowest = [](Bitboard b) {
        int s = 0;
        while (!((b >> s) & 1))
            ++s;
        return s;
    };
    auto highest = [](Bitboard b) {
        int s = 63;
        while (!((b >> s) & 1))
            --s;
        return s;
    };
    // 0x180000000 has bits 31 and 32 set, so its lowest bit lies in the lower half and its highest
    // in the upper one.
    std::vector<Bitboard> cases = {0x80000000ULL, 0x100000000ULL, 0x180000000ULL,
                                   0x8000000000000001ULL, 0x00000001FFFFFFFFULL,
                                   0xFFFFFFFF00000000ULL, 0x00000000FFFFFFFFULL, AllSquares};
    for (int s = 0; s < 64; ++s)
        cases.push_back(Bitboard(1) << s);
    Prng rng;
    prng_init(rng, 4242);
    // Every third case keeps about half of its bits; the others are thinned to about a quarter.
    for (int i = 0; i < 3000; ++i)
        cases.push_back(prng_rand(rng) & (i % 3 ? prng_rand(rng) : AllSquares));
    EXPECT_EQ(popcount(0), 0);
    for (Bitboard b : cases) {
        ASSERT_EQ(popcount(b), count(b)) << std::hex << b;
        if (!b)
            continue;
        ASSERT_EQ(lsb_halves(b), lowest(b)) << std::hex << b;
        ASSERT_EQ(lsb(b), lowest(b)) << std::hex << b;
        ASSERT_EQ(msb_halves(b), highest(b)) << std::hex << b;
        ASSERT_EQ(msb(b), highest(b)) << std::hex << b;
        // Popping changes its argument, so each variant gets its own copy. What remains must be b
        // & (b - 1), which clears the lowest set bit, also when the borrow crosses the halves:
        // 0x100000000 & 0xFFFFFFFF is 0.
        Bitboard h = b, n = b;
        ASSERT_EQ(pop_lsb_halves(h), lowest(b)) << std::hex << b;
        ASSERT_EQ(pop_lsb(n), lowest(b)) << std::hex << b;
        ASSERT_EQ(h, b & (b - 1)) << std::hex << b;
        ASSERT_EQ(n, b & (b - 1)) << std::hex << b;
    }
}

// Pins the first three outputs for one seed, in order, since each call advances the state. A
// change to the generator would also change the random cases of the tests above.
TEST(Bitboard, PrngSequence) {
    Prng rng;
    prng_init(rng, 1070372);
    EXPECT_EQ(prng_rand(rng), 0x083610FB1CD7C6A5ULL);
    EXPECT_EQ(prng_rand(rng), 0xA37F944BE9DFC323ULL);
    EXPECT_EQ(prng_rand(rng), 0xF6ABBE2515A93CBBULL);
}
