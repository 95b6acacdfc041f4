// Distance-to-mate tables: the generator and writer of tools/, and the engine's DTM probing,
// root ranking and mate expansion on the files they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dtm_gen.h"
#include "engine_process.h"
#include "misc.h"
#include "movegen.h"
#include "search.h"
#include "tbprobe.h"
#include "test_util.h"

namespace {

// The three-piece files as the generator writes them, committed as fixtures.
std::string fixtures() { return std::string(MARLUNE_TEST_CORPUS) + "/dtm"; }
std::string wdl_dir() { return test_data("tablebases"); }
std::string tb_path() { return wdl_dir() + ":" + fixtures(); }

const char* const ThreePiece[] = {"KQvK", "KRvK", "KBvK", "KNvK", "KPvK"};

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A directory of its own for the files one test writes.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/marlune-dtm-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// The three-piece tables, generated once per process.
DtmGenerator& generator() {
    static DtmGenerator* gen = [] {
        tables_init();
        return new DtmGenerator(1);
    }();
    return *gen;
}

// Plays a move; probes at the new ply build their move lists from the buffer's start.
void play(TestPosition& tp, Move m) {
    do_move(*tp, m, gives_check(*tp, m));
    (tp->st - 1)->listEnd = tp.moves.data();
}

int longest_win(const DtmTable& t, int stm) {
    int longest = 0;
    for (std::size_t i = stm ? t.stride() : 0; i < (stm ? 2 : 1) * t.stride(); ++i)
        if (dtm_is_win(t.code[i]))
            longest = std::max(longest, dtm_plies(t.code[i]));
    return longest;
}

// The first placement with the given code and side to move.
std::string first_with(const DtmTable& t, std::uint8_t code, int stm = 0) {
    for (std::size_t i = stm ? t.stride() : 0; i < (stm ? 2 : 1) * t.stride(); ++i)
        if (t.code[i] == code)
            return dtm_fen(t, i);
    return "";
}

TEST(DtmTables, GeneratorWritesTheFixturesWithTheKnownLongestMates) {
    // Longest mates in moves with White (the stronger side) to move.
    const std::map<std::string, int> longest = {
        {"KQvK", 10}, {"KRvK", 16}, {"KBvK", 0}, {"KNvK", 0}, {"KPvK", 28}};
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char* name : ThreePiece) {
        SCOPED_TRACE(name);
        const DtmTable& t = generator().table(name);
        EXPECT_EQ((longest_win(t, WHITE) + 1) / 2, longest.at(name));
        EXPECT_EQ(longest_win(t, BLACK), 0);
        std::string error;
        const std::string path = dir.path + "/" + name + ".rtbm";
        const std::size_t size = rtbm_write(t, path, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(size % 64, 16u);
        // Same bytes on every platform: the fixtures were written by the host build.
        EXPECT_EQ(read_file(path), read_file(fixtures() + "/" + name + ".rtbm"));
    }
}

// Pawnless symmetries: file mirror, rank mirror, reflection in a1-h8.
int transform(int s, int k) {
    int f = s & 7, r = s >> 3;
    if (k & 1)
        f = 7 - f;
    if (k & 2)
        r = 7 - r;
    if (k & 4)
        std::swap(f, r);
    return 8 * r + f;
}

// "N positions win/lose in D ply." counts of a statistics file, keyed by side, kind and D.
std::map<std::string, long> stats_histogram(const std::string& name) {
    std::ifstream in(test_data("tablebases/stats/" + name + ".txt"));
    EXPECT_TRUE(in) << test_data("tablebases/stats/" + name + ".txt");
    std::map<std::string, long> h;
    std::string line, side;
    while (std::getline(in, line)) {
        if (line.rfind("White to move", 0) == 0 || line.rfind("Black to move", 0) == 0)
            side = line.substr(0, 5);
        long n;
        char kind[8];
        int d;
        if (std::sscanf(line.c_str(), "%ld positions %7s in %d ply.", &n, kind, &d) == 3)
            h[side + " " + kind + " " + std::to_string(d)] = n;
    }
    return h;
}

TEST(DtmTables, DistancesMatchTheStatisticsOfTheTablesWithoutZeroingMoves) {
    // In KQvK and KRvK the only zeroing move loses the piece, so DTZ is the distance to mate.
    for (const char* name : {"KQvK", "KRvK"}) {
        SCOPED_TRACE(name);
        const DtmTable& t = generator().table(name);
        std::map<std::string, long> h;
        for (std::size_t idx = 0; idx < t.code.size(); ++idx) {
            const std::uint8_t c = t.code[idx];
            if (c == DtmIllegal || c == DtmDraw)
                continue;
            int sq[6], stm;
            t.squares(idx, sq, &stm);
            // Count each symmetry class once, at its smallest index.
            bool smallest = true;
            for (int k = 1; k < 8 && smallest; ++k) {
                int s2[6];
                for (int i = 0; i < t.n; ++i)
                    s2[i] = transform(sq[i], k);
                smallest = t.index(stm, s2) >= idx;
            }
            if (smallest)
                ++h[std::string(stm ? "Black" : "White") + (dtm_is_win(c) ? " win " : " lose ")
                    + std::to_string(dtm_plies(c))];
        }
        EXPECT_EQ(h, stats_histogram(name));
    }
}

TEST(DtmTables, EveryPositionReadsBackThroughTheProbes) {
    TB_init(tb_path().c_str());
    EXPECT_EQ(TB_MaxCardinalityDTM, 3);
    // Under the emulator a sample keeps the test short.
    const int step = MARLUNE_EMULATED ? 17 : 4;
    for (const char* name : {"KQvK", "KRvK", "KPvK", "KNvK"}) {
        SCOPED_TRACE(name);
        const DtmCheck c = dtm_verify(generator().table(name), 1, step);
        EXPECT_GT(c.positions, 1000u);
        EXPECT_EQ(c.wdlMismatches, 0u);
        EXPECT_EQ(c.dtmMismatches, 0u);
        EXPECT_EQ(c.failures, 0u);
        EXPECT_EQ(c.firstMismatch, "");
    }
    TB_init("");
}

TEST(DtmTables, FilesWithValueMapsReadBackToo) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char* name : ThreePiece) {  // KPvK promotes into the others
        std::string error;
        const std::string path = dir.path + "/" + name + ".rtbm";
        ASSERT_GT(rtbm_write(generator().table(name), path, &error, true), 0u) << error;
        const std::vector<char> bytes = read_file(path);
        ASSERT_GT(bytes.size(), 5u);
        EXPECT_EQ(bytes[4] & 4, 0);  // maps in use
    }
    TB_init((wdl_dir() + ":" + dir.path).c_str());
    const int step = MARLUNE_EMULATED ? 17 : 3;
    for (const char* name : {"KRvK", "KPvK"}) {
        SCOPED_TRACE(name);
        const DtmCheck c = dtm_verify(generator().table(name), 1, step);
        EXPECT_GT(c.positions, 1000u);
        EXPECT_EQ(c.dtmMismatches + c.wdlMismatches + c.failures, 0u);
        EXPECT_EQ(c.firstMismatch, "");
    }
    TB_init("");
}

