// The thread-safe marks; see thread_safe_marks.h.  The callbacks are set
// once at start-up, before threads call the marks.
#include "varkel_utils/process/thread_safe_marks.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/files/path_names.h"

namespace {

thread_safe_callback_t g_start = nullptr;
thread_safe_callback_t g_stop = nullptr;

}  // namespace

void set_thread_safe_region_hooks(thread_safe_callback_t start, thread_safe_callback_t stop) {
    g_start = start;
    g_stop = stop;
}

void mark_thread_safe_region(int mode, bool log, const char* description, const char* file, int line) {
    thread_safe_callback_t callback;
    const char* word;
    switch (mode) {
        case 1:
            callback = g_start;
            word = "start";
            break;
        case 2:
            callback = g_stop;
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
