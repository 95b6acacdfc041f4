// Shared helpers: banner, line reader, file access, clock, pseudo-random generator, counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <type_traits>

// Serialises multi-line blocks of standard output across threads.
extern std::mutex ioMutex;

// Prints "Marlune <version>" and the author line (UCI reply) or the start-up tail.
void print_engine_info(bool uci);
void print_compiler_info();

// Milliseconds of the time of day.
std::int64_t now_ms();

// Reads one line including its newline into *buf (grown with realloc as needed); returns the
// number of characters stored, 0 at end of input. A line that does not fit in memory is read
// as an empty line.
std::size_t read_line(char** buf, std::size_t* capacity, std::FILE* in);

// p rounded up to the next multiple of align, a power of two.
template <typename T>
inline T* align_up(void* p, std::size_t align) {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<T*>((a + align - 1) & ~std::uintptr_t(align - 1));
}

// xorshift64* generator.
struct Prng {
    std::uint64_t state;
};
inline void prng_init(Prng& rng, std::uint64_t seed) { rng.state = seed; }
inline std::uint64_t prng_rand(Prng& rng) {
    rng.state ^= rng.state >> 12;
    rng.state ^= rng.state << 25;
    rng.state ^= rng.state >> 27;
    return rng.state * 2685821657736338717ULL;
}

// Memory orders of the protocols built on fences (SplitCounter, the 32-bit breadcrumbs). The
// thread sanitizer does not model fences: under it every access is sequentially consistent.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::memory_order SyncRelaxed = std::memory_order_seq_cst;
inline constexpr std::memory_order SyncAcquire = std::memory_order_seq_cst;
inline constexpr std::memory_order SyncRelease = std::memory_order_seq_cst;
inline constexpr std::memory_order SyncAcqRel = std::memory_order_seq_cst;
inline void sync_fence(std::memory_order) {}
#else
inline constexpr std::memory_order SyncRelaxed = std::memory_order_relaxed;
inline constexpr std::memory_order SyncAcquire = std::memory_order_acquire;
inline constexpr std::memory_order SyncRelease = std::memory_order_release;
inline constexpr std::memory_order SyncAcqRel = std::memory_order_acq_rel;
inline void sync_fence(std::memory_order order) { std::atomic_thread_fence(order); }
#endif

// A 64-bit count that one thread (its owner) advances and any thread reads, without a lock and
// without a data race. Where 64-bit atomics are lock-free it is one relaxed atomic.
struct AtomicCounter {
    std::atomic<std::uint64_t> value{0};

    // Owner only: no read-modify-write is needed with a single writer.
    void increment() {
        value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // The owner, or anyone while the owner is idle.
    void store(std::uint64_t v) { value.store(v, std::memory_order_relaxed); }
    std::uint64_t operator=(std::uint64_t v) {
        store(v);
        return v;
    }
    std::uint64_t load() const { return value.load(std::memory_order_relaxed); }
    // The owner's own view: the same here.
    std::uint64_t load_own() const { return load(); }
};

// The same count on targets without lock-free 64-bit atomics (32-bit PowerPC, where they are
// library calls that take a mutex): two halves. An increment is a relaxed load, add and store
// of the low half. A carry into the high half, like a store, makes the sequence number odd while
// the halves change, and a reader takes both halves from one moment by seeing the same even
// number before and after. Low is the type of the low half; tests use a narrow one that carries
// often.
template <typename Low>
struct SplitCounter {
    static constexpr int LowBits = 8 * sizeof(Low);
    std::atomic<Low> low{0};
    std::atomic<std::uint32_t> high{0};
    std::atomic<std::uint32_t> sequence{0};

    void increment() {
        Low l = Low(low.load(std::memory_order_relaxed) + 1);
        if (l)
            low.store(l, std::memory_order_relaxed);
        else
            store((std::uint64_t(high.load(std::memory_order_relaxed)) + 1) << LowBits);
    }
    void store(std::uint64_t v) {
        std::uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, SyncRelaxed);
        // Orders the odd number before this and every later store of the halves.
        sync_fence(std::memory_order_release);
        high.store(std::uint32_t(v >> LowBits), SyncRelaxed);
        low.store(Low(v), SyncRelaxed);
        sequence.store(s + 2, SyncRelease);
    }
    std::uint64_t operator=(std::uint64_t v) {
        store(v);
        return v;
    }
    std::uint64_t load() const {
        for (;;) {
            std::uint32_t s = sequence.load(SyncAcquire);
            std::uint64_t v = halves(SyncRelaxed);
            sync_fence(std::memory_order_acquire);
            if (!(s & 1) && sequence.load(SyncRelaxed) == s)
                return v;
        }
    }
    std::uint64_t load_own() const { return halves(std::memory_order_relaxed); }

private:
    std::uint64_t halves(std::memory_order order) const {
        return std::uint64_t(high.load(order)) << LowBits | low.load(order);
    }
};

// Per-thread node and tablebase-hit counts.
using ThreadCounter = std::conditional_t<std::atomic<std::uint64_t>::is_always_lock_free,
                                         AtomicCounter, SplitCounter<std::uint32_t>>;

// Read-only file access; whole files are held in memory. open_file accepts regular files only
// (-1 for anything else) and never blocks.
int open_file(const char* path);
void close_file(int fd);
// The file's size in bytes (0 when unknown), in 64 bits whatever the address space.
std::uint64_t file_size(int fd);
// Reads the whole file into one heap buffer; *token receives the size. Returns null for an
// empty or unreadable file and for one larger than the address space.
void* map_file(int fd, std::size_t* token);
void unmap_file(void* data, std::size_t token);

// Little- and big-endian decoding, byte by byte, so the same code is right on both byte orders.
inline std::uint16_t read_le16(const unsigned char* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}
inline std::uint32_t read_le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
           | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t read_be16(const unsigned char* p) {
    return std::uint16_t(p[0] << 8 | p[1]);
}
inline std::uint32_t read_be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8
           | std::uint32_t(p[3]);
}
inline std::uint64_t read_be64(const unsigned char* p) {
    return std::uint64_t(read_be32(p)) << 32 | read_be32(p + 4);
}
