// Evaluations per second of the network, per inference path, on the positions of seeded random
// games: incrementally (every ply evaluated in game order, so each accumulator is updated from
// the previous ply's, as in a search) and from scratch (every accumulator rebuilt). Prints one
// line per path and mode, and whether all paths gave the same values. Times are the thread's
// processor time, so that a loaded machine's waiting is left out.
// Usage: marlune_nnuespeed [--net FILE] [--path NAME|all] [--games N] [--passes N] [--mode M]
//   Without a network file (or with "-") it writes the generated network of make_test_net's
//   default seed to a temporary file and uses that. mode is incremental, refresh, both (the
//   default) or replay: the moves without evaluations, the baseline to subtract when counting
//   the instructions of an evaluation (an emulator's instruction counter sees the whole run).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bitboard.h"
#include "movegen.h"
#include "net_writer.h"
#include "nnue.h"
#include "position.h"
#include "psqt.h"
#include "tool_args.h"

namespace {

constexpr const char* StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr int GamePlies = 120;
constexpr int StackRoot = 8;

struct Board {
    std::unique_ptr<PlyState[]> states = std::make_unique<PlyState[]>(GamePlies + 2 * StackRoot);
    std::unique_ptr<ExtMove[]> moves = std::make_unique<ExtMove[]>(MAX_MOVES);
    std::unique_ptr<Position> pos = std::make_unique<Position>();

    void reset() {
        pos->stackBase = states.get();
        pos->moveList = moves.get();
        pos->st = states.get() + StackRoot;
        pos_set(*pos, StartFen, 0);
        (pos->st - 1)->accumulator.computed = 0;
        pos->st->accumulator.computed = 0;
    }
};

// Seeded random games, as move lists from the start position.
std::vector<std::vector<Move>> random_games(int games) {
    std::vector<std::vector<Move>> out;
    Board b;
    Prng rng;
    prng_init(rng, 20261222);
    for (int g = 0; g < games; ++g) {
        b.reset();
        std::vector<Move> line;
        for (int ply = 0; ply < GamePlies; ++ply) {
            ExtMove* end = generate_legal(*b.pos, b.moves.get());
            if (end == b.moves.get() || b.pos->st->halfmoveClock >= 100)
                break;
            Move m = b.moves[prng_rand(rng) % std::uint64_t(end - b.moves.get())].move;
            do_move(*b.pos, m, gives_check(*b.pos, m));
            line.push_back(m);
        }
        out.push_back(line);
    }
    return out;
}

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Result {
    double seconds = 0;
    long long evaluations = 0;
    unsigned long long checksum = 0;  // wraps: the values are mixed, not summed
};

enum class Mode { Incremental, Refresh, Replay };
constexpr const char* ModeNames[] = {"incremental", "refresh", "replay"};

// Replays every game, evaluating each position once; Refresh clears the previous ply's
// accumulator first, so that every evaluation rebuilds its rows.
Result run(const std::vector<std::vector<Move>>& games, int passes, NnuePath path, Mode mode) {
    Board b;
    Result r;
    const double start = cpu_seconds();
    for (int p = 0; p < passes; ++p)
        for (const auto& line : games) {
            b.reset();
            for (Move m : line) {
                do_move(*b.pos, m, gives_check(*b.pos, m));
                if (mode == Mode::Replay)
                    continue;
                if (mode == Mode::Refresh)
                    (b.pos->st - 1)->accumulator.computed = 0;
                r.checksum = r.checksum * 31
                             + static_cast<unsigned long long>(nnue_evaluate_path(*b.pos, path));
                ++r.evaluations;
            }
        }
    r.seconds = cpu_seconds() - start;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    ToolArg args[] = {
        {"net", "network file; - for the generated test network", false, "-"},
        {"path", "inference path to measure, or all", false, "all"},
        {"games", "seeded random games", false, "40"},
        {"passes", "passes over the games per path and mode", false, "20"},
        {"mode", "incremental, refresh, both or replay", false, "both"},
    };
    int parsed = parse_tool_args(argc, argv,
                                 "[--net FILE] [--path NAME|all] [--games N] [--passes N] "
                                 "[--mode M]",
                                 args, 5);
    if (parsed != ToolArgsOk)
        return parsed == ToolArgsHelp ? 0 : 2;
    std::string net = args[0].value;
    const char* only = args[1].value;
    int games = std::atoi(args[2].value);
    int passes = std::atoi(args[3].value);
    const char* modeName = args[4].value;
    std::vector<Mode> modes;
    for (Mode m : {Mode::Incremental, Mode::Refresh, Mode::Replay})
        if (!std::strcmp(modeName, ModeNames[int(m)])
            || (!std::strcmp(modeName, "both") && m != Mode::Replay))
            modes.push_back(m);
    if (modes.empty()) {
        std::fprintf(stderr, "unknown mode %s\n", modeName);
        return 1;
    }

    psqt_init();
    bitboards_init();
    zob_init();

    std::string temp;
    if (net == "-") {
        char name[] = "/tmp/marlune_nnuespeed_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0 || !netwriter::write_bytes(name, netwriter::make_net_image(1))) {
            std::fprintf(stderr, "cannot write a generated network\n");
            return 1;
        }
        close(fd);
        net = temp = name;
    }
    const bool loaded = nnue_load(net.c_str());
    if (!temp.empty())
        std::remove(temp.c_str());
    if (!loaded) {
        std::fprintf(stderr, "cannot load the network %s\n", net.c_str());
        return 1;
    }

    const auto lines = random_games(games);
    unsigned long long reference = 0;
    bool ran = false, haveReference = false, agree = true;
    for (NnuePath path : NnuePaths) {
        if (!nnue_path_supported(path)
            || (std::strcmp(only, "all") && std::strcmp(only, nnue_path_name(path))))
            continue;
        for (Mode mode : modes) {
            run(lines, 1, path, mode);  // warm the caches
            Result r = run(lines, passes, path, mode);
            if (mode == Mode::Replay) {
                std::printf("%-8s replay      %8.3f s\n", nnue_path_name(path), r.seconds);
                ran = true;
                continue;
            }
            std::printf("%-8s %-11s %12.0f evals/s  (%lld evaluations, checksum %llu)\n",
                        nnue_path_name(path), ModeNames[int(mode)],
                        double(r.evaluations) / r.seconds, r.evaluations, r.checksum);
            if (!haveReference)
                reference = r.checksum;
            agree = agree && r.checksum == reference;
            ran = haveReference = true;
        }
    }
    if (!ran) {
        std::fprintf(stderr, "no such inference path in this build: %s\n", only);
        return 1;
    }
    std::printf("values %s\n", agree ? "agree on every path" : "DIFFER between paths");
    return agree ? 0 : 1;
}
