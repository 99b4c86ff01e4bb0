// The Linux form of the framework's pipe ends (see pipe_end.h).  Writes go
// through the platform's child-write, so a reader that has gone gives EPIPE
// and never a SIGPIPE for the daemon.
#include "varkel_daemon_core.v6/internal/pipe_end.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/child_process.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// The events a poll of up to `ms` finds on fd; 0 when none.
short poll_for(int fd, short events, int ms) {
    // The result is the whole revents, which also carries POLLHUP and POLLERR although no caller
    // asks for them, so a closed pipe counts as ready too.
    struct pollfd p = {fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 ? p.revents : 0;
}

constexpr int kDefaultWaitSeconds = 300;

}  // namespace

// The wait limit stays within int: 2000000 s gives 2000000000 ms, below 2147483647. A buffer size
// of zero or less becomes 4096.
PipeEnd::PipeEnd(int fd, bool overlapped, bool nonblocking, int buffer_size)
    : fd_(fd),
      overlapped_(overlapped),
      nonblocking_(nonblocking),
      buffer_size_(buffer_size > 0 ? buffer_size : 4096),
      wait_limit_ms_(1000 * param_get_int("PIPE_WAIT_TIMEOUT", kDefaultWaitSeconds, 1, 2000000)) {}

// Pending bytes are simply freed here, so the owner of a write end calls finish_write first if
// they still matter.
PipeEnd::~PipeEnd() {
    VARKEL_ASSERT_AS(!registered_, "!m_registered");
    if (fd_ >= 0) close(fd_);
}

bool PipeEnd::registered() {
    std::lock_guard<std::mutex> hold(watch_mutex_);
    return registered_;
}

// The watched event stays set: registering alone leaves the end with the main thread until
// hand_to_watcher resets it.
void PipeEnd::mark_registered() {
    std::lock_guard<std::mutex> hold(watch_mutex_);
    VARKEL_ASSERT_AS(overlapped_ && !registered_, "m_overlapped && !m_registered");
    registered_ = true;
}

void PipeEnd::mark_unregistered() {
    {
        std::lock_guard<std::mutex> hold(watch_mutex_);
        // Both flags change under one lock, so a thread woken in await_release never sees the end
        // handed back but still registered.
        VARKEL_ASSERT_AS(registered_, "m_registered && m_watched_event");
        registered_ = false;
        watched_ = true;
    }
    watch_changed_.notify_all();
}

void PipeEnd::hand_to_watcher() {
    std::lock_guard<std::mutex> hold(watch_mutex_);
    VARKEL_ASSERT_AS(registered_, "m_registered && m_watched_event");
    watched_ = false;
}

// Works for either way of giving the end back: after hand_back or collect_result the registration
// is still there and is cleared here; after mark_unregistered it is already gone. When the bound
// passes the end stays registered, so it must not be destroyed yet.
bool PipeEnd::await_release() {
    if (!wait_watched(wait_limit_ms_)) {
        dprintf(D_ALWAYS, "await_release: pipe end (fd %d) not handed back within %d s\n", fd_, wait_limit_ms_ / 1000);
        return false;
    }
    std::lock_guard<std::mutex> hold(watch_mutex_);
    registered_ = false;
    return true;
}

bool PipeEnd::wait_watched(int ms) {
    std::unique_lock<std::mutex> hold(watch_mutex_);
    // The predicate is tested before any sleep, so an event already set returns at once, a
    // spurious wakeup goes back to waiting, and 0 ms only reports the present state.
    return watch_changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return watched_; });
}

void PipeEnd::signal_watched() {
    {
        std::lock_guard<std::mutex> hold(watch_mutex_);
        watched_ = true;
    }
    watch_changed_.notify_all();
}

// ---------------------------------------------------------------- read end

// Nothing is ever read ahead, so the descriptor holds no half-done
// operation: a read needs no hand-over from the watcher, and the
// framework can drain a watched output pipe when its child exits.
int ReadPipeEnd::read(void* buffer, int length) {
    errno = EINVAL;
    // A request for 10000 bytes on a 4096-byte end gets at most 4096; the rest stays in the pipe
    // for the next call.
    if (length > buffer_size_) length = buffer_size_;
    ssize_t n;
    do {
        n = ::read(fd_, buffer, static_cast<size_t>(length));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

short ReadPipeEnd::arm_wait() { return POLLIN; }

// Takes no bytes out of the pipe; it only returns the right to use the end, and the handler reads
// later.
bool ReadPipeEnd::collect_result() {
    signal_watched();
    return true;
}

bool ReadPipeEnd::result_ready() { return poll_for(fd_, POLLIN, 0) != 0; }

// ---------------------------------------------------------------- write end

bool WritePipeEnd::flush_locked() {
    // A partial write only advances pending_done_, so when the pipe is full the next call resumes
    // at the first unsent byte.
    while (pending_done_ < pending_size_) {
        ssize_t n = platform::write_to_child(fd_, pending_.get() + pending_done_, pending_size_ - pending_done_);
        if (n > 0) {
            pending_done_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // A write of zero bytes counts as EIO; retrying it could loop forever with the mutex held.
        error_ = n < 0 ? errno : EIO;
        dprintf(D_ALWAYS, "GetOverlappedResult error: %d\n", error_);
        break;
    }
    // Reached after success and after failure alike: true means nothing is pending, not that the
    // bytes arrived. Only error_ tells the two apart.
    pending_.reset();
    pending_size_ = 0;
    pending_done_ = 0;
    return true;
}

bool WritePipeEnd::finish_pending_write(bool nonblocking) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms_);
    for (;;) {
        {
            // The mutex is held for each attempt but not during the poll below, so other threads
            // can look at the pending state meanwhile.
            std::lock_guard<std::mutex> hold(mutex_);
            if (flush_locked()) return true;
        }
        if (nonblocking) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            dprintf(D_ALWAYS, "finish_pending_write: the reader took no bytes for %d s (fd %d)\n",
                    wait_limit_ms_ / 1000, fd_);
            return false;
        }
        // The poll's result is not needed: the next flush finds out whether there is room, an
        // error or neither.
        poll_for(fd_, POLLOUT, static_cast<int>(left.count()));
    }
}

