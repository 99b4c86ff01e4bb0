// Tests of the usage texts, the resource table and the checkpoint,
// eviction and termination readers at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "event_fixtures.h"
#include "varkel_utils/eventlog/internal/resource_table.h"
#include "varkel_utils/eventlog/internal/resource_usage.h"
#include "varkel_utils/eventlog/termination_events.h"
#include "varkel_utils/record/compat_lodax.h"

namespace termination_events_test {

using namespace eventlog_test;

namespace {

// The four usage lines after a terminated event's ending line, and the end.
const char kFourUsageLines[] =
    "\t\tUsr 0 00:00:01, Sys 0 00:00:00  -  Run Remote Usage\n"
    "\t\tUsr 0 00:00:02, Sys 0 00:00:00  -  Run Local Usage\n"
    "\t\tUsr 0 00:00:03, Sys 0 00:00:00  -  Total Remote Usage\n"
    "\t\tUsr 0 00:00:04, Sys 0 00:00:00  -  Total Local Usage\n...\n";

// Builds the text of one event by joining the number, the shared head and the body. Nothing is
// added after the body, so the caller must bring the title line and, where the reader should meet
// one, the closing "..." line.
std::string event_with(const char* number, const std::string& body) { return number + std::string(kHead) + body; }

// Takes each pair of seconds through four functions: out as a line and as bare text, then back
// from the text and from a file. A change to the layout on one side alone therefore breaks a check
// here.
TEST(ResourceUsage, LineAndTextForms) {
    // Seconds split into days and a clock time. For 2147483647, 24855 days make 2147472000 and the
    // remaining 11647 seconds are 03:14:07, which is the largest value 32 bits can show.
    struct Case {
        int32_t user, system;
        const char* text;
    } cases[] = {
        {86400 + 3600 + 60 + 1, 0, "Usr 1 01:01:01, Sys 0 00:00:00"},
        {59, 3600, "Usr 0 00:00:59, Sys 0 01:00:00"},
        {2147483647, 86399, "Usr 24855 03:14:07, Sys 0 23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResourceUsage usage;
        usage.userSeconds = c.user;
        usage.systemSeconds = c.system;
        std::string line;
        // The line gets one leading tab but neither a label nor a newline, which is why the file
        // text below adds both itself.
        ASSERT_TRUE(appendUsageLine(line, usage));
        EXPECT_EQ(line, std::string("\t") + c.text);
        // The text comes back in a buffer the caller owns and must release with free, not delete.
        char* text = usageToText(usage);
        EXPECT_STREQ(text, c.text);
        free(text);

        ResourceUsage from_text;
        // Two leading blanks are put before the text, because the parser has to skip blanks ahead
        // of "Usr".
        EXPECT_TRUE(usageFromText((std::string("  ") + c.text).c_str(), from_text));
        EXPECT_EQ(from_text.userSeconds, c.user);
        EXPECT_EQ(from_text.systemSeconds, c.system);

        // The reader must stop right after the last digit of the seconds. Its caller still needs
        // the label, so the rest of the line has to be unread, blanks included.
        FilePtr file = file_with(line + "  -  Run Remote Usage\n");
        ResourceUsage from_line;
        EXPECT_EQ(readUsageLine(file.get(), from_line), 1);
        EXPECT_EQ(from_line.userSeconds, c.user);
        EXPECT_EQ(from_line.systemSeconds, c.system);
        EXPECT_EQ(rest_of(file.get()), "  -  Run Remote Usage\n");
    }
}

// Both parsers must refuse a time whose total does not fit in 32 bits, and must check this without
// overflowing on the way. The negative case is -24856 * 86400 = -2147558400, which lies below the
// smallest 32-bit value of -2147483648.
TEST(ResourceUsage, TimesThatDoNotFitAreRefused) {
    const char* texts[] = {
        "Usr 24856 00:00:00, Sys 0 00:00:00",  // one day past 32 bits
        "Usr 0 00:00:00, Sys 24855 03:14:08",  // one second past
        "Usr 99999999999999999999 00:00:00, Sys 0 00:00:00",
        "Usr 106751991167301 00:00:00, Sys 0 00:00:00",  // days * 86400 past 64 bits
        "Usr -24856 00:00:00, Sys 0 00:00:00",
        "Usr 1 01:01, Sys 0 00:00:00",
        "Sys 0 00:00:00",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ResourceUsage usage;
        // A marker value: a refused text must leave the caller's user seconds as they were, so 5
        // has to survive both the text parser and the line reader.
        usage.userSeconds = 5;
        EXPECT_FALSE(usageFromText(text, usage));
        FilePtr file = file_with(std::string("\t") + text + "\n");
        // A refused line gives 0 where a good one gives 1. The empty text arrives here as a line
        // holding just a tab.
        EXPECT_EQ(readUsageLine(file.get(), usage), 0);
        EXPECT_EQ(usage.userSeconds, 5);
    }
    ResourceUsage usage;
    // A null text is refused with false like a malformed one, so callers may pass an attribute
    // that was not found.
    EXPECT_FALSE(usageFromText(nullptr, usage));
}

std::unique_ptr<compat_lodax::Lodax> resources_of(std::initializer_list<const char*> lines) {
    // The caller owns the record. A line that does not parse is reported with its text and the
    // loop goes on, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    std::unique_ptr<compat_lodax::Lodax> record(new compat_lodax::Lodax());
    for (const char* line : lines) EXPECT_TRUE(record->InsertAttrText(line)) << line;
    return record;
}

// A "Request" attribute with a tag after it opens a row, and the tag names the usage and
// allocation that fill its cells. Bare "Request" and "Assigned" carry no tag, so they come out as
// plain attribute lines ahead of any table.
TEST(ResourceTable, TablesOfRecords) {
    // The expected tables are compared to the last blank. The Allocated title appears just in the
    // tables that have an allocation to show, and the Usage column grows with its longest value:
    // the 12 characters of "MY.Other + 1" widen it from 9 to 13.
    struct Case {
        std::initializer_list<const char*> attributes;
        const char* table;
    } cases[] = {
        {{"RequestCpus = 1", "Cpus = 1", "CpusUsage = 0.25", "RequestMemory = 100", "Memory = 128", "MemoryUsage = 50"},
         "\tPartitionable Resources :    Usage  Request Allocated \n"
         "\t   Cpus                 :     0.25        1         1 \n"
         "\t   Memory (MB)          :    50         100       128 \n"},
        {{"Assigned = \"x\""}, "\tAssigned = \"x\"\n"},
        {{"Request = 3", "RequestDisk = 10"},
         "\tRequest = 3\n"
         "\tPartitionable Resources :    Usage  Request           \n"
         "\t   Disk (KB)            :                10           \n"},
        // A whole real shows without decimals; an expression in old syntax.
        {{"RequestVeryLongResourceName = 2.0", "VeryLongResourceNameUsage = MY.Other + 1"},
         "\tPartitionable Resources :        Usage  Request           \n"
         "\t   VeryLongResourceName         : MY.Other + 1        2           \n"},
        // The tag itself, found ignoring case, fills an empty Allocated cell.
        {{"RequestTape = 1", "tape = 2"},
         "\tPartitionable Resources :    Usage  Request Allocated \n"
         "\t   Tape                 :                 1         2 \n"
         "\t   tape                 :                           2 \n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        std::unique_ptr<compat_lodax::Lodax> record = resources_of(c.attributes);
        std::string out;
        formatResourceTable(out, record.get());
        EXPECT_EQ(out, c.table);
    }
    std::string out;
    // With a null record nothing is appended, not even the table's title line, so an event without
    // resources needs no check before the call.
    formatResourceTable(out, nullptr);
    EXPECT_EQ(out, "");
}

// Reading depends on the header: its titles give the column ends, and the rows are then cut at
// those offsets instead of being split at blanks. This is what lets a row with an empty cell keep
// its later values in the right columns.
TEST(ResourceTable, RowsReadBackAtTheMeasuredColumns) {
    const std::string header = "\tPartitionable Resources :    Usage  Request Allocated Assigned";
    ResourceTableColumns columns = measure_resource_table_header(header);
    // Offsets count from the character after the colon. Four blanks and "Usage" end at 9, two
    // blanks and "Request" at 18, one blank and "Allocated" at 28, and after one more blank
    // "Assigned" starts at 29.
    EXPECT_EQ(columns.usageEnd, 9);
    EXPECT_EQ(columns.requestEnd, 18);
    EXPECT_EQ(columns.allocatedEnd, 28);
    EXPECT_EQ(columns.assignedStart, 29);

    compat_lodax::Lodax record;
    // The unit in brackets is dropped from the row's name, so "Memory (MB)" yields the tag Memory.
    // The tag is then combined into four attribute names: MemoryUsage, RequestMemory, Memory and
    // AssignedMemory.
    readResourceTableRow(columns, "\t   Memory (MB)          :    50         100       128 \"a,b\"", record);
    long long value = 0;
    EXPECT_TRUE(record.LookupIntValue("MemoryUsage", value));
    EXPECT_EQ(value, 50);
    EXPECT_TRUE(record.LookupIntValue("RequestMemory", value));
    EXPECT_EQ(value, 100);
    EXPECT_TRUE(record.LookupIntValue("Memory", value));
    EXPECT_EQ(value, 128);
    std::string assigned;
    // The assigned cell runs to the end of the row and keeps its quotes when stored as an
    // expression, so it is looked up as a string and its comma does not split it.
    EXPECT_TRUE(record.LookupString("AssignedMemory", assigned));
    EXPECT_EQ(assigned, "a,b");
}

// Rows may end before the header's last column. Cells that are not there must add no attribute,
// and the reader must not index past the end of the row.
TEST(ResourceTable, ShortRowsGiveShortOrNoCells) {
    const ResourceTableColumns columns =
        measure_resource_table_header("\tPartitionable Resources :    Usage  Request Allocated Assigned");
    // The count shows how many cells were found. " 4" lies within the first nine characters after
    // the colon, so it counts as usage although it is not aligned. A row without a colon or
    // without a name gives nothing.
    struct Case {
        const char* row;
        size_t attributes;
    } cases[] = {
        {"\t   Cpus                 :     0.25", 1},
        {"\t   Cpus                 :     0.25        1", 2},
        {"\t   Cpus :", 0},
        {"\t   Cpus : 4", 1},
        {"\t   Cpus", 0},
        {"", 0},
        {"\t   :", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        compat_lodax::Lodax record;
        readResourceTableRow(columns, c.row, record);
        EXPECT_EQ(record.size(), c.attributes);
    }
    // A header without titles measures empty columns.
    ResourceTableColumns bare = measure_resource_table_header("\tPartitionable Resources :");
    EXPECT_EQ(bare.usageEnd, 0);
    EXPECT_EQ(bare.allocatedEnd, -1);
    compat_lodax::Lodax record;
    // With a usage column of width 0 and no allocated column, the values after the colon belong to
    // no cell and are dropped.
    readResourceTableRow(bare, "\t   Cpus : 1 2 3", record);
    EXPECT_EQ(record.size(), 0u);
}

TEST(ResourceTable, DigitsAndResourcesFromAnEventRecord) {
    // An empty text counts as all digits, because no character in it breaks the rule. A caller
    // that needs a number must test for emptiness itself. Signs, points and trailing blanks are
    // refused.
    struct Case {
        const char* text;
        bool digits;
    } cases[] = {{"", true}, {"0123", true}, {"12 ", false}, {"1.5", false}, {"-1", false}, {"x", false}};
    for (const Case& c : cases) EXPECT_EQ(isAllDigits(c.text), c.digits) << c.text;

    std::unique_ptr<compat_lodax::Lodax> event =
        resources_of({"RequestCpus = 2", "Cpus = 2", "CpusUsage = 1.5", "requestMemory = 10", "RequestDisk = 5",
                      "Request = 1", "AssignedCpus = \"0,1\"", "ReturnValue = 0"});
    // Starts as null and is passed by reference: the first call creates the record, and this test
    // owns it and deletes it at the end.
    compat_lodax::Lodax* resources = nullptr;
    loadResourcesFromLodax(*event, resources);
    ASSERT_NE(resources, nullptr);
    // Disk has a request but no allocation; the bare "Request" no tag.
    EXPECT_EQ(resources->size(), 4u);
    // The four kept attributes are the request, allocation, usage and assignment of Cpus. The
    // assignment is checked by name because the count alone would not tell which ones were copied.
    EXPECT_NE(resources->Lookup("AssignedCpus"), nullptr);
    EXPECT_EQ(resources->Lookup("RequestDisk"), nullptr);
    // Usage and assignment attributes a record lacks are removed.
    std::unique_ptr<compat_lodax::Lodax> later = resources_of({"RequestCpus = 4", "Cpus = 4"});
    // The second call gets the record filled by the first. Just the new request and allocation may
    // remain; without the removal, CpusUsage and AssignedCpus of the earlier event would still be
    // there and the size would be 4.
    loadResourcesFromLodax(*later, resources);
    EXPECT_EQ(resources->size(), 2u);
    delete resources;
}

// The flag in brackets decides which wording must follow: nonzero asks for the normal form, zero
// for the abnormal one and then a core file line. Fields are stored as they are read, so a failed
// reading can leave some of them set.
TEST(TerminatedEvent, EndingLines) {
    const std::string usage = kFourUsageLines;
    // A number that was never read stays at -1. In the "Core dumped" case the signal is already 9
    // when the second line fails, and in the "(1) Abnormal" case the flag has been stored before
    // the words are found not to match it.
    struct Case {
        const char* ending;
        int result;
        bool normally;
        int returnValue, signal;
        const char* core;
    } cases[] = {
        {"\t(1) Normal termination (return value 0)\n", 1, true, 0, -1, nullptr},
        {"\t(1) Normal termination (return value 255)\n", 1, true, 255, -1, nullptr},
        {"\t(0) Abnormal termination (signal 9)\n\t(0) No core file\n", 1, false, -1, 9, nullptr},
        {"\t(0) Abnormal termination (signal 9)\n\t(1) Corefile in: /scratch/core.1\n", 1, false, -1, 9,
         "/scratch/core.1"},
        {"\t(0) Abnormal termination (signal 9)\n\tCore dumped\n", 0, false, -1, 9, nullptr},
        {"\t(1) Abnormal termination (signal 9)\n", 0, true, -1, -1, nullptr},
        {"\t(x) Normal termination (return value 0)\n", 0, false, -1, -1, nullptr},
        {"\t(1)\n", 0, false, -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        ReadResult r = read_event_text(event_with("005", std::string("Job terminated.\n") + c.ending + usage));
        JobTerminatedEvent* e = dynamic_cast<JobTerminatedEvent*>(r.event.get());
        // The event object is returned even when its body fails to read, so the partly filled
        // fields can be checked for the cases with result 0.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(e->terminatedNormally, c.normally);
        EXPECT_EQ(e->returnValue, c.returnValue);
        EXPECT_EQ(e->signalNumber, c.signal);
        if (c.core) {
            EXPECT_STREQ(e->getCoreFile(), c.core);
        } else {
            EXPECT_EQ(e->getCoreFile(), nullptr);
        }
        if (c.result == 1) {
            EXPECT_TRUE(r.gotEndLine);
            // The last usage line carries 4 seconds, so finding 4 here shows that all four lines
            // were consumed in order after the ending and core file lines.
            EXPECT_EQ(e->totalLocalUsage.userSeconds, 4);
        }
    }
    // A missing usage line fails the reading.
    ReadResult cut = read_event_text(event_with("005",
                                                "Job terminated.\n\t(1) Normal termination (return value 0)\n"
                                                "\t\tUsr 0 00:00:01, Sys 0 00:00:00  -  Run Remote Usage\n...\n"));
    // The reader meets "..." where the second usage line is due. Unlike the byte lines, the four
    // usage lines are required.
    EXPECT_EQ(cut.result, 0);
}

// The byte lines after the usage lines, in every spelling a reader meets:
// the written form, numbers at a float's edges and in the forms a C
// number may take, other owners and words, and lines that end the list.
// "stop" is the line the reader stopped at (what is left unread after it).
TEST(TerminatedEvent, ByteLinesInEveryForm) {
    // Everything before the byte lines is fixed and well formed. The return value 3 and the 4
    // seconds are checked again for each case, to show that odd byte lines do not disturb what was
    // read before them.
    const std::string head =
        "Job terminated.\n\t(1) Normal termination (return value 3)\n"
        "\t\tUsr 0 00:00:01, Sys 0 00:00:00  -  Run Remote Usage\n"
        "\t\tUsr 0 00:00:02, Sys 0 00:00:00  -  Run Local Usage\n"
        "\t\tUsr 0 00:00:03, Sys 0 00:00:00  -  Total Remote Usage\n"
        "\t\tUsr 0 00:00:04, Sys 0 00:00:00  -  Total Local Usage\n";
    // Two kinds of odd line differ here. One with a number and the full shape but another owner or
    // word, such as "By Jobs", is skipped and reading goes on. One without a number, without "By"
    // and an owner, or blank ends the list, so later byte lines stay unread and the closing line
    // is not reached.
    struct Case {
        const char* lines;
        float sent, received, total_sent, total_received;
        bool end;  // the reader reached the closing line
    } cases[] = {
        {"\t1024  -  Run Bytes Sent By Job\n\t2048  -  Run Bytes Received By Job\n"
         "\t4096  -  Total Bytes Sent By Job\n\t8192  -  Total Bytes Received By Job\n",
         1024, 2048, 4096, 8192, true},
        {"\t16777216  -  Run Bytes Sent By Job\n\t16777217  -  Run Bytes Received By Job\n"
         "\t99999999999999999999  -  Total Bytes Sent By Job\n\t0  -  Total Bytes Received By Job\n",
         16777216, 16777216, 1e20f, 0, true},
        {"\t340282346638528859811704183484516925440  -  Run Bytes Sent By Job\n"
         "\t1000000000000000000000000000000000000000  -  Run Bytes Received By Job\n",
         3.40282347e38f, HUGE_VALF, 0, 0, true},
        {"\t1.5  -  Run Bytes Sent By Job\n\t-2  -  Run Bytes Received By Job\n"
         "\t+3.  -  Total Bytes Sent By Job\n\t.25  -  Total Bytes Received By Job\n",
         1.5f, -2, 3, 0.25f, true},
        {"\t1e3  -  Run Bytes Sent By Job\n\t0x10  -  Run Bytes Received By Job\n"
         "\t0.1  -  Total Bytes Sent By Job\n\t00012  -  Total Bytes Received By Job\n",
         1000, 16, 0.1f, 12, true},
        {"\t  7 - Run Bytes  Sent  By\tJob\n\t8-Run Bytes Received By Job\n", 7, 8, 0, 0, true},
        {"\t5  -  Run Bytes Sent By Shadow\n\t6  -  Run Bytes Received By Node\n"
         "\t7  -  Total Bytes Sent By Jobs\n\t9  -  Total Bytes Sent By Job\n",
         0, 0, 9, 0, true},
        {"\t5  -  Runs Bytes Sent By Job\n\t6  -  Run Bytes Received By Job\n", 0, 6, 0, 0, true},
        {"\t5  -  Run Bytes Sent\n\t6  -  Run Bytes Received By Job\n", 0, 0, 0, 0, false},
        {"\tx  -  Run Bytes Sent By Job\n\t6  -  Run Bytes Received By Job\n", 0, 0, 0, 0, false},
        {"\t-  Run Bytes Sent By Job\n", 0, 0, 0, 0, false},
        {"\t5  -  Run Bytes Sent By Job\n\t6  -  Run Bytes Received By Job\r\n", 5, 6, 0, 0, true},
        {"\t5  -  Run Bytes Sent By Job\n\tinf  -  Run Bytes Received By Job\n", 5, HUGE_VALF, 0, 0, true},
        {"\t5  -  Run Bytes Sent By Job\n\t\n\t6  -  Run Bytes Received By Job\n", 5, 0, 0, 0, false},
        {"\t5  -  Run Bytes Sent By Job\n", 5, 0, 0, 0, true},
        {"", 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ReadResult r = read_event_text(event_with("005", head + c.lines + "...\n"));
        JobTerminatedEvent* e = dynamic_cast<JobTerminatedEvent*>(r.event.get());
        ASSERT_NE(e, nullptr);
        // Byte lines are optional, so a list that ends early still gives 1. The end flag is what
        // tells a caller that unread lines remain before the closing one.
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.gotEndLine, c.end);
        EXPECT_TRUE(e->terminatedNormally);
        EXPECT_EQ(e->returnValue, 3);
        EXPECT_EQ(e->totalLocalUsage.userSeconds, 4);
        // Exact comparison is intended, as the figures must be the nearest float. 16777217 is 2^24
        // + 1, which a float cannot hold, and reads as 16777216; a number past the largest float
        // reads as infinity, which equals HUGE_VALF.
        EXPECT_EQ(e->sentBytes, c.sent);
        EXPECT_EQ(e->receivedBytes, c.received);
        EXPECT_EQ(e->totalSentBytes, c.total_sent);
        EXPECT_EQ(e->totalReceivedBytes, c.total_received);
    }
}

// The ending line in its malformed forms and at the limits of its numbers.
TEST(TerminatedEvent, EndingLinesAtTheirEdges) {
    const std::string usage = kFourUsageLines;
    // Large numbers keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while the flag
    // 4294967296 becomes 0 and so asks for the abnormal wording. The twenty nines are first held
    // at the 64-bit maximum, whose low half is -1. That equals the unread default, so there the
    // result of 1 is what shows the number was read.
    struct Case {
        const char* ending;
        int result;
        bool normally;
        int returnValue, signal;
    } cases[] = {
        {"\t(1) Normal termination (return value 2147483647)\n", 1, true, 2147483647, -1},
        {"\t(1) Normal termination (return value -2147483648)\n", 1, true, -2147483647 - 1, -1},
        {"\t(1) Normal termination (return value 4294967297)\n", 1, true, 1, -1},
        {"\t(1) Normal termination (return value 99999999999999999999)\n", 1, true, -1, -1},
        {"\t(1) Normal termination (return value +7)\n", 1, true, 7, -1},
        {"\t(1) Normal termination (return value - 7)\n", 0, true, -1, -1},
        {"\t(1) Normal termination (return value x)\n", 0, true, -1, -1},
        {"\t(1) Normal termination (return value 5\n", 1, true, 5, -1},
        {"\t(1)Normal   termination(return\tvalue 6)\n", 1, true, 6, -1},
        {"(1) Normal termination (return value 8)\n", 1, true, 8, -1},
        {"\t(2) Normal termination (return value 9)\n", 1, true, 9, -1},
        {"\t(-1) Normal termination (return value 9)\n", 1, true, 9, -1},
        {"\t(4294967296) Normal termination (return value 9)\n", 0, false, -1, -1},
        {"\t(1) normal termination (return value 0)\n", 0, true, -1, -1},
        {"\t(1) \n", 0, false, -1, -1},
        {"\t(1) \r\n", 0, false, -1, -1},
        {"\t( 1 ) Normal termination (return value 0)\n", 0, false, -1, -1},
        {"\t(1 ) Normal termination (return value 0)\n", 0, false, -1, -1},
        {"\t(0) Abnormal termination (signal 2147483648)\n\t(0) No core file\n", 1, false, -1, -2147483647 - 1},
        {"\t(0) Abnormal termination (signal -0)\n\t(0) No core file\n", 1, false, -1, 0},
        {"\t(0) Abnormal termination (signal)\n\t(0) No core file\n", 0, false, -1, -1},
        {"\t(0) Abnormal termination\n", 0, false, -1, -1},
        {"\t(00) Abnormal termination (signal 11) and more\n\t(0) No core file\n", 1, false, -1, 11},
        {"\t(1) Normal termination (return value 12) and a long tail that runs past the hundred and "
         "twenty seven characters the reader keeps of the line, so the number is still read back\n",
         1, true, 12, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        ReadResult r = read_event_text(event_with("005", std::string("Job terminated.\n") + c.ending + usage));
        JobTerminatedEvent* e = dynamic_cast<JobTerminatedEvent*>(r.event.get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(e->terminatedNormally, c.normally);
        // The smallest int is spelled -2147483647 - 1 in the cases because 2147483648 does not fit
        // an int, so its negation would be an expression of a wider type.
        EXPECT_EQ(e->returnValue, c.returnValue);
        EXPECT_EQ(e->signalNumber, c.signal);
    }
    // Of the text after the flag only 127 characters are kept: a number
    // beyond them is not read.
    const std::string padded = "\t(1) Normal" + std::string(120, ' ') + "termination (return value 5)\n";
    // "Normal" and the 120 blanks already take 126 characters, so the cut falls at the start of
    // "termination" and the rest of the pattern finds nothing to match.
    EXPECT_EQ(read_event_text(event_with("005", "Job terminated.\n" + padded + usage)).result, 0);
}

// An event whose node was never set must leave the attribute out of its record, so that a reader
// of the record can tell "no node" from a real number.
TEST(NodeTerminatedEvent, NodeNumberInTextAndRecord) {
    NodeTerminatedEvent node;
    // toLodax hands over a new record that the caller owns, hence the unique_ptr and the reset for
    // the second one.
    std::unique_ptr<compat_lodax::Lodax> record(node.toLodax(false));
    ASSERT_NE(record, nullptr);
    int number = 0;
    EXPECT_FALSE(record->LookupIntValue("Node", number));
    node.node = 7;
    record.reset(node.toLodax(false));
    EXPECT_TRUE(record->LookupIntValue("Node", number));
    EXPECT_EQ(number, 7);

    // The node number must be numeric, and the title of a job's termination is not accepted under
    // the node event's number.
    EXPECT_EQ(read_event_text(event_with("015", "Node x terminated.\n...\n")).result, 0);
    EXPECT_EQ(read_event_text(event_with("015", "Job terminated.\n...\n")).result, 0);
}

// An eviction's flag line has three wordings, and the wording as well as the flag decides what is
// stored: "(0)" with "requeued" sets a second field. The flag line and the two usage lines are
// required, the byte lines are not.
TEST(JobEvictedEvent, ReadersOfTheOptionalLines) {
    const std::string usage =
        "\t\tUsr 0 00:00:01, Sys 0 00:00:00  -  Run Remote Usage\n"
        "\t\tUsr 0 00:00:02, Sys 0 00:00:00  -  Run Local Usage\n";
    // The two requeued cases differ in their byte lines. With both present and "..." next, the
    // result is 0, although the received count of 6 is already stored. With just the sent line the
    // result is 1. The last case fails for want of usage lines but keeps its checkpointed flag.
    struct Case {
        std::string body;
        int result;
        bool checkpointed, requeued;
        float received;
    } cases[] = {
        {"\t(1) Job was checkpointed.\n" + usage +
             "\t5  -  Run Bytes Sent By Job\n\t6  -  Run Bytes Received By Job\n...\n",
         1, true, false, 6},
        {"\t(0) Job was not checkpointed.\n" + usage + "...\n", 1, false, false, 0},
        {"\t(0) Job terminated and was requeued\n" + usage +
             "\t5  -  Run Bytes Sent By Job\n\t6  -  Run Bytes Received By Job\n...\n",
         0, false, true, 6},
        {"\t(0) Job terminated and was requeued\n" + usage + "\t5  -  Run Bytes Sent By Job\n...\n", 1, false, true, 0},
        {"\tJob was checkpointed.\n" + usage + "...\n", 0, false, false, 0},
        {"\t(1) Job was checkpointed.\n...\n", 0, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadResult r = read_event_text(event_with("004", "Job was evicted.\n" + c.body));
        JobEvictedEvent* e = dynamic_cast<JobEvictedEvent*>(r.event.get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(e->checkpointed, c.checkpointed);
        EXPECT_EQ(e->terminatedAndRequeued, c.requeued);
        EXPECT_EQ(e->receivedBytes, c.received);
    }

    // The resource table is written but not read back.
    JobEvictedEvent evicted;
    // The record is filled in place through the reference, which is enough to make the event write
    // a table.
    evicted.resourceRecord().InsertAttrText("RequestCpus = 1");
    std::string body;
    evicted.formatBody(body);
    EXPECT_NE(body.find("\tPartitionable Resources :"), std::string::npos);
    FilePtr file = file_with(body + "...\n");
    std::string first;
    bool end = false;
    JobEvictedEvent back;
    // The body is given to a fresh event without the head, since readEvent starts at the title
    // line. It must get through the table lines and still succeed, leaving the resources null.
    EXPECT_EQ(back.readEvent(file.get(), end), 1);
    EXPECT_EQ(back.getResources(), nullptr);
}

// The two usage lines alone make a complete checkpoint, here with one leading tab instead of two.
// Without them the reading fails, as the second text shows.
TEST(CheckpointedEvent, BytesLineIsOptional) {
    ReadResult r =
        read_event_text(event_with("003",
                                   "Job was checkpointed.\n\tUsr 0 00:00:01, Sys 0 00:00:00  -  Run Remote Usage\n"
                                   "\tUsr 0 00:00:02, Sys 0 00:00:00  -  Run Local Usage\n...\n"));
    CheckpointedEvent* e = dynamic_cast<CheckpointedEvent*>(r.event.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(r.gotEndLine);
    EXPECT_EQ(e->runLocalUsage.userSeconds, 2);
    EXPECT_EQ(read_event_text(event_with("003", "Job was checkpointed.\n...\n")).result, 0);
}

// ---- the fast paths against the general scanners

std::string usage_text(const ResourceUsage& u) {
    // User seconds come first, so 1 user second and no system seconds give "1/0".
    return std::to_string(u.userSeconds) + "/" + std::to_string(u.systemSeconds);
}

// A float exactly, as hexadecimal.
std::string exact(float value) {
    char text[64];
    // Fixed decimals would hide small differences: with the six places of std::to_string, 0.1f and
    // the next float above it both print as 0.100000. The hexadecimal form keeps each bit of the
    // fraction, and 64 characters are ample for it.
    snprintf(text, sizeof text, "%a", static_cast<double>(value));
    return text;
}

// Everything a terminated event read: its header, its ending, its four
// usages and its four byte figures, exactly.
std::string describe_terminated(const TerminatedEvent& e) {
    // A missing core file is spelled out, because appending a null pointer to a string is
    // undefined. The brackets around the name make an empty or blank-ended one visible when two
    // descriptions differ.
    std::string out = std::to_string(e.cluster) + "." + std::to_string(e.proc) + "." + std::to_string(e.subproc) +
                      " @" + std::to_string(e.eventTime) + (e.terminatedNormally ? " normal " : " abnormal ") +
                      std::to_string(e.returnValue) + " " + std::to_string(e.signalNumber) + " core [" +
                      (e.getCoreFile() ? e.getCoreFile() : "(none)") + "]";
    // The order is that of the lines in the log, so a mismatch in the output can be matched to its
    // line by position.
    for (const ResourceUsage* u : {&e.runRemoteUsage, &e.runLocalUsage, &e.totalRemoteUsage, &e.totalLocalUsage}) {
        out += " " + usage_text(*u);
    }
    for (float bytes : {e.sentBytes, e.receivedBytes, e.totalSentBytes, e.totalReceivedBytes})
        out += " " + exact(bytes);
    // Only the attribute names are listed, not their values. The word "resources" alone still
    // tells an empty record from a null one.
    if (e.getResources() != nullptr) {
        out += " resources";
        for (const auto& attribute : *e.getResources()) out += " " + attribute.first;
    }
    return out;
}

// What reading one event from the text gives, and what is left after it.
std::string read_and_describe(const std::string& text) {
    // The file stays open after the event so that the unread rest can be added to the description.
    // Two readers that agree on the fields but stop at different places then still compare as
    // different.
    FilePtr file = file_with(text);
    ReadResult r = read_event(file.get());
    std::string out = "result " + std::to_string(r.result) + " end " + std::to_string(r.gotEndLine);
    // The cast goes to the shared base class, and a null or other event fails it without harm. The
    // description then holds just the result, the end flag and the rest.
    if (const auto* e = dynamic_cast<const TerminatedEvent*>(r.event.get())) out += " " + describe_terminated(*e);
    return out + " rest [" + rest_of(file.get()) + "]";
}

// Reads the same text twice from a new file each time, first with the general scanners and then
// with the fast paths. It holds no expected values of its own: the general reading is the
// reference.
void expect_fast_reads_as_general(const std::string& text) {
    std::string general;
    {
        // The switch to the general scanners lasts until the inner block closes, so the second
        // reading must stay outside the block. Inside it, the text would be compared with itself
        // read the same way.
        GeneralScansScope off;
        general = read_and_describe(text);
    }
    EXPECT_EQ(read_and_describe(text), general) << "[" << text << "]";
}

const char kNormalEnding[] = "\t(1) Normal termination (return value 0)\n";
const char kUsageLines[] =
    "\t\tUsr 0 00:00:01, Sys 0 00:00:00  -  Run Remote Usage\n"
    "\t\tUsr 0 00:00:02, Sys 0 00:00:00  -  Run Local Usage\n"
    "\t\tUsr 0 00:00:03, Sys 0 00:00:00  -  Total Remote Usage\n"
    "\t\tUsr 0 00:00:04, Sys 0 00:00:00  -  Total Local Usage\n";
// Four different figures, so that a count stored in the wrong field shows up in the comparison.
const char kBytesLines[] =
    "\t10  -  Run Bytes Sent By Job\n"
    "\t20  -  Run Bytes Received By Job\n"
    "\t30  -  Total Bytes Sent By Job\n"
    "\t40  -  Total Bytes Received By Job\n";
// The start of a following event. It must appear whole in the unread rest after a good reading,
// which catches a fast path that takes in characters past the closing line.
const char kNextEvent[] = "005 (002.000.000) 2024-03-04 05:06:08Z Job terminated.\n";

// Each part brings its own newlines and nothing is put between them, so a part that is cut short
// runs straight into the next one.
std::string terminated_with(const std::string& ending, const std::string& usage, const std::string& bytes) {
    return event_with("005", "Job terminated.\n" + ending + usage + bytes + "...\n" + kNextEvent);
}

// The usage lines' fast path, line by line: the numbers and where the
// stream is left must be the general scan's, for the writer's lines and for
// the texts next to them.
TEST(ResourceUsage, FastPathReadsAsTheGeneralScan) {
    // Many of these sit at a limit. -24856 days and 20:45:52 are -2147558400 + 74752 =
    // -2147483648, the smallest 32-bit value. Eighteen nines still fit in 64 bits and nineteen do
    // not. The others vary blanks, digit counts and signs, or stop in the middle of the time.
    const char* lines[] = {
        "\t\tUsr 0 00:00:01, Sys 0 00:00:00  -  Run Remote Usage\n",
        "\tUsr 1 02:03:04, Sys 5 06:07:08\n",
        "Usr 1 02:03:04, Sys 5 06:07:08\n",
        "\n\t\tUsr 1 02:03:04, Sys 5 06:07:08\n",
        " \tUsr 1 02:03:04, Sys 5 06:07:08\n",
        "\tUsr  1 02:03:04, Sys 5 06:07:08\n",
        "\tUsr 1  02:03:04, Sys 5 06:07:08\n",
        "\tUsr 1 02:03:04,  Sys 5 06:07:08\n",
        "\tUsr 1 02:03:04,Sys 5 06:07:08\n",
        "\tUsr 1 2:3:4, Sys 0 0:0:0\n",
        "\tUsr 24855 03:14:07, Sys 0 00:00:00\n",
        "\tUsr 24855 03:14:08, Sys 0 00:00:00\n",
        "\tUsr 0 00:00:00, Sys -24856 20:45:52\n",
        "\tUsr 999999999999999999 00:00:00, Sys 0 00:00:00\n",
        "\tUsr 9999999999999999999 00:00:00, Sys 0 00:00:00\n",
        "\tUsr -1 23:59:59, Sys 0 00:00:00\n",
        "\tUsr +1 00:00:00, Sys 0 00:00:00\n",
        "\tUsr 0 00:00:00, Sys 0 00:00:0012  -  label\n",
        "\tUsr 0 00:00:00, Sys 0 00:00\n",
        "\tUsr 0 00:00:00, Sys 0 00:00:00\r\n",
        "\tUsr 0 00:00:00, Sys 0 00:00:0",
        "\tUsr 0 00:60:00, Sys 0 25:00:99\n",
        "\tUsr 0 00:00:00, Sys 0 00:00:",
        "\tUsr 1 100:00:00, Sys 5 06:07:08\n",
        "\tUsr 1 02:03:045, Sys 5 06:07:08\n",
        "\tUsr 1 02:3:04, Sys 5 06:07:08\n",
        "\tUsr 1 0a:03:04, Sys 5 06:07:08\n",
        "\tUsr 1 02:03:04, Sys 5 06:07:08",
    };
    for (const char* line : lines) {
        // What follows a line matters as much as the line, since a fast path may look ahead in the
        // buffer. The second text starts with a NUL, so its length of 4 is given explicitly;
        // otherwise the string would be empty.
        for (const std::string& after : {std::string("next line\n"), std::string("\0 1\n", 4), std::string()}) {
            const std::string text = line + after;
            // One lambda serves both readings, so they differ only in the scanners in use. It
            // opens a new file on each call because reading moves the position.
            auto read = [&text] {
                FilePtr file = file_with(text);
                ResourceUsage usage;
                // Both fields start at -7 so that the comparison also covers which fields a failed
                // reading has touched.
                usage.userSeconds = usage.systemSeconds = -7;
                eventlog_detail::peek_char(file.get());  // the buffer filled, as in a body
                const int result = readUsageLine(file.get(), usage);
                return std::to_string(result) + " " + usage_text(usage) + " rest [" + rest_of(file.get()) + "]";
            };
            std::string general;
            {
                GeneralScansScope off;
                general = read();
            }
            EXPECT_EQ(read(), general) << "[" << text << "]";
        }
    }
}

// A terminated event's ending lines and byte-count lines: the writer's,
// and the texts next to them (other numbers and signs, other blanks, words
// too long, NUL bytes, carriage returns, lines cut short), read with and
// without the fast paths, the event and what is left after it compared.
TEST(JobTerminatedEvent, FastPathsReadAsTheGeneralScanners) {
    // Built by count because a std::string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    // The entries are std::string rather than char pointers so that the one with a NUL keeps the
    // text after it. Where the core file line is absent, the reader meets a usage line or "..." in
    // its place, and both paths must give up at the same character.
    const std::string endings[] = {
        kNormalEnding,
        "\t(1) Normal termination (return value 123456789)\n",
        "\t(1) Normal termination (return value 2147483648)\n",
        "\t(1) Normal termination (return value -3)\n",
        "\t(1) Normal termination (return value 7) and more\n",
        "\t(1) Normal termination (return value 7\n",
        "\t(1) Normal termination (return value 7)\r\n",
        "\t(2) Normal termination (return value 7)\n",
        "\t(01) Normal termination (return value 7)\n",
        "\t(1)  Normal termination (return value 7)\n",
        "\t(1) Normal termination (return value 7)" + nul + "x\n",
        "\t(0) Abnormal termination (signal 9)\n\t(0) No core file\n",
        "\t(0) Abnormal termination (signal -1)\n\t(0) No core file\n",
        "\t(0) Abnormal termination (signal --1)\n\t(0) No core file\n",
        "\t(0) Abnormal termination (signal 9)\n\t(1) Corefile in: /tmp/core.1\n",
        "\t(0) Abnormal termination (signal 9)\n\t(0) No core file at all\n",
        "\t(0) Abnormal termination (signal 9)\n  (0) No core file  \n",
        "\t(0) Abnormal termination (signal 9)\n\t(0) No core file\r\n",
        "\t(0) Abnormal termination (signal 9)\n\t(2) what\n",
        "\t(0) Abnormal termination (signal 9)\n",
        "\t(0) Abnormal termination (signal 9)\n...\n",
        "\t(0) Abnormal termination (signal)\n\t(0) No core file\n",
        "\t(0) Abnormal termination (signal 9) late\n\t(0) No core file\n",
    };
    for (const std::string& ending : endings) {
        expect_fast_reads_as_general(terminated_with(ending, kUsageLines, kBytesLines));
    }
    // The entry without a newline joins whatever comes next: "Job" becomes "Job..." when it stands
    // last, and runs into "\t10" when it stands first. The owners of 21 and 22 characters test two
    // neighbouring word lengths.
    const std::string bytes[] = {
        "\t1.5  -  Run Bytes Sent By Job\n",
        "\t1e3  -  Run Bytes Sent By Job\n",
        "\t0x10  -  Run Bytes Sent By Job\n",
        "\t-5  -  Run Bytes Sent By Job\n",
        "\t16777217  -  Run Bytes Sent By Job\n",
        "\t123456789012345  -  Total Bytes Received By Job\n",
        "\t1234567890123456789012  -  Total Bytes Received By Job\n",
        "\t5 - Run Bytes Sent By Job\n",
        "\t 5  -  Run Bytes Sent By Job\n",
        "\t5  -  Totals Bytes Sent By Job\n",
        "\t5  -  Run Bytes Sent By Node\n",
        "\t5  -  Run Bytes Sent By JobJobJobJobJobJobJobJob\n",
        "\t5  -  Run Bytes Sent By Job_it_has_21_charsxx\n",
        "\t5  -  Run Bytes Sent By Job_it_has_22_chars_xx\n",
        "\t5  -  Total Bytes Received By Job\n",
        "\t5  -  Total Bytes Receives_ By Job\n",
        "\t5  -  Run Bytes Sent By Job extra\n",
        "\t5  -  Run Bytes Sent By Job \n",
        "\t5  -  Run Bytes Sent By \n",
        "\t5  -  Run Bytes Sent By Job\r\n",
        "\t5  -  Run Bytes Sideways By Job\n",
        "\t5  -  Run Bytes Received By Job\n\t6  -  Run Bytes Received By Job\n",
        "\t5  -  Run Bytes Sent By Jo" + nul + "b\n",
        "\t5  -  Ru" + nul + "n Bytes Sent By Job\n",
        "\t5  -  Run Bytes Sent By Job",
        "\tPartitionable Resources :    Usage  Request Allocated\n"
        "\t   Cpus                 :        1        1         1\n"
        "\t7  -  Run Bytes Sent By Job\n",
    };
    for (const std::string& line : bytes) {
        // Each line is tried after the regular four and then before them. After them it may repeat
        // a field already set, so both paths must agree on which value stays. Before them, a line
        // that ends the list leaves the regular four in the unread rest.
        expect_fast_reads_as_general(terminated_with(kNormalEnding, kUsageLines, kBytesLines + line));
        expect_fast_reads_as_general(terminated_with(kNormalEnding, kUsageLines, line + kBytesLines));
    }
    // Usage lines that are not the writer's, inside a whole event.
    expect_fast_reads_as_general(terminated_with(kNormalEnding, "\tUsr 1 02:03:04, Sys 5 06:07:08\n", kBytesLines));
    // The first usage line takes 54 characters, so 60 keep it whole plus "\t\tUsr " of the second.
    // The day count is then looked for in "\t10  -  Run Bytes", where the number is found but no
    // clock time.
    expect_fast_reads_as_general(terminated_with(kNormalEnding, std::string(kUsageLines).substr(0, 60), kBytesLines));
}

}  // namespace
}  // namespace termination_events_test
