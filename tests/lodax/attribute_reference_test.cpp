// Attribute references: the scope search through nested records, reserved
// scope names, absolute and scoped names, alternate scopes, list selection
// (and who owns what it builds), self-reference, the significant tree and
// flattening.
#include "lodax/attribute_reference.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "old_semantics.h"
#include "parse_text.h"
#include "tree_shape.h"

namespace lodax {
namespace {

using lodax_test::ParseExpr;
using lodax_test::ParseRecord;
using lodax_test::Shape;

// The value of an expression evaluated in a record, as a short text:
// I(n), S(text), UNDEFINED, ERROR, LIST{...}, RECORD, or FAILED.
std::string ValueTextIn(const std::string& record_text, const std::string& expr_text) {
    // The record has to outlive the making of the text: a value can hold a plain pointer to a
    // list, which Shape reads below.
    std::unique_ptr<Lodax> record = ParseRecord(record_text);
    std::unique_ptr<ExprTree> expr = ParseExpr(expr_text);
    // Text that does not parse gives PARSE and not FAILED, so a slip in a table row cannot pass
    // for an evaluation that returned false.
    if (!record || !expr) return "PARSE";
    Value v;
    if (!record->EvalExpression(expr.get(), v)) return "FAILED";
    long long i;
    std::string s;
    ExprList* list = nullptr;
    std::shared_ptr<ExprList> shared;
    if (v.IsIntegerValue(i)) return "I(" + std::to_string(i) + ")";
    if (v.IsStringValue(s)) return "S(" + s + ")";
    if (v.IsUndefinedValue()) return "UNDEFINED";
    if (v.IsErrorValue()) return "ERROR";
    if (v.IsListValue(list)) return "LIST" + Shape(list);
    // SLIST marks a list the value shares ownership of, LIST one it holds by plain pointer. The
    // list selection rows expect SLIST, so the two must stay distinct here.
    if (v.IsSharedListValue(shared)) return "SLIST" + Shape(shared.get());
    if (v.GetType() == Value::LODAX_VALUE) return "RECORD";
    return "OTHER";
}

TEST(AttributeReference, ScopeSearch) {
    // The rows with my depend on this switch: my.a is undefined here, but under the old semantics
    // it finds the attribute.
    SetOldRecordSemantics(false);
    // In the first row b has no a, so c = a goes on to the outer record and gives 1. In the next
    // three, parent steps over b's own a to the outer 1, self stays in b and gives 2, and an
    // attribute that is itself named parent wins over the reserved word and gives 5.
    struct {
        const char* record;
        const char* expr;
        // ERROR and FAILED are different outcomes: (5).a evaluates successfully to an error value,
        // while a = a makes the evaluation call itself return false.
        const char* value;
    } cases[] = {
        {"[a = 1; b = [c = a]]", "b.c", "I(1)"},
        {"[a = 1; b = [a = 2; c = parent.a]]", "b.c", "I(1)"},
        {"[a = 1; b = [a = 2; c = self.a]]", "b.c", "I(2)"},
        {"[a = 1; b = [parent = [a = 5]; c = parent.a]]", "b.c", "I(5)"},
        {"[a = 1; b = [a = 2; c = toplevel.a; d = .a; e = root.a]]", "b.c", "I(1)"},
        {"[a = 1; b = [a = 2; c = toplevel.a; d = .a; e = root.a]]", "b.d", "I(1)"},
        {"[a = 1; b = [a = 2; c = toplevel.a; d = .a; e = root.a]]", "b.e", "I(1)"},
        {"[A = \"x\"]", "a", "S(x)"},
        {"[a = 1]", "parent", "UNDEFINED"},
        {"[a = 1]", "self", "RECORD"},
        {"[a = 1]", "nosuch", "UNDEFINED"},
        {"[a = 1]", "(5).a", "ERROR"},
        {"[a = 1]", "\"x\".a", "ERROR"},
        {"[a = 1]", "undefined.a", "UNDEFINED"},
        {"[a = 1]", "error.a", "ERROR"},
        {"[a = [b = [c = 3]]]", "a.b.c", "I(3)"},
        {"[a = 1]", "my", "UNDEFINED"},
        {"[a = 1; b = my.a]", "b", "UNDEFINED"},
        // List selection: every element's a, undefined where there is none.
        {"[]", "{[a = 1], [a = 2], [b = 3]}.a", "SLIST{1 2 undefined}"},
        {"[a = 9; l = {[b = 1], [a = 2]}]", "l.a", "SLIST{9 2}"},
        {"[a = 9]", "{[b = 1], [a = 2]}.a", "SLIST{undefined 2}"},  // not in the record
        {"[]", "{[a = {1, 2}], [a = [k = 1]]}.a", "SLIST{{1 2} [k=1]}"},
        {"[]", "{}.a", "SLIST{}"},
        {"[l = {[x = 1], [x = 2]}]", "l.x", "SLIST{1 2}"},
        // References that lead back to themselves end in ERROR.
        {"[a = a]", "a", "FAILED"},
        {"[a = b; b = a]", "a", "FAILED"},
        {"[l = {[x = l.x]}]", "l.x", "FAILED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValueTextIn(c.record, c.expr), c.value) << c.record << " : " << c.expr;
    }
}

// A reference knows which reserved name it spells from when it is made,
// but whether my and CurrentTime are reserved is the semantics' at each
// evaluation: one parsed record answers both ways as the switch changes.
TEST(AttributeReference, ReservedNamesFollowTheSemanticsInForceNotThoseAtParse) {
    // The record is parsed once, under the current semantics. The loop below changes the semantics
    // around that same tree.
    lodax_test::OldSemantics start(false);
    std::unique_ptr<Lodax> record =
        ParseRecord("[x = 1; b = [x = 2; c = my.x; d = MY; e = self.x; f = Parent.x; g = currenttime > 0]]");
    ASSERT_TRUE(record);
    // In b, my.x is 2 under the old semantics because my stands for b itself. self and parent are
    // reserved under both, so e stays 2 and f stays 1. g compares an undefined name with 0 until
    // currenttime stands for the time.
    struct {
        const char* name;
        const char* now;  // under the current semantics
        const char* old;  // under the old semantics
    } cases[] = {
        {"c", "UNDEFINED", "I(2)"}, {"d", "UNDEFINED", "RECORD"}, {"e", "I(2)", "I(2)"},
        {"f", "I(1)", "I(1)"},      {"g", "UNDEFINED", "TRUE"},
    };
    // The current semantics come round a second time, so an answer remembered from the old round
    // would show up as a mismatch.
    for (bool old : {false, true, false}) {
        lodax_test::OldSemantics semantics(old);
        for (const auto& c : cases) {
            Value v;
            std::string got = "FAILED";
            long long i = 0;
            // Only the short text b.NAME is parsed anew on each round; the references under test
            // sit inside the record and are not rebuilt.
            if (record->EvalExpressionText(std::string("b.") + c.name, v)) {
                got = v.IsIntegerValue(i)                 ? "I(" + std::to_string(i) + ")"
                      : v.IsUndefinedValue()              ? "UNDEFINED"
                      : v.GetType() == Value::LODAX_VALUE ? "RECORD"
                      : v.IsBooleanValue()                ? "TRUE"
                                                          : "OTHER";
            }
            EXPECT_EQ(got, old ? c.old : c.now) << c.name << (old ? " (old semantics)" : "");
        }
    }
}

// Which reserved scope word or side name a reference spells is told by its
// whole name, in any case, up to its first NUL: other names of the same
// length or first letter spell none.  The side name shows in where NAME.x
// is looked for first, the scope word in what it evaluates to in
// [x = 1; b = [x = 2; v = NAME.x]], under the current and old semantics.
std::string ScopedValueText(const std::string& name, bool old) {
    // Set before the parse and held to the return, so building and evaluating the reference happen
    // under the same semantics.
    lodax_test::OldSemantics semantics(old);
    std::unique_ptr<Lodax> record = ParseRecord("[x = 1; b = [x = 2]]");
    Lodax* inner = nullptr;
    if (!record || !record->Lookup("b") || !record->Lookup("b")->IsRecord(&inner)) return "PARSE";
    // NAME.x is built from its parts, not from text, so the name arrives byte for byte, including
    // a NUL or the quote marks in 'my' that a parser could read differently. The insertion goes
    // through inner, a pointer into record, and so changes record itself.
    if (!inner->InsertExpr("v",
                           AttributeReference::Create(AttributeReference::Create(nullptr, name, false), "x", false))) {
        return "INSERT";
    }
    Value v;
    long long i = 0;
    // Evaluating b.v from the outer record makes b the place where NAME is searched: self.x gives
    // b's 2, while parent.x, root.x and toplevel.x give the outer 1.
    if (!record->EvalExpressionText("b.v", v)) return "FAILED";
    if (v.IsIntegerValue(i)) return "I(" + std::to_string(i) + ")";
    // ERROR is needed for currentTime.x under the old semantics: the name then stands for a time,
    // and selecting from something that is no record is an error, as with (5).a above.
    return v.IsUndefinedValue() ? "UNDEFINED" : v.IsErrorValue() ? "ERROR" : "OTHER";
}

TEST(AttributeReference, ReservedAndSideNamesAreToldByTheWholeName) {
    using Ref = AttributeReference;
    // Place depends on the name alone, so one column serves both semantics. Of these names only my
    // has both a side and a scope: target, left and the like evaluate to undefined because the
    // record defines no such attribute, while root, self and parent give values but no side.
    struct {
        // A std::string and not a char pointer, so that "my\0z" keeps all four bytes on its way to
        // Create.
        std::string name;
        Ref::LikelyPlace place;
        const char* now;
        const char* old;
    } cases[] = {
        {"my", Ref::kPlaceSameSide, "UNDEFINED", "I(2)"},
        {"mY", Ref::kPlaceSameSide, "UNDEFINED", "I(2)"},
        {"AD", Ref::kPlaceSameSide, "UNDEFINED", "UNDEFINED"},
        {"Target", Ref::kPlaceOtherSide, "UNDEFINED", "UNDEFINED"},
        {"other", Ref::kPlaceOtherSide, "UNDEFINED", "UNDEFINED"},
        {"LEFT", Ref::kPlaceLeft, "UNDEFINED", "UNDEFINED"},
        {"right", Ref::kPlaceRight, "UNDEFINED", "UNDEFINED"},
        {"Root", Ref::kPlaceUnknown, "I(1)", "I(1)"},
        {"self", Ref::kPlaceUnknown, "I(2)", "I(2)"},
        {"PARENT", Ref::kPlaceUnknown, "I(1)", "I(1)"},
        {"TopLevel", Ref::kPlaceUnknown, "I(1)", "I(1)"},
        {"currentTime", Ref::kPlaceUnknown, "UNDEFINED", "ERROR"},
        {std::string("my\0z", 4), Ref::kPlaceSameSide, "UNDEFINED", "I(2)"},
        {std::string("self\0", 5), Ref::kPlaceUnknown, "I(2)", "I(2)"},
    };
    for (const auto& c : cases) {
        // Place is asked of the outer reference, the one for x; the name under test is its scope.
        std::unique_ptr<ExprTree> ref(Ref::Create(Ref::Create(nullptr, c.name, false), "x", false));
        ASSERT_TRUE(ref);
        EXPECT_EQ(static_cast<Ref*>(ref.get())->Place(), c.place) << c.name;
        EXPECT_EQ(ScopedValueText(c.name, false), c.now) << c.name;
        EXPECT_EQ(ScopedValueText(c.name, true), c.old) << c.name << " (old semantics)";
    }
    // Near misses: a letter changed (at, lelf), dropped (targe, rot), added (lefts, pparent) or
    // two swapped (lfet). A test of only the length, the first letter or a prefix would accept
    // some of them.
    const char* const unreserved[] = {
        "ma",   "at",     "mx",    "m_",  "targe", "targets", "tArgeX",       "othe",        "otherx",  "lefts",
        "lfet", "rightx", "roots", "rot", "sell",  "lelf",    "parenx",       "pparent",     "toplevl", "toplevel_",
        "o",    "y",      "MyX",   "_my", "'my'",  "ad9",     "currenttimes", "surrentTime",
    };
    for (const char* name : unreserved) {
        std::unique_ptr<ExprTree> ref(Ref::Create(Ref::Create(nullptr, name, false), "x", false));
        ASSERT_TRUE(ref);
        EXPECT_EQ(static_cast<Ref*>(ref.get())->Place(), Ref::kPlaceUnknown) << name;
        // With no attribute of that name in either record the scope is undefined, and selecting x
        // from undefined gives undefined, not an error.
        EXPECT_EQ(ScopedValueText(name, false), "UNDEFINED") << name;
        EXPECT_EQ(ScopedValueText(name, true), "UNDEFINED") << name << " (old semantics)";
    }
}

TEST(AttributeReference, SelfReferenceEvaluatesToError) {
    // y asks for l.x; the one element of l has x = l.x, whose l is found again in the outer
    // record, so the selection needs its own result.
    std::unique_ptr<Lodax> record = ParseRecord("[a = a; l = {[x = l.x]}; y = l.x]");
    Value v;
    // A false return still sets v: callers find an error value there, not what v held before.
    EXPECT_FALSE(record->EvalAttribute("a", v));
    EXPECT_TRUE(v.IsErrorValue());
    // Cleared so that the error left by a cannot pass for the result of y.
    v.SetUndefined();
    EXPECT_FALSE(record->EvalAttribute("y", v));
    EXPECT_TRUE(v.IsErrorValue());
}

TEST(AttributeReference, OldSemanticsReserveMyAndCurrentTime) {
    {
        lodax_test::OldSemantics old(true);
        EXPECT_EQ(ValueTextIn("[a = 1; b = my.a]", "b"), "I(1)");
        EXPECT_EQ(ValueTextIn("[a = 1]", "my"), "RECORD");

        // CurrentTime stands for the time() call, unless the record being searched
        // defines it; an outer record's definition is never reached.
        std::unique_ptr<Lodax> record = ParseRecord("[CurrentTime = 5; b = [c = 1]; d = [CurrentTime = 7]]");
        // Looks at the tree the name resolves to, not its value, since the value of time() changes
        // from run to run.
        auto find = [](Lodax* start) {
            EvalContext context;
            context.SetScopes(start);
            std::unique_ptr<ExprTree> ref = ParseExpr("CurrentTime");
            const ExprTree* found = nullptr;
            ExprTree* significant = nullptr;
            // found is a plain pointer. made and anchor are owners that FindExpr may fill, so they
            // must live until Shape has read found.
            std::unique_ptr<ExprTree> made;
            std::shared_ptr<Lodax> anchor;
            EXPECT_EQ(
                static_cast<AttributeReference*>(ref.get())->FindExpr(context, found, significant, false, made, anchor),
                EVAL_OK);
            return found ? Shape(found) : std::string("none");
        };
        Value v;
        Lodax* inner = nullptr;
        ASSERT_TRUE(record->EvalAttribute("b", v) && v.IsRecordValue(inner));
        // b lacks CurrentTime, so the call stands in although the outer record holds 5; d answers
        // with its own 7.
        EXPECT_EQ(find(inner), "(call time)");
        ASSERT_TRUE(record->EvalAttribute("d", v) && v.IsRecordValue(inner));
        EXPECT_EQ(find(inner), "7");
        EXPECT_EQ(find(record.get()), "5");
    }
    lodax_test::OldSemantics current(false);
    EXPECT_EQ(ValueTextIn("[b = [c = CurrentTime]]", "b.c"), "UNDEFINED");
}

TEST(AttributeReference, AlternateScopeServesUnscopedRelativeNames) {
    std::unique_ptr<Lodax> job = ParseRecord("[x = y; z = .y; w = self.y]");
    std::unique_ptr<Lodax> machine = ParseRecord("[y = 7]");
    // The job gets a plain pointer while machine keeps ownership, so machine has to stay alive
    // through the evaluations below.
    job->SetAlternateScope(machine.get());
    Value v;
    long long i = 0;
    // The job has no y of its own, so the plain name goes on to the machine and gives 7. The
    // absolute .y and the scoped self.y stay within the job and end undefined.
    ASSERT_TRUE(job->EvalAttribute("x", v));
    EXPECT_TRUE(v.IsIntegerValue(i) && i == 7);
    ASSERT_TRUE(job->EvalAttribute("z", v));
    EXPECT_TRUE(v.IsUndefinedValue());
    ASSERT_TRUE(job->EvalAttribute("w", v));
    EXPECT_TRUE(v.IsUndefinedValue());
}

TEST(AttributeReference, AbsoluteNameWithoutRootFails) {
    std::unique_ptr<ExprTree> ref = ParseExpr(".a");
    Value v;
    // Evaluated with no record at all, .a has no root to start from and fails. A plain name in the
    // same position just finds nothing and succeeds as undefined.
    EXPECT_FALSE(ref->Evaluate(v));
    std::unique_ptr<ExprTree> relative = ParseExpr("a");
    EXPECT_TRUE(relative->Evaluate(v));
    EXPECT_TRUE(v.IsUndefinedValue());
}

TEST(AttributeReference, ExhaustedBudgetIsError) {
    std::unique_ptr<Lodax> record = ParseRecord("[a = 1]");
    std::unique_ptr<ExprTree> ref = ParseExpr("a");
    EvalContext context;
    context.SetScopes(record.get());
    // With no budget left even an attribute that exists must fail; otherwise this reference would
    // give 1.
    context.budget = 0;
    Value v;
    EXPECT_FALSE(ref->EvaluateInState(context, v));
    EXPECT_TRUE(v.IsErrorValue());
    // A failed evaluation must leave the context at the record it started in, or later searches
    // with the same context would begin in the wrong scope.
    EXPECT_EQ(context.current, record.get());
}

TEST(AttributeReference, StructuralEqualityCopyAndParts) {
    std::unique_ptr<ExprTree> foo = ParseExpr("Foo"), foo_lower = ParseExpr("foo"), sel = ParseExpr("a.b");
    // Structural equality compares the spelling, although lookup treats Foo and foo as one name.
    EXPECT_FALSE(foo->StructurallyEqual(foo_lower.get()));
    std::unique_ptr<ExprTree> copy(sel->Copy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->StructurallyEqual(sel.get()));
    EXPECT_FALSE(copy->StructurallyEqual(ParseExpr(".b").get()));
    // These two differ only in the absolute flag, so equality has to include it.
    EXPECT_FALSE(ParseExpr(".b")->StructurallyEqual(ParseExpr("b").get()));

    auto* ref = static_cast<AttributeReference*>(copy.get());
    // Changes all three parts at once: a.b, relative, becomes .c with no scope.
    ref->SetParts(nullptr, "c", true);
    ExprTree* scope = nullptr;
    std::string name;
    bool absolute = false;
    ref->GetParts(scope, name, absolute);
    EXPECT_EQ(scope, nullptr);
    EXPECT_EQ(name, "c");
    EXPECT_TRUE(absolute);
}

TEST(AttributeReference, SignificantTreeNamesTheReference) {
    std::unique_ptr<Lodax> record = ParseRecord("[a = 1; b = [c = a]]");
    std::unique_ptr<ExprTree> expr = ParseExpr("b.c");
    Value v;
    ExprTree* significant = nullptr;
    ASSERT_TRUE(record->EvalExpressionSignificant(expr.get(), v, significant));
    // The caller owns the significant tree, so it is taken over here before the checks.
    std::unique_ptr<ExprTree> owned(significant);
    long long i = 0;
    EXPECT_TRUE(v.IsIntegerValue(i) && i == 1);
    // The tree is the reference as asked for, b.c, not the a that c leads to nor the literal 1.
    EXPECT_EQ(Shape(significant), "(sel b c)");

    std::unique_ptr<ExprTree> selection = ParseExpr("{[a = 1]}.a");
    ASSERT_TRUE(record->EvalExpressionSignificant(selection.get(), v, significant));
    // owned still holds the first tree during the second call; the reset frees it and takes the
    // new one.
    owned.reset(significant);
    EXPECT_EQ(Shape(significant), "(sel {[a=1]} a)");
}

TEST(AttributeReference, Flattening) {
    std::unique_ptr<Lodax> record = ParseRecord("[a = 1; r = [x = 1]; s = q]");
    // a reduces to its value, but r, being a record, stays a reference. s leads to q, which is not
    // defined: plain flattening keeps the name s, inlining replaces it with q.
    struct {
        const char* expr;
        bool inline_names;
        const char* residual;  // "" when a value comes back
    } cases[] = {
        {"a", false, ""}, {"z", false, "z"},           {"r", false, "r"},          {"s", false, "s"},
        {"s", true, "q"}, {"q.z", false, "(sel q z)"}, {"q.z", true, "(sel q z)"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ExprTree> expr = ParseExpr(c.expr);
        Value v;
        ExprTree* residual = nullptr;
        bool ok = c.inline_names ? record->FlattenAndInline(expr.get(), v, residual)
                                 : record->FlattenExpr(expr.get(), v, residual);
        std::unique_ptr<ExprTree> owned(residual);
        EXPECT_TRUE(ok) << c.expr;
        // A null residual reads as the empty text, meaning the whole expression became a value.
        EXPECT_EQ(residual ? Shape(residual) : "", c.residual) << c.expr;
    }
    std::unique_ptr<Lodax> cyclic = ParseRecord("[a = a]");
    std::unique_ptr<ExprTree> expr = ParseExpr("a");
    Value v;
    ExprTree* residual = nullptr;
    EXPECT_FALSE(cyclic->FlattenExpr(expr.get(), v, residual));
    // Holds whether or not the failed call left a residual, as deleting a null pointer does
    // nothing.
    delete residual;
}

// The list a selection builds belongs to the value; copies share it, and
// its elements stay usable after the expression is gone.
TEST(AttributeReference, SelectedListIsOwnedByTheValue) {
    std::unique_ptr<Lodax> record = ParseRecord("[l = {[a = [k = 1]], [a = [k = 2]]}]");
    // Declared outside the block so that it outlives both the expression and the value that first
    // held the list.
    Value copy;
    {
        std::unique_ptr<ExprTree> expr = ParseExpr("l.a");
        Value v;
        ASSERT_TRUE(record->EvalExpression(expr.get(), v));
        copy = v;
    }
    // Destroys the record the elements were selected from; from here on only copy keeps the list.
    record.reset();
    std::shared_ptr<ExprList> list;
    ASSERT_TRUE(copy.IsSharedListValue(list));
    std::vector<ExprTree*> elements;
    // The vector holds plain pointers, so list must stay alive while the elements are used.
    list->Elements(elements);
    ASSERT_EQ(elements.size(), 2u);
    Lodax* second = nullptr;
    ASSERT_TRUE(elements[1]->IsRecord(&second));
    long long k = 0;
    EXPECT_TRUE(second->EvalAttributeInt("k", k));
    EXPECT_EQ(k, 2);
    Value parent;
    // Asks the element for its enclosing record after the source record is gone: whatever its
    // parent scope refers to has to be kept alive along with the list.
    ASSERT_TRUE(second->EvalAttribute("parent", parent));
    EXPECT_EQ(parent.GetType(), Value::LODAX_VALUE);
}

}  // namespace
}  // namespace lodax
