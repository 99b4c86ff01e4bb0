// The configuration's critical section; see config_lock.h.
#include "varkel_utils/config/config_lock.h"

std::recursive_mutex& config_mutex() {
    // Never destroyed: threads may still read the configuration while the
    // process exits.
    static std::recursive_mutex* section = new std::recursive_mutex;
    return *section;
}
