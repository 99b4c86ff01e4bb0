// The pipe start and the wait; see child_process.h.
#include "platform/child_process.h"

#include "platform/popen_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

bool spawn_with_pipe(const char* const* argv, PipeDirection direction, pid_t* pid, int* our_fd) {
    PopenSpawn request;
    request.argv = argv;
    request.direction = direction;
    return spawn_popen_child(request, pid, our_fd);
}

int wait_for_child(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

ssize_t write_to_child(int fd, const void* data, size_t size) {
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    // A SIGPIPE already waiting belongs to someone else: leave it be.
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    // The kernel raises SIGPIPE whenever it finds the reader gone, also when
    // part of the data went through first and the write answers that count:
    // look at what is pending now, not at what the write answered.
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec now = {0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return n;
}

void reset_inherited_signal_handlers() {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction current;
        if (::sigaction(signo, nullptr, &current) != 0) continue;
        const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (handled || signo == SIGPIPE) ::sigaction(signo, &dfl, nullptr);
    }
}

bool lift_above_standard_descriptors(int* fd) {
    if (*fd < 0 || *fd > STDERR_FILENO) return true;
    const int lifted = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    ::close(*fd);
    *fd = lifted;
    errno = saved;
    return lifted >= 0;
}

}  // namespace platform
