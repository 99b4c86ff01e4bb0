// Evaluation state: scope derivation, the debug trace, the recursion budget
// guard, the holds that keep retired trees, the per-thread last error and
// shared switches, and the kind every node class reports.
#include "lodax/expr_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "old_semantics.h"
#include "parse_text.h"

using lodax::EvalContext;
using lodax::Lodax;
using lodax::Value;

namespace {

std::vector<std::string> g_debug_trace;
// The handler is a plain function that gets only the text, so the lines must go to a global.
// emplace_back copies each into its own string, so nothing here depends on the caller's buffer
// after the return.
void Collect(const char* line) { g_debug_trace.emplace_back(line); }

// The handler is set through a static function and would stay in place after the test. TearDown
// therefore takes it out, or later tests that evaluate with debug on would go on adding lines to
// the vector.
class DebugTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_debug_trace.clear();
        lodax::ExprTree::SetDebugOutputHandler(Collect);
    }
    void TearDown() override { lodax::ExprTree::SetDebugOutputHandler(nullptr); }
};

TEST(EvalContextTest, RootIsTheOutermostScopeOrNullOnACycle) {
    Lodax outer, inner;
    inner.DoSetParentScope(&outer);
    EvalContext c;
    // Root is found by going up the parent links: inner leads to outer, outer has no parent, so
    // outer is the root. A null scope has nothing to go up from and gives a null root.
    c.SetScopes(&inner);
    EXPECT_EQ(c.current, &inner);
    EXPECT_EQ(c.root, &outer);
    c.SetScopes(nullptr);
    EXPECT_EQ(c.root, nullptr);

    // Now inner leads to outer and outer back to inner, so no scope is outermost. The search has
    // to notice this and end with null instead of going round forever.
    outer.DoSetParentScope(&inner);
    c.SetScopes(&inner);
    EXPECT_EQ(c.root, nullptr);
    // Opens the ring before the locals go away: inner is destroyed first, and outer would
    // otherwise still hold a parent pointer to it.
    outer.DoSetParentScope(nullptr);
}

TEST(EvalContextTest, BudgetGuardTakesOneUnitForItsLifetime) {
    EvalContext c;
    EXPECT_EQ(c.budget, 1000);
    {
        // The unit is taken on construction and given back on destruction, so nested evaluations
        // count depth rather than total work: 1000, then 999 inside the block, then 1000 again.
        lodax::BudgetGuard g(c);
        EXPECT_TRUE(g.Acquired());
        EXPECT_EQ(c.budget, 999);
    }
    EXPECT_EQ(c.budget, 1000);
    // With nothing left the guard reports failure and leaves the budget at 0 instead of going to
    // -1, so code that uses a guard has to ask Acquired() before it goes on.
    c.budget = 0;
    lodax::BudgetGuard g(c);
    EXPECT_FALSE(g.Acquired());
    EXPECT_EQ(c.budget, 0);
}

// A node that counts its deletions.
int g_deleted_nodes = 0;
class CountedNode : public lodax::ExprList {
public:
    // The override compiles only because the base destructor is virtual, which is also what lets a
    // delete through a base pointer arrive here and be counted.
    ~CountedNode() override { ++g_deleted_nodes; }
};

