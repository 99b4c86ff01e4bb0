// Tests of records as text: the long form and its filters, the sorted
// form, single records as XML and JSON, the format keywords, loading a
// record from long-form lines, the text helpers, and the debug-log dump,
// which never shows a private attribute.
#include "varkel_utils/record/record_print.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/record/record_fixtures.h"

namespace {

using record_test::record_of;

// A record with one attribute, so the own order is known.
std::unique_ptr<lodax::Lodax> one(const std::string& line) { return record_of("[ " + line + " ]"); }

// The second argument is what comes back for a keyword that names no format. Here it is 7, outside
// the 0 to 4 of the real formats, so a fallback can't pass for a match. Case is ignored, but the
// whole word has to fit: "jsonx" and "x" both give 7, as do empty text and a null pointer.
TEST(RecordFormatKeyword, Table) {
    const struct {
        const char* keyword;
        int expected;
    } cases[] = {
        {"long", 0}, {"XML", 1},   {"xMl", 1}, {"JSON", 2}, {"json", 2},  {"new", 3},
        {"Auto", 4}, {"jsonx", 7}, {"", 7},    {"x", 7},    {nullptr, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseAdFormatKeyword(c.keyword, 7), c.expected) << (c.keyword ? c.keyword : "(null)");
    }
}

TEST(RecordLongForm, ParentFirstThenOwnWithoutShadowedNames) {
    auto parent = record_of("[ B = 2 ]");
    parent->InsertExprText("A", "1");
    auto child = one("B = 3");
    // The chain is made from a plain pointer. The parent is declared before the child, so it is
    // destroyed after it and the link holds for the child's whole life.
    child->ChainToParent(parent.get());
    std::string out;
    EXPECT_TRUE(formatAd(out, *child));
    // The parent's order is its own; only A comes from it.
    EXPECT_EQ(out, "A = 1\nB = 3\n");
}

// The two filters work independently, and an attribute has to pass both. Naming ClaimId in the
// list does not bring it back when private attributes are left out, and allowing private ones does
// not widen the list. The lists are spelled "OWNER" and "claimid" to show that names match
// whatever their case.
TEST(RecordLongForm, PrivateAndNameListFilters) {
    auto record = record_of("[ ClaimId = \"c\"; Owner = \"ann\"; Capability = \"k\" ]");
    lodax::AttrNameSet only_owner = {"OWNER"};
    lodax::AttrNameSet claim = {"claimid"};
    const struct {
        const char* what;
        bool with_private;
        const lodax::AttrNameSet* names;
        const char* expected_sorted;  // the lines, once sorted
    } cases[] = {
        {"private left out", false, nullptr, "Owner = \"ann\"\n"},
        {"private included", true, nullptr, "Capability = \"k\"\nClaimId = \"c\"\nOwner = \"ann\"\n"},
        {"list applied", true, &only_owner, "Owner = \"ann\"\n"},
        {"list names a private attribute, left out", false, &claim, "\n"},
        {"list names a private attribute, included", true, &claim, "ClaimId = \"c\"\n"},
    };
    for (const auto& c : cases) {
        std::string sorted;
        // The last argument means "leave private out", the reverse of with_private, hence the
        // negation.
        formatAdSorted(sorted, *record, nullptr, c.names, !c.with_private);
        EXPECT_EQ(sorted, c.expected_sorted) << c.what;
        // With no line to print, the sorted form still yields one newline while the plain form
        // stays empty. The size check below adds 1 for that case: 0 + 1 against the length of
        // "\n".
        std::string plain;
        if (c.with_private) {
            formatAdWithPrivate(plain, *record, c.names);
        } else {
            formatAd(plain, *record, c.names);
        }
        // The unsorted form holds the same lines.
        EXPECT_EQ(plain.size() + (plain.empty() ? 1 : 0), sorted.size()) << c.what;
        // The MyString overloads must produce the same text as the std::string ones.
        MyString my;
        if (c.with_private) {
            formatAdWithPrivate(my, *record, c.names);
        } else {
            formatAd(my, *record, c.names);
        }
        EXPECT_EQ(std::string(my.c_str()), plain) << c.what;
    }
}

TEST(RecordLongForm, SortedIgnoresCaseAndIndents) {
    auto record = record_of("[ c = 3; B = \"two\"; a = 1 ]");
    std::string out;
    // A sort by byte value would put B before a, since capitals come first in ASCII. The returned
    // pointer gives the finished text, so it can be compared directly.
    EXPECT_STREQ(formatAdSorted(out, *record, "  "), "  a = 1\n  B = \"two\"\n  c = 3\n");
    std::string empty;
    lodax::Lodax nothing;
    EXPECT_STREQ(formatAdSorted(empty, nothing), "\n");
}

TEST(RecordLongForm, CollectNamesWithAndWithoutParent) {
    auto parent = record_of("[ P = 1; Shared = 2 ]");
    auto child = record_of("[ shared = 3; Own = 4; TransferKey = \"t\" ]");
    child->ChainToParent(parent.get());
    lodax::AttrNameSet all, own;
    // The third argument leaves out private attributes, which is why TransferKey is in neither
    // set. The fifth, given in the next call, leaves out the parent and with it P.
    collectAdAttrNames(all, *child, true);
    collectAdAttrNames(own, *child, true, nullptr, true);
    EXPECT_EQ(all, (lodax::AttrNameSet{"Own", "P", "Shared"}));
    EXPECT_EQ(own, (lodax::AttrNameSet{"Own", "shared"}));
    std::string out;
    // Names are printed as the list spells them, so the child's "shared" appears as "Shared", with
    // the child's 3 and not the parent's 2. Nope exists in neither record and gives no line.
    formatAdAttrs(out, *child, lodax::AttrNameSet{"P", "Shared", "Nope"}, "> ");
    EXPECT_EQ(out, "> P = 1\n> Shared = 3\n");
}

TEST(RecordLongForm, WriteAdAndFormatAttribute) {
    auto record = record_of("[ R = [ X = 1 ]; ClaimId = \"c\" ]");
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    lodax::AttrNameSet names = {"R"};
    EXPECT_TRUE(writeAd(file, *record, true, &names));
    // Here the flag is false, which lets the private ClaimId through. The temporary record lives
    // until the end of the full expression, so the reference stays good during the call.
    EXPECT_TRUE(writeAd(file, *one("ClaimId = \"c\""), false));
    // A stream opened for both writing and reading needs a reposition or flush between the two.
    rewind(file);
    char buffer[128] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, file);
    fclose(file);
    EXPECT_EQ(std::string(buffer, n), "R = [ X = 1 ]\nClaimId = \"c\"\n");
    EXPECT_FALSE(writeAd(nullptr, *record));
    char* line = formatAttribute(record.get(), "r");
    ASSERT_NE(line, nullptr);
    // The lookup ignores case, but the line carries the caller's spelling: "r", although the
    // record holds "R".
    EXPECT_STREQ(line, "r = [ X = 1 ]");
    // The text is a C allocation that belongs to the caller, so it goes back through free, not
    // delete.
    free(line);
    EXPECT_EQ(formatAttribute(record.get(), "Missing"), nullptr);
}

