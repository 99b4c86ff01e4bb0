// The wake-up event (see the header).
#include "platform/wake_event.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/handle_waiter.h"

namespace platform {

WakeEvent::~WakeEvent() { close(); }

bool WakeEvent::open() {
    if (fd_ < 0) fd_ = event_create();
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
    return event_signal(fd_);
}

int WakeEvent::drain() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    errno = 0;
    if (event_reset(fd_)) return 1;
    // An empty event refuses the read with EAGAIN; anything else failed.
    return errno == 0 || errno == EAGAIN ? 0 : -1;
}

bool WakeEvent::pending() const {
    struct pollfd p = {fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace platform
