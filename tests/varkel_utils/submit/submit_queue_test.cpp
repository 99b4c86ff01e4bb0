// The QUEUE statement: its grammar and codes, the item slice, the splitting
// of items into loop values, and the engine's parse up to the statement
// and loading of items from the following lines, files, commands and
// patterns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/submit/submit_fixture.h"
#include "varkel_utils/submit/submit_queue.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Follows a QUEUE statement from its text to its list of items. The first tests call the grammar,
// the slice and the item splitter directly. The later ones use SubmitQueueTest, whose
// readDescription parses a description up to its QUEUE line, parses the arguments into queue_ and
// reads the items that follow. A result of 1 from it means that the items are still to be fetched
// with loadQueueItems from a file, a command or patterns, so that call has to come second. Lists
// are compared as one string joined with bars.
std::string joined(StringList& list) {
    std::string out;
    list.rewind();
    while (const char* item = list.next()) {
        if (!out.empty()) out += '|';
        out += item;
    }
    return out;
}

// The parser takes writable text, so it gets a copy of the literal. The copy is gone when this
// returns, so the statement has to own whatever it keeps.
int parse_queue(QueueStatement& q, const char* text) {
    std::vector<char> buffer(text, text + std::strlen(text) + 1);
    return q.parse(buffer.data());
}

// format returns 0 for a slice that was not given, and this turns it into (none), which no real
// slice can print.
std::string slice_text(const ItemSlice& slice) {
    char buffer[64] = "untouched";
    int n = slice.format(buffer, sizeof buffer);
    return n == 0 ? "(none)" : std::string(buffer);
}

// The modes seen here are 0 for a plain count, 1 for in, 2 for from, and 4, 5 and 6 for matching
// files, dirs and any. A source of < means that the closing brace is still to come on later lines,
// and - means standard input. In parentheses, in splits at blanks while from keeps the line as one
// item. The count may be an expression, 2*3 giving 6, and the largest int itself is refused while
// one less is accepted.
TEST(QueueStatementTest, ParseTable) {
    const struct {
        const char* text;
        int rc;
        int count;
        int mode;
        const char* variables;
        const char* items;
        const char* source;
        const char* slice;
    } cases[] = {
        {"", 0, 1, 0, "", "", "", "(none)"},
        {"5", 0, 5, 0, "", "", "", "(none)"},
        {"2*3", 0, 6, 0, "", "", "", "(none)"},
        {"x,y from data.txt", 0, 1, 2, "x|y", "", "data.txt", "(none)"},
        {"in (a b c)", 0, 1, 1, "", "a|b|c", "", "(none)"},
        {"3 file matching files *.dat", 0, 3, 4, "file", "*.dat", "", "(none)"},
        {"matching dirs d*", 0, 1, 5, "", "d*", "", "(none)"},
        {"MATCHING any a*, b*", 0, 1, 6, "", "a*|b*", "", "(none)"},
        {"files *.dat", -2, 1, 0, "", "", "", "(none)"},
        {"in files x", -4, 1, 1, "", "", "", "(none)"},
        {"2147483647", -3, 1, 0, "", "", "", "(none)"},
        {"-1", -3, 1, 0, "", "", "", "(none)"},
        {"2147483646", 0, 2147483646, 0, "", "", "", "(none)"},
        {"x in [1:3] (a b c d)", 0, 1, 1, "x", "a|b|c|d", "", "[1:3:]"},
        {"x in [::2] (a b)", 0, 1, 1, "x", "a|b", "", "[::2]"},
        {"x in [1:x] (a b)", -5, 1, 1, "", "", "", "(none)"},
        {"x in [99999999999:] (a b)", -5, 1, 1, "", "", "", "(none)"},
        {"x in", -2, 1, 0, "", "", "", "(none)"},
        {"2 a1, b_c from (x y z)", 0, 2, 2, "a1|b_c", "x y z", "", "(none)"},
        {"name from (", 0, 1, 2, "name", "", "<", "(none)"},
        {"name in ( first second", 0, 1, 1, "name", "first|second", "<", "(none)"},
        {"f from (one line", 0, 1, 2, "f", "one line", "<", "(none)"},
        {"v from -", 0, 1, 2, "v", "", "-", "(none)"},
    };
    for (const auto& c : cases) {
        QueueStatement q;
        EXPECT_EQ(parse_queue(q, c.text), c.rc) << c.text;
        EXPECT_EQ(q.foreachMode, c.mode) << c.text;
        // After a failure only the mode and the slice are compared; a bad slice such as [1:x]
        // already has mode 1 but must leave the slice not given.
        if (c.rc == 0) {
            EXPECT_EQ(q.count, c.count) << c.text;
            EXPECT_EQ(joined(q.variables), c.variables) << c.text;
            EXPECT_EQ(joined(q.items), c.items) << c.text;
            EXPECT_STREQ(q.itemsSource.c_str(), c.source) << c.text;
        }
        EXPECT_EQ(slice_text(q.slice), c.slice) << c.text;
    }
}

