// Seeded mutation tests of the outside inputs: the FEN reader, the move-text parser and the
// whole command loop. Each target first replays its corpus in tests/corpus (inputs that once
// broke something, or that cover an edge), then mutates corpus entries with a fixed seed.
// Run under the sanitizer preset, any out-of-bounds access or undefined behaviour fails.
// A failing mutated input is printed in full; once fixed, add it to the corpus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "misc.h"
#include "movegen.h"
#include "test_util.h"

namespace {

inline constexpr std::uint64_t FuzzSeed = 0x6d61726c756e65ULL;

std::string corpus_path(const std::string& rel) {
    return std::string(MARLUNE_TEST_CORPUS) + "/" + rel;
}

// Lines of a corpus file; lines starting with '#' are comments, "\n" inside a line stands for a
// line break (so that a one-line entry can hold a whole command script).
std::vector<std::string> read_corpus(const std::string& rel) {
    std::ifstream in(corpus_path(rel));
    EXPECT_TRUE(in.good()) << corpus_path(rel);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                text += '\n';
                ++i;
            } else
                text += line[i];
        lines.push_back(text);
    }
    return lines;
}

// Byte-level mutator over a dictionary of tokens that matter to the target.
struct Mutator {
    Prng rng;
    std::vector<std::string> dictionary;
    std::string alphabet;
    bool multiLine;

    std::uint64_t below(std::uint64_t n) { return n ? prng_rand(rng) % n : 0; }

    char random_char() {
        if (below(4) == 0) {
            char c = char(1 + below(255));
            return c == '\n' && !multiLine ? ' ' : c;
        }
        return alphabet[below(alphabet.size())];
    }

    std::string mutate(std::string s, const std::vector<std::string>& corpus) {
        int steps = 1 + int(below(4));
        for (int i = 0; i < steps; ++i) {
            std::size_t at = below(s.size() + 1);
            switch (below(7)) {
            case 0:  // replace one character
                if (!s.empty())
                    s[below(s.size())] = random_char();
                break;
            case 1:  // insert one character
                s.insert(at, 1, random_char());
                break;
            case 2:  // delete a short range
                s.erase(at, 1 + below(4));
                break;
            case 3: {  // duplicate a range
                std::size_t len = below(s.size() - at + 1);
                s.insert(at, s.substr(at, len));
                break;
            }
            case 4:  // insert a dictionary token
                s.insert(at, dictionary[below(dictionary.size())]);
                break;
            case 5: {  // splice in the tail of another entry
                const std::string& other = corpus[below(corpus.size())];
                s = s.substr(0, at) + other.substr(below(other.size() + 1));
                break;
            }
            default:  // truncate
                s.resize(at);
                break;
            }
        }
        return s;
    }
};

// Redundant fields recomputed from the board.
void expect_sound(TestPosition& tp, const std::string& input) {
    Position& pos = *tp;
    ASSERT_TRUE(pos_is_ok(pos)) << input;
    for (Color c : {WHITE, BLACK}) {
        EXPECT_EQ(popcount(pieces_cp(pos, c, KING)), 1) << input;
        int npm = 0;
        for (PieceType pt = KNIGHT; pt <= QUEEN; ++pt)
            npm += popcount(pieces_cp(pos, c, pt)) * PieceValue[MG][pt];
        EXPECT_EQ(non_pawn_material(pos, c), npm) << input;
    }
    EXPECT_FALSE(pieces_p(pos, PAWN) & (Rank1BB | Rank8BB)) << input;
    EXPECT_FALSE(attackers_to(pos, king_square(pos, side_to_move(pos) ^ 1))
                 & pieces_c(pos, side_to_move(pos)))
        << input;
}

