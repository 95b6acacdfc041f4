// Network evaluation: the network file, the feature transformer with its per-ply accumulator,
// and the integer inference: scalar in every build, SSE2 and AVX2 on x86-64, AltiVec with
// USE_ALTIVEC. Every path gives the same value for every position.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "position.h"

// Network shape: 64 king squares x FeaturesPerKing features per perspective (offset 0 of a
// king block never occurs), two perspectives of FtOutputs.
inline constexpr int FeaturesPerKing = 641;
inline constexpr int FtInputs = 64 * FeaturesPerKing;
inline constexpr int FtOutputs = 256;
inline constexpr int L1Inputs = 2 * FtOutputs;
inline constexpr int HiddenSize = 32;
inline constexpr int MaxActive = 30;

// File layout: little-endian fields at fixed offsets.
inline constexpr std::size_t NetFileSize = 21022697;
inline constexpr std::uint32_t NetVersion = 0x7AF32F16;
inline constexpr std::uint32_t NetHash = 0x3E5AA6EE;
inline constexpr std::uint32_t NetDescriptionLength = 177;
inline constexpr std::uint32_t FtHash = 0x5D69D7B8;
inline constexpr std::uint32_t LayerHash = 0x63337156;
inline constexpr std::size_t OffDescription = 12;
inline constexpr std::size_t OffFtHash = OffDescription + NetDescriptionLength;
inline constexpr std::size_t OffFtBiases = OffFtHash + 4;
inline constexpr std::size_t OffFtWeights = OffFtBiases + 2 * FtOutputs;
inline constexpr std::size_t OffLayerHash = OffFtWeights + 2 * std::size_t(FtInputs) * FtOutputs;
inline constexpr std::size_t OffH1Biases = OffLayerHash + 4;
inline constexpr std::size_t OffH1Weights = OffH1Biases + 4 * HiddenSize;
inline constexpr std::size_t OffH2Biases = OffH1Weights + L1Inputs * HiddenSize;
inline constexpr std::size_t OffH2Weights = OffH2Biases + 4 * HiddenSize;
inline constexpr std::size_t OffOutBias = OffH2Weights + HiddenSize * HiddenSize;
inline constexpr std::size_t OffOutWeights = OffOutBias + 4;
static_assert(OffFtWeights == 705 && OffLayerHash == 21004993 && OffH1Weights == 21005125);
static_assert(OffH2Weights == 21021637 && OffOutWeights == 21022665);
static_assert(OffOutWeights + HiddenSize == NetFileSize);

// Evaluation mode, set from the "Use NNUE" option while no search runs.
enum : int { EVAL_HYBRID = 0, EVAL_PURE = 1, EVAL_CLASSICAL = 2 };
extern int useNNUE;

// The network options, copied from the option table by its handlers at every change (a lower
// layer never reads the table itself); nnue_init applies them.
struct NnueOptions {
    std::atomic<const char*> useNNUE;   // "Use NNUE": classical, hybrid or pure
    std::atomic<const char*> evalFile;  // "EvalFile"
    const char* defaultEvalFile;        // its default, named by the load failure message
};

extern NnueOptions nnueOptions;

// Path of the network in memory, or null (none yet, or forgotten by the classical mode).
extern char* loadedFile;

// Weights, written only by init_weights while no search runs.
extern std::int16_t* ft_biases;   // [FtOutputs], 64-byte aligned
extern std::int16_t* ft_weights;  // [FtInputs][FtOutputs], feature-major, 64-byte aligned
extern std::int32_t hidden1_biases[HiddenSize];
extern std::int8_t hidden1_weights[L1Inputs * HiddenSize];  // input-major: i * 32 + j
extern std::int32_t hidden2_biases[HiddenSize];
extern std::int8_t hidden2_weights[HiddenSize * HiddenSize];
extern std::int32_t output_biases;
extern std::int8_t output_weights[HiddenSize];

