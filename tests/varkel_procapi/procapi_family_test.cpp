// ProcAPI's family queries: real trees, crafted process tables for the
// orders and stale parent links, login families through an injected account
// lookup, and set totals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "varkel_procapi/procapi.h"
#include "varkel_procapi/internal/procapi_internal.h"
#include "varkel_procapi/process_tree.h"
#include "varkel_utils/log/log_capture.h"

namespace {

class ProcFamilyQueryTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_FULLDEBUG D_PROCFAMILY"; }
    void TearDown() override {
        ProcAPI::set_account_lookup(nullptr);
        ProcAPI::release_all();
        LoggedTest::TearDown();
    }
    static bool has(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }
    static platform::ProcessStat entry(int pid, int parent, int64_t stamp) {
        platform::ProcessStat st;
        st.pid = pid;
        st.parent = parent;
        st.creation_stamp = stamp;
        return st;
    }
};

TEST_F(ProcFamilyQueryTest, RealTreeRootFirstThenDescendants) {
    proctest::Tree tree;
    ASSERT_GT(tree.grandchild, 0);
    std::vector<pid_t> family;
    int status = 0;
    ASSERT_EQ(ProcAPI::getPidFamily(tree.child, nullptr, family, status), 0);
    EXPECT_EQ(status, kProcFamilyFound);
    EXPECT_EQ(family, (std::vector<pid_t>{tree.child, tree.grandchild}));
    EXPECT_TRUE(logged("Pid " + std::to_string(tree.grandchild) + " is in family of " + std::to_string(tree.child)));

    ASSERT_EQ(ProcAPI::getPidFamily(getpid(), nullptr, family, status), 0);
    EXPECT_EQ(family.front(), getpid());
    EXPECT_TRUE(has(family, tree.child));
    EXPECT_TRUE(has(family, tree.grandchild));

    ASSERT_EQ(ProcAPI::getPidFamily(0, nullptr, family, status), 0);
    EXPECT_TRUE(family.empty());
}

TEST_F(ProcFamilyQueryTest, GrandchildListedFirstJoinsInTheSecondPass) {
    // 50 is 200's child but comes first in the table.
    std::vector<platform::ProcessStat> table = {entry(50, 200, 30), entry(7, 1, 1), entry(200, 100, 20)};
    std::vector<pid_t> family;
    procapi_detail::build_family(100, 10, nullptr, table, family);
    EXPECT_EQ(family, (std::vector<pid_t>{100, 200, 50}));
}

TEST_F(ProcFamilyQueryTest, AProcessOlderThanItsPresumedParentIsLeftOut) {
    // 300 names 200 as parent but was created before it: its real parent
    // ended and 200 is a younger process with that pid.
    std::vector<platform::ProcessStat> table = {entry(200, 100, 20), entry(300, 200, 15), entry(400, 100, 25)};
    std::vector<pid_t> family;
    procapi_detail::build_family(100, 10, nullptr, table, family);
    EXPECT_EQ(family, (std::vector<pid_t>{100, 200, 400}));
    EXPECT_TRUE(logged("ProcAPI: pid 300 is older than its (presumed) parent (200), so we're leaving it out."));
}

// The family's markers are all a grandchild keeps of its descent once its
// parent has exited: read from its environment, they bring it back into the
// family; a family whose markers it does not all carry leaves it out.
TEST_F(ProcFamilyQueryTest, AGrandchildWhoseParentExitedIsFoundByItsMarkers) {
    char marker[PIDENVID_ENVID_SIZE];
    char other[PIDENVID_ENVID_SIZE];
    const int64_t now = time(nullptr);
    ASSERT_EQ(format_ancestor_marker(marker, sizeof marker, getpid(), 1, now, 17), PIDENVID_SUCCESS);
    ASSERT_EQ(format_ancestor_marker(other, sizeof other, getpid(), 2, now, 18), PIDENVID_SUCCESS);
    proctest::OrphanedGrandchild tree({"PATH=/usr/bin:/bin", marker});
    ASSERT_GT(tree.grandchild, 0);
    ASSERT_TRUE(tree.wait_orphaned());

    std::vector<pid_t> family;
    int status = 0;
    ASSERT_EQ(ProcAPI::getPidFamily(tree.root, nullptr, family, status), 0);
    EXPECT_EQ(family, (std::vector<pid_t>{tree.root})) << "descent alone no longer reaches the grandchild";

    PidEnvID markers;
    markers.init();
    ASSERT_EQ(markers.add(marker), PIDENVID_SUCCESS);
    ASSERT_EQ(ProcAPI::getPidFamily(tree.root, &markers, family, status), 0);
    EXPECT_EQ(family, (std::vector<pid_t>{tree.root, tree.grandchild}));
    EXPECT_TRUE(logged("Pid " + std::to_string(tree.grandchild) + " is predicted to be in family of " +
                       std::to_string(tree.root)));

    // No descendant is older than its root: a process that carries the
    // markers but was started before the root is left out.
    platform::ProcessStat grandchild;
    ASSERT_TRUE(platform::read_process_stat(tree.grandchild, &grandchild));
    while (platform::process_sample_stamp() <= grandchild.creation_stamp + platform::kProcessStampFrequency / 20) {
        usleep(1000);
    }
    proctest::HeldChild later = proctest::HeldChild::start();
    ASSERT_GT(later.pid, 0);
    ASSERT_EQ(ProcAPI::getPidFamily(later.pid, &markers, family, status), 0);
    EXPECT_EQ(family, (std::vector<pid_t>{later.pid}));

    ASSERT_EQ(markers.add(other), PIDENVID_SUCCESS);
    ASSERT_EQ(ProcAPI::getPidFamily(tree.root, &markers, family, status), 0);
    EXPECT_EQ(family, (std::vector<pid_t>{tree.root}));
}

