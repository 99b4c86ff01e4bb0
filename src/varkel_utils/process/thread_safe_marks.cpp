// The thread-safe marks; see thread_safe_marks.h.  The callbacks are set
// at start-up; every blocking read of a daemon reads them, so each is an
// atomic pointer.
#include "varkel_utils/process/thread_safe_marks.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/files/path_names.h"
#include "platform/seam.h"

namespace {

Seam<ThreadSafeCallback> g_start_hook;
Seam<ThreadSafeCallback> g_stop_hook;

}  // namespace

ThreadSafeCallback set_thread_safe_start_hook(ThreadSafeCallback hook) { return g_start_hook.set(hook); }
ThreadSafeCallback thread_safe_start_hook() { return g_start_hook.get(); }
void reset_thread_safe_start_hook() { g_start_hook.reset(); }

ThreadSafeCallback set_thread_safe_stop_hook(ThreadSafeCallback hook) { return g_stop_hook.set(hook); }
ThreadSafeCallback thread_safe_stop_hook() { return g_stop_hook.get(); }
void reset_thread_safe_stop_hook() { g_stop_hook.reset(); }

ThreadSafeRegionHooks set_thread_safe_region_hooks(ThreadSafeCallback start, ThreadSafeCallback stop) {
    return {set_thread_safe_start_hook(start), set_thread_safe_stop_hook(stop)};
}

void mark_thread_safe_region(int mode, bool log, const char* description, const char* file, int line) {
    ThreadSafeCallback callback;
    const char* word;
    switch (mode) {
        case 1:
            callback = g_start_hook.get();
            word = "start";
            break;
        case 2:
            callback = g_stop_hook.get();
            word = "stop";
            break;
        default: VARKEL_FATAL("unexpected mode: %d", mode);
    }
    if (callback == nullptr) return;
    const bool logging = log && (debug_verbose_mask & (1u << D_THREADS)) != 0;
    // The thread id is only for the log lines: the marks wrap every blocking
    // read of a daemon, so the system call is not made when nothing logs.
    const long tid = logging ? static_cast<long>(::syscall(SYS_gettid)) : 0;
    const char* desc = description ? description : "";
    if (logging)
        dprintf(D_THREADS, "Entering thread safe %s [%s] in %s:%d %ld()\n", word, desc, path_basename(file), line, tid);
    callback();
    if (logging)
        dprintf(D_THREADS, "Leaving thread safe %s [%s] in %s:%d %ld()\n", word, desc, path_basename(file), line, tid);
}