TEST(RecordSingleForms, XmlAndJsonWithAndWithoutNameList) {
    auto parent = record_of("[ A = 1 ]");
    auto child = record_of("[ B = \"x\" ]");
    child->ChainToParent(parent.get());
    lodax::AttrNameSet names = {"a", "b", "c"};
    std::string xml = "keep:";
    // Text is appended, so "keep:" survives. With a name list the parent's A is found too, and the
    // list's spelling is used; "c" is in neither record and is skipped.
    EXPECT_TRUE(formatAdAsXml(xml, *child, &names));
    EXPECT_EQ(xml, "keep:<c>\n    <a n=\"a\"><i>1</i></a>\n    <a n=\"b\"><s>x</s></a>\n</c>\n");
    std::string json;
    // Without a name list the parent is not consulted, so A is missing here.
    EXPECT_TRUE(formatAdAsJson(json, *child));
    EXPECT_EQ(json, "{\n  \"B\": \"x\"\n}");
    MyString my;
    formatAdAsJson(my, *child, &names);
    EXPECT_STREQ(my.c_str(), "{\n  \"a\": 1,\n  \"b\": \"x\"\n}");
    EXPECT_FALSE(writeAdAsXml(nullptr, *child));
    EXPECT_FALSE(writeAdAsJson(nullptr, *child));
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(writeAdAsJson(file, *child));
    // The file form writes exactly the bytes of the string form, with no newline added at the end.
    EXPECT_EQ(ftell(file), static_cast<long>(json.size()));
    fclose(file);
}

