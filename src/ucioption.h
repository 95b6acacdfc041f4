// The UCI option table: names, types, defaults, ranges, the "uci" listing and "setoption".
#pragma once

#include <atomic>

// Option types; OptionDisabled entries are never printed, matched or read.
enum : int { OptionCheck, OptionSpin, OptionButton, OptionString, OptionCombo, OptionDisabled };

// Table indices: the rest of the program reads options by these.
enum : int {
    OptContempt,
    OptAnalysisContempt,
    OptThreads,
    OptHash,
    OptClearHash,
    OptPonder,
    OptMultiPV,
    OptSkillLevel,  // disabled: nothing weakens the play
    OptMoveOverhead,
    OptSlowMover,
    OptNodestime,
    OptAnalyseMode,
    OptChess960,
    OptVantorPath,
    OptVantorProbeDepth,
    OptVantor50MoveRule,
    OptVantorProbeLimit,
    OptVantorUseDTM,
    OptBookFile,
    OptBookFile2,
    OptBestBookMove,
    OptBookDepth,
    OptEvalFile,
    OptUseNNUE,
    OptLargePages,
    OptReserved,  // disabled
    OptionCount
};

struct Option {
    const char* name;
    int type;
    int def;  // check (0/1) or spin
    int min, max;
    const char* defString;  // string; combo: "default var choice var choice ..."
    void (*handler)(Option& opt);  // after every assignment and once at start-up
    std::atomic<int> value;        // check or spin; read by the searching threads
    char* stringValue;             // owned heap text of a string or combo
};

extern Option optionsMap[OptionCount];

// Every option takes its default, then its handler runs.
void options_init();
void options_free();
// The "option name ..." lines of the "uci" reply, then a flush.
void print_options();

inline int option_value(int index) {
    return optionsMap[index].value.load(std::memory_order_relaxed);
}
inline const char* option_string_value(int index) { return optionsMap[index].stringValue; }
inline const char* option_default_string_value(int index) { return optionsMap[index].defString; }

// Assigns value to the enabled option of that name (case-insensitive). Returns 0 when there is
// none; a rejected value (out of range, not "true"/"false") is ignored silently and returns 1.
int option_set_by_name(const char* name, const char* value);
