/*
 * Fills one material table entry for a key that its slot does not hold. Fields get neutral
 * defaults first, then the choice runs from exact to general: a known endgame key, a bare king, a
 * known scaling key, broad scaling patterns, and last the default factors and the imbalance. The
 * first three return at once and leave the imbalance at zero, so the order of the steps matters.
 */
#include "material.h"

#include <algorithm>

#include "endgame.h"

namespace {

inline constexpr int MidgameLimit = 15258;
inline constexpr int EndgameLimit = 3915;

// Kinds of the imbalance polynomial: the bishop pair, then the piece types.
enum { PAIR, PAWNS, KNIGHTS, BISHOPS, ROOKS, QUEENS, KIND_COUNT };

// Own pieces, [k1][k2] for k2 <= k1.
inline constexpr int QuadraticOurs[KIND_COUNT][KIND_COUNT] = {
    {1438},
    {40, 38},
    {32, 255, -62},
    {0, 104, 4, 0},
    {-26, -2, 47, 105, -208},
    {-189, 24, 117, 133, -134, -6},
};
// Opponent's pieces, [k1][k2] for k2 < k1.
inline constexpr int QuadraticTheirs[KIND_COUNT][KIND_COUNT] = {
    {},
    {36},
    {9, 63},
    {59, 65, 42},
    {46, 39, 24, -24},
    {97, 100, -42, 137, 268},
};

// Piece count of colour c and type pt (pawn ... queen) from the key's 4-bit fields.
inline int key_count(Key key, Color c, PieceType pt) {
    // White's counts start at bit 8 with the pawns and Black's lie 20 bits higher, so black pawns
    // sit in bits 28 to 31.
    return int((key >> (8 + 4 * (pt - PAWN) + 20 * c)) & 15);
}

// The last multiplication by us[k1] makes the diagonal term a square, and each pair of kinds is
// visited once. Two bishops against no pieces or pawns give 1438, all from the pair, as their
// other own entries are zero.
int imbalance_bonus(const int (&us)[KIND_COUNT], const int (&them)[KIND_COUNT]) {
    int bonus = 0;
    for (int k1 = 0; k1 < KIND_COUNT; ++k1) {
        if (!us[k1])
            continue;
        int v = QuadraticOurs[k1][k1] * us[k1];
        for (int k2 = 0; k2 < k1; ++k2)
            v += QuadraticOurs[k1][k2] * us[k2] + QuadraticTheirs[k1][k2] * them[k2];
        bonus += us[k1] * v;
    }
    return bonus;
}

}  // namespace

void material_entry_fill(const Position& pos, MaterialEntry* e, Key key) {
    e->key = key;
    e->phase = 0;
    e->imbalance = 0;
    e->evalId = 0;
    e->evalStrongSide = WHITE;
    e->scaleId[WHITE] = e->scaleId[BLACK] = 0;
    e->scaleFactor[WHITE] = e->scaleFactor[BLACK] = SCALE_FACTOR_NORMAL;

    int npm[2] = {non_pawn_material(pos, WHITE), non_pawn_material(pos, BLACK)};
    // Clamping first keeps the phase in range: 3915 or less gives 0, 9587 gives 64, 15258 or more
    // gives 128.
    int npmAll = std::clamp(npm[WHITE] + npm[BLACK], EndgameLimit, MidgameLimit);
    e->phase = ((npmAll - EndgameLimit) * PHASE_MIDGAME) / (MidgameLimit - EndgameLimit);

    for (int i = 0; i < ENDGAME_EVAL_CODES; ++i)
        for (Color c : {WHITE, BLACK})
            if (key == endgame_keys[i][c]) {
                // One above the index, because 0 means no function.
                e->evalId = std::uint8_t(i + 1);
                e->evalStrongSide = std::uint8_t(c);
                return;
            }

    int pawns[2] = {key_count(key, WHITE, PAWN), key_count(key, BLACK, PAWN)};
    for (Color c : {WHITE, BLACK})
        if (!pawns[c ^ 1] && !npm[c ^ 1] && npm[c] >= RookValueMg) {
            e->evalId = EVALUATE_KXK;
            e->evalStrongSide = std::uint8_t(c);
            return;
        }

    for (int i = ENDGAME_EVAL_CODES; i < ENDGAME_CODE_COUNT; ++i)
        for (Color c : {WHITE, BLACK})
            if (key == endgame_keys[i][c]) {
                // Adding 2 leaves the id ENDGAME_EVAL_CODES + 1 unused by both key loops.
                e->scaleId[c] = std::uint8_t(i + 2);
                return;
            }

    for (Color c : {WHITE, BLACK}) {
        // Compares by value: pieces worth exactly one bishop. These ids do not return, so the
        // steps below still run.
        if (npm[c] == BishopValueMg && pawns[c])
            e->scaleId[c] = SCALE_KBPSK;
        else if (!pawns[c] && npm[c] == QueenValueMg && key_count(key, c ^ 1, ROOK) == 1
                 && pawns[c ^ 1])
            e->scaleId[c] = SCALE_KQKRPS;
    }

    if (npm[WHITE] + npm[BLACK] == 0 && (pawns[WHITE] || pawns[BLACK])) {
        // With one pawn each, either side may prove the stronger, so both get an id.
        if (!pawns[BLACK])
            e->scaleId[WHITE] = SCALE_KPSK;
        else if (!pawns[WHITE])
            e->scaleId[BLACK] = SCALE_KPSK;
        else if (pawns[WHITE] == 1 && pawns[BLACK] == 1)
            e->scaleId[WHITE] = e->scaleId[BLACK] = SCALE_KPKP;
    }

    // Without pawns a small material edge rarely wins.
    for (Color c : {WHITE, BLACK})
        if (!pawns[c] && npm[c] - npm[c ^ 1] <= BishopValueMg)
            e->scaleFactor[c] = std::uint8_t(npm[c] < RookValueMg         ? 0
                                             : npm[c ^ 1] <= BishopValueMg ? 4
                                                                           : 14);

    int counts[2][KIND_COUNT];
    for (Color c : {WHITE, BLACK}) {
        counts[c][PAIR] = key_count(key, c, BISHOP) > 1;
        for (PieceType pt = PAWN; pt <= QUEEN; ++pt)
            counts[c][PAWNS + pt - PAWN] = key_count(key, c, pt);
    }
    int v = imbalance_bonus(counts[WHITE], counts[BLACK])
            - imbalance_bonus(counts[BLACK], counts[WHITE]);
    // Truncation is towards zero, so swapping the colours only flips the sign: 1438 gives 89 and
    // -1438 gives -89.
    e->imbalance = std::int16_t(v / 16);
}
