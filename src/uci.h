// The UCI command loop, the "position" handler and the protocol's text forms.
#pragma once

#include <cstdint>

#include "position.h"
#include "timeman.h"
#include "types.h"

// State stack of the command loop: the current state sits at index 100 ... 199.
inline constexpr int UciStackSize = 215;
inline constexpr int UciStackRoot = 100;
inline constexpr int UciMoveBufferSize = 1000;

// A position of its own, for the command loop and the benchmark: a zeroed state stack of
// stackStates states with pos->st at UciStackRoot, and a move buffer of moveBufferSize moves.
struct OwnedPosition {
    OwnedPosition(int stackStates, int moveBufferSize);
    ~OwnedPosition();
    OwnedPosition(const OwnedPosition&) = delete;
    OwnedPosition& operator=(const OwnedPosition&) = delete;
    Position* pos = nullptr;  // null, with nothing held, when memory ran out
    void* stackMemory = nullptr;
};

// Internal units of one pawn in the protocol's centipawn scores and in the "Contempt" option.
inline constexpr int UciPawnValue = PawnValueEg;

// Start-up of every program that searches: the piece-square, bitboard, key, bitbase and
// endgame tables, the thread pool and the options, then a cleared search state.
void engine_start();

// Runs commands from standard input, or the command line joined into one command.
void uci_loop(int argc, char** argv);

// "position" handler; args may be modified in place. stackBase has at least 200 states.
void position(Position& pos, char* args);
// "setoption" handler.
void setoption(char* args);

char* uci_value(char* buf, Value v);
char* uci_square(char* buf, Square s);
char* uci_move(char* buf, Move m, int chess960);
// The legal move whose text equals str (a fifth upper-case letter is lowered in place), or 0.
Move uci_to_move(const Position& pos, char* str);
