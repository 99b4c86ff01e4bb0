// The debug log's internal records, shared by its source files only: the
// per-message header record, the live output record, the writers, and the
// process-wide state of the log.
//
// Invariants: everything here is touched only inside the log's critical
// section or by set-up (one thread); a live output's stream is owned by that
// output and exists only between preparation and release unless keep-open is
// set.
#ifndef VARKEL_UTILS_LOG_DPRINTF_INTERNAL_H
#define VARKEL_UTILS_LOG_DPRINTF_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"

struct DebugHeaderInfo {
    int32_t seconds = 0;
    int32_t microseconds = 0;
    const struct tm* local_time = nullptr;
    uint64_t ident = 0;
    int32_t backtrace_id = 0;
    int32_t backtrace_depth = 0;
    void** backtrace = nullptr;
};

struct DebugOutputInfo;
typedef void (*DebugWriter)(int flags, int header_options, const DebugHeaderInfo& info, const char* message,
                            DebugOutputInfo* out);

enum DebugTarget {
    DEBUG_TARGET_FILE = 0,
    DEBUG_TARGET_STDOUT = 1,
    DEBUG_TARGET_STDERR = 2,
    DEBUG_TARGET_NO_STREAM = 3
};

struct DebugOutputInfo {
    int32_t target = DEBUG_TARGET_FILE;
    FILE* stream = nullptr;
    uint32_t category_mask = 0;
    uint32_t header_options = 0;
    std::string path;
    int64_t limit = 0;
    int64_t rotation_start = 0;
    int32_t rotation_count = 0;
    bool truncate_on_open = false;
    bool takes_all = false;
    bool by_time = false;
    bool keep_going = false;
    void* writer_data = nullptr;
    DebugWriter writer = nullptr;

    DebugOutputInfo() = default;
    // A copy does not own the original's stream.
    DebugOutputInfo(const DebugOutputInfo& other);
    DebugOutputInfo& operator=(const DebugOutputInfo& other) = delete;
    ~DebugOutputInfo();
};

struct PendingMessage {
    int flags;
    std::string text;
};

// Messages written before the log is configured wait here.  A program that
// never configures its log must not grow without bound, so only the first
// kPendingHead and the last kPendingTail are kept, and the ones between are
// counted; the replay says how many were dropped where they stood.
struct PendingQueue {
    static constexpr std::size_t kPendingHead = 1000;
    static constexpr std::size_t kPendingTail = 1000;

    std::deque<PendingMessage> head;
    std::deque<PendingMessage> tail;
    int64_t dropped = 0;

    void push(PendingMessage message);
    bool empty() const { return head.empty() && tail.empty() && dropped == 0; }
    void clear();
};

struct DebugLogState {
    std::vector<DebugOutputInfo*> outputs;
    bool configured = false;
    // The outputs in force came from the log's configuration keys (as a
    // daemon sets them up), not from a tool's or an on-error set-up.
    bool set_up_from_keys = false;
    bool first_setup = true;
    bool broken = false;
    bool unlock_broken = false;
    bool keep_open = false;
    bool lock_to_append = false;
    bool continue_on_open_failure = false;
    std::string lock_name;  // empty = none
    int lock_fd = -1;
    int lock_via_mutex = -1;  // -1 unset
    bool lock_held = false;
    int64_t first_lock_time = 0;
    int64_t total_lock_wait = 0;
    std::string log_dir;
    bool have_log_dir = false;
    std::string time_format;
    PendingQueue pending;
    int64_t change_time = 0;
    std::string buffer;
    FILE* dump_stream = nullptr;
    bool dump_at_exit = true;
    int64_t message_count = 0;
    bool in_progress = false;
    bool module_flag = false;
    // The last rotation base and its clean-up pattern pieces.
    std::string rotation_base;
    std::string rotation_dir;
};

// The log's state lives for the whole process, so messages written by other
// objects' destructors at exit still find it; only the buffer dump runs at
// exit (see dprintf_setup.cpp).
DebugLogState& debug_log_state();

// Writers.
void debug_file_writer(int flags, int header_options, const DebugHeaderInfo& info, const char* message,
                       DebugOutputInfo* out);
void debug_buffer_writer(int flags, int header_options, const DebugHeaderInfo& info, const char* message,
                         DebugOutputInfo* out);
void debug_debugger_writer(int flags, int header_options, const DebugHeaderInfo& info, const char* message,
                           DebugOutputInfo* out);

// Builds the header of one line into out; false when the line has none.
bool build_debug_header(std::string& out, int flags, int header_options, const DebugHeaderInfo& info);

// Writes a D_ALWAYS line with the process-wide header options straight into
// an output through its writer, bypassing the filter and the re-entry guard.
void write_direct(DebugOutputInfo* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A header record for now, as dprintf fills it.
DebugHeaderInfo current_header_info(uint64_t ident, struct tm* storage);

// File outputs: prepare for a write, release after it, open, rotate.
FILE* prepare_debug_output(DebugOutputInfo* out, const char* mode, bool force_lock, bool keep_going);
void release_debug_output(DebugOutputInfo* out);
FILE* open_debug_output_file(DebugOutputInfo* out, const char* mode, bool keep_going);
void rotate_debug_output(DebugOutputInfo* out, bool keep_going, int64_t naming_time);
void remember_rotation_base(const std::string& path);
void clean_up_rotated_files(int count);
// The oldest file of the current rotation base, and how many belong.
std::string find_oldest_rotated_file(int* count);

// The registered privilege hooks (null when none); the log's own switches
// go through these, inside the critical section.
const DebugPrivHooks* debug_priv_services();
// Switches the calling thread to a service state for the life of the object
// when hooks are registered.
class DebugPrivScope {
public:
    explicit DebugPrivScope(int state);
    ~DebugPrivScope();
    DebugPrivScope(const DebugPrivScope&) = delete;
    DebugPrivScope& operator=(const DebugPrivScope&) = delete;

private:
    const DebugPrivHooks* hooks_;
    int saved_ = 0;
};

// The cross-process log lock.
void take_debug_log_lock();
void release_debug_log_lock();

// The log's own fatal path: failure file, then exit status 44.
[[noreturn]] void debug_log_fatal_exit(int err, const char* message);

// The category text of an output and whether it takes a message word.
std::string debug_category_text(const DebugOutputInfo& out);
bool debug_output_accepts(const DebugOutputInfo& out, int flags);

// Closes and forgets every output.
void destroy_debug_outputs(std::vector<DebugOutputInfo*>& outputs);

// The section every message is written under; the outputs are replaced
// under it too, so a message on another thread never meets a closed one.
std::recursive_mutex& dprintf_critsec();

#endif
