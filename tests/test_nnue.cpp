#include "nnue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "net_writer.h"
#include "engine_process.h"
#include "eval_fixture.h"
#include "evaluate.h"
#include "movegen.h"
#include "ucioption.h"

namespace {

// Generated networks in a temporary directory, written once and removed at exit.
struct NetFiles {
    std::string dir;
    std::string good;
    std::vector<unsigned char> image;
    std::vector<std::string> written;

    NetFiles() {
        char buf[] = "/tmp/marlune_nnue_XXXXXX";
        dir = mkdtemp(buf) ? buf : "/tmp";
        image = netwriter::make_net_image(20261222);
        good = write("good.nnue", image);
    }
    ~NetFiles() {
        for (auto& p : written)
            std::remove(p.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(netwriter::write_bytes(path.c_str(), bytes));
        written.push_back(path);
        return path;
    }
};

NetFiles& nets() {
    static NetFiles files;
    return files;
}

void load_good() { ASSERT_TRUE(nnue_load(nets().good.c_str())); }

// Reference network straight from the file image: its own decoding, output-major rows.
struct RefNet {
    const unsigned char* img;
    int i16(std::size_t off) const { return std::int16_t(img[off] | img[off + 1] << 8); }
    int i32(std::size_t off) const {
        return std::int32_t(std::uint32_t(img[off]) | std::uint32_t(img[off + 1]) << 8
                            | std::uint32_t(img[off + 2]) << 16 | std::uint32_t(img[off + 3]) << 24);
    }
    int i8(std::size_t off) const { return std::int8_t(img[off]); }

    // Perspective c's row: bias plus the weight rows of every piece but the kings.
    void row(const Position& pos, Color c, std::int16_t* out) const {
        int ksq = king_square(pos, c);
        for (int k = 0; k < FtOutputs; ++k)
            out[k] = std::int16_t(i16(OffFtBiases + 2 * k));
        for (int sq = 0; sq < 64; ++sq) {
            Piece pc = piece_on(pos, sq);
            if (!pc || type_of(pc) == KING)
                continue;
            int own = (pc >> 3) == c ? 0 : 1;
            int orientK = c == WHITE ? ksq : 63 - ksq;
            int orientS = c == WHITE ? sq : 63 - sq;
            int f = 641 * orientK + orientS + 1 + 64 * (2 * (type_of(pc) - 1) + own);
            for (int k = 0; k < FtOutputs; ++k)
                out[k] = std::int16_t(out[k] + i16(OffFtWeights + 2 * (std::size_t(f) * 256 + k)));
        }
    }
    static int clip(int v) { return std::clamp(v, 0, 127); }
    int evaluate(const Position& pos) const {
        std::int16_t rows[2][FtOutputs];
        row(pos, WHITE, rows[0]);
        row(pos, BLACK, rows[1]);
        Color us = side_to_move(pos);
        int in[512], h1[32], h2[32];
        for (int k = 0; k < 256; ++k) {
            in[k] = clip(rows[us][k]);
            in[256 + k] = clip(rows[1 - us][k]);
        }
        for (int j = 0; j < 32; ++j) {
            int s = i32(OffH1Biases + 4 * j);
            for (int i = 0; i < 512; ++i)
                s += i8(OffH1Weights + j * 512 + i) * in[i];
            h1[j] = clip(s >> 6);
        }
        for (int j = 0; j < 32; ++j) {
            int s = i32(OffH2Biases + 4 * j);
            for (int i = 0; i < 32; ++i)
                s += i8(OffH2Weights + j * 32 + i) * h1[i];
            h2[j] = clip(s >> 6);
        }
        int out = i32(OffOutBias);
        for (int j = 0; j < 32; ++j)
            out += i8(OffOutWeights + j) * h2[j];
        return out / 16;
    }
};

RefNet ref() { return RefNet{nets().image.data()}; }

void expect_rows_match(const Position& pos, const char* what) {
    std::int16_t expected[FtOutputs];
    for (Color c : {WHITE, BLACK}) {
        ref().row(pos, c, expected);
        ASSERT_TRUE(std::equal(expected, expected + FtOutputs, pos.st->accumulator.accumulation[c]))
            << what << " perspective " << c;
    }
}

std::string rotate_fen(const std::string& fen) {
    std::string placement = fen.substr(0, fen.find(' '));
    std::string side = fen.substr(fen.find(' ') + 1, 1);
    std::reverse(placement.begin(), placement.end());
    for (char& ch : placement)
        if (std::isalpha(static_cast<unsigned char>(ch)))
            ch = std::isupper(static_cast<unsigned char>(ch)) ? char(std::tolower(ch))
                                                              : char(std::toupper(ch));
    return placement + (side == "w" ? " b" : " w") + " - - 0 1";
}

const char* const SamplePositions[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1",
    "4k3/8/8/8/8/8/8/4K3 w - - 0 1",
};

}  // namespace

TEST(NnueFile, VerifyRejectsWrongSizeAndIdentificationWords) {
    const auto& good = nets().image;
    EXPECT_TRUE(verify_net(good.data(), good.size()));
    EXPECT_FALSE(verify_net(good.data(), good.size() - 1));
    EXPECT_FALSE(verify_net(good.data(), 0));
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(verify_net(longer.data(), longer.size()));
    // One byte of each identification word spoiled in turn.
    for (std::size_t off : {std::size_t(0), std::size_t(7), std::size_t(8), OffFtHash + 3,
                            OffLayerHash}) {
        std::vector<unsigned char> bad = good;
        bad[off] ^= 0x01;
        EXPECT_FALSE(verify_net(bad.data(), bad.size())) << "offset " << off;
    }
    // The description text is not examined.
    std::vector<unsigned char> text = good;
    text[OffDescription + 5] ^= 0xFF;
    EXPECT_TRUE(verify_net(text.data(), text.size()));
}

TEST(NnueFile, LoadDecodesEveryArrayLittleEndianAndTransposes) {
    load_good();
    RefNet r = ref();
    for (int k : {0, 1, 127, 255})
        EXPECT_EQ(ft_biases[k], r.i16(OffFtBiases + 2 * k));
    for (std::size_t k : {std::size_t(0), std::size_t(256 * 641 + 3), std::size_t(41023) * 256 + 255})
        EXPECT_EQ(ft_weights[k], r.i16(OffFtWeights + 2 * k));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ft_weights) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ft_biases) % 64, 0u);
    for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(hidden1_biases[j], r.i32(OffH1Biases + 4 * j));
        EXPECT_EQ(hidden2_biases[j], r.i32(OffH2Biases + 4 * j));
        EXPECT_EQ(output_weights[j], r.i8(OffOutWeights + j));
        for (int i : {0, 5, 300, 511})
            EXPECT_EQ(hidden1_weights[i * 32 + j], r.i8(OffH1Weights + j * 512 + i));
        for (int i : {0, 17, 31})
            EXPECT_EQ(hidden2_weights[i * 32 + j], r.i8(OffH2Weights + j * 32 + i));
    }
    EXPECT_EQ(output_biases, r.i32(OffOutBias));
    EXPECT_STREQ(loadedFile, nets().good.c_str());
}