// Everything the engine does with an accepted FEN must work: its own FEN text is accepted and
// reproduces the position, and every legal move parses back from its text, plays and undoes.
void check_accepted_fen(TestPosition& tp, const std::string& input, int chess960) {
    SCOPED_TRACE(input);
    tp.set(input, chess960);
    expect_sound(tp, input);
    if (testing::Test::HasFatalFailure())
        return;
    const std::string fen = tp.fen();
    const Key key = tp->st->key;
    ASSERT_EQ(fen_error(fen.c_str()), nullptr) << fen;
    tp.set(fen, chess960);
    ASSERT_EQ(tp.fen(), fen);
    ASSERT_EQ(tp->st->key, key);

    ExtMove list[MAX_MOVES];
    ExtMove* end = generate_legal(*tp, list);
    std::vector<std::string> texts;
    for (ExtMove* m = list; m < end; ++m) {
        char text[8];
        texts.push_back(uci_move(text, m->move, chess960));
    }
    for (ExtMove* m = list; m < end; ++m) {
        // Castling rights of a Chess960 placement played by standard rules can make the
        // king's two-square text that of a plain king move; the first one wins then.
        const std::string& text = texts[m - list];
        if (std::count(texts.begin(), texts.end(), text) == 1) {
            ASSERT_EQ(tp.move(text), m->move) << text;
        }
        do_move(*tp, m->move, gives_check(*tp, m->move));
        ASSERT_TRUE(pos_is_ok(*tp)) << text;
        undo_move(*tp, m->move);
    }
    ASSERT_EQ(tp.fen(), fen);
}

void check_fen_input(TestPosition& tp, const std::string& input) {
    if (fen_error(input.c_str()))
        return;
    check_accepted_fen(tp, input, 0);
    check_accepted_fen(tp, input, 1);
}

std::vector<std::string> fen_seeds() {
    std::vector<std::string> seeds = read_corpus("fen.txt");
    for (const EpdCase& c : read_perft_epd())
        seeds.push_back(c.fen);
    return seeds;
}

// Moves of a position: each legal move's text maps back to it, anything else to no move.
void check_move_text(TestPosition& tp, std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    Move m = uci_to_move(*tp, buf.data());
    if (m == MOVE_NONE)
        return;
    std::string lowered = text;
    if (lowered.size() == 5 && lowered[4] >= 'A' && lowered[4] <= 'Z')
        lowered[4] = char(lowered[4] - 'A' + 'a');
    char back[8];
    EXPECT_EQ(uci_move(back, m, tp->chess960), lowered);
    ExtMove list[MAX_MOVES];
    ExtMove* end = generate_legal(*tp, list);
    bool legal = false;
    for (ExtMove* e = list; e < end; ++e)
        legal |= e->move == m;
    EXPECT_TRUE(legal) << text;
}

// Commands whose arguments set work, not just parse: depths, sizes and counts are kept to one
// digit and perft depths to 2, and every search is stopped at once, so that mutated scripts stay
// quick. The benchmark over its own positions is left to the corpus.
std::string tame_line(const std::string& line) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "bench")
        return "";
    if (cmd == "position")
        return line;
    bool perft = cmd == "perft" || line.find("perft") != std::string::npos;
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c >= '0' && c <= '9') {
            if (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9')
                continue;
            out += perft && c > '2' ? '2' : c;
        } else
            out += c;
    }
    return cmd == "go" ? out + "\nstop" : out;
}

std::string tame_script(const std::string& script) {
    std::string out, line;
    std::istringstream in(script);
    while (std::getline(in, line))
        out += tame_line(line) + "\n";
    return out;
}

void expect_clean_run(const std::string& script) {
    EngineRun run = run_engine_script(script);
    EXPECT_EQ(run.status, 0) << "script:\n" << script << "\nstderr:\n" << run.err.substr(0, 4000);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << script;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << script;
}

}  // namespace

