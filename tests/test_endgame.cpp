#include "endgame.h"

#include <gtest/gtest.h>

#include "eval_fixture.h"
#include "evaluate.h"
#include "material.h"

namespace {

class EndgameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { eval_tables_init(); }
};

TEST_F(EndgameTest, RegistryKeys) {
    EXPECT_NE(endgame_keys[0][WHITE], endgame_keys[0][BLACK]);
    EvalPosition kpk("8/8/8/8/8/3k4/3P4/3K4 w - - 0 1");
    EXPECT_EQ(kpk->st->materialKey, endgame_keys[0][WHITE]);
    EvalPosition kpkBlack("3k4/3p4/3K4/8/8/8/8/8 b - - 0 1");
    EXPECT_EQ(kpkBlack->st->materialKey, endgame_keys[0][BLACK]);
    // Every code maps to a distinct pair of keys.
    for (int i = 0; i < ENDGAME_CODE_COUNT; ++i)
        for (int j = 0; j < i; ++j)
            EXPECT_NE(endgame_keys[i][WHITE], endgame_keys[j][WHITE]) << endgame_codes[i];
}

TEST_F(EndgameTest, PushTables) {
    const int firstRanks[4][8] = {
        {90, 87, 76, 59, 59, 76, 87, 90},
        {87, 84, 73, 56, 56, 73, 84, 87},
        {76, 73, 62, 45, 45, 62, 73, 76},
        {59, 56, 45, 28, 28, 45, 56, 59},
    };
    for (int r = 0; r < 4; ++r)
        for (int f = 0; f < 8; ++f) {
            EXPECT_EQ(PushToEdges[make_square(f, r)], firstRanks[r][f]);
            EXPECT_EQ(PushToEdges[make_square(f, 7 - r)], firstRanks[r][f]);
        }
    EXPECT_EQ(PushToCorners[SQ_A1], 2940);
    EXPECT_EQ(PushToCorners[SQ_H8], 2940);
    EXPECT_EQ(PushToCorners[SQ_H1], 0);
    EXPECT_EQ(PushToCorners[SQ_D5], 0);
    EXPECT_EQ(PushToCorners[SQ_B1], 420 * 6);
}

// Evaluation functions: the material table selects them and evaluate_classical returns their
// value for the side to move; the colour-flipped position gives the same value.
struct EvalCase {
    const char* fen;
    int id;
    Color strong;
    Value expected;  // for the side to move
};

