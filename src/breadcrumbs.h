// Breadcrumbs: which search thread is busy with which node near the root, so that a second
// thread arriving at the same node can search it differently.
#pragma once

#include <atomic>
#include <cstdint>

#include "misc.h"
#include "types.h"

inline constexpr int BreadcrumbSlots = 1024;             // a slot per value of the low key bits
inline constexpr Key BreadcrumbKeyMask = ~Key(0xFFFF);  // the key bits a claim records

// A slot holds (key AND BreadcrumbKeyMask) | (thread index + 1) of its holder, 0 when free.
struct Breadcrumbs64 {
    std::atomic<std::uint64_t> slots[BreadcrumbSlots];

    // Marks the slot of key as the thread's and returns its number. When it is taken, returns
    // -1 and sets otherThread to whether another thread holds it with the same key bits.
    int claim(Key key, int threadIndex, bool& otherThread) {
        const int i = int(key & (BreadcrumbSlots - 1));
        const std::uint64_t mark = (key & BreadcrumbKeyMask) | std::uint64_t(threadIndex + 1);
        std::uint64_t seen = 0;
        if (slots[i].compare_exchange_strong(seen, mark, std::memory_order_relaxed))
            return i;
        otherThread = seen != mark && (seen & BreadcrumbKeyMask) == (key & BreadcrumbKeyMask);
        return -1;
    }
    // A thread releases its claims in reverse order.
    void release(int slot, int) { slots[slot].store(0, std::memory_order_relaxed); }
    // Only while no thread searches.
    void clear() {
        for (auto& slot : slots)
            slot.store(0, std::memory_order_relaxed);
    }
};

// The same decisions from 32-bit atomics, for targets where a 64-bit compare-and-swap is a
// library call that takes a mutex. A thread first writes the key bits of a claim into a record
// of its own, then claims the slot with a word naming itself, the record and the claim's count.
// A thread that finds the slot taken reads the holder's record, then the slot again: when the
// slot still holds the same word, the record still holds that claim's key bits (a holder
// rewrites a record only after its release of the slot, ordered before the new key bits).
//
//   slot word: bits 0-9 thread index + 1 | 10-14 record | 15-31 claim count
template <int MaxThreads>
struct Breadcrumbs32 {
    static_assert(MaxThreads < 1024);
    // Claims a thread holds at once: a node near the root and the singular search inside it
    // at the same ply, for each ply that claims.
    static constexpr int RecordsPerThread = 32;

    struct Record {
        std::atomic<std::uint32_t> high, low;  // key bits 32-63 and 16-31
    };
    struct Owner {
        Record records[RecordsPerThread];
        int held;              // claims held now; used by the owner only
        std::uint32_t claims;  // claims made; used by the owner only
    };

    std::atomic<std::uint32_t> slots[BreadcrumbSlots];
    Owner owners[MaxThreads];

    int claim(Key key, int threadIndex, bool& otherThread) {
        Owner& me = owners[threadIndex];
        if (me.held == RecordsPerThread)
            return -1;
        const int i = int(key & (BreadcrumbSlots - 1));
        const std::uint32_t self = std::uint32_t(threadIndex + 1);
        const std::uint32_t word = self | std::uint32_t(me.held) << 10 | ++me.claims << 15;
        Record& record = me.records[me.held];
        sync_fence(std::memory_order_release);  // after this thread's earlier releases
        record.high.store(std::uint32_t(key >> 32), SyncRelaxed);
        record.low.store(std::uint32_t(key & BreadcrumbKeyMask), SyncRelaxed);
        for (;;) {
            std::uint32_t seen = 0;
            if (slots[i].compare_exchange_strong(seen, word, SyncAcqRel, SyncAcquire)) {
                ++me.held;
                return i;
            }
            if ((seen & 0x3FF) == self)
                return -1;
            const Record& theirs = owners[(seen & 0x3FF) - 1].records[(seen >> 10) & 31];
            const Key bits =
                Key(theirs.high.load(SyncRelaxed)) << 32 | theirs.low.load(SyncRelaxed);
            sync_fence(std::memory_order_acquire);
            if (slots[i].load(SyncRelaxed) == seen) {
                otherThread = bits == (key & BreadcrumbKeyMask);
                return -1;
            }
            // The holder has moved on: look at the slot afresh.
        }
    }
    void release(int slot, int threadIndex) {
        slots[slot].store(0, std::memory_order_relaxed);
        --owners[threadIndex].held;
    }
    void clear() {
        for (auto& slot : slots)
            slot.store(0, std::memory_order_relaxed);
        for (Owner& owner : owners)
            owner.held = 0;
    }
};
