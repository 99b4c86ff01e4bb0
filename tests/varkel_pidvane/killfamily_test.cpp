// KillFamily on real process trees (members through exits and
// re-parenting, CPU and image accounting, signals that reach the right
// processes) and the signalling order in test-only mode.
#include "varkel_pidvane/internal/killfamily.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/process_control.h"
#include "varkel_procapi/procapi.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_procapi/process_tree.h"
#include "varkel_utils/log/log_capture.h"

namespace {

class KillFamilyTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_FULLDEBUG D_PROCFAMILY"; }
    void TearDown() override {
        ProcAPI::release_all();
        LoggedTest::TearDown();
    }
    static bool has(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }
    static FamilyMember member(pid_t pid, pid_t ppid, int64_t birthday = 0) {
        FamilyMember m;
        m.pid = pid;
        m.ppid = ppid;
        m.birthday = birthday;
        return m;
    }
    static int64_t stamp_of(pid_t pid) {
        ProcessRecord r;
        ProcessRecord* p = &r;
        int status = 0;
        return ProcAPI::getProcInfo(pid, p, status) == 0 ? r.birthday : -1;
    }
};

TEST_F(KillFamilyTest, ExitedChildKeepsItsCpuAndTheGrandchildStays) {
    proctest::Tree tree(1.1);  // the child spends over a second of CPU
    ASSERT_GT(tree.grandchild, 0);
    KillFamily family(tree.child, PRIV_USER);
    EXPECT_TRUE(logged("Created new KillFamily w/ pid " + std::to_string(tree.child) + " as parent"));
    long sys1 = 0, user1 = 0;
    family.cpu_usage(sys1, user1);
    EXPECT_EQ(family.currentfamily(), (std::vector<pid_t>{tree.child, tree.grandchild}));
    EXPECT_GE(user1 + sys1, 1);
    unsigned long image1 = 0;
    family.largest_image(image1);
    EXPECT_GT(image1, 0u);
    EXPECT_TRUE(logged("KillFamily: parent: " + std::to_string(tree.child) + " family: " + std::to_string(tree.child) +
                       " " + std::to_string(tree.grandchild)));

    // The child ends; the grandchild is re-parented away from the root.
    tree.end_child();
    long sys2 = 0, user2 = 0;
    family.cpu_usage(sys2, user2);
    EXPECT_EQ(family.currentfamily(), (std::vector<pid_t>{tree.grandchild}));
    EXPECT_GE(user2 + sys2, user1 + sys1);
    unsigned long image2 = 0;
    family.largest_image(image2);
    EXPECT_GE(image2, image1);

    // Signals still reach the re-parented grandchild.
    family.hardkill();
    EXPECT_TRUE(logged("Entering KillFamily::hardkill"));
    EXPECT_TRUE(tree.grandchild_ends());
    long sys3 = 0, user3 = 0;
    family.cpu_usage(sys3, user3);
    EXPECT_GE(user3 + sys3, user2 + sys2);
    EXPECT_EQ(family.size(), 0);
    EXPECT_TRUE(family.currentfamily().empty());
    EXPECT_TRUE(logged("KillFamily::currentfamily: WARNING: family_size is non-positive (0)"));
}

TEST_F(KillFamilyTest, TestOnlyModePrintsTheOrder) {
    KillFamily family(100, PRIV_ROOT, 1);
    // Two groups: 100's tree, then 400's (re-parented to pid 1).
    family.set_members_for_testing(
        {member(100, 50), member(200, 100), member(300, 200), member(400, 1), member(500, 400)});
    auto run = [&](auto step) {
        testing::internal::CaptureStdout();
        step();
        return testing::internal::GetCapturedStdout();
    };
    auto line = [](int pid, int sig) {
        return "KillFamily::safe_kill: about to kill pid " + std::to_string(pid) + " with sig " + std::to_string(sig) +
               "\n";
    };
    EXPECT_EQ(run([&] { family.signal_family(19, KillFamily::Order::kParentsFirst); }),
              line(100, 19) + line(200, 19) + line(300, 19) + line(400, 19) + line(500, 19));
    EXPECT_EQ(run([&] { family.resume(); }),
              line(300, 18) + line(200, 18) + line(100, 18) + line(500, 18) + line(400, 18));
    EXPECT_TRUE(logged("Entering KillFamily::resume"));

    family.set_members_for_testing({member(100, 50), member(1, 0), member(0, 0)});
    EXPECT_EQ(run([&] { family.signal_family(9, KillFamily::Order::kParentsFirst); }),
              line(100, 9) + "KillFamily::safe_kill: attempt to kill pid 1!\n" +
                  "KillFamily::safe_kill: attempt to kill pid 0!\n");
    // Nothing is signalled for a family whose root is pid 1.
    KillFamily init_family(1, PRIV_ROOT, 1);
    init_family.set_members_for_testing({member(100, 1)});
    EXPECT_EQ(run([&] { init_family.signal_family(9, KillFamily::Order::kChildrenFirst); }),
              "KillFamily::safe_kill: attempt to kill pid 100!\n");
}

