// Batch builder for the trainer (loaded by tools/train_network.py through ctypes): decodes
// training records and computes their network feature indices with the engine's own
// feature_index, so that training sees exactly the features the engine evaluates.
#include <cstdint>

#include "nnue.h"
#include "psqt.h"
#include "training_data.h"
#include "types.h"

extern "C" {

// Active features per perspective, padded with index 0 (offset 0 of a king block never occurs).
int mf_max_active() { return MaxActive; }

void mf_init() { psqt_init(); }

// For the n records records[order[i]]: the features of the side to move (stm) and of the other
// side (nstm), MaxActive per row; the score (side to move's view, internal units); the result
// for the side to move (0, 0.5, 1); and the non-pawn material of both sides (middlegame values).
// Returns the number of records whose content was out of range (their rows are left empty).
int mf_batch(const unsigned char* records, const std::int64_t* order, int n, std::int32_t* stm,
             std::int32_t* nstm, float* score, float* result, float* npm) {
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        trainingdata::Record r;
        trainingdata::decode(records + std::size_t(order[i]) * trainingdata::RecordSize, r);
        std::int32_t* rows[2] = {stm + std::size_t(i) * MaxActive,
                                 nstm + std::size_t(i) * MaxActive};
        for (int k = 0; k < MaxActive; ++k)
            rows[0][k] = rows[1][k] = 0;
        score[i] = r.score;
        result[i] = r.result * 0.5f;
        npm[i] = 0;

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

}  // extern "C"
