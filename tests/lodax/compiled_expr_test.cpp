// The compiled form of plain operator trees against the tree walk: every
// kind of step over records where the two could differ (case of names,
// missing attributes, UNDEFINED and ERROR operands, short-circuits,
// promotion, nested and scoped references, references to expressions and
// functions), random plain trees, the step and nesting bounds, the debug
// trace, records changed after and during evaluation, and several threads
// evaluating one tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/compiled_expr.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "old_semantics.h"
#include "parse_text.h"
#include "value_text.h"

namespace lodax {
namespace {

// Every double told apart.
std::string Describe(const Value& v) { return lodax_test::DescribeValue(v, 17); }

// Turns compiling off for its lifetime.
class WalkOnly {
public:
    WalkOnly() { SetExpressionCompiling(false); }
    ~WalkOnly() { SetExpressionCompiling(true); }
};

const char* const kJob =
    "[ i = 7; j = -3; big = 9223372036854775807; r = 2.5; z = 0.0; s = \"Abc\"; t = \"abd\";"
    "  b = true; f = false; u = undefined; e = error; k = 2K; x = 1;"
    "  expr = i * 2 + j; fexpr = strcat(\"a\", \"b\"); cycle = cycle + 1;"
    "  nested = [ x = 5; s = \"in\" ]; lst = { [ x = 1 ], [ x = 2 ] };"
    "  requirements = TARGET.i > i && MY.s == TARGET.s;"
    "  long1 = \"Pool.Example.Org/Long Text\"; long2 = \"POOL.EXAMPLE.ORG/LONG TEXT\";"
    "  long3 = \"pool.example.org/long texts\"; empty = \"\";"
    "  n1 = (s); n2 = i * 2; n3 = i > 3; n4 = (u); n5 = (e); n6 = missing + 1;"
    "  n7 = (n3 && n1 == \"abc\"); n8 = (n7 || f) && TARGET.requirements ]";
const char* const kMachine =
    "[ i = 10; s = \"ABC\"; r = 1.5; u2 = undefined; expr = i + 1; Flag = true;"
    "  requirements = TARGET.i < MY.i ]";

struct Case {
    const char* text;
    const char* expected;  // the walk's value
    bool compiled;         // whether the tree has a compiled form
};

// A job and a machine attached to a match record, as a question sees them;
// each expression is evaluated as the job's attribute "probe".
class CompiledExprTest : public ::testing::Test {
protected:
    void SetUp() override {
        LodaxParser parser;
        job_.reset(parser.ParseRecordText(kJob));
        machine_.reset(parser.ParseRecordText(kMachine));
        ASSERT_TRUE(job_ && machine_);
        match_.SetLeftRecord(job_.get());
        match_.SetRightRecord(machine_.get());
    }
    void TearDown() override {
        match_.DetachLeftRecord();
        match_.DetachRightRecord();
    }

    struct Outcome {
        std::string value;
        bool ok;
    };
    Outcome Evaluate() {
        Value v;
        bool ok = job_->EvalAttribute("probe", v);
        return Outcome{Describe(v), ok};
    }
    bool Compiled() {
        const ExprTree* tree = job_->Lookup("probe");
        return tree && tree->NodeKind() == ExprTree::OP_NODE && static_cast<const Operation*>(tree)->HasCompiledForm();
    }
    // The text as "probe", evaluated by the walk, then compiled (the first
    // evaluation compiles, the second runs the form made); all three agree.
    Outcome ExpectSameBothWays(const std::string& text, bool* compiled = nullptr) {
        EXPECT_TRUE(job_->InsertExprText("probe", text)) << text;
        Outcome walked;
        {
            WalkOnly walk;
            walked = Evaluate();
        }
        EXPECT_FALSE(Compiled()) << text;
        Outcome first = Evaluate();
        Outcome again = Evaluate();
        EXPECT_EQ(first.value, walked.value) << text;
        EXPECT_EQ(first.ok, walked.ok) << text;
        EXPECT_EQ(again.value, walked.value) << text;
        EXPECT_EQ(again.ok, walked.ok) << text;
        if (compiled) *compiled = Compiled();
        return walked;
    }
    // The job's `stem`0 is a sum 4800 levels high over `innermost`, built
    // leaning right as a program may build it (a chain leaning left takes one
    // level); `stem`1 ... `stem`200 each lead one link further (two levels).
    void InsertChainToADeepSum(const std::string& stem, const std::string& innermost) {
        ExprTree* deep = lodax_test::ParseExpr(innermost).release();
        for (int n = 0; n < 4800; ++n) {
            Value one;
            one.SetInt(1);
            deep = MakeOperationWithLiteralLeft(Operation::Add, one, deep);
            ASSERT_TRUE(deep);
        }
        ASSERT_TRUE(job_->InsertExpr(stem + "0", deep));
        for (int n = 1; n <= 200; ++n) {
            ASSERT_TRUE(job_->InsertExprText(stem + std::to_string(n), "(" + stem + std::to_string(n - 1) + ")"));
        }
    }
    // Each case both ways, with the walk's value and whether it compiled.
    template <size_t N>
    void ExpectCases(const Case (&cases)[N]) {
        for (const Case& c : cases) {
            bool compiled = false;
            Outcome walked = ExpectSameBothWays(c.text, &compiled);
            EXPECT_EQ(walked.value, c.expected) << c.text;
            EXPECT_EQ(compiled, c.compiled) << c.text;
        }
    }

