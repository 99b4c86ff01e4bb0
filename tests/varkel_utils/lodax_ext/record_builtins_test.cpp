// The record layer's expression functions called by name from real
// expressions: values, and the exact last-error texts where a function
// reports one (every case starts from an empty last error, so a function
// that should leave it alone is checked too).
#include <gtest/gtest.h>

#include <string>

#include "../../lodax/builtin_eval.h"
#include "lodax/function_table.h"
#include "lodax/library_state.h"
#include "varkel_utils/lodax_ext/internal/record_builtins.h"

namespace {

// Evaluates expression text against the global function table and compares the printed value and
// the library's last error with a table row. The fixture registers the functions before each test,
// and expect_cases clears the last error before each row, so no row sees a message left by an
// earlier one. ArgumentStrings keeps its own loop because some of its rows match only part of the
// message. The tests share no other set-up, and their rows can be extended independently.
struct BuiltinCase {
    const char* expr;
    // The value as lodax_test::Eval prints it: a type letter and the value, such as I:6, R:3.5,
    // B:true or S:text, a LIST with its items, or a bare UNDEFINED or ERROR. FAILED is a separate
    // outcome from ERROR and appears only in the userHome rows.
    const char* want;
    const char* last_error;  // the whole text after the call
};

class RecordBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override { lodax_ext::register_record_builtins(); }

    // Taking the array by reference lets N be deduced, so a table can grow without a count to
    // maintain. Rows passed here need a non-null last_error, since it is compared directly with a
    // string.
    template <size_t N>
    static void expect_cases(const BuiltinCase (&cases)[N]) {
        for (const BuiltinCase& c : cases) {
            // Without this a message from an earlier row would still stand, and a row expecting ""
            // would fail although its own function reported nothing.
            lodax::SetLibraryError(0, "");
            EXPECT_EQ(lodax_test::Eval(c.expr), c.want) << c.expr;
            EXPECT_EQ(lodax::LastErrorMessage(), c.last_error) << c.expr;
        }
    }
};

TEST_F(RecordBuiltinsTest, EveryNameIsRegisteredAndCallableInAnyCase) {
    size_t count = 0;
    const lodax::BuiltinFunction* rows = lodax_ext::record_builtin_functions(count);
    ASSERT_EQ(count, 17u);
    for (size_t i = 0; i < count; ++i) {
        // Comparing the handler, not just testing for a hit, also catches a different function
        // standing under the same name.
        EXPECT_EQ(lodax::FunctionTable::Global().Find(rows[i].name), rows[i].handler) << rows[i].name;
    }
    EXPECT_EQ(lodax_test::Eval("STRINGLISTSIZE(\"a,b\")"), "I:2");
    EXPECT_EQ(lodax_test::Eval("stringlistimember(\"A\", \"a\")"), "B:true");
}

// One item written with a decimal point makes the result real: the average of "1,2" is 1.5 cut to
// I:1, while "1.0,2" gives R:1.5. An empty list has no minimum or maximum and gives UNDEFINED, but
// its sum and average are R:0. Commas and blanks both separate by default, empty items are not
// counted, and a second argument replaces the separators.
TEST_F(RecordBuiltinsTest, StringListArithmetic) {
    const BuiltinCase cases[] = {
        {"stringListSum(\"1,2,3\")", "I:6", ""},
        {"stringListSum(\"1.5, 2\")", "R:3.5", ""},
        {"stringListAvg(\"1,2\")", "I:1", ""},
        {"stringListAvg(\"1.0,2\")", "R:1.5", ""},
        {"stringListMax(\"-5,-3\")", "I:-3", ""},
        {"stringListMin(\"4 7 2\")", "I:2", ""},
        {"stringListMin(\"\")", "UNDEFINED", ""},
        {"stringListMax(\"\")", "UNDEFINED", ""},
        {"stringListSum(\"\")", "R:0", ""},
        {"stringListAvg(\"\")", "R:0", ""},
        {"stringListSum(\"1;2;3\", \";\")", "I:6", ""},
        // Items past the single-precision range still count.
        {"stringListMin(\"5e38\")", "R:5e+38", ""},
        {"stringListMax(\"-5e38,-6e38\")", "R:-5e+38", ""},
        {"stringListSum(\"1,x\")", "ERROR", ""},
        {"stringListAvg(\"x\")", "ERROR", ""},
        {"stringListMin(\"1,x\")", "ERROR", ""},
        {"stringListMax(\"x,1\")", "ERROR", ""},
        {"stringListSum(3)", "ERROR", ""},
        {"stringListSum(\"1\", 3)", "ERROR", ""},
        {"stringListSum()", "ERROR", ""},
        {"stringListSum(\"1\", \",\", \"x\")", "ERROR", ""},
        {"stringListSize(\"a, b,,c\")", "I:3", ""},
        {"stringListSize(\"\")", "I:0", ""},
        {"stringListSize(\"a;b c\", \";\")", "I:2", ""},
        {"stringListSize(1)", "ERROR", ""},
    };
    // The ERROR rows expect an empty message too: these functions report bad input through the
    // value alone.
    expect_cases(cases);
}

