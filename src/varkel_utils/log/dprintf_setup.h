// Where debug-log lines go and how that is arranged: the wanted outputs built
// from configuration, their installation, tool and on-error set-ups, the
// in-memory buffer, and the small queries other code makes of the log.
//
// Invariants: set-up runs on one thread at a time (start-up or
// reconfiguration), never concurrently with itself; only the first set-up of
// the process truncates files.
#ifndef VARKEL_UTILS_LOG_DPRINTF_SETUP_H
#define VARKEL_UTILS_LOG_DPRINTF_SETUP_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

// One wanted output, as configuration produces it.
struct DebugOutputSettings {
    uint32_t category_mask = 0;  // 0 = every message
    std::string path;            // "1>", "2>", "OUTDBGSTR", ">BUFFER" or a file
    int64_t limit = 0;           // bytes, or seconds when by_time; 0 = never rotate
    int32_t rotation_count = 0;  // rotated files kept (1 = one ".old")
    bool truncate_on_open = false;
    bool takes_all = false;
    bool by_time = false;
    uint32_t header_options = 0;
    uint32_t verbose_mask = 0;
};

int configure_debug_log(const char* subsys, DebugOutputSettings* settings, int capacity);
int configure_debug_log_for_tool(const char* subsys, const char* output_path);
int configure_debug_log_on_error_buffer(int flags);
int set_debug_continue_on_open_failure(int value);
void install_debug_outputs(const DebugOutputSettings* settings, int count);
void mark_debug_log_configured();
// Whether messages are written (true) or still queued (false).
bool debug_log_configured();
// Whether the outputs in force were set up from the log's configuration
// keys (configure_debug_log), so a configuration reading should set them up
// again; false for a log that was only marked configured or set up for a
// tool.
bool debug_log_set_up_from_keys();
void log_debug_log_categories();
int64_t dprintf_message_count();
double dprintf_lock_wait_fraction();
void reset_dprintf_lock_wait();
int64_t debug_log_change_time();
void touch_debug_log();
bool debug_log_is_stderr();
size_t dump_debug_buffer(FILE* stream, bool reset);
FILE* set_debug_buffer_dump_stream(FILE* stream);
void set_debug_buffer_dump_at_exit(int value);
void set_debug_log_module_flag();
// In a child just forked, whose one thread is the forking one: the log's
// critical section and its write-in-progress mark are made afresh, as a
// thread the child does not have may have held them at the fork.  The
// forking thread must not be inside a write.
void debug_log_reset_after_fork();
// NOLINTNEXTLINE(readability-identifier-naming): the assertion's message names it
int fclose_wrapper(FILE* stream, int maxRetries);
bool debug_open_descriptors(std::set<int>& fds);
void dump_stack_to_debug_log();
void async_safe_debug_write(const char* format, const int64_t* args, int argc);

// Parses a size or time such as "10 MB", "1 Hr" or "30 min".  False when the
// text is not one; otherwise the value in bytes or seconds and which it is.
bool parse_size_or_time(const char* text, int64_t* value, bool* is_time);
// The same under the name the size settings of other programs know it by.
inline bool parse_size_with_units(const char* text, int64_t* value, bool* is_time) {
    return parse_size_or_time(text, value, is_time);
}

// Returns the log to its state at process start (unconfigured, no outputs,
// masks 0, empty queue), closing what it holds.  For tests.
void reset_debug_log();

#endif
