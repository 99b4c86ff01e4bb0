// Evaluation state: scope derivation, the debug trace, the recursion budget
// guard, and the per-thread last error and shared switches.
#include "lodax/expr_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/value.h"
#include "test_nodes.h"

using lodax::EvalContext;
using lodax::Lodax;
using lodax::Value;

namespace {

std::vector<std::string> g_trace;
void Collect(const char* line) { g_trace.emplace_back(line); }

// A call of a function that has no handler, as the debug trace sees it.
class UnknownCall : public lodax_test::NameRef {
 public:
  UnknownCall() : NameRef("nosuch") {}
  NodeKindCode NodeKind() const override { return FN_CALL_NODE; }
  bool IsUndefinedFunctionCall() const override { return true; }
  bool DoEvaluate(EvalContext&, Value& v) const override {
    v.SetError();
    return true;
  }
};

class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_trace.clear();
    lodax::ExprTree::SetDebugOutputHandler(Collect);
  }
  void TearDown() override { lodax::ExprTree::SetDebugOutputHandler(nullptr); }
};

}  // namespace

TEST(EvalContextTest, RootIsTheOutermostScopeOrNullOnACycle) {
  Lodax outer, inner;
  inner.DoSetParentScope(&outer);
  EvalContext c;
  c.SetScopes(&inner);
  EXPECT_EQ(c.current, &inner);
  EXPECT_EQ(c.root, &outer);
  c.SetScopes(nullptr);
  EXPECT_EQ(c.root, nullptr);

  outer.DoSetParentScope(&inner);
  c.SetScopes(&inner);
  EXPECT_EQ(c.root, nullptr);
  outer.DoSetParentScope(nullptr);
}

TEST(EvalContextTest, BudgetGuardTakesOneUnitForItsLifetime) {
  EvalContext c;
  EXPECT_EQ(c.budget, 1000);
  {
    lodax::BudgetGuard g(c);
    EXPECT_TRUE(g.Acquired());
    EXPECT_EQ(c.budget, 999);
  }
  EXPECT_EQ(c.budget, 1000);
  c.budget = 0;
  lodax::BudgetGuard g(c);
  EXPECT_FALSE(g.Acquired());
  EXPECT_EQ(c.budget, 0);
}

TEST_F(DebugTraceTest, TracesReferencesButNotLiteralsOrRecords) {
  Lodax r;
  r.InsertLiteral("a", 5LL);
  r.InsertExpr("b", new lodax_test::NameRef("a"));
  EvalContext c;
  c.SetScopes(&r);
  c.debug = true;
  Value v;
  r.LookupLocal("a")->EvaluateInState(c, v);
  r.EvaluateInState(c, v);
  EXPECT_TRUE(g_trace.empty());
  r.LookupLocal("b")->EvaluateInState(c, v);
  ASSERT_EQ(g_trace.size(), 1u);
  EXPECT_EQ(g_trace[0], "Lodax debug:  --> 5\n");
}

TEST_F(DebugTraceTest, ResultTexts) {
  UnknownCall call;
  Value v;
  v.SetError();
  lodax::ExprTree::EmitDebugTrace(&call, v);
  lodax_test::NameRef ref("x");
  lodax::SetLibraryError(7, "bad thing");
  lodax::ExprTree::EmitDebugTrace(&ref, v);
  lodax::SetLibraryError(7, nullptr);
  lodax::ExprTree::EmitDebugTrace(&ref, v);
  v.SetReal(2.5);
  lodax::ExprTree::EmitDebugTrace(&ref, v);
  v.SetText("txt");
  lodax::ExprTree::EmitDebugTrace(&ref, v);
  ASSERT_EQ(g_trace.size(), 5u);
  EXPECT_EQ(g_trace[0], "Lodax debug:  --> ERROR (function is not defined)\n");
  EXPECT_EQ(g_trace[1], "Lodax debug:  --> ERROR (bad thing)\n");
  EXPECT_EQ(g_trace[2], "Lodax debug:  --> ERROR\n");
  EXPECT_EQ(g_trace[3], "Lodax debug:  --> 2.5\n");
  EXPECT_EQ(g_trace[4], "Lodax debug:  --> txt\n");
}

TEST(DebugTraceNoHandlerTest, DebugEvaluationWithoutHandlerIsQuiet) {
  lodax::ExprTree::SetDebugOutputHandler(nullptr);
  Lodax r;
  r.InsertExpr("b", new lodax_test::NameRef("missing"));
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
    EXPECT_EQ(lodax::LastErrorCode(), 0);
    lodax::SetLibraryError(264, "other");
    EXPECT_EQ(lodax::LastErrorMessage(), "other");
  });
  other.join();
  EXPECT_EQ(lodax::LastErrorCode(), 261);
  EXPECT_EQ(lodax::LastErrorMessage(), "main");
}

TEST(LibraryStateTest, OldSemanticsReservesMyAndCurrentTime) {
  lodax::SetOldRecordSemantics(true);
  EXPECT_TRUE(lodax::IsReservedScopeName("MY"));
  EXPECT_TRUE(lodax::IsReservedScopeName("currenttime"));
  lodax::SetOldRecordSemantics(false);
  EXPECT_FALSE(lodax::IsReservedScopeName("my"));
  EXPECT_TRUE(lodax::IsReservedScopeName("Parent"));
}

TEST(LibraryStateTest, SwitchesAndVersion) {
  Lodax::SetExpressionCaching(true);
  EXPECT_TRUE(Lodax::IsExpressionCachingOn());
  Lodax::SetExpressionCaching(false);
  EXPECT_FALSE(Lodax::IsExpressionCachingOn());
  std::string version;
  lodax::GetLibraryVersion(version);
  EXPECT_EQ(version, "8.8.9");
  int a, b, c;
  lodax::GetLibraryVersionNumbers(a, b, c);
  EXPECT_EQ(a * 100 + b * 10 + c, 889);
}

TEST(LibraryStateTest, HashNodePointerStaysInTheTable) {
  Lodax r;
  const lodax::ExprTree* node = &r;
  EXPECT_LT(lodax::HashNodePointer(node, 7), 7u);
}
