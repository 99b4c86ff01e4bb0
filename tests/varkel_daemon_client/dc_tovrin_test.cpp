// The job-queue client without a daemon: the result records (record,
// publish, read and every description), the job actions' refusals before
// any connection, and the programming errors that end the process.
#include "varkel_daemon_client/dc_tovrin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/clock_seam.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Checks a result record by feeding it hand-built replies and comparing what it describes,
// publishes and totals, then drives the job-action client into refusals that need no peer. Records
// travel as a Lodax: publish produces one and read takes one in, so most record tests build a
// reply, read it and query the record. The client tests use a loopback address where no daemon is
// started, and tell a refusal from a connection attempt by the log or the error stack. The last
// test covers the calls that end the process, so it runs them in child processes.
class ActionResultsTest : public LoggedTest {};

// Turns describe's C string into a std::string and frees it, since the caller owns the buffer. A
// null text becomes "(null)", which keeps it distinct from the empty text that the last row of the
// table below expects.
std::string described(const ActionResultsRecord& results, JobIdPair job, bool* success) {
    char* text = nullptr;
    *success = results.describe(job, &text);
    std::string out = text ? text : "(null)";
    free(text);
    return out;
}

// A reply holding job 12.3's result for the action.
compat_lodax::Lodax reply_for(int action, int result) {
    // The result type 1 is AR_LONG, the per-job form, so the result is stored under a name built
    // from the job: cluster 12, proc 3 gives job_12_3. A totals reply would carry no such name and
    // describe would have nothing to find.
    compat_lodax::Lodax reply;
    reply.AssignValue("JobAction", action);
    reply.AssignValue("ActionResultType", 1);
    reply.AssignValue("job_12_3", result);
    return reply;
}

TEST_F(ActionResultsTest, DescribesEveryResultOfEveryAction) {
    struct Row {
        int result;
        int action;
        const char* text;
        bool success;
    };
    // Rows pair a result code with an action, in that order. Codes 3 and 4 depend on the action
    // and fall back to "Invalid result" where the pair makes no sense, such as 4 with action 2,
    // releasing a job. Rows with action 7 exercise the fallback wording: read does not keep that
    // action, so {1, 7} is described with the action at 0 and yields "Job 12.3 ERROR". Code 6 lies
    // past the known results and gives an empty text.
    const Row rows[] = {
        {0, 1, "No result found for job 12.3", false},
        {0, 9, "No result found for job 12.3", false},
        {1, 1, "Job 12.3 held", true},
        {1, 2, "Job 12.3 released", true},
        {1, 3, "Job 12.3 marked for removal", true},
        {1, 4, "Job 12.3 removed locally (remote state unknown)", true},
        {1, 5, "Job 12.3 vacated", true},
        {1, 6, "Job 12.3 fast-vacated", true},
        {1, 7, "Job 12.3 ERROR", true},
        {1, 8, "Job 12.3 suspended", true},
        {1, 9, "Job 12.3 continued", true},
        {2, 1, "Job 12.3 not found", false},
        {2, 7, "Job 12.3 not found", false},
        {3, 1, "Invalid result for job 12.3", false},
        {3, 2, "Job 12.3 not held to be released", false},
        {3, 3, "Invalid result for job 12.3", false},
        {3, 4, "Job 12.3 not in `X' state to be forcibly removed", false},
        {3, 5, "Job 12.3 not running to be vacated", false},
        {3, 6, "Job 12.3 not running to be fast-vacated", false},
        {3, 7, "Invalid result for job 12.3", false},
        {3, 8, "Job 12.3 not running to be suspended", false},
        {3, 9, "Job 12.3 not running to be continued", false},
        {4, 1, "Job 12.3 already held", false},
        {4, 2, "Invalid result for job 12.3", false},
        {4, 3, "Job 12.3 already marked for removal", false},
        {4, 4, "Job 12.3 already marked for forced removal", false},
        {4, 5, "Invalid result for job 12.3", false},
        {4, 6, "Invalid result for job 12.3", false},
        {4, 7, "Invalid result for job 12.3", false},
        {4, 8, "Job 12.3 already suspended", false},
        {4, 9, "Job 12.3 already running", false},
        {5, 1, "Permission denied to hold job 12.3", false},
        {5, 2, "Permission denied to release job 12.3", false},
        {5, 3, "Permission denied to remove job 12.3", false},
        {5, 4, "Permission denied to force removal of job 12.3", false},
        {5, 5, "Permission denied to vacate job 12.3", false},
        {5, 6, "Permission denied to fast-vacate job 12.3", false},
        {5, 7, "Permission denied to ERROR job 12.3", false},
        {5, 8, "Permission denied to suspend job 12.3", false},
        {5, 9, "Permission denied to continue job 12.3", false},
        {6, 1, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.result) + "/" + std::to_string(row.action));
        ActionResultsRecord results;
        const compat_lodax::Lodax reply = reply_for(row.action, row.result);
        results.read(&reply);
        // Starts as the opposite of the expected value, so the check below passes only if describe
        // really writes the flag.
        bool success = !row.success;
        EXPECT_EQ(described(results, {12, 3}, &success), row.text);
        EXPECT_EQ(success, row.success);
    }
    ActionResultsRecord results;
    // With no place to put the text, describe returns false instead of writing through the null
    // pointer.
    EXPECT_FALSE(results.describe({12, 3}, nullptr));
}

