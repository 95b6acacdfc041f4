#include "benchmark.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "misc.h"
#include "movegen.h"
#include "nnue.h"
#include "search.h"
#include "settings.h"
#include "thread.h"
#include "uci.h"
#include "ucioption.h"

namespace {

inline constexpr int BenchStackSize = 217;
inline constexpr int BenchMoveBufferSize = 10000;

const char* const Defaults[] = {
    "setoption name UCI_Chess960 value false",
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    "rq3rk1/ppp2ppp/1bnpb3/3N2B1/3NP3/7P/PPPQ1PP1/2KR3R w - - 7 14 moves d4e6",
    "r1bq1r1k/1pp1n1pp/1p1p4/4p2Q/4Pp2/1BNP4/PPP2PPP/3R1RK1 w - - 2 14 moves g2g4",
    "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15",
    "r1bbk1nr/pp3p1p/2n5/1N4p1/2Np1B2/8/PPP2PPP/2KR1B1R w kq - 0 13",
    "r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16",
    "4r1k1/r1q2ppp/ppp2n2/4P3/5Rb1/1N1BQ3/PPP3PP/R5K1 w - - 1 17",
    "2rqkb1r/ppp2p2/2npb1p1/1N1Nn2p/2P1PP2/8/PP2B1PP/R1BQK2R b KQ - 0 11",
    "r1bq1r1k/b1p1npp1/p2p3p/1p6/3PP3/1B2NN2/PP3PPP/R2Q1RK1 w - - 1 16",
    "3r1rk1/p5pp/bpp1pp2/8/q1PP1P2/b3P3/P2NQRPP/1R2B1K1 b - - 6 22",
    "r1q2rk1/2p1bppp/2Pp4/p6b/Q1PNp3/4B3/PP1R1PPP/2K4R w - - 2 18",
    "4k2r/1pb2ppp/1p2p3/1R1p4/3P4/2r1PN2/P4PPP/1R4K1 b - - 3 22",
    "3q2k1/pb3p1p/4pbp1/2r5/PpN2N2/1P2P2P/5PP1/Q2R2K1 b - - 4 26",
    "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/3N4 b - - 0 1",
    "3b4/5kp1/1p1p1p1p/pP1PpP1P/P1P1P3/3KN3/8/8 w - - 0 1",
    "2K5/p7/7P/5pR1/8/5k2/r7/8 w - - 0 1 moves g5g6 f3e3 g6g5 e3f3",
    "8/6pk/1p6/8/PP3p1p/5P2/4KP1q/3Q4 w - - 0 1",
    "7k/3p2pp/4q3/8/4Q3/5Kp1/P6b/8 w - - 0 1",
    "8/2p5/8/2kPKp1p/2p4P/2P5/3P4/8 w - - 0 1",
    "8/1p3pp1/7p/5P1P/2k3P1/8/2K2P2/8 w - - 0 1",
    "8/pp2r1k1/2p1p3/3pP2p/1P1P1P1P/P5KR/8/8 w - - 0 1",
    "8/3p4/p1bk3p/Pp6/1Kp1PpPp/2P2P1P/2P5/5B2 b - - 0 1",
    "5k2/7R/4P2p/5K2/p1r2P1p/8/8/8 b - - 0 1",
    "6k1/6p1/P6p/r1N5/5p2/7P/1b3PP1/4R1K1 w - - 0 1",
    "1r3k2/4q3/2Pp3b/3Bp3/2Q2p2/1p1P2P1/1P2KP2/3N4 w - - 0 1",
    "6k1/4pp1p/3p2p1/P1pPb3/R7/1r2P1PP/3B1P2/6K1 w - - 0 1",
    "8/3p3B/5p2/5P2/p7/PP5b/k7/6K1 w - - 0 1",
    "5rk1/q6p/2p3bR/1pPp1rP1/1P1Pp3/P3B1Q1/1K3P2/R7 w - - 93 90",
    "4rrk1/1p1nq3/p7/2p1P1pp/3P2bp/3Q1Bn1/PPPB4/1K2R1NR w - - 40 21",
    "r3k2r/3nnpbp/q2pp1p1/p7/Pp1PPPP1/4BNN1/1P5P/R2Q1RK1 w kq - 0 16",
    "3Qb1k1/1r2ppb1/pN1n2q1/Pp1Pp1Pr/4P2p/4BP2/4B1R1/1R5K b - - 11 40",
    "4k3/3q1r2/1N2r1b1/3ppN2/2nPP3/1B1R2n1/2R1Q3/3K4 w - - 5 1",
    "8/8/8/8/5kp1/P7/8/1K1N4 w - - 0 1",
    "8/8/8/5N2/8/p7/8/2NK3k w - - 0 1",
    "8/3k4/8/8/8/4B3/4KB2/2B5 w - - 0 1",
    "8/8/1P6/5pr1/8/4R3/7k/2K5 w - - 0 1",
    "8/2p4P/8/kr6/6R1/8/8/1K6 w - - 0 1",
    "8/8/3P3k/8/1p6/8/1P6/1K3n2 b - - 0 1",
    "8/R7/2q5/8/6k1/8/1P5p/K6R w - - 0 124",
    "6k1/3b3r/1p1p4/p1n2p2/1PPNpP1q/P3Q1p1/1R1RB1P1/5K2 b - - 0 1",
    "r2r1n2/pp2bk2/2p1p2p/3q4/3PN1QP/2P3R1/P4PP1/5RK1 w - - 0 1",
    "8/8/8/8/8/6k1/6p1/6K1 w - -",
    "7k/7P/6K1/8/3B4/8/8/8 b - -",
    "setoption name UCI_Chess960 value true",
    "bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1 moves g2g3 d7d5 d2d4 c8h3 c1g5 e8d6 g5e7 f7f6",
    "setoption name UCI_Chess960 value false",
};
inline constexpr int DefaultsCount = int(sizeof Defaults / sizeof Defaults[0]);
static_assert(DefaultsCount == 50);

char* next_field(char** cursor) {
    char* p = *cursor;
    while (*p == ' ')
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p && *p != ' ')
        ++p;
    if (*p)
        *p++ = '\0';
    *cursor = p;
    return start;
}

