// The standard-stream, event-log, notification and descriptive keyword
// steps, through whole job builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Checks the keywords for standard streams, event logs, mail notification and descriptive texts by
// building whole jobs and reading attributes back as expression text. The table tests run their
// own loop of reset, build and compare, so each row starts from a fresh engine. Other tests look
// at what the fixture gathers on the side: the file checks recorded in calls_, the text from
// errors() and the engine's own state after a build. The warning test builds two jobs without a
// reset between them, because it is about state that lasts from one job to the next.
class SubmitStreamsTest : public SubmitJobFixture {
protected:
    SubmitStreamsTest() { prefix_ += "executable = /bin/true\n"; }
};

// A stream that is not named becomes /dev/null with its transfer attribute false and no stream
// attribute. A named file gets the stream attribute instead, and the transfer attribute is left
// out unless transfer is turned off, as for stdin here. NUL is treated as a null device too, so
// nothing is transferred for it.
TEST_F(SubmitStreamsTest, StandardStreams) {
    // This local type hides the Case that the other test files pass to checkCases.
    struct Case {
        const char* lines;
        const char* attribute;
        const char* expected;
    } cases[] = {
        {"", "Out", "\"/dev/null\""},
        {"", "TransferOut", "false"},
        {"", "StreamOut", "(absent)"},
        {"", "In", "\"/dev/null\""},
        {"", "TransferIn", "false"},
        {"", "Err", "\"/dev/null\""},
        {"output = out.txt\nstream_output = true\n", "Out", "\"out.txt\""},
        {"output = out.txt\nstream_output = true\n", "StreamOut", "true"},
        {"output = out.txt\nstream_output = true\n", "TransferOut", "(absent)"},
        {"error = err.txt\n", "StreamErr", "false"},
        {"stdin = in.txt\ntransfer_input = false\n", "In", "\"in.txt\""},
        {"stdin = in.txt\ntransfer_input = false\n", "TransferIn", "false"},
        {"stdin = in.txt\ntransfer_input = false\n", "StreamIn", "(absent)"},
        {"output = NUL\n", "TransferOut", "false"},
    };
    for (const Case& c : cases) {
        // Adds the row's lines and attribute to any failure message, since the line number is the
        // same for all rows.
        SCOPED_TRACE(std::string(c.lines) + c.attribute);
        // Without this, output = out.txt from one row could still be in force in the next.
        reset();
        compat_lodax::Lodax* record = job(c.lines);
        // Must be fatal, as the record is dereferenced on the next line; it also ends the test, so
        // later rows are not tried.
        ASSERT_NE(record, nullptr) << errors();
        EXPECT_EQ(expr(*record, c.attribute), c.expected);
    }
}

TEST_F(SubmitStreamsTest, StreamsInTheVmUniverseFail) {
    // Naming a single stream is enough for the refusal, though the message lists all three.
    EXPECT_EQ(job("universe = vm\nvm_type = kvm\ninput = in.txt\n"), nullptr);
    EXPECT_NE(errors().find("You cannot use input, ouput, and error parameters in the submit description file for "
                            "vm universe\n"),
              std::string::npos)
        << errors();
}

// A relative log name is joined to the initial directory, giving /tmp/job.log, and an absolute one
// is kept as it is.
TEST_F(SubmitStreamsTest, EventLogsAreAbsoluteAndChecked) {
    compat_lodax::Lodax* record = job("log = job.log\ntessan_log = /var/nodes.log\nlog_xml = false\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "UserLog"), "\"/tmp/job.log\"");
    EXPECT_EQ(expr(*record, "TessanNodesLog"), "\"/var/nodes.log\"");
    EXPECT_EQ(expr(*record, "UserLogUseXML"), "false");
    std::vector<std::string> logs;
    // The callback is asked about other files too, so the calls are filtered by role. Logs must be
    // opened for appending, which keeps the events already in them.
    for (const Call& call : calls_) {
        if (call.role == SFR_LOG) {
            logs.push_back(call.path);
            EXPECT_EQ(call.flags, SUBMIT_OPEN_APPEND);
        }
    }
    // Comparing the whole list also pins the order and shows that each log is checked once.
    EXPECT_EQ(logs, (std::vector<std::string>{"/tmp/job.log", "/var/nodes.log"}));

    reset();
    record = job("");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "UserLog"), "(absent)");
    EXPECT_EQ(expr(*record, "UserLogUseXML"), "(absent)");

    reset();
    // Refuses log files only and accepts everything else, so the abort code 3 checked below can be
    // traced to the log check: the callback's nonzero result becomes the abort code unchanged.
    callback_ = [](void*, SubmitHash*, int role, const char*, int) { return role == SFR_LOG ? 3 : 0; };
    EXPECT_EQ(job("log = job.log\n"), nullptr);
    EXPECT_EQ(hash_.abortCode, 3);
}

