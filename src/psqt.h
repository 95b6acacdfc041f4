// Piece-square tables: material plus placement, packed, from White's point of view.
#pragma once

#include "types.h"

extern Score psqt[16][64];

// Builds psqt, completes PieceValue and fills NonPawnPieceValue. First initialiser at start-up.
void psqt_init();
