/*
 * Checks the king and pawn against king bitbase against a second solution computed from scratch.
 * The solver marks won positions in passes until nothing changes, and the first test then walks
 * every bitbase index, decodes it into squares and compares both answers. The other tests pin a
 * few known positions and the bit layout of the index. The argument orders differ: the solver
 * takes side, white king, black king, pawn, while bitbases_probe takes white king, pawn, black
 * king, side.
 */
#include "bitbase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "eval_fixture.h"

namespace {

// A separate solver of king and pawn against king by plain minimax iteration over real
// moves, using its own coordinates. Promotion wins when the new queen cannot be taken.
class KpkSolver {
public:
    KpkSolver() : won_(2 * 64 * 64 * 64, 0) {
        bool changed = true;
        while (changed) {
            changed = false;
            // Each pass reads won_ and writes to a copy, so it builds only on results of earlier
            // passes. The first pass can mark nothing but safe promotions. Entries only go from 0
            // to 1, so the loop ends, and whatever is still 0 then is not a win.
            std::vector<std::uint8_t> next = won_;
            for (int stm = 0; stm < 2; ++stm)
                for (int wk = 0; wk < 64; ++wk)
                    for (int bk = 0; bk < 64; ++bk)
                        for (int p = 8; p < 56; ++p) {
                            // Only pawns on files a to d are solved, the same half that the index
                            // in the test below can express. Illegal placements are skipped and so
                            // stay 0, which lets the move functions look them up without a check
                            // of their own.
                            if ((p & 7) > 3 || !legal(stm, wk, bk, p) || won(stm, wk, bk, p))
                                continue;
                            if (stm == 0 ? white_wins(wk, bk, p) : black_loses(wk, bk, p)) {
                                next[idx(stm, wk, bk, p)] = 1;
                                changed = true;
                            }
                        }
            won_.swap(next);
        }
    }

    static bool legal(int stm, int wk, int bk, int p) {
        if (wk == bk || wk == p || bk == p || adjacent(wk, bk))
            return false;
        return stm == 1 || !pawn_attacks(p, bk);  // black may not be in check on white's move
    }
    bool won(int stm, int wk, int bk, int p) const { return won_[idx(stm, wk, bk, p)] != 0; }

private:
    std::vector<std::uint8_t> won_;

    static int idx(int stm, int wk, int bk, int p) { return ((stm * 64 + wk) * 64 + bk) * 64 + p; }
    static int fl(int s) { return s % 8; }
    static int rk(int s) { return s / 8; }
    static bool adjacent(int a, int b) {
        return a != b && std::abs(fl(a) - fl(b)) <= 1 && std::abs(rk(a) - rk(b)) <= 1;
    }
    static bool pawn_attacks(int p, int s) {
        return rk(s) == rk(p) + 1 && std::abs(fl(s) - fl(p)) == 1;
    }
    static bool on_board(int f, int r) { return f >= 0 && f < 8 && r >= 0 && r < 8; }

    // White needs one move that reaches a position already marked as won with Black to move. King
    // moves are tried first, then the pawn.
    bool white_wins(int wk, int bk, int p) const {
        for (int df = -1; df <= 1; ++df)
            for (int dr = -1; dr <= 1; ++dr) {
                int f = fl(wk) + df, r = rk(wk) + dr;
                if ((df || dr) && on_board(f, r)) {
                    int to = 8 * r + f;
                    if (to != p && !adjacent(to, bk) && to != bk && won(1, to, bk, p))
                        return true;
                }
            }
        int up = p + 8;
        if (up == wk || up == bk)
            return false;
        // This must come before the look-up below: a pawn on the eighth rank is outside the solved
        // range and would read as not won. With Ka1, pawn d7 and Kh3, d8 is not next to h3, so the
        // promotion wins at once.
        if (rk(p) == 6)
            return !adjacent(bk, up) || adjacent(wk, up);
        if (won(1, wk, bk, up))
            return true;
        // The double step is reached only after the single-step square was found empty above.
        return rk(p) == 1 && up + 8 != wk && up + 8 != bk && won(1, wk, bk, up + 8);
    }

