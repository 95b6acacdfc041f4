// Shared test fixtures: one-time table set-up and a position with its own stack and buffer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bitboard.h"
#include "misc.h"
#include "movegen.h"
#include "position.h"
#include "psqt.h"
#include "uci.h"

inline void tables_init() {
    static bool done = [] {
        psqt_init();
        bitboards_init();
        zob_init();
        return true;
    }();
    (void)done;
}

// A position with room for long games and deep move lists.
struct TestPosition {
    static constexpr int StackSize = 1200;
    std::vector<PlyState> stack = std::vector<PlyState>(StackSize);
    std::vector<ExtMove> moves = std::vector<ExtMove>(10000);
    std::unique_ptr<Position> pos = std::make_unique<Position>();

    explicit TestPosition(const std::string& fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                          int chess960 = 0) {
        tables_init();
        set(fen, chess960);
    }
    void set(const std::string& fen, int chess960 = 0) {
        pos->stackBase = stack.data();
        pos->moveList = moves.data();
        pos->st = stack.data() + 100;
        pos_set(*pos, fen.c_str(), chess960);
        (pos->st - 1)->listEnd = moves.data();
    }
    // Runs a "position" command on this position.
    void command(const std::string& args) {
        pos->stackBase = stack.data();
        std::vector<char> buf(args.begin(), args.end());
        buf.push_back('\0');
        position(*pos, buf.data());
    }
    Position& operator*() { return *pos; }
    Position* operator->() { return pos.get(); }
    std::string fen() const {
        char buf[128];
        pos_fen(*pos, buf);
        return buf;
    }
    Move move(const std::string& text) const {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        return uci_to_move(*pos, buf.data());
    }
};

// The small data files of the tests, committed under tests/data.
inline std::string test_data(const std::string& rel) {
    return std::string(MARLUNE_TEST_DATA_DIR) + "/" + rel;
}

// A regular file with some content: a missing or empty data file must stop its test at once.
inline bool data_file_ok(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Larger data kept outside the repository, laid out as tests/data is: the first folder of
// $MARLUNE_TEST_DATA and MARLUNE_OUTSIDE_DATA (../shared/data beside the source tree) that
// holds every one of the files. Empty when neither does.
inline std::string outside_data(const std::vector<std::string>& files) {
    const char* env = std::getenv("MARLUNE_TEST_DATA");
    for (const char* root : {env ? env : "", MARLUNE_OUTSIDE_DATA}) {
        if (!*root)
            continue;
        bool all = true;
        for (const std::string& f : files)
            all = all && data_file_ok(std::string(root) + "/" + f);
        if (all)
            return root;
    }
    return "";
}

// The one line of a test skipped for want of outside data.
inline std::string missing_data(const std::string& what) {
    return "needs " + what + ", found neither in $MARLUNE_TEST_DATA nor in " MARLUNE_OUTSIDE_DATA
           "; set MARLUNE_TEST_DATA to a copy of the project's shared test data folder";
}

// Sets root to the outside data folder holding the files, or skips the test with one line
// naming what is missing.
#define REQUIRE_OUTSIDE_DATA(root, what, ...)             \
    const std::string root = outside_data({__VA_ARGS__}); \
    if (root.empty())                                     \
        GTEST_SKIP() << missing_data(what)

// One line of the perft suite: the FEN, its leaf counts by depth, and whether its
// castling field uses file letters (Chess960).
struct EpdCase {
    std::string fen;
    std::vector<std::uint64_t> counts;  // counts[d - 1] = perft(d)
    bool chess960;
};

// Empty, and a test failure, when the file is missing or holds no position.
inline std::vector<EpdCase> read_perft_epd() {
    std::vector<EpdCase> cases;
    std::ifstream in(test_data("perft.epd"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        EpdCase c;
        std::size_t semi = line.find(';');
        c.fen = line.substr(0, semi);
        while (!c.fen.empty() && c.fen.back() == ' ')
            c.fen.pop_back();
        if (semi != std::string::npos) {
            std::istringstream rest(line.substr(semi));
            std::string tag;
            std::uint64_t n;
            while (rest >> tag >> n)
                c.counts.push_back(n);
        }
        std::istringstream fields(c.fen);
        std::string placement, side, castling;
        fields >> placement >> side >> castling;
        c.chess960 = castling.find_first_not_of("KQkq-") != std::string::npos;
        cases.push_back(c);
    }
    if (cases.empty())
        ADD_FAILURE() << "no positions in " << test_data("perft.epd");
    return cases;
}

// Plays up to plies seeded random legal moves, stopping early at mate or stalemate or when
// onMove (called after each move) returns false. Returns the moves played, first to last.
template <typename OnMove>
std::vector<Move> play_random_moves(TestPosition& tp, Prng& rng, int plies, OnMove&& onMove) {
    std::vector<Move> played;
    for (int ply = 0; ply < plies; ++ply) {
        ExtMove* begin = (tp->st - 1)->listEnd;
        ExtMove* end = generate_legal(*tp, begin);
        if (end == begin)
            break;
        tp->st->listEnd = end;
        Move m = begin[prng_rand(rng) % std::uint64_t(end - begin)].move;
        do_move(*tp, m, gives_check(*tp, m));
        played.push_back(m);
        if (!onMove(m))
            break;
    }
    return played;
}

// A file of the given size that holds no data (a hole): cheap however large it is.
inline bool write_sparse_file(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, off_t(size)) == 0;
    return ::close(fd) == 0 && ok;
}

// Bytes this process has read through read() and its relatives so far, or -1 where the system
// does not say.
inline long long bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}
