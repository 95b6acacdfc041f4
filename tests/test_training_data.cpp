// Training records and the trainer's C++ batch builder and feature-transformer kernels
// (tools/net/training_data.h, tools/net/features.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "misc.h"
#include "movegen.h"
#include "net_features.h"
#include "nnue.h"
#include "test_util.h"
#include "training_data.h"

namespace {

// Positions along a seeded random game, including captures, promotions and castling.
std::vector<std::string> random_positions(int count) {
    std::vector<std::string> out;
    TestPosition p;
    Prng rng;
    // The fixed seed repeats the same game on each run, so a failing FEN can be reproduced.
    prng_init(rng, 77);
    ExtMove buf[MAX_MOVES];
    while (int(out.size()) < count) {
        ExtMove* end = generate_legal(*p, buf);
        // Restart when the game has ended, nears the fifty-move limit or grows long. An empty move
        // list must not get past this point, as the modulo below would divide by zero.
        if (end == buf || p->st->halfmoveClock >= 90 || p->gamePly > 300) {
            p.set("r3k2r/pPppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBP1p/R3K2R w KQkq - 0 1");
            // The 300-ply cap counts from the restart.
            p->gamePly = 0;
            continue;
        }
        Move m = buf[prng_rand(rng) % std::uint64_t(end - buf)].move;
        do_move(*p, m, gives_check(*p, m));
        ++p->gamePly;
        // The position is recorded after the move, so the restart position itself is not added by
        // a restart.
        out.push_back(p.fen());
    }
    return out;
}

}  // namespace

TEST(TrainingData, RecordBytesAndRoundTrip) {
    TestPosition p("4k3/8/8/8/8/8/8/R3K2n b - - 7 40");
    trainingdata::Record r = trainingdata::record_of(*p);
    // A negative score checks the sign and byte order: -300 is 0xFED4, stored low byte first as
    // 0xD4, 0xFE in bytes 24 and 25.
    r.score = -300;
    r.result = 2;
    r.depth = 8;
    unsigned char bytes[trainingdata::RecordSize];
    trainingdata::encode(r, bytes);
    // a1 rook, e1 king, h1 black knight, e8 black king: occupancy and nibbles in square order.
    const unsigned char expected[] = {0x91, 0, 0, 0, 0, 0, 0, 0x10, 0x64, 0xEA, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0xD4, 0xFE, 2, 1, 0, 0, 7, 8};
    // Two pieces share a byte, the earlier square in the low nibble: 0x64 is the rook (4) on a1
    // and the king (6) on e1, and black pieces add 8, so 0xEA is knight 10, then king 14. Bytes 28
    // and 29 hold the game ply, which is compared with the position below instead of a constant.
    for (std::size_t i = 0; i < trainingdata::RecordSize; ++i)
        if (i != 28 && i != 29) {
            EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
        }
    EXPECT_EQ(bytes[28] | bytes[29] << 8, p->gamePly);

    for (const std::string& fen : random_positions(200)) {
        TestPosition q(fen);
        trainingdata::Record a = trainingdata::record_of(*q), b;
        // The mask keeps the key's low 15 bits, 0 to 32767, which fit the signed 16-bit score and
        // vary between positions.
        a.score = std::int16_t(q->st->key & 0x7FFF);
        trainingdata::encode(a, bytes);
        trainingdata::decode(bytes, b);
        // One piece code is stored per occupied square, so entries from n onwards belong to no
        // square and are not compared.
        int n = __builtin_popcountll(a.occupied);
        EXPECT_EQ(b.occupied, a.occupied) << fen;
        EXPECT_TRUE(std::equal(a.pieces, a.pieces + n, b.pieces)) << fen;
        EXPECT_EQ(b.score, a.score);
        EXPECT_EQ(b.sideToMove, a.sideToMove);
        EXPECT_EQ(b.halfmoveClock, a.halfmoveClock);
    }
}

