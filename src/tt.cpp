/*
 * Allocates, clears, probes and samples the shared hash table held in the global TT. tt_allocate
 * leaves the memory undefined, so the slices must be cleared by tt_clear_slice before tt_probe
 * reads an entry. A probe maps the key to one cluster through tt_cluster and hands back either a
 * matching or empty entry or the one to overwrite; tt_entry_save later fills it. The age in TT.age
 * ties probing, replacement and tt_hashfull together.
 */
#include "tt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif


TranspositionTable TT;

namespace {

inline constexpr std::size_t HugePageSize = 2 * 1024 * 1024;

// A block of bytes, 2 MiB aligned with transparent huge pages requested when asked for and
// available; otherwise (or when that fails) an ordinary heap block. Contents are undefined.
void* allocate_table(std::size_t bytes, bool largePages) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (largePages && bytes >= HugePageSize) {
        // aligned_alloc wants a size that is a multiple of the alignment, so 3 MiB becomes 4 MiB
        // here.
        std::size_t rounded = (bytes + HugePageSize - 1) & ~(HugePageSize - 1);
        if (void* mem = std::aligned_alloc(HugePageSize, rounded)) {
            madvise(mem, rounded, MADV_HUGEPAGE);  // a refusal just leaves normal pages
            return mem;
        }
    }
#else
    (void)largePages;
#endif
    return std::malloc(bytes);
}

}  // namespace

void tt_allocate(std::size_t mb, bool largePages) {
    void* mem;
    std::uint64_t bytes;
    for (;;) {
        bytes = (std::uint64_t(mb) << 20) & ~std::uint64_t(31);
        mem = bytes <= SIZE_MAX ? allocate_table(std::size_t(bytes), largePages) : nullptr;
        if (mem)
            break;
        if (mb <= 1) {
            std::fputs("Failed to allocate even the minimum 1MB for transposition table.\n",
                       stderr);
            std::exit(1);
        }
        std::fprintf(stderr,
                     "info string WARNING: Failed to allocate %lluMB for the transposition "
                     "table - retrying with %lluMB.\n",
                     (unsigned long long)mb, (unsigned long long)(mb / 2));
        std::fflush(stderr);
        mb /= 2;
    }
    TT.memory = mem;
    TT.clusters = static_cast<TTCluster*>(mem);
    TT.sizeBytes = std::uint32_t(bytes);
    TT.clusterCount = std::uint32_t(bytes / sizeof(TTCluster));
}

void tt_free() {
    // free accepts blocks from both aligned_alloc and malloc, and null, so a repeated tt_free does
    // nothing.
    std::free(TT.memory);
    TT.memory = nullptr;
    TT.clusters = nullptr;
    TT.clusterCount = 0;
    TT.sizeBytes = 0;
}

void tt_clear_slice(int index, int count) {
    std::size_t n = std::size_t(count);
    std::size_t total = std::size_t(TT.clusterCount) * sizeof(TTCluster);
    // With 16 MiB and 3 threads the even share of 5592406 bytes rounds up to 6 MiB, giving slices
    // of 6, 6 and 4 MiB. Clamping begin and end to total leaves late threads of a small table with
    // nothing to clear.
    std::size_t stride = (total + n - 1) / n;
    stride = (stride + ClearSliceAlign - 1) / ClearSliceAlign * ClearSliceAlign;
    std::size_t begin = std::min(std::size_t(index) * stride, total);
    std::size_t end = std::min(std::size_t(index) * stride + stride, total);
    if (begin < end)
        std::memset(reinterpret_cast<char*>(TT.clusters) + begin, 0, end - begin);
}

TTEntry* tt_probe(Key key, std::uint8_t* found) {
    TTEntry* tte = tt_cluster(key)->entry;
    std::uint16_t tag = std::uint16_t(key);

    for (int i = 0; i < ClusterEntries; ++i)
        if (tte[i].keyTag == tag || !tte[i].depthCode) {
            tte[i].ageBound = std::uint8_t(TT.age | (tte[i].ageBound & 7));
            *found = tte[i].depthCode != 0;
            return &tte[i];
        }

    // Replace the entry worth least: shallow, or not written or hit for many searches. The
    // +7 of the age term absorbs the PV flag and bound bits.
    TTEntry* replace = tte;
    // Each search of age costs an entry 8 points of depth. With TT.age 16 and ageBound 11 (age 8,
    // exact), 263 + 16 - 11 = 268, masked to 8; an entry of the current age gives 0. The mask also
    // handles an age that has wrapped past 248.
    for (int i = 1; i < ClusterEntries; ++i)
        if (replace->depthCode - ((263 + TT.age - replace->ageBound) & AgeMask)
            > tte[i].depthCode - ((263 + TT.age - tte[i].ageBound) & AgeMask))
            replace = &tte[i];
    *found = false;
    return replace;
}

int tt_hashfull() {
    int count = 0;
    int clusters = std::min<int>(HashfullClusters, int(TT.clusterCount));
    for (int i = 0; i < clusters; ++i)
        for (const TTEntry& e : TT.clusters[i].entry)
            count += e.depthCode && (e.ageBound & AgeMask) == TT.age;
    return count * 1000 / (HashfullClusters * ClusterEntries);
}