// Lines of the position source; owned copies unless they come from the built-in list.
struct BenchLines {
    char** lines = nullptr;
    int count = 0;
    bool owned = false;
};

void free_lines(BenchLines& bl) {
    if (bl.owned)
        for (int i = 0; i < bl.count; ++i)
            std::free(bl.lines[i]);
    std::free(bl.lines);
}

// The benchmark ends without searching when its memory cannot be had.
void report_out_of_memory(BenchLines& bl) {
    std::fputs("Failed to allocate the benchmark's memory.\n", stderr);
    free_lines(bl);
}

// Set once the benchmark has said that it falls back to the classical evaluation.
bool networkFallbackReported;
// Set once the benchmark has tried to load "EvalFile", so a bad file is read only once a run.
bool networkLoadTried;

// A position that asks for the network loads "EvalFile" if none is loaded; when that fails it
// is searched classically.
bool network_loaded() {
    if (!nnue_loaded() && !networkLoadTried) {
        networkLoadTried = true;
        nnue_load(option_string_value(OptEvalFile));
    }
    return nnue_loaded();
}

// The benchmark sets its own table size, thread count, evaluation mode and whatever options
// its lines set; afterwards the user's option values are in force again, with a cleared search
// state, as after "ucinewgame".
class UserSettings {
public:
    UserSettings() {
        for (int i = 0; i < OptionCount; ++i) {
            const Option& o = optionsMap[i];
            values_[i] = o.value.load();
            if (o.stringValue)
                texts_[i] = o.stringValue;
        }
    }
    ~UserSettings() {
        // Changed options are set back through "setoption", so that their handlers run.
        for (int i = 0; i < OptionCount; ++i) {
            const Option& o = optionsMap[i];
            std::string text;
            if (o.type == OptionCheck || o.type == OptionSpin) {
                if (o.value.load() == values_[i])
                    continue;
                text = o.type == OptionSpin ? std::to_string(values_[i])
                                            : values_[i] ? "true" : "false";
            } else if (o.type == OptionString || o.type == OptionCombo) {
                if (!o.stringValue || texts_[i] == o.stringValue)
                    continue;
                text = texts_[i];
            } else
                continue;
            option_set_by_name(o.name, text.c_str());
        }
        delayedSettings.hash = unsigned(option_value(OptHash));
        delayedSettings.threads = unsigned(option_value(OptThreads));
        process_delayed_settings();
        if (!search_clear())
            delayedSettings.clear = true;
    }
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

private:
    int values_[OptionCount];
    std::string texts_[OptionCount];
};