namespace {

// The FEN of the position reflected left to right (files a <-> h), without castling rights
// or en passant square (records hold neither).
std::string mirrored_fen(const std::string& fen) {
    std::istringstream in(fen);
    std::string board, side, castling, ep, halfmove = "0", fullmove = "1";
    in >> board >> side >> castling >> ep >> halfmove >> fullmove;
    std::istringstream ranks(board);
    std::string rank, out;
    while (std::getline(ranks, rank, '/')) {
        if (!out.empty())
            out += '/';
        out.append(rank.rbegin(), rank.rend());
    }
    out += " " + side + " - - " + halfmove + " " + fullmove;
    return out;
}

// A batch row's features (stm, nstm: MaxActive each, 0 padding) against the engine's active
// features of pos for the side to move and the other side.
void expect_engine_features(const Position& pos, const std::int32_t* stm,
                            const std::int32_t* nstm, const std::string& fen) {
    const Color us = side_to_move(pos);
    for (int p = 0; p < 2; ++p) {
        IndexList active = {};
        append_active_indices(pos, p == 0 ? us : Color(us ^ 1), &active);
        std::vector<int> want(active.values, active.values + active.count), got;
        for (int k = 0; k < MaxActive; ++k)
            if (int f = (p == 0 ? stm : nstm)[k])
                got.push_back(f);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << fen << " perspective " << p;
    }
}

}  // namespace

// The batch builder over chunks: every record found through its global number, the side to
// move's features first, each set equal to the engine's active features, the non-pawn material
// and the halfmove clock; with pairing, a score averaged with the next ply's negated score only
// where the next record of the same chunk is that ply.
TEST(TrainingData, BatchFeaturesAreTheEnginesFeatures) {
    mf_init();
    std::vector<std::string> fens = random_positions(300);
    std::vector<unsigned char> records(fens.size() * trainingdata::RecordSize);
    std::vector<trainingdata::Record> recs;
    for (std::size_t i = 0; i < fens.size(); ++i) {
        TestPosition q(fens[i]);
        trainingdata::Record r = trainingdata::record_of(*q);
        r.result = std::uint8_t(i % 3);
        r.score = std::int16_t(int(i * 37 % 1001) - 500);
        trainingdata::encode(r, &records[i * trainingdata::RecordSize]);
        recs.push_back(r);
    }
    // Three chunks of 100, 1 and 199 records.
    const std::int64_t start[] = {0, 100, 101, 300};
    const unsigned char* chunks[] = {records.data(), records.data() + 100 * 32,
                                     records.data() + 101 * 32};
    int n = int(fens.size());
    std::vector<std::uint32_t> order(n);
    for (int i = 0; i < n; ++i)
        order[i] = std::uint32_t(n - 1 - i);
    std::vector<std::int32_t> stm(n * MaxActive), nstm(n * MaxActive);
    std::vector<float> score(n), result(n), npm(n), rule50(n);
    for (int pair : {0, 1}) {
        ASSERT_EQ(mf_batch(chunks, start, 3, order.data(), nullptr, n, pair, stm.data(),
                           nstm.data(), score.data(), result.data(), npm.data(), rule50.data()),
                  0);
        int paired = 0;
        for (int i = 0; i < n; ++i) {
            const int g = int(order[i]);
            TestPosition q(fens[g]);
            expect_engine_features(*q, &stm[i * MaxActive], &nstm[i * MaxActive], fens[g]);
            EXPECT_EQ(npm[i], float(non_pawn_material(*q))) << fens[g];
            EXPECT_EQ(result[i], float(g % 3) * 0.5f);
            EXPECT_EQ(rule50[i], float(q->st->halfmoveClock)) << fens[g];
            bool next = pair && g != 99 && g != 100 && g + 1 < n
                        && recs[g + 1].ply == recs[g].ply + 1;
            paired += next;
            float want = next ? 0.5f * float(recs[g].score - recs[g + 1].score)
                              : float(recs[g].score);
            EXPECT_EQ(score[i], want) << g;
        }
        EXPECT_GT(paired, pair ? 250 : -1);
    }
    // Mirrored rows (every other one) hold the features of the position reflected left to
    // right, the rest those of the position itself.
    std::vector<std::uint8_t> mirror(n);
    for (int i = 0; i < n; ++i)
        mirror[i] = std::uint8_t(i % 2);
    ASSERT_EQ(mf_batch(chunks, start, 3, order.data(), mirror.data(), n, 0, stm.data(),
                       nstm.data(), score.data(), result.data(), npm.data(), rule50.data()),
              0);
    for (int i = 0; i < n; ++i) {
        const int g = int(order[i]);
        std::string fen = mirror[i] ? mirrored_fen(fens[g]) : fens[g];
        TestPosition q(fen);
        expect_engine_features(*q, &stm[i * MaxActive], &nstm[i * MaxActive], fen);
        EXPECT_EQ(score[i], float(recs[g].score));
    }

    // A record without a king is reported and left empty.
    std::vector<unsigned char> bad(trainingdata::RecordSize, 0);
    bad[0] = 1;
    bad[8] = 1;
    const unsigned char* badChunk = bad.data();
    const std::int64_t badStart[] = {0, 1};
    std::uint32_t zero = 0;
    EXPECT_EQ(mf_batch(&badChunk, badStart, 1, &zero, nullptr, 1, 0, stm.data(), nstm.data(),
                       score.data(), result.data(), npm.data(), rule50.data()),
              1);
    EXPECT_EQ(stm[0], 0);
}