// Integer items whose result lies outside the 64-bit integer range give
// the real result, never a wrapped or saturated integer.
TEST_F(RecordBuiltinsTest, StringListArithmeticOutOfTheIntegerRange) {
    // A 1 with 400 zeros is 10^400, beyond the largest double (about 1.8e308), so it reads as
    // infinity and prints as R:inf.
    const std::string huge = "1" + std::string(400, '0');
    // Needs a named string that outlives the table, because the row below keeps only its c_str()
    // pointer.
    const std::string huge_max = "stringListMax(\"" + huge + "\")";
    // The range is tested on the final result, not on the way. In the row that gives I:0 both
    // items read as 2^63 in size, the first alone is out of range, and the sum still comes back as
    // an integer. In the row before it, 4611686018427387903 rounds up to 2^62, so the sum is 2^63
    // and stays real, although the exact sum would have fitted.
    const BuiltinCase cases[] = {
        {"stringListSum(\"9223372036854775807,9223372036854775807\")", "R:1.844674407e+19", ""},
        {"stringListSum(\"-9223372036854775807,-9223372036854775807\")", "R:-1.844674407e+19", ""},
        {"stringListMax(\"100000000000000000000\")", "R:1e+20", ""},
        {"stringListMin(\"-100000000000000000000\")", "R:-1e+20", ""},
        {"stringListAvg(\"100000000000000000000,100000000000000000000\")", "R:1e+20", ""},
        // The items are read as doubles: the largest integer reads as 2^63,
        // just outside the range; the smallest is 2^63 below zero, inside it.
        {"stringListMax(\"9223372036854775807\")", "R:9.223372037e+18", ""},
        {"stringListMin(\"-9223372036854775808\")", "I:-9223372036854775808", ""},
        {"stringListSum(\"4611686018427387904,4611686018427387903\")", "R:9.223372037e+18", ""},
        {"stringListSum(\"9223372036854775807,-9223372036854775807\")", "I:0", ""},
        {huge_max.c_str(), "R:inf", ""},
    };
    expect_cases(cases);
}

// The plain member functions compare whole items, while the regexp one searches inside them, so
// "b" is found in "abc". They also differ on an empty list: false for the plain ones, UNDEFINED
// for the regexp one. The fourth argument holds option letters in either case, and an unknown one
// such as z is skipped. The rows for s and m put a real newline into the item and use ";" as
// separator, which keeps that item whole.
TEST_F(RecordBuiltinsTest, StringListMembership) {
    const BuiltinCase cases[] = {
        {"stringListMember(\"B\", \"a,b\")", "B:false", ""},
        {"stringListIMember(\"B\", \"a,b\")", "B:true", ""},
        {"stringListMember(\"b\", \"a, b\")", "B:true", ""},
        {"stringListMember(\"b\", \"a;b\", \";\")", "B:true", ""},
        {"stringListMember(\"a;b\", \"a;b\")", "B:true", ""},
        {"stringListMember(\"x\", \"\")", "B:false", ""},
        {"stringListMember(1, \"1\")", "ERROR", ""},
        {"stringListMember(\"a\")", "ERROR", ""},
        {"stringListIMember(\"a\", undefined)", "ERROR", ""},
        {"stringList_regexpMember(\"^b\", \"a,b\")", "B:true", ""},
        {"stringList_regexpMember(\"^B\", \"a,b\")", "B:false", ""},
        {"stringList_regexpMember(\"^B\", \"a,b\", \",\", \"i\")", "B:true", ""},
        {"stringList_regexpMember(\"^B\", \"a,b\", \",\", \"zI\")", "B:true", ""},
        {"stringList_regexpMember(\"a.b\", \"a\nb\", \";\", \"s\")", "B:true", ""},
        {"stringList_regexpMember(\"a.b\", \"a\nb\", \";\")", "B:false", ""},
        {"stringList_regexpMember(\"^b$\", \"a\nb\", \";\", \"m\")", "B:true", ""},
        {"stringList_regexpMember(\"a b\", \"ab\", \";\", \"x\")", "B:true", ""},
        {"stringList_regexpMember(\"b\", \"abc\")", "B:true", ""},
        {"stringList_regexpMember(\"^b\", \"\")", "UNDEFINED", ""},
        {"stringList_regexpMember(\"(\", \"a\")", "ERROR", ""},
        {"stringList_regexpMember(1, \"a\")", "ERROR", ""},
        {"stringList_regexpMember(\"a\")", "ERROR", ""},
    };
    expect_cases(cases);
}

