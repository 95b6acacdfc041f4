#include "nnue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bitboard.h"
#include "misc.h"

#if USE_ALTIVEC
#include <altivec.h>
#undef vector
#undef pixel
#undef bool
#elif defined(__x86_64__) && !defined(MARLUNE_NO_HOST_VECTOR)
#define USE_X86_VECTOR 1
#include <immintrin.h>
#endif

// Classical until the settings are first applied: no network is loaded before then.
int useNNUE = EVAL_CLASSICAL;
char* loadedFile;
NnueOptions nnueOptions;

#if USE_ALTIVEC
NnuePath nnuePath = NnuePath::Altivec;
#elif USE_X86_VECTOR
NnuePath nnuePath = NnuePath::Sse2;
#else
NnuePath nnuePath = NnuePath::Scalar;
#endif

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
// Counts the networks loaded, so that refresh caches filled for an earlier one restart.
std::uint32_t netGeneration;

// Per hidden layer, how many groups of four inputs the AVX2 path sums in 16 bits before
// widening (see hidden_avx2): a byte multiply-add gives at most 2 x 127 x M in magnitude, M the
// layer's largest weight magnitude, so 32767 / (254 M) of them fit. At most two are taken: with
// more, the sums no longer fit in the registers and the loop is no faster.
constexpr int MaxQuadRun = 2;
int quadRun[2] = {1, 1};

int quad_run(const std::int8_t* weights, int n) {
    int m = 0;
    for (int k = 0; k < n; ++k)
        m = std::max(m, std::abs(int(weights[k])));
    return m == 0 ? MaxQuadRun : std::clamp(32767 / (2 * ActivationMax * m), 1, MaxQuadRun);
}

