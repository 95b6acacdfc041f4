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
// Prints an "info string" line for each damaged table file found since the last call. The
// caller holds ioMutex (or is the only writer) and no tablebase lock.
void TB_print_reports();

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

// Index layout of one stored side of a sub-table, as the reader derives it from a file's
// piece-order block; programs that write table files use it to place their values.
struct TbLayout {
    int num;          // pieces, kings included
    int hasPawns;
    int kkEnc;        // pawnless: only the kings are unique
    int pawns[2];     // with pawns: pawns of the leading colour and of the other colour
    int enc;          // 0 piece, 1 file (WDL, DTZ with pawns), 2 rank (DTM with pawns)
    std::uint8_t pieces[7];
    std::uint8_t norm[7];
    std::uint32_t factor[7];
    std::uint64_t size;  // positions of the sub-table
};

// Fills lay for table name (for example "KQvKR"), kind 0 WDL, 1 DTM or 2 DTZ, sub-table t and
// stored side (0: low nibbles, 1: high nibbles) from the piece-order block at block; lay->size
// is 0 when the reader would reject the block.
void TB_layout(TbLayout* lay, const char* name, int kind, const std::uint8_t* block, int side,
               int t);
// Tables with pawns: picks the leading pawn among the first pawns[0] squares (moved to p[0])
// and returns the sub-table.
int TB_layout_table(const TbLayout* lay, int* p);
// Index of the squares p, listed in the order of lay->pieces (p is changed).
std::uint64_t TB_layout_index(const TbLayout* lay, int* p);
