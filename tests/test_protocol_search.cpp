// The real program driven over pipes: "go" with its limits, "stop", "ponderhit", MultiPV,
// mate search, several threads and a root without legal moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_writer.h"
#include "engine_process.h"
#include "test_util.h"

namespace {

// Generous bounds in seconds: these catch a search that never ends, not a slow one.
constexpr double Patience = 30.0;

// The engine with a record of every line read from it.
struct Engine : EngineProcess {
    std::vector<std::string> seen;

    bool next(std::string& line, double seconds = Patience) {
        if (!read_line(line, seconds))
            return false;
        seen.push_back(line);
        return true;
    }
    // The first line starting with prefix, or "" at the deadline.
    std::string until(const std::string& prefix, double seconds = Patience) {
        std::string line;
        while (next(line, seconds))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        return "";
    }
    void drain() {
        std::string line;
        while (next(line)) {
        }
    }
    int bestmoves() const {
        int n = 0;
        for (const std::string& l : seen)
            n += l.rfind("bestmove", 0) == 0;
        return n;
    }
};

std::string field_after(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    std::string tok;
    while (in >> tok)
        if (tok == key && in >> tok)
            return tok;
    return "";
}

long long number_after(const std::string& line, const std::string& key) {
    std::string v = field_after(line, key);
    return v.empty() ? -1 : std::atoll(v.c_str());
}

// The move of a "bestmove" line is legal in the position given by the "position" arguments.
bool legal_in(const std::string& positionArgs, const std::string& bestmoveLine) {
    TestPosition tp;
    tp.command(positionArgs);
    return tp.move(field_after(bestmoveLine, "bestmove")) != MOVE_NONE;
}

// Lines from the start of a search up to its "bestmove" line, which is returned separately.
struct SearchOutput {
    std::vector<std::string> info;
    std::string bestmove;
};

SearchOutput collect(Engine& e) {
    SearchOutput r;
    std::string line;
    while (e.next(line)) {
        if (line.rfind("bestmove", 0) == 0) {
            r.bestmove = line;
            break;
        }
        if (line.rfind("info depth", 0) == 0)
            r.info.push_back(line);
    }
    return r;
}

const char* const Kiwipete =
    "fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

TEST(ProtocolSearch, GoDepthReportsRisingDepthsAndALegalMove) {
    for (const char* args : {"startpos", Kiwipete, "startpos moves e2e4 e7e5 g1f3"}) {
        Engine e;
        e.send(std::string("position ") + args);
        e.send("go depth 7");
        SearchOutput r = collect(e);
        ASSERT_FALSE(r.bestmove.empty()) << args;
        int last = 0;
        for (const std::string& l : r.info) {
            int d = int(number_after(l, "depth"));
            EXPECT_EQ(d, last + 1) << l;
            last = d;
            EXPECT_NE(l.find(" multipv 1 score "), std::string::npos) << l;
            EXPECT_NE(l.find(" pv "), std::string::npos) << l;
        }
        EXPECT_EQ(last, 7) << args;
        EXPECT_TRUE(legal_in(args, r.bestmove)) << r.bestmove;
        // The ponder move, when given, is the second move of the final PV.
        std::string ponder = field_after(r.bestmove, "ponder");
        if (!ponder.empty()) {
            EXPECT_NE(r.info.back().find(" pv " + field_after(r.bestmove, "bestmove") + " "
                                         + ponder),
                      std::string::npos);
        }
    }
}

TEST(ProtocolSearch, NodeLimitStopsNearTheLimit) {
    Engine e;
    e.send("position startpos");
    e.send("go nodes 20000");
    SearchOutput r = collect(e);
    ASSERT_FALSE(r.bestmove.empty());
    ASSERT_FALSE(r.info.empty());
    long long nodes = number_after(r.info.back(), "nodes");
    EXPECT_GE(nodes, 20000);
    EXPECT_LT(nodes, 30000);
    EXPECT_TRUE(legal_in("startpos", r.bestmove));
}

TEST(ProtocolSearch, TimeLimitsEndTheSearch) {
    for (const char* go : {"go movetime 200", "go wtime 1000 btime 1000",
                           "go wtime 3000 btime 3000 winc 100 binc 100 movestogo 20"}) {
        Engine e;
        e.send(std::string("position ") + Kiwipete);
        e.send(go);
        SearchOutput r = collect(e);
        ASSERT_FALSE(r.bestmove.empty()) << go;
        EXPECT_TRUE(legal_in(Kiwipete, r.bestmove)) << go;
        EXPECT_LT(number_after(r.info.back(), "time"), Patience * 1000) << go;
    }
}

TEST(ProtocolSearch, StopEndsAnInfiniteSearchWithOneBestMove) {
    Engine e;
    e.send("position startpos");
    e.send("go infinite");
    ASSERT_FALSE(e.until("info depth 5").empty());
    e.send("stop");
    std::string best = e.until("bestmove");
    ASSERT_FALSE(best.empty());
    EXPECT_TRUE(legal_in("startpos", best));
    // The engine answers at once afterwards, and nothing else reports a move.
    e.send("isready");
    EXPECT_FALSE(e.until("readyok").empty());
    e.send("stop");
    e.send("isready");
    EXPECT_FALSE(e.until("readyok").empty());
    EXPECT_EQ(e.bestmoves(), 1);
}

TEST(ProtocolSearch, PonderWaitsForPonderhit) {
    Engine e;
    e.send("position startpos moves e2e4");
    e.send("go ponder depth 4");
    // The search reaches its depth but keeps its move until "ponderhit".
    ASSERT_FALSE(e.until("info depth 4").empty());
    e.send("isready");
    std::string line = e.until("readyok");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(e.bestmoves(), 0);
    e.send("ponderhit");
    std::string best = e.until("bestmove");
    ASSERT_FALSE(best.empty());
    EXPECT_TRUE(legal_in("startpos moves e2e4", best));
}

TEST(ProtocolSearch, PonderhitTurnsAClockSearchIntoANormalOne) {
    Engine e;
    e.send("position startpos moves e2e4");
    e.send("go ponder wtime 2000 btime 2000");
    ASSERT_FALSE(e.until("info depth 3").empty());
    e.send("ponderhit");
    std::string best = e.until("bestmove");
    ASSERT_FALSE(best.empty());
    EXPECT_TRUE(legal_in("startpos moves e2e4", best));
}

// Tiny clocks, as a GUI sends them in fast games and in increment-only controls. Every row
// ends on its own with a legal move, and both the time of its last report and the time its
// answer takes stay within its budget plus a margin. The budget is the hard limit of the row
// with "Move Overhead" at 10 ms, 0 where the engine is to answer at once (counted from
// "ponderhit" when the row ponders); the margin covers a loaded machine, sanitizers and
// emulation, so only a search that overruns its clock by far, or never ends, fails.
TEST(ProtocolSearch, TinyClocksAnswerWithinTheirBudget) {
#if MARLUNE_EMULATED || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long long Margin = 10000;
#else
    constexpr long long Margin = 1000;
#endif
    const char* const White = "startpos";
    const char* const Black = "startpos moves e2e4";
    struct Row {
        const char* position;
        const char* go;
        long long budget;  // ms
        bool ponder;  // with "Ponder" on the row ponders for a while before "ponderhit"
    } rows[] = {
        // An empty clock with an increment: the increment stands in for the clock.
        {Black, "go wtime 0 btime 0 winc 100 binc 100", 70, false},
        {White, "go winc 100 binc 100", 70, false},
        {Black, "go wtime -100 btime -100 winc 100 binc 100", 70, false},
        {White, "go wtime 0 winc 0", 0, false},
        // A clock below the overhead, or one too small to spend, answers at once; the
        // increment is not yet on the clock.
        {White, "go wtime 5 btime 5", 0, false},
        {Black, "go wtime 5 btime 5 winc 100 binc 100", 0, false},
        {Black, "go wtime 30 btime 30", 0, false},
        {White, "go wtime 100 movestogo 1", 70, false},
        {Black, "go wtime 0 btime 0 winc 100 binc 100 movestogo 1", 70, false},
        {White, "go wtime 1000 movestogo 0", 28, false},
        {White, "go movetime 1", 1, false},
        {White, "go nodes 1", 0, false},
        // Pondering ignores the clock until "ponderhit", which finds the budget spent.
        {Black, "go ponder wtime 0 btime 0", 0, true},
        {Black, "go ponder wtime 0 btime 0 winc 100 binc 100", 0, true},
    };
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t)
            .count();
    };
    Engine e;
    e.send("setoption name Move Overhead value 10");
    bool ponderOn = false;
    for (const Row& row : rows) {
        std::string what = std::string(row.position) + " / " + row.go;
        if (row.ponder && !ponderOn) {
            e.send("setoption name Ponder value true");
            ponderOn = true;
        }
        e.send(std::string("position ") + row.position);
        e.send("isready");
        ASSERT_FALSE(e.until("readyok").empty()) << what;
        // Clocks are read before sending: the engine may run first and answer at once.
        Clock::time_point go = Clock::now(), from = go;
        e.send(row.go);
        std::string line, lastInfo, best;
        auto take = [&] {
            if (line.rfind("info depth", 0) == 0)
                lastInfo = line;
            else if (line.rfind("bestmove", 0) == 0)
                best = line;
        };
        long long pondered = 0;  // ms from "go" to "ponderhit"
        if (row.ponder) {
            // Long enough for the clock to run out while the engine ponders, which it keeps
            // doing: no answer comes before "ponderhit".
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            e.send("isready");
            while (line != "readyok" && e.next(line))
                take();
            ASSERT_EQ(line, "readyok") << what;
            EXPECT_TRUE(best.empty()) << what << ": answered before \"ponderhit\"";
            pondered = ms_since(go);
            from = Clock::now();
            e.send("ponderhit");
        }
        // Reading gives up once the answer is overdue: an endless search prints lines for ever.
        auto left = [&] { return double(row.budget + Margin - ms_since(from)) / 1000; };
        while (best.empty() && left() > 0 && e.next(line, left()))
            take();
        long long answer = ms_since(from);
        ASSERT_FALSE(best.empty()) << what << ": no answer within " << row.budget + Margin
                                   << " ms";
        EXPECT_TRUE(legal_in(row.position, best)) << what << ": " << best;
        ASSERT_FALSE(lastInfo.empty()) << what;
        long long reported = number_after(lastInfo, "time");
        EXPECT_GE(reported, 0) << what;
        EXPECT_LE(reported, pondered + row.budget + Margin) << what << ": " << lastInfo;
        EXPECT_LE(answer, row.budget + Margin) << what;
    }
}

