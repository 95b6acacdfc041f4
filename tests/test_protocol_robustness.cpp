// The command loop under unusual orders and timings, through the real program over pipes:
// commands that arrive during a search, end of input, CR LF line ends, lines that arrive in
// pieces, and options changed while a search runs. Every row must end with the program's exit
// within a generous deadline: a hang fails the row instead of stalling the suite.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "net_writer.h"
#include "engine_process.h"
#include "test_util.h"

namespace {

// Bounds in seconds that only a hanging program reaches.
constexpr double Patience = 30.0;

struct Step {
    enum Kind { Send, Await, Pause, Close } kind;
    std::string text;  // bytes to send (with their line ends), or the line prefix to await
};
Step send(const std::string& bytes) { return {Step::Send, bytes}; }
Step await(const std::string& prefix) { return {Step::Await, prefix}; }
Step pause() { return {Step::Pause, ""}; }
Step close_input() { return {Step::Close, ""}; }

struct Row {
    const char* name;
    std::vector<Step> steps;
    // Line prefixes that must appear in this order (other lines may come between them).
    std::vector<std::string> ordered;
    int bestmoves;
    // The position of each "bestmove" in turn ("position" arguments); the last one serves for
    // the rest.
    std::vector<std::string> positions = {"startpos"};
    // Texts that must not appear in the output.
    std::vector<std::string> absent = {"Unknown command"};
};

// A search that runs until it is stopped, whatever it was told: it has reached depth 2 when
// the row goes on.
std::vector<Step> running(const std::string& go) {
    return {send(go + "\n"), await("info depth 2")};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool legal_in(const std::string& positionArgs, const std::string& move) {
    TestPosition tp;
    tp.command(positionArgs);
    return tp.move(move) != MOVE_NONE;
}

std::string word_after(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    for (std::string w; in >> w;)
        if (w == key && in >> w)
            return w;
    return "";
}

std::vector<Row> rows() {
    // Searches without a limit that ends them: each must be ended by the next command.
    const char* const endless[] = {"go",         "go infinite",   "go searchmoves e2e4 d2d4",
                                   "go depth 0", "go nodes 0",    "go movetime 0",
                                   "go mate 0",  "go mate -1",    "go depth abc",
                                   "go wtime",   "go ponder"};
    std::vector<Row> out;
    for (const char* go : endless) {
        out.push_back({go, running(go) + std::vector<Step>{send("go depth 1\nisready\n")},
                       {"bestmove", "readyok"}, 2});
        out.push_back({go, running(go) + std::vector<Step>{send("eval\nisready\n")},
                       {"bestmove", "info string eval classical", "readyok"}, 1});
        out.push_back({go, running(go) + std::vector<Step>{send("perft 1\nisready\n")},
                       {"bestmove", "a2a3: 1", "readyok"}, 1});
        out.push_back({go, running(go) + std::vector<Step>{close_input()}, {"bestmove"}, 1});
    }
    out.push_back({"bench during a search",
                   running("go infinite")
                       + std::vector<Step>{send("bench 16 1 1 current perft\nisready\n")},
                   {"bestmove", "position fen ", "a2a3: 1", "readyok"}, 1});
    out.push_back({"ucinewgame during a search",
                   running("go") + std::vector<Step>{send("ucinewgame\nisready\n")},
                   {"bestmove", "readyok"}, 1});
    // "isready" is answered during any search, and "position" and "setoption" leave it
    // running: the search keeps its own root.
    out.push_back({"isready, position and setoption during a search",
                   running("go infinite")
                       + std::vector<Step>{send("isready\n"), await("readyok"),
                                           send("position startpos moves e2e4\n"
                                                "setoption name MultiPV value 2\n"
                                                "setoption name Hash value 4\nisready\n"),
                                           await("readyok"), send("stop\ngo depth 2\n"),
                                           await("bestmove"), await("bestmove"),
                                           send("quit\n")},
                   {"readyok", "readyok", "bestmove", "bestmove"}, 2,
                   {"startpos", "startpos moves e2e4"}});
    // A search with a limit runs to it at end of input; one stopped right away still reports.
    out.push_back({"end of input after a depth search",
                   {send("go depth 4\n"), close_input()}, {"info depth 4", "bestmove"}, 1});
    out.push_back({"stop at once", {send("go infinite\nstop\n"), close_input()}, {"bestmove"}, 1});
    out.push_back({"quit at once", {send("go\nquit\n")}, {"bestmove"}, 1});
    out.push_back({"ponderhit then end of input",
                   running("go ponder depth 3") + std::vector<Step>{send("ponderhit\n"),
                                                                    close_input()},
                   {"bestmove"}, 1});
    // CR LF line ends: every command, and the last move of "position", as with LF alone.
    out.push_back({"CR LF",
                   {send("uci\r\nisready\r\nsetoption name UCI_Chess960 value true\r\n"
                         "position fen 4k3/8/8/8/8/8/8/1R3KR1 w GB - 0 1 moves f1g1\r\nd\r\n"
                         "setoption name UCI_Chess960 value false\r\n"
                         "position startpos moves e2e4\r\nd\r\ngo depth 3\r\n"),
                    await("bestmove"), send("quit\r\n")},
                   {"uciok", "readyok", "Fen: 4k3/8/8/8/8/8/8/1R3RK1 b - - 1 1",
                    "Fen: rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
                    "bestmove"},
                   1,
                   {"startpos moves e2e4"},
                   {"Unknown command", "\r"}});
    // A line that arrives in pieces is one command, only once it is whole.
    out.push_back({"line in pieces",
                   {send("position startpos moves e2"), pause(), send("e4 e7e5\ngo dep"), pause(),
                    send("th 3\n"), await("bestmove"), send("quit")},
                   {"info depth 3", "bestmove"}, 1, {"startpos moves e2e4 e7e5"}});
    return out;
}

// A seeded game of 370 plies, mostly piece moves (one in twenty is a capture or a pawn move)
// so that the board stays full, whose last capture or pawn move is ply 288; as "position"
// arguments twice: the start position and every move, and the position after that move as
// FEN and the 82 moves since. Empty when the seed's game ends early.
std::pair<std::string, std::string> long_game_two_ways(std::uint64_t seed) {
    constexpr int Plies = 370, Since = 82;
    TestPosition g;
    Prng rng;
    prng_init(rng, seed);
    std::string all = "startpos moves", fen, since;
    for (int ply = 0; ply < Plies; ++ply) {
        std::vector<Move> reversible, irreversible;
        ExtMove list[MAX_MOVES];
        ExtMove* end = generate_legal(*g, list);
        for (ExtMove* m = list; m < end; ++m) {
            const bool pawnOrCapture = is_capture_or_promotion(*g, m->move)
                                       || type_of(moved_piece(*g, m->move)) == PAWN;
            if (pawnOrCapture)
                irreversible.push_back(m->move);
            else if (move_kind(m->move) == MOVE_NORMAL)
                reversible.push_back(m->move);
        }
        const std::vector<Move>* pool = &reversible;
        if (ply == Plies - Since - 1)
            pool = &irreversible;
        else if (ply < Plies - Since && (reversible.empty() || prng_rand(rng) % 20 == 0))
            pool = irreversible.empty() ? &reversible : &irreversible;
        if (pool->empty())
            return {};
        const Move m = (*pool)[prng_rand(rng) % pool->size()];
        char text[8];
        const std::string word = std::string(" ") + uci_move(text, m, 0);
        do_move(*g, m, gives_check(*g, m));
        ++g->gamePly;
        all += word;
        if (ply >= Plies - Since)
            since += word;
        if (ply == Plies - Since - 1)
            fen = g.fen();
    }
    return {all, "fen " + fen + " moves" + since};
}

// The last "info depth" line and the "bestmove" line of a fresh program's search of the
// position at a fixed depth, one thread, no contempt.
std::string fixed_depth_search(const std::string& positionArgs) {
    EngineProcess e;
    e.send("setoption name Contempt value 0");
    e.send("position " + positionArgs);
    e.send("go depth 9");
    std::vector<std::string> lines;
    if (!e.wait_for("bestmove", &lines, Patience))
        return "";
    e.send("quit");
    e.wait_exit(Patience);
    std::string last;
    for (const std::string& l : lines)
        if (l.rfind("info depth", 0) == 0)
            last = l;
    // The timing fields differ from run to run.
    const std::size_t nps = last.find(" nps "), pv = last.find(" pv ");
    return last.substr(0, nps) + last.substr(pv) + "\n" + lines.back();
}

}  // namespace

TEST(ProtocolRobustness, OrdersAndTimings) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        EngineProcess e;
        std::vector<std::string> lines;
        bool timely = true;
        for (const Step& s : row.steps) {
            if (s.kind == Step::Send)
                e.send_raw(s.text);
            else if (s.kind == Step::Await)
                timely = timely && e.wait_for(s.text, &lines, Patience);
            else if (s.kind == Step::Pause)
                usleep(100000);
            else
                e.close_input();
        }
        if (!timely) {
            ADD_FAILURE() << "no reply in time";
            continue;
        }
        e.close_input();
        std::istringstream rest(e.read_all(Patience));
        for (std::string l; std::getline(rest, l);)
            lines.push_back(l);
        EXPECT_EQ(e.wait_exit(Patience), 0);

