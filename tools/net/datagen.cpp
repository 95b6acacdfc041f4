// Self-play training data: the engine plays itself and labels the positions with its scores.
//
// Usage: marlune_datagen --dir DIR [--positions N] [--workers N] [--depth N] [--nodes N]
//            [--hash MB] [--random-plies MIN,MAX] [--seed N] [--openings FILE]
//            [--eval classical|hybrid|pure] [--evalfile FILE] [--report SECONDS]
// Each worker is its own process (the engine keeps its search state in globals) with its own
// seed. A game starts from a number of random legal plies (after a line picked at random from
// the openings file, when one is given: one line each of UCI moves from the start position or
// a FEN, text after '#' ignored) and is then played by fixed-depth
// (or fixed-node) searches with one hash table kept through the game; the same searches pick
// the moves and give the scores, with the evaluation chosen by `--eval` (the network file
// `--evalfile`, by default the engine's "EvalFile"). Kept positions: not in
// check, best move neither a capture nor a promotion, at least MinKeptPly plies into the game.
// Finished games go to a buffer that is written as a new chunk file of whole records every
// ChunkRecords records (and when the run ends or is interrupted), so an interrupted run keeps
// its data; a run on an existing directory counts the positions there and adds new chunks.
// Chunk names carry the seed and the worker (s<seed>-w<worker>-<n>.bin), so directories made
// on several machines with different seeds merge by copying. Every run appends its settings
// to datagen.txt in the directory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "bitboard.h"
#include "evaluate.h"
#include "misc.h"
#include "movegen.h"
#include "nnue.h"
#include "position.h"
#include "search.h"
#include "settings.h"
#include "thread.h"
#include "tool_args.h"
#include "training_data.h"
#include "tt.h"
#include "uci.h"
#include "ucioption.h"

namespace {

constexpr int MinKeptPly = 16;          // plies from the start that are never kept
constexpr int MaxGamePlies = 400;       // a longer game is scored a draw
constexpr Value StartScoreLimit = 300;  // a random start this unbalanced is thrown away
constexpr Value WinScore = 2000;        // about ten pawns ...
constexpr int WinPlies = 6;             // ... held this many plies in a row adjudicates a win
constexpr int DrawFromPly = 80;         // from move 41 on, a score within ...
constexpr Value DrawScore = 20;         // ... this many units (about 10 cp) of zero ...
constexpr int DrawPlies = 16;           // ... this many plies in a row adjudicates a draw
constexpr std::size_t ChunkRecords = 50000;
constexpr Value ScoreClamp = 8000;
constexpr const char* StartPosition = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

struct Config {
    std::string dir;
    long long positions = 1000000;
    int workers = 1;
    int depth = 8;
    long long nodes = 0;
    int hash = 16;
    int randomMin = 4, randomMax = 8;
    std::uint64_t seed = 1;
    std::string openingsFile;
    std::vector<std::string> openings;  // the file's lines, comments and blank lines removed
    std::string eval = "hybrid";        // "Use NNUE": classical, hybrid or pure
    std::string evalFile;               // "EvalFile"; empty: the engine's default
    int report = 10;                    // seconds between progress lines
};

// Counters shared by the workers and the parent.
struct Shared {
    std::atomic<long long> kept;
    std::atomic<long long> searched;
    std::atomic<long long> games;
};

volatile std::sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

long long count_existing(const std::string& dir) {
    long long total = 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bin"))
            continue;
        struct stat sb;
        if (stat((dir + "/" + name).c_str(), &sb) == 0)
            total += (long long)(sb.st_size / off_t(trainingdata::RecordSize));
    }
    closedir(d);
    return total;
}

// Chunk files of this worker already present, so a continued run picks fresh names and seeds.
void chunk_name(char* out, std::size_t size, std::uint64_t seed, int worker, int n) {
    std::snprintf(out, size, "/s%llu-w%02d-%05d.bin", (unsigned long long)seed, worker, n);
}