TEST(ProtocolSearch, MultiPvPrintsThreeDistinctLinesPerDepth) {
    Engine e;
    e.send("setoption name MultiPV value 3");
    e.send("position startpos");
    e.send("go depth 6");
    SearchOutput r = collect(e);
    ASSERT_FALSE(r.bestmove.empty());
    ASSERT_EQ(r.info.size(), 18u);
    for (int d = 1; d <= 6; ++d) {
        std::set<std::string> firstMoves;
        for (int i = 0; i < 3; ++i) {
            const std::string& l = r.info[std::size_t(3 * (d - 1) + i)];
            EXPECT_EQ(number_after(l, "depth"), d) << l;
            EXPECT_EQ(number_after(l, "multipv"), i + 1) << l;
            firstMoves.insert(field_after(l, "pv"));
        }
        EXPECT_EQ(firstMoves.size(), 3u);
    }
    // The best line comes first and is the move played.
    EXPECT_EQ(field_after(r.info[15], "pv"), field_after(r.bestmove, "bestmove"));
}

TEST(ProtocolSearch, MateSearchFindsMateInTwo) {
    struct Case {
        const char* fen;
        const char* move;
    };
    const Case cases[] = {
        {"r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 10", "d5f6"},
        {"6k1/pp4p1/2p5/2bp4/8/P5Pb/1P3rrP/2BRRN1K b - - 0 1", "g2g1"},
    };
    for (const Case& c : cases) {
        Engine e;
        e.send(std::string("position fen ") + c.fen);
        e.send("go mate 2");
        SearchOutput r = collect(e);
        ASSERT_FALSE(r.bestmove.empty()) << c.fen;
        ASSERT_FALSE(r.info.empty());
        EXPECT_NE(r.info.back().find(" score mate 2 "), std::string::npos) << r.info.back();
        EXPECT_EQ(field_after(r.bestmove, "bestmove"), c.move);
    }
}

