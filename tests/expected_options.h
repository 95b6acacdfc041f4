// The option lines of the "uci" reply, in table order.
#pragma once

// Holds, as one string joined from adjacent literals, the text that print_options produces from
// optionsMap, so a changed name, default, range or row order there needs the same change here.
// Disabled rows such as "Skill Level" have no line. Checks stored as 0 or 1 appear as false or
// true, a button shows only its type, and a combo repeats its default among the choices. Each
// literal needs its own newline, or two options would run together.
inline const char* const ExpectedOptionLines =
    "option name Contempt type spin default 24 min -100 max 100\n"
    "option name Analysis Contempt type combo default Off var Off var White var Black\n"
    "option name Threads type spin default 1 min 1 max 512\n"
    "option name Hash type spin default 2 min 1 max 2048\n"
    "option name Clear Hash type button\n"
    "option name Ponder type check default false\n"
    "option name MultiPV type spin default 1 min 1 max 500\n"
    "option name Move Overhead type spin default 10 min 0 max 5000\n"
    "option name Slow Mover type spin default 100 min 10 max 1000\n"
    "option name nodestime type spin default 0 min 0 max 10000\n"
    "option name UCI_AnalyseMode type check default false\n"
    "option name UCI_Chess960 type check default false\n"
    "option name VantorPath type string default <empty>\n"
    "option name VantorProbeDepth type spin default 1 min 1 max 100\n"
    "option name Vantor50MoveRule type check default true\n"
    "option name VantorProbeLimit type spin default 5 min 0 max 5\n"
    "option name VantorUseDTM type check default true\n"
    "option name BookFile type string default <empty>\n"
    "option name BookFile2 type string default <empty>\n"
    "option name BestBookMove type check default true\n"
    "option name BookDepth type spin default 255 min 1 max 255\n"
    "option name EvalFile type string default marlune-net9.nnue\n"
    "option name Use NNUE type combo default Classical var Hybrid var Pure var Classical\n"
    "option name LargePages type check default true\n";
