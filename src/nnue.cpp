#include "nnue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitboard.h"
#include "misc.h"
#include "ucioption.h"

#if USE_ALTIVEC
#include <altivec.h>
#undef vector
#undef pixel
#undef bool
#endif

// Classical until the settings are first applied: no network is loaded before then.
int useNNUE = EVAL_CLASSICAL;
char* loadedFile;

std::int16_t* ft_biases;
std::int16_t* ft_weights;
alignas(64) std::int32_t hidden1_biases[HiddenSize];
alignas(64) std::int8_t hidden1_weights[L1Inputs * HiddenSize];
alignas(64) std::int32_t hidden2_biases[HiddenSize];
alignas(64) std::int8_t hidden2_weights[HiddenSize * HiddenSize];
std::int32_t output_biases;
alignas(64) std::int8_t output_weights[HiddenSize];

const std::int32_t PieceToIndex[2][16] = {
    {0, 1, 129, 257, 385, 513, 0, 0, 0, 65, 193, 321, 449, 577, 0, 0},
    {0, 65, 193, 321, 449, 577, 0, 0, 0, 1, 129, 257, 385, 513, 0, 0},
};

namespace {

// Base address of the download service named when the network cannot be loaded. The project
// runs no such service yet, so the default is a reserved name that never resolves: no user is
// sent to an address someone else could take over. Builds set MARLUNE_NET_SERVICE.
#ifndef MARLUNE_NET_SERVICE
#define MARLUNE_NET_SERVICE "https://nets.marlune.invalid"
#endif
constexpr const char* NetServiceUrl = MARLUNE_NET_SERVICE;

constexpr int ActivationMax = 127;
constexpr int HiddenShift = 6;
constexpr int OutputDivisor = 16;
constexpr std::size_t Align = 64;

void* ft_biases_raw;
void* ft_weights_raw;

[[noreturn]] void load_failed(const char* path) {
    std::printf("info string ERROR: The network file %s was not loaded successfully.\n", path);
    std::printf("info string ERROR: The default net can be downloaded from:\n");
    std::printf("info string ERROR: %s/api/nn/%s\n", NetServiceUrl,
                option_default_string_value(OptEvalFile));
    std::fflush(stdout);
    std::exit(1);
}

// Sums wrap in two's complement: 16 bits in the transformer, 32 bits in the layers.
inline std::int16_t add16(std::int16_t a, std::int16_t b) { return std::int16_t(a + b); }
inline std::int16_t sub16(std::int16_t a, std::int16_t b) { return std::int16_t(a - b); }
inline std::int32_t add32(std::int32_t a, std::int32_t b) {
    return std::int32_t(std::uint32_t(a) + std::uint32_t(b));
}

const std::int16_t* weight_row(int f) { return ft_weights + std::size_t(f) * FtOutputs; }

// Scalar row update: dst = start - removed rows + added rows.
void apply_scalar(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
                  const IndexList& added) {
    std::memcpy(dst, start, FtOutputs * sizeof(std::int16_t));
    for (int n = 0; n < removed.count; ++n) {
        const std::int16_t* w = weight_row(removed.values[n]);
        for (int k = 0; k < FtOutputs; ++k)
            dst[k] = sub16(dst[k], w[k]);
    }
    for (int n = 0; n < added.count; ++n) {
        const std::int16_t* w = weight_row(added.values[n]);
        for (int k = 0; k < FtOutputs; ++k)
            dst[k] = add16(dst[k], w[k]);
    }
}

#if USE_ALTIVEC
using VecI16 = __vector signed short;
using VecI32 = __vector signed int;
using VecI8 = __vector signed char;
using VecU8 = __vector unsigned char;

constexpr int TileSize = 64;
constexpr int TileVecs = TileSize / 8;

// The same update on tiles of 64 values kept in eight registers. Rows are 16-byte aligned.
void apply_vector(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
                  const IndexList& added) {
    for (int t = 0; t < FtOutputs / TileSize; ++t) {
        const int base = t * TileSize;
        VecI16 acc[TileVecs];
        for (int v = 0; v < TileVecs; ++v)
            acc[v] = vec_ld(0, start + base + 8 * v);
        for (int n = 0; n < removed.count; ++n) {
            const std::int16_t* w = weight_row(removed.values[n]) + base;
            for (int v = 0; v < TileVecs; ++v)
                acc[v] = vec_sub(acc[v], vec_ld(0, w + 8 * v));
        }
        for (int n = 0; n < added.count; ++n) {
            const std::int16_t* w = weight_row(added.values[n]) + base;
            for (int v = 0; v < TileVecs; ++v)
                acc[v] = vec_add(acc[v], vec_ld(0, w + 8 * v));
        }
        for (int v = 0; v < TileVecs; ++v)
            vec_st(acc[v], 0, dst + base + 8 * v);
    }
}
#endif

template <bool Vec>
void apply(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
           const IndexList& added) {
#if USE_ALTIVEC
    if constexpr (Vec) {
        apply_vector(dst, start, removed, added);
        return;
    }
#endif
    apply_scalar(dst, start, removed, added);
}

template <bool Vec>
void update_accumulator(const Position& pos, bool fullOnly) {
    Accumulator& acc = pos.st->accumulator;
    if (acc.computed)
        return;
    const Accumulator& prev = (pos.st - 1)->accumulator;
    if (prev.computed) {
        IndexList removed[2] = {}, added[2] = {};
        bool reset[2];
        append_changed_indices(pos, removed, added, reset);
        for (Color c : {WHITE, BLACK})
            apply<Vec>(acc.accumulation[c], reset[c] ? ft_biases : prev.accumulation[c],
                       removed[c], added[c]);
    } else {
        if (fullOnly)
            return;
        for (Color c : {WHITE, BLACK}) {
            IndexList none = {}, active = {};
            append_active_indices(pos, c, &active);
            apply<Vec>(acc.accumulation[c], ft_biases, none, active);
        }
    }
    acc.computed = 1;
}

inline int clamp_activation(std::int32_t v) { return std::clamp(v, 0, ActivationMax); }

// Input by input over the non-zero activations, adding each one's 32 weights into the sums.
void hidden_scalar(const std::uint8_t* in, int n, const std::int32_t* biases,
                   const std::int8_t* weights, std::uint8_t* out) {
    std::int32_t sums[HiddenSize];
    std::memcpy(sums, biases, sizeof sums);
    for (int i = 0; i < n; ++i) {
        if (!in[i])
            continue;
        const std::int8_t* w = weights + i * HiddenSize;
        for (int j = 0; j < HiddenSize; ++j)
            sums[j] = add32(sums[j], std::int32_t(w[j]) * in[i]);
    }
    for (int j = 0; j < HiddenSize; ++j)
        out[j] = std::uint8_t(clamp_activation(sums[j] >> HiddenShift));
}

int inference_scalar(const Position& pos) {
    const Accumulator& acc = pos.st->accumulator;
    const Color us = side_to_move(pos);
    alignas(64) std::uint8_t input[L1Inputs];
    for (int k = 0; k < FtOutputs; ++k) {
        input[k] = std::uint8_t(clamp_activation(acc.accumulation[us][k]));
        input[FtOutputs + k] = std::uint8_t(clamp_activation(acc.accumulation[us ^ 1][k]));
    }
    std::uint8_t h1[HiddenSize], h2[HiddenSize];
    hidden_scalar(input, L1Inputs, hidden1_biases, hidden1_weights, h1);
    hidden_scalar(h1, HiddenSize, hidden2_biases, hidden2_weights, h2);
    std::int32_t out = output_biases;
    for (int j = 0; j < HiddenSize; ++j)
        out = add32(out, std::int32_t(output_weights[j]) * h2[j]);
    return out / OutputDivisor;
}

#if USE_ALTIVEC
// Sums in eight vectors of four lanes; a signed byte that is not above 0 is skipped, which
// equals the scalar clamp at 0. The results are packed with saturation to signed bytes.
void hidden_vector(const std::int8_t* in, int n, const std::int32_t* biases,
                   const std::int8_t* weights, std::int8_t* out) {
    VecI32 sums[8];
    for (int v = 0; v < 8; ++v)
        sums[v] = vec_ld(0, biases + 4 * v);
    for (int i = 0; i < n; ++i) {
        if (in[i] <= 0)
            continue;
        const VecI16 x = vec_splats(static_cast<signed short>(in[i]));
        const std::int8_t* w = weights + i * HiddenSize;
        for (int half = 0; half < 2; ++half) {
            const VecI8 wb = vec_ld(0, w + 16 * half);
            const VecI16 parts[2] = {vec_unpackh(wb), vec_unpackl(wb)};
            for (int p = 0; p < 2; ++p) {
                const VecI32 even = vec_mule(parts[p], x);
                const VecI32 odd = vec_mulo(parts[p], x);
                VecI32& lo = sums[4 * half + 2 * p];
                VecI32& hi = sums[4 * half + 2 * p + 1];
                lo = vec_add(lo, vec_mergeh(even, odd));
                hi = vec_add(hi, vec_mergel(even, odd));
            }
        }
    }
    const __vector unsigned int shift = vec_splats(static_cast<unsigned int>(HiddenShift));
    for (int v = 0; v < 8; ++v)
        sums[v] = vec_sra(sums[v], shift);
    for (int half = 0; half < 2; ++half) {
        const VecI16 a = vec_packs(sums[4 * half], sums[4 * half + 1]);
        const VecI16 b = vec_packs(sums[4 * half + 2], sums[4 * half + 3]);
        vec_st(vec_packs(a, b), 0, out + 16 * half);
    }
}

int inference_vector(const Position& pos) {
    const Accumulator& acc = pos.st->accumulator;
    const Color us = side_to_move(pos);
    alignas(64) std::int8_t input[L1Inputs];
    const VecI16 top = vec_splats(static_cast<signed short>(ActivationMax));
    const VecI16 zero = vec_splats(static_cast<signed short>(0));
    for (int p = 0; p < 2; ++p) {
        const std::int16_t* row = acc.accumulation[p == 0 ? us : us ^ 1];
        for (int k = 0; k < FtOutputs; k += 16) {
            // Permuted loads: the rows need not be 16-byte aligned.
            const VecI16 a0 = vec_ld(0, row + k), a1 = vec_ld(15, row + k);
            const VecI16 b0 = vec_ld(16, row + k), b1 = vec_ld(31, row + k);
            const VecU8 perm = vec_lvsl(0, row + k);
            VecI16 a = vec_perm(a0, a1, perm);
            VecI16 b = vec_perm(b0, b1, perm);
            a = vec_max(vec_min(a, top), zero);
            b = vec_max(vec_min(b, top), zero);
            vec_st(vec_packs(a, b), 0, input + p * FtOutputs + k);
        }
    }
    alignas(16) std::int8_t h1[HiddenSize], h2[HiddenSize];
    hidden_vector(input, L1Inputs, hidden1_biases, hidden1_weights, h1);
    hidden_vector(h1, HiddenSize, hidden2_biases, hidden2_weights, h2);

    const VecI8 zero8 = vec_splats(static_cast<signed char>(0));
    VecI32 sum = {output_biases, 0, 0, 0};
    for (int half = 0; half < 2; ++half) {
        const VecI8 act = vec_max(vec_ld(0, h2 + 16 * half), zero8);
        const VecI8 w = vec_ld(0, output_weights + 16 * half);
        sum = vec_msum(w, (VecU8)act, sum);
    }
    alignas(16) std::int32_t lanes[4];
    vec_st(sum, 0, lanes);
    std::int32_t out = add32(add32(lanes[0], lanes[1]), add32(lanes[2], lanes[3]));
    return out / OutputDivisor;
}
#endif

}  // namespace

