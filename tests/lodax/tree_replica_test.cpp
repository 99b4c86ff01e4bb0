// Replicas of kept trees: for every kind of node a replicable tree can hold,
// the replica is what reading the text again makes (the same nodes of the
// same classes, the same printed form, structurally equal, evaluated alike
// in a record that then owns it) and leaves the kept tree as it was.
#include "lodax/tree_replica.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "builtin_eval.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/literal.h"
#include "lodax/value.h"
#include "round_trip.h"
#include "tree_shape.h"

namespace lodax {
namespace {

using lodax_test::ParseText;
using lodax_test::PrintTree;
using lodax_test::Subtrees;
using lodax_test::Typed;

const char kRecordText[] =
    "[a = 1; b = 2; c = 3; d = 4; x = 5; s = \"text\"; JobStatus = 5; EnteredCurrentStatus = 7;"
    " Top = [Inner = 8]; Mips = 12]";

const char* const kReplicableTexts[] = {
    // operators of every arity, parentheses, the conditional with and
    // without a then-branch, the subscript
    "-x",
    "+x",
    "!a",
    "~a",
    "(x)",
    "((a))",
    "a ? b : c",
    "a ?: c",
    "{1, 2, 3}[1]",
    // chains, mixed and under parentheses, and a chain as a right operand
    "a + b * c - d",
    "a || b && c || d",
    "a - (b - c) - d",
    "(JobStatus == 5) && (time() - EnteredCurrentStatus > 86400)",
    "x << 1 >> 2 >>> 3 & 7 | 8 ^ 9",
    "a < b <= c != d == x >= a > b =?= c =!= d",
    // lists, nested and empty
    "{}",
    "{ \"batch\", \"analysis\" }",
    "{1, {2, {3, {}}}, \"s\", x}",
    // calls with and without arguments, and one of no known function
    "time()",
    "strcat(\"a\", s, 3)",
    "size({1, 2}) + member(1, {1})",
    "nosuchfunction(a, 2)",
    // references without scope, absolute, scoped by a reference, by a
    // chain of references and by a literal
    "Mips",
    ".Mips",
    "TARGET.Mips",
    "Top.Inner",
    ".Top.Inner",
    "MY.Top.Inner",
    "\"str\".y",
    "(TARGET.OpSys == \"LINUX\") && (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory)",
    // literals of every kind
    "undefined",
    "error",
    "true",
    "false",
    "0",
    "-7",
    "123456789012345678",
    "2.5",
    "1.5e300",
    "10K",
    "3M",
    "\"\"",
};

// Whether two trees have nodes of the same classes, in the same places,
// under the same parent scope.
void ExpectSameNodes(const ExprTree* replica, const ExprTree* fresh, const std::string& text) {
    std::vector<const ExprTree*> replica_nodes;
    std::vector<const ExprTree*> fresh_nodes;
    Subtrees(replica, replica_nodes);
    Subtrees(fresh, fresh_nodes);
    ASSERT_EQ(replica_nodes.size(), fresh_nodes.size()) << text;
    for (size_t i = 0; i < replica_nodes.size(); ++i) {
        const ExprTree& replica_node = *replica_nodes[i];
        const ExprTree& fresh_node = *fresh_nodes[i];
        EXPECT_EQ(typeid(replica_node), typeid(fresh_node)) << text << " node " << i;
        EXPECT_EQ(replica_nodes[i]->ScopeRecord(), fresh_nodes[i]->ScopeRecord()) << text << " node " << i;
    }
}

// The value of the tree as the record's attribute `e`, the record owning it.
std::string EvaluatedInRecord(ExprTree* tree) {
    LodaxParser parser;
    std::unique_ptr<Lodax> record(parser.ParseRecordText(kRecordText, true));
    if (!record || !record->InsertExpr("e", tree)) return "INSERT";
    Value value;
    if (!record->EvalAttribute("e", value)) return "FAILED";
    const std::string typed = Typed(value);
    // Replaced, then removed: the record frees the tree either way.
    std::unique_ptr<ExprTree> again(ParseText("e + 1", false));
    record->InsertExpr("f", again.release());
    return record->Delete("e") ? typed : "DELETE";
}

TEST(TreeReplica, EveryKindOfNodeIsMadeAsReadingTheTextAgain) {
    std::vector<std::string> texts(std::begin(kReplicableTexts), std::end(kReplicableTexts));
    texts.push_back("\"" + std::string(300, 'q') + "\"");
    for (const std::string& text : texts) {
        std::unique_ptr<ExprTree> kept(ParseText(text, false));
        ASSERT_TRUE(kept) << text;
        ASSERT_TRUE(Replicable(kept.get())) << text;
        const std::string kept_print = PrintTree(kept.get(), false);
        std::unique_ptr<ExprTree> replica(Replicate(kept.get()));
        std::unique_ptr<ExprTree> fresh(ParseText(text, false));
        ASSERT_TRUE(replica && fresh) << text;

        EXPECT_EQ(lodax_test::Shape(replica.get()), lodax_test::Shape(fresh.get())) << text;
        EXPECT_EQ(PrintTree(replica.get(), false), PrintTree(fresh.get(), false)) << text;
        EXPECT_EQ(PrintTree(replica.get(), true), PrintTree(fresh.get(), true)) << text;
        EXPECT_TRUE(replica->StructurallyEqual(fresh.get())) << text;
        EXPECT_TRUE(fresh->StructurallyEqual(replica.get())) << text;
        ExpectSameNodes(replica.get(), fresh.get(), text);
        EXPECT_EQ(EvaluatedInRecord(replica.release()), EvaluatedInRecord(fresh.release())) << text;
        EXPECT_EQ(PrintTree(kept.get(), false), kept_print) << text;
    }
}

// A text the parser cannot be given, one holding a NUL, is replicated
// whole, in a list as in a literal of its own.
TEST(TreeReplica, ATextWithANulKeepsEveryByte) {
    const std::string text("a\0b", 3);
    Value value;
    value.SetText(text);
    std::unique_ptr<ExprTree> kept(ExprList::Create({Literal::CreateFromValue(value, 0)}));
    ASSERT_TRUE(kept && Replicable(kept.get()));
    std::unique_ptr<ExprTree> replica(Replicate(kept.get()));
    ASSERT_TRUE(replica);
    EXPECT_TRUE(replica->StructurallyEqual(kept.get()));
    EXPECT_EQ(PrintTree(replica.get(), false), PrintTree(kept.get(), false));
    const ExprTree* element = static_cast<const ExprList*>(replica.get())->ElementTrees().at(0);
    std::string got;
    ASSERT_TRUE(static_cast<const Literal*>(element)->GetValue().IsStringValue(got));
    EXPECT_EQ(got, text);
}

// A call finds its function as it stands when the replica is made: one
// registered after the tree was kept answers the replica.
bool AnswerSeven(const char*, const ArgumentList&, EvalContext&, Value& result) {
    result.SetInt(7);
    return true;
}

TEST(TreeReplica, ACallFindsAFunctionRegisteredSinceTheTreeWasKept) {
    std::unique_ptr<ExprTree> kept(ParseText("replicaSevenLater(1)", false));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->IsUndefinedFunctionCall());
    FunctionCall::RegisterFunction("replicaSevenLater", AnswerSeven);
    std::unique_ptr<ExprTree> replica(Replicate(kept.get()));
    ASSERT_TRUE(replica);
    EXPECT_FALSE(replica->IsUndefinedFunctionCall());
    EXPECT_EQ(EvaluatedInRecord(replica.release()), "I:7");
}

}  // namespace
}  // namespace lodax