// Both name splitters cut at the first @, so "slot1@host@dom" leaves "host@dom" as the second
// part. They differ when there is no @: splitusername puts the text first, splitslotname puts it
// second. In split, blanks around a separator belong to it, so "a, b" has two items, while "a, ,b"
// has an empty one between its two commas. A separator at either end of the text adds no empty
// item.
TEST_F(RecordBuiltinsTest, Splitting) {
    const BuiltinCase cases[] = {
        {"splitusername(\"alice\")", "LIST:{ \"alice\",\"\" }", ""},
        {"splitusername(\"alice@site\")", "LIST:{ \"alice\",\"site\" }", ""},
        {"splitslotname(\"slot1@host@dom\")", "LIST:{ \"slot1\",\"host@dom\" }", ""},
        {"splitslotname(\"host\")", "LIST:{ \"\",\"host\" }", ""},
        {"splitusername(1)", "ERROR", ""},
        {"splitusername(\"a\", \"b\")", "ERROR", ""},
        {"split(\"a,,b\", \",\")", "LIST:{ \"a\",\"\",\"b\" }", ""},
        {"split(\"a b\tc\")", "LIST:{ \"a\",\"b\",\"c\" }", ""},
        {"split(\"a, b\")", "LIST:{ \"a\",\"b\" }", ""},
        {"split(\"a, ,b\")", "LIST:{ \"a\",\"\",\"b\" }", ""},
        {"split(\"a ,b\")", "LIST:{ \"a\",\"b\" }", ""},
        {"split(\",a,\")", "LIST:{ \"a\" }", ""},
        {"split(\"a;;b,,c\", \";\")", "LIST:{ \"a\",\"\",\"b,,c\" }", ""},
        {"split(\"\")", "LIST:{  }", ""},
        {"split(1)", "ERROR", ""},
        {"split(\"a\", 1)", "ERROR", ""},
    };
    expect_cases(cases);
}

// The optional second argument picks the syntax version, and leaving it out gives the same result
// as 2. Version 2 quotes only what needs it, so "b c" becomes b' 'c, and an empty item survives
// the round trip. Version 1 has no way to write an item containing a blank, so listToArgs reports
// an error for "a b". Messages repeat the function name as the caller spelled it, and entries are
// counted from 0.
TEST_F(RecordBuiltinsTest, ArgumentStrings) {
    const BuiltinCase cases[] = {
        {"argsToList(\"a 'b c'\")", "LIST:{ \"a\",\"b c\" }", ""},
        {"argsToList(\"a 'b c'\", 2)", "LIST:{ \"a\",\"b c\" }", ""},
        {"argsToList(\"a  b\", 1)", "LIST:{ \"a\",\"b\" }", ""},
        {"argsToList(\"\")", "LIST:{  }", ""},
        {"argsToList(\"a\", 3)", "ERROR",
         "Valid values for version are 1 or 2.  Passed expression evaluates to 3.  Problem expression: 3"},
        {"argsToList(\"a\", \"2\")", "ERROR",
         "Unable to evaluate second argument to integer.  Problem expression: \"2\""},
        {"argsToList(1)", "ERROR", "Unable to evaluate first argument to string.  Problem expression: 1"},
        {"argsToList()", "ERROR", "Invalid number of arguments passed to argsToList; one string argument expected."},
        {"ARGSTOLIST(\"a\", 1, 2)", "ERROR",
         "Invalid number of arguments passed to ARGSTOLIST; one string argument expected."},
        {"argsToList(\"'a\")", "ERROR", nullptr},
        {"listToArgs({\"a\", \"b c\"})", "S:a b' 'c", ""},
        {"argsToList(listToArgs({\"a\", \"b c\", \"\"}))", "LIST:{ \"a\",\"b c\",\"\" }", ""},
        {"listToArgs({\"a\", \"b\"}, 1)", "S:a b", ""},
        {"listToArgs({})", "S:", ""},
        {"listToArgs({\"a\", 1})", "ERROR", "Entry 1 did not evaluate to a string.  Problem expression: 1"},
        {"listToArgs(\"a\")", "ERROR", "Unable to evaluate first argument to list.  Problem expression: \"a\""},
        {"listToArgs({\"a\"}, 0)", "ERROR",
         "Valid values for version are 1 or 2.  Passed expression evaluates to 0.  Problem expression: 0"},
        {"listToArgs()", "ERROR", "Invalid number of arguments passed to listToArgs; one list argument expected."},
        {"listToArgs({\"a b\"}, 1)", "ERROR", nullptr},
    };
    for (const BuiltinCase& c : cases) {
        lodax::SetLibraryError(0, "");
        EXPECT_EQ(lodax_test::Eval(c.expr), c.want) << c.expr;
        // A null marks the two rows whose failure comes from the argument parser or writer; for
        // those only a fixed fragment is looked for, because the rest of the text is not pinned
        // down here.
        if (c.last_error) {
            EXPECT_EQ(lodax::LastErrorMessage(), c.last_error) << c.expr;
        } else {
            EXPECT_NE(lodax::LastErrorMessage().find("Error when parsing argument to arg V"), std::string::npos)
                << c.expr << ": " << lodax::LastErrorMessage();
        }
    }
}