[[noreturn]] void load_failed(const char* path) {
    std::printf("info string ERROR: The network file %s was not loaded successfully.\n", path);
    std::printf("info string ERROR: The default net can be downloaded from:\n");
    std::printf("info string ERROR: %s/api/nn/%s\n", NetServiceUrl,
                nnueOptions.defaultEvalFile);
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

// A row update of one path: dst = start - removed rows + added rows, also stored to copy unless
// that is null. dst, copy and start are whole 64-byte aligned rows (an accumulator row, a
// refresh cache entry's or ft_biases).
using ApplyFn = void (*)(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
                         const IndexList& added, std::int16_t* copy);
// The layers of one path on a computed accumulator, from the side to move's view.
using InferFn = int (*)(const Accumulator& acc, Color us);

bool is_king_move_of(const DirtyPiece& dp, Color c) {
    return dp.count > 0 && dp.piece[0] == make_piece(c, KING);
}

// Feature rows one ply changes for a perspective whose king did not move.
int changed_rows(const DirtyPiece& dp) {
    int rows = 0;
    for (int i = 0; i < dp.count; ++i)
        if (type_of(Piece(dp.piece[i])) != KING)
            rows += (dp.from[i] != NO_SQUARE) + (dp.to[i] != NO_SQUARE);
    return rows;
}

// The nearest state below pos.st with a computed accumulator from which the position was
// reached by moves whose feature changes cost fewer rows than a refresh; null if none. The
// state just below is trusted as the previous position when it is computed; further down a
// state is followed only while it was made by a move of the running search (ply above 0), since
// the states at and below the root hold no usable move records. A null move records no change.
const PlyState* computed_ancestor(const Position& pos) {
    const PlyState* st = pos.st;
    if ((st - 1)->accumulator.computed)
        return st - 1;
    // Measured against a rebuild from the biases even though a refresh from the cache applies
    // fewer rows: bounding the walk by the cached refresh's rows was slower.
    const int refreshRows = popcount(pieces(pos) & ~pieces_p(pos, KING));
    int rows = 0;
    for (; st->ply > 0; --st) {
        rows += changed_rows(st->dirtyPiece);
        if (rows > refreshRows)
            return nullptr;
        if ((st - 1)->accumulator.computed)
            return st - 1;
    }
    return nullptr;
}

// The feature changes from the position of anc to the current one, per perspective, as
// append_changed_indices lists them for one ply; a perspective whose king moved on the way is
// reset and, with listResets, gets all its active features as added.
void append_changes_since(const Position& pos, const PlyState* anc, IndexList removed[2],
                          IndexList added[2], bool reset[2], bool listResets) {
    for (Color c : {WHITE, BLACK}) {
        reset[c] = false;
        for (const PlyState* st = anc + 1; st <= pos.st; ++st)
            reset[c] = reset[c] || is_king_move_of(st->dirtyPiece, c);
        if (reset[c]) {
            if (listResets)
                append_active_indices(pos, c, &added[c]);
            continue;
        }
        const Square ksq = king_square(pos, c);
        for (const PlyState* st = anc + 1; st <= pos.st; ++st) {
            const DirtyPiece& dp = st->dirtyPiece;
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
}

void reset_refresh_cache(RefreshCache& cache) {
    for (auto& side : cache.entries)
        for (RefreshEntry& e : side) {
            std::memcpy(e.accumulation, ft_biases, sizeof e.accumulation);
            std::memset(e.byColor, 0, sizeof e.byColor);
            std::memset(e.byType, 0, sizeof e.byType);
        }
    cache.generation = netGeneration;
}

// Rebuilds perspective c's row into dst: from the position's refresh cache entry for c's king
// square, applying the pieces that differ, and leaves the entry holding the new row; without a
// cache, from the biases.
template <ApplyFn Apply>
void refresh_row(const Position& pos, Color c, std::int16_t* dst) {
    IndexList removed, added;
    removed.count = added.count = 0;
    RefreshCache* cache = pos.refreshCache;
    if (!cache) {
        append_active_indices(pos, c, &added);
        Apply(dst, ft_biases, removed, added, nullptr);
        return;
    }
    if (cache->generation != netGeneration)
        reset_refresh_cache(*cache);
    const Square ksq = king_square(pos, c);
    RefreshEntry& e = cache->entries[c][ksq];
    for (Color pc : {WHITE, BLACK})
        for (PieceType pt = PAWN; pt <= QUEEN; ++pt) {
            const Bitboard now = pieces_c(pos, pc) & pieces_p(pos, pt);
            const Bitboard old = e.byColor[pc] & e.byType[pt];
            const Piece piece = make_piece(pc, pt);
            for (Bitboard b = old & ~now; b;) {
                Square sq = pop_lsb(b);
                removed.values[removed.count++] = feature_index(c, ksq, piece, sq);
            }
            for (Bitboard b = now & ~old; b;) {
                Square sq = pop_lsb(b);
                added.values[added.count++] = feature_index(c, ksq, piece, sq);
            }
        }
    Apply(dst, e.accumulation, removed, added, e.accumulation);
    for (Color pc : {WHITE, BLACK})
        e.byColor[pc] = pieces_c(pos, pc);
    for (PieceType pt = PAWN; pt <= QUEEN; ++pt)
        e.byType[pt] = pieces_p(pos, pt);
}

// The update step: from the nearest computed ancestor when that is cheaper than a refresh,
// else by refreshes; with incrementalOnly, only from a computed previous state. A perspective
// whose king moved since the ancestor is refreshed.
template <ApplyFn Apply>
void update_accumulator(const Position& pos, bool incrementalOnly) {
    Accumulator& acc = pos.st->accumulator;
    if (acc.computed)
        return;
    const PlyState* anc = incrementalOnly
                              ? ((pos.st - 1)->accumulator.computed ? pos.st - 1 : nullptr)
                              : computed_ancestor(pos);
    if (!anc && incrementalOnly)
        return;
    // Only the counts are cleared: the lists are filled from the front.
    IndexList removed[2], added[2];
    bool reset[2] = {true, true};
    for (Color c : {WHITE, BLACK})
        removed[c].count = added[c].count = 0;
    if (anc)
        append_changes_since(pos, anc, removed, added, reset, false);
    for (Color c : {WHITE, BLACK})
        if (reset[c])
            refresh_row<Apply>(pos, c, acc.accumulation[c]);
        else
            Apply(acc.accumulation[c], anc->accumulator.accumulation[c], removed[c], added[c],
                  nullptr);
    acc.computed = 1;
}

template <ApplyFn Apply, InferFn Infer>
int evaluate_with(const Position& pos) {
    update_accumulator<Apply>(pos, false);
    return Infer(pos.st->accumulator, side_to_move(pos));
}

// Scalar path: one perspective at a time over all values.
void apply_scalar(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
                  const IndexList& added, std::int16_t* copy) {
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
    if (copy)
        std::memcpy(copy, dst, FtOutputs * sizeof(std::int16_t));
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

int infer_scalar(const Accumulator& acc, Color us) {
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

#if USE_X86_VECTOR
// The first layer's weights as bytes when the processor has the AVX2 path and every weight fits
// in a byte, else null: the AVX2 update then reads half the memory per row and widens the
// bytes, with the same sums.
std::int8_t* ftWeightsNarrow;
void* ftWeightsNarrowRaw;

void build_narrow_weights() {
    std::free(ftWeightsNarrowRaw);
    ftWeightsNarrowRaw = nullptr;
    ftWeightsNarrow = nullptr;
    if (!nnue_path_supported(NnuePath::Avx2))
        return;
    constexpr std::size_t Count = std::size_t(FtInputs) * FtOutputs;
    for (std::size_t k = 0; k < Count; ++k)
        if (ft_weights[k] != std::int8_t(ft_weights[k]))
            return;
    ftWeightsNarrowRaw = std::malloc(Count + Align - 1);
    if (!ftWeightsNarrowRaw)
        return;
    ftWeightsNarrow = align_up<std::int8_t>(ftWeightsNarrowRaw, Align);
    for (std::size_t k = 0; k < Count; ++k)
        ftWeightsNarrow[k] = std::int8_t(ft_weights[k]);
}

// x86-64 vector paths. Both layers visit only the inputs that are non-zero after clipping,
// found with byte masks; the transformer keeps tiles of a row in registers while it applies
// every listed feature. All sums wrap as in the scalar path, so the order of additions does not
// matter and the products of the byte multiplies below cannot saturate (127 x 128 x 2 fits in
// 16 bits).

// Positions of the set bits of every byte value, and their count: the non-zero inputs are
// listed eight at a time without a branch per input.
struct NonzeroBytes {
    alignas(16) std::uint16_t offsets[256][8];
    alignas(8) std::uint8_t positions[256][8];  // the same, as byte shuffle controls
    std::uint8_t count[256];
};
inline constexpr NonzeroBytes NonzeroTable = [] {
    NonzeroBytes t{};
    for (int m = 0; m < 256; ++m)
        for (int b = 0; b < 8; ++b)
            if (m >> b & 1) {
                t.positions[m][t.count[m]] = std::uint8_t(b);
                t.offsets[m][t.count[m]++] = std::uint16_t(b);
            }
    return t;
}();
static_assert(NonzeroTable.count[0xB1] == 4 && NonzeroTable.offsets[0xB1][3] == 7);

// Appends to nz the indices (base + bit) of the set bits of a byte mask of `bits` inputs; nz
// needs room for 8 entries past the last one.
inline int append_nonzero(std::uint32_t mask, int bits, int base, std::uint16_t* nz, int n) {
    for (int b = 0; b < bits; b += 8) {
        const unsigned m = (mask >> b) & 0xFF;
        const __m128i offsets = _mm_load_si128(
            reinterpret_cast<const __m128i*>(NonzeroTable.offsets[m]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(nz + n),
                         _mm_add_epi16(offsets, _mm_set1_epi16(short(base + b))));
        n += NonzeroTable.count[m];
    }
    return n;
}

inline std::int32_t horizontal_sum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

constexpr int Sse2TileVecs = 8;  // 64 values per tile, 4 tiles per row

void apply_sse2(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
                const IndexList& added, std::int16_t* copy) {
    for (int base = 0; base < FtOutputs; base += 8 * Sse2TileVecs) {
        __m128i acc[Sse2TileVecs];
        const auto* s = reinterpret_cast<const __m128i*>(start + base);
        for (int v = 0; v < Sse2TileVecs; ++v)
            acc[v] = _mm_load_si128(s + v);
        for (int n = 0; n < removed.count; ++n) {
            const auto* w = reinterpret_cast<const __m128i*>(weight_row(removed.values[n]) + base);
            for (int v = 0; v < Sse2TileVecs; ++v)
                acc[v] = _mm_sub_epi16(acc[v], _mm_load_si128(w + v));
        }
        for (int n = 0; n < added.count; ++n) {
            const auto* w = reinterpret_cast<const __m128i*>(weight_row(added.values[n]) + base);
            for (int v = 0; v < Sse2TileVecs; ++v)
                acc[v] = _mm_add_epi16(acc[v], _mm_load_si128(w + v));
        }
        for (std::int16_t* out : {dst, copy})
            if (out)
                for (int v = 0; v < Sse2TileVecs; ++v)
                    _mm_store_si128(reinterpret_cast<__m128i*>(out + base) + v, acc[v]);
    }
}

// Clipped bytes of both rows, side to move first, and the indices of the non-zero ones.
int transform_sse2(const Accumulator& acc, Color us, std::uint8_t* input, std::uint16_t* nz) {
    const __m128i top = _mm_set1_epi16(ActivationMax);
    const __m128i zero = _mm_setzero_si128();
    int n = 0;
    for (int p = 0; p < 2; ++p) {
        const auto* row = reinterpret_cast<const __m128i*>(acc.accumulation[p == 0 ? us : us ^ 1]);
        for (int k = 0; k < FtOutputs / 16; ++k) {
            const __m128i a = _mm_min_epi16(_mm_load_si128(row + 2 * k), top);
            const __m128i b = _mm_min_epi16(_mm_load_si128(row + 2 * k + 1), top);
            const __m128i v = _mm_packus_epi16(a, b);
            const int base = p * FtOutputs + 16 * k;
            _mm_store_si128(reinterpret_cast<__m128i*>(input + base), v);
            n = append_nonzero(std::uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi8(v, zero))), 16,
                               base, nz, n);
        }
    }
    return n;
}

// Adds the weights of two inputs times their values (16-bit lanes x0, x1 in every 32-bit lane
// of x) into the 32 sums: the two inputs' weights are interleaved and widened to 16 bits, so
// that one multiply-add per four outputs covers both inputs.
inline void add_pair_sse2(__m128i* sums, const std::int8_t* w0, const std::int8_t* w1,
                          __m128i x) {
    for (int h = 0; h < 2; ++h) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(w0) + h);
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(w1) + h);
        const __m128i ab[2] = {_mm_unpacklo_epi8(a, b), _mm_unpackhi_epi8(a, b)};
        for (int q = 0; q < 2; ++q) {
            const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(ab[q], ab[q]), 8);
            const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(ab[q], ab[q]), 8);
            __m128i* s = sums + 4 * h + 2 * q;
            s[0] = _mm_add_epi32(s[0], _mm_madd_epi16(lo, x));
            s[1] = _mm_add_epi32(s[1], _mm_madd_epi16(hi, x));
        }
    }
}

