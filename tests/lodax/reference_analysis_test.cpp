// Reference analysis: the external and internal names of an attribute's
// expression within its record, with and without full names, through
// nested records, cached envelopes and cycles.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lodax/expr_cache.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "parse_text.h"

using lodax::AttrNameSet;
using lodax::Lodax;

namespace {

using lodax_test::ParseRecord;

std::string Join(const AttrNameSet& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

struct RefCase {
    const char* record;
    const char* attribute;
    bool full_names;
    const char* external;
    bool external_ok;
    const char* internal;
    bool internal_ok;
};

TEST(ReferenceAnalysis, Table) {
    const RefCase cases[] = {
        {"[ a = 1; b = a + c ]", "b", false, "c", true, "a", true},
        // A scope that is undefined: the full name, or the scope's own names.
        {"[ r = other.x ]", "r", true, "other.x", true, "", true},
        {"[ r = other.x ]", "r", false, "other", true, "", true},
        {"[ r = other.y.x ]", "r", true, "other.y.x", true, "", true},
        {"[ r = (o).x + (a ? b : c).y ]", "r", true, "(a ? b : c).y,(o).x", true, "", true},
        // Into a nested record: its names resolve there or outside it.
        {"[ sub = [ y = z ]; r = sub.y ]", "r", false, "z", true, "sub", true},
        {"[ sub = [ y = a ]; a = 1; r = sub.y ]", "r", false, "", true, "a,sub", true},
        // An absolute name starts at the analysed record.
        {"[ a = 1; r = .a + .b ]", "r", false, "b", true, "a", true},
        // Function arguments, conditionals and list elements are walked.
        {"[ a = 1; r = f(a, { b, c ? d : e }) ]", "r", false, "b,c,d,e", true, "a", true},
        // A chain of references is followed to its end.
        {"[ a = b; b = c; c = d; r = a ]", "r", false, "d", true, "a,b,c", true},
        // A cycle exhausts the budget; names met on the way stay.
        {"[ a = x + b; b = a; r = a ]", "r", false, "x", false, "a,b", false},
        // A scope that is neither a record nor undefined cannot be followed.
        {"[ s = 1; r = q + s.x ]", "r", false, "q", false, "s", false},
        // Names differing only in case are one entry.
        {"[ r = Foo + foo + FOO ]", "r", false, "Foo", true, "", true},
    };
    for (const RefCase& c : cases) {
        SCOPED_TRACE(c.record);
        std::unique_ptr<Lodax> record = ParseRecord(c.record);
        ASSERT_TRUE(record);
        const lodax::ExprTree* expr = record->Lookup(c.attribute);
        ASSERT_NE(expr, nullptr);
        AttrNameSet external, internal;
        EXPECT_EQ(record->CollectExternalRefs(expr, external, c.full_names), c.external_ok);
        EXPECT_EQ(Join(external), c.external);
        EXPECT_EQ(record->CollectInternalRefs(expr, internal, c.full_names), c.internal_ok);
        EXPECT_EQ(Join(internal), c.internal);
    }
}

TEST(ReferenceAnalysis, AddsToTheCallersSet) {
    std::unique_ptr<Lodax> record = ParseRecord("[ a = x; b = y ]");
    AttrNameSet names{"X", "w"};
    EXPECT_TRUE(record->CollectExternalRefs(record->Lookup("a"), names, false));
    EXPECT_TRUE(record->CollectExternalRefs(record->Lookup("b"), names, false));
    EXPECT_EQ(Join(names), "w,X,y");
    EXPECT_FALSE(record->CollectExternalRefs(nullptr, names, false));
}

TEST(ReferenceAnalysis, WalksThroughCachedEnvelopes) {
    lodax::CachedExprEnvelope::ResetForTesting();
    {
        Lodax record;
        record.InsertLiteral("a", 1LL, 0);
        ASSERT_TRUE(lodax::InsertExprTextThroughCache(record, "r", "a + b", true));
        ASSERT_TRUE(lodax::InsertExprTextThroughCache(record, "s", "r * c", false));
        AttrNameSet external, internal;
        EXPECT_TRUE(record.CollectExternalRefs(record.Lookup("s"), external, false));
        EXPECT_TRUE(record.CollectInternalRefs(record.Lookup("s"), internal, false));
        EXPECT_EQ(Join(external), "b,c");
        EXPECT_EQ(Join(internal), "a,r");
    }
    lodax::CachedExprEnvelope::ResetForTesting();
}

// References that fan out at every step would take 2^1000 steps to walk in
// full; the walk gives up instead.
TEST(ReferenceAnalysis, FanOutEndsTheWalk) {
    std::string text = "[ ";
    for (int i = 0; i < 60; ++i) {
        text += "a" + std::to_string(i) + " = a" + std::to_string(i + 1) + " + a" + std::to_string(i + 1) + "; ";
    }
    text += "a60 = z ]";
    std::unique_ptr<Lodax> record = ParseRecord(text.c_str());
    AttrNameSet names;
    EXPECT_FALSE(record->CollectExternalRefs(record->Lookup("a0"), names, false));
    EXPECT_EQ(Join(names), "z");
}

// Attributes as deep as the parser allows, each naming the next: the walk
// follows them only as deep as an evaluation may nest, then gives up with
// the names found so far instead of running out of stack.
TEST(ReferenceAnalysis, ReferencesStackingDeepExpressionsEndTheWalk) {
    const std::string open(900, '('), close(900, ')');
    std::string text = "[ ";
    for (int i = 0; i < 200; ++i) {
        text += "a" + std::to_string(i) + " = " + open + "a" + std::to_string(i + 1) + close + "; ";
    }
    text += "a200 = z ]";
    std::unique_ptr<Lodax> record = ParseRecord(text.c_str());
    ASSERT_TRUE(record);
    AttrNameSet external, internal;
    EXPECT_FALSE(record->CollectExternalRefs(record->Lookup("a0"), external, false));
    EXPECT_TRUE(external.empty());
    EXPECT_FALSE(record->CollectInternalRefs(record->Lookup("a0"), internal, false));
    EXPECT_EQ(internal.count("a1"), 1u);
}

}  // namespace
