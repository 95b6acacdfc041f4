// Fixtures of the evaluation tests: table set-up and a position with its own material and
// pawn tables, as a search thread has.
#pragma once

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
    std::vector<std::string> f;
    std::size_t i = 0;
    while (i < fen.size()) {
        std::size_t j = fen.find(' ', i);
        if (j == std::string::npos)
            j = fen.size();
        f.push_back(fen.substr(i, j - i));
        i = j + 1;
    }
    auto swap_case = [](std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return s;
    };
    std::vector<std::string> ranks;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= f[0].size(); ++k)
        if (k == f[0].size() || f[0][k] == '/') {
            ranks.push_back(f[0].substr(start, k - start));
            start = k + 1;
        }
    std::string placement;
    for (auto it = ranks.rbegin(); it != ranks.rend(); ++it)
        placement += (placement.empty() ? "" : "/") + swap_case(*it);
    std::string out = placement + " " + (f[1] == "w" ? "b" : "w");
    out += " " + (f.size() > 2 ? swap_case(f[2]) : std::string("-"));
    std::string ep = f.size() > 3 ? f[3] : "-";
    if (ep != "-")
        ep[1] = ep[1] == '3' ? '6' : '3';
    out += " " + ep;
    for (std::size_t k = 4; k < f.size(); ++k)
        out += " " + f[k];
    return out;
}
