// The log header: its line as written (padded, cut), parsed back with nine
// or seven fields, refused when it is not a header, and read as the first
// event of a file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reader_fixtures.h"
#include "varkel_utils/eventlog/internal/user_log_header.h"

namespace user_log_header_test {

using namespace reader_test;

namespace {

// A header with every field set to a different value. The size and the file offset exceed 32 bits,
// so a narrower type on the way would show, and the creator's name holds a blank, which makes the
// angle brackets around it matter when parsing.
UserLogHeader full_header() {
    UserLogHeader h;
    h.setId("host.1.1700000000.5");
    h.setSequence(4);
    h.setCtime(1700000000);
    h.setSize(123456789012LL);
    h.setNumEvents(77);
    h.setFileOffset(9000000000LL);
    h.setEventOffset(300);
    h.setMaxRotation(3);
    h.setCreatorName("shared writer");
    return h;
}

using HeaderTest = ReaderTest;

// ExtractEvent returns 0 for a header and 1 for anything else, and IsValid must agree with it. The
// time, id and sequence are the least a header needs; fields missing after these keep their
// defaults, such as -1 for the rotation.
TEST_F(HeaderTest, LinesAsWrittenAndParsedBack) {
    const struct {
        const char* what;
        std::string info;
        int result;
        int max_rotation;
        const char* creator;
    } cases[] = {
        {"nine fields",
         "Global JobLog: ctime=1700000000 id=host.1.1700000000.5 sequence=4 size=123456789012 events=77 "
         "offset=9000000000 event_off=300 max_rotation=3 creator_name=<shared writer>",
         0, 3, "shared writer"},
        {"seven fields",
         "Global JobLog: ctime=1700000000 id=host.1.1700000000.5 sequence=4 size=123456789012 events=77 "
         "offset=9000000000 event_off=300",
         0, -1, ""},
        {"three fields", "Global JobLog: ctime=1700000000 id=host.1.1700000000.5 sequence=4", 0, -1, ""},
        {"two fields", "Global JobLog: ctime=1700000000 id=host.1.1700000000.5", 1, -1, ""},
        {"not a header", "a note from the queue", 1, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GenericEvent e;
        e.setInfo(c.info.c_str());
        UserLogHeader h;
        EXPECT_EQ(h.ExtractEvent(&e), c.result);
        EXPECT_EQ(h.IsValid(), c.result == 0);
        // A refused line promises nothing about the fields, so they are compared for accepted
        // lines only.
        if (c.result != 0) continue;
        EXPECT_EQ(h.getId(), "host.1.1700000000.5");
        EXPECT_EQ(h.getCtime(), 1700000000);
        EXPECT_EQ(h.getSequence(), 4);
        EXPECT_EQ(h.getMaxRotation(), c.max_rotation);
        EXPECT_EQ(h.getCreatorName(), c.creator);
        // Just the line with nine fields gets here, because the one with seven also leaves the
        // rotation at -1.
        if (c.max_rotation != -1) {
            EXPECT_EQ(h.getSize(), 123456789012LL);
            EXPECT_EQ(h.getNumEvents(), 77);
            EXPECT_EQ(h.getFileOffset(), 9000000000LL);
            EXPECT_EQ(h.getEventOffset(), 300);
        }
    }

    JobAbortedEvent other;
    UserLogHeader h;
    // An event of another type is refused with the same 1 as a generic event holding some other
    // text.
    EXPECT_EQ(h.ExtractEvent(&other), 1);
}

// The written line has a fixed least width of 256 and a greatest of 1023 characters. Padding must
// not change what is read back.
TEST_F(HeaderTest, FormattedLineIsPaddedOrCut) {
    UserLogHeader h = full_header();
    GenericEvent e;
    ASSERT_TRUE(h.formatHeaderEvent(e));
    const std::string line = e.info;
    EXPECT_EQ(line.size(), 256u);
    // Without its padding the line is 169 characters long, so 87 blanks were added. Comparing the
    // length after the last nonblank shows that nothing else was appended.
    EXPECT_EQ(line.find_last_not_of(' ') + 1,
              std::string("Global JobLog: ctime=1700000000 id=host.1.1700000000.5 sequence=4 size=123456789012 "
                          "events=77 offset=9000000000 event_off=300 max_rotation=3 creator_name=<shared writer>")
                  .size());
    UserLogHeader back;
    ASSERT_EQ(back.ExtractEvent(&e), 0);
    std::string a, b;
    h.setId(h.getId());
    // Printing all the fields at once checks the whole parsed header in one comparison. The names
    // differ from those in the log line, for example seq for sequence and num for events.
    back.sprint(b);
    EXPECT_EQ(b,
              "id=host.1.1700000000.5 seq=4 ctime=1700000000 size=123456789012 num=77 file_offset=9000000000 "
              "event_offset=300 max_rotation=3 creator_name=<shared writer>");
    UserLogHeader fresh;
    // A header that was never filled prints one word instead of its default numbers.
    fresh.sprint(a);
    EXPECT_EQ(a, "invalid");

    // A 100-character line becomes 256 characters ending in blanks.
    UserLogHeader shortish;
    shortish.setId("i");
    shortish.setCreatorName("");
    GenericEvent small;
    shortish.formatHeaderEvent(small);
    EXPECT_EQ(strlen(small.info), 256u);
    EXPECT_EQ(small.info[255], ' ');

    // A creator name of 200 characters is written and read back whole.
    UserLogHeader named = full_header();
    // The line grows to 169 - 13 + 200 = 356 characters, past the padded width but below the cut,
    // so the closing bracket survives and the name can be read back.
    named.setCreatorName(std::string(200, 'n'));
    GenericEvent long_name;
    named.formatHeaderEvent(long_name);
    UserLogHeader named_back;
    ASSERT_EQ(named_back.ExtractEvent(&long_name), 0);
    EXPECT_EQ(named_back.getCreatorName(), std::string(200, 'n'));
    EXPECT_EQ(named_back.getMaxRotation(), 3);

    // Long texts and numbers push the line past 1023: cut there.
    UserLogHeader big = full_header();
    // The two texts alone make 1200 characters, so the cut is certain whatever the numbers take
    // up.
    big.setId(std::string(600, 'i'));
    big.setCreatorName(std::string(600, 'c'));
    big.setSize(INT64_MAX);
    GenericEvent cut;
    // Cutting is not a failure: the call still returns true and the event holds the first 1023
    // characters.
    ASSERT_TRUE(big.formatHeaderEvent(cut));
    EXPECT_EQ(strlen(cut.info), 1023u);
    EXPECT_EQ(logged("Generated (truncated) log header"), 0u);  // a D_FULLDEBUG line
}

TEST_F(HeaderTest, ReadAsTheFirstEventOfAFile) {
    const std::string log = path("EventLog");
    // The file holds a header followed by one job event, so the same reader can be asked for a
    // header three times: at the header, at an ordinary event and at the end.
    write_file(log, header_text("log.one", 2, 5000, 40) + job_text(1));
    ReadUserLog reader(log.c_str(), true);
    ASSERT_TRUE(reader.isInitialized());
    ReadUserLogHeader h;
    ASSERT_EQ(h.Read(reader), ULOG_OK);
    EXPECT_EQ(h.getId(), "log.one");
    EXPECT_EQ(h.getSequence(), 2);
    EXPECT_EQ(h.getFileOffset(), 5000);
    EXPECT_EQ(h.getEventOffset(), 40);
    EXPECT_EQ(h.getCreatorName(), "fixture");

    // The next event is no header.
    ReadUserLogHeader second;
    // An event that is no header gives the same code as the end of the file, so this result alone
    // does not tell a caller which of the two was met. The header object stays invalid.
    EXPECT_EQ(second.Read(reader), ULOG_NO_EVENT);
    EXPECT_FALSE(second.IsValid());
    // And at the end there is nothing to read.
    EXPECT_EQ(second.Read(reader), ULOG_NO_EVENT);
}

}  // namespace
}  // namespace user_log_header_test
