// Writes a network file with seeded pseudo-random weights:
//   marlune_make_test_net --out PATH [--seed N]
#include <cstdio>
#include <cstdlib>

#include "net_writer.h"
#include "tool_args.h"

// Builds a whole network image in memory from the seed and writes it out, exiting with 0 on
// success or after help, 2 on a bad command line and 1 when writing fails.
int main(int argc, char** argv) {
    ToolArg args[] = {
        {"out", "the network file to write", false, nullptr},
        {"seed", "seed of the weights", false, "1"},
    };
    int parsed = parse_tool_args(argc, argv, "--out PATH [--seed N]", args, 2);
    if (parsed != ToolArgsOk)
        return parsed == ToolArgsHelp ? 0 : 2;
    // The null default marks a missing --out; the seed falls back to "1" instead.
    if (!args[0].value) {
        std::fprintf(stderr, "%s: --out is required\n", argv[0]);
        return 2;
    }
    // Base 10 only: strtoull stops at the first non-digit, so "12x" gives 12.
    std::uint64_t seed = std::strtoull(args[1].value, nullptr, 10);
    if (!netwriter::write_bytes(args[0].value, netwriter::make_net_image(seed))) {
        std::fprintf(stderr, "cannot write %s\n", args[0].value);
        return 1;
    }
    return 0;
}
