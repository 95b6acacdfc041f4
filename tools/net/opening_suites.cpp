// Opening suites from a Polyglot book: self-play starts, held-out self-play starts and
// decision openings, disjoint from each other.
//
// Usage: marlune_openings --book FILE --decision FILE --selfplay FILE --heldout FILE
//            [--lines N] [--min-plies N] [--max-plies N] [--seed N] [--shared-plies N]
//            [--decision-lines N] [--heldout-lines N] [--depth N] [--window CP] [--workers N]
//            [--evalfile FILE] [--exclude FILE[,FILE...]]
// Walks the book from the start position: at each ply a move of the position's entries is
// drawn by its weight (a fixed seed, so the same book gives the same lines), until the walk's
// drawn length (--min-plies..--max-plies) or the end of the book. Walks shorter than
// --min-plies and walks ending on an already seen position are dropped, until --lines distinct
// end positions.
//
// The lines are split once by their position after --shared-plies + 1 plies: every line
// through one such position goes to the same part. Groups are taken in a seeded random order
// into the decision part while it holds fewer than --decision-lines lines, then into the
// held-out part while it holds fewer than --heldout-lines; a group larger than 1/20 of a part's
// size (and than 4) stays in the self-play part, so the small parts spread over many openings.
// Then:
//  - a decision line passing through a position (after ply --shared-plies) of a line of an
//    --exclude file, or the reverse, is dropped (earlier decision openings are never reused);
//  - a held-out or self-play line passing through a position of a decision line after ply
//    --shared-plies, or whose end position reaches one within two plies (the data generator
//    adds random plies), is dropped; so is a self-play line that does so with a held-out line;
//  - each remaining decision line's end position is searched to --depth with the network
//    (--evalfile, by default the engine's "EvalFile") in Hybrid mode (one thread, hash and
//    every history table cleared, so the score depends on the line only, not on the worker or
//    the lines searched before it); lines scored beyond +-(--window) centipawns are dropped.
// Writes the three files (a decision line carries its score as a comment).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bitboard.h"
#include "misc.h"
#include "movegen.h"
#include "movepick.h"
#include "polybook.h"
#include "position.h"
#include "psqt.h"
#include "search.h"
#include "settings.h"
#include "thread.h"
#include "uci.h"
#include "tool_args.h"
#include "ucioption.h"

namespace {

constexpr const char* StartPosition = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

struct Config {
    std::string book, decisionFile, selfplayFile, heldoutFile;
    int lines = 34000;
    int minPlies = 8, maxPlies = 16;
    std::uint64_t seed = 1;
    int sharedPlies = 4;
    int decision = 2400;
    int heldout = 1500;
    int depth = 10;
    int window = 50;
    int workers = 1;
    std::vector<std::string> excludes;
    std::string evalFile;
};

struct Line {
    std::vector<std::string> moves;
    std::vector<Key> keys;  // keys[i]: the position after i plies (keys[0] the start)
    std::string text() const {
        std::string s;
        for (const std::string& m : moves)
            s += (s.empty() ? "" : " ") + m;
        return s;
    }
};

// The run of entries of key: [first, last).
std::pair<std::uint32_t, std::uint32_t> find_run(const Book& book, Key key) {
    std::uint32_t lo = 0, hi = book.entryCount;
    while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        if (pb_entry(book, mid).key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    std::uint32_t last = lo;
    while (last < book.entryCount && pb_entry(book, last).key == key)
        ++last;
    return {lo, last};
}

void reset(Position& pos) {
    pos.st = pos.stackBase + UciStackRoot;
    pos_set(pos, StartPosition, 0);
}

// Plays moves (UCI text) from the start position; false at a move that is not legal.
bool play(Position& pos, const std::vector<std::string>& moves, std::vector<Key>* keys) {
    reset(pos);
    if (keys)
        keys->assign(1, pos.st->key);
    for (const std::string& text : moves) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        Move m = uci_to_move(pos, buf.data());
        if (!m)
            return false;
        do_move(pos, m, gives_check(pos, m));
        if (keys)
            keys->push_back(pos.st->key);
    }
    return true;
}

// One weighted walk; the line may be shorter than wanted where the book ends.
Line walk(Position& pos, const Book& book, Prng& rng, int plies) {
    Line line;
    reset(pos);
    line.keys.push_back(pos.st->key);
    for (int ply = 0; ply < plies; ++ply) {
        auto [first, last] = find_run(book, pb_key(pos));
        std::uint64_t total = 0;
        for (std::uint32_t i = first; i < last; ++i)
            total += pb_entry(book, i).weight;
        if (total == 0)
            break;
        std::uint64_t r = prng_rand(rng) % total, at = 0;
        std::uint32_t chosen = first;
        for (std::uint32_t i = first; i < last; ++i) {
            at += pb_entry(book, i).weight;
            if (r < at) {
                chosen = i;
                break;
            }
        }
        Move m = pb_decode(pos, pb_entry(book, chosen).move);
        if (!m)
            break;
        char text[8];
        line.moves.push_back(uci_move(text, m, 0));
        do_move(pos, m, gives_check(pos, m));
        line.keys.push_back(pos.st->key);
    }
    return line;
}

// Lines of UCI moves from a file (comments after '#', FEN lines and illegal lines skipped).
std::vector<Line> read_lines(Position& pos, const std::string& path) {
    std::vector<Line> out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    char buf[2048];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string text = buf;
        text = text.substr(0, text.find('#'));
        if (text.find('/') != std::string::npos)
            continue;
        Line line;
        char* save = nullptr;
        for (char* tok = strtok_r(text.data(), " \t\r\n", &save); tok;
             tok = strtok_r(nullptr, " \t\r\n", &save))
            line.moves.push_back(tok);
        if (!line.moves.empty() && play(pos, line.moves, &line.keys))
            out.push_back(line);
    }
    std::fclose(f);
    return out;
}

