// The job policy keyword steps (exit, periodic, hold, queue, lease and
// single-expression keywords), through whole job builds.
#include <gtest/gtest.h>

#include <string>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Builds whole jobs from short descriptions and compares single attributes of the resulting record
// with their expected expression text. Most tests are tables of description lines, attribute name
// and expected text, where (absent) stands for an attribute that must not be set. Descriptions
// that have to be refused go through expectError with the message they must produce. Where state
// between jobs matters, a test calls reset() once and then builds several jobs on the same hash_.
class SubmitPolicyTest : public SubmitJobFixture {
protected:
    // Appended in the constructor, so the line is in prefix_ before SetUp runs and the rows below
    // need to give only the keywords they test.
    SubmitPolicyTest() { prefix_ += "executable = /bin/true\n"; }
};

// Without a retry keyword on_exit_remove is stored as written. Once max_retries, retry_until or
// success_exit_code is given, the removal test is assembled: completions above JobMaxRetries, or
// the success code, or the user's condition. An integer retry_until becomes a comparison, so 42
// adds ExitCode == 42. A condition with ?: is put in parentheses, because || binds tighter and
// would otherwise swallow its first operand.
TEST_F(SubmitPolicyTest, ExitPolicy) {
    const Case cases[] = {
        {"", "OnExitRemove", "true"},
        {"", "OnExitHold", "false"},
        {"", "JobMaxRetries", "(absent)"},
        {"on_exit_remove = ExitCode =?= 0\n", "OnExitRemove", "ExitCode =?= 0"},
        {"on_exit_hold = ExitCode > 1\n", "OnExitHold", "ExitCode > 1"},
        {"max_retries = 3\n", "JobMaxRetries", "3"},
        {"max_retries = 3\n", "OnExitRemove", "NumJobCompletions > JobMaxRetries || ExitCode == 0"},
        {"retry_until = 42\n", "JobMaxRetries", "2"},
        {"retry_until = 42\n", "OnExitRemove", "NumJobCompletions > JobMaxRetries || ExitCode == 0 || ExitCode == 42"},
        {"retry_until = ExitSignal =?= 9\n", "OnExitRemove",
         "NumJobCompletions > JobMaxRetries || ExitCode == 0 || ExitSignal =?= 9"},
        {"retry_until = Done ? true : false\n", "OnExitRemove",
         "NumJobCompletions > JobMaxRetries || ExitCode == 0 || (Done ? true : false)"},
        {"success_exit_code = 7\non_exit_remove = Done\n", "JobSuccessExitCode", "7"},
        {"success_exit_code = 7\non_exit_remove = Done\n", "OnExitRemove",
         "NumJobCompletions > JobMaxRetries || ExitCode == JobSuccessExitCode || Done"},
        {"success_exit_code = 7\non_exit_remove = Done\non_exit_hold = false\n", "OnExitHold", "false"},
    };
    // Needed by the retry_until rows, which set no max_retries and so fall back to this 2. The
    // empty description still expects no JobMaxRetries, so the default alone does not turn retries
    // on.
    configure("DEFAULT_JOB_MAX_RETRIES", "2");
    checkCases(cases);
    expectError("retry_until = (1 +\n", "retry_until=(1 + is invalid, it must be an integer or boolean expression.\n");
    // 4294967296 is 2 to the power 32; cut down to 32 bits it would silently become exit code 0.
    expectError("retry_until = 4294967296\n",
                "retry_until=4294967296 is invalid, it must be an integer or boolean expression.\n");
    // max_retries is given as well, so the broken expression is met while the combined removal
    // test is assembled.
    expectError("max_retries = 1\non_exit_remove = ((\n",
                "on_exit_remove=(( is invalid, it must be a boolean expression.\n");
}

