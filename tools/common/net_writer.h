// Writes network files of the engine's format with seeded pseudo-random weights, for tests and
// experiments. Every field is written little-endian byte by byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "misc.h"
#include "nnue.h"

namespace netwriter {

inline void put_le(std::vector<unsigned char>& img, std::size_t off, std::uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b)
        img[off + b] = static_cast<unsigned char>(v >> (8 * b));
}

// Uniform in [lo, hi].
inline int uniform(Prng& rng, int lo, int hi) {
    return lo + int(prng_rand(rng) % std::uint64_t(hi - lo + 1));
}

// A complete image. The ranges give accumulator values on both sides of the clipping bounds,
// so the tests see clipped, zero and in-between activations.
inline std::vector<unsigned char> make_net_image(std::uint64_t seed) {
    std::vector<unsigned char> img(NetFileSize);
    Prng rng;
    prng_init(rng, seed ? seed : 1);
    put_le(img, 0, NetVersion, 4);
    put_le(img, 4, NetHash, 4);
    put_le(img, 8, NetDescriptionLength, 4);
    for (std::size_t i = 0; i < NetDescriptionLength; ++i)
        img[OffDescription + i] = static_cast<unsigned char>("generated test network "[i % 23]);
    put_le(img, OffFtHash, FtHash, 4);
    for (int k = 0; k < FtOutputs; ++k)
        put_le(img, OffFtBiases + 2 * k, std::uint32_t(uniform(rng, -40, 100)), 2);
    for (std::size_t k = 0; k < std::size_t(FtInputs) * FtOutputs; ++k)
        put_le(img, OffFtWeights + 2 * k, std::uint32_t(uniform(rng, -40, 40)), 2);
    put_le(img, OffLayerHash, LayerHash, 4);
    for (int j = 0; j < HiddenSize; ++j)
        put_le(img, OffH1Biases + 4 * j, std::uint32_t(uniform(rng, -20000, 20000)), 4);
    for (int k = 0; k < L1Inputs * HiddenSize; ++k)
        img[OffH1Weights + k] = static_cast<unsigned char>(uniform(rng, -24, 24));
    for (int j = 0; j < HiddenSize; ++j)
        put_le(img, OffH2Biases + 4 * j, std::uint32_t(uniform(rng, -3000, 3000)), 4);
    for (int k = 0; k < HiddenSize * HiddenSize; ++k)
        img[OffH2Weights + k] = static_cast<unsigned char>(uniform(rng, -64, 64));
    put_le(img, OffOutBias, std::uint32_t(uniform(rng, -4000, 4000)), 4);
    for (int j = 0; j < HiddenSize; ++j)
        img[OffOutWeights + j] = static_cast<unsigned char>(uniform(rng, -128, 127));
    return img;
}

inline bool write_bytes(const char* path, const std::vector<unsigned char>& img) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = img.empty() || std::fwrite(img.data(), 1, img.size(), f) == img.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace netwriter
