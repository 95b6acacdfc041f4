#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "thread.h"
#include "tt.h"

namespace {

void pool_of(int n) {
    if (!Threads.threadCount)
        threads_init();
    ASSERT_TRUE(threads_set_number(n));
    ASSERT_EQ(Threads.threadCount, n);
}

bool zeroed(const void* p, std::size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

TEST(ThreadPool, GrowsAndShrinksWithOwnTables) {
    pool_of(2);
    Position* kept[2] = {Threads.positions[0], Threads.positions[1]};
    pool_of(4);
    EXPECT_EQ(Threads.positions[0], kept[0]);  // existing threads are kept
    EXPECT_EQ(Threads.positions[1], kept[1]);
    for (int i = 0; i < 4; ++i) {
        const Position& pos = *Threads.positions[i];
        EXPECT_EQ(pos.threadIndex, i);
        EXPECT_EQ(pos.action, ActionIdle);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pos.stackBase) % 64, 0u);
        EXPECT_GE(static_cast<void*>(pos.stackBase), pos.stackMemory);
        EXPECT_LT(reinterpret_cast<char*>(pos.stackBase) - static_cast<char*>(pos.stackMemory),
                  64);
        EXPECT_TRUE(zeroed(pos.butterflyHistory, sizeof(ButterflyHistory)));
        EXPECT_TRUE(zeroed(pos.captureHistory, sizeof(CaptureHistory)));
        EXPECT_TRUE(zeroed(pos.earlyPlyHistory, sizeof(EarlyPlyHistory)));
        EXPECT_TRUE(zeroed(pos.counterMoveTable, sizeof(CounterMoveTable)));
        EXPECT_TRUE(zeroed(pos.stackBase, ThreadStackStates * sizeof(PlyState)));
        EXPECT_TRUE(zeroed(pos.moveList, MoveListSize * sizeof(ExtMove)));
        EXPECT_NE(pos.pawnTable, nullptr);
        EXPECT_NE(pos.materialTable, nullptr);
        EXPECT_NE(pos.rootMoves, nullptr);
        ASSERT_NE(pos.refreshCache, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pos.refreshCache) % 64, 0u);
    }
    pool_of(2);
    EXPECT_EQ(Threads.positions[2], nullptr);
    EXPECT_EQ(Threads.positions[3], nullptr);
    EXPECT_EQ(Threads.positions[1], kept[1]);
    pool_of(1);
}

TEST(ThreadPool, NodeAndHitCountersAreSummed) {
    pool_of(3);
    for (int i = 0; i < 3; ++i) {
        Threads.positions[i]->nodes = 100u * (i + 1);
        Threads.positions[i]->tbHits = i;
    }
    EXPECT_EQ(threads_nodes_searched(), 600u);
    EXPECT_EQ(threads_tb_hits(), 3u);
    for (int i = 0; i < 3; ++i)
        Threads.positions[i]->nodes = Threads.positions[i]->tbHits = 0;
    pool_of(1);
}

namespace {

// Stores, carries into the high half and the owner's and other threads' reads, for both
// counter kinds and for the one the engine uses on this target.
template <typename Counter>
void check_counter_values(std::uint64_t highest) {
    struct Case {
        std::uint64_t stored, after;  // after one increment
    };
    const Case cases[] = {{0, 1}, {0xFE, 0xFF}, {0xFF, 0x100}, {0xFFFF, 0x10000},
                          {0xFFFFFFFF, 0x100000000}, {0x12345678FF, 0x1234567900},
                          {highest - 1, highest}};
    for (const Case& c : cases) {
        if (c.after > highest)
            continue;
        Counter n;
        n.store(c.stored);
        EXPECT_EQ(n.load(), c.stored);
        n.increment();
        EXPECT_EQ(n.load(), c.after) << std::hex << c.stored;
        EXPECT_EQ(n.load_own(), c.after) << std::hex << c.stored;
    }
}

}  // namespace