// The slice [1:2] selects one of three items. If it were left over from the first parse, the
// second statement would also count one item instead of three.
TEST(QueueStatementTest, ReusedStatementForgetsTheLastOne) {
    QueueStatement q;
    ASSERT_EQ(parse_queue(q, "x in [1:2] (a b c)"), 0);
    EXPECT_EQ(q.itemCount(), 1);
    ASSERT_EQ(parse_queue(q, "y in (d e f)"), 0);
    EXPECT_EQ(joined(q.variables), "y");
    EXPECT_EQ(joined(q.items), "d|e|f");
    EXPECT_FALSE(q.slice.given());
    EXPECT_EQ(q.itemCount(), 3);
}

// The returned pointer stops on the closing bracket, not after it: in [1:3] that is offset 4.
// Formatting writes both colons, so [3] comes back as [3::].
TEST(ItemSliceTest, ParseAndFormat) {
    const struct {
        const char* text;
        int consumed;  // -1: rejected
        const char* formatted;
    } cases[] = {
        {"[]", 1, "[::]"},         {"[1:3]", 4, "[1:3:]"},   {"[-2:]", 4, "[-2::]"},
        {"[1:5:2]", 7, "[1:5:2]"}, {"[::-1]", 6, "[::-1]"},  {"[3]", 2, "[3::]"},
        {"[a]", -1, "(none)"},     {"[1:2:3", -1, "(none)"}, {"[1;2]", -1, "(none)"},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
        ItemSlice slice;
        char* stop = slice.parse(buffer.data());
        // given() decides whether the text was accepted; the pointer is compared only in that
        // case.
        EXPECT_EQ(slice.given() ? static_cast<int>(stop - buffer.data()) : -1, c.consumed) << c.text;
        EXPECT_EQ(slice_text(slice), c.formatted) << c.text;
    }

    ItemSlice slice;
    slice.flags = ItemSlice::kGiven | ItemSlice::kStart | ItemSlice::kEnd;
    slice.start = 10;
    slice.end = 200;
    char small[5] = "xxxx";
    // The full text [10:200:] has 9 characters, and that length is returned although the buffer
    // has room for 4 and the terminator, as with snprintf.
    EXPECT_EQ(slice.format(small, sizeof small), 9);
    EXPECT_STREQ(small, "[10:");
}

