#include "movegen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"
#include "uci.h"

namespace {

std::uint64_t count_leaves(Position& pos, int depth) {
    ExtMove* begin = (pos.st - 1)->listEnd;
    ExtMove* end = generate_legal(pos, begin);
    if (depth <= 1)
        return std::uint64_t(end - begin);
    pos.st->listEnd = end;
    std::uint64_t n = 0;
    for (ExtMove* m = begin; m < end; ++m) {
        do_move(pos, m->move, gives_check(pos, m->move));
        n += count_leaves(pos, depth - 1);
        undo_move(pos, m->move);
    }
    return n;
}

}  // namespace

// Every reference position at the deepest depth whose count stays small enough to keep the
// suite fast; tools/bench/perft_full.sh runs the full depths.
TEST(Movegen, PerftSuite) {
    auto cases = read_perft_epd();
    ASSERT_GT(cases.size(), 30u);
    for (const auto& c : cases) {
        TestPosition tp(c.fen, c.chess960);
        ASSERT_TRUE(pos_is_ok(*tp)) << c.fen;
        // The set-up drops fields the position cannot use (an en passant square no pawn can
        // take, a right without its rook): the text to restore is the set-up's own.
        const std::string before = tp.fen();
        const Key key = tp->st->key;
        int depth = 1;
        while (depth < int(c.counts.size()) && c.counts[depth] <= 400000)
            ++depth;
        EXPECT_EQ(count_leaves(*tp, depth), c.counts[depth - 1]) << c.fen << " depth " << depth;
        EXPECT_EQ(tp.fen(), before) << c.fen;  // every move was taken back
        EXPECT_EQ(tp->st->key, key) << c.fen;
    }
}

// Root moves reported by perft, in order, with their counts.
std::vector<std::pair<std::string, std::uint64_t>> reported;
void record_root_move(const Position& pos, Move m, std::uint64_t count) {
    char text[8];
    reported.emplace_back(uci_move(text, m, pos.chess960), count);
}

TEST(Movegen, PerftReportsEachRootMove) {
    TestPosition tp("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
    reported.clear();
    std::uint64_t total = perft(*tp, 3, record_root_move);
    EXPECT_EQ(total, 97862u);
    ASSERT_EQ(reported.size(), 48u);
    std::uint64_t sum = 0;
    std::set<std::string> names;
    for (const auto& [name, count] : reported) {
        sum += count;
        names.insert(name);
    }
    EXPECT_EQ(sum, total);
    EXPECT_EQ(names.size(), 48u);
    EXPECT_TRUE(names.count("e1g1") && names.count("e1c1"));
    // Depth 0 behaves as depth 1, and no reporter is needed.
    EXPECT_EQ(perft(*tp, 0, nullptr), 48u);
    EXPECT_EQ(perft(*tp, 2, nullptr), 2039u);
}

// The staged generators together produce exactly the pseudo-legal moves that the legal filter
// keeps, with no duplicates.
TEST(Movegen, StagedGeneratorsPartitionNonEvasions) {
    const char* fens[] = {
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 b kq - 0 1",
    };
    for (const char* fen : fens) {
        TestPosition tp(fen);
        ExtMove all[MAX_MOVES], parts[MAX_MOVES];
        ExtMove* endAll = generate_non_evasions(*tp, all);
        ExtMove* endParts = generate_quiets(*tp, generate_captures(*tp, parts));
        std::vector<Move> a, b;
        for (ExtMove* m = all; m < endAll; ++m)
            a.push_back(m->move);
        for (ExtMove* m = parts; m < endParts; ++m)
            b.push_back(m->move);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << fen;
        EXPECT_EQ(std::adjacent_find(a.begin(), a.end()), a.end()) << fen;
    }
}

// Under-promotion order: queen first, knight second when it checks.
TEST(Movegen, PromotionOrder) {
    TestPosition tp("3k4/1P6/8/8/8/8/8/4K3 w - - 0 1");
    ExtMove list[MAX_MOVES];
    ExtMove* end = generate_non_evasions(*tp, list);
    std::vector<PieceType> promos;
    for (ExtMove* m = list; m < end; ++m)
        if (move_kind(m->move) == MOVE_PROMOTION)
            promos.push_back(move_promotion(m->move));
    // b7-b8 with the king on d8: a knight on b8 does not check; the knight on c8? none.
    EXPECT_EQ(promos, (std::vector<PieceType>{QUEEN, ROOK, BISHOP, KNIGHT}));

    TestPosition tc("8/1P1k4/8/8/8/8/8/4K3 w - - 0 1");  // Nb8 would not check d7... c6 would
    TestPosition tk("8/1P6/2k5/8/8/8/8/4K3 w - - 0 1");  // knight on b8 checks c6
    end = generate_non_evasions(*tk, list);
    promos.clear();
    for (ExtMove* m = list; m < end; ++m)
        if (move_kind(m->move) == MOVE_PROMOTION)
            promos.push_back(move_promotion(m->move));
    EXPECT_EQ(promos, (std::vector<PieceType>{QUEEN, KNIGHT, ROOK, BISHOP}));
}

TEST(Movegen, QuietChecksGiveCheck) {
    const char* fens[] = {
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "4k3/8/8/8/8/8/4R3/B3K2N w - - 0 1",
        "8/8/8/2k5/8/8/3P4/K1B1R2Q w - - 0 1",
    };
    for (const char* fen : fens) {
        TestPosition tp(fen);
        ExtMove list[MAX_MOVES], legal[MAX_MOVES];
        ExtMove* end = generate_quiet_checks(*tp, list);
        ExtMove* lend = generate_legal(*tp, legal);
        std::size_t expected = 0;
        for (ExtMove* m = legal; m < lend; ++m)
            if (!is_capture_or_promotion(*tp, m->move) && move_kind(m->move) != MOVE_CASTLING
                && gives_check(*tp, m->move))
                ++expected;
        std::size_t got = 0;
        for (ExtMove* m = list; m < end; ++m) {
            EXPECT_TRUE(gives_check(*tp, m->move)) << fen;
            EXPECT_NE(move_kind(m->move), MOVE_PROMOTION);
            EXPECT_NE(move_kind(m->move), MOVE_CASTLING);
            if (is_legal(*tp, m->move))
                ++got;
        }
        EXPECT_EQ(got, expected) << fen;
    }
}
