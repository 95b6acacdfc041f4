/*
 * Checks the text side of the UCI protocol: printing scores, squares and moves, parsing moves
 * against a position, and applying position commands. Parsing and command tests work on a
 * TestPosition, which owns its state stack and move buffer, and compare the resulting FEN, keys
 * and counters. The last test plays long games to check how the state stack is kept within bounds.
 */
#include "uci.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

std::string value_text(Value v) {
    char buf[32];
    return uci_value(buf, v);
}

// Four plies bring both knights home, so each full cycle repeats the position. Every move has a
// leading space, so the result can be appended straight to a move list.
std::string knight_shuffle(int plies) {
    const char* cycle[] = {"g1f3", "g8f6", "f3g1", "f6g8"};
    std::string s;
    for (int i = 0; i < plies; ++i)
        s += std::string(" ") + cycle[i % 4];
    return s;
}

}  // namespace

TEST(Uci, ScoreAndMoveText) {
    // Centipawns are value * 100 / 208 rounded towards zero: -100 gives -48. Mate scores count
    // moves, not plies: 31997 is 3 plies from mate, hence mate 2.
    EXPECT_EQ(value_text(208), "cp 100");
    EXPECT_EQ(value_text(-100), "cp -48");
    EXPECT_EQ(value_text(31753), "cp 15265");
    EXPECT_EQ(value_text(31999), "mate 1");
    EXPECT_EQ(value_text(31997), "mate 2");
    EXPECT_EQ(value_text(-31998), "mate -1");
    EXPECT_EQ(value_text(-VALUE_MATE), "mate 0");

    char buf[8];
    EXPECT_STREQ(uci_move(buf, MOVE_NONE, 0), "(none)");
    EXPECT_STREQ(uci_move(buf, MOVE_NULL, 0), "0000");
    // A castling move stores the rook's square as its target. Only the text differs: the king's
    // final square normally, the rook's square in Chess960.
    Move oo = make_special_move(MOVE_CASTLING, SQ_E1, SQ_H1);
    EXPECT_STREQ(uci_move(buf, oo, 0), "e1g1");
    EXPECT_STREQ(uci_move(buf, oo, 1), "e1h1");
    EXPECT_STREQ(uci_move(buf, make_special_move(MOVE_CASTLING, SQ_E8, SQ_A8), 0), "e8c8");
    EXPECT_STREQ(uci_move(buf, make_special_move(MOVE_PROMOTION, SQ_E7, SQ_E8, KNIGHT), 0),
                 "e7e8n");
    EXPECT_STREQ(uci_square(buf, SQ_H8), "h8");
}

TEST(Uci, MoveParsing) {
    TestPosition std("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    EXPECT_NE(std.move("e1g1"), MOVE_NONE);
    EXPECT_EQ(std.move("e1h1"), MOVE_NONE);
    TestPosition c960("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 1);
    EXPECT_EQ(c960.move("e1g1"), MOVE_NONE);
    EXPECT_EQ(c960.move("e1h1"), make_special_move(MOVE_CASTLING, SQ_E1, SQ_H1));

    TestPosition promo("4k3/4P3/8/8/8/8/8/K7 w - - 0 1");
    // The king moves from e8 to d8, which frees the promotion square.
    promo.set("3k4/4P3/8/8/8/8/8/K7 w - - 0 1");
    Move q = promo.move("e7e8q");
    EXPECT_NE(q, MOVE_NONE);
    EXPECT_EQ(promo.move("e7e8Q"), q);
    EXPECT_EQ(promo.move("e7e8"), MOVE_NONE);
    EXPECT_EQ(promo.move(""), MOVE_NONE);
    EXPECT_EQ(promo.move("e7e8qq"), MOVE_NONE);
}

TEST(Uci, PositionCommand) {
    TestPosition a, b;
    a.command("startpos moves e2e4 e7e5");
    b.command("fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 moves e2e4 e7e5");
    EXPECT_EQ(a.fen(), b.fen());
    EXPECT_EQ(a->gamePly, 2);

    // An illegal move ends the list there.
    TestPosition c;
    // The second e2e4 is illegal with Black to move. e7e5 would be legal, but it comes after the
    // failure and is not played.
    c.command("startpos moves e2e4 e2e4 e7e5");
    EXPECT_EQ(c.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");

    // Neither fen nor startpos: nothing changes. A bad FEN is rejected with one info line.
    c.command("garbage");
    EXPECT_EQ(c.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    // Flushed first so that text still buffered doesn't end up in the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    c.command("fen 8/8/8/8 w - - 0 1");
    c.command("fen");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    EXPECT_EQ(out.rfind("info string ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// Long move lists rebase the state stack; repetitions before the rebase are still found and
// the reversible window is capped.
TEST(Uci, PositionRebasesLongGames) {
    TestPosition tp;
    tp.command("startpos moves e2e4 e7e5" + knight_shuffle(100));
    EXPECT_EQ(tp->gamePly, 102);
    // Position of the current state in the stack. After 102 plies it must still lie in this
    // window, so the stack doesn't grow with the game.
    int index = int(tp->st - tp->stackBase);
    EXPECT_GE(index, UciStackRoot);
    EXPECT_LT(index, 2 * UciStackRoot);
    // The pawn moves can't be undone, so 100 reversible plies follow them, and the count is capped
    // at 99.
    EXPECT_EQ(tp->st->pliesFromNull, 99);
    EXPECT_TRUE(is_draw(*tp));
    EXPECT_TRUE(tp->historyRepeats);
    EXPECT_EQ(tp->rootKeyMask, 0u);  // the root itself occurred before
    EXPECT_TRUE(pos_is_ok(*tp));

    TestPosition fresh;
    fresh.command("startpos moves e2e4 e7e5");
    // 100 plies are 25 full cycles, so the key must equal that of the position before the shuffle.
    EXPECT_EQ(tp->st->key, fresh->st->key);

    TestPosition reversible;
    reversible.command("startpos moves" + knight_shuffle(150));
    EXPECT_EQ(reversible->st->pliesFromNull, 99);
    EXPECT_EQ(reversible->gamePly, 150);

    // A non-repeating root keeps its key in the mask.
    TestPosition plain;
    plain.command("startpos moves g1f3 g8f6");
    EXPECT_FALSE(plain->historyRepeats);
    EXPECT_EQ(plain->rootKeyMask, plain->st->key);
}
