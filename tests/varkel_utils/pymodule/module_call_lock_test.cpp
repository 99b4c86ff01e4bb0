// The module's process-wide locks: made once, shared by every caller, and
// exclusive between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "varkel_utils/pymodule/module_call_lock.h"

namespace {

// Pins the module's mutexes by address: those taken before a second initialize() must match the
// ones after it, and the call, queue turn and event log reader mutexes must be three distinct
// objects. The exclusion check then tries the call mutex from another thread, since the owner's
// own try_lock would succeed on a recursive mutex.
TEST(ModuleCallLock, OneProcessWideLockMadeOnce) {
    ModuleCallLock::initialize();
    std::recursive_mutex* first = &ModuleCallLock::call_mutex();
    std::recursive_mutex* turn = &ModuleCallLock::queue_turn_mutex();
    ModuleCallLock::initialize();
    EXPECT_TRUE(ModuleCallLock::initialized());
    EXPECT_EQ(&ModuleCallLock::call_mutex(), first);
    EXPECT_EQ(&ModuleCallLock::queue_turn_mutex(), turn);
    EXPECT_NE(turn, first);
    EXPECT_NE(&ModuleCallLock::event_log_reader_mutex(), first);
    EXPECT_NE(&ModuleCallLock::event_log_reader_mutex(), turn);

    std::lock_guard<std::recursive_mutex> held(ModuleCallLock::call_mutex());
    std::lock_guard<std::recursive_mutex> again(ModuleCallLock::call_mutex());  // recursive
    std::atomic<bool> other_got_it{true};
    std::thread other([&] { other_got_it = ModuleCallLock::call_mutex().try_lock(); });
    other.join();
    EXPECT_FALSE(other_got_it);
}

}  // namespace
