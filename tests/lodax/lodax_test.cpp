// Records: insertion and replacement, deletion and removal through a chained
// parent, dirty marks, copying and merging, the modification protocol,
// typed evaluation, scope search and the recursion budget.
#include "lodax/lodax.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "old_semantics.h"

using lodax::ExprTree;
using lodax::Literal;
using lodax::Lodax;
using lodax::Value;

namespace {

// A plain relative reference to a name, as the parser makes for «name».
lodax::AttributeReference* Ref(const std::string& name) {
    // With no scope expression, the name is looked up from the record the reference is inserted
    // into, then outward through the parent scopes.
    return lodax::AttributeReference::Create(nullptr, name, false);
}

// The caller owns the new literal until an insertion accepts it.
Literal* IntLit(long long i, int factor = 0) {
    Value v;
    v.SetInt(i);
    return Literal::CreateFromValue(v, factor);
}

Literal* TextLit(const char* s) {
    Value v;
    v.SetText(s);
    return Literal::CreateFromValue(v, 0);
}

long long IntOf(const Lodax& r, const char* name) {
    // A failed evaluation reports the name and returns this marker, which no test expects.
    long long i = -999;
    EXPECT_TRUE(r.EvalAttributeInt(name, i)) << name;
    return i;
}

}  // namespace

TEST(LodaxTest, ReplacingKeepsTheFirstSpelling) {
    Lodax r;
    ASSERT_TRUE(r.InsertExpr("Foo", IntLit(1)));
    ASSERT_TRUE(r.InsertExpr("FOO", IntLit(2)));
    // Names match without regard to case, so the second insertion replaces the expression but
    // leaves the stored key as Foo.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.begin()->first, "Foo");
    EXPECT_EQ(IntOf(r, "foo"), 2);
    EXPECT_EQ(r.LookupLocal("fOO")->ScopeRecord(), nullptr);  // literals have no scope
}

TEST(LodaxTest, InsertionRefusesEmptyNamesAndNullExpressions) {
    Lodax r;
    Literal* lit = IntLit(1);
    EXPECT_FALSE(r.InsertExpr("", lit));
    EXPECT_EQ(lodax::LastErrorCode(), 261);
    EXPECT_EQ(lodax::LastErrorMessage(), "no attribute name when inserting expression in lodax");
    // A refused insertion does not take ownership, so the caller still has to delete the
    // expression.
    delete lit;
    EXPECT_FALSE(r.InsertExpr("a", nullptr));
    EXPECT_EQ(lodax::LastErrorCode(), 262);
    EXPECT_EQ(lodax::LastErrorMessage(), "no expression when inserting attribute in lodax");
    EXPECT_FALSE(r.InsertWithoutScope("a", nullptr));
    EXPECT_EQ(r.size(), 0u);
}