TEST_F(KillFamilyTest, SignalsReachOnlyTheProcessTheSnapshotSaw) {
    proctest::HeldChild child = proctest::HeldChild::start();
    ASSERT_GT(child.pid, 0);
    const int64_t stamp = stamp_of(child.pid);
    ASSERT_GT(stamp, 0);
    KillFamily family(child.pid, PRIV_ROOT);
    // The same pid with another creation stamp is another process (its pid
    // reused since the snapshot): it receives nothing.
    family.set_members_for_testing({member(child.pid, getpid(), stamp + 1)});
    family.signal_family(PROC_FAMILY_SIGKILL, KillFamily::Order::kChildrenFirst);
    usleep(20000);
    EXPECT_TRUE(platform::process_is_alive(child.pid));
    EXPECT_TRUE(logged("KillFamily::safe_kill: pid " + std::to_string(child.pid) +
                       " is another process now; it is not signalled"));
    family.set_members_for_testing({member(child.pid, getpid(), stamp)});
    family.signal_family(PROC_FAMILY_SIGKILL, KillFamily::Order::kChildrenFirst);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(KillFamilyTest, SuspendResumeAndSoftkillOnARealChild) {
    proctest::HeldChild child = proctest::HeldChild::start();
    KillFamily family(child.pid, PRIV_ROOT);
    family.suspend();
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WSTOPPED), 0);
    EXPECT_EQ(info.si_code, CLD_STOPPED);
    family.resume();
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WCONTINUED), 0);
    EXPECT_EQ(info.si_code, CLD_CONTINUED);
    family.softkill(PROC_FAMILY_SIGTERM);
    EXPECT_TRUE(logged("Entering KillFamily::softkill sig=15"));
    const std::string pid = std::to_string(child.pid);
    const std::string log = log_text();
    const size_t cont = log.find("about to kill pid " + pid + " with sig 18");
    const size_t term = log.find("about to kill pid " + pid + " with sig 15");
    ASSERT_NE(cont, std::string::npos);
    ASSERT_NE(term, std::string::npos);
    EXPECT_LT(cont, term);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Runs `body` as the first process of a fresh pid and mount namespace and
// answers its exit code: 99 when no namespace could be made, 98 when the
// body did not exit.
int run_in_pid_namespace(const std::function<int()>& body) {
    pid_t helper = fork();
    if (helper < 0) return 98;
    if (helper == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(99);
        pid_t init = fork();
        if (init == 0) _exit(body());
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
    }
    int status = 0;
    if (waitpid(helper, &status, 0) != helper || !WIFEXITED(status)) return 98;
    return WEXITSTATUS(status);
}

// In a namespace's first process: its own /proc, mounted privately.  0, or
// the step (10, 11) that failed.
int mount_own_proc() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) return 11;
    return 0;
}

// A child that waits for a signal.
pid_t fork_paused() {
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

// Inside a fresh pid namespace (as root): a member ends, a new process is
// forced onto its pid through ns_last_pid, and resume must not reach it.
// Exit codes of the namespace's first process: 0 passed, 10+ the step that
// failed.
int reused_pid_receives_nothing() {
    if (const int failed = mount_own_proc()) return failed;
    pid_t first = fork_paused();
    KillFamily family(first, PRIV_ROOT);
    family.takesnapshot();
    if (family.size() != 1) return 12;
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    usleep(50 * 1000);  // a later clock tick, so the creation stamps differ
    FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last) return 13;
    fprintf(last, "%d", static_cast<int>(first) - 1);
    fclose(last);
    pid_t second = fork();
    if (second == 0) {
        raise(SIGSTOP);
        _exit(0);
    }
    if (second != first) return 14;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(second), &info, WSTOPPED) != 0) return 15;
    family.resume();
    usleep(20 * 1000);
    info = siginfo_t{};
    if (waitid(P_PID, static_cast<id_t>(second), &info, WCONTINUED | WNOHANG) != 0) return 16;
    const int result = info.si_pid == 0 ? 0 : 17;
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    return result;
}

