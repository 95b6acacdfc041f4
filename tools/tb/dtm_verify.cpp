// Reading generated tables back through the engine's probes.
#include <mutex>

#include "dtm_gen.h"
#include "position.h"
#include "tbprobe.h"

// Turns placement indices into FEN text and reads a generated table back through the engine's
// probes, setting up each tested position from that text. The workers split the indices by stride;
// each has its own board, stacks and counters, and adds its counts to the shared total under a
// mutex when it ends. The outcome is compared first, and the distance only where the outcome is
// decisive and agrees. The probes find the table only if TB_init has registered its directory
// beforehand.
std::string dtm_fen(const DtmTable& t, std::size_t idx) {
    int sq[6], stm;
    t.squares(idx, sq, &stm);
    char board[64];
    std::fill(board, board + 64, ' ');
    for (int i = 0; i < t.n; ++i)
        board[sq[i]] = " PNBRQK  pnbrqk"[t.piece[i]];
    std::string fen;
    for (int r = 7; r >= 0; --r) {
        int empty = 0;
        for (int f = 0; f < 8; ++f) {
            const char c = board[8 * r + f];
            if (c == ' ') {
                ++empty;
                continue;
            }
            if (empty)
                fen += char('0' + empty);
            empty = 0;
            fen += c;
        }
        if (empty)
            fen += char('0' + empty);
        if (r)
            fen += '/';
    }
    return fen + (stm ? " b" : " w") + " - - 0 1";
}

DtmCheck dtm_verify(const DtmTable& t, int threads, int step) {
    bool pawns = false;
    for (int i = 0; i < t.n; ++i)
        pawns |= (t.piece[i] & 7) == PAWN;
    // One placement per symmetry class: the white king (slot 0) in a1-d1-d4, or on files a-d.
    auto canonical = [&](int wk) {
        // Without pawns the triangle keeps 10 of the 64 king squares. Pawns give the ranks a
        // direction, so only the left-right mirror remains and 32 squares are kept.
        const int f = wk & 7, r = wk >> 3;
        return pawns ? f <= 3 : f <= 3 && r <= f;
    };
    DtmCheck total;
    std::mutex mutex;
    auto work = [&](int id) {
        std::vector<PlyState> stack(300);
        std::vector<ExtMove> moves(6000);
        auto pos = std::make_unique<Position>();
        DtmCheck c;
        const std::size_t count = 2 * t.stride();
        std::size_t seen = 0;
        for (std::size_t idx = std::size_t(id); idx < count; idx += std::size_t(threads)) {
            const std::uint8_t code = t.code[idx];
            // The || stops before seen++ for skipped placements, so seen counts legal canonical
            // ones, separately in each worker: with step 3 a worker tests its 1st, 4th, 7th and so
            // on.
            if (code == DtmIllegal || !canonical(int(idx & 63)) || seen++ % std::size_t(step))
                continue;
            pos->stackBase = stack.data();
            pos->moveList = moves.data();
            // Leaves entries below st, since the one just before it is written once the position
            // is set.
            pos->st = stack.data() + 10;
            const std::string fen = dtm_fen(t, idx);
            pos_set(*pos, fen.c_str(), 0);
            (pos->st - 1)->listEnd = moves.data();
            ++c.positions;
            int success;
            const int wdl = TB_probe_wdl(*pos, &success);
            if (!success) {
                ++c.failures;
                continue;
            }
            const int expected = dtm_is_win(code) ? 1 : dtm_is_loss(code) ? -1 : 0;
            // Only the sign is compared, so a probe result of 1 or 2 both match a won code.
            const int sign = wdl > 0 ? 1 : wdl < 0 ? -1 : 0;
            if (sign != expected) {
                if (c.firstMismatch.empty())
                    c.firstMismatch = fen + " (WDL)";
                ++c.wdlMismatches;
                continue;
            }
            if (!expected)
                continue;
            const Value v = TB_probe_dtm(*pos, wdl, &success);
            if (!success) {
                ++c.failures;
            } else if (v != dtm_value(code)) {
                if (c.firstMismatch.empty())
                    c.firstMismatch = fen + " (DTM " + std::to_string(v) + " instead of "
                                      + std::to_string(dtm_value(code)) + ")";
                ++c.dtmMismatches;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        total.positions += c.positions;
        total.wdlMismatches += c.wdlMismatches;
        total.dtmMismatches += c.dtmMismatches;
        total.failures += c.failures;
        // The first worker to take the lock with a mismatch supplies the text, so with several
        // threads it need not be the lowest index.
        if (total.firstMismatch.empty())
            total.firstMismatch = c.firstMismatch;
    };
    dtm_parallel(threads, work);
    return total;
}