// One hidden layer over the listed non-zero inputs, two at a time; outputs clipped bytes.
void hidden_sse2(const std::uint8_t* in, const std::uint16_t* nz, int count,
                 const std::int32_t* biases, const std::int8_t* weights, std::uint8_t* out) {
    __m128i sums[8];
    for (int v = 0; v < 8; ++v)
        sums[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(biases) + v);
    int k = 0;
    for (; k + 1 < count; k += 2) {
        const int i0 = nz[k], i1 = nz[k + 1];
        const __m128i x = _mm_set1_epi32(in[i0] | in[i1] << 16);
        add_pair_sse2(sums, weights + i0 * HiddenSize, weights + i1 * HiddenSize, x);
    }
    if (k < count) {
        const int i0 = nz[k];
        const __m128i x = _mm_set1_epi32(in[i0]);
        add_pair_sse2(sums, weights + i0 * HiddenSize, weights + i0 * HiddenSize, x);
    }
    const __m128i top = _mm_set1_epi8(ActivationMax);
    for (int h = 0; h < 2; ++h) {
        __m128i s[4];
        for (int v = 0; v < 4; ++v)
            s[v] = _mm_srai_epi32(sums[4 * h + v], HiddenShift);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(s[0], s[1]),
                                                _mm_packs_epi32(s[2], s[3]));
        _mm_store_si128(reinterpret_cast<__m128i*>(out) + h, _mm_min_epu8(packed, top));
    }
}