// A name handed over to be moved in (as the parsers do) gives the record a
// copied name would: same entries, spellings, values, dirty marks and
// errors, whether the name is new (short or held on the heap), present in
// the same or another case, or refused.
TEST(LodaxTest, MovedNamesInsertAsCopiedOnes) {
    const std::string long_name = "AnAttributeNameLongerThanAnyInlineText";
    struct Case {
        const char* what;
        std::string name;
        bool with_expression;
        bool tracking;
        bool ok;
    } cases[] = {
        {"new short name", "Cpus", true, true, true},
        {"new long name", long_name, true, true, true},
        {"same spelling", "Memory", true, true, true},
        {"other case", "MEMORY", true, true, true},
        {"other case of a long name", "PRESENTANDLONGERTHANINLINETEXT", true, true, true},
        {"untracked new name", long_name, true, false, true},
        {"untracked present name", "memory", true, false, true},
        {"empty name", "", true, true, false},
        {"no expression", "Disk", false, true, false},
    };
    // Builds the same starting record for both sides of a comparison. The marks are cleared last,
    // so only the insertion under test can leave one, and tracking is switched off only after the
    // setup.
    auto make = [](bool tracking) {
        auto r = std::make_unique<Lodax>();
        EXPECT_TRUE(r->InsertExpr("Memory", IntLit(1)));
        EXPECT_TRUE(r->InsertExpr("PresentAndLongerThanInlineText", IntLit(2)));
        EXPECT_TRUE(r->InsertExpr("Base", IntLit(5)));
        r->ClearAllDirtyMarks();
        if (!tracking) r->DisableDirtyTracking();
        return r;
    };
    // Renders entries with their spelling and value, then the dirty names, so that one comparison
    // covers the whole visible state of a record.
    auto listing = [](const Lodax& r) {
        std::vector<std::string> out;
        for (const auto& entry : r) {
            out.push_back(entry.first + "=" + std::to_string(IntOf(r, entry.first.c_str())));
        }
        for (const std::string& name : r.DirtyNames()) out.push_back("dirty " + name);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto copied = make(c.tracking);
        auto moved = make(c.tracking);
        // A reference evaluates only in the scope the insertion gives it.
        std::unique_ptr<ExprTree> copied_value(c.with_expression ? Ref("Base") : nullptr);
        std::unique_ptr<ExprTree> moved_value(c.with_expression ? Ref("Base") : nullptr);

        // The last error persists between calls, so it is reset before each insertion. Otherwise
        // the refusal of an earlier case could pass for an error of this one.
        lodax::SetLibraryError(0, "");
        const bool copied_ok = copied->InsertExpr(c.name, copied_value.get());
        const int copied_error = lodax::LastErrorCode();
        // The record owns the expression once the insertion succeeds. After a refusal the
        // unique_ptr keeps it and frees it.
        if (copied_ok) copied_value.release();
        lodax::SetLibraryError(0, "");
        // The move works on a copy, because the case's own name is still needed for the lookup
        // below and moving from it could leave it empty.
        std::string name = c.name;
        const bool moved_ok = moved->InsertExpr(std::move(name), moved_value.get());
        const int moved_error = lodax::LastErrorCode();
        if (moved_ok) moved_value.release();

        EXPECT_EQ(copied_ok, c.ok);
        EXPECT_EQ(moved_ok, c.ok);
        EXPECT_EQ(moved_error, copied_error);
        EXPECT_EQ(listing(*moved), listing(*copied));
        if (c.ok) {
            EXPECT_EQ(IntOf(*moved, c.name.c_str()), 5);
        }
    }
}

TEST(LodaxTest, FastLiteralInsertsOverwriteInPlace) {
    Lodax r;
    r.InsertLiteral("mem", 10, Value::K_FACTOR);
    double d = 0;
    ASSERT_TRUE(r.EvalAttributeReal("mem", d));
    EXPECT_EQ(d, 10240.0);
    // Keeps the node's address: a literal that replaces a literal is rewritten in place, so the
    // pointer must still match afterwards. The K factor has to be reset as well, or 2.5 would
    // evaluate to 2560.
    ExprTree* before = r.LookupLocal("mem");
    ASSERT_TRUE(r.InsertLiteral("MEM", 2.5));
    EXPECT_EQ(r.LookupLocal("mem"), before);
    ASSERT_TRUE(r.EvalAttributeReal("mem", d));
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(static_cast<Literal*>(before)->GetFactor(), 0);

    // Here the name holds a reference, not a literal, so there is no literal node to rewrite and
    // the fast path has to put a new one in its place.
    r.InsertExpr("ref", Ref("mem"));
    ASSERT_TRUE(r.InsertLiteral("ref", true));
    bool b = false;
    EXPECT_TRUE(r.EvalAttributeBool("ref", b));
    EXPECT_TRUE(b);
    // The explicit length keeps the zero byte and what follows it; read as a C string, the value
    // would end after the first letter.
    ASSERT_TRUE(r.InsertLiteral("raw", "a\0b", 3));
    std::string s;
    ASSERT_TRUE(r.EvalAttributeText("raw", s));
    EXPECT_EQ(s, std::string("a\0b", 3));
}

