// Polyglot books: the random table, keys and moves against reference dumps, the choice of the
// move, the line state across probes, file failures, and the engine playing a book move.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine_process.h"
#include "misc.h"
#include "polybook.h"
#include "test_util.h"

namespace {

const char* const StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

struct DumpLine {
    Key key;
    std::string stored, uci;
    unsigned weight;
    std::uint32_t learn;
    std::string fen;
};

std::vector<DumpLine> read_dump(const std::string& path) {
    std::vector<DumpLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        DumpLine d;
        std::string key;
        f >> key >> d.stored >> d.uci >> d.weight >> d.learn;
        std::getline(f >> std::ws, d.fen);
        d.key = std::stoull(key, nullptr, 16);
        lines.push_back(d);
    }
    return lines;
}

std::string move_text(Move m) {
    char buf[8];
    uci_move(buf, m, 0);
    return buf;
}

std::string book_path(const std::string& name) { return test_data("books/" + name); }

// Writes a book of (key, move, weight) entries, big-endian, in the given order.
struct RawEntry {
    Key key;
    unsigned move, weight;
};
std::string write_book(const std::string& name, const std::vector<RawEntry>& entries,
                       std::size_t extraBytes = 0) {
    std::string path = private_temp_path("book_" + name);
    std::string bytes;
    for (const RawEntry& e : entries) {
        for (int i = 7; i >= 0; --i)
            bytes += char((e.key >> (8 * i)) & 0xFF);
        bytes += char(e.move >> 8);
        bytes += char(e.move & 0xFF);
        bytes += char(e.weight >> 8);
        bytes += char(e.weight & 0xFF);
        bytes += std::string(4, '\0');
    }
    bytes += std::string(extraBytes, 'x');
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

unsigned raw_move(const std::string& uci) {
    unsigned m = unsigned(uci[3] - '1') * 8 + unsigned(uci[2] - 'a')
                 + 64 * (unsigned(uci[1] - '1') * 8 + unsigned(uci[0] - 'a'));
    if (uci.size() == 5)
        m |= unsigned(std::string(" nbrq").find(uci[4])) << 12;
    return m;
}

class BookTest : public testing::Test {
protected:
    void SetUp() override {
        tables_init();
        pb_set_best_book_move(true);
        pb_set_book_depth(255);
    }
    void TearDown() override {
        pb_free();
        pb_init(polybook, "<empty>");
        pb_init(polybook2, "<empty>");
        pb_set_best_book_move(true);
        pb_set_book_depth(255);
    }
    // Loads a book into polybook and returns what was printed.
    static std::string load(const std::string& path, Book& book = polybook) {
        testing::internal::CaptureStdout();
        pb_init(book, path.c_str());
        return testing::internal::GetCapturedStdout();
    }
    // Forgets the line state, so that the next probe starts a new line.
    static void new_line(Book& book = polybook) {
        book.lastOccupied = 0;
        book.lastPieceCount = 0;
        book.missCount = 0;
    }
    Move probe_fresh(const std::string& fen, Book& book = polybook) {
        probed.set(fen);
        new_line(book);
        return pb_probe(book, *probed);
    }
    TestPosition probed;
};

TEST_F(BookTest, RandomTableIsTheReferenceTable) {
    std::ifstream in(test_data("polyglot-random64.txt"));
    ASSERT_TRUE(in) << test_data("polyglot-random64.txt");
    int i = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        ASSERT_LT(i, PolyglotRandomCount);
        EXPECT_EQ(PG[i], std::stoull(line, nullptr, 16)) << "index " << i;
        ++i;
    }
    EXPECT_EQ(i, PolyglotRandomCount);
}

