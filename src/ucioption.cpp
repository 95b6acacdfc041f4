/*
 * Keeps the engine's options in one table and carries each change from the protocol's text to the
 * code that uses it. options_init fills the table with defaults, and option_set_by_name later
 * checks and stores new values. Both store first and then run the row's handler, because handlers
 * read the table and not an argument. A handler either notes a request in delayedSettings, copies
 * values into the search, time and NNUE records, or calls the tablebase and book code.
 * options_free releases the strings and publishes once more so that the records let go of them.
 */
#include "ucioption.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "nnue.h"
#include "search.h"
#include "settings.h"
#include "timeman.h"
#include "uci.h"

namespace {

// Indexed by Option::type, so the order must follow the type enum. OptionDisabled has no entry
// here, and print_options must skip such rows before the lookup.
const char* const optTypeStr[] = {"check", "spin", "button", "string", "combo"};

// This handler and the next two only note the wanted value in delayedSettings; nothing is resized
// here.
void on_threads(Option& opt) { delayedSettings.threads = unsigned(opt.value.load()); }
void on_hash_size(Option& opt) { delayedSettings.hash = unsigned(opt.value.load()); }
void on_large_pages(Option& opt) { delayedSettings.largePages = opt.value.load() != 0; }

// With settings.hash at zero there is nothing to clear, which matters because options_init runs
// this handler too. When search_clear returns false, the request stays pending in
// delayedSettings.clear.
void on_clear_hash(Option&) {
    if (settings.hash && !search_clear())
        delayedSettings.clear = true;
}

// The lower layers never read this table: the options they use are copied into their
// records after every change.
void publish_options() {
    auto value = [](int index) { return option_value(index); };
    auto text = [](int index) { return static_cast<const char*>(option_string_value(index)); };
    // Each relaxed store is atomic by itself but gives no order between them, so a concurrent
    // reader may see one option new and another still old.
    constexpr auto relaxed = std::memory_order_relaxed;
    // Multiplying before dividing keeps the fraction: 24 / 100 would be 0 in integers. An option
    // value of 100 gives exactly UciPawnValue.
    searchOptions.contempt.store(value(OptContempt) * UciPawnValue / 100, relaxed);
    searchOptions.analyseMode.store(value(OptAnalyseMode), relaxed);
    searchOptions.multiPV.store(value(OptMultiPV), relaxed);
    searchOptions.tbProbeDepth.store(value(OptVantorProbeDepth), relaxed);
    searchOptions.tbRule50.store(value(OptVantor50MoveRule), relaxed);
    searchOptions.tbProbeLimit.store(value(OptVantorProbeLimit), relaxed);
    searchOptions.tbUseDTM.store(value(OptVantorUseDTM), relaxed);
    // The records borrow the table's heap strings, so the pointers must be published again
    // whenever a string is replaced or freed.
    searchOptions.analysisContempt.store(text(OptAnalysisContempt), relaxed);
    timeOptions.moveOverhead.store(value(OptMoveOverhead), relaxed);
    timeOptions.slowMover.store(value(OptSlowMover), relaxed);
    timeOptions.nodestime.store(value(OptNodestime), relaxed);
    timeOptions.ponder.store(value(OptPonder), relaxed);
    nnueOptions.useNNUE.store(text(OptUseNNUE), relaxed);
    nnueOptions.evalFile.store(text(OptEvalFile), relaxed);
    // This is the literal in the table, not a heap copy, so it stays valid after options_free.
    nnueOptions.defaultEvalFile = option_default_string_value(OptEvalFile);
}

void on_engine_option(Option&) { publish_options(); }

// The tablebase and book options are applied at once, or after a running search.
void on_tb_path(Option&) { apply_tb_path(); }
void on_book_file(Option&) { apply_book_file(0); }
void on_book_file2(Option&) { apply_book_file(1); }
void on_best_book_move(Option&) { apply_book_options(); }
void on_book_depth(Option&) { apply_book_options(); }

// The result comes from malloc and must be released with std::free. len excludes the terminator,
// which lets a caller copy just the front of a longer text.
char* copy_text(const char* s, std::size_t len, bool lower) {
    char* t = static_cast<char*>(std::malloc(len + 1));
    for (std::size_t i = 0; i < len; ++i)
        t[i] = lower ? char(std::tolower(static_cast<unsigned char>(s[i]))) : s[i];
    t[len] = '\0';
    return t;
}

// Decimal conversion as the protocol expects: leading blanks and a sign, digits up to the first
// other character, 0 without digits; values beyond int saturate (and so fail every range).
long parse_int(const char* s) { return std::strtol(s, nullptr, 10); }

}  // namespace

