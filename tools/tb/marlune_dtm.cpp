// Distance-to-mate table generator.
//
//   marlune_dtm --out DIR [--threads N] [--wdl DIRS [--check] [--step N] [--play]] [table ...]
//
// Generates the named tables (all 3- and 4-piece tables by default) and what they depend on,
// writes DIR/<table>.rtbm for each, and prints one line per table: generation time, file
// size, the longest mates with either side to move. The checks register the written files
// together with the WDL and DTZ tables of DIRS (':'-separated). With --check every position is
// read back through the engine's probes and compared (see dtm_verify; with --step every
// N-th only). With --play the engine program built alongside is driven over the protocol: for
// the longest win and loss of each table and side to move it must print the exact mate and a
// principal variation that mates.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitboard.h"
#include "dtm_gen.h"
#include "position.h"
#include "psqt.h"
#include "tbprobe.h"
#include "tool_args.h"

int dtm_protocol_check(const std::string& path, const std::vector<const DtmTable*>& tables);

namespace {

struct Longest {
    int plies = -1;
    std::size_t idx = 0;
};

}  // namespace

int main(int argc, char** argv) {
    ToolArg args[] = {
        {"out", "directory the tables are written to", false, nullptr},
        {"threads", "generator threads", false, "1"},
        {"wdl", "':'-separated directories of the WDL and DTZ tables for the checks", false,
         nullptr},
        {"check", "read every position back through the engine's probes", true, nullptr},
        {"step", "with --check, every N-th position only", false, "1"},
        {"play", "play the longest mates over the protocol with the engine", true, nullptr},
    };
    constexpr const char* usage =
        "--out DIR [--threads N] [--wdl DIRS [--check] [--step N] [--play]] [table ...]";
    std::vector<const char*> tables;
    int parsed = parse_tool_args(argc, argv, usage, args, 6, &tables);
    if (parsed != ToolArgsOk)
        return parsed == ToolArgsHelp ? 0 : 2;
    if (!args[0].value) {
        std::fprintf(stderr, "%s: --out is required\nusage: %s %s\n", argv[0], argv[0], usage);
        return 2;
    }
    const std::string out = args[0].value;
    const int threads = std::atoi(args[1].value);
    const std::string wdl = args[2].value ? args[2].value : "";
    const bool check = args[3].value != nullptr;
    const int step = std::max(1, std::atoi(args[4].value));
    const bool engine = args[5].value != nullptr;
    std::vector<std::string> names(tables.begin(), tables.end());
    if (names.empty())
        names = dtm_all_tables();
    psqt_init();
    bitboards_init();
    zob_init();

    // Everything the requested tables lead to, for the progress count.
    std::vector<std::string> closure;
    std::function<void(const std::string&)> collect = [&](const std::string& name) {
        const std::string canon = dtm_canonical(name, nullptr);
        if (std::find(closure.begin(), closure.end(), canon) != closure.end())
            return;
        closure.push_back(canon);
        for (const std::string& s : dtm_successors(canon))
            collect(s);
    };
    try {
        for (const std::string& name : names)
            collect(name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }

    std::vector<const DtmTable*> done;
    DtmGenerator gen(threads);
    gen.onTable = [&](const DtmTable& t) {
        std::string error;
        const std::size_t bytes = rtbm_write(t, out + "/" + t.name + ".rtbm", &error);
        if (!bytes)
            throw std::runtime_error(error);
        Longest win[2];
        std::size_t wins[2] = {}, losses[2] = {};
        for (std::size_t idx = 0; idx < t.code.size(); ++idx) {
            const std::uint8_t c = t.code[idx];
            const int stm = idx >= t.stride();
            if (dtm_is_win(c)) {
                ++wins[stm];
                if (dtm_plies(c) > win[stm].plies)
                    win[stm] = {dtm_plies(c), idx};
            } else if (dtm_is_loss(c)) {
                ++losses[stm];
            }
        }
        std::printf("[%2zu/%zu] %-7s %7.2f s %9zu bytes", done.size() + 1, closure.size(),
                    t.name.c_str(), t.seconds, bytes);
        for (int stm = 0; stm < 2; ++stm)
            if (win[stm].plies > 0)
                std::printf("  %s to move: mate in %d (%s)", stm ? "black" : "white",
                            (win[stm].plies + 1) / 2, dtm_fen(t, win[stm].idx).c_str());
        std::printf("\n");
        std::fflush(stdout);
        done.push_back(&t);
    };
    try {
        for (const std::string& name : names)
            gen.table(name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (wdl.empty())
        return 0;
    // The checks cover the requested tables, not the smaller ones generated on the way.
    std::vector<const DtmTable*> requested;
    for (const DtmTable* t : done)
        for (const std::string& name : names)
            if (dtm_canonical(name, nullptr) == t->name)
                requested.push_back(t);
    done = requested;
    const std::string path = wdl + ":" + out;
    int bad = 0;
    if (check) {
        TB_init(path.c_str());
        for (const DtmTable* t : done) {
            const DtmCheck c = dtm_verify(*t, threads, step);
            std::printf("check %-7s %9zu positions, %zu WDL and %zu DTM mismatches, "
                        "%zu failed probes%s%s\n",
                        t->name.c_str(), c.positions, c.wdlMismatches, c.dtmMismatches, c.failures,
                        c.firstMismatch.empty() ? "" : ", first: ", c.firstMismatch.c_str());
            std::fflush(stdout);
            bad += c.wdlMismatches || c.dtmMismatches || c.failures;
        }
        TB_free();
    }
    if (engine)
        bad += dtm_protocol_check(path, done);
    return bad ? 1 : 0;
}