int verify_net(const unsigned char* image, std::size_t size) {
    return size == NetFileSize && read_le32(image) == NetVersion
           && read_le32(image + 4) == NetHash
           && read_le32(image + 8) == NetDescriptionLength
           && read_le32(image + OffFtHash) == FtHash
           && read_le32(image + OffLayerHash) == LayerHash;
}

const unsigned char* read_hidden_weights(std::int8_t* dst, int n, const unsigned char* src) {
    for (int j = 0; j < HiddenSize; ++j)
        for (int i = 0; i < n; ++i)
            dst[i * HiddenSize + j] = std::int8_t(*src++);
    return src;
}

void read_output_weights(std::int8_t* dst, const unsigned char* src) {
    for (int j = 0; j < HiddenSize; ++j)
        dst[j] = std::int8_t(src[j]);
}

int init_weights(const unsigned char* image) {
    std::free(ft_biases_raw);
    std::free(ft_weights_raw);
    ft_biases_raw = std::malloc(FtOutputs * sizeof(std::int16_t) + Align - 1);
    ft_weights_raw = std::malloc(std::size_t(FtInputs) * FtOutputs * sizeof(std::int16_t)
                                 + Align - 1);
    ft_biases = ft_biases_raw ? align_up<std::int16_t>(ft_biases_raw, Align) : nullptr;
    ft_weights = ft_weights_raw ? align_up<std::int16_t>(ft_weights_raw, Align) : nullptr;
    if (!ft_biases || !ft_weights)
        return 0;

    const unsigned char* p = image + OffFtBiases;
    for (int k = 0; k < FtOutputs; ++k, p += 2)
        ft_biases[k] = std::int16_t(read_le16(p));
    p = image + OffFtWeights;
    for (std::size_t k = 0; k < std::size_t(FtInputs) * FtOutputs; ++k, p += 2)
        ft_weights[k] = std::int16_t(read_le16(p));

    p = image + OffH1Biases;
    for (int j = 0; j < HiddenSize; ++j, p += 4)
        hidden1_biases[j] = std::int32_t(read_le32(p));
    p = read_hidden_weights(hidden1_weights, L1Inputs, p);
    for (int j = 0; j < HiddenSize; ++j, p += 4)
        hidden2_biases[j] = std::int32_t(read_le32(p));
    p = read_hidden_weights(hidden2_weights, HiddenSize, p);
    output_biases = std::int32_t(read_le32(p));
    read_output_weights(output_weights, p + 4);
    return 1;
}

