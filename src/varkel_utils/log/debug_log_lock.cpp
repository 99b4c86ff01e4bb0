// The exclusive lock that serialises appends and rotation of a log shared by
// several processes.  In file mode it is the byte-range lock of the lock
// file; in mutex mode (the default) it is a whole-file lock on the same lock
// file, standing in for a system-wide named mutex.
//
// Invariants: the lock file is never reached through a symbolic link; a lock
// name of "NUL" (any case) never locks; nothing is locked without a lock name;
// a lock directory refused to the calling identity is tried once more as the
// service (root), and the thread's identity is back as it was afterwards.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/file_lock.h"

namespace {

int open_lock_file(const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
}

void create_lock_directory(const std::string& name) {
    size_t slash = name.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string dir = name.substr(0, slash);
    if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
    int err = errno;
    if (err == EACCES) {
        // The log may run under a job owner's identity here; the directory
        // is the service's to make.
        {
            DebugPrivScope root(DEBUG_PRIV_ROOT);
            if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
            err = errno;
        }
        std::fprintf(stderr, "Can't create lock directory \"%s\", errno: %d (%s)\n", dir.c_str(), err,
                     std::strerror(err));
    } else {
        std::fprintf(stderr, "Can't create lock directory: \"%s\"errno: %d (%s)\n", dir.c_str(), err,
                     std::strerror(err));
    }
}

void ensure_lock_fd(DebugLogState& st) {
    if (st.lock_fd >= 0) {
        struct stat sb;
        if (::fstat(st.lock_fd, &sb) == 0 && sb.st_nlink == 0) {
            ::close(st.lock_fd);
            st.lock_fd = -1;
        }
    }
    if (st.lock_fd >= 0) return;
    st.lock_fd = open_lock_file(st.lock_name);
    if (st.lock_fd < 0 && errno == ENOENT) {
        create_lock_directory(st.lock_name);
        st.lock_fd = open_lock_file(st.lock_name);
    }
    if (st.lock_fd < 0) {
        std::string message = "Can't open \"" + st.lock_name + "\"\n";
        debug_log_fatal_exit(errno, message.c_str());
    }
}

int lock_primitive(DebugLogState& st, bool lock) {
    if (ascii_stricmp(st.lock_name.c_str(), "NUL") == 0) return 0;
    if (st.lock_via_mutex == 0) return lock_file_plain(st.lock_fd, lock ? WRITE_LOCK : UN_LOCK, true);
    int rc;
    do {
        rc = ::flock(st.lock_fd, lock ? LOCK_EX : LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

void take_debug_log_lock() {
    DebugLogState& st = debug_log_state();
    if (st.lock_via_mutex < 0) st.lock_via_mutex = 1;
    if (st.lock_name.empty()) return;
    if (ascii_stricmp(st.lock_name.c_str(), "NUL") == 0) return;
    ensure_lock_fd(st);
    int64_t start = clock_services().now();
    if (st.first_lock_time == 0) st.first_lock_time = start;
    if (lock_primitive(st, true) != 0) {
        char message[512];
        std::snprintf(message, sizeof message, "Can't get exclusive lock on \"%s\", LockFd: %d\n", st.lock_name.c_str(),
                      st.lock_fd);
        debug_log_fatal_exit(errno, message);
    }
    st.lock_held = true;
    int64_t waited = clock_services().now() - start;
    if (waited > 1) st.total_lock_wait += waited;
}

void release_debug_log_lock() {
    DebugLogState& st = debug_log_state();
    if (st.unlock_broken || !st.lock_held) return;
    st.lock_held = false;
    if (lock_primitive(st, false) != 0) {
        st.unlock_broken = true;
        char message[512];
        std::snprintf(message, sizeof message, "Can't release exclusive lock on \"%s\", LockFd=%d\n",
                      st.lock_name.c_str(), st.lock_fd);
        debug_log_fatal_exit(errno, message);
    }
}