TEST(NnueFile, BadFilesAreNotLoaded) {
    auto& n = nets();
    std::vector<unsigned char> shortImg(n.image.begin(), n.image.end() - 1);
    std::vector<unsigned char> corrupt = n.image;
    corrupt[OffLayerHash + 1] ^= 0x40;
    const std::string cases[] = {
        n.dir + "/missing.nnue", n.write("short.nnue", shortImg), n.write("corrupt.nnue", corrupt),
        n.write("empty.nnue", {})};
    for (const auto& path : cases) {
        EXPECT_FALSE(nnue_load(path.c_str())) << path;
        EXPECT_EQ(loadedFile, nullptr) << path;
    }
    load_good();
}

// A file of another size is refused by its size alone: nothing of it is read, however large.
TEST(NnueFile, WrongSizesAreRefusedBeforeReading) {
    auto& n = nets();
    const std::string path = n.dir + "/sparse.nnue";
    n.written.push_back(path);
    for (std::uint64_t size : {std::uint64_t(4) << 30, std::uint64_t(NetFileSize) + 1,
                               std::uint64_t(NetFileSize) - 1}) {
        ASSERT_TRUE(write_sparse_file(path, size));
        const long long before = bytes_read_so_far();
        EXPECT_FALSE(nnue_load(path.c_str())) << size;
        const long long after = bytes_read_so_far();
        EXPECT_EQ(loadedFile, nullptr);
        if (before >= 0) {
            EXPECT_LT(after - before, 4096) << size << " bytes: the file was read";
        }
    }
    // The measure itself sees a network being read.
    const long long before = bytes_read_so_far();
    load_good();
    if (before >= 0) {
        EXPECT_GE(bytes_read_so_far() - before, static_cast<long long>(NetFileSize));
    }
}

// nnue_init keeps a loaded path without reading it again, and the classical mode forgets the
// path (not the weights), so that going back to a network mode reads the file anew.
TEST(NnueFile, InitLoadsOncePerPathAndReloadsAfterClassical) {
    // The option handlers build the tablebase index tables, which need the attack tables.
    tables_init();
    if (!optionsMap[OptEvalFile].stringValue)
        options_init();
    auto& n = nets();
    const std::string path = n.write("switch.nnue", n.image);
    const int first = ref().i32(OffH1Biases);
    std::vector<unsigned char> other = n.image;
    other[OffH1Biases] ^= 0x55;
    const int second = std::int32_t(first ^ 0x55);

    option_set_by_name("EvalFile", path.c_str());
    option_set_by_name("Use NNUE", "Pure");
    nnue_init();
    EXPECT_EQ(useNNUE, EVAL_PURE);
    EXPECT_STREQ(loadedFile, path.c_str());
    ASSERT_TRUE(netwriter::write_bytes(path.c_str(), other));
    option_set_by_name("Use NNUE", "Hybrid");
    nnue_init();
    EXPECT_EQ(useNNUE, EVAL_HYBRID);
    EXPECT_EQ(hidden1_biases[0], first) << "same path read again";

    option_set_by_name("Use NNUE", "Classical");
    nnue_init();
    EXPECT_EQ(useNNUE, EVAL_CLASSICAL);
    EXPECT_EQ(loadedFile, nullptr);
    EXPECT_EQ(hidden1_biases[0], first);
    option_set_by_name("Use NNUE", "Hybrid");
    nnue_init();
    EXPECT_EQ(hidden1_biases[0], second) << "not reloaded after the classical mode";

    option_set_by_name("Use NNUE", "Classical");
    nnue_init();
    load_good();
}