TEST(RecordFromText, LinesUntilTheFirstBadOne) {
    const struct {
        const char* what;
        const char* text;
        bool ok;
        int count;
        const char* error;
    } cases[] = {
        {"plain lines", "A = 1\nB = \"two\"\n", true, 2, ""},
        {"indent and blank lines", "  A = 1\n\n\n   \t B = 2", true, 2, ""},
        {"second line bad", "A = 1\nnot a definition\nC = 3\n", false, 1,
         "Failed to parse Lodax expression: 'not a definition'"},
        {"empty", "", true, 0, ""},
    };
    for (const auto& c : cases) {
        compat_lodax::Lodax record;
        // Old is planted to show that loading replaces the record's content. It is gone even after
        // empty text, and the expected counts leave it out.
        record.InsertExprText("Old", "1");
        std::string error;
        EXPECT_EQ(loadAdFromText(record, c.text, &error), c.ok) << c.what;
        // After a bad line, the attributes read before it stay and those after it are not read: A
        // is kept, C is not, so the count is 1.
        EXPECT_EQ(static_cast<int>(record.size()), c.count) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(record.Lookup("Old"), nullptr) << c.what;
    }
}

TEST(RecordTextHelpers, ExpressionAndValueText) {
    lodax::ExprTree* expr = nullptr;
    ASSERT_EQ(ParseLodaxExpr("a + 2 * \"s\"", expr), 0);
    const char* first = expr_to_text(expr);
    EXPECT_STREQ(first, "a + 2 * \"s\"");
    std::string out = "x:";
    // The two-argument form appends to the caller's buffer and returns its text, so "x:" stays in
    // front.
    EXPECT_STREQ(expr_to_text(expr, out), "x:a + 2 * \"s\"");
    // A successful parse hands the tree to the caller, who must delete it.
    delete expr;
    lodax::Value value;
    value.SetText("q\"uote");
    // Text values are printed as literals: quotes go around them and an inner quote gets a
    // backslash.
    EXPECT_STREQ(value_to_text(value), "\"q\\\"uote\"");
    value.SetInt(42);
    EXPECT_STREQ(value_to_text(value), "42");
}

class RecordLogTest : public LoggedTest {};

TEST_F(RecordLogTest, PrivateAttributesNeverReachTheLog) {
    auto record = record_of("[ ClaimId = \"secret-claim\"; Capability = \"secret-cap\"; Owner = \"ann\" ]");
    // Passing false asks for private attributes, yet the log must still leave them out.
    for (bool exclude_private : {true, false}) {
        logAd(D_ALWAYS, *record, exclude_private);
    }
    std::string text = log_text();
    // This shows that the dump did reach the log; the search for "secret" would also succeed on an
    // empty one. Both private values contain that word, so one search covers them.
    EXPECT_NE(text.find("Owner = \"ann\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // A level the log would drop writes nothing at all.
    std::string before = log_text();
    logAd(D_SECURITY | D_FULLDEBUG, *record, true);
    EXPECT_EQ(log_text(), before);
}

}  // namespace
