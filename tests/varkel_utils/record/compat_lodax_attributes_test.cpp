// Tests of the older attribute interface beyond its lookups: attribute
// lines, scans over a record and its chained parent, dirty flags, where a
// name is defined, collapsing the chain, copying attributes, reference
// collection with its name trimming, the private set, quoting and escape
// conversion, and the process-wide match record.
#include "varkel_utils/record/compat_lodax.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lodax/match_lodax.h"
#include "lodax/value.h"

namespace {

TEST(CompatAttributeLines, Insertion) {
    // The name and value are read only for accepted lines; refused rows hold placeholders.
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        long long value;
    } cases[] = {
        {"A = 1", true, "A", 1},
        {"  Spaced   =    2", true, "Spaced", 2},
        {"\tTabbed=3\n", true, "Tabbed", 3},
        {"Expr = 2 * 3", true, "Expr", 6},
        {"NoSpace=4", true, "NoSpace", 4},
        {"= 5", false, nullptr, 0},
        {"   = 5", false, nullptr, 0},
        {"NoEquals 5", false, nullptr, 0},
        {"Bad = (1 +", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax record;
        EXPECT_EQ(record.InsertAttrText(c.line), c.ok) << c.line;
        // The second insertion goes into the same record through the std::string form. It replaces
        // the attribute rather than adding one, which is why the size below is still 1.
        EXPECT_EQ(record.InsertAttrText(std::string(c.line)), c.ok) << c.line;
        if (!c.ok) {
            // A refused line must leave nothing behind, not even a name without a value.
            EXPECT_EQ(record.size(), 0u) << c.line;
            continue;
        }
        ASSERT_EQ(record.size(), 1u);
        // Comparing the stored key shows that the blanks and tabs around the name were removed: "
        // Spaced   =    2" is kept under "Spaced".
        EXPECT_EQ(record.begin()->first, c.name);
        long long value = 0;
        EXPECT_TRUE(record.LookupIntValue(c.name, value));
        EXPECT_EQ(value, c.value);
    }
    compat_lodax::Lodax record;
    // A null line is refused, in contrast to the null expression given to AssignExprText below.
    EXPECT_FALSE(record.InsertAttrText(static_cast<const char*>(nullptr)));
    ASSERT_TRUE(record.InsertAttrText("Keep = 1"));
    EXPECT_FALSE(record.InsertAttrText("Keep = (2"));
    long long value = 0;
    EXPECT_TRUE(record.LookupIntValue("Keep", value));
    EXPECT_EQ(value, 1);  // a failed insert keeps the value

    // A null expression text is accepted and stores the attribute with the value undefined.
    EXPECT_TRUE(record.AssignExprText("Nothing", nullptr));
    lodax::Value undefined;
    // The evaluation succeeds because the attribute exists; that its value is undefined is not a
    // failure.
    EXPECT_TRUE(record.EvaluateAttr("Nothing", nullptr, undefined));
    EXPECT_TRUE(undefined.IsUndefinedValue());
    EXPECT_TRUE(record.AssignValue("Real", 1.5));
    EXPECT_TRUE(record.AssignValue("Int", 7));
    EXPECT_TRUE(record.AssignValue("Yes", true));
    double real = 0;
    EXPECT_TRUE(record.LookupRealValue("Real", real));
    EXPECT_EQ(real, 1.5);
    bool yes = false;
    EXPECT_TRUE(record.LookupBoolValue("Yes", yes));
    EXPECT_TRUE(yes);
}

// A record with own attributes A and B chained to a parent with B and C.
class ChainTest : public testing::Test {
protected:
    // B is set on both sides with different values, 2 and 20, so a test can tell which one was
    // used.
    void SetUp() override {
        parent_.InsertAttrText("B = 20");
        parent_.InsertAttrText("C = 30");
        record_.InsertAttrText("A = 1");
        record_.InsertAttrText("B = 2");
        record_.ChainToParent(&parent_);
    }
    // The parent is declared first so that it is destroyed last: members go in reverse order, and
    // the record is chained to the parent by address.
    compat_lodax::Lodax parent_;
    compat_lodax::Lodax record_;
};

TEST_F(ChainTest, ScansGiveOwnAttributesThenTheParents) {
    std::vector<std::string> own, inherited;
    // A range-for visits only the record's own attributes, not the chained ones. Building the
    // expected list from two such loops avoids assuming an order within either record.
    for (const auto& e : record_) own.push_back(e.first);
    for (const auto& e : parent_) inherited.push_back(e.first);
    std::vector<std::string> expected = own;
    expected.insert(expected.end(), inherited.begin(), inherited.end());

    // Each scan keeps its position in the record, so it has to be rewound before use.
    record_.RestartAttributeScan();
    std::vector<std::string> seen;
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    while (record_.NextAttribute(name, expr)) seen.push_back(name);
    EXPECT_EQ(seen, expected);
    // B appears twice, as the scan does not hide a parent's attribute that the record overrides. A
    // plain set would merge the two and miss this.
    EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()), (std::multiset<std::string>{"A", "B", "B", "C"}));

    // The scan by name has a restart call of its own.
    record_.RestartNameScan();
    seen.clear();
    while (const char* n = record_.NextAttributeName()) seen.push_back(n);
    EXPECT_EQ(seen, expected);
    // Asking again after the end gives null again; the scan does not start over by itself.
    EXPECT_EQ(record_.NextAttributeName(), nullptr);
}