int output_sse2(const std::uint8_t* h2) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = _mm_setzero_si128();
    for (int h = 0; h < 2; ++h) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(h2) + h);
        const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(output_weights) + h);
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero),
                                                _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8)));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero),
                                                _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8)));
    }
    return add32(output_biases, horizontal_sum(sum)) / OutputDivisor;
}

int infer_sse2(const Accumulator& acc, Color us) {
    alignas(64) std::uint8_t input[L1Inputs];
    alignas(64) std::uint8_t h1[HiddenSize], h2[HiddenSize];
    std::uint16_t nz[L1Inputs + 8];
    int count = transform_sse2(acc, us, input, nz);
    hidden_sse2(input, nz, count, hidden1_biases, hidden1_weights, h1);
    const __m128i zero = _mm_setzero_si128();
    count = 0;
    for (int h = 0; h < 2; ++h) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(h1) + h);
        count = append_nonzero(std::uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi8(v, zero))), 16,
                               16 * h, nz, count);
    }
    hidden_sse2(h1, nz, count, hidden2_biases, hidden2_weights, h2);
    return output_sse2(h2);
}

// AVX2: the functions up to the matching pop are compiled for AVX2 and run only when the
// processor has it (nnue_path_supported).
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

constexpr int Avx2TileVecs = 8;  // 128 values per tile, 2 tiles per row

// apply_avx2 on the bytes of ftWeightsNarrow, each load of 16 weights widened to 16 bits.
void apply_avx2_narrow(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
                       const IndexList& added, std::int16_t* copy) {
    const auto row = [](int f, int base) {
        return reinterpret_cast<const __m128i*>(ftWeightsNarrow + std::size_t(f) * FtOutputs
                                                + base);
    };
    for (int base = 0; base < FtOutputs; base += 16 * Avx2TileVecs) {
        __m256i acc[Avx2TileVecs];
        const auto* s = reinterpret_cast<const __m256i*>(start + base);
        for (int v = 0; v < Avx2TileVecs; ++v)
            acc[v] = _mm256_load_si256(s + v);
        for (int n = 0; n < removed.count; ++n) {
            const __m128i* w = row(removed.values[n], base);
            for (int v = 0; v < Avx2TileVecs; ++v)
                acc[v] = _mm256_sub_epi16(acc[v], _mm256_cvtepi8_epi16(_mm_load_si128(w + v)));
        }
        for (int n = 0; n < added.count; ++n) {
            const __m128i* w = row(added.values[n], base);
            for (int v = 0; v < Avx2TileVecs; ++v)
                acc[v] = _mm256_add_epi16(acc[v], _mm256_cvtepi8_epi16(_mm_load_si128(w + v)));
        }
        for (std::int16_t* out : {dst, copy})
            if (out)
                for (int v = 0; v < Avx2TileVecs; ++v)
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out + base) + v, acc[v]);
    }
}

// apply_sse2 on 256-bit registers. The two stay separate functions: a shared template would
// be compiled for one instruction set only.

