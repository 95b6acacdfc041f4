// End-to-end tests of the command loop through the real binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "engine_process.h"

namespace {

// Runs the engine on the given input and returns everything it printed on standard output.
std::string run(const std::string& input, std::string* err = nullptr,
                const std::vector<std::string>& args = {}) {
    EngineRun r = run_engine_script(input, args);
    // A non-fatal check, so the output still comes back for the caller to compare. Scripts with
    // unknown commands or refused positions must also exit with 0.
    EXPECT_EQ(r.status, 0);
    if (err)
        *err = r.err;
    return r.out;
}

std::string nth_line(const std::string& text, int n) {
    std::size_t pos = 0;
    for (int i = 0; i < n && pos != std::string::npos; ++i) {
        pos = text.find('\n', pos);
        if (pos != std::string::npos)
            ++pos;
    }
    if (pos == std::string::npos)
        return "";
    return text.substr(pos, text.find('\n', pos) - pos);
}

}  // namespace

TEST(Protocol, BannerReadyAndUnknownCommands) {
    std::string out = run("isready\nfoo bar  baz\n\n   \t\nquit\nisready\n");
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the banner open.
    EXPECT_EQ(nth_line(out, 0).rfind("Marlune ", 0), 0u) << out;
    EXPECT_EQ(nth_line(out, 1), "readyok");
    EXPECT_EQ(nth_line(out, 2), "Unknown command: foo bar  baz");
    // The echo is the first word, a blank and the rest of the line, so with no word two blanks
    // follow the colon.
    EXPECT_EQ(nth_line(out, 3), "Unknown command:  ");
    EXPECT_EQ(nth_line(out, 4), "Unknown command:  ");
    EXPECT_EQ(nth_line(out, 5), "") << "nothing after quit";
}

TEST(Protocol, EndOfInputWithoutNewline) {
    std::string out = run("isready");
    EXPECT_NE(out.find("readyok\n"), std::string::npos);
    // A carriage return before the newline ends the word like a blank.
    out = run("isready\r\n");
    EXPECT_NE(out.find("readyok\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Unknown command"), std::string::npos) << out;
}

TEST(Protocol, VeryLongLine) {
    std::string input = "position startpos moves";
    // Four knight moves restore the start position, so 5000 plies are 1250 rounds and the move
    // number becomes 1 + 2500 = 2501. The expected half-move clock is 255, neither 5000 nor 5000
    // modulo 256, which is 136.
    for (int i = 0; i < 5000; ++i)
        input += i % 4 == 0 ? " g1f3" : i % 4 == 1 ? " g8f6" : i % 4 == 2 ? " f3g1" : " f6g8";
    input += "\nd\n";
    std::string out = run(input);
    EXPECT_NE(out.find("Fen: rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 255 2501"),
              std::string::npos);
}

TEST(Protocol, PerftAndBoard) {
    std::string err;
    std::string out = run("position startpos moves e2e4\nperft 2\ngo perft 3\nd\n", &err);
    // This line comes from "perft 2": White has 29 moves after e7e5. Counts per move go to
    // standard output, totals to standard error.
    EXPECT_NE(out.find("e7e5: 29\n"), std::string::npos);
    EXPECT_NE(err.find("Nodes searched  : 13160\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Nodes searched  : 600\n"), std::string::npos) << err;
    EXPECT_NE(out.find("Fen: rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1\n"),
              std::string::npos);
    EXPECT_NE(out.find("Checkers: \n"), std::string::npos);
}

TEST(Protocol, CommandLineRunsOneCommand) {
    std::string err;
    std::string out = run("isready\n", &err, {"perft", "4"});
    EXPECT_EQ(out.find("readyok"), std::string::npos) << "standard input is not read";
    EXPECT_NE(err.find("Nodes searched  : 197281\n"), std::string::npos);
    out = run("", &err, {"compiler"});
    EXPECT_NE(out.find("\nCompiled by "), std::string::npos);
    EXPECT_NE(out.find("__VERSION__ macro expands to: "), std::string::npos);
}