int existing_chunks(const std::string& dir, std::uint64_t seed, int worker) {
    int n = 0;
    char name[64];
    for (;;) {
        chunk_name(name, sizeof name, seed, worker, n);
        struct stat sb;
        if (stat((dir + name).c_str(), &sb) != 0)
            return n;
        ++n;
    }
}

class ChunkWriter {
public:
    ChunkWriter(std::string dir, std::uint64_t seed, int worker)
        : dir_(std::move(dir)), seed_(seed), worker_(worker) {
        next_ = existing_chunks(dir_, seed_, worker_);
    }
    int first_chunk() const { return next_; }
    void add(const trainingdata::Record& r) {
        std::size_t at = buffer_.size();
        buffer_.resize(at + trainingdata::RecordSize);
        trainingdata::encode(r, buffer_.data() + at);
    }
    std::size_t pending() const { return buffer_.size() / trainingdata::RecordSize; }
    // Written under a temporary name, synced and renamed, so a chunk is whole or absent even
    // after a crash of the machine.
    bool flush() {
        if (buffer_.empty())
            return true;
        char name[64];
        chunk_name(name, sizeof name, seed_, worker_, next_);
        std::string path = dir_ + name, tmp = path + ".tmp";
        std::FILE* f = std::fopen(tmp.c_str(), "wb");
        bool ok = f && std::fwrite(buffer_.data(), 1, buffer_.size(), f) == buffer_.size();
        ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
        if (f && std::fclose(f) != 0)
            ok = false;
        ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        ++next_;
        buffer_.clear();
        return true;
    }

private:
    std::string dir_;
    std::uint64_t seed_;
    int worker_;
    int next_;
    std::vector<unsigned char> buffer_;
};

// False when the network file cannot be loaded.
bool engine_init(const Config& cfg) {
    // Search output is not wanted; progress goes to standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        std::exit(1);
    engine_start();
    std::vector<std::string> settings = {"name Hash value " + std::to_string(cfg.hash),
                                         "name Contempt value 0"};
    if (!cfg.evalFile.empty())
        settings.push_back("name EvalFile value " + cfg.evalFile);
    if (cfg.eval != "classical") {
        // Loaded here first, so that a missing file is an error message, not an exit.
        if (!nnue_load(cfg.evalFile.empty() ? option_string_value(OptEvalFile)
                                            : cfg.evalFile.c_str(),
                       true))
            return false;
        settings.push_back(std::string("name Use NNUE value ") + (cfg.eval == "pure" ? "Pure" : "Hybrid"));
    }
    for (std::string& text : settings) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        setoption(buf.data());
    }
    process_delayed_settings();
    return true;
}

// Reads the openings file's lines; false when it cannot be read or holds no line.
bool load_openings(Config& cfg) {
    FILE* f = std::fopen(cfg.openingsFile.c_str(), "r");
    if (!f)
        return false;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        std::string text = line;
        text = text.substr(0, text.find('#'));
        std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            continue;
        std::size_t last = text.find_last_not_of(" \t\r\n");
        cfg.openings.push_back(text.substr(first, last - first + 1));
    }
    std::fclose(f);
    return !cfg.openings.empty();
}

bool insufficient_material(const Position& pos) {
    if (pieces_p(pos, PAWN) | pieces_pp(pos, ROOK, QUEEN))
        return false;
    return popcount(pieces(pos)) <= 3;
}

trainingdata::Record make_record(const Position& pos, Value score, int depth) {
    depth = std::clamp(depth, 0, 255);
    trainingdata::Record r = trainingdata::record_of(pos);
    r.score = std::int16_t(std::clamp(score, -ScoreClamp, ScoreClamp));
    r.depth = std::uint8_t(depth);
    return r;
}

struct Game {
    std::string baseFen;           // position after the last irreversible move
    std::vector<std::string> moves;  // moves since then
    std::vector<Key> keys;         // keys since then, for threefold repetition
};