TEST(RetirementHoldTest, RetiredTreesLiveUntilTheThreadsLastHoldEnds) {
    // Each step: take or end a hold (nested, copied), retire a node, or look
    // at how many retired nodes are deleted so far.  A round of holds that
    // ends must leave the next round working alike.
    enum Step { kTake, kCopy, kEnd, kRetire, kOnOtherThread };
    // The two vectors run in parallel: the loop reads deleted_after[i] for each step i, so a new
    // case needs one count for each step.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> deleted_after;  // after each step
    };
    // In the case with rounds, the first end deletes one node (1), a retire with no hold deletes
    // at once (2), the second take and retire leave the count at 2, and the second end brings it
    // to 3.
    const Case cases[] = {
        {"no hold", {kRetire, kRetire}, {1, 2}},
        {"one hold", {kTake, kRetire, kRetire, kEnd}, {0, 0, 0, 2}},
        {"nested holds", {kTake, kRetire, kTake, kRetire, kEnd, kEnd}, {0, 0, 0, 0, 0, 2}},
        {"a copied hold counts", {kTake, kCopy, kRetire, kEnd, kEnd}, {0, 0, 0, 0, 1}},
        {"rounds one after another", {kTake, kRetire, kEnd, kRetire, kTake, kRetire, kEnd}, {0, 0, 1, 2, 2, 2, 3}},
        {"another thread's hold does not keep this thread's trees", {kOnOtherThread, kRetire}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_deleted_nodes = 0;
        // Used as a stack, so kEnd ends the newest hold. Each hold has its own heap object: when
        // the vector grows it moves pointers and copies no hold, which would count as a further
        // one.
        std::vector<std::unique_ptr<lodax::RetirementHold>> holds;
        std::thread other;
        // Made anew for each case, since a promise can be fulfilled only once.
        std::promise<void> holding, release;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            switch (c.steps[i]) {
                case kTake: holds.push_back(std::make_unique<lodax::RetirementHold>()); break;
                // Needs a hold to copy from, so kCopy may only come in a case while at least one
                // hold is on the stack.
                case kCopy: holds.push_back(std::make_unique<lodax::RetirementHold>(*holds.back())); break;
                case kEnd: holds.pop_back(); break;
                case kRetire: lodax::RetireTree(new CountedNode()); break;
                case kOnOtherThread: {
                    // The future is taken from the promise on this thread, before the other one
                    // starts, and moved into the lambda because a std::future cannot be copied.
                    other = std::thread([&holding, released = release.get_future()]() mutable {
                        lodax::RetirementHold hold;
                        holding.set_value();
                        // Keeps the other thread's hold alive while this thread retires its node;
                        // the hold ends only after release is set.
                        released.wait();
                    });
                    // Without this wait the retire step could run before the other thread has its
                    // hold, and the case would pass without testing anything.
                    holding.get_future().wait();
                    break;
                }
            }
            EXPECT_EQ(g_deleted_nodes, c.deleted_after[i]) << "after step " << i;
        }
        // Only the case with kOnOtherThread has a thread to join. The release must come first, or
        // join would wait forever; the join itself must happen before the std::thread is
        // destroyed, which would otherwise end the process.
        if (other.joinable()) {
            release.set_value();
            other.join();
        }
        holds.clear();
        // Whatever the order of the steps, once no hold is left each retired node must have been
        // deleted, so the total equals the number of kRetire steps.
        EXPECT_EQ(g_deleted_nodes, static_cast<int>(std::count(c.steps.begin(), c.steps.end(), kRetire)));
    }
}

TEST_F(DebugTraceTest, TracesReferencesButNotLiteralsOrRecords) {
    Lodax r;
    r.InsertLiteral("a", 5LL);
    r.InsertExpr("b", lodax::AttributeReference::Create(nullptr, "a", false));
    EvalContext c;
    c.SetScopes(&r);
    c.debug = true;
    Value v;
    r.LookupLocal("a")->EvaluateInState(c, v);
    r.EvaluateInState(c, v);
    // Both evaluations above ran with debug on, so an empty trace shows that literals and records
    // add no line of their own.
    EXPECT_TRUE(g_debug_trace.empty());
    // The reference leads to the literal 5, yet just one line may appear: the one for the
    // reference itself.
    r.LookupLocal("b")->EvaluateInState(c, v);
    ASSERT_EQ(g_debug_trace.size(), 1u);
    EXPECT_EQ(g_debug_trace[0], "Lodax debug: a --> 5\n");
}