// The result is a sum of two flags: 1 for the record itself and 2 for its parent, so B, defined in
// both, gives 3. The lower-case "b" shows that names match in any case, and a null name is simply
// found nowhere.
TEST_F(ChainTest, DefinedWhere) {
    const struct {
        const char* name;
        int where;
    } cases[] = {{"A", 1}, {"b", 3}, {"C", 2}, {"D", 0}, {nullptr, 0}};
    for (const auto& c : cases) EXPECT_EQ(record_.DefinedWhere(c.name), c.where) << (c.name ? c.name : "null");
}

TEST_F(ChainTest, CollapseChainKeepsOwnValues) {
    record_.CollapseChain();
    EXPECT_EQ(record_.ChainedParent(), nullptr);
    // The record's own A and B plus the C taken from the parent make three. The parent's B is
    // passed over, so the lookup below gives 2 and not 20.
    EXPECT_EQ(record_.size(), 3u);
    long long b = 0, c = 0;
    EXPECT_TRUE(record_.LookupIntValue("B", b));
    EXPECT_TRUE(record_.LookupIntValue("C", c));
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 30);
    EXPECT_EQ(parent_.size(), 2u);  // the parent keeps its own
    // The trees must be different objects: C is copied, so that each record has a tree of its own
    // to change or delete.
    EXPECT_NE(record_.Lookup("C"), parent_.Lookup("C"));
    record_.CollapseChain();  // nothing chained: nothing happens
    EXPECT_EQ(record_.size(), 3u);
}

TEST_F(ChainTest, CopyAttributeFrom) {
    compat_lodax::Lodax other;
    other.CopyAttributeFrom("C", &record_);  // found through the chain
    long long value = 0;
    EXPECT_TRUE(other.LookupIntValue("C", value));
    EXPECT_EQ(value, 30);
    // In the three-argument form the target name comes first, then the source name.
    other.CopyAttributeFrom("Renamed", "A", &record_);
    EXPECT_TRUE(other.LookupIntValue("Renamed", value));
    EXPECT_EQ(value, 1);
    // With no source record given, the attribute is read from the record being written to.
    record_.CopyAttributeFrom("A2", "A");  // within the record
    EXPECT_TRUE(record_.LookupIntValue("A2", value));
    // A missing source is not a no-op: Renamed held 1 until here and is removed, so the target
    // ends up as undefined as the source.
    other.CopyAttributeFrom("Renamed", "Missing", &record_);  // deletes
    EXPECT_EQ(other.Lookup("Renamed"), nullptr);
}

TEST_F(ChainTest, CopyAttributeFromNullNamesIsAnInvariant) {
    // The patterns are the parameter names as they appear in the failure message, so renaming a
    // parameter in the implementation breaks these checks.
    EXPECT_DEATH(record_.CopyAttributeFrom(nullptr, "A", &parent_), "target_attr");
    EXPECT_DEATH(record_.CopyAttributeFrom("A", nullptr, &parent_), "source_attr");
}

