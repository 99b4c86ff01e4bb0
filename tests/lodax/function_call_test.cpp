// Function calls and the function table: case-insensitive lookup with the
// call's own spelling handed to the handler, unknown functions as ERROR,
// registration rules (first entry wins, built-ins win over earlier
// registrations, existing calls keep their handler), library loading,
// evaluation, the significant and flattened forms of a call, and the table
// under concurrent registration and lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lodax/attr_name_set.h"
#include "lodax/function_call.h"
#include "lodax/function_table.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "tree_shape.h"

namespace lodax {
namespace {

using lodax_test::Shape;

bool EchoName(const char* name, const ArgumentList&, EvalContext&, Value& result) {
    result.SetText(name);
    return true;
}

// This handler and the next differ in result and address, so a test can tell which of two
// registrations took effect.
bool ReturnOne(const char*, const ArgumentList&, EvalContext&, Value& result) {
    result.SetInt(1);
    return true;
}

bool ReturnTwo(const char*, const ArgumentList&, EvalContext&, Value& result) {
    result.SetInt(2);
    return true;
}

// Concatenates its arguments' texts; UNDEFINED when one is not a string.
bool Concat(const char*, const ArgumentList& arguments, EvalContext& context, Value& result) {
    std::string out;
    for (const ExprTree* argument : arguments) {
        Value v;
        // A failed evaluation and an unsuitable value are kept apart: the first makes the whole
        // call fail with false, the second is a normal answer of UNDEFINED. With no arguments the
        // result is the empty string.
        if (!argument->EvaluateInState(context, v)) {
            result.SetError();
            return false;
        }
        std::string s;
        if (!v.IsStringValue(s)) {
            result.SetUndefined();
            return true;
        }
        out += s;
    }
    result.SetText(out);
    return true;
}

// Never set back between tests, and the handler returns the new count, so a test can rely only on
// the result being above 0 and not on an exact number.
std::atomic<int> calls{0};
bool Count(const char*, const ArgumentList&, EvalContext&, Value& result) {
    result.SetInt(++calls);
    return true;
}

Value Eval(const std::string& text, const char* record = "[ a = \"A\" ]", bool* ok = nullptr) {
    LodaxParser parser;
    std::unique_ptr<Lodax> scope(parser.ParseRecordText(record));
    Value v;
    // If the record text does not parse, scope is null, the expression is not evaluated, and the
    // caller gets a default value with ok set to false.
    bool answer = scope && scope->EvalExpressionText(text, v);
    if (ok) *ok = answer;
    return v;
}

// Puts a result into one string for comparison. Values of other types, such as reals and booleans,
// come out as a question mark, and the text "ERROR" looks the same as the error value, so tests
// that need the difference ask the value itself.
std::string Text(const Value& v) {
    std::string s;
    if (v.IsStringValue(s)) return s;
    long long i;
    if (v.IsIntegerValue(i)) return std::to_string(i);
    return v.IsErrorValue() ? "ERROR" : v.IsUndefinedValue() ? "UNDEFINED" : "?";
}

// Registrations are process-wide; each test starts from a table holding
// only the built-ins and these three, so tests can run in any order and
// more than once.
class FunctionCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        lodax::FunctionTable::Global().ResetForTesting();
        FunctionCall::RegisterFunction("echoname", EchoName);
        FunctionCall::RegisterFunction("concat", Concat);
        FunctionCall::RegisterFunction("count", Count);
    }
    // Resets on the way out as well, because tests outside this fixture use the same global table
    // and should not find these handlers.
    void TearDown() override { lodax::FunctionTable::Global().ResetForTesting(); }
};

TEST_F(FunctionCallTest, NamesAreCaseInsensitiveAndTheHandlerSeesTheCallsSpelling) {
    // The lookup finds echoname, but the handler is given the name as written in the call, so the
    // result is in capitals.
    EXPECT_EQ(Text(Eval("ECHONAME()")), "ECHONAME");
    EXPECT_EQ(Text(Eval("echoName()")), "echoName");
    EXPECT_EQ(Text(Eval("Concat(\"x\", a)")), "xA");
}

TEST_F(FunctionCallTest, UnknownFunctionIsErrorAndEvaluationGoesOn) {
    bool ok = false;
    EXPECT_TRUE(Eval("nosuchfunction(1)", "[ ]", &ok).IsErrorValue());
    EXPECT_TRUE(ok);
    // The error is an ordinary value here: the comparison with 1 passes it on and the evaluation
    // still succeeds.
    EXPECT_TRUE(Eval("nosuchfunction(1) == 1", "[ ]", &ok).IsErrorValue());
    EXPECT_TRUE(ok);
}

