// The scheduling, accounting and custom-attribute keyword steps, through
// whole job builds.
#include <gtest/gtest.h>

#include <string>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Checks the keywords that decide when a job may start, what it is charged to and which extra
// attributes it carries. Tables of description lines and expected attribute text go through
// checkCases, and refused descriptions through expectError with their message. Two tests leave
// that path: the cron test calls one step directly on a record that is already built, and the last
// test runs the parse, base-record and job-record stages itself to get a cluster record.
class SubmitScheduleTest : public SubmitJobFixture {
protected:
    SubmitScheduleTest() { prefix_ += "executable = /bin/true\n"; }
};

// A deferral time brings its companions along: a window of 0, a preparation time of 300 and a
// TovrinInterval of 300. Without it none of them is written. The time may be a constant
// expression, and cron_window sets the same attribute as deferral_window.
TEST_F(SubmitScheduleTest, Deferral) {
    const Case cases[] = {
        {"deferral_time = 1700000500\n", "DeferralTime", "1700000500"},
        {"deferral_time = 1700000500\n", "DeferralWindow", "0"},
        {"deferral_time = 1700000500\n", "DeferralPrepTime", "300"},
        {"deferral_time = 1700000500\n", "TovrinInterval", "300"},
        {"deferral_time = 1700000000 + 60\ncron_window = 30\n", "DeferralWindow", "30"},
        {"deferral_time = 10\ndeferral_prep_time = 60\n", "DeferralPrepTime", "60"},
        {"", "DeferralWindow", "(absent)"},
        {"", "TovrinInterval", "(absent)"},
    };
    checkCases(cases);
    // Settings made by configure() outlive reset(), so the next build sees 120 in place of the 300
    // expected in the table.
    configure("TOVRIN_INTERVAL", "120");
    reset();
    compat_lodax::Lodax* record = job("deferral_time = 10\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "TovrinInterval"), "120");

    // The values are a negative number, a fraction, a string and a name that has no value. The
    // message repeats each as written, quotes included.
    for (const char* value : {"-5", "1.5", "\"soon\"", "soon"}) {
        const std::string lines = std::string("deferral_time = ") + value + "\n";
        const std::string message =
            std::string("deferral_time = ") + value + " is invalid, must eval to a non-negative integer.\n";
        expectError(lines.c_str(), message.c_str());
    }
    // The time itself is valid here, so the error must come from the companion's own check.
    expectError("deferral_time = 10\ndeferral_window = -1\n",
                "deferral_window = -1 is invalid, must eval to a non-negative integer.\n");
    // The value is given as cron_prep_time but reported as deferral_prep_time, whichever name the
    // description used.
    expectError("deferral_time = 10\ncron_prep_time = 0.5\n",
                "deferral_prep_time = 0.5 is invalid, must eval to a non-negative integer.\n");
    expectError("universe = scheduler\ndeferral_time = 10\n",
                "Job deferral scheduling does not work for scheduler universe jobs.\n");
}

TEST_F(SubmitScheduleTest, CronFields) {
    const Case cases[] = {
        {"cron_minute = */5\n", "CronMinute", "\"*/5\""},
        {"cron_minute = 0\ncron_hour = 1-3\ncron_day_of_week = 1,3\n", "CronDayOfWeek", "\"1,3\""},
        {"CronMonth = 6\n", "CronMonth", "\"6\""},
        {"cron_minute = 0\n", "DeferralPrepTime", "300"},
    };
    checkCases(cases);
    expectError("cron_hour = x\n", "Invalid parameter value 'x' for CronHour\n");

    // The scheduler universe is refused after the field was written.
    reset();
    // A build that fails gives a null record, so the step is run by hand on a finished job whose
    // description still holds cron_minute.
    compat_lodax::Lodax* record = job("cron_minute = 5\n");
    ASSERT_NE(record, nullptr) << errors();
    // With the attribute removed, the "5" found below can only have been written by the direct
    // call.
    record->Delete("CronMinute");
    // Set on the engine itself after the build, since the step reads the universe from here.
    hash_.jobUniverse = kUniverseScheduler;
    EXPECT_EQ(hash_.applyCronTab(), 1);
    EXPECT_EQ(expr(*hash_.procRecord(), "CronMinute"), "\"5\"");
    EXPECT_NE(errors().find("CronTab scheduling does not work for scheduler universe jobs.\nConsider submitting "
                            "this job using the local universe, instead\n"),
              std::string::npos)
        << errors();
}

// Limits may be separated by commas or spaces and are stored in lower case, sorted and joined by
// commas, so "B:2, a" becomes "a,b:2". The expression form is stored as an expression and not as a
// quoted string.
TEST_F(SubmitScheduleTest, ConcurrencyLimitsAndAccounting) {
    // The accounting name is the group, a dot and the user, where the user is the submitter alice
    // unless accounting_group_user says otherwise. A user without a group stands alone, and
    // AcctGroup stays absent. For match_list_length the leading number counts and the text after
    // it is ignored.
    const Case cases[] = {
        {"concurrency_limits = B:2, a\n", "ConcurrencyLimits", "\"a,b:2\""},
        {"concurrency_limits = db.Writes:0.5 Licenses\n", "ConcurrencyLimits", "\"db.writes:0.5,licenses\""},
        {"concurrency_limits_expr = strcat(\"x\", \":2\")\n", "ConcurrencyLimits", "strcat(\"x\",\":2\")"},
        {"accounting_group = g\n", "AccountingGroup", "\"g.alice\""},
        {"accounting_group = g\n", "AcctGroup", "\"g\""},
        {"accounting_group = g\n", "AcctGroupUser", "\"alice\""},
        {"accounting_group = g\naccounting_group_user = bob\n", "AccountingGroup", "\"g.bob\""},
        {"accounting_group_user = bob\n", "AccountingGroup", "\"bob\""},
        {"accounting_group_user = bob\n", "AcctGroup", "(absent)"},
        {"", "AccountingGroup", "(absent)"},
        {"", "JobPrio", "0"},
        {"priority = -5\n", "JobPrio", "-5"},
        {"job_machine_attrs = Machine\n", "JobMachineAttrs", "\"Machine\""},
        {"job_machine_attrs_history_length = 4\n", "JobMachineAttrsHistoryLength", "4"},
        {"match_list_length = 5 entries\n", "LastMatchListLength", "5"},
    };
    checkCases(cases);
    // Both values are acceptable alone; it is the pair that is refused.
    expectError("concurrency_limits = a b\nconcurrency_limits_expr = \"a\"\n",
                "concurrency_limits and concurrency_limits_expr can't be used together\n");
    // A limit's name may not be 9lives, and what follows the colon must be a number such as 2 or
    // 0.5.
    expectError("concurrency_limits = 9lives\n", "Invalid concurrency limit '9lives'\n");
    expectError("concurrency_limits = a:many\n", "Invalid concurrency limit 'a:many'\n");
    expectError("accounting_group = \"a b\"\n", "Invalid accounting_group: \"a b\"\n");
    expectError("accounting_group = g\naccounting_group_user = \"b c\"\n", "Invalid accounting_group_user: \"b c\"\n");
    expectError("priority = high\n", "priority=high is invalid, must eval to an integer.\n");
    expectError("job_machine_attrs_history_length = -1\n",
                "job_machine_attrs_history_length=-1 is out of bounds 0 to 2147483647\n");
}

// A leading + or MY. is dropped and the rest names the attribute. An empty value writes a literal
// undefined, which differs from an absent attribute, and 1 + 2 is stored without being evaluated.
TEST_F(SubmitScheduleTest, CustomAttributesAndIds) {
    const Case cases[] = {
        {"+Foo = \"x\"\n", "Foo", "\"x\""},
        {"+Bar =\n", "Bar", "undefined"},
        {"MY.Baz = 1 + 2\n", "Baz", "1 + 2"},
        {"", "ProcId", "0"},
    };
    checkCases(cases);

    reset();
    // The order matters: the description is parsed first, the base record is built from it, and
    // the job record is built on that.
    ASSERT_EQ(parse(prefix_), 0);
    ASSERT_EQ(hash_.buildBaseRecord(1700000000, "alice"), 0);
    // A process number of -1 asks for the record of the cluster as a whole. It has a ClusterId but
    // no ProcId, unlike the job in the table, which gets ProcId 0.
    compat_lodax::Lodax* cluster = hash_.buildJobRecord(JobIdPair{3, -1}, 0, 0, false, false, nullptr, nullptr);
    ASSERT_NE(cluster, nullptr) << errors();
    EXPECT_EQ(expr(*cluster, "ClusterId"), "3");
    EXPECT_EQ(cluster->LookupLocal("ProcId"), nullptr);
}

}  // namespace
}  // namespace submit_test
