// Shared test fixtures: one-time table set-up and a position with its own stack and buffer.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bitboard.h"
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

inline std::string shared_data(const std::string& rel) {
    return std::string(MARLUNE_SHARED_DATA) + "/" + rel;
}