void set_position(Position& pos, const Game& g) {
    std::string cmd = "fen " + g.baseFen;
    if (!g.moves.empty()) {
        cmd += " moves";
        for (const std::string& m : g.moves)
            cmd += " " + m;
    }
    std::vector<char> buf(cmd.begin(), cmd.end());
    buf.push_back('\0');
    position(pos, buf.data());
}

// The start position, as the base of a new game.
void start_game(Game& g, Position& pos) {
    pos.st = pos.stackBase + UciStackRoot;
    pos_set(pos, StartPosition, 0);
    char fen[128];
    pos_fen(pos, fen);
    g.baseFen = fen;
}

// Sets up the start of a game from an openings line: a FEN, or moves from the start position.
// False when the FEN is refused or a move is not legal.
bool start_from_opening(Game& g, Position& pos, const std::string& line) {
    if (line.find('/') != std::string::npos) {
        if (line.size() >= 128 || fen_error(line.c_str()))
            return false;
        g.baseFen = line;
        set_position(pos, g);
        return true;
    }
    std::istringstream moves(line);
    for (std::string tok; moves >> tok;) {
        if (!uci_to_move(pos, tok.data()))
            return false;
        g.moves.push_back(tok);
        set_position(pos, g);
    }
    return true;
}

// Plays one game; appends its kept records (with the result filled in) to out.
// Returns false when the start was thrown away.
bool play_game(Position& pos, Prng& rng, const Config& cfg, Shared* shared,
               std::vector<trainingdata::Record>& out) {
    search_clear();
    Game g;
    char fen[128];
    start_game(g, pos);
    int randomPlies = cfg.randomMin + int(prng_rand(rng) % unsigned(cfg.randomMax - cfg.randomMin + 1));
    int openingPlies = 0;
    if (!cfg.openings.empty()) {
        if (!start_from_opening(g, pos, cfg.openings[prng_rand(rng) % cfg.openings.size()]))
            return false;
        openingPlies = int(g.moves.size());
    }
    for (int i = 0; i < randomPlies; ++i) {
        set_position(pos, g);
        ExtMove list[MAX_MOVES];
        ExtMove* end = generate_legal(pos, list);
        if (end == list)
            return false;
        Move m = list[prng_rand(rng) % std::uint64_t(end - list)].move;
        char text[8];
        g.moves.push_back(uci_move(text, m, 0));
    }
    set_position(pos, g);
    pos_fen(pos, fen);
    g.baseFen = fen;
    g.moves.clear();
    g.keys.assign(1, pos.st->key);

    std::vector<trainingdata::Record> kept;
    std::vector<int> keptSide;
    int result = -1;  // for white: 0 loss, 1 draw, 2 win
    int winStreak = 0, winSign = 0, drawStreak = 0;
    const int startPly = openingPlies + randomPlies;
    for (int ply = startPly;; ++ply) {
        ExtMove list[MAX_MOVES];
        ExtMove* end = generate_legal(pos, list);
        Color us = side_to_move(pos);
        if (end == list) {
            result = checkers(pos) ? (us == WHITE ? 0 : 2) : 1;
            break;
        }
        if (pos.st->halfmoveClock >= 100 || insufficient_material(pos) || ply >= MaxGamePlies) {
            result = 1;
            break;
        }
        int reps = 0;
        for (Key k : g.keys)
            reps += k == g.keys.back();
        if (reps >= 3) {
            result = 1;
            break;
        }

        std::memset(&Limits, 0, sizeof Limits);
        Limits.startTime = now_ms();
        if (cfg.nodes)
            Limits.nodes = cfg.nodes;
        else
            Limits.depth = cfg.depth;
        start_thinking(pos, 0);
        thread_wait_until_sleeping(*Threads.positions[0]);
        shared->searched.fetch_add(1, std::memory_order_relaxed);
        const RootMove& rm = Threads.positions[0]->rootMoves->moves[0];
        Move best = rm.pv[0];
        Value score = rm.score;
        if (!best)
            return false;
        if (ply == startPly && std::abs(score) > StartScoreLimit)
            return false;

        if (ply >= MinKeptPly && !checkers(pos) && !is_capture_or_promotion(pos, best)
            && std::abs(score) < VALUE_TB_LIMIT) {
            kept.push_back(make_record(pos, score,
                                       cfg.nodes ? Threads.positions[0]->completedDepth : cfg.depth));
            keptSide.push_back(us);
        }

        // A score held far beyond any doubt, or a mate found, ends the game.
        int sign = score > 0 ? 1 : -1;
        Value white = us == WHITE ? score : -score;
        int whiteSign = white > 0 ? 1 : -1;
        if (std::abs(score) >= VALUE_TB_LIMIT) {
            result = whiteSign > 0 ? 2 : 0;
            break;
        }
        if (std::abs(score) >= WinScore) {
            winStreak = whiteSign == winSign ? winStreak + 1 : 1;
            winSign = whiteSign;
            if (winStreak >= WinPlies) {
                result = winSign > 0 ? 2 : 0;
                break;
            }
        } else
            winStreak = 0;
        (void)sign;
        drawStreak = ply >= DrawFromPly && std::abs(score) <= DrawScore ? drawStreak + 1 : 0;
        if (drawStreak >= DrawPlies) {
            result = 1;
            break;
        }

        bool irreversible = is_capture(pos, best) || type_of(moved_piece(pos, best)) == PAWN
                            || move_kind(best) == MOVE_CASTLING;
        char text[8];
        g.moves.push_back(uci_move(text, best, 0));
        set_position(pos, g);
        if (irreversible || g.moves.size() >= 90) {
            pos_fen(pos, fen);
            g.baseFen = fen;
            g.moves.clear();
            if (irreversible)
                g.keys.clear();
        }
        g.keys.push_back(pos.st->key);
    }
    shared->games.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        int forSide = keptSide[i] == WHITE ? result : 2 - result;
        kept[i].result = std::uint8_t(forSide);
        out.push_back(kept[i]);
    }
    return true;
}

