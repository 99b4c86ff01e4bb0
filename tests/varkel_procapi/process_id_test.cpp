// ProcessId: id files read and written, comparisons, and ProcAPI's
// signatures and liveness of a real child.
#include "varkel_procapi/internal/process_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "varkel_procapi/procapi.h"
#include "varkel_procapi/process_tree.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Feeds ProcessId text through real files and checks what it parses, refuses, logs and writes
// back, then checks the same rules on ids built in memory and on a live child process. read_id()
// writes a text, runs the reading constructor over it and hands back the id with its status.
// written() goes the other way and leaves the writer's return code in last_write_. File texts put
// PPID before PID, while the six-argument constructor takes the pid first, so (20, 10, ...) equals
// "PPID = 10, PID = 20". The last case needs a fixed order: signature, confirmation, then the
// child's end.
class ProcessIdTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_FULLDEBUG D_PROCFAMILY"; }
    // Reads an id file of the given text.
    std::unique_ptr<ProcessId> read_id(const std::string& text, int& status) {
        // Each call overwrites the same file. The stream is closed before the id is returned, so
        // the constructor must have read all it needs by then.
        const std::string file = path("id");
        write_file(file, text);
        FILE* fp = fopen(file.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        auto id = std::make_unique<ProcessId>(fp, status);
        fclose(fp);
        return id;
    }
    // Returns the text that reached the disk; opening with "w" drops what an earlier call wrote.
    // The writer's own result goes to last_write_, so check that after the call it belongs to.
    std::string written(const ProcessId& id, bool confirmation_only = false) {
        const std::string file = path("out");
        FILE* fp = fopen(file.c_str(), "w");
        EXPECT_NE(fp, nullptr);
        last_write_ = confirmation_only ? id.write_confirmation_only(fp) : id.write(fp);
        fclose(fp);
        return read_file(file);
    }
    int last_write_ = 0;
};

// Also the exact text write() produces, down to the six decimals of the time unit, so the round
// trip can compare against it directly.
const char kSignature[] =
    "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1.000000\nBDAY = 1000\nCONTROL_TIME = 0\n";

TEST_F(ProcessIdTest, SixLinesAndTwoConfirmationsTheLaterWins) {
    int status = 0;
    // The second confirmation was taken at control time 50 and the signature at 0, so it becomes
    // 1200 - 50 = 1150. Had the first one won, the result would be 1100.
    auto id = read_id(std::string(kSignature) + "CONFIRM = 1100\nCONTROL_TIME = 0\nCONFIRM = 1200\nCONTROL_TIME = 50\n",
                      status);
    EXPECT_EQ(status, ProcessId::kSuccess);
    EXPECT_EQ(id->getPid(), 20);
    EXPECT_EQ(id->getPpid(), 10);
    EXPECT_EQ(id->getBday(), 1000);
    ASSERT_TRUE(id->isConfirmed());
    EXPECT_EQ(id->getConfirmTime(), 1150);  // 1200 re-expressed against control time 0
    // Written back in the same text, the confirmation after the signature.
    EXPECT_EQ(written(*id), std::string(kSignature) + "CONFIRM = 1150\nCONTROL_TIME = 0\n");
    EXPECT_EQ(last_write_, ProcessId::kSuccess);
    // The six signature lines are left out, which gives a block that can follow a signature
    // already in a file, as in the text read above.
    EXPECT_EQ(written(*id, true), "CONFIRM = 1150\nCONTROL_TIME = 0\n");
}

TEST_F(ProcessIdTest, PartialFilesAndTheirStatus) {
    int status = 0;
    // Two fields are enough to succeed. Equal pid and ppid without a birthday still prove nothing,
    // so the comparison is uncertain whichever side is the partial one.
    auto two = read_id("PPID = 10\nPID = 20\n", status);
    EXPECT_EQ(status, ProcessId::kSuccess);
    EXPECT_EQ(two->getPid(), 20);
    EXPECT_EQ(two->getPpid(), 10);
    EXPECT_FALSE(two->isConfirmed());
    ProcessId full(20, 10, 4, 1.0, 1000, 0);
    EXPECT_EQ(two->isSameProcess(full), ProcessId::kUncertain);
    EXPECT_EQ(full.isSameProcess(*two), ProcessId::kUncertain);
    // A partial id cannot be confirmed.
    EXPECT_EQ(two->set_confirmation(5, 0), ProcessId::kFailure);
    EXPECT_TRUE(logged("ProcessId: Cannot confirm a partially filled process id: 20"));

    // Exactly three fields read is the reader's failure code: status 3.
    read_id("PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS = 1\n", status);
    // The fourth label lacks "_IN_SECS", so it does not count as a field and the read ends at
    // three.
    EXPECT_EQ(status, ProcessId::kFailure);
    EXPECT_TRUE(logged("ERROR: Failed extract the process id in  ProcessId::ProcessId(char*, int&)"));

    read_id("", status);
    EXPECT_EQ(status, ProcessId::kFailure);
    EXPECT_TRUE(logged("ERROR: Failed to match any entries in ProcessId::extractProcessId(...)"));

    // Only PPID matches here. One field is too few, and it is logged differently from a file in
    // which nothing matched.
    read_id("PPID = 10\nPIDX = 20\n", status);
    EXPECT_EQ(status, ProcessId::kFailure);
    EXPECT_TRUE(logged("ERROR: Failed to match sufficient entries in ProcessId::extractProcessId(...)"));
}

