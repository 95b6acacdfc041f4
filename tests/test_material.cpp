#include "material.h"

#include <gtest/gtest.h>

#include "endgame.h"
#include "eval_fixture.h"

namespace {

class MaterialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { eval_tables_init(); }
};

struct MaterialCase {
    const char* fen;
    int phase;
    int imbalance;
    int evalId, evalStrongSide;
    int scaleId[2];
    int scaleFactor[2];
};

TEST_F(MaterialTest, Entries) {
    const MaterialCase cases[] = {
        // Start position: npm 16604 clamps to the full middlegame; symmetric imbalance.
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 128, 0, 0, 0, {0, 0},
         {64, 64}},
        // Pawns only: bare endgame; (2 * 2 * 38 - 3 * 3 * 38) / 16 = -11; unequal pawn counts
        // get no pawn-ending function.
        {"4k3/ppp5/8/8/8/8/PP6/4K3 w - - 0 1", 0, -11, 0, 0, {0, 0}, {64, 64}},
        {"4k3/8/8/8/8/8/PP6/4K3 w - - 0 1", 0, 9, 0, 0, {SCALE_KPSK, 0}, {64, 0}},
        {"4k3/p7/8/8/8/8/P7/4K3 w - - 0 1", 0, 0, 0, 0, {SCALE_KPKP, SCALE_KPKP}, {64, 64}},
        // Lone king against a rook; a knight alone cannot win.
        {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1", 0, 0, EVALUATE_KXK, WHITE, {0, 0}, {64, 64}},
        {"4k3/8/8/8/8/8/8/3NK3 w - - 0 1", 0, -3, 0, 0, {0, 0}, {0, 0}},
        // Registered scaling codes leave imbalance 0 and the default factors.
        {"4k3/8/8/8/8/8/4P3/r3K2R w - - 0 1", 0, 0, 0, 0, {SCALE_KRPKR, 0}, {64, 64}},
        {"4k3/8/8/8/8/8/4P3/2B1Kb2 w - - 0 1", 0, 0, 0, 0, {SCALE_KBPKB, 0}, {64, 64}},
        // A lone bishop with pawns, whatever the other side has: (490 - (-6)) / 16 = 31.
        {"r3k3/pp6/8/8/8/8/PP6/2B1K3 w - - 0 1", 0, 31, 0, 0, {SCALE_KBPSK, 0}, {64, 64}},
        // Two bishops against a rook: (1438 - (-208 + 46 - 2 * 24)) / 16 = 103.
        {"4k2r/8/8/8/8/8/8/2B1KB2 w - - 0 1", 0, 103, 0, 0, {0, 0}, {14, 14}},
        // Queen against two rooks: (-6 + 2 * 268 - 2 * 2 * -208) / 16 = 85; npm 5090.
        {"r3k2r/8/8/8/8/8/8/3QK3 w - - 0 1", 13, 85, 0, 0, {0, 0}, {14, 14}},
        // Pawnless: bishop and knight against bishop ((-58 - 42) / 16); queen against rook
        // and pawn ((362 - (-172)) / 16).
        {"4k3/8/8/8/8/8/8/2b1KBN1 w - - 0 1", 0, -6, 0, 0, {0, 0}, {4, 0}},
        {"3k4/4p3/3r4/8/8/8/8/4K2Q w - - 0 1", 0, 33, 0, 0, {SCALE_KQKRPS, 0}, {64, 64}},
    };
    for (const MaterialCase& c : cases)
        for (bool mirrored : {false, true}) {
            EvalPosition p(mirrored ? mirror_fen(c.fen) : c.fen);
            const MaterialEntry* e = material_probe(*p);
            int w = mirrored ? BLACK : WHITE;
            std::string what = std::string(c.fen) + (mirrored ? " mirrored" : "");
            EXPECT_EQ(e->key, p->st->materialKey) << what;
            EXPECT_EQ(e->phase, c.phase) << what;
            EXPECT_EQ(e->imbalance, mirrored ? -c.imbalance : c.imbalance) << what;
            EXPECT_EQ(e->evalId, c.evalId) << what;
            if (c.evalId) {
                EXPECT_EQ(e->evalStrongSide, c.evalStrongSide ^ w) << what;
            }
            EXPECT_EQ(e->scaleId[w], c.scaleId[WHITE]) << what;
            EXPECT_EQ(e->scaleId[w ^ 1], c.scaleId[BLACK]) << what;
            EXPECT_EQ(e->scaleFactor[w], c.scaleFactor[WHITE]) << what;
            EXPECT_EQ(e->scaleFactor[w ^ 1], c.scaleFactor[BLACK]) << what;
        }
}

// The phase runs from 0 for bare kings (and little material) to PHASE_MIDGAME for a full
// board, and never falls as pieces are added.
TEST_F(MaterialTest, PhaseInterpolatesBetweenLimits) {
    const char* const fens[] = {
        "4k3/8/8/8/8/8/8/4K3 w - - 0 1",
        "4k3/8/8/8/8/8/8/R3K3 w - - 0 1",
        "r3k3/8/8/8/8/8/8/R3K3 w - - 0 1",
        "r2qk2r/8/8/8/8/8/8/R2QK2R w - - 0 1",
        "r2qk2r/8/8/8/8/8/8/RN1QKB1R w - - 0 1",
        "rn1qkb1r/8/8/8/8/8/8/RN1QKB1R w - - 0 1",
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    };
    std::vector<int> phases;
    for (const char* fen : fens) {
        EvalPosition p(fen);
        phases.push_back(material_probe(*p)->phase);
    }
    EXPECT_EQ(phases.front(), 0);
    EXPECT_EQ(phases[1], 0);  // one rook is below the endgame limit
    EXPECT_EQ(phases.back(), PHASE_MIDGAME);
    for (std::size_t i = 1; i < phases.size(); ++i)
        EXPECT_LE(phases[i - 1], phases[i]) << fens[i];
    EXPECT_GT(phases[3], 0);
    EXPECT_LT(phases[3], PHASE_MIDGAME);
    EXPECT_LT(phases[3], phases[5]);
}

TEST_F(MaterialTest, TableSlotFromTopKeyBitsAndOverwrite) {
    EvalPosition p;
    Key key = p->st->materialKey;
    MaterialEntry* e = material_probe(*p);
    EXPECT_EQ(e, p->materialTable + (key >> 51));

    // Another configuration in the same slot is replaced, not kept alongside.
    e->key = key ^ 1;
    e->phase = -1;
    EXPECT_EQ(material_probe(*p), e);
    EXPECT_EQ(e->key, key);
    EXPECT_EQ(e->phase, 128);
}

}  // namespace
