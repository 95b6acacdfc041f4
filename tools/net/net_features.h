// The trainer's C++ library (built as libmarlune_features.so and loaded by
// tools/net/train_network.py through ctypes; the tests link it as a static library): record
// decoding, the engine's feature indices, and the sparse feature-transformer passes and Adam
// step. All arrays are float32 rows of FtOutputs values unless named otherwise.
#pragma once

#include <cstdint>

extern "C" {

// Active features per perspective, padded with index 0 (offset 0 of a king block never occurs).
int mf_max_active();

// The engine's network and record layout by name ("features_per_king", "ft_inputs",
// "ft_outputs", "hidden", "max_active", "net_file_size", "net_version", "net_hash",
// "description_length", "ft_hash", "layer_hash", "record_size"), or -1 for another name: the
// Python tools take these numbers from here, never from a copy of their own.
std::int64_t mf_constant(const char* name);

// Builds the tables the functions below use; call it first.
void mf_init();

// The RecordSize-byte record of the position of fen (score, result and depth 0), as the data
// generator writes it; 0, writing nothing, when the position lacks a king of either side.
// Trusts caller: fen is a well-formed FEN.
int mf_record_of_fen(const char* fen, unsigned char* out);

// Maps a chunk file read-only and closes it again (the mapping stays valid): a data set of
// thousands of chunks needs no open file per chunk. Returns null on failure; bytes is the
// length to map (a whole number of records). The kernel pages the records in on use and may
// drop them again, so a data set costs page cache rather than the trainer's own memory.
void* mf_map(const char* path, std::int64_t bytes);

void mf_unmap(void* p, std::int64_t bytes);

// For the n records numbered order[i] in a data set of nChunks chunks (chunks[c] holds the
// records numbered start[c] to start[c + 1] - 1): the features of the side to move (stm) and of
// the other side (nstm), MaxActive per row; the score (side to move's view, internal units);
// the result for the side to move (0, 0.5, 1); the non-pawn material of both sides (middlegame
// values); and the halfmove clock. With pair set, a score whose next record in its chunk is the
// game's next ply becomes the mean of itself and that ply's negated score. Returns the number
// of records whose content was out of range (their rows are left empty). Where mirror (may be
// null) is set for a row, the features are those of the position reflected left to right.
int mf_batch(const unsigned char* const* chunks, const std::int64_t* start, int nChunks,
             const std::uint32_t* order, const std::uint8_t* mirror, int n, int pair,
             std::int32_t* stm, std::int32_t* nstm, float* score, float* result, float* npm,
             float* rule50);

// The network's input layer: x[b] = clamp(bias + sums of the stm features, 0, 1) followed by
// the same for the nstm features (rows of 2 * FtOutputs); acc receives the sums before the clamp.
void mf_ft_input_forward(const float* W, const float* F, const float* bias,
                         const std::int32_t* stm, const std::int32_t* nstm, int n, float* acc,
                         float* x, int quant, int threads);

// Its gradient from g1, the gradients of the first hidden layer's outputs (rows of `hidden`),
// through that layer's weights W1 (hidden rows of 2 * FtOutputs) and the clamp, which passes it
// where 0 <= acc <= 1 (overwriting acc): gbias receives the bias gradient and, when gW is given,
// gW[f] and gF[f % FeaturesPerKing] (when gF is given) the feature rows' gradients; touched
// marks the rows of W that got one.
void mf_ft_input_backward(const float* g1, const float* W1, int hidden, float* acc,
                          const std::int32_t* stm, const std::int32_t* nstm, int n, float* gbias,
                          float* gW, float* gF, unsigned char* touched, int threads);

// Adam on the marked rows only (all rows when touched is null), with the global step count
// for the bias correction; the weights are clamped to +-limit and the used gradients cleared.
void mf_adam_rows(float* W, float* G, float* M, float* V, unsigned char* touched, int rows,
                  float lr, float beta1, float beta2, float eps, int step, float limit,
                  int threads);

}  // extern "C"
