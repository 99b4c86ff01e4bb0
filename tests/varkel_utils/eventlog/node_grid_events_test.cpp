// Tests of the node, grid, remote-error and connection events at their
// edges: descriptions other writers produce, texts that must be refused,
// required fields, and the round trips that lose something by design.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "event_fixtures.h"
#include "varkel_utils/eventlog/internal/node_grid_events.h"
#include "varkel_utils/record/compat_lodax.h"

namespace node_grid_events_test {

using namespace eventlog_test;

namespace {

// Formatting puts a tab before each line of the error text, and reading takes the tabs off and
// joins the lines with line feeds between them. The line feed after the last line is therefore
// lost: the text goes in with two line feeds and comes back with one.
TEST(RemoteErrorEvent, ErrorTextLinesRoundTrip) {
    RemoteErrorEvent event;
    event.setDaemonName("daemon1");
    event.setExecuteHost("host1");
    event.setErrorMsg("a\nb\n");
    std::string body;
    ASSERT_TRUE(event.formatBody(body));
    EXPECT_EQ(body, "Error from daemon1 on host1:\n\ta\n\tb\n");

    ReadResult r = read_event_text(event_text(event, kOptions));
    RemoteErrorEvent* back = as<RemoteErrorEvent>(r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(r.result, 1);
    // The body carries no count of its error lines, so the closing "..." is what ends them. The
    // reader has used that line up by then and has to say so, or its caller would go looking for
    // another one.
    EXPECT_TRUE(r.gotEndLine);
    EXPECT_STREQ(back->getErrorMsg(), "a\nb");
    EXPECT_STREQ(back->daemonName, "daemon1");
    EXPECT_STREQ(back->executeHost, "host1");
    EXPECT_TRUE(back->criticalError);
}

TEST(RemoteErrorEvent, DescriptionLines) {
    // In "Error from  on :" the trim leaves "on :", which no longer contains " on " with a space
    // on both sides. The text up to the colon, "on " with its trailing space, thus ends up as the
    // host and the daemon stays empty.
    struct Case {
        const char* body;
        // The flag's value before the read. The first "Warning" row starts at true and the "Error"
        // row with a disk message starts at false, so a read that left the flag alone would fail
        // both.
        bool startCritical;
        int result;
        bool critical;
        const char* daemon;
        const char* host;
        // Null in the rows with result 0, where the loop stops before it compares the message.
        const char* message;
        // Taken from the "Code 13 Subcode 2" line, which goes into the two numbers and stays out
        // of the message text.
        int code;
        int subcode;
    } cases[] = {
        {"Warning from daemon1 on host1:\n...\n", true, 1, false, "daemon1", "host1", "", 0, 0},
        {"Error from daemon1 on host1:\n\tdisk full\n\tCode 13 Subcode 2\n...\n", false, 1, true, "daemon1", "host1",
         "disk full", 13, 2},
        // The text after " from " is trimmed before " on " is looked for.
        {"Error from  on :\n...\n", true, 1, true, "", "on ", "", 0, 0},
        // Neither "Error" nor "Warning": the flag keeps its value.
        {"Notice from daemon1 on host1:\n...\n", true, 1, true, "daemon1", "host1", "", 0, 0},
        {"Notice from daemon1 on host1:\n...\n", false, 1, false, "daemon1", "host1", "", 0, 0},
        // No " on ": all of the rest is the host.
        {"Error from host9:\n...\n", true, 1, true, "", "host9", "", 0, 0},
        {"Error on host1:\n...\n", true, 0, true, "", "", nullptr, 0, 0},
        {" from daemon1 on host1:\n...\n", true, 0, true, "", "", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The body is read into an event made here, without a header line, because the flag has to
        // be set before readEvent runs; read_event_text takes text alone and leaves no chance for
        // that.
        FilePtr file = file_with(c.body);
        RemoteErrorEvent event;
        event.criticalError = c.startCritical;
        bool got_end_line = false;
        EXPECT_EQ(event.readEvent(file.get(), got_end_line), c.result);
        // Compared before the refused rows are skipped, so a refused description is also checked
        // for what it leaves in the flag.
        EXPECT_EQ(event.criticalError, c.critical);
        if (c.result == 0) continue;
        EXPECT_TRUE(got_end_line);
        EXPECT_STREQ(event.daemonName, c.daemon);
        EXPECT_STREQ(event.executeHost, c.host);
        EXPECT_STREQ(event.getErrorMsg(), c.message);
        EXPECT_EQ(event.holdReasonCode, c.code);
        EXPECT_EQ(event.holdReasonSubCode, c.subcode);
    }
}

// A name of 300 characters is cut to its first 127 instead of being refused, and a null pointer is
// stored as an empty string.
TEST(RemoteErrorEvent, FixedFieldsKeep127Characters) {
    RemoteErrorEvent event;
    const std::string long_name(300, 'd');
    event.setDaemonName(long_name.c_str());
    event.setExecuteHost(nullptr);
    EXPECT_EQ(std::string(event.daemonName), long_name.substr(0, 127));
    EXPECT_STREQ(event.executeHost, "");
}

// An event nobody filled in counts as abnormal with signal -1. The text form prints that -1 as it
// stands, while the record leaves the signal and the return value out, so a reader of the record
// sees them as absent.
TEST(PostScriptTerminatedEvent, AbnormalWithoutSignal) {
    PostScriptTerminatedEvent event;
    std::string body;
    ASSERT_TRUE(event.formatBody(body));
    EXPECT_EQ(body, "POST Script terminated.\n\t(0) Abnormal termination (signal -1)\n");
    // toLodax hands over a record that the caller must free, hence the unique_ptr here and in the
    // tests below.
    std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(true));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->LookupLocal("TerminatedBySignal"), nullptr);
    EXPECT_EQ(record->LookupLocal("ReturnValue"), nullptr);
    // Starts at the opposite of the expected value, so a lookup that reports success without
    // writing is caught.
    bool normally = true;
    EXPECT_TRUE(record->LookupBoolValue("TerminatedNormally", normally));
    EXPECT_FALSE(normally);
}

TEST(PostScriptTerminatedEvent, ReadingBodies) {
    // The digit in parentheses and the words after it must agree: "(1) Abnormal termination" is
    // refused. The flag is already true by then, which shows that it is stored before the rest of
    // the line is checked, so a refused event can hold part of its data.
    struct Case {
        const char* body;
        int result;
        bool normally;
        // -1 means that no value was read; a normal end leaves the signal at -1 and an abnormal
        // one leaves the return value there.
        int returnValue;
        int signal;
        const char* node;
    } cases[] = {
        {"POST Script terminated.\n\t(1) Normal termination (return value 2)\n    DAG Node: a1\n...\n", 1, true, 2, -1,
         "a1"},
        {"POST Script terminated.\n\t(0) Abnormal termination (signal 15)\n...\n", 1, false, -1, 15, nullptr},
        // The node line is optional and only taken with its label.
        {"POST Script terminated.\n\t(1) Normal termination (return value 0)\n    something else\n...\n", 1, true, 0,
         -1, nullptr},
        {"POST Script terminated.\n\t(1) Abnormal termination (signal 15)\n...\n", 0, true, -1, -1, nullptr},
        {"POST Script ended.\n...\n", 0, false, -1, -1, nullptr},
        {"POST Script terminated.\n...\n", 0, false, -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with_number(16, c.body));
        PostScriptTerminatedEvent* event = as<PostScriptTerminatedEvent>(r);
        // The event exists even when its body is refused, which lets the rows with result 0 check
        // the fields as well.
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(event->terminatedNormally, c.normally);
        EXPECT_EQ(event->returnValue, c.returnValue);
        EXPECT_EQ(event->terminatedBySignal, c.signal);
        if (c.node) {
            EXPECT_STREQ(event->getDagNodeName(), c.node);
        } else {
            // A missing node line gives a null pointer, not an empty name, so callers have to test
            // for null before they use it.
            EXPECT_EQ(event->getDagNodeName(), nullptr);
        }
    }
}

TEST(NodeExecuteEvent, HostIsTheFirstWord) {
    // The host ends at the first blank: "exec.example slot1" gives "exec.example". A refused line
    // still leaves traces, since the host getter then returns the whole line; callers must look at
    // the result before they use the host.
    struct Case {
        const char* body;
        int result;
        // Stays at -1 when the line does not begin as expected, but keeps the 4 when just the host
        // is missing, because the number is read first.
        int node;
        const char* host;
    } cases[] = {
        {"Node 4 executing on host: exec.example\n...\n", 1, 4, "exec.example"},
        {"Node 4 executing on host: exec.example slot1\n...\n", 1, 4, "exec.example"},
        // Without a host the whole line stays the host.
        {"Node 4 executing on host: \n...\n", 0, 4, "Node 4 executing on host: "},
        {"Job executing on host: x\n...\n", 0, -1, "Job executing on host: x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with_number(14, c.body));
        NodeExecuteEvent* event = as<NodeExecuteEvent>(r);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(event->node, c.node);
        EXPECT_STREQ(event->getExecuteHost(), c.host);
    }

    // An empty host is in the record; a missing one is not.
    NodeExecuteEvent empty;
    empty.setExecuteHost("");
    std::unique_ptr<compat_lodax::Lodax> record(empty.toLodax(true));
    ASSERT_NE(record, nullptr);
    // Filled beforehand so that finding an empty host differs from a lookup that wrote nothing.
    std::string host = "x";
    EXPECT_TRUE(record->LookupString("ExecuteHost", host));
    EXPECT_EQ(host, "");
    NodeExecuteEvent missing;
    record.reset(missing.toLodax(true));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->LookupLocal("ExecuteHost"), nullptr);
}

TEST(GlobusSubmitEvent, RestartFlagMustBeA32BitNumber) {
    // The number is read from the front and what follows it is ignored, so "7 and more" counts as
    // 7. Any value other than zero means restartable, -2 included. 99999999999 is above
    // 2147483647, the largest 32-bit value, and is refused instead of being wrapped to some other
    // number.
    struct Case {
        const char* value;
        int result;
        bool restartable;
    } cases[] = {
        {"1", 1, true},    {"0", 1, false}, {"7 and more", 1, true},   {"-2", 1, true},
        {"yes", 0, false}, {"", 0, false},  {"99999999999", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The flag is the last line of the body, so both contacts have been read by the time a bad
        // flag is met.
        std::string body =
            "Job submitted to Globus\n    RM-Contact: UNKNOWN\n    JM-Contact: UNKNOWN\n"
            "    Can-Restart-JM: " +
            std::string(c.value) + "\n...\n";
        ReadResult r = read_event_text(event_with_number(17, body));
        GlobusSubmitEvent* event = as<GlobusSubmitEvent>(r);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(event->restartableJM, c.restartable);
        // Checked for the refused rows too: a bad flag does not undo the contacts, and "UNKNOWN"
        // is kept as plain text.
        EXPECT_STREQ(event->getRmContact(), "UNKNOWN");
        EXPECT_STREQ(event->getJmContact(), "UNKNOWN");
    }
}

TEST(GridEvents, ValueLinesNeedTheirLabels) {
    // A value line with another label or no value line at all refuses the event, and event 27
    // needs both of its lines. The last two rows share one body: 19 accepts it and 20 does not, so
    // the number in the header decides which title is expected.
    struct Case {
        int number;
        const char* body;
        int result;
    } cases[] = {
        {25, "Grid Resource Back Up\n    GridResource: batch a\n...\n", 1},
        {25, "Grid Resource Back Up\n    Resource: batch a\n...\n", 0},
        {26, "Detected Down Grid Resource\n...\n", 0},
        {27, "Job submitted to grid resource\n    GridResource: batch a\n    GridJobId: 7\n...\n", 1},
        {27, "Job submitted to grid resource\n    GridResource: batch a\n...\n", 0},
        {18, "Globus job submission failed!\n    Reason: no proxy\n...\n", 1},
        {19, "Globus Resource Back Up\n    RM-Contact: gate\n...\n", 1},
        {20, "Globus Resource Back Up\n    RM-Contact: gate\n...\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with_number(c.number, c.body));
        // The number alone selects the class, so there is an event to look at even where its body
        // is refused.
        ASSERT_NE(r.event, nullptr);
        EXPECT_EQ(r.event->eventNumber, c.number);
        EXPECT_EQ(r.result, c.result);
    }
    // The fields of an earlier read do not survive a new one.
    GridSubmitEvent event;
    // A leftover value from before the read. The body below has no GridJobId line, so the read
    // fails, yet it has to clear "old" first; otherwise the new resource would appear together
    // with the id of another job.
    event.setGridJobId("old");
    FilePtr file = file_with("Job submitted to grid resource\n    GridResource: batch b\n...\n");
    bool got_end_line = false;
    EXPECT_EQ(event.readEvent(file.get(), got_end_line), 0);
    EXPECT_STREQ(event.getGridResource(), "batch b");
    EXPECT_EQ(event.getGridJobId(), nullptr);
}

TEST(JobDisconnectedEvent, RequiredFieldsRefuseTextAndRecord) {
    // Each incomplete row lacks one required field. The reason for not reconnecting becomes
    // required once can_reconnect is false, as the fourth and fifth fields show: true with false
    // is refused, true with true is complete.
    struct Case {
        const char* what;
        bool reason;
        bool name;
        bool addr;
        bool cannot;
        bool noReconnectReason;
        bool complete;
    } cases[] = {
        {"all", true, true, true, false, false, true},
        {"no reason", false, true, true, false, false, false},
        {"no name", true, false, true, false, false, false},
        {"no address", true, true, false, false, false, false},
        {"can not, without its reason", true, true, true, true, false, false},
        {"can not, with its reason", true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobDisconnectedEvent event;
        if (c.reason) event.setDisconnectReason("socket closed");
        if (c.name) event.setMalvekName("slot1@exec");
        if (c.addr) event.setMalvekAddr("<127.0.0.1:40004>");
        if (c.noReconnectReason) event.setNoReconnectReason("lease expired");
        if (c.cannot) event.can_reconnect = false;
        std::string body;
        EXPECT_EQ(event.formatBody(body), c.complete);
        // A refused event must add nothing to the text, or half an event could end up in a log.
        if (!c.complete) {
            EXPECT_EQ(body, "");
        }
        std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(false));
        // The record form keeps the same rule as the text form and returns null for an incomplete
        // event.
        EXPECT_EQ(record != nullptr, c.complete);
    }

    // Name and address are set but the starter address is not, and that is enough to refuse both
    // forms.
    JobReconnectedEvent reconnected;
    reconnected.setMalvekName("slot1@exec");
    reconnected.setMalvekAddr("<127.0.0.1:40004>");
    std::string body;
    EXPECT_FALSE(reconnected.formatBody(body));
    EXPECT_EQ(std::unique_ptr<compat_lodax::Lodax>(reconnected.toLodax(false)), nullptr);
    // Here the reason is set and the name is missing.
    JobReconnectFailedEvent failed;
    failed.setReason("lease expired");
    EXPECT_FALSE(failed.formatBody(body));
    EXPECT_EQ(std::unique_ptr<compat_lodax::Lodax>(failed.toLodax(false)), nullptr);
    // Both refused events were formatted into this one string, so it would show text left by
    // either.
    EXPECT_EQ(body, "");
}

// The record is made from an event that still hopes to reconnect, and the reason is then added by
// hand. Reading it back goes by that attribute and not by the description, which still says
// "attempting to reconnect".
TEST(JobDisconnectedEvent, NoReconnectReasonInARecordClearsTheFlag) {
    JobDisconnectedEvent event;
    event.setDisconnectReason("socket closed");
    event.setMalvekName("slot1@exec");
    event.setMalvekAddr("<127.0.0.1:40004>");
    std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(false));
    ASSERT_NE(record, nullptr);
    std::string description;
    EXPECT_TRUE(record->LookupString("EventDescription", description));
    EXPECT_EQ(description, "Job disconnected, attempting to reconnect");
    ASSERT_TRUE(record->AssignValue("NoReconnectReason", "lease expired"));

    std::unique_ptr<ULogEvent> back(createEventFromLodax(record.get()));
    // The factory returns the base class, so the cast also proves that the record named the right
    // event type.
    auto* disconnected = dynamic_cast<JobDisconnectedEvent*>(back.get());
    ASSERT_NE(disconnected, nullptr);
    EXPECT_FALSE(disconnected->can_reconnect);
    EXPECT_STREQ(disconnected->getNoReconnectReason(), "lease expired");
    EXPECT_STREQ(disconnected->getMalvekName(), "slot1@exec");
}

TEST(ConnectionEvents, ReadingBodies) {
    // The first line and the later ones have to tell the same story: "attempting" with "Can not
    // reconnect" is refused, and so is "can not" without a reason line. Value lines need their
    // four blanks, as the rows with two blanks or none show, and a name or address may not be
    // missing.
    struct Case {
        int number;
        const char* body;
        int result;
    } cases[] = {
        {22, "Job disconnected, attempting to reconnect\n    why\n    Trying to reconnect to n1 <a>\n...\n", 1},
        // Only a job that will not be reconnected may say it can not.
        {22, "Job disconnected, attempting to reconnect\n    why\n    Can not reconnect to n1 <a>\n    r\n...\n", 0},
        {22, "Job disconnected, can not reconnect\n    why\n    Can not reconnect to n1 <a>\n    r\n...\n", 1},
        {22, "Job disconnected, can not reconnect\n    why\n    Can not reconnect to n1 <a>\n...\n", 0},
        {22, "Job disconnected, maybe reconnect\n    why\n    Trying to reconnect to n1 <a>\n...\n", 0},
        {22, "Job disconnected, attempting to reconnect\n  why\n    Trying to reconnect to n1 <a>\n...\n", 0},
        {22, "Job disconnected, attempting to reconnect\n    why\n    Trying to reconnect to n1\n...\n", 0},
        {23, "Job reconnected to n1\n    malvek address: <a>\n    starter address: <b>\n...\n", 1},
        {23, "Job reconnected to n1\n    malvek address: <a>\n    starter: <b>\n...\n", 0},
        {24, "Job reconnection failed\n    lease expired\n    Can not reconnect to n1, rescheduling job\n...\n", 1},
        {24, "Job reconnection failed\n    lease expired\n    Can not reconnect to , rescheduling job\n...\n", 0},
        {24, "Job reconnection failed\nlease expired\n    Can not reconnect to n1, rescheduling job\n...\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with_number(c.number, c.body));
        ASSERT_NE(r.event, nullptr);
        EXPECT_EQ(r.event->eventNumber, c.number);
        EXPECT_EQ(r.result, c.result);
    }

    // The name ends at the first blank and the rest of the line is the address, so "n1 <a b>"
    // splits into "n1" and "<a b>" with its inner blank kept. The closing "Rescheduling job" line
    // is accepted and does not become part of the reason.
    ReadResult r = read_event_text(
        event_with_number(22,
                          "Job disconnected, can not reconnect\n    why\n    Can not reconnect to n1 <a b>\n    lease\n"
                          "    Rescheduling job\n...\n"));
    JobDisconnectedEvent* event = as<JobDisconnectedEvent>(r);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(event->can_reconnect);
    EXPECT_STREQ(event->getDisconnectReason(), "why");
    EXPECT_STREQ(event->getMalvekName(), "n1");
    EXPECT_STREQ(event->getMalvekAddr(), "<a b>");
    EXPECT_STREQ(event->getNoReconnectReason(), "lease");
}

}  // namespace
}  // namespace node_grid_events_test
