/*
 * Runs the pool of search threads. Each thread allocates its own Position and tables, then sleeps
 * in a loop until another thread stores an action in pos->action and signals its condition
 * variable. The return of that field to ActionIdle marks the work as done, so one mutex and
 * condition per thread serve both for handing out work and for waiting for its end. Threads are
 * added and removed at the end of Threads.positions, which keeps the indices below threadCount
 * filled. threads_init has to come first, as it sets up the shared mutexes and thread 0.
 */
#include "thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "material.h"
#include "misc.h"
#include "nnue.h"
#include "pawns.h"
#include "search.h"
#include "tt.h"

ThreadPool Threads;

namespace {

inline constexpr std::size_t StackAlign = 64;

inline constexpr std::size_t TouchStride = 4096;  // no larger than any page size

// Zero-filled block whose pages are touched at once, so that they are placed near the thread
// that allocates them (the owner), not near whoever happens to write them first.
void* alloc_zeroed(std::size_t bytes) {
    void* mem = std::calloc(1, bytes);
    // calloc may return pages that are not yet backed by memory. The volatile store keeps the
    // compiler from dropping a write of zero over zero. For 10000 bytes it touches offsets 0, 4096
    // and 8192.
    if (mem)
        for (std::size_t i = 0; i < bytes; i += TouchStride)
            static_cast<volatile char*>(mem)[i] = 0;
    return mem;
}

// The same for a block that needs the alignment of its type (bytes a multiple of it); the
// clearing touches every page.
void* alloc_zeroed_aligned(std::size_t alignment, std::size_t bytes) {
    void* mem = std::aligned_alloc(alignment, bytes);
    if (mem)
        std::memset(mem, 0, bytes);
    return mem;
}

// Also takes a half-filled Position from alloc_position, since free ignores null. The table
// pointers live inside pos, so they are released before the destructor runs and the block itself
// goes.
void free_tables(Position* pos) {
    std::free(pos->pawnTable);
    std::free(pos->materialTable);
    std::free(pos->counterMoveTable);
    std::free(pos->butterflyHistory);
    std::free(pos->captureHistory);
    std::free(pos->earlyPlyHistory);
    std::free(pos->rootMoves);
    std::free(pos->stackMemory);
    std::free(pos->moveList);
    std::free(pos->refreshCache);
    pos->~Position();
    std::free(pos);
}

// Allocates the thread's Position and every per-thread table, all zeroed; null on failure.
Position* alloc_position() {
    void* mem = alloc_zeroed(sizeof(Position));
    if (!mem)
        return nullptr;
    Position* pos = new (mem) Position{};
    pos->pawnTable = static_cast<PawnEntry*>(alloc_zeroed(PAWN_TABLE_SIZE * sizeof(PawnEntry)));
    pos->materialTable =
        static_cast<MaterialEntry*>(alloc_zeroed(MATERIAL_TABLE_SIZE * sizeof(MaterialEntry)));
    pos->counterMoveTable =
        static_cast<RowOf<CounterMoveTable>*>(alloc_zeroed(sizeof(CounterMoveTable)));
    pos->butterflyHistory =
        static_cast<RowOf<ButterflyHistory>*>(alloc_zeroed(sizeof(ButterflyHistory)));
    pos->captureHistory = static_cast<RowOf<CaptureHistory>*>(alloc_zeroed(sizeof(CaptureHistory)));
    pos->earlyPlyHistory =
        static_cast<RowOf<EarlyPlyHistory>*>(alloc_zeroed(sizeof(EarlyPlyHistory)));
    pos->rootMoves = static_cast<RootMoves*>(alloc_zeroed(sizeof(RootMoves)));
    // calloc does not promise 64-byte alignment, so 63 spare bytes let the base move up to the
    // next boundary without losing a state. A block starting 16 bytes past a boundary gets its
    // base 48 bytes in. stackMemory keeps the original address, the one free needs.
    pos->stackMemory = alloc_zeroed(ThreadStackStates * sizeof(PlyState) + StackAlign - 1);
    pos->moveList = static_cast<ExtMove*>(alloc_zeroed(MoveListSize * sizeof(ExtMove)));
    pos->refreshCache = static_cast<RefreshCache*>(
        alloc_zeroed_aligned(alignof(RefreshCache), sizeof(RefreshCache)));
    if (!pos->pawnTable || !pos->materialTable || !pos->counterMoveTable
        || !pos->butterflyHistory || !pos->captureHistory || !pos->earlyPlyHistory
        || !pos->rootMoves || !pos->stackMemory || !pos->moveList || !pos->refreshCache) {
        free_tables(pos);
        return nullptr;
    }
    pos->stackBase = align_up<PlyState>(pos->stackMemory, StackAlign);
    return pos;
}

// Runs each action with the mutex released, so others can query or wait on the thread meanwhile.
// pos->action keeps its value until the work is finished, which is what makes the thread count as
// busy.
void idle_loop(Position* pos) {
    pthread_mutex_lock(&pos->threadMutex);
    for (;;) {
        // The signal wakes anyone in thread_wait_until_sleeping.
        while (pos->action == ActionIdle) {
            pthread_cond_broadcast(&pos->threadCondition);
            // The wait can end without new work, after a spurious wakeup or an ActionSignalOnly
            // broadcast, so the action is tested again.
            pthread_cond_wait(&pos->threadCondition, &pos->threadMutex);
        }
        int action = pos->action;
        pthread_mutex_unlock(&pos->threadMutex);

        if (action == ActionExit)
            return;
        if (action == ActionClearTable)
            tt_clear_slice(pos->threadIndex, Threads.threadCount);
        else if (action == ActionSearch) {
            if (pos->threadIndex == 0)
                mainthread_search(*pos);
            else
                thread_search(*pos);
        }

        pthread_mutex_lock(&pos->threadMutex);
        // This overwrites whatever was stored during the work, so a new action may be handed over
        // only once the thread is idle. The broadcast at the top of the loop then reports
        // completion.
        pos->action = ActionIdle;
    }
}

// Runs on the new thread itself, so that the tables are first touched by their owner.
void* thread_init(void* arg) {
    int index = int(reinterpret_cast<std::intptr_t>(arg));
    Position* pos = alloc_position();
    if (pos) {
        pos->threadIndex = index;
        pos->timeCheckReset.store(0);
        pos->timeCheckCountdown = 0;
        pos->selDepth = 0;
        pthread_mutex_init(&pos->threadMutex, nullptr);
        pthread_cond_init(&pos->threadCondition, nullptr);
        Threads.positions[index] = pos;
    }

    // The position is stored before this handshake, so the creator sees it once initializing is
    // false. An action stored before the thread first sleeps is not lost, because idle_loop tests
    // the field before waiting.
    pthread_mutex_lock(&Threads.initMutex);
    Threads.initFailed = !pos;
    Threads.initializing = false;
    pthread_cond_signal(&Threads.initCondition);
    pthread_mutex_unlock(&Threads.initMutex);

    if (pos)
        idle_loop(pos);
    return nullptr;
}

// Creates thread number index and waits until it is parked in its idle loop. On failure the
// count is restored and the reason returned; null on success.
const char* thread_create(int index) {
    Threads.threadCount = index + 1;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ThreadStackSize);

