// Command-line options of the tools, in one style: "--name value" or a bare "--name" switch,
// and "--help", which prints the usage and every option with its default.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

struct ToolArg {
    const char* name;     // without the leading "--"
    const char* meaning;  // one line for --help
    bool isSwitch;        // takes no value; value becomes "1" when given
    const char* value;    // the default on entry (null: none), the given text after parsing
};

enum : int { ToolArgsOk, ToolArgsHelp, ToolArgsError };

// Fills args from argv. Words that do not start with "--" go to positional when it is given
// and are an error otherwise. On --help prints the usage line and the options; on an error
// prints one line naming it, then the usage, on standard error.
inline int parse_tool_args(int argc, char** argv, const char* usage, ToolArg* args, int count,
                           std::vector<const char*>* positional = nullptr) {
    auto print_usage = [&](std::FILE* out) {
        std::fprintf(out, "usage: %s %s\n", argv[0], usage);
        for (int k = 0; k < count; ++k)
            std::fprintf(out, "  --%s%s  %s%s%s%s\n", args[k].name, args[k].isSwitch ? "" : " V",
                         args[k].meaning, args[k].value && !args[k].isSwitch ? " (default " : "",
                         args[k].value && !args[k].isSwitch ? args[k].value : "",
                         args[k].value && !args[k].isSwitch ? ")" : "");
    };
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (!std::strcmp(word, "--help") || !std::strcmp(word, "-h")) {
            print_usage(stdout);
            return ToolArgsHelp;
        }
        if (std::strncmp(word, "--", 2)) {
            if (!positional) {
                std::fprintf(stderr, "%s: unexpected argument %s\n", argv[0], word);
                print_usage(stderr);
                return ToolArgsError;
            }
            positional->push_back(word);
            continue;
        }
        ToolArg* arg = nullptr;
        for (int k = 0; k < count; ++k)
            if (!std::strcmp(word + 2, args[k].name))
                arg = &args[k];
        if (!arg) {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], word);
            print_usage(stderr);
            return ToolArgsError;
        }
        if (arg->isSwitch) {
            arg->value = "1";
        } else if (i + 1 < argc) {
            arg->value = argv[++i];
        } else {
            std::fprintf(stderr, "%s: %s needs a value\n", argv[0], word);
            print_usage(stderr);
            return ToolArgsError;
        }
    }
    return ToolArgsOk;
}

// Prints one line naming a fault of the command line that the parser cannot see (a missing
// required option, a bad value), then the usage, on standard error; returns the exit status 2.
inline int tool_args_error(const char* argv0, const char* usage, const char* what) {
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n", argv0, what, argv0, usage);
    return 2;
}
