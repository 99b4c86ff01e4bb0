// ProcFamilyDirect inside a framework: registration with its snapshot
// timer, unknown roots, usage, signals to a real family, and the factory's
// decision table.
#include "varkel_pidvane/proc_family_direct.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_procapi/procapi.h"
#include "varkel_procapi/process_tree.h"
#include "varkel_utils/config/param_info.h"

namespace {

// Exercises ProcFamilyDirect, which tracks families inside the calling process, on real child
// processes, and checks the function that picks an implementation. Registering a root pid adds a
// KillFamily to a table and sets a timer for its first snapshot; later calls find the family
// through that root pid. DaemonCore has to exist before a registration, because the timer belongs
// to it. The factory tests swap a process-wide maker and put the old one back.
class DirectTest : public FrameworkTest {
protected:
    const char* extra_flags() const override { return "D_FULLDEBUG D_PROCFAMILY"; }
    void SetUp() override {
        FrameworkTest::SetUp();
        dc_ = new DaemonCore();
    }
    void TearDown() override {
        // The families go first, while the framework that runs their snapshot timers still exists.
        direct_.reset();
        ProcAPI::release_all();
        FrameworkTest::TearDown();
    }
    DaemonCore* dc_ = nullptr;
    // Built together with the fixture, before SetUp() creates DaemonCore, so constructing it must
    // not need the framework; registering a family does.
    std::unique_ptr<ProcFamilyDirect> direct_ = std::make_unique<ProcFamilyDirect>();
};

TEST_F(DirectTest, RegistrationOnceAndTheSnapshotTimer) {
    proctest::Tree tree;
    ASSERT_TRUE(direct_->register_subfamily(tree.child, getpid(), 30));
    // A root can be registered once. The refused second call leaves the first entry in place, as
    // the lookup below shows.
    EXPECT_FALSE(direct_->register_subfamily(tree.child, getpid(), 30));
    EXPECT_TRUE(logged("error inserting KillFamily for pid " + std::to_string(tree.child) + " into table"));
    // Borrowed from the table, so it must not be used once the family is unregistered.
    KillFamily* family = direct_->lookup(tree.child);
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->size(), 0);  // no snapshot yet
    // The timer fires after two seconds and takes the snapshot.
    advance(2);
    TimerManager::GetInstance().Timeout();
    // The grandchild was never registered; the snapshot found it through its parent. The
    // comparison is ordered, with the root first.
    EXPECT_EQ(family->currentfamily(), (std::vector<pid_t>{tree.child, tree.grandchild}));

    ASSERT_TRUE(direct_->unregister_subfamily(tree.child));
    EXPECT_FALSE(direct_->unregister_subfamily(tree.child));
    EXPECT_TRUE(logged("ProcFamilyDirect: no family registered for pid " + std::to_string(tree.child)));
}

TEST_F(DirectTest, UnknownRootsFailWithOneLineEach) {
    // Far above the largest pid Linux hands out, so no running process can have it.
    const pid_t nobody = 0x7ffffff7;
    FamilyUsage usage;
    PidEnvID markers;
    markers.init();
    const std::string line = "ProcFamilyDirect: no family for pid " + std::to_string(nobody);
    EXPECT_FALSE(direct_->track_family_via_environment(nobody, markers));
    EXPECT_FALSE(direct_->track_family_via_login(nobody, "job"));
    EXPECT_FALSE(direct_->get_usage(nobody, usage, true));
    EXPECT_FALSE(direct_->signal_process(nobody, PROC_FAMILY_SIGTERM));
    EXPECT_FALSE(direct_->suspend_family(nobody));
    EXPECT_FALSE(direct_->continue_family(nobody));
    EXPECT_FALSE(direct_->kill_family(nobody));
    // The newline ties the match to the end of the line, so a longer message with the same
    // beginning is not counted. Seven calls looked the root up and each logged once.
    EXPECT_EQ(count_logged(line + "\n"), 7);
    EXPECT_FALSE(direct_->use_glexec_for_family(nobody, "/tmp/proxy"));
    EXPECT_FALSE(direct_->quit(nullptr, nullptr));
    // The count stays at 7: these two calls fail without looking for the family.
    EXPECT_EQ(count_logged(line + "\n"), 7);
}