TEST(KillFamilyNamespace, AReusedPidReceivesNothingOnResume) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const int code = run_in_pid_namespace(reused_pid_receives_nothing);
    if (code == 99 || code == 10 || code == 11 || code == 13) {
        GTEST_SKIP() << "no pid namespace here (step " << code << ")";
    }
    EXPECT_EQ(code, 0);
}

// Inside a fresh pid namespace (as root): the root of a family ends and is
// reaped before the family is acted on, an unrelated process with a child
// of its own is forced onto the root's pid, and the operation runs.  Neither
// may join the family or be signalled.  Exit codes of the namespace's first
// process: 0 passed, 10+ the step that failed.
enum class FamilyOperation { kHardkill, kSoftkill, kSuspend, kUsage };

int64_t creation_stamp(pid_t pid) {
    ProcessRecord r;
    ProcessRecord* p = &r;
    int status = 0;
    return ProcAPI::getProcInfo(pid, p, status) == 0 ? r.birthday : -1;
}

// The signal that ended a child, after we send SIGKILL ourselves: a fatal
// signal sent earlier has already decided how the process ends.
int ending_signal(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return -1;
    return WTERMSIG(status);
}

// A process on `pid` (forced through ns_last_pid) with a child of its own,
// born in a later clock tick than `old_stamp`; its child's pid through
// *grandchild.  -1 when no process lands on the pid.
pid_t impostor_on(pid_t pid, int64_t old_stamp, pid_t* grandchild) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!last) return -1;
        fprintf(last, "%d", static_cast<int>(pid) - 1);
        fclose(last);
        int report[2];
        if (pipe(report) != 0) return -1;
        pid_t impostor = fork();
        if (impostor == 0) {
            close(report[0]);
            pid_t child = fork();
            if (child == 0) {
                pause();
                _exit(0);
            }
            ssize_t ignored = write(report[1], &child, sizeof child);
            (void)ignored;
            pause();
            _exit(0);
        }
        close(report[1]);
        const bool reported = proctest::read_all(report[0], grandchild, sizeof *grandchild);
        close(report[0]);
        if (impostor != pid || !reported) return -1;
        if (creation_stamp(impostor) != old_stamp) return impostor;
        // Born in the same tick as the old root: not told apart by any
        // stamp.  Try again.
        kill(*grandchild, SIGKILL);
        ending_signal(impostor);
    }
    return -1;
}

int reused_root_is_left_alone(FamilyOperation operation) {
    if (const int failed = mount_own_proc()) return failed;
    pid_t root = fork_paused();
    KillFamily family(root, PRIV_ROOT);
    family.takesnapshot();
    if (family.size() != 1) return 12;
    const int64_t root_stamp = creation_stamp(root);
    kill(root, SIGKILL);
    waitpid(root, nullptr, 0);
    pid_t grandchild = 0;
    const pid_t impostor = impostor_on(root, root_stamp, &grandchild);
    if (impostor < 0) return 13;
    long sys = 0, user = 0;
    switch (operation) {
        case FamilyOperation::kHardkill: family.hardkill(); break;
        case FamilyOperation::kSoftkill: family.softkill(PROC_FAMILY_SIGTERM); break;
        case FamilyOperation::kSuspend: family.suspend(); break;
        case FamilyOperation::kUsage: family.cpu_usage(sys, user); break;
    }
    int result = 0;
    for (const FamilyMember& m : family.members()) {
        if (m.pid == impostor || m.pid == grandchild) result = 14;
    }
    kill(grandchild, SIGKILL);
    if (ending_signal(impostor) != SIGKILL && result == 0) result = 15;
    return result;
}

TEST(KillFamilyNamespace, AProcessOnAReusedRootPidIsNeitherAdoptedNorSignalled) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const struct {
        FamilyOperation operation;
        const char* name;
    } cases[] = {{FamilyOperation::kHardkill, "hardkill"},
                 {FamilyOperation::kSoftkill, "softkill"},
                 {FamilyOperation::kSuspend, "suspend"},
                 {FamilyOperation::kUsage, "cpu_usage"}};
    for (const auto& c : cases) {
        const int code = run_in_pid_namespace([&] { return reused_root_is_left_alone(c.operation); });
        if (code == 99 || code == 10 || code == 11) GTEST_SKIP() << "no pid namespace here (step " << code << ")";
        EXPECT_EQ(code, 0) << c.name;
    }
}

}  // namespace