TEST(NnueAccumulator, ChangedFeaturesOfCastlingEnPassantAndPromotion) {
    load_good();
    struct Case {
        const char* fen;
        const char* move;
        int removed[2], added[2];
        bool reset[2];
    };
    const Case cases[] = {
        // White castles: white rebuilds; black sees the rook leave h1 and reach f1.
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", {0, 1}, {4, 1}, {true, false}},
        // En passant: the pawn on d5 disappears from d5, not from d6.
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", {2, 2}, {1, 1}, {false, false}},
        // Promotion with capture: pawn out, rook out, queen in.
        {"3r2k1/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7d8q", {2, 2}, {1, 1}, {false, false}},
    };
    for (const auto& c : cases) {
        EvalPosition p(c.fen);
        nnue_evaluate(*p);
        const Move m = p.move(c.move);
        do_move(*p, m, gives_check(*p, m));
        IndexList removed[2] = {}, added[2] = {};
        bool reset[2];
        append_changed_indices(*p, removed, added, reset);
        for (Color s : {WHITE, BLACK}) {
            EXPECT_EQ(reset[s], c.reset[s]) << c.move;
            EXPECT_EQ(removed[s].count, c.removed[s]) << c.move << " side " << s;
            EXPECT_EQ(added[s].count, c.added[s]) << c.move << " side " << s;
        }
        if (std::string(c.move) == "e5d6") {
            int d5 = 35;
            EXPECT_EQ(removed[WHITE].values[1], feature_index(WHITE, king_square(*p, WHITE), B_PAWN, d5));
        }
        update_eval(*p);
        ASSERT_EQ(p->st->accumulator.computed, 1);
        expect_rows_match(*p, c.move);
        EXPECT_EQ(nnue_evaluate(*p), ref().evaluate(*p)) << c.move;
    }
}

// Random games, evaluated at random plies so that some updates are incremental and some
// follow an unevaluated ply; every row must equal a rebuild from scratch, the vector build's
// rows and results must equal the scalar ones, and the score the reference computation.
TEST(NnueAccumulator, IncrementalEqualsRefreshOverRandomGames) {
    load_good();
    Prng rng;
    prng_init(rng, 77);
    int evaluated = 0, incremental = 0;
    for (int game = 0; game < 6 && !HasFailure(); ++game) {
        EvalPosition p;
        (p->st - 1)->accumulator.computed = 0;
        p->st->accumulator.computed = 0;
        int ply = 0;
        play_random_moves(p, rng, 120, [&](Move) {
            ++ply;
            // update_eval does nothing without a computed predecessor.
            update_eval(*p);
            bool prevComputed = (p->st - 1)->accumulator.computed;
            EXPECT_EQ(p->st->accumulator.computed, prevComputed);
            if (prng_rand(rng) % 4 == 0)
                return true;
            incremental += prevComputed;
            int v = nnue_evaluate(*p);
            ++evaluated;
            expect_rows_match(*p, "after nnue_evaluate");
            // A refresh from scratch rebuilds the same accumulator; the vector build's score
            // also matches the scalar inference (in the scalar build they are one function).
            Accumulator saved = p->st->accumulator;
            p->st->accumulator.computed = 0;
            const int scalar = nnue_evaluate_scalar(*p);
#if USE_ALTIVEC
            EXPECT_EQ(scalar, v);
#else
            (void)scalar;
#endif
            EXPECT_TRUE(std::equal(&saved.accumulation[0][0], &saved.accumulation[0][0] + 512,
                                   &p->st->accumulator.accumulation[0][0]));
            if (ply % 5 == 1) {
                EXPECT_EQ(v, ref().evaluate(*p)) << p.fen();
            }
            return !HasFailure();
        });
    }
    EXPECT_GT(evaluated, 300);
    EXPECT_GT(incremental, 150);
}

// The inference paths of this build other than the scalar one. On x86-64 the SSE2 path is
// always built and runnable, so the comparisons below never compare the scalar path with itself.
std::vector<NnuePath> vector_paths() {
    std::vector<NnuePath> out;
    for (NnuePath path : NnuePaths)
        if (path != NnuePath::Scalar && nnue_path_supported(path))
            out.push_back(path);
    return out;
}

TEST(NnuePaths, VectorPathsExistWhereTheBuildHasThem) {
    EXPECT_TRUE(nnue_path_supported(NnuePath::Scalar));
#if USE_ALTIVEC
    EXPECT_TRUE(nnue_path_supported(NnuePath::Altivec));
    EXPECT_FALSE(nnue_path_supported(NnuePath::Sse2));
#elif defined(__x86_64__) && !defined(MARLUNE_NO_HOST_VECTOR)
    EXPECT_TRUE(nnue_path_supported(NnuePath::Sse2));
    EXPECT_EQ(nnue_path_supported(NnuePath::Avx2), bool(__builtin_cpu_supports("avx2")));
    EXPECT_FALSE(nnue_path_supported(NnuePath::Altivec));
#else
    EXPECT_TRUE(vector_paths().empty());
#endif
    load_good();
    EXPECT_EQ(nnuePath, nnue_best_path());
    EXPECT_TRUE(nnue_path_supported(nnuePath));
    EXPECT_STREQ(nnue_path_name(NnuePath::Avx2), "avx2");
}