TEST(LodaxTest, ChainedParentShowsThroughAndDeletionMasksIt) {
    Lodax parent, child;
    parent.InsertLiteral("shared", 1LL);
    child.ChainToParent(&parent);
    child.ChainToParent(nullptr);  // leaves the link
    ASSERT_EQ(child.ChainedParent(), &parent);
    // Lookup falls back to the chained parent and hands out the parent's own node, while
    // LookupLocal sees only the child.
    EXPECT_EQ(child.Lookup("SHARED"), parent.LookupLocal("shared"));
    EXPECT_EQ(child.LookupLocal("shared"), nullptr);
    EXPECT_EQ(IntOf(child, "shared"), 1);

    child.ClearAllDirtyMarks();
    // The child has no entry to drop, and doing nothing would let the parent's 1 keep showing.
    // Delete therefore stores UNDEFINED in the child under that name, which hides the parent's
    // value and marks the name dirty, and the parent stays as it was.
    ASSERT_TRUE(child.Delete("shared"));
    Value v;
    ASSERT_TRUE(child.EvalAttribute("shared", v));
    EXPECT_TRUE(v.IsUndefinedValue());
    EXPECT_EQ(child.Lookup("shared"), child.LookupLocal("shared"));
    EXPECT_TRUE(child.AttributeIsDirty("shared"));
    EXPECT_EQ(IntOf(parent, "shared"), 1);

    // Found neither in the child nor in its parent, the name gives a failure and no masking entry.
    EXPECT_FALSE(child.Delete("nothing"));
    EXPECT_EQ(lodax::LastErrorCode(), 264);
    EXPECT_EQ(lodax::LastErrorMessage(), "attribute nothing not found to be deleted");

    child.DetachChain();
    EXPECT_EQ(child.ChainedParent(), nullptr);
}

TEST(LodaxTest, RemoveHandsOutOnlyThisRecordsOwnExpression) {
    Lodax parent, child;
    parent.InsertLiteral("p", 1LL);
    child.InsertExpr("own", IntLit(2));
    child.ChainToParent(&parent);

    // Remove unlinks the expression and passes its ownership to the caller.
    std::unique_ptr<ExprTree> taken(child.Remove("own"));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(child.LookupLocal("own"), nullptr);

    // The parent still owns its expression: it must never be handed out.
    EXPECT_EQ(child.Remove("p"), nullptr);
    Value v;
    ASSERT_TRUE(child.EvalAttribute("p", v));
    EXPECT_TRUE(v.IsUndefinedValue());
    EXPECT_EQ(IntOf(parent, "p"), 1);
    EXPECT_EQ(child.Remove("absent"), nullptr);
}

TEST(LodaxTest, TypedEvaluation) {
    Lodax r;
    r.InsertLiteral("real", 3.0);
    r.InsertLiteral("int", 0x100000007LL);
    r.InsertLiteral("text", std::string("hello world"));
    long long i = 0;
    // The Int and Real forms demand exactly that type, while the Number forms convert between the
    // two, here 3.0 to 3.
    EXPECT_FALSE(r.EvalAttributeInt("real", i));
    EXPECT_TRUE(r.EvalAttributeNumber("real", i));
    EXPECT_EQ(i, 3);
    double d = 0;
    EXPECT_FALSE(r.EvalAttributeReal("int", d));
    EXPECT_TRUE(r.EvalAttributeNumber("int", d));
    long low = 0;
    // The stored value is 2^32 + 7. Reading it into a long keeps the low 32 bits, which gives 7
    // and no failure.
    EXPECT_TRUE(r.EvalAttributeInt("int", low));
    EXPECT_EQ(low, 7);
    Value v;
    // A missing attribute evaluates successfully to UNDEFINED, so the return value alone does not
    // show that it exists.
    EXPECT_TRUE(r.EvalAttribute("absent", v));
    EXPECT_TRUE(v.IsUndefinedValue());

    bool b = false;
    {
        // The inner block ends this setting before the next one begins. Under the old semantics a
        // nonzero integer counts as true; under the current ones it has no boolean equivalent and
        // the call fails.
        lodax_test::OldSemantics old(true);
        EXPECT_TRUE(r.EvalAttributeBoolEquivalent("int", b));
        EXPECT_TRUE(b);
    }
    lodax_test::OldSemantics current(false);
    EXPECT_FALSE(r.EvalAttributeBoolEquivalent("int", b));
}

