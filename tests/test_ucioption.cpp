#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "expected_options.h"
#include "settings.h"
#include "thread.h"
#include "tt.h"
#include "uci.h"
#include "ucioption.h"

namespace {


class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Threads.threadCount)
            threads_init();
        tt_free();
        settings = delayedSettings = Settings{};
        options_init();
    }
    void TearDown() override {
        options_free();
        tt_free();
        threads_set_number(1);
        settings = delayedSettings = Settings{};
        Threads.searching = Threads.stop = false;
    }

    // Runs "setoption" with the given argument text; returns what it wrote to standard error.
    static std::string set(const char* args) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s", args);
        ::testing::internal::CaptureStderr();
        setoption(buf);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(OptionsTest, ListingAndDefaults) {
    // A changed value does not change the listing: it shows the defaults.
    set("name Hash value 64");
    ::testing::internal::CaptureStdout();
    print_options();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ExpectedOptionLines);

    EXPECT_EQ(option_value(OptContempt), 24);
    EXPECT_EQ(option_value(OptVantor50MoveRule), 1);
    EXPECT_EQ(option_value(OptBookDepth), 255);
    EXPECT_STREQ(option_string_value(OptAnalysisContempt), "off");
    EXPECT_STREQ(option_string_value(OptUseNNUE), "classical");
    EXPECT_STREQ(option_string_value(OptVantorPath), "<empty>");
    EXPECT_STREQ(option_string_value(OptEvalFile), "marlune-net9.nnue");
    EXPECT_STREQ(option_default_string_value(OptEvalFile), "marlune-net9.nnue");
}

TEST_F(OptionsTest, SetoptionRules) {
    struct Case {
        const char* args;
        int index;
        int value;             // for check and spin
        const char* text;      // for string and combo, else null
        const char* stderrOut;
    } cases[] = {
        {"name hash value 64", OptHash, 64, nullptr, ""},
        {"name Hash value 4096", OptHash, 2, nullptr, ""},           // out of range: kept
        {"name Hash value 0", OptHash, 2, nullptr, ""},
        {"name Threads value  7 cores", OptThreads, 7, nullptr, ""},  // digits up to a blank
        {"name Ponder value TRUE", OptPonder, 0, nullptr, ""},        // only "true"/"false"
        {"name Ponder value true", OptPonder, 1, nullptr, ""},
        {"name Vantor50MoveRule value false", OptVantor50MoveRule, 0, nullptr, ""},
        {"name Contempt value abc", OptContempt, 0, nullptr, ""},     // no digits reads 0
        {"name Contempt value -100", OptContempt, -100, nullptr, ""},
        {"name Contempt value +101", OptContempt, 24, nullptr, ""},
        {"name Contempt value 99999999999999999999", OptContempt, 24, nullptr, ""},
        {"name   Move Overhead   value 250", OptMoveOverhead, 250, nullptr, ""},
        {"name MultiPV", OptMultiPV, 1, nullptr, ""},                 // no value: "<empty>", 0
        {"name Use NNUE value Pure", OptUseNNUE, 0, "pure", ""},
        {"name use nnue value NoSuchMode", OptUseNNUE, 0, "nosuchmode", ""},  // not checked
        {"name Analysis Contempt value White", OptAnalysisContempt, 0, "white", ""},
        {"name BookFile value /books/My Book.bin", OptBookFile, 0, "/books/My Book.bin", ""},
        {"name BookFile value", OptBookFile, 0, "<empty>", ""},
        {"name EvalFile value   net.nnue", OptEvalFile, 0, "net.nnue", ""},
        {"name NoSuchOption value 3", -1, 0, nullptr, "No such option: NoSuchOption\n"},
        {"name Skill Level value 3", -1, 0, nullptr, "No such option: Skill Level\n"},
        {"value 3", -1, 0, nullptr, "No such option: \n"},
        {"", -1, 0, nullptr, "No such option: \n"},
        {"name", -1, 0, nullptr, "No such option: \n"},
    };
    for (const Case& c : cases) {
        options_free();
        options_init();
        EXPECT_EQ(set(c.args), c.stderrOut) << c.args;
        if (c.index < 0)
            continue;
        if (c.text)
            EXPECT_STREQ(option_string_value(c.index), c.text) << c.args;
        else
            EXPECT_EQ(option_value(c.index), c.value) << c.args;
    }
}

// Threads, Hash and LargePages only record a request; process_delayed_settings applies it.
TEST_F(OptionsTest, DelayedSettingsApplyLater) {
    process_delayed_settings();  // the defaults: 2 MB with large pages, one thread
    EXPECT_EQ(settings.hash, 2u);
    EXPECT_TRUE(settings.largePages);
    EXPECT_EQ(TT.sizeBytes, 2u << 20);

    set("name Hash value 8");
    set("name Threads value 3");
    set("name LargePages value false");
    EXPECT_EQ(TT.sizeBytes, 2u << 20);
    EXPECT_EQ(Threads.threadCount, 1);
    EXPECT_EQ(delayedSettings.hash, 8u);

    // While a search runs nothing is applied ...
    Threads.searching = true;
    Threads.stop = false;
    process_delayed_settings();
    EXPECT_EQ(TT.sizeBytes, 2u << 20);
    EXPECT_EQ(Threads.threadCount, 1);
    EXPECT_TRUE(settings.largePages);

    // ... and once it has stopped, everything is.
    Threads.stop = true;
    process_delayed_settings();
    EXPECT_FALSE(Threads.searching);
    EXPECT_EQ(TT.sizeBytes, 8u << 20);
    EXPECT_EQ(Threads.threadCount, 3);
    EXPECT_FALSE(settings.largePages);
    EXPECT_EQ(settings.threads, 3u);

    // Unchanged settings keep the table as it is.
    void* table = TT.memory;
    static_cast<char*>(table)[100] = 1;
    process_delayed_settings();
    EXPECT_EQ(TT.memory, table);
    EXPECT_EQ(static_cast<char*>(table)[100], 1);
}

// "Clear Hash" acts at once, but only once a table exists; before that it is a no-op.
TEST_F(OptionsTest, ClearHashButton) {
    settings = Settings{};
    set("name Clear Hash");
    EXPECT_FALSE(delayedSettings.clear);
    process_delayed_settings();
    ASSERT_NE(TT.memory, nullptr);
    std::memset(TT.memory, 0x77, TT.sizeBytes);
    set("name clear hash");
    EXPECT_EQ(static_cast<unsigned char*>(TT.memory)[TT.sizeBytes - 1], 0);
    EXPECT_EQ(static_cast<unsigned char*>(TT.memory)[0], 0);
}

// A clear asked for during a search ("Clear Hash", "ucinewgame") waits until it has ended.
TEST_F(OptionsTest, ClearDuringSearchIsDeferred) {
    process_delayed_settings();
    unsigned char* table = static_cast<unsigned char*>(TT.memory);
    std::memset(table, 0x77, TT.sizeBytes);
    Threads.searching = true;
    Threads.stop = false;
    set("name Clear Hash");
    EXPECT_EQ(table[0], 0x77);
    EXPECT_TRUE(delayedSettings.clear);
    process_delayed_settings();
    EXPECT_EQ(table[0], 0x77);

    Threads.stop = true;
    process_delayed_settings();
    EXPECT_FALSE(delayedSettings.clear);
    EXPECT_FALSE(Threads.searching);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[TT.sizeBytes - 1], 0);
}

}  // namespace
