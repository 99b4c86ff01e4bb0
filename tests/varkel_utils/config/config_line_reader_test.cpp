// The logical-line readers: trimming, continuations, the two comment modes
// and the physical line counter, for FILE input and in-memory text alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "varkel_utils/config/config_line_reader.h"

namespace {

// One logical line with the counter as it stood just after the read. The counter counts physical
// lines, so it jumps by more than one over a continuation.
struct ReadLine {
    std::string text;
    int counter;  // the line counter after the line was read
};

// Reads until the reader returns null. A blank line comes back as an empty string and not as null,
// so it does not end the loop.
std::vector<ReadLine> read_all_memory(const std::string& text, int options) {
    ConfigMemoryText in{text.c_str(), static_cast<int64_t>(text.size()), 0};
    std::vector<ReadLine> out;
    int counter = 0;
    while (const char* line = read_config_line_memory(in, counter, options)) out.push_back({line, counter});
    return out;
}

std::vector<ReadLine> read_all_file(const std::string& text, int options) {
    FILE* fp = tmpfile();
    EXPECT_NE(fp, nullptr);
    fwrite(text.data(), 1, text.size(), fp);
    // C requires a repositioning call between writing to a stream and reading from it; this one
    // also brings the reader back to the first byte.
    rewind(fp);
    std::vector<ReadLine> out;
    int counter = 0;
    while (const char* line = read_config_line_opts(fp, counter, options)) out.push_back({line, counter});
    fclose(fp);
    return out;
}

struct Case {
    const char* name;
    const char* text;
    int options;
    std::vector<ReadLine> expected;
};

const int kNew = CONFIG_LINE_NEW_COMMENTS;
const int kOld = CONFIG_LINE_OLD_COMMENTS;

const std::vector<Case>& cases() {
    // In "A = x \" followed by "  y" the backslash goes, the blank before it stays and the next
    // line loses its indent, giving "A = x y" with the counter at 2. In the new mode a comment
    // inside a continuation is dropped and its own last character decides whether the line goes
    // on. Where it ends the line, the kept blank stays: "A = one ".
    static const std::vector<Case> table = {
        {"trims both ends", "  A = 1  \r\n\tB=2\n", kNew, {{"A = 1", 1}, {"B=2", 2}}},
        {"blank lines stay as empty lines", "A=1\n\n   \nB=2", kNew, {{"A=1", 1}, {"", 2}, {"", 3}, {"B=2", 4}}},
        {"continuation joins without a blank", "A = x \\\n  y\nB=1\n", kNew, {{"A = x y", 2}, {"B=1", 3}}},
        {"three-line continuation", "A=a\\\nb\\\nc\n", kNew, {{"A=abc", 3}}},
        {"comment in the middle ending in backslash keeps continuing (new)",
         "A = one \\\n# note \\\ntwo\nB=1\n",
         kNew,
         {{"A = one two", 3}, {"B=1", 4}}},
        {"comment in the middle without backslash ends the line (new)",
         "A = one \\\n# note\ntwo\n",
         kNew,
         {{"A = one ", 2}, {"two", 3}}},
        {"comment starting a line ends there even with backslash (new)",
         "# c \\\nA=1\n",
         kNew,
         {{"# c \\", 1}, {"A=1", 2}}},
        {"comment ending in backslash swallows the next line (old)",
         "# c \\\nA=1\nB=2\n",
         kOld,
         {{"# c A=1", 2}, {"B=2", 3}}},
        {"comment inside a continuation is text (old)",
         "A = one \\\n# note\nB=2\n",
         kOld,
         {{"A = one # note", 2}, {"B=2", 3}}},
        {"unterminated last line", "A=1\nB=2", kNew, {{"A=1", 1}, {"B=2", 2}}},
        {"continuation at end of input", "A=1\\\n", kNew, {{"A=1", 1}}},
        {"empty input", "", kNew, {}},
    };
    return table;
}

TEST(ConfigLineReader, TableOfLines) {
    for (const Case& c : cases()) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (from_file ? " (file)" : " (memory)"));
            std::vector<ReadLine> got =
                from_file ? read_all_file(c.text, c.options) : read_all_memory(c.text, c.options);
            // The sizes must match before the loop indexes the expected lines. Both readers are
            // held to the same table.
            ASSERT_EQ(got.size(), c.expected.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].text, c.expected[i].text) << "line " << i;
                EXPECT_EQ(got[i].counter, c.expected[i].counter) << "line " << i;
            }
        }
    }
}

TEST(ConfigLineReader, FlagsOfTheFileReaderSelectTheCommentMode) {
    const std::string text = "# c \\\nA=1\n";
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    rewind(fp);
    int counter = 0;
    EXPECT_STREQ(read_config_line(fp, counter, 0), "# c \\");
    // File position and counter are separate state, so both go back before the second mode is
    // tried. Flag 0 gives the new comment mode and 1 the old one.
    rewind(fp);
    counter = 0;
    EXPECT_STREQ(read_config_line(fp, counter, 1), "# c A=1");
    EXPECT_EQ(counter, 2);
    fclose(fp);
}

TEST(ConfigLineReader, LinesLongerThanTheBufferStep) {
    std::string long_value(10000, 'x');
    // Two runs of 10000 characters with nothing between them but the backslash and newline must
    // join into one line of 20004 characters. This checks that both long reads and a join after
    // one lose nothing.
    std::string text = "A = " + long_value + "\\\n" + long_value + "\n";
    std::vector<ReadLine> got = read_all_file(text, kNew);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "A = " + long_value + long_value);
    EXPECT_EQ(got[0].counter, 2);
}

TEST(ConfigLineReader, NulTerminatedMemoryText) {
    const char* text = "A=1\nB=2\n";
    // A length of -1 means the text ends at its NUL. Reading past the last line gives null and
    // leaves the counter at 2.
    ConfigMemoryText in{text, -1, 0};
    int counter = 0;
    EXPECT_STREQ(read_config_line_memory(in, counter, kNew), "A=1");
    EXPECT_STREQ(read_config_line_memory(in, counter, kNew), "B=2");
    EXPECT_EQ(read_config_line_memory(in, counter, kNew), nullptr);
    EXPECT_EQ(counter, 2);
}

}  // namespace
