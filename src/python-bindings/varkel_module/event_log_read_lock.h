// The lock every job event log of the process reads under: one read at a
// time through the event-log reader, whichever log it is.  It is the
// module's reader lock (ModuleCallLock::event_log_reader_mutex), so a child
// the process forks gets it afresh with the module's other locks.  Taken
// without the interpreter lock, last in the module's lock order.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_EVENT_LOG_READ_LOCK_H
#define PYTHON_BINDINGS_VARKEL_MODULE_EVENT_LOG_READ_LOCK_H

#include <mutex>

std::recursive_mutex& EventLogReadLock();

#endif
