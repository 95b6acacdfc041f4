// Search in-process: mates, draws, determinism, and no allocation while searching.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "net_writer.h"
#include "benchmark.h"
#include "evaluate.h"
#include "misc.h"
#include "search.h"
#include "settings.h"
#include "test_util.h"
#include "thread.h"
#include "tt.h"
#include "ucioption.h"

// Allocation counter: every heap allocation of the process while counting is on.
namespace {
std::atomic<bool> countAllocations{false};
std::atomic<long> allocations{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MARLUNE_ALLOCATION_HOOKS 0
#else
#define MARLUNE_ALLOCATION_HOOKS 1
namespace {
void note_allocation() {
    if (countAllocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
#if MARLUNE_STATIC_TESTS
// A static C library cannot be interposed: the linker wraps its allocator instead.
void* __wrap_malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* __wrap_calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* __wrap_realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
#else
void* malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
#endif
}
void* operator new(std::size_t n) {
    note_allocation();
    if (void* p = __libc_malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The C library's own free pairs with the __libc_malloc above.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
#endif

namespace {

void engine_init(int threads = 1) {
    static bool done = [] {
        tables_init();
        if (!Threads.threadCount)
            threads_init();
        if (!optionsMap[OptEvalFile].stringValue)
            options_init();
        return true;
    }();
    (void)done;
    delayedSettings.threads = unsigned(threads);
    delayedSettings.hash = 16;
    process_delayed_settings();
}

struct Result {
    Move move;
    Value score;
    std::uint64_t nodes;
};

// Searches the position given by "position" arguments to a fixed depth on the pool.
Result search_to_depth(TestPosition& tp, const std::string& args, int depth) {
    tp.command(args);
    std::memset(&Limits, 0, sizeof Limits);
    Limits.depth = depth;
    Limits.startTime = now_ms();
    start_thinking(*tp, 0);
    thread_wait_until_sleeping(*Threads.positions[0]);
    const RootMove& rm = Threads.positions[0]->rootMoves->moves[0];
    return {rm.pv[0], rm.score, threads_nodes_searched()};
}

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        engine_init();
        search_clear();
    }
};

TEST_F(Search, FindsShortestMates) {
    struct Case {
        const char* args;
        int moves;
        const char* best;
    };
    const Case cases[] = {
        {"fen 6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", 1, "a1a8"},
        {"fen r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 10", 2, "d5f6"},
        {"fen 6k1/pp4p1/2p5/2bp4/8/P5Pb/1P3rrP/2BRRN1K b - - 0 1", 2, "g2g1"},
        {"fen 2r3k1/p4p2/3Rp2p/1p2P1pK/8/1P4P1/P3Q2P/1q6 b - - 0 1", 3, "b1g6"},
        // Being mated: the score counts the plies to the mate from the loser's side.
        {"fen 8/8/8/8/8/5k2/P3q3/7K w - - 0 1", -1, nullptr},
    };
    TestPosition tp;
    for (const Case& c : cases) {
        Result r = search_to_depth(tp, c.args, 2 * std::abs(c.moves) + 3);
        Value expect = c.moves > 0 ? mate_in(2 * c.moves - 1) : mated_in(-2 * c.moves);
        EXPECT_EQ(r.score, expect) << c.args;
        if (c.best) {
            EXPECT_EQ(r.move, tp.move(c.best)) << c.args;
        }
    }
}

TEST_F(Search, RecognisesDraws) {
    TestPosition tp;
    // Queen up, but every move reaches the fifty-move limit; a mate still counts.
    Result r = search_to_depth(tp, "fen 8/8/8/4k3/8/8/8/4KQ2 w - - 99 80", 6);
    EXPECT_LE(std::abs(r.score), 1);
    r = search_to_depth(tp, "fen 6k1/5ppp/8/8/8/8/8/R5K1 w - - 99 80", 4);
    EXPECT_EQ(r.score, mate_in(1));

    // Queen down, black can repeat the position a third time.
    const std::string start = "fen rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    r = search_to_depth(tp, start + " moves g1f3 b8c6 f3g1 c6b8 g1f3 b8c6 f3g1", 6);
    EXPECT_LE(std::abs(r.score), 1);
    EXPECT_EQ(r.move, tp.move("c6b8"));
    // Without that history the same position is simply lost.
    r = search_to_depth(tp, "fen r1b1kbnr/pppppppp/2n5/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 7 4", 6);
    EXPECT_LT(r.score, -500);
}

// The benchmark sets its own table size, thread count and evaluation mode, and its position
// file may set options; afterwards the user's values are in force again and the engine's
// state agrees with them.
TEST_F(Search, BenchmarkRestoresTheUserSettings) {
    const std::string file = ::testing::TempDir() + "marlune_bench_options_"
                             + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(file);
        f << "setoption name Contempt value 55\n"
             "setoption name UCI_Chess960 value false\n"
             "setoption name Analysis Contempt value White\n"
             "setoption name Use NNUE value Classical\n"
             "8/8/8/8/8/6k1/6p1/6K1 w - -\n";
    }
    // A network for the benchmark's "nnue" positions; the user's mode stays classical.
    const std::string net = file + ".nnue";
    ASSERT_TRUE(netwriter::write_bytes(net.c_str(), netwriter::make_net_image(3)));
    const std::pair<const char*, const char*> user[] = {
        {"Threads", "3"},   {"Hash", "32"},  {"UCI_Chess960", "true"},
        {"Contempt", "-7"}, {"Analysis Contempt", "Black"}, {"EvalFile", net.c_str()}};
    for (const auto& [name, value] : user)
        ASSERT_TRUE(option_set_by_name(name, value));
    process_delayed_settings();
    ASSERT_EQ(Threads.threadCount, 3);

    TestPosition tp;
    for (std::string args : {std::string("16 1 2 ") + file + " depth nnue", std::string("8 2 1")}) {
        benchmark(*tp, args.data());
        EXPECT_EQ(Threads.threadCount, 3) << args;
        EXPECT_EQ(settings.threads, 3u) << args;
        EXPECT_EQ(settings.hash, 32u) << args;
        EXPECT_EQ(delayedSettings.threads, 3u) << args;
        EXPECT_EQ(delayedSettings.hash, 32u) << args;
        EXPECT_EQ(option_value(OptChess960), 1) << args;
        EXPECT_EQ(option_value(OptContempt), -7) << args;
        EXPECT_STREQ(option_string_value(OptAnalysisContempt), "black") << args;
        EXPECT_STREQ(option_string_value(OptUseNNUE), "classical") << args;
        EXPECT_EQ(useNNUE, EVAL_CLASSICAL) << args;
        EXPECT_STREQ(option_string_value(OptEvalFile), net.c_str()) << args;
    }
    std::remove(file.c_str());
    std::remove(net.c_str());
    for (const auto& [name, value] : {std::pair{"Threads", "1"}, {"UCI_Chess960", "false"},
                                      {"Contempt", "24"}, {"Analysis Contempt", "Off"}})
        option_set_by_name(name, value);
}

// Quiescence and the table: stand-pat entries, the depth a cut-off needs, mate and stalemate.
TEST_F(Search, QuiescenceFollowsTheTableRules) {
    TestPosition tp;
    search_to_depth(tp, "startpos", 1);
    search_clear();
    Position& pos = *Threads.positions[0];
    PlyState* ss = pos.st;
    const std::uint16_t tag = std::uint16_t(ss->key);
    std::uint8_t found;

    // A stand-pat cut-off on a miss writes a lower bound of DEPTH_NONE without the PV flag; on
    // a hit it writes nothing.
    const Value eval = qsearch_NonPV_false(pos, ss, -1000, QS_DEPTH_CHECKS);
    EXPECT_EQ(eval, ss->staticEval);
    TTEntry* e = tt_probe(ss->key, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(tte_depth(e), DEPTH_NONE);
    EXPECT_EQ(tte_bound(e), BoundLower);
    EXPECT_FALSE(tte_is_pv(e));
    EXPECT_EQ(tte_value(e), eval);
    e->ageBound |= 4;
    EXPECT_EQ(qsearch_NonPV_false(pos, ss, -1000, QS_DEPTH_CHECKS), eval);
    EXPECT_TRUE(tte_is_pv(e));

    // An upper bound of depth QS_DEPTH_NO_CHECKS cuts off at that depth, not at the first
    // quiescence ply, where the static evaluation stands.
    tt_entry_save(e, tag, eval + 100, false, BoundUpper, QS_DEPTH_NO_CHECKS, MOVE_NONE, eval);
    EXPECT_EQ(qsearch_NonPV_false(pos, ss, eval + 199, QS_DEPTH_NO_CHECKS), eval + 100);
    EXPECT_EQ(qsearch_NonPV_false(pos, ss, eval + 199, QS_DEPTH_CHECKS), eval);

    // Checkmate scores as mated at this ply; a stalemate is not seen without quiet moves.
    search_to_depth(tp, "fen rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", 1);
    EXPECT_EQ(qsearch_NonPV_true(pos, pos.st, -VALUE_INFINITE, QS_DEPTH_CHECKS), mated_in(0));
    search_to_depth(tp, "fen k7/P7/1K6/7p/7P/8/8/7R b - - 0 1", 1);
    const Value stalemate = qsearch_NonPV_false(pos, pos.st, -VALUE_INFINITE, QS_DEPTH_CHECKS);
    EXPECT_EQ(stalemate, pos.st->staticEval);
    EXPECT_NE(stalemate, VALUE_DRAW);
}

TEST_F(Search, FixedDepthSearchAllocatesNothing) {
    if (!MARLUNE_ALLOCATION_HOOKS)
        GTEST_SKIP() << "the sanitizers own the allocator";
    // The counter sees allocations of this thread and of others.
    countAllocations = true;
    delete new int(1);
    std::thread([] { std::free(std::malloc(8)); }).join();
    countAllocations = false;
    ASSERT_GE(allocations.load(), 2);

    TestPosition tp;
    const char* const positions[] = {
        "startpos",
        "fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "fen 8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
        "fen 6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1",
    };
    for (int threads : {1, 3}) {
        engine_init(threads);
        search_to_depth(tp, "startpos", 2);  // first output allocates the stream buffer
        for (const char* args : positions) {
            tp.command(args);
            allocations = 0;
            countAllocations = true;
            std::memset(&Limits, 0, sizeof Limits);
            Limits.depth = 10;
            Limits.startTime = now_ms();
            start_thinking(*tp, 0);
            thread_wait_until_sleeping(*Threads.positions[0]);
            countAllocations = false;
            EXPECT_EQ(allocations.load(), 0) << args << " with " << threads << " threads";
        }
    }
    engine_init(1);
}

}  // namespace
