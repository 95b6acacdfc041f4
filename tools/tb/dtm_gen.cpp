// Retrograde generation of distance-to-mate tables.
//
// Every placement of the table's pieces with either side to move is a node. A forward pass
// counts each node's moves that stay in the table and values the moves that leave it (captures
// and promotions, looked up in the tables generated before). Nodes are then resolved in order of
// their distance: a node is won in d + 1 plies as soon as one successor is lost in d plies, and
// lost in d + 1 once every move is known to lead to a won successor, the last of them won in d.
// Predecessors are found by un-moves. A double pawn step that allows an en passant capture leads
// to a node of its own: the position with the en passant right, whose moves are those of the
// position without it plus the captures.
#include "dtm_gen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "bitboard.h"
#include "position.h"

namespace {

// Marks a legal node whose result is still open. solve() turns what is left of it into draws at
// the end, so meeting it in a finished table is treated as an error by exit_code().
constexpr std::uint8_t Unresolved = 254;
// Losses have even depths, so the longest one is 250 plies, stored as 252, while a win in 251 is
// stored as 251.
constexpr int MaxDepth = 251;  // loss codes are depth + 2 and must stay below Unresolved

// Node flags.
constexpr std::uint8_t NoLoss = 1;     // some move draws or wins: the node is never lost
// Depths are processed in ascending order, so the first lost successor inside the table gives the
// shortest such win and later ones need not queue the node again.
constexpr std::uint8_t QueuedWin = 2;  // already queued as a win at the next depth
constexpr std::uint8_t HasEp = 4;      // an en passant twin exists

// The order matters: the index of a letter here is its rank in table names, and LetterType runs
// parallel to it.
const char Letters[] = "QRBNP";
const int LetterType[] = {QUEEN, ROOK, BISHOP, KNIGHT, PAWN};
// Indexed by piece type, so it relies on PAWN being 1 and KING being 6.
const char TypeLetter[] = " PNBRQK";

// Bit 3 of a piece code is the colour and the low three bits are the type: 13 is 8 + 5, a black
// queen. XOR with 8 therefore changes a piece's colour.
int pc_color(int pc) { return pc >> 3; }
int type_of_pc(int pc) { return pc & 7; }
int rank_of_sq(int s) { return s >> 3; }

// Pieces of a name, White's then Black's, each side K first then Q, R, B, N, P.
int parse_name(const std::string& name, int* pcs) {
    // The colour is kept as 0 or 8 so that it can be OR-ed straight into the piece code.
    int n = 0, color = 0;
    for (char c : name) {
        if (c == 'v') {
            color = 8;
            continue;
        }
        const char* p = c == 'K' ? nullptr : std::strchr(Letters, c);
        // An unknown letter gives type 0 and is rejected together with a seventh piece, which
        // would not fit the callers' arrays of six.
        const int type = c == 'K' ? KING : p ? LetterType[p - Letters] : 0;
        if (!type || n == 6)
            throw std::invalid_argument("bad table name " + name);
        pcs[n++] = type | color;
    }
    // Types sorted from high to low give K, Q, R, B, N, P, so "KPQvK" and "KQPvK" produce the same
    // slot order.
    std::stable_sort(pcs, pcs + n, [](int a, int b) {
        return pc_color(a) != pc_color(b) ? pc_color(a) < pc_color(b)
                                          : type_of_pc(a) > type_of_pc(b);
    });
    return n;
}

// Accepts the pieces in any order, since they are grouped by colour and sorted here.
// dtm_successors() depends on this after it has replaced a pawn in place.
std::string name_of(const int* pcs, int n) {
    std::string side[2];
    for (int i = 0; i < n; ++i)
        side[pc_color(pcs[i])] += TypeLetter[type_of_pc(pcs[i])];
    for (auto& s : side)
        std::sort(s.begin(), s.end(), [](char a, char b) {
            auto rank = [](char c) {
                return c == 'K' ? -1 : int(std::strchr(Letters, c) - Letters);
            };
            return rank(a) < rank(b);
        });
    return side[0] + "v" + side[1];
}

// A sum does not depend on slot order, and equal pieces count once each, so a position can be
// matched to its table before its pieces have been put in that table's order.
Key material_key(const int* pcs, int n) {
    Key k = 0;
    for (int i = 0; i < n; ++i)
        k += matKey[pcs[i]];
    return k;
}

// Attack test on a small board: is square target attacked by colour by?
bool attacked(const int* pc, const int* sq, int n, int skip, int target, int by, Bitboard occ) {
    // The slot skip is a piece just captured, which still has a square in sq but must no longer
    // give check; -1 skips nothing. occ comes from the caller because it may describe the board
    // after a move.
    for (int i = 0; i < n; ++i) {
        if (i == skip || pc_color(pc[i]) != by)
            continue;
        const int t = type_of_pc(pc[i]);
        const Bitboard a = t == PAWN ? PawnAttacks[by][sq[i]] : attacks_of(t, sq[i], occ);
        if (a & SquareBB[target])
            return true;
    }
    return false;
}

// Callers use the result directly as an index into sq, so each side of a table must have its king.
int king_slot(const int* pc, int n, int c) {
    for (int i = 0; i < n; ++i)
        if (pc[i] == (KING | (c << 3)))
            return i;
    return -1;
}

}  // namespace

