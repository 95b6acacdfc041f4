// Writes a network file with seeded pseudo-random weights: make_test_net <path> [seed].
#include <cstdio>
#include <cstdlib>

#include "net_writer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path> [seed]\n", argv[0]);
        return 2;
    }
    std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    if (!netwriter::write_bytes(argv[1], netwriter::make_net_image(seed))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