// Three views of one slice have to agree: how many items it keeps, whether it keeps a given index,
// and which item its n-th entry is. For start 1, end 8 and step 3 the kept indexes are 1, 4 and 7,
// so the length is 3 and entries 0, 1 and 2 translate to them. Negative bounds count from the end,
// so start -3 of 10 is 7 and end -8 is 2. An end past the list is cut to its length.
TEST(ItemSliceTest, LengthSelectsAndTranslate) {
    // Values count only when their flag is set, so the zeros passed for unused parts are ignored.
    auto make = [](int flags, int start, int end, int step) {
        ItemSlice s;
        s.flags = ItemSlice::kGiven | flags;
        s.start = start;
        s.end = end;
        s.step = step;
        return s;
    };
    const int s = ItemSlice::kStart, e = ItemSlice::kEnd, p = ItemSlice::kStep;
    const struct {
        ItemSlice slice;
        int length;              // of 10 items
        const char* selected;    // of indexes 0..9
        const char* translated;  // of 0..4; '-' outside the slice
    } cases[] = {
        {ItemSlice(), 10, "1111111111", "01234"},
        {make(0, 0, 0, 0), 10, "1111111111", "01234"},
        {make(s | e, 1, 3, 0), 2, "0110000000", "12---"},
        {make(s | e | p, 1, 8, 3), 3, "0100100100", "147--"},
        {make(s, -3, 0, 0), 3, "0000000111", "789--"},
        {make(e, 0, -8, 0), 2, "1100000000", "01---"},
        {make(s | e, 5, 2, 0), 0, "0000000000", "-----"},
        {make(s | e, 0, 50, 0), 10, "1111111111", "01234"},
        // Steps below 1 count as 1.
        {make(p, 0, 0, 0), 10, "1111111111", "01234"},
        {make(s | e | p, 2, 4, -2), 2, "0011000000", "23---"},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const auto& c = cases[k];
        EXPECT_EQ(c.slice.length(10), c.length) << k;
        std::string selected, translated;
        for (int i = 0; i < 10; ++i) selected += c.slice.selects(i, 10) ? '1' : '0';
        for (int i = 0; i < 5; ++i) {
            // translate changes its argument in place, so it works on a copy of the loop counter.
            int index = i;
            translated += c.slice.translate(index, 10) ? static_cast<char>('0' + index) : '-';
        }
        EXPECT_EQ(selected, c.selected) << k;
        EXPECT_EQ(translated, c.translated) << k;
    }
}

// Without a unit separator (0x1f), blanks and commas split the item and the last variable takes
// the whole rest, so "1, 2, 3" for two variables gives 1 and "2, 3". With that character present
// it alone splits: fields are trimmed, missing ones are filled with empty values and surplus ones
// are dropped. One literal is written in two pieces because the 2 would otherwise be read as part
// of the hex escape.
TEST(QueueStatementTest, SplitItem) {
    const struct {
        const char* variables;
        const char* item;
        std::vector<std::string> values;
    } cases[] = {
        {"a b", "1, 2, 3", {"1", "2, 3"}},
        {"a b c d", "1, 2, 3", {"1", "2", "3"}},
        {"a b c", "1,,2", {"1", "", "2"}},
        {"a b", "  \tlead  tail", {"lead", "tail"}},
        {"a", "whole rest, of it", {"whole rest, of it"}},
        {"a b c",
         "1\x1f"
         "2\r\n",
         {"1", "2", ""}},
        {"a b", " x \x1f y \x1f z", {"x", "y"}},
        {"", "1 2", {}},
    };
    for (const auto& c : cases) {
        QueueStatement q;
        q.variables.initializeFromString(c.variables);
        std::vector<char> buffer(c.item, c.item + std::strlen(c.item) + 1);
        std::vector<const char*> values;
        EXPECT_EQ(q.splitItem(buffer.data(), values), static_cast<int>(c.values.size())) << c.item;
        // The values are pointers into buffer, so they are copied into strings while it still
        // exists.
        std::vector<std::string> got(values.begin(), values.end());
        EXPECT_EQ(got, c.values) << c.item;
    }

    QueueStatement q;
    q.variables.initializeFromString("Name Size Extra");
    char item[] = "file.dat 40";
    std::map<std::string, const char*, NoCaseLess> map;
    EXPECT_EQ(q.splitItemIntoMap(item, map), 2);
    EXPECT_STREQ(map["name"], "file.dat");
    EXPECT_STREQ(map["SIZE"], "40");
    // A variable that got no value has no entry at all. count is used because looking it up with
    // brackets would insert one.
    EXPECT_EQ(map.count("extra"), 0u);
    std::vector<const char*> none;
    EXPECT_EQ(q.splitItem(nullptr, none), 0);
}

