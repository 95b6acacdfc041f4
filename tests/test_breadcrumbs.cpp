// Breadcrumbs: the 32-bit kind decides as the 64-bit kind does, and a claim is exclusive.
#include "breadcrumbs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "misc.h"

namespace {

constexpr int ThreadCount = 4;
using Crumbs32 = Breadcrumbs32<ThreadCount>;

// Keys that meet in two slots, with the bits a claim ignores (10-15) and the ones it records
// (16-63) both differing.
Key pool_key(std::uint64_t r) {
    static constexpr Key Tags[3] = {0x123456789ABCULL, 0x123456789ABDULL, 0xFEDCBA987654ULL};
    return Key(3 + 2 * (r & 1)) | Key((r >> 1) & 1) << 10 | Tags[(r >> 2) % 3] << 16;
}

template <typename Crumbs>
std::unique_ptr<Crumbs> make_crumbs() {
    return std::unique_ptr<Crumbs>(new Crumbs{});
}

}  // namespace

// Several threads, played in turn on one thread, claim and release in nested order: both kinds
// give the same claims and the same verdicts, and every kind of verdict occurs.
TEST(Breadcrumbs, BothKindsMakeTheSameDecisions) {
    auto wide = make_crumbs<Breadcrumbs64>();
    auto narrow = make_crumbs<Crumbs32>();
    struct Claim {
        int wide, narrow;
    };
    std::vector<Claim> stacks[ThreadCount];
    int claimed = 0, theirs = 0, notTheirs = 0;
    Prng rng;
    prng_init(rng, 99);
    for (int step = 0; step < 20000; ++step) {
        std::uint64_t r = prng_rand(rng);
        int t = int(r % ThreadCount);
        std::vector<Claim>& stack = stacks[t];
        if (!stack.empty() && ((r >> 8) % 2 || stack.size() >= 12)) {
            wide->release(stack.back().wide, t);
            narrow->release(stack.back().narrow, t);
            stack.pop_back();
            continue;
        }
        Key key = pool_key(r >> 16);
        bool otherWide = false, otherNarrow = false;
        int w = wide->claim(key, t, otherWide);
        int n = narrow->claim(key, t, otherNarrow);
        ASSERT_EQ(w, n) << "step " << step;
        ASSERT_EQ(otherWide, otherNarrow) << "step " << step;
        if (w >= 0) {
            stack.push_back({w, n});
            ++claimed;
        } else
            ++(otherWide ? theirs : notTheirs);
    }
    EXPECT_GT(claimed, 0);
    EXPECT_GT(theirs, 0);
    EXPECT_GT(notTheirs, 0);
}

// Threads claim and release a few slots at once: no slot ever has two holders.
template <typename Crumbs>
void check_exclusive_claims() {
    auto crumbs = make_crumbs<Crumbs>();
    std::atomic<int> holder[BreadcrumbSlots];
    for (auto& h : holder)
        h.store(-1);
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < ThreadCount; ++t)
        threads.emplace_back([&, t] {
            Prng rng;
            prng_init(rng, 1000 + t);
            std::vector<int> held;
            for (int step = 0; step < 20000; ++step) {
                std::uint64_t r = prng_rand(rng);
                if (!held.empty() && (r % 2 || held.size() >= 3)) {
                    int slot = held.back();
                    held.pop_back();
                    shared += holder[slot].exchange(-1) != t;
                    crumbs->release(slot, t);
                    continue;
                }
                bool other = false;
                int slot = crumbs->claim(pool_key(r >> 8), t, other);
                if (slot >= 0) {
                    shared += holder[slot].exchange(t) != -1;
                    held.push_back(slot);
                }
            }
            while (!held.empty()) {
                shared += holder[held.back()].exchange(-1) != t;
                crumbs->release(held.back(), t);
                held.pop_back();
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(shared.load(), 0);
}

TEST(Breadcrumbs, ThreadsNeverShareASlot) {
    check_exclusive_claims<Breadcrumbs64>();
    check_exclusive_claims<Crumbs32>();
}