TEST(CompatDirtyFlags, TrackingAndScan) {
    compat_lodax::Lodax record;
    EXPECT_FALSE(record.DirtyTrackingOn());  // off in a new record
    record.InsertAttrText("Quiet = 1");
    // Both variables start at the opposite of the expected answer, so a call that writes nothing
    // fails the test.
    bool exists = false, dirty = true;
    record.GetDirtyFlag("Quiet", &exists, &dirty);
    EXPECT_TRUE(exists);
    EXPECT_FALSE(dirty);
    record.SetDirtyFlag("Quiet", true);  // tracking off: nothing
    EXPECT_FALSE(record.AttributeIsDirty("Quiet"));

    record.EnableDirtyTracking();
    // The scan below meets three cases: Loud becomes dirty by being inserted, Quiet by an explicit
    // call, and Gone is inserted and then deleted.
    record.InsertAttrText("Loud = 2");
    record.InsertAttrText("Gone = 3");
    record.SetDirtyFlag("Quiet", true);
    record.Delete("Gone");
    // The scan of dirty attributes is rewound by the same call as the scan of all attributes.
    record.RestartAttributeScan();
    std::set<std::string> seen;
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    while (record.NextDirtyAttribute(name, expr)) {
        // The scan hands out the record's own tree, not a copy, so the caller must not delete it.
        EXPECT_EQ(expr, record.Lookup(name));
        seen.insert(name);
    }
    // Names are collected in a set, so the order of the dirty scan is left open.
    EXPECT_EQ(seen, (std::set<std::string>{"Loud", "Quiet"}));  // Gone no longer defined

    record.SetDirtyFlag("Loud", false);
    exists = false;
    dirty = true;
    record.GetDirtyFlag("Loud", &exists, &dirty);
    EXPECT_TRUE(exists);
    EXPECT_FALSE(dirty);
    exists = true;
    dirty = true;
    record.GetDirtyFlag("Nowhere", &exists, &dirty);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(dirty);  // asked only when the name exists
    // Either output may be null when the caller does not need it.
    record.GetDirtyFlag("Loud", nullptr, nullptr);
}

TEST(CompatReferences, CollectionTrimsNames) {
    // For an external reference a leading target., other., .left. or .right. is dropped, in any
    // case, and then a leading dot. What remains is cut at its next dot, so "my.Thing" gives "my".
    // For an internal one no scope is recognised: only the leading dot goes, and "target.x" gives
    // "target".
    const struct {
        const char* full;
        bool external;
        const char* trimmed;
    } trims[] = {
        {"target.Memory", true, "Memory"}, {"OTHER.Disk", true, "Disk"}, {".left.Cpus", true, "Cpus"},
        {".RIGHT.Arch", true, "Arch"},     {".Plain", true, "Plain"},    {"my.Thing", true, "my"},
        {".Foo.Bar", false, "Foo"},        {"Foo", false, "Foo"},        {"target.x", false, "target"},
    };
    for (const auto& t : trims) EXPECT_EQ(trim_reference_name(t.full, t.external), t.trimmed) << t.full;

    compat_lodax::Lodax record;
    record.InsertAttrText("Mine = 4");
    // Mine is defined in the record and counts as internal. Memory and Disk name the other side
    // and lose their scopes. Missing has no scope, but the record does not define it, so it is
    // external too.
    record.InsertAttrText("Req = Mine > 2 && TARGET.Memory > 10 && Missing == 1 && OTHER.Disk > 0");
    lodax::AttrNameSet internal, external;
    ASSERT_TRUE(collect_named_attr_references("Req", &record, &internal, &external));
    EXPECT_EQ(internal, (lodax::AttrNameSet{"Mine"}));
    EXPECT_EQ(external, (lodax::AttrNameSet{"Disk", "Memory", "Missing"}));

    lodax::AttrNameSet only_external;
    // Either set may be null, and the references of that sort are then left out: Mine is internal
    // and goes nowhere here.
    EXPECT_TRUE(collect_expr_references("Mine + Other2", &record, nullptr, &only_external));
    EXPECT_EQ(only_external, (lodax::AttrNameSet{"Other2"}));
    // A text that does not parse and, below, an attribute the record does not have both give
    // false.
    EXPECT_FALSE(collect_expr_references("Mine +", &record, nullptr, &only_external));
    EXPECT_FALSE(collect_named_attr_references("Absent", &record, &internal, nullptr));
}

TEST(CompatPrivateAttributes, Membership) {
    // The mixed spellings show that case is ignored.
    for (const char* name :
         {"Capability", "childclaimids", "ClaimId", "CLAIMIDLIST", "ClaimIds", "PairedClaimId", "TransferKey"}) {
        EXPECT_TRUE(IsPrivateAttribute(name)) << name;
    }
    // The whole name has to match: neither the shorter "Claim" nor the longer "ClaimIdX" is
    // private.
    for (const char* name : {"Claim", "ClaimIdX", "Owner", ""}) EXPECT_FALSE(IsPrivateAttribute(name)) << name;
    // The set holds exactly the seven names tested above, so adding a private attribute means
    // changing this test as well.
    EXPECT_EQ(private_attribute_name_set().size(), 7u);
}