// Keys of the positions after more than `shared` plies.
void add_keys(std::set<Key>& into, const Line& line, int shared) {
    for (std::size_t i = std::size_t(shared) + 1; i < line.keys.size(); ++i)
        into.insert(line.keys[i]);
}

bool touches(const std::set<Key>& keys, const Line& line, int shared) {
    for (std::size_t i = std::size_t(shared) + 1; i < line.keys.size(); ++i)
        if (keys.count(line.keys[i]))
            return true;
    return false;
}

// True when a position within `plies` legal plies of pos (pos itself excluded) is in keys.
bool reaches(Position& pos, const std::set<Key>& keys, int plies) {
    if (plies == 0)
        return false;
    ExtMove list[MAX_MOVES];
    ExtMove* end = generate_legal(pos, list);
    for (ExtMove* e = list; e < end; ++e) {
        do_move(pos, e->move, gives_check(pos, e->move));
        bool hit = keys.count(pos.st->key) || reaches(pos, keys, plies - 1);
        undo_move(pos, e->move);
        if (hit)
            return true;
    }
    return false;
}

// Scores (centipawns, side to move) of the lines' end positions, searched by forked workers.
std::vector<int> search_scores(const std::vector<Line>& lines, const Config& cfg) {
    std::size_t n = lines.size();
    auto* scores = static_cast<int*>(mmap(nullptr, std::max<std::size_t>(1, n) * sizeof(int),
                                          PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (scores == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    std::vector<pid_t> children;
    for (int w = 0; w < cfg.workers; ++w) {
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            std::exit(1);
        }
        if (pid > 0) {
            children.push_back(pid);
            continue;
        }
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(1);
        engine_start();
        char hash[] = "name Hash value 16", mode[] = "name Use NNUE value Hybrid";
        setoption(hash);
        if (!cfg.evalFile.empty()) {
            std::string text = "name EvalFile value " + cfg.evalFile;
            setoption(text.data());
        }
        setoption(mode);
        process_delayed_settings();
        OwnedPosition own(UciStackSize, UciMoveBufferSize);
        if (!own.pos)
            _exit(1);
        for (std::size_t i = std::size_t(w); i < n; i += std::size_t(cfg.workers)) {
            std::string cmd = std::string("fen ") + StartPosition + " moves " + lines[i].text();
            std::vector<char> buf(cmd.begin(), cmd.end());
            buf.push_back('\0');
            position(*own.pos, buf.data());
            search_clear();
            // The engine never clears this table; zeroed so a score depends on its line only.
            for (auto& row : NullPieceToHistory)
                for (auto& v : row)
                    v.store(0, std::memory_order_relaxed);
            std::memset(&Limits, 0, sizeof Limits);
            Limits.startTime = now_ms();
            Limits.depth = cfg.depth;
            start_thinking(*own.pos, 0);
            thread_wait_until_sleeping(*Threads.positions[0]);
            scores[i] = Threads.positions[0]->rootMoves->moves[0].score * 100 / UciPawnValue;
            if (w == 0 && (i / std::size_t(cfg.workers)) % 200 == 0)
                std::fprintf(stderr, "balance: %zu/%zu lines searched\n", i, n);
        }
        threads_exit();
        _exit(0);
    }
    for (pid_t c : children) {
        int st = 0;
        if (waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "balance: a search worker failed (is the network file there?)\n");
            std::exit(1);
        }
    }
    std::vector<int> out(scores, scores + n);
    munmap(scores, std::max<std::size_t>(1, n) * sizeof(int));
    return out;
}

const char* const Usage =
    "--book FILE --decision FILE --selfplay FILE --heldout FILE\n"
    "       [--lines N] [--min-plies N] [--max-plies N] [--seed N] [--shared-plies N]\n"
    "       [--decision-lines N] [--heldout-lines N] [--depth N] [--window CP] [--workers N]\n"
    "       [--evalfile FILE] [--exclude FILE[,FILE...]]";

// The options that name the output files, the book and the workers: left out of the header,
// which records what decides the lines.
const char* const UnrecordedOptions[] = {"--book", "--decision", "--selfplay", "--heldout",
                                         "--workers"};

// Returns 0 to run, 1 after --help, 2 on a bad command line (named on standard error).
int parse_args(int argc, char** argv, Config& cfg) {
    ToolArg args[] = {
        {"book", "the Polyglot book the lines are drawn from", false, nullptr},
        {"decision", "output: the decision openings", false, nullptr},
        {"selfplay", "output: the self-play starts", false, nullptr},
        {"heldout", "output: the held-out self-play starts", false, nullptr},
        {"lines", "distinct lines drawn from the book", false, "34000"},
        {"min-plies", "shortest line kept", false, "8"},
        {"max-plies", "longest line drawn", false, "16"},
        {"seed", "seed of the walks and of the split", false, "1"},
        {"shared-plies", "plies the parts may share (below min-plies - 1)", false, "4"},
        {"decision-lines", "decision lines before the balance filter", false, "2400"},
        {"heldout-lines", "held-out lines", false, "1500"},
        {"depth", "search depth of a decision line's end position", false, "10"},
        {"window", "largest kept decision score, centipawns", false, "50"},
        {"workers", "search processes (the files do not depend on it)", false, "1"},
        {"evalfile", "the network file (default: the engine's \"EvalFile\")", false, nullptr},
        {"exclude", "comma-separated files of earlier decision lines never reused", false,
         nullptr},
    };
    const int count = sizeof args / sizeof args[0];
    int parsed = parse_tool_args(argc, argv, Usage, args, count);
    if (parsed != ToolArgsOk)
        return parsed == ToolArgsHelp ? 1 : 2;
    auto fail = [&](const char* what) { return tool_args_error(argv[0], Usage, what); };
    for (int k = 0; k < 4; ++k)
        if (!args[k].value)
            return fail((std::string("--") + args[k].name + " is required").c_str());
    cfg.book = args[0].value;
    cfg.decisionFile = args[1].value;
    cfg.selfplayFile = args[2].value;
    cfg.heldoutFile = args[3].value;
    cfg.lines = std::max(1, std::atoi(args[4].value));
    cfg.minPlies = std::max(1, std::atoi(args[5].value));
    cfg.maxPlies = std::max(std::atoi(args[6].value), cfg.minPlies);
    cfg.seed = std::strtoull(args[7].value, nullptr, 10);
    cfg.sharedPlies = std::max(0, std::atoi(args[8].value));
    cfg.decision = std::max(1, std::atoi(args[9].value));
    cfg.heldout = std::max(0, std::atoi(args[10].value));
    cfg.depth = std::max(1, std::atoi(args[11].value));
    cfg.window = std::max(0, std::atoi(args[12].value));
    cfg.workers = std::max(1, std::atoi(args[13].value));
    cfg.evalFile = args[14].value ? args[14].value : "";
    if (args[15].value) {
        std::string list = args[15].value;
        for (std::size_t from = 0; from <= list.size();) {
            std::size_t comma = std::min(list.find(',', from), list.size());
            if (comma > from)
                cfg.excludes.push_back(list.substr(from, comma - from));
            from = comma + 1;
        }
    }
    if (cfg.sharedPlies + 1 >= cfg.minPlies)
        return fail("--shared-plies must be below --min-plies - 1");
    return 0;
}

bool write_file(const std::string& path, const std::string& header,
                const std::vector<std::string>& rows) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    std::fputs(header.c_str(), f);
    for (const std::string& r : rows)
        std::fprintf(f, "%s\n", r.c_str());
    bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (int parsed = parse_args(argc, argv, cfg))
        return parsed == 1 ? 0 : 2;
    // Board code only: the search workers start the engine themselves after the fork.
    psqt_init();
    bitboards_init();
    zob_init();
    Book book{};
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    pb_init(book, cfg.book.c_str());
    if (!book.entries) {
        std::fprintf(stderr, "cannot read the book %s\n", cfg.book.c_str());
        return 1;
    }
    struct Unmap {
        Book& book;
        ~Unmap() { unmap_file(const_cast<unsigned char*>(book.entries), book.mapHandle); }
    } unmap{book};
    OwnedPosition own(UciStackSize, UciMoveBufferSize);
    if (!own.pos)
        return 1;
    Position& pos = *own.pos;

    // Walks.
    Prng rng;
    prng_init(rng, cfg.seed * 0x9E3779B97F4A7C15ULL + 1);
    std::vector<Line> lines;
    std::set<Key> ends;
    long long walks = 0;
    while (int(lines.size()) < cfg.lines && walks < 50LL * cfg.lines) {
        ++walks;
        int plies = cfg.minPlies + int(prng_rand(rng) % unsigned(cfg.maxPlies - cfg.minPlies + 1));
        Line line = walk(pos, book, rng, plies);
        if (int(line.moves.size()) >= cfg.minPlies && ends.insert(line.keys.back()).second)
            lines.push_back(std::move(line));
    }
    std::fprintf(stderr, "walks: %lld, distinct lines: %zu\n", walks, lines.size());

    // Split by the position after sharedPlies + 1 plies.
    const std::size_t at = std::size_t(cfg.sharedPlies) + 1;
    std::map<Key, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < lines.size(); ++i)
        groups[lines[i].keys[at]].push_back(i);
    std::vector<Key> order;
    for (const auto& g : groups)
        order.push_back(g.first);
    for (std::size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[prng_rand(rng) % i]);
    // Parts: 0 self-play, 1 decisions, 2 held-out self-play (validation data, never trained on).
    std::vector<char> part(lines.size(), 0);
    std::size_t count[3] = {0, 0, 0}, groupCount[3] = {0, 0, 0};
    const std::size_t want[3] = {0, std::size_t(cfg.decision), std::size_t(cfg.heldout)};
    for (Key k : order) {
        const auto& g = groups[k];
        for (int p : {1, 2})
            if (count[p] < want[p] && g.size() <= std::max<std::size_t>(want[p] / 20, 4)) {
                for (std::size_t i : g)
                    part[i] = char(p);
                count[p] += g.size();
                ++groupCount[p];
                break;
            }
    }
    std::fprintf(stderr,
                 "split after ply %zu: %zu groups, %zu of them (%zu lines) for decisions, %zu "
                 "(%zu lines) held out\n",
                 at, groups.size(), groupCount[1], count[1], groupCount[2], count[2]);

    // Earlier decision openings.
    std::set<Key> excluded;
    std::vector<Line> excludedLines;
    for (const std::string& path : cfg.excludes)
        for (Line& l : read_lines(pos, path)) {
            add_keys(excluded, l, cfg.sharedPlies);
            excludedLines.push_back(std::move(l));
        }
    std::vector<Line> decision, heldout, data;
    std::size_t droppedExcluded = 0, droppedData = 0, droppedReach = 0, droppedHeldout = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (part[i] != 1)
            continue;
        std::set<Key> own;
        add_keys(own, lines[i], cfg.sharedPlies);
        bool hit = touches(excluded, lines[i], cfg.sharedPlies);
        for (const Line& e : excludedLines)
            hit = hit || touches(own, e, cfg.sharedPlies);
        if (hit)
            ++droppedExcluded;
        else
            decision.push_back(lines[i]);
    }
    std::set<Key> decisionKeys, heldoutKeys;
    for (const Line& l : decision)
        add_keys(decisionKeys, l, cfg.sharedPlies);
    // Held-out lines keep clear of the decision lines like the self-play lines.
    auto clear_of = [&](const Line& line, const std::set<Key>& keys, std::size_t& through,
                        std::size_t& near) {
        if (touches(keys, line, cfg.sharedPlies)) {
            ++through;
            return false;
        }
        play(pos, line.moves, nullptr);
        if (reaches(pos, keys, 2)) {
            ++near;
            return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (part[i] == 2 && clear_of(lines[i], decisionKeys, droppedHeldout, droppedHeldout))
            heldout.push_back(lines[i]);
    for (const Line& l : heldout)
        add_keys(heldoutKeys, l, cfg.sharedPlies);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (part[i] == 0 && clear_of(lines[i], decisionKeys, droppedData, droppedReach)
            && clear_of(lines[i], heldoutKeys, droppedData, droppedReach))
            data.push_back(lines[i]);
    std::fprintf(stderr,
                 "dropped: %zu decision lines through an excluded line, %zu held-out lines and "
                 "%zu self-play lines through a decision (or held-out) position, %zu self-play "
                 "lines within 2 plies of one\n",
                 droppedExcluded, droppedHeldout, droppedData, droppedReach);

    // Final check of the whole rule on what is written.
    std::set<Key> dataKeys;
    for (const Line& l : data)
        add_keys(dataKeys, l, cfg.sharedPlies);
    for (const Line& l : decision)
        if (touches(dataKeys, l, cfg.sharedPlies) || touches(excluded, l, cfg.sharedPlies)
            || touches(heldoutKeys, l, cfg.sharedPlies)) {
            std::fprintf(stderr, "internal error: the parts overlap\n");
            return 1;
        }
    for (const Line& l : heldout)
        if (touches(dataKeys, l, cfg.sharedPlies)) {
            std::fprintf(stderr, "internal error: the parts overlap\n");
            return 1;
        }

    std::vector<int> scores = search_scores(decision, cfg);
    std::vector<std::string> decisionRows, dataRows, heldoutRows;
    for (std::size_t i = 0; i < decision.size(); ++i)
        if (std::abs(scores[i]) <= cfg.window) {
            char note[32];
            std::snprintf(note, sizeof note, "  # %+d", scores[i]);
            decisionRows.push_back(decision[i].text() + note);
        }
    for (const Line& l : data)
        dataRows.push_back(l.text());
    for (const Line& l : heldout)
        heldoutRows.push_back(l.text());

    std::string args;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::none_of(std::begin(UnrecordedOptions), std::end(UnrecordedOptions),
                         [&](const char* o) { return !std::strcmp(argv[i], o); }))
            args += std::string(" ") + argv[i] + " " + argv[i + 1];
    char head[512];
    std::snprintf(head, sizeof head,
                  "# Written by marlune_openings (tools/net/opening_suites.cpp) from %s:%s\n"
                  "# Lines of UCI moves from the start position; no position after ply %d of\n"
                  "# one file occurs in the other.\n",
                  cfg.book.substr(cfg.book.rfind('/') + 1).c_str(), args.c_str(),
                  cfg.sharedPlies);
    std::string dh = std::string(head) + "# Decision openings: end position searched to depth "
                     + std::to_string(cfg.depth) + " (Hybrid), within +-"
                     + std::to_string(cfg.window) + " cp (the comment, side to move).\n";
    std::string sh = std::string(head) + "# Self-play starts for training data only.\n";
    std::string hh = std::string(head) + "# Self-play starts for the held-out validation data only.\n";
    if (!write_file(cfg.decisionFile, dh, decisionRows)
        || !write_file(cfg.selfplayFile, sh, dataRows)
        || !write_file(cfg.heldoutFile, hh, heldoutRows)) {
        std::fprintf(stderr, "cannot write the output files\n");
        return 1;
    }
    std::fprintf(stderr, "balanced: %zu of %zu decision lines within +-%d cp\n",
                 decisionRows.size(), decision.size(), cfg.window);
    std::fprintf(stderr, "wrote %s (%zu lines), %s (%zu lines), %s (%zu lines)\n",
                 cfg.decisionFile.c_str(), decisionRows.size(), cfg.selfplayFile.c_str(),
                 dataRows.size(), cfg.heldoutFile.c_str(), heldoutRows.size());
    return 0;
}
