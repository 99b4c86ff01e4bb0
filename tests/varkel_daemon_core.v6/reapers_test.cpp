// The reaper table without children: re-registration, the default reaper
// for unknown pids, the running data pointer and the small child queries.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"

namespace {

// Calls Invoke_Reaper and HandleProcessExit directly, so no child process has to exist. The
// reapers are plain functions with no object to write to, so they store each pid and status in
// file-level vectors, and first_reaper also stores the data pointer it sees while running. SetUp
// empties these records and makes a new DaemonCore, so a test starts with an empty table and
// compares just its own calls.
std::vector<std::pair<int, int>> g_first;
std::vector<std::pair<int, int>> g_second;
void* g_data_seen = nullptr;

int first_reaper(Service*, int pid, int status) {
    g_first.emplace_back(pid, status);
    g_data_seen = daemon_core_instance->getCurrentData();
    return 0;
}

int second_reaper(Service*, int pid, int status) {
    g_second.emplace_back(pid, status);
    return 0;
}

class ReaperTableTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        g_first.clear();
        g_second.clear();
        g_data_seen = nullptr;
        dc_ = new DaemonCore();
    }
    DaemonCore* dc_ = nullptr;
};

TEST_F(ReaperTableTest, ReregisterReplacesTheHandlerOfAnExistingId) {
    int id = dc_->Register_Reaper("reaper", first_reaper, "first_reaper");
    EXPECT_EQ(id, 1);
    static int data = 42;
    // No id is passed: the pointer goes to the reaper registered just before, so this call has to
    // follow Register_Reaper.
    ASSERT_EQ(dc_->setRegistrationData(&data), 1);
    dc_->Invoke_Reaper(id, "pid", 10, 3);
    EXPECT_EQ(g_first, (std::vector<std::pair<int, int>>{{10, 3}}));
    EXPECT_EQ(g_data_seen, &data);
    EXPECT_EQ(dc_->getCurrentData(), nullptr);  // cleared after the call

    EXPECT_EQ(dc_->Reregister_Reaper(id, "reaper", second_reaper, "second_reaper"), id);
    dc_->Invoke_Reaper(id, "pid", 11, 4);
    EXPECT_EQ(g_second, (std::vector<std::pair<int, int>>{{11, 4}}));
    // One reaper is registered, with id 1, so the loop tries 0, -1 and 2. None names an entry, and
    // the failure value is 0, which is never a valid id here.
    for (int bad : {0, -1, id + 1}) EXPECT_EQ(dc_->Reregister_Reaper(bad, "x", second_reaper, "x"), 0) << bad;
    EXPECT_EQ(count_logged("DaemonCore: pid 11 exited with status 4, invoking reaper 1 <second_reaper>"), 1);
}

TEST_F(ReaperTableTest, UnknownPidsGoToTheDefaultReaperWhenThereIsOne) {
    // Without a default reaper the exit is just logged and 0 comes back; once one is set, the same
    // pid gives 1 and reaches first_reaper.
    EXPECT_EQ(dc_->HandleProcessExit(99999, 5), 0);
    EXPECT_EQ(count_logged("Unknown process exited (popen?) - pid=99999"), 1);
    int id = dc_->Register_Reaper("default", first_reaper, "first_reaper");
    dc_->Register_Default_Reaper(id);
    EXPECT_EQ(dc_->HandleProcessExit(99999, 5), 1);
    EXPECT_EQ(g_first, (std::vector<std::pair<int, int>>{{99999, 5}}));
}

TEST_F(ReaperTableTest, SmallQueriesOutsideHandlers) {
    EXPECT_EQ(dc_->setCurrentData(&g_first), 0);
    bool not_responding = true;
    EXPECT_EQ(dc_->Get_Alive_Message_Count(12345, not_responding), 0);
    EXPECT_EQ(dc_->childEntry(12345), nullptr);
    EXPECT_FALSE(dc_->Quit_Family_Tracker(nullptr));
}

}  // namespace