void apply_avx2(std::int16_t* dst, const std::int16_t* start, const IndexList& removed,
                const IndexList& added, std::int16_t* copy) {
    if (ftWeightsNarrow)
        return apply_avx2_narrow(dst, start, removed, added, copy);
    for (int base = 0; base < FtOutputs; base += 16 * Avx2TileVecs) {
        __m256i acc[Avx2TileVecs];
        const auto* s = reinterpret_cast<const __m256i*>(start + base);
        for (int v = 0; v < Avx2TileVecs; ++v)
            acc[v] = _mm256_load_si256(s + v);
        for (int n = 0; n < removed.count; ++n) {
            const auto* w = reinterpret_cast<const __m256i*>(weight_row(removed.values[n]) + base);
            for (int v = 0; v < Avx2TileVecs; ++v)
                acc[v] = _mm256_sub_epi16(acc[v], _mm256_load_si256(w + v));
        }
        for (int n = 0; n < added.count; ++n) {
            const auto* w = reinterpret_cast<const __m256i*>(weight_row(added.values[n]) + base);
            for (int v = 0; v < Avx2TileVecs; ++v)
                acc[v] = _mm256_add_epi16(acc[v], _mm256_load_si256(w + v));
        }
        for (std::int16_t* out : {dst, copy})
            if (out)
                for (int v = 0; v < Avx2TileVecs; ++v)
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out + base) + v, acc[v]);
    }
}

// The non-zero inputs of a layer in groups of four: the byte offsets of their weight rows and
// their values, padded with value 0 to a whole run of quads.
struct NonzeroList {
    int count;
    std::uint16_t offsets[L1Inputs + 4 * MaxQuadRun];
    alignas(4) std::uint8_t values[L1Inputs + 4 * MaxQuadRun];
};

// Appends the non-zero bytes among the 32 inputs in v (their byte mask; input indices from base)
// at entry n and returns the new count. The bytes are taken from the register, not reloaded
// from memory just stored; the count stays in a register too (kept in the list, it would be
// stored and reloaded around every byte store into the list).
inline int append_nonzero_avx2(__m256i v, std::uint32_t mask, int base, NonzeroList& list,
                               int n) {
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    const __m128i quarters[4] = {lo, _mm_unpackhi_epi64(lo, lo), hi, _mm_unpackhi_epi64(hi, hi)};
    for (int q = 0; q < 4; ++q) {
        const unsigned m = (mask >> 8 * q) & 0xFF;
        const __m128i positions
            = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(NonzeroTable.positions[m]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(list.offsets + n),
                         _mm_slli_epi16(_mm_add_epi16(_mm_cvtepu8_epi16(positions),
                                                      _mm_set1_epi16(short(base + 8 * q))),
                                        5));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(list.values + n),
                         _mm_shuffle_epi8(quarters[q], positions));
        n += __builtin_popcount(m);
    }
    return n;
}

inline std::uint32_t positive_bytes(__m256i v) {
    return std::uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(v, _mm256_setzero_si256())));
}

inline void pad_nonzero(NonzeroList& list) {
    for (int m = 0; m < 4 * MaxQuadRun; ++m) {
        list.offsets[list.count + m] = 0;
        list.values[list.count + m] = 0;
    }
}

// The non-zero clipped inputs of both rows, side to move first.
void transform_avx2(const Accumulator& acc, Color us, NonzeroList& list) {
    const __m256i top = _mm256_set1_epi16(ActivationMax);
    int n = 0;
    for (int p = 0; p < 2; ++p) {
        const auto* row = reinterpret_cast<const __m256i*>(acc.accumulation[p == 0 ? us : us ^ 1]);
        for (int k = 0; k < FtOutputs / 32; ++k) {
            const __m256i a = _mm256_min_epi16(_mm256_load_si256(row + 2 * k), top);
            const __m256i b = _mm256_min_epi16(_mm256_load_si256(row + 2 * k + 1), top);
            // The pack works per 128-bit lane; the permute puts the bytes back in order.
            const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
            n = append_nonzero_avx2(v, positive_bytes(v), p * FtOutputs + 32 * k, list, n);
        }
    }
    list.count = n;
    pad_nonzero(list);
}

// The products of four inputs' weights and their values (bytes x0..x3 of every 32-bit lane of
// x): the weights are interleaved so that each 32-bit lane holds the four inputs' weights of
// one output, then an unsigned-by-signed byte multiply-add gives two sums of two products in
// each 32-bit lane. The interleave works per 128-bit lane, so p[q] holds outputs 4q..4q+3 in
// its low lane and 16+4q..16+4q+3 in its high lane.
inline void quad_products_avx2(__m256i* p, const std::int8_t* weights,
                               const std::uint16_t* offsets, const std::uint8_t* values) {
    const auto row = [&](int m) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(weights + offsets[m]));
    };
    std::int32_t xs;
    std::memcpy(&xs, values, sizeof xs);
    const __m256i x = _mm256_set1_epi32(xs);
    const __m256i a = row(0), b = row(1), c = row(2), d = row(3);
    const __m256i abLo = _mm256_unpacklo_epi8(a, b), abHi = _mm256_unpackhi_epi8(a, b);
    const __m256i cdLo = _mm256_unpacklo_epi8(c, d), cdHi = _mm256_unpackhi_epi8(c, d);
    p[0] = _mm256_maddubs_epi16(x, _mm256_unpacklo_epi16(abLo, cdLo));
    p[1] = _mm256_maddubs_epi16(x, _mm256_unpackhi_epi16(abLo, cdLo));
    p[2] = _mm256_maddubs_epi16(x, _mm256_unpacklo_epi16(abHi, cdHi));
    p[3] = _mm256_maddubs_epi16(x, _mm256_unpackhi_epi16(abHi, cdHi));
}