TEST_F(DebugTraceTest, ResultTexts) {
    // A call of a function that has no handler.
    std::unique_ptr<lodax::FunctionCall> call(lodax::FunctionCall::Create("nosuch", {}));
    Value v;
    v.SetError();
    // EmitDebugTrace formats the node and value it is handed and evaluates nothing, so the test
    // can pair one node with results of its own choice.
    lodax::ExprTree::EmitDebugTrace(call.get(), v);
    std::unique_ptr<lodax::AttributeReference> owned_ref(lodax::AttributeReference::Create(nullptr, "x", false));
    const lodax::ExprTree& ref = *owned_ref;
    lodax::SetLibraryError(7, "bad thing");
    lodax::ExprTree::EmitDebugTrace(&ref, v);
    // Same code, but a null message: the next line ends in a bare ERROR, so the text in brackets
    // depends on the message and not on the code.
    lodax::SetLibraryError(7, nullptr);
    lodax::ExprTree::EmitDebugTrace(&ref, v);
    v.SetReal(2.5);
    lodax::ExprTree::EmitDebugTrace(&ref, v);
    v.SetText("txt");
    lodax::ExprTree::EmitDebugTrace(&ref, v);
    ASSERT_EQ(g_debug_trace.size(), 5u);
    // The undefined call is explained by its own reason, while the two reference lines after it
    // differ only by the library message. Text results appear without quotes, as the last line
    // shows.
    EXPECT_EQ(g_debug_trace[0], "Lodax debug: nosuch() --> ERROR (function is not defined)\n");
    EXPECT_EQ(g_debug_trace[1], "Lodax debug: x --> ERROR (bad thing)\n");
    EXPECT_EQ(g_debug_trace[2], "Lodax debug: x --> ERROR\n");
    EXPECT_EQ(g_debug_trace[3], "Lodax debug: x --> 2.5\n");
    EXPECT_EQ(g_debug_trace[4], "Lodax debug: x --> txt\n");
}

// The trace and PrintToStdout show the indented form: a list or record in
// the node opens on lines of its own, where the one-line form would not.
TEST_F(DebugTraceTest, TraceAndPrintToStdoutUseTheIndentedForm) {
    lodax::LodaxParser parser;
    // A list opens 3 columns in with its elements at 6, a record 4 columns in with its attributes
    // at 8. The row a.b holds neither and stays on one line.
    struct {
        const char* text;
        const char* shown;
    } const cases[] = {
        {"size({ 1, 2 })", "size(\n   {\n      1,\n      2\n   })"},
        {"size([ q = 1 ])", "size(\n    [\n        q = 1\n    ])"},
        {"a.b", "a.b"},
    };
    for (const auto& c : cases) {
        // SetUp clears the trace only once for the whole test, so without this the second round
        // would find two lines.
        g_debug_trace.clear();
        std::unique_ptr<lodax::ExprTree> tree(parser.ParseExpressionText(c.text));
        ASSERT_TRUE(tree) << c.text;
        Value v;
        // The value is made up here and is shown as it is for all three texts, even for a.b, which
        // is never looked up.
        v.SetInt(2);
        lodax::ExprTree::EmitDebugTrace(tree.get(), v);
        ASSERT_EQ(g_debug_trace.size(), 1u) << c.text;
        EXPECT_EQ(g_debug_trace[0], std::string("Lodax debug: ") + c.shown + " --> 2\n");

        testing::internal::CaptureStdout();
        tree->PrintToStdout();
        // Pushes out whatever the printing left in the stdio buffer, so that it is part of the
        // captured output.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.shown) + "\n");
    }
}

TEST(DebugTraceNoHandlerTest, DebugEvaluationWithoutHandlerIsQuiet) {
    // This test stays out of the fixture because it needs no handler to be set. With debug on, the
    // evaluation must then skip the output and still give its normal result, here UNDEFINED for a
    // name the record lacks.
    lodax::ExprTree::SetDebugOutputHandler(nullptr);
    Lodax r;
    r.InsertExpr("b", lodax::AttributeReference::Create(nullptr, "missing", false));
    EvalContext c;
    c.SetScopes(&r);
    c.debug = true;
    Value v;
    EXPECT_TRUE(r.LookupLocal("b")->EvaluateInState(c, v));
    EXPECT_TRUE(v.IsUndefinedValue());
}