// A network whose accumulator sums run into and wrap around the int16 limits, with hidden
// weights at -128 and 127, activations at 0 and 127 and hidden-layer biases near the int32
// limits, besides ordinary values, so that every saturating or widening step of a vector
// path is tried at its bounds.
std::vector<unsigned char> extreme_net_image() {
    std::vector<unsigned char> img = netwriter::make_net_image(99);
    Prng rng;
    prng_init(rng, 4242);
    auto put = [&](std::size_t off, std::uint32_t v, int bytes) {
        netwriter::put_le(img, off, v, bytes);
    };
    for (int k = 0; k < FtOutputs; ++k)
        if (k % 4 == 0)
            put(OffFtBiases + 2 * k, std::uint32_t(k % 8 ? 32767 : -32768), 2);
        else if (k % 4 == 1)
            put(OffFtBiases + 2 * k, std::uint32_t(netwriter::uniform(rng, -32768, 32767)), 2);
    for (std::size_t f = 0; f < std::size_t(FtInputs); ++f)
        for (int k = 0; k < FtOutputs; k += 2) {
            // Even columns take large weights (sums wrap), odd ones keep the ordinary values.
            int w = f % 3 == 0 ? 32767 : f % 3 == 1 ? -32768 : netwriter::uniform(rng, -9000, 9000);
            put(OffFtWeights + 2 * (f * FtOutputs + k), std::uint32_t(w), 2);
        }
    const int h1Bias[] = {2147483647, -2147483647 - 1, 2147483000, -2147483000};
    for (int j = 0; j < 8; ++j)
        put(OffH1Biases + 4 * j, std::uint32_t(h1Bias[j % 4]), 4);
    for (int k = 0; k < L1Inputs * HiddenSize; k += 3)
        img[OffH1Weights + k] = (k / 3) % 2 ? 0x80 : 0x7F;
    for (int k = 0; k < HiddenSize * HiddenSize; k += 5)
        img[OffH2Weights + k] = 0x80;
    for (int j = 0; j < HiddenSize; j += 4)
        img[OffOutWeights + j] = 0x80;
    return img;
}

// Random games, every position evaluated on every path: once with the accumulator updated from
// the previous ply (incremental) and once rebuilt; values and rows must equal the scalar ones.
// Returns the smallest and largest accumulator value seen.
std::pair<int, int> compare_paths_over_games(int games, std::uint64_t seed) {
    Prng rng;
    prng_init(rng, seed);
    const std::vector<NnuePath> paths = vector_paths();
    int lo = 0, hi = 0;
    for (int game = 0; game < games && !::testing::Test::HasFailure(); ++game) {
        EvalPosition p;
        play_random_moves(p, rng, 100, [&](Move) {
            // Scalar first, from the previous ply's scalar rows.
            const int expected = nnue_evaluate_scalar(*p);
            const Accumulator scalar = p->st->accumulator;
            for (NnuePath path : paths)
                for (bool rebuilt : {false, true}) {
                    const Accumulator prev = (p->st - 1)->accumulator;
                    p->st->accumulator.computed = 0;
                    if (rebuilt)
                        (p->st - 1)->accumulator.computed = 0;
                    EXPECT_EQ(nnue_evaluate_path(*p, path), expected)
                        << nnue_path_name(path) << (rebuilt ? " rebuilt " : " incremental ")
                        << p.fen();
                    EXPECT_TRUE(std::equal(&scalar.accumulation[0][0],
                                           &scalar.accumulation[0][0] + L1Inputs,
                                           &p->st->accumulator.accumulation[0][0]))
                        << nnue_path_name(path) << " rows " << p.fen();
                    (p->st - 1)->accumulator = prev;
                }
            const std::int16_t* rows = &scalar.accumulation[0][0];
            lo = std::min<int>(lo, *std::min_element(rows, rows + L1Inputs));
            hi = std::max<int>(hi, *std::max_element(rows, rows + L1Inputs));
            return true;
        });
    }
    return {lo, hi};
}

TEST(NnuePaths, VectorPathsEqualScalarOverRandomGames) {
    if (vector_paths().empty())
        GTEST_SKIP() << "this build has only the scalar inference";
    load_good();
    compare_paths_over_games(4, 31);
}

TEST(NnuePaths, VectorPathsEqualScalarAtTheIntegerLimits) {
    if (vector_paths().empty())
        GTEST_SKIP() << "this build has only the scalar inference";
    auto& n = nets();
    const std::string path = n.write("extreme.nnue", extreme_net_image());
    ASSERT_TRUE(nnue_load(path.c_str()));
    auto [lo, hi] = compare_paths_over_games(3, 57);
    EXPECT_LE(lo, -32000);
    EXPECT_GE(hi, 32000);
    load_good();
}