// Every entry of the reference books: the bytes decode to the dumped key, weight and learn
// field, the dumped position has that key, and the stored move decodes to the dumped move.
TEST_F(BookTest, EntriesKeysAndMovesMatchTheDumps) {
    for (const char* name : {"small", "small2", "edge"}) {
        SCOPED_TRACE(name);
        std::vector<DumpLine> dump = read_dump(book_path(std::string(name) + ".dump.txt"));
        ASSERT_FALSE(dump.empty());
        EXPECT_EQ(load(book_path(std::string(name) + ".bin")),
                  "info string Book loaded: " + book_path(std::string(name) + ".bin") + "\n");
        ASSERT_EQ(polybook.entryCount, dump.size());
        TestPosition tp;
        for (std::uint32_t i = 0; i < polybook.entryCount; ++i) {
            const DumpLine& d = dump[i];
            BookEntry e = pb_entry(polybook, i);
            EXPECT_EQ(e.key, d.key) << i;
            EXPECT_EQ(e.weight, d.weight) << i;
            EXPECT_EQ(e.learn, d.learn) << i;
            tp.set(d.fen);
            EXPECT_EQ(pb_key(*tp), d.key) << d.fen;
            EXPECT_EQ(move_text(pb_decode(*tp, e.move)), d.uci) << d.fen << " " << d.stored;
        }
    }
}

// The special cases of edge.bin decode to the engine's move kinds.
TEST_F(BookTest, SpecialMovesDecodeToTheEngineKinds) {
    struct Case {
        const char* fen;
        const char* stored;
        int kind;
        const char* uci;
    } cases[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1h1", MOVE_CASTLING, "e1g1"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1a1", MOVE_CASTLING, "e1c1"},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8h8", MOVE_CASTLING, "e8g8"},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8a8", MOVE_CASTLING, "e8c8"},
        {"3k4/8/8/8/8/8/8/K3R3 w - - 0 1", "e1h1", MOVE_NORMAL, "e1h1"},  // a rook, not castling
        {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", "e5f6", MOVE_EN_PASSANT,
         "e5f6"},
        {"1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7b8q", MOVE_PROMOTION, "a7b8q"},
        {"1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8n", MOVE_PROMOTION, "a7a8n"},
        {"1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8b", MOVE_PROMOTION, "a7a8b"},
        {"1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8r", MOVE_PROMOTION, "a7a8r"},
        {"4k3/8/8/8/8/8/p7/4K3 b - - 0 1", "a2a1q", MOVE_PROMOTION, "a2a1q"},
    };
    for (const Case& c : cases) {
        TestPosition tp(c.fen);
        Move m = pb_decode(*tp, std::uint16_t(raw_move(c.stored)));
        EXPECT_EQ(move_kind(m), c.kind) << c.fen << " " << c.stored;
        EXPECT_EQ(move_text(m), c.uci) << c.fen << " " << c.stored;
    }
    // Fields that are no legal move here, or no promotion piece at all, give no move.
    TestPosition promo("1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1");
    TestPosition start;
    EXPECT_EQ(pb_decode(*promo, std::uint16_t(raw_move("a7a8") | (5 << 12))), MOVE_NONE);
    EXPECT_EQ(pb_decode(*promo, std::uint16_t(raw_move("a7a8") | (7 << 12))), MOVE_NONE);
    EXPECT_EQ(pb_decode(*promo, std::uint16_t(raw_move("b7b8q"))), MOVE_NONE);
    EXPECT_EQ(pb_decode(*start, std::uint16_t(raw_move("e2e5"))), MOVE_NONE);
    EXPECT_EQ(pb_decode(*start, std::uint16_t(raw_move("e2e4") | 0x8000)), MOVE_NONE);
}

// The general book (2.9 MB, kept outside the repository): keys ascend, and the start position
// has its thirteen moves.
TEST_F(BookTest, GeneralBookRunOfTheStartPosition) {
    REQUIRE_OUTSIDE_DATA(root, "the general book books/general.bin", "books/general.bin");
    load(root + "/books/general.bin");
    ASSERT_EQ(polybook.entryCount, 180358u);
    for (std::uint32_t i = 1; i < polybook.entryCount; ++i)
        ASSERT_LE(pb_entry(polybook, i - 1).key, pb_entry(polybook, i).key) << i;
    EXPECT_EQ(move_text(probe_fresh(StartFen)), "e2e4");
    EXPECT_EQ(polybook.matchCount, 13);
    EXPECT_EQ(polybook.totalWeight, 12135 + 11257 + 3745 + 3294 + 243 + 38 + 35 + 16 + 16 + 7 + 5
                                        + 4 + 2);
    EXPECT_EQ(move_text(probe_fresh(
                  "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1")).size(), 4u);
}