TEST_F(EndgameTest, EvaluationFunctions) {
    const EvalCase cases[] = {
        // KRK, defending king in the corner in opposition: 1276 + 90 + PushClose[2] + 10000.
        {"k7/8/K7/8/8/8/8/7R w - - 0 1", EVALUATE_KXK, WHITE, 11466},
        {"k7/8/K7/8/8/8/8/7R b - - 0 1", EVALUATE_KXK, WHITE, -11466},
        // Stalemated lone king.
        {"k7/2Q5/1K6/8/8/8/8/8 b - - 0 1", EVALUATE_KXK, WHITE, 0},
        // Nine queens hit the known-win cap.
        {"QQQQQQQQ/Q7/8/8/8/8/8/K6k w - - 0 1", EVALUATE_KXK, WHITE, 31507},
        // Two knights cannot force mate.
        {"k7/8/8/8/8/8/8/KNN5 w - - 0 1", EVALUATE_KNNK, WHITE, 0},
        {"8/8/3k4/8/8/8/8/KNN5 b - - 0 1", EVALUATE_KNNK, WHITE, 0},
        // KPK: a won pawn on the seventh scores 10000 + 208 + rank; a rook pawn draws.
        {"8/4P3/8/8/8/k7/8/4K3 w - - 0 1", EVALUATE_KPK, WHITE, 10214},
        {"8/4P3/8/8/8/k7/8/4K3 b - - 0 1", EVALUATE_KPK, WHITE, -10214},
        {"k7/8/8/8/8/8/P7/K7 w - - 0 1", EVALUATE_KPK, WHITE, 0},
        // KNNKP: 208 + 2 * PushToEdges[d3] - 10 * 4.
        {"8/8/8/8/3p4/3k4/8/KNN5 w - - 0 1", EVALUATE_KNNKP, WHITE, 258},
        // KBNK, light bishop: the king in a8 is mated soon, in a1 not.
        {"k7/8/8/8/3K4/8/8/5BN1 w - - 0 1", EVALUATE_KBNK, WHITE, 13520 + 60 + 2940},
        {"8/8/8/8/3K4/8/8/k4BN1 w - - 0 1", EVALUATE_KBNK, WHITE, 13520 + 80},
        {"8/8/8/8/3K4/8/8/k3B1N1 w - - 0 1", EVALUATE_KBNK, WHITE, 13520 + 80 + 2940},
        // KRKP: king in front of the pawn; defender far away; defender near its pawn.
        {"8/8/8/4k3/4p3/8/8/R3K3 w - - 0 1", EVALUATE_KRKP, WHITE, 1377},
        {"7k/8/8/8/8/8/1p6/3K2R1 w - - 0 1", EVALUATE_KRKP, WHITE, 1378},
        {"8/8/7K/8/8/8/1pk5/7R w - - 0 1", EVALUATE_KRKP, WHITE, 80 - 8 * 6},
        // KRKB, KRKN: PushToEdges[d4] (+ PushAway[2] for the knight).
        {"8/8/8/8/3k4/8/2b5/K6R w - - 0 1", EVALUATE_KRKB, WHITE, 28},
        {"8/8/8/8/3k4/8/4n3/K6R w - - 0 1", EVALUATE_KRKN, WHITE, 48},
        // KQKP: a rook pawn on the seventh next to its king holds; a knight pawn does not.
        {"8/8/8/8/8/8/pk6/4K2Q w - - 0 1", EVALUATE_KQKP, WHITE, 80},
        {"8/8/8/8/8/8/1pk5/4K2Q w - - 0 1", EVALUATE_KQKP, WHITE, 100 + 2474},
        // KQKR: 1302 + 28 + PushClose[3].
        {"8/8/8/8/3k4/8/2r5/K6Q w - - 0 1", EVALUATE_KQKR, WHITE, 1410},
    };
    for (const EvalCase& c : cases) {
        EvalPosition p(c.fen);
        MaterialEntry* me = material_probe(*p);
        EXPECT_EQ(me->evalId, c.id) << c.fen;
        EXPECT_EQ(me->evalStrongSide, c.strong) << c.fen;
        EXPECT_EQ(evaluate_classical(*p), c.expected) << c.fen;

        EvalPosition m(mirror_fen(c.fen));
        MaterialEntry* mm = material_probe(*m);
        EXPECT_EQ(mm->evalId, c.id) << c.fen;
        EXPECT_EQ(mm->evalStrongSide, c.strong ^ 1) << c.fen;
        EXPECT_EQ(evaluate_classical(*m), c.expected) << "mirror of " << c.fen;
    }
}

TEST_F(EndgameTest, KnownWinNeverPassesTheCap) {
    const std::string fen = "QQQQQQQQ/Q7/8/8/8/8/8/K6k w - - 0 1";
    for (const std::string& f : {fen, mirror_fen(fen)}) {
        EvalPosition p(f);
        EXPECT_EQ(evaluate_classical(*p), 31507) << f;
    }
}

// Scaling functions: the registry or the material table names them, and their factor.
struct ScaleCase {
    const char* fen;
    int id;
    Color strong;
    int expected;
};

