// The configuration's critical section; see config_lock.h.
#include "varkel_utils/config/config_lock.h"

#include <atomic>

namespace {

// Never destroyed: threads may still read the configuration while the
// process exits.
std::atomic<std::recursive_mutex*>& section_slot() {
    static std::atomic<std::recursive_mutex*> slot{new std::recursive_mutex};
    return slot;
}

}  // namespace

std::recursive_mutex& config_mutex() { return *section_slot().load(); }

void config_mutex_reset_after_fork() { section_slot().store(new std::recursive_mutex); }