TEST(LodaxTest, TextIntoABufferIsAlwaysTerminated) {
    Lodax r;
    r.InsertLiteral("text", "hello world");
    char buf[6];
    // Filled with a nonzero byte so that a missing terminator would show. Six bytes hold the five
    // letters of hello and the zero, and a text cut short this way still counts as success.
    memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(r.EvalAttributeText("text", buf, sizeof buf));
    EXPECT_STREQ(buf, "hello");
    char one[1] = {'x'};
    // With room for one byte, only the terminator is written.
    ASSERT_TRUE(r.EvalAttributeText("text", one, 1));
    EXPECT_EQ(one[0], '\0');
    char big[32];
    ASSERT_TRUE(r.EvalAttributeText("text", big, sizeof big));
    EXPECT_STREQ(big, "hello world");
    // A size of 0 leaves no room even for the terminator, so the call fails.
    EXPECT_FALSE(r.EvalAttributeText("text", buf, 0));
    EXPECT_FALSE(r.EvalAttributeText("absent", big, sizeof big));
}

TEST(LodaxTest, DirtyTracking) {
    Lodax r;
    r.InsertLiteral("b", 1LL);
    r.InsertExpr("A", IntLit(1));
    r.InsertLiteral("c", 1LL, 0);
    std::vector<std::string> order(r.DirtyNames().begin(), r.DirtyNames().end());
    // The names come out sorted, not in the order of insertion, which was b, A, c.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "b", "c"}));
    r.ClearDirtyMark("a");
    EXPECT_FALSE(r.AttributeIsDirty("A"));
    // Switching tracking off freezes the set of marks: d gains none when inserted, and b keeps the
    // one it had.
    r.DisableDirtyTracking();
    r.InsertLiteral("d", 1LL);
    r.ClearDirtyMark("b");  // ignored while tracking is off
    EXPECT_FALSE(r.AttributeIsDirty("d"));
    EXPECT_TRUE(r.AttributeIsDirty("b"));
    r.EnableDirtyTracking();
    r.MarkDirty("d");
    EXPECT_TRUE(r.AttributeIsDirty("D"));
    r.Clear();  // marks outlive the attributes
    EXPECT_TRUE(r.AttributeIsDirty("d"));
    r.ClearAllDirtyMarks();
    EXPECT_TRUE(r.DirtyNames().empty());
}

TEST(LodaxTest, CopiesAreEqualIndependentAndClean) {
    Lodax outer;
    Lodax r;
    // Gives the record a parent scope, so that the copy can be checked for carrying it over.
    r.DoSetParentScope(&outer);
    r.InsertLiteral("a", 1LL);
    r.InsertLiteral("s", "text");
    r.InsertExpr("l", lodax::ExprList::Create({IntLit(1), TextLit("x")}));
    std::unique_ptr<ExprTree> copy(r.Copy());
    ASSERT_NE(copy, nullptr);
    Lodax* c = nullptr;
    ASSERT_TRUE(copy->IsRecord(&c));
    EXPECT_TRUE(copy->StructurallyEqual(&r));
    EXPECT_EQ(c->ScopeRecord(), &outer);
    EXPECT_TRUE(c->DirtyNames().empty());
    // The nested list must be scoped to the copy. If it still pointed at the source record, names
    // inside it would be resolved there, and it would dangle once that record was gone.
    EXPECT_EQ(c->LookupLocal("l")->ScopeRecord(), c);
    c->InsertLiteral("a", 2LL);
    EXPECT_FALSE(copy->StructurallyEqual(&r));
    EXPECT_EQ(IntOf(r, "a"), 1);

    // The copy constructor differs from Copy, which starts without dirty marks.
    Lodax assigned(r);  // carries the dirty marks
    EXPECT_TRUE(assigned.AttributeIsDirty("s"));
    EXPECT_TRUE(assigned.StructurallyEqual(&r));
    // Assigning a record to itself must not clear it before reading from it. AssignFromRecord
    // answers false, the operator simply returns, and the three attributes survive both.
    EXPECT_FALSE(assigned.AssignFromRecord(assigned));
    const Lodax& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.size(), 3u);
}