// A mapped chunk reads back the file's bytes; a missing file maps to null.
TEST(TrainingData, ChunkMapping) {
    const std::string path = testing::TempDir() + "marlune_chunk_map.bin";
    std::vector<unsigned char> bytes(3 * trainingdata::RecordSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    void* p = mf_map(path.c_str(), std::int64_t(bytes.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), static_cast<unsigned char*>(p)));
    mf_unmap(p, std::int64_t(bytes.size()));
    std::remove(path.c_str());
    EXPECT_EQ(mf_map(path.c_str(), 32), nullptr);
}

// The sparse kernels against plain loops: the input layer's sums (with the bias, the shared
// factor and with the weights on the grid) and clamp, the gradient through the clamp to the
// bias and the feature rows, and one Adam step on the touched rows.
TEST(TrainingData, TransformerKernelsMatchPlainLoops) {
    const int n = 3;
    std::vector<std::int32_t> idx(n * MaxActive, 0);
    const int feats[n][3] = {{1, 700, 41023}, {700, 642, 0}, {5, 5, 1283}};
    for (int b = 0; b < n; ++b)
        for (int k = 0; k < 3; ++k)
            idx[b * MaxActive + k] = feats[b][k];
    std::vector<float> W(std::size_t(FtInputs) * FtOutputs), F(FeaturesPerKing * FtOutputs);
    Prng rng;
    prng_init(rng, 5);
    auto rnd = [&] { return float(int(prng_rand(rng) % 2001) - 1000) / 997.0f; };
    for (int f : {1, 5, 642, 700, 1283, 41023})
        for (int j = 0; j < FtOutputs; ++j)
            W[std::size_t(f) * FtOutputs + j] = rnd();
    for (float& x : F)
        x = rnd();

    // Both perspectives get the same features here: the halves of a row must agree.
    constexpr int Row = 2 * FtOutputs;
    std::vector<float> bias(FtOutputs);
    for (float& x : bias)
        x = rnd();
    for (int quant : {0, 1}) {
        std::vector<float> acc(n * Row), x(n * Row);
        mf_ft_input_forward(W.data(), quant ? nullptr : F.data(), bias.data(), idx.data(),
                            idx.data(), n, acc.data(), x.data(), quant, 3);
        for (int b = 0; b < n; ++b)
            for (int j = 0; j < Row; ++j) {
                int c = j % FtOutputs;
                double want = bias[c];
                for (int k = 0; k < 3; ++k) {
                    int f = feats[b][k];
                    if (!f)
                        continue;
                    double w = W[std::size_t(f) * FtOutputs + c];
                    want += quant ? std::nearbyint(w * 127) / 127
                                  : w + F[(f % FeaturesPerKing) * FtOutputs + c];
                }
                ASSERT_NEAR(acc[b * Row + j], want, 1e-4) << b << " " << j << " " << quant;
                ASSERT_EQ(x[b * Row + j], std::clamp(acc[b * Row + j], 0.0f, 1.0f));
            }
    }

    // The first hidden layer's gradients g1 through its weights W1 give the input's gradient
    // gx = g1 W1; the sums are all inside the clamp but two (1.5 at row 1 column 3, -0.1 at row
    // 2 column 7 of the stm half), where the clamp stops it. The nstm rows are all padding.
    constexpr int Hidden = 4;
    std::vector<float> g1(n * Hidden), W1(Hidden * Row), gx(n * Row, 0.0f), gout(n * FtOutputs);
    for (float& x : g1)
        x = rnd();
    for (float& x : W1)
        x = rnd();
    for (int b = 0; b < n; ++b)
        for (int j = 0; j < Row; ++j)
            for (int k = 0; k < Hidden; ++k)
                gx[b * Row + j] += g1[b * Hidden + k] * W1[k * Row + j];
    std::vector<float> acc(n * Row, 0.5f);
    acc[1 * Row + 3] = 1.5f;
    acc[2 * Row + 7] = -0.1f;
    gx[1 * Row + 3] = gx[2 * Row + 7] = 0.0f;
    for (int b = 0; b < n; ++b)
        for (int j = 0; j < FtOutputs; ++j)
            gout[b * FtOutputs + j] = gx[b * Row + j];
    std::vector<std::int32_t> padding(idx.size(), 0);
    std::vector<float> gW(W.size()), gF(F.size()), gbias(FtOutputs);
    std::vector<unsigned char> touched(FtInputs);
    mf_ft_input_backward(g1.data(), W1.data(), Hidden, acc.data(), idx.data(), padding.data(), n,
                         gbias.data(), gW.data(), gF.data(), touched.data(), 4);
    for (int j = 0; j < FtOutputs; ++j) {
        double want = 0;
        for (int b = 0; b < n; ++b)
            want += gx[b * Row + j] + gx[b * Row + FtOutputs + j];
        EXPECT_NEAR(gbias[j], want, 1e-4);
    }
    // Feature 700 is used by rows 0 and 1, feature 5 twice by row 2.
    for (int j = 0; j < FtOutputs; ++j) {
        EXPECT_FLOAT_EQ(gW[700 * FtOutputs + j], gout[j] + gout[FtOutputs + j]);
        EXPECT_FLOAT_EQ(gW[5 * FtOutputs + j], 2 * gout[2 * FtOutputs + j]);
        // Factor rows: 700 -> 59 (twice), 1, 642 and 1283 -> 1, 41023 -> 640, 5 -> 5.
        EXPECT_FLOAT_EQ(gF[59 * FtOutputs + j], gout[j] + gout[FtOutputs + j]);
        EXPECT_NEAR(gF[1 * FtOutputs + j], gout[j] + gout[FtOutputs + j] + gout[2 * FtOutputs + j],
                    1e-5);
        EXPECT_FLOAT_EQ(gF[640 * FtOutputs + j], gout[j]);
    }
    EXPECT_TRUE(touched[700] && touched[5] && touched[41023] && !touched[6]);

    std::vector<float> M(W.size()), V(W.size()), before = W;
    mf_adam_rows(W.data(), gW.data(), M.data(), V.data(), touched.data(), FtInputs, 0.01f, 0.9f,
                 0.999f, 1e-8f, 1, 1.0f, 4);
    for (int j = 0; j < FtOutputs; ++j) {
        float g = gout[j] + gout[FtOutputs + j];
        // The first Adam step moves a weight by the learning rate against its gradient's sign.
        float want = std::clamp(before[700 * FtOutputs + j] - (g > 0 ? 0.01f : -0.01f), -1.0f, 1.0f);
        EXPECT_NEAR(W[700 * FtOutputs + j], want, 1e-5);
        EXPECT_EQ(gW[700 * FtOutputs + j], 0.0f);
        EXPECT_EQ(W[6 * FtOutputs + j], before[6 * FtOutputs + j]);
    }
    EXPECT_FALSE(touched[700]);
}