TEST(Protocol, HelpAndVersion) {
    std::string err;
    std::string help = run("", &err, {"--help"});
    std::string banner = nth_line(help, 0);
    EXPECT_EQ(banner.rfind("Marlune ", 0), 0u) << help;
    EXPECT_EQ(nth_line(help, 1), "Usage: marlune [command [arguments]]") << help;
    // The leading newline and two blanks tie a command to the start of its help line, so a mention
    // elsewhere does not count.
    for (const char* needle : {"\n  uci ", "\n  isready ", "\n  setoption name", "\n  ucinewgame ",
                               "\n  position startpos", "\n  go [", "\n  stop, ponderhit, quit",
                               "\n  bench [", "\n  perft D", "\n  d ", "\n  compiler ",
                               "man marlune", "make run", "make test"})
        EXPECT_NE(help.find(needle), std::string::npos) << needle;
    EXPECT_EQ(err, "");
    // The same text from every spelling, and from the command loop.
    EXPECT_EQ(run("", nullptr, {"-h"}), help);
    EXPECT_EQ(run("", nullptr, {"help"}), help);
    EXPECT_EQ(run("help\nquit\n"), help);

    // The version number is the build's project version, after the banner line.
    const std::string version = std::string("marlune ") + MARLUNE_VERSION + "\n";
    EXPECT_EQ(run("isready\n", nullptr, {"--version"}), banner + "\n" + version);
    // Here the banner appears twice, against once in the argument form; "help" gives identical
    // text both ways.
    EXPECT_EQ(run("--version\nquit\n"), banner + "\n" + banner + "\n" + version);

    // Near misses are still unknown commands.
    std::string out = run("Help\n--helps\n-H\nversion\n-v\n");
    EXPECT_EQ(nth_line(out, 1), "Unknown command: Help ");
    EXPECT_EQ(nth_line(out, 2), "Unknown command: --helps ");
    EXPECT_EQ(nth_line(out, 3), "Unknown command: -H ");
    EXPECT_EQ(nth_line(out, 4), "Unknown command: version ");
    EXPECT_EQ(nth_line(out, 5), "Unknown command: -v ");
}

TEST(Protocol, Chess960PositionAndCastlingText) {
    // The option must precede the position. Castling is written as the king moving onto its own
    // rook, so f1g1 and f1b1 cannot be ordinary moves: both squares hold white rooks.
    std::string out = run(
        "setoption name UCI_Chess960 value true\n"
        "position fen 4k3/8/8/8/8/8/8/1R3KR1 w GB - 0 1\n"
        "perft 1\nd\n");
    EXPECT_NE(out.find("f1g1: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("f1b1: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Fen: 4k3/8/8/8/8/8/8/1R3KR1 w GB - 0 1\n"), std::string::npos) << out;
}

TEST(Protocol, InvalidFenKeepsPosition) {
    // The first text has only two ranks, the second has no fields after the board. The final "d"
    // must still show the position after d2d4.
    std::string out = run("position startpos moves d2d4\nposition fen 8/8 w - - 0 1\n"
                          "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR\nd\n");
    // Both texts are refused, each with its own line.
    std::size_t refusals = 0;
    for (std::size_t at = 0; (at = out.find("info string Invalid FEN: ", at)) != std::string::npos;
         ++at)
        ++refusals;
    EXPECT_EQ(refusals, 2u) << out;
    EXPECT_NE(out.find("Fen: rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1"),
              std::string::npos);
}

TEST(Protocol, BenchFileSetoptionLines) {
    // Lines of a position file keep their newline; option lines must work all the same.
    std::string path = private_temp_path("bench_options.txt");
    {
        // The inner scope closes the stream, which flushes the lines to disk before the engine
        // opens the file.
        std::ofstream f(path);
        f << "setoption name UCI_Chess960 value true\n"
             "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1\n"
             "setoption name Clear Hash\n"
             "setoption name UCI_Chess960 value false\n"
             "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1 moves a1b1\n";
    }
    std::string err;
    std::string out = run("bench 16 1 1 " + path + " perft\n", &err);
    std::remove(path.c_str());
    // The first position is listed with the option on, so castling names the rook's square. The
    // second has it off and Black to move after a1b1, hence e8g8 and e8c8.
    EXPECT_NE(out.find("e1h1: 1\ne1a1: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("e8g8: 1\ne8c8: 1\n"), std::string::npos) << out;
    EXPECT_EQ(err.find("No such option"), std::string::npos) << err;
    // Each position has 26 legal moves: 19 by the rooks, 5 by the king and 2 castlings; 26 + 26 =
    // 52.
    EXPECT_NE(err.find("Nodes searched  : 52\n"), std::string::npos) << err;
}
