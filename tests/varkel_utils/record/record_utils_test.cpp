// Tests of the record utilities: evaluation in a pair of records, the
// constraint cache and the truth rule, matching one and many records,
// record comparison, literal tests, reference walks and renames, and the
// parentheses that joined expressions get (checked as printed text).
#include "varkel_utils/record/record_utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lodax/library_state.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// A failed parse is reported but does not stop the test. The tree pointer is then null, so the
// caller gets an empty unique_ptr.
std::unique_ptr<lodax::ExprTree> parse(const char* text) {
    lodax::ExprTree* tree = nullptr;
    EXPECT_EQ(ParseLodaxExpr(text, tree), 0) << text;
    return std::unique_ptr<lodax::ExprTree>(tree);
}

std::string print(const lodax::ExprTree* tree) {
    std::string out;
    lodax::LodaxUnParser writer;
    writer.Print(out, tree);
    return out;
}

// Gtest builds a new fixture for each test, so changes to record_ don't carry over. The parsed
// constraint text does, because it is kept for the whole process.
class ConstraintTest : public LoggedTest {
protected:
    void SetUp() override {
        // Gtest calls the most derived SetUp, so the base version runs only if it is called here.
        LoggedTest::SetUp();
        record_.InsertAttrText("X = 3");
        record_.InsertAttrText("Name = \"job\"");
    }
    compat_lodax::Lodax record_;
};

