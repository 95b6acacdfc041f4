/*
 * Checks the transposition table: how a key maps to a cluster, which entry a probe returns, what a
 * save may overwrite, how mate scores are stored, and how the memory is sized, cleared and
 * allocated. The fixture gives its tests a cleared 1 MB table and frees it afterwards. Both table
 * and thread pool are global, so a test that changes the size, age or thread count relies on the
 * next set-up to reset them. Many tests write entry fields or raw memory directly to reach a state
 * that ordinary saves would take long to produce. The allocation tests run in child processes,
 * because they shrink the address space for good.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>

#include "thread.h"
#include "tt.h"

namespace {

// A small table on a live pool of two threads, filled with a known pattern per test.
class TtTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool outlives a single test, so it is started once and afterwards only resized. It
        // must exist before the table is cleared, since the pool's threads do the clearing.
        if (!Threads.threadCount)
            threads_init();
        threads_set_number(2);
        tt_free();
        tt_allocate(1, false);
        threads_clear_table();
        TT.age = 0;
    }
    void TearDown() override { tt_free(); }

    static TTEntry* entries(Key key) { return tt_cluster(key)->entry; }
};

// An empty range counts as zero, which the slice test relies on for a worker that has nothing to
// clear.
bool all_zero(const void* p, std::size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

TEST(TtIndex, HighHalfOfProductWithAndWithoutWideMultiply) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // Mixes powers of two with other sizes. The largest 32-bit count produces the biggest partial
    // products, where a lost carry in the portable multiply would show.
    const std::uint32_t counts[] = {1, 2, 3, 32768, 65536 * 3 + 1, 67108864, 0xFFFFFFFFu};
    for (std::uint32_t count : counts) {
        for (int i = 0; i < 2000; ++i) {
            // Xorshift step: a non-zero state never becomes zero, so the fixed seed gives the same
            // long key sequence on each run.
            state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
            Key key = state * 2685821657736338717ull;
            std::uint32_t idx = mul_hi_portable(key, count);
            ASSERT_LT(idx, count);
            ASSERT_EQ(idx, tt_index(key, count));
#if defined(__SIZEOF_INT128__)
            ASSERT_EQ(idx, std::uint32_t((unsigned __int128)key * count >> 64));
#endif
        }
        // The largest key gives floor((2^64 - 1) * count / 2^64) = count - 1, so even this extreme
        // stays inside the table.
        EXPECT_EQ(mul_hi_portable(~0ull, count), count - 1);
        EXPECT_EQ(mul_hi_portable(0, count), 0u);
    }
    // The top bits choose the cluster: key 2^63 lands in the middle of the table.
    EXPECT_EQ(mul_hi_portable(1ull << 63, 1000), 500u);
}

TEST_F(TtTest, SizingAndEmptyTable) {
    EXPECT_EQ(TT.sizeBytes, 1u << 20);
    // A cluster takes 32 bytes, so 1 MB holds 32768 of them.
    EXPECT_EQ(TT.clusterCount, (1u << 20) / 32);
    EXPECT_EQ(TT.memory, static_cast<void*>(TT.clusters));
    EXPECT_TRUE(all_zero(TT.memory, TT.sizeBytes));
    EXPECT_EQ(tt_hashfull(), 0);

    // Any key probes slot 0 of its cluster with found = 0, also one whose tag is 0.
    for (Key key : {Key(0x123456789ABCDEF0ull), Key(0xFEDC000000000000ull)}) {
        // Preset to 1 so that the check fails if the probe leaves the flag unwritten. For the
        // second key the tag equals that of a zeroed entry, so a tag comparison alone would report
        // a false hit.
        std::uint8_t found = 1;
        TTEntry* e = tt_probe(key, &found);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(e, entries(key));
    }
}

TEST_F(TtTest, OddSizesAndLargePages) {
    // Neither size gives a power-of-two cluster count: 3 MB makes 98304 clusters and 33 MB makes
    // 1081344. Both are also odd, so they don't divide evenly into 2 MiB pages.
    for (std::size_t mb : {3u, 33u}) {
        tt_free();
        tt_allocate(mb, true);
        EXPECT_EQ(TT.clusterCount, mb * 1024 * 1024 / 32);
        // Fresh memory from the system is often zero already. Dirtying it first proves that the
        // clear did the work.
        std::memset(TT.memory, 0xAB, TT.sizeBytes);
        threads_clear_table();
        EXPECT_TRUE(all_zero(TT.memory, TT.sizeBytes));
#if defined(__linux__)
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(TT.memory) % (2 * 1024 * 1024), 0u);
#endif
    }
}

TEST_F(TtTest, ProbeHitRefreshesAgeAndKeepsFlags) {
    Key key = 0xABCDEF0123454321ull;
    std::uint8_t found;
    TTEntry* e = tt_probe(key, &found);
    tt_entry_save(e, std::uint16_t(key), 100, true, BoundLower, 5, 0x1234, 50);
    // Three searches pass between save and probe, so the age in the entry is out of date when the
    // hit occurs.
    TT.age = 3 * AgeStep;
    TTEntry* hit = tt_probe(key, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(hit, e);
    // The hit replaces only the age bits. The 4 is the PV flag from the save and sits with the
    // bound in the bits below the age.
    EXPECT_EQ(hit->ageBound, 3 * AgeStep | 4 | BoundLower);
    EXPECT_EQ(tte_move(hit), 0x1234u);
    EXPECT_EQ(tte_value(hit), 100);
    EXPECT_EQ(tte_eval(hit), 50);
    EXPECT_EQ(tte_depth(hit), 5);
    EXPECT_EQ(tte_bound(hit), BoundLower);
    EXPECT_TRUE(tte_is_pv(hit));
}

TEST_F(TtTest, ReplacementPrefersShallowAndOld) {
    struct Slot {
        int depthCode;
        int age;  // searches ago
    };
    struct Case {
        Slot s[3];
        int victim;
    } cases[] = {
        // worth = depthCode - 8 * searches ago (modulo 32 searches)
        {{{20, 0}, {10, 0}, {30, 0}}, 1},  // 20 10 30
        {{{20, 0}, {20, 0}, {20, 0}}, 0},  // ties keep the lower slot
        {{{30, 0}, {12, 0}, {20, 1}}, 1},  // 30 12 12
        {{{30, 0}, {12, 0}, {20, 2}}, 2},  // 30 12 4
        {{{30, 3}, {12, 0}, {20, 1}}, 0},  // 6 12 12
        {{{40, 4}, {12, 0}, {30, 0}}, 0},  // 8 12 30
        {{{40, 32}, {12, 0}, {30, 0}}, 1},  // 40 12 30: 32 searches ago looks like now
    };

    Key key = 0x0F0F0F0F0F0F0001ull;
    for (const Case& c : cases) {
        // Starting at 10 lets small ages be subtracted without wrapping. For 32 searches ago, 10 -
        // 32 = -22 wraps in the byte to 10 again, so that entry looks current.
        TT.age = std::uint8_t(10 * AgeStep);
        TTEntry* e = entries(key);
        for (int i = 0; i < 3; ++i) {
            e[i].keyTag = std::uint16_t(0x7000 + i);  // none matches the key's tag
            e[i].depthCode = std::uint8_t(c.s[i].depthCode);
            e[i].ageBound = std::uint8_t((TT.age - c.s[i].age * AgeStep) | BoundExact);
        }
        // Taken before the probe, because the loop below compares against it to show that a miss
        // changes no entry's age.
        std::uint8_t before[3] = {e[0].ageBound, e[1].ageBound, e[2].ageBound};
        std::uint8_t found = 1;
        TTEntry* victim = tt_probe(key, &found);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(victim - e, c.victim) << c.s[0].depthCode << " " << c.s[1].depthCode;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(e[i].ageBound, before[i]);  // a miss touches no age
    }
}

// Every case saves over the same depth 20 exact entry. The table shows that a save replaces it
// when the tag differs, the bound is exact, or the depth is less than 4 plies shallower: depth 17
// has code 24, above 27 - 4 = 23, while depth 16 has code 23 and fails. The move follows its own
// rule: a given move is stored even when the rest stays, and a missing move erases the old one
// only for another position.
TEST_F(TtTest, SaveRules) {
    const std::uint16_t tag = 0x5555, other = 0x6666;
    struct Case {
        const char* what;
        std::uint16_t tag;
        int depth, bound;
        Move move;
        bool overwrites;
        Move expectMove;
    } cases[] = {
        {"same position, no move keeps the move", tag, 20, BoundLower, 0, true, 0x0111},
        {"other position, no move clears the move", other, 1, BoundUpper, 0, true, 0},
        {"4 plies shallower non-exact keeps the rest", tag, 16, BoundLower, 0x0222, false,
         0x0222},
        {"shallower non-exact, no move: nothing changes", tag, 9, BoundUpper, 0, false, 0x0111},
        {"3 plies shallower overwrites", tag, 17, BoundUpper, 0, true, 0x0111},
        {"shallower exact overwrites", tag, 1, BoundExact, 0x0333, true, 0x0333},
        {"quiescence depth of another position", other, QS_DEPTH_NO_CHECKS, BoundLower, 0,
         true, 0},
    };
    for (const Case& c : cases) {
        TTEntry e{tag, std::uint8_t(20 - DEPTH_STORE_OFFSET), std::uint8_t(8 | BoundExact),
                  0x0111, 300, 40};
        // Differs from the age of 8 in the prepared entry, so the age check tells an overwrite
        // from a kept entry.
        TT.age = 2 * AgeStep;
        tt_entry_save(&e, c.tag, -77, false, c.bound, c.depth, c.move, 12);
        EXPECT_EQ(e.ttMove, c.expectMove) << c.what;
        if (c.overwrites) {
            EXPECT_EQ(e.keyTag, c.tag) << c.what;
            EXPECT_EQ(e.depthCode, c.depth + 7) << c.what;
            EXPECT_EQ(e.ttValue, -77) << c.what;
            EXPECT_EQ(e.ttEval, 12) << c.what;
            EXPECT_EQ(e.ageBound, 2 * AgeStep | c.bound) << c.what;
        } else {
            EXPECT_EQ(e.depthCode, 27) << c.what;
            EXPECT_EQ(e.ttValue, 300) << c.what;
            EXPECT_EQ(e.ttEval, 40) << c.what;
            EXPECT_EQ(e.ageBound, 8 | BoundExact) << c.what;
        }
    }
}

TEST(TtValues, StoredFormRoundTrip) {
    // Wins from 31508 up gain the ply and losses mirror this, which turns distance from the root
    // into distance from the stored node: 31990 at ply 5 becomes 31995. 31507 lies just below the
    // limit and stays unchanged.
    struct Case {
        Value v;
        int ply;
        Value stored;
    } toTt[] = {
        {31990, 5, 31995}, {-31990, 5, -31995}, {31508, 3, 31511}, {31507, 3, 31507},
        {-31508, 3, -31511}, {0, 9, 0}, {VALUE_NONE, 4, VALUE_NONE + 4},
    };
    for (const Case& c : toTt)
        EXPECT_EQ(value_to_tt(c.v, c.ply), c.stored) << c.v;

    // Reading subtracts the ply again, but first compares the mate distance with the plies left
    // before the fifty-move limit. 31995 is mate in 5: at rule50 95 only 99 - 95 = 4 remain, so
    // the score drops to 31753, while at 94 exactly 5 remain and it stands.
    struct FromCase {
        Value stored;
        int ply, rule50;
        Value v;
    } fromTt[] = {
        {31995, 3, 0, 31992},
        {31995, 3, 95, 31753},  // mate in 5 plies cannot beat the fifty-move rule at 95
        {31995, 3, 94, 31992},
        {-31995, 3, 95, -31753},
        {-31995, 3, 0, -31992},
        {31600, 10, 99, 31590},  // a tablebase win is never downgraded
        {-31600, 10, 99, -31590},
        {VALUE_NONE, 7, 0, VALUE_NONE},
        {123, 7, 50, 123},
    };
    for (const FromCase& c : fromTt)
        EXPECT_EQ(value_from_tt(c.stored, c.ply, c.rule50), c.v) << c.stored << " " << c.rule50;
}

TEST_F(TtTest, HashfullCountsCurrentSearchOnly) {
    TT.age = 5 * AgeStep;
    for (int i = 0; i < HashfullClusters; ++i)
        for (TTEntry& e : TT.clusters[i].entry)
            tt_entry_save(&e, 1, 0, false, BoundLower, 3, 0, 0);
    EXPECT_EQ(tt_hashfull(), 1000);
    // One entry becomes empty and one belongs to the previous search, so 997 of the 999 sampled
    // entries count. Integer division gives 997 per mille.
    TT.clusters[0].entry[1].depthCode = 0;
    TT.clusters[7].entry[2].ageBound = 4 * AgeStep;
    EXPECT_EQ(tt_hashfull(), 997 * 1000 / 999);
    TT.age += AgeStep;
    EXPECT_EQ(tt_hashfull(), 0);
    std::memset(TT.memory, 0xAB, TT.sizeBytes);
    threads_clear_table();
    EXPECT_TRUE(all_zero(TT.memory, TT.sizeBytes));
    EXPECT_EQ(tt_hashfull(), 0);
}

// Slices are 2 MiB multiples; with more threads than slices the rest zero nothing.
TEST_F(TtTest, ClearWorkerSlices) {
    const std::size_t MiB = 1024 * 1024;
    threads_set_number(4);
    tt_free();
    // 5 MB over four workers gives slices of 2, 2, 1 and 0 MiB: the third is cut at the table's
    // end and the fourth has nothing left.
    tt_allocate(5, false);
    unsigned char* base = static_cast<unsigned char*>(TT.memory);
    struct Case {
        int index;
        std::size_t begin, end;
    } cases[] = {{0, 0, 2 * MiB}, {1, 2 * MiB, 4 * MiB}, {2, 4 * MiB, 5 * MiB}, {3, 0, 0}};
    for (const Case& c : cases) {
        // Refilled for each case, so that zeros left by an earlier slice can't hide a wrong range.
        std::memset(base, 0xFF, TT.sizeBytes);
        tt_clear_slice(c.index, Threads.threadCount);
        EXPECT_TRUE(all_zero(base + c.begin, c.end - c.begin)) << c.index;
        // Looks at one byte in every 4096 to show that nothing outside the worker's own slice was
        // cleared.
        for (std::size_t i = 0; i < TT.sizeBytes; i += 4096)
            ASSERT_TRUE(base[i] == 0xFF || (i >= c.begin && i < c.end)) << c.index << " " << i;
    }
    std::memset(base, 0xFF, TT.sizeBytes);
    threads_clear_table();
    EXPECT_TRUE(all_zero(base, TT.sizeBytes));
}

// Threads probe and write the same clusters without locks. A torn entry is allowed; the test
// shows that this stays the only race (the thread sanitizer run suppresses just the table code).
TEST_F(TtTest, ConcurrentProbeAndSave) {
    auto worker = [](int seed) {
        std::uint64_t state = 0x2545F4914F6CDD1Dull * (seed + 1);
        for (int i = 0; i < 20000; ++i) {
            state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
            // The top 16 bits that survive choose the cluster and the low 16 form the tag.
            Key key = (state * 2685821657736338717ull) & 0xFFFF00000000FFFFull;  // few clusters
            std::uint8_t found;
            TTEntry* e = tt_probe(key, &found);
            if (found && tte_bound(e) == BoundExact)
                (void)tte_value(e);
            // Value, depth and move all derive from the key and stay below 1024, 40 and 4096. The
            // scan after the joins checks these same limits, so change both together.
            tt_entry_save(e, std::uint16_t(key), int(key & 0x3FF), false, BoundExact,
                          int(key % 40), Move(key & 0xFFF), 0);
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    // Even a torn entry holds fields of real saves: exact bounds, depths and values from the
    // workers' ranges.
    int written = 0;
    for (std::uint32_t i = 0; i < TT.clusterCount; ++i)
        for (const TTEntry& e : TT.clusters[i].entry) {
            // Code 0 marks a slot never written. A real save at depth 0 stores code 7, so it isn't
            // skipped.
            if (!e.depthCode)
                continue;
            ++written;
            ASSERT_EQ(tte_bound(&e), BoundExact) << i;
            ASSERT_TRUE(tte_depth(&e) >= 0 && tte_depth(&e) < 40) << i;
            ASSERT_TRUE(tte_value(&e) >= 0 && tte_value(&e) < 1024) << i;
            ASSERT_LT(tte_move(&e), 4096u) << i;
        }
    // Without this the scan would also pass on an empty table.
    EXPECT_GT(written, 100);
}

// User-mode emulation does not apply address-space limits to itself.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !MARLUNE_EMULATED
// Address-space limit just above what the (freshly started) child uses.
void limit_address_space(std::size_t extraBytes) {
    // The first number in statm is the total virtual size of the process in pages. Exit code 3
    // keeps a failed read distinct from the codes the tests expect.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!f || std::fscanf(f, "%lu", &pages) != 1)
        std::exit(3);
    std::fclose(f);
    rlimit rl{};
    // Lowering the hard limit as well can't be undone by an ordinary process, so this must only
    // run in a child.
    rl.rlim_cur = rl.rlim_max = pages * 4096 + extraBytes;
    setrlimit(RLIMIT_AS, &rl);
}

TEST(TtAllocationDeathTest, HalvesUntilItFits) {
    // This style runs the test program afresh for the child, so memory mapped by earlier tests
    // doesn't count towards its limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With 400 MB to spare, 1024 and 512 fail and 256 fits. Exit code 2 would mean another size
    // was reached, and the closing $ rules out further output.
    EXPECT_EXIT(
        {
            limit_address_space(400u << 20);
            tt_allocate(1024, false);
            std::exit(TT.sizeBytes == 256u << 20 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0),
        "info string WARNING: Failed to allocate 1024MB for the transposition table - retrying "
        "with 512MB.\ninfo string WARNING: Failed to allocate 512MB for the transposition table "
        "- retrying with 256MB.\n$");
}

TEST(TtAllocationDeathTest, FatalBelowOneMegabyte) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 256 KB can't hold even 1 MB, so tt_allocate has to end the process itself with code 1; the
    // block has no exit of its own.
    EXPECT_EXIT(
        {
            limit_address_space(256u << 10);
            tt_allocate(2, false);
        },
        ::testing::ExitedWithCode(1),
        "Failed to allocate 2MB .* retrying with 1MB.\nFailed to allocate even the minimum 1MB "
        "for transposition table.\n$");
}
#endif

}  // namespace
