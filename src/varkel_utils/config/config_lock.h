// The configuration's own critical section.  Every read or change of the
// process's global configuration holds it for that one step, so a thread
// may read or change the configuration while another waits on the network
// inside a guarded library call (which holds the module call lock, not
// this one).
//
// It is recursive, as one step calls others.  Rules: it is held only for
// the step itself; a thread holding it waits for no lock but the debug
// log's, and never for the interpreter lock (see ConfigGuard in
// varkel_utils/pymodule/module_call_lock.h for Python steps).
#ifndef VARKEL_UTILS_CONFIG_CONFIG_LOCK_H
#define VARKEL_UTILS_CONFIG_CONFIG_LOCK_H

#include <mutex>

std::recursive_mutex& config_mutex();
// In a child just forked: a fresh section, as the thread that held the
// parent's may not exist here (the parent's copy is left unused).
void config_mutex_reset_after_fork();

class ConfigLock {
public:
    ConfigLock() { config_mutex().lock(); }
    ~ConfigLock() { config_mutex().unlock(); }
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;
};

#endif
