// Specialised endgame knowledge: evaluation functions that replace the classical evaluation
// and scaling functions that damp its endgame half, found by material key.
#pragma once

#include <cstdint>

#include "position.h"
#include "types.h"

// Endgame identifiers as stored in MaterialEntry (0 = no function).
enum : int {
    EG_NONE = 0,
    EVALUATE_KPK, EVALUATE_KNNK, EVALUATE_KNNKP, EVALUATE_KBNK, EVALUATE_KRKP,
    EVALUATE_KRKB, EVALUATE_KRKN, EVALUATE_KQKP, EVALUATE_KQKR, EVALUATE_KXK,
    SCALE_KRPKR, SCALE_KRPKB, SCALE_KBPKB, SCALE_KBPKN, SCALE_KBPPKB, SCALE_KRPPKRP,
    SCALE_KBPSK, SCALE_KQKRPS, SCALE_KPSK, SCALE_KPKP,
    ENDGAME_ID_COUNT
};
static_assert(EVALUATE_KXK == 10 && SCALE_KRPKR == 11 && SCALE_KPKP == 20);

// A scaling function's "no information" result; 64 is the normal scale.
inline constexpr int SCALE_FACTOR_NONE = 255;
inline constexpr int SCALE_FACTOR_NORMAL = 64;

// Evaluation functions return a Value for the side to move; scaling functions a factor
// 0 ... 128 or SCALE_FACTOR_NONE. Trusts caller: the material is the registered one.
using EndgameFunc = int (*)(const Position& pos, Color strongSide);
extern const EndgameFunc endgame_funcs[ENDGAME_ID_COUNT];

// Registered material codes: upper case the strong side, lower case the weak side. Code i
// belongs to identifier i + 1 for i < ENDGAME_EVAL_CODES, else to identifier i + 2.
inline constexpr int ENDGAME_CODE_COUNT = 15;
inline constexpr int ENDGAME_EVAL_CODES = 9;
extern const char* const endgame_codes[ENDGAME_CODE_COUNT];
// [code][strong side]: material key of the code with the strong side white or black.
extern Key endgame_keys[ENDGAME_CODE_COUNT][2];

extern int PushToEdges[64];
extern int PushToCorners[64];
inline constexpr int PushClose[8] = {140, 120, 100, 80, 60, 40, 20, 0};
inline constexpr int PushAway[8] = {-20, 0, 20, 40, 60, 80, 100, 120};

// Material key of a code such as "KRPkr"; upper-case pieces belong to strongSide.
Key endgame_code_key(const char* code, Color strongSide);

// Builds endgame_keys and the push tables; called once at start-up after zob_init.
void endgames_init();
