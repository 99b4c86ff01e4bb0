// A scoped name whose scope is a plain name (TARGET.X, MY.X, RIGHT.x) is
// followed to its record without the general evaluation's values: the same
// answers, work, budget, nesting and current record as the general path
// (which a debugging evaluation still takes), whatever the records hold
// between evaluations, on records of any layout and on several threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_tree.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/internal/list_element_iterator.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/value.h"
#include "old_semantics.h"
#include "parse_text.h"

namespace lodax {
namespace {

using lodax_test::ParseExpr;
using lodax_test::ParseRecord;

std::string Show(const Value& v) {
    long long i = 0;
    std::string s;
    bool b = false;
    if (v.IsIntegerValue(i)) return "I(" + std::to_string(i) + ")";
    if (v.IsStringValue(s)) return "S(" + s + ")";
    if (v.IsBooleanValue(b)) return b ? "TRUE" : "FALSE";
    if (v.IsUndefinedValue()) return "UNDEFINED";
    if (v.IsErrorValue()) return "ERROR";
    if (v.GetType() == Value::LODAX_VALUE) return "RECORD";
    return "OTHER";
}

// What one evaluation leaves behind: its answer, its value and the state
// of the context afterwards.
struct Outcome {
    bool ok;
    std::string value;
    int budget;
    int depth;
    long long steps_left;
    const Lodax* current;

    bool operator==(const Outcome& o) const {
        return ok == o.ok && value == o.value && budget == o.budget && depth == o.depth && steps_left == o.steps_left &&
               current == o.current;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.ok ? "ok " : "failed ") << o.value << " budget=" << o.budget << " depth=" << o.depth
               << " steps_left=" << o.steps_left;
}

Outcome EvaluateFrom(const ExprTree& expr, Lodax* record, int budget, int depth, long long steps, bool debug) {
    EvalContext context;
    context.SetScopes(record);
    context.budget = budget;
    context.depth = depth;
    context.steps_left = steps;
    context.debug = debug;
    Value v;
    bool ok = expr.EvaluateInState(context, v);
    return {ok, Show(v), context.budget, context.depth, context.steps_left, context.current};
}

// Two records attached to a match record, as matching holds them.
class Attached : public ::testing::Test {
protected:
    void SetUp() override {
        ExprTree::SetDebugOutputHandler(nullptr);
        job_ = ParseRecord("[RequestMemory = 10; Owner = \"a\"; Weird = Missing.X]");
        machine_ = ParseRecord(
            "[Memory = 64; Disk = 5; Nested = [Inner = 7]; Alias = target; "
            "Back = target.RequestMemory]");
        ASSERT_TRUE(job_ && machine_);
        match_.SetLeftRecord(job_.get());
        match_.SetRightRecord(machine_.get());
    }
    void TearDown() override {
        match_.DetachLeftRecord();
        match_.DetachRightRecord();
    }