void WritePipeEnd::finish_write() {
    if (finish_pending_write(false)) return;
    std::lock_guard<std::mutex> hold(mutex_);
    dprintf(D_ALWAYS, "finish_write: dropping %zu unwritten bytes (fd %d)\n", pending_size_ - pending_done_, fd_);
    pending_.reset();
    pending_size_ = 0;
    pending_done_ = 0;
    // The stream now has a gap, so the kept error makes every later write on an overlapped end
    // fail.
    error_ = ETIMEDOUT;
}

bool WritePipeEnd::has_pending() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pending_done_ < pending_size_;
}

int WritePipeEnd::pending_error() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_;
}

int WritePipeEnd::write(const void* data, int length) {
    std::unique_ptr<char[]> none;
    return write_into_pipe(static_cast<const char*>(data), length, none);
}

int WritePipeEnd::write_adopting(std::unique_ptr<char[]>& data, int length) {
    return write_into_pipe(data.get(), length, data);
}

// Writes what the pipe takes now; an overlapped end keeps the remainder,
// adopting `owner` (which holds `bytes`) when given, else a copy.
int WritePipeEnd::write_into_pipe(const char* bytes, int length, std::unique_ptr<char[]>& owner) {
    errno = EINVAL;
    if (length < 0) return -1;
    if (!overlapped_) {
        int done = 0;
        while (done < length) {
            ssize_t n = platform::write_to_child(fd_, bytes + done, static_cast<size_t>(length - done));
            if (n < 0) {
                // Logging may change errno, so it is saved and restored for the caller.
                int saved = errno;
                dprintf(D_ALWAYS, "WriteFile error: %d\n", saved);
                errno = saved;
                return -1;
            }
            done += static_cast<int>(n);
        }
        return length;
    }
    // The watcher may be finishing the pending write: wait until it has
    // handed the end back.
    if (!wait_watched(nonblocking_ ? 0 : wait_limit_ms_)) {
        if (!nonblocking_)
            dprintf(D_ALWAYS, "WritePipeEnd::write: the watcher kept the end for %d s\n", wait_limit_ms_ / 1000);
        errno = EAGAIN;
        return -1;
    }
    // Older bytes must leave before new ones, or the reader would get them out of order.
    if (!finish_pending_write(nonblocking_)) {
        errno = EAGAIN;
        return -1;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // finish_pending_write also answers true when it dropped the bytes on an error, so that case
    // is caught here.
    if (error_ != 0) {
        // A background write failed: the pipe stays failed.
        errno = error_;
        return -1;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(length)) {
        ssize_t n = platform::write_to_child(fd_, bytes + done, static_cast<size_t>(length) - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        int saved = n < 0 ? errno : EIO;
        dprintf(D_ALWAYS, "WriteFile error: %d\n", saved);
        errno = saved;
        return -1;
    }
    // Example: of 10000 bytes the pipe takes 4096, leaving 5904. An adopted buffer is kept whole
    // with size 10000 and done 4096; a copy holds just the 5904 with done 0. With no remainder the
    // owner is not moved from.
    const size_t remainder = static_cast<size_t>(length) - done;
    if (remainder > 0 && owner) {
        pending_ = std::move(owner);
        pending_size_ = static_cast<size_t>(length);
        pending_done_ = done;
    } else if (remainder > 0) {
        pending_.reset(new char[remainder]);
        memcpy(pending_.get(), bytes + done, remainder);
        pending_size_ = remainder;
        pending_done_ = 0;
    }
    return length;
}

short WritePipeEnd::arm_wait() { return POLLOUT; }

// False keeps the end with the watcher, which has to poll again for room. A failed flush still
// hands the end back, so the main thread can learn of the error.
bool WritePipeEnd::collect_result() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!flush_locked()) return false;
    }
    // Signalled after mutex_ is released, which keeps mutex_ the innermost lock.
    signal_watched();
    return true;
}

// Pushes pending bytes itself before looking for room, so the handler is not called while an
// earlier write is unfinished.
bool WritePipeEnd::result_ready() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!flush_locked()) return false;
    }
    return poll_for(fd_, POLLOUT, 0) != 0;
}