TEST(ProtocolSearch, FourThreadsPlayLegalMoves) {
    Engine e;
    e.send("setoption name Threads value 4");
    for (const char* args :
         {"startpos", Kiwipete, "fen 8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11"}) {
        e.send(std::string("position ") + args);
        e.send("go depth 9");
        SearchOutput r = collect(e);
        ASSERT_FALSE(r.bestmove.empty()) << args;
        EXPECT_TRUE(legal_in(args, r.bestmove)) << args << ": " << r.bestmove;
        e.send(std::string("position ") + args);
        e.send("go movetime 300");
        r = collect(e);
        ASSERT_FALSE(r.bestmove.empty()) << args;
        EXPECT_TRUE(legal_in(args, r.bestmove)) << args << ": " << r.bestmove;
    }
}

TEST(ProtocolSearch, RootWithoutMovesReportsDepthZero) {
    struct Case {
        const char* fen;
        const char* info;
    };
    const Case cases[] = {
        {"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3",
         "info depth 0 score mate 0"},
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "info depth 0 score cp 0"},
    };
    for (const Case& c : cases) {
        Engine e;
        e.send(std::string("position fen ") + c.fen);
        e.send("go depth 5");
        std::string best = e.until("bestmove");
        EXPECT_EQ(best, "bestmove (none)");
        const std::vector<std::string>& lines = e.seen;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.info);
    }
    // A search-move list that matches no legal move also leaves nothing to search.
    Engine e;
    e.send("position startpos");
    e.send("go depth 5 searchmoves e2e5");
    EXPECT_EQ(e.until("bestmove"), "bestmove (none)");
}

