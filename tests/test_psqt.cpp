/*
 * Checks spot values of the piece-square and material tables that tables_init fills, so each test
 * calls it before reading them.
 */
#include "psqt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"

TEST(Psqt, WorkedValues) {
    tables_init();
    EXPECT_EQ(psqt[W_KNIGHT][SQ_A1], score_make(606, 758));
    // Black mirrors White: flip the rank (a1 to a8) and negate both halves of the score.
    EXPECT_EQ(psqt[B_KNIGHT][SQ_A8], -score_make(606, 758));
    EXPECT_EQ(psqt[W_PAWN][SQ_E4], score_make(166, 195));
    EXPECT_EQ(psqt[B_PAWN][SQ_E5], score_make(-166, -195));
    EXPECT_EQ(psqt[W_KING][SQ_G1], score_make(327, 45));
    EXPECT_EQ(psqt[W_KING][SQ_B1], psqt[W_KING][SQ_G1]);
    EXPECT_EQ(PieceValue[EG][B_ROOK], 1380);
    // These four codes stand for no piece, so their entries must add nothing.
    for (Square s = 0; s < 64; ++s)
        for (Piece pc : {0, 7, 8, 15})
            EXPECT_EQ(psqt[pc][s], 0);
}

// The two halves of the non-pawn material word read as an array indexed by colour.
TEST(Psqt, NonPawnValueHalvesByColour) {
    tables_init();
    std::int16_t halves[2];
    // memcpy reads the packed word as two 16-bit values without breaking aliasing rules.
    std::memcpy(halves, &NonPawnPieceValue[B_QUEEN], sizeof halves);
    EXPECT_EQ(halves[WHITE], 0);
    EXPECT_EQ(halves[BLACK], 2538);
    std::memcpy(halves, &NonPawnPieceValue[W_KNIGHT], sizeof halves);
    EXPECT_EQ(halves[WHITE], 781);
    EXPECT_EQ(halves[BLACK], 0);
    EXPECT_EQ(NonPawnPieceValue[W_PAWN], 0);
    EXPECT_EQ(NonPawnPieceValue[B_KING], 0);
}