        std::size_t next = 0;
        int bestmoves = 0;
        for (const std::string& l : lines) {
            if (next < row.ordered.size() && l.rfind(row.ordered[next], 0) == 0)
                ++next;
            for (const std::string& a : row.absent)
                EXPECT_EQ(l.find(a), std::string::npos) << l;
            if (l.rfind("bestmove ", 0) == 0) {
                const std::string& p =
                    row.positions[std::min<std::size_t>(bestmoves, row.positions.size() - 1)];
                EXPECT_TRUE(legal_in(p, word_after(l, "bestmove"))) << l << " in " << p;
                ++bestmoves;
            }
        }
        EXPECT_EQ(next, row.ordered.size())
            << "missing or out of order: " << row.ordered[std::min(next, row.ordered.size() - 1)];
        EXPECT_EQ(bestmoves, row.bestmoves);
    }
}

// Options that the main search thread reads when it starts (the network name it prints, the
// analysis contempt) changed right after "go", cycle after cycle; the ThreadSanitizer build
// stops the program at the first race.
TEST(ProtocolRobustness, OptionsChangedDuringSearches) {
    const std::string nets[] = {private_temp_path("cycle_a.nnue"),
                                private_temp_path("cycle_b.nnue")};
    const std::vector<unsigned char> image = netwriter::make_net_image(5);
    for (const std::string& path : nets)
        ASSERT_TRUE(netwriter::write_bytes(path.c_str(), image));
    const char* const contempt[] = {"White", "Black", "Off"};
    EngineProcess e;
    e.send("setoption name EvalFile value " + nets[0]);
    e.send("setoption name Use NNUE value Hybrid");
    e.send("setoption name UCI_AnalyseMode value true");
    constexpr int Cycles = 6;
    std::vector<std::string> lines;
    for (int i = 0; i < Cycles; ++i) {
        e.send(i % 2 ? "go infinite" : "go depth 30");
        e.send("setoption name EvalFile value " + nets[(i + 1) % 2]);
        e.send(std::string("setoption name Analysis Contempt value ") + contempt[i % 3]);
        e.send("setoption name Contempt value " + std::to_string(10 * i));
        e.send("setoption name BookFile value <empty>");
        e.send("isready");
        ASSERT_TRUE(e.wait_for("readyok", &lines, Patience)) << "cycle " << i;
        e.send("stop");
        ASSERT_TRUE(e.wait_for("bestmove", &lines, Patience)) << "cycle " << i;
    }
    e.send("quit");
    EXPECT_EQ(e.wait_exit(Patience), 0);
    // Each search names the network in force when it started.
    int named = 0;
    for (const std::string& l : lines)
        if (l.rfind("info string Hybrid NNUE evaluation using ", 0) == 0) {
            EXPECT_NE(l.find(nets[named % 2] + " enabled."), std::string::npos) << l;
            ++named;
        }
    EXPECT_EQ(named, Cycles);
    for (const std::string& path : nets)
        std::remove(path.c_str());
}

// The same position with the same history is searched alike whether its history is given as
// the start position and every move, or as the FEN after the last capture or pawn move and the
// moves since: a long move list reorders the piece lists, which the move generator follows.
TEST(ProtocolRobustness, HistoryGivenEitherWaySearchesAlike) {
    // Games whose final positions the piece-list order once made search differently.
    for (std::uint64_t seed : {11, 37, 48, 68, 72}) {
        auto [moves, fen] = long_game_two_ways(seed);
        ASSERT_FALSE(moves.empty()) << seed;
        TestPosition a, b;
        a.command(moves);
        b.command(fen);
        ASSERT_EQ(a.fen(), b.fen()) << seed;
        ASSERT_EQ(a->st->pliesFromNull, 82) << seed;
        const std::string search = fixed_depth_search(moves);
        EXPECT_NE(search.find("info depth 9 "), std::string::npos) << search;
        EXPECT_EQ(search, fixed_depth_search(fen)) << "seed " << seed;
    }
}