TEST(DtmTables, RootRankingAndMateExpansionFollowTheFastestMate) {
    TB_init(tb_path().c_str());
    const DtmTable& t = generator().table("KRvK");
    for (int moves : {1, 3, 16}) {
        const std::string fen = first_with(t, std::uint8_t(2 * moves - 1));
        SCOPED_TRACE(fen);
        TestPosition tp(fen);
        Position& pos = *tp;
        auto rmp = std::make_unique<RootMoves>();
        RootMoves& rm = *rmp;
        rm.count = 0;
        ExtMove* end = generate_legal(pos, pos.moveList);
        for (ExtMove* m = pos.moveList; m < end; ++m) {
            RootMove& r = rm.moves[rm.count++];
            r.pv[0] = m->move;
            r.pvSize = 1;
        }
        (pos.st - 1)->listEnd = end;
        ASSERT_EQ(TB_root_probe_dtz(pos, rm), 1);
        ASSERT_EQ(TB_root_probe_dtm(pos, rm), 1);
        // Ranks are mate scores: the best one mates in the table's distance, and the position
        // after it is lost that fast.
        int best = 0;
        for (int i = 1; i < rm.count; ++i)
            if (rm.moves[i].tbRank > rm.moves[best].tbRank)
                best = i;
        EXPECT_EQ(rm.moves[best].tbScore, VALUE_MATE - (2 * moves - 1));
        RootMove& r = rm.moves[best];
        play(tp, r.pv[0]);
        int success;
        EXPECT_EQ(TB_probe_dtm(pos, -2, &success), -VALUE_MATE + 2 * (moves - 1));
        undo_move(pos, r.pv[0]);

        // The expansion plays the mate out to the end.
        TB_CardinalityDTM = 3;
        r.score = r.tbScore;
        TB_expand_mate(pos, r);
        EXPECT_EQ(r.pvSize, 2 * moves - 1);
        EXPECT_EQ(tp.fen(), fen);
        for (int i = 0; i < r.pvSize; ++i)
            do_move(pos, r.pv[i], gives_check(pos, r.pv[i]));
        EXPECT_TRUE(checkers(pos) && generate_legal(pos, tp.moves.data()) == tp.moves.data());
        TB_CardinalityDTM = 0;
    }
    TB_init("");
}