// Hidden weights of magnitude at most m, on inputs most of which are at 127: the first 192
// values of each row are held at 127 by their biases, and their weights keep one sign for 16
// inputs in a row, so that the sums the AVX2 path keeps in 16 bits (as many groups of four
// inputs as the largest weight allows) come as close to the int16 limits as they may. The
// first layer's weights reach -128 and 127, the limits of the byte copy the AVX2 path reads.
std::vector<unsigned char> small_weight_net_image(int m) {
    std::vector<unsigned char> img = netwriter::make_net_image(1000 + m);
    Prng rng;
    prng_init(rng, 77 + m);
    for (int k = 0; k < 192; ++k)
        netwriter::put_le(img, OffFtBiases + 2 * k, 2000, 2);
    for (std::size_t f = 0; f < std::size_t(FtInputs); f += 3)
        for (int k = 192; k < FtOutputs; k += 8)
            netwriter::put_le(img, OffFtWeights + 2 * (f * FtOutputs + k),
                              std::uint32_t(k % 16 ? 127 : -128), 2);
    for (int j = 0; j < HiddenSize; ++j) {
        netwriter::put_le(img, OffH1Biases + 4 * j, std::uint32_t(netwriter::uniform(rng, -500, 500)),
                          4);
        for (int i = 0; i < L1Inputs; ++i) {
            const int w = i % FtOutputs < 192 ? ((i / 16 + j) % 2 ? m : -m)
                                              : netwriter::uniform(rng, -m, m);
            img[OffH1Weights + std::size_t(j) * L1Inputs + i] = static_cast<unsigned char>(w);
        }
        for (int i = 0; i < HiddenSize; ++i)
            img[OffH2Weights + j * HiddenSize + i]
                = static_cast<unsigned char>(netwriter::uniform(rng, -m, m));
    }
    return img;
}

TEST(NnuePaths, VectorPathsEqualScalarWithSmallHiddenWeights) {
    if (vector_paths().empty())
        GTEST_SKIP() << "this build has only the scalar inference";
    // 32767 / (2 x 127 x m) groups of four fit: 3 for 43, 2 for 64, 1 for 65.
    for (int m : {43, 64, 65}) {
        const std::string path
            = nets().write("small" + std::to_string(m) + ".nnue", small_weight_net_image(m));
        ASSERT_TRUE(nnue_load(path.c_str()));
        compare_paths_over_games(1, 91 + m);
    }
    load_good();
}

// In a search every ply above the root was made by a move, so an accumulator is brought up to
// date from the nearest computed one below, across unevaluated plies and null moves; a
// perspective whose king moved on the way is rebuilt. Plies are marked as a search marks
// them; the rows must equal a rebuild on every path.
// With a refresh cache (as every search thread has) the rebuilt perspectives come from the
// cache entry of their king square, which must end up equal to a rebuild from scratch too.
TEST(NnueAccumulator, UpdatesFromTheNearestComputedAncestor) {
    load_good();
    std::vector<NnuePath> paths = vector_paths();
    paths.push_back(NnuePath::Scalar);
    Prng rng;
    prng_init(rng, 5);
    int evaluated = 0, skipped = 0;
    auto cache = std::make_unique<RefreshCache>();
    for (NnuePath path : paths)
        for (int game = 0; game < 8; ++game) {
            EvalPosition p;
            // Half of the games share one cache across paths and games, the others have none.
            p->refreshCache = game % 2 ? cache.get() : nullptr;
            p->st->accumulator.computed = 0;
            nnue_evaluate_path(*p, path);
            for (int ply = 1; ply < 100; ++ply) {
                if (!checkers(*p) && prng_rand(rng) % 8 == 0) {
                    do_null_move(*p);
                    // The next move list goes where the last one ended.
                    (p->st - 1)->listEnd = (p->st - 2)->listEnd;
                } else if (play_random_moves(p, rng, 1, [](Move) { return true; }).empty())
                    break;
                p->st->ply = std::uint8_t(ply);
                // Gaps of up to five unevaluated plies.
                if (prng_rand(rng) % 6 != 0 && ply % 7 != 0) {
                    ++skipped;
                    continue;
                }
                const int v = nnue_evaluate_path(*p, path);
                ++evaluated;
                expect_rows_match(*p, nnue_path_name(path));
                if (ply % 9 == 0) {
                    ASSERT_EQ(v, ref().evaluate(*p)) << nnue_path_name(path) << " " << p.fen();
                }
            }
        }
    EXPECT_GT(evaluated, 200);
    EXPECT_GT(skipped, 400);
}

// A refresh cache filled under one network must not serve another: after loading a different
// file, the rows are rebuilt for the new weights, also at a king square cached before.
TEST(NnueAccumulator, RefreshCacheRestartsForANewNetwork) {
    auto& n = nets();
    const std::string other = n.write("other.nnue", netwriter::make_net_image(4711));
    auto cache = std::make_unique<RefreshCache>();
    for (NnuePath path : {NnuePath::Scalar, nnue_best_path()}) {
        load_good();
        EvalPosition p("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3");
        p->refreshCache = cache.get();
        p->st->accumulator.computed = 0;
        nnue_evaluate_path(*p, path);
        expect_rows_match(*p, "first network");
        ASSERT_TRUE(nnue_load(other.c_str()));
        p->st->accumulator.computed = 0;
        nnue_evaluate_path(*p, path);
        std::vector<unsigned char> image = netwriter::make_net_image(4711);
        std::int16_t expected[FtOutputs];
        for (Color c : {WHITE, BLACK}) {
            RefNet{image.data()}.row(*p, c, expected);
            EXPECT_TRUE(std::equal(expected, expected + FtOutputs,
                                   p->st->accumulator.accumulation[c]))
                << nnue_path_name(path) << " perspective " << c;
        }
    }
    load_good();
}