// One hidden layer over the listed inputs; returns the 32 clipped outputs in order. Run quads
// are summed in 16-bit lanes before a multiply-add by one widens them into the 32-bit sums:
// the caller has checked that the layer's weights keep Run quads' sums within 16 bits (a byte
// multiply-add cannot saturate either: 2 x 127 x 128 < 32768).
template <int Run>
__m256i hidden_avx2(const NonzeroList& list, const std::int32_t* biases,
                    const std::int8_t* weights) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sums[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                       _mm256_setzero_si256()};
    for (int k = 0; k < list.count; k += 4 * Run) {
        __m256i p[4];
        quad_products_avx2(p, weights, list.offsets + k, list.values + k);
        for (int r = 1; r < Run; ++r) {
            __m256i more[4];
            quad_products_avx2(more, weights, list.offsets + k + 4 * r, list.values + k + 4 * r);
            for (int v = 0; v < 4; ++v)
                p[v] = _mm256_add_epi16(p[v], more[v]);
        }
        for (int v = 0; v < 4; ++v)
            sums[v] = _mm256_add_epi32(sums[v], _mm256_madd_epi16(p[v], ones));
    }
    // Back to output order: 0..7, 8..15, 16..23, 24..31.
    const __m256i ordered[4] = {_mm256_permute2x128_si256(sums[0], sums[1], 0x20),
                                _mm256_permute2x128_si256(sums[2], sums[3], 0x20),
                                _mm256_permute2x128_si256(sums[0], sums[1], 0x31),
                                _mm256_permute2x128_si256(sums[2], sums[3], 0x31)};
    __m256i s[4];
    for (int v = 0; v < 4; ++v)
        s[v] = _mm256_srai_epi32(
            _mm256_add_epi32(ordered[v],
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(biases) + v)),
            HiddenShift);
    // Packs work per 128-bit lane: the permute restores the byte order.
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(s[0], s[1]),
                                               _mm256_packs_epi32(s[2], s[3]));
    const __m256i bytes = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6,
                                                                                3, 7));
    return _mm256_min_epu8(bytes, _mm256_set1_epi8(ActivationMax));
}

int output_avx2(__m256i x) {
    const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(output_weights));
    const __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(x, w), _mm256_set1_epi16(1));
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum),
                                       _mm256_extracti128_si256(sum, 1));
    return add32(output_biases, horizontal_sum(half)) / OutputDivisor;
}

__m256i hidden_avx2_run(int run, const NonzeroList& list, const std::int32_t* biases,
                        const std::int8_t* weights) {
    static_assert(MaxQuadRun == 2);
    return run == 2 ? hidden_avx2<2>(list, biases, weights)
                    : hidden_avx2<1>(list, biases, weights);
}

int infer_avx2(const Accumulator& acc, Color us) {
    NonzeroList list;
    transform_avx2(acc, us, list);
    const __m256i h1 = hidden_avx2_run(quadRun[0], list, hidden1_biases, hidden1_weights);
    list.count = append_nonzero_avx2(h1, positive_bytes(h1), 0, list, 0);
    pad_nonzero(list);
    return output_avx2(hidden_avx2_run(quadRun[1], list, hidden2_biases, hidden2_weights));
}

#pragma GCC pop_options
#endif

#if USE_ALTIVEC
using VecI16 = __vector signed short;
using VecI32 = __vector signed int;
using VecU32 = __vector unsigned int;
using VecI8 = __vector signed char;
using VecU8 = __vector unsigned char;

// Tiles of 128 values in sixteen of the unit's 32 registers, two tiles per row.
constexpr int AltivecTileVecs = 16;

// Inlined into both callers, as it was into the one caller before refreshes from the cache.
[[gnu::always_inline]] inline void apply_altivec(std::int16_t* dst, const std::int16_t* start,
                                                 const IndexList& removed, const IndexList& added,
                                                 std::int16_t* copy) {
    for (int base = 0; base < FtOutputs; base += 8 * AltivecTileVecs) {
        VecI16 acc[AltivecTileVecs];
        for (int v = 0; v < AltivecTileVecs; ++v)
            acc[v] = vec_ld(16 * v, start + base);
        for (int n = 0; n < removed.count; ++n) {
            const std::int16_t* w = weight_row(removed.values[n]) + base;
            for (int v = 0; v < AltivecTileVecs; ++v)
                acc[v] = vec_sub(acc[v], vec_ld(16 * v, w));
        }
        for (int n = 0; n < added.count; ++n) {
            const std::int16_t* w = weight_row(added.values[n]) + base;
            for (int v = 0; v < AltivecTileVecs; ++v)
                acc[v] = vec_add(acc[v], vec_ld(16 * v, w));
        }
        for (int v = 0; v < AltivecTileVecs; ++v)
            vec_st(acc[v], 16 * v, dst + base);
        if (copy)
            for (int v = 0; v < AltivecTileVecs; ++v)
                vec_st(acc[v], 16 * v, copy + base);
    }
}