    std::unique_ptr<Lodax> job_;
    std::unique_ptr<Lodax> machine_;
    MatchLodax match_;
};

TEST_F(CompiledExprTest, EveryKindOfStepAgreesWithTheWalk) {
    const Case cases[] = {
        // Arithmetic, wrapping, failed divisions, promotion, factors.
        {"i + j", "int 4", true},
        {"big + 1", "int -9223372036854775808", true},
        {"big * 2", "int -2", true},
        {"i - big", "int -9223372036854775800", true},
        {"i / 0", "ERROR", true},
        {"i % 0", "ERROR", true},
        {"i / -1", "int -7", true},
        {"-7 % 3", "int -1", true},
        {"r * 2", "real 5", true},
        {"i + r", "real 9.5", true},
        {"r / 0", "ERROR", true},
        {"z / z", "real nan", true},
        {"k + 1", "real 2049", true},
        {"k * r", "real 5120", true},
        {"i * 2K", "real 14336", true},
        {"r - 1K", "real -1021.5", true},
        {"i * 15 * 60", "int 6300", true},
        // Unary operators and grouping.
        {"-i", "int -7", true},
        {"-(-(i))", "int 7", true},
        {"+s", "ERROR", true},
        {"!b", "false", true},
        {"!i", "ERROR", true},
        {"~i", "int -8", true},
        {"(((i)))", "int 7", true},
        // Bitwise operators and shifts.
        {"i & 3 | 8 ^ 1", "int 11", true},
        {"i << 2 >> 1 >>> 1", "int 7", true},
        {"j >>> 60", "int 15", true},
        // Comparisons: promotion, NaN, texts ignoring case, is/isnt exact.
        {"i < r", "false", true},
        {"i == 7.0", "true", true},
        {"i is 7.0", "false", true},
        {"i isnt 7", "false", true},
        {"(z / z) == (z / z)", "false", true},
        {"(z / z) != (z / z)", "true", true},
        {"s == \"abc\"", "true", true},
        {"s is \"abc\"", "false", true},
        {"s < t", "true", true},
        {"s >= TARGET.s", "true", true},
        {"s == i", "ERROR", true},
        {"b == 1", "true", true},
        // Connectives: short-circuits and exceptional operands.
        {"b && f", "false", true},
        {"b || e", "true", true},
        {"f && e", "false", true},
        {"e && f", "ERROR", true},
        {"u && f", "false", true},
        {"f && u", "false", true},
        {"u || b", "true", true},
        {"u && b", "UNDEFINED", true},
        {"i && b", "ERROR", true},
        {"s || b", "ERROR", true},
        {"b && \"x\"", "ERROR", true},
        {"f || 0", "ERROR", true},
        {"u || false", "UNDEFINED", true},
        {"b && true", "true", true},
        {"b is true", "true", true},
        {"u is undefined", "true", true},
        {"e is error", "true", true},
        {"u == 1", "UNDEFINED", true},
        {"e == u", "ERROR", true},
        {"u + e", "ERROR", true},
        // References: case, missing names, expressions, functions, cycles.
        {"I + J", "int 4", true},
        {"missing + 1", "UNDEFINED", true},
        {"MISSING is undefined", "true", true},
        {"expr + 1", "int 12", true},
        {"TARGET.expr * 2", "int 22", true},
        {"fexpr == \"ab\"", "true", true},
        {"cycle + 1", "ERROR", true},
        {"target.I + my.i", "int 17", true},
        {"TARGET.i + MY.i", "int 17", true},
        {".i + 1", "UNDEFINED", true},
        {"nested.x + 1", "int 6", true},
        {"nested.s == \"IN\"", "true", true},
        {"lst.x == 1", "ERROR", true},
        // A reference whose scope is no name takes the general path as a step.
        {"[a = 1].a + i", "int 8", true},
        {"TARGET.missing || b", "true", true},
        {"TARGET.u2 && f", "false", true},
        {"TARGET.Flag && MY.b", "true", true},
        {"MY.nested.x * 2", "int 10", true},
        {"RIGHT.i - LEFT.i", "int 3", true},
        {"TARGET.requirements && requirements", "true", true},
        {"i > 3 && s == \"abc\" && (r < 3 || u)", "true", true},
        // Trees with a node of another kind are left to the walk.
        {"b ? 1 : 2", "int 1", false},
        {"{1, 2}[1] + i", "int 9", false},
        {"strcat(s, t) == \"Abcabd\"", "true", false},
        // More registers than a form holds.
        {"i + (i + (i + (i + (i + (i + (i + (i + (i + 1))))))))", "int 64", false},
    };
    ExpectCases(cases);
}

TEST_F(CompiledExprTest, RandomPlainTreesAgreeWithTheWalk) {
    const char* const leaves[] = {"0",           "1",         "-2",        "9223372036854775807",
                                  "2.5",         "0.0",       "1e308",     "3K",
                                  "\"a\"",       "\"A\"",     "\"b\"",     "true",
                                  "false",       "undefined", "error",     "i",
                                  "j",           "big",       "r",         "z",
                                  "s",           "t",         "b",         "f",
                                  "u",           "e",         "k",         "expr",
                                  "fexpr",       "missing",   "TARGET.i",  "TARGET.s",
                                  "TARGET.Flag", "MY.r",      "TARGET.u2", "nested.x",
                                  "lst.x",       "cycle",     "S",         "target.expr"};
    const char* const binary[] = {"+",  "-",    "*",  "/",  "%", "<", "<=", "==", "!=", ">=", ">",
                                  "is", "isnt", "&&", "||", "&", "|", "^",  "<<", ">>", ">>>"};
    const char* const unary[] = {"-", "+", "!", "~"};
    std::mt19937 random(20261215);
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    std::function<std::string(int)> make = [&](int depth) -> std::string {
        const size_t roll = pick(10);
        if (depth == 0 || roll < 3) return leaves[pick(sizeof leaves / sizeof *leaves)];
        if (roll == 3) return std::string(unary[pick(4)]) + "(" + make(depth - 1) + ")";
        if (roll == 4) return "(" + make(depth - 1) + ")";
        if (roll == 5 && pick(4) == 0) {
            return "(" + make(depth - 1) + " ? " + make(depth - 1) + " : " + make(depth - 1) + ")";
        }
        return "(" + make(depth - 1) + " " + binary[pick(sizeof binary / sizeof *binary)] + " " + make(depth - 1) + ")";
    };
    int compiled_count = 0;
    for (int n = 0; n < 3000; ++n) {
        bool compiled = false;
        ExpectSameBothWays(make(5), &compiled);
        compiled_count += compiled;
        if (HasFailure()) return;
    }
    // Most trees hold only plain nodes.
    EXPECT_GT(compiled_count, 1500);
}

// Every operator over every pair of operand kinds where the answers a step
// settles inline (constant booleans, integer sums, texts compared in
// place) and the general operator could part, under both semantics (the
// old ones take integers and reals as booleans).
TEST_F(CompiledExprTest, InlineAnswersAgreeWithTheWalkOverEveryOperandMix) {
    const char* const operands[] = {"i", "j",       "big",     "r",     "z",     "(z / z)", "b",        "f",
                                    "s", "t",       "\"aBC\"", "long1", "long2", "long3",   "empty",    "u",
                                    "e", "missing", "expr",    "n2",    "n3",    "n1",      "TARGET.i", "k"};
    const char* const operators[] = {"<",  "<=", "==", "!=", ">=", ">", "is", "isnt",
                                     "&&", "||", "+",  "-",  "*",  "/", "%"};
    for (bool old_semantics : {false, true}) {
        lodax_test::OldSemantics semantics(old_semantics);
        for (const char* left : operands) {
            for (const char* op : operators) {
                for (const char* right : operands) {
                    bool compiled = false;
                    ExpectSameBothWays(std::string(left) + " " + op + " " + right, &compiled);
                    EXPECT_TRUE(compiled) << left << " " << op << " " << right;
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// Chains and groups of connectives: a comparison or connective answered
// inline decides the connective after it, and a connective that decides
// jumps past every following one of the same kind over the same value; any
// other operand (UNDEFINED, ERROR, a number under the old semantics) goes
// through the general decision.
TEST_F(CompiledExprTest, ConnectiveChainsAgreeWithTheWalk) {
    const char* const clauses[] = {"i > 3",
                                   "i < 3",
                                   "s == \"ABC\"",
                                   "s != t",
                                   "u",
                                   "e",
                                   "b",
                                   "f",
                                   "TARGET.Flag",
                                   "n3",
                                   "n7",
                                   "missing",
                                   "1",
                                   "0",
                                   "r",
                                   "(b || e)",
                                   "(f && e)",
                                   "u is undefined",
                                   "TARGET.i < MY.i",
                                   "n4",
                                   "n5",
                                   "n8"};
    std::mt19937 random(15122026);
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    std::function<std::string(int)> make = [&](int depth) -> std::string {
        if (depth == 0 || pick(4) == 0) return clauses[pick(sizeof clauses / sizeof *clauses)];
        std::string text = make(depth - 1);
        const int more = 1 + static_cast<int>(pick(4));
        for (int n = 0; n < more; ++n) text += (pick(2) ? " && " : " || ") + make(depth - 1);
        return pick(2) ? "(" + text + ")" : text;
    };
    for (bool old_semantics : {false, true}) {
        lodax_test::OldSemantics semantics(old_semantics);
        for (int n = 0; n < 2000; ++n) {
            ExpectSameBothWays(make(3));
            if (HasFailure()) return;
        }
    }
}

// Every comparison of a left operand with a right one, by each operator.
std::vector<std::string> EveryComparison(const std::vector<std::string>& lefts,
                                         const std::vector<std::string>& operators,
                                         const std::vector<std::string>& rights) {
    std::vector<std::string> texts;
    for (const std::string& left : lefts) {
        for (const std::string& op : operators) {
            for (const std::string& right : rights) texts.push_back(left + " " + op + " " + right);
        }
    }
    return texts;
}

// Comparisons of a reference with a literal or with another reference, the
// shape requirements are made of, alone and deciding (or not) the
// connective after them, over operands of every kind on either side: numbers, booleans,
// texts, UNDEFINED, ERROR, missing names, a list, a record, scoped names,
// names that lead into forms (on either side), a cycle that fails, a
// scaled literal; then every step limit over a chain of them.
TEST_F(CompiledExprTest, ComparisonsOfReferencesAgreeWithTheWalkOverEveryOperandKind) {
    const std::vector<std::string> references = {
        "i",           "r",          "b",     "s", "u",        "e",        "missing", "lst",       "nested",
        "expr",        "n3",         "cycle", "k", "TARGET.i", "TARGET.s", "MY.r",    "TARGET.u2", "TARGET.missing",
        "TARGET.expr", "TARGET.Flag"};
    std::vector<std::string> rights = references;
    for (const char* literal : {"7", "10", "2.5", "true", "false", "\"ABC\"", "\"abd\"", "undefined", "error"}) {
        rights.push_back(literal);
    }
    const std::vector<std::string> comparisons =
        EveryComparison(references, {"<", "<=", "==", "!=", ">=", ">", "is", "isnt"}, rights);
    // Partners that change the answer whether the comparison decides its
    // connective or not.
    for (const char* shape : {"%", "% && f", "% && e", "% || b", "% || e", "f || (% || e) && f"}) {
        for (const std::string& comparison : comparisons) {
            std::string text = shape;
            text.replace(text.find('%'), 1, comparison);
            bool compiled = false;
            ExpectSameBothWays(text, &compiled);
            EXPECT_TRUE(compiled) << text;
            if (HasFailure()) return;
        }
    }
    const long long saved = EvaluationStepLimit();
    for (long long limit = 0; limit <= 24; ++limit) {
        SetEvaluationStepLimit(limit);
        ExpectSameBothWays("TARGET.i <= MY.i && expr >= TARGET.expr && n3 == b && s == \"abc\" && i > n2");
        ExpectSameBothWays("MY.i > TARGET.expr || TARGET.expr < n2 || cycle == 1");
    }
    SetEvaluationStepLimit(saved);
}

// A reference that finds an operator tree with a form of its own runs that
// form in place of the tree's evaluation: its answer a constant, a literal
// it found, a value of its own, UNDEFINED, ERROR or a failure, and forms
// found through forms.
TEST_F(CompiledExprTest, FormsFoundThroughReferencesAgreeWithTheWalk) {
    const Case cases[] = {
        {"n1 == \"ABC\"", "true", true},
        {"n1 + 1", "ERROR", true},
        {"n2 + n2", "int 28", true},
        {"n3 && n7", "true", true},
        {"n4 || n3", "true", true},
        {"n4 && n3", "UNDEFINED", true},
        {"n5 && n3", "ERROR", true},
        {"n6 is undefined", "true", true},
        {"n8 && n2 > 10", "true", true},
        {"(n8 || n5) && !n3", "false", true},
        {"TARGET.expr + n2 * n2", "int 207", true},
        {"MY.n8 == TARGET.requirements", "true", true},
    };
    ExpectCases(cases);
    // The trees found were compiled by the forms that found them.
    for (const char* name : {"n2", "n3", "n7", "n8"}) {
        const ExprTree* tree = job_->Lookup(name);
        ASSERT_TRUE(tree && tree->NodeKind() == ExprTree::OP_NODE) << name;
        EXPECT_TRUE(static_cast<const Operation*>(tree)->HasCompiledForm()) << name;
    }
}

// A run takes the forms its references find into its own steps, a few
// forms deep and while their registers fit the run's: chains longer than
// that, forms whose registers reach past the run's, a cycle, work that
// doubles at each form (more forms entered and left in one run than the
// budget has units, each nesting two levels), forms in the other record,
// and every step limit along such a chain give the walk's answers.
TEST_F(CompiledExprTest, ChainsOfFormsFoundThroughReferencesAgreeWithTheWalk) {
    const auto name = [](const char* stem, int n) { return stem + std::to_string(n); };
    // c0 leads through c1 ... c11 to i (7), each adding one; w0 through
    // w1 ... w3, each reading the next in its eighth register; d0 through
    // d1 ... d9, each adding the next to itself.
    for (int n = 0; n < 12; ++n) {
        ASSERT_TRUE(job_->InsertExprText(name("c", n), (n == 11 ? "i" : name("c", n + 1)) + " + 1"));
    }
    for (int n = 0; n < 4; ++n) {
        const std::string next = n == 3 ? "i" : name("w", n + 1);
        ASSERT_TRUE(job_->InsertExprText(name("w", n), "1 + (1 + (1 + (1 + (1 + (1 + (1 + " + next + ")))))))"));
    }
    for (int n = 0; n < 10; ++n) {
        const std::string next = n == 9 ? "i" : name("d", n + 1);
        ASSERT_TRUE(job_->InsertExprText(name("d", n), next + " + " + next));
    }
    ASSERT_TRUE(job_->InsertExprText("k0", "k1 + 1"));
    ASSERT_TRUE(job_->InsertExprText("k1", "k0 * 2"));
    ASSERT_TRUE(machine_->InsertExprText("m0", "TARGET.c9 + i"));
    const Case cases[] = {
        {"c0 + 0", "int 19", true},
        {"c0 + c6 * 2 - c11", "int 37", true},
        {"w0 - 1", "int 34", true},
        {"1 + (1 + (1 + (1 + (1 + (w0 + (1 + w1)))))))", "int 69", true},
        {"d0 > 7000 && d3 == 896", "true", true},
        {"d0 + d0", "int 14336", true},
        {"k0 + 1", "ERROR", true},
        {"TARGET.m0 + c10 + TARGET.m0 * i", "int 169", true},
    };
    ExpectCases(cases);
    const long long saved = EvaluationStepLimit();
    int errors = 0;
    for (long long limit = 0; limit <= 40; ++limit) {
        SetEvaluationStepLimit(limit);
        errors += ExpectSameBothWays("c0 + (1 + (1 + w0)) + TARGET.m0").value == "ERROR";
    }
    SetEvaluationStepLimit(saved);
    // The limit is reached for the lower values only.
    EXPECT_GT(errors, 0);
    EXPECT_LT(errors, 41);
    // p1 ... p200 each lead one link further (two levels) to a sum 4800
    // levels high whose innermost addition reads c0: the nesting bound falls
    // inside the chain from c0 for some of the lengths.
    ASSERT_NO_FATAL_FAILURE(InsertChainToADeepSum("p", "(c0 + 1)"));
    int deep_errors = 0;
    for (int links = 100; links <= 200; links += 2) {
        deep_errors += ExpectSameBothWays("(" + name("p", links) + ") + 0").value == "ERROR";
    }
    EXPECT_GT(deep_errors, 0);
    EXPECT_LT(deep_errors, 51);
}

// A name that held an operator tree when the form first ran and now holds
// a literal, another tree, or nothing.
TEST_F(CompiledExprTest, FormsFoundThroughReferencesFollowEdits) {
    ExpectSameBothWays("n3 && b || n2 > 100");
    ASSERT_TRUE(Compiled());
    const char* const edits[] = {"false", "i < 3", "(u)", "\"text\"", "i * 100", "n3x", "true"};
    for (const char* edit : edits) {
        ASSERT_TRUE(job_->InsertExprText("n3", edit)) << edit;
        Outcome compiled = Evaluate();
        WalkOnly walk;
        Outcome walked = Evaluate();
        EXPECT_EQ(compiled.value, walked.value) << edit;
        EXPECT_EQ(compiled.ok, walked.ok) << edit;
    }
    ASSERT_TRUE(job_->Delete("n3"));
    Outcome compiled = Evaluate();
    WalkOnly walk;
    EXPECT_EQ(compiled.value, Evaluate().value);
}

// One tree evaluated in turn in records that hold its names at other
// entries (the same names in another order, in other cases, one missing,
// an entry moved by a deletion between two evaluations): each name is read
// from the record's own entry of that name, whatever entry the record
// before held it at.  The expected values are worked out from the numbers
// the records hold.
TEST(CompiledExprOrders, OneTreeReadsEachRecordsOwnEntries) {
    struct Row {
        // Three names with their values in the record's order; a negative
        // value leaves the name out.
        std::pair<const char*, long long> attrs[3];
    };
    const Row rows[] = {
        {{{"Memory", 200}, {"Disk", 8}, {"Cpus", 4}}},  {{{"Cpus", 5}, {"Disk", 9}, {"Memory", 300}}},
        {{{"Disk", 6}, {"Cpus", 7}, {"Memory", 100}}},  {{{"MEMORY", 400}, {"cpus", 1}, {"DISK", 2}}},
        {{{"disk", 3}, {"memory", 500}, {"CPUS", 9}}},  {{{"Memory", 600}, {"Cpus", -1}, {"Disk", 4}}},
        {{{"Cpus", 2}, {"Memory", 700}, {"Disk", -1}}},
    };
    auto value_of = [](const Row& row, const char* name) {
        for (const auto& attr : row.attrs) {
            if (CompareNoCase(attr.first, name) == 0) return attr.second;
        }
        return -1LL;
    };
    auto expected = [&](const Row& row) {
        const long long memory = value_of(row, "memory");
        const long long disk = value_of(row, "disk");
        const long long cpus = value_of(row, "cpus");
        if (memory < 0 || disk < 0 || cpus < 0) return std::string("UNDEFINED");
        return "int " + std::to_string(memory * 10000 + disk * 100 + cpus);
    };
    std::vector<std::unique_ptr<Lodax>> records;
    for (const Row& row : rows) {
        std::string text = "[";
        for (const auto& attr : row.attrs) {
            if (attr.second >= 0) text += std::string(attr.first) + " = " + std::to_string(attr.second) + "; ";
        }
        records.push_back(lodax_test::ParseRecord(text + "Other = 1]"));
        ASSERT_TRUE(records.back()) << text;
    }
    std::unique_ptr<ExprTree> tree = lodax_test::ParseExpr("memory * 10000 + DISK * 100 + Cpus");
    ASSERT_TRUE(tree);
    auto evaluate = [&](Lodax& record) {
        EvalContext context;
        context.SetScopes(&record);
        Value value;
        EXPECT_TRUE(tree->EvaluateInState(context, value));
        return Describe(value);
    };
    for (bool compiling : {true, false}) {
        SetExpressionCompiling(compiling);
        for (int pass = 0; pass < 4; ++pass) {
            for (size_t i = 0; i < records.size(); ++i) {
                const size_t at = pass % 2 == 1 ? records.size() - 1 - i : i;
                EXPECT_EQ(evaluate(*records[at]), expected(rows[at]))
                    << "record " << at << " pass " << pass << (compiling ? "" : " (walk)");
            }
        }
    }
    SetExpressionCompiling(true);
    // The first record changed between evaluations, another evaluated
    // between: Memory deleted (Other, the last entry, moves into its place),
    // then inserted again last under another case.
    ASSERT_TRUE(records[0]->Delete("Memory"));
    EXPECT_EQ(evaluate(*records[0]), "UNDEFINED");
    EXPECT_EQ(evaluate(*records[1]), expected(rows[1]));
    ASSERT_TRUE(records[0]->InsertLiteral("mEMORY", 20LL));
    EXPECT_EQ(evaluate(*records[0]), "int 200804");
    EXPECT_EQ(evaluate(*records[1]), expected(rows[1]));
    ASSERT_TRUE(records[0]->InsertLiteral("Other", 99LL));
    ASSERT_TRUE(records[0]->InsertLiteral("CPUS", 6LL));
    EXPECT_EQ(evaluate(*records[0]), "int 200806");
}

// A name found past the entry at its hint (in an enclosing record through
// the scope search, through a scope that names a nested record, under
// another case, or not at all) is followed from the record it was found
// in, and the names after it are read from the record they stood in:
// names the records share tell which record each was read from.
TEST(CompiledExprRecords, NamesFoundElsewhereAreFollowedWhereTheyWereFound) {
    std::unique_ptr<Lodax> outer = lodax_test::ParseRecord(
        "[ a = 1; k = a + 10; kk = (a); Big = a * 100;"
        "  inner = [ a = 2; d = a * 3; e = k + a; "
        "    p1 = k * 2 + a; p2 = kk + a; p3 = missing + a; p4 = (missing) + a;"
        "    p5 = BIG + a; p6 = e * 10 + a; p7 = (k > 5 && a == 2) ];"
        "  q1 = inner.d + a; q2 = inner.e * 10 + a; q3 = inner.missing + a;"
        "  q4 = INNER.D + a; q5 = inner.p6 + a; q6 = inner.p7 && a == 1 ]");
    ASSERT_TRUE(outer);
    Lodax* inner = nullptr;
    ASSERT_TRUE(outer->Lookup("inner") && outer->Lookup("inner")->IsRecord(&inner));
    struct Row {
        bool in_inner;
        const char* name;
        const char* expected;
    };
    const Row rows[] = {
        {true, "p1", "int 24"},   {true, "p2", "int 3"},      {true, "p3", "UNDEFINED"}, {true, "p4", "UNDEFINED"},
        {true, "p5", "int 102"},  {true, "p6", "int 132"},    {true, "p7", "true"},      {false, "q1", "int 7"},
        {false, "q2", "int 131"}, {false, "q3", "UNDEFINED"}, {false, "q4", "int 7"},    {false, "q5", "int 133"},
        {false, "q6", "true"},
    };
    for (bool compiling : {false, true}) {
        SetExpressionCompiling(compiling);
        // The first evaluations compile, the later ones run the forms made.
        for (int pass = 0; pass < 3; ++pass) {
            for (const Row& row : rows) {
                Value value;
                EXPECT_TRUE((row.in_inner ? inner : outer.get())->EvalAttribute(row.name, value));
                EXPECT_EQ(Describe(value), row.expected)
                    << row.name << " pass " << pass << (compiling ? "" : " (walk)");
            }
        }
    }
    SetExpressionCompiling(true);
    const ExprTree* tree = inner->Lookup("p1");
    ASSERT_TRUE(tree && tree->NodeKind() == ExprTree::OP_NODE);
    EXPECT_TRUE(static_cast<const Operation*>(tree)->HasCompiledForm());
}

TEST_F(CompiledExprTest, StepLimitEndsBothAtTheSameStep) {
    const long long saved = EvaluationStepLimit();
    int errors = 0;
    for (long long limit = 0; limit <= 30; ++limit) {
        SetEvaluationStepLimit(limit);
        Outcome o = ExpectSameBothWays("TARGET.i + MY.i + expr + TARGET.expr + i * j + nested.x");
        errors += o.value == "ERROR";
    }
    // Forms found through references, and connectives decided by the step
    // before them.
    int chain_errors = 0;
    for (long long limit = 0; limit <= 40; ++limit) {
        SetEvaluationStepLimit(limit);
        Outcome o = ExpectSameBothWays("n8 && n3 && TARGET.requirements || n2 > 3 && n7");
        chain_errors += o.value == "ERROR";
    }
    SetEvaluationStepLimit(saved);
    // The limit is reached for the lower values only.
    EXPECT_GT(errors, 0);
    EXPECT_LT(errors, 31);
    EXPECT_GT(chain_errors, 0);
    EXPECT_LT(chain_errors, 41);
}

TEST_F(CompiledExprTest, NestingBoundFailsBothAtTheSameDepth) {
    // probe leads through `links` references, each two levels deep, to a
    // sum 4800 levels high, built leaning right as a program may build it
    // (a chain leaning left takes one level), whose lowest additions are
    // compiled on their own.
    ASSERT_NO_FATAL_FAILURE(InsertChainToADeepSum("v", "(i + (j + (r + x * 2)))"));
    int errors = 0;
    for (int links = 100; links <= 200; links += 2) {
        Outcome o = ExpectSameBothWays("(v" + std::to_string(links) + ") + 0");
        errors += o.value == "ERROR";
    }
    // The bound is crossed inside the range.
    EXPECT_GT(errors, 0);
    EXPECT_LT(errors, 51);
}

// The same in a match record's question, one level at a time, where the
// deepest node of the innermost form chases a side's name (TARGET.i, two
// links through the side's context record) from what the match record
// vouches for: the question's answer is the walk's at every depth.
TEST_F(CompiledExprTest, NestingBoundFailsBothAtTheSameDepthForSideNames) {
    ASSERT_NO_FATAL_FAILURE(InsertChainToADeepSum("w", "(i + (MY.j + (x + TARGET.i * 2)))"));
    int refused = 0;
    int asked = 0;
    for (int links = 100; links <= 200; ++links) {
        const std::string link = "w" + std::to_string(links);
        for (const std::string& text : {"(" + link + ") + 0", "((" + link + ")) + 0"}) {
            ASSERT_TRUE(job_->InsertExprText("requirements", text));
            bool walked = false;
            {
                WalkOnly walk;
                walked = match_.RightMatchesLeft();
            }
            // The first question compiles and notes what the sides lack; the
            // second takes the side's chases from those notes.
            EXPECT_EQ(match_.RightMatchesLeft(), walked) << text;
            EXPECT_EQ(match_.RightMatchesLeft(), walked) << text;
            refused += !walked;
            ++asked;
        }
    }
    // The bound is crossed inside the range.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, asked);
}

std::vector<std::string>* g_trace = nullptr;
void CollectTrace(const char* line) { g_trace->push_back(line); }

TEST_F(CompiledExprTest, DebugTraceIsTheWalks) {
    ExprTree::SetDebugOutputHandler(CollectTrace);
    const char* const texts[] = {"debug(i + TARGET.i * 2) + 1", "debug(expr) * 2",
                                 "debug(missing || b) && MY.b", "debug(x + (TARGET.expr + 1))",
                                 "debug(n8 && n2 > 1) || b",    "n7 && debug(n1) == \"abc\""};
    for (const char* text : texts) {
        ASSERT_TRUE(job_->InsertExprText("probe", text));
        std::vector<std::string> walked, first, again;
        {
            WalkOnly walk;
            g_trace = &walked;
            Evaluate();
        }
        g_trace = &first;
        Evaluate();
        g_trace = &again;
        Evaluate();
        EXPECT_FALSE(walked.empty()) << text;
        EXPECT_EQ(first, walked) << text;
        EXPECT_EQ(again, walked) << text;
    }
    ExprTree::SetDebugOutputHandler(nullptr);
    g_trace = nullptr;
}

TEST_F(CompiledExprTest, LiteralsStoredOverAfterCompilingAreRead) {
    ExpectSameBothWays("x * 10 + TARGET.i");
    ASSERT_TRUE(Compiled());
    // Stored over in place: the form reads the literal, it does not keep it.
    ASSERT_TRUE(job_->InsertLiteral("x", 4LL));
    ASSERT_TRUE(machine_->InsertLiteral("i", 100LL));
    EXPECT_EQ(Evaluate().value, "int 140");
    // A name that now holds an expression, and one that is gone.
    ASSERT_TRUE(job_->InsertExprText("x", "i + 1"));
    EXPECT_EQ(Evaluate().value, "int 180");
    ASSERT_TRUE(machine_->Delete("i"));
    EXPECT_EQ(Evaluate().value, "UNDEFINED");
}

TEST_F(CompiledExprTest, ReferenceRenamedInPlaceIsFollowed) {
    ExpectSameBothWays("i + j");
    ASSERT_TRUE(Compiled());
    Operation::OpKind kind;
    ExprTree *left = nullptr, *right = nullptr, *third = nullptr;
    static_cast<const Operation*>(job_->Lookup("probe"))->GetParts(kind, left, right, third);
    ASSERT_EQ(right->NodeKind(), ExprTree::ATTRREF_NODE);
    LodaxParser parser;
    ASSERT_TRUE(
        static_cast<AttributeReference*>(right)->SetParts(parser.ParseExpressionText("TARGET", true), "r", false));
    Outcome compiled = Evaluate();
    WalkOnly walk;
    EXPECT_EQ(compiled.value, Evaluate().value);
    EXPECT_EQ(compiled.value, "real 8.5");
}

// A compiled form's references given another scope in place, from every
// shape to every other (none, a side's name, a plain name, a name with a
// scope of its own) and back: each evaluation is the walk's.  Both
// operands of i + TARGET.i are reshaped in turn, the plain one and the
// one a side's name scopes.
TEST_F(CompiledExprTest, ReferencesGivenAnotherScopeInPlaceAreFollowed) {
    struct Reshape {
        const char* scope;  // null for none
        const char* name;
        // The sum's value afterwards, reshaping its left operand (beside
        // TARGET.i, 10) or its right one (beside i, 7).
        const char* left_reshaped;
        const char* right_reshaped;
    };
    const Reshape reshapes[] = {
        {nullptr, "r", "real 12.5", "real 9.5"},
        {"MY", "r", "real 12.5", "real 9.5"},
        {"TARGET", "r", "real 11.5", "real 8.5"},
        {"nested", "x", "int 15", "int 12"},
        {"MY.nested", "x", "int 15", "int 12"},
        {"TARGET.MY", "i", "int 20", "int 17"},
        {"TARGET", "missing", "UNDEFINED", "UNDEFINED"},
        {nullptr, "i", "int 17", "int 14"},
        {"TARGET", "i", "int 20", "int 17"},
    };
    for (const bool left_operand : {true, false}) {
        ExpectSameBothWays("i + TARGET.i");
        ASSERT_TRUE(Compiled());
        Operation::OpKind kind;
        ExprTree *left = nullptr, *right = nullptr, *third = nullptr;
        static_cast<const Operation*>(job_->Lookup("probe"))->GetParts(kind, left, right, third);
        auto* const ref = static_cast<AttributeReference*>(left_operand ? left : right);
        ASSERT_EQ(ref->NodeKind(), ExprTree::ATTRREF_NODE);
        LodaxParser parser;
        for (const Reshape& reshape : reshapes) {
            ExprTree* const scope = reshape.scope ? parser.ParseExpressionText(reshape.scope, true) : nullptr;
            ASSERT_EQ(scope == nullptr, reshape.scope == nullptr) << reshape.name;
            ASSERT_TRUE(ref->SetParts(scope, reshape.name, false)) << reshape.name;
            const Outcome compiled = Evaluate();
            EXPECT_TRUE(Compiled());
            WalkOnly walk;
            const Outcome walked = Evaluate();
            EXPECT_EQ(compiled.value, walked.value) << left_operand << " " << reshape.name;
            EXPECT_EQ(compiled.ok, walked.ok) << left_operand << " " << reshape.name;
            EXPECT_EQ(walked.value, left_operand ? reshape.left_reshaped : reshape.right_reshaped)
                << left_operand << " " << reshape.name;
        }
    }
}

// Stores 2 over the job's x while an evaluation runs, and gives 0.
Lodax* g_changed = nullptr;
bool ChangeX(const char*, const ArgumentList&, EvalContext&, Value& result) {
    g_changed->InsertLiteral("x", 2LL);
    result.SetInt(0);
    return true;
}

TEST_F(CompiledExprTest, LiteralReadBeforeAFunctionStoresOverItKeepsItsValue) {
    FunctionCall::RegisterFunction("compiledTestChangeX", ChangeX);
    g_changed = job_.get();
    ASSERT_TRUE(job_->InsertExprText("y", "compiledTestChangeX()"));
    // xx reads x through a form of its own, and yy y.
    ASSERT_TRUE(job_->InsertExprText("xx", "(x)"));
    ASSERT_TRUE(job_->InsertExprText("yy", "(y)"));
    const char* const texts[] = {"x + y + x",
                                 "x * 10 + (y + x)",
                                 "(x == 1) && y == 0 && x == 2",
                                 "xx + y + xx",
                                 "(xx == 1) && y == 0 && xx == 2",
                                 "x + yy + x",
                                 "x * 10 + (1 + (yy + x))"};
    for (const char* text : texts) {
        ASSERT_TRUE(job_->InsertLiteral("x", 1LL));
        ASSERT_TRUE(job_->InsertExprText("probe", text));
        Outcome walked;
        {
            WalkOnly walk;
            walked = Evaluate();
        }
        ASSERT_TRUE(job_->InsertLiteral("x", 1LL));
        Outcome compiled = Evaluate();
        EXPECT_TRUE(Compiled()) << text;
        EXPECT_EQ(compiled.value, walked.value) << text;
    }
    g_changed = nullptr;
}

TEST_F(CompiledExprTest, ThreadsEvaluatingOneTreeAgree) {
    const char* const texts[] = {"TARGET.i * i + (s == TARGET.s) + r", "i > 3 && (u || b)", "expr * TARGET.expr - k",
                                 "n8 && n3 && n1 == \"ABC\" || n2 > 99"};
    for (const char* text : texts) {
        LodaxParser parser;
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
        ASSERT_TRUE(tree);
        std::string expected;
        {
            WalkOnly walk;
            Value v;
            job_->EvalExpression(tree.get(), v);
            expected = Describe(v);
        }
        // The tree is not compiled yet: the threads race to compile it.
        std::vector<std::thread> threads;
        std::vector<int> mismatches(4, 0);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < 500; ++n) {
                    Value v;
                    job_->EvalExpression(tree.get(), v);
                    mismatches[t] += Describe(v) != expected;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << text;
        EXPECT_TRUE(static_cast<const Operation*>(tree.get())->HasCompiledForm()) << text;
    }
}

TEST_F(CompiledExprTest, CopiesAndFreedTreesHoldNoForm) {
    // Many forms made and freed: handles are given back and taken again.
    for (int n = 0; n < 3000; ++n) {
        ExpectSameBothWays("i + " + std::to_string(n));
        ASSERT_TRUE(Compiled());
    }
    std::unique_ptr<ExprTree> copy(job_->Lookup("probe")->Copy());
    ASSERT_TRUE(copy);
    EXPECT_FALSE(static_cast<const Operation*>(copy.get())->HasCompiledForm());
    Value v;
    job_->EvalExpression(copy.get(), v);
    EXPECT_EQ(Describe(v), "int 3006");
    EXPECT_TRUE(static_cast<const Operation*>(copy.get())->HasCompiledForm());
}

}  // namespace
}  // namespace lodax