// The root of a search (ply 0) holds no usable move record: below it a computed accumulator of
// an unrelated position must not be used.
TEST(NnueAccumulator, TheWalkStopsAtTheRoot) {
    load_good();
    for (NnuePath path : {NnuePath::Scalar, nnue_best_path()}) {
        EvalPosition p("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3");
        p->st->accumulator.computed = 0;
        nnue_evaluate_path(*p, path);
        ASSERT_EQ(p->st->accumulator.computed, 1);
        // A new root just above, as a search thread's stack can hold it: another position,
        // with a stale move record that would turn the old rows into nonsense.
        ++p->st;
        pos_set(*p, "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2", 0);
        p->st->ply = 0;
        p->st->accumulator.computed = 0;
        p->st->dirtyPiece = {1, {W_KNIGHT, 0, 0}, {SQ_G1, 0, 0}, {SQ_F3, 0, 0}};
        do_move(*p, p.move("g1f3"), 0);
        p->st->ply = 1;
        nnue_evaluate_path(*p, path);
        expect_rows_match(*p, nnue_path_name(path));
    }
}

TEST(NnueInference, MatchesReferenceAndIsSymmetricUnderRotation) {
    load_good();
    std::vector<int> values;
    for (const char* fen : SamplePositions) {
        EvalPosition p(fen), q(rotate_fen(fen));
        p->st->accumulator.computed = (p->st - 1)->accumulator.computed = 0;
        q->st->accumulator.computed = (q->st - 1)->accumulator.computed = 0;
        int v = nnue_evaluate(*p);
        EXPECT_EQ(v, ref().evaluate(*p)) << fen;
        EXPECT_EQ(nnue_evaluate(*q), v) << fen;
        values.push_back(v);
    }
    // The generated net must not be degenerate, or the checks above prove little.
    std::sort(values.begin(), values.end());
    EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 3);
}

// Golden values of the seeded test network: a change of the inference, of the feature
// indexing or of the scaling of the modes shows here.
TEST(NnueEvaluate, PureAndHybridModes) {
    load_good();
    const int saved = useNNUE;
    {
        // Balanced: hybrid takes the scaled network value unless the node sample hits.
        EvalPosition p("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3");
        p->st->accumulator.computed = (p->st - 1)->accumulator.computed = 0;
        EXPECT_EQ(nnue_evaluate(*p), -2361);
        useNNUE = EVAL_PURE;
        EXPECT_EQ(evaluate(*p), -2864);
        useNNUE = EVAL_HYBRID;
        p->nodes = 1;  // not a classical sample
        EXPECT_EQ(evaluate(*p), -3456);
    }
    {
        // A queen up: hybrid keeps the classical verdict.
        EvalPosition p("4k3/8/8/8/8/8/3PPP2/3QK3 w - - 0 1");
        useNNUE = EVAL_CLASSICAL;
        int classical = evaluate(*p);
        useNNUE = EVAL_HYBRID;
        p->nodes = 1;
        EXPECT_EQ(evaluate(*p), classical);
    }
    useNNUE = saved;
}

// Over pipes: the mode line names the file, a search finishes, bad files end the program.
TEST(NnueProtocol, HybridAndPureSearchWithGeneratedNet) {
    const std::string& good = nets().good;
    for (const char* mode : {"Hybrid", "Pure"}) {
        EngineProcess e;
        e.send("setoption name EvalFile value " + good);
        e.send(std::string("setoption name Use NNUE value ") + mode);
        e.send("isready");
        ASSERT_TRUE(e.wait_for("readyok")) << mode;
        e.send("position startpos moves e2e4 e7e5");
        e.send("go depth 4");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.wait_for("bestmove", &seen)) << mode;
        std::string expected = std::string("info string ") + mode + " NNUE evaluation using "
                               + good + " enabled.";
        EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << mode;
        e.send("quit");
        EXPECT_EQ(e.wait_exit(), 0);
    }
}

TEST(NnueProtocol, BenchUsesALoadedNetwork) {
    EngineProcess e;
    e.send("setoption name EvalFile value " + nets().good);
    e.send("bench 16 1 1 default depth pure");
    e.send("quit");
    std::string out = e.read_all();
    EXPECT_EQ(out.find("No network is loaded"), std::string::npos);
    EXPECT_NE(out.find("info string Pure NNUE evaluation using"), std::string::npos);
    EXPECT_EQ(e.wait_exit(), 0);
}