    pthread_mutex_lock(&Threads.initMutex);
    // Set before the thread exists, so it cannot overwrite the new thread's false.
    Threads.initializing = true;
    pthread_t handle;
    int err = pthread_create(&handle, &attr, thread_init,
                             reinterpret_cast<void*>(std::intptr_t(index)));
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number directly; no thread was started, so there is nothing
    // to join.
    if (err) {
        Threads.initializing = false;
        pthread_mutex_unlock(&Threads.initMutex);
        Threads.threadCount = index;
        return std::strerror(err);
    }
    while (Threads.initializing)
        pthread_cond_wait(&Threads.initCondition, &Threads.initMutex);
    bool failed = Threads.initFailed;
    pthread_mutex_unlock(&Threads.initMutex);

    if (failed) {
        // The thread has no Position and returns at once; joining it releases its resources.
        pthread_join(handle, nullptr);
        Threads.threadCount = index;
        return "out of memory for the thread's tables";
    }
    Threads.positions[index]->threadHandle = handle;
    return nullptr;
}

// The index must be the last one and its thread idle: an ActionExit stored during other work would
// be replaced by ActionIdle, and the join would not return.
void thread_remove(int index) {
    Position* pos = Threads.positions[index];
    Threads.threadCount = index;
    pthread_mutex_lock(&pos->threadMutex);
    pos->action = ActionExit;
    pthread_cond_broadcast(&pos->threadCondition);
    pthread_mutex_unlock(&pos->threadMutex);
    // The thread uses the mutex and the tables until it ends, so they are destroyed only after the
    // join.
    pthread_join(pos->threadHandle, nullptr);
    pthread_cond_destroy(&pos->threadCondition);
    pthread_mutex_destroy(&pos->threadMutex);
    Threads.positions[index] = nullptr;
    free_tables(pos);
}

}  // namespace

