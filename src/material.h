// Material table: game phase, imbalance, endgame functions and scale factors, cached per
// thread by material key.
#pragma once

#include <cstdint>
#include <type_traits>

#include "position.h"
#include "types.h"

struct MaterialEntry {
    Key key;
    std::int32_t phase;           // 0 bare endgame ... PHASE_MIDGAME
    std::int16_t imbalance;       // for white, applied to both halves of the score
    std::uint8_t evalId;          // endgame evaluation replacing the classical one, 0 if none
    std::uint8_t evalStrongSide;
    std::uint8_t scaleId[2];      // scaling function by strong side, 0 if none
    std::uint8_t scaleFactor[2];  // default scale factor by strong side
};
static_assert(std::is_trivially_copyable_v<MaterialEntry>);

// Per-thread table, allocated zero-filled by the thread; indexed by the top key bits.
inline constexpr int MATERIAL_TABLE_SIZE = 8192;
inline constexpr int MATERIAL_INDEX_SHIFT = 51;
static_assert(MATERIAL_TABLE_SIZE == 1 << (64 - MATERIAL_INDEX_SHIFT));

inline constexpr int PHASE_MIDGAME = 128;

void material_entry_fill(const Position& pos, MaterialEntry* e, Key key);

inline MaterialEntry* material_probe(const Position& pos) {
    Key key = pos.st->materialKey;
    MaterialEntry* e = pos.materialTable + (key >> MATERIAL_INDEX_SHIFT);
    if (e->key != key)
        material_entry_fill(pos, e, key);
    return e;
}