TEST(NnueProtocol, UnloadableNetworkEndsTheProgram) {
    auto& n = nets();
    std::vector<unsigned char> longer = n.image;
    longer.push_back(0);
    std::vector<unsigned char> badHash = n.image;
    badHash[4] ^= 0x10;
    const std::string files[] = {n.dir + "/missing.nnue", n.write("long.nnue", longer),
                                 n.write("badhash.nnue", badHash)};
    for (const auto& path : files) {
        EngineProcess e;
        e.send("setoption name EvalFile value " + path);
        e.send("setoption name Use NNUE value Hybrid");
        e.send("isready");
        std::vector<std::string> lines;
        std::string line;
        while (e.read_line(line))
            lines.push_back(line);
        ASSERT_GE(lines.size(), 3u) << path;
        EXPECT_EQ(lines[lines.size() - 3],
                  "info string ERROR: The network file " + path + " was not loaded successfully.");
        EXPECT_EQ(lines[lines.size() - 2], "info string ERROR: The default net can be downloaded from:");
        EXPECT_EQ(lines.back().rfind("info string ERROR: "), 0u);
        EXPECT_NE(lines.back().find("/api/nn/marlune-net9.nnue"), std::string::npos);
        EXPECT_EQ(e.wait_exit(), 1) << path;
    }
    // The classical mode never opens the file.
    EngineProcess e;
    e.send("setoption name EvalFile value " + files[0]);
    e.send("setoption name Use NNUE value Classical");
    e.send("isready");
    EXPECT_TRUE(e.wait_for("readyok"));
    e.send("quit");
    EXPECT_EQ(e.wait_exit(), 0);
}

namespace {

// The three "eval" lines of each position, parsed: classical, network (INT_MIN for "none"),
// final and the mode word.
struct EvalLines {
    int classical = 0, network = 0, final = 0;
    std::string mode;
};

std::vector<EvalLines> run_eval(const std::vector<std::string>& setup,
                                const std::vector<std::string>& fens) {
    EngineProcess e;
    for (const auto& s : setup)
        e.send(s);
    for (const auto& fen : fens) {
        e.send("position fen " + fen);
        e.send("eval");
    }
    e.send("quit");
    std::string out = e.read_all();
    EXPECT_EQ(e.wait_exit(), 0);
    std::vector<EvalLines> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        char word[32];
        int v;
        if (std::sscanf(line.c_str(), "info string eval classical %d", &v) == 1)
            result.push_back({v, 0, 0, ""});
        else if (result.empty())
            continue;
        else if (line == "info string eval network none")
            result.back().network = INT_MIN;
        else if (std::sscanf(line.c_str(), "info string eval network %d", &v) == 1)
            result.back().network = v;
        else if (std::sscanf(line.c_str(), "info string eval final %d mode %31s", &v, word) == 2) {
            result.back().final = v;
            result.back().mode = word;
        }
    }
    EXPECT_EQ(result.size(), fens.size()) << out;
    return result;
}

int white_cp(const Position& pos, int v) { return (side_to_move(pos) == WHITE ? v : -v) * 100 / 208; }

}  // namespace

// "eval" prints the integer reference's network value, the classical value and the mode's
// final value in centipawns from White's side, for positions of both sides to move.
TEST(NnueProtocol, EvalCommandMatchesIntegerReference) {
    std::vector<std::string> fens(std::begin(SamplePositions), std::end(SamplePositions));
    for (const char* fen : SamplePositions)
        fens.push_back(rotate_fen(fen));
    const std::string setup = "setoption name EvalFile value " + nets().good;
    for (const char* mode : {"Pure", "Hybrid"}) {
        auto lines = run_eval({setup, std::string("setoption name Use NNUE value ") + mode},
                              fens);
        ASSERT_EQ(lines.size(), fens.size());
        for (std::size_t i = 0; i < fens.size(); ++i) {
            EvalPosition p(fens[i]);
            int nn = ref().evaluate(*p);
            EXPECT_EQ(lines[i].network, white_cp(*p, nn)) << fens[i];
            EXPECT_EQ(lines[i].classical, white_cp(*p, evaluate_classical(*p))) << fens[i];
            EXPECT_EQ(lines[i].mode, mode[0] == 'P' ? "pure" : "hybrid");
            if (mode[0] == 'P') {
                int v = std::clamp(nn * 5 / 4 + 28, -EVAL_LIMIT, EVAL_LIMIT);
                EXPECT_EQ(lines[i].final, white_cp(*p, (100 - p->st->halfmoveClock) * v / 100))
                    << fens[i];
            }
        }
        // Rotating the board and swapping the colours negates White's view of the network.
        for (std::size_t i = 0; i < fens.size() / 2; ++i)
            EXPECT_EQ(lines[i].network, -lines[i + fens.size() / 2].network) << fens[i];
    }
    // Without a network: "none", and the final value is the classical one.
    auto lines = run_eval({setup}, {SamplePositions[1]});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].network, INT_MIN);
    EXPECT_EQ(lines[0].final, lines[0].classical);
    EXPECT_EQ(lines[0].mode, "classical");
}

