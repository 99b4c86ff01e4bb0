// Marks around blocking calls that let an embedding host release its own
// interpreter lock: mode 1 before the call, mode 2 after it.  Without
// callbacks (the default) the marks do nothing.
#ifndef VARKEL_UTILS_PROCESS_THREAD_SAFE_MARKS_H
#define VARKEL_UTILS_PROCESS_THREAD_SAFE_MARKS_H

typedef void (*ThreadSafeCallback)();

// The callback run at a start mark and the one run at a stop mark; each
// setter answers the callback it replaces, the reset removes it.
ThreadSafeCallback set_thread_safe_start_hook(ThreadSafeCallback hook);
ThreadSafeCallback thread_safe_start_hook();
void reset_thread_safe_start_hook();
ThreadSafeCallback set_thread_safe_stop_hook(ThreadSafeCallback hook);
ThreadSafeCallback thread_safe_stop_hook();
void reset_thread_safe_stop_hook();

// Installs both callbacks at once; answers the two it replaces.
struct ThreadSafeRegionHooks {
    ThreadSafeCallback start;
    ThreadSafeCallback stop;
};
ThreadSafeRegionHooks set_thread_safe_region_hooks(ThreadSafeCallback start, ThreadSafeCallback stop);
// Any mode but 1 or 2 is a programming error (fatal).
void mark_thread_safe_region(int mode, bool log, const char* description, const char* file, int line);

#define mark_thread_safe_start(desc) mark_thread_safe_region(1, true, desc, __FILE__, __LINE__)
#define mark_thread_safe_stop(desc) mark_thread_safe_region(2, true, desc, __FILE__, __LINE__)

#endif