TEST(CompatTexts, QuotingAndEscapes) {
    // The old content must disappear: quote_text_value replaces its output, whereas the
    // two-argument convert_old_escapes below appends to it.
    std::string out = "old";
    EXPECT_EQ(quote_text_value(nullptr, out), nullptr);
    EXPECT_STREQ(quote_text_value("plain", out), "\"plain\"");
    EXPECT_STREQ(quote_text_value("say \"hi\"", out), "\"say \\\"hi\\\"\"");

    // Whether a quote closes the text is judged without the trailing white space. In the fourth
    // row the line end goes first, which makes the quote the last character, and the backslash
    // before it is then doubled.
    const struct {
        const char* in;
        const char* out;
    } escapes[] = {
        {"a\\b", "a\\\\b"},          // a lone backslash is doubled
        {"x\\\"y", "x\\\"y"},        // an escaped quote inside the text stays
        {"end\\\"", "end\\\\\""},    // before a closing quote it is a backslash
        {"end\\\"\n", "end\\\\\""},  // ... also at a line end, which is trimmed
        {"trail \t\r\n", "trail"},
        {" ", " "},  // one character is kept
        {"", ""},
    };
    for (const auto& e : escapes) {
        // The prefix shows that the converted text is appended and that neither trimming nor
        // doubling reaches what was there before. The one-argument form has to give the same text
        // without it.
        std::string converted = "pre:";
        convert_old_escapes(e.in, converted);
        EXPECT_EQ(converted, std::string("pre:") + e.out) << e.in;
        EXPECT_STREQ(convert_old_escapes(e.in), e.out) << e.in;
    }
    // A null text counts as having no line end.
    EXPECT_TRUE(text_has_no_line_end(nullptr));
    EXPECT_TRUE(text_has_no_line_end("one line"));
    EXPECT_FALSE(text_has_no_line_end("two\nlines"));
    EXPECT_FALSE(text_has_no_line_end("cr\r"));
}

TEST(CompatMatchRecord, EvaluateTreeInRecordRestoresTheScope) {
    // The expression lives in a third record that defines neither X nor Y, so 2 * 5 = 10 can only
    // come from the pair passed in.
    compat_lodax::Lodax mine, theirs, holder;
    mine.InsertAttrText("X = 2");
    theirs.InsertAttrText("Y = 5");
    lodax::Value value;
    holder.InsertAttrText("E = MY.X * TARGET.Y");
    lodax::ExprTree* expr = holder.Lookup("E");
    ASSERT_TRUE(evaluate_tree_in_record(expr, &mine, &theirs, value));
    long long number = 0;
    EXPECT_TRUE(value.IsIntegerValue(number));
    EXPECT_EQ(number, 10);
    // Evaluation moves the expression into the scope of the given record for a while. Afterwards
    // it must belong to its holder again, or later evaluations would look names up in the wrong
    // record.
    EXPECT_EQ(expr->ScopeRecord(), &holder);
    EXPECT_EQ(mine.ScopeRecord(), nullptr);
    // The record itself is required; a target alone is not enough.
    EXPECT_FALSE(evaluate_tree_in_record(expr, nullptr, &theirs, value));
}

TEST(CompatMatchRecord, NestedBorrowIsAnInvariant) {
    compat_lodax::Lodax a, b;
    // The process has a single match record, and borrowing it again while it is held ends the
    // process instead of waiting. The borrow happens in the child process only, so here the record
    // is still free when the next check returns it without a borrow.
    EXPECT_DEATH(
        {
            compat_lodax::MatchRecordLease outer(&a, &b);
            compat_lodax::MatchRecordLease inner(&b, &a);
        },
        "!the_match_ad_in_use");
    EXPECT_DEATH(compat_lodax::return_match_record(), "the_match_ad_in_use");
}

TEST(CompatMatchRecord, ThreadsTakeTurns) {
    // Every thread evaluates against a target of its own; sharing the one
    // match record must not mix the pairs.
    const int kThreads = 6;
    std::vector<compat_lodax::Lodax> jobs(kThreads), machines(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Thread t expects t * 100 + t, for example 303 for thread 3. If it were paired with the
        // machine of thread 4, it would get 403, so a mix-up is visible in the number.
        jobs[t].InsertAttrText("Want = TARGET.Slot * 100 + " + std::to_string(t));
        machines[t].InsertAttrText("Slot = " + std::to_string(t));
    }
    // Mismatches are counted in an atomic and checked once, after all the threads have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, so the threads must be joined before these variables go out of
        // scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                long long out = -1;
                if (!jobs[t].EvaluateInt("Want", &machines[t], out) || out != t * 100 + t) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