// Sizes outside the options' ranges are brought into them: a thread count of 0 would end the
// pool and a table of 0 MB would have no cluster to probe.
void bench_apply_settings(int hashMb, int threads) {
    const Option& h = optionsMap[OptHash];
    const Option& t = optionsMap[OptThreads];
    delayedSettings.hash = unsigned(std::clamp(hashMb, h.min, h.max));
    delayedSettings.threads = unsigned(std::clamp(threads, t.min, t.max));
    process_delayed_settings();
    if (!search_clear())
        delayedSettings.clear = true;
    networkFallbackReported = false;
    networkLoadTried = false;
}

// Searches one position to the limit set in Limits with the evaluation choice for the k-th
// position; returns its node count.
std::uint64_t bench_search(Position& pos, const char* evalChoice, int k) {
    int mode = useNNUE;
    if (!strcasecmp(evalChoice, "classical"))
        mode = EVAL_CLASSICAL;
    else if (!strcasecmp(evalChoice, "nnue"))
        mode = EVAL_HYBRID;
    else if (!strcasecmp(evalChoice, "pure"))
        mode = EVAL_PURE;
    else if (!strcasecmp(evalChoice, "mixed"))
        mode = k % 2 ? EVAL_CLASSICAL : EVAL_HYBRID;
    // The network modes never run without a network.
    if (mode != EVAL_CLASSICAL && !network_loaded()) {
        if (!networkFallbackReported) {
            std::printf("info string No network is loaded: the benchmark uses the classical "
                        "evaluation.\n");
            std::fflush(stdout);
            networkFallbackReported = true;
        }
        mode = EVAL_CLASSICAL;
    }
    useNNUE = mode;
    Limits.startTime = now_ms();
    start_thinking(pos, 0);
    thread_wait_until_sleeping(*Threads.positions[0]);
    return threads_nodes_searched();
}

// The "move: count" line of perft for one root move.
void print_perft_move(const Position& pos, Move m, std::uint64_t count) {
    char text[8];
    std::printf("%s: %" PRIu64 "\n", uci_move(text, m, pos.chess960), count);
}

}  // namespace

