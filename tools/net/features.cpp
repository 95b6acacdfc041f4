// Batch builder for the trainer (loaded by tools/net/train_network.py through ctypes): decodes
// training records and computes their network feature indices with the engine's own
// feature_index, so that training sees exactly the features the engine evaluates.
#include "net_features.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bitboard.h"
#include "nnue.h"
#include "position.h"
#include "psqt.h"
#include "training_data.h"
#include "types.h"

namespace {

// A position's state stack for mf_record_of_fen: pos_set starts it RecordStackRoot states in.
constexpr int RecordStackStates = 110;
constexpr int RecordStackRoot = 100;

// Runs body(t) for t in 0..threads-1 on its own thread each.
template <class Body>
void parallel(int threads, Body body) {
    threads = std::max(threads, 1);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(body, t);
    body(0);
    for (auto& th : pool)
        th.join();
}

// Rounds to the nearest multiple of 1/127 (ties to even), as the exporter does; adding and
// subtracting 1.5 * 2^23 rounds any |x| < 2^22 to an integer without a library call.
inline float on_grid(float w) {
    constexpr float big = 12582912.0f;
    float x = w * 127.0f;
    return ((x + big) - big) / 127.0f;
}

}  // namespace

extern "C" {

int mf_max_active() { return MaxActive; }

std::int64_t mf_constant(const char* name) {
    struct Named {
        const char* name;
        std::int64_t value;
    };
    static constexpr Named table[] = {
        {"features_per_king", FeaturesPerKing},
        {"ft_inputs", FtInputs},
        {"ft_outputs", FtOutputs},
        {"hidden", HiddenSize},
        {"max_active", MaxActive},
        {"net_file_size", std::int64_t(NetFileSize)},
        {"net_version", NetVersion},
        {"net_hash", NetHash},
        {"description_length", NetDescriptionLength},
        {"ft_hash", FtHash},
        {"layer_hash", LayerHash},
        {"record_size", std::int64_t(trainingdata::RecordSize)},
    };
    for (const Named& n : table)
        if (!std::strcmp(n.name, name))
            return n.value;
    return -1;
}

void mf_init() {
    psqt_init();
    bitboards_init();
    zob_init();
}

int mf_record_of_fen(const char* fen, unsigned char* out) {
    std::vector<PlyState> stack(RecordStackStates);
    std::vector<ExtMove> moves(MAX_MOVES);
    auto pos = std::make_unique<Position>();
    pos->stackBase = stack.data();
    pos->moveList = moves.data();
    pos->st = stack.data() + RecordStackRoot;
    (pos->st - 1)->listEnd = moves.data();
    pos_set(*pos, fen, 0);
    if (piece_count(*pos, W_KING) != 1 || piece_count(*pos, B_KING) != 1)
        return 0;
    trainingdata::encode(trainingdata::record_of(*pos), out);
    return 1;
}

void* mf_map(const char* path, std::int64_t bytes) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    void* p = ::mmap(nullptr, std::size_t(bytes), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

void mf_unmap(void* p, std::int64_t bytes) { ::munmap(p, std::size_t(bytes)); }

int mf_batch(const unsigned char* const* chunks, const std::int64_t* start, int nChunks,
             const std::uint32_t* order, const std::uint8_t* mirror, int n, int pair,
             std::int32_t* stm, std::int32_t* nstm, float* score, float* result, float* npm,
             float* rule50) {
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        const std::int64_t g = order[i];
        const int c = int(std::upper_bound(start + 1, start + nChunks + 1, g) - (start + 1));
        const std::int64_t local = g - start[c];
        const unsigned char* rec = chunks[c] + std::size_t(local) * trainingdata::RecordSize;
        trainingdata::Record r;
        trainingdata::decode(rec, r);
        std::int32_t* rows[2] = {stm + std::size_t(i) * MaxActive,
                                 nstm + std::size_t(i) * MaxActive};
        for (int k = 0; k < MaxActive; ++k)
            rows[0][k] = rows[1][k] = 0;
        score[i] = r.score;
        result[i] = r.result * 0.5f;
        rule50[i] = r.halfmoveClock;
        npm[i] = 0;
        if (pair && start[c] + local + 1 < start[c + 1]) {
            trainingdata::Record next;
            trainingdata::decode(rec + trainingdata::RecordSize, next);
            if (next.ply == r.ply + 1 && next.sideToMove != r.sideToMove)
                score[i] = 0.5f * (float(r.score) - float(next.score));
        }

        // Mirrored, every square changes file (a <-> h): the position a board reflected left
        // to right gives, of the same value (records hold no castling rights).
        const int flip = mirror && mirror[i] ? 7 : 0;
        Square ksq[2] = {-1, -1};
        int count = __builtin_popcountll(r.occupied);
        Bitboard b = r.occupied;
        for (int k = 0; k < count; ++k, b &= b - 1) {
            Piece pc = r.pieces[k];
            if (type_of(pc) == KING)
                ksq[color_of(pc)] = __builtin_ctzll(b) ^ flip;
        }
        if (ksq[WHITE] < 0 || ksq[BLACK] < 0 || count > 32 || r.sideToMove > 1
            || r.result > 2) {
            ++bad;
            continue;
        }
        Color us = r.sideToMove;
        int active[2] = {0, 0};
        b = r.occupied;
        for (int k = 0; k < count; ++k, b &= b - 1) {
            Piece pc = r.pieces[k];
            PieceType pt = type_of(pc);
            if (pt == KING)
                continue;
            if (pt < PAWN || pt > QUEEN) {
                ++bad;
                break;
            }
            if (pt != PAWN)
                npm[i] += float(PieceValue[MG][pc]);
            Square sq = __builtin_ctzll(b) ^ flip;
            for (int p = 0; p < 2; ++p) {
                Color c = p == 0 ? us : Color(us ^ 1);
                if (active[p] < MaxActive)
                    rows[p][active[p]++] = feature_index(c, ksq[c], pc, sq);
            }
        }
    }
    return bad;
}


// The trainer's feature transformer on the CPU (a sparse sum is far cheaper here than a dense
// lookup with dense gradients). All arrays are float32, rows of FtOutputs values.

namespace {

// out[b * stride] = bias + the sum over the row's features f (index 0 is padding) of
// W[f] + F[f % FeaturesPerKing] (F may be null), and clamped[b * stride] the same clamped to
// [0, 1]. With quant set, every weight of W is first rounded to the engine's grid (1/127).
void ft_sum(const float* W, const float* F, const float* bias, const std::int32_t* idx, int n,
            float* out, float* clamped, int stride, int quant, int threads) {
    parallel(threads, [&](int t) {
        int lo = int(std::int64_t(n) * t / threads), hi = int(std::int64_t(n) * (t + 1) / threads);
        for (int b = lo; b < hi; ++b) {
            float acc[FtOutputs];
            std::copy(bias, bias + FtOutputs, acc);
            for (int k = 0; k < MaxActive; ++k) {
                int f = idx[std::size_t(b) * MaxActive + k];
                if (!f)
                    continue;
                const float* w = W + std::size_t(f) * FtOutputs;
                if (quant)
                    for (int j = 0; j < FtOutputs; ++j)
                        acc[j] += on_grid(w[j]);
                else
                    for (int j = 0; j < FtOutputs; ++j)
                        acc[j] += w[j];
                if (F) {
                    const float* g = F + std::size_t(f % FeaturesPerKing) * FtOutputs;
                    for (int j = 0; j < FtOutputs; ++j)
                        acc[j] += g[j];
                }
            }
            std::copy(acc, acc + FtOutputs, out + std::size_t(b) * stride);
            for (int j = 0; j < FtOutputs; ++j)
                clamped[std::size_t(b) * stride + j] = std::clamp(acc[j], 0.0f, 1.0f);
        }
    });
}

// Adds the gradient of the sum: gW[f] += gout[b * stride] (and gF[f % FeaturesPerKing] when gF
// is given) and marks the rows of W that received one. The samples of every feature are listed
// first (a counting sort), so each row's gradient is summed in registers and written once; a
// thread takes one factor row with its 64 king rows at a time, so no two threads share a row
// and the sums do not depend on the number of threads.
void ft_scatter(const float* gout, int stride, const std::int32_t* idx, int n, float* gW,
                float* gF, unsigned char* touched, int threads) {
    const std::size_t entries = std::size_t(n) * MaxActive;
    std::vector<std::int32_t> first(FtInputs + 2, 0);
    for (std::size_t i = 0; i < entries; ++i)
        ++first[std::size_t(idx[i]) + 2];
    first[2] = 0;  // feature 0 is padding
    for (int f = 2; f <= FtInputs; ++f)
        first[f + 1] += first[f];
    std::vector<std::int32_t> samples(static_cast<std::size_t>(first[FtInputs + 1]));
    // first[f + 1] is the next free slot of feature f while filling, then f's end.
    for (std::size_t i = 0; i < entries; ++i)
        if (idx[i])
            samples[std::size_t(first[std::size_t(idx[i]) + 1]++)] = std::int32_t(i / MaxActive);

    std::atomic<int> next{0};
    parallel(threads, [&](int) {
        alignas(64) float acc[FtOutputs];
        alignas(64) float factor[FtOutputs];
        for (int p; (p = next.fetch_add(1, std::memory_order_relaxed)) < FeaturesPerKing;) {
            bool any = false;
            std::fill(factor, factor + FtOutputs, 0.0f);
            for (int king = 0; king < 64; ++king) {
                const int f = king * FeaturesPerKing + p;
                const int lo = first[f], hi = first[f + 1];
                if (lo == hi)
                    continue;
                any = true;
                touched[f] = 1;
                std::fill(acc, acc + FtOutputs, 0.0f);
                for (int s = lo; s < hi; ++s) {
                    const float* g = gout + std::size_t(samples[std::size_t(s)]) * stride;
                    for (int j = 0; j < FtOutputs; ++j)
                        acc[j] += g[j];
                }
                float* dst = gW + std::size_t(f) * FtOutputs;
                for (int j = 0; j < FtOutputs; ++j) {
                    dst[j] += acc[j];
                    factor[j] += acc[j];
                }
            }
            if (gF && any) {
                float* df = gF + std::size_t(p) * FtOutputs;
                for (int j = 0; j < FtOutputs; ++j)
                    df[j] += factor[j];
            }
        }
    });
}

}  // namespace

// The network's input: x[b] = clamp(bias + sums of the stm features, 0, 1) followed by the same
// for the nstm features (rows of 2 * FtOutputs); acc receives the sums before the clamp.
void mf_ft_input_forward(const float* W, const float* F, const float* bias,
                         const std::int32_t* stm, const std::int32_t* nstm, int n, float* acc,
                         float* x, int quant, int threads) {
    ft_sum(W, F, bias, stm, n, acc, x, 2 * FtOutputs, quant, threads);
    ft_sum(W, F, bias, nstm, n, acc + FtOutputs, x + FtOutputs, 2 * FtOutputs, quant, threads);
}

// Its gradient, with the first hidden layer's input gradient computed here: gx[b] = g1[b] W1
// (g1: rows of `hidden` gradients of the layer's outputs, W1: hidden rows of 2 * FtOutputs
// weights); the clamp passes it where 0 <= acc <= 1 (the masked gradient overwrites acc),
// gbias receives the column sums of both halves and, when gW is given, the feature rows
// receive theirs (see ft_scatter).
void mf_ft_input_backward(const float* g1, const float* W1, int hidden, float* acc,
                          const std::int32_t* stm, const std::int32_t* nstm, int n, float* gbias,
                          float* gW, float* gF, unsigned char* touched, int threads) {
    constexpr int Row = 2 * FtOutputs;
    threads = std::max(threads, 1);
    std::vector<float> partial(std::size_t(threads) * FtOutputs, 0.0f);
    parallel(threads, [&](int t) {
        int lo = int(std::int64_t(n) * t / threads), hi = int(std::int64_t(n) * (t + 1) / threads);
        float* sum = partial.data() + std::size_t(t) * FtOutputs;
        alignas(64) float gx[Row];
        for (int b = lo; b < hi; ++b) {
            std::fill(gx, gx + Row, 0.0f);
            for (int k = 0; k < hidden; ++k) {
                const float gk = g1[std::size_t(b) * hidden + k];
                const float* w = W1 + std::size_t(k) * Row;
                for (int j = 0; j < Row; ++j)
                    gx[j] += gk * w[j];
            }
            float* a = acc + std::size_t(b) * Row;
            for (int j = 0; j < Row; ++j)
                a[j] = a[j] >= 0.0f && a[j] <= 1.0f ? gx[j] : 0.0f;
            for (int j = 0; j < FtOutputs; ++j)
                sum[j] += a[j] + a[FtOutputs + j];
        }
    });
    for (int j = 0; j < FtOutputs; ++j) {
        float s = 0.0f;
        for (int t = 0; t < threads; ++t)
            s += partial[std::size_t(t) * FtOutputs + j];
        gbias[j] = s;
    }
    if (gW) {
        ft_scatter(acc, Row, stm, n, gW, gF, touched, threads);
        ft_scatter(acc + FtOutputs, Row, nstm, n, gW, gF, touched, threads);
    }
}

// Adam on the marked rows only (all rows when touched is null), with the global step count
// for the bias correction; the weights are clamped to +-limit and the used gradients cleared.
void mf_adam_rows(float* W, float* G, float* M, float* V, unsigned char* touched, int rows,
                  float lr, float beta1, float beta2, float eps, int step, float limit,
                  int threads) {
    const float c1 = 1.0f - std::pow(beta1, float(step));
    const float c2 = 1.0f - std::pow(beta2, float(step));
    parallel(threads, [&](int t) {
        for (int r = t; r < rows; r += threads) {
            if (touched && !touched[r])
                continue;
            std::size_t base = std::size_t(r) * FtOutputs;
            for (int j = 0; j < FtOutputs; ++j) {
                float g = G[base + j];
                float m = M[base + j] = beta1 * M[base + j] + (1.0f - beta1) * g;
                float v = V[base + j] = beta2 * V[base + j] + (1.0f - beta2) * g * g;
                float w = W[base + j] - lr * (m / c1) / (std::sqrt(v / c2) + eps);
                W[base + j] = std::clamp(w, -limit, limit);
                G[base + j] = 0.0f;
            }
            if (touched)
                touched[r] = 0;
        }
    });
}

}  // extern "C"
