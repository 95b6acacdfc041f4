// Evaluations per second of the classical evaluation, with warm material and pawn tables and
// with both tables missing on every call.
// Usage: marlune_evalspeed [--epd FILE] [--games N] [--passes N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitbase.h"
#include "bitboard.h"
#include "endgame.h"
#include "evaluate.h"
#include "material.h"
#include "movegen.h"
#include "pawns.h"
#include "position.h"
#include "psqt.h"
#include "tool_args.h"

namespace {

// One position with its own one-state stack; all share the evaluating thread's tables.
struct Sample {
    // Two entries, with st set to the second, so that st - 1 still lies inside the array.
    std::unique_ptr<PlyState[]> states = std::make_unique<PlyState[]>(2);
    std::unique_ptr<Position> pos = std::make_unique<Position>();
};

// The text before the first ';' of each line is kept; without a ';', find gives npos and substr
// takes the whole line. A file that cannot be opened gives an empty list.
std::vector<std::string> epd_fens(const char* path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(0, line.find(';')));
    return out;
}

// Collects the position after every move, so the start position itself is not added and repeated
// positions stay in. The fixed seed makes the same games come up on each run.
std::vector<std::string> random_game_fens(int games, int plies) {
    std::vector<std::string> out;
    std::vector<PlyState> stack(plies + 8);
    std::vector<ExtMove> moves(MAX_MOVES * (plies + 8));
    auto pos = std::make_unique<Position>();
    std::mt19937 rng(1234);
    char fen[128];
    for (int g = 0; g < games; ++g) {
        pos->stackBase = stack.data();
        pos->moveList = moves.data();
        pos->st = stack.data() + 1;
        pos_set(*pos, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0);
        // The loop takes the start of its move list from the previous state's listEnd, so the
        // root's predecessor needs one before the first ply.
        stack[0].listEnd = moves.data();
        for (int ply = 0; ply < plies; ++ply) {
            ExtMove* begin = (pos->st - 1)->listEnd;
            ExtMove* end = generate_legal(*pos, begin);
            if (end == begin || pos->st->halfmoveClock >= 100)
                break;
            // Must be set before do_move: the next ply's list begins here, behind this one.
            pos->st->listEnd = end;
            Move m = begin[rng() % unsigned(end - begin)].move;
            do_move(*pos, m, gives_check(*pos, m));
            pos_fen(*pos, fen);
            out.push_back(fen);
        }
    }
    return out;
}

// Returns the wall time in seconds. A cold pass clears just the two slots this position maps to,
// inside the timed part, so its rate includes those two stores. The index expressions have to
// match the ones the evaluation uses, or other slots would be cleared.
double run(std::vector<Sample>& samples, int passes, bool cold, long long& checksum) {
    auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p)
        for (Sample& s : samples) {
            Position& pos = *s.pos;
            if (cold) {
                pos.materialTable[pos.st->materialKey >> MATERIAL_INDEX_SHIFT].key = 0;
                pos.pawnTable[pos.st->pawnKey & (PAWN_TABLE_SIZE - 1)].key = 0;
            }
            checksum += evaluate(pos);
        }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count();
}

}  // namespace

int main(int argc, char** argv) {
    ToolArg args[] = {
        {"epd", "positions, one FEN per line", false, MARLUNE_PERFT_SUITE},
        {"games", "seeded random games whose positions are added", false, "20"},
        {"passes", "evaluations of every position per measurement", false, "200"},
    };
    int parsed = parse_tool_args(argc, argv, "[--epd FILE] [--games N] [--passes N]", args, 3);
    if (parsed != ToolArgsOk)
        return parsed == ToolArgsHelp ? 0 : 2;
    const char* epd = args[0].value;
    int games = std::atoi(args[1].value);
    int passes = std::atoi(args[2].value);

    psqt_init();
    bitboards_init();
    zob_init();
    bitbases_init();
    endgames_init();

    std::vector<std::string> fens = epd_fens(epd);
    for (const std::string& f : random_game_fens(games, 120))
        fens.push_back(f);

    std::vector<MaterialEntry> material(MATERIAL_TABLE_SIZE);
    std::vector<PawnEntry> pawns(PAWN_TABLE_SIZE);
    std::vector<Sample> samples(fens.size());
    for (std::size_t i = 0; i < fens.size(); ++i) {
        Position& pos = *samples[i].pos;
        pos.st = &samples[i].states[1];
        // The castling field starts three characters after the first space. A file letter before
        // the field's end means Chess960: with that space at 43, "HAha" has its H at 46 and ends
        // at 50, giving 1. In "KQkq e3" the first such letter is the en passant e at 51, past 50,
        // giving 0.
        int chess960 = fens[i].find_first_of("ABCDEFGHabcdefgh", fens[i].find(' ') + 3)
                       < fens[i].find(' ', fens[i].find(' ') + 3);
        pos_set(pos, fens[i].c_str(), chess960);
        pos.materialTable = material.data();
        pos.pawnTable = pawns.data();
    }

    long long checksum = 0;
    // Positions that share a slot can still displace each other in the warm run.
    run(samples, 1, false, checksum);  // fill the tables
    double warm = run(samples, passes, false, checksum);
    double cold = run(samples, passes, true, checksum);
    // Evaluations of one timed run; the checksum also covers the filling pass, so 401 evaluations
    // of each position at the default 200 passes.
    double n = double(samples.size()) * passes;
    std::printf("positions %zu, evaluations per run %.0f (checksum %lld)\n", samples.size(), n,
                checksum);
    std::printf("warm tables: %.0f evals/s\n", n / warm);
    std::printf("cold tables: %.0f evals/s\n", n / cold);
    return 0;
}