// Numbers count as true unless they are close to zero: 0.000001 is false and 0.00001 is true, so
// the limit lies between them, and the sign plays no part. X - 3 is 0 and so false. Text,
// undefined, error, records and lists are all false. The last row also shows that == compares text
// without regard to case.
TEST_F(ConstraintTest, TruthOfResults) {
    const struct {
        const char* constraint;
        bool result;
    } cases[] = {
        {"true", true},       {"false", false},     {"X > 2", true},           {"X", true},
        {"X - 3", false},     {"0.000001", false},  {"0.00001", true},         {"-0.5", true},
        {"\"yes\"", false},   {"undefined", false}, {"error", false},          {"Missing > 1", false},
        {"[ a = 1 ]", false}, {"{ 1 }", false},     {"Name == \"JOB\"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(eval_constraint_text(&record_, c.constraint), c.result) << c.constraint;
    EXPECT_TRUE(logged("constraint (\"yes\") does not evaluate to bool")) << log_text();
}

TEST_F(ConstraintTest, RepeatedTextIsParsedOnceAndBadTextRecovers) {
    // The process keeps the last text parsed: an earlier test (or an earlier
    // run of this one) may have left the text below there.
    EXPECT_TRUE(eval_constraint_text(&record_, "true"));
    // The counter covers the whole process, so only differences from this point mean anything. The
    // call above has just replaced the kept text with "true", which makes the next constraint a
    // sure miss.
    const uint64_t before = constraint_parse_count();
    EXPECT_TRUE(eval_constraint_text(&record_, "X * 2 == 6"));
    EXPECT_TRUE(eval_constraint_text(&record_, "X * 2 == 6"));
    compat_lodax::Lodax other;
    other.InsertAttrText("X = 4");
    // The kept tree must be evaluated against the record of this call and hold no tie to the
    // earlier one: 4 * 2 is 8, not 6. Three calls have so far cost one parse.
    EXPECT_FALSE(eval_constraint_text(&other, "X * 2 == 6"));  // same tree, another record
    EXPECT_EQ(constraint_parse_count() - before, 1u);

    EXPECT_FALSE(eval_constraint_text(&record_, "X * (2"));
    EXPECT_TRUE(logged("can't parse constraint: X * (2")) << log_text();
    EXPECT_FALSE(eval_constraint_text(&record_, "X * (2"));  // not cached: parsed again
    EXPECT_EQ(constraint_parse_count() - before, 3u);
    // The good text has to be parsed again, because the failed attempts in between did not leave
    // it in the cache. The count goes 1, then 2 and 3 for the two bad calls, then 4.
    EXPECT_TRUE(eval_constraint_text(&record_, "X * 2 == 6"));
    EXPECT_EQ(constraint_parse_count() - before, 4u);
    EXPECT_FALSE(eval_constraint_text(nullptr, "true"));
    EXPECT_FALSE(eval_constraint_text(&record_, nullptr));
}

TEST(RecordEvaluation, ExpressionInAPairOfRecords) {
    compat_lodax::Lodax job, machine;
    job.InsertAttrText("X = 2");
    machine.InsertAttrText("Y = 5");
    auto expr = parse("JOB.X * 10 + MACHINE.Y + TARGET.Y");
    lodax::Value value;
    // JOB and MACHINE are names given by the caller for the left and right record, while TARGET
    // reaches the right one as well. The sum is 2 * 10 + 5 + 5 = 30.
    ASSERT_TRUE(evaluate_expr_in_records(expr.get(), &job, &machine, value, "JOB", "MACHINE"));
    long long number = 0;
    EXPECT_TRUE(value.IsIntegerValue(number));
    EXPECT_EQ(number, 30);
    EXPECT_EQ(expr->ScopeRecord(), nullptr);  // put back
    // Without the target, the names of the pair are not bound.
    ASSERT_TRUE(evaluate_expr_in_records(expr.get(), &job, nullptr, value));
    // The call above still returned true, so its result says that evaluation took place, not that
    // the value is usable. Callers have to check the type of the value too.
    EXPECT_FALSE(value.IsIntegerValue(number));
    EXPECT_FALSE(evaluate_expr_in_records(nullptr, &job, nullptr, value));

    auto truth = parse("X == 2");
    EXPECT_TRUE(eval_expr_bool(&job, truth.get()));
    // This record has no X, so the comparison is undefined, which counts as false.
    EXPECT_FALSE(eval_expr_bool(&machine, truth.get()));
}

TEST(RecordMatching, OneWayTwoWayAndTypes) {
    compat_lodax::Lodax job, machine;
    job.SetOwnKind("Job");
    job.SetTargetKind("Machine");
    job.InsertAttrText("Requirements = TARGET.Memory >= 100");
    job.InsertAttrText("Size = 50");
    machine.SetOwnKind("Machine");
    machine.InsertAttrText("Memory = 200");
    machine.InsertAttrText("Requirements = TARGET.Size < 10");

    // The one-way check asks only the first record's Requirements. It passes although the
    // machine's own demand, 50 < 10, fails.
    EXPECT_TRUE(target_satisfies_requirements(&job, &machine));
    EXPECT_FALSE(records_match_both_ways(&job, &machine));  // the machine refuses
    // Inserting a name that exists replaces its expression, so now 50 < 100 holds and both sides
    // agree.
    machine.InsertAttrText("Requirements = TARGET.Size < 100");
    EXPECT_TRUE(records_match_both_ways(&job, &machine));

    machine.SetOwnKind("Storage");
    // Memory is still 200, so the refusal comes from the kinds alone: the job wants "Machine" and
    // this is "Storage". The target kind "any", in whatever case, lifts that check, and
    // Requirements decides again.
    EXPECT_FALSE(target_satisfies_requirements(&job, &machine));
    job.SetTargetKind("any");
    EXPECT_TRUE(target_satisfies_requirements(&job, &machine));
    machine.InsertAttrText("Memory = 10");
    EXPECT_FALSE(target_satisfies_requirements(&job, &machine));
}

// Memory passes for machines 0, 2 and 3 (150, 300 and 100), and the limit of 100 is itself
// accepted. Machine 2 refuses everything, so it drops out of the two-way result.
TEST(RecordMatching, CandidatesInOrderWhateverTheSlotCount) {
    compat_lodax::Lodax job;
    job.InsertAttrText("Requirements = TARGET.Memory >= 100");
    job.InsertAttrText("Size = 50");
    // The vector gets its full size at once because candidates stores the addresses of its
    // elements; growing it later could move them.
    std::vector<compat_lodax::Lodax> machines(5);
    const int memory[] = {150, 50, 300, 100, 99};
    std::vector<lodax::Lodax*> candidates;
    for (int i = 0; i < 5; ++i) {
        machines[i].InsertAttrText("Memory = " + std::to_string(memory[i]));
        machines[i].InsertAttrText(i == 2 ? "Requirements = false" : "Requirements = true");
        candidates.push_back(&machines[i]);
    }
    // The slot counts cover one, fewer than the five candidates, exactly five, more than five, and
    // zero. The matches must come out in candidate order each time, so a caller may rely on it.
    for (int slots : {1, 2, 3, 5, 8, 0}) {
        std::vector<lodax::Lodax*> one_way, two_way;
        EXPECT_TRUE(match_against_candidates(&job, candidates, one_way, slots, true)) << slots;
        EXPECT_EQ(one_way, (std::vector<lodax::Lodax*>{&machines[0], &machines[2], &machines[3]})) << slots;
        EXPECT_TRUE(match_against_candidates(&job, candidates, two_way, slots, false)) << slots;
        EXPECT_EQ(two_way, (std::vector<lodax::Lodax*>{&machines[0], &machines[3]})) << slots;
    }
    std::vector<lodax::Lodax*> none;
    // No candidates and no match both return false, and the result list stays empty.
    EXPECT_FALSE(match_against_candidates(&job, {}, none, 2, true));
    EXPECT_FALSE(match_against_candidates(&job, {&machines[1]}, none, 2, true));
    EXPECT_TRUE(none.empty());
    // The candidates and the record come back unbound.
    for (auto& m : machines) EXPECT_EQ(m.ScopeRecord(), nullptr);
    EXPECT_EQ(job.ScopeRecord(), nullptr);
}

TEST(RecordMatching, UnqualifiedNamesReachTheCandidateUnlessStrict) {
    compat_lodax::Lodax job, machine;
    job.InsertAttrText("Requirements = Memory >= 100");
    machine.InsertAttrText("Memory = 200");
    machine.InsertAttrText("Requirements = true");
    std::vector<lodax::Lodax*> matches;
    // The job has no Memory of its own, so the bare name is looked up in the candidate, where 200
    // passes.
    EXPECT_TRUE(match_against_candidates(&job, {&machine}, matches, 1, true));

    // Both settings outlive this test, so they must be put back or later tests would evaluate
    // under other rules.
    const bool old = lodax::OldRecordSemantics();
    set_strict_lodax_evaluation(true);
    lodax::SetOldRecordSemantics(false);
    matches.clear();
    // The result is held in a variable so that the settings are restored before it is checked.
    const bool strict_match = match_against_candidates(&job, {&machine}, matches, 1, true);
    set_strict_lodax_evaluation(false);
    lodax::SetOldRecordSemantics(old);
    EXPECT_FALSE(strict_match);
    // The candidate's alternate scope must be cleared after matching too, not just its normal
    // scope.
    EXPECT_EQ(machine.AlternateScope(), nullptr);
}

TEST(RecordComparison, SecondRecordsAttributesDecide) {
    compat_lodax::Lodax ab, a, a_other;
    ab.InsertAttrText("A = 1 + x");
    ab.InsertAttrText("B = 2");
    a.InsertAttrText("a = 1 + x");
    a_other.InsertAttrText("A = 1 + y");
    // The walk goes over the second record's attributes and looks each one up in the first. The
    // extra B in ab is therefore not noticed here, but with the arguments swapped it has no
    // partner and the answer is false.
    EXPECT_TRUE(LodaxesAreSame(&ab, &a));
    EXPECT_FALSE(LodaxesAreSame(&a, &ab));
    EXPECT_FALSE(LodaxesAreSame(&ab, &a_other, nullptr, true));
    lodax::AttrNameSet ignore{"a"};
    // With A ignored, nothing is left to compare, and that counts as the same.
    EXPECT_TRUE(LodaxesAreSame(&ab, &a_other, &ignore));
    compat_lodax::Lodax parent, child;
    parent.InsertAttrText("B = 2");
    child.ChainToParent(&parent);
    // The child holds nothing itself, so its parent's B is what gets compared. The C added to the
    // parent afterwards is seen through the chain and has no partner in ab.
    EXPECT_TRUE(LodaxesAreSame(&ab, &child));
    parent.InsertAttrText("C = 3");
    EXPECT_FALSE(LodaxesAreSame(&ab, &child));
}

// Reals are cut toward zero as integers: 0.5 becomes 0 and -2.7 becomes -2. The truth value in
// these rows agrees with that integer, so 0.5 is false here, although a constraint of -0.5 counts
// as true. Parentheses around a literal are looked through.
TEST(ExprLiterals, Tests) {
    const struct {
        const char* text;
        bool literal;
        bool as_int_ok;
        long long as_int;
        bool as_bool;
        bool is_string;
    } cases[] = {
        {"5", true, true, 5, true, false},    {"((5))", true, true, 5, true, false},
        {"-5", true, true, -5, true, false},  // the parser folds the sign into the literal
        {"0.5", true, true, 0, false, false}, {"-2.7", true, true, -2, true, false},
        {"true", true, true, 1, true, false}, {"\"txt\"", true, false, 0, false, true},
        {"x", false, false, 0, false, false}, {"1 + 2", false, false, 0, false, false},
    };
    for (const auto& c : cases) {
        auto expr = parse(c.text);
        lodax::Value value;
        EXPECT_EQ(ExprIsLiteral(expr.get(), value), c.literal) << c.text;
        long long number = -1;
        EXPECT_EQ(ExprLiteralAsInt(expr.get(), number), c.as_int_ok) << c.text;
        if (c.as_int_ok) {
            EXPECT_EQ(number, c.as_int) << c.text;
        }
        // Starting from the opposite of the expected value shows that the call really writes its
        // result.
        bool truth = !c.as_bool;
        if (c.as_int_ok) {
            EXPECT_TRUE(ExprLiteralAsBool(expr.get(), truth));
            EXPECT_EQ(truth, c.as_bool) << c.text;
        }
        std::string text;
        const char* own = nullptr;
        EXPECT_EQ(ExprLiteralAsString(expr.get(), text), c.is_string) << c.text;
        // This form gives a pointer where the call above fills a string. Nothing here frees it,
        // and it is read while the tree still exists.
        EXPECT_EQ(ExprIsLiteralString(expr.get(), own), c.is_string) << c.text;
        if (c.is_string) {
            EXPECT_EQ(text, "txt");
            EXPECT_STREQ(own, "txt");
        }
    }
    auto real = parse("2.5");
    double r = 0;
    EXPECT_TRUE(ExprLiteralAsReal(real.get(), r));
    // 2.5 has an exact binary form, so plain equality is fine.
    EXPECT_EQ(r, 2.5);
    lodax::Value value;
    EXPECT_FALSE(ExprIsLiteral(nullptr, value));
    // A literal under an operator other than parentheses is no literal.
    std::unique_ptr<lodax::ExprTree> negated(
        lodax::Operation::Create(lodax::Operation::UnaryMinus, parse("(5)").release()));
    // The minus node is built by hand because the parser folds the sign of a plain number into the
    // literal, as the "-5" row shows.
    EXPECT_FALSE(ExprIsLiteral(negated.get(), value));
    long long number = 0;
    EXPECT_FALSE(ExprLiteralAsInt(negated.get(), number));
}

TEST(ExprReferences, UnscopedParseAndLines) {
    std::string name;
    bool absolute = true;
    EXPECT_TRUE(expr_is_unscoped_attr_ref(parse("Memory").get(), name, &absolute));
    EXPECT_EQ(name, "Memory");
    // The flag began as true, so the call must write it for relative names as well.
    EXPECT_FALSE(absolute);
    EXPECT_TRUE(expr_is_unscoped_attr_ref(parse(".Root").get(), name, &absolute));
    EXPECT_TRUE(absolute);
    EXPECT_FALSE(expr_is_unscoped_attr_ref(parse("TARGET.Memory").get(), name));
    EXPECT_FALSE(expr_is_unscoped_attr_ref(parse("1").get(), name));

    // The bogus address shows that a failed parse overwrites the pointer with null, so a caller
    // may delete it without checking the result first.
    lodax::ExprTree* tree = reinterpret_cast<lodax::ExprTree*>(0x1);
    int position = 7;
    EXPECT_EQ(ParseLodaxExpr("1 +", tree, &position), 1);
    EXPECT_EQ(tree, nullptr);
    // On failure the position is set to 0; it does not tell where the error was.
    EXPECT_EQ(position, 0);

    const struct {
        const char* line;
        bool ok;
        const char* name;
    } lines[] = {{"  Name  = 1 + 2", true, "Name"},
                 {"X=Y", true, "X"},
                 {"no equals", false, ""},
                 {" = 3", false, ""},
                 {"Bad = (", false, ""},
                 {"A = \"s\"", true, "A"}};
    for (const auto& l : lines) {
        std::string got;
        lodax::ExprTree* expr = nullptr;
        EXPECT_EQ(parse_attr_line(l.line, got, expr, &position), l.ok) << l.line;
        if (l.ok) {
            EXPECT_EQ(got, l.name);
        }
        if (!l.ok) {
            EXPECT_EQ(position, 0);
        }
        // On success the tree belongs to the caller. In the failing rows, deleting a null pointer
        // does nothing.
        delete expr;
    }
}

TEST(ExprReferences, WalksCollectNamesAndScopes) {
    auto expr = parse("A + TARGET.B + MY.C * f(D, { E, [ F = G ] }) + (H.I).J + .K");
    lodax::AttrNameSet names, scopes;
    int count = collect_attr_and_scope_names(expr.get(), names, scopes);
    EXPECT_EQ(names, (lodax::AttrNameSet{"A", "B", "C", "D", "E", "G", "I", "K"}));
    EXPECT_EQ(scopes, (lodax::AttrNameSet{"H", "MY", "TARGET"}));
    EXPECT_EQ(count, 8);

    lodax::AttrNameSet target_names;
    // The scope is matched without regard to case, so "target" finds TARGET.B; names under other
    // scopes or under none are passed over.
    EXPECT_EQ(collect_scoped_attr_names(expr.get(), target_names, "target"), 1);
    EXPECT_EQ(target_names, (lodax::AttrNameSet{"B"}));

    lodax::AttrNameSet from_text, text_scopes;
    EXPECT_TRUE(collect_expr_text_references("OTHER.X > Y", &from_text, text_scopes));
    EXPECT_EQ(from_text, (lodax::AttrNameSet{"X", "Y"}));
    EXPECT_EQ(text_scopes, (lodax::AttrNameSet{"OTHER"}));
    EXPECT_FALSE(collect_expr_text_references("", &from_text, text_scopes));
    EXPECT_FALSE(collect_expr_text_references("X >", &from_text, text_scopes));
    // The set for names may be null when only the scopes are wanted.
    EXPECT_TRUE(collect_expr_text_references("Z", nullptr, text_scopes));
}

TEST(ExprReferences, Rename) {
    const struct {
        const char* text;
        const char* printed;
        int count;
    } cases[] = {
        {"TARGET.X", "X", 1},
        {"Old + 1", "New + 1", 1},
        {"OLD.Y", "New.Y", 1},
        {"Keep.Old", "Keep.Old", 0},
        {"f(Old, TARGET.Z, { Old })", "f(New,Z,{ New })", 3},
        {"Other", "Other", 0},
    };
    AttrRenameMap renames{{"target", ""}, {"old", "New"}, {"Empty", ""}};
    for (const auto& c : cases) {
        auto expr = parse(c.text);
        // Renaming edits the tree in place, so each row parses its own.
        EXPECT_EQ(rename_attr_refs(expr.get(), renames), c.count) << c.text;
        EXPECT_EQ(print(expr.get()), c.printed) << c.text;
    }
}

TEST(ExprReferences, RenameLeavesSharedCachedTreesAlone) {
    const bool was = lodax::Lodax::IsExpressionCachingOn();
    lodax::Lodax::SetExpressionCaching(true);
    compat_lodax::Lodax one, two;
    const bool inserted = one.InsertAttrText("Shared = Old + 1") && two.InsertAttrText("Shared = Old + 1");
    // The setting goes back before the assertion, which would otherwise leave the test early with
    // caching still on.
    lodax::Lodax::SetExpressionCaching(was);
    ASSERT_TRUE(inserted);
    ASSERT_EQ(one.Lookup("Shared")->NodeKind(), lodax::ExprTree::EXPR_ENVELOPE);
    // Equal addresses show that the two records really share one tree, so renaming through one
    // would change the other as well. That is why the rename below reports 0.
    EXPECT_EQ(skip_expr_envelope(one.Lookup("Shared")), skip_expr_envelope(two.Lookup("Shared")));
    EXPECT_EQ(rename_attr_refs(one.Lookup("Shared"), AttrRenameMap{{"Old", "New"}}), 0);
    EXPECT_EQ(print(skip_expr_envelope(two.Lookup("Shared"))), "Old + 1");
    // A copy of the tree is the caller's own and can be renamed.
    std::unique_ptr<lodax::ExprTree> own(skip_expr_envelope(one.Lookup("Shared"))->Copy());
    EXPECT_EQ(rename_attr_refs(own.get(), AttrRenameMap{{"Old", "New"}}), 1);
    EXPECT_EQ(print(own.get()), "New + 1");
}

// An operand gets parentheses if it binds more loosely than the operator, and on the right side
// also if it binds equally. Operators group from the left, so a - (b - c) needs them: 10 - (4 - 3)
// is 9, but 10 - 4 - 3 is 3. The same rule gives a && (b && c), which keeps the shape of the tree.
// Parentheses already present are not doubled.
TEST(ExprBuilding, ParenthesesWhereNeeded) {
    using Op = lodax::Operation;
    const struct {
        Op::OpKind op;
        const char* left;
        const char* right;
        const char* printed;
    } cases[] = {
        {Op::Add, "a", "b * c", "a + b * c"},           {Op::Multiply, "a + b", "c", "(a + b) * c"},
        {Op::Multiply, "(a + b)", "c", "(a + b) * c"},  {Op::Subtract, "a - b", "c", "a - b - c"},
        {Op::Subtract, "a", "b - c", "a - (b - c)"},    {Op::Subtract, "a", "b + c", "a - (b + c)"},
        {Op::Divide, "a", "b * c", "a / (b * c)"},      {Op::LogicalAnd, "a || b", "c", "(a || b) && c"},
        {Op::LogicalOr, "a && b", "c", "a && b || c"},  {Op::LogicalAnd, "a", "b && c", "a && (b && c)"},
        {Op::Add, "a ? b : c", "d", "(a ? b : c) + d"}, {Op::LessThan, "a + 1", "b", "a + 1 < b"},
        {Op::Equal, "a", "b < c", "a == b < c"},        {Op::LessThan, "a", "b == c", "a < (b == c)"},
        {Op::Add, "f(a + b)", "-c", "f(a + b) +  -c"},  // the writer spaces unary operators
    };
    for (const auto& c : cases) {
        auto left = parse(c.left);
        auto right = parse(c.right);
        // The operands stay owned by left and right while joined owns its result, so the join must
        // not take over the pointers it is given; otherwise they would be deleted twice.
        std::unique_ptr<lodax::ExprTree> joined(join_exprs_with_op(c.op, left.get(), right.get()));
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(print(joined.get()), c.printed) << c.left << " op " << c.right;
        // The text reads back as the same tree.
        auto again = parse(print(joined.get()).c_str());
        EXPECT_EQ(print(again.get()), c.printed);
    }
    auto operand = parse("a && b");
    // A unary operator takes a null second operand. The operand gets parentheses because ! binds
    // more tightly than &&.
    std::unique_ptr<lodax::ExprTree> negated(join_exprs_with_op(Op::LogicalNot, operand.get(), nullptr));
    EXPECT_EQ(print(negated.get()), " !(a && b)");

    auto nested = parse("((x))");
    EXPECT_EQ(print(skip_expr_parens(nested.get())), "x");
    // Here, unlike in the join, the function takes over the tree, so it is released first and same
    // becomes its only owner. A bare name needs no wrapping and comes back as the same node.
    lodax::ExprTree* bare = parse("y").release();
    std::unique_ptr<lodax::ExprTree> same(wrap_for_operator(bare, Op::Multiply));
    EXPECT_EQ(same.get(), bare);
}

}  // namespace
