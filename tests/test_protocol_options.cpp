/*
 * Runs short option scripts through the real engine and checks both output streams, so a stray
 * line on either one can fail a test. The "uci" reply is compared whole with a shared expected
 * text. The "setoption" script mixes bad names with valid settings and checks that only the bad
 * ones are reported.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_process.h"
#include "expected_options.h"

namespace {

// Feeds input to the engine program and collects both output streams.
EngineRun run_engine(const std::string& input) {
    EngineRun r = run_engine_script(input);
    EXPECT_EQ(r.status, 0);
    return r;
}

TEST(ProtocolOptions, UciReplyByteForByte) {
    EngineRun r = run_engine("uci\nquit\n");
    // The start-up banner names the engine; the reply repeats the name after "id name ".
    std::size_t eol = r.out.find('\n');
    ASSERT_NE(eol, std::string::npos);
    std::string banner = r.out.substr(0, eol);
    const std::string tail = " by Vantor based on Ombrel";
    // Guards the subtraction below: with a shorter banner the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GT(banner.size(), tail.size());
    ASSERT_EQ(banner.substr(banner.size() - tail.size()), tail);
    std::string name = banner.substr(0, banner.size() - tail.size());
    EXPECT_EQ(r.out, banner + "\nid name " + name + "\nid author The Ombrel developers\n\n"
                         + ExpectedOptionLines + "uciok\n");
    EXPECT_EQ(r.err, "");
}

TEST(ProtocolOptions, SetoptionDiagnosticsAndDelayedSettings) {
    EngineRun r = run_engine(
        "setoption name NoSuch value 1\n"
        "setoption value 3\n"
        "setoption name Hash value 4096\n"
        "setoption name hash value 16\n"
        "setoption name Threads value 4\n"
        "setoption name LargePages value false\n"
        "setoption name Clear Hash\n"
        "isready\n"
        "setoption name Clear Hash\n"
        "setoption name Threads value 1\n"
        "ucinewgame\n"
        "isready\n"
        "quit\n");
    // The second message ends in an empty name because "setoption value 3" gives none. Lower-case
    // "hash" must be accepted, as it adds no line here.
    EXPECT_EQ(r.err, "No such option: NoSuch\nNo such option: \n");
    std::size_t first = r.out.find("readyok\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(r.out.find("readyok\n", first + 1), std::string::npos);
    EXPECT_EQ(r.out.find("info string"), std::string::npos);
}

}  // namespace