// Adds four consecutive inputs (their values x0..x3 in every word of x) times their weights
// into the sums. The four inputs' 32-byte weight rows are interleaved by two rounds of merges,
// so that each word holds the four inputs' weights of one output, in output order; then one
// mixed-sign multiply-sum per four outputs adds all four products.
inline void add_quad_altivec(VecI32* sums, VecU8 x, const std::int8_t* w) {
    for (int h = 0; h < 2; ++h) {
        const VecI8 a = vec_ld(16 * h, w), b = vec_ld(32 + 16 * h, w);
        const VecI8 c = vec_ld(64 + 16 * h, w), d = vec_ld(96 + 16 * h, w);
        const VecI16 abHi = (VecI16)vec_mergeh(a, b), abLo = (VecI16)vec_mergel(a, b);
        const VecI16 cdHi = (VecI16)vec_mergeh(c, d), cdLo = (VecI16)vec_mergel(c, d);
        VecI32* s = sums + 4 * h;
        s[0] = vec_msum((VecI8)vec_mergeh(abHi, cdHi), x, s[0]);
        s[1] = vec_msum((VecI8)vec_mergel(abHi, cdHi), x, s[1]);
        s[2] = vec_msum((VecI8)vec_mergeh(abLo, cdLo), x, s[2]);
        s[3] = vec_msum((VecI8)vec_mergel(abLo, cdLo), x, s[3]);
    }
}

// One hidden layer on clipped input bytes (n a multiple of 16, 16-byte aligned): blocks of 16
// zero inputs and groups of four zero inputs are skipped, every other group of four is added
// at once. Outputs clipped bytes.
void hidden_altivec(const std::uint8_t* in, int n, const std::int32_t* biases,
                    const std::int8_t* weights, std::uint8_t* out) {
    const VecU8 zero = vec_splats(static_cast<unsigned char>(0));
    // Byte controls that repeat word q of a block in every word.
    const VecU8 splat[4] = {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
                            {4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7},
                            {8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11},
                            {12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15}};
    VecI32 sums[8];
    for (int v = 0; v < 8; ++v)
        sums[v] = vec_ld(16 * v, biases);
    for (int i = 0; i < n; i += 16) {
        const VecU8 block = vec_ld(0, in + i);
        if (vec_all_eq(block, zero))
            continue;
        std::uint32_t words[4];
        std::memcpy(words, in + i, sizeof words);
        const std::int8_t* w = weights + i * HiddenSize;
        if (words[0])
            add_quad_altivec(sums, vec_perm(block, block, splat[0]), w);
        if (words[1])
            add_quad_altivec(sums, vec_perm(block, block, splat[1]), w + 4 * HiddenSize);
        if (words[2])
            add_quad_altivec(sums, vec_perm(block, block, splat[2]), w + 8 * HiddenSize);
        if (words[3])
            add_quad_altivec(sums, vec_perm(block, block, splat[3]), w + 12 * HiddenSize);
    }
    const VecU32 shift = vec_splats(static_cast<unsigned int>(HiddenShift));
    const VecU8 top = vec_splats(static_cast<unsigned char>(ActivationMax));
    for (int h = 0; h < 2; ++h) {
        const VecI32* s = sums + 4 * h;
        const VecI16 a = vec_packs(vec_sra(s[0], shift), vec_sra(s[1], shift));
        const VecI16 b = vec_packs(vec_sra(s[2], shift), vec_sra(s[3], shift));
        vec_st(vec_min(vec_packsu(a, b), top), 16 * h, out);
    }
}

int infer_altivec(const Accumulator& acc, Color us) {
    alignas(64) std::uint8_t input[L1Inputs];
    alignas(16) std::uint8_t h1[HiddenSize], h2[HiddenSize];
    // Accumulator rows are 16-byte aligned: plain loads, then an unsigned saturating pack
    // that clips at 0 after the minimum has clipped at 127.
    const VecI16 top = vec_splats(static_cast<signed short>(ActivationMax));
    for (int p = 0; p < 2; ++p) {
        const std::int16_t* row = acc.accumulation[p == 0 ? us : us ^ 1];
        for (int k = 0; k < FtOutputs; k += 16) {
            const VecI16 a = vec_min(vec_ld(0, row + k), top);
            const VecI16 b = vec_min(vec_ld(16, row + k), top);
            vec_st(vec_packsu(a, b), 0, input + p * FtOutputs + k);
        }
    }
    hidden_altivec(input, L1Inputs, hidden1_biases, hidden1_weights, h1);
    hidden_altivec(h1, HiddenSize, hidden2_biases, hidden2_weights, h2);

    VecI32 sum = {output_biases, 0, 0, 0};
    for (int h = 0; h < 2; ++h)
        sum = vec_msum(vec_ld(16 * h, output_weights), vec_ld(16 * h, h2), sum);
    alignas(16) std::int32_t lanes[4];
    vec_st(sum, 0, lanes);
    return add32(add32(lanes[0], lanes[1]), add32(lanes[2], lanes[3])) / OutputDivisor;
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
#if USE_X86_VECTOR
    build_narrow_weights();
#endif
    quadRun[0] = quad_run(hidden1_weights, L1Inputs * HiddenSize);
    quadRun[1] = quad_run(hidden2_weights, HiddenSize * HiddenSize);
    // Never 0, which marks a cache that was never used.
    netGeneration = netGeneration + 1 ? netGeneration + 1 : 1;
    return 1;
}

