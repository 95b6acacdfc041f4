#include "position.h"

#include <gtest/gtest.h>

#include <cstring>

#include "misc.h"
#include "movegen.h"
#include "test_util.h"

namespace {

const char* const StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Plays moves given as text; fails the test on an illegal one.
void play(TestPosition& tp, std::initializer_list<const char*> moves) {
    for (const char* t : moves) {
        Move m = tp.move(t);
        ASSERT_NE(m, MOVE_NONE) << t << " in " << tp.fen();
        tp->st->listEnd = (tp->st - 1)->listEnd;
        do_move(*tp, m, gives_check(*tp, m));
    }
}

// Every incremental field equals a from-scratch set-up of the same position.
void expect_matches_scratch(TestPosition& tp) {
    static TestPosition fresh;
    fresh.set(tp.fen(), tp->chess960);
    const PlyState* a = tp->st;
    const PlyState* b = fresh->st;
    ASSERT_EQ(a->key, b->key) << tp.fen();
    ASSERT_EQ(a->pawnKey, b->pawnKey) << tp.fen();
    ASSERT_EQ(a->materialKey, b->materialKey) << tp.fen();
    ASSERT_EQ(a->psqScore, b->psqScore) << tp.fen();
    ASSERT_EQ(a->nonPawnMaterial[WHITE], b->nonPawnMaterial[WHITE]) << tp.fen();
    ASSERT_EQ(a->nonPawnMaterial[BLACK], b->nonPawnMaterial[BLACK]) << tp.fen();
    ASSERT_EQ(a->checkers, b->checkers) << tp.fen();
    ASSERT_EQ(a->castlingRights, b->castlingRights) << tp.fen();
    ASSERT_EQ(a->epSquare, b->epSquare) << tp.fen();
    for (Color c : {WHITE, BLACK}) {
        ASSERT_EQ(a->kingBlockers[c], b->kingBlockers[c]) << tp.fen();
        ASSERT_EQ(a->kingPinners[c], b->kingPinners[c]) << tp.fen();
    }
    for (PieceType pt = PAWN; pt <= KING; ++pt)
        ASSERT_EQ(a->checkSquares[pt], b->checkSquares[pt]) << tp.fen();
    ASSERT_EQ(a->enemyKingSquare, b->enemyKingSquare);
    ASSERT_TRUE(pos_is_ok(*tp)) << tp.fen();
}


}  // namespace