TEST(DtmTables, DamagedFilesCountAsAbsentOrFailTheProbe) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<char> good = read_file(fixtures() + "/KQvK.rtbm");
    ASSERT_GT(good.size(), 1000u);
    TestPosition won("7K/6Q1/8/8/8/3k4/8/8 w - - 0 1"), lost("7K/6Q1/8/8/8/8/2k5/8 b - - 0 1");
    struct Case {
        const char* what;
        std::vector<char> bytes;
        bool registered;  // else the size rule already makes it absent
    };
    std::vector<char> magic = good, pieces = good, symbols = good;
    magic[0] ^= 1;
    pieces[6] = 0x77;     // the piece-order block names a piece the table does not have
    symbols[19] = '\x7F'; // the first header's code lengths run past the file
    const std::vector<char> cut(good.begin(), good.end() - 5);
    const std::vector<char> shorter(good.begin(), good.begin() + 16 + 64 * 10);
    const std::vector<Case> cases = {
        {"wrong magic", magic, true},
        {"piece order", pieces, true},
        {"code lengths", symbols, true},
        {"cut to a valid size", shorter, true},
        {"another table's file", read_file(fixtures() + "/KRvK.rtbm"), true},
        {"truncated", cut, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.path + "/KQvK.rtbm", c.bytes);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        TB_init((wdl_dir() + ":" + dir.path).c_str());
        EXPECT_EQ(TB_MaxCardinalityDTM, c.registered ? 3 : 0);
        int success = 1;
        TB_probe_dtm(*won, 2, &success);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(success, 0);
        if (c.registered)
            EXPECT_NE(err.find("Corrupted table."), std::string::npos) << err;
        else
            EXPECT_NE(out.find("Incomplete tablebase file KQvK.rtbm"), std::string::npos) << out;
    }

    // Seeded damage, half of it in the first 64 bytes: no probe crashes (the sanitizer builds
    // watch the reads). Changed symbols or code bits may alter values unnoticed, so only a cut
    // is held to the intact value or a failure.
    TB_init((wdl_dir() + ":" + fixtures()).c_str());
    int s1, s2;
    const Value intactWon = TB_probe_dtm(*won, 2, &s1), intactLost = TB_probe_dtm(*lost, -2, &s2);
    ASSERT_TRUE(s1 && s2);
    Prng rng;
    prng_init(rng, 11);
    for (int run = 0; run < 40; ++run) {
        std::vector<char> bytes = good;
        const bool header = run % 2 == 0;
        if (run % 4 == 3)
            bytes.resize(16 + 64 * std::size_t(prng_rand(rng) % (good.size() / 64)));
        else
            bytes[std::size_t(prng_rand(rng) % (header ? 64 : good.size()))] ^=
                char(1 + prng_rand(rng) % 255);
        SCOPED_TRACE("run " + std::to_string(run));
        write_file(dir.path + "/KQvK.rtbm", bytes);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        TB_init((wdl_dir() + ":" + dir.path).c_str());
        int w, l;
        const Value vw = TB_probe_dtm(*won, 2, &w), vl = TB_probe_dtm(*lost, -2, &l);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (run % 4 == 3) {
            EXPECT_TRUE(!w || vw == intactWon) << vw;
            EXPECT_TRUE(!l || vl == intactLost) << vl;
        }
    }
    TB_init("");
}

struct DtmEngine : EngineProcess {
    std::string until(const std::string& prefix, std::vector<std::string>* lines = nullptr) {
        std::string line;
        while (read_line(line, 60.0)) {
            if (lines)
                lines->push_back(line);
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        }
        return "";
    }
    // The last "info depth" line before bestmove, and bestmove itself.
    std::string search(const std::string& go, std::string* best = nullptr) {
        send(go);
        std::vector<std::string> lines;
        const std::string b = until("bestmove", &lines);
        if (best)
            *best = b;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("info depth", 0) == 0)
                return *it;
        return "";
    }
};

