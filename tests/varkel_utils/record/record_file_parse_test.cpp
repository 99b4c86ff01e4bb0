// Tests of reading records from files: line classification, the long form
// with blank-line and text delimiters, bad lines that pass over the rest
// of their record, the structured forms read one record per load, auto
// detection of each form, and the compat record's file constructor.
#include "varkel_utils/record/record_file_parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lodax/json_writer.h"
#include "lodax/unparser.h"
#include "lodax/xml_writer.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_fixtures.h"

namespace {

using record_test::file_with;

using compat_lodax::VarkelLodaxFileParseHelper;

// Reads a temporary file load by load and boils the results down to one string, so a test can
// compare a whole sequence of loads at once. load_all gives each load a fresh record but passes
// the same helper throughout, because the helper carries the form and the position in a list from
// one load to the next; each file therefore gets a new helper. The xml, json and new builders wrap
// library-printed records in list framing to make the input. The last test uses the record's file
// constructor instead, which takes a delimiter and no helper.
struct Load {
    int count;
    int error;
    bool at_end;
    long long x;  // the value of X, or -1 when absent
};

// Loads until the end of the file (at most 50 times).
std::vector<Load> load_all(const std::string& text, compat_lodax::LodaxFileParseHelper* helper) {
    std::vector<Load> loads;
    FILE* file = file_with(text);
    if (!file) return loads;
    for (int i = 0; i < 50; ++i) {
        compat_lodax::Lodax record;
        bool at_end = false;
        // A load that forgot to set error would show up as 99 in the described text.
        int error = 99;
        int count = record.LoadFromFile(file, at_end, error, helper);
        long long x = -1;
        if (!record.LookupIntValue("X", x)) x = -1;
        // The load that reports the end is stored before the loop stops, because it can still
        // carry a record, as in "(2,0,end,X=3)".
        loads.push_back({count, error, at_end, x});
        if (at_end) break;
    }
    fclose(file);
    return loads;
}

// Gives one bracketed group per load: count 2, error 0, not at the end and X of 1 become
// "(2,0,-,X=1)".
std::string describe(const std::vector<Load>& loads) {
    std::string out;
    for (const Load& l : loads) {
        out += "(" + std::to_string(l.count) + "," + std::to_string(l.error) + "," + (l.at_end ? "end" : "-") +
               ",X=" + std::to_string(l.x) + ")";
    }
    return out;
}

compat_lodax::Lodax make_record(long long x, const char* name) {
    compat_lodax::Lodax record;
    // The whole assignment is passed as one text, "X = 4" for 4. With Name added, a record made
    // here has two attributes, hence the count of 2 in the expected loads.
    record.InsertAttrText("X = " + std::to_string(x));
    record.AssignValue("Name", name);
    return record;
}

std::string xml_file(const std::vector<compat_lodax::Lodax>& records) {
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE lodaxes SYSTEM \"lodaxes.dtd\">\n<lodaxes>\n";
    lodax::LodaxXMLUnParser writer;
    for (const auto& r : records) {
        writer.Print(text, &r);
        text += "\n";
    }
    return text + "</lodaxes>\n";
}

std::string json_file(const std::vector<compat_lodax::Lodax>& records) {
    std::string text = "[\n";
    lodax::LodaxJsonUnParser writer;
    for (size_t i = 0; i < records.size(); ++i) {
        // The comma goes in front of each record but the first, so none trails before the closing
        // bracket.
        if (i) text += ",\n";
        writer.Print(text, &records[i]);
    }
    return text + "\n]\n";
}

std::string new_file(const std::vector<compat_lodax::Lodax>& records) {
    std::string text = "{\n";
    lodax::LodaxUnParser writer;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i) text += ",\n";
        writer.Print(text, &records[i]);
    }
    return text + "\n}\n";
}

