#include "pawns.h"

#include <gtest/gtest.h>

#include "eval_fixture.h"

namespace {

class PawnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { eval_tables_init(); }
};

struct PawnCase {
    const char* what;
    const char* fen;
    int mg, eg;
    int passedTotal;
    int blockedPawns;
};

TEST_F(PawnsTest, StructureScores) {
    const PawnCase cases[] = {
        {"start position", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0, 0, 0,
         0},
        {"lone isolated unopposed passer", "4k3/8/8/8/4P3/8/8/4K3 w - - 0 1", -20, -42, 1, 0},
        {"phalanx on the fourth rank", "4k3/8/8/8/3PP3/8/8/4K3 w - - 0 1", 66, 16, 2, 0},
        {"blocked pawn on the fifth", "4k3/8/4p3/4P3/8/8/8/4K3 w - - 0 1", -13, -4, 0, 2},
        {"doubled isolated pawns", "4k3/8/8/8/8/4P3/4P3/4K3 w - - 0 1", -51, -139, 1, 0},
        // b2 supports c3: Connected[2] * (1 + unopposed) + 21; b2 itself scores nothing.
        {"supported pawn", "4k3/8/8/8/8/2P5/1P6/4K3 w - - 0 1", 37, 0, 2, 0},
    };
    for (const PawnCase& c : cases)
        for (bool mirrored : {false, true}) {
            EvalPosition p(mirrored ? mirror_fen(c.fen) : c.fen);
            const PawnEntry* e = pawn_probe(*p);
            int sign = mirrored ? -1 : 1;
            EXPECT_EQ(score_mg(e->score), sign * c.mg) << c.what;
            EXPECT_EQ(score_eg(e->score), sign * c.eg) << c.what;
            EXPECT_EQ(e->passedTotal, c.passedTotal) << c.what;
            EXPECT_EQ(e->blockedPawns, c.blockedPawns) << c.what;
            EXPECT_EQ(e->shelterKing[WHITE], NO_SQUARE);
            EXPECT_EQ(e->shelterKing[BLACK], NO_SQUARE);
        }
}

TEST_F(PawnsTest, StartPositionFields) {
    EvalPosition p;
    const PawnEntry* e = pawn_probe(*p);
    EXPECT_EQ(e->key, p->st->pawnKey);
    EXPECT_EQ(e, p->pawnTable + (p->st->pawnKey & (PAWN_TABLE_SIZE - 1)));
    for (Color c : {WHITE, BLACK}) {
        EXPECT_EQ(e->pawnlessFiles[c], 0);
        EXPECT_EQ(e->passed[c], 0u);
        EXPECT_EQ(e->pawnsByColour[c][0], 4);
        EXPECT_EQ(e->pawnsByColour[c][1], 4);
    }
    EXPECT_EQ(e->attacks[WHITE], rank_bb(RANK_3));
    EXPECT_EQ(e->attacks[BLACK], rank_bb(RANK_6));
    EXPECT_EQ(e->openFileCount, 0);
}

TEST_F(PawnsTest, FilesSpansAndPassers) {
    EvalPosition p("4k3/2p5/8/1P6/8/8/6P1/4K3 w - - 0 1");
    const PawnEntry* e = pawn_probe(*p);
    EXPECT_EQ(e->pawnlessFiles[WHITE], 0xFF & ~(1 << FILE_B) & ~(1 << FILE_G));
    EXPECT_EQ(e->pawnlessFiles[BLACK], 0xFF & ~(1 << FILE_C));
    EXPECT_EQ(e->openFileCount, 5);
    // b5 faces c7 in its span, g2 is free; c7 is stopped by b5's attack on c6.
    EXPECT_EQ(e->passed[WHITE], SquareBB[SQ_G2]);
    EXPECT_EQ(e->passed[BLACK], 0u);
    // b5 and c7 are backward (each attacks the other's push square): only g2 extends a span.
    EXPECT_EQ(e->attackSpan[BLACK], SquareBB[SQ_B6] | SquareBB[SQ_D6]);
    EXPECT_EQ(e->attackSpan[WHITE], PawnAttackSpan[WHITE][SQ_G2] | e->attacks[WHITE]);
    // g2 (light) and b5 (light), c7 (dark).
    EXPECT_EQ(e->pawnsByColour[WHITE][0], 2);
    EXPECT_EQ(e->pawnsByColour[BLACK][1], 1);
}

TEST_F(PawnsTest, KingSafetyWithoutPawns) {
    // Shelter of e1: 5 + ShelterStrength (-39 - 39 - 10) - UnblockedStorm (-15 - 15 - 6);
    // endgame 5 - 16 * 6 for the missing pawns.
    EvalPosition p("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
    PawnEntry* e = pawn_probe(*p);
    Score s = do_king_safety_white(e, *p, SQ_E1);
    EXPECT_EQ(score_mg(s), -47);
    EXPECT_EQ(score_eg(s), -91);
    EXPECT_EQ(e->shelterKing[WHITE], SQ_E1);
    EXPECT_EQ(e->shelterCastling[WHITE], 0);
    EXPECT_EQ(do_king_safety_black(e, *p, SQ_E8), s);
}

// King g1 behind f2 g2 h2: 5 + ShelterStrength (75 + 61 + 81) - UnblockedStorm with no
// stormer (-6 + 46 + 85); a stormer on g4 (relative rank 3) costs 45 instead of 46; the
// nearest own pawn is adjacent (-16 in the endgame).
TEST_F(PawnsTest, ShelterAndStorm) {
    const std::pair<const char*, Score> cases[] = {
        {"6k1/8/8/8/8/8/5PPP/6K1 w - - 0 1", score_make(97, -11)},
        {"6k1/8/8/8/6p1/8/5PPP/6K1 w - - 0 1", score_make(98, -11)},
    };
    for (const auto& [fen, expected] : cases) {
        EvalPosition p(fen);
        EXPECT_EQ(do_king_safety_white(pawn_probe(*p), *p, SQ_G1), expected) << fen;
        EvalPosition m(mirror_fen(fen));
        EXPECT_EQ(do_king_safety_black(pawn_probe(*m), *m, SQ_G8), expected) << fen;
    }
}

TEST_F(PawnsTest, CastlingRightsOfferTheBetterShelter) {
    const char* fen = "4k3/8/8/8/8/8/5PPP/4K2R w K - 0 1";
    EvalPosition withRights(fen);
    EvalPosition without("4k3/8/8/8/8/8/5PPP/4K2R w - - 0 1");
    Score a = pawn_king_safety(pawn_probe(*withRights), *withRights, WHITE);
    Score b = pawn_king_safety(pawn_probe(*without), *without, WHITE);
    EXPECT_GT(score_mg(a), score_mg(b));
    EXPECT_EQ(score_eg(a), score_eg(b));  // min pawn distance is measured from the king
    PawnEntry* e = pawn_probe(*withRights);
    EXPECT_EQ(e->shelterCastling[WHITE], WHITE_OO);
    EXPECT_EQ(e->shelterKing[WHITE], SQ_E1);

    // The g1 shelter equals the king's own shelter there.
    EvalPosition onG1("4k3/8/8/8/8/8/5PPP/6KR w - - 0 1");
    PawnEntry* g = pawn_probe(*onG1);
    Score atG1 = do_king_safety_white(g, *onG1, SQ_G1);
    EXPECT_EQ(score_mg(atG1), score_mg(a));
}

}  // namespace
