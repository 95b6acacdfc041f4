// Distance-to-mate tables by retrograde analysis, and the ".rtbm" writer that stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "types.h"

// One byte per placement. Codes: 0 draw, odd n: the side to move mates in n plies, even
// c >= 2: the side to move is mated in c - 2 plies.
constexpr std::uint8_t DtmDraw = 0;
constexpr std::uint8_t DtmIllegal = 255;

inline bool dtm_is_win(std::uint8_t c) { return c != DtmIllegal && (c & 1); }
inline bool dtm_is_loss(std::uint8_t c) { return c != DtmIllegal && c != 0 && !(c & 1); }
// Plies to mate of a won or lost code.
inline int dtm_plies(std::uint8_t c) { return c & 1 ? c : c - 2; }
// The engine's value of a won or lost code: 32000 - n for mating, -32000 + n for being mated.
inline Value dtm_value(std::uint8_t c) {
    return c & 1 ? VALUE_MATE - dtm_plies(c) : -VALUE_MATE + dtm_plies(c);
}

// A table's placements: index = stm * 64^n + sum of square[i] * 64^i over the pieces in the
// table's order (White's, then Black's, each king first and then Q, R, B, N, P). White holds the
// material written first in the name.
struct DtmTable {
    std::string name;
    int n = 0;
    int piece[6] = {};
    std::vector<std::uint8_t> code;
    double seconds = 0;

    std::size_t stride() const { return std::size_t(1) << (6 * n); }
    std::size_t index(int stm, const int* sq) const {
        std::size_t idx = 0;
        for (int i = n - 1; i >= 0; --i)
            idx = idx << 6 | std::size_t(sq[i]);
        return idx + (stm ? stride() : 0);
    }
    void squares(std::size_t idx, int* sq, int* stm) const {
        *stm = idx >= stride();
        for (int i = 0; i < n; ++i)
            sq[i] = int(idx >> (6 * i)) & 63;
    }
};

// Canonical name of a material written as "K...vK..." in either colour order ("KvKQ" gives
// "KQvK"); swapped tells whether the colours were exchanged.
std::string dtm_canonical(const std::string& name, bool* swapped);
// The names of the materials reachable by one capture or promotion (canonical, at least 3 pieces).
std::vector<std::string> dtm_successors(const std::string& name);
// All 3- and 4-piece tables in generation order (a table after everything it leads to).
std::vector<std::string> dtm_all_tables();

class DtmGenerator {
public:
    explicit DtmGenerator(int threads) : threads_(threads < 1 ? 1 : threads) {}
    // The table of name (canonical), generated with everything it depends on when needed.
    const DtmTable& table(const std::string& name);
    // Called with each table when it is finished.
    std::function<void(const DtmTable&)> onTable;

private:
    struct Lookup {
        const DtmTable* table;
        bool swapped;
    };
    void generate(DtmTable& t);
    int threads_;
    std::map<std::string, std::unique_ptr<DtmTable>> tables_;
    std::unordered_map<Key, Lookup> byKey_;
    friend struct DtmSolver;
};

// Writes the table as a ".rtbm" file at path; returns its size in bytes, or 0 with a message in
// *error. Placements mapped to one index must agree; a disagreement is an error too. The values
// are stored directly, or through value maps with valueMaps.
std::size_t rtbm_write(const DtmTable& t, const std::string& path, std::string* error,
                       bool valueMaps = false);

// Reads the table back through the engine's probes, with the tables of the directories in path
// registered (TB_init): for every placement up to the board's symmetries, TB_probe_wdl must
// agree with the generated outcome and TB_probe_dtm with the generated distance. step > 1 checks
// only every step-th of those placements.
struct DtmCheck {
    std::size_t positions = 0, wdlMismatches = 0, dtmMismatches = 0, failures = 0;
    std::string firstMismatch;  // FEN of the first disagreement
};
DtmCheck dtm_verify(const DtmTable& t, int threads, int step = 1);

// FEN of a placement of the table.
std::string dtm_fen(const DtmTable& t, std::size_t idx);

// Runs work(id) for id in 0..threads-1, each on its own thread (id 0 on the caller's).
template <class Work>
void dtm_parallel(int threads, Work work) {
    std::vector<std::thread> pool;
    for (int id = 1; id < threads; ++id)
        pool.emplace_back(work, id);
    work(0);
    for (auto& th : pool)
        th.join();
}