    // Black loses only if every legal king move leads to a position already marked as won. With no
    // legal move the answer is false, which makes stalemate a draw: with Kb6, pawn a7 and Ka8, the
    // white king covers a7 and b7 and the pawn covers b8.
    bool black_loses(int wk, int bk, int p) const {
        bool anyMove = false;
        for (int df = -1; df <= 1; ++df)
            for (int dr = -1; dr <= 1; ++dr) {
                int f = fl(bk) + df, r = rk(bk) + dr;
                if (!(df || dr) || !on_board(f, r))
                    continue;
                int to = 8 * r + f;
                // A pawn defended by its king is excluded here, so a capture that gets past this
                // line is legal.
                if (adjacent(to, wk) || pawn_attacks(p, to))
                    continue;
                anyMove = true;
                if (to == p || !won(0, wk, to, p))  // taking the pawn draws
                    return false;
            }
        return anyMove;
    }
};

class KpkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { eval_tables_init(); }
};

TEST_F(KpkTest, MatchesIndependentSolver) {
    KpkSolver solver;
    int wins = 0, mismatches = 0;
    for (int idx = 0; idx < KPK_INDEX_COUNT; ++idx) {
        int wk = idx & 63, bk = (idx >> 6) & 63, stm = (idx >> 12) & 1;
        // The rank is stored inverted from bit 15 up: 0 there means the seventh rank and 5 the
        // second.
        int p = (6 - (idx >> 15)) * 8 + ((idx >> 13) & 3);
        bool expected = KpkSolver::legal(stm, wk, bk, p) && solver.won(stm, wk, bk, p);
        bool got = bitbases_probe(wk, p, bk, stm);
        wins += got;
        // The counter rises on every mismatch, but only the first five are printed.
        if (got != expected && ++mismatches <= 5)
            ADD_FAILURE() << "index " << idx << " expected " << expected;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(wins, 50000);  // most legal placements are wins for the pawn side
}

struct KpkCase {
    const char* what;
    Square wk, wp, bk;
    Color stm;
    // True when White, who has the pawn, wins, whichever side is to move.
    bool win;
};

TEST_F(KpkTest, KnownPositions) {
    const KpkCase cases[] = {
        {"seventh rank, defender far from the promotion square", SQ_A1, SQ_D7, SQ_H3, WHITE, true},
        {"black king takes the undefended pawn", SQ_H1, SQ_D4, SQ_E5, BLACK, false},
        {"kings on adjacent squares", SQ_D4, SQ_B2, SQ_E5, WHITE, false},
        {"black king stalemated", SQ_B6, SQ_A7, SQ_A8, BLACK, false},
        {"pawn attacks the black king with white to move", SQ_A1, SQ_C5, SQ_D6, WHITE, false},
        {"rook pawn with the defender in the corner", SQ_A1, SQ_A2, SQ_A8, WHITE, false},
        {"king in front of the pawn with the opposition", SQ_D6, SQ_D5, SQ_D8, WHITE, true},
        {"same, defender to move", SQ_D6, SQ_D5, SQ_D8, BLACK, true},
    };
    for (const KpkCase& c : cases)
        EXPECT_EQ(bitbases_probe(c.wk, c.wp, c.bk, c.stm), c.win) << c.what;
}

TEST_F(KpkTest, IndexLayout) {
    // The sum is 0 for a1, 63 * 64 = 4032 for h8, 4096 for Black, 8192 for file b and 5 * 32768 =
    // 163840 for the second rank.
    EXPECT_EQ(kpk_index(SQ_A1, SQ_H8, BLACK, SQ_B2), 180160);
    // The bit of an index lives at word idx / 32, bit idx mod 32.
    int idx = kpk_index(SQ_A1, SQ_H3, WHITE, SQ_D7);
    // This index is 23 * 64 + 3 * 8192 = 26048, so word 814, bit 0. It is the first position of
    // the list above, a win.
    EXPECT_TRUE((KPKBitbase[idx / 32] >> (idx % 32)) & 1);
}

}  // namespace
