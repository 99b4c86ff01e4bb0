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

// Runs the typed lookups against a small record that SetUp refills before each test with a string,
// an integer, a boolean and a real, so one fixture shows both accepted and refused conversions.
// Out-parameters start at marker values such as -99 or "keep", and a refused lookup must leave the
// marker in place. Strings returned through a char pointer belong to the caller and are released
// with free. The later tests chain a local parent record to show that lookups, scans and
// formatting reach through to it.
class CompatLodaxTest : public testing::Test {
protected:
    void SetUp() override {
        record_.SetOwnKind("Job");
        record_.SetTargetKind(nullptr);  // ignored
        record_.InsertLiteral("Name", "alpha");
        record_.InsertLiteral("Count", 7LL);
        record_.InsertLiteral("Flag", true);
        record_.InsertLiteral("Ratio", 0.5);
    }
    compat_lodax::Lodax record_;
};

TEST_F(CompatLodaxTest, StringLookups) {
    char* text = nullptr;
    ASSERT_TRUE(record_.LookupString("name", &text));  // names ignore case
    EXPECT_STREQ(text, "alpha");
    free(text);

    // The marker address is only compared, never read or freed. Count exists but holds an integer,
    // so it fails just as Missing does, with the pointer neither cleared nor replaced.
    char* untouched = reinterpret_cast<char*>(0x1);
    EXPECT_FALSE(record_.LookupString("Count", &untouched));
    EXPECT_FALSE(record_.LookupString("Missing", &untouched));
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));

    MyString kind;
    EXPECT_TRUE(record_.LookupString("MyType", kind));
    EXPECT_STREQ(kind.c_str(), "Job");
    MyString none("keep");
    // The null kind given in SetUp stored nothing, so this lookup fails like that of an absent
    // attribute.
    EXPECT_FALSE(record_.LookupString("TargetType", none));
    EXPECT_STREQ(none.c_str(), "keep");
}

