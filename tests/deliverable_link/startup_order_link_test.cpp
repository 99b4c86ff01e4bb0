// The start-up order in a program linked like a deliverable.  This file
// must not reference the start-up order's own object: the point is that
// the link keeps it although nothing calls it.
#include <gtest/gtest.h>

#include "varkel_utils/pymodule/module_call_lock.h"

namespace {

// Nothing here calls ModuleCallLock::initialize: only the start-up order,
// run at load, can have made the locks.
TEST(StartupOrderLink, ModuleLocksExistAtMain) {
    ASSERT_TRUE(ModuleCallLock::initialized());
    // Usable without an explicit initialize (without the start-up order
    // this ends the process through an assertion).
    std::lock_guard<std::recursive_mutex> call(ModuleCallLock::call_mutex());
    std::lock_guard<std::recursive_mutex> reader(ModuleCallLock::event_log_reader_mutex());
}

}  // namespace