TEST_F(FunctionCallTest, FirstRegistrationWinsAndExistingCallsKeepTheirHandler) {
    LodaxParser parser;
    // The handler is looked up when the call node is built, not when it is evaluated. This tree
    // therefore stays an unknown call and gives ERROR even after the name is registered.
    std::unique_ptr<ExprTree> before(parser.ParseExpressionText("latecomer()", true));
    FunctionCall::RegisterFunction("latecomer", ReturnOne);
    FunctionCall::RegisterFunction("LATECOMER", ReturnTwo);  // ignored
    std::unique_ptr<ExprTree> after(parser.ParseExpressionText("LateComer()", true));
    Value v;
    ASSERT_TRUE(before->Evaluate(v));
    EXPECT_TRUE(v.IsErrorValue());
    ASSERT_TRUE(after->Evaluate(v));
    EXPECT_EQ(Text(v), "1");
}

TEST(FunctionTable, BuiltinsAreStoredOverEarlierRegistrationsAndNeverReplaced) {
    // A table of its own, so neither the global built-ins nor other registrations affect the
    // counts and answers below.
    FunctionTable table;
    EXPECT_TRUE(table.Register("Size", ReturnOne));
    const BuiltinFunction builtins[] = {{"size", ReturnTwo}, {"later", nullptr}};
    // Size and size are the same entry, since case is ignored, and the built-in replaces the
    // handler registered before it. After this, Register for that name is refused.
    table.InstallBuiltinsOnce(builtins, 2);
    EXPECT_EQ(table.Find("SIZE"), ReturnTwo);
    EXPECT_EQ(table.Find("later"), nullptr) << "rows without a handler are skipped";
    EXPECT_FALSE(table.Register("SIZE", ReturnOne));
    EXPECT_EQ(table.Find("size"), ReturnTwo);
    const BuiltinFunction again[] = {{"size", EchoName}};
    table.InstallBuiltinsOnce(again, 1);
    EXPECT_EQ(table.Find("size"), ReturnTwo) << "built-ins are installed once";
    // The row without a handler did not take the name, so it is still free. The table then holds
    // two entries, size and later.
    EXPECT_TRUE(table.Register("later", ReturnOne));
    EXPECT_EQ(table.size(), 2u);
}

TEST(FunctionTable, BuiltinTableNamesEveryFunctionOnce) {
    size_t count = 0;
    const BuiltinFunction* rows = BuiltinFunctions(count);
    // A function added to or removed from the built-in table needs a change here; the names of the
    // first and last row are fixed further down.
    EXPECT_EQ(count, 63u);
    AttrNameSet names;
    // insert reports false in second when the name is already in the set, so a repeated row fails
    // with its name shown.
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
    EXPECT_STREQ(rows[0].name, "isundefined");
    EXPECT_STREQ(rows[count - 1].name, "debug");
}

TEST_F(FunctionCallTest, RegisterFunctionsStopsAtTheFirstRowWithoutHandler) {
    // The third row has a null handler and ends the table, so libhidden after it is not registered
    // although it has a handler.
    const FunctionLibraryEntry table[] = {
        {"libfirst", ReturnOne, 0}, {"libsecond", ReturnTwo, 7}, {"", nullptr, 0}, {"libhidden", ReturnOne, 0}};
    RegisterFunctions(table);
    // A null table is accepted and adds nothing; the functions registered just before still give 1
    // + 2 = 3.
    RegisterFunctions(nullptr);
    EXPECT_EQ(Text(Eval("libFirst() + libsecond()")), "3");
    EXPECT_TRUE(Eval("libhidden()").IsErrorValue());
}

TEST(FunctionCall, SharedLibrariesCannotBeLoaded) {
    EXPECT_FALSE(FunctionCall::LoadSharedLibraryFunctions("/usr/lib/libanything.so"));
    // The refusal leaves a code and a message in the last error, so a caller can report the reason
    // and not just the false answer.
    EXPECT_EQ(LastErrorCode(), 296);
    EXPECT_EQ(LastErrorMessage(), "Shared library support not available.");
}

