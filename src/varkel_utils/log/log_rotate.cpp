// File outputs of the debug log: preparing one for a write (open, lock,
// measure, rotate), releasing it, opening it, and rotating it by size or by
// time with clean-up of old rotated copies.
//
// Invariants:
// - Size and age are measured, and rotation decided, only while the log lock
//   is held when a lock is configured, so processes sharing a log rotate it
//   once.
// - A rotation never loses the current log: when neither the move nor the
//   copy of the log worked, the log is reopened for append, not truncated.
// - Rotated copies are named "<path>.old" (count 1) or
//   "<path>.YYYYMMDDTHHMMSS"; clean-up keeps at most count of them.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/rotate_file.h"
#include "varkel_utils/log/safe_open.h"

namespace {

// Gives the directory that clean-up scans. A bare name such as "debug.log" yields "." and a
// root-level "/debug.log" yields "/", so opendir gets a usable name and not an empty one.
std::string dirname_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a directory entry is a rotated copy of the base file name.
bool belongs_to_rotation(const std::string& base, const char* name) {
    // The dot test separates logs that share a prefix: for base "Log", the name "Logger.old" fails
    // because 'g' follows the prefix. name[n] is read only after n characters have matched, so the
    // read stays within the name.
    size_t n = base.size();
    if (std::strncmp(name, base.c_str(), n) != 0 || name[n] != '.') return false;
    const char* suffix = name + n + 1;
    if (std::strcmp(suffix, "old") == 0) return true;
    // Eight digits, a T at index 8 and six digits make 15 characters. Other files beside the log,
    // such as "<base>.lock", fail here and are neither counted nor moved.
    if (std::strlen(suffix) != 15 || suffix[8] != 'T') return false;
    for (int i = 0; i < 15; ++i) {
        if (i == 8) continue;
        if (suffix[i] < '0' || suffix[i] > '9') return false;
    }
    return true;
}

}  // namespace

// Records which log find_oldest_rotated_file and clean_up_rotated_files work on. They take no path
// of their own, so this shared state must name the right log before either runs;
// rotate_debug_output sets it first.
void remember_rotation_base(const std::string& path) {
    DebugLogState& st = debug_log_state();
    if (st.rotation_base == path) return;
    st.rotation_base = path;
    st.rotation_dir = dirname_of(path);
}

// Counts the copies and picks the oldest in one directory scan, going by names and not file times.
// An unreadable directory and one without copies look the same to the caller: count 0 and an empty
// string.
std::string find_oldest_rotated_file(int* count) {
    DebugLogState& st = debug_log_state();
    *count = 0;
    std::string base = basename_of(st.rotation_base);
    DIR* dir = ::opendir(st.rotation_dir.c_str());
    if (dir == nullptr) return std::string();
    std::string oldest_suffix;
    bool found = false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (!belongs_to_rotation(base, entry->d_name)) continue;
        ++*count;
        std::string suffix = entry->d_name + base.size();
        // Suffixes compare as text. Fixed-width stamps sort in time order, and ".old" sorts after
        // them because 'o' is greater than any digit, so it is picked only when no stamped copy
        // exists.
        if (!found || suffix < oldest_suffix) {
            oldest_suffix = suffix;
            found = true;
        }
    }
    ::closedir(dir);
    if (!found) return std::string();
    return st.rotation_dir + "/" + base + oldest_suffix;
}

// Removes copies by moving the oldest one over "<path>.old". With count 3 and four stamped copies,
// the first move creates ".old" and the number stays four; the second overwrites it and leaves
// three: ".old" and the two newest stamps.
void clean_up_rotated_files(int count) {
    if (count <= 0) return;
    DebugLogState& st = debug_log_state();
    std::string old_name = st.rotation_base + ".old";
    int files = 0;
    std::string oldest = find_oldest_rotated_file(&files);
    // Bounds the loop for moves that keep failing, since the next scan would then find the same
    // file again. The bound comes from the first scan and is at most 10.
    int limit = files < 10 ? files : 10;
    int attempts = 0;
    while (files > count) {
        if (oldest == old_name || oldest.empty()) break;
        if (rotate_file(oldest.c_str(), old_name.c_str()) != 0) {
            dprintf(D_ALWAYS, "Rotation cleanup of old file %s failed.\n", oldest.c_str());
        }
        oldest = find_oldest_rotated_file(&files);
        if (++attempts > limit) {
            dprintf(D_ALWAYS | D_FAILURE,
                    "Giving up on rotation cleanup of old files after %d attempts. Something is "
                    "very wrong!\n",
                    attempts);
            break;
        }
    }
}