TEST_F(EndgameTest, ScalingFunctions) {
    const ScaleCase cases[] = {
        // Rook pawn with the bishop of the wrong colour: the corner holds.
        {"1k6/8/8/8/8/P7/8/K1B5 w - - 0 1", SCALE_KBPSK, WHITE, 0},
        {"1k6/8/8/8/8/P7/8/K2B4 w - - 0 1", SCALE_KBPSK, WHITE, SCALE_FACTOR_NONE},
        // Knight pawn blocked on the seventh by a defending pawn.
        {"1k6/1p6/1P6/8/8/8/8/K1B5 w - - 0 1", SCALE_KBPSK, WHITE, 0},
        // Rook pawns all in front of the lone king; pawns on both rook files are not.
        {"k7/8/8/8/P7/P7/8/K7 w - - 0 1", SCALE_KPSK, WHITE, 0},
        {"k7/8/8/8/8/P6P/8/K7 w - - 0 1", SCALE_KPSK, WHITE, SCALE_FACTOR_NONE},
        // One pawn each: the bitbase decides for pawns up to the fourth rank.
        {"k7/8/8/8/8/8/P6p/K7 w - - 0 1", SCALE_KPKP, WHITE, 0},
        {"8/8/1K6/8/8/8/1P5p/7k w - - 0 1", SCALE_KPKP, WHITE, SCALE_FACTOR_NONE},
        // KRPKR: rook pawn on a7 with the rook in front, defending king on g7; Philidor.
        {"R7/P5k1/8/8/8/8/r7/4K3 w - - 0 1", SCALE_KRPKR, WHITE, 0},
        {"4k3/8/r7/4P3/4K3/8/8/7R w - - 0 1", SCALE_KRPKR, WHITE, 0},
        // KRPKB: rook pawn on the fifth, bishop of the pawn's colour, king near the corner.
        {"1k6/2b5/8/P7/8/8/8/K6R w - - 0 1", SCALE_KRPKB, WHITE, 24},
        // KBPKB: opposite bishops draw.
        {"8/8/8/3k4/8/3P4/8/2B1Kb2 w - - 0 1", SCALE_KBPKB, WHITE, 0},
        {"8/8/8/6k1/8/3P4/8/2B1K1b1 w - - 0 1", SCALE_KBPKB, WHITE, SCALE_FACTOR_NONE},
        // KBPKN: defending king in front of the pawn.
        {"8/8/3k4/8/3P4/8/8/2B1K1n1 w - - 0 1", SCALE_KBPKN, WHITE, 0},
        {"8/8/8/8/3P2k1/8/8/2B1K1n1 w - - 0 1", SCALE_KBPKN, WHITE, SCALE_FACTOR_NONE},
        // KBPPKB: doubled pawns blockaded on the bishop's wrong colour.
        {"8/3k4/8/3P4/3P4/8/8/2B1Kb2 w - - 0 1", SCALE_KBPPKB, WHITE, 0},
        // KRPPKRP: no passer, defending king in front: 7 * 3.
        {"8/4k3/8/4p3/3PP3/8/r7/4K2R w - - 0 1", SCALE_KRPPKRP, WHITE, 21},
        // Queen against rook and pawn fortress.
        {"3k4/4p3/3r4/8/8/8/8/4K2Q w - - 0 1", SCALE_KQKRPS, WHITE, 0},
        {"3k4/4p3/8/3r4/8/8/8/4K2Q w - - 0 1", SCALE_KQKRPS, WHITE, SCALE_FACTOR_NONE},
    };
    for (const ScaleCase& c : cases) {
        for (bool mirrored : {false, true}) {
            EvalPosition p(mirrored ? mirror_fen(c.fen) : c.fen);
            Color strong = c.strong ^ Color(mirrored);
            MaterialEntry* me = material_probe(*p);
            EXPECT_EQ(me->evalId, 0) << c.fen;
            EXPECT_EQ(me->scaleId[strong], c.id) << c.fen << (mirrored ? " mirrored" : "");
            EXPECT_EQ(endgame_funcs[c.id](*p, strong), c.expected)
                << c.fen << (mirrored ? " mirrored" : "");
        }
    }
}

// A scale factor of 0 leaves only the middlegame half, which is 0 at phase 0.
TEST_F(EndgameTest, WrongBishopDrawsInTheEvaluation) {
    EvalPosition p("1k6/8/8/8/8/P7/8/K1B5 w - - 0 1");
    EXPECT_EQ(evaluate_classical(*p), Tempo);
    EvalPosition won("1k6/8/8/8/8/P7/8/K2B4 w - - 0 1");
    EXPECT_GT(evaluate_classical(*won), 200);
}

}  // namespace