TEST(ThreadCounter, StoresAndIncrementsCarryAcrossTheHalves) {
    check_counter_values<AtomicCounter>(~std::uint64_t(0));
    check_counter_values<SplitCounter<std::uint32_t>>(~std::uint64_t(0));
    check_counter_values<SplitCounter<std::uint8_t>>((std::uint64_t(1) << 40) - 1);
    check_counter_values<ThreadCounter>(~std::uint64_t(0));
}

// With an 8-bit low half the owner carries every 256 increments while another thread reads:
// every value read lies between the one read before and the final count (halves from two
// moments would step back), and no read hangs on the sequence number.
TEST(ThreadCounter, ReadsWhileTheOwnerCarriesNeverStepBack) {
    constexpr std::uint64_t Total = 200000;
    SplitCounter<std::uint8_t> counter;
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (std::uint64_t i = 0; i < Total; ++i)
            counter.increment();
        done.store(true);
    });
    std::uint64_t last = 0, backwards = 0;
    while (!done.load()) {
        std::uint64_t v = counter.load();
        backwards += v < last || v > Total;
        last = v;
    }
    owner.join();
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(counter.load(), Total);
}

TEST(ThreadPool, WaitUntilSleepingOnIdleThreadClearsSearching) {
    pool_of(2);
    Threads.searching = true;
    thread_wait_until_sleeping(*Threads.positions[1]);
    EXPECT_TRUE(Threads.searching);  // only the main thread's wait ends a search
    thread_wait_until_sleeping(*Threads.positions[0]);
    EXPECT_FALSE(Threads.searching);
    pool_of(1);
}

// A signal-only wake-up releases a waiter on the thread's condition without giving it work.
TEST(ThreadPool, SignalOnlyWakesWaiterWithoutWork) {
    pool_of(2);
    Position& pos = *Threads.positions[1];
    std::atomic<bool> flag{false}, released{false};
    std::thread waiter([&] {
        thread_wait(pos, flag);
        released = true;
    });
    thread_wake_up(pos, ActionSignalOnly);  // flag still clear: the waiter keeps waiting
    EXPECT_FALSE(thread_is_busy(pos));
    flag = true;
    thread_wake_up(pos, ActionSignalOnly);
    waiter.join();
    EXPECT_TRUE(released);
    EXPECT_FALSE(thread_is_busy(pos));
    pool_of(1);
}

// Every thread zeroes its own slice of the table when asked to clear it.
TEST(ThreadPool, ClearTableActionRunsOnEveryThread) {
    pool_of(3);
    tt_free();
    tt_allocate(7, false);
    std::memset(TT.memory, 0x5A, TT.sizeBytes);
    for (int i = 0; i < 3; ++i)
        thread_wake_up(*Threads.positions[i], ActionClearTable);
    for (int i = 0; i < 3; ++i)
        thread_wait_until_sleeping(*Threads.positions[i]);
    EXPECT_TRUE(zeroed(TT.memory, TT.sizeBytes));
    tt_free();
    pool_of(1);
}

// User-mode emulation does not apply address-space limits to itself.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !MARLUNE_EMULATED
// Thread creation fails once the address space is used up: the pool reports it and keeps the
// threads it had.
TEST(ThreadPoolDeathTest, FailedCreationKeepsPreviousCount) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the report goes to standard output
            threads_init();
            threads_set_number(2);
            std::FILE* f = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (!f || std::fscanf(f, "%lu", &pages) != 1)
                std::exit(3);
            rlimit rl{};
            rl.rlim_cur = rl.rlim_max = pages * 4096 + (200u << 20);
            setrlimit(RLIMIT_AS, &rl);
            bool ok = threads_set_number(64);
            std::exit(!ok && Threads.threadCount == 2 && Threads.positions[2] == nullptr ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "info string Failed to create search thread [0-9]+ .*; "
                                      "keeping 2 threads\n");
}
#endif

}  // namespace