// The highest weight wins, the first among equals; runs at both ends of the file are found.
TEST_F(BookTest, BestMoveOfEachRun) {
    struct Case {
        const char* fen;
        const char* best;
        int first, count, total;
    } cases[] = {
        {"rnbqkbnr/pp1ppppp/8/2p5/8/1P4P1/P1PPPP1P/RNBQKBNR b KQkq - 0 2", "g7g6", 0, 2, 8},
        {"rnbqkbnr/pppp1ppp/8/4p3/8/5N1P/PPPPPPP1/RNBQKB1R b KQkq - 0 2", "b8c6", 24, 2, 6},
        {StartFen, "e2e4", 6, 4, 40},
        {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", "c7c5", 10, 3, 0},
        {"1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7b8q", 13, 5, 16},
        {"4k3/8/8/8/8/8/p7/4K3 b - - 0 1", "a2a1q", 18, 1, 1},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", 21, 3, 6},
        {"3k4/8/8/8/8/8/8/K3R3 w - - 0 1", "e1h1", 19, 2, 3},
        {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", "e5f6", 4, 2, 2},
    };
    load(book_path("edge.bin"));
    for (const Case& c : cases) {
        EXPECT_EQ(move_text(probe_fresh(c.fen)), c.best) << c.fen;
        EXPECT_EQ(polybook.firstIndex, c.first) << c.fen;
        EXPECT_EQ(polybook.matchCount, c.count) << c.fen;
        EXPECT_EQ(polybook.totalWeight, c.total) << c.fen;
    }
    // After 1.d4: no entry.
    EXPECT_EQ(probe_fresh("rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1"),
              MOVE_NONE);
    EXPECT_EQ(polybook.firstIndex, -1);
}

// The random choice: a draw r below the run's total weight picks the entry whose cumulative
// weight range holds r; over many probes the shares follow the weights.
TEST_F(BookTest, WeightedRandomChoice) {
    load(book_path("edge.bin"));
    pb_set_best_book_move(false);
    pb_seed(20261222);
    Prng copy{20261222};
    const char* firstKey = "rnbqkbnr/pp1ppppp/8/2p5/8/1P4P1/P1PPPP1P/RNBQKBNR b KQkq - 0 2";
    for (int i = 0; i < 200; ++i) {
        Move m = probe_fresh(firstKey);
        int expected = prng_rand(copy) % 8 < 3 ? 0 : 1;  // weights 3 and 5
        EXPECT_EQ(polybook.chosenIndex, expected);
        EXPECT_EQ(move_text(m), expected ? "g7g6" : "b8c6");
    }

    std::map<std::string, int> counts;
    const int probes = 4000;
    for (int i = 0; i < probes; ++i)
        ++counts[move_text(probe_fresh(StartFen))];
    ASSERT_EQ(counts.size(), 4u);
    for (const char* m : {"e2e4", "d2d4", "c2c4", "g1f3"})
        EXPECT_NEAR(counts[m], probes / 4, probes / 20) << m;

    // Weights all zero: always the first entry.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(move_text(probe_fresh(
                      "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1")),
                  "c7c5");
}

// Probes along one game line: "BookDepth" limits the answers; misses leave the book; the start
// position starts a new line.
TEST_F(BookTest, LineStateAcrossProbes) {
    load(book_path("small.bin"));
    pb_set_book_depth(2);
    TestPosition tp;
    std::string moves = "startpos moves";
    int answered = 0;
    for (int ply = 0; ply < 6; ++ply) {
        tp.command(moves);
        Move m = pb_probe(polybook, *tp);
        if (!m)
            break;
        ++answered;
        moves += " " + move_text(m);
    }
    EXPECT_EQ(answered, 2);

    // The same line with no limit goes on past the second move.
    pb_set_book_depth(255);
    moves = "startpos moves";
    for (int ply = 0; ply < 3; ++ply) {
        tp.command(moves);
        Move m = pb_probe(polybook, *tp);
        ASSERT_NE(m, MOVE_NONE) << moves;
        moves += " " + move_text(m);
    }

    // Five misses in a row, one move apart: out of book ...
    tp.command("startpos");
    EXPECT_NE(pb_probe(polybook, *tp), MOVE_NONE);
    moves = "startpos moves";
    for (const char* m : {"a2a3", "a7a6", "a3a4", "a6a5", "h2h3"}) {
        EXPECT_TRUE(polybook.inBook) << m;
        moves += std::string(" ") + m;
        tp.command(moves);
        EXPECT_EQ(pb_probe(polybook, *tp), MOVE_NONE) << m;
    }
    EXPECT_FALSE(polybook.inBook);
    EXPECT_EQ(polybook.missCount, 0);
    // ... until a new game begins.
    tp.command("startpos");
    EXPECT_NE(pb_probe(polybook, *tp), MOVE_NONE);
    EXPECT_TRUE(polybook.inBook);
}

