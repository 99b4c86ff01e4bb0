// The wake-up event on an eventfd (see the header).
#include "platform/wake_event.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

WakeEvent::~WakeEvent() { close(); }

bool WakeEvent::open() {
    if (fd_ >= 0) return true;
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_ >= 0;
}

void WakeEvent::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

bool WakeEvent::wake() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const uint64_t one = 1;
    ssize_t wrote;
    do {
        wrote = write(fd_, &one, sizeof one);
    } while (wrote < 0 && errno == EINTR);
    return wrote == static_cast<ssize_t>(sizeof one);
}

int64_t WakeEvent::drain() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    uint64_t count = 0;
    ssize_t got;
    do {
        got = read(fd_, &count, sizeof count);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof count)) return static_cast<int64_t>(count);
    if (got < 0 && errno == EAGAIN) return 0;
    if (got >= 0) errno = EIO;
    return -1;
}

bool WakeEvent::pending() const {
    struct pollfd p = {fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace platform
