#include "evaluate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "eval_fixture.h"
#include "material.h"
#include "movegen.h"
#include "pawns.h"

namespace {

Score trace_term(const EvalTrace& t, int term, Color c) { return t.terms[term][c]; }

class EvaluateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { eval_tables_init(); }
};

TEST_F(EvaluateTest, StartPositionIsTheTempo) {
    EvalPosition p;
    EXPECT_EQ(evaluate_classical(*p), Tempo);
    EXPECT_EQ(evaluate(*p), Tempo);
    p.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1");
    EXPECT_EQ(evaluate(*p), Tempo);
}

TEST_F(EvaluateTest, ContemptIsFromWhitesPointOfView) {
    // Full middlegame phase: (20 * 128) / 2048 * 16 = 16.
    EvalPosition p;
    p->contempt = score_make(20, 10);
    EXPECT_EQ(evaluate(*p), Tempo + 16);
    p.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1");
    EXPECT_EQ(evaluate(*p), Tempo - 16);
}

TEST_F(EvaluateTest, FiftyMoveDamping) {
    const char* krk = "k7/8/K7/8/8/8/8/7R w - - 50 80";
    EvalPosition p(krk);
    EXPECT_EQ(evaluate_classical(*p), 11466);  // the endgame value, no tempo, no rounding
    EXPECT_EQ(evaluate(*p), 11466 / 2);
    p.set("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 100 3");
    EXPECT_NE(evaluate_classical(*p), 0);
    EXPECT_EQ(evaluate(*p), 0);
    p.set("k7/8/K7/8/8/8/8/7R w - - 150 80");
    EXPECT_EQ(evaluate(*p), 0);
    p.set("QQQQQQQQ/Q7/8/8/8/8/8/K6k w - - 0 1");
    EXPECT_EQ(evaluate(*p), EVAL_LIMIT);
}

// Far outside the lazy margin only psq, pawns and imbalance count, then winnability, the
// scale factor and the blend. Three queens against eight pawns: no scaling function, white
// without pawns has scale factor min(36 + 7 * 0, 64). The same material with white's pawns
// scales less, and the mirrored position is the same verdict for black.
TEST_F(EvaluateTest, LazyExitKeepsWinnabilityAndScale) {
    const char* fen = "4k3/pppppppp/8/8/8/8/8/QQQ1K3 w - - 0 1";
    EvalPosition p(fen);
    EvalTrace t;
    const Value v = evaluate_classical(*p, &t);
    EXPECT_EQ(t.lazyExit, 1);
    EXPECT_EQ(t.scaleFactor, 36);
    for (int term = 0; term < TERM_COUNT; ++term)
        EXPECT_EQ(trace_term(t, term, WHITE) | trace_term(t, term, BLACK), 0);
    EXPECT_GT(v, 1400);
    EXPECT_EQ((v - Tempo) % 16, 0);
    EvalPosition mirrored(mirror_fen(fen));
    EXPECT_EQ(evaluate_classical(*mirrored), v);
}

// Start position, hand-counted: b1/g1 knights behind pawns, 3 and 2 squares from the king;
// bishops behind pawns with four own pawns on their colour; the h1 rook shut in on the king's
// side; two, zero, one and one safe squares for knight, bishop, rook and queen; eight safe
// central squares with weight 16 - 3 for space.
TEST_F(EvaluateTest, StartPositionTerms) {
    EvalPosition p;
    EvalTrace t;
    evaluate_classical(*p, &t);
    EXPECT_EQ(t.lazyExit, 0);
    for (Color c : {WHITE, BLACK}) {
        EXPECT_EQ(trace_term(t, TERM_KNIGHTS, c), score_make(-4, -39));
        EXPECT_EQ(trace_term(t, TERM_BISHOPS, c), score_make(-6, -77));
        EXPECT_EQ(trace_term(t, TERM_ROOKS, c), score_make(-55, -13));
        EXPECT_EQ(trace_term(t, TERM_QUEENS, c), 0);
        EXPECT_EQ(trace_term(t, TERM_MOBILITY, c), score_make(-172, -244));
        EXPECT_EQ(trace_term(t, TERM_SPACE, c), score_make(84, 0));
        EXPECT_EQ(trace_term(t, TERM_PASSED, c), 0);
    }
    EXPECT_EQ(trace_term(t, TERM_KING, WHITE), trace_term(t, TERM_KING, BLACK));
    EXPECT_EQ(t.scaleFactor, 64);
}

