// Move picker: stage order, no move twice, the quiescence and probcut variants, scoring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "movegen.h"
#include "movepick.h"
#include "test_util.h"

namespace {

// The four tables a Picker lends to its position, kept together so that one allocation creates
// them and one delete frees them.
struct Histories {
    CounterMoveTable counter;
    ButterflyHistory butterfly;
    EarlyPlyHistory early;
    CaptureHistory capture;
};

// A position with zeroed history tables and the sentinel plies the picker reads.
struct Picker {
    TestPosition tp;
    Histories* h = new Histories{};

    explicit Picker(const std::string& fen) : tp(fen) {
        Position& pos = *tp;
        pos.counterMoveTable = h->counter;
        pos.butterflyHistory = h->butterfly;
        pos.earlyPlyHistory = h->early;
        pos.captureHistory = h->capture;
        // Plies st - 1 to st - 7 all share the one global NullPieceToHistory, so a value stored
        // there is seen by every later test until it is put back.
        for (int k = 1; k <= 7; ++k)
            (pos.st - k)->pieceToHistory = &NullPieceToHistory;
    }
    // The Picker owns the tables; the position only holds pointers into them.
    ~Picker() { delete h; }
    Position& pos() { return *tp; }
    PlyState* ss() { return tp->st; }
    Move m(const char* text) { return tp.move(text); }