// A network whose output lies near the top of the 32-bit range: "eval" scales it to
// centipawns in 64 bits (the sanitizer build stops at an overflow) and prints the exact value.
TEST(NnueProtocol, EvalScalesExtremeOutputsExactly) {
    std::vector<unsigned char> img = nets().image;
    netwriter::put_le(img, OffOutBias, std::uint32_t(INT32_MAX - (1 << 20)), 4);
    for (int j = 0; j < HiddenSize; ++j)
        img[OffOutWeights + j] = 0x7F;
    const std::string path = nets().write("extreme_output.nnue", img);
    ASSERT_TRUE(nnue_load(path.c_str()));
    std::vector<std::string> fens(std::begin(SamplePositions), std::end(SamplePositions));
    for (const char* fen : SamplePositions)
        fens.push_back(rotate_fen(fen));
    auto lines = run_eval({"setoption name EvalFile value " + path,
                           "setoption name Use NNUE value Pure"},
                          fens);
    ASSERT_EQ(lines.size(), fens.size());
    for (std::size_t i = 0; i < fens.size(); ++i) {
        EvalPosition p(fens[i]);
        p->st->accumulator.computed = (p->st - 1)->accumulator.computed = 0;
        const long long v = nnue_evaluate(*p);
        ASSERT_GT(v, INT_MAX / 100) << "the output must overflow 32-bit scaling";
        const long long cp = (side_to_move(*p) == WHITE ? v : -v) * 100 / 208;
        EXPECT_EQ(lines[i].network, cp) << fens[i];
        // The final value is clamped to the evaluation's range first.
        const int limited = (100 - p->st->halfmoveClock) * EVAL_LIMIT / 100;
        EXPECT_EQ(lines[i].final, (side_to_move(*p) == WHITE ? limited : -limited) * 100 / 208)
            << fens[i];
    }
    load_good();
}

TEST(NnueProtocol, EvalFromTheCommandLine) {
    EngineProcess e({"eval"});
    std::string out = e.read_all();
    EXPECT_EQ(e.wait_exit(), 0);
    EXPECT_NE(out.find("info string eval classical 13\ninfo string eval network none\n"
                       "info string eval final 13 mode classical\n"),
              std::string::npos)
        << out;
}

namespace {

bool copy_file(const std::string& from, const std::string& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (!in)
        return false;
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(in);
    return netwriter::write_bytes(to.c_str(), bytes);
}

}  // namespace

// A relative "EvalFile" is looked up beside the program, then in <program dir>/../share/marlune
// and <program dir>/../share/games/marlune (a program installed in games/, as packages do), then
// in the source tree's nets/ directory (the shipped default network).
TEST(NnueProtocol, RelativeNetworkPathsAreLookedUp) {
    auto& n = nets();
    const std::string bin = n.dir + "/bin", games = n.dir + "/games", share = n.dir + "/share",
                      data = share + "/marlune", gamesShare = share + "/games",
                      gamesData = gamesShare + "/marlune";
    for (const std::string& d : {bin, games, share, data, gamesShare, gamesData})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    const std::string program = bin + "/marlune", gamesProgram = games + "/marlune";
    for (const std::string& p : {program, gamesProgram}) {
        ASSERT_TRUE(copy_file(MARLUNE_BINARY, p));
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }
    const std::string beside = bin + "/beside.nnue", installed = data + "/installed.nnue",
                      packaged = gamesData + "/packaged.nnue";
    for (const std::string& f : {beside, installed, packaged})
        ASSERT_TRUE(netwriter::write_bytes(f.c_str(), n.image));

    EvalPosition p(SamplePositions[1]);
    const int expected = white_cp(*p, ref().evaluate(*p));
    const std::pair<std::string, const char*> cases[] = {
        {program, "beside.nnue"}, {program, "installed.nnue"}, {gamesProgram, "packaged.nnue"}};
    for (const auto& [from, name] : cases) {
        EngineProcess e({}, from);
        e.send(std::string("setoption name EvalFile value ") + name);
        e.send("setoption name Use NNUE value Pure");
        e.send(std::string("position fen ") + SamplePositions[1]);
        e.send("eval");
        e.send("quit");
        std::string out = e.read_all();
        EXPECT_EQ(e.wait_exit(), 0) << name << "\n" << out;
        EXPECT_NE(out.find("info string eval network " + std::to_string(expected) + "\n"),
                  std::string::npos)
            << name << "\n" << out;
    }
    // Not found anywhere: the load fails as before.
    {
        EngineProcess e({}, program);
        e.send("setoption name EvalFile value nowhere.nnue");
        e.send("setoption name Use NNUE value Hybrid");
        e.send("isready");
        std::string out = e.read_all();
        EXPECT_EQ(e.wait_exit(), 1);
        EXPECT_NE(out.find("The network file nowhere.nnue was not loaded"), std::string::npos);
    }
    // The default name finds the network shipped in the source tree.
    {
        EngineProcess e({}, program);
        e.send("setoption name Use NNUE value Hybrid");
        e.send("eval");
        e.send("quit");
        std::string out = e.read_all();
        EXPECT_EQ(e.wait_exit(), 0) << out;
        EXPECT_EQ(out.find("info string eval network none"), std::string::npos) << out;
        EXPECT_NE(out.find("mode hybrid"), std::string::npos) << out;
    }
    for (const std::string& f : {program, gamesProgram, beside, installed, packaged})
        std::remove(f.c_str());
    for (const std::string& d : {gamesData, gamesShare, data, share, games, bin})
        rmdir(d.c_str());
}