void benchmark(Position& current, char* args) {
    std::memset(&Limits, 0, sizeof Limits);

    char* cursor = args;
    char* hashText = next_field(&cursor);
    char* threadsText = next_field(&cursor);
    char* limitText = next_field(&cursor);
    char* source = next_field(&cursor);
    char* limitType = next_field(&cursor);
    char* evalChoice = next_field(&cursor);
    int hash = hashText ? std::atoi(hashText) : 16;
    int threads = threadsText ? std::atoi(threadsText) : 1;
    long long limit = limitText ? std::strtoll(limitText, nullptr, 10) : 13;
    if (!source)
        source = const_cast<char*>("default");
    if (!limitType)
        limitType = const_cast<char*>("depth");
    if (!evalChoice)
        evalChoice = const_cast<char*>("mixed");

    const UserSettings userSettings;
    bench_apply_settings(hash, threads);

    if (!std::strcmp(limitType, "time"))
        Limits.movetime = std::int32_t(limit);
    else if (!std::strcmp(limitType, "nodes"))
        Limits.nodes = limit;
    else if (!std::strcmp(limitType, "mate"))
        Limits.mate = std::int32_t(limit);
    else
        Limits.depth = std::int32_t(limit);

    BenchLines bl;
    if (!strcasecmp(source, "default")) {
        bl.lines = static_cast<char**>(std::malloc(sizeof(char*) * DefaultsCount));
        if (!bl.lines)
            return report_out_of_memory(bl);
        for (int i = 0; i < DefaultsCount; ++i)
            bl.lines[i] = const_cast<char*>(Defaults[i]);
        bl.count = DefaultsCount;
    } else if (!strcasecmp(source, "current")) {
        bl.owned = true;
        bl.lines = static_cast<char**>(std::malloc(sizeof(char*)));
        if (!bl.lines || !(bl.lines[0] = static_cast<char*>(std::malloc(128))))
            return report_out_of_memory(bl);
        bl.count = 1;
        pos_fen(current, bl.lines[0]);
    } else {
        std::FILE* f = std::fopen(source, "r");
        if (!f) {
            std::fprintf(stderr, "Unable to open file %s\n", source);
            return;
        }
        bl.owned = true;
        int room = 0;
        char* buf = nullptr;
        std::size_t cap = 0;
        while (read_line(&buf, &cap, f) > 0) {
            if (bl.count == room) {
                room += 100;
                auto* grown = static_cast<char**>(std::realloc(bl.lines, sizeof(char*) * room));
                if (!grown) {
                    std::free(buf);
                    std::fclose(f);
                    return report_out_of_memory(bl);
                }
                bl.lines = grown;
            }
            bl.lines[bl.count++] = buf;
            buf = nullptr;
            cap = 0;
        }
        std::free(buf);
        std::fclose(f);
    }

    int total = 0;
    for (int i = 0; i < bl.count; ++i)
        if (std::strncmp(bl.lines[i], "setoption", 9))
            ++total;

    // The benchmark's own position, stack and move buffer.
    OwnedPosition own(BenchStackSize, BenchMoveBufferSize);
    Position* pos = own.pos;
    if (!pos)
        return report_out_of_memory(bl);

    bool perftMode = !strcasecmp(limitType, "perft");
    std::int64_t start = now_ms();
    std::uint64_t nodes = 0;
    for (int i = 0, k = 0; i < bl.count; ++i) {
        char text[128];
        if (!std::strncmp(bl.lines[i], "setoption", 9)) {
            std::snprintf(text, 118, "%s", std::strlen(bl.lines[i]) > 10 ? bl.lines[i] + 10 : "");
            // A line from a file keeps its line end (LF or CR LF): it is not part of the option
            // name or value.
            text[std::strcspn(text, "\r\n")] = '\0';
            setoption(text);
            continue;
        }
        ++k;
        std::snprintf(text, sizeof text, "fen %s", bl.lines[i]);
        // The line keeps its line end from a file: strip it from the command text.
        text[std::strcspn(text, "\r\n")] = '\0';
        char shown[128];
        std::snprintf(shown, sizeof shown, "%s", text + 4);
        position(*pos, text);
        std::fprintf(stderr, "\nPosition: %d/%d\n", k, total);
        std::printf("position fen %s\n", shown);
        std::fflush(stdout);
        if (perftMode) {
            // No deeper than the state stack and the move buffer hold.
            int room = std::min(int(pos->stackBase + BenchStackSize - 1 - pos->st),
                                BenchMoveBufferSize / MAX_MOVES);
            nodes += perft(*pos, std::min(Limits.depth, room), print_perft_move);
            std::fflush(stdout);
        }
        else
            nodes += bench_search(*pos, evalChoice, k);
    }
    std::uint64_t elapsed = std::uint64_t(now_ms() - start + 1);
    std::fprintf(stderr,
                 "\n===========================\nTotal time (ms) : %" PRIu64
                 "\nNodes searched  : %" PRIu64 "\nNodes/second    : %" PRIu64 "\n",
                 elapsed, nodes, nodes * 1000 / elapsed);

    free_lines(bl);
}