void threads_init() {
    pthread_mutex_init(&Threads.initMutex, nullptr);
    pthread_cond_init(&Threads.initCondition, nullptr);
    pthread_mutex_init(&Threads.sleepMutex, nullptr);
    Threads.threadCount = 0;
    if (const char* why = thread_create(0)) {
        std::fprintf(stderr, "Failed to create the main search thread: %s\n", why);
        std::exit(1);
    }
}

// Grows or shrinks the pool to n, capped at MAX_THREADS. Growth is all or nothing: going from 4 to
// 8, a failure at index 6 removes threads 5 and 4 again and returns false.
bool threads_set_number(int n) {
    n = std::min(n, MAX_THREADS);
    int previous = Threads.threadCount;
    bool ok = true;
    while (Threads.threadCount < n) {
        int index = Threads.threadCount;
        if (const char* why = thread_create(index)) {
            std::printf("info string Failed to create search thread %d (%s); keeping %d threads\n",
                        index, why, previous);
            std::fflush(stdout);
            while (Threads.threadCount > previous)
                thread_remove(Threads.threadCount - 1);
            ok = false;
            break;
        }
    }
    while (Threads.threadCount > n)
        thread_remove(Threads.threadCount - 1);
    if (Threads.threadCount)
        search_init();
    if (n == 0)
        Threads.searching = false;
    return ok;
}

void threads_exit() {
    threads_set_number(0);
    pthread_mutex_destroy(&Threads.sleepMutex);
    pthread_cond_destroy(&Threads.initCondition);
    pthread_mutex_destroy(&Threads.initMutex);
}

// Storing the action under the mutex means a thread about to sleep cannot miss it.
// ActionSignalOnly leaves the action alone and only makes waiters test their condition again. A
// broadcast is needed because idle threads and those waiting for them share the condition.
void thread_wake_up(Position& pos, int action) {
    pthread_mutex_lock(&pos.threadMutex);
    if (action != ActionSignalOnly)
        pos.action = action;
    pthread_cond_broadcast(&pos.threadCondition);
    pthread_mutex_unlock(&pos.threadMutex);
}

void thread_wait_until_sleeping(Position& pos) {
    pthread_mutex_lock(&pos.threadMutex);
    while (pos.action != ActionIdle)
        pthread_cond_wait(&pos.threadCondition, &pos.threadMutex);
    pthread_mutex_unlock(&pos.threadMutex);
    // Thread 0 runs the main search, so its idleness ends the search as a whole.
    if (pos.threadIndex == 0)
        Threads.searching = false;
}

// Whoever sets the flag must then call thread_wake_up on the same position, as the flag alone
// wakes nobody.
void thread_wait(Position& pos, const std::atomic<bool>& flag) {
    pthread_mutex_lock(&pos.threadMutex);
    while (!flag.load())
        pthread_cond_wait(&pos.threadCondition, &pos.threadMutex);
    pthread_mutex_unlock(&pos.threadMutex);
}

bool thread_is_busy(Position& pos) {
    pthread_mutex_lock(&pos.threadMutex);
    bool busy = pos.action != ActionIdle;
    pthread_mutex_unlock(&pos.threadMutex);
    return busy;
}

// May block: once a stop is requested, it waits for thread 0 to finish and then reports false.
bool threads_search_running() {
    if (!Threads.searching)
        return false;
    if (!Threads.stop)
        return true;
    thread_wait_until_sleeping(*Threads.positions[0]);
    return false;
}

void threads_clear_table() {
    if (!TT.clusters)
        return;
    // Without threads the caller clears the whole table as slice 0 of 1.
    if (Threads.threadCount == 0) {
        tt_clear_slice(0, 1);
        return;
    }
    // All threads are woken before any is waited for, so the slices are cleared in parallel.
    for (int i = 0; i < Threads.threadCount; ++i)
        thread_wake_up(*Threads.positions[i], ActionClearTable);
    for (int i = 0; i < Threads.threadCount; ++i)
        thread_wait_until_sleeping(*Threads.positions[i]);
}

// The counters are read one after another, so during a search the sum is only approximate.
std::uint64_t threads_nodes_searched() {
    std::uint64_t sum = 0;
    for (int i = 0; i < Threads.threadCount; ++i)
        sum += Threads.positions[i]->nodes.load();
    return sum;
}

std::uint64_t threads_tb_hits() {
    std::uint64_t sum = 0;
    for (int i = 0; i < Threads.threadCount; ++i)
        sum += Threads.positions[i]->tbHits.load();
    return sum;
}
