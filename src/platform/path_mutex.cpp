// See path_mutex.h.
#include "platform/path_mutex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/clock_seam.h"

namespace {

// Between two tries of a waiting acquisition.
constexpr int kPollMs = 10;

}  // namespace

// Closing the descriptor also drops a lock still held, as flock ties it to the open file.
PathMutex::~PathMutex() {
    if (fd_ >= 0) ::close(fd_);
}

bool PathMutex::open() {
    if (fd_ >= 0) return true;
    int fd;
    do {
        // Without O_CREAT the path must already exist. O_NONBLOCK keeps a FIFO under that name
        // from blocking the open.
        fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    fd_ = fd;
    return true;
}

bool PathMutex::acquire(long wait_ms) {
    if (!open()) return false;
    // Nested acquisitions only count, and each needs its own `release`.
    if (holds_ > 0) {
        ++holds_;
        return true;
    }
    const ClockSeam& clock = clock_services();
    int64_t start = clock.now();
    long waited_ms = 0;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            holds_ = 1;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        // Both the slept time and the clock count, whichever says more.
        long elapsed_ms = static_cast<long>(clock.now() - start) * 1000;
        // A negative `wait_ms` waits without limit and 0 tries once. With 25, tries come after 0,
        // 10, 20 and 30 ms slept, and the last one times out, unless the clock ends the wait
        // sooner.
        if (wait_ms >= 0 && (waited_ms >= wait_ms || elapsed_ms >= wait_ms)) {
            errno = ETIMEDOUT;
            return false;
        }
        clock.sleep_ms(kPollMs);
        waited_ms += kPollMs;
    }
}

bool PathMutex::release() {
    if (holds_ == 0) return false;
    if (--holds_ > 0) return true;
    // Only the outermost release unlocks; the descriptor stays open for the next `acquire`.
    return ::flock(fd_, LOCK_UN) == 0;
}