// The answers are 0 for a line to pass over, 1 for a line to parse as an attribute and 2 for one
// that ends the record. A text delimiter matches as a prefix at the very start of the line:
// "***more" ends a record, " ***" does not. Three spaces without a line end count as blank only
// under the blank-line delimiter.
TEST(RecordFileLines, Classification) {
    VarkelLodaxFileParseHelper blank("\n", compat_lodax::RECORD_FILE_LONG);
    VarkelLodaxFileParseHelper stars("***", compat_lodax::RECORD_FILE_LONG);
    VarkelLodaxFileParseHelper none("", compat_lodax::RECORD_FILE_LONG);
    compat_lodax::Lodax record;
    const struct {
        const char* line;
        int blank_delim, stars_delim, no_delim;
    } cases[] = {
        {"\n", 2, 0, 0},         {"  \t \n", 2, 0, 0},  {"", 2, 1, 1},      {"A = 1\n", 1, 1, 1},
        {"  # note\n", 0, 0, 0}, {"# note\n", 0, 0, 0}, {"***\n", 1, 2, 1}, {"***more\n", 1, 2, 1},
        {" ***\n", 1, 1, 1},     {"   ", 2, 1, 1},
    };
    for (const auto& c : cases) {
        // No file is needed, since the decision rests on the text of the line alone.
        EXPECT_EQ(blank.classifyLine(c.line, record, nullptr), c.blank_delim) << "[" << c.line << "]";
        EXPECT_EQ(stars.classifyLine(c.line, record, nullptr), c.stars_delim) << "[" << c.line << "]";
        EXPECT_EQ(none.classifyLine(c.line, record, nullptr), c.no_delim) << "[" << c.line << "]";
    }
}

TEST(RecordFileLong, RecordsSeparatedByBlankLines) {
    VarkelLodaxFileParseHelper helper("\n", compat_lodax::RECORD_FILE_LONG);
    // The last record is ended by the end of the file, so its own load reports the end as well.
    // The comment line is not counted: X and Y make 2.
    auto loads = load_all("X = 1\nY = 2\n\nX = 3\n# comment\nY = 4\n", &helper);
    EXPECT_EQ(describe(loads), "(2,0,-,X=1)(2,0,end,X=3)");

    VarkelLodaxFileParseHelper again("\n", compat_lodax::RECORD_FILE_LONG);
    // Here a blank line closes the last record, so the end is found only by a third load, which
    // brings no attributes. Callers have to handle both endings.
    loads = load_all("X = 1\nY = 2\n\nX = 3\nY = 4\n\n", &again);
    EXPECT_EQ(describe(loads), "(2,0,-,X=1)(2,0,-,X=3)(0,0,end,X=-1)");
}

TEST(RecordFileLong, CommentsAndBlankLinesInsideARecord) {
    VarkelLodaxFileParseHelper helper("***", compat_lodax::RECORD_FILE_LONG);
    // With a text delimiter, blank lines inside a record are passed over instead of ending it, so
    // Y still joins X. "*** end" matches by its first three characters.
    auto loads = load_all("X = 1\n   # indented comment\n\n  \t\nY = 2\n*** end\nX = 5\n", &helper);
    EXPECT_EQ(describe(loads), "(2,0,-,X=1)(1,0,end,X=5)");
}

TEST(RecordFileLong, WithoutHelperTheRecordRunsToTheEnd) {
    auto loads = load_all("X = 1\n\n# c\nY = 2\n", nullptr);
    EXPECT_EQ(describe(loads), "(2,0,end,X=1)");
    loads = load_all("X = 1\nbroken line\nY = 2\n", nullptr);
    // Only the first 11 characters are compared, which fixes the first load: one attribute read,
    // then the error. What later loads give is left open.
    EXPECT_EQ(describe(loads).substr(0, 11), "(1,-1,-,X=1");
}

class RecordFileBadLine : public LoggedTest {};