TEST(Position, FenRoundTripAndFields) {
    TestPosition tp;
    EXPECT_EQ(tp.fen(), StartFen);
    EXPECT_EQ(tp->st->materialKey, 0x8E03122281222820ULL);
    EXPECT_EQ(tp->gamePly, 0);
    EXPECT_EQ(tp->st->checkers, 0u);
    EXPECT_EQ(tp->st->psqScore, 0);
    EXPECT_EQ(tp->castlingPath[WHITE_OO], SquareBB[SQ_F1] | SquareBB[SQ_G1]);
    EXPECT_EQ(tp->castlingPath[WHITE_OOO], SquareBB[SQ_B1] | SquareBB[SQ_C1] | SquareBB[SQ_D1]);

    TestPosition kqk("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
    EXPECT_EQ(kqk->st->materialKey, 0x680B000001000003ULL);

    struct Case {
        const char* fen;
        const char* written;
        int chess960;
    };
    const Case cases[] = {
        // En passant kept only when a pawn of the side to move can use it.
        {"rnbqkbnr/pppp1ppp/8/8/4Pp2/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
         "rnbqkbnr/pppp1ppp/8/8/4Pp2/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3", 0},
        {"rnbqkbnr/pppp1ppp/8/8/p3P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
         "rnbqkbnr/pppp1ppp/8/8/p3P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 3", 0},
        {"4k3/8/8/3Pp3/8/8/8/4K3 w - e6 0 1", "4k3/8/8/3Pp3/8/8/8/4K3 w - e6 0 1", 0},
        {"4k3/8/8/4p3/8/8/8/4K3 w - e6 0 1", "4k3/8/8/4p3/8/8/8/4K3 w - - 0 1", 0},
        {"4k3/8/8/8/4P3/8/8/4K3 w - e3 0 1", "4k3/8/8/8/4P3/8/8/4K3 w - - 0 1", 0},
        // Chess960 rights by file letters, written back either way.
        {"r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", "r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", 1},
        {"r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 0},
        // 'K' with the only rook on a1 grants the queen's-side right.
        {"4k3/8/8/8/8/8/8/R3K3 w K - 0 1", "4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", 0},
        // Standard chess: only the king on e1 with a corner rook can castle.
        {"4k3/8/8/8/8/8/8/RK5R w KQ - 0 1", "4k3/8/8/8/8/8/8/RK5R w - - 0 1", 0},
        {"4k3/8/8/8/8/8/8/RK5R w KQ - 0 1", "4k3/8/8/8/8/8/8/RK5R w HA - 0 1", 1},
        {"4k3/8/8/8/8/8/8/1R2K1R1 w KQ - 0 1", "4k3/8/8/8/8/8/8/1R2K1R1 w - - 0 1", 0},
        // A right whose rook is missing is dropped.
        {"4k3/8/8/8/8/8/8/4K2R w KQ - 0 1", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", 0},
        {"4k3/8/8/8/8/8/8/4K2R w G - 0 1", "4k3/8/8/8/8/8/8/4K2R w - - 0 1", 1},
        // Move numbers and missing counters.
        {"4k3/8/8/8/8/8/8/4K3 b - - 0 10", "4k3/8/8/8/8/8/8/4K3 b - - 0 10", 0},
        {"4k3/8/8/8/8/8/8/4K3 w", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", 0},
        {"4k3/8/8/8/8/8/8/4K3 b - - 5", "4k3/8/8/8/8/8/8/4K3 b - - 5 1", 0},
    };
    for (const Case& c : cases) {
        TestPosition t(c.fen, c.chess960);
        EXPECT_EQ(t.fen(), c.written) << c.fen;
        EXPECT_TRUE(pos_is_ok(*t)) << c.fen;
    }
    TestPosition k1("4k3/8/8/8/8/8/8/R3K2R w K - 0 1");
    EXPECT_EQ(k1->castlingRookSquare[WHITE_OO], SQ_H1);
    TestPosition ply0("4k3/8/8/8/8/8/8/4K3 w - - 0 0");
    EXPECT_EQ(ply0->gamePly, 0);
    TestPosition ply1("4k3/8/8/8/8/8/8/4K3 b - - 0 0");
    EXPECT_EQ(ply1->gamePly, 1);
    TestPosition ply19("4k3/8/8/8/8/8/8/4K3 b - - 0 10");
    EXPECT_EQ(ply19->gamePly, 19);
}

TEST(Position, FenErrors) {
    tables_init();
    const char* rejected[] = {
        "",
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR",             // no side to move
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1",  // bad character
        "rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",  // 9 squares
        "rnbqkbnr/ppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",   // 7 squares
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP w KQkq - 0 1",           // 7 ranks
        "rnbqkbnr/pppppppp/8/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",  // 9 ranks
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQQBNR w kq - 0 1",    // no white king
        "rnbkkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ - 0 1",    // two black kings
        "P3k3/8/8/8/8/8/8/4K3 w - - 0 1",                            // pawn on the last rank
        "4k3/8/8/8/8/8/8/p3K3 w - - 0 1",                            // pawn on the first rank
        "4k3/8/8/8/8/8/8/4K2r b - - 0 1",                            // side not to move in check
        "4k3/8/8/8/8/8/8/4K3 x - - 0 1",                             // bad side
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/ w KQkq - 0 1",
        "8/8/8/8/8/8/8/8 w - - 0 1",
    };
    for (const char* fen : rejected)
        EXPECT_NE(fen_error(fen), nullptr) << fen;
    const char* accepted[] = {
        StartFen,
        "4k3/8/8/8/8/8/8/4K3 w",
        "4k3/8/8/8/8/8/8/4K3 b KQkq z9",
        "4k3/8/8/8/8/8/8/4K2r w - - 0 1",  // side to move in check is fine
        "  4k3/8/8/8/8/8/8/4K3 w - - 0 1",
    };
    for (const char* fen : accepted)
        EXPECT_EQ(fen_error(fen), nullptr) << fen;
}

TEST(Position, CuckooTableHoldsAllReversibleMoves) {
    tables_init();
    int n = 0;
    for (int i = 0; i < CuckooSize; ++i)
        n += cuckooMove[i] != 0;
    EXPECT_EQ(n, 3668);
}

TEST(Position, CheckInformation) {
    TestPosition tp("4k3/8/5N2/1B6/8/8/8/4K3 b - - 0 1");
    EXPECT_EQ(checkers(*tp), SquareBB[SQ_F6] | SquareBB[SQ_B5]);
    // Blockers of both colours; an own piece alone before an enemy rook makes it a pinner.
    TestPosition pin("4k3/4n3/8/8/8/8/4R3/4K3 w - - 0 1");
    EXPECT_EQ(pin->st->kingBlockers[BLACK], SquareBB[SQ_E7]);
    EXPECT_EQ(pin->st->kingPinners[BLACK], SquareBB[SQ_E2]);
    TestPosition both("4k3/8/8/4P3/8/8/8/4RK2 w - - 0 1");
    EXPECT_EQ(both->st->kingBlockers[BLACK], SquareBB[SQ_E5]);
    EXPECT_EQ(both->st->kingPinners[BLACK], 0u);
}

// Seeded random games in standard chess and Chess960: every incremental field equals a
// from-scratch set-up at every ply, and undoing the whole game restores the start.
TEST(Position, RandomGamesKeepIncrementalState) {
    std::vector<EpdCase> starts = read_perft_epd();
    ASSERT_FALSE(starts.empty());
    Prng rng;
    prng_init(rng, 20261222);
    int plies = 0;
    for (int game = 0; game < 60; ++game) {
        const EpdCase& start = starts[game % starts.size()];
        TestPosition tp(start.fen, start.chess960);
        std::string fen0 = tp.fen();
        Key key0 = tp->st->key;
        std::vector<Move> played = play_random_moves(tp, rng, 200, [&](Move) {
            ++plies;
            expect_matches_scratch(tp);
            ExtMove list[MAX_MOVES];
            ExtMove* end = generate_legal(*tp, list);
            for (ExtMove* e = list; e < end; ++e)
                if (!is_pseudo_legal(*tp, e->move)) {
                    ADD_FAILURE() << "legal but not pseudo-legal: " << e->move << " in "
                                  << tp.fen();
                    return false;
                }
            return !HasFatalFailure();
        });
        if (HasFatalFailure())
            return;
        for (auto it = played.rbegin(); it != played.rend(); ++it)
            undo_move(*tp, *it);
        EXPECT_EQ(tp.fen(), fen0);
        EXPECT_EQ(tp->st->key, key0);
        EXPECT_TRUE(pos_is_ok(*tp));
    }
    EXPECT_GT(plies, 5000);
}

// The key that the search fetches ahead of a move is the key the move makes, for every move of
// kind normal: captures, double pushes that open en passant and moves that cost castling rights
// included (all three occur in these games).
TEST(Position, KeyAfterPredictsNormalMoves) {
    std::vector<EpdCase> starts = read_perft_epd();
    ASSERT_FALSE(starts.empty());
    Prng rng;
    prng_init(rng, 20270101);
    int checked = 0, captures = 0, enPassant = 0, rights = 0;
    for (int game = 0; game < 30; ++game) {
        const EpdCase& start = starts[game % starts.size()];
        TestPosition tp(start.fen, start.chess960);
        play_random_moves(tp, rng, 120, [&](Move) {
            ExtMove* begin = (tp->st - 1)->listEnd;
            ExtMove* end = generate_legal(*tp, begin);
            tp->st->listEnd = end;
            for (ExtMove* e = begin; e < end; ++e) {
                const Move m = e->move;
                if (move_kind(m) != MOVE_NORMAL)
                    continue;
                const Key predicted = key_after(*tp, m);
                const bool capture = is_capture(*tp, m);
                const std::uint8_t castling = tp->st->castlingRights;
                do_move(*tp, m, gives_check(*tp, m));
                ++checked;
                captures += capture;
                enPassant += tp->st->epSquare != 0;
                rights += tp->st->castlingRights != castling;
                const bool same = tp->st->key == predicted;
                undo_move(*tp, m);
                if (!same) {
                    ADD_FAILURE() << "key after " << m << " in " << tp.fen();
                    return false;
                }
            }
            return true;
        });
    }
    EXPECT_GT(checked, 20000);
    EXPECT_GT(captures, 1000);
    EXPECT_GT(enPassant, 100);
    EXPECT_GT(rights, 100);
}

// Each redundant field that drifts from the board fails the consistency check.
TEST(Position, ConsistencyCheckCatchesEachCorruptField) {
    struct Case {
        const char* name;
        void (*corrupt)(Position& pos);
    } cases[] = {
        {"key", [](Position& p) { p.st->key ^= 1; }},
        {"pawn key", [](Position& p) { p.st->pawnKey ^= 1; }},
        {"material key", [](Position& p) { p.st->materialKey += matKey[W_KNIGHT]; }},
        {"piece-square score", [](Position& p) { p.st->psqScore += score_make(1, 0); }},
        {"non-pawn material", [](Position& p) { p.st->nonPawnMaterial[BLACK] += 1; }},
        {"checkers", [](Position& p) { p.st->checkers = SquareBB[SQ_A1]; }},
        {"piece list", [](Position& p) { ++p.pieceListEnd[W_ROOK]; }},
        {"board", [](Position& p) { p.board[SQ_E4] = B_PAWN; }},
    };
    for (const Case& c : cases) {
        TestPosition tp;
        play(tp, {"e2e4", "c7c5", "g1f3"});
        ASSERT_TRUE(pos_is_ok(*tp)) << c.name;
        c.corrupt(*tp);
        EXPECT_FALSE(pos_is_ok(*tp)) << c.name;
    }
}

#ifndef NDEBUG
// Debug builds check the position after every move: a drifted key stops the program at once.
TEST(PositionDeathTest, DebugBuildsCheckEveryMove) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestPosition tp;
    tp->st->key ^= 1;
    Move m = tp.move("e2e4");
    EXPECT_DEATH(do_move(*tp, m, 0), "pos_is_ok");
}
#endif

TEST(Position, DirtyPieceOfPromotionCapture) {
    TestPosition tp("1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1");
    play(tp, {"a7b8q"});
    const DirtyPiece& dp = tp->st->dirtyPiece;
    ASSERT_EQ(dp.count, 3);
    EXPECT_EQ(dp.piece[0], W_PAWN);
    EXPECT_EQ(dp.from[0], SQ_A7);
    EXPECT_EQ(dp.to[0], NO_SQUARE);
    EXPECT_EQ(dp.piece[1], B_ROOK);
    EXPECT_EQ(dp.from[1], SQ_B8);
    EXPECT_EQ(dp.to[1], NO_SQUARE);
    EXPECT_EQ(dp.piece[2], W_QUEEN);
    EXPECT_EQ(dp.from[2], NO_SQUARE);
    EXPECT_EQ(dp.to[2], SQ_B8);
}

TEST(Position, EnPassantSquareAfterDoublePush) {
    TestPosition tp;
    play(tp, {"e2e4"});
    EXPECT_EQ(tp->st->epSquare, 0);
    TestPosition t2("4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1");
    Key before = t2->st->key;
    play(t2, {"e2e4"});
    EXPECT_EQ(t2->st->epSquare, SQ_E3);
    EXPECT_EQ(t2->st->key,
              before ^ zob_psq(W_PAWN, SQ_E2) ^ zob_psq(W_PAWN, SQ_E4) ^ zob[ZOB_SIDE]
                  ^ zob[ZOB_EP + FILE_E]);
}

TEST(Position, LegalityEdgeCases) {
    struct Case {
        const char* fen;
        const char* move;
        int chess960;
        bool legal;
    };
    const Case cases[] = {
        // En passant exposing the king along the rank.
        {"8/8/8/KPp4r/8/8/8/7k w - c6 0 2", "b5c6", 0, false},
        // Castling into or through an attacked square.
        {"4k3/8/8/8/8/8/6r1/R3K2R w KQ - 0 1", "e1g1", 0, false},
        {"4k3/8/8/8/8/8/5r2/R3K2R w KQ - 0 1", "e1g1", 0, false},
        {"4k3/8/8/8/8/8/3r4/R3K2R w KQ - 0 1", "e1c1", 0, false},
        {"4k3/8/8/8/8/8/1r6/R3K2R w KQ - 0 1", "e1c1", 0, true},
        // Chess960: the castling rook shields c1 from the rook on a1.
        {"4k3/8/8/8/8/8/8/rR1K4 w B - 0 1", "d1b1", 1, false},
        // Chess960 king already on its destination walks no squares.
        {"4k3/8/8/8/8/8/8/6KR w H - 0 1", "g1h1", 1, true},
    };
    for (const Case& c : cases) {
        TestPosition tp(c.fen, c.chess960);
        EXPECT_EQ(tp.move(c.move) != MOVE_NONE, c.legal) << c.fen << " " << c.move;
    }
}

TEST(Position, PseudoLegalityRejects) {
    TestPosition tp;
    EXPECT_FALSE(is_pseudo_legal(*tp, make_move(SQ_E4, SQ_E5)));    // no own piece
    EXPECT_FALSE(is_pseudo_legal(*tp, make_move(SQ_E7, SQ_E5)));    // opponent's piece
    EXPECT_FALSE(is_pseudo_legal(*tp, make_special_move(MOVE_PROMOTION, SQ_E2, SQ_E3, QUEEN)));
    EXPECT_FALSE(is_pseudo_legal(*tp, make_special_move(MOVE_EN_PASSANT, SQ_E2, SQ_D3)));
    EXPECT_FALSE(is_pseudo_legal(*tp, make_special_move(MOVE_CASTLING, SQ_E1, SQ_H1)));
    EXPECT_FALSE(is_pseudo_legal(*tp, make_move(SQ_B1, SQ_D2)));    // own piece on target
    EXPECT_FALSE(is_pseudo_legal(*tp, MOVE_NULL));
    EXPECT_FALSE(is_pseudo_legal(*tp, MOVE_NONE));
    EXPECT_TRUE(is_pseudo_legal(*tp, make_move(SQ_E2, SQ_E4)));
    EXPECT_TRUE(is_pseudo_legal(*tp, make_move(SQ_G1, SQ_F3)));

    TestPosition promo("4k3/P7/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_FALSE(is_pseudo_legal(*promo, make_move(SQ_A7, SQ_A8)));  // must be a promotion
    EXPECT_TRUE(is_pseudo_legal(*promo, make_special_move(MOVE_PROMOTION, SQ_A7, SQ_A8, KNIGHT)));

    // Double check: only king moves to safe squares.
    TestPosition dbl("4k3/8/8/8/8/5n2/8/r3K2B w - - 0 1");
    EXPECT_FALSE(is_pseudo_legal(*dbl, make_move(SQ_H1, SQ_F3)));
    EXPECT_TRUE(is_pseudo_legal(*dbl, make_move(SQ_E1, SQ_E2)));
    EXPECT_FALSE(is_pseudo_legal(*dbl, make_move(SQ_E1, SQ_D1)));

    // Every 16-bit value is either rejected or a legal-list move after is_legal.
    TestPosition kiwi("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
    ExtMove list[MAX_MOVES];
    ExtMove* end = generate_legal(*kiwi, list);
    std::vector<Move> legal;
    for (ExtMove* m = list; m < end; ++m)
        legal.push_back(m->move);
    int accepted = 0;
    for (std::uint32_t m = 0; m < 65536; ++m)
        if (is_pseudo_legal(*kiwi, m) && is_legal(*kiwi, m)) {
            bool known = std::find(legal.begin(), legal.end(), m) != legal.end();
            bool alias = move_kind(m) != MOVE_PROMOTION && ((m >> 12) & 3);
            EXPECT_TRUE(known || alias) << m;
            accepted += known;
        }
    EXPECT_EQ(accepted, int(legal.size()));
}

TEST(Position, GivesCheck) {
    struct Case {
        const char* fen;
        const char* move;
        bool check;
    };
    const Case cases[] = {
        {"5k2/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", true},    // castling rook checks f8
        {"6k1/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", false},
        {"3k4/8/8/8/8/8/P7/R3K3 w - - 0 1", "a2a3", false},
        {"k7/8/8/8/8/8/1P6/1R4K1 w - - 0 1", "b2b3", false},
        {"1k6/8/8/8/8/8/1P6/1R4K1 w - - 0 1", "b2b4", false},
        {"7k/8/8/8/8/8/1N6/B5K1 w - - 0 1", "b2d3", true},     // discovered check
        {"3k4/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q", true},      // along the rank through a8
        {"8/1P6/8/8/8/8/8/1k2K3 w - - 0 1", "b7b8q", true},  // through the origin
        {"7k/8/8/8/Q7/8/P7/4K3 w - - 0 1", "a2a3", false},
        {"8/8/8/KPp4k/8/8/8/8 w - c6 0 2", "b5c6", false},
        {"8/8/8/RPp4k/8/8/8/K7 w - c6 0 2", "b5c6", true},      // en passant uncovers the rook
        {"8/8/1k6/2pP4/8/8/8/K7 w - c6 0 2", "d5c6", false},
        {"8/8/3k4/2pP4/8/8/8/K7 w - c6 0 2", "d5c6", false},
        {"8/8/8/1k1pP3/8/8/8/K7 w - d6 0 2", "e5d6", false},
        {"8/2k5/8/3pP3/8/8/8/K7 w - d6 0 2", "e5d6", true},
    };
    for (const Case& c : cases) {
        TestPosition tp(c.fen);
        Move m = tp.move(c.move);
        ASSERT_NE(m, MOVE_NONE) << c.fen << " " << c.move;
        EXPECT_EQ(gives_check(*tp, m) != 0, c.check) << c.fen << " " << c.move;
        do_move(*tp, m, gives_check(*tp, m));
        EXPECT_EQ(tp->st->checkers != 0, c.check) << c.fen << " " << c.move;
        EXPECT_TRUE(pos_is_ok(*tp)) << c.fen << " " << c.move;  // checkers from scratch
    }
}

TEST(Position, StaticExchange) {
    struct Case {
        const char* fen;
        const char* move;
        Value threshold;
        bool pass;
    };
    const Case cases[] = {
        {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", "e4d5", 2538, true},   // undefended queen
        {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", "e4d5", 2539, false},
        {"4k3/8/4p3/3p4/8/8/8/3QK3 w - - 0 1", "d1d5", 0, false},   // defended pawn
        {"4k3/8/8/3p4/8/8/8/3QK3 w - - 0 1", "d1d5", 126, true},
        // Rook takes rook with an own rook behind: the x-ray recaptures.
        {"3rk3/8/8/8/3r4/8/3R4/3RK3 w - - 0 1", "d2d4", 1276, true},
        {"3rk3/8/8/8/3r4/8/8/3RK3 w - - 0 1", "d1d4", 1, false},
        // The defender on c7 is pinned by the rook on c1: it cannot recapture.
        {"2k5/2n5/8/3p4/8/8/8/2R1K2Q w - - 0 1", "h1d5", 126, true},
        {"2k5/2n5/8/3p4/8/8/8/1R2K2Q w - - 0 1", "h1d5", 126, false},
        // Special moves pass threshold 0 and fail any positive one.
        {"4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", 0, true},
        {"4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", 1, false},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", 0, true},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", 1, false},
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q", 1, false},
    };
    for (const Case& c : cases) {
        TestPosition tp(c.fen);
        Move m = tp.move(c.move);
        ASSERT_NE(m, MOVE_NONE) << c.fen << " " << c.move;
        EXPECT_EQ(see_test(*tp, m, c.threshold) != 0, c.pass)
            << c.fen << " " << c.move << " " << c.threshold;
    }
}

TEST(Position, DrawsAndCycles) {
    // Fifty-move rule: a draw unless the side to move is mated.
    TestPosition fifty("4k3/8/8/8/8/8/8/4K2R b - - 100 80");
    EXPECT_TRUE(is_draw(*fifty));
    TestPosition mated("R5k1/5ppp/8/8/8/8/8/6K1 b - - 100 80");
    EXPECT_FALSE(is_draw(*mated));
    TestPosition checked("6k1/5ppp/8/8/8/8/8/R5K1 b - - 100 80");
    play(checked, {"g8f8", "a1a8"});
    EXPECT_TRUE(is_draw(*checked)) << "check that is not mate";

    // Repetition four plies back.
    TestPosition rep;
    play(rep, {"g1f3", "g8f6", "f3g1"});
    EXPECT_FALSE(is_draw(*rep));
    EXPECT_TRUE(has_game_cycle(*rep, 0)) << "black can play Nf6-g8 back";
    EXPECT_TRUE(has_game_cycle(*rep, 4)) << "inside the search line";
    play(rep, {"f6g8"});
    EXPECT_TRUE(is_draw(*rep));

    // Black to move can return with Nf6-g8 into the position of three plies before.
    TestPosition cyc;
    play(cyc, {"g1f3", "g8f6", "f3g1"});
    EXPECT_EQ(cyc->st->pliesFromNull, 3);
    TestPosition few;
    play(few, {"g1f3", "g8f6"});
    EXPECT_FALSE(has_game_cycle(*few, 5));
    // A capture resets the window.
    TestPosition cap("4k3/8/8/8/8/8/3p4/R3K2N w - - 0 1");
    play(cap, {"e1d2", "e8d8", "d2e1", "d8e8"});
    EXPECT_FALSE(is_draw(*cap));
}

TEST(Position, NullMoveAndBoardPrinter) {
    TestPosition tp("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1");
    Key before = tp->st->key;
    Key predicted = key_after_null(*tp);  // the key the search fetches ahead
    do_null_move(*tp);
    EXPECT_EQ(tp->st->epSquare, 0);
    EXPECT_EQ(tp->st->key, before ^ zob[ZOB_EP + FILE_D] ^ zob[ZOB_SIDE]);
    EXPECT_EQ(tp->st->key, predicted);
    EXPECT_EQ(tp->st->pliesFromNull, 0);
    EXPECT_EQ(tp->sideToMove, BLACK);
    --tp->st;
    tp->sideToMove = WHITE;

    TestPosition chk("4k3/8/5N2/1B6/8/8/8/4K3 b - - 0 1");
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    print_pos(*chk);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n +---+---+---+---+---+---+---+---+\n | "), std::string::npos);
    EXPECT_NE(out.find(" |   |   |   |   | k |   |   |   | 8\n"), std::string::npos);
    EXPECT_NE(out.find("Fen: 4k3/8/5N2/1B6/8/8/8/4K3 b - - 0 1\n"), std::string::npos);
    EXPECT_NE(out.find("Checkers: b5 f6 \n"), std::string::npos);
    char key[32];
    std::snprintf(key, sizeof key, "Key: %16llX\n", (unsigned long long)chk->st->key);
    EXPECT_NE(out.find(key), std::string::npos);
}