// Drops the openings lines that give no legal start (reported by the first worker); false
// when none is left.
bool usable_openings(Config& cfg, Position& pos, int worker) {
    if (cfg.openings.empty())
        return true;
    std::vector<std::string> usable;
    for (const std::string& line : cfg.openings) {
        Game g;
        start_game(g, pos);
        if (start_from_opening(g, pos, line))
            usable.push_back(line);
        else if (worker == 0)
            std::fprintf(stderr, "openings: line ignored (not a legal start): %s\n", line.c_str());
    }
    cfg.openings = std::move(usable);
    if (cfg.openings.empty() && worker == 0)
        std::fprintf(stderr, "openings: no usable line in %s\n", cfg.openingsFile.c_str());
    return !cfg.openings.empty();
}

int run_worker(Config& cfg, int worker, long long quota, Shared* shared) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (!engine_init(cfg)) {
        std::fprintf(stderr, "worker %d: cannot load the network file %s\n", worker,
                     cfg.evalFile.empty() ? option_string_value(OptEvalFile) : cfg.evalFile.c_str());
        threads_exit();
        return 1;
    }
    OwnedPosition own(UciStackSize, UciMoveBufferSize);
    if (!own.pos) {
        std::fprintf(stderr, "worker %d: out of memory\n", worker);
        threads_exit();
        return 1;
    }
    Position* pos = own.pos;
    if (!usable_openings(cfg, *pos, worker)) {
        threads_exit();
        return 1;
    }
    ChunkWriter writer(cfg.dir, cfg.seed, worker);
    Prng rng;
    prng_init(rng, cfg.seed * 1000003ULL + std::uint64_t(worker) * 7919ULL
                       + std::uint64_t(writer.first_chunk()) * 104729ULL + 1);

    long long done = 0;
    std::vector<trainingdata::Record> records;
    int status = 0;
    while (done < quota && !interrupted) {
        records.clear();
        if (!play_game(*pos, rng, cfg, shared, records))
            continue;
        for (const auto& r : records)
            writer.add(r);
        done += (long long)records.size();
        shared->kept.fetch_add((long long)records.size(), std::memory_order_relaxed);
        if (writer.pending() >= ChunkRecords && !writer.flush()) {
            status = 1;
            break;
        }
    }
    if (!writer.flush())
        status = 1;
    threads_exit();
    return status;
}

