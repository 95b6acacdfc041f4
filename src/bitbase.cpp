#include "bitbase.h"

#include <vector>

#include "bitboard.h"

std::uint32_t KPKBitbase[KPK_INDEX_COUNT / 32];
static_assert(sizeof(KPKBitbase) == 24576);

namespace {

// The solver works on groups of 64 entries that differ only in the white king square (index
// bits 0-5), one bitboard of white king squares per group and result. An invalid entry is in
// none of the three sets, so it adds nothing to a neighbour's outcome.
inline constexpr int GroupCount = KPK_INDEX_COUNT / 64;

struct KpkSets {
    std::vector<Bitboard> win, draw, unknown;
};

int kpk_group(Square bk, Color stm, Square psq) { return kpk_index(0, bk, stm, psq) >> 6; }

// Squares next to some member of b: where a king stands that can step into b.
Bitboard king_neighbours(Bitboard b) {
    Bitboard row = b | shift_left(b) | shift_right(b);
    return shift_left(b) | shift_right(b) | row << 8 | row >> 8;
}

// Results without looking at successors: illegal entries, promotions that cannot be stopped,
// stalemates and pawns lost at once. Everything else is unknown.
void kpk_classify(KpkSets& sets, Square bk, Color stm, Square psq) {
    int g = kpk_group(bk, stm, psq);
    Bitboard kingAt = PseudoAttacks[KING][bk];
    if (bk == psq || (stm == WHITE && (PawnAttacks[WHITE][psq] & SquareBB[bk])))
        return;
    Bitboard valid = ~(kingAt | SquareBB[bk] | SquareBB[psq]);
    Bitboard win = 0, draw = 0;
    if (stm == WHITE) {
        Square q = psq + 8;
        // On the seventh rank the pawn queens unless the white king stands on the queening
        // square; the queen survives when the black king is far or the white king guards it.
        if (rank_of(psq) == RANK_7)
            win = (distance(bk, q) > 1 ? AllSquares : PseudoAttacks[KING][q]) & ~SquareBB[q];
    } else {
        // Stalemate: every square of the black king is taken or guarded; the pawn is lost
        // when the black king attacks it and the white king does not defend it.
        Bitboard flights = kingAt & ~PawnAttacks[WHITE][psq];
        Bitboard guarding = AllSquares;
        while (flights)
            guarding &= PseudoAttacks[KING][pop_lsb(flights)];
        draw = guarding;
        if (kingAt & SquareBB[psq])
            draw |= ~PseudoAttacks[KING][psq];
    }
    sets.win[g] = win & valid;
    sets.draw[g] = draw & ~win & valid;
    sets.unknown[g] = valid & ~win & ~draw;
}

// Recomputes the unknown entries of a group from their successors; returns whether any
// became known. White needs one winning successor, black one drawing successor.
bool kpk_step(KpkSets& sets, Square bk, Color stm, Square psq) {
    int g = kpk_group(bk, stm, psq);
    Bitboard unknown = sets.unknown[g];
    if (!unknown)
        return false;
    Bitboard good = 0, open = 0;  // a successor of the side to move's kind, and an unknown one
    if (stm == WHITE) {
        int s = kpk_group(bk, BLACK, psq);
        good = king_neighbours(sets.win[s]);
        open = king_neighbours(sets.unknown[s]);
        if (rank_of(psq) != RANK_7) {
            Square push = psq + 8;
            int p = kpk_group(bk, BLACK, push);
            good |= sets.win[p];
            open |= sets.unknown[p];
            if (rank_of(psq) == RANK_2 && push != bk) {
                int d = kpk_group(bk, BLACK, push + 8);
                good |= sets.win[d] & ~SquareBB[push];
                open |= sets.unknown[d] & ~SquareBB[push];
            }
        }
    } else {
        Bitboard b = PseudoAttacks[KING][bk];
        while (b) {
            int s = kpk_group(pop_lsb(b), WHITE, psq);
            good |= sets.draw[s];
            open |= sets.unknown[s];
        }
    }
    Bitboard decided = unknown & (good | ~open);
    if (!decided)
        return false;
    Bitboard& same = stm == WHITE ? sets.win[g] : sets.draw[g];
    Bitboard& other = stm == WHITE ? sets.draw[g] : sets.win[g];
    same |= decided & good;
    other |= decided & ~good;
    sets.unknown[g] = unknown & ~decided;
    return true;
}

}  // namespace

void bitbases_init() {
    KpkSets sets{std::vector<Bitboard>(GroupCount), std::vector<Bitboard>(GroupCount),
                 std::vector<Bitboard>(GroupCount)};
    // Group order is index order: pawn rank (seventh first), pawn file, side, black king.
    auto for_each_group = [](auto&& f) {
        for (int r = RANK_7; r >= RANK_2; --r)
            for (int file = 0; file < 4; ++file)
                for (Color stm = WHITE; stm <= BLACK; ++stm)
                    for (Square bk = 0; bk < 64; ++bk)
                        f(bk, stm, make_square(file, r));
    };
    for_each_group([&](Square bk, Color stm, Square psq) { kpk_classify(sets, bk, stm, psq); });

    // Later groups of a pass already see the changes made earlier in it. A group's successors
    // all lie in groups of the other side to move, so updating a whole group at once gives the
    // results of updating its entries one by one.
    bool changed = true;
    while (changed) {
        changed = false;
        for_each_group([&](Square bk, Color stm, Square psq) {
            changed |= kpk_step(sets, bk, stm, psq);
        });
    }

    for (int g = 0; g < GroupCount; ++g) {
        KPKBitbase[2 * g] = std::uint32_t(sets.win[g]);
        KPKBitbase[2 * g + 1] = std::uint32_t(sets.win[g] >> 32);
    }
}