TEST(Fuzz, FenCorpusAndMutations) {
    TestPosition tp;
    std::vector<std::string> seeds = fen_seeds();
    for (const std::string& s : seeds)
        check_fen_input(tp, s);

    Mutator mut{{}, {" ", "/", "8", "1", "7", "K", "k", "Q", "q", "p", "P", " w ", " b ", "KQkq",
                     "HAha", " - ", "e3", "d6", "0 1", "99999999999", "-1", "qqqqqqqq/"},
                "pnbrqkPNBRQK12345678/ wb-KQkqABCDEFGHabcdefgh0123456789", false};
    prng_init(mut.rng, FuzzSeed);
    int accepted = 0;
    for (int i = 0; i < 50000 && !HasFailure(); ++i) {
        std::string s = mut.mutate(seeds[mut.below(seeds.size())], seeds);
        if (!fen_error(s.c_str()))
            ++accepted;
        check_fen_input(tp, s);
    }
    // The mutations must reach the accepting side often enough to test it.
    EXPECT_GT(accepted, 1000);
}

TEST(Fuzz, MoveTextCorpusAndMutations) {
    std::vector<std::string> texts = read_corpus("moves.txt");
    const char* fens[][2] = {
        {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", "0"},
        {"8/8/8/KPp4r/8/8/8/7k w - c6 0 2", "0"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "0"},
        {"1r4kr/pppq1ppp/2nbbn2/3pp3/3PP3/2NBBN2/PPPQ1PPP/1R4KR w HBhb - 0 1", "1"},
        {"bnrkrqnb/pppppppp/8/8/8/8/PPPPPPPP/BNRKRQNB w ECec - 0 1", "1"},
    };
    TestPosition tp;
    // The legal moves of every position join the seeds.
    for (auto& f : fens) {
        tp.set(f[0], f[1][0] - '0');
        ExtMove list[MAX_MOVES];
        ExtMove* end = generate_legal(*tp, list);
        for (ExtMove* m = list; m < end; ++m) {
            char text[8];
            texts.push_back(uci_move(text, m->move, tp->chess960));
        }
    }
    Mutator mut{{}, {"e", "1", "8", "q", "Q", "n", "N", "0000", "(none)", "e1g1", "e1h1"},
                "abcdefghijklmnopqrstuvwxyzQRBNK012345678 ", false};
    prng_init(mut.rng, FuzzSeed + 1);
    for (auto& f : fens) {
        tp.set(f[0], f[1][0] - '0');
        for (const std::string& t : texts)
            check_move_text(tp, t);
        for (int i = 0; i < 3000; ++i)
            check_move_text(tp, mut.mutate(texts[mut.below(texts.size())], texts));
    }
}

// Every corpus script runs to a normal end.
TEST(Fuzz, CommandLoopCorpus) {
    for (const std::string& script : read_corpus("uci.txt"))
        expect_clean_run(script + "\n");
}

// Mutated scripts, several joined per program run to keep the number of runs small.
TEST(Fuzz, CommandLoopMutations) {
    std::vector<std::string> scripts = read_corpus("uci.txt");
    std::vector<std::string> lines;
    for (const std::string& s : scripts) {
        std::istringstream in(s);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
    }
    Mutator mut{{}, {" ", "\n", "position ", "fen ", "startpos", " moves ", "e2e4 ", "e7e5 ",
                     "g1f3 g8f6 f3g1 f6g8 ", "go ", "perft ", "searchmoves ", "setoption name ",
                     " value ", "UCI_Chess960", "true", "\t", "isready\n", "d\n"},
                "abcdefghijklmnopqrstuvwxyz0123456789/ -KQkqPNBRQpnbrq\n", true};
    prng_init(mut.rng, FuzzSeed + 2);
    for (int run = 0; run < 30 && !HasFailure(); ++run) {
        std::string script;
        for (int k = 0; k < 30; ++k) {
            std::string s = mut.below(2) ? scripts[mut.below(scripts.size())]
                                         : lines[mut.below(lines.size())];
            script += mut.mutate(s, lines) + "\n";
        }
        expect_clean_run(tame_script(script));
    }
}
