// Real process trees for the process-table tests: a child of the test and
// a grandchild of the child, each held until the test releases it (closes
// the write end of its pipe), so the test decides who exits when.
#ifndef TESTS_VARKEL_PROCAPI_PROCESS_TREE_H
#define TESTS_VARKEL_PROCAPI_PROCESS_TREE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "peers/pidfd.h"
#include "platform/process_control.h"
#include "platform/process_table.h"

namespace proctest {

inline double own_user_seconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
}

// In a new child: closes every descriptor from 3 up but the kept ones, so
// no child holds another's pipe open.
inline void close_others(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > from) syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, from, ~0U, 0);
}

inline void wait_for_eof(int fd) {
    char c;
    while (read(fd, &c, 1) != 0 && errno == EINTR) {
    }
}

inline bool read_all(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A child that waits until released; with `busy` it spins instead.
struct HeldChild {
    pid_t pid = -1;
    int release_fd = -1;

    static HeldChild start(bool busy = false) {
        HeldChild h;
        int hold[2];
        if (pipe2(hold, O_CLOEXEC) != 0) return h;
        h.pid = fork();
        if (h.pid == 0) {
            close_others({hold[0]});
            if (busy) {
                fcntl(hold[0], F_SETFL, O_NONBLOCK);
                char c;
                for (;;) {
                    for (volatile int i = 0; i < 1000000; i = i + 1) {
                    }
                    if (read(hold[0], &c, 1) == 0) _exit(0);
                }
            }
            wait_for_eof(hold[0]);
            _exit(0);
        }
        close(hold[0]);
        h.release_fd = hold[1];
        return h;
    }
    void release() {
        if (release_fd >= 0) close(release_fd);
        release_fd = -1;
    }
    // Released and reaped.
    void finish() {
        release();
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~HeldChild() {
        if (pid > 0) kill(pid, SIGKILL);
        finish();
    }
};

// The test's child and the child's child.  With `child_cpu` the child
// spends that much user time before it reports ready.
struct Tree {
    pid_t child = -1;
    pid_t grandchild = -1;
    int child_release = -1;
    int grandchild_release = -1;
    int grandchild_fd = -1;

    explicit Tree(double child_cpu = 0) {
        int c_hold[2], g_hold[2], report[2];
        if (pipe2(c_hold, O_CLOEXEC) != 0 || pipe2(g_hold, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return;
        child = fork();
        if (child == 0) {
            close_others({c_hold[0], g_hold[0], report[1]});
            pid_t g = fork();
            if (g == 0) {
                close_others({g_hold[0]});
                wait_for_eof(g_hold[0]);
                _exit(0);
            }
            close(g_hold[0]);
            // User time alone: a family's figures are whole seconds of user
            // and of system time, each rounded down, so 0.9 s of one and
            // 0.2 s of the other (a busy machine's share) would read as 0.
            while (own_user_seconds() < child_cpu) {
                for (volatile int i = 0; i < 2000000; i = i + 1) {
                }
            }
            (void)!write(report[1], &g, sizeof g);
            close(report[1]);
            wait_for_eof(c_hold[0]);
            _exit(0);
        }
        close(c_hold[0]);
        close(g_hold[0]);
        close(report[1]);
        if (!read_all(report[0], &grandchild, sizeof grandchild)) grandchild = -1;
        close(report[0]);
        // Held at its pipe, the grandchild is alive here.
        grandchild_fd = test_pidfd::open(grandchild);
        child_release = c_hold[1];
        grandchild_release = g_hold[1];
    }
    // The child exits and is reaped; the grandchild lives on, re-parented.
    void end_child() {
        if (child_release >= 0) close(child_release);
        child_release = -1;
        if (child > 0) waitpid(child, nullptr, 0);
        child = -1;
    }
    // The grandchild exits; it is no child of ours, so wait until it is gone.
    void end_grandchild() {
        if (grandchild_release >= 0) close(grandchild_release);
        grandchild_release = -1;
        grandchild_ends();
    }
    // Whether the grandchild ends within a minute (real time); asked of its
    // pidfd, since its pid is another's once its new parent reaps it.
    bool grandchild_ends() const { return test_pidfd::ended(grandchild_fd, 60000); }
    ~Tree() {
        test_pidfd::kill(grandchild_fd);
        if (grandchild_fd >= 0) close(grandchild_fd);
        if (grandchild_release >= 0) close(grandchild_release);
        if (child > 0) kill(child, SIGKILL);
        end_child();
    }
};

// A child of the test (the root) whose own child, a shell started with the
// given environment, started a grandchild and exited: the grandchild now
// hangs off another parent, and only its environment ties it to the root.
struct OrphanedGrandchild {
    pid_t root = -1;
    pid_t shell = -1;
    pid_t grandchild = -1;
    int root_release = -1;
    int grandchild_fd = -1;

    explicit OrphanedGrandchild(const std::vector<std::string>& environment) {
        // Everything the forked children use is made before the fork.
        std::vector<char*> envp;
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>("sleep 600 >/dev/null & echo $$ $!"), nullptr};
        int hold[2], report[2];
        if (pipe2(hold, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return;
        root = fork();
        if (root == 0) {
            close_others({hold[0], report[1]});
            const pid_t sh = fork();
            if (sh == 0) {
                dup2(report[1], 1);
                execve("/bin/sh", argv, envp.data());
                _exit(127);
            }
            close(report[1]);
            waitpid(sh, nullptr, 0);
            wait_for_eof(hold[0]);
            _exit(0);
        }
        close(hold[0]);
        close(report[1]);
        root_release = hold[1];
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos) {
            const ssize_t got = read(report[0], &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            line += c;
        }
        close(report[0]);
        int sh_pid = 0, sleep_pid = 0;
        if (std::sscanf(line.c_str(), "%d %d", &sh_pid, &sleep_pid) == 2) {
            shell = sh_pid;
            grandchild = sleep_pid;
            // Its sleep outlasts any test: it is alive here.
            grandchild_fd = test_pidfd::open(grandchild);
        }
    }
    // Whether the grandchild has been handed to another parent (the shell
    // has exited) and runs the sleep program; waits for both.  The shell
    // may exit before its forked child has become sleep, and an exec
    // part-way shows no environment.
    bool wait_orphaned() const {
        for (int i = 0; i < 30000 && grandchild > 0; ++i) {
            std::int32_t parent = 0;
            if (!platform::parent_process_id(grandchild, &parent)) return false;
            if (parent != shell && runs_sleep()) return true;
            usleep(1000);
        }
        return false;
    }
    // Whether the grandchild's exec of sleep is through: its name is the
    // program's and its environment is in place.
    bool runs_sleep() const {
        const std::string proc = "/proc/" + std::to_string(grandchild);
        std::ifstream comm(proc + "/comm");
        std::string name;
        std::ifstream environ(proc + "/environ");
        return std::getline(comm, name) && name == "sleep" && environ.peek() != std::ifstream::traits_type::eof();
    }
    ~OrphanedGrandchild() {
        test_pidfd::kill(grandchild_fd);
        if (grandchild_fd >= 0) close(grandchild_fd);
        if (root_release >= 0) close(root_release);
        if (root > 0) waitpid(root, nullptr, 0);
    }
};

}  // namespace proctest

#endif
