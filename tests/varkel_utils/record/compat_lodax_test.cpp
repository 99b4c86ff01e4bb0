// Tests of the older attribute interface: typed lookups that leave the
// out-parameter alone on failure, string assignment, and the scans over a
// record and its chained parent.
#include "varkel_utils/record/compat_lodax.h"

#include "lodax/literal.h"
#include "varkel_utils/strings/mystring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

class CompatLodaxTest : public testing::Test {
protected:
    void SetUp() override {
        record.SetOwnKind("Job");
        record.SetTargetKind(nullptr);  // ignored
        record.InsertLiteral("Name", "alpha");
        record.InsertLiteral("Count", 7LL);
        record.InsertLiteral("Flag", true);
        record.InsertLiteral("Ratio", 0.5);
    }
    compat_lodax::Lodax record;
};

TEST_F(CompatLodaxTest, StringLookups) {
    char* text = nullptr;
    ASSERT_TRUE(record.LookupString("name", &text));  // names ignore case
    EXPECT_STREQ(text, "alpha");
    free(text);

    char* untouched = reinterpret_cast<char*>(0x1);
    EXPECT_FALSE(record.LookupString("Count", &untouched));
    EXPECT_FALSE(record.LookupString("Missing", &untouched));
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));

    MyString kind;
    EXPECT_TRUE(record.LookupString("MyType", kind));
    EXPECT_STREQ(kind.c_str(), "Job");
    MyString none("keep");
    EXPECT_FALSE(record.LookupString("TargetType", none));
    EXPECT_STREQ(none.c_str(), "keep");
}

TEST_F(CompatLodaxTest, NumberAndBooleanLookups) {
    int value = -99;
    EXPECT_TRUE(record.LookupIntValue("Count", value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(record.LookupIntValue("Flag", value));
    EXPECT_EQ(value, 1);
    value = -99;
    EXPECT_FALSE(record.LookupIntValue("Ratio", value));
    EXPECT_FALSE(record.LookupIntValue("Name", value));
    EXPECT_FALSE(record.LookupIntValue("Missing", value));
    EXPECT_EQ(value, -99);

    int flag = -1;
    EXPECT_TRUE(record.LookupBoolValue("Flag", flag));
    EXPECT_EQ(flag, 1);
    flag = -1;
    EXPECT_TRUE(record.LookupBoolValue("Count", flag));  // an integer counts as not 0
    EXPECT_EQ(flag, 1);
    flag = -1;
    EXPECT_FALSE(record.LookupBoolValue("Ratio", flag));  // reals are refused
    EXPECT_FALSE(record.LookupBoolValue("Name", flag));
    EXPECT_EQ(flag, -1);
}

TEST_F(CompatLodaxTest, AssignValueReplacesAndNullMeansUndefined) {
    EXPECT_TRUE(record.AssignValue("Name", "beta"));
    char* text = nullptr;
    ASSERT_TRUE(record.LookupString("Name", &text));
    EXPECT_STREQ(text, "beta");
    free(text);

    EXPECT_TRUE(record.AssignValue("Name", nullptr));
    EXPECT_NE(record.Lookup("Name"), nullptr);
    MyString out;
    EXPECT_FALSE(record.LookupString("Name", out));
    EXPECT_FALSE(record.AssignValue(nullptr, "x"));

    lodax::ExprTree* expr = lodax::Literal::MakeBool(false);
    EXPECT_TRUE(record.InsertAttrText("Done", expr));
    int done = -1;
    EXPECT_TRUE(record.LookupBoolValue("Done", done));
    EXPECT_EQ(done, 0);
}

TEST_F(CompatLodaxTest, AssignExprTextParsesAndEvaluatesInTheRecord) {
    EXPECT_TRUE(record.AssignExprText("Copy", "Count"));
    EXPECT_TRUE(record.AssignExprText("Fourteen", " 14 "));
    int value = 0;
    EXPECT_TRUE(record.LookupIntValue("Copy", value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(record.LookupIntValue("Fourteen", value));
    EXPECT_EQ(value, 14);
    EXPECT_TRUE(record.AssignExprText("Double", "Count * 2"));
    EXPECT_NE(record.Lookup("Double"), nullptr);
    EXPECT_FALSE(record.AssignExprText("Broken", "Count * (2"));
    EXPECT_FALSE(record.AssignExprText("Trailing", "1 2"));
    EXPECT_EQ(record.Lookup("Broken"), nullptr);
    EXPECT_FALSE(record.AssignExprText(nullptr, "1"));
}

TEST_F(CompatLodaxTest, ScansWalkOwnThenParentAttributes) {
    compat_lodax::Lodax parent;
    parent.InsertLiteral("Inherited", "yes");
    record.ChainToParent(&parent);

    int looked_up = 0;
    EXPECT_TRUE(record.LookupIntValue("Flag", looked_up));
    char* inherited = nullptr;
    ASSERT_TRUE(record.LookupString("Inherited", &inherited));
    free(inherited);

    record.RestartAttributeScan();
    std::multiset<std::string> seen;
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    std::string last;
    while (record.NextAttribute(name, expr)) {
        EXPECT_NE(expr, nullptr);
        seen.insert(name);
        last = name;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"MyType", "Name", "Count", "Flag", "Ratio", "Inherited"}));
    EXPECT_EQ(last, "Inherited");  // the parent's come last
    EXPECT_FALSE(record.NextAttribute(name, expr));

    record.RestartAttributeScan();
    EXPECT_TRUE(record.NextAttribute(name, expr));
    record.DetachChain();
}

TEST_F(CompatLodaxTest, FormatAttributeWritesTheOldSyntaxLine) {
    compat_lodax::Lodax parent;
    parent.InsertLiteral("Inherited", "p\"q\\x");
    record.ChainToParent(&parent);
    ASSERT_TRUE(record.AssignExprText("Req", "a is b && [ x = 1.5 ].x > 2"));
    struct {
        const char* name;
        const char* line;
    } cases[] = {
        {"Count", "Count = 7"},
        {"name", "name = \"alpha\""},  // the name as asked for
        {"Ratio", "Ratio = 0.5"},
        {"Flag", "Flag = true"},
        {"Req", "Req = a =?= b && [ x = 1.5 ].x > 2"},
        {"Inherited", "Inherited = \"p\\\"q\\x\""},  // only the quote escaped
    };
    for (const auto& c : cases) {
        char* line = formatAttribute(&record, c.name);
        ASSERT_NE(line, nullptr) << c.name;
        EXPECT_STREQ(line, c.line);
        free(line);
    }
    EXPECT_EQ(formatAttribute(&record, "Missing"), nullptr);
    EXPECT_EQ(formatAttribute(nullptr, "Count"), nullptr);
    EXPECT_EQ(formatAttribute(&record, nullptr), nullptr);
}

TEST(AttributeNames, Validity) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"Name", true}, {"_x9", true},        {"a_B_1", true},    {"9lives", false},
                 {"", false},    {"has space", false}, {"dash-ed", false}, {nullptr, false}};
    for (const Case& c : cases) EXPECT_EQ(is_valid_attribute_name(c.text), c.valid);
}

}  // namespace