// Seconds as 1d02h03m, 2h03m or 3m04s.
std::string duration(double secs) {
    long long s = (long long)secs, d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
    char out[48];
    if (d)
        std::snprintf(out, sizeof out, "%lldd%02lldh%02lldm", d, h, m);
    else if (h)
        std::snprintf(out, sizeof out, "%lldh%02lldm", h, m);
    else
        std::snprintf(out, sizeof out, "%lldm%02llds", m, s % 60);
    return out;
}

// One line per run in <dir>/datagen.txt: when, the command line and what labels the data, so a
// directory tells which evaluation made it (the records themselves hold only the depth).
bool append_settings(const Config& cfg, int argc, char** argv, long long existing) {
    std::FILE* f = std::fopen((cfg.dir + "/datagen.txt").c_str(), "a");
    if (!f)
        return false;
    char when[32];
    std::time_t t = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    std::fprintf(f, "%s positions-present %lld eval %s evalfile %s", when, existing,
                 cfg.eval.c_str(),
                 cfg.eval == "classical" ? "-" : cfg.evalFile.empty() ? "(default)" : cfg.evalFile.c_str());
    std::fprintf(f, " command");
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, " %s", argv[i]);
    std::fprintf(f, "\n");
    return std::fclose(f) == 0;
}

const char* const Usage =
    "--dir DIR [--positions N] [--workers N] [--depth N] [--nodes N]\n"
    "       [--hash MB] [--random-plies MIN,MAX] [--seed N] [--openings FILE]\n"
    "       [--eval classical|hybrid|pure] [--evalfile FILE] [--report SECONDS]";