TEST_F(DirectTest, UsageAndSignalsOfARealFamily) {
    proctest::Tree tree;
    ASSERT_TRUE(direct_->register_subfamily(tree.child, getpid(), 30));
    FamilyUsage usage;
    // The marks show which fields the call writes: percent_cpu must be overwritten with 0 while
    // these bytes must survive.
    std::fill(std::begin(usage.further), std::end(usage.further), 0x5a);
    usage.percent_cpu = 99;
    // With false as the last argument the process count and the largest image size are filled in,
    // but the totals stay 0. The count is right although no timer has run, so the call does not
    // depend on the first snapshot.
    ASSERT_TRUE(direct_->get_usage(tree.child, usage, false));
    EXPECT_EQ(usage.num_procs, 2);
    EXPECT_GT(usage.max_image_size, 0u);
    EXPECT_EQ(usage.percent_cpu, 0.0);
    EXPECT_EQ(usage.total_image_size, 0u);
    EXPECT_EQ(usage.total_resident_set_size, 0u);
    EXPECT_EQ(usage.further[39], 0x5a);  // the caller's bytes stay
    ASSERT_TRUE(direct_->get_usage(tree.child, usage, true));
    EXPECT_GT(usage.total_image_size, 0u);
    EXPECT_GT(usage.total_resident_set_size, 0u);
    EXPECT_LE(usage.total_resident_set_size, usage.max_image_size + 1024);

    // A pid that is no root fails; a root's whole family gets SIGCONT, then
    // the signal.
    EXPECT_FALSE(direct_->signal_process(tree.grandchild, PROC_FAMILY_SIGTERM));
    ASSERT_TRUE(direct_->signal_process(tree.child, PROC_FAMILY_SIGTERM));
    const std::string text = log_text();
    for (pid_t pid : {tree.child, tree.grandchild}) {
        // SIGCONT is 18 and SIGTERM 15 here. A stopped process would not act on SIGTERM until
        // continued, so the order within each process is what counts.
        const size_t cont = text.find("about to kill pid " + std::to_string(pid) + " with sig 18");
        const size_t term = text.find("about to kill pid " + std::to_string(pid) + " with sig 15");
        ASSERT_NE(cont, std::string::npos);
        ASSERT_NE(term, std::string::npos);
        EXPECT_LT(cont, term);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tree.child, &status, 0), tree.child);
    // Once reaped, the pid may be given to another process, so the tree must not keep it.
    tree.child = -1;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // waitpid() works only on a process's own children, so the end of the grandchild is checked
    // through the tree.
    EXPECT_TRUE(tree.grandchild_ends());
}

TEST_F(DirectTest, SuspendContinueAndKill) {
    proctest::HeldChild child = proctest::HeldChild::start();
    ASSERT_TRUE(direct_->register_subfamily(child.pid, getpid(), 30));
    siginfo_t info{};
    // No snapshot timer has run yet; the signals must reach the root without one.
    ASSERT_TRUE(direct_->suspend_family(child.pid));
    // Waits until the stop has really happened, so the continue that follows has a state change to
    // report. Neither waitid() reaps the child, which leaves that to waitpid() after the kill.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WSTOPPED), 0);
    ASSERT_TRUE(direct_->continue_family(child.pid));
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WCONTINUED), 0);
    ASSERT_TRUE(direct_->kill_family(child.pid));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    child.pid = -1;
}

// The first true flag from the left decides, so a row with all four set still gives kProxy. Only
// kProxy carries a suffix, and not for "MASTER"; "MASTERS" does get one, which shows that the
// whole name is compared and not its beginning.
TEST(ProcFamilyFactory, DecisionTable) {
    struct Case {
        const char* subsystem;
        ProcFamilySettings settings;
        ProcFamilyChoice choice;
        const char* suffix;
    };
    const Case cases[] = {
        {"MASTER", {true, false, false, false}, ProcFamilyChoice::kProxy, nullptr},
        {"MALVEK", {true, false, false, false}, ProcFamilyChoice::kProxy, "MALVEK"},
        {"MALVEK", {true, true, true, true}, ProcFamilyChoice::kProxy, "MALVEK"},
        {"MASTERS", {true, false, false, false}, ProcFamilyChoice::kProxy, "MASTERS"},
        {"MALVEK", {false, true, true, true}, ProcFamilyChoice::kProxyForPrivSep, nullptr},
        {"MALVEK", {false, false, true, true}, ProcFamilyChoice::kProxyForGidTracking, nullptr},
        {"MALVEK", {false, false, false, true}, ProcFamilyChoice::kProxyForGlexec, nullptr},
        {"MASTER", {false, false, false, true}, ProcFamilyChoice::kProxyForGlexec, nullptr},
        {"MALVEK", {false, false, false, false}, ProcFamilyChoice::kDirect, nullptr},
        {"MASTER", {false, false, false, false}, ProcFamilyChoice::kDirect, nullptr},
    };
    for (const Case& c : cases) {
        // Starts as a real string, so a null afterwards proves that the function wrote it.
        const char* suffix = "unset";
        EXPECT_EQ(choose_proc_family(c.subsystem, c.settings, &suffix), c.choice) << c.subsystem;
        if (c.suffix) {
            EXPECT_STREQ(suffix, c.suffix);
        } else {
            EXPECT_EQ(suffix, nullptr);
        }
    }
}

TEST_F(DirectTest, TheInstalledFactoryMakesTheDirectImplementation) {
    param_table_set("USE_PIDVANE", "false");
    // The maker is shared by the whole process. It is cleared first, so the object made below can
    // only come from the newly installed one, and the old maker is restored afterwards.
    ProcFamilyInterface::Factory previous = set_proc_family_maker(nullptr);
    install_proc_family_maker();
    // make() returns a plain pointer that the caller owns.
    std::unique_ptr<ProcFamilyInterface> made(ProcFamilyInterface::make("MALVEK"));
    set_proc_family_maker(previous);
    EXPECT_NE(dynamic_cast<ProcFamilyDirect*>(made.get()), nullptr);
}

}  // namespace