FILE* open_debug_output_file(DebugOutputInfo* out, const char* mode, bool keep_going) {
    // Log files belong to the service, whoever the calling thread works for.
    DebugPrivScope as_service(DEBUG_PRIV_VARKEL);
    DebugLogState& st = debug_log_state();
    errno = 0;
    FILE* fp = safe_fopen_file(out->path.c_str(), mode, 0644);
    if (fp == nullptr) {
        // Reporting to stderr can change errno, so the open's error is kept for the exit call and
        // put back for the caller.
        int err = errno;
        DebugOutputInfo err_out(*out);
        err_out.target = DEBUG_TARGET_STDERR;
        err_out.stream = stderr;
        err_out.writer = debug_file_writer;
        write_direct(&err_out, "Can't open \"%s\"\n", out->path.c_str());
        err_out.stream = nullptr;
        // Either the caller or the log-wide setting can ask to go on. The caller then gets null,
        // and out->stream is null as well.
        if (!keep_going && !st.continue_on_open_failure) {
            std::string message = "Can't open \"" + out->path + "\"\n";
            debug_log_fatal_exit(err, message.c_str());
        }
        errno = err;
    }
    out->stream = fp;
    return fp;
}

// Needs out->stream open on entry, because the last line of the old log goes through it. The
// stream is a different one on return, so a caller must read out->stream again.
void rotate_debug_output(DebugOutputInfo* out, bool keep_going, int64_t naming_time) {
    remember_rotation_base(out->path);
    std::string rotated = out->path + ".";
    // A count of 1 or less keeps a single ".old" that each rotation replaces. Larger counts need
    // distinct names and take them from naming_time, which for rotation by time is the start of
    // the period and not the moment of the move.
    if (out->rotation_count <= 1) {
        rotated += "old";
    } else {
        struct tm lt;
        char stamp[32] = "";
        if (clock_services().local_time(naming_time, &lt)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &lt);
        rotated += stamp;
    }
    // Written while the stream still refers to the old file, so this line ends the rotated copy.
    // The stream is closed before the move because an open one would follow a renamed file and
    // keep writing to it.
    write_direct(out, "Saving log file to \"%s\"\n", rotated.c_str());
    std::fflush(out->stream);
    std::fclose(out->stream);
    out->stream = nullptr;

    // After 0 the path is free and the append open creates a new log. After -2 the copy is
    // complete but the log is still in place, and any other value means the log was not saved
    // elsewhere.
    int rc = rotate_file_dowhat(out->path.c_str(), rotated.c_str(), true);
    if (rc == 0) {
        if (open_debug_output_file(out, "aN", keep_going) != nullptr)
            write_direct(out, "Now in new log file %s\n", out->path.c_str());
    } else {
        // Truncate only when the copy holds what the log held.
        FILE* fp = nullptr;
        // keep_going is true here so that a failed truncating open comes back as null and the
        // append open below is still tried.
        if (rc == -2) {
            fp = open_debug_output_file(out, "wN", true);
            if (fp != nullptr) write_direct(out, "Now in new log file %s\n", out->path.c_str());
        }
        if (fp == nullptr) fp = open_debug_output_file(out, "aN", keep_going);
        if (fp != nullptr) {
            write_direct(out, "WARNING: Failed to rotate old log into file %s!\n       %s\n", rotated.c_str(),
                         "Perhaps another process is keeping log files open?");
        }
    }
    if (out->stream == nullptr) {
        char message[128];
        std::snprintf(message, sizeof message, "Can't open file for debug level %d\n",
                      static_cast<int>(out->category_mask));
        debug_log_fatal_exit(errno, message);
    }
    clean_up_rotated_files(out->rotation_count);
}

