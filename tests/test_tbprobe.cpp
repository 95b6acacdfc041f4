#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine_process.h"
#include "misc.h"
#include "movegen.h"
#include "search.h"
#include "tbprobe.h"
#include "ucioption.h"
#include "test_util.h"

namespace {

// Every three- and four-piece table, committed under tests/data.
std::string tb_dir() { return test_data("tablebases"); }

// The five-piece tables (46 MB) stay outside the repository.
#define REQUIRE_FIVE_PIECE_TABLES(root)                                                    \
    REQUIRE_OUTSIDE_DATA(root, "the five-piece tables tablebases/KRPvKR.rtbw and others",  \
                         "tablebases/KRPvKR.rtbw", "tablebases/KRPvKR.rtbz",               \
                         "tablebases/KQRvKR.rtbw", "tablebases/KQRvKR.rtbz",               \
                         "tablebases/KRRvKR.rtbw", "tablebases/KRRvKR.rtbz",               \
                         "tablebases/KRBvKR.rtbw", "tablebases/KRBvKR.rtbz",               \
                         "tablebases/KRNvKR.rtbw", "tablebases/KRNvKR.rtbz")

// The path of every table: the five-piece ones, and the smaller ones they lead into.
std::string five_piece_path(const std::string& root) { return root + "/tablebases:" + tb_dir(); }

// Every test starts from the committed directory registered; without its tables the test
// stops at once.
struct Tablebases : ::testing::Test {
    void SetUp() override {
        tables_init();
        TB_init(tb_dir().c_str());
        ASSERT_EQ(TB_MaxCardinality, 4) << "the tables of " << tb_dir() << " are missing";
    }
    // Other suites in the same process run without tables.
    void TearDown() override { TB_init(""); }
};

// Negamax over the legal moves with the tables at the leaves; mate -2, stalemate 0.
int wdl_by_search(TestPosition& tp, bool* ok) {
    Position& pos = *tp;
    ExtMove* begin = (pos.st - 1)->listEnd;
    ExtMove* end = generate_legal(pos, begin);
    pos.st->listEnd = end;
    if (begin == end)
        return checkers(pos) ? -2 : 0;
    int best = -3;
    for (ExtMove* m = begin; m < end; ++m) {
        do_move(pos, m->move, gives_check(pos, m->move));
        int success;
        const int v = -TB_probe_wdl(pos, &success);
        undo_move(pos, m->move);
        *ok &= success != 0;
        best = std::max(best, v);
    }
    return best;
}

TEST_F(Tablebases, DiscoversEveryTableUpToFourPieces) {
    EXPECT_EQ(TB_MaxCardinality, 4);
    EXPECT_EQ(TB_MaxCardinalityDTM, 0);
}

TEST_F(Tablebases, DiscoversTheFivePieceTables) {
    REQUIRE_FIVE_PIECE_TABLES(root);
    TB_init(five_piece_path(root).c_str());
    EXPECT_EQ(TB_MaxCardinality, 5);
    EXPECT_EQ(TB_MaxCardinalityDTM, 0);
}

TEST_F(Tablebases, MissingOrEmptyPathRegistersNothing) {
    for (const char* path : {"", "<empty>", "/nonexistent/tables"}) {
        TB_init(path);
        EXPECT_EQ(TB_MaxCardinality, 0) << path;
        TestPosition tp("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");
        int success = 1;
        TB_probe_wdl(*tp, &success);
        EXPECT_EQ(success, 0) << path;
    }
    // Bare kings need no table.
    TestPosition kk("8/8/8/4k3/8/8/8/K7 w - - 0 1");
    int success = 0;
    EXPECT_EQ(TB_probe_wdl(*kk, &success), 0);
    EXPECT_EQ(success, 1);
}

TEST_F(Tablebases, PathListSkipsEmptyAndMissingDirectories) {
    const std::string path = ":/nonexistent::" + tb_dir() + ":";
    TB_init(path.c_str());
    EXPECT_EQ(TB_MaxCardinality, 4);
    TestPosition tp("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");
    int success;
    EXPECT_EQ(TB_probe_wdl(*tp, &success), 2);
    EXPECT_EQ(success, 1);
    // Setting the same path again unloads and re-registers.
    TB_init(path.c_str());
    EXPECT_EQ(TB_probe_wdl(*tp, &success), 2);
    TB_release();
    EXPECT_EQ(TB_probe_wdl(*tp, &success), 2);
}

// A scratch directory of table files copied (and damaged) from the committed ones.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/marlune_tb_XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~ScratchDir() {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    // Copies a committed table file, keeping its first size bytes (all when negative), and
    // optionally replacing its first byte.
    void copy(const std::string& name, long size = -1, int firstByte = -1) {
        std::string bytes = read_table(name);
        if (size >= 0)
            bytes.resize(std::size_t(size));
        if (firstByte >= 0)
            bytes[0] = char(firstByte);
        write(name, bytes);
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string read_table(const std::string& name) {
        std::ifstream in(tb_dir() + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(Tablebases, InvalidFilesAreSkippedAndTheFirstDirectoryDecides) {
    ScratchDir a, b;
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    a.copy("KQvK.rtbw");
    a.copy("KQvK.rtbz", 100);          // wrong size: DTZ counts as absent
    a.copy("KRvK.rtbw", 200);          // wrong size: not registered
    a.copy("KBvK.rtbw", -1, 0x00);     // right size, wrong magic: fails when loaded
    b.copy("KBvK.rtbw");               // shadowed by the damaged one
    b.copy("KRvK.rtbz");
    TB_init((a.path + ":" + b.path).c_str());
    EXPECT_EQ(TB_MaxCardinality, 3);
    int success;
    TestPosition kq("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");
    EXPECT_EQ(TB_probe_wdl(*kq, &success), 2);
    EXPECT_EQ(success, 1);
    TB_probe_dtz(*kq, &success);
    EXPECT_EQ(success, 0);
    TestPosition kr("8/8/8/8/8/2k5/8/KR6 w - - 0 1");
    TB_probe_wdl(*kr, &success);
    EXPECT_EQ(success, 0);
    TestPosition kb("8/8/8/8/8/2k5/8/KB6 w - - 0 1");
    TB_probe_wdl(*kb, &success);
    EXPECT_EQ(success, 0);
    TB_probe_wdl(*kb, &success);  // the material stays missing
    EXPECT_EQ(success, 0);
}

// Damaged copies of small tables of each family. Whatever the damage, loading and probing
// end normally (the sanitizer build sees every stray access). A table whose magic number,
// piece codes or length is damaged, or that holds another table's file, gives no value;
// damage to the compressed values themselves, which the format carries no check for, may
// pass, but every answer stays a WDL value.
struct DamageCase {
    const char* file;
    const char* donor;  // another table's file, put under this table's name
    int blocks, blockLen;  // piece-order blocks from offset 5: an order byte, then the pieces
    std::vector<const char*> fens;
    // Damage once seen to overflow the stack or the heap, to drop the second side's decoder
    // or to hang: offset and new byte.
    std::vector<std::pair<std::size_t, int>> known = {};
};

std::vector<std::pair<int, int>> probe_all(const std::vector<const char*>& fens, bool dtz) {
    std::vector<std::pair<int, int>> r;
    for (const char* fen : fens) {
        TestPosition tp(fen);
        int success;
        const int v = dtz ? TB_probe_dtz(*tp, &success) : TB_probe_wdl(*tp, &success);
        r.emplace_back(v, success);
        EXPECT_EQ(tp.fen(), fen);
    }
    return r;
}

TEST_F(Tablebases, DamagedFilesGiveTheIntactValueOrNone) {
    const DamageCase cases[] = {
        {"KQvK.rtbw", "KRvK.rtbw", 1, 4,
         {"8/8/8/8/8/2k5/8/KQ6 b - - 0 1", "8/8/8/3k4/8/8/5Q2/4K3 w - - 0 1",
          "4k3/8/8/8/8/8/1q6/6K1 w - - 0 1", "8/2K5/8/8/4q3/8/8/k7 b - - 0 1"},
         {{38, 0x00}, {39, 0xBF}}},
        {"KRvK.rtbw", "KPvK.rtbw", 1, 4,
         {"8/8/8/8/8/2k5/8/KR6 b - - 0 1", "8/8/8/3k4/8/8/5R2/4K3 w - - 0 1",
          "4k3/8/8/8/8/8/1r6/6K1 w - - 0 1"},
         {{4, 0x30}}},
        {"KBNvK.rtbw", "KRRvK.rtbw", 1, 5,
         {"k7/1n6/8/8/8/6K1/2b5/8 w - - 0 1", "k7/1n6/8/8/8/6K1/2b5/8 b - - 0 1",
          "8/8/8/8/3k4/8/1NB5/K7 w - - 0 1"},
         {{125, 0x68}}},
        {"KPvK.rtbw", "KQvK.rtbw", 4, 4,
         {"8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", "8/8/8/4k3/8/8/4P3/4K3 b - - 0 1",
          "4k3/4p3/8/8/8/8/8/4K3 b - - 0 1", "8/1P6/8/8/8/k7/8/3K4 b - - 0 1",
          "8/8/8/8/2k5/8/6P1/6K1 w - - 0 1"}},
        {"KBvKB.rtbw", "KNvKN.rtbw", 1, 5,
         {"8/8/3b4/4k3/8/8/2B5/4K3 w - - 0 1", "8/8/3b4/4k3/8/8/2B5/4K3 b - - 0 1",
          "1b6/8/8/8/3K4/8/6B1/k7 w - - 0 1"}},
        {"KQvK.rtbz", "KRvK.rtbz", 1, 4,
         {"8/8/8/8/8/2k5/8/KQ6 b - - 0 1", "8/8/8/3k4/8/8/5Q2/4K3 w - - 0 1",
          "8/2K5/8/8/4q3/8/8/k7 b - - 0 1"}},
        {"KPvK.rtbz", "KRvK.rtbz", 4, 4,
         {"8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", "4k3/4p3/8/8/8/8/8/4K3 b - - 0 1",
          "8/1P6/8/8/8/k7/8/3K4 b - - 0 1"}},
        {"KRvKR.rtbz", "KQvKQ.rtbz", 1, 5,
         {"8/8/3r4/4k3/8/8/2R5/4K3 w - - 0 1", "8/8/3r4/4k3/8/8/2R5/4K3 b - - 0 1"}},
    };
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The damaged copy shadows the committed file; the other tables come from the committed ones.
    const std::string path = dir.path + ":" + tb_dir();
    Prng rng;
    prng_init(rng, 14);
    for (const DamageCase& c : cases) {
        const bool dtz = std::string(c.file).find(".rtbz") != std::string::npos;
        const std::string intactBytes = ScratchDir::read_table(c.file);
        ASSERT_GT(intactBytes.size(), 64U) << c.file;
        TB_init(tb_dir().c_str());
        const auto intact = probe_all(c.fens, dtz);
        for (std::size_t i = 0; i < intact.size(); ++i)
            ASSERT_NE(intact[i].second, 0) << c.fens[i];

        const int runs = 48 + int(c.known.size());
        for (int run = 0; run < runs; ++run) {
            std::string bytes = intactBytes;
            const std::size_t size = bytes.size();
            bool strict = false;
            std::string what;
            const int kind = run % 6;
            if (run >= 48) {
                const auto [at, now] = c.known[std::size_t(run - 48)];
                bytes[at] = char(now);
                strict = true;
                what = "byte " + std::to_string(at) + " = " + std::to_string(now);
            } else if (kind == 4) {
                const std::size_t blocks = (size - 16) / 64;
                bytes.resize(16 + 64 * std::size_t(prng_rand(rng) % blocks));
                strict = true;
                what = "cut to " + std::to_string(bytes.size());
            } else if (kind == 5 && run < 12) {
                bytes = ScratchDir::read_table(c.donor);
                strict = true;
                what = std::string("file of ") + c.donor;
            } else {
                // Half of the damage lands in the first 128 bytes, where the headers are.
                const std::size_t span = run & 1 ? size : std::min<std::size_t>(size, 128);
                const std::size_t at = prng_rand(rng) % span;
                const int old = static_cast<unsigned char>(bytes[at]);
                const int now = kind < 2 ? int(prng_rand(rng) % 256)
                                         : old ^ (1 << (prng_rand(rng) % 8));
                bytes[at] = char(now);
                const std::size_t pieceEnd = 5 + std::size_t(c.blocks * c.blockLen);
                strict = at < 4
                         || (at >= 5 && at < pieceEnd && (at - 5) % c.blockLen && now != old);
                what = "byte " + std::to_string(at) + " = " + std::to_string(now);
            }
            dir.write(c.file, bytes);
            TB_init(path.c_str());
            const auto got = probe_all(c.fens, dtz);
            for (std::size_t i = 0; i < got.size(); ++i) {
                const auto [v, success] = got[i];
                if (success == 0)
                    continue;
                if (strict) {
                    EXPECT_EQ(v, intact[i].first) << c.file << ": " << what << ": " << c.fens[i];
                }
                if (!dtz) {
                    EXPECT_TRUE(v >= -2 && v <= 2) << c.file << ": " << what;
                }
            }
        }
    }
}

// Directory names far beyond the common 255-character limit of a name buffer still find
// their tables; one too long for any file name is left out, and said so.
TEST_F(Tablebases, LongDirectoryNames) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string deep = dir.path;
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(60, char('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_GT(deep.size(), 300U);
    std::ofstream(deep + "/KQvK.rtbw", std::ios::binary) << ScratchDir::read_table("KQvK.rtbw");
    const std::string tooLong = "/" + std::string(5000, 'x');
    ::testing::internal::CaptureStdout();
    TB_init((tooLong + ":" + deep).c_str());
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("info string Tablebase directory name too long, ignored: /xxx"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("info string Found 1 WDL"), std::string::npos) << said;
    EXPECT_EQ(TB_MaxCardinality, 3);
    TestPosition kq("8/8/8/8/8/2k5/8/KQ6 w - - 0 1");
    int success;
    EXPECT_EQ(TB_probe_wdl(*kq, &success), 2);
    EXPECT_EQ(success, 1);
}

struct Known {
    const char* fen;
    int wdl;
    int dtz;  // exact expected DTZ, or 0 to check only its sign
};

void probe_known(const std::vector<Known>& cases) {
    for (const Known& c : cases) {
        TestPosition tp(c.fen);
        int success;
        EXPECT_EQ(TB_probe_wdl(*tp, &success), c.wdl) << c.fen;
        EXPECT_NE(success, 0) << c.fen;
        const int dtz = TB_probe_dtz(*tp, &success);
        EXPECT_NE(success, 0) << c.fen;
        if (c.dtz) {
            EXPECT_EQ(dtz, c.dtz) << c.fen;
        }
        EXPECT_EQ(dtz > 0, c.wdl > 0) << c.fen;
        EXPECT_EQ(dtz < 0, c.wdl < 0) << c.fen;
        EXPECT_EQ(tp.fen(), c.fen);  // the probes restore the position
    }
}

TEST_F(Tablebases, KnownPositionsOfEachFamily) {
    probe_known({
        {"8/8/8/4k3/8/8/8/K7 w - - 0 1", 0, 0},            // KvK
        {"8/8/8/8/8/2k5/8/KQ6 w - - 0 1", 2, 0},           // KQvK
        {"8/8/8/8/8/2k5/8/KQ6 b - - 0 1", -2, 0},
        {"8/8/8/8/8/2K5/8/kq6 b - - 0 1", 2, 0},           // colours reversed
        {"8/8/8/8/8/2k5/8/K6N w - - 0 1", 0, 0},           // KNvK
        {"k7/2K5/8/8/8/8/8/1Q6 w - - 0 1", 2, 1},          // mate in one
        {"k7/8/1Q6/8/8/8/8/K7 b - - 0 1", 0, 0},           // stalemate
        {"4k3/4P3/4K3/8/8/8/8/8 b - - 0 1", 0, 0},         // KPvK stalemate
        {"4k3/8/4K3/4P3/8/8/8/8 b - - 0 1", -2, 0},
        {"8/8/8/8/8/2k5/3r4/KQ6 w - - 0 1", 2, 0},         // KQvKR, capture wins
        {"8/8/8/8/8/2K5/3R4/kq6 b - - 0 1", 2, 0},         // KRvKQ through the reversed key
        {"8/8/3k4/8/8/3K4/3R4/5b2 w - - 0 1", 0, 0},       // KRvKB drawn
        {"8/8/8/8/8/8/6kr/4K2R w - - 0 1", 0, 0},          // KRvKR drawn
    });
}

TEST_F(Tablebases, KnownFivePiecePositions) {
    REQUIRE_FIVE_PIECE_TABLES(root);
    TB_init(five_piece_path(root).c_str());
    probe_known({
        {"8/5r2/3R4/8/8/6k1/1P6/3K4 b - - 0 1", -2, -70},  // KRPvKR
        {"8/8/8/4B1r1/5R2/8/8/k1K5 b - - 0 1", -2, -100},  // KRBvKR exact loss at 100
        {"8/3B4/8/1R6/5r2/8/3K4/5k2 w - - 0 1", 1, 0},     // KRBvKR cursed win
    });
}

TEST_F(Tablebases, EnPassantCapturesAreSearched) {
    // After d7-d5 only exd6 keeps the white pawn's win alive; the table ignores the right.
    const char* fens[] = {
        "8/8/8/3pP3/8/8/8/K6k w - d6 0 1",
        "7k/8/8/3pP3/8/8/8/K7 w - d6 0 1",
        "8/8/8/8/3Pp3/8/8/K6k b - d3 0 1",
    };
    for (const char* fen : fens) {
        TestPosition tp(fen);
        int success;
        const int wdl = TB_probe_wdl(*tp, &success);
        ASSERT_NE(success, 0) << fen;
        bool ok = true;
        EXPECT_EQ(wdl, wdl_by_search(tp, &ok)) << fen;
        EXPECT_TRUE(ok);
    }
}

// Value of every stats/longest.tsv position of the given number of pieces: WDL exactly, DTZ
// within one ply (exact for the non-cursed KRBvKR values). Returns the rows checked.
int check_longest_wins(std::size_t pieces) {
    std::ifstream in(tb_dir() + "/stats/longest.tsv");
    EXPECT_TRUE(in) << tb_dir() << "/stats/longest.tsv";
    std::string line;
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string material, kind, winner, ply, fen;
        std::getline(f, material, '\t');
        std::getline(f, kind, '\t');
        std::getline(f, winner, '\t');
        std::getline(f, ply, '\t');
        std::getline(f, fen, '\t');
        if (material.size() - 1 != pieces)  // the name without its 'v'
            continue;
        TestPosition tp(fen + " 0 1");
        const bool winnerToMove = (fen.find(" w ") != std::string::npos) == (winner == "white");
        const int d = std::atoi(ply.c_str());
        const bool cursed = kind == "cursed_win";
        int success;
        const int wdl = TB_probe_wdl(*tp, &success);
        EXPECT_NE(success, 0) << line;
        EXPECT_EQ(wdl, (winnerToMove ? 1 : -1) * (cursed ? 1 : 2)) << line;
        const int dtz = TB_probe_dtz(*tp, &success);
        EXPECT_NE(success, 0) << line;
        const int expected = (winnerToMove ? 1 : -1) * d;
        // Cursed values are stored in moves, so they may be one ply off too.
        const int slack = material == "KRBvKR" && !cursed ? 0 : 1;
        EXPECT_LE(std::abs(dtz - expected), slack) << line << " dtz " << dtz;
        ++rows;
    }
    return rows;
}

TEST_F(Tablebases, LongestWinsMatchTheStatistics) {
    EXPECT_EQ(check_longest_wins(3), 3);
    EXPECT_EQ(check_longest_wins(4), 42);
}

TEST_F(Tablebases, LongestFivePieceWinsMatchTheStatistics) {
    REQUIRE_FIVE_PIECE_TABLES(root);
    TB_init(five_piece_path(root).c_str());
    EXPECT_EQ(check_longest_wins(5), 11);
}

// The README totals of a three-piece table, counted once per symmetry class as it does.
struct Totals {
    long long wins[2] = {}, draws[2] = {}, losses[2] = {};
};

char piece_letter(int pc) { return " PNBRQK  pnbrqk"[pc]; }

// The placement field of a FEN for a board of piece letters (0 = empty), a1 first.
std::string placement(const char board[64]) {
    std::string fen;
    for (int r = 7; r >= 0; --r) {
        int empty = 0;
        for (int f = 0; f < 8; ++f) {
            const char ch = board[8 * r + f];
            if (!ch) {
                ++empty;
                continue;
            }
            if (empty)
                fen += char('0' + empty);
            empty = 0;
            fen += ch;
        }
        if (empty)
            fen += char('0' + empty);
        if (r)
            fen += '/';
    }
    return fen;
}

int transform(int s, int t) {
    int f = s & 7, r = s >> 3;
    if (t & 1)
        f = 7 - f;
    if (t & 2)
        r = 7 - r;
    if (t & 4)
        std::swap(f, r);
    return 8 * r + f;
}

Totals count_three_piece(int white, int black, bool pawns) {
    Totals tot;
    TestPosition tp;
    const int pcs[3] = {W_KING, white, black};
    for (int a = 0; a < 64; ++a)
        for (int b = 0; b < 64; ++b)
            for (int c = 0; c < 64; ++c) {
                const int sq[3] = {a, b, c};
                if (a == b || a == c || b == c)
                    continue;
                const int pawnSq = type_of(white) == PAWN ? b : type_of(black) == PAWN ? c : -1;
                if (pawnSq >= 0 && (pawnSq < 8 || pawnSq >= 56))
                    continue;
                // Canonical representative of the symmetry class.
                bool canonical = true;
                const int nt = pawns ? 2 : 8;
                for (int t = 1; t < nt && canonical; ++t) {
                    const int u[3] = {transform(a, t), transform(b, t), transform(c, t)};
                    if (std::lexicographical_compare(u, u + 3, sq, sq + 3))
                        canonical = false;
                }
                if (!canonical)
                    continue;
                char board[64] = {};
                for (int i = 0; i < 3; ++i)
                    board[sq[i]] = piece_letter(pcs[i]);
                const std::string fen = placement(board);
                for (int stm = 0; stm < 2; ++stm) {
                    const std::string full = fen + (stm ? " b - - 0 1" : " w - - 0 1");
                    if (fen_error(full.c_str()))
                        continue;  // kings adjacent or the side not to move in check
                    tp.set(full);
                    int success;
                    const int wdl = TB_probe_wdl(*tp, &success);
                    if (!success)
                        return Totals{};
                    (wdl > 0 ? tot.wins : wdl < 0 ? tot.losses : tot.draws)[stm]++;
                }
            }
    return tot;
}

TEST_F(Tablebases, ThreePieceTotalsMatchTheStatistics) {
    std::ifstream in(tb_dir() + "/stats/summary.tsv");
    ASSERT_TRUE(in) << tb_dir() << "/stats/summary.tsv";
    std::map<std::string, std::vector<long long>> summary;  // "KQvK white" -> w, cw, d, cl, l
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string material, pieces, stm;
        f >> material >> pieces >> stm;
        std::vector<long long> v(5);
        for (auto& x : v)
            f >> x;
        summary[material + " " + stm] = v;
    }
    const struct {
        const char* name;
        int piece;
    } tables[] = {{"KQvK", W_QUEEN}, {"KRvK", W_ROOK}, {"KBvK", W_BISHOP}, {"KNvK", W_KNIGHT},
                  {"KPvK", W_PAWN}};
    for (const auto& t : tables) {
        const Totals tot = count_three_piece(t.piece, B_KING, t.piece == W_PAWN);
        for (int stm = 0; stm < 2; ++stm) {
            const auto& v = summary[std::string(t.name) + (stm ? " black" : " white")];
            ASSERT_EQ(v.size(), 5u) << t.name;
            EXPECT_EQ(tot.wins[stm], v[0] + v[1]) << t.name << " stm " << stm;
            EXPECT_EQ(tot.draws[stm], v[2]) << t.name << " stm " << stm;
            EXPECT_EQ(tot.losses[stm], v[3] + v[4]) << t.name << " stm " << stm;
        }
    }
}

// Random legal five-piece positions agree with one ply of search over the tables (pawn
// moves, promotions into the other five-piece tables and captures into the four-piece ones).
TEST_F(Tablebases, FivePiecePositionsAgreeWithOnePlySearch) {
    REQUIRE_FIVE_PIECE_TABLES(root);
    TB_init(five_piece_path(root).c_str());
    Prng rng;
    prng_init(rng, 20261222);
    TestPosition tp;
    const char* const bodies[] = {"KRPkr", "KPkp", "KRBkr", "KNPk"};
    int checked = 0;
    for (const char* body : bodies) {
        for (int n = 0; n < 60;) {
            char board[64] = {};
            bool bad = false;
            for (const char* p = body; *p; ++p) {
                const int s = int(prng_rand(rng) % 64);
                if (board[s] || ((*p == 'P' || *p == 'p') && (s < 8 || s >= 56))) {
                    bad = true;
                    break;
                }
                board[s] = *p;
            }
            if (bad)
                continue;
            std::string fen = placement(board);
            fen += (prng_rand(rng) & 1) ? " b - - 0 1" : " w - - 0 1";
            if (fen_error(fen.c_str()))
                continue;
            tp.set(fen);
            int success;
            const int wdl = TB_probe_wdl(*tp, &success);
            ASSERT_NE(success, 0) << fen;
            bool ok = true;
            const int searched = wdl_by_search(tp, &ok);
            ASSERT_TRUE(ok) << fen;
            if (std::string(body) == "KRBkr" && (wdl & 1))
                EXPECT_EQ(searched > 0, wdl > 0) << fen;  // cursed values: sign only
            else
                EXPECT_EQ(wdl, searched) << fen;
            const int dtz = TB_probe_dtz(*tp, &success);
            ASSERT_NE(success, 0) << fen;
            EXPECT_EQ(dtz > 0, wdl > 0) << fen;
            EXPECT_EQ(dtz < 0, wdl < 0) << fen;
            ++n;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 240);
}

TEST_F(Tablebases, RootRankingPrefersTheWinningMoves) {
    // KQvKR: every queen move that drops the queen loses the win.
    TestPosition tp("8/8/8/8/8/2k5/3r4/KQ6 w - - 0 1");
    RootMoves rm{};
    ExtMove moves[MAX_MOVES];
    ExtMove* end = generate_legal(*tp, moves);
    for (ExtMove* m = moves; m < end; ++m)
        rm.moves[rm.count++].pv[0] = m->move;
    ASSERT_EQ(TB_root_probe_dtz(*tp, rm), 1);
    int best = -10000;
    for (int i = 0; i < rm.count; ++i)
        best = std::max(best, rm.moves[i].tbRank);
    EXPECT_EQ(best, 1000);
    ASSERT_EQ(TB_root_probe_wdl(*tp, rm), 1);
    for (int i = 0; i < rm.count; ++i)
        EXPECT_TRUE(rm.moves[i].tbRank == 1000 || rm.moves[i].tbRank <= 0);
    EXPECT_EQ(tp.fen(), "8/8/8/8/8/2k5/3r4/KQ6 w - - 0 1");
}

RootMoves root_moves(TestPosition& tp) {
    RootMoves rm{};
    ExtMove moves[MAX_MOVES];
    ExtMove* end = generate_legal(*tp, moves);
    for (ExtMove* m = moves; m < end; ++m)
        rm.moves[rm.count++].pv[0] = m->move;
    return rm;
}

const RootMove& best_ranked(const RootMoves& rm) {
    int best = 0;
    for (int i = 1; i < rm.count; ++i)
        if (rm.moves[i].tbRank > rm.moves[best].tbRank)
            best = i;
    return rm.moves[best];
}

TEST_F(Tablebases, RootRanksFollowTheFiftyMoveCounter) {
    if (!optionsMap[OptEvalFile].stringValue) {
        options_init();  // its path handler resets the registry
        TB_init(tb_dir().c_str());
    }
    const struct {
        const char* fen;
        int rule50;
        int minRank, maxRank;
        Value minScore, maxScore;
    } cases[] = {
        {"8/8/8/8/8/2k5/8/KQ6 w - - 0 1", 1, 1000, 1000, 31753, 31753},
        {"8/8/8/8/8/2k5/8/KQ6 w - - 95 1", 1, 800, 899, 3, 102},
        {"8/8/8/8/8/2k5/8/KQ6 w - - 95 1", 0, 800, 899, 31753, 31753},
        {"8/8/8/8/8/2k5/8/KN6 b - - 0 1", 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        searchOptions.tbRule50.store(c.rule50);
        TestPosition tp(c.fen);
        RootMoves rm = root_moves(tp);
        ASSERT_EQ(TB_root_probe_dtz(*tp, rm), 1) << c.fen;
        const RootMove& best = best_ranked(rm);
        EXPECT_GE(best.tbRank, c.minRank) << c.fen;
        EXPECT_LE(best.tbRank, c.maxRank) << c.fen;
        EXPECT_GE(best.tbScore, c.minScore) << c.fen;
        EXPECT_LE(best.tbScore, c.maxScore) << c.fen;
    }
    // A mating move ranks as a win at distance one.
    TestPosition mate("k7/2K5/8/8/8/8/8/1Q6 w - - 0 1");
    RootMoves rm = root_moves(mate);
    ASSERT_EQ(TB_root_probe_dtz(*mate, rm), 1);
    for (int i = 0; i < rm.count; ++i)
        if (rm.moves[i].pv[0] == mate.move("b1b7")) {
            EXPECT_EQ(rm.moves[i].tbRank, 1000);
            EXPECT_EQ(rm.moves[i].tbScore, 31753);
        }
    searchOptions.tbRule50.store(1);
}

TEST_F(Tablebases, MateExpansionWithoutMateTablesKeepsThePv) {
    const char* fen = "8/8/8/8/8/2k5/8/KQ6 w - - 0 1";
    TestPosition tp(fen);
    RootMove rm{};
    rm.pv[0] = tp.move("b1b2");
    rm.pvSize = 1;
    rm.score = VALUE_MATE - 9;
    TB_CardinalityDTM = 5;  // no DTM file: the first probe fails
    TB_expand_mate(*tp, rm);
    EXPECT_EQ(rm.pvSize, 1);
    EXPECT_EQ(tp.fen(), fen);
    rm.pvSize = PLY_MAX;  // a full line is left alone
    TB_expand_mate(*tp, rm);
    EXPECT_EQ(rm.pvSize, PLY_MAX);
    EXPECT_EQ(tp.fen(), fen);
    TB_CardinalityDTM = 0;
}

struct TbEngine : EngineProcess {
    std::string until(const std::string& prefix, std::vector<std::string>* lines = nullptr) {
        std::string line;
        while (read_line(line, 30.0)) {
            if (lines)
                lines->push_back(line);
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        }
        return "";
    }
};

TEST(TablebasesProtocol, GoInAFourPieceEndgameCountsTbHits) {
    TbEngine e;
    e.send("setoption name VantorPath value " + tb_dir());
    ASSERT_EQ(e.until("info string Found"),
              "info string Found 35 WDL, 0 DTM and 35 DTZ tablebase files.");
    e.send("position fen 8/8/8/8/8/2k5/3r4/KQ6 w - - 0 1");
    e.send("d");
    EXPECT_EQ(e.until("Tablebases WDL"), "Tablebases WDL:    2 (1)");
    e.send("go depth 6");
    std::vector<std::string> lines;
    const std::string best = e.until("bestmove", &lines);
    ASSERT_FALSE(best.empty());
    long long tbhits = 0;
    for (const std::string& l : lines) {
        const auto p = l.find(" tbhits ");
        if (l.rfind("info depth", 0) == 0 && p != std::string::npos)
            tbhits = std::max(tbhits, std::atoll(l.c_str() + p + 8));
    }
    EXPECT_GT(tbhits, 0);
    // The chosen move keeps the win.
    TestPosition tp("8/8/8/8/8/2k5/3r4/KQ6 w - - 0 1");
    const Move m = tp.move(best.substr(9, best.find(' ', 9) - 9));
    ASSERT_NE(m, MOVE_NONE);
    do_move(*tp, m, gives_check(*tp, m));
    TB_init(tb_dir().c_str());
    int success;
    EXPECT_EQ(TB_probe_wdl(*tp, &success), -2);
    TB_init("");
    e.send("quit");
}

// Two threads load the tables of a five-piece ending and its promotions concurrently.
TEST(TablebasesProtocol, TwoThreadsLoadTheFivePieceTables) {
    REQUIRE_FIVE_PIECE_TABLES(root);
    TbEngine e;
    e.send("setoption name VantorPath value " + five_piece_path(root));
    ASSERT_EQ(e.until("info string Found"),
              "info string Found 40 WDL, 0 DTM and 40 DTZ tablebase files.");
    e.send("setoption name Threads value 2");
    e.send("ucinewgame");
    e.send("position fen 8/5r2/3R4/8/8/6k1/1P6/3K4 w - - 0 1");
    e.send("go depth 8");
    const std::string best2 = e.until("bestmove");
    ASSERT_FALSE(best2.empty());
    EXPECT_NE(best2, "bestmove (none)");
    e.send("quit");
}

}  // namespace

namespace {

// "VantorPath" and the book options sent while a search probes the tables and has read the
// book wait for its end: the search goes on with the tables it has, and the next "isready"
// applies the last values.
TEST(TablebasesProtocol, PathAndBookOptionsDuringASearchWaitForItsEnd) {
    TbEngine e;
    e.send("setoption name VantorPath value " + tb_dir());
    ASSERT_EQ(e.until("info string Found"),
              "info string Found 35 WDL, 0 DTM and 35 DTZ tablebase files.");
    e.send("position fen 8/8/4k3/3n4/8/2R1B3/8/4K2r w - - 0 1");
    e.send("go infinite");
    ASSERT_FALSE(e.until("info depth 4").empty());
    const std::string book = test_data("books/small.bin");
    for (int i = 0; i < 20; ++i) {
        e.send("setoption name VantorPath value " + (i % 2 ? tb_dir() : std::string("<empty>")));
        e.send("setoption name BookFile value " + book);
        e.send("setoption name BookFile2 value " + book);
        e.send("setoption name BestBookMove value " + std::string(i % 2 ? "true" : "false"));
        e.send("setoption name BookDepth value " + std::to_string(10 + i));
    }
    e.send("stop");
    std::vector<std::string> lines;
    const std::string best = e.until("bestmove", &lines);
    ASSERT_FALSE(best.empty());
    // Nothing was applied during the search.
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("info string"), std::string::npos) << l;
    e.send("isready");
    lines.clear();
    EXPECT_FALSE(e.until("readyok", &lines).empty());
    std::string applied;
    for (const std::string& l : lines)
        applied += l + "\n";
    // The last path (the tables) and the books are in effect.
    EXPECT_NE(applied.find("info string Found 35 WDL"), std::string::npos) << applied;
    EXPECT_NE(applied.find("info string Book loaded: " + book), std::string::npos) << applied;
    e.send("position fen 8/8/8/8/8/2k5/8/KQ6 b - - 0 1");
    e.send("d");
    EXPECT_EQ(e.until("Tablebases WDL"), "Tablebases WDL:   -2 (1)");
    e.send("quit");
    EXPECT_EQ(e.wait_exit(), 0);
}

// A FIFO under a table's, a book's or the network's name is not opened: nothing waits for a
// writer that never comes.
TEST(TablebasesProtocol, FifosAreNotOpened) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char* name : {"KQvK.rtbw", "KRvK.rtbz", "book.bin", "net.nnue"})
        ASSERT_EQ(mkfifo((dir.path + "/" + name).c_str(), 0600), 0) << name;
    dir.copy("KRvK.rtbw");
    TbEngine e;
    e.send("setoption name VantorPath value " + dir.path);
    EXPECT_EQ(e.until("info string Found"),
              "info string Found 1 WDL, 0 DTM and 0 DTZ tablebase files.");
    e.send("setoption name BookFile value " + dir.path + "/book.bin");
    EXPECT_EQ(e.until("info string"), "info string Could not open " + dir.path + "/book.bin");
    e.send("isready");
    EXPECT_FALSE(e.until("readyok").empty());
    // A network that cannot be read ends the program, as any unreadable network does.
    e.send("setoption name EvalFile value " + dir.path + "/net.nnue");
    e.send("setoption name Use NNUE value Pure");
    e.send("isready");
    EXPECT_FALSE(e.until("info string ERROR: The network file").empty());
    EXPECT_EQ(e.wait_exit(), 1);
}

}  // namespace

// The root sort orders by tablebase rank, then score, then previous score, keeps ties in
// order, and moves each record whole: the move, its fields and the used part of its line,
// also before the lines are set up (pvSize 0, as when the root is ranked by the tables).
TEST(TablebaseRootSort, StableAndMovesWholeRecords) {
    struct Case {
        int tbRank, score, pvSize;
        Move pv0, pv1;
    };
    const Case cases[] = {{0, 10, 0, 101, 0}, {5, 0, 0, 102, 0}, {0, 30, 2, 103, 203},
                          {5, 0, 1, 104, 0},  {0, 10, 1, 105, 0}, {-1, 90, 0, 106, 0}};
    const Move order[] = {102, 104, 103, 101, 105, 106};
    static RootMove moves[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        RootMove& rm = moves[i];
        rm.tbRank = cases[i].tbRank;
        rm.score = rm.previousScore = cases[i].score;
        rm.pvSize = cases[i].pvSize;
        rm.pv[0] = cases[i].pv0;
        rm.pv[1] = cases[i].pv1;
    }
    stable_sort(moves, int(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const RootMove& rm = moves[i];
        ASSERT_EQ(rm.pv[0], order[i]);
        const Case& c = cases[rm.pv[0] - 101];
        EXPECT_EQ(rm.tbRank, c.tbRank);
        EXPECT_EQ(rm.score, c.score);
        EXPECT_EQ(rm.pvSize, c.pvSize);
        if (c.pvSize >= 2) {
            EXPECT_EQ(rm.pv[1], c.pv1);
        }
    }
}