// The keyword matches in either case and must end there, so queued is not a statement. The answer
// points past the blanks after the keyword, and a bare queue gives an empty string rather than
// null.
TEST(QueueStatementTest, IsQueueStatement) {
    const struct {
        const char* line;
        const char* rest;  // null: not a statement
    } cases[] = {
        {"queue", ""},       {"QUEUE 3", "3"}, {"Queue \t in (a)", "in (a)"},
        {"queued", nullptr}, {"que", nullptr}, {"x = queue", nullptr},
    };
    for (const auto& c : cases) {
        const char* rest = is_queue_statement(c.line);
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << c.line;
        } else {
            ASSERT_NE(rest, nullptr) << c.line;
            EXPECT_STREQ(rest, c.rest) << c.line;
        }
    }
}

// ---------------------------------------------------------------- the engine's side

class SubmitQueueTest : public SubmitFixture {
protected:
    // Parses text up to its QUEUE line, the statement's arguments, and the
    // items that follow; answers the first negative code or the result of
    // loadInlineQueueItems.
    int readDescription(const std::string& text) {
        // The stream reads from this string's buffer, so the text is kept in a member that lives
        // as long as the stream.
        description_ = text;
        source_.line = 0;
        stream_.reset(new MacroStreamMemoryFile(description_.c_str(), -1, source_));
        char* line = nullptr;
        int rc = hash_.parseUpToQueueLine(*stream_, errmsg_, &line);
        if (rc < 0) return rc;
        // 100 is this helper's own code for a description that ends without a QUEUE line.
        if (line == nullptr) return 100;
        const char* args = is_queue_statement(line);
        rc = hash_.parseQueueLine(args, queue_, errmsg_);
        if (rc < 0) return rc;
        return hash_.loadInlineQueueItems(*stream_, queue_, errmsg_);
    }

    // Created on first use and then shared within the test. mkdtemp writes the final name into its
    // argument, so the pattern has to be a writable array.
    std::string tempDir() {
        if (dir_.empty()) {
            char pattern[] = "/tmp/varkel-queue-XXXXXX";
            dir_ = mkdtemp(pattern);
        }
        return dir_;
    }

