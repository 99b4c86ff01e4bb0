// Tests of the factory, FutureEvent and the common part of the record form.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "event_fixtures.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/termination_events.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/record/compat_lodax.h"

namespace event_factory_test {

using namespace eventlog_test;

namespace {

// Checks that event numbers, known or not, give an event, and that events survive the trip through
// text and through records. Text goes through read_event_text, which scans the number, asks the
// factory for the object and lets it read the rest; records go through toLodax and
// createEventFromLodax. An unknown number yields a FutureEvent, which keeps the first line as its
// head and the rest as its payload so that it can be written back unchanged. Times depend on the
// TZ setting, so tests that compare them pin a zone first.
TEST(EventFactory, NumbersWithoutAClassReadAsFutureEvents) {
    ZoneScope pinned(kZoneUtc);
    const std::string body =
        "Something new happened.\n"
        "\tWith a detail line\r\n"
        "Answer = 42\n";
    for (int number : {31, 32, 39, 40, -5}) {
        SCOPED_TRACE(number);
        char header[64];
        // The width of three includes the sign: -5 becomes "-05" and 39 becomes "039", and %d
        // reads both back as decimal numbers.
        snprintf(header, sizeof header, "%03d (007.001.000) 2024-03-04 05:06:07Z ", number);
        const std::string text = std::string(header) + body + "...\n";
        // The extra line after "..." shows that the reader stops there: none of it may turn up in
        // the payload.
        ReadResult r = read_event_text(text + "next event\n");
        ASSERT_NE(r.event, nullptr);
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(r.gotEndLine);
        FutureEvent* future = dynamic_cast<FutureEvent*>(r.event.get());
        ASSERT_NE(future, nullptr);
        EXPECT_EQ(future->eventNumber, number);
        EXPECT_EQ(future->head(), "Something new happened.");
        EXPECT_EQ(future->payload(), "\tWith a detail line\r\nAnswer = 42\n");
        // Byte equality holds only because the payload keeps its tab and its carriage return.
        EXPECT_EQ(event_text(*future, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC), text);
    }
}

TEST(EventFactory, AnEmptyFutureBodyStillWritesOneLine) {
    ZoneScope pinned(kZoneUtc);
    FutureEvent event(40);
    event.cluster = 1;
    event.proc = 0;
    event.subproc = 0;
    event.eventTime = kWhen;
    const std::string text = event_text(event, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
    // The empty head still gets its line feed; without it the "..." would join the header line and
    // no longer close the event.
    EXPECT_EQ(text, "040 (001.000.000) 2024-03-04 05:06:07Z \n...\n");
    ReadResult r = read_event_text(text);
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(r.gotEndLine);
    EXPECT_EQ(event_text(*r.event, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC), text);
}

TEST(EventFactory, FutureEventSettersAndReaderEdges) {
    FutureEvent event(99);
    struct Case {
        // Just one line end is removed, with "\r\n" counting as one, so "line\n\n" keeps its first
        // line feed.
        const char* given;
        const char* head;
    } heads[] = {{"line\n", "line"}, {"line\r\n", "line"}, {"line\n\n", "line\n"}, {"line", "line"}};
    for (const auto& c : heads) {
        event.setHead(c.given);
        EXPECT_EQ(event.head(), c.head);
    }
    event.setPayload("a\r\nb\n");
    EXPECT_EQ(event.payload(), "a\r\nb\n");

    // Without a closing line the body runs to the end of the input; a bare
    // "..." without line end is body text for this reader.
    FilePtr file = file_with("head\nmore\n...");
    bool end = false;
    EXPECT_EQ(event.readEvent(file.get(), end), 1);
    EXPECT_FALSE(end);
    EXPECT_EQ(event.head(), "head");
    EXPECT_EQ(event.payload(), "more\n...");
}

TEST(EventFactory, EveryNumberMakesAnEventCarryingIt) {
    // The range runs past both ends of the known numbers, so negative and too large ones must also
    // give an object, which the caller owns.
    for (int number = -3; number <= 45; ++number) {
        std::unique_ptr<ULogEvent> event(createEventByNumber(number));
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->eventNumber, number);
    }
    std::unique_ptr<ULogEvent> submit(createEventByNumber(ULOG_SUBMIT));
    EXPECT_NE(dynamic_cast<SubmitEvent*>(submit.get()), nullptr);
    std::unique_ptr<ULogEvent> node(createEventByNumber(ULOG_NODE_TERMINATED));
    EXPECT_NE(dynamic_cast<NodeTerminatedEvent*>(node.get()), nullptr);
}

TEST(EventRecord, MyTypeFollowsTheTable) {
    // The names come from a table and not from the classes: number 13 gives "JobReleaseEvent",
    // while the class is JobReleasedEvent.
    struct Case {
        int number;
        const char* my_type;
    } cases[] = {
        {0, "SubmitEvent"},          {5, "JobTerminatedEvent"}, {13, "JobReleaseEvent"},
        {15, "NodeTerminatedEvent"}, {34, "FutureEvent"},       {31, "FutureEvent"},
        {39, "FutureEvent"},         {40, "FutureEvent"},       {-5, "FutureEvent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        std::unique_ptr<ULogEvent> event(createEventByNumber(c.number));
        std::unique_ptr<compat_lodax::Lodax> record(event->toLodax(false));
        ASSERT_NE(record, nullptr);
        std::string my_type;
        EXPECT_TRUE(record->LookupString("MyType", my_type));
        EXPECT_EQ(my_type, c.my_type);
        int number = 0;
        // A negative number is left out of the record, so for -5 the lookup must fail.
        EXPECT_EQ(record->LookupIntValue("EventTypeNumber", number), c.number >= 0);
    }
}

TEST(EventRecord, UtcTimeRestoresTheSameMomentInAnyZone) {
    // July falls in daylight saving time and kWhen in standard time, so the eastern zone is tried
    // at both of its offsets.
    const int64_t summer = utc_seconds(2024, 7, 4, 3, 2, 1);
    for (const char* writer_zone : {kZoneUtc, kZoneEastern}) {
        for (const char* reader_zone : {kZoneUtc, kZoneEastern}) {
            for (int64_t when : {kWhen, summer}) {
                SCOPED_TRACE(std::string(writer_zone) + " -> " + reader_zone);
                std::unique_ptr<compat_lodax::Lodax> record;
                {
                    // The inner block ends the writer's zone before the reader's is pinned, and
                    // the record outlives it.
                    ZoneScope pinned(writer_zone);
                    JobHeldEvent held;
                    held.cluster = 3;
                    held.eventTime = when;
                    record.reset(held.toLodax(true));
                }
                ASSERT_NE(record, nullptr);
                std::string text;
                record->LookupString("EventTime", text);
                EXPECT_EQ(text.back(), 'Z');
                ZoneScope pinned(reader_zone);
                std::unique_ptr<ULogEvent> back(createEventFromLodax(record.get()));
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(back->eventTime, when);
                EXPECT_EQ(back->cluster, 3);
                // proc was never set, so it comes back as -1, the unset value.
                EXPECT_EQ(back->proc, -1);
            }
        }
    }
}

TEST(EventRecord, LocalTimeIsWrittenWithoutZone) {
    ZoneScope pinned(kZoneEastern);
    JobUnsuspendedEvent event;
    event.eventTime = kWhen;
    // Zero is a real cluster and must be written, while the unset proc must be absent from the
    // record.
    event.cluster = 0;
    std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(false));
    ASSERT_NE(record, nullptr);
    std::string text;
    ASSERT_TRUE(record->LookupString("EventTime", text));
    // 05:06:07 UTC less the five hours of eastern standard time is 00:06:07 on the same day.
    EXPECT_EQ(text, "2024-03-04T00:06:07");
    int cluster = -1;
    EXPECT_TRUE(record->LookupIntValue("Cluster", cluster));
    EXPECT_EQ(cluster, 0);
    EXPECT_FALSE(record->LookupIntValue("Proc", cluster));
    std::unique_ptr<ULogEvent> back(createEventFromLodax(record.get()));
    EXPECT_EQ(back->eventTime, kWhen);
}

TEST(EventRecord, RecordsWithoutANumberGiveNoEvent) {
    compat_lodax::Lodax record;
    EXPECT_EQ(createEventFromLodax(&record), nullptr);
    EXPECT_EQ(createEventFromLodax(nullptr), nullptr);
    // The text "5" is not converted to a number, so the record still counts as having none.
    record.AssignValue("EventTypeNumber", "5");
    EXPECT_EQ(createEventFromLodax(&record), nullptr);
    // A boolean counts as 0 or 1.
    record.AssignValue("EventTypeNumber", true);
    std::unique_ptr<ULogEvent> event(createEventFromLodax(&record));
    ASSERT_NE(event, nullptr);
    EXPECT_NE(dynamic_cast<ExecuteEvent*>(event.get()), nullptr);
}

TEST(EventRecord, FutureEventCarriesItsBodyAsAttributes) {
    FutureEvent event(40);
    event.setHead("Head line");
    // Of these lines only the two assignments can become attributes; the plain line, the blank
    // line and the carriage return are lost on the way through the record.
    event.setPayload("Answer = 42\r\nnot an assignment\n\nName = \"x\"\n");
    std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(true));
    ASSERT_NE(record, nullptr);
    std::string head;
    EXPECT_TRUE(record->LookupString("EventHead", head));
    EXPECT_EQ(head, "Head line");
    int answer = 0;
    EXPECT_TRUE(record->LookupIntValue("Answer", answer));
    EXPECT_EQ(answer, 42);

    std::unique_ptr<ULogEvent> back(createEventFromLodax(record.get()));
    FutureEvent* future = dynamic_cast<FutureEvent*>(back.get());
    ASSERT_NE(future, nullptr);
    EXPECT_EQ(future->head(), "Head line");
    // The framing attributes are left out; the rest in name order.
    EXPECT_EQ(future->payload(), "Answer = 42\nName = \"x\"\n");

    compat_lodax::Lodax bare;
    bare.AssignValue("EventTypeNumber", 40);
    // Filling an event already in use must clear the old head and payload when the record has
    // neither.
    future->initFromLodax(&bare);
    EXPECT_EQ(future->head(), "");
    EXPECT_EQ(future->payload(), "");
}

}  // namespace
}  // namespace event_factory_test