// The configured default of JobMaxRetries is read again for a job built
// after the configuration changed, between two jobs of one description.
TEST_F(SubmitPolicyTest, DefaultRetriesFollowTheConfigurationBetweenJobs) {
    // The steps separate a value read afresh from one kept too long: a null step must repeat the
    // previous value, a new value must show in the very next job, and going back to 3 must not
    // return the 5. The last step shows that the setting is evaluated, 7 + 1 giving 8.
    const struct {
        const char* configured;  // null: leave the configuration as it is
        const char* expected;
    } procs[] = {{"3", "3"}, {nullptr, "3"}, {"5", "5"}, {nullptr, "5"}, {"3", "3"}, {"7 + 1", "8"}};
    // Called once, outside the loop, so that all the jobs share one hash_; a reset per job would
    // hide a stale default.
    reset();
    for (int proc = 0; proc < static_cast<int>(sizeof procs / sizeof procs[0]); ++proc) {
        SCOPED_TRACE("proc " + std::to_string(proc));
        if (procs[proc].configured != nullptr) param_table_set("DEFAULT_JOB_MAX_RETRIES", procs[proc].configured);
        compat_lodax::Lodax* record = job("retry_until = 42\n", proc);
        ASSERT_NE(record, nullptr) << errors();
        EXPECT_EQ(expr(*record, "JobMaxRetries"), procs[proc].expected);
    }
}

// The three conditions default to false, while the hold reason stays absent until it is given. A
// reason is itself an expression, so its quotes are kept in the record. The attribute name
// PeriodicRemove works as a keyword too.
TEST_F(SubmitPolicyTest, PeriodicExpressions) {
    const Case cases[] = {
        {"", "PeriodicHold", "false"},
        {"", "PeriodicRelease", "false"},
        {"", "PeriodicRemove", "false"},
        {"", "PeriodicHoldReason", "(absent)"},
        {"periodic_hold = NumJobStarts > 3\n", "PeriodicHold", "NumJobStarts > 3"},
        {"periodic_hold_reason = \"why\"\n", "PeriodicHoldReason", "\"why\""},
        {"PeriodicRemove = JobStatus == 5\n", "PeriodicRemove", "JobStatus == 5"},
        {"on_exit_hold_subcode = 4\n", "OnExitHoldSubCode", "4"},
    };
    checkCases(cases);
}

// Asking for a hold changes three attributes together: the status goes from 1 to 5, and a reason
// code and text appear. The reason attributes are absent for a job that is not held.
TEST_F(SubmitPolicyTest, HoldAndQueueStatus) {
    const Case cases[] = {
        {"", "JobStatus", "1"},
        {"", "HoldReasonCode", "(absent)"},
        {"", "EnteredCurrentStatus", "1700000000"},
        {"", "LeaveJobInQueue", "false"},
        {"hold = true\n", "JobStatus", "5"},
        {"hold = true\n", "HoldReasonCode", "15"},
        {"hold = true\n", "HoldReason", "\"submitted on hold at user's request\""},
        {"leave_in_queue = JobStatus == 4\n", "LeaveJobInQueue", "JobStatus == 4"},
    };
    checkCases(cases);

    reset();
    ASSERT_EQ(parse(prefix_ + "hold = true\n"), 0);
    ASSERT_EQ(hash_.buildBaseRecord(1700000000, "alice"), 0);
    // The fifth argument marks a remote or spooled submit. Such a job is put on hold by the submit
    // itself, so a hold wished by the user is refused and no record comes back.
    EXPECT_EQ(hash_.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, true, nullptr, nullptr), nullptr);
    EXPECT_NE(errors().find("Cannot set hold to 'true' when using -remote or -spool\n"), std::string::npos) << errors();

    // Clears the errors and settings of the refused build before the same build is tried without
    // hold.
    reset();
    ASSERT_EQ(parse(prefix_), 0);
    ASSERT_EQ(hash_.buildBaseRecord(1700000000, "alice"), 0);
    compat_lodax::Lodax* remote = hash_.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, true, nullptr, nullptr);
    ASSERT_NE(remote, nullptr) << errors();
    EXPECT_EQ(expr(*remote, "JobStatus"), "5");
    EXPECT_EQ(expr(*remote, "HoldReasonCode"), "16");
    EXPECT_EQ(str(*remote, "HoldReason"), "Spooling input data files");
    // A spooled job gets a longer default than the plain false above: after it completes it stays
    // in the queue for 864000 seconds, which is ten days, so that its output can still be fetched.
    EXPECT_EQ(expr(*remote, "LeaveJobInQueue"),
              "JobStatus == 4 && (CompletionDate =?= undefined || CompletionDate == 0 || ((time() - "
              "CompletionDate) < 864000))");
}