TEST(LodaxTest, MergingFollowsTheChainOutermostFirst) {
    Lodax grand, parent, child;
    grand.InsertLiteral("x", 1LL);
    grand.InsertLiteral("g", 1LL);
    parent.InsertLiteral("x", 2LL);
    child.InsertLiteral("x", 3LL);
    parent.ChainToParent(&grand);
    child.ChainToParent(&parent);

    Lodax flat;
    flat.InsertLiteral("stale", 1LL);
    // Old contents go first, so stale disappears. The chain is then merged from grand through
    // parent to child, each overwriting the one before: x becomes 1, 2 and finally 3, while g
    // comes from grand alone. The result stands on its own, with no chain.
    ASSERT_TRUE(flat.AssignFromChain(child));
    EXPECT_EQ(flat.size(), 2u);
    EXPECT_EQ(IntOf(flat, "x"), 3);
    EXPECT_EQ(IntOf(flat, "g"), 1);
    EXPECT_EQ(flat.ChainedParent(), nullptr);

    // Merging a record into itself would insert into the table being walked, so it has to leave
    // the contents as they are.
    ASSERT_TRUE(flat.AbsorbRecord(flat));
    EXPECT_EQ(flat.size(), 2u);
}

TEST(LodaxTest, ChainedDuplicates) {
    Lodax parent, child;
    parent.InsertLiteral("a", 1LL);
    parent.InsertLiteral("b", "x");
    child.InsertLiteral("a", 1LL);
    child.InsertLiteral("b", "x");
    EXPECT_EQ(child.RemoveChainedDuplicates(), 0);  // no chain yet
    child.ChainToParent(&parent);
    // Equality looks at the child's own attributes, which still match the parent's one for one.
    EXPECT_TRUE(child.StructurallyEqual(&parent));
    // The duplicates are truly removed, not masked as Delete would do, so the parent's values show
    // through again. Their dirty marks go too, since the visible values have not changed.
    EXPECT_EQ(child.RemoveChainedDuplicates(), 2);
    EXPECT_EQ(child.size(), 0u);
    EXPECT_FALSE(child.AttributeIsDirty("a"));

    child.InsertLiteral("a", 5LL);
    // With true the entry goes only if it equals the parent's, and 5 is not 1. With false it goes
    // regardless of value, and the parent's 1 becomes visible. The last call fails because the
    // child has no entry left.
    EXPECT_FALSE(child.RemoveChainedDuplicate("a", true));
    EXPECT_TRUE(child.RemoveChainedDuplicate("a", false));
    EXPECT_EQ(IntOf(child, "a"), 1);
    EXPECT_FALSE(child.RemoveChainedDuplicate("a", false));
}

TEST(LodaxTest, AttributePairsAndIteration) {
    Lodax r;
    r.InsertLiteral("One", 1LL);
    r.InsertLiteral("two", 2LL);
    lodax::AttrPairs pairs;
    // The filter matches names without regard to case, returns them in the record's spelling, and
    // skips names the record does not have.
    r.GetAttributePairsFiltered(pairs, lodax::AttrNameSet{"TWO", "one", "three"});
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "One");
    EXPECT_EQ(pairs[1].first, "two");
    // The vector still holds two pairs from the call above and is refilled, not appended to, or
    // the size would be 4.
    r.GetAttributePairs(pairs);
    EXPECT_EQ(pairs.size(), 2u);

    lodax::LodaxIterator it(r);
    std::string name;
    const ExprTree* expr = nullptr;
    int seen = 0;
    // CurrentAttribute reads without advancing and NextAttribute advances before it reads, so the
    // loop has to start with the former or it would miss the first entry.
    for (bool ok = it.CurrentAttribute(name, expr); ok; ok = it.NextAttribute(name, expr)) {
        EXPECT_EQ(expr, r.LookupLocal(name));
        ++seen;
    }
    EXPECT_EQ(seen, 2);
    // An iterator made without a record answers false instead of reading through a missing one.
    EXPECT_FALSE(lodax::LodaxIterator().CurrentAttribute(name, expr));
}