TEST_F(RecordFileBadLine, PassesOverTheRestOfItsRecord) {
    VarkelLodaxFileParseHelper helper("\n", compat_lodax::RECORD_FILE_LONG);
    auto loads = load_all("X = 1\nno equals here\nY = 2\nZ = 3\n\nX = 7\nW = 8\n", &helper);
    // X was read before the bad line, hence the count of 1. Y and Z are dropped up to the blank
    // line; otherwise the second load would start at Y and have no X.
    EXPECT_EQ(describe(loads), "(1,-1,-,X=1)(2,0,end,X=7)");
    // The logged expression includes the line end of the bad line.
    EXPECT_TRUE(logged("failed to create lodax; bad expr = 'no equals here\n'")) << log_text();

    // Structured forms fail without a message.
    VarkelLodaxFileParseHelper json("\n", compat_lodax::RECORD_FILE_JSON);
    compat_lodax::Lodax record;
    std::string line = "junk";
    EXPECT_EQ(json.handleBadLine(line, record, nullptr), -1);
    EXPECT_EQ(line, "junk");
}

TEST(RecordFileStructured, JsonArrayOneRecordPerLoad) {
    std::vector<compat_lodax::Lodax> records = {make_record(1, "a"), make_record(2, "b"), make_record(3, "c")};
    VarkelLodaxFileParseHelper helper("\n", compat_lodax::RECORD_FILE_JSON);
    auto loads = load_all(json_file(records), &helper);
    // In a list the end comes in a load of its own, after the closing bracket has been read, so
    // three records take four loads.
    EXPECT_EQ(describe(loads), "(2,0,-,X=1)(2,0,-,X=2)(2,0,-,X=3)(0,0,end,X=-1)");
    EXPECT_FALSE(helper.inList());
}

TEST(RecordFileStructured, XmlAndNewForms) {
    std::vector<compat_lodax::Lodax> records = {make_record(4, "d"), make_record(5, "e")};
    VarkelLodaxFileParseHelper xml("\n", compat_lodax::RECORD_FILE_XML);
    EXPECT_EQ(describe(load_all(xml_file(records), &xml)), "(2,0,-,X=4)(2,0,-,X=5)(0,0,end,X=-1)");
    VarkelLodaxFileParseHelper native("\n", compat_lodax::RECORD_FILE_NEW);
    EXPECT_EQ(describe(load_all(new_file(records), &native)), "(2,0,-,X=4)(2,0,-,X=5)(0,0,end,X=-1)");
    // Single records without a list.
    VarkelLodaxFileParseHelper single("\n", compat_lodax::RECORD_FILE_NEW);
    EXPECT_EQ(describe(load_all("[ X = 8 ]\n[ X = 9; Y = 1 ]\n", &single)), "(1,0,-,X=8)(2,0,-,X=9)(0,0,end,X=-1)");
    // An empty structured record is a record of its own.
    VarkelLodaxFileParseHelper empty("\n", compat_lodax::RECORD_FILE_JSON);
    // A count of 0 has two meanings here: an empty record when the end is not reported, and no
    // more records when it is. The count alone cannot stop a reading loop.
    EXPECT_EQ(describe(load_all("[\n{},\n{\"X\": 6}\n]\n", &empty)), "(0,0,-,X=-1)(1,0,-,X=6)(0,0,end,X=-1)");
}

TEST(RecordFileStructured, BadRecordsFailAndReadingGoesOn) {
    VarkelLodaxFileParseHelper helper("\n", compat_lodax::RECORD_FILE_JSON);
    // The second object lacks a value and fails by itself. Beyond that the test only asks that the
    // end is reached, not what each later load returns.
    auto loads = load_all("[\n{\"X\": 1},\n{\"X\": },\n{\"X\": 3}\n]\n", &helper);
    ASSERT_GE(loads.size(), 3u);
    EXPECT_EQ(loads[0].count, 1);
    EXPECT_EQ(loads[1].count, -1);
    EXPECT_EQ(loads[1].error, -1);
    EXPECT_TRUE(loads.back().at_end);

    VarkelLodaxFileParseHelper garbage("\n", compat_lodax::RECORD_FILE_NEW);
    loads = load_all("nonsense\nmore nonsense\n", &garbage);
    ASSERT_FALSE(loads.empty());
    EXPECT_TRUE(loads.back().at_end);
    EXPECT_EQ(loads[0].count, -1);
}

