// The process's big lock: the one critical section under which the daemon
// framework's code and every worker of the thread pool run, one thread at a
// time.  It is a global of the process, made on first use, and lives until
// the process ends.
//
// Invariants:
// - recursive: the holder may take it again and leaves it once per take;
// - first come, first served: a thread that gives it up while others wait
//   for it queues behind them when it asks again, so a yield lets the
//   waiters in;
// - a thread may give up all of its takes at once and later restore them
//   (release_all / retake), which is how waits and blocking calls leave it;
// - its own guard is a leaf: no lock is taken while that guard is held.
#ifndef VARKEL_UTILS_PROCESS_BIG_LOCK_H
#define VARKEL_UTILS_PROCESS_BIG_LOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class BigLock {
public:
    BigLock() = default;
    BigLock(const BigLock&) = delete;
    BigLock& operator=(const BigLock&) = delete;

    // Lockable, so std::lock_guard and std::unique_lock take it.
    void lock();
    bool try_lock();
    // Leaving a lock the caller does not hold is a broken invariant (fatal).
    void unlock();

    bool held_by_caller();
    // Gives up every take of the calling thread; the number given up (0 when
    // it held none).
    int release_all();
    // Takes the lock again with that many takes (nothing for 0 or less).
    void retake(int depth);

private:
    std::mutex guard_;
    std::condition_variable turn_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
    std::thread::id owner_;
    int depth_ = 0;
};

// The one big lock of the process.
BigLock& process_big_lock();

#endif