TEST(LodaxTest, ModificationProtocol) {
    Lodax target;
    target.InsertLiteral("a", 1LL);
    target.InsertLiteral("b", 2LL);
    target.InsertLiteral("c", 3LL);

    Lodax mixed;
    // One element that is not a text voids the whole Deletes list, so even the valid name a is
    // left in place.
    mixed.InsertExpr("Deletes", lodax::ExprList::Create({TextLit("a"), IntLit(1)}));
    target.ApplyModification(mixed);
    EXPECT_EQ(target.size(), 3u);

    Lodax mod;
    // The inserted record belongs to mod from the insertion on, so nothing deletes it here.
    auto* updates = new Lodax;
    updates->InsertLiteral("d", 4LL);
    updates->InsertLiteral("c", 30LL);
    mod.InsertExpr("Updates", updates);
    mod.InsertExpr("Deletes", lodax::ExprList::Create({TextLit("a"), TextLit("B")}));
    // Updates changes c to 30 and adds d, and Deletes removes a and, matched without regard to
    // case, b: 3 + 1 - 2 = 2 attributes remain.
    target.ApplyModification(mod);
    EXPECT_EQ(target.size(), 2u);
    EXPECT_EQ(IntOf(target, "c"), 30);
    EXPECT_EQ(IntOf(target, "d"), 4);

    Lodax replace;
    auto* fresh = new Lodax;
    fresh->InsertLiteral("only", 1LL);
    replace.InsertExpr("Replace", fresh);
    // Replace discards what the target held before taking over the new attributes, so c and d are
    // gone.
    target.ApplyModification(replace);
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(IntOf(target, "only"), 1);
}

TEST(LodaxTest, ModificationOfANestedRecordThroughContext) {
    Lodax top;
    auto* sub = new Lodax;
    sub->InsertLiteral("x", 1LL);
    // The record now belongs to top. The plain pointer stays usable below because nothing removes
    // or replaces the attribute sub.
    top.InsertExpr("sub", sub);
    Lodax mod;
    mod.InsertExpr("Context", Ref("sub"));
    mod.InsertExpr("Deletes", lodax::ExprList::Create({TextLit("x")}));
    // Context is evaluated in the target and selects the nested record that the other parts apply
    // to, so x is deleted from sub and not looked for in top.
    top.ApplyModification(mod);
    EXPECT_EQ(sub->size(), 0u);

    Lodax nowhere;
    nowhere.InsertExpr("Context", Ref("missing"));
    nowhere.InsertExpr("Deletes", lodax::ExprList::Create({TextLit("sub")}));
    // When Context leads to no record, the whole modification is dropped. Falling back to top
    // would have deleted sub itself.
    top.ApplyModification(nowhere);
    EXPECT_NE(top.LookupLocal("sub"), nullptr);

    // The scope expression is never inserted anywhere: the deep calls evaluate it against top and
    // leave its ownership here, which lets both calls share it.
    std::unique_ptr<ExprTree> scope(Ref("sub"));
    EXPECT_TRUE(top.DeepInsertLiteral(scope.get(), "y", 7LL, 0));
    EXPECT_EQ(IntOf(*sub, "y"), 7);
    EXPECT_TRUE(top.DeepDelete(scope.get(), "y"));
    std::unique_ptr<ExprTree> bad(Ref("missing"));
    EXPECT_FALSE(top.DeepInsertLiteral(bad.get(), "y", true));
    EXPECT_EQ(top.ResolveScopeRecord(nullptr), nullptr);
}