TEST(ProtocolSearch, SearchMovesRestrictTheRoot) {
    Engine e;
    e.send("position startpos");
    e.send("go depth 6 searchmoves a2a3 h2h3");
    SearchOutput r = collect(e);
    std::string move = field_after(r.bestmove, "bestmove");
    EXPECT_TRUE(move == "a2a3" || move == "h2h3") << r.bestmove;
    for (const std::string& l : r.info) {
        std::string first = field_after(l, "pv");
        EXPECT_TRUE(first == "a2a3" || first == "h2h3") << l;
    }
}

TEST(ProtocolSearch, QuitAndEndOfInputEndAnInfiniteSearch) {
    {
        Engine e;
        e.send("position startpos");
        e.send("go infinite");
        ASSERT_FALSE(e.until("info depth 3").empty());
        e.send("quit");
        e.drain();
        EXPECT_EQ(e.wait_exit(Patience), 0);
        EXPECT_EQ(e.bestmoves(), 1);
    }
    for (const char* go : {"go infinite", "go ponder depth 3"}) {
        Engine e;
        e.send("position startpos");
        e.send(go);
        e.close_input();
        e.drain();
        EXPECT_EQ(e.wait_exit(Patience), 0) << go;
        EXPECT_EQ(e.bestmoves(), 1) << go;
    }
}

TEST(ProtocolSearch, BenchIsDeterministicWithOneThread) {
    auto run = [] {
        Engine e;
        e.send("bench 16 1 7 default depth mixed");
        e.close_input();
        std::istringstream out(e.read_all(Patience * 4));
        int fallbackLines = 0, classical = 0;
        for (std::string l; std::getline(out, l);) {
            fallbackLines += l.rfind("info string No network", 0) == 0;
            classical += l == "info string Classical evaluation enabled.";
        }
        // Without a network every position is searched classically, and that is said once.
        EXPECT_EQ(fallbackLines, 1);
        EXPECT_EQ(classical, 47);
        std::string err = e.read_stderr();
        EXPECT_EQ(e.wait_exit(Patience), 0);
        std::size_t at = err.find("Nodes searched  : ");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    std::string first = run();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, run());
}

}  // namespace