TEST_F(CompatLodaxTest, NumberAndBooleanLookups) {
    int value = -99;
    EXPECT_TRUE(record_.LookupIntValue("Count", value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(record_.LookupIntValue("Flag", value));
    EXPECT_EQ(value, 1);
    // The successful lookups above overwrote value, so the marker is set again. Ratio must be
    // refused rather than cut down to 0, and Name must not be converted.
    value = -99;
    EXPECT_FALSE(record_.LookupIntValue("Ratio", value));
    EXPECT_FALSE(record_.LookupIntValue("Name", value));
    EXPECT_FALSE(record_.LookupIntValue("Missing", value));
    EXPECT_EQ(value, -99);

    int flag = -1;
    EXPECT_TRUE(record_.LookupBoolValue("Flag", flag));
    EXPECT_EQ(flag, 1);
    flag = -1;
    EXPECT_TRUE(record_.LookupBoolValue("Count", flag));  // an integer counts as not 0
    EXPECT_EQ(flag, 1);
    flag = -1;
    EXPECT_FALSE(record_.LookupBoolValue("Ratio", flag));  // reals are refused
    EXPECT_FALSE(record_.LookupBoolValue("Name", flag));
    EXPECT_EQ(flag, -1);
}

TEST_F(CompatLodaxTest, AssignValueReplacesAndNullMeansUndefined) {
    EXPECT_TRUE(record_.AssignValue("Name", "beta"));
    char* text = nullptr;
    ASSERT_TRUE(record_.LookupString("Name", &text));
    EXPECT_STREQ(text, "beta");
    free(text);

    // Assigning null keeps the attribute but makes its value undefined: Lookup still finds an
    // expression, while the string lookup fails. It is not a way to delete.
    EXPECT_TRUE(record_.AssignValue("Name", nullptr));
    EXPECT_NE(record_.Lookup("Name"), nullptr);
    MyString out;
    EXPECT_FALSE(record_.LookupString("Name", out));
    EXPECT_FALSE(record_.AssignValue(nullptr, "x"));

    // The test does not delete expr after the insert, as the record takes it over. A stored false
    // gives 0, which differs from the marker -1 of a failed lookup.
    lodax::ExprTree* expr = lodax::Literal::MakeBool(false);
    EXPECT_TRUE(record_.InsertAttrText("Done", expr));
    int done = -1;
    EXPECT_TRUE(record_.LookupBoolValue("Done", done));
    EXPECT_EQ(done, 0);
}

TEST_F(CompatLodaxTest, AssignExprTextParsesAndEvaluatesInTheRecord) {
    // Copy holds a reference, not a number. The lookup evaluates it inside the record, finds Count
    // and gives 7.
    EXPECT_TRUE(record_.AssignExprText("Copy", "Count"));
    EXPECT_TRUE(record_.AssignExprText("Fourteen", " 14 "));
    int value = 0;
    EXPECT_TRUE(record_.LookupIntValue("Copy", value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(record_.LookupIntValue("Fourteen", value));
    EXPECT_EQ(value, 14);
    EXPECT_TRUE(record_.AssignExprText("Double", "Count * 2"));
    EXPECT_NE(record_.Lookup("Double"), nullptr);
    EXPECT_FALSE(record_.AssignExprText("Broken", "Count * (2"));
    // One complete expression must use up the whole text, so a second number after the first is an
    // error. A failed parse adds no attribute, as the check on Broken shows.
    EXPECT_FALSE(record_.AssignExprText("Trailing", "1 2"));
    EXPECT_EQ(record_.Lookup("Broken"), nullptr);
    EXPECT_FALSE(record_.AssignExprText(nullptr, "1"));
}

TEST_F(CompatLodaxTest, ScansWalkOwnThenParentAttributes) {
    compat_lodax::Lodax parent;
    parent.InsertLiteral("Inherited", "yes");
    record_.ChainToParent(&parent);

    int looked_up = 0;
    EXPECT_TRUE(record_.LookupIntValue("Flag", looked_up));
    char* inherited = nullptr;
    ASSERT_TRUE(record_.LookupString("Inherited", &inherited));
    free(inherited);

    record_.RestartAttributeScan();
    // A multiset keeps repeats, so an attribute visited twice would make the comparison fail.
    std::multiset<std::string> seen;
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    std::string last;
    while (record_.NextAttribute(name, expr)) {
        EXPECT_NE(expr, nullptr);
        seen.insert(name);
        last = name;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"MyType", "Name", "Count", "Flag", "Ratio", "Inherited"}));
    EXPECT_EQ(last, "Inherited");  // the parent's come last
    EXPECT_FALSE(record_.NextAttribute(name, expr));

    record_.RestartAttributeScan();
    EXPECT_TRUE(record_.NextAttribute(name, expr));
    // The parent is a local and goes away before the fixture's record, so the chain is cut while
    // both exist.
    record_.DetachChain();
}

TEST_F(CompatLodaxTest, FormatAttributeWritesTheOldSyntaxLine) {
    compat_lodax::Lodax parent;
    parent.InsertLiteral("Inherited", "p\"q\\x");
    record_.ChainToParent(&parent);
    // The old syntax has its own spelling for some operators: "is" comes out as =?=, while the
    // nested record keeps its brackets.
    ASSERT_TRUE(record_.AssignExprText("Req", "a is b && [ x = 1.5 ].x > 2"));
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
        char* line = formatAttribute(&record_, c.name);
        ASSERT_NE(line, nullptr) << c.name;
        EXPECT_STREQ(line, c.line);
        // Each line is a separate allocation owned by the caller. A missing attribute, a null
        // record or a null name gives null instead.
        free(line);
    }
    EXPECT_EQ(formatAttribute(&record_, "Missing"), nullptr);
    EXPECT_EQ(formatAttribute(nullptr, "Count"), nullptr);
    EXPECT_EQ(formatAttribute(&record_, nullptr), nullptr);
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