    // Tests that never called tempDir have nothing to remove, and the empty check also keeps rm
    // from running without a path.
    void TearDown() override {
        if (!dir_.empty()) {
            std::string command = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
        SubmitFixture::TearDown();
    }

    std::string description_;
    std::unique_ptr<MacroStreamMemoryFile> stream_;
    std::string errmsg_;
    QueueStatement queue_;
    std::string dir_;
};

// The count $(n) is expanded from the lines above the statement. Comment lines between the braces
// are not items, and items on the statement's own line stay ahead of those that follow. Without a
// named variable the list gets Item.
TEST_F(SubmitQueueTest, InlineItemsFollowTheStatement) {
    ASSERT_EQ(readDescription("n = 4\n"
                              "queue $(n) name, size from (\n"
                              "# a comment line\n"
                              "a.dat 10\n"
                              "b.dat 20\n"
                              ")\n"),
              0)
        << errmsg_;
    EXPECT_EQ(queue_.count, 4);
    EXPECT_EQ(joined(queue_.variables), "name|size");
    EXPECT_EQ(joined(queue_.items), "a.dat 10|b.dat 20");
    EXPECT_EQ(value("n"), "4");

    ASSERT_EQ(readDescription("queue in (x y\nz\n)\n"), 0) << errmsg_;
    EXPECT_EQ(joined(queue_.variables), "Item");
    EXPECT_EQ(joined(queue_.items), "x|y|z");

    // Patterns still have to be expanded.
    ASSERT_EQ(readDescription("queue matching (\n*.c\n)\n"), 1) << errmsg_;
    EXPECT_EQ(readDescription("executable = a\n"), 100);
}

// Each failure has its own code and text, and errmsg_ is cleared between the cases so that an old
// message cannot satisfy the next comparison.
TEST_F(SubmitQueueTest, InlineItemsErrors) {
    EXPECT_EQ(readDescription("a = 1\n\nqueue name from (\nx\ny\n"), -1);
    // The number is that of the queue line itself, with the blank line counted, not that of the
    // last line read.
    EXPECT_EQ(errmsg_, "Reached end of file without finding closing brace ')' for Queue command on line 3");

    errmsg_.clear();
    EXPECT_EQ(readDescription("queue files *.dat\n"), -2);
    EXPECT_EQ(errmsg_, "invalid Queue statement");

    // An expansion that fails is a bad statement, not the end of the process.
    errmsg_.clear();
    // The two macros refer to each other, so expansion can never finish; it has to stop with an
    // error code.
    EXPECT_LT(readDescription("ping = $(pong)\npong = $(ping)\nqueue $(ping)\n"), 0);
    EXPECT_EQ(errmsg_, "invalid Queue statement");

    errmsg_.clear();
    EXPECT_EQ(readDescription("executable = a\nnot a statement here\n"), -1);
    EXPECT_EQ(errmsg_, "invalid queue statement.");

    // The text holds a proper list with its closing brace, but this source was never passed to
    // addSource, unlike the one used for the description file below. Reading the items has to fail
    // with a message instead of treating the list as complete.
    MacroSource unnamed{};
    MacroStreamMemoryFile other("a\n)\n", -1, unnamed);
    QueueStatement follow;
    char text[] = "x in (";
    ASSERT_EQ(follow.parse(text), 0);
    errmsg_.clear();
    EXPECT_EQ(hash_.loadInlineQueueItems(other, follow, errmsg_), -1);
    EXPECT_EQ(errmsg_, "unexpected error while attempting to read queue items from submit file.");
}

TEST_F(SubmitQueueTest, QueueInsideAnIncludeIsRefused) {
    const std::string inc = tempDir() + "/part.sub";
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the include is read.
    std::ofstream(inc) << "arguments = 1\nqueue 2\n";
    EXPECT_EQ(readDescription("include : " + inc + "\nqueue\n"), -5);
    EXPECT_EQ(errmsg_, "Queue statement not allowed in include file or command");
}

TEST_F(SubmitQueueTest, DescriptionFileUpToItsQueueLine) {
    const std::string path = tempDir() + "/job.sub";
    std::ofstream(path) << "executable = /bin/echo\nqueue 2 x in (a b)\narguments = after\n";
    FILE* fp = std::fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    MacroSource file_source{};
    // Registers the file name and fills in file_source, which the parse needs and whose line
    // counter it moves forward.
    hash_.addSource(path.c_str(), file_source);
    char* line = nullptr;
    EXPECT_EQ(hash_.parseFileUpToQueueLine(fp, file_source, errmsg_, &line), 0) << errmsg_;
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "queue 2 x in (a b)");
    EXPECT_EQ(file_source.line, 2);
    EXPECT_EQ(value("executable"), "/bin/echo");
    EXPECT_EQ(value("arguments"), "(null)");
    // The parse leaves the file open for its caller, who may want to go on reading after the
    // statement.
    std::fclose(fp);
}