TEST(RecordFileAuto, DetectsEachForm) {
    std::vector<compat_lodax::Lodax> records = {make_record(1, "a"), make_record(2, "b")};
    // With "# head", the comment and blank line before the first attribute do not make an empty
    // record. A lone "[" followed by an attribute is taken as the long form, where the bracket is
    // a bad line: nothing is read, the error is -1 and passing over the rest reaches the end.
    const struct {
        const char* form;
        std::string text;
        int detected;
        const char* loads;
    } cases[] = {
        {"xml", xml_file(records), compat_lodax::RECORD_FILE_XML, "(2,0,-,X=1)(2,0,-,X=2)(0,0,end,X=-1)"},
        {"json", json_file(records), compat_lodax::RECORD_FILE_JSON, "(2,0,-,X=1)(2,0,-,X=2)(0,0,end,X=-1)"},
        {"new", new_file(records), compat_lodax::RECORD_FILE_NEW, "(2,0,-,X=1)(2,0,-,X=2)(0,0,end,X=-1)"},
        {"long", "X = 1\nName = \"a\"\n\nX = 2\n", compat_lodax::RECORD_FILE_LONG, "(2,0,-,X=1)(1,0,end,X=2)"},
        {"long after comments", "# head\n\nX = 3\n", compat_lodax::RECORD_FILE_LONG, "(1,0,end,X=3)"},
        {"bracket without record", "[\nX = 4\n", compat_lodax::RECORD_FILE_LONG, "(0,-1,end,X=-1)"},
        {"empty", "", compat_lodax::RECORD_FILE_AUTO, "(0,0,end,X=-1)"},
    };
    for (const auto& c : cases) {
        // Detection is stored in the helper, so each text needs its own. With no text there is
        // nothing to detect and the type stays automatic.
        VarkelLodaxFileParseHelper helper("\n", compat_lodax::RECORD_FILE_AUTO);
        EXPECT_EQ(describe(load_all(c.text, &helper)), c.loads) << c.form;
        EXPECT_EQ(helper.getParseType(), c.detected) << c.form;
    }
}

TEST(RecordFileConstructor, LongFormUpToADelimiterPrefix) {
    FILE* file = file_with("X = 1\n  # c\n\nY = 2\n***tail\nX = 3\nnot a line\nZ = 4\n***\nX = 5\n");
    ASSERT_NE(file, nullptr);
    int at_end = -1, error = -1, empty = -1;
    compat_lodax::Lodax first(file, "***", at_end, error, empty);
    // X and Y are counted; the comment and the blank line between them are passed over, and
    // "***tail" ends the record by its prefix.
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(at_end, 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(empty, 0);
    EXPECT_FALSE(first.DirtyTrackingOn());

    compat_lodax::Lodax second(file, "***", at_end, error, empty);
    EXPECT_EQ(error, -1);  // the bad line ends the record
    EXPECT_EQ(empty, 0);
    compat_lodax::Lodax third(file, "***", at_end, error, empty);
    long long x = 0;
    // Finding X as 5 shows that the failed read also used up "Z = 4" and the delimiter after it.
    // Otherwise this record would hold Z and no X.
    EXPECT_TRUE(third.LookupIntValue("X", x));
    EXPECT_EQ(x, 5);
    EXPECT_EQ(at_end, 1);
    EXPECT_EQ(error, 0);
    compat_lodax::Lodax fourth(file, "***", at_end, error, empty);
    // The third record already ran to the end of the file, so a further read finds nothing and
    // reports both empty and the end.
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(at_end, 1);
    fclose(file);
}

}  // namespace
