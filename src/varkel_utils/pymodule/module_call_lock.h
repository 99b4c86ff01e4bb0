// The batch-system module's call lock: one process-wide critical section
// that every blocking call into the library holds, so the library below is
// used by one thread at a time; and the job-event-log reader's own lock.
//
// Both are created once, when the module is loaded (initialize); a second
// initialize changes nothing.  The locks are recursive, as the critical
// sections they stand for are.
#ifndef VARKEL_UTILS_PYMODULE_MODULE_CALL_LOCK_H
#define VARKEL_UTILS_PYMODULE_MODULE_CALL_LOCK_H

#include <mutex>

class ModuleCallLock {
public:
    static void initialize();
    static bool initialized();
    // The process-wide locks; initialize must have run.
    static std::recursive_mutex& call_mutex();
    static std::recursive_mutex& event_log_reader_mutex();
};

#endif
