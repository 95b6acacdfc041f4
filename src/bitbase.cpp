#include "bitbase.h"

#include <cstring>
#include <vector>

#include "bitboard.h"

std::uint32_t KPKBitbase[KPK_INDEX_COUNT / 32];
static_assert(sizeof(KPKBitbase) == 24576);

namespace {

// Results combine by OR so that one pass can collect every successor's outcome.
enum : std::uint8_t { INVALID = 0, UNKNOWN = 1, DRAW = 2, WIN = 4 };

struct KpkIndex {
    Square wk, bk, psq;
    Color stm;
};

KpkIndex kpk_decode(int idx) {
    KpkIndex d;
    d.wk = idx & 63;
    d.bk = (idx >> 6) & 63;
    d.stm = (idx >> 12) & 1;
    d.psq = make_square((idx >> 13) & 3, 6 - ((idx >> 15) & 7));
    return d;
}

std::uint8_t kpk_classify(int idx) {
    KpkIndex d = kpk_decode(idx);
    if (distance(d.wk, d.bk) <= 1 || d.wk == d.psq || d.bk == d.psq)
        return INVALID;
    if (d.stm == WHITE) {
        if (PawnAttacks[WHITE][d.psq] & SquareBB[d.bk])
            return INVALID;
        if (rank_of(d.psq) != RANK_7)
            return UNKNOWN;
        Square q = d.psq + 8;
        if (d.wk == q)
            return UNKNOWN;
        if (distance(d.bk, q) > 1 || (PseudoAttacks[KING][d.wk] & SquareBB[q]))
            return WIN;
        return UNKNOWN;
    }
    Bitboard covered = PseudoAttacks[KING][d.wk] | PawnAttacks[WHITE][d.psq];
    if (!(PseudoAttacks[KING][d.bk] & ~covered))
        return DRAW;
    if ((PseudoAttacks[KING][d.bk] & SquareBB[d.psq])
        && !(PseudoAttacks[KING][d.wk] & SquareBB[d.psq]))
        return DRAW;
    return UNKNOWN;
}

// Recomputes one unknown entry from its successors; returns the new result.
std::uint8_t kpk_step(const std::uint8_t* db, int idx) {
    KpkIndex d = kpk_decode(idx);
    std::uint8_t r = 0;
    if (d.stm == WHITE) {
        Bitboard b = PseudoAttacks[KING][d.wk];
        while (b)
            r |= db[kpk_index(pop_lsb(b), d.bk, BLACK, d.psq)];
        if (rank_of(d.psq) != RANK_7) {
            Square push = d.psq + 8;
            r |= db[kpk_index(d.wk, d.bk, BLACK, push)];
            if (rank_of(d.psq) == RANK_2 && push != d.wk && push != d.bk)
                r |= db[kpk_index(d.wk, d.bk, BLACK, push + 8)];
        }
        return (r & WIN) ? WIN : (r & UNKNOWN) ? UNKNOWN : DRAW;
    }
    Bitboard b = PseudoAttacks[KING][d.bk];
    while (b)
        r |= db[kpk_index(d.wk, pop_lsb(b), WHITE, d.psq)];
    return (r & DRAW) ? DRAW : (r & UNKNOWN) ? UNKNOWN : WIN;
}

}  // namespace

void bitbases_init() {
    std::vector<std::uint8_t> db(KPK_INDEX_COUNT);
    for (int idx = 0; idx < KPK_INDEX_COUNT; ++idx)
        db[idx] = kpk_classify(idx);

    // Later entries of a pass already see the changes made earlier in it.
    bool changed = true;
    while (changed) {
        changed = false;
        for (int idx = 0; idx < KPK_INDEX_COUNT; ++idx)
            if (db[idx] == UNKNOWN) {
                std::uint8_t r = kpk_step(db.data(), idx);
                if (r != UNKNOWN) {
                    db[idx] = r;
                    changed = true;
                }
            }
    }

    std::memset(KPKBitbase, 0, sizeof(KPKBitbase));
    for (int idx = 0; idx < KPK_INDEX_COUNT; ++idx)
        if (db[idx] == WIN)
            KPKBitbase[idx >> 5] |= std::uint32_t(1) << (idx & 31);
}