// Returns 0 to run, 1 after --help, 2 on a bad command line (named on standard error).
int parse_args(int argc, char** argv, Config& cfg) {
    ToolArg args[] = {
        {"dir", "the data directory (created; a run on an existing one adds to it)", false,
         nullptr},
        {"positions", "positions the directory holds when the run ends", false, "1000000"},
        {"workers", "worker processes", false, "1"},
        {"depth", "search depth of every move", false, "8"},
        {"nodes", "nodes of every move, when not 0, instead of the depth", false, "0"},
        {"hash", "hash table of every worker, MB", false, "16"},
        {"random-plies", "random legal plies at the start of a game, MIN,MAX", false, "4,8"},
        {"seed", "the run's seed (in the chunk names; each worker draws its own from it)", false,
         "1"},
        {"openings", "lines of UCI moves or FENs a game starts from", false, nullptr},
        {"eval", "\"Use NNUE\": classical, hybrid or pure", false, "hybrid"},
        {"evalfile", "the network file (default: the engine's \"EvalFile\")", false, nullptr},
        {"report", "seconds between progress lines", false, "10"},
    };
    const int count = sizeof args / sizeof args[0];
    int parsed = parse_tool_args(argc, argv, Usage, args, count);
    if (parsed != ToolArgsOk)
        return parsed == ToolArgsHelp ? 1 : 2;
    auto fail = [&](const char* what) { return tool_args_error(argv[0], Usage, what); };
    if (!args[0].value)
        return fail("--dir is required");
    cfg.dir = args[0].value;
    cfg.positions = std::atoll(args[1].value);
    cfg.workers = std::max(1, std::atoi(args[2].value));
    cfg.depth = std::max(1, std::atoi(args[3].value));
    cfg.nodes = std::atoll(args[4].value);
    cfg.hash = std::max(1, std::atoi(args[5].value));
    int lo = 0, hi = 0;
    if (std::sscanf(args[6].value, "%d,%d", &lo, &hi) != 2)
        return fail("--random-plies takes MIN,MAX");
    cfg.randomMin = std::max(0, lo);
    cfg.randomMax = std::max(cfg.randomMin, hi);
    cfg.seed = std::strtoull(args[7].value, nullptr, 10);
    cfg.openingsFile = args[8].value ? args[8].value : "";
    cfg.eval = args[9].value;
    if (cfg.eval != "classical" && cfg.eval != "hybrid" && cfg.eval != "pure")
        return fail("--eval is classical, hybrid or pure");
    cfg.evalFile = args[10].value ? args[10].value : "";
    cfg.report = std::max(1, std::atoi(args[11].value));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (int parsed = parse_args(argc, argv, cfg))
        return parsed == 1 ? 0 : 2;
    if (!cfg.openingsFile.empty() && !load_openings(cfg)) {
        std::fprintf(stderr, "cannot read openings from %s\n", cfg.openingsFile.c_str());
        return 1;
    }
    if (mkdir(cfg.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cannot create %s: %s\n", cfg.dir.c_str(), std::strerror(errno));
        return 1;
    }
    long long existing = count_existing(cfg.dir);
    long long needed = cfg.positions - existing;
    std::fprintf(stderr, "data directory %s: %lld positions present, %lld to generate\n",
                 cfg.dir.c_str(), existing, needed > 0 ? needed : 0);
    if (needed <= 0)
        return 0;
    // The workers load the network themselves; checked here so a missing file stops the run
    // before it starts.
    const char* net = cfg.evalFile.empty() ? option_default_string_value(OptEvalFile)
                                           : cfg.evalFile.c_str();
    if (cfg.eval != "classical" && !nnue_load(net, true)) {
        std::fprintf(stderr, "cannot load the network file %s\n", net);
        return 1;
    }
    if (!append_settings(cfg, argc, argv, existing))
        std::fprintf(stderr, "cannot write %s/datagen.txt\n", cfg.dir.c_str());

    auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        return 1;
    new (shared) Shared{};

    std::vector<pid_t> children;
    for (int w = 0; w < cfg.workers; ++w) {
        long long quota = needed / cfg.workers + (w < needed % cfg.workers ? 1 : 0);
        pid_t pid = fork();
        if (pid == 0) {
#ifdef __linux__
            // A parent that dies (killed, hung up) takes its workers along; they flush first.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1)
                _exit(1);
#endif
            _exit(run_worker(cfg, w, quota, shared));
        }
        if (pid < 0) {
            std::perror("fork");
            break;
        }
        children.push_back(pid);
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);  // a closed progress pipe must not end the run

    std::int64_t start = now_ms();
    std::size_t live = children.size();
    int status = 0;
    bool forwarded = false;
    while (live) {
        for (int t = 0; t < 10 * cfg.report && live; ++t) {
            int st;
            pid_t done = waitpid(-1, &st, WNOHANG);
            if (done > 0) {
                --live;
                if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                    status = 1;
                    interrupted = 1;  // a failed worker (no network file, full disk) stops all
                }
            } else
                usleep(100000);
            if (interrupted && !forwarded) {
                for (pid_t c : children)
                    kill(c, SIGTERM);
                forwarded = true;
            }
        }
        double secs = double(now_ms() - start + 1) / 1000.0;
        long long kept = shared->kept.load(), searched = shared->searched.load();
        double rate = double(kept) / secs;
        double eta = rate > 0 ? double(needed - kept) / rate : 0;
        char when[32];
        std::time_t t = std::time(nullptr);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
        std::fprintf(stderr,
                     "%s positions %lld/%lld kept (%.0f/s), %lld on disk, %lld searched (%.0f/s), "
                     "%lld games, elapsed %s, eta %s\n",
                     when, existing + kept, cfg.positions, rate, count_existing(cfg.dir), searched,
                     double(searched) / secs, shared->games.load(), duration(secs).c_str(),
                     duration(eta > 0 ? eta : 0).c_str());
    }
    return status;
}
