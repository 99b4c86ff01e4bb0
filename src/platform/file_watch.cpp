// inotify behind FileWatch; EINTR is retried with the time that is left.
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

// Keeps at most one non-blocking inotify descriptor in fd_: open fills it, wait polls it and close
// gives it back. open begins with close, so a failed open leaves no watch behind, not even the
// previous one.
FileWatch::~FileWatch() { close(); }

bool FileWatch::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') return false;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
    if (inotify_add_watch(fd, path, mask) < 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void FileWatch::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileWatch::WaitResult FileWatch::wait(int milliseconds) {
    if (fd_ < 0) return kNoWatch;
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a poll cut short by a signal goes on with the rest: of 100 ms
    // with 30 spent, 70 remain.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        struct pollfd p = {fd_, POLLIN, 0};
        int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kNoWatch;
        if (n == 0) return kTimedOut;
        alignas(struct inotify_event) char buffer[4096];
        // IN_NONBLOCK lets read fail with EAGAIN once the queue is empty, which ends the loop; a
        // blocking descriptor would hang here.
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
        return kChanged;
    }
}

}  // namespace platform