TEST_F(EvaluateTest, SpaceNeedsMaterial) {
    EvalPosition p("1nb1kbn1/pppppppp/8/8/8/8/PPPPPPPP/1NB1KBN1 w - - 0 1");
    EvalTrace t;
    evaluate_classical(*p, &t);
    EXPECT_EQ(t.lazyExit, 0);
    EXPECT_EQ(trace_term(t, TERM_SPACE, WHITE), 0);
    EXPECT_EQ(trace_term(t, TERM_SPACE, BLACK), 0);
}

// A black pawn on e7 changes nothing of white's king term but the pawnless flank.
TEST_F(EvaluateTest, PawnlessFlankPenalty) {
    EvalPosition bare("r5k1/ppp5/8/8/8/8/PPP5/R5K1 w - - 0 1");
    EvalPosition flank("r5k1/ppp1p3/8/8/8/8/PPP5/R5K1 w - - 0 1");
    EvalTrace a, b;
    evaluate_classical(*bare, &a);
    evaluate_classical(*flank, &b);
    EXPECT_EQ(trace_term(a, TERM_KING, WHITE) - trace_term(b, TERM_KING, WHITE),
              -score_make(17, 95));
}

// The passer e6 is blocked by e7; a black knight on d6 takes its only support square.
TEST_F(EvaluateTest, BlockedPasserNeedsSupport) {
    EvalPosition covered("4k3/4p3/3nP3/3P4/8/8/8/R3K3 w - - 0 1");
    EvalPosition free("4k3/4p3/n3P3/3P4/8/8/8/R3K3 w - - 0 1");
    EvalTrace a, b;
    evaluate_classical(*covered, &a);
    evaluate_classical(*free, &b);
    ASSERT_EQ(pawn_probe(*covered)->passed[WHITE], SquareBB[SQ_E6]);
    EXPECT_EQ(trace_term(a, TERM_PASSED, WHITE), 0);
    EXPECT_NE(trace_term(b, TERM_PASSED, WHITE), 0);
}

// Knight c3 against pawn d5. White: the knight hits the pawn, which nothing defends
// (ThreatByMinor[PAWN] + Hanging). Black: e4 is contested and not strongly protected
// (RestrictedPiece); the push d4 would attack the knight (ThreatByPawnPush).
TEST_F(EvaluateTest, ThreatTerms) {
    EvalPosition p("4k3/8/8/3p4/8/2N5/8/4K3 w - - 0 1");
    EvalTrace t;
    evaluate_classical(*p, &t);
    ASSERT_EQ(t.lazyExit, 0);
    EXPECT_EQ(trace_term(t, TERM_THREATS, WHITE), score_make(5 + 69, 32 + 36));
    EXPECT_EQ(trace_term(t, TERM_THREATS, BLACK), score_make(7 + 48, 7 + 39));
}

// Rooks a1/a8, kings e1/e8, no pawns. White's king: shelter S(-47, -91) of a pawnless e1;
// king danger 1084 (safe rook check on a1) - 873 (no queen) + 6 * 47 / 8 - 4 * 7 (flank
// defence) + 37 = 255, giving S(255 * 255 / 4096, 255 / 16); and the pawnless flank.
TEST_F(EvaluateTest, KingDangerTerms) {
    EvalPosition p("r3k3/8/8/8/8/8/8/R3K3 w - - 0 1");
    EvalTrace t;
    evaluate_classical(*p, &t);
    ASSERT_EQ(t.lazyExit, 0);
    Score expected = score_make(-47, -91) - score_make(15, 15) - score_make(17, 95);
    EXPECT_EQ(trace_term(t, TERM_KING, WHITE), expected);
    EXPECT_EQ(trace_term(t, TERM_KING, BLACK), expected);
    // Ten safe squares for each rook on an open file.
    EXPECT_EQ(trace_term(t, TERM_MOBILITY, WHITE), score_make(41, 158));
    EXPECT_EQ(trace_term(t, TERM_ROOKS, WHITE), score_make(48, 27));
}

// Passer e5 (relative rank 4, weight 7): S(64, 70); king proximity (19 * 2 / 4 - 2 * 5) * 7
// and -5 * 7 for e7; the path is attacked on e7 but e6 is not (k = 9); file e -S(33, 24).
TEST_F(EvaluateTest, PassedPawnTerm) {
    EvalPosition p("r3k3/8/8/4P3/8/8/8/R3K3 w - - 0 1");
    EvalTrace t;
    evaluate_classical(*p, &t);
    ASSERT_EQ(t.lazyExit, 0);
    EXPECT_EQ(trace_term(t, TERM_PASSED, WHITE), score_make(64 + 63 - 33, 70 - 42 + 63 - 24));
    EXPECT_EQ(trace_term(t, TERM_PASSED, BLACK), 0);
}