TEST_F(FunctionCallTest, FailedArgumentFailsTheCall) {
    bool ok = true;
    // The attribute loop refers to itself, so its evaluation cannot come to a value and fails.
    // Concat passes that on by returning false with ERROR; ok starts as true so that the change is
    // visible.
    Value v = Eval("concat(loop)", "[ loop = loop ]", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(v.IsErrorValue());
}

TEST_F(FunctionCallTest, SignificantCallKeepsNameHandlerAndArgumentTrees) {
    LodaxParser parser;
    std::unique_ptr<Lodax> scope(parser.ParseRecordText("[ a = \"A\" ]"));
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText("CONCAT(\"x\", a, 1 + 1)", true));
    Value v;
    ExprTree* significant = nullptr;
    ASSERT_TRUE(scope->EvalExpressionSignificant(tree.get(), v, significant));
    std::unique_ptr<ExprTree> owner(significant);
    // The third argument gives the integer 2, which is no string, so Concat answers UNDEFINED.
    EXPECT_TRUE(v.IsUndefinedValue());
    // The significant tree keeps the spelling CONCAT and the arguments unreduced: a is not
    // replaced by its text, nor 1 + 1 by 2.
    EXPECT_EQ(Shape(significant), "(call CONCAT \"x\" a (Add 1 1))");
    EXPECT_TRUE(significant->StructurallyEqual(tree.get()));
}

TEST_F(FunctionCallTest, FlatteningKeepsResidualArgumentsAndFoldsKnownCalls) {
    // An unknown x keeps the call as a tree, while the known a beside it is replaced by "A". An
    // unknown function folds to an error at once, even though its argument x is not known.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"concat(x, \"b\")", "(call concat x \"b\")"},
        {"concat(x, a)", "(call concat x \"A\")"},
        {"concat(\"p\", \"q\") == \"pq\"", "= true"},
        {"concat(concat(\"p\", a), \"q\")", "= \"pAq\""},
        {"nosuchfunction(x)", "= error"},
        {"count() > 0", "= true"},
    };
    LodaxParser parser;
    std::unique_ptr<Lodax> scope(parser.ParseRecordText("[ a = \"A\" ]"));
    for (const auto& c : cases) {
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(c.text, true));
        ASSERT_TRUE(tree) << c.text;
        Value v;
        ExprTree* residual = nullptr;
        ASSERT_TRUE(scope->FlattenExpr(tree.get(), v, residual)) << c.text;
        std::unique_ptr<ExprTree> owner(residual);
        std::string got;
        std::string s;
        bool b;
        // A residual means something is left to evaluate, and its shape is compared. Without one
        // the answer is in v, shown after an equals sign; a value of any other type leaves got
        // empty and fails the comparison.
        if (residual)
            got = Shape(residual);
        else if (v.IsStringValue(s))
            got = "= \"" + s + "\"";
        else if (v.IsBooleanValue(b))
            got = b ? "= true" : "= false";
        else if (v.IsErrorValue())
            got = "= error";
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(FunctionTable, ConcurrentRegistrationAndLookup) {
    const int kThreads = 8, kNames = 200;
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([t, &missing] {
            for (int i = 0; i < kNames; ++i) {
                std::string name = "threaded_" + std::to_string(t) + "_" + std::to_string(i);
                FunctionCall::RegisterFunction(name, ReturnOne);
                std::unique_ptr<FunctionCall> call(FunctionCall::Create(name, ArgumentList()));
                // The thread registered this name itself one line earlier, so the new call must
                // already have the handler.
                if (!call || call->Handler() != ReturnOne) ++missing;
                // Names of other threads, registered or not yet, are looked up too.
                std::string other = "threaded_" + std::to_string((t + 1) % kThreads) + "_" + std::to_string(i);
                // The neighbour may or may not have registered this name yet, so only the creation
                // of the node is checked, not its handler. The remainder makes thread 7 look at
                // the names of thread 0.
                std::unique_ptr<FunctionCall> peek(FunctionCall::Create(other, ArgumentList()));
                if (!peek) ++missing;
            }
        });
    }
    // All 8 * 200 registrations are finished after the joins, so from here on the table no longer
    // changes while it is checked.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(missing.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        // Looks up the last name of each thread in capitals: THREADED_0_199 must find what was
        // registered as threaded_0_199.
        std::string name = "THREADED_" + std::to_string(t) + "_" + std::to_string(kNames - 1);
        EXPECT_EQ(FunctionTable::Global().Find(name), ReturnOne) << name;
    }
}

}  // namespace
}  // namespace lodax