// Rows are found by position, so their order must match the Opt... indices; disabled rows hold
// their places. min and max matter for spins only.
Option optionsMap[OptionCount] = {
    {"Contempt", OptionSpin, 24, -100, 100, nullptr, on_engine_option, 0, nullptr},
    {"Analysis Contempt", OptionCombo, 0, 0, 0, "Off var Off var White var Black",
     on_engine_option, 0, nullptr},
    {"Threads", OptionSpin, 1, 1, 512, nullptr, on_threads, 0, nullptr},
    {"Hash", OptionSpin, 2, 1, 2048, nullptr, on_hash_size, 0, nullptr},
    {"Clear Hash", OptionButton, 0, 0, 0, nullptr, on_clear_hash, 0, nullptr},
    {"Ponder", OptionCheck, 0, 0, 0, nullptr, on_engine_option, 0, nullptr},
    {"MultiPV", OptionSpin, 1, 1, 500, nullptr, on_engine_option, 0, nullptr},
    {"Skill Level", OptionDisabled, 0, 0, 0, nullptr, nullptr, 0, nullptr},
    {"Move Overhead", OptionSpin, 10, 0, 5000, nullptr, on_engine_option, 0, nullptr},
    {"Slow Mover", OptionSpin, 100, 10, 1000, nullptr, on_engine_option, 0, nullptr},
    {"nodestime", OptionSpin, 0, 0, 10000, nullptr, on_engine_option, 0, nullptr},
    {"UCI_AnalyseMode", OptionCheck, 0, 0, 0, nullptr, on_engine_option, 0, nullptr},
    {"UCI_Chess960", OptionCheck, 0, 0, 0, nullptr, nullptr, 0, nullptr},
    {"VantorPath", OptionString, 0, 0, 0, "<empty>", on_tb_path, 0, nullptr},
    {"VantorProbeDepth", OptionSpin, 1, 1, 100, nullptr, on_engine_option, 0, nullptr},
    {"Vantor50MoveRule", OptionCheck, 1, 0, 0, nullptr, on_engine_option, 0, nullptr},
    {"VantorProbeLimit", OptionSpin, 5, 0, 5, nullptr, on_engine_option, 0, nullptr},
    {"VantorUseDTM", OptionCheck, 1, 0, 0, nullptr, on_engine_option, 0, nullptr},
    {"BookFile", OptionString, 0, 0, 0, "<empty>", on_book_file, 0, nullptr},
    {"BookFile2", OptionString, 0, 0, 0, "<empty>", on_book_file2, 0, nullptr},
    {"BestBookMove", OptionCheck, 1, 0, 0, nullptr, on_best_book_move, 0, nullptr},
    {"BookDepth", OptionSpin, 255, 1, 255, nullptr, on_book_depth, 0, nullptr},
    {"EvalFile", OptionString, 0, 0, 0, "marlune-net9.nnue", on_engine_option, 0, nullptr},
    {"Use NNUE", OptionCombo, 0, 0, 0, "Classical var Hybrid var Pure var Classical",
     on_engine_option, 0, nullptr},
    {"LargePages", OptionCheck, 1, 0, 0, nullptr, on_large_pages, 0, nullptr},
    {nullptr, OptionDisabled, 0, 0, 0, nullptr, nullptr, 0, nullptr},
};

void options_init() {
    // The search prints its scores and moves in the protocol's texts.
    searchTexts = {uci_value, uci_move};
    // Handlers run in table order, so early publish_options calls copy zeros and null strings from
    // rows not yet filled. The "Use NNUE" row comes after the other published options, and its
    // handler completes the records.
    for (Option& opt : optionsMap) {
        if (opt.type == OptionDisabled)
            continue;
        if (opt.type == OptionCheck || opt.type == OptionSpin)
            opt.value = opt.def;
        else if (opt.type == OptionString)
            opt.stringValue = copy_text(opt.defString, std::strlen(opt.defString), false);
        else if (opt.type == OptionCombo) {
            // The default is the text before the first " var": "Off var Off var White var Black"
            // gives length 3 and is stored as "off".
            const char* var = std::strstr(opt.defString, " var");
            std::size_t len = var ? std::size_t(var - opt.defString) : std::strlen(opt.defString);
            opt.stringValue = copy_text(opt.defString, len, true);
        }
        if (opt.handler)
            opt.handler(opt);
    }
}

void options_free() {
    for (Option& opt : optionsMap) {
        std::free(opt.stringValue);
        opt.stringValue = nullptr;
    }
    // Runs after the loop has nulled the strings, so the records receive null instead of freed
    // pointers.
    publish_options();
}

void print_options() {
    for (const Option& opt : optionsMap) {
        if (opt.type == OptionDisabled)
            continue;
        std::printf("option name %s type %s", opt.name, optTypeStr[opt.type]);
        if (opt.type == OptionSpin)
            std::printf(" default %d min %d max %d", opt.def, opt.min, opt.max);
        else if (opt.type == OptionCheck)
            std::printf(" default %s", opt.def ? "true" : "false");
        else if (opt.type == OptionString || opt.type == OptionCombo)
            std::printf(" default %s", opt.defString);
        std::printf("\n");
    }
    // Standard output to a pipe is usually fully buffered, so without the flush the reply could
    // stay unsent.
    std::fflush(stdout);
}

int option_set_by_name(const char* name, const char* value) {
    for (Option& opt : optionsMap) {
        // The type test must come first: the last row has a null name, which strcasecmp must not
        // receive.
        if (opt.type == OptionDisabled || strcasecmp(opt.name, name))
            continue;
        switch (opt.type) {
        case OptionCheck:
            if (!std::strcmp(value, "true"))
                opt.value = 1;
            else if (!std::strcmp(value, "false"))
                opt.value = 0;
            else
                return 1;
            break;
        case OptionSpin: {
            long v = parse_int(value);
            // Compared as long, before narrowing to int. For "Threads", "12abc" gives 12 and is
            // accepted, while "abc" gives 0 and is refused.
            if (v < opt.min || v > opt.max)
                return 1;
            opt.value = int(v);
            break;
        }
        case OptionString:
        case OptionCombo:
            // value must not point into the old string, which is freed before the copy. Combo text
            // is not checked against the listed choices, only lowered: "White" becomes "white".
            std::free(opt.stringValue);
            opt.stringValue = copy_text(value, std::strlen(value), opt.type == OptionCombo);
            break;
        // A button lands here: value is ignored, nothing is stored, and the handler still runs.
        default:
            break;
        }
        if (opt.handler)
            opt.handler(opt);
        return 1;
    }
    return 0;
}