TEST(LibraryStateTest, LastErrorIsPerThread) {
    lodax::SetLibraryError(261, "main");
    std::thread other([] {
        // The main thread has already stored 261, but a new thread starts with code 0, and what it
        // stores next must not reach the main thread.
        EXPECT_EQ(lodax::LastErrorCode(), 0);
        lodax::SetLibraryError(264, "other");
        EXPECT_EQ(lodax::LastErrorMessage(), "other");
    });
    // Joining first makes sure the other thread's 264 has been stored before the main thread's
    // values are checked again.
    other.join();
    EXPECT_EQ(lodax::LastErrorCode(), 261);
    EXPECT_EQ(lodax::LastErrorMessage(), "main");
}

TEST(LibraryStateTest, OldSemanticsReservesMyAndCurrentTime) {
    {
        lodax_test::OldSemantics old(true);
        EXPECT_TRUE(lodax::IsReservedScopeName("MY"));
        EXPECT_TRUE(lodax::IsReservedScopeName("currenttime"));
    }
    lodax_test::OldSemantics current(false);
    EXPECT_FALSE(lodax::IsReservedScopeName("my"));
    EXPECT_TRUE(lodax::IsReservedScopeName("Parent"));
}

TEST(LibraryStateTest, ReservedScopeNamesInAnyCaseAndNothingLikeThem) {
    struct Case {
        // A std::string and not a char pointer, because the last two rows carry a NUL inside the
        // name and pass their length explicitly.
        std::string name;
        bool reserved_now;  // under the current semantics
        bool reserved_old;  // under the old semantics
    } cases[] = {
        {"toplevel", true, true},
        {"TopLevel", true, true},
        {"root", true, true},
        {"ROOT", true, true},
        {"self", true, true},
        {"Self", true, true},
        {"parent", true, true},
        {"PARENT", true, true},
        {"my", false, true},
        {"My", false, true},
        {"CurrentTime", false, true},
        {"CURRENTTIME", false, true},
        // Names of the same lengths, and names around them.
        {"toplevex", false, false},
        {"rooT1", false, false},
        {"roo", false, false},
        {"selg", false, false},
        {"parens", false, false},
        {"mz", false, false},
        {"CurrentTimes", false, false},
        {"CurrentTimf", false, false},
        {"", false, false},
        {"target", false, false},
        // The compares stop at a NUL, as everywhere names are compared.
        {std::string("root\0x", 6), true, true},
        {std::string("my\0", 3), false, true},
    };
    for (bool old : {false, true}) {
        // Each name is checked under both settings, so a row also shows which names change: my and
        // CurrentTime are reserved only under the old semantics.
        lodax_test::OldSemantics semantics(old);
        for (const Case& c : cases) {
            EXPECT_EQ(lodax::IsReservedScopeName(c.name), old ? c.reserved_old : c.reserved_now)
                << c.name << (old ? " (old semantics)" : "");
        }
    }
}

TEST(LibraryStateTest, SwitchesAndVersion) {
    // The switch is static and not tied to a record. It is tried in both positions and left off at
    // the end.
    Lodax::SetExpressionCaching(true);
    EXPECT_TRUE(Lodax::IsExpressionCachingOn());
    Lodax::SetExpressionCaching(false);
    EXPECT_FALSE(Lodax::IsExpressionCachingOn());
    std::string version;
    lodax::GetLibraryVersion(version);
    EXPECT_EQ(version, "8.8.9");
    int a, b, c;
    lodax::GetLibraryVersionNumbers(a, b, c);
    // One comparison covers all three numbers: 8 * 100 + 8 * 10 + 9 is 889, in step with the text
    // above.
    EXPECT_EQ(a * 100 + b * 10 + c, 889);
}

