// Tests of the lifecycle events' readers, writers and records at their
// edges: missing and extra lines, lossy round trips the format has always
// had, bounds of the fixed text fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "event_fixtures.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/record/compat_lodax.h"

namespace lifecycle_events_test {

using namespace eventlog_test;

namespace {

// The event text of a number and body, as a log holds it.
std::string event_with(const char* number, const std::string& body) { return number + std::string(kHead) + body; }

// A whole second event to stand behind the one under test, so that a reader which takes too much
// or too little shows in what is left of the file.
const char kNextAborted[] = "009 (002.000.000) 2024-03-04 05:06:07Z Job was aborted by the user.\n\tnext\n...\n";

// Gives the body alone, without the header and the closing line, and fails the test if the event
// cannot be formatted.
std::string body_of(ULogEvent& event) {
    std::string out;
    EXPECT_TRUE(event.formatBody(out));
    return out;
}

TEST(SubmitEvent, NotesAndTheirLossyRoundTrips) {
    SubmitEvent only_user;
    only_user.setSubmitHost("<127.0.0.1:40001>");
    only_user.setUserNotes("  user note  ");
    // The writer indents a note by four blanks and keeps the note's own, so two leading blanks
    // become six. Log notes that were not set leave no line behind.
    EXPECT_EQ(body_of(only_user), "Job submitted from host: <127.0.0.1:40001>\n      user note  \n");
    // The one note line reads back as log notes, trimmed.
    ReadResult r = read_event_text(event_text(only_user, kOptions));
    SubmitEvent* back = as<SubmitEvent>(r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(r.gotEndLine);
    // Notes are told apart only by their position: the first line after the host is taken as log
    // notes, whichever setter the text came from.
    EXPECT_STREQ(back->getLogNotes(), "user note");
    EXPECT_EQ(back->getUserNotes(), nullptr);

    // The warnings line is kept whole, its leading blanks and sentence too.
    SubmitEvent warned;
    warned.setSubmitHost("h");
    warned.setLogNotes("log");
    warned.setUserNotes("user");
    warned.setWarnings("queue is nearly full");
    // All three texts are set so that each stands in its own place and the warnings line is the
    // third after the host.
    r = read_event_text(event_text(warned, kOptions));
    back = as<SubmitEvent>(r);
    ASSERT_NE(back, nullptr);
    // The getter gives back the line as written, indent and sentence included, so it differs from
    // the text that was passed to setWarnings.
    EXPECT_STREQ(back->getWarnings(),
                 "    WARNING: Committed job submission into the queue with the following warning(s): "
                 "queue is nearly full");
}

// The second body has its closing dots on the host line itself. They count as the closing line and
// not as a host, so the end is still reported.
TEST(SubmitEvent, HostLineAloneAndOldClosingLine) {
    struct Case {
        const char* body;
        const char* host;
    } cases[] = {
        {"Job submitted from host: <127.0.0.1:40001>\n...\n", "<127.0.0.1:40001>"},
        {"Job submitted from host: ...\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with("000", c.body));
        SubmitEvent* submit = as<SubmitEvent>(r);
        ASSERT_NE(submit, nullptr);
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(r.gotEndLine);
        EXPECT_STREQ(submit->getSubmitHost(), c.host);
        EXPECT_EQ(submit->getLogNotes(), nullptr);
        EXPECT_EQ(submit->getUserNotes(), nullptr);
    }
    // The opening words are required: a different sentence before the host makes the read fail
    // with 0.
    EXPECT_EQ(read_event_text(event_with("000", "Job queued from host: x\n...\n")).result, 0);
}

TEST(SubmitEvent, RecordLeavesOutEmptyTexts) {
    SubmitEvent submit;
    submit.setSubmitHost("");
    submit.setLogNotes("notes");
    // The caller owns the record that toLodax returns, hence the unique_ptr here and in the tests
    // below.
    std::unique_ptr<compat_lodax::Lodax> record(submit.toLodax(false));
    ASSERT_NE(record, nullptr);
    std::string text;
    EXPECT_FALSE(record->LookupString("SubmitHost", text));
    EXPECT_TRUE(record->LookupString("LogNotes", text));
    EXPECT_FALSE(record->LookupString("UserNotes", text));
    SubmitEvent empty;
    // The host line is written even when no host was set, since the reader needs it to accept the
    // body.
    EXPECT_EQ(body_of(empty), "Job submitted from host: \n");
}

// The remote name lives only in the event object. Neither the body nor the record carries it, so
// it is lost on the way through either.
TEST(ExecuteEvent, RemoteNameIsNeverWritten) {
    ExecuteEvent execute;
    EXPECT_STREQ(execute.getExecuteHost(), "");
    execute.setExecuteHost("<127.0.0.1:40002>");
    execute.setRemoteName("slot1@exec-a");
    EXPECT_EQ(body_of(execute), "Job executing on host: <127.0.0.1:40002>\n");
    std::unique_ptr<compat_lodax::Lodax> record(execute.toLodax(false));
    ASSERT_NE(record, nullptr);
    std::string text;
    EXPECT_FALSE(record->LookupString("RemoteName", text));
    // The event is rebuilt from the record alone, so a field that the record leaves out comes back
    // unset: the host survives and the remote name is null.
    std::unique_ptr<ULogEvent> back(createEventFromLodax(record.get()));
    ExecuteEvent* restored = dynamic_cast<ExecuteEvent*>(back.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_STREQ(restored->getExecuteHost(), "<127.0.0.1:40002>");
    EXPECT_EQ(restored->getRemoteName(), nullptr);
}

// The writer has a sentence for types 0 and 1 and a common one for all others tried here, but the
// number is written as it is, so 7 and -1 survive the round trip through text.
TEST(ExecutableErrorEvent, TypesInTextAndRecord) {
    struct Case {
        int type;
        const char* body;
    } cases[] = {
        {-1, "(-1) [Bad error number.]\n"},
        {0, "(0) Job file not executable.\n"},
        {1, "(1) Job not properly linked for Varkel.\n"},
        {7, "(7) [Bad error number.]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ExecutableErrorEvent event;
        event.errorType = c.type;
        EXPECT_EQ(body_of(event), c.body);
        ReadResult r = read_event_text(event_with("002", std::string(c.body) + "...\n"));
        ExecutableErrorEvent* back = as<ExecutableErrorEvent>(r);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(back->errorType, c.type);
    }
    // In order: no number, no closing parenthesis, no opening one, a number too large for an int,
    // and no body at all. Each must fail rather than yield some type.
    struct Bad {
        const char* body;
    } bad[] = {{"(x) Job file not executable.\n"}, {"(1 Job\n"}, {"1) Job\n"}, {"(99999999999) big\n"}, {""}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.body);
        EXPECT_EQ(read_event_text(event_with("002", b.body)).result, 0);
    }

    // Only 0 and 1 are taken from a record.
    for (int given : {5, -1, 1}) {
        compat_lodax::Lodax record;
        record.AssignValue("EventTypeNumber", 2);
        record.AssignValue("ExecuteErrorType", given);
        ExecutableErrorEvent event;
        // Starting from 0 makes a refused value visible: 5 and -1 leave the 0 in place, and 1
        // replaces it. The text reader, by contrast, accepts -1 and 7.
        event.errorType = 0;
        event.initFromLodax(&record);
        EXPECT_EQ(event.errorType, given == 1 ? 1 : 0) << given;
    }
}

TEST(JobImageSizeEvent, SizeLines) {
    JobImageSizeEvent fresh;
    fresh.size = 40;
    // The resident set size starts at 0 and is therefore written. Memory usage and proportional
    // set size start at -1, which stands for not known, and get no line.
    EXPECT_EQ(body_of(fresh), "Image size of job updated: 40\n\t0  -  ResidentSetSize of job (KB)\n");

    // Labels match in any letter case. A numbered line with an unknown label is skipped and the
    // reading goes on, so the 4 after "Unknown" is still taken. Without blanks around the dash, as
    // in "3-MemoryUsage", the label is not recognised. The size of -9000000000 needs more than 32
    // bits.
    struct Case {
        const char* body;
        int result;
        long long size, memory, resident, proportional;
    } cases[] = {
        {"Image size of job updated: 12\n\t3  -  memoryusage of job (MB)\n\t4  -  RESIDENTSETSIZE of job (KB)\n"
         "\t5  -  ProportionalSetSize of job (KB)\n...\n",
         1, 12, 3, 4, 5},
        // A line with a tab and no number ends the list.
        {"Image size of job updated: 12\n\tno number here\n\t3  -  MemoryUsage of job (MB)\n...\n", 1, 12, -1, 0, -1},
        {"Image size of job updated: 12\n\t3 - Unknown\n\t4  -  MemoryUsage\n...\n", 1, 12, 4, 0, -1},
        {"Image size of job updated: 12\n\t3-MemoryUsage\n...\n", 1, 12, -1, 0, -1},
        {"Image size of job updated: -9000000000\n...\n", 1, -9000000000LL, -1, 0, -1},
        {"Image size of job updated: big\n...\n", 0, 0, 0, 0, 0},
        {"Image size changed: 12\n...\n", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with("006", c.body));
        JobImageSizeEvent* e = as<JobImageSizeEvent>(r);
        // The event object is there even when the read failed, so only the result tells whether
        // its fields may be used. They are compared only for a result of 1.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(r.result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(e->size, c.size);
            EXPECT_EQ(e->memoryUsage, c.memory);
            EXPECT_EQ(e->residentSetSize, c.resident);
            EXPECT_EQ(e->proportionalSetSize, c.proportional);
        }
    }
}

TEST(ShadowExceptionEvent, RecordAlwaysCarriesTheCounts) {
    ShadowExceptionEvent event;
    std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(false));
    ASSERT_NE(record, nullptr);
    // Both start at -1 so that the zeros checked below must have come from the record.
    double sent = -1;
    double received = -1;
    EXPECT_TRUE(record->LookupRealValue("SentBytes", sent));
    EXPECT_TRUE(record->LookupRealValue("ReceivedBytes", received));
    EXPECT_EQ(sent, 0.0);
    EXPECT_EQ(received, 0.0);

    std::string long_message(600, 'm');
    event.setMessage(long_message.c_str());
    // The field holds 511 characters and the closing NUL. A longer message is cut without an
    // error, here from 600 to 511.
    EXPECT_EQ(std::string(event.message), long_message.substr(0, 511));

    // Missing count lines leave the counts as they were.
    ReadResult r = read_event_text(event_with("007", "Shadow exception!\n\tlost the connection\n...\n"));
    ShadowExceptionEvent* back = as<ShadowExceptionEvent>(r);
    ASSERT_NE(back, nullptr);
    // A body without the two count lines is still a whole event, so the read succeeds.
    EXPECT_EQ(r.result, 1);
    EXPECT_STREQ(back->message, "lost the connection");
    EXPECT_EQ(back->sentBytes, 0.0f);
}

// A line from the log may have at most 1023 characters. One more makes the read fail instead of
// cutting the line, whereas setInfo below cuts 2000 characters to 1023 without complaint.
TEST(GenericEvent, LineLengthLimit) {
    struct Case {
        size_t length;
        int result;
    } cases[] = {
        // The header reader passes over all white space after the time,
        // so an empty line is no line: the closing line comes first.
        {0, 0}, {1, 1}, {1023, 1}, {1024, 0}, {5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string line(c.length, 'g');
        ReadResult r = read_event_text(event_with("008", line + "\n...\n"));
        GenericEvent* e = as<GenericEvent>(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(r.result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(std::string(e->info), line);
        }
    }
    GenericEvent event;
    std::string long_info(2000, 'i');
    event.setInfo(long_info.c_str());
    EXPECT_EQ(std::string(event.info).size(), 1023u);
    // Info that was never set is left out of the record, unlike the counts of a shadow exception.
    std::unique_ptr<compat_lodax::Lodax> record(GenericEvent().toLodax(false));
    std::string info;
    EXPECT_FALSE(record->LookupString("Info", info));
}

TEST(JobAbortedAndSuspendedEvents, Readers) {
    // Blanks around the reason are dropped along with its leading tab, so "  via the tool  " reads
    // as "via the tool".
    ReadResult r = read_event_text(event_with("009", "Job was aborted by the user.\n\t  via the tool  \n...\n"));
    JobAbortedEvent* aborted = as<JobAbortedEvent>(r);
    ASSERT_NE(aborted, nullptr);
    EXPECT_EQ(r.result, 1);
    EXPECT_STREQ(aborted->getReason(), "via the tool");
    // A reread without reason line frees the old reason.
    FilePtr file = file_with("Job was aborted by the user.\n...\n");
    bool end = false;
    // readEvent takes a body without a header and fills the same object again. If it kept the old
    // reason, this event would report one that its text does not have.
    EXPECT_EQ(aborted->readEvent(file.get(), end), 1);
    EXPECT_EQ(aborted->getReason(), nullptr);
    EXPECT_TRUE(end);

    // The line with the process count is required, and its wording must match in full. When either
    // fails the number stays at -1, so it cannot be taken for a real count.
    struct Case {
        const char* body;
        int result;
        int pids;
    } cases[] = {
        {"Job was suspended.\n\tNumber of processes actually suspended: 4\n...\n", 1, 4},
        {"Job was suspended.\n...\n", 0, -1},
        {"Job was suspended.\n\tNumber of processes: 4\n...\n", 0, -1},
        {"Job was paused.\n...\n", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult s = read_event_text(event_with("010", c.body));
        JobSuspendedEvent* e = as<JobSuspendedEvent>(s);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(e->numberOfPids, c.pids);
    }
    // The unsuspended reader accepts only its own sentence, so a body of the suspended event under
    // number 011 fails.
    EXPECT_EQ(read_event_text(event_with("011", "Job was unsuspended.\n...\n")).result, 1);
    EXPECT_EQ(read_event_text(event_with("011", "Job was suspended.\n...\n")).result, 0);
}

// What reading an aborted event gives: the answer, the reason (up to a NUL
// byte, as a C text holds it) and what is left of the file.
std::string read_aborted(const std::string& text) {
    FilePtr file = file_with(text);
    ReadResult r = read_event(file.get());
    const auto* e = dynamic_cast<const JobAbortedEvent*>(r.event.get());
    const char* reason = e ? e->getReason() : nullptr;
    return std::to_string(r.result) + " end " + std::to_string(r.gotEndLine) + " reason [" +
           (reason ? reason : "(none)") + "] rest [" + rest_of(file.get()) + "]";
}

// The reason of one line is taken from the line in place; it must be what
// the general reading (a copy, then the further lines of the text) takes,
// for reasons of one line and of several, blanks and NUL bytes around.
TEST(JobAbortedEvent, OneLineReasonsReadAsTheGeneralReading) {
    // Built by count, because a string made from a literal would end at its first NUL byte.
    const std::string nul(1, '\0');
    // Besides plain reasons these hold a carriage return, NUL bytes inside and at the end of a
    // line, blank lines, several lines, and no reason at all. The one without a line end runs into
    // whatever follows, so "..." becomes part of its line and closes nothing.
    const std::string reasons[] = {
        "\tremoved by the queue owner\n",
        "\t  via the tool  \r\n",
        "\tvia" + nul + " the tool\n",
        "\t\n",
        "\tfirst line\n\tsecond line\n\tthird\n",
        "\tfirst line\n\t\n",
        "\tfirst" + nul + "\n\tsecond\n",
        "\tno end line\n",
        "\tno line end",
        "",
    };
    for (const std::string& reason : reasons) {
        // Each reason is followed by a closing line and another event, by a closing line at the
        // end of the file, or by nothing, which makes 30 texts in all.
        for (const std::string& after : {std::string("...\n") + kNextAborted, std::string("...\n"), std::string()}) {
            const std::string text = event_with("009", "Job was aborted by the user.\n" + reason + after);
            std::string general;
            {
                // The general reading holds only while this object lives. The inner block ends it
                // before the second read below, which must run the usual way or the test would
                // compare the general reading with itself.
                GeneralScansScope off;
                general = read_aborted(text);
            }
            EXPECT_EQ(read_aborted(text), general) << "[" << text << "]";
        }
    }
}

TEST(JobHeldEvent, ReasonAndCodes) {
    JobHeldEvent held;
    held.setReasonCode(3);
    held.setReasonSubCode(-2);
    // A missing reason is written as a fixed sentence, and the reader turns that sentence back
    // into no reason, so null survives the round trip.
    EXPECT_EQ(body_of(held), "Job was held.\n\tReason unspecified\n\tCode 3 Subcode -2\n");
    ReadResult r = read_event_text(event_text(held, kOptions));
    JobHeldEvent* back = as<JobHeldEvent>(r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(back->getReason(), nullptr);
    EXPECT_EQ(back->getReasonCode(), 3);
    EXPECT_EQ(back->getReasonSubCode(), -2);

    // Without a code line the codes are 0, whatever they were.
    FilePtr file = file_with("Job was held.\n\tdisk full\n...\n");
    bool end = false;
    // The object still holds 3 and -2 from the read above, so the zeros show that a reread sets
    // the codes afresh.
    EXPECT_EQ(back->readEvent(file.get(), end), 1);
    EXPECT_STREQ(back->getReason(), "disk full");
    EXPECT_EQ(back->getReasonCode(), 0);
    EXPECT_EQ(back->getReasonSubCode(), 0);

    compat_lodax::Lodax record;
    record.AssignValue("HoldReasonCode", 21);
    // The record names only the code. The subcode was -2 and must become 0, or it would stay
    // behind beside a code it does not belong to.
    held.initFromLodax(&record);
    EXPECT_EQ(held.getReasonCode(), 21);
    EXPECT_EQ(held.getReasonSubCode(), 0);
}

// The end flag tells whether the closing line was already used up. That happens only when it
// stands where the reason was expected. Once a reason line is read, even a blank one that gives no
// reason, the closing line is left for the caller and the flag stays false.
TEST(JobReleasedEvent, ReasonLine) {
    struct Case {
        const char* body;
        const char* reason;
        bool end;
    } cases[] = {
        {"Job was released.\n...\n", nullptr, true},
        {"Job was released.\n\t   \n...\n", nullptr, false},
        {"Job was released.\n\tby the owner\n...\n", "by the owner", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with("013", c.body));
        JobReleasedEvent* e = as<JobReleasedEvent>(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.gotEndLine, c.end);
        if (c.reason) {
            EXPECT_STREQ(e->getReason(), c.reason);
        } else {
            EXPECT_EQ(e->getReason(), nullptr);
        }
    }
}

}  // namespace
}  // namespace lifecycle_events_test