TEST_F(EvaluateTest, GenericScaleFactors) {
    const std::pair<const char*, int> cases[] = {
        // Opposite bishops alone: 18 + 4 * two passers.
        {"4k3/8/8/8/P7/1P6/8/2B1Kb2 w - - 0 1", 26},
        // Opposite bishops with more pieces: 22 + 3 * (king, rook, bishop, two pawns).
        {"r3k3/8/8/8/P7/1P6/8/R1B1Kb2 w - - 0 1", 37},
        // Rooks, pawns on one wing, one pawn up, the defending king beside its pawns.
        {"r5k1/5pp1/8/8/8/8/5PPP/R5K1 w - - 0 1", 36},
        // The only queen: 37 + 3 * the other side's minor pieces.
        {"3rkb2/pppp4/8/8/8/8/PPPP4/3QK3 w - - 0 1", 40},
        // Otherwise by the strong side's pawns.
        {"r3k3/p7/8/8/8/8/PP6/R3K3 w - - 0 1", 50},
    };
    for (const auto& [fen, sf] : cases)
        for (bool mirrored : {false, true}) {
            EvalPosition p(mirrored ? mirror_fen(fen) : fen);
            EvalTrace t;
            evaluate_classical(*p, &t);
            EXPECT_EQ(t.scaleFactor, sf) << fen << (mirrored ? " mirrored" : "");
        }
}

TEST_F(EvaluateTest, CorneredBishopInChess960) {
    const char* fen = "1r4kr/6pp/8/8/8/8/1P6/B5KR w - - 0 1";
    EvalPosition standard(fen, 0);
    EvalPosition chess960(fen, 1);
    EXPECT_LT(evaluate(*chess960), evaluate(*standard));
    const char* blocked = "1r4kr/6pp/8/8/8/1P6/1P6/B5KR w - - 0 1";
    EvalPosition standardBlocked(blocked, 0);
    EvalPosition blocked960(blocked, 1);
    EXPECT_LT(evaluate(*blocked960) - evaluate(*standardBlocked),
              evaluate(*chess960) - evaluate(*standard));
}

std::vector<std::pair<std::string, int>> epd_positions() {
    std::vector<std::pair<std::string, int>> out;
    for (const EpdCase& c : read_perft_epd())
        out.emplace_back(c.fen, c.chess960);
    return out;
}

// Positions of seeded random games, as FEN texts.
std::vector<std::string> random_game_positions(int games, int plies) {
    std::vector<std::string> out;
    Prng rng;
    prng_init(rng, 20241222);
    TestPosition tp;
    for (int g = 0; g < games; ++g) {
        tp.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
        play_random_moves(tp, rng, plies, [&](Move) {
            out.push_back(tp.fen());
            return tp->st->halfmoveClock < 100;
        });
    }
    return out;
}

// With contempt 0 a position and its colour-flipped mirror evaluate the same; the classical
// value less the tempo is a multiple of 16 unless an endgame function answers.
TEST_F(EvaluateTest, ColourSymmetryAndRounding) {
    std::vector<std::pair<std::string, int>> cases = epd_positions();
    ASSERT_GT(cases.size(), 40u);
    for (const std::string& fen : random_game_positions(40, 160))
        cases.emplace_back(fen, 0);
    ASSERT_GT(cases.size(), 4000u);

    EvalPosition a, b;
    int checked = 0, lazy = 0;
    for (const auto& [fen, chess960] : cases) {
        a.set(fen, chess960);
        b.set(mirror_fen(fen), chess960);
        Value va = evaluate(*a), vb = evaluate(*b);
        ASSERT_EQ(va, vb) << fen;
        ASSERT_LE(std::abs(va), EVAL_LIMIT);
        if (!material_probe(*a)->evalId) {
            ASSERT_EQ((evaluate_classical(*a) - Tempo) % 16, 0) << fen;
            ++checked;
        }
        Score s = a->st->psqScore;
        lazy += std::abs(score_mg(s) + score_eg(s)) / 2 > 1400;
    }
    EXPECT_GT(checked, 3000);
    EXPECT_GT(lazy, 100);  // the sample reaches the lazy exits too
}

// The incrementally updated position evaluates as the same position set from its FEN.
TEST_F(EvaluateTest, IncrementalStateMatchesFreshPosition) {
    Prng rng;
    prng_init(rng, 7);
    EvalPosition game, fresh;
    for (int g = 0; g < 10 && !HasFailure(); ++g) {
        game.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
        play_random_moves(game, rng, 120, [&](Move) {
            fresh.set(game.fen());
            EXPECT_EQ(evaluate(*game), evaluate(*fresh)) << game.fen();
            return !HasFailure();
        });
    }
}

}  // namespace