    std::unique_ptr<Lodax> job_;
    std::unique_ptr<Lodax> machine_;
    MatchLodax match_;
};

// Every bound the general path checks on the way to the record (nesting
// depth, recursion budget, work left) is met or missed exactly as there,
// and leaves the same value and context.
TEST_F(Attached, BoundsCountAsInTheGeneralPath) {
    const char* const kTexts[] = {
        "TARGET.Memory",
        "MY.RequestMemory",
        "target.Nested.Inner",
        "TARGET.Alias.Owner",
        "TARGET.Missing",
        "Missing.X",
        "Owner.X",
        "TARGET.Memory.X",
        ".RIGHT.Disk",
        "Weird",
        // The same scope names again in one evaluation, from one record and
        // from both (Back chases target from the machine).
        "TARGET.Memory + TARGET.Disk + target.Memory",
        "TARGET.Back + TARGET.Memory + MY.RequestMemory + my.Owner",
        "TARGET.Memory + TARGET.Missing + TARGET.Nested.Inner + TARGET.Memory",
    };
    for (const char* text : kTexts) {
        std::unique_ptr<ExprTree> expr = ParseExpr(text);
        ASSERT_TRUE(expr);
        for (int depth : {0, EvalContext::kMaxDepth - 6, EvalContext::kMaxDepth - 4, EvalContext::kMaxDepth - 3,
                          EvalContext::kMaxDepth - 2}) {
            for (int budget = 0; budget <= 6; ++budget) {
                for (long long steps = 0; steps <= 6; ++steps) {
                    Outcome fast = EvaluateFrom(*expr, job_.get(), budget, depth, steps, false);
                    Outcome general = EvaluateFrom(*expr, job_.get(), budget, depth, steps, true);
                    EXPECT_EQ(fast, general)
                        << text << " depth=" << depth << " budget=" << budget << " steps=" << steps;
                }
            }
        }
    }
}

TEST_F(Attached, ChangesBetweenEvaluationsAreSeen) {
    std::unique_ptr<ExprTree> expr = ParseExpr("TARGET.Memory");
    std::unique_ptr<ExprTree> mine = ParseExpr("MY.RequestMemory");
    ASSERT_TRUE(expr && mine);
    auto value = [&](const ExprTree& e) {
        return EvaluateFrom(e, job_.get(), EvalContext::kInitialBudget, 0, 1000, false).value;
    };
    EXPECT_EQ(value(*expr), "I(64)");
    // Replaced, deleted, inserted again, and written in another case.
    ASSERT_TRUE(machine_->InsertLiteral("Memory", 65LL));
    EXPECT_EQ(value(*expr), "I(65)");
    ASSERT_TRUE(machine_->InsertExpr("Memory", ParseExpr("Disk * 2").release()));
    EXPECT_EQ(value(*expr), "I(10)");
    ASSERT_TRUE(machine_->Delete("Memory"));
    EXPECT_EQ(value(*expr), "UNDEFINED");
    ASSERT_TRUE(machine_->InsertLiteral("MEMORY", 66LL));
    EXPECT_EQ(value(*expr), "I(66)");
    // Attributes come and go around it, so it sits at another place.
    ASSERT_TRUE(machine_->Delete("Disk"));
    ASSERT_TRUE(machine_->InsertLiteral("Zeta", 1LL));
    EXPECT_EQ(value(*expr), "I(66)");
    // The job shadows the scope name; then the name leads elsewhere.
    ASSERT_TRUE(job_->InsertExpr("target", ParseRecord("[Memory = 1]").release()));
    EXPECT_EQ(value(*expr), "I(1)");
    ASSERT_TRUE(job_->Delete("target"));
    EXPECT_EQ(value(*expr), "I(66)");
    ASSERT_TRUE(match_.GetLeftContext()->InsertExpr("target", ParseExpr(".LEFT").release()));
    EXPECT_EQ(value(*expr), "UNDEFINED");
    ASSERT_TRUE(match_.GetLeftContext()->InsertExpr("TARGET", ParseExpr(".RIGHT").release()));
    EXPECT_EQ(value(*expr), "I(66)");
    ASSERT_TRUE(match_.GetLeftContext()->InsertExpr("target", ParseExpr("17").release()));
    EXPECT_EQ(value(*expr), "ERROR");
    EXPECT_EQ(value(*mine), "I(10)");
    ASSERT_TRUE(job_->InsertLiteral("RequestMemory", 11LL));
    EXPECT_EQ(value(*mine), "I(11)");
}

TEST_F(Attached, OneTreeAcrossRecordsOfDifferentLayouts) {
    std::unique_ptr<ExprTree> expr = ParseExpr("TARGET.Memory + MY.RequestMemory");
    ASSERT_TRUE(expr);
    match_.DetachRightRecord();
    std::vector<std::unique_ptr<Lodax>> machines;
    for (int i = 0; i < 12; ++i) {
        // Each layout puts Memory at another place, or leaves it out.
        std::string text = "[";
        for (int pad = 0; pad < i; ++pad) text += "Pad" + std::to_string(pad) + " = 0; ";
        text += i % 4 == 3 ? "Other = 1]" : "Memory = " + std::to_string(i) + "]";
        machines.push_back(ParseRecord(text));
        ASSERT_TRUE(machines.back());
    }
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < machines.size(); ++i) {
            match_.SetRightRecord(machines[i].get());
            std::string expected = i % 4 == 3 ? "UNDEFINED" : "I(" + std::to_string(i + 10) + ")";
            EXPECT_EQ(EvaluateFrom(*expr, job_.get(), 100, 0, 1000, false).value, expected) << i;
            match_.DetachRightRecord();
        }
    }
    match_.SetRightRecord(machine_.get());
}

// A function may change the records while an evaluation runs (here it
// attaches another machine, then evaluates its argument): every scope name
// used afterwards, inside the function or after it, leads to the new one.
MatchLodax* g_relink_match = nullptr;
Lodax* g_relink_to = nullptr;