// The value is a valid expression, so it is the keyword itself that is refused, and the message
// names the two replacements.
TEST_F(SubmitPolicyTest, ExitRequirementsAreRefused) {
    expectError("exit_requirements = true\n",
                "exit_requirements is deprecated.\nPlease use on_exit_remove or on_exit_hold.\n");
}

// Zero means no lease, so the attribute is left out. Other constants below 20 are raised to 20,
// including negative ones. An expression such as 2 * 60 is stored as written.
TEST_F(SubmitPolicyTest, JobLease) {
    const Case cases[] = {
        {"job_lease_duration = 0\n", "JobLeaseDuration", "(absent)"},
        {"job_lease_duration = 60\n", "JobLeaseDuration", "60"},
        {"job_lease_duration = -3\n", "JobLeaseDuration", "20"},
        {"JobLeaseDuration = 2 * 60\n", "JobLeaseDuration", "2 * 60"},
    };
    checkCases(cases);

    // Vanilla jobs can reconnect, so they get the configured default.
    configure("JOB_DEFAULT_LEASE_DURATION", "2400");
    reset();
    compat_lodax::Lodax* record = job("");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "JobLeaseDuration"), "2400");

    reset();
    record = job("job_lease_duration = 5\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "JobLeaseDuration"), "20");
    // A second job on the same hash_, with no reset in between, gives the warning a chance to
    // appear twice.
    ASSERT_NE(job("", 1), nullptr) << errors();
    const std::string warning = "job_lease_duration less than 20 seconds is not allowed, using 20 instead\n";
    const std::string text = errors();
    const size_t first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    // Searching from one past the first hit finds a repeated warning; one warning per description
    // is enough, however many jobs it queues.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
    // This flag is how the hash remembers that the warning has been given.
    EXPECT_TRUE(hash_.warnedLeaseDuration);
}

// nice_user also sets MaxJobRetirementTime to 0, but an explicit max_job_retirement_time wins, as
// the row with 600 shows. The list of job_ad_information_attrs is stored as one quoted string, not
// as an expression. max_idle, materialize_max_idle and the attribute name itself all end in
// JobMaterializeMaxIdle.
TEST_F(SubmitPolicyTest, RetirementNiceUserAndSimpleExpressions) {
    const Case cases[] = {
        {"", "NiceUser", "false"},
        {"", "MaxJobRetirementTime", "(absent)"},
        {"nice_user = true\n", "NiceUser", "true"},
        {"nice_user = true\n", "MaxJobRetirementTime", "0"},
        {"nice_user = true\nmax_job_retirement_time = 600\n", "MaxJobRetirementTime", "600"},
        {"job_max_vacate_time = 30\n", "JobMaxVacateTime", "30"},
        {"want_graceful_removal = true\n", "WantGracefulRemoval", "true"},
        {"noop_job = true\nnoop_job_exit_code = 3\n", "IsNoopJob", "true"},
        {"noop_job = true\nnoop_job_exit_code = 3\n", "NoopJobExitCode", "3"},
        {"next_job_start_delay = 10\n", "NextJobStartDelay", "10"},
        {"keep_claim_idle = 30\n", "KeepClaimIdle", "30"},
        {"job_ad_information_attrs = A, B\n", "JobAdInformationAttrs", "\"A, B\""},
        {"max_idle = 5\n", "JobMaterializeMaxIdle", "5"},
        {"materialize_max_idle = 6\n", "JobMaterializeMaxIdle", "6"},
        {"JobMaterializeMaxIdle = 7\n", "JobMaterializeMaxIdle", "7"},
        {"", "JobMaterializeMaxIdle", "(absent)"},
    };
    checkCases(cases);
}

}  // namespace
}  // namespace submit_test
