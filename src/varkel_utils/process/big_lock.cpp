// The big lock; see big_lock.h.  A ticket lock: each waiter draws the next
// ticket and enters when it is served, which gives the first-come order.
#include "varkel_utils/process/big_lock.h"

#include "varkel_utils/log/fatal_error.h"

void BigLock::lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(guard_);
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return;
    }
    const uint64_t ticket = next_ticket_++;
    turn_.wait(hold, [&] { return serving_ == ticket; });
    owner_ = me;
    depth_ = 1;
}

bool BigLock::try_lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> hold(guard_);
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    // Free, and nobody queued ahead.
    if (depth_ != 0 || next_ticket_ != serving_) return false;
    ++next_ticket_;
    owner_ = me;
    depth_ = 1;
    return true;
}

void BigLock::unlock() {
    bool held;
    {
        std::lock_guard<std::mutex> hold(guard_);
        held = depth_ > 0 && owner_ == std::this_thread::get_id();
        if (held && --depth_ == 0) {
            owner_ = std::thread::id();
            ++serving_;
            turn_.notify_all();
        }
    }
    // Reported outside the guard, which stays a leaf.
    VARKEL_ASSERT_AS(held, "big lock left by a thread not holding it");
}

bool BigLock::held_by_caller() {
    std::lock_guard<std::mutex> hold(guard_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

int BigLock::release_all() {
    std::lock_guard<std::mutex> hold(guard_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
    const int depth = depth_;
    depth_ = 0;
    owner_ = std::thread::id();
    ++serving_;
    turn_.notify_all();
    return depth;
}

void BigLock::retake(int depth) {
    if (depth <= 0) return;
    lock();
    std::lock_guard<std::mutex> hold(guard_);
    depth_ += depth - 1;
}

BigLock& process_big_lock() {
    // Never destroyed: workers and watcher threads may still use it while
    // the process ends.
    static BigLock* lock = new BigLock;
    return *lock;
}
