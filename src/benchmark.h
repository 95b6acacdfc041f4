// The "bench" command, also serving "perft": positions searched or counted under one limit.
#pragma once

#include "position.h"

// args: [hash MB] [threads] [limit] [default|current|file] [depth|time|nodes|mate|perft]
//       [classical|nnue|pure|mixed]; split in place.
void benchmark(Position& current, char* args);