// Once out of book, a book position one move further is not answered; probing the same
// position again counts as a new line.
TEST_F(BookTest, LeftBookStaysLeftUntilANewLine) {
    TestPosition tp;
    const std::string line = "startpos moves a2a3 a7a6 a3a4 a6a5 h2h3 h7h6";
    tp.command(line);
    std::string path = write_book("left.bin", {{pb_key(*tp), raw_move("g1f3"), 1}});
    load(path);
    std::string moves = "startpos";
    for (const char* m : {"", "a2a3", "a7a6", "a3a4", "a6a5", "h2h3", "h7h6"}) {
        if (*m)
            moves += std::string(moves == "startpos" ? " moves " : " ") + m;
        tp.command(moves);
        EXPECT_EQ(pb_probe(polybook, *tp), MOVE_NONE) << moves;
    }
    EXPECT_FALSE(polybook.inBook);
    EXPECT_EQ(move_text(pb_probe(polybook, *tp)), "g1f3");
    std::remove(path.c_str());
}

// A root that already counts as drawn: by repetition (its third occurrence, as the command loop
// keeps only keys that repeat inside the history) or by the fifty-move rule. A book move that
// draws is swapped for the other entry of the run; with one entry it is played anyway; an
// alternative that draws too, or an illegal entry, gives nothing.
TEST_F(BookTest, DrawAvoidance) {
    const std::string repeated =
        "startpos moves g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1";
    const std::string fifty = "fen 8/8/4k3/8/8/8/4K3/R6n w - - 100 80";
    struct Case {
        const std::string& position;
        std::vector<std::pair<const char*, unsigned>> entries;
        const char* expected;
    } cases[] = {
        {repeated, {{"f6g8", 10}, {"e7e5", 1}}, "e7e5"},
        {repeated, {{"e7e5", 1}, {"f6g8", 10}}, "e7e5"},
        {repeated, {{"f6g8", 10}}, "f6g8"},
        {repeated, {{"f6g8", 10}, {"e7e1", 1}}, ""},
        {repeated, {{"e7e1", 10}, {"f6g8", 1}}, ""},
        {fifty, {{"a1a2", 10}, {"a1h1", 1}}, "a1h1"},
        {fifty, {{"a1h1", 10}, {"a1a2", 1}}, "a1h1"},
        {fifty, {{"a1a2", 10}, {"a1a3", 1}}, ""},
        {fifty, {{"a1a2", 10}, {"a1a3", 5}, {"a1h1", 1}}, ""},  // only the first two are tried
    };
    TestPosition tp;
    int n = 0;
    for (const Case& c : cases) {
        tp.command(c.position);
        ASSERT_TRUE(is_draw(*tp)) << c.position;
        std::vector<RawEntry> entries;
        for (const auto& [move, weight] : c.entries)
            entries.push_back({pb_key(*tp), raw_move(move), weight});
        std::string path = write_book("draw" + std::to_string(++n) + ".bin", entries);
        load(path);
        std::string before = tp.fen();
        new_line();
        Move m = pb_probe(polybook, *tp);
        EXPECT_EQ(m ? move_text(m) : "", c.expected) << "case " << n;
        EXPECT_EQ(tp.fen(), before);
        EXPECT_TRUE(is_draw(*tp));
        std::remove(path.c_str());
    }
}

