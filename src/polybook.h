#pragma once

#include <cstddef>
#include <cstdint>

#include "position.h"
#include "types.h"

// One book entry as stored in the file: 16 bytes, all fields big-endian.
struct BookEntry {
    Key key;
    std::uint16_t move;
    std::uint16_t weight;
    std::uint32_t learn;
};

inline constexpr std::size_t BookEntrySize = 16;
// The largest book file loaded: 1 GiB, 67 million entries (one per position and move), many
// times what an opening book holds. The whole file is held in memory, so a larger one is refused
// before it is read, and on a 32-bit machine this still leaves room for the hash table.
inline constexpr std::uint64_t BookMaxBytes = std::uint64_t(1) << 30;
inline constexpr int PolyglotRandomCount = 781;

// An opening book and its line state across probes.
struct Book {
    std::uint32_t entryCount;
    const unsigned char* entries;  // the whole file; null when no book is loaded
    std::size_t mapHandle;
    int bookMovesPlayed;
    int firstIndex;  // first entry of the run of the last probed key, -1 if none
    int matchCount;
    int bestIndex;    // highest weight of the run, the first among equals
    int chosenIndex;  // picked by the weighted random draw
    std::int64_t totalWeight;
    Bitboard lastOccupied;
    Bitboard occupied;
    int lastPieceCount;
    int pieceCount;
    int missCount;
    std::uint8_t enabled;
    std::uint8_t inBook;
};

extern Book polybook;
extern Book polybook2;

// The book format's own random numbers: 768 for pieces, 4 castling, 8 en passant files, side.
extern const Key PG[PolyglotRandomCount];

// Loads a book from path, or disables it for null, "" or "<empty>". Reports on stdout.
void pb_init(Book& book, const char* path);
// The book move for the root position in the engine's encoding, or MOVE_NONE.
Move pb_probe(Book& book, Position& pos);
void pb_free();
void pb_set_best_book_move(bool v);
void pb_set_book_depth(int v);

// The key of pos as the book format defines it.
Key pb_key(const Position& pos);
// A book move field in the engine's encoding, or MOVE_NONE unless it is legal in pos.
Move pb_decode(const Position& pos, std::uint16_t raw);
// Entry i of a loaded book; trusts caller: i < entryCount.
BookEntry pb_entry(const Book& book, std::uint32_t i);
// Restarts the shared random draw from seed (reproducible weighted choices).
void pb_seed(std::uint64_t seed);