namespace {

// Directory of the running program (with its trailing slash), or empty when unknown.
std::string program_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string exe(buf, std::size_t(n));
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash + 1);
}

// Places where a relative network path is looked for after the path itself: beside the
// program, in the installed data directory (share/games/ for a program in games/), and in the
// source tree the program was built from.
std::vector<std::string> lookup_candidates(const char* path) {
    std::vector<std::string> out{path};
    if (path[0] == '/' || !path[0])
        return out;
    std::string dir = program_dir();
    if (!dir.empty()) {
        out.push_back(dir + path);
        out.push_back(dir + "../share/marlune/" + path);
        out.push_back(dir + "../share/games/marlune/" + path);
    }
#ifdef MARLUNE_NET_DIR
    out.push_back(std::string(MARLUNE_NET_DIR) + "/" + path);
#endif
    return out;
}

}  // namespace

bool nnue_load(const char* path, bool lookup) {
    nnuePath = nnue_best_path();
    if (loadedFile) {
        if (!std::strcmp(loadedFile, path))
            return true;
        std::free(loadedFile);
        loadedFile = nullptr;
    }
    int fd = -1;
    for (const std::string& candidate : lookup ? lookup_candidates(path)
                                               : std::vector<std::string>{path}) {
        fd = open_file(candidate.c_str());
        if (fd >= 0)
            break;
    }
    if (fd < 0)
        return false;
    // A file of another size is refused before anything is read.
    if (file_size(fd) != NetFileSize) {
        close_file(fd);
        return false;
    }
    std::size_t token = 0;
    void* image = map_file(fd, &token);
    std::size_t size = image ? token : 0;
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
    const char* mode = nnueOptions.useNNUE.load(std::memory_order_relaxed);
    if (!std::strcmp(mode, "classical")) {
        useNNUE = EVAL_CLASSICAL;
        std::free(loadedFile);
        loadedFile = nullptr;
        return;
    }
    useNNUE = !std::strcmp(mode, "pure") ? EVAL_PURE : EVAL_HYBRID;
    const char* path = nnueOptions.evalFile.load(std::memory_order_relaxed);
    if (!nnue_load(path, true))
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
    append_changes_since(pos, pos.st - 1, removed, added, reset, true);
}

bool nnue_path_supported(NnuePath path) {
    switch (path) {
    case NnuePath::Scalar:
        return true;
#if USE_X86_VECTOR
    case NnuePath::Sse2:
        return true;
    case NnuePath::Avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif
#if USE_ALTIVEC
    case NnuePath::Altivec:
        return true;
#endif
    default:
        return false;
    }
}

// The paths are listed from slowest to fastest.
NnuePath nnue_best_path() {
    NnuePath best = NnuePath::Scalar;
    for (NnuePath p : NnuePaths)
        if (nnue_path_supported(p))
            best = p;
    return best;
}

const char* nnue_path_name(NnuePath path) {
    constexpr const char* Names[] = {"scalar", "sse2", "avx2", "altivec"};
    return Names[int(path)];
}

void update_eval(const Position& pos) {
    switch (nnuePath) {
#if USE_X86_VECTOR
    case NnuePath::Sse2:
        return update_accumulator<apply_sse2>(pos, true);
    case NnuePath::Avx2:
        return update_accumulator<apply_avx2>(pos, true);
#endif
#if USE_ALTIVEC
    case NnuePath::Altivec:
        return update_accumulator<apply_altivec>(pos, true);
#endif
    default:
        return update_accumulator<apply_scalar>(pos, true);
    }
}

int nnue_evaluate_path(const Position& pos, NnuePath path) {
    switch (path) {
#if USE_X86_VECTOR
    case NnuePath::Sse2:
        return evaluate_with<apply_sse2, infer_sse2>(pos);
    case NnuePath::Avx2:
        return evaluate_with<apply_avx2, infer_avx2>(pos);
#endif
#if USE_ALTIVEC
    case NnuePath::Altivec:
        return evaluate_with<apply_altivec, infer_altivec>(pos);
#endif
    default:
        return evaluate_with<apply_scalar, infer_scalar>(pos);
    }
}

int nnue_evaluate(const Position& pos) { return nnue_evaluate_path(pos, nnuePath); }

int nnue_evaluate_scalar(const Position& pos) {
    return evaluate_with<apply_scalar, infer_scalar>(pos);
}
