// The debug log's entry points and the vocabulary of its 32-bit
// category-and-flags word: the category index in bits 0-4, the verbosity in
// bits 8-10, D_FAILURE, and the header options in the high byte.
//
// Invariants:
// - A message is verbose when any of bits 8-10 is set; its level is 2 when
//   bit 10 is set, else the value of bits 8-9 plus 1.
// - The three filter values below are process-wide and read without a lock
//   by the enablement tests; they are written only during set-up.
// - Before the log is configured messages are queued, not written; after a
//   fatal log error nothing is written any more.
#ifndef VARKEL_UTILS_LOG_DPRINTF_H
#define VARKEL_UTILS_LOG_DPRINTF_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

// Category indexes (bits 0-4 of the word).
enum : int {
    D_ALWAYS = 0,
    D_ERROR = 1,
    D_STATUS = 2,
    D_GENERAL = 3,
    D_JOB = 4,
    D_MACHINE = 5,
    D_CONFIG = 6,
    D_PROTOCOL = 7,
    D_PRIV = 8,
    D_DAEMONCORE = 9,
    D_CATEGORY_FULLDEBUG = 10,  // the full-debugging mark's bit in the basic mask
    D_SECURITY = 11,
    D_COMMAND = 12,
    D_MATCH = 13,
    D_NETWORK = 14,
    D_KEYBOARD = 15,
    D_PROCFAMILY = 16,
    D_IDLE = 17,
    D_THREADS = 18,
    D_ACCOUNTANT = 19,
    D_SYSCALLS = 20,
    D_CKPT = 21,
    D_HOSTNAME = 22,
    D_PERF_TRACE = 23,
    D_LOAD = 24,
    D_PROC = 25,
    D_NFS = 26,
    D_AUDIT = 27,
    D_TEST = 28,
    D_STATS = 29,
    D_MATERIALIZE = 30,
    D_31 = 31,
};

// Flag bits of the word.
enum : int {
    D_CATEGORY_MASK = 0x1f,
    D_VERBOSE_MASK = 0x700,
    D_FULLDEBUG = 0x400,
    D_EXPR = 0x800,
    D_FAILURE = 0x1000,
    D_BACKTRACE = 0x1000000,
    D_IDENT = 0x2000000,
    D_SUB_SECOND = 0x4000000,
    D_TIMESTAMP = 0x8000000,
    D_PID = 0x10000000,
    D_FDS = 0x20000000,
    D_CAT = 0x40000000,
};
constexpr int D_BARE = static_cast<int>(0x80000000u);

// The process-wide filter values (all 0 at process start).
extern uint32_t debug_basic_mask;
extern uint32_t debug_verbose_mask;
extern uint32_t debug_header_options;

// The C library declares a dprintf of its own (formatted output to a
// descriptor), so the log's entry is named varkel_dprintf and spelled dprintf
// through the macro below.  <cstdio> is included first, so the library's
// declaration is never renamed; nothing here uses the descriptor form.
void varkel_dprintf(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define dprintf varkel_dprintf
void dprintf_ident(int flags, uint64_t ident, const char* format, ...) __attribute__((format(printf, 3, 4)));
void dprintf_va(int flags, uint64_t ident, const char* format, va_list args);

// The category name of an index 0..31 ("D_ALWAYS" ... "D_31").
const char* debug_category_name(int index);

// Parses a debug-flag list (null allowed) into the three in-out values.
void parse_debug_flags(const char* text, int flags, uint32_t& header_options, uint32_t& basic_mask,
                       uint32_t& verbose_mask);
void set_debug_category_flag(const char* text, int flags, uint32_t& header_options, uint32_t& basic_mask,
                             uint32_t& verbose_mask);
// Sets the process-wide values from a flag list and a word.
void set_debug_flags(const char* text, int flags);

// Enablement tests: whether a message of this word would pass the filter,
// and whether full debugging is on for a category.
inline bool is_debug_level_wanted(int flags) {
    uint32_t bit = 1u << (flags & D_CATEGORY_MASK);
    return ((flags & D_VERBOSE_MASK) ? debug_verbose_mask : debug_basic_mask) & bit;
}
inline bool is_full_debug(int category) {
    return (debug_basic_mask & (1u << D_CATEGORY_FULLDEBUG)) ||
           (debug_verbose_mask & (1u << (category & D_CATEGORY_MASK)));
}

// Seconds from a monotonic high-resolution counter.
double hires_time_seconds();
// The clock of header times: seconds since 1970 and microseconds.
void read_precise_clock(int32_t* seconds, int32_t* microseconds);

// Writes each byte as two lower-case hex digits and a blank, the last blank
// replaced by the terminator; an empty text when buf is null.
const char* format_hex_bytes(char* buf, const unsigned char* bytes, int length);

// Logs "entering <name>" (optionally) now and "leaving  <name>" when it goes.
class DebugScopeTrace {
public:
    DebugScopeTrace(bool show_entering, int flags, const char* format, ...) __attribute__((format(printf, 4, 5)));
    ~DebugScopeTrace();
    DebugScopeTrace(const DebugScopeTrace&) = delete;
    DebugScopeTrace& operator=(const DebugScopeTrace&) = delete;

private:
    std::string name_;
    int flags_;
    bool leaving_enabled_ = true;
};

// The debugger-string service: where "OUTDBGSTR" lines go.  None is installed
// by default (the host has no such service), so those lines are dropped.
typedef void (*DebuggerStringHook)(const char* text);
DebuggerStringHook set_debugger_string_hook(DebuggerStringHook hook);
DebuggerStringHook debugger_string_hook();

// The worker-pool thread id shown as "(tid:%d) " when positive.  The pool
// sits above the log and registers its own answer when it starts.
typedef int (*DebugThreadIdHook)();
DebugThreadIdHook set_debug_thread_id_hook(DebugThreadIdHook hook);
DebugThreadIdHook debug_thread_id_hook();

// Privilege switching as the log needs it.  Privileges sit above the log (and
// log through it), so they register these on their first switch; until then
// every thread is in its starting state and the log switches nothing.
// - owner_final: whether the calling thread has handed itself to the job
//   owner for good; the log writes nothing for such a thread.
// - enter: switches the calling thread to a service state (the numbers
//   below) without logging; answers what leave needs to undo it.
// - leave: puts the thread back exactly as it was before the matching enter.
enum : int { DEBUG_PRIV_ROOT = 1, DEBUG_PRIV_VARKEL = 2 };
struct DebugPrivHooks {
    bool (*owner_final)();
    int (*enter)(int state);
    void (*leave)(int saved);
};
// Null removes them.  Answers the previous hooks (null when none).
const DebugPrivHooks* set_debug_priv_services(const DebugPrivHooks* hooks);

#endif