// The stored codes are 0 for never, 1 for always, 2 for complete and 3 for error, and the words
// match in any case. The configured default counts only when the description is silent: with
// Always configured, notification = never still gives 0.
TEST_F(SubmitStreamsTest, Notification) {
    struct Case {
        const char* lines;
        // Null leaves the default setting alone for this row.
        const char* configured;
        const char* expected;  // null: the build fails
    } cases[] = {
        {"", nullptr, "0"},
        {"notification = complete\n", nullptr, "2"},
        {"notification = Always\n", nullptr, "1"},
        {"JobNotification = ERROR\n", nullptr, "3"},
        {"", "Error", "3"},
        {"notification = never\n", "Always", "0"},
        {"notification = sometimes\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        reset();
        // Has to be in place before job() runs, because the build reads it.
        if (c.configured != nullptr) param_table_set("JOB_DEFAULT_NOTIFICATION", c.configured);
        compat_lodax::Lodax* record = job(c.lines);
        if (c.expected == nullptr) {
            EXPECT_EQ(record, nullptr);
            EXPECT_NE(errors().find("Notification must be 'Never', 'Always', 'Complete', or 'Error'\n"),
                      std::string::npos);
            // A refused row has no record, so the attribute check below must not be reached.
            continue;
        }
        ASSERT_NE(record, nullptr) << errors();
        EXPECT_EQ(expr(*record, "JobNotification"), c.expected);
    }
}

TEST_F(SubmitStreamsTest, NotifyUserNeverWarnsOncePerEngine) {
    param_table_set("UID_DOMAIN", "example.org");
    compat_lodax::Lodax* record = job("notify_user = never\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "NotifyUser"), "\"never\"");
    // A second job from the same description and engine; a reset() here would also clear the
    // memory of the first warning.
    ASSERT_NE(job("", 1), nullptr) << errors();
    const std::string text = errors();
    const std::string warning = "This means notification email will go to user \"never@example.org\".";
    const size_t first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    // Starts one character after the first match, so any hit is a second warning. If the first
    // search found nothing, npos + 1 wraps to 0 and the whole text is searched again, which is
    // harmless.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
    // The flag lives in the engine and not in a job record, which is how it holds back the warning
    // for the second job.
    EXPECT_TRUE(hash_.warnedNotifyUser);
}

// The mail list is split at commas and spaces and joined again by commas; a list with only
// separators writes nothing. A batch name loses its quotes only when they match, so "nightly'
// keeps both, with the double quote escaped in the printed expression. The id 9000000000 is above
// the 32-bit range and must come through whole.
TEST_F(SubmitStreamsTest, DescriptiveTexts) {
    struct Case {
        const char* lines;
        const char* attribute;
        const char* expected;
    } cases[] = {
        {"email_attributes = a, b c\n", "EmailAttributes", "\"a,b,c\""},
        {"email_attributes = ,\n", "EmailAttributes", "(absent)"},
        {"batch_name = 'nightly run'\n", "JobBatchName", "\"nightly run\""},
        {"batch_name = \"nightly\"\n", "JobBatchName", "\"nightly\""},
        {"batch_name = \"nightly'\n", "JobBatchName", "\"\\\"nightly'\""},
        {"description = first try\n", "JobDescription", "\"first try\""},
        {"", "JobDescription", "(absent)"},
        {"dag_node_name = B\n", "DAGNodeName", "\"B\""},
        {"tessan_job_id = 9000000000\n", "TessanJobId", "9000000000"},
        {"submit_event_notes = n1\n", "SubmitEventNotes", "\"n1\""},
        {"SubmitEventUserNotes = n2\n", "SubmitEventUserNotes", "\"n2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        reset();
        compat_lodax::Lodax* record = job(c.lines);
        ASSERT_NE(record, nullptr) << errors();
        EXPECT_EQ(expr(*record, c.attribute), c.expected);
    }

    reset();
    // An interactive job that gives no description gets a standard one, whereas the same empty
    // lines leave the attribute absent in the table above.
    interactive_ = true;
    compat_lodax::Lodax* record = job("");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "JobDescription"), "\"interactive job\"");

    reset();
    EXPECT_EQ(job("tessan_job_id = soon\n"), nullptr);
    EXPECT_NE(errors().find("tessan_job_id=soon is invalid, must eval to an integer.\n"), std::string::npos);
}

}  // namespace
}  // namespace submit_test
