// Over the protocol: the engine, given WDL, DTZ and DTM files, must report the exact mate of a
// table's longest wins and losses after "go depth 10", with a principal variation that mates.
#include <cstdio>
#include <memory>
#include <sstream>

#include "dtm_gen.h"
#include "movegen.h"
#include "position.h"
#include "uci.h"

#include "engine_process.h"  // drives the program the build names in MARLUNE_BINARY

namespace {

std::string until(EngineProcess& e, const std::string& prefix, std::vector<std::string>* lines) {
    std::string line;
    while (e.read_line(line, 120.0)) {
        if (lines)
            lines->push_back(line);
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line;
    }
    return "";
}

std::string field_after(const std::string& line, const std::string& key) {
    const auto p = line.find(" " + key + " ");
    return p == std::string::npos ? "" : line.substr(p + key.size() + 2);
}

// Plays pv from fen; the number of plies played, or -1 when a move is illegal. *mate tells
// whether the last position is checkmate.
int play_pv(const std::string& fen, const std::string& pv, bool* mate) {
    std::vector<PlyState> stack(400);
    std::vector<ExtMove> moves(2000);
    auto pos = std::make_unique<Position>();
    pos->stackBase = stack.data();
    pos->moveList = moves.data();
    pos->st = stack.data() + 10;
    pos_set(*pos, fen.c_str(), 0);
    std::istringstream in(pv);
    int plies = 0;
    for (std::string m; in >> m; ++plies) {
        std::vector<char> buf(m.begin(), m.end());
        buf.push_back('\0');
        const Move move = uci_to_move(*pos, buf.data());
        if (move == MOVE_NONE)
            return -1;
        do_move(*pos, move, gives_check(*pos, move));
    }
    *mate = checkers(*pos) && generate_legal(*pos, moves.data()) == moves.data();
    return plies;
}

}  // namespace

int dtm_protocol_check(const std::string& path, const std::vector<const DtmTable*>& tables) {
    EngineProcess e;
    e.send("setoption name VantorPath value " + path);
    std::printf("%s\n", until(e, "info string Found", nullptr).c_str());
    int bad = 0;
    for (const DtmTable* t : tables) {
        // The longest win and the longest loss with either side to move.
        std::size_t pick[4] = {};
        int plies[4] = {-1, -1, -1, -1};
        for (std::size_t idx = 0; idx < t->code.size(); ++idx) {
            const std::uint8_t c = t->code[idx];
            const int k = 2 * (idx >= t->stride()) + (dtm_is_loss(c) ? 1 : 0);
            if ((dtm_is_win(c) || dtm_is_loss(c)) && dtm_plies(c) > plies[k]) {
                plies[k] = dtm_plies(c);
                pick[k] = idx;
            }
        }
        for (int k = 0; k < 4; ++k) {
            if (plies[k] <= 0)
                continue;
            const std::string fen = dtm_fen(*t, pick[k]);
            const int n = k & 1 ? -plies[k] / 2 : (plies[k] + 1) / 2;
            const std::string mate = "mate " + std::to_string(n);
            e.send("ucinewgame");
            e.send("position fen " + fen);
            e.send("d");
            const std::string dtm = until(e, "Tablebases DTM", nullptr);
            e.send("go depth 10");
            std::vector<std::string> lines;
            until(e, "bestmove", &lines);
            std::string info;
            for (const std::string& l : lines)
                if (l.rfind("info depth", 0) == 0)
                    info = l;
            const std::string score = field_after(info, "score");
            bool mated = false;
            const int played = play_pv(fen, field_after(info, "pv"), &mated);
            const bool ok = dtm == "Tablebases DTM: " + mate + " (1)"
                            && score.rfind(mate + " ", 0) == 0 && mated && played == plies[k];
            bad += !ok;
            std::printf("protocol %-7s %-40s %-9s score %-9s pv %3d plies%s  %s\n",
                        t->name.c_str(), fen.c_str(), mate.c_str(),
                        score.substr(0, score.find(' ', 5)).c_str(), played,
                        mated ? " mating" : "", ok ? "ok" : "FAILED");
            std::fflush(stdout);
        }
    }
    e.send("quit");
    return bad;
}
