// The old record form's line rules, one table per rule: how a line counts,
// what may begin a name, and where a line splits into name and value.
#include "lodax/attr_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using lodax::AttrLineKind;

TEST(AttrLineTest, LinesAreBlankCommentsOrAttributes) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view line;
        AttrLineKind kind;
    } cases[] = {
        {"", AttrLineKind::kBlank},
        {"\n", AttrLineKind::kBlank},
        {" \t \r\n", AttrLineKind::kBlank},
        {"\t\t", AttrLineKind::kBlank},
        {"# note", AttrLineKind::kComment},
        {"  \t# note = 1\n", AttrLineKind::kComment},
        {"A = 1", AttrLineKind::kAttribute},
        {"  A = 1\n", AttrLineKind::kAttribute},
        {"= 1", AttrLineKind::kAttribute},
        // A form feed is no blank of a line: the line is meant as an attribute.
        {"\f", AttrLineKind::kAttribute},
        // A NUL inside the line is a character like any other.
        {"\0A"sv, AttrLineKind::kAttribute},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lodax::ClassifyAttrLine(c.line), c.kind) << '[' << c.line << ']';
    }
}

TEST(AttrLineTest, NamesBeginWithALetterAnUnderscoreOrAQuote) {
    for (unsigned char c : std::string("aZ_'")) EXPECT_TRUE(lodax::StartsAttrName(c)) << c;
    for (unsigned char c : std::string("09 =#[\"-\t")) EXPECT_FALSE(lodax::StartsAttrName(c)) << c;
    EXPECT_FALSE(lodax::StartsAttrName(0));
    EXPECT_FALSE(lodax::StartsAttrName(0xe9));
}

TEST(AttrLineTest, ALineSplitsAtItsFirstEquals) {
    const struct {
        const char* line;
        bool trim_tabs;
        bool split;
        const char* name;
        const char* value;
    } cases[] = {
        {"A = 1", false, true, "A", "1"},
        {"A=1", false, true, "A", "1"},
        {" \n\tA  =  x == y  ", false, true, "A", "x == y  "},
        {"A = B = 2", false, true, "A", "B = 2"},
        {"A =", false, true, "A", ""},
        {"A\t= 1", false, true, "A\t", "1"},
        {"A =\t1", false, true, "A", "\t1"},
        {"A\t=\t1", true, true, "A", "1"},
        {"Two words = 1", false, true, "Two words", "1"},
        {"= 1", false, false, "", ""},
        {"   = 1", false, false, "", ""},
        {"\t= 1", true, false, "", ""},
        {"A 1", false, false, "", ""},
        {"", false, false, "", ""},
    };
    for (const auto& c : cases) {
        std::string name = "untouched";
        std::string_view value;
        ASSERT_EQ(lodax::SplitAttrLine(c.line, c.trim_tabs, name, value), c.split) << '[' << c.line << ']';
        EXPECT_EQ(name, c.split ? c.name : "untouched") << '[' << c.line << ']';
        if (c.split) {
            EXPECT_EQ(value, c.value) << '[' << c.line << ']';
        }
    }
}
