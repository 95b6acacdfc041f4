// Batch builder for the trainer (loaded by tools/net/train_network.py through ctypes): decodes
// training records and computes their network feature indices with the engine's own
// feature_index, so that training sees exactly the features the engine evaluates.
#include "net_features.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
             const std::uint32_t* order, int n, int pair, std::int32_t* stm, std::int32_t* nstm,
             float* score, float* result, float* npm, float* rule50) {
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

        Square ksq[2] = {-1, -1};
        int count = __builtin_popcountll(r.occupied);
        Bitboard b = r.occupied;
        for (int k = 0; k < count; ++k, b &= b - 1) {
            Piece pc = r.pieces[k];
            if (type_of(pc) == KING)
                ksq[color_of(pc)] = __builtin_ctzll(b);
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
            Square sq = __builtin_ctzll(b);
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

// out[b] = sum over the row's features f (index 0 is padding) of W[f] + F[f % FeaturesPerKing].
// F may be null; with quant set, every weight of W is first rounded to the engine's grid (1/127).
void mf_ft_forward(const float* W, const float* F, const std::int32_t* idx, int n, float* out,
                   int quant, int threads) {
    parallel(threads, [&](int t) {
        int lo = int(std::int64_t(n) * t / threads), hi = int(std::int64_t(n) * (t + 1) / threads);
        for (int b = lo; b < hi; ++b) {
            float acc[FtOutputs] = {};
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
            std::copy(acc, acc + FtOutputs, out + std::size_t(b) * FtOutputs);
        }
    });
}

// Adds the gradient of the forward sum: gW[f] += gout[b] (and gF[f % FeaturesPerKing] when gF is given)
// and marks the rows of W that received one. Each thread owns a slice of the columns.
void mf_ft_backward(const float* gout, const std::int32_t* idx, int n, float* gW, float* gF,
                    unsigned char* touched, int threads) {
    for (std::size_t i = 0; i < std::size_t(n) * MaxActive; ++i)
        touched[idx[i]] = 1;
    int slices = std::min(threads, FtOutputs / 16);
    parallel(slices, [&](int t) {
        int c0 = FtOutputs * t / slices, c1 = FtOutputs * (t + 1) / slices;
        for (int b = 0; b < n; ++b) {
            const float* g = gout + std::size_t(b) * FtOutputs;
            for (int k = 0; k < MaxActive; ++k) {
                int f = idx[std::size_t(b) * MaxActive + k];
                if (!f)
                    continue;
                float* dst = gW + std::size_t(f) * FtOutputs;
                for (int j = c0; j < c1; ++j)
                    dst[j] += g[j];
                if (gF) {
                    float* df = gF + std::size_t(f % FeaturesPerKing) * FtOutputs;
                    for (int j = c0; j < c1; ++j)
                        df[j] += g[j];
                }
            }
        }
    });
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