// Every node class reports its own kind, and so do its copies: the
// literal's kind is found from its class, every other kind by asking the
// node, so a node of another class taken for a literal (or a literal
// missed) shows here.
TEST(NodeKindTest, EveryNodeClassAndItsCopyReportTheirKind) {
    using lodax::ExprTree;
    // The less obvious rows: the words error and undefined parse to literals and not to
    // references, parentheses make an operation node of their own, and a call stays a call when
    // its function is unknown.
    struct {
        const char* text;
        ExprTree::NodeKindCode kind;
    } cases[] = {
        {"1", ExprTree::LITERAL_NODE},
        {"2.5k", ExprTree::LITERAL_NODE},
        {"\"text\"", ExprTree::LITERAL_NODE},
        {"error", ExprTree::LITERAL_NODE},
        {"undefined", ExprTree::LITERAL_NODE},
        {"a", ExprTree::ATTRREF_NODE},
        {"MY.a", ExprTree::ATTRREF_NODE},
        {"(1)", ExprTree::OP_NODE},
        {"-a", ExprTree::OP_NODE},
        {"a + 1", ExprTree::OP_NODE},
        {"a ? 1 : 2", ExprTree::OP_NODE},
        {"strcat(\"a\", b)", ExprTree::FN_CALL_NODE},
        {"nosuchfunction(1)", ExprTree::FN_CALL_NODE},
        {"{ 1, a }", ExprTree::EXPR_LIST_NODE},
        {"[ a = 1 ]", ExprTree::LODAX_NODE},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ExprTree> tree = lodax_test::ParseExpr(c.text);
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(tree->NodeKind(), c.kind) << c.text;
        std::unique_ptr<ExprTree> copy(tree->Copy());
        ASSERT_TRUE(copy) << c.text;
        EXPECT_EQ(copy->NodeKind(), c.kind) << c.text;
    }
}

TEST(NodeKindTest, NodesMadeWithoutTheParserReportTheirKind) {
    using lodax::ExprTree;
    std::unique_ptr<ExprTree> made(lodax::Literal::CreateFromValue(Value(), 0));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->NodeKind(), ExprTree::LITERAL_NODE);
    // An envelope made with nothing in it. Its copy has to be an envelope again and must not turn
    // into another kind of node.
    lodax::CachedExprEnvelope envelope;
    EXPECT_EQ(envelope.NodeKind(), ExprTree::EXPR_ENVELOPE);
    std::unique_ptr<ExprTree> envelope_copy(envelope.Copy());
    ASSERT_TRUE(envelope_copy);
    EXPECT_EQ(envelope_copy->NodeKind(), ExprTree::EXPR_ENVELOPE);
    lodax::MatchLodax match;
    // A match record reports the same kind as a plain record, so code that switches on the kind
    // cannot tell the two apart.
    EXPECT_EQ(match.NodeKind(), ExprTree::LODAX_NODE);
    Lodax record;
    ASSERT_TRUE(record.InsertLiteral("a", "1"));
    const ExprTree* entry = record.Lookup("a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->NodeKind(), ExprTree::LITERAL_NODE);
    // Uses the copy constructor instead of Copy(), and the entry inside is checked as well, since
    // it is copied along with the record.
    Lodax record_copy(record);
    EXPECT_EQ(record_copy.NodeKind(), ExprTree::LODAX_NODE);
    ASSERT_TRUE(record_copy.Lookup("a"));
    EXPECT_EQ(record_copy.Lookup("a")->NodeKind(), ExprTree::LITERAL_NODE);
}

TEST(LibraryStateTest, HashNodePointerStaysInTheTable) {
    Lodax r;
    const lodax::ExprTree* node = &r;
    // The result serves as a table index, so for a size of 7 it has to lie in 0 to 6.
    EXPECT_LT(lodax::HashNodePointer(node, 7), 7u);
}

}  // namespace
