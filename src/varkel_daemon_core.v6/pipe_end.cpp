// The Linux form of the framework's pipe ends (see pipe_end.h).  Writes go
// through the platform's child-write, so a reader that has gone gives EPIPE
// and never a SIGPIPE for the daemon.
#include "varkel_daemon_core.v6/pipe_end.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_process.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// The events a zero-time poll finds on fd; 0 when none.
short poll_now(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 ? p.revents : 0;
}

}  // namespace

PipeEnd::PipeEnd(int fd, bool overlapped, bool nonblocking, int buffer_size)
    : fd_(fd), overlapped_(overlapped), nonblocking_(nonblocking), buffer_size_(buffer_size > 0 ? buffer_size : 4096) {}

PipeEnd::~PipeEnd() {
    VARKEL_ASSERT_AS(!registered_, "!m_registered");
    if (fd_ >= 0) close(fd_);
}

void PipeEnd::set_registered() {
    VARKEL_ASSERT_AS(overlapped_ && !registered_, "m_overlapped && !m_registered");
    registered_ = true;
}

void PipeEnd::stop_watch() {
    VARKEL_ASSERT_AS(registered_, "m_registered && m_watched_event");
    registered_ = false;
}

// ---------------------------------------------------------------- read end

int ReadPipeEnd::read(void* buffer, int length) {
    if (length > buffer_size_) length = buffer_size_;
    ssize_t n;
    do {
        n = ::read(fd_, buffer, static_cast<size_t>(length));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

short ReadPipeEnd::poll_events() const { return POLLIN; }

bool ReadPipeEnd::io_ready() { return poll_now(fd_, POLLIN) != 0; }

// ---------------------------------------------------------------- write end

bool WritePipeEnd::flush_locked() {
    while (pending_done_ < pending_size_) {
        ssize_t n = platform::write_to_child(fd_, pending_.get() + pending_done_, pending_size_ - pending_done_);
        if (n > 0) {
            pending_done_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        error_ = n < 0 ? errno : EIO;
        dprintf(D_ALWAYS, "GetOverlappedResult error: %d\n", error_);
        break;
    }
    pending_.reset();
    pending_size_ = 0;
    pending_done_ = 0;
    return true;
}

bool WritePipeEnd::complete_write(bool blocking) {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (flush_locked()) return true;
        }
        if (!blocking) return false;
        struct pollfd p = {fd_, POLLOUT, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

void WritePipeEnd::finish_write() {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    complete_write(true);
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
    if (!overlapped_) {
        int done = 0;
        while (done < length) {
            ssize_t n = platform::write_to_child(fd_, bytes + done, static_cast<size_t>(length - done));
            if (n < 0) {
                int saved = errno;
                dprintf(D_ALWAYS, "WriteFile error: %d\n", saved);
                errno = saved;
                return -1;
            }
            done += static_cast<int>(n);
        }
        return length;
    }
    std::unique_lock<std::mutex> hold(mutex_);
    if (!flush_locked()) {
        if (nonblocking_) {
            errno = EAGAIN;
            return -1;
        }
        hold.unlock();
        complete_write(true);
        hold.lock();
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

short WritePipeEnd::poll_events() const { return POLLOUT; }

bool WritePipeEnd::io_ready() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!flush_locked()) return false;
    }
    return poll_now(fd_, POLLOUT) != 0;
}
