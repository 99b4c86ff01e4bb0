// The process spawner (see the header).  Between fork and exec the child
// runs only async-signal-safe calls: everything it needs (argument and
// environment arrays, the null device, the list of descriptors to keep) is
// made before the fork.
#include "platform/process_spawn.h"

#include <pthread.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "platform/child_process.h"

namespace platform {
namespace {

int pidfd_open_for(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

ssize_t read_retrying(int fd, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Lifts each descriptor off 0-2; false (with errno) when one cannot be.
bool lift_all_above_standard(std::initializer_list<int*> fds) {
    for (int* fd : fds) {
        if (!lift_above_standard_descriptors(fd)) return false;
    }
    return true;
}

void close_if_open(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor from `low` up that `keep` (sorted) does not hold.
void close_all_but(const std::vector<int>& keep) {
    unsigned next = 0;
    for (int fd : keep) {
        if (fd < 0) continue;
        if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range(next, UINT_MAX, 0);
}

// The child's report of a failure before exec.  A parent that counted the
// child as started (it was stopped) no longer reads: the write then fails
// with EPIPE and the exit status tells.
[[noreturn]] void child_fail(int error_fd) {
    int e = errno;
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(error_fd, &e, sizeof(e));
    (void)ignored;
    _exit(127);
}

// The child's side, from fork to exec.  It starts with every signal
// blocked; they are let in only once no daemon handler is left, so a signal
// sent meanwhile is kept and then acts as on the program.
[[noreturn]] void run_child(const SpawnRequest& r, int null_fd, int gate_read, int error_write,
                            const std::vector<int>& keep, int high_fd) {
    reset_inherited_signal_handlers();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (r.new_process_group && setpgid(0, 0) != 0) child_fail(error_write);
    if (r.nice_increment > 0) {
        errno = 0;
        if (nice(r.nice_increment) == -1 && errno != 0) child_fail(error_write);
    }
    // Lift the three sources above everything first, so that a source that
    // is itself 0, 1 or 2 is not overwritten before it is used.
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
        int source = r.std_fds[i] >= 0 ? r.std_fds[i] : null_fd;
        lifted[i] = fcntl(source, F_DUPFD, high_fd);
        if (lifted[i] < 0) child_fail(error_write);
    }
    for (int i = 0; i < 3; ++i) {
        if (dup2(lifted[i], i) < 0) child_fail(error_write);
    }
    for (int fd : r.inherit_fds) {
        if (fcntl(fd, F_SETFD, 0) < 0) child_fail(error_write);
    }
    close_all_but(keep);
    if (r.working_directory && *r.working_directory && chdir(r.working_directory) != 0) child_fail(error_write);
    if (gate_read >= 0) {
        char go = 0;
        if (read_retrying(gate_read, &go, 1) != 1) _exit(127);
        close(gate_read);
    }
    static const char* const kNoEnvironment[] = {nullptr};
    execve(r.path, const_cast<char* const*>(r.argv), const_cast<char* const*>(r.envp ? r.envp : kNoEnvironment));
    child_fail(error_write);
}

// 0 when exec happened (the error pipe closed empty), else the child's errno.
int exec_error(int error_fd) {
    int e = 0;
    ssize_t n = read_retrying(error_fd, &e, sizeof(e));
    return n == static_cast<ssize_t>(sizeof(e)) ? (e ? e : ENOEXEC) : 0;
}

bool is_stopped(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// How often a child that has not reached exec yet is checked for a stop,
// and how long it may take to reach exec before it counts as started.
constexpr int kStopCheckMs = 10;
constexpr auto kExecBound = std::chrono::seconds(30);

}  // namespace

int await_exec_result(int error_fd, pid_t pid, int pidfd) {
    const auto give_up = std::chrono::steady_clock::now() + kExecBound;
    for (;;) {
        struct pollfd watch[2] = {{error_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int ready = poll(watch, pidfd >= 0 ? 2 : 1, kStopCheckMs);
        if (ready > 0) return exec_error(error_fd);
        if (ready < 0 && errno != EINTR) return 0;
        if (is_stopped(pid) || std::chrono::steady_clock::now() >= give_up) return 0;
    }
}

bool spawn_process(const SpawnRequest& request, SpawnedProcess* out) {
    if (!request.path || !request.argv || !out) {
        errno = EINVAL;
        return false;
    }
    int gate[2] = {-1, -1};
    int errors[2] = {-1, -1};
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || !lift_above_standard_descriptors(&null_fd)) return false;
    if (pipe2(errors, O_CLOEXEC) != 0 || (request.hold_at_gate && pipe2(gate, O_CLOEXEC) != 0) ||
        !lift_all_above_standard({&errors[0], &errors[1], &gate[0], &gate[1]})) {
        int e = errno;
        for (int fd : {errors[0], errors[1], gate[0], gate[1], null_fd})
            if (fd >= 0) close(fd);
        errno = e;
        return false;
    }
    std::vector<int> keep = {0, 1, 2, gate[0], errors[1]};
    keep.insert(keep.end(), request.inherit_fds.begin(), request.inherit_fds.end());
    std::sort(keep.begin(), keep.end());
    int high_fd = std::max({keep.back(), null_fd, request.std_fds[0], request.std_fds[1], request.std_fds[2]}) + 1;

    // No signal reaches the child before its handlers are reset.
    sigset_t all, previous_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_mask);
    pid_t pid = fork();
    if (pid == 0) run_child(request, null_fd, gate[0], errors[1], keep, high_fd);
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    close(null_fd);
    close_if_open(gate[0]);
    close_if_open(errors[1]);
    if (pid < 0) {
        close_if_open(gate[1]);
        close_if_open(errors[0]);
        errno = fork_errno;
        return false;
    }
    // Both sides set the group, so it is in place whichever runs first.
    if (request.new_process_group) setpgid(pid, pid);
    SpawnedProcess child;
    child.pid = pid;
    child.pidfd = pidfd_open_for(pid);
    child.gate_fd = gate[1];
    child.error_fd = errors[0];
    if (child.pidfd < 0) {
        int e = errno;
        abandon_child(&child);
        errno = e;
        return false;
    }
    if (!request.hold_at_gate) {
        int e = await_exec_result(child.error_fd, child.pid, child.pidfd);
        close_if_open(child.error_fd);
        if (e) {
            abandon_child(&child);
            errno = e;
            return false;
        }
    }
    *out = child;
    return true;
}

bool release_start_gate(SpawnedProcess* child) {
    if (!child || child->gate_fd < 0) {
        errno = EINVAL;
        return false;
    }
    // A child that has ended at its gate (killed while held) has closed
    // it: the write finds no reader, which is EPIPE here, never a SIGPIPE.
    const char go = 1;
    const ssize_t n = write_to_child(child->gate_fd, &go, 1);
    const int write_errno = errno;
    close_if_open(child->gate_fd);
    int e = n == 1 ? await_exec_result(child->error_fd, child->pid, child->pidfd)
                   : (write_errno == EPIPE ? ESRCH : write_errno);
    close_if_open(child->error_fd);
    if (e) {
        errno = e;
        return false;
    }
    return true;
}

void abandon_child(SpawnedProcess* child) {
    if (!child) return;
    close_if_open(child->gate_fd);
    close_if_open(child->error_fd);
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        reap(child->pid);
    }
    close_if_open(child->pidfd);
    child->pid = -1;
}

bool is_startable_program(const char* path, std::string* why) {
    auto refuse = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (!path || !*path) return refuse("no program name");
    struct stat st;
    if (stat(path, &st) != 0) return refuse(strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (access(path, X_OK) != 0) return refuse(strerror(errno));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(strerror(errno));
    unsigned char head[4] = {0, 0, 0, 0};
    ssize_t n = read_retrying(fd, head, sizeof(head));
    close(fd);
    if (n >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
    if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
    return refuse("neither an ELF image nor a script with \"#!\"");
}

uint64_t affinity_mask_from_list(const int* list) {
    uint64_t mask = 0;
    if (!list) return 0;
    for (int i = 1; i < list[0]; ++i) mask |= uint64_t{1} << (static_cast<unsigned>(list[i]) % 64);
    return mask;
}

bool set_process_affinity(pid_t pid, uint64_t mask) {
    if (mask == 0) {
        errno = EINVAL;
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu)
        if (mask & (uint64_t{1} << cpu)) CPU_SET(cpu, &set);
    return sched_setaffinity(pid, sizeof(set), &set) == 0;
}

}  // namespace platform