// Later arguments win, so A=2 replaces A=1, and an undefined argument is passed over. With no
// arguments the result is an empty string, not an error. Messages number the arguments from 0,
// which is why the 2 in second place is argument 1. Unlike the merge, envV1ToV2 hands undefined
// back as UNDEFINED.
TEST_F(RecordBuiltinsTest, Environments) {
    const BuiltinCase cases[] = {
        {"mergeEnvironment(\"A=1\", undefined, \"A=2 B=3\")", "S:A=2 B=3", ""},
        {"mergeEnvironment()", "S:", ""},
        {"mergeEnvironment(\"A=1\", 2)", "ERROR", "Unable to evaluate argument 1.  Problem expression: 2"},
        {"mergeEnvironment(\"A='1\")", "ERROR",
         "Argument 0 cannot be parsed as environment string.  Problem expression: \"A='1\""},
        {"envV1ToV2(\"A=1|B=x y\")", "S:A=1 B=x' 'y", ""},
        {"envV1ToV2(undefined)", "UNDEFINED", ""},
        {"envV1ToV2(1)", "ERROR", "Unable to evaluate first argument to string.  Problem expression: 1"},
        {"envV1ToV2()", "ERROR", "Invalid number of arguments passed to envV1ToV2; one string argument expected."},
    };
    expect_cases(cases);
}

// The argument count is checked first: none or three give FAILED with a count message, while one
// or two reach the fixed refusal and give ERROR. A default home directory in the second argument
// does not change that.
TEST_F(RecordBuiltinsTest, UserHomeAlwaysGivesError) {
    const BuiltinCase cases[] = {
        {"userHome(\"alice\")", "ERROR", "UserHome is not available on Windows."},
        {"userHome(\"alice\", \"/home\")", "ERROR", "UserHome is not available on Windows."},
        {"userHome()", "FAILED", "Invalid number of arguments passed to userHome; 0given, 1 required and 1 optional."},
        {"userHome(1, 2, 3)", "FAILED",
         "Invalid number of arguments passed to userHome; 3given, 1 required and 1 optional."},
    };
    expect_cases(cases);
}

// The fourth argument is the fallback and keeps its own type, so 7 comes back as I:7; without it a
// failed lookup gives UNDEFINED. A map name that is not a string counts as a failed lookup, but an
// error value as the name gives ERROR even when a fallback is present. Fewer than two or more than
// four arguments are an ERROR as well.
TEST_F(RecordBuiltinsTest, UserMapWithoutTheMap) {
    const BuiltinCase cases[] = {
        {"userMap(\"NoSuchMap\", \"alice\")", "UNDEFINED", ""},
        {"userMap(\"NoSuchMap\", \"alice\", \"p\")", "UNDEFINED", ""},
        {"userMap(\"NoSuchMap\", \"alice\", \"p\", \"fallback\")", "S:fallback", ""},
        {"userMap(1, \"alice\")", "UNDEFINED", ""},
        {"userMap(1, \"alice\", undefined, 7)", "I:7", ""},
        {"userMap(error, \"alice\", undefined, 7)", "ERROR", ""},
        {"userMap(\"m\")", "ERROR", ""},
        {"userMap(\"m\", \"a\", \"b\", \"c\", \"d\")", "ERROR", ""},
    };
    expect_cases(cases);
}

}  // namespace