// Feature offset of a piece code per perspective; kings and unused codes hold 0.
extern const std::int32_t PieceToIndex[2][16];

// Reads "Use NNUE" and "EvalFile", sets useNNUE and loads the file (with lookup) when the mode
// needs it and it is not loaded yet. A network that cannot be loaded ends the process (status 1).
void nnue_init();
// Loads the network at path without messages; on success loadedFile becomes a copy of path.
// With lookup, a relative path not found as given is looked for beside the program, in
// <program dir>/../share/marlune/, in <program dir>/../share/games/marlune/ (a program installed
// in /usr/games) and in the source tree's nets/ directory, in this order.
// Also selects the fastest inference path (nnuePath).
bool nnue_load(const char* path, bool lookup = false);
inline bool nnue_loaded() { return loadedFile != nullptr; }

// Non-zero when the image has the network's size and identification words.
int verify_net(const unsigned char* image, std::size_t size);
// Fills every weight array from a verified image; 0 when memory could not be obtained.
int init_weights(const unsigned char* image);
// Copies 32 output-major rows of n weights into input-major dst; returns the source past them.
const unsigned char* read_hidden_weights(std::int8_t* dst, int n, const unsigned char* src);
void read_output_weights(std::int8_t* dst, const unsigned char* src);

struct IndexList {
    std::int32_t count;
    std::int32_t values[MaxActive];
};

// A search thread's refresh cache: per perspective and king square, the accumulator row of the
// position last rebuilt there and that position's pieces, so that a rebuild applies only the
// pieces that differ. Entries start (and restart after a network is loaded) as the bare biases
// of an empty board. A position without a cache rebuilds rows from the biases.
struct alignas(64) RefreshEntry {
    std::int16_t accumulation[FtOutputs];
    Bitboard byColor[2];
    Bitboard byType[QUEEN + 1];  // PAWN .. QUEEN
};
struct RefreshCache {
    RefreshEntry entries[2][64];
    std::uint32_t generation;  // the network the entries belong to; 0 = never used
};

// Feature index of piece pc on sq for perspective c whose king stands on ksq.
inline int feature_index(Color c, Square ksq, Piece pc, Square sq) {
    int flip = c == WHITE ? 0 : 63;
    return FeaturesPerKing * (ksq ^ flip) + (sq ^ flip) + PieceToIndex[c][pc];
}
// Active features of perspective c, lowest square first.
void append_active_indices(const Position& pos, Color c, IndexList* active);
// Features changed by the last move per perspective (lists preset to count 0); a perspective
// whose king moved gets reset set and all its active features as added.
void append_changed_indices(const Position& pos, IndexList removed[2], IndexList added[2],
                            bool reset[2]);
// Incremental update only: nothing when the accumulator is computed or the previous is not.
void update_eval(const Position& pos);

// Inference paths. Scalar exists in every build; SSE2 and AVX2 on x86-64 unless the build
// turns host vectors off; AltiVec only in the AltiVec build, where it is the default.
enum class NnuePath : std::uint8_t { Scalar, Sse2, Avx2, Altivec };
inline constexpr NnuePath NnuePaths[] = {NnuePath::Scalar, NnuePath::Sse2, NnuePath::Avx2,
                                         NnuePath::Altivec};
// The path nnue_evaluate takes; loading a network sets it to nnue_best_path().
extern NnuePath nnuePath;
// Built into this program and runnable on this processor.
bool nnue_path_supported(NnuePath path);
NnuePath nnue_best_path();
const char* nnue_path_name(NnuePath path);

// Network score for the side to move; needs a loaded network. Writes only pos.st's accumulator.
int nnue_evaluate(const Position& pos);
// The same on a chosen path, which must be supported.
int nnue_evaluate_path(const Position& pos, NnuePath path);
// The scalar inference in every build, so the vector paths can be checked against it.
int nnue_evaluate_scalar(const Position& pos);