bool Relink(const char*, const ArgumentList& arguments, EvalContext& context, Value& result) {
    Lodax* previous = g_relink_match->DetachRightRecord();
    g_relink_match->SetRightRecord(g_relink_to);
    g_relink_to = previous;
    if (arguments.empty()) {
        result.SetInt(0);
        return true;
    }
    return arguments[0]->EvaluateInState(context, result);
}

TEST_F(Attached, AFunctionThatChangesRecordsIsSeenAtOnce) {
    FunctionCall::RegisterFunction("testRelink", Relink);
    std::unique_ptr<Lodax> other = ParseRecord("[Memory = 7; Disk = 3; Back = target.RequestMemory + 1]");
    ASSERT_TRUE(other);
    struct Row {
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"TARGET.Memory * 1000 + testRelink(TARGET.Memory) * 10 + TARGET.Memory", "I(64077)"},
        {"TARGET.Memory * 1000 + testRelink() + target.Disk", "I(64003)"},
        {"MY.RequestMemory + TARGET.Disk * 100 + testRelink(TARGET.Disk * 10)", "I(540)"},
        {"TARGET.Back * 100 + testRelink(TARGET.Memory + TARGET.Back)", "I(1018)"},
    };
    for (const Row& row : rows) {
        std::unique_ptr<ExprTree> expr = ParseExpr(row.text);
        ASSERT_TRUE(expr) << row.text;
        for (bool debug : {false, true}) {
            g_relink_match = &match_;
            g_relink_to = other.get();
            Outcome outcome = EvaluateFrom(*expr, job_.get(), 100, 0, 1000, debug);
            // Put the fixture's machine back for the next round.
            if (match_.GetRightRecord() != machine_.get()) {
                match_.DetachRightRecord();
                match_.SetRightRecord(machine_.get());
            }
            EXPECT_TRUE(outcome.ok) << row.text;
            EXPECT_EQ(outcome.value, row.expected) << row.text << (debug ? " (general)" : "");
        }
    }
}

// An iterator over a list evaluates each element in a context of its own
// that outlives the element: what the records held at one element is not
// trusted at the next.
TEST_F(Attached, AListIteratorSeesChangesBetweenElements) {
    std::unique_ptr<Lodax> other = ParseRecord("[Memory = 7]");
    ASSERT_TRUE(other);
    ASSERT_TRUE(job_->InsertExpr("Sizes", ParseExpr("{ TARGET.Memory, TARGET.Memory }").release()));
    ExprList* list = nullptr;
    ASSERT_TRUE(job_->Lookup("Sizes")->NodeKind() == ExprTree::EXPR_LIST_NODE);
    list = static_cast<ExprList*>(job_->Lookup("Sizes"));
    ListElementIterator elements(list);
    Value first, second;
    ASSERT_TRUE(elements.CurrentValue(first));
    match_.DetachRightRecord();
    match_.SetRightRecord(other.get());
    ASSERT_TRUE(elements.NextValue(second));
    match_.DetachRightRecord();
    match_.SetRightRecord(machine_.get());
    EXPECT_EQ(Show(first), "I(64)");
    EXPECT_EQ(Show(second), "I(7)");
}

// More scope names in one evaluation than it remembers chases: each still
// leads where the general path leads, whichever memories displace others.
TEST_F(Attached, ManyScopeNamesInOneEvaluation) {
    std::string text;
    const int kNames = 24;
    for (int i = 0; i < kNames; ++i) {
        std::string name = "side" + std::to_string(i);
        ASSERT_TRUE(match_.GetLeftContext()->InsertExpr(name, ParseExpr(i % 3 == 2 ? ".LEFT" : ".RIGHT").release()));
        const char* attribute = i % 3 == 2 ? ".RequestMemory" : ".Memory";
        // Each name twice, the second time in capitals, far apart.
        text += (text.empty() ? "" : " + ") + name + attribute;
    }
    for (int i = 0; i < kNames; ++i) {
        std::string name = "SIDE" + std::to_string(i);
        text += " + " + name + (i % 3 == 2 ? ".REQUESTMEMORY" : ".MEMORY");
    }
    std::unique_ptr<ExprTree> expr = ParseExpr(text);
    ASSERT_TRUE(expr);
    Outcome fast = EvaluateFrom(*expr, job_.get(), 100, 0, 100000, false);
    Outcome general = EvaluateFrom(*expr, job_.get(), 100, 0, 100000, true);
    EXPECT_EQ(fast, general);
    EXPECT_EQ(fast.value, "I(" + std::to_string(2 * (16 * 64 + 8 * 10)) + ")");
}

