// Fixtures of the evaluation tests: table set-up and a position with its own material and
// pawn tables, as a search thread has.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "bitbase.h"
#include "endgame.h"
#include "material.h"
#include "pawns.h"
#include "test_util.h"

inline void eval_tables_init() {
    static bool done = [] {
        tables_init();
        bitbases_init();
        endgames_init();
        return true;
    }();
    (void)done;
}

struct EvalPosition : TestPosition {
    std::vector<MaterialEntry> material = std::vector<MaterialEntry>(MATERIAL_TABLE_SIZE);
    std::vector<PawnEntry> pawns = std::vector<PawnEntry>(PAWN_TABLE_SIZE);

    explicit EvalPosition(
        const std::string& fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        int chess960 = 0)
        : TestPosition(fen, chess960) {
        eval_tables_init();
        pos->materialTable = material.data();
        pos->pawnTable = pawns.data();
    }
};

// The colour-flipped mirror: board mirrored vertically, colours, side to move, castling and
// en passant exchanged.
inline std::string mirror_fen(const std::string& fen) {
    auto swap_case = [](std::string t) {
        for (char& c : t)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return t;
    };
    std::istringstream in(fen);
    std::string placement, side, castling = "-", ep = "-", rest;
    in >> placement >> side >> castling >> ep;
    std::getline(in, rest);

    std::vector<std::string> ranks;
    std::istringstream rs(placement);
    for (std::string r; std::getline(rs, r, '/');)
        ranks.push_back(swap_case(r));
    std::ostringstream out;
    for (std::size_t i = ranks.size(); i-- > 0;)
        out << ranks[i] << (i ? "/" : "");
    if (ep != "-")
        ep[1] = ep[1] == '3' ? '6' : '3';
    out << ' ' << (side == "w" ? 'b' : 'w') << ' ' << swap_case(castling) << ' ' << ep << rest;
    return out.str();
}
