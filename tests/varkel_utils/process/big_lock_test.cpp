// The big lock: recursive takes, giving up every take at once and taking
// them back, and the refusal to be left by a thread that does not hold it.
// Other threads probe it with try_lock, so no case waits on a timer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "varkel_utils/process/big_lock.h"

namespace {

// Whether another thread can take the lock now (it leaves it again).
bool free_for_others(BigLock& lock) {
    return std::async(std::launch::async,
                      [&lock] {
                          if (!lock.try_lock()) return false;
                          lock.unlock();
                          return true;
                      })
        .get();
}

TEST(BigLock, TakesNestAndEachIsLeftOnce) {
    BigLock lock;
    EXPECT_FALSE(lock.held_by_caller());
    lock.lock();
    EXPECT_TRUE(lock.try_lock());  // the holder again
    lock.lock();
    EXPECT_TRUE(lock.held_by_caller());
    EXPECT_FALSE(free_for_others(lock));
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(free_for_others(lock));
    lock.unlock();
    EXPECT_FALSE(lock.held_by_caller());
    EXPECT_TRUE(free_for_others(lock));
}

TEST(BigLock, ReleaseAllGivesUpEveryTakeAndRetakeRestoresThem) {
    BigLock lock;
    EXPECT_EQ(lock.release_all(), 0);  // held by none: nothing to give up
    lock.lock();
    lock.lock();
    lock.lock();
    const int depth = lock.release_all();
    EXPECT_EQ(depth, 3);
    EXPECT_FALSE(lock.held_by_caller());
    EXPECT_TRUE(free_for_others(lock));
    lock.retake(depth);
    EXPECT_TRUE(lock.held_by_caller());
    for (int i = 0; i < depth - 1; ++i) lock.unlock();
    EXPECT_FALSE(free_for_others(lock));
    lock.unlock();
    EXPECT_TRUE(free_for_others(lock));
    lock.retake(0);
    EXPECT_FALSE(lock.held_by_caller());
}

// A thread waiting for the lock gets it when the holder gives up every
// take, and the holder's retake waits until it has gone.
TEST(BigLock, AThreadWaitingForTheLockGetsItWhenTheHolderGivesItUp) {
    BigLock lock;
    lock.lock();
    std::promise<void> got_it;
    std::promise<void> may_leave;
    std::thread waiter([&] {
        lock.lock();
        got_it.set_value();
        may_leave.get_future().wait();
        lock.unlock();
    });
    // The waiter cannot get in while this thread holds the lock; it runs
    // once the lock is given up.
    const int depth = lock.release_all();
    got_it.get_future().wait();
    EXPECT_FALSE(lock.try_lock());
    may_leave.set_value();
    lock.retake(depth);
    EXPECT_TRUE(lock.held_by_caller());
    waiter.join();
    lock.unlock();
}

TEST(BigLockDeathTest, LeavingALockNotHeldIsFatal) {
    BigLock lock;
    EXPECT_EXIT(lock.unlock(), ::testing::ExitedWithCode(4), "big lock left by a thread not holding it");
}

}  // namespace