    // Call one of the picker_init functions before each drain, since the picker's progress is kept
    // in the ply and a finished run gives nothing more. The loop ends at the first zero move.
    std::vector<Move> drain(bool skipQuiets = false) {
        std::vector<Move> out;
        while (Move mv = next_move(pos(), skipQuiets))
            out.push_back(mv);
        return out;
    }
};

std::vector<Move> sorted(std::vector<Move> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Keeps the generator's own order, which the quiescence test relies on when it compares quiet
// checks move by move.
std::vector<Move> generated(Position& pos, ExtMove* (*gen)(const Position&, ExtMove*)) {
    ExtMove list[MAX_MOVES];
    ExtMove* end = gen(pos, list);
    std::vector<Move> v;
    for (ExtMove* e = list; e < end; ++e)
        v.push_back(e->move);
    return v;
}

// Reference list for a side not in check. Sorting hides the order but keeps duplicates, so
// comparing it with a sorted drain catches a repeated move as well as a missing one.
std::vector<Move> all_pseudo_legal(Position& pos) {
    std::vector<Move> v = generated(pos, generate_captures);
    std::vector<Move> q = generated(pos, generate_quiets);
    v.insert(v.end(), q.begin(), q.end());
    return sorted(v);
}

// Gives v.size() when the move is absent.
std::ptrdiff_t index_of(const std::vector<Move>& v, Move m) {
    return std::find(v.begin(), v.end(), m) - v.begin();
}

// White queen b3: Qxh3 wins a knight, Qxd5 loses the queen to the c6 pawn.
const char* const TwoCaptures = "4k3/8/2p5/3p4/8/1Q5n/8/4K3 w - - 0 1";

TEST(MovePicker, TableMoveComesFirstWithoutGeneratingMoves) {
    Picker p("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    picker_init_main(p.pos(), p.ss(), p.m("e2e4"), 5);
    EXPECT_EQ(next_move(p.pos(), false), p.m("e2e4"));
    // The list end has not moved from the previous ply's end, so this ply has stored no moves yet.
    EXPECT_EQ(p.ss()->listEnd, (p.ss() - 1)->listEnd);
    // An invalid table move never comes out; every pseudo-legal move still does, once.
    const Move invalid = make_move(SQ_E2, SQ_E5);
    picker_init_main(p.pos(), p.ss(), invalid, 5);
    std::vector<Move> got = p.drain();
    EXPECT_EQ(index_of(got, invalid), std::ptrdiff_t(got.size()));
    EXPECT_EQ(sorted(got), all_pseudo_legal(p.pos()));
}

TEST(MovePicker, MainSequenceReturnsEveryPseudoLegalMoveOnce) {
    struct Case {
        const char* fen;
        const char* tt;
        const char* killer0;
        const char* killer1;
    };
    // The special moves are spread over the rows: a table move that is also a killer, castling as
    // a killer, a capturing promotion and en passant as table moves.
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "g1f3", "g1f3", "b1c3"},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", "e5f7", "e1g1",
         "a2a3"},
        {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", "g2h1q", "d7d6", "b8c6"},
        {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", "e5f6", "d2d4", "e5d6"},
        {TwoCaptures, "b3d5", "b3h3", "b3b4"},  // a capture in a killer slot
    };
    for (const Case& c : cases) {
        Picker p(c.fen);
        PlyState* ss = p.ss();
        ss->killerMoves[0] = p.m(c.killer0);
        ss->killerMoves[1] = p.m(c.killer1);
        // Were the text not recognised, the first pass below would silently repeat the one without
        // a table move.
        ASSERT_TRUE(p.m(c.tt)) << c.fen;
        for (Move tt : {p.m(c.tt), MOVE_NONE}) {
            picker_init_main(p.pos(), ss, tt, 6);
            std::vector<Move> got = p.drain();
            EXPECT_EQ(sorted(got), all_pseudo_legal(p.pos())) << c.fen;
            if (tt) {
                EXPECT_EQ(got.front(), tt) << c.fen;
            }
        }
    }
}

TEST(MovePicker, StagesComeInOrder) {
    Picker p(TwoCaptures);
    PlyState* ss = p.ss();
    const Move good = p.m("b3h3"), bad = p.m("b3d5");
    const Move k0 = p.m("b3b4"), k1 = p.m("e1d1"), counter = p.m("e1f1");
    ss->killerMoves[0] = k0;
    ss->killerMoves[1] = k1;
    (ss - 1)->playedMove = make_move(SQ_E7, SQ_E8);
    // The counter move is looked up by the piece on the previous move's target square and that
    // square. The made-up move e7-e8 ends where the black king stands, hence this entry.
    p.h->counter[B_KING][SQ_E8] = counter;

    picker_init_main(p.pos(), ss, MOVE_NONE, 6);
    std::vector<Move> got = p.drain();
    // A full count here also makes the fixed indexes below valid.
    ASSERT_EQ(got.size(), all_pseudo_legal(p.pos()).size());
    EXPECT_EQ(got[0], good);
    EXPECT_EQ(got[1], k0);
    EXPECT_EQ(got[2], k1);
    EXPECT_EQ(got[3], counter);
    EXPECT_EQ(got.back(), bad);  // the losing capture only after every quiet move

    // Skipping quiets leaves captures and refutations, the losing capture last.
    picker_init_main(p.pos(), ss, MOVE_NONE, 6);
    EXPECT_EQ(p.drain(true), (std::vector<Move>{good, k0, k1, counter, bad}));

    // A losing capture that is the table move is returned once, first.
    picker_init_main(p.pos(), ss, bad, 6);
    got = p.drain();
    EXPECT_EQ(got.front(), bad);
    EXPECT_EQ(std::count(got.begin(), got.end(), bad), 1);

    // A counter move equal to a killer is not returned twice.
    p.h->counter[B_KING][SQ_E8] = k0;
    picker_init_main(p.pos(), ss, MOVE_NONE, 6);
    got = p.drain();
    EXPECT_EQ(std::count(got.begin(), got.end(), k0), 1);
}

TEST(MovePicker, QuietsFollowTheirHistory) {
    Picker p(TwoCaptures);
    PlyState* ss = p.ss();
    const Move a = p.m("b3a2"), b = p.m("e1e2"), c = p.m("b3c2");
    p.h->butterfly[WHITE][from_to(a)] = 900;
    p.h->butterfly[WHITE][from_to(b)] = 600;
    p.h->butterfly[WHITE][from_to(c)] = 300;
    picker_init_main(p.pos(), ss, MOVE_NONE, 6);
    std::vector<Move> got = p.drain();
    // Only relative places matter, because captures come out earlier. The other quiets have no
    // butterfly credit, so none should come between the three.
    std::ptrdiff_t first = index_of(got, a);
    EXPECT_EQ(index_of(got, b), first + 1);
    EXPECT_EQ(index_of(got, c), first + 2);
}

// Two quiets with the same butterfly history: the one with piece-to and early-ply credit
// scores higher, and its lead grows with depth until the early-ply weight is capped.
TEST(MovePicker, QuietScoresWeighHistoriesByDepth) {
    Picker p("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    PlyState* ss = p.ss();
    const Move e4 = p.m("e2e4"), d4 = p.m("d2d4");
    // The table is global, so the old value is saved here and restored at the end of the test.
    std::int16_t saved = NullPieceToHistory[W_PAWN][SQ_E4].load();
    NullPieceToHistory[W_PAWN][SQ_E4].store(10);
    p.h->butterfly[WHITE][from_to(e4)] = p.h->butterfly[WHITE][from_to(d4)] = 100;
    p.h->early[0][from_to(e4)] = 7;
    auto lead = [&](int depth) {
        // Ply 0 selects early[0], the row that holds the credit for e2e4.
        ss->ply = 0;
        picker_init_main(p.pos(), ss, MOVE_NONE, depth);
        ExtMove list[2] = {{e4, 0}, {d4, 0}};
        // The hand-made list is put in place after the init call, so nothing that call sets can
        // displace it. score_quiets then sees just these two moves.
        ss->cursor = list;
        ss->listEnd = list + 2;
        score_quiets(p.pos());
        EXPECT_EQ(list[1].value, 100) << depth;  // d4 has butterfly history only
        // Both moves hold 100 from the butterfly table, which cancels out. What remains is the
        // weighted 10 from piece-to and 7 from early-ply history.
        return list[0].value - list[1].value;
    };
    const int shallow = lead(3), middle = lead(9), capped = lead(12), deep = lead(30);
    EXPECT_GT(shallow, 0);
    EXPECT_LT(shallow, middle);
    EXPECT_LT(middle, capped);
    EXPECT_EQ(capped, deep);
    // The checks above are EXPECTs, which do not leave the test on failure, so this restore is
    // still reached.
    NullPieceToHistory[W_PAWN][SQ_E4].store(saved);
}

TEST(MovePicker, EvasionsPutCapturesFirst) {
    Picker p("4k3/8/8/8/8/5n2/8/3BK3 w - - 0 1");
    // The knight on f3 gives check, so the same init call must lead to evasions instead of the
    // capture and quiet stages.
    picker_init_main(p.pos(), p.ss(), MOVE_NONE, 6);
    std::vector<Move> got = p.drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], p.m("d1f3"));
    EXPECT_EQ(sorted(got), sorted(generated(p.pos(), generate_evasions)));
}

TEST(MovePicker, QuiescenceDepthDecidesTheMoves) {
    Picker p(TwoCaptures);
    PlyState* ss = p.ss();
    (ss - 1)->playedMove = make_move(SQ_G5, SQ_H3);
    const Move good = p.m("b3h3"), bad = p.m("b3d5");
    std::vector<Move> checks = generated(p.pos(), generate_quiet_checks);
    // Without a quiet check, such as b3e3, the deepest case below would prove no more than the one
    // before it.
    ASSERT_FALSE(checks.empty());

    // The previous move ended on h3, so at this depth b3h3 is the only capture allowed.
    picker_init_qsearch(p.pos(), ss, MOVE_NONE, QS_DEPTH_RECAPTURES);
    EXPECT_EQ(p.drain(), std::vector<Move>{good});
    // Every capture is now returned, even the losing one, with the better one first.
    picker_init_qsearch(p.pos(), ss, MOVE_NONE, QS_DEPTH_NO_CHECKS);
    EXPECT_EQ(p.drain(), (std::vector<Move>{good, bad}));
    picker_init_qsearch(p.pos(), ss, MOVE_NONE, QS_DEPTH_CHECKS);
    std::vector<Move> expect = {good, bad};
    // Checks follow the captures in generation order, so they are appended unsorted.
    expect.insert(expect.end(), checks.begin(), checks.end());
    EXPECT_EQ(p.drain(), expect);
    // At recapture depth a table move elsewhere is not used at all.
    picker_init_qsearch(p.pos(), ss, bad, QS_DEPTH_RECAPTURES);
    EXPECT_EQ(p.drain(), std::vector<Move>{good});
}

TEST(MovePicker, ProbcutKeepsCapturesAboveTheThreshold) {
    Picker p(TwoCaptures);
    const Move good = p.m("b3h3");
    picker_init_probcut(p.pos(), p.ss(), MOVE_NONE, 0);
    // Threshold 0 admits winning the knight but not giving the queen for a pawn.
    EXPECT_EQ(p.drain(), std::vector<Move>{good});
    picker_init_probcut(p.pos(), p.ss(), good, 0);
    EXPECT_EQ(p.drain(), std::vector<Move>{good});
    picker_init_probcut(p.pos(), p.ss(), good, 800);
    // Winning the knight falls short of 800, and being the table move does not exempt it.
    EXPECT_TRUE(p.drain().empty());
    // A quiet table move never serves probcut.
    picker_init_probcut(p.pos(), p.ss(), p.m("b3b4"), -3000);
    // At -3000 even the losing capture passes, so the quiet b3b4 is missing because of its kind,
    // not its value.
    EXPECT_EQ(p.drain(), (std::vector<Move>{good, p.m("b3d5")}));
}

TEST(MovePicker, HistoryStatistics) {
    EXPECT_EQ(stat_bonus(1), 17);
    EXPECT_EQ(stat_bonus(13), 4481);
    // The bonus is not monotonic: it drops from 4481 at depth 13 to 29 at depth 14.
    EXPECT_EQ(stat_bonus(14), 29);
    // An entry at the divisor stays there; repeated bonuses or penalties approach it from
    // either side without passing it, each step smaller than the last.
    std::int16_t h = HistoryDivisor;
    history_update(h, 100, HistoryDivisor);
    EXPECT_EQ(h, HistoryDivisor);
    for (int sign : {1, -1}) {
        h = 0;
        // The first step has no predecessor, so it is bounded by the divisor itself.
        int step = HistoryDivisor;
        for (int i = 0; i < 200; ++i) {
            const int before = h;
            history_update(h, sign * stat_bonus(13), HistoryDivisor);
            // Multiplying by the sign lets one set of bounds serve bonuses and penalties. Zero is
            // accepted because integer rounding can stop the movement near the limit.
            const int moved = sign * (h - before);
            ASSERT_GE(moved, 0) << i;
            ASSERT_LE(moved, step) << i;
            ASSERT_LE(std::abs(h), HistoryDivisor) << i;
            step = moved;
        }
        // Shrinking steps alone could stall early, so the entry must also get past nine tenths of
        // the divisor.
        EXPECT_GT(sign * h, HistoryDivisor * 9 / 10);
    }
}

TEST(MovePicker, QuietStatsCreditKillersHistoryAndCounter) {
    Picker p(TwoCaptures);
    PlyState* ss = p.ss();
    const Move a = p.m("b3b4"), b = p.m("e1d1");
    (ss - 1)->playedMove = make_move(SQ_E7, SQ_E8);
    update_quiet_stats(p.pos(), ss, a, 500, 5);
    update_quiet_stats(p.pos(), ss, b, 500, 5);
    // Crediting b twice must leave a in the second killer slot. A plain shift on every call would
    // fill both slots with b.
    update_quiet_stats(p.pos(), ss, b, 500, 5);
    EXPECT_EQ(ss->killerMoves[0], b);
    EXPECT_EQ(ss->killerMoves[1], a);
    EXPECT_EQ(p.h->counter[B_KING][SQ_E8], b);
    EXPECT_GT(p.h->butterfly[WHITE][from_to(a)], 0);
    // The reversed move of a piece is penalised.
    EXPECT_LT(p.h->butterfly[WHITE][SQ_B4 * 64 + SQ_B3], 0);
}

}  // namespace