std::string dtm_canonical(const std::string& name, bool* swapped) {
    const auto v = name.find('v');
    if (v == std::string::npos)
        throw std::invalid_argument("bad table name " + name);
    int pcs[6];
    const int n = parse_name(name, pcs);
    const std::string plain = name_of(pcs, n);
    const auto v2 = plain.find('v');
    const std::string a = plain.substr(0, v2), b = plain.substr(v2 + 1);
    // Maps a side to a string that compares by strength: K is 0, Q is 1, down to P as 5. "KQ"
    // becomes "01" and "KR" becomes "02".
    auto order = [](const std::string& s) {
        std::string o;
        for (char c : s)
            o += c == 'K' ? '0' : char('1' + (std::strchr(Letters, c) - Letters));
        return o;
    };
    // The side with more pieces comes first, and on equal counts the stronger one. For "KRvKQ" the
    // order "01" is below "02", so the sides change places and the name becomes "KQvKR".
    const bool swap = b.size() > a.size() || (b.size() == a.size() && order(b) < order(a));
    if (swapped)
        *swapped = swap;
    return swap ? b + "v" + a : a + "v" + b;
}

// Lists the tables that one capture, promotion or capturing promotion can lead to, as canonical
// names without duplicates. Each has fewer pieces or fewer pawns than the given one, so the
// recursion in table() ends. For "KPvKR" the list includes KRvK, KPvK, KQvKR and KQvK.
std::vector<std::string> dtm_successors(const std::string& name) {
    int pcs[6];
    const int n = parse_name(name, pcs);
    std::vector<std::string> out;
    auto add = [&](const int* p, int m) {
        // Two bare kings have no table; exit_code() scores them as a draw itself.
        if (m < 3)
            return;
        const std::string s = dtm_canonical(name_of(p, m), nullptr);
        if (std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    };
    for (int i = 0; i < n; ++i) {
        if (type_of_pc(pcs[i]) == KING)
            continue;
        int p[6], m = 0;
        for (int j = 0; j < n; ++j)
            if (j != i)
                p[m++] = pcs[j];
        add(p, m);
    }
    for (int i = 0; i < n; ++i) {
        if (type_of_pc(pcs[i]) != PAWN)
            continue;
        for (int promo : {QUEEN, ROOK, BISHOP, KNIGHT}) {
            int p[6];
            std::copy(pcs, pcs + n, p);
            p[i] = promo | (pcs[i] & 8);
            add(p, n);
            // A pawn can also take a piece as it promotes. The victim is left out of the copy p,
            // which already holds the promoted piece.
            for (int j = 0; j < n; ++j) {
                if (pc_color(pcs[j]) == pc_color(pcs[i]) || type_of_pc(pcs[j]) == KING)
                    continue;
                int q[6], m = 0;
                for (int k = 0; k < n; ++k)
                    if (k != j)
                        q[m++] = p[k];
                add(q, m);
            }
        }
    }
    return out;
}

// Gives 5 + 15 + 15 = 35 names. Starting y at x keeps the stronger piece first, so the names are
// already canonical and no material appears twice.
std::vector<std::string> dtm_all_tables() {
    std::vector<std::string> names;
    for (int x = 0; x < 5; ++x)
        names.push_back(std::string("K") + Letters[x] + "vK");
    for (int x = 0; x < 5; ++x)
        for (int y = x; y < 5; ++y)
            names.push_back(std::string("K") + Letters[x] + Letters[y] + "vK");
    for (int x = 0; x < 5; ++x)
        for (int y = x; y < 5; ++y)
            names.push_back(std::string("K") + Letters[x] + "vK" + Letters[y]);
    return names;
}

const DtmTable& DtmGenerator::table(const std::string& name) {
    const std::string canon = dtm_canonical(name, nullptr);
    auto it = tables_.find(canon);
    if (it != tables_.end())
        return *it->second;
    int pcs[6];
    // With four pieces a table takes 2 * 64^4 bytes, 32 MiB, and its node numbers fit the 32-bit
    // indices used in the queues.
    if (parse_name(canon, pcs) > 4)  // one byte per placement: 2 * 64^5 bytes would not do
        throw std::invalid_argument("tables of up to 4 pieces only: " + canon);
    // The successors must be finished and registered before generate() runs, because exit_code()
    // looks them up by material. The clock starts after this loop, so their time is not counted in
    // this table's.
    for (const std::string& s : dtm_successors(canon))
        table(s);
    auto t = std::make_unique<DtmTable>();
    t->name = canon;
    t->n = parse_name(canon, t->piece);
    const auto start = std::chrono::steady_clock::now();
    generate(*t);
    t->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int swappedPcs[6];
    for (int i = 0; i < t->n; ++i)
        swappedPcs[i] = t->piece[i] ^ 8;
    // The same table serves the material with colours reversed, under a second key marked as
    // swapped. For a symmetric table such as KQvKQ both keys are equal, and the unswapped entry
    // must stay.
    const Key key = material_key(t->piece, t->n), key2 = material_key(swappedPcs, t->n);
    byKey_[key] = {t.get(), false};
    if (key2 != key)
        byKey_[key2] = {t.get(), true};
    // Taken before the move below: moving the unique_ptr leaves the table where it is, so this
    // reference and the raw pointers in byKey_ remain valid while tables_ owns it.
    const DtmTable& done = *t;
    tables_[canon] = std::move(t);
    if (onTable)
        onTable(done);
    return done;
}

// The working state of one table's generation.
struct DtmSolver {
    DtmGenerator& gen;
    DtmTable& t;
    int n;
    const int* pc;
    // Per node: cnt is the number of moves inside the table not yet known to lose, and exitLoss is
    // the longest distance, in plies, among the opponent's wins reached by leaving the table.
    std::vector<std::uint8_t> cnt, exitLoss, flags;

    // The position with the en passant right after a double step of the pawn in slot.
    struct EpNode {
        std::uint32_t node;  // the same placement without the right
        int slot;
        std::uint8_t code = Unresolved, cnt = 0, exitLoss = 0, flags = 0;
    };
    // Twins live beside the table and have no entry in t.code, so their values serve to resolve
    // the nodes before the double step and go away with the solver.
    std::vector<EpNode> ep;
    std::unordered_multimap<std::uint32_t, std::uint32_t> epOf;  // node -> ep node

    // Work lists by depth in plies, one for nodes and one for twins. A node may be listed at
    // several depths; the first one reached counts.
    std::vector<std::vector<std::uint32_t>> pending, pendingEp;

    DtmSolver(DtmGenerator& g, DtmTable& table)
        : gen(g), t(table), n(table.n), pc(table.piece), pending(MaxDepth + 3),
          pendingEp(MaxDepth + 3) {}

    // Value of a move that leaves the table, as the code of the position reached.
    std::uint8_t exit_code(const int* sq, int stm, int moved, int to, int captured,
                           int promo) const {
        // Builds the position after the move without the captured piece. Captures and promotions
        // are never double steps, so this position carries no en passant right and the plain table
        // entry is enough.
        int p[6], s[6], m = 0;
        for (int i = 0; i < n; ++i) {
            if (i == captured)
                continue;
            p[m] = i == moved && promo ? (promo | (pc[i] & 8)) : pc[i];
            s[m++] = i == moved ? to : sq[i];
        }
        if (m == 2)
            return DtmDraw;
        const auto it = gen.byKey_.find(material_key(p, m));
        if (it == gen.byKey_.end())
            throw std::runtime_error("no table for a successor of " + t.name);
        const DtmTable& u = *it->second.table;
        int nstm = stm ^ 1;
        // The table holds this material with colours reversed, so the colours, the board and the
        // side to move are all mirrored. XOR with 56 flips the rank: a white pawn on e2 (12)
        // becomes a black one on e7 (52).
        if (it->second.swapped) {
            for (int i = 0; i < m; ++i) {
                p[i] ^= 8;
                s[i] ^= 56;
            }
            nstm ^= 1;
        }
        int us[6];
        // Each table slot takes the first matching piece not used yet; without the marks two equal
        // pieces, as in KQQvK, would both be given the same square.
        bool used[6] = {};
        for (int k = 0; k < u.n; ++k)
            for (int i = 0; i < m; ++i)
                if (!used[i] && p[i] == u.piece[k]) {
                    used[i] = true;
                    us[k] = s[i];
                    break;
                }
        const std::uint8_t c = u.code[u.index(nstm, us)];
        // A legal move cannot reach an illegal placement, and a finished table has no open nodes,
        // so either value means the lookup or the generation has gone wrong.
        if (c == DtmIllegal || c == Unresolved)
            throw std::runtime_error("illegal successor in " + u.name);
        return c;
    }

    // Calls f(moved, to, captured, promo, doubleStep) for every legal move; promo is 0 for
    // non-promotions, captured the slot taken or -1. en passant captures only when epSquare is
    // set (the square behind the pawn that just made a double step).
    template <typename F>
    void for_each_move(const int* sq, int stm, int epSquare, F&& f) const {
        Bitboard occ = 0, own = 0;
        for (int i = 0; i < n; ++i) {
            occ |= SquareBB[sq[i]];
            if (pc_color(pc[i]) == stm)
                own |= SquareBB[sq[i]];
        }
        const int ks = sq[king_slot(pc, n, stm)];
        int tmp[6];
        std::copy(sq, sq + n, tmp);
        // Tries the move on tmp and puts the square back, so tmp equals sq again for the next
        // test. A king is tested on its destination square, any other piece against its own king's
        // square.
        auto legal = [&](int i, int to, int captured, Bitboard nocc) {
            tmp[i] = to;
            const bool ok =
                !attacked(pc, tmp, n, captured, type_of_pc(pc[i]) == KING ? to : ks, stm ^ 1, nocc);
            tmp[i] = sq[i];
            return ok;
        };
        auto slot_on = [&](int s) {
            for (int j = 0; j < n; ++j)
                if (sq[j] == s)
                    return j;
            return -1;
        };
        // Expects a placement accepted by valid(): the enemy king cannot then be attacked, so no
        // capture of a king is produced, and no pawn stands on the first or last rank, so one step
        // ahead stays on the board.
        for (int i = 0; i < n; ++i) {
            if (pc_color(pc[i]) != stm)
                continue;
            const int from = sq[i], type = type_of_pc(pc[i]);
            if (type != PAWN) {
                Bitboard targets = attacks_of(type, from, occ) & ~own;
                while (targets) {
                    const int to = pop_lsb(targets);
                    const int cap = (occ & SquareBB[to]) ? slot_on(to) : -1;
                    // Setting the target bit with OR handles quiet moves and captures alike,
                    // because the captured piece stood on that same square.
                    const Bitboard nocc = (occ ^ SquareBB[from]) | SquareBB[to];
                    if (legal(i, to, cap, nocc))
                        f(i, to, cap, 0, false);
                }
                continue;
            }
            const int up = stm == WHITE ? 8 : -8;
            const int lastRank = stm == WHITE ? 7 : 0;
            auto emit = [&](int to, int cap, bool dbl) {
                const Bitboard nocc = (occ ^ SquareBB[from]) | SquareBB[to];
                if (!legal(i, to, cap, nocc))
                    return;
                if (rank_of_sq(to) == lastRank) {
                    for (int promo : {QUEEN, ROOK, BISHOP, KNIGHT})
                        f(i, to, cap, promo, false);
                } else {
                    f(i, to, cap, 0, dbl);
                }
            };
            const int one = from + up;
            if (!(occ & SquareBB[one])) {
                emit(one, -1, false);
                const int startRank = stm == WHITE ? 1 : 6;
                if (rank_of_sq(from) == startRank && !(occ & SquareBB[one + up]))
                    emit(one + up, -1, true);
            }
            Bitboard caps = PawnAttacks[stm][from] & occ & ~own;
            while (caps) {
                const int to = pop_lsb(caps);
                emit(to, slot_on(to), false);
            }
            if (epSquare >= 0 && (PawnAttacks[stm][from] & SquareBB[epSquare])) {
                // The victim stands behind the target square, not on it. For White capturing on e6
                // (44) it is on e5 (36).
                const int victim = slot_on(epSquare - up);
                // Both pawns leave their squares at once, which can open a rank onto the king, so
                // the victim's square has to be cleared as well before the check test.
                const Bitboard nocc =
                    (occ ^ SquareBB[from] ^ SquareBB[epSquare - up]) | SquareBB[epSquare];
                if (legal(i, epSquare, victim, nocc))
                    f(i, epSquare, victim, 0, false);
            }
        }
    }

    // The index covers all combinations of squares, including pieces on top of each other and
    // pawns on the end ranks. Those are dropped here, and adjacent kings fall to the check test at
    // the end.
    bool valid(const int* sq, int stm) const {
        Bitboard occ = 0;
        for (int i = 0; i < n; ++i) {
            if (occ & SquareBB[sq[i]])
                return false;
            occ |= SquareBB[sq[i]];
            if (type_of_pc(pc[i]) == PAWN && (rank_of_sq(sq[i]) == 0 || rank_of_sq(sq[i]) == 7))
                return false;
        }
        // The side that just moved must not be in check.
        return !attacked(pc, sq, n, -1, sq[king_slot(pc, n, stm ^ 1)], stm, occ);
    }

    struct Summary {
        std::uint8_t cnt = 0, exitLoss = 0, flags = 0;
        int exitWin = 0;  // fastest win by leaving the table, 0 if none
        bool moves = false;
    };

    // Counts the moves inside the table and values the others.
    Summary summarise(const int* sq, int stm, int epSquare) const {
        Summary s;
        for_each_move(sq, stm, epSquare, [&](int i, int to, int cap, int promo, bool) {
            s.moves = true;
            // A quiet move stays in the table, and its result arrives later through propagate().
            // The count must match the un-moves found there exactly, or a loss would be declared
            // too early or not at all.
            if (cap < 0 && !promo) {
                ++s.cnt;
                return;
            }
            const std::uint8_t c = exit_code(sq, stm, i, to, cap, promo);
            if (c == DtmDraw) {
                s.flags |= NoLoss;
            } else if (dtm_is_loss(c)) {
                // The position reached is scored for the opponent, so its loss is our win one ply
                // later: a capture into a loss in 4 is a win in 5. The smallest such distance is
                // kept.
                const int w = dtm_plies(c) + 1;
                s.flags |= NoLoss;
                if (!s.exitWin || w < s.exitWin)
                    s.exitWin = w;
            } else {
                // The opponent wins after this move, so the defender prefers the longest distance.
                s.exitLoss = std::max<std::uint8_t>(s.exitLoss, std::uint8_t(dtm_plies(c)));
            }
        });
        return s;
    }

    // Throws instead of clamping, since a greater depth would have no valid code.
    void queue(std::vector<std::vector<std::uint32_t>>& q, int depth, std::uint32_t node) {
        if (depth > MaxDepth)
            throw std::runtime_error("distance too long in " + t.name);
        q[std::size_t(depth)].push_back(node);
    }

    // Queues a node whose counters and exits are known.
    template <typename Q>
    static void schedule(const Summary& s, bool inCheck, std::uint32_t node, Q&& push) {
        // Without moves the node is mate at depth 0 if in check. Stalemate is not queued, stays
        // open and becomes a draw in solve().
        if (!s.moves) {
            if (inCheck)
                push(0, node);
            return;
        }
        // Queued, not resolved at once, because a move inside the table may still win faster.
        // QueuedWin stays clear so that update() can add that earlier entry.
        if (s.exitWin)
            push(s.exitWin, node);
        // All moves leave the table and lose, so no update will ever reach this node and it has to
        // be queued here.
        if (!s.cnt && !(s.flags & NoLoss))
            push(s.exitLoss + 1, node);
    }

    bool in_check(const int* sq, int stm) const {
        Bitboard occ = 0;
        for (int i = 0; i < n; ++i)
            occ |= SquareBB[sq[i]];
        return attacked(pc, sq, n, -1, sq[king_slot(pc, n, stm)], stm ^ 1, occ);
    }

    void init_pass(int threads) {
        const std::size_t total = 2 * t.stride();
        t.code.assign(total, DtmIllegal);
        cnt.assign(total, 0);
        exitLoss.assign(total, 0);
        flags.assign(total, 0);
        // Each worker has its own queues and writes just the entries of its own index range, so no
        // locking is needed; the queues are merged after the workers are done.
        std::vector<std::vector<std::vector<std::uint32_t>>> local(
            std::size_t(threads), std::vector<std::vector<std::uint32_t>>(MaxDepth + 3));
        std::vector<std::string> errors(static_cast<std::size_t>(threads));
        auto work = [&](int id) {
            try {
                // Rounded up so that the chunks cover the whole table; the last ones may be short
                // or empty, which the min() below takes care of.
                const std::size_t chunk = (total + std::size_t(threads) - 1) / std::size_t(threads);
                const std::size_t end = std::min(total, chunk * std::size_t(id + 1));
                for (std::size_t idx = chunk * std::size_t(id); idx < end; ++idx) {
                    int sq[6], stm;
                    t.squares(idx, sq, &stm);
                    if (!valid(sq, stm))
                        continue;
                    // The -1 means no en passant right: entries of the table itself always stand
                    // for positions without one.
                    const Summary s = summarise(sq, stm, -1);
                    t.code[idx] = Unresolved;
                    cnt[idx] = s.cnt;
                    exitLoss[idx] = s.exitLoss;
                    flags[idx] = s.flags | (s.moves ? 0 : NoLoss);
                    auto push = [&](int d, std::uint32_t node) {
                        if (d > MaxDepth)
                            throw std::runtime_error("distance too long in " + t.name);
                        local[std::size_t(id)][std::size_t(d)].push_back(node);
                    };
                    schedule(s, in_check(sq, stm), std::uint32_t(idx), push);
                }
            } catch (const std::exception& e) {
                // Kept as text per worker and thrown again once all have finished.
                errors[std::size_t(id)] = e.what();
            }
        };
        dtm_parallel(threads, work);
        for (const auto& e : errors)
            if (!e.empty())
                throw std::runtime_error(e);
        for (auto& l : local)
            for (std::size_t d = 0; d < l.size(); ++d)
                pending[d].insert(pending[d].end(), l[d].begin(), l[d].end());
    }

    // En passant twins: a pawn of the side that just moved stands where a double step put it,
    // with both squares behind it empty, and an en passant capture is legal.
    void find_ep_nodes() {
        bool pawns[2] = {};
        for (int i = 0; i < n; ++i)
            if (type_of_pc(pc[i]) == PAWN)
                pawns[pc_color(pc[i])] = true;
        // En passant needs a pawn on each side, so other tables skip the scan.
        if (!pawns[WHITE] || !pawns[BLACK])
            return;
        const std::size_t total = 2 * t.stride();
        for (std::size_t idx = 0; idx < total; ++idx) {
            if (t.code[idx] == DtmIllegal)
                continue;
            int sq[6], stm;
            t.squares(idx, sq, &stm);
            Bitboard occ = 0;
            for (int i = 0; i < n; ++i)
                occ |= SquareBB[sq[i]];
            for (int i = 0; i < n; ++i) {
                if (pc[i] != (PAWN | ((stm ^ 1) << 3)))
                    continue;
                // For Black to move the pawn is White's: on e4 (28) it gives e3 (20) as the en
                // passant square and e2 (12) as the start.
                const int back = stm == BLACK ? -8 : 8;  // towards the pawn's start
                if (rank_of_sq(sq[i]) != (stm == BLACK ? 3 : 4))
                    continue;
                const int epSquare = sq[i] + back, start = sq[i] + 2 * back;
                if ((occ & SquareBB[epSquare]) || (occ & SquareBB[start]))
                    continue;
                int before[6];
                std::copy(sq, sq + n, before);
                before[i] = start;
                // If the placement before the double step is illegal, the twin could never be
                // reached.
                if (t.code[t.index(stm ^ 1, before)] == DtmIllegal)
                    continue;
                bool capture = false;
                for_each_move(sq, stm, epSquare, [&](int, int to, int cap, int, bool) {
                    // Both conditions are needed, since the same pawn may also be taken in the
                    // ordinary way on its own square.
                    capture |= cap == i && to == epSquare;
                });
                if (!capture)
                    continue;
                EpNode e;
                e.node = std::uint32_t(idx);
                e.slot = i;
                // Counted afresh with the right set, as the extra capture leaves the table and can
                // change the exits, and so the result, of the plain node.
                const Summary s = summarise(sq, stm, epSquare);
                e.cnt = s.cnt;
                e.exitLoss = s.exitLoss;
                e.flags = s.flags;
                const auto id = std::uint32_t(ep.size());
                ep.push_back(e);
                epOf.emplace(std::uint32_t(idx), id);
                flags[idx] |= HasEp;
                // A twin has at least the en passant capture as a move, so the check argument is
                // never looked at.
                schedule(s, false, id,
                         [&](int d, std::uint32_t node) { queue(pendingEp, d, node); });
            }
        }
    }

    // A successor of node (normal or en passant twin) was resolved at depth d.
    void update(std::uint8_t& code, std::uint8_t& count, std::uint8_t eLoss, std::uint8_t& fl,
                int d, bool successorLost, std::vector<std::vector<std::uint32_t>>& q,
                std::uint32_t id) {
        if (code != Unresolved)
            return;
        if (successorLost) {
            // Any lost successor wins, so the remaining count no longer matters.
            if (!(fl & QueuedWin)) {
                fl |= QueuedWin;
                queue(q, d + 1, id);
            }
        } else if (--count == 0 && !(fl & NoLoss)) {
            queue(q, std::max<int>(d, eLoss) + 1, id);
        }
    }

    void update_node(std::size_t idx, int d, bool lost) {
        update(t.code[idx], cnt[idx], exitLoss[idx], flags[idx], d, lost, pending,
               std::uint32_t(idx));
        // A twin has the same moves inside the table as its plain node, so the same result is
        // passed to both. They may still resolve at different depths, or one of them not at all.
        if (flags[idx] & HasEp) {
            auto range = epOf.equal_range(std::uint32_t(idx));
            for (auto it = range.first; it != range.second; ++it) {
                EpNode& e = ep[it->second];
                update(e.code, e.cnt, e.exitLoss, e.flags, d, lost, pendingEp, it->second);
            }
        }
    }

    // Predecessors of a node resolved at depth d; epSlot >= 0 for an en passant twin, whose
    // only predecessor is the double step of that pawn.
    void propagate(std::size_t idx, int d, bool lost, int epSlot) {
        int sq[6], stm;
        t.squares(idx, sq, &stm);
        Bitboard occ = 0;
        for (int i = 0; i < n; ++i)
            occ |= SquareBB[sq[i]];
        const int mover = stm ^ 1;
        // The side to move selects the upper or lower half of the index. For Black to move the
        // offset is minus one stride, written as an unsigned wrap that cancels out in the sum.
        const std::size_t flip = stm ? std::size_t(0) - t.stride() : t.stride();
        auto visit = [&](int i, int from) {
            // Each slot takes six bits of the index, so one square is exchanged for another
            // without rebuilding it: slot 1 going back from 20 to 12 changes it by -8 * 64 = -512.
            const std::size_t p = idx + flip + (std::size_t(from) << (6 * i))
                                  - (std::size_t(sq[i]) << (6 * i));
            if (t.code[p] != DtmIllegal)
                update_node(p, d, lost);
        };
        for (int i = 0; i < n; ++i) {
            if (pc_color(pc[i]) != mover)
                continue;
            const int type = type_of_pc(pc[i]);
            if (type != PAWN) {
                if (epSlot >= 0)
                    continue;
                // Non-pawn moves are reversible on the same occupancy, so the origins are the
                // empty squares the piece attacks. Pieces are never put back, as captures come
                // from other tables.
                Bitboard from = attacks_of(type, sq[i], occ) & ~occ;
                while (from)
                    visit(i, pop_lsb(from));
                continue;
            }
            const int back = mover == WHITE ? -8 : 8;
            const int one = sq[i] + back;
            // A white pawn on its start rank would step back to rank 0, where no pawn can stand,
            // so it has no single-step un-move.
            if (epSlot < 0 && rank_of_sq(one) >= 1 && rank_of_sq(one) <= 6
                && !(occ & SquareBB[one]))
                visit(i, one);
            if (rank_of_sq(sq[i]) == (mover == WHITE ? 3 : 4) && !(occ & SquareBB[one])
                && !(occ & SquareBB[one + back])) {
                // The double step leads to the twin when there is one.
                bool twin = false;
                if (epSlot < 0 && (flags[idx] & HasEp)) {
                    auto range = epOf.equal_range(std::uint32_t(idx));
                    for (auto it = range.first; it != range.second; ++it)
                        twin |= ep[it->second].slot == i;
                }
                // The double step must be credited to exactly one of node and twin. Crediting both
                // would lower the predecessor's count twice for one move.
                if ((epSlot < 0 && !twin) || epSlot == i)
                    visit(i, one + back);
            }
        }
    }

    void solve() {
        std::vector<std::uint32_t> frontier, frontierEp;
        // Processing depth d queues work at d + 1 or deeper, so the list for d is complete when it
        // is read.
        for (int d = 0; d <= MaxDepth; ++d) {
            frontier.clear();
            frontierEp.clear();
            // Even depths are losses and odd depths wins: a win in 3 is stored as 3, a loss in 4
            // as 6, and mate on the board as 2.
            const std::uint8_t code = std::uint8_t(d & 1 ? d : d + 2);
            for (std::uint32_t idx : pending[std::size_t(d)])
                if (t.code[idx] == Unresolved) {
                    t.code[idx] = code;
                    frontier.push_back(idx);
                }
            for (std::uint32_t id : pendingEp[std::size_t(d)])
                if (ep[id].code == Unresolved) {
                    ep[id].code = code;
                    frontierEp.push_back(id);
                }
            // Swapping with an empty vector releases the memory, which clear() would keep.
            std::vector<std::uint32_t>().swap(pending[std::size_t(d)]);
            std::vector<std::uint32_t>().swap(pendingEp[std::size_t(d)]);
            const bool lost = !(d & 1);
            for (std::uint32_t idx : frontier)
                propagate(idx, d, lost, -1);
            for (std::uint32_t id : frontierEp)
                propagate(ep[id].node, d, lost, ep[id].slot);
        }
        // Neither side can force mate from the nodes still open, so they are draws, stalemates
        // included.
        for (auto& c : t.code)
            if (c == Unresolved)
                c = DtmDraw;
    }
};

// The order is fixed: the twin search needs the legality marks from init_pass(), and solve() needs
// the twins in place so that double steps are credited to the right node.
void DtmGenerator::generate(DtmTable& t) {
    DtmSolver s(*this, t);
    s.init_pass(threads_);
    s.find_ep_nodes();
    s.solve();
}