TEST_F(SubmitQueueTest, LoadItemsFromSources) {
    // Standard input only where the caller allows it.
    ASSERT_EQ(readDescription("queue v from -\n"), 1);
    // The second argument says whether standard input may be read; with false the call returns at
    // once instead of waiting for input.
    EXPECT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), -1);
    EXPECT_EQ(errmsg_, "QUEUE FROM - (read from stdin) is not allowed in this context");

    // A file: every line one item, in every mode.
    const std::string list = tempDir() + "/items.txt";
    std::ofstream(list) << "one 1\ntwo 2\n";
    ASSERT_EQ(readDescription("queue a, b from " + list + "\n"), 1);
    ASSERT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), 0) << errmsg_;
    // One line is one item here, blanks included; it is split into a and b later, by splitItem.
    EXPECT_EQ(joined(queue_.items), "one 1|two 2");

    ASSERT_EQ(readDescription("queue from " + tempDir() + "/missing.txt\n"), 1);
    EXPECT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), -1);
    EXPECT_EQ(errmsg_, "can't open file");

    // A command, run from its argument vector.
    const char* root = std::getenv("VARKEL_TEST_DATA");
    const std::string script = std::string(root ? root : ".") + "/submit/data/print_two_items.sh";
    // The bar at the end marks the source as a command to run, not a file to open.
    ASSERT_EQ(readDescription("queue word, n from " + script + " |\n"), 1);
    ASSERT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), 0) << errmsg_;
    EXPECT_EQ(joined(queue_.items), "alpha 1|beta 2");
    std::vector<const char*> values;
    queue_.items.rewind();
    // Closes the circle from source to loop values: the item "alpha 1" is split over word and n,
    // so the second value is 1.
    ASSERT_EQ(queue_.splitItem(queue_.items.next(), values), 2);
    EXPECT_STREQ(values[1], "1");

    // A command that fails does not pass for a complete list.
    ASSERT_EQ(readDescription("queue from /bin/false |\n"), 1);
    EXPECT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), -1);
}

TEST_F(SubmitQueueTest, PatternsAndTheirSettings) {
    const std::string d = tempDir();
    std::ofstream(d + "/a.dat") << "a";
    std::ofstream(d + "/b.dat") << "b";
    // A directory whose name fits the same pattern as the two files, so the keyword or setting has
    // to tell them apart, not the name.
    ASSERT_EQ(mkdir((d + "/c.dat").c_str(), 0700), 0);

    ASSERT_EQ(readDescription("queue 3 file matching files " + d + "/*.dat\n"), 1);
    ASSERT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), 0) << errmsg_;
    EXPECT_EQ(queue_.count, 3);
    // files leaves out the directory c.dat, and the count of 3 from the statement is not touched
    // by the loading.
    EXPECT_EQ(joined(queue_.items), d + "/a.dat|" + d + "/b.dat");

    ASSERT_EQ(readDescription("queue matching dirs " + d + "/*.dat\n"), 1);
    ASSERT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), 0) << errmsg_;
    // dirs keeps only the directory and adds a slash to its name.
    EXPECT_EQ(joined(queue_.items), d + "/c.dat/");

    ASSERT_EQ(readDescription("SubmitMatchDirectories = never\nqueue matching " + d + "/*.dat\n"), 1);
    ASSERT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), 0) << errmsg_;
    // A bare matching follows SubmitMatchDirectories; never leaves the two files.
    EXPECT_EQ(queue_.items.number(), 2);

    ASSERT_EQ(readDescription("SubmitMatchDirectories = maybe\nqueue matching *.dat\n"), 1);
    EXPECT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), -1);
    EXPECT_EQ(errmsg_, "maybe is not a valid value for SubmitMatchDirectories");

    // Old text is put in on purpose: an empty match is reported through the error stack, and
    // errmsg_ has to come back empty, not with something left from before.
    errmsg_ = "stale";
    // hash_ is not reset between these descriptions, so the setting is given again to replace the
    // invalid maybe.
    ASSERT_EQ(readDescription("SubmitMatchDirectories = yes\nSubmitFailEmptyMatches = true\n"
                              "queue matching " +
                              d + "/*.none\n"),
              1);
    EXPECT_EQ(hash_.loadQueueItems(queue_, false, errmsg_), -3);
    EXPECT_EQ(errmsg_, "");
    EXPECT_NE(errors().find("no matches for pattern(s): '" + d + "/*.none'"), std::string::npos) << errors();
}

}  // namespace
}  // namespace submit_test