bool nnue_load(const char* path) {
    if (loadedFile) {
        if (!std::strcmp(loadedFile, path))
            return true;
        std::free(loadedFile);
        loadedFile = nullptr;
    }
    int fd = open_file(path);
    if (fd < 0)
        return false;
    std::size_t token = 0;
    void* image = map_file(fd, &token);
    std::size_t size = image ? file_size(fd) : 0;
    close_file(fd);
    if (!image)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(image);
    bool ok = verify_net(bytes, size) && init_weights(bytes);
    unmap_file(image, token);
    if (ok) {
        loadedFile = static_cast<char*>(std::malloc(std::strlen(path) + 1));
        if (!loadedFile)
            return false;
        std::strcpy(loadedFile, path);
    }
    return ok;
}

void nnue_init() {
    const char* mode = option_string_value(OptUseNNUE);
    if (!std::strcmp(mode, "classical")) {
        useNNUE = EVAL_CLASSICAL;
        std::free(loadedFile);
        loadedFile = nullptr;
        return;
    }
    useNNUE = !std::strcmp(mode, "pure") ? EVAL_PURE : EVAL_HYBRID;
    const char* path = option_string_value(OptEvalFile);
    if (!nnue_load(path))
        load_failed(path);
}

void append_active_indices(const Position& pos, Color c, IndexList* active) {
    const Square ksq = king_square(pos, c);
    Bitboard bb = pieces(pos) & ~pieces_p(pos, KING);
    while (bb) {
        Square sq = pop_lsb(bb);
        active->values[active->count++] = feature_index(c, ksq, piece_on(pos, sq), sq);
    }
}