TEST(LodaxTest, NamesResolveOutwardThroughNestedRecords) {
    Lodax outer;
    outer.InsertLiteral("a", 1LL);
    auto* inner = new Lodax;
    inner->InsertExpr("c", Ref("a"));
    inner->InsertExpr("me", Ref("self"));
    inner->InsertExpr("up", Ref("PARENT"));
    inner->InsertExpr("top", Ref("toplevel"));
    outer.InsertExpr("b", inner);
    // The inner record has no attribute a, so the search moves to its parent scope and finds 1
    // there.
    EXPECT_EQ(IntOf(*inner, "c"), 1);

    Value v;
    Lodax* r = nullptr;
    // The reserved names self, parent and toplevel give the record itself, the enclosing one and
    // the outermost one, in any case. With two levels the last two are the same record.
    ASSERT_TRUE(inner->EvalAttribute("me", v));
    ASSERT_TRUE(v.IsRecordValue(r));
    EXPECT_EQ(r, inner);
    ASSERT_TRUE(inner->EvalAttribute("up", v));
    ASSERT_TRUE(v.IsRecordValue(r));
    EXPECT_EQ(r, &outer);
    ASSERT_TRUE(inner->EvalAttribute("top", v));
    ASSERT_TRUE(v.IsRecordValue(r));
    EXPECT_EQ(r, &outer);

    // The search also tells which record the name was found in.
    Lodax* where = nullptr;
    EXPECT_EQ(inner->LookupWithScopeRecord("A", where), outer.LookupLocal("a"));
    EXPECT_EQ(where, &outer);
    EXPECT_EQ(inner->LookupWithScopeRecord("c", where), inner->LookupLocal("c"));
    EXPECT_EQ(where, inner);
    where = inner;
    EXPECT_EQ(inner->LookupWithScopeRecord("missing", where), nullptr);
    // A failed search resets the pointer to null, so a record left over from an earlier call
    // cannot be mistaken for the place of the match.
    EXPECT_EQ(where, nullptr);

    // An attribute of the record itself shadows a reserved name there.
    inner->InsertLiteral("parent", 9LL);
    // The reference up was inserted before this attribute existed, yet now gives 9, because names
    // are resolved at each evaluation and attributes come before reserved names.
    EXPECT_EQ(IntOf(*inner, "up"), 9);
    // The outermost record has no enclosing one, so parent is UNDEFINED there and not an error.
    ASSERT_TRUE(outer.EvalAttribute("parent", v));
    EXPECT_TRUE(v.IsUndefinedValue());
}

TEST(LodaxTest, ParentScopeCycleEndsTheSearchUndefined) {
    Lodax a, b;
    a.DoSetParentScope(&b);
    b.DoSetParentScope(&a);
    // The name exists in neither record, so a search that only followed parent scopes would go
    // round between a and b forever.
    a.InsertExpr("x", Ref("missing"));
    Value v;
    ASSERT_TRUE(a.EvalAttribute("x", v));
    EXPECT_TRUE(v.IsUndefinedValue());
    // The links are cut before the records go out of scope: b is destroyed first and would leave a
    // with a dangling parent.
    a.DoSetParentScope(nullptr);
    b.DoSetParentScope(nullptr);
}

TEST(LodaxTest, ReferenceCyclesExhaustTheBudgetWithError) {
    Lodax r;
    r.InsertExpr("self_ref", Ref("self_ref"));
    r.InsertExpr("ping", Ref("pong"));
    r.InsertExpr("pong", Ref("ping"));
    // Unlike a missing name, a reference that leads back to itself makes the evaluation return
    // false with ERROR, be it directly or through a second attribute.
    for (const char* name : {"self_ref", "ping"}) {
        Value v;
        EXPECT_FALSE(r.EvalAttribute(name, v)) << name;
        EXPECT_TRUE(v.IsErrorValue()) << name;
    }
}

TEST(LodaxTest, RecordNodeEvaluatesToItselfAndFlattensToLiterals) {
    Lodax r;
    r.InsertLiteral("a", 2LL, Value::K_FACTOR);
    r.InsertExpr("b", Ref("a"));
    Value v;
    Lodax* self = nullptr;
    ASSERT_TRUE(r.Evaluate(v));
    ASSERT_TRUE(v.IsRecordValue(self));
    // The value points at the record itself, not at a copy.
    EXPECT_EQ(self, &r);

    ExprTree* residual = nullptr;
    ASSERT_TRUE(r.FlattenExpr(&r, v, residual));
    // The flattened record is a new tree owned by the caller.
    std::unique_ptr<ExprTree> own(residual);
    Lodax* flat = nullptr;
    ASSERT_TRUE(residual && residual->IsRecord(&flat));
    double d = 0;
    ASSERT_TRUE(flat->EvalAttributeReal("b", d));
    // The reference to a is computed during flattening, factor included: 2 * 1024 = 2048.0. What
    // remains in b is a literal, so it no longer depends on a.
    EXPECT_EQ(d, 2048.0);
    EXPECT_EQ(flat->LookupLocal("b")->NodeKind(), ExprTree::LITERAL_NODE);
    EXPECT_TRUE(flat->DirtyNames().empty());
}