TEST_F(ProcessIdTest, NumbersBeyond32BitsAreRefused) {
    // 4294967316 is 2^32 + 20: cut to 32 bits it would pass for pid 20. The second text has a good
    // pid and an oversized birthday.
    for (const char* text : {"PPID = 10\nPID = 4294967316\n",
                             "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1.0\nBDAY = 99999999999\n"
                             "CONTROL_TIME = 0\n"}) {
        int status = 0;
        read_id(text, status);
        EXPECT_EQ(status, ProcessId::kFailure) << text;
    }
    // A confirmation past 32 bits is ignored, not cut.
    int status = 0;
    // 8589934592 is 2^33, whose low 32 bits are 0. The signature before it stays valid, so the
    // status is still success.
    auto id = read_id(std::string(kSignature) + "CONFIRM = 8589934592\nCONTROL_TIME = 0\n", status);
    EXPECT_EQ(status, ProcessId::kSuccess);
    EXPECT_FALSE(id->isConfirmed());
}

TEST_F(ProcessIdTest, ComparisonsAndMargins) {
    ProcessId confirmed(20, 10, 4, 1.0, 1000, 0);
    ASSERT_EQ(confirmed.set_confirmation(1100, 0), ProcessId::kSuccess);
    struct Case {
        int pid, ppid;
        long bday, ctl;
        int expected;
    };
    // The margin is 8, so the last birthday that counts as the same process is 1100 - 8 = 1092.
    // The third row's 1042 at control time -50 is 1042 + 50 = 1092 at control time 0. Another
    // parent means another process, but an unknown pid settles nothing.
    for (Case c : {Case{20, 10, 1092, 0, ProcessId::kSame},       // at confirmation - margin
                   Case{20, 10, 1093, 0, ProcessId::kDifferent},  // born after it: a new process
                   Case{20, 10, 1042, -50, ProcessId::kSame},     // shifted to control time 0
                   Case{20, 11, 1000, 0, ProcessId::kDifferent}, Case{-1, 10, 1000, 0, ProcessId::kUncertain}}) {
        ProcessId other(c.pid, c.ppid, 4, 1.0, c.bday, c.ctl);
        EXPECT_EQ(confirmed.isSameProcess(other), c.expected) << c.bday;
    }
    ProcessId unknown(-1, -1, -1, 0.0, -1, -1);
    EXPECT_EQ(unknown.isSameProcess(confirmed), ProcessId::kUncertain);
    ProcessId unconfirmed(20, 10, 4, 1.0, 1000, 0);
    // Without a confirmation, equal pids and close birthdays reach "uncertain" at best. A
    // difference of 4, the precision, is still tolerated; 5 is not.
    EXPECT_EQ(unconfirmed.isSameProcess(ProcessId(20, 10, 4, 1.0, 1004, 0)), ProcessId::kUncertain);
    EXPECT_EQ(unconfirmed.isSameProcess(ProcessId(20, 10, 4, 1.0, 1005, 0)), ProcessId::kDifferent);

    // With precision 4 and a unit of one second, the wait is three times the precision and the
    // margin twice it. Precision 0 still gives a wait of 1.
    EXPECT_EQ(ProcessId(1, 1, 4, 1.0, 0, 0).wait_time(), 12);
    EXPECT_EQ(ProcessId(1, 1, 0, 1.0, 0, 0).wait_time(), 1);
    EXPECT_EQ(ProcessId(1, 1, 4, 1.0, 0, 0).confirmation_margin(), 8);

    ProcessId shifted(20, 10, 4, 1.0, 1000, 0);
    shifted.set_confirmation(1100, 0);
    // Moving the control time from 0 to 30 adds 30 to both the birthday and the confirmation, so
    // the 100 between them is kept.
    shifted.shift_control_time(30);
    EXPECT_EQ(shifted.getBday(), 1030);
    EXPECT_EQ(shifted.getConfirmTime(), 1130);
    EXPECT_EQ(shifted.getControlTime(), 30);

    EXPECT_EQ(written(unconfirmed, true), "");
    EXPECT_EQ(last_write_, ProcessId::kFailure);
    EXPECT_TRUE(logged("ERROR: Attempted to write a confirmation for a process id that was not confirmed"));
}

TEST_F(ProcessIdTest, CheckAliveFollowsARealChild) {
    proctest::HeldChild held = proctest::HeldChild::start();
    ProcessId* made = nullptr;
    int status = -1;
    int precision = 6;
    ASSERT_EQ(ProcAPI::make_process_id(held.pid, made, status, &precision), 0);
    // The caller owns the id that make_process_id() hands out through the pointer.
    std::unique_ptr<ProcessId> id(made);
    EXPECT_EQ(precision, 6);
    EXPECT_EQ(id->getPid(), held.pid);
    EXPECT_EQ(id->getPpid(), getpid());
    EXPECT_EQ(id->getControlTime(), 0);
    // Unconfirmed, a live process can only be "uncertain".
    ASSERT_EQ(ProcAPI::check_alive(*id, status), 0);
    EXPECT_EQ(status, kProcUncertain);
    // The earliest confirmation that can identify the process: its birthday then lies exactly at
    // confirmation minus margin, which still counts as the same.
    ASSERT_EQ(id->set_confirmation(static_cast<long>(id->getBday()) + id->confirmation_margin(), 0),
              ProcessId::kSuccess);
    ASSERT_EQ(ProcAPI::check_alive(*id, status), 0);
    EXPECT_EQ(status, kProcAlive);
    // finish() also reaps the child. Until that happens an exited process keeps its entry in the
    // process table.
    held.finish();
    ASSERT_EQ(ProcAPI::check_alive(*id, status), 0);
    EXPECT_EQ(status, kProcDead);
    // finish() has set held.pid to -1, so the pid is taken from the id.
    EXPECT_EQ(ProcAPI::make_process_id(id->getPid(), made, status), 1);
    EXPECT_EQ(status, kProcNotFound);
}

}  // namespace