void append_changed_indices(const Position& pos, IndexList removed[2], IndexList added[2],
                            bool reset[2]) {
    const DirtyPiece& dp = pos.st->dirtyPiece;
    for (Color c : {WHITE, BLACK}) {
        reset[c] = dp.piece[0] == make_piece(c, KING);
        if (reset[c]) {
            append_active_indices(pos, c, &added[c]);
            continue;
        }
        const Square ksq = king_square(pos, c);
        for (int i = 0; i < dp.count; ++i) {
            Piece pc = Piece(dp.piece[i]);
            if (type_of(pc) == KING)
                continue;
            if (dp.from[i] != NO_SQUARE)
                removed[c].values[removed[c].count++] = feature_index(c, ksq, pc, dp.from[i]);
            if (dp.to[i] != NO_SQUARE)
                added[c].values[added[c].count++] = feature_index(c, ksq, pc, dp.to[i]);
        }
    }
}

void update_eval(const Position& pos) {
#if USE_ALTIVEC
    update_accumulator<true>(pos, true);
#else
    update_accumulator<false>(pos, true);
#endif
}

int nnue_evaluate(const Position& pos) {
#if USE_ALTIVEC
    update_accumulator<true>(pos, false);
    return inference_vector(pos);
#else
    update_accumulator<false>(pos, false);
    return inference_scalar(pos);
#endif
}

int nnue_evaluate_scalar(const Position& pos) {
    update_accumulator<false>(pos, false);
    return inference_scalar(pos);
}