// In the long form each record call becomes one attribute. A proc of -1 stands for the whole
// cluster, so {5, -1} is published as cluster_5 and not as job_5_-1. No result_total_ attributes
// appear in this form.
TEST_F(ActionResultsTest, PerJobRecordsNameJobsAndClusters) {
    ActionResultsRecord results(AR_LONG);
    results.record({4, 1}, AR_NOT_FOUND);
    results.record({5, -1}, AR_SUCCESS);
    compat_lodax::Lodax* published = results.publish();
    int value = 0;
    EXPECT_TRUE(published->LookupIntValue("job_4_1", value));
    EXPECT_EQ(value, AR_NOT_FOUND);
    EXPECT_TRUE(published->LookupIntValue("cluster_5", value));
    EXPECT_EQ(value, AR_SUCCESS);
    EXPECT_FALSE(published->LookupIntValue("job_5_-1", value));
    EXPECT_TRUE(published->LookupIntValue("ActionResultType", value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(published->LookupIntValue("result_total_1", value));
    EXPECT_EQ(results.resultFor({4, 1}), AR_NOT_FOUND);
    // Job 4.2 was never recorded; an unknown job reads as AR_ERROR, not as a success or as its
    // cluster neighbour's result.
    EXPECT_EQ(results.resultFor({4, 2}), AR_ERROR);
}

TEST_F(ActionResultsTest, TotalsCountKnownCodesAndSurviveTheWire) {
    ActionResultsRecord totals(AR_TOTALS);
    // All four calls name the same job, because totals count calls and not distinct jobs. Code 9
    // is outside the six counters and must be dropped without touching any of them.
    for (ActionResult r : {AR_SUCCESS, AR_SUCCESS, AR_PERMISSION_DENIED, static_cast<ActionResult>(9)}) {
        totals.record({1, 0}, r);
    }
    compat_lodax::Lodax published = *totals.publish();
    // Created as AR_LONG on purpose: the AR_TOTALS seen after read can then come only from the
    // published record.
    ActionResultsRecord reader(AR_LONG);
    reader.read(&published);
    EXPECT_EQ(reader.type(), AR_TOTALS);
    // Indexed by result code: two successes at 1, one denial at 5, and nothing at 0, so the
    // unknown code 9 was not counted as an error either.
    const int expected[6] = {0, 2, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(reader.total(i), expected[i]) << i;
}

TEST_F(ActionResultsTest, ReadKeepsOnlyKnownActionsAndDefaultsToTotals) {
    struct Row {
        const char* what;
        int action;  // 0: attribute absent
        int kept;
    };
    // Actions 7 and 10 are both dropped to 0, one from inside the range and one just past its end
    // at 9. The replies carry no ActionResultType, so the type falls to AR_TOTALS even though the
    // record was created as AR_LONG.
    const Row rows[] = {{"hold", 1, 1}, {"clear marks", 7, 0}, {"continue", 9, 9}, {"ten", 10, 0}, {"absent", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        compat_lodax::Lodax reply;
        if (row.action) reply.AssignValue("JobAction", row.action);
        ActionResultsRecord results(AR_LONG);
        results.read(&reply);
        EXPECT_EQ(results.action(), row.kept);
        EXPECT_EQ(results.type(), AR_TOTALS);
    }
    // A null reply leaves the record as constructed; the switch to AR_TOTALS above happens only
    // when there is a reply that lacks the type.
    ActionResultsRecord untouched(AR_LONG);
    untouched.read(nullptr);
    EXPECT_EQ(untouched.type(), AR_LONG);
    EXPECT_EQ(untouched.resultFor({1, 1}), AR_ERROR);
}

class JobActionRefusalTest : public LoggedTest {
protected:
    // Installs the system clock services so that the client calls do not depend on what was set
    // before this test.
    void SetUp() override {
        LoggedTest::SetUp();
        set_clock_services(system_clock_services());
    }
};

TEST_F(JobActionRefusalTest, NullListsAndConstraintsNeverConnect) {
    DCTovrin tovrin("<127.0.0.1:1>");
    struct Row {
        const char* line;
        compat_lodax::Lodax* reply;
    };
    // The calls run while this array is being initialised, so all four have finished before the
    // loop looks at replies and log. The casts pick an overload, since a bare nullptr would fit
    // both the id list and the constraint form.
    const Row rows[] = {
        {"DCTovrin::holdJobs: list of jobs is NULL, aborting\n",
         tovrin.holdJobs(static_cast<StringList*>(nullptr), "r", nullptr, AR_TOTALS)},
        {"DCTovrin::releaseJobs: constraint is NULL, aborting\n",
         tovrin.releaseJobs(static_cast<const char*>(nullptr), "r", AR_TOTALS)},
        {"DCTovrin::vacateJobs: list of jobs is NULL, aborting\n",
         tovrin.vacateJobs(static_cast<StringList*>(nullptr), 2, AR_TOTALS)},
        {"DCTovrin::clearDirtyAttrs: list of jobs is NULL, aborting\n", tovrin.clearDirtyAttrs(nullptr, AR_TOTALS)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.reply, nullptr);
        EXPECT_TRUE(logged(row.line)) << row.line;
    }
    // Checked once after all four calls: an attempt to reach the address would have left this line
    // in the log.
    EXPECT_FALSE(logged("Failed to connect")) << log_text();
}

TEST_F(JobActionRefusalTest, SubcodeMustBeAnIntegerLiteral) {
    DCTovrin tovrin("<127.0.0.1:1>");
    // "1 || 2" would evaluate as an expression and "Foo" could name an attribute, but only a
    // literal is accepted. "21x" and "1 2" start with a number and show that the whole text must
    // be used up.
    for (const char* code : {"1 || 2", "21x", "", "Foo", "1 2"}) {
        SCOPED_TRACE(code);
        StringList ids("1.0");
        ErrorStack errors;
        EXPECT_EQ(tovrin.holdJobs(&ids, "why", code, AR_TOTALS, &errors), nullptr);
        // The joined text is subsystem, code and message with colons between them, and the message
        // ends in the rejected text exactly as it was passed.
        EXPECT_EQ(errors.joinedText(),
                  std::string("DCTovrin::actOnJobs:1:HoldReasonSubCode is not an integer: ") + code);
    }
    EXPECT_FALSE(logged("Failed to connect")) << log_text();
}

TEST_F(JobActionRefusalTest, UnparsableConstraintIsRefused) {
    DCTovrin tovrin("<127.0.0.1:1>");
    ErrorStack errors;
    // The comparison has no right-hand side, so it cannot be parsed as an expression. The caller
    // gets null and an error with code 1, the same code as for a bad subcode.
    EXPECT_EQ(tovrin.removeJobs("Owner == ", "r", AR_TOTALS, &errors), nullptr);
    EXPECT_EQ(errors.codeAt(0), 1);
    EXPECT_STREQ(errors.messageAt(0), "Can't insert constraint into Lodax");
}

using JobActionDeathTest = JobActionRefusalTest;

// actOnJobs needs exactly one way to select jobs. Passing both or neither exits with status 4
// rather than returning null, so callers must settle this before the call.
TEST_F(JobActionDeathTest, BothOrNeitherOfConstraintAndIdsIsFatal) {
    DCTovrin tovrin("<127.0.0.1:1>");
    StringList ids("1.0");
    EXPECT_EXIT(tovrin.actOnJobs(JA_HOLD_JOBS, "true", &ids, nullptr, nullptr, nullptr, nullptr, AR_TOTALS, nullptr),
                ::testing::ExitedWithCode(4), "");
    // The exiting call ran in a child process, so its log line must be read from somewhere both
    // processes reach; the parent's own memory would not show it.
    EXPECT_TRUE(logged("DCTovrin::actOnJobs has both constraint and ids!")) << log_text();
    EXPECT_EXIT(
        tovrin.actOnJobs(JA_HOLD_JOBS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, AR_TOTALS, nullptr),
        ::testing::ExitedWithCode(4), "");
    EXPECT_TRUE(logged("DCTovrin::actOnJobs called without constraint or ids")) << log_text();
}

}  // namespace