// Settings sent during a search wait for its end: "isready" answers at once and the running
// search keeps its threads and table; the next command after the search applies them.
TEST(ProtocolSearch, SettingsDuringASearchWaitForItsEnd) {
    Engine e;
    e.send("position startpos");
    e.send("go infinite");
    ASSERT_FALSE(e.until("info depth 3").empty());
    e.send("setoption name Threads value 3");
    e.send("setoption name Hash value 32");
    e.send("setoption name Clear Hash");
    e.send("isready");
    EXPECT_FALSE(e.until("readyok").empty());
    e.send("ucinewgame");
    e.send("stop");
    std::string best = e.until("bestmove");
    ASSERT_FALSE(best.empty());
    EXPECT_TRUE(legal_in("startpos", best));
    e.send("isready");
    EXPECT_FALSE(e.until("readyok").empty());
    e.send("position startpos moves e2e4");
    e.send("go depth 6");
    SearchOutput out = collect(e);
    ASSERT_FALSE(out.bestmove.empty());
    EXPECT_TRUE(legal_in("startpos moves e2e4", out.bestmove));
}

// A "go" or "bench" that arrives while an infinite or pondering search runs ends that search
// (it reports its move) instead of waiting for it forever.
TEST(ProtocolSearch, CommandsDuringAnEndlessSearchDoNotHang) {
    Engine e;
    e.send("position startpos");
    e.send("go infinite");
    ASSERT_FALSE(e.until("info depth 2").empty());
    e.send("go depth 3");
    SearchOutput first = collect(e);
    EXPECT_TRUE(legal_in("startpos", first.bestmove));
    SearchOutput second = collect(e);
    EXPECT_TRUE(legal_in("startpos", second.bestmove));
    e.send("go ponder");
    ASSERT_FALSE(e.until("info depth 2").empty());
    e.send("perft 1");
    EXPECT_FALSE(e.until("bestmove").empty());
    EXPECT_FALSE(e.until("h2h4: 1").empty());
    e.send("isready");
    EXPECT_FALSE(e.until("readyok").empty());
}

namespace {

// A network whose identification is right but whose weights and biases are random bytes: the
// hybrid and pure evaluations stay in range (the sanitizer build checks the arithmetic) and
// the search plays legal moves.
TEST(ProtocolSearch, RandomNetworkSearchesNormally) {
    std::vector<unsigned char> img = netwriter::make_net_image(9);
    Prng rng;
    prng_init(rng, 99);
    for (std::size_t i = OffFtBiases; i < NetFileSize; ++i)
        if (i < OffLayerHash || i >= OffLayerHash + 4)
            img[i] = static_cast<unsigned char>(prng_rand(rng));
    const std::string path = ::testing::TempDir() + "random_" + std::to_string(getpid()) + ".nnue";
    ASSERT_TRUE(netwriter::write_bytes(path.c_str(), img));
    Engine e;
    e.send("setoption name EvalFile value " + path);
    for (const char* mode : {"Hybrid", "Pure"}) {
        e.send(std::string("setoption name Use NNUE value ") + mode);
        for (const char* fen : {"startpos", "fen 8/8/4k3/3n4/8/2R1B3/8/4K2r w - - 90 1"}) {
            e.send(std::string("position ") + fen);
            e.send("go depth 6");
            SearchOutput out = collect(e);
            ASSERT_FALSE(out.bestmove.empty()) << mode << " " << fen;
            EXPECT_TRUE(legal_in(fen, out.bestmove)) << mode << " " << fen;
        }
    }
    e.send("quit");
    EXPECT_EQ(e.wait_exit(), 0);
    std::remove(path.c_str());
}

}  // namespace
