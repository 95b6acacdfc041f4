/*
 * Checks how a clock becomes a move's soft and hard time limits, how a node budget replaces the
 * clock, and when a running search is told to stop. The tests talk to the engine through globals:
 * they fill Limits and timeOptions, call time_init or check_time, then read Time, Limits or
 * Threads.stop. Because these globals outlive a test, the fixture resets them on both sides, and
 * the table-driven tests clear Limits again for each row.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "misc.h"
#include "thread.h"
#include "timeman.h"
#include "uci.h"
#include "ucioption.h"

namespace {

// Options must exist before a test body runs and are released after it, so options_init and
// options_free stay paired even when an assertion ends the test early.
class TimemanTest : public ::testing::Test {
protected:
    void SetUp() override {
        options_init();
        std::memset(&Limits, 0, sizeof Limits);
        Time = TimeManagement{};
    }
    void TearDown() override {
        // These four values match the plain rows of the Budgets table. A test that changes one,
        // such as nodestime, would otherwise shift the budgets computed by whichever test runs
        // next in the process.
        timeOptions.ponder = 0;
        timeOptions.moveOverhead = 10;
        timeOptions.slowMover = 100;
        timeOptions.nodestime = 0;
        options_free();
        std::memset(&Limits, 0, sizeof Limits);
    }
};

// The expected numbers are exact, so a change in rounding shows up too. With Ponder the optimum
// grows by a quarter (887 to 1108) while the maximum stays at 3548. For an empty clock with
// increment 100 and overhead 10, the maximum of 70 equals 0.8 * 100 - 10; a negative maximum is an
// accepted result.
TEST_F(TimemanTest, Budgets) {
    struct Case {
        const char* what;
        int time, inc, movestogo, ply, overhead, slowMover, ponder;
        int optimum, maximum;
    } cases[] = {
        {"60 s, nothing else", 60000, 0, 0, 0, 10, 100, 0, 887, 3548},
        {"the same with Ponder", 60000, 0, 0, 0, 10, 100, 1, 1108, 3548},
        {"40 moves to go at ply 20", 60000, 0, 40, 20, 10, 100, 0, 1439, 8490},
        {"80 moves to go counts as 50", 60000, 0, 80, 20, 10, 100, 0, 1149, 7238},
        {"50 moves to go", 60000, 0, 50, 20, 10, 100, 0, 1149, 7238},
        {"clock below 52 overheads", 100, 0, 0, 0, 10, 100, 0, 0, 0},
        {"increment, overhead and slow mover", 180000, 2000, 0, 60, 30, 150, 0, 16482, 115374},
        {"10 s", 10000, 0, 0, 0, 10, 100, 0, 141, 564},
        {"5 to go with increment late in the game", 3000, 100, 5, 100, 50, 100, 0, 996, 2041},
        // An empty clock: the increment stands in for it, less than the increment is used.
        {"nothing left, an increment", 0, 100, 0, 1, 10, 100, 0, 20, 70},
        {"a clock past zero counts as empty", -50, 100, 0, 1, 10, 100, 0, 20, 70},
        {"nothing left, one move to go", 0, 100, 1, 1, 10, 100, 0, 56, 70},
        {"an increment below the overhead", 0, 5, 0, 1, 10, 100, 0, 0, -6},
        {"nothing left and no increment", 0, 0, 0, 1, 10, 100, 0, 0, -10},
        {"a negative increment counts as none", 0, -100, 0, 1, 10, 100, 0, 0, -10},
        // A clock that is not empty is all there is before the move: the increment is not
        // added to what the hard limit may take.
        {"a clock below the overhead", 5, 100, 0, 1, 10, 100, 0, 1, -6},
    };
    for (const Case& c : cases) {
        // Running each row for both colours catches a budget read from the wrong side's clock.
        for (Color us : {WHITE, BLACK}) {
            std::memset(&Limits, 0, sizeof Limits);
            Limits.time[us] = c.time;
            Limits.inc[us] = c.inc;
            Limits.time[us ^ 1] = 1;  // the opponent's clock plays no part
            Limits.inc[us ^ 1] = 99999;
            Limits.movestogo = c.movestogo;
            Limits.startTime = 12345;
            timeOptions.moveOverhead = c.overhead;
            timeOptions.slowMover = c.slowMover;
            timeOptions.ponder = c.ponder;
            time_init(us, c.ply);
            EXPECT_EQ(Time.optimumTime, c.optimum) << c.what;
            EXPECT_EQ(Time.maximumTime, c.maximum) << c.what;
            EXPECT_EQ(Time.startTime, 12345) << c.what;
            EXPECT_EQ(Limits.nodesPerMs, 0) << c.what;
        }
    }
}

// The first search of a game fixes a node budget; later searches draw on it.
TEST_F(TimemanTest, NodestimeBudget) {
    timeOptions.nodestime = 600;
    Limits.time[WHITE] = 10000;
    Limits.inc[WHITE] = 100;
    time_init(WHITE, 0);
    // 10000 ms at 600 nodes per ms gives 6000000 nodes, and the 100 ms increment becomes 60000.
    // Limits is rewritten in place, so from here on its times are in nodes.
    EXPECT_EQ(Time.availableNodes, 6000000);
    EXPECT_EQ(Limits.time[WHITE], 6000000);
    EXPECT_EQ(Limits.inc[WHITE], 60000);
    EXPECT_EQ(Limits.nodesPerMs, 600);

    Time.availableNodes = 2500000;  // what the bookkeeping after a search left
    std::memset(&Limits, 0, sizeof Limits);
    Limits.time[WHITE] = 1;  // the GUI clock no longer matters
    time_init(WHITE, 2);
    EXPECT_EQ(Limits.time[WHITE], 2500000);

    // A budget beyond 32 bits is kept whole; the clock copy saturates instead of wrapping.
    Time.availableNodes = 0;
    // One hour is 3600000 ms, which at 10000 nodes per ms makes 36000000000 nodes, far above
    // INT32_MAX. A wrapped clock copy could turn negative and leave no optimum.
    timeOptions.nodestime = 10000;
    std::memset(&Limits, 0, sizeof Limits);
    Limits.time[BLACK] = 3600000;
    time_init(BLACK, 0);
    EXPECT_EQ(Time.availableNodes, 36000000000);
    EXPECT_EQ(Limits.time[BLACK], INT32_MAX);
    EXPECT_GT(Time.optimumTime, 0);
}

TEST_F(TimemanTest, CheckTimeLimits) {
    if (!Threads.threadCount)
        threads_init();
    // With a single thread, the pool's summed node count is just main.nodes, so a row sets it
    // exactly.
    ASSERT_TRUE(threads_set_number(1));
    Position& main = *Threads.positions[0];
    struct Case {
        const char* what;
        bool clock;
        int movetime;
        std::int64_t nodes;
        std::int64_t elapsed, maximum;
        std::uint64_t searched;
        bool ponder, stops;
    } cases[] = {
        {"clock below the maximum", true, 0, 0, 3000, 3548, 0, false, false},
        {"clock within 10 ms of the maximum", true, 0, 0, 3539, 3548, 0, false, true},
        {"an empty clock stops at once", true, 0, 0, 0, -10, 0, false, true},
        {"move time not yet reached", false, 1000, 0, 900, 0, 0, false, false},
        {"move time reached", false, 1000, 0, 1000, 0, 0, false, true},
        {"node limit reached", false, 0, 5000, 0, 0, 5000, false, true},
        {"node limit not reached", false, 0, 5000, 0, 0, 4999, false, false},
        {"pondering never stops", true, 1000, 0, 100000, 3548, 0, true, false},
        {"no limit at all", false, 0, 0, 100000, -10, 99999, false, false},
    };
    for (const Case& c : cases) {
        std::memset(&Limits, 0, sizeof Limits);
        Limits.clockGiven = c.clock;
        Limits.movetime = c.movetime;
        Limits.nodes = c.nodes;
        Time.maximumTime = std::int32_t(c.maximum);
        // Backdating the start simulates elapsed time without sleeping. Real time still passes
        // before the check, so rows expecting no stop keep a wide margin (900 of 1000 ms), while
        // 3539 is already past 3548 - 10 and extra delay cannot change its outcome.
        Time.startTime = now_ms() - c.elapsed;
        main.nodes = c.searched;
        Threads.ponder = c.ponder;
        // A stop left over from the row before would make a row that expects none fail.
        Threads.stop = false;
        check_time();
        EXPECT_EQ(Threads.stop.load(), c.stops) << c.what;
    }
    // The thread pool survives this test and the fixture does not reset it, so its counters and
    // flags are put back here.
    main.nodes = 0;
    Threads.ponder = false;
    Threads.stop = false;
}

}  // namespace
