// Tests of the status, attribute, PRE-skip and job-factory events at their
// edges: the tolerant readers of the factory events, the lossy round trips
// the format has always had, words too long for an attribute update, and
// the job ad's attributes against the event's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "event_fixtures.h"
#include "varkel_utils/eventlog/internal/status_factory_events.h"
#include "varkel_utils/record/compat_lodax.h"

namespace status_factory_events_test {

using namespace eventlog_test;

namespace {

// The factory must return an object for each number from ULOG_NODE_EXECUTE to
// ULOG_FACTORY_RESUMED, both ends included. Within that range only the two stage numbers may come
// back as FutureEvent, so a number that loses its own class fails here even though the pointer is
// not null.
TEST(EventFactory, EveryClassOfTheTableIsMade) {
    for (int number = ULOG_NODE_EXECUTE; number <= ULOG_FACTORY_RESUMED; ++number) {
        SCOPED_TRACE(number);
        std::unique_ptr<ULogEvent> event(createEventByNumber(number));
        ASSERT_NE(event, nullptr);
        bool future = dynamic_cast<FutureEvent*>(event.get()) != nullptr;
        // Comparing the two booleans checks both directions: a stage number must be a FutureEvent
        // and any other number must not be.
        EXPECT_EQ(future, number == ULOG_JOB_STAGE_IN || number == ULOG_JOB_STAGE_OUT);
    }
    // The loop only rules out FutureEvent; these two casts also pin the exact class behind a
    // number.
    std::unique_ptr<ULogEvent> update(createEventByNumber(ULOG_ATTRIBUTE_UPDATE));
    EXPECT_NE(dynamic_cast<AttributeUpdate*>(update.get()), nullptr);
    std::unique_ptr<ULogEvent> paused(createEventByNumber(ULOG_FACTORY_PAUSED));
    EXPECT_NE(dynamic_cast<FactoryPausedEvent*>(paused.get()), nullptr);
}

// Completion 1 is written as the word Complete, after a tab on the line of the counts. The same
// event then goes through the full text with its header and must come back with all three numbers
// unchanged.
TEST(FactoryRemoveEvent, CountsAndCompletionOnOneLine) {
    FactoryRemoveEvent event;
    event.nextProcId = 10;
    event.nextRow = 5;
    event.completion = 1;
    std::string body;
    ASSERT_TRUE(event.formatBody(body));
    EXPECT_EQ(body, "Factory removed\n\tMaterialized 10 jobs from 5 items.\tComplete\n");
    ReadResult r = read_event_text(event_text(event, kOptions));
    FactoryRemoveEvent* back = as<FactoryRemoveEvent>(r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(back->nextProcId, 10);
    EXPECT_EQ(back->nextRow, 5);
    EXPECT_EQ(back->completion, 1);
}

// readEvent returns 1 for each of these bodies, even one with nothing after the title, so the
// result alone does not tell whether counts were found. The completion word is matched without
// regard to case: complete gives 1, incomplete 0, paused 2. Error keeps a negative code, so "Error
// -7" gives -7, while "Error 4" and a bare "ERROR" both give -1.
TEST(FactoryRemoveEvent, ReadingIsTolerant) {
    struct Case {
        const char* body;
        int procs;
        int rows;
        int completion;
        const char* notes;
    } cases[] = {
        {"Factory removed\n\tMaterialized 3 jobs from 2 items.\tError 4\n...\n", 3, 2, -1, nullptr},
        {"Factory removed\n\tMaterialized 3 jobs from 2 items.\tError -7\n...\n", 3, 2, -7, nullptr},
        {"Factory removed\n\tMaterialized 3 jobs from 2 items.\tERROR\n...\n", 3, 2, -1, nullptr},
        {"Factory removed\n\tMaterialized 3 jobs from 2 items.\tpaused\n\t  by hand\n...\n", 3, 2, 2, "by hand"},
        {"Factory removed\n\tMaterialized 3 jobs from 2 items.\tIncomplete\n...\n", 3, 2, 0, nullptr},
        // Without the counts the completion word is still read.
        {"Factory removed\n\tcomplete\n...\n", 0, 0, 1, nullptr},
        // The description may be missing.
        {"\tMaterialized 8 jobs from 1 items.\tComplete\n...\n", 8, 1, 1, nullptr},
        {"Factory removed\n...\n", 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FilePtr file = file_with(c.body);
        FactoryRemoveEvent event;
        // The members start with values no row expects. A reader that left a member alone when its
        // text is missing would leave 99 or "old" behind; the last row, with only a title, needs 0
        // and null notes.
        event.nextProcId = 99;
        event.completion = 99;
        event.setNotes("old");
        bool got_end_line = false;
        EXPECT_EQ(event.readEvent(file.get(), got_end_line), 1);
        EXPECT_EQ(event.nextProcId, c.procs);
        EXPECT_EQ(event.nextRow, c.rows);
        EXPECT_EQ(event.completion, c.completion);
        if (c.notes) {
            EXPECT_STREQ(event.getNotes(), c.notes);
        } else {
            EXPECT_EQ(event.getNotes(), nullptr);
        }
    }
    // A null file is answered with result 0 instead of being read from.
    FactoryRemoveEvent event;
    bool got_end_line = false;
    EXPECT_EQ(event.readEvent(nullptr, got_end_line), 0);
}

// With no reason set, the HoldCode line moves up to the place right after the title, where the
// reader expects the reason. The number 7 therefore survives only inside the reason text, and no
// code is parsed from it.
TEST(FactoryPausedEvent, HoldCodeWithoutReasonIsReadAsTheReason) {
    FactoryPausedEvent event;
    event.holdCode = 7;
    std::string body;
    ASSERT_TRUE(event.formatBody(body));
    EXPECT_EQ(body, "Job Materialization Paused\n\tHoldCode 7\n");

    FactoryPausedEvent back;
    // The preset 2 shows that holdCode keeps its earlier value when no code line is parsed; a
    // default-constructed member could not show that.
    back.holdCode = 2;
    bool got_end_line = false;
    FilePtr whole = file_with(body + "...\n");
    EXPECT_EQ(back.readEvent(whole.get(), got_end_line), 1);
    EXPECT_STREQ(back.getReason(), "HoldCode 7");
    EXPECT_EQ(back.holdCode, 2);
    EXPECT_EQ(back.pauseCode, 0);
}

// The two codes may stand on separate lines or share one. They are looked for only after the
// reason line, and the reading still succeeds when either or both are absent.
TEST(FactoryPausedEvent, ReadingCodes) {
    struct Case {
        const char* body;
        const char* reason;
        int pause;
        int hold;
    } cases[] = {
        {"Job Materialization Paused\n\theld\n\tPauseCode 3\n\tHoldCode 5\n...\n", "held", 3, 5},
        {"Job Materialization Paused\n\theld\n\tPauseCode 3 HoldCode 6\n...\n", "held", 3, 6},
        {"Job Materialization Paused\n\theld\n\tHoldCode 4\n...\n", "held", 0, 4},
        // A line with neither code ends the reading.
        {"Job Materialization Paused\n\theld\n\tother\n\tHoldCode 4\n...\n", "held", 0, -1},
        {"Job Materialization Paused\n...\n", nullptr, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FilePtr file = file_with(c.body);
        FactoryPausedEvent event;
        // The presets show that the codes are treated differently: pauseCode 9 must become 0 when
        // the text has no PauseCode, whereas holdCode keeps the -1 it had before the read.
        event.pauseCode = 9;
        event.holdCode = -1;
        bool got_end_line = false;
        EXPECT_EQ(event.readEvent(file.get(), got_end_line), 1);
        if (c.reason) {
            EXPECT_STREQ(event.getReason(), c.reason);
        } else {
            EXPECT_EQ(event.getReason(), nullptr);
        }
        EXPECT_EQ(event.pauseCode, c.pause);
        EXPECT_EQ(event.holdCode, c.hold);
    }
}

TEST(FactoryResumedAndSubmitEvents, Reading) {
    ReadResult r = read_event_text(event_with_number(38, "Job Materialization Resumed\n\t  by the owner\n...\n"));
    FactoryResumedEvent* resumed = as<FactoryResumedEvent>(r);
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(r.result, 1);
    EXPECT_STREQ(resumed->getReason(), "by the owner");

    // User notes alone come back as log notes.
    FactorySubmitEvent submit;
    submit.setSubmitHost("<127.0.0.1:40001>");
    submit.setUserNotes("only the user's");
    r = read_event_text(event_text(submit, kOptions));
    FactorySubmitEvent* back = as<FactorySubmitEvent>(r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(r.result, 1);
    // A single notes line fills the log notes whichever setter it came from, so the text form does
    // not preserve which of the two was set.
    EXPECT_STREQ(back->getLogNotes(), "only the user's");
    EXPECT_EQ(back->getUserNotes(), nullptr);

    // A body that does not fit the event's number gives result 0.
    r = read_event_text(event_with_number(35, "Job submitted from host: <a>\n...\n"));
    EXPECT_EQ(r.result, 0);
}

// The two long words sit on either side of the limit: 4095 characters are read whole, while 4096
// make the whole read fail rather than give a shortened word. This holds for the name as well as
// for the value.
TEST(AttributeUpdate, ReadingLines) {
    const std::string long_word(4096, 'v');
    const std::string longest_word(4095, 'v');
    struct Case {
        std::string line;
        int result;
        const char* name;
        const char* oldValue;
        std::string value;
    } cases[] = {
        {"Changing job attribute JobPrio from 0 to 5", 1, "JobPrio", "0", "5"},
        {"Setting job attribute JobStatus to 2", 1, "JobStatus", nullptr, "2"},
        // A value with a blank reads back as its first word.
        {"Setting job attribute Owner to \"a b\"", 1, "Owner", nullptr, "\"a"},
        {"Setting job attribute Owner to " + longest_word, 1, "Owner", nullptr, longest_word},
        {"Setting job attribute Owner to " + long_word, 0, nullptr, nullptr, ""},
        {"Changing job attribute " + long_word + " from 0 to 1", 0, nullptr, nullptr, ""},
        {"Setting job attribute Owner", 0, nullptr, nullptr, ""},
        {"Deleting job attribute Owner", 0, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        // Only the first 60 characters go into the trace, so a failure in a row with a
        // 4096-character word stays readable.
        SCOPED_TRACE(c.line.substr(0, 60));
        FilePtr file = file_with(c.line + "\n...\n");
        AttributeUpdate event;
        // Stale values prove that reading clears them: the name must be null after a failed read,
        // and the old value must be null after a "Setting" line, which carries none.
        event.setName("stale");
        event.setOldValue("stale");
        bool got_end_line = false;
        EXPECT_EQ(event.readEvent(file.get(), got_end_line), c.result);
        if (c.result == 0) {
            EXPECT_EQ(event.getName(), nullptr);
            // A failed row stops here because the last check builds a std::string from getValue(),
            // which must not be done with a null pointer.
            continue;
        }
        EXPECT_STREQ(event.getName(), c.name);
        if (c.oldValue) {
            EXPECT_STREQ(event.getOldValue(), c.oldValue);
        } else {
            EXPECT_EQ(event.getOldValue(), nullptr);
        }
        EXPECT_EQ(std::string(event.getValue()), c.value);
    }

    // Null arguments leave the fields alone.
    AttributeUpdate event;
    event.setName("A");
    event.setName(nullptr);
    event.setValue(nullptr);
    EXPECT_STREQ(event.getName(), "A");
    EXPECT_EQ(event.getValue(), nullptr);
}

// Without an ad formatBody returns false, yet the title is already in the output, so callers must
// go by the result and not by whether the string is empty. Lookups on such an event fail as well.
TEST(JobAdInformationEvent, TextNeedsAnAdAndEveryLineAnAssignment) {
    JobAdInformationEvent empty;
    std::string body;
    EXPECT_FALSE(empty.formatBody(body));
    EXPECT_EQ(body, "Job ad information event triggered.\n");
    int value = 0;
    EXPECT_FALSE(empty.LookupIntValue("Cluster", value));

    struct Case {
        const char* body;
        int result;
    } cases[] = {
        {"Job ad information event triggered.\nA = 1\nB = \"two\"\n...\n", 1},
        {"Job ad information event triggered.\n...\n", 0},
        {"Job ad information event triggered.\nA = 1\nnot an assignment\n...\n", 0},
        {"Job ad event triggered.\nA = 1\n...\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with_number(28, c.body));
        // The event object is returned even when its body is refused, so only the result separates
        // the good row from the others. One bad line after a good assignment is enough for 0.
        ASSERT_NE(r.event, nullptr);
        EXPECT_EQ(r.result, c.result);
    }
    ReadResult r =
        read_event_text(event_with_number(28, "Job ad information event triggered.\nA = 1\nB = \"two\"\n...\n"));
    JobAdInformationEvent* event = as<JobAdInformationEvent>(r);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(r.gotEndLine);
    EXPECT_TRUE(event->LookupIntValue("A", value));
    EXPECT_EQ(value, 1);
    // This form of LookupString hands over an allocated string without the quotes of the log text;
    // the caller releases it with free.
    char* text = nullptr;
    ASSERT_TRUE(event->LookupString("B", &text));
    EXPECT_STREQ(text, "two");
    free(text);
}

// The ad's attributes are carried into the record, but where the event has a value of its own that
// one is used: Cluster is 12 and not 99, and MyType names the event class and not "Job". Owner has
// no rival and passes through.
TEST(JobAdInformationEvent, TheEventsClusterWinsInTheRecord) {
    JobAdInformationEvent event;
    event.cluster = 12;
    event.proc = 0;
    event.AssignValue("Cluster", 99);
    event.AssignValue("Owner", "alice");
    event.AssignValue("MyType", "Job");
    std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(true));
    ASSERT_NE(record, nullptr);
    int cluster = 0;
    EXPECT_TRUE(record->LookupIntValue("Cluster", cluster));
    EXPECT_EQ(cluster, 12);
    std::string text;
    EXPECT_TRUE(record->LookupString("Owner", text));
    EXPECT_EQ(text, "alice");
    EXPECT_TRUE(record->LookupString("MyType", text));
    EXPECT_EQ(text, "JobAdInformationEvent");
    // The ad keeps its own value.
    EXPECT_TRUE(event.LookupIntValue("Cluster", cluster));
    EXPECT_EQ(cluster, 99);
}

// Each status number accepts only its own sentence: the "known again" line gives 0 under 29 and 1
// under 30. A PRE-skip event also needs a notes line with text in it, so a line of blanks counts
// the same as a missing one.
TEST(StatusAndSkipEvents, OneLineBodies) {
    struct Case {
        int number;
        const char* body;
        int result;
    } cases[] = {
        {29, "The job's remote status is unknown\n...\n", 1},
        {29, "The job's remote status is known again\n...\n", 0},
        {30, "The job's remote status is known again\n...\n", 1},
        {34, "PRE script return value is PRE_SKIP value\n    DAG Node: x\n...\n", 1},
        {34, "PRE script return value is PRE_SKIP value\n    \n...\n", 0},
        {34, "PRE script return value is PRE_SKIP value\n...\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with_number(c.number, c.body));
        ASSERT_NE(r.event, nullptr);
        EXPECT_EQ(r.result, c.result);
    }
    // Writing follows the same rule as reading: without notes formatBody returns false, although
    // the title line has already been appended.
    PreSkipEvent skip;
    std::string body;
    EXPECT_FALSE(skip.formatBody(body));
    EXPECT_EQ(body, "PRE script return value is PRE_SKIP value\n");
}

}  // namespace
}  // namespace status_factory_events_test
