#include "evaluate.h"

// Placeholder until the classical evaluation lands: tapered piece-square score.
Value evaluate(const Position& pos) {
    Score s = pos.st->psqScore;
    int v = (score_mg(s) + score_eg(s)) / 2;
    return pos.sideToMove == WHITE ? v : -v;
}