// Hands back a stream ready for writing, or null. The loop runs at most twice: a pass without the
// lock may find the log over its limit, and the next pass sets force_lock and measures again under
// the lock.
FILE* prepare_debug_output(DebugOutputInfo* out, const char* mode, bool force_lock, bool keep_going) {
    DebugPrivScope as_service(DEBUG_PRIV_VARKEL);
    DebugLogState& st = debug_log_state();
    if (mode == nullptr) mode = "aN";
    for (;;) {
        errno = 0;
        bool locked = false;
        bool took_lock = false;
        if (out->stream != nullptr) {
            // No lock is taken for a stream that is already open; under these settings it counts
            // as locked from before.
            locked = st.lock_to_append || force_lock;
        } else {
            if (st.lock_to_append || force_lock) {
                take_debug_log_lock();
                locked = true;
                took_lock = true;
            }
            if (open_debug_output_file(out, mode, keep_going) == nullptr) {
                if (took_lock) release_debug_log_lock();
                return nullptr;
            }
        }

        int64_t length = 0;
        int64_t naming_time = 0;
        int64_t now = clock_services().now();
        if (out->by_time) {
            if (out->limit != 0) {
                // Both times are rounded down to whole periods. With limit 3600, a start of 7300
                // gives s = 7200; at now = 10700 t is 7200 and length is 0, while at now = 10900 t
                // is 10800, length is 3600 and the log rotates under the stamp of 7200.
                int64_t t = now - now % out->limit;
                // On first use the file's modification time serves as the start, so a log last
                // written in an earlier period is rotated before the new line goes in.
                if (out->rotation_start == 0) {
                    struct stat sb;
                    out->rotation_start =
                        ::fstat(::fileno(out->stream), &sb) == 0 ? static_cast<int64_t>(sb.st_mtime) : now;
                }
                int64_t s = out->rotation_start - out->rotation_start % out->limit;
                // A clock set back to an earlier period leaves length at 0, so nothing rotates.
                if (t >= s) {
                    length = t - s;
                    naming_time = s;
                }
            }
        } else {
            // Text still in the stdio buffer is not part of the file's size until it is flushed.
            std::fflush(out->stream);
            off_t end = ::lseek(::fileno(out->stream), 0, SEEK_END);
            if (end < 0) {
                if (!keep_going) debug_log_fatal_exit(errno, "Can't seek to end of DebugFP file\n");
                if (locked) release_debug_log_lock();
                std::fclose(out->stream);
                out->stream = nullptr;
                return nullptr;
            }
            length = static_cast<int64_t>(end);
            naming_time = now;
        }

        // A limit of 0 turns rotation off. Reaching the limit exactly is enough to rotate.
        if (out->limit != 0 && length >= out->limit) {
            if (!locked) {
                if (std::fflush(out->stream) != 0) {
                    st.unlock_broken = true;
                    debug_log_fatal_exit(errno, "Can't fflush debug log file\n");
                }
                // Another process may be rotating the same path, and this stream would then refer
                // to the moved file. Closing it makes the next pass open the path afresh under the
                // lock. With no lock name configured, rotation goes ahead directly.
                if (!st.lock_name.empty()) {
                    release_debug_log_lock();
                    std::fclose(out->stream);
                    out->stream = nullptr;
                    force_lock = true;
                    continue;
                }
            }
            write_direct(out, "MaxLog = %lld %s, length = %lld\n", static_cast<long long>(out->limit),
                         out->by_time ? "sec" : "bytes", static_cast<long long>(length));
            rotate_debug_output(out, keep_going, naming_time);
            if (out->by_time) out->rotation_start = now;
        }
        return out->stream;
    }
}

// Flushes before unlocking, so that the text reaches the file while other processes are still kept
// out. The stream pointer is cleared before the close so that a failed close leaves no stale
// pointer behind.
void release_debug_output(DebugOutputInfo* out) {
    DebugPrivScope as_service(DEBUG_PRIV_VARKEL);
    DebugLogState& st = debug_log_state();
    if (st.keep_open || st.unlock_broken || out->stream == nullptr) return;
    if (std::fflush(out->stream) != 0) {
        // Set before the exit call so that a further call to this function returns at once and
        // does not flush the same stream again.
        st.unlock_broken = true;
        debug_log_fatal_exit(errno, "Can't fflush debug log file\n");
    }
    release_debug_log_lock();
    FILE* fp = out->stream;
    out->stream = nullptr;
    if (fclose_wrapper(fp, 10) != 0) {
        st.unlock_broken = true;
        debug_log_fatal_exit(errno, "Can't fclose debug log file\n");
    }
}