namespace {

// A host function that changes the record under evaluation the way a
// Python function may: it replays the change named in the record's
// "change" attribute against that record, then answers 1.
bool ChangeRecord(const char*, const lodax::ArgumentList&, lodax::EvalContext& context, Value& result) {
    Lodax* record = context.current;
    std::string change;
    if (record && record->EvalAttributeText("change", change)) {
        if (change == "delete a") record->Delete("a");
        if (change == "replace a") record->InsertExpr("a", IntLit(7));
        if (change == "delete b") record->Delete("b");
        if (change == "clear") record->Clear();
        if (change == "assign") {
            Lodax other;
            other.InsertExpr("b", IntLit(40));
            *record = other;
        }
    }
    result.SetInt(1);
    return true;
}

}  // namespace

// The tree being evaluated outlives its removal from the record until the
// evaluation ends; the evaluation answers from the record as it became.
// Without that the sanitizer build reports a use after free here.
TEST(LodaxTest, AFunctionThatChangesTheRecordUnderEvaluation) {
    // The records below call the function by this name, so it has to be registered before they are
    // evaluated.
    lodax::FunctionCall::RegisterFunction("changerecord", ChangeRecord);
    lodax::LodaxParser parser;
    // The call counts as 1 and b is read afterwards. Deleting or replacing a leaves 1 + 2 = 3 from
    // the tree already running, although a reads 7 later in the second case. In the third, b still
    // finishes as 1 + 1 = 2, times 10. Assigning brings in b = 40, giving 41, and drops a.
    struct {
        const char* record;
        const char* evaluated;
        long long value;
        bool a_left;
    } const cases[] = {
        {"[ change = \"delete a\"; a = changerecord() + b; b = 2 ]", "a", 3, false},
        {"[ change = \"replace a\"; a = changerecord() + b; b = 2 ]", "a", 3, true},
        {"[ change = \"delete b\"; a = b * 10; b = changerecord() + 1 ]", "a", 20, true},
        {"[ change = \"assign\"; a = changerecord() + b; b = 2 ]", "a", 41, false},
        {"[ change = \"clear\"; a = changerecord() + 1 ]", "a", 2, false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Lodax> record(parser.ParseRecordText(c.record));
        ASSERT_TRUE(record) << c.record;
        long long value = 0;
        EXPECT_TRUE(record->EvalAttributeInt(c.evaluated, value)) << c.record;
        EXPECT_EQ(value, c.value) << c.record;
        EXPECT_EQ(record->LookupLocal("a") != nullptr, c.a_left) << c.record;
    }

    // A value that refers into the dropped tree stays readable while the
    // host holds the trees; they go when the hold ends.
    std::unique_ptr<Lodax> record(
        parser.ParseRecordText("[ change = \"delete a\"; a = changerecord() == 1 ? { 5, 6 } : {} ]"));
    ASSERT_TRUE(record);
    {
        // The hold must be taken before the evaluation and outlast each use of the list, since the
        // list and its elements belong to the tree that the call removes from the record.
        lodax::RetirementHold hold;
        Value value;
        // The function answers 1, so the condition picks the list 5, 6. By then a has already left
        // the record.
        ASSERT_TRUE(record->EvalAttribute("a", value));
        lodax::ExprList* list = nullptr;
        ASSERT_TRUE(value.IsListValue(list) && list);
        std::vector<lodax::ExprTree*> elements;
        list->Elements(elements);
        ASSERT_EQ(elements.size(), 2u);
        Value second;
        ASSERT_TRUE(elements[1]->Evaluate(second));
        long long six = 0;
        EXPECT_TRUE(second.IsIntegerValue(six));
        EXPECT_EQ(six, 6);
    }
    // The hold kept only the tree alive; the attribute was still removed from the record.
    EXPECT_EQ(record->LookupLocal("a"), nullptr);
}
