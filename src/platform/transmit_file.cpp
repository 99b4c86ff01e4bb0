// Whole-file transmission over sendfile(2) (see the header).
#include "platform/transmit_file.h"

#include <poll.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

namespace platform {

namespace {

// Most one sendfile call moves on Linux.
constexpr int64_t kMaxPerCall = 0x7ffff000;

bool wait_writable(int fd, int timeout_seconds) {
    pollfd p{fd, POLLOUT, 0};
    const int wait_ms =
        timeout_seconds > 0 ? (timeout_seconds > INT_MAX / 1000 ? INT_MAX : timeout_seconds * 1000) : -1;
    for (;;) {
        int ready = poll(&p, 1, wait_ms);
        if (ready > 0) return true;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool transmit_file(int socket_fd, int file_fd, int64_t count, int timeout_seconds, int64_t& sent) {
    sent = 0;
    // A peer that closed its end must fail the send, not end the process;
    // sendfile has no MSG_NOSIGNAL.
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool ok = true;
    while (sent < count) {
        ssize_t n = sendfile(socket_fd, file_fd, nullptr, static_cast<size_t>(std::min(count - sent, kMaxPerCall)));
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n == 0) {
            errno = ENODATA;
            ok = false;
            break;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(socket_fd, timeout_seconds)) continue;
        ok = false;
        break;
    }
    int saved = errno;
    // Drop a SIGPIPE this call raised, so it does not arrive once unblocked.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&previous, SIGPIPE)) {
        timespec none{0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return ok;
}

}  // namespace platform
