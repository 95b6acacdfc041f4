// Transposition table: one process-wide hash table shared by all search threads without locks.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "types.h"

enum : int { BoundNone = 0, BoundUpper = 1, BoundLower = 2, BoundExact = 3 };

// One remembered search result. The fields are read and written by all threads without locks;
// a reader may see fields of two different writes and must treat the entry as a mere hint
// (moves are checked with is_pseudo_legal, values only serve as bounds).
struct TTEntry {
    std::uint16_t keyTag;    // low 16 bits of the position key
    std::uint8_t depthCode;  // depth - DEPTH_STORE_OFFSET; 0 marks an empty entry
    std::uint8_t ageBound;   // bits 3-7 age, bit 2 PV flag, bits 0-1 bound
    std::uint16_t ttMove;
    std::int16_t ttValue;  // stored form, see value_to_tt
    std::int16_t ttEval;
};
static_assert(sizeof(TTEntry) == 10);
static_assert(std::is_trivially_copyable_v<TTEntry>);

inline constexpr int ClusterEntries = 3;

struct TTCluster {
    TTEntry entry[ClusterEntries];
    char padding[2];
};
static_assert(sizeof(TTCluster) == 32);

struct TranspositionTable {
    std::uint32_t clusterCount;
    TTCluster* clusters;  // same address as memory
    void* memory;         // what tt_free releases
    std::uint32_t sizeBytes;
    std::uint8_t age;  // multiple of 8, advanced once per search, wraps
};

extern TranspositionTable TT;

inline constexpr int AgeStep = 8;
inline constexpr int AgeMask = 0xF8;
// Entries of the same position that are this much deeper survive a non-exact save.
inline constexpr int DepthKeepMargin = 4;
// Sample of tt_hashfull: the entries of the first clusters.
inline constexpr int HashfullClusters = 333;
// Slices of tt_clear_slice are multiples of this, so threads never share a huge page.
inline constexpr std::size_t ClearSliceAlign = 2 * 1024 * 1024;

// floor(key * count / 2^64) from 32-bit multiplies only, exact for every key and count.
inline std::uint32_t mul_hi_portable(std::uint64_t key, std::uint32_t count) {
    std::uint64_t hi = key >> 32, lo = key & 0xFFFFFFFFu;
    return std::uint32_t((hi * count + ((lo * count) >> 32)) >> 32);
}

// Cluster index: the high half of the product, so any cluster count works without a modulo.
inline std::uint32_t tt_index(Key key, std::uint32_t count) {
#if defined(__SIZEOF_INT128__)
    return std::uint32_t((static_cast<unsigned __int128>(key) * count) >> 64);
#else
    return mul_hi_portable(key, count);
#endif
}

inline TTCluster* tt_cluster(Key key) { return &TT.clusters[tt_index(key, TT.clusterCount)]; }

// Starts loading a key's cluster into the cache, so that its probe a little later does not wait
// for memory: in a table larger than the cache most probes miss it.
inline void tt_prefetch(Key key) {
#if defined(__GNUC__)
    __builtin_prefetch(tt_cluster(key));
#else
    (void)key;
#endif
}

// Allocates a table of mb megabytes (halving on failure, exiting when even 1 MB fails). Large
// pages are requested where the platform has them. The contents are undefined: the caller
// clears the table (threads_clear_table), so that each pool thread touches its slice first.
void tt_allocate(std::size_t mb, bool largePages);
void tt_free();
// Zeroes slice number index of count slices of the table (one slice per pool thread).
void tt_clear_slice(int index, int count);
// Returns the entry to read (when *found is set) and later overwrite.
TTEntry* tt_probe(Key key, std::uint8_t* found);
// Per mille of the sampled entries written in the current search.
int tt_hashfull();

// The one write rule: a search that found no move keeps the old move of the same position, and a
// shallower non-exact result does not overwrite a deeper one of the same position.
inline void tt_entry_save(TTEntry* e, std::uint16_t tag, Value v, bool pv, int bound, Depth d,
                          Move m, Value ev) {
    assert(bound >= BoundNone && bound <= BoundExact);
    assert(d > DEPTH_STORE_OFFSET && d - DEPTH_STORE_OFFSET < 256);
    assert(v == VALUE_NONE || (v > -VALUE_INFINITE && v < VALUE_INFINITE));
    assert(ev == VALUE_NONE || (ev > -VALUE_INFINITE && ev < VALUE_INFINITE));
    if (m || e->keyTag != tag)
        e->ttMove = std::uint16_t(m);
    if (e->keyTag != tag || d - DEPTH_STORE_OFFSET > e->depthCode - DepthKeepMargin
        || bound == BoundExact) {
        e->keyTag = tag;
        e->depthCode = std::uint8_t(d - DEPTH_STORE_OFFSET);
        e->ttValue = std::int16_t(v);
        e->ttEval = std::int16_t(ev);
        e->ageBound = std::uint8_t(TT.age | (pv << 2) | bound);
    }
}

// Readers of entry fields; searches read entries through these so that the one accepted data
// race of the program stays inside this header.
inline Move tte_move(const TTEntry* e) { return e->ttMove; }
inline Value tte_value(const TTEntry* e) { return e->ttValue; }
inline Value tte_eval(const TTEntry* e) { return e->ttEval; }
inline Depth tte_depth(const TTEntry* e) { return e->depthCode + DEPTH_STORE_OFFSET; }
inline int tte_bound(const TTEntry* e) { return e->ageBound & 3; }
inline bool tte_is_pv(const TTEntry* e) { return (e->ageBound >> 2) & 1; }

// Mate and tablebase scores are stored relative to the node, not to the root.
inline Value value_to_tt(Value v, int ply) {
    return v >= VALUE_TB_LIMIT ? v + ply : v <= -VALUE_TB_LIMIT ? v - ply : v;
}

// Inverse of value_to_tt; a mate that the fifty-move rule may overtake becomes the best
// non-mate win (or loss).
inline Value value_from_tt(Value v, int ply, int rule50) {
    if (v == VALUE_NONE)
        return VALUE_NONE;
    if (v >= VALUE_TB_LIMIT) {
        if (v >= VALUE_MATE_LIMIT && VALUE_MATE - v > 99 - rule50)
            return VALUE_MATE_LIMIT - 1;
        return v - ply;
    }
    if (v <= -VALUE_TB_LIMIT) {
        if (v <= -VALUE_MATE_LIMIT && VALUE_MATE + v > 99 - rule50)
            return -VALUE_MATE_LIMIT + 1;
        return v + ply;
    }
    return v;
}
