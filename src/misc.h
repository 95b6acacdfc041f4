// Shared helpers: banner, line reader, file access, clock, pseudo-random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

// Serialises multi-line blocks of standard output across threads.
extern std::mutex ioMutex;

// Prints "Marlune <version>" and the author line (UCI reply) or the start-up tail.
void print_engine_info(bool uci);
void print_compiler_info();

// Milliseconds of the time of day.
std::int64_t now_ms();

// Reads one line including its newline into *buf (grown with realloc as needed); returns the
// number of characters stored, 0 at end of input.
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

// Read-only file access; whole files are held in memory. open_file accepts regular files only
// (-1 for anything else) and never blocks.
int open_file(const char* path);
void close_file(int fd);
std::size_t file_size(int fd);
// Reads the whole file into one heap buffer; *token receives the size. Returns null for an
// empty or unreadable file.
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
