// Thread pool: the search threads, each owning its Position and tables, and the search flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "position.h"

inline constexpr int MAX_THREADS = 512;
inline constexpr std::size_t ThreadStackSize = 0x1000000;  // 16 MiB: the search recurses deeply

// Per-thread table sizes (the pawn and material tables are sized by their modules).
inline constexpr int MoveListSize = 10000;
// The history below the root, the root, and PLY_MAX plies above it with the children's states
// that the last of them writes, with room to spare.
inline constexpr int ThreadStackStates = 356;
static_assert(ThreadStackStates >= HistoryStatesMax + 1 + PLY_MAX + 2);

// Pending action of a search thread (Position::action).
enum : int {
    ActionIdle = 0,
    ActionSearch = 1,      // thread 0 runs mainthread_search, the others thread_search
    ActionClearTable = 2,  // tt_clear_slice with the thread's index
    ActionExit = 3,
    ActionSignalOnly = 4  // thread_wake_up only: signal without changing the action
};

struct ThreadPool {
    Position* positions[MAX_THREADS];  // by thread index; 0 is the main thread
    int threadCount;
    pthread_mutex_t initMutex;
    pthread_cond_t initCondition;
    bool initializing;  // guarded by initMutex
    bool initFailed;    // guarded by initMutex: the new thread could not allocate its tables
    // Polled without locks by the searching threads.
    std::atomic<bool> searching;  // started, and the main thread not yet waited for
    std::atomic<bool> sleeping;   // guarded by sleepMutex: main thread waits for stop/ponderhit
    std::atomic<bool> stopAfterPonder;
    std::atomic<bool> ponder;
    std::atomic<bool> stop;
    std::atomic<bool> deepen;  // clear: the next iteration repeats the depth
    pthread_mutex_t sleepMutex;
};

extern ThreadPool Threads;

// Creates the pool's locks and the main thread. Called once at start-up.
void threads_init();
// Creates or removes threads (highest index first) until n live, then rebuilds the reduction
// table. A thread that cannot be created is reported as "info string" and the previous count is
// kept; returns false then.
bool threads_set_number(int n);
void threads_exit();

void thread_wake_up(Position& pos, int action);
// Waits until the thread is idle; for the main thread this also clears searching.
void thread_wait_until_sleeping(Position& pos);
// Blocks on the thread's condition until flag is set (woken by thread_wake_up).
void thread_wait(Position& pos, const std::atomic<bool>& flag);

// Zeroes the hash table, every pool thread its own slice, and waits for them; without a pool
// the calling thread zeroes it all. No-op before the first allocation.
void threads_clear_table();

std::uint64_t threads_nodes_searched();
std::uint64_t threads_tb_hits();

// Whether the thread has an action pending or running.
bool thread_is_busy(Position& pos);
// Whether a search is still running, pondering or waiting in infinite mode: then the threads,
// the table and the histories must not be changed. A search that has been stopped is only
// finishing and is waited for, so that the caller may change them.
bool threads_search_running();
