// posix_spawn with a pipe; see child_process.h.
#include "platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

bool spawn_with_pipe(const char* const* argv, PipeDirection direction, pid_t* pid, int* our_fd) {
  if (argv == nullptr || argv[0] == nullptr || pid == nullptr || our_fd == nullptr) {
    errno = EINVAL;
    return false;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool to_child = direction == PipeDirection::kToChild;
  const int child_end = to_child ? fds[0] : fds[1];
  const int ours = to_child ? fds[1] : fds[0];
  const int target = to_child ? STDIN_FILENO : STDOUT_FILENO;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto the target clears close-on-exec there; both pipe ends are
  // close-on-exec, so nothing else leaks into the child.
  posix_spawn_file_actions_adddup2(&actions, child_end, target);
  pid_t child = -1;
  int rc = ::posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (rc != 0) {
    ::close(ours);
    errno = rc;
    return false;
  }
  *pid = child;
  *our_fd = ours;
  return true;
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

}  // namespace platform
