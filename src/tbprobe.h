// Endgame tablebases: registry of the table files, decompression, indexing and probing.
#pragma once

#include "position.h"
#include "types.h"

struct RootMove;
struct RootMoves;

// Largest piece counts (kings included) of the registered tables, and of those with DTM files.
extern int TB_MaxCardinality;
extern int TB_MaxCardinalityDTM;

// Rebuilds the registry from a ':'-separated list of directories ("" or "<empty>": none).
void TB_init(const char* path);
// Releases everything at program exit.
void TB_free();
// Unloads every loaded table file; the registry stays.
void TB_release();

// Probes. The position has no castling rights and at most TB_MaxCardinality pieces; *success
// is 0 on failure, 1 on success and 2 when the value is reached by a zeroing capture.
int TB_probe_wdl(Position& pos, int* success);
int TB_probe_dtz(Position& pos, int* success);
// Distance to mate as a Value, for a position whose WDL value wdl is not 0.
Value TB_probe_dtm(Position& pos, int wdl, int* success);

// Root ranking: 1 when every root move could be ranked.
int TB_root_probe_dtz(Position& pos, RootMoves& rm);
int TB_root_probe_wdl(Position& pos, RootMoves& rm);
int TB_root_probe_dtm(Position& pos, RootMoves& rm);
// Extends the move's principal variation along mate-optimal moves.
void TB_expand_mate(Position& pos, RootMove& move);

// Table name of the position's material (White first, or Black first with flip); buf holds 16.
void prt_str(const Position& pos, char* buf, int flip);