// A reference's scope replaced in place (SetParts, CopyFrom), and the
// scope reference given a scope of its own: each evaluation follows the
// reference as it stands, as the general path does.
TEST_F(Attached, ScopesReplacedInPlaceAreFollowed) {
    std::unique_ptr<ExprTree> expr = ParseExpr("TARGET.Memory");
    ASSERT_TRUE(expr && expr->NodeKind() == ExprTree::ATTRREF_NODE);
    AttributeReference* ref = static_cast<AttributeReference*>(expr.get());
    auto both = [&](const char* step) {
        for (long long steps : {1LL, 2LL, 3LL, 1000LL}) {
            Outcome fast = EvaluateFrom(*expr, job_.get(), 100, 0, steps, false);
            Outcome general = EvaluateFrom(*expr, job_.get(), 100, 0, steps, true);
            EXPECT_EQ(fast, general) << step << " steps=" << steps;
        }
        return EvaluateFrom(*expr, job_.get(), 100, 0, 1000, false).value;
    };
    EXPECT_EQ(both("reference"), "I(64)");
    ASSERT_TRUE(ref->SetParts(ParseRecord("[Memory = 3]").release(), "Memory", false));
    EXPECT_EQ(both("record"), "I(3)");
    ASSERT_TRUE(ref->SetParts(ParseExpr("my").release(), "RequestMemory", false));
    EXPECT_EQ(both("my"), "I(10)");
    // The scope reference itself gets a scope: no longer a plain name.
    ExprTree* scope = nullptr;
    std::string name;
    bool absolute = false;
    ref->GetParts(scope, name, absolute);
    ASSERT_TRUE(scope && scope->NodeKind() == ExprTree::ATTRREF_NODE);
    ASSERT_TRUE(static_cast<AttributeReference*>(scope)->SetParts(ParseExpr("TARGET").release(), "Nested", false));
    EXPECT_EQ(both("scoped scope"), "UNDEFINED");
    ASSERT_TRUE(ref->SetParts(scope, "Inner", false));
    EXPECT_EQ(both("scoped scope, renamed"), "I(7)");
    std::unique_ptr<ExprTree> plain = ParseExpr("target.Disk");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(ref->CopyFrom(*static_cast<AttributeReference*>(plain.get())));
    EXPECT_EQ(both("copied"), "I(5)");
    ASSERT_TRUE(ref->SetParts(nullptr, "RequestMemory", false));
    EXPECT_EQ(both("no scope"), "I(10)");
}

TEST(ScopeChase, OldSemanticsAndAlternateScope) {
    lodax_test::OldSemantics old(true);
    std::unique_ptr<Lodax> left = ParseRecord("[a = 1; b = other.c; me = my.a]");
    std::unique_ptr<Lodax> right = ParseRecord("[c = 3; a = 2]");
    ASSERT_TRUE(left && right);
    MatchLodax match(left.get(), right.get());
    Value v;
    long long i = 0;
    EXPECT_TRUE(left->EvalAttribute("b", v) && v.IsIntegerValue(i) && i == 3) << Show(v);
    // my is reserved under the old semantics: the record itself.
    EXPECT_TRUE(left->EvalAttribute("me", v) && v.IsIntegerValue(i) && i == 1) << Show(v);
    match.DetachLeftRecord();
    match.DetachRightRecord();
}

// One tree evaluated on several threads at once, each against records of
// its own layout: every thread sees its own records' values only.
TEST(ScopeChase, ThreadsShareOneTree) {
    std::unique_ptr<ExprTree> expr = ParseExpr("target.X * 1000 + target.Inner.Y");
    ASSERT_TRUE(expr);
    const int kThreads = 4;
    std::vector<std::unique_ptr<Lodax>> records;
    for (int t = 0; t < kThreads; ++t) {
        std::string pad;
        for (int p = 0; p < t * 3; ++p) pad += "P" + std::to_string(p) + " = 0; ";
        records.push_back(ParseRecord("[" + pad + "other = [" + pad + "X = " + std::to_string(t) +
                                      "; Inner = [Y = " + std::to_string(t + 1) + "]]; target = .other]"));
        ASSERT_TRUE(records.back());
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const long long expected = t * 1000 + t + 1;
            for (int round = 0; round < 2000; ++round) {
                Value v;
                long long i = -1;
                if (!records[t]->EvalExpression(expr.get(), v) || !v.IsIntegerValue(i) || i != expected) {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace lodax
