#include "uci.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "benchmark.h"
#include "bitbase.h"
#include "bitboard.h"
#include "endgame.h"
#include "evaluate.h"
#include "misc.h"
#include "movegen.h"
#include "nnue.h"
#include "position.h"
#include "psqt.h"
#include "search.h"
#include "settings.h"
#include "tbprobe.h"
#include "thread.h"
#include "ucioption.h"

namespace {

// The board printer's tablebase lines: the verdicts of the position when few pieces are left,
// and the reports of damaged table files.
void print_tablebase_lines(Position& pos) {
    if (popcount(pieces(pos)) <= TB_MaxCardinality && !pos.st->castlingRights) {
        int s1, s2;
        const int wdl = TB_probe_wdl(pos, &s1);
        const int dtz = TB_probe_dtz(pos, &s2);
        std::printf("\nTablebases WDL: %4d (%d)\nTablebases DTZ: %4d (%d)", wdl, s1, dtz, s2);
        if (s1 && wdl != 0) {
            int s3;
            const Value dtm = TB_probe_dtm(pos, wdl, &s3);
            char text[24];
            std::printf("\nTablebases DTM: %s (%d)", uci_value(text, dtm), s3);
        }
    }
    std::printf("\n");
    TB_print_reports();
}

inline constexpr char StartFEN[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// A carriage return counts as a blank: GUIs and scripts that end lines with CR LF are served.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Cuts the next blank-separated word out of the buffer by writing a terminator over the blank
// after it, so the text is consumed and can't be scanned again as a whole. The cursor ends just
// past that terminator, or on the final one, where the next call returns null.
char* next_token(char** cursor) {
    char* p = *cursor;
    while (is_blank(*p))
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p && !is_blank(*p))
        ++p;
    if (*p)
        *p++ = '\0';
    *cursor = p;
    return start;
}

// A decimal argument saturated to the 32-bit range, the same whatever the width of long.
std::int32_t parse_int32(const char* text) {
    // Text without leading digits yields 0, so "perft" with no depth counts at depth 0.
    long long v = std::strtoll(text, nullptr, 10);
    return std::int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// Copies only the leading PlyPositionSize bytes of a state. What lies behind them keeps its old
// contents, so a state that becomes current needs pos_set_check_info afterwards.
void copy_position_fields(PlyState* dst, const PlyState* src) {
    std::memcpy(static_cast<void*>(dst), src, PlyPositionSize);
}

// "perft" and "go perft": the benchmark counts the current position under the present
// settings.
void perft_current(Position& pos, std::int32_t depth) {
    // The fields follow the argument order of "bench": hash, threads, limit, positions, limit
    // type. Depth 5 with 16 MB and one thread gives "16 1 5 current perft".
    char text[64];
    std::snprintf(text, sizeof text, "%d %d %d current perft", option_value(OptHash),
                  option_value(OptThreads), depth);
    benchmark(pos, text);
}

void go(Position& pos, char* args) {
    // Fields the command does not mention must read as zero, which means no such limit; nothing
    // may carry over from the previous "go". The clock is read next so that parsing counts as
    // thinking time.
    std::memset(&Limits, 0, sizeof Limits);
    Limits.startTime = now_ms();
    int ponderMode = 0;
    char* cursor = args;
    // A keyword whose value is missing is ignored.
    auto value = [&](std::int32_t& field) {
        char* v = next_token(&cursor);
        if (v)
            field = parse_int32(v);
        return v != nullptr;
    };
    // Any clock field makes the search a timed one, even at 0: a GUI playing an
    // increment-only control sends a zero clock.
    auto clock = [&](std::int32_t& field) {
        if (value(field))
            Limits.clockGiven = 1;
    };
    while (char* tok = next_token(&cursor)) {
        // Takes the rest of the line as moves, so any other keyword has to come before it.
        if (!std::strcmp(tok, "searchmoves")) {
            while (char* mv = next_token(&cursor))
                if (Limits.searchmovesCount < MAX_MOVES)
                    Limits.searchmoves[Limits.searchmovesCount++] = uci_to_move(pos, mv);
            break;
        }
        if (!std::strcmp(tok, "wtime"))
            clock(Limits.time[WHITE]);
        else if (!std::strcmp(tok, "btime"))
            clock(Limits.time[BLACK]);
        else if (!std::strcmp(tok, "winc"))
            clock(Limits.inc[WHITE]);
        else if (!std::strcmp(tok, "binc"))
            clock(Limits.inc[BLACK]);
        else if (!std::strcmp(tok, "movestogo"))
            value(Limits.movestogo);
        else if (!std::strcmp(tok, "depth"))
            value(Limits.depth);
        else if (!std::strcmp(tok, "nodes")) {
            // A missing value leaves 0, which check_time treats as no node limit.
            std::int32_t n = 0;
            value(n);
            Limits.nodes = n;
        } else if (!std::strcmp(tok, "movetime"))
            value(Limits.movetime);
        else if (!std::strcmp(tok, "mate"))
            value(Limits.mate);
        else if (!std::strcmp(tok, "infinite"))
            Limits.infinite = 1;
        else if (!std::strcmp(tok, "ponder"))
            ponderMode = 1;
        else if (!std::strcmp(tok, "perft")) {
            std::int32_t depth = 0;
            value(depth);
            // perft replaces the search: start_thinking is not reached and later words on the line
            // are ignored.
            perft_current(pos, depth);
            return;
        }
    }
    start_thinking(pos, ponderMode);
}

// "stop" and "quit": end the running search; a main thread that waits for "stop" or
// "ponderhit" is woken to report its move.
void stop_search() {
    if (!Threads.searching)
        return;
    // Set before sleeping is examined: threads still searching poll this flag, while a main thread
    // already asleep needs the signal below as well.
    Threads.stop = true;
    pthread_mutex_lock(&Threads.sleepMutex);
    if (Threads.sleeping) {
        // ActionSignalOnly wakes the thread without replacing the action it is still carrying out.
        // Clearing sleeping under the same lock means a second "stop" does not signal again.
        thread_wake_up(*Threads.positions[0], ActionSignalOnly);
        Threads.sleeping = false;
    }
    pthread_mutex_unlock(&Threads.sleepMutex);
}

// "ponderhit": the pondering search continues as a normal one, or ends if it already wants to.
void ponderhit() {
    // From here check_time applies the limits again. The start time is not reset, so the time
    // spent pondering counts as elapsed.
    Threads.ponder = false;
    if (Threads.stopAfterPonder)
        Threads.stop = true;
    pthread_mutex_lock(&Threads.sleepMutex);
    if (Threads.sleeping) {
        // A sleeping main thread is only waiting for permission to report, so the search ends
        // instead of continuing on the normal clock.
        Threads.stop = true;
        thread_wake_up(*Threads.positions[0], ActionSignalOnly);
        Threads.sleeping = false;
    }
    pthread_mutex_unlock(&Threads.sleepMutex);
}

// Whether the running search ends without "stop": a depth, time, node or clock limit ends it
// (a mate search may never find its mate, and an infinite or pondering one waits for "stop").
bool search_ends_by_itself() {
    return !Limits.infinite && !Threads.ponder
           && (Limits.depth || Limits.movetime || Limits.nodes > 0 || Limits.clockGiven);
}

// Waits for a running search; one that would never end by itself is stopped first, as "quit"
// would.
void finish_search() {
    if (!Threads.searching)
        return;
    if (!search_ends_by_itself())
        stop_search();
    thread_wait_until_sleeping(*Threads.positions[0]);
}

// Ends a running search before a command that needs the loop, the search's tables or Limits:
// the search reports its move first, so no "bestmove" is lost and the loop never waits for a
// search that only "stop" would end.
void end_search() {
    if (!Threads.searching)
        return;
    stop_search();
    thread_wait_until_sleeping(*Threads.positions[0]);
}

// "help", "--help" and "-h": what a person at a terminal needs to get going. GUIs never send
// these words, so the protocol itself is untouched.
void print_usage() {
    std::lock_guard<std::mutex> lock(ioMutex);
    std::printf(
        "Usage: marlune [command [arguments]]\n"
        "Marlune is a UCI chess engine: a chess GUI starts it and talks to it on standard\n"
        "input and output. Without arguments it reads commands, one per line, until \"quit\";\n"
        "with arguments it runs them as one command and exits (\"marlune bench\").\n"
        "\n"
        "Commands:\n"
        "  uci                       name the engine and list its options\n"
        "  isready                   apply pending settings, answer \"readyok\"\n"
        "  setoption name N [value V]\n"
        "  ucinewgame                clear the search state\n"
        "  position startpos|fen FEN [moves M ...]\n"
        "  go [wtime T] [btime T] [winc T] [binc T] [movestogo N] [depth D] [nodes N]\n"
        "     [movetime T] [mate N] [infinite] [ponder] [searchmoves M ...] | go perft D\n"
        "  stop, ponderhit, quit\n"
        "  bench [hash threads limit positions limittype evaltype]\n"
        "                            benchmark; defaults 16 1 13 default depth mixed\n"
        "  perft D                   count the move tree of the current position\n"
        "  d                         print the board\n"
        "  eval                      classical, network and final evaluation of the position\n"
        "  compiler                  print the build information\n"
        "  help, --help, -h          this text; --version prints the version number\n"
        "\n"
        "Options: \"uci\" lists them with type, default and range; \"man marlune\" describes\n"
        "every command and option. In the source tree: \"make run\" builds and starts the\n"
        "engine (ARGS=\"...\" passes a command), \"make test\" runs the test suite.\n");
    std::fflush(stdout);
}

// Centipawns from White's point of view of a side-to-move value, in 64 bits: a network's raw
// output may lie anywhere in the 32-bit range.
long long white_cp(const Position& pos, std::int64_t v) {
    return (side_to_move(pos) == WHITE ? v : -v) * 100 / UciPawnValue;
}

// "eval": the classical, network and final evaluation of the current position. The position
// borrows the main thread's material and pawn tables; no search runs meanwhile.
void eval_command(Position& pos) {
    const Position& main = *Threads.positions[0];
    pos.materialTable = main.materialTable;
    pos.pawnTable = main.pawnTable;
    pos.contempt = 0;
    pos.nodes = 0;
    long long classical = white_cp(pos, evaluate_classical(pos));
    char network[32] = "none";
    if (nnue_loaded()) {
        // Accumulators set up by "position" are not trusted: rebuild them.
        pos.st->accumulator.computed = 0;
        (pos.st - 1)->accumulator.computed = 0;
        std::snprintf(network, sizeof network, "%lld", white_cp(pos, nnue_evaluate(pos)));
    }
    long long final = white_cp(pos, evaluate(pos));
    const char* mode = useNNUE == EVAL_CLASSICAL ? "classical"
                       : useNNUE == EVAL_PURE    ? "pure"
                                                 : "hybrid";
    pos.materialTable = nullptr;
    pos.pawnTable = nullptr;
    std::lock_guard<std::mutex> lock(ioMutex);
    std::printf("info string eval classical %lld\n", classical);
    std::printf("info string eval network %s\n", network);
    std::printf("info string eval final %lld mode %s\n", final, mode);
    std::fflush(stdout);
}

}  // namespace

// Splits the arguments in place: "name Hash value 64" gives the name "Hash" and the value "64".
// Names may contain blanks, since everything up to "value" belongs to them. A missing or blank
// value is passed on as "<empty>".
void setoption(char* args) {
    char* name = std::strstr(args, "name");
    if (!name) {
        std::fprintf(stderr, "No such option: \n");
        return;
    }
    name += 4;
    while (is_blank(*name))
        ++name;
    char* value = std::strstr(name, "value");
    char empty[] = "<empty>";
    if (value) {
        // Trims the blanks before "value", which would otherwise become part of the name and spoil
        // the lookup.
        char* end = value;
        while (end > name && is_blank(end[-1]))
            --end;
        *end = '\0';
        value += 5;
        while (is_blank(*value))
            ++value;
        if (!*value)
            value = empty;
    } else
        value = empty;

    if (!option_set_by_name(name, value))
        std::fprintf(stderr, "No such option: %s\n", name);
}

void position(Position& pos, char* args) {
    char* moves = std::strstr(args, "moves");
    if (moves) {
        if (moves > args)
            moves[-1] = '\0';
        moves += 5;
    }

    char fen[128];
    if (!std::strncmp(args, "fen", 3)) {
        const char* text = args[3] ? args + 4 : args + 3;
        std::snprintf(fen, sizeof fen, "%s", text);
        if (const char* why = fen_error(fen)) {
            std::lock_guard<std::mutex> lock(ioMutex);
            std::printf("info string Invalid FEN: %s\n", why);
            std::fflush(stdout);
            return;
        }
    } else if (!std::strncmp(args, "startpos", 8))
        std::strcpy(fen, StartFEN);
    else
        return;

    PlyState* base = pos.stackBase;
    pos.st = base + UciStackRoot;
    pos_set(pos, fen, option_value(OptChess960));

    int sinceRebase = 0;
    if (moves) {
        char* cursor = moves;
        while (char* tok = next_token(&cursor)) {
            Move m = uci_to_move(pos, tok);
            if (!m)
                break;
            do_move(pos, m, gives_check(pos, m));
            ++pos.gamePly;
            if (++sinceRebase == 100) {
                copy_position_fields(pos.st - 100, pos.st);
                pos.st -= 100;
                pos_set_check_info(pos);
                sinceRebase = 0;
            }
        }
    }

    pos_order_piece_lists(pos);

    // Keep the reversible plies below the current state contiguous for the repetition tests.
    PlyState* st = pos.st;
    int r = st->pliesFromNull;
    if (r > HistoryStatesMax) {
        r = HistoryStatesMax;
        st->pliesFromNull = std::uint8_t(r);
    }
    int n = r > HistoryStatesMin ? r : HistoryStatesMin;
    int c = int(st - base) - UciStackRoot;
    if (c < n)
        for (int j = UciStackRoot + c - n; j < UciStackRoot; ++j)
            copy_position_fields(base + j, base + j + 100);

    // Root-key bookkeeping: keys of states that do not repeat inside the window are cleared,
    // so that the search only ever matches positions that really occurred twice.
    Key rootKey = st->key;
    (st - 1)->listEnd = pos.moveList;
    for (int t = 0; t <= r; ++t) {
        PlyState* s = st - t;
        bool found = false;
        for (int d = 4; t + d <= r; d += 2)
            if ((s - d)->key == s->key) {
                found = true;
                break;
            }
        if (found)
            pos.historyRepeats = 1;
        else
            s->key = 0;
    }
    pos.rootKeyMask = rootKey ^ st->key;
    st->key = rootKey;
}

char* uci_value(char* buf, Value v) {
    // Mate scores count plies, while the output counts moves, negative when being mated. 31997
    // (mate in 3 plies) gives (32001 - 31997) / 2 = 2, and -31996 gives (-32000 + 31996) / 2 = -2.
    if (v >= -VALUE_MATE_LIMIT + 1 && v <= VALUE_MATE_LIMIT - 1)
        std::sprintf(buf, "cp %d", v * 100 / UciPawnValue);
    else
        std::sprintf(buf, "mate %d", v > 0 ? (VALUE_INFINITE - v) / 2 : (-VALUE_MATE - v) / 2);
    return buf;
}

// buf needs three bytes; uci_move relies on the terminator being overwritten by the second square.
char* uci_square(char* buf, Square s) {
    buf[0] = char('a' + file_of(s));
    buf[1] = char('1' + rank_of(s));
    buf[2] = '\0';
    return buf;
}

// buf must hold at least seven bytes, for "(none)" with its terminator.
char* uci_move(char* buf, Move m, int chess960) {
    if (m == MOVE_NONE) {
        std::strcpy(buf, "(none)");
        return buf;
    }
    if (m == MOVE_NULL) {
        std::strcpy(buf, "0000");
        return buf;
    }
    Square from = move_from(m), to = move_to(m);
    // Castling is encoded as the king moving to its rook's square. Standard notation names the
    // king's real target, so e1h1 is printed as e1g1; Chess960 keeps the rook square.
    if (move_kind(m) == MOVE_CASTLING && !chess960)
        to = make_square(to > from ? FILE_G : FILE_C, rank_of(from));
    uci_square(buf, from);
    uci_square(buf + 2, to);
    if (move_kind(m) == MOVE_PROMOTION) {
        buf[4] = " pnbrqk"[((m >> 12) & 3) + 2];
        buf[5] = '\0';
    }
    return buf;
}

// Prints each legal move and compares the text, so whatever it returns is legal in pos and
// castling must be spelled as the position's chess960 setting prints it. MOVE_NONE means no match.
Move uci_to_move(const Position& pos, char* str) {
    // Accepts an upper-case promotion letter, as in "e7e8Q", by lowering it in the caller's
    // buffer.
    if (std::strlen(str) == 5 && str[4] >= 'A' && str[4] <= 'Z')
        str[4] = char(str[4] - 'A' + 'a');
    ExtMove list[MAX_MOVES];
    ExtMove* end = generate_legal(pos, list);
    char text[8];
    for (ExtMove* m = list; m < end; ++m)
        if (!std::strcmp(str, uci_move(text, m->move, pos.chess960)))
            return m->move;
    return MOVE_NONE;
}

// Allocates the position, its state stack and its move buffer together or not at all. On failure
// everything is released and pos is not set, so the caller has to test pos before using it.
OwnedPosition::OwnedPosition(int stackStates, int moveBufferSize) {
    void* mem = std::calloc(1, sizeof(Position));
    // calloc need not meet the alignment of PlyState; the extra bytes let align_up move the base
    // forward without losing a state. stackMemory keeps the original address for free.
    stackMemory = std::calloc(1, stackStates * sizeof(PlyState) + alignof(PlyState) - 1);
    auto* moves = static_cast<ExtMove*>(std::calloc(moveBufferSize, sizeof(ExtMove)));
    if (!mem || !stackMemory || !moves) {
        std::free(mem);
        std::free(stackMemory);
        std::free(moves);
        stackMemory = nullptr;
        return;
    }
    pos = new (mem) Position{};
    pos->stackBase = align_up<PlyState>(stackMemory, alignof(PlyState));
    pos->moveList = moves;
    pos->st = pos->stackBase + UciStackRoot;
    (pos->st - 1)->listEnd = moves;
}

OwnedPosition::~OwnedPosition() {
    if (!pos)
        return;
    std::free(pos->moveList);
    // The object was built by placement new in calloc memory, so it is destroyed explicitly and
    // then freed. moveList is released first because it is read through pos.
    pos->~Position();
    std::free(pos);
    std::free(stackMemory);
}

void engine_start() {
    posDetailsPrinter = print_tablebase_lines;
    psqt_init();
    bitboards_init();
    zob_init();
    bitbases_init();
    endgames_init();
    threads_init();
    options_init();
    if (!search_clear())
        delayedSettings.clear = true;
}

void uci_loop(int argc, char** argv) {
    // The loop's root position with its state stack and move buffer.
    OwnedPosition root(UciStackSize, UciMoveBufferSize);
    Position* pos = root.pos;

    std::size_t capacity = 1024;
    if (argc > 1) {
        std::size_t need = 1;
        for (int i = 1; i < argc; ++i)
            need += std::strlen(argv[i]) + 1;
        if (need >= capacity)
            capacity = need;
    }
    char* line = static_cast<char*>(std::malloc(capacity));
    if (!pos || !line) {
        std::fputs("Failed to allocate the command loop's memory.\n", stderr);
        std::exit(1);
    }
    pos_set(*pos, StartFEN, 0);
    pos->rootKeyMask = pos->st->key;
    line[0] = '\0';
    if (argc > 1)
        for (int i = 1; i < argc; ++i) {
            std::strcat(line, argv[i]);
            std::strcat(line, " ");
        }

    Threads.searching = false;
    Threads.sleeping = false;

    for (;;) {
        if (argc == 1) {
            std::size_t count = read_line(&line, &capacity, stdin);
            if (count == 0) {
                finish_search();
                std::strcpy(line, "quit");
            }
            // A NUL byte inside the line would end it early: the whole line is the command.
            for (std::size_t i = 0; i < count; ++i)
                if (line[i] == '\0')
                    line[i] = ' ';
        }

        // The line end, LF or CR LF, is not part of the command.
        std::size_t len = std::strlen(line);
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        char* cmd = line;
        while (is_blank(*cmd))
            ++cmd;
        char* args = cmd;
        while (*args && !is_blank(*args))
            ++args;
        if (*args) {
            *args++ = '\0';
            while (is_blank(*args))
                ++args;
        }

        if (!std::strcmp(cmd, "quit")) {
            stop_search();
            break;
        } else if (!std::strcmp(cmd, "stop"))
            stop_search();
        else if (!std::strcmp(cmd, "ponderhit"))
            ponderhit();
        else if (!std::strcmp(cmd, "uci")) {
            std::lock_guard<std::mutex> lock(ioMutex);
            std::printf("id name ");
            print_engine_info(true);
            std::printf("\n");
            print_options();
            std::printf("uciok\n");
            std::fflush(stdout);
        } else if (!std::strcmp(cmd, "ucinewgame")) {
            // The running search belongs to the old game; the clear needs it ended.
            end_search();
            process_delayed_settings();
            if (!search_clear())
                delayedSettings.clear = true;
        } else if (!std::strcmp(cmd, "isready")) {
            process_delayed_settings();
            // The lock keeps the line out of the middle of a search's info line.
            std::lock_guard<std::mutex> lock(ioMutex);
            std::printf("readyok\n");
            std::fflush(stdout);
        } else if (!std::strcmp(cmd, "go")) {
            // The running search reads Limits: it ends (and reports) before the new one.
            end_search();
            process_delayed_settings();
            go(*pos, args);
        }
        else if (!std::strcmp(cmd, "position"))
            position(*pos, args);
        else if (!std::strcmp(cmd, "setoption"))
            setoption(args);
        else if (!std::strcmp(cmd, "bench")) {
            // The benchmark resizes the pool and table and searches itself: no search may run.
            end_search();
            benchmark(*pos, args);
        }
        else if (!std::strcmp(cmd, "eval")) {
            // "eval" borrows the main thread's tables.
            end_search();
            process_delayed_settings();
            eval_command(*pos);
        }
        else if (!std::strcmp(cmd, "d"))
            print_pos(*pos);
        else if (!std::strcmp(cmd, "perft")) {
            end_search();
            perft_current(*pos, parse_int32(args));
        } else if (!std::strcmp(cmd, "compiler"))
            print_compiler_info();
        else if (!std::strcmp(cmd, "help") || !std::strcmp(cmd, "--help")
                 || !std::strcmp(cmd, "-h"))
            print_usage();
        else if (!std::strcmp(cmd, "--version")) {
            // On the command line the start-up banner has already been printed.
            if (argc == 1)
                print_engine_info(false);
            std::lock_guard<std::mutex> lock(ioMutex);
            std::printf("marlune %s\n", MARLUNE_VERSION);
            std::fflush(stdout);
        } else {
            std::lock_guard<std::mutex> lock(ioMutex);
            std::printf("Unknown command: %s %s\n", cmd, args);
            std::fflush(stdout);
        }
        if (argc > 1)
            break;
    }

    finish_search();
    std::free(line);
}