uint32_t g_job_uid = 0;
uint32_t g_jobadmin_uid = 0;
bool fake_accounts(const char* login, uint32_t* uid) {
    if (std::string(login) == "job") {
        *uid = g_job_uid;
        return true;
    }
    if (std::string(login) == "jobadmin") {
        *uid = g_jobadmin_uid;
        return true;
    }
    return false;
}

TEST_F(ProcFamilyQueryTest, LoginFamiliesFollowTheAccountIdNotANamePrefix) {
    proctest::HeldChild held = proctest::HeldChild::start();
    // Our own processes belong to "jobadmin"; "job" owns none of them.
    g_jobadmin_uid = static_cast<uint32_t>(geteuid());
    g_job_uid = g_jobadmin_uid + 4242;
    ProcAPI::set_account_lookup(&fake_accounts);
    std::vector<pid_t> family;
    ASSERT_EQ(ProcAPI::getPidFamilyByLogin("jobadmin", family), 0);
    EXPECT_TRUE(has(family, held.pid));
    EXPECT_TRUE(has(family, getpid()));
    EXPECT_EQ(ProcAPI::kept_handle_count(), family.size());
    EXPECT_TRUE(logged("getPidFamilyByLogin: found pid " + std::to_string(held.pid) + " owned by jobadmin"));

    ProcAPI::getPidFamilyByLogin("job", family);
    EXPECT_FALSE(has(family, held.pid));
    EXPECT_FALSE(has(family, getpid()));
    // The handles of the previous query were closed by this one.
    EXPECT_EQ(ProcAPI::kept_handle_count(), family.size());

    // Membership follows the uid: "job" takes our processes once it is ours.
    g_job_uid = g_jobadmin_uid;
    ASSERT_EQ(ProcAPI::getPidFamilyByLogin("job", family), 0);
    EXPECT_TRUE(has(family, held.pid));
    EXPECT_EQ(ProcAPI::getPidFamilyByLogin("JOB", family), 1);  // another account on this system
    EXPECT_TRUE(family.empty());
    EXPECT_EQ(ProcAPI::kept_handle_count(), 0u);
}

TEST_F(ProcFamilyQueryTest, SetTotalsOfLiveAndGoneProcesses) {
    proctest::HeldChild a = proctest::HeldChild::start();
    proctest::HeldChild b = proctest::HeldChild::start();
    ProcessRecord one_a, one_b;
    ProcessRecord* pa = &one_a;
    ProcessRecord* pb = &one_b;
    int status = 0;
    ASSERT_EQ(ProcAPI::getProcInfo(a.pid, pa, status), 0);
    ASSERT_EQ(ProcAPI::getProcInfo(b.pid, pb, status), 0);
    pid_t set[] = {a.pid, b.pid, 0x7ffffff6};
    ProcessRecord totals;
    ASSERT_EQ(ProcAPI::getProcSetInfo(set, 3, totals, status), 0);
    EXPECT_EQ(status, kProcOk);
    EXPECT_EQ(totals.pid, 0);
    EXPECT_EQ(totals.ppid, -1);
    EXPECT_NEAR(totals.imgsize, one_a.imgsize + one_b.imgsize, 1024);
    EXPECT_GT(totals.rssize, 0u);

    a.finish();
    b.finish();
    ASSERT_EQ(ProcAPI::getProcSetInfo(set, 2, totals, status), 0);
    EXPECT_EQ(totals.imgsize, 0u);
    EXPECT_EQ(totals.rssize, 0u);
    EXPECT_EQ(totals.age, 0);
    EXPECT_EQ(totals.pid, 0);
    ASSERT_EQ(ProcAPI::getProcSetInfo(nullptr, 0, totals, status), 0);
    EXPECT_EQ(totals.pid, -1);  // the reset record
}

}  // namespace