// Files that give no book: missing, a directory, empty; a book with no whole entry never
// answers; "<empty>" disables a loaded book.
TEST_F(BookTest, MissingUnreadableAndEmptyFiles) {
    std::string empty = write_book("empty.bin", {});
    std::string tiny = write_book("tiny.bin", {}, 15);
    std::string missing = private_temp_path("no_such_book.bin");
    std::string dir = private_temp_path("book_dir");
    mkdir(dir.c_str(), 0700);
    for (const std::string& path : {missing, dir, empty}) {
        load(book_path("small.bin"));
        ASSERT_TRUE(polybook.enabled);
        EXPECT_EQ(load(path), "info string Could not open " + path + "\n");
        EXPECT_FALSE(polybook.enabled) << path;
        EXPECT_EQ(polybook.entries, nullptr) << path;
        EXPECT_EQ(probe_fresh(StartFen), MOVE_NONE) << path;
    }

    EXPECT_EQ(load(tiny), "info string Book loaded: " + tiny + "\n");
    EXPECT_EQ(polybook.entryCount, 0u);
    EXPECT_EQ(probe_fresh(StartFen), MOVE_NONE);

    load(book_path("small.bin"));
    for (const char* off : {"<empty>", ""}) {
        EXPECT_EQ(load(off), "");
        EXPECT_FALSE(polybook.enabled);
        EXPECT_EQ(probe_fresh(StartFen), MOVE_NONE);
        EXPECT_EQ(load(book_path("small.bin")).rfind("info string Book loaded: ", 0), 0u);
        EXPECT_EQ(move_text(probe_fresh(StartFen)), "e2e4");
    }
    pb_free();
    EXPECT_EQ(polybook.entries, nullptr);
    EXPECT_EQ(probe_fresh(StartFen), MOVE_NONE);  // nothing loaded, nothing read
    for (const std::string& p : {empty, tiny})
        std::remove(p.c_str());
    rmdir(dir.c_str());
}

// A file too large for a book (4 GiB exceeds a 32-bit address space; the limit is 1 GiB) is
// refused by its size, before any of it is read, and the book is off.
TEST_F(BookTest, OversizedFilesAreRefusedBeforeReading) {
    const std::string path = private_temp_path("huge.bin");
    for (std::uint64_t size : {(std::uint64_t(4) << 30) + BookEntrySize, BookMaxBytes + 1}) {
        ASSERT_TRUE(write_sparse_file(path, size));
        load(book_path("small.bin"));
        ASSERT_TRUE(polybook.enabled);
        const long long before = bytes_read_so_far();
        EXPECT_EQ(load(path), "info string Book file " + path + " is too large: "
                                  + std::to_string(size) + " bytes, at most 1073741824\n"
                                  + "info string Could not open " + path + "\n");
        const long long after = bytes_read_so_far();
        EXPECT_FALSE(polybook.enabled);
        EXPECT_EQ(polybook.entries, nullptr);
        EXPECT_EQ(probe_fresh(StartFen), MOVE_NONE);
        if (before >= 0) {
            EXPECT_LT(after - before, 1 << 20) << "the file was read";
        }
    }
    std::remove(path.c_str());
}

// The program: book moves are played at once, the first book before the second, and an
// infinite search ignores the books.
TEST(BookProtocol, GoPlaysABookMoveWithoutSearching) {
    EngineProcess e;
    e.send("setoption name BookFile2 value " + book_path("small2.bin"));
    e.send("setoption name BookFile value " + book_path("edge.bin"));
    struct Case {
        const char* position;
        const char* bestmove;
    } cases[] = {
        {"position startpos", "e2e4"},              // the first book's answer
        {"position startpos moves d2d4", "d7d5"},   // not in the first book: the second's
    };
    ASSERT_TRUE(e.wait_for("info string Book loaded: " + book_path("small2.bin")));
    ASSERT_TRUE(e.wait_for("info string Book loaded: " + book_path("edge.bin")));
    for (const Case& c : cases) {
        e.send(c.position);
        e.send("go depth 12");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.wait_for("bestmove", &seen)) << c.position;
        for (const std::string& l : seen)
            EXPECT_NE(l.rfind("info depth", 0), 0u) << c.position << ": " << l;
        EXPECT_EQ(seen.back().substr(0, 13), std::string("bestmove ") + c.bestmove)
            << c.position;
    }
    e.send("position startpos");
    e.send("go infinite");
    ASSERT_TRUE(e.wait_for("info depth"));
    e.send("stop");
    ASSERT_TRUE(e.wait_for("bestmove"));
    e.send("setoption name BookFile value /nonexistent/book.bin");
    EXPECT_TRUE(e.wait_for("info string Could not open /nonexistent/book.bin"));
    e.send("quit");
    EXPECT_EQ(e.wait_exit(), 0);
}

}  // namespace