std::string field_after(const std::string& line, const std::string& key) {
    const auto p = line.find(" " + key + " ");
    return p == std::string::npos ? "" : line.substr(p + key.size() + 2);
}

// Plays the moves of a principal variation; true when they end in checkmate.
bool pv_mates(const std::string& fen, const std::string& pv, int* plies) {
    TestPosition tp(fen);
    std::istringstream in(pv);
    *plies = 0;
    for (std::string m; in >> m; ++*plies) {
        const Move move = tp.move(m);
        if (move == MOVE_NONE)
            return false;
        do_move(*tp, move, gives_check(*tp, move));
    }
    Position& pos = *tp;
    return checkers(pos) && generate_legal(pos, tp.moves.data()) == tp.moves.data();
}

TEST(DtmProtocol, SearchesReportTheExactMateAndAMatingLine) {
    struct Case {
        const char* table;
        int moves;  // mate in, from White's view (negative: Black to move is mated)
    };
    const Case cases[] = {{"KQvK", 10}, {"KRvK", 16}, {"KPvK", 28}, {"KQvK", 3}, {"KRvK", -9},
                          {"KPvK", -5}};
    DtmEngine e;
    e.send("setoption name VantorPath value " + tb_path());
    ASSERT_EQ(e.until("info string Found"),
              "info string Found 35 WDL, 5 DTM and 35 DTZ tablebase files.");
    for (const Case& c : cases) {
        const DtmTable& t = generator().table(c.table);
        const int plies = c.moves > 0 ? 2 * c.moves - 1 : -2 * c.moves;
        const std::string fen = first_with(t, std::uint8_t(c.moves > 0 ? plies : plies + 2),
                                           c.moves > 0 ? WHITE : BLACK);
        SCOPED_TRACE(fen);
        ASSERT_FALSE(fen.empty());
        const std::string mate = "mate " + std::to_string(c.moves);
        e.send("position fen " + fen);
        e.send("d");
        EXPECT_EQ(e.until("Tablebases DTM"), "Tablebases DTM: " + mate + " (1)");
        const std::string info = e.search("go depth 10");
        EXPECT_EQ(field_after(info, "score").rfind(mate + " ", 0), 0u) << info;
        int played;
        EXPECT_TRUE(pv_mates(fen, field_after(info, "pv"), &played)) << info;
        EXPECT_EQ(played, plies) << info;
    }
    e.send("quit");
}

TEST(DtmProtocol, RankingByMateDistancePrefersTheFastestMate) {
    // A one-ply search cannot tell a fast mate from a slow one: the ranking must.
    DtmEngine e;
    e.send("setoption name VantorPath value " + tb_path());
    e.until("info string Found");
    e.send("setoption name VantorUseDTM value true");
    TB_init(tb_path().c_str());
    for (const char* table : {"KQvK", "KRvK"})
        for (int moves : {2, 3, 5, 8}) {
            const DtmTable& t = generator().table(table);
            const std::string fen = first_with(t, std::uint8_t(2 * moves - 1));
            SCOPED_TRACE(fen);
            e.send("ucinewgame");
            e.send("position fen " + fen);
            std::string best;
            const std::string info = e.search("go depth 1", &best);
            const std::string mate = "mate " + std::to_string(moves) + " ";
            EXPECT_EQ(field_after(info, "score").rfind(mate, 0), 0u)
                << info;
            ASSERT_GT(best.size(), 9u);
            TestPosition tp(fen);
            const Move m = tp.move(best.substr(9, best.find(' ', 9) - 9));
            ASSERT_NE(m, MOVE_NONE);
            play(tp, m);
            int success;
            EXPECT_EQ(TB_probe_dtm(*tp, -2, &success), -VALUE_MATE + 2 * (moves - 1)) << best;
        }
    TB_init("");
    e.send("quit");
}

TEST(DtmProtocol, ShortMatesAgreeWithAMateSearchWithoutTables) {
    DtmEngine e;
    for (const char* table : {"KQvK", "KRvK"})
        for (int moves = 1; moves <= 4; ++moves) {
            const DtmTable& t = generator().table(table);
            const std::string fen = first_with(t, std::uint8_t(2 * moves - 1));
            SCOPED_TRACE(fen);
            e.send("ucinewgame");
            e.send("position fen " + fen);
            const std::string info = e.search("go mate " + std::to_string(moves));
            const std::string mate = "mate " + std::to_string(moves) + " ";
            EXPECT_EQ(field_after(info, "score").rfind(mate, 0), 0u)
                << info;
        }
    e.send("quit");
}

}  // namespace
