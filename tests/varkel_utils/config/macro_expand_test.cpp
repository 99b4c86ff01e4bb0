// Macro expansion against a real macro set: the reference syntax and its
// edge cases in both engines, every special function with its errors, the
// bounds that end cyclic and runaway expansions, self-reference expansion,
// the scanner's cut-in-place interface and the body checks.
#include "varkel_utils/config/macro_expand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/random_numbers.h"

namespace {

// Stands in for a null result, so that a failed expansion can be compared as an ordinary string.
// No case here expands to this text, so the two cannot be confused.
const char kNull[] = "<null>";

// Each test gets its own macro set, error stack and evaluation context, so definitions and errors
// made in one test do not reach the next. The set holds a pointer to errors_; tests clear the
// stack by assigning a new ErrorStack to the same member, which keeps that pointer valid.
class MacroExpandTest : public ::testing::Test {
protected:
    // The values are chosen for the cases that follow. CLOSE holds a lone ')' that can end a
    // reference begun outside it, CHOICES has an empty item between two commas, BIG is too large
    // for a 32-bit int, and TEXT is both a string with six known positions and, read as an
    // expression, a name nothing defines. Changing one of them changes expected results in several
    // tests.
    void SetUp() override {
        set_.errors = &errors_;
        define("A", "alpha");
        define("B", "beta");
        define("BOTH", "$(A)/$(B)");
        define("N", "X");
        define("X_LIST", "x1,x2");
        define("EXPR", "3+4");
        define("TWO", "2");
        define("BIG", "12345678901");
        define("TEXT", "abcdef");
        define("PATH", "/a/b/c.txt");
        define("CHOICES", "red, green,,blue");
        define("ONE", "1");
        define("CLOSE", "v)");
        define("DOLLARED", "$(DOLLAR)(A)");
        define("QUOTED", "\"hello\"");
        define("BAD", "$INT(TEXT)");
        define("SPACED", "x y");
        define("CAT", "strcat(\"a\", \"b\")");
    }

    // Defining a name a second time has to replace its value: tests redefine PLAIN on each turn of
    // a loop and override nothing else by it.
    void define(const char* name, const char* value) { macro_insert(name, value, set_, kDetectedMacroSource, ctx_); }

    // The main engine's result, or kNull.
    std::string expand(const std::string& text) {
        // The engine returns a malloc'ed string that the caller owns, so it is copied before it is
        // freed. Null means failure, which differs from an empty expansion.
        char* result = macro_expand(text.c_str(), set_, ctx_);
        if (!result) return kNull;
        std::string out = result;
        free(result);
        return out;
    }
    // The in-place engine's result, or kNull (the text must be unchanged).
    std::string expand_in_place(const std::string& text, unsigned options = 0) {
        // Works on a copy so that the original is still there to compare with when the expansion
        // fails partway.
        std::string work = text;
        if (!macro_expand_in_place(work, options, set_, ctx_)) {
            EXPECT_EQ(work, text) << "a failed expansion leaves the text as it was";
            return kNull;
        }
        return work;
    }
    // Index 0 has to be the newest message: FunctionErrors reads the in-place engine's message
    // while the main engine's is still on the stack.
    std::string last_error() const { return errors_.isEmpty() ? "" : errors_.messageAt(0); }

    MacroSet set_;
    ErrorStack errors_;
    // Value-initialised, so its pointers start null and its flags zero; a test sets just the
    // members it needs, such as cwd or ad.
    MacroEvalContext ctx_{};
};

// ---------------------------------------------------------------- syntax

struct BothCase {
    const char* text;
    const char* main;      // macro_expand
    const char* in_place;  // macro_expand_in_place, option 0
};

TEST_F(MacroExpandTest, ReferencesInBothEngines) {
    // Where the two columns differ, the main engine looks again at text around a replacement and
    // the in-place engine does not. In "$(UNDEFINED:x $(CLOSE) y" the outer reference has no ')'
    // of its own; CLOSE gives "v)", making "$(UNDEFINED:x v) y". The main engine then takes the
    // default and ends with "x v y", while the in-place engine leaves the completed reference
    // standing.
    const BothCase cases[] = {
        {"plain text", "plain text", "plain text"},
        {"", "", ""},
        {"$(A)", "alpha", "alpha"},
        {"$(a) and $(B)", "alpha and beta", "alpha and beta"},
        {"[$(BOTH)]", "[alpha/beta]", "[alpha/beta]"},
        {"$(UNDEFINED)", "", ""},
        {"$(UNDEFINED:fallback)", "fallback", "fallback"},
        {"$(UNDEFINED:$(B))", "beta", "beta"},
        {"$(A:$(B))", "alpha", "alpha"},
        {"$(UNDEFINED:a b,c\\d:e)", "a b,c\\d:e", "a b,c\\d:e"},
        {"$(UNDEFINED:f(x)y)", "f(x)y", "f(x)y"},
        // A nested reference in the name part is replaced first; the main
        // engine then sees the outer one, the in-place engine has moved on.
        {"$($(N)_LIST)", "x1,x2", "$(X_LIST)"},
        {"$(DOLLAR)(A)", "$(A)", "$(A)"},
        {"$(dollar)$(Dollar)", "$$", "$$"},
        {"$(DOLLARED)", "$(A)", "$(A)"},
        {"$(FOO:-1)", "$(FOO:-1)", "$(FOO:-1)"},
        {"$(A", "$(A", "$(A"},
        {"$A $ $$ ($)", "$A $ $$ ($)", "$A $ $$ ($)"},
        {"$$(A) $$([A+1])", "$$(A) $$([A+1])", "$$(A) $$([A+1])"},
        {"$UNKNOWN(A)", "$UNKNOWN(A)", "$UNKNOWN(A)"},
        {"$env(HOME)", "$env(HOME)", "$env(HOME)"},
        {"$(A b)", "$(A b)", "$(A b)"},
        // A replacement can complete a reference that began before it.
        {"$(UNDEFINED:x $(CLOSE) y", "x v y", "$(UNDEFINED:x v) y"},
        {"$(PATH)", "/a/b/c.txt", "/a/b/c.txt"},
    };
    for (const BothCase& c : cases) {
        EXPECT_EQ(expand(c.text), c.main) << c.text;
        EXPECT_EQ(expand_in_place(c.text), c.in_place) << c.text;
    }
    // An undefined name, an unknown function and an unclosed reference are all ordinary text or
    // empty results, so none of the cases may have logged an error.
    EXPECT_TRUE(errors_.isEmpty()) << errors_.joinedText();
}

// The main engine must give what rescanning the whole text from its start
// after every replacement gives: that loop, built from the scanner and the
// one-reference evaluator, is compared with macro_expand over generated
// texts whose replacements open and close references around them.
std::string expand_by_rescanning(const std::string& text, MacroSet& set, MacroEvalContext& ctx, bool& gave_up) {
    std::string current = text;
    gave_up = false;
    // The cap ends texts whose references lead back to themselves, which this simple loop has no
    // depth count to detect. Such a text is reported through gave_up instead of being given a
    // result.
    for (int round = 0;; ++round) {
        if (round > 1000) {
            gave_up = true;
            return current;
        }
        // The scanner writes terminators into the text it is given and returns pointers into it. A
        // fresh copy each round keeps current whole for the early returns, and the copy must
        // outlive the use of left, body and right.
        std::string buffer = current;
        char *left = nullptr, *body = nullptr, *right = nullptr, *function = nullptr;
        NoDollarBody no_dollar;
        // Scanning starts at 0 every round, because a replacement can complete a reference that
        // began to its left. NoDollarBody passes over $(DOLLAR), which waits for the second loop.
        const int id = next_macro_ref(config_macro_prefix, no_dollar, &buffer[0], 0, left, body, right, function);
        if (id == 0) break;
        char* to_free = nullptr;
        const char* replacement = evaluate_macro_function(function, id, body, to_free, set, ctx);
        if (!replacement) {
            gave_up = true;
            return current;
        }
        // The new text is built before to_free is released, since the replacement may lie in that
        // allocation.
        current = std::string(left) + replacement + right;
        free(to_free);
    }
    // $(DOLLAR) is converted last, when no other reference will be looked for, so the '$' it
    // yields cannot start one. For "$(DOLLAR)(A)" the result is "$(A)", and it stays that way.
    size_t pos = 0;
    for (;;) {
        std::string buffer = current;
        char *left = nullptr, *body = nullptr, *right = nullptr, *function = nullptr;
        DollarOnlyBody only_dollar;
        if (!next_macro_ref(config_macro_prefix, only_dollar, &buffer[0], static_cast<int>(pos), left, body, right,
                            function)) {
            break;
        }
        // Continues just after the '$' about to be inserted. With "$(DOLLAR)$(DOLLAR)", left is
        // empty at first, so pos becomes 1 and the next scan of "$$(DOLLAR)" starts at the second
        // '$'.
        pos = strlen(left) + 1;
        current = std::string(left) + "$" + right;
    }
    return current;
}

// Compares the main engine with the slow reference loop over random joins of syntax pieces and
// names. The four extra macros hold half-finished syntax: OPEN leaves a reference unclosed, HALF
// supplies a name, a colon and the start of a default, NAMEPART is part of another macro's name,
// and D yields a $(DOLLAR). The engine may take any shortcut as long as the final text agrees.
TEST_F(MacroExpandTest, MainEngineEqualsRescanningFromTheStart) {
    define("OPEN", "$(A");
    define("HALF", "A:x ");
    define("NAMEPART", "OPE");
    define("D", "$(DOLLAR)");
    const char* const pieces[] = {"$(",    "$",    "(",        ")", ":", " ",      "-", "A",   "B",     "OPEN",
                                  "CLOSE", "HALF", "NAMEPART", "N", "D", "DOLLAR", "x", "$$(", "$ENV(", "_LIST"};
    const size_t piece_count = sizeof pieces / sizeof pieces[0];
    // A fixed starting state makes every run test the same 3000 texts, so a failure can be
    // repeated. The unsigned arithmetic wraps by definition, and the shift drops the low bits,
    // which repeat quickly in a generator of this kind.
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7fff;
    };
    int compared = 0;
    for (int sample = 0; sample < 3000; ++sample) {
        std::string text;
        const int length = 1 + static_cast<int>(next() % 14);
        for (int i = 0; i < length; ++i) text += pieces[next() % piece_count];
        bool gave_up = false;
        const std::string expected = expand_by_rescanning(text, set_, ctx_, gave_up);
        // When the reference loop fails or hits its cap there is no expected text, so the sample
        // is left out instead of being required to fail in the engine too.
        if (gave_up) continue;
        EXPECT_EQ(expand(text), expected) << text;
        ++compared;
    }
    // Guards against a change to the pieces or macros that makes most samples give up, which would
    // let the test pass while comparing little.
    EXPECT_GT(compared, 2500);
    // Shapes the random texts may seldom reach. In "$($(NAMEPART)N)" the inner reference gives
    // "OPE", forming "$(OPEN)", whose value "$(A" then stays as an unclosed reference.
    for (const char* text : {"$(OPEN)) $(CLOSE", "$(OPEN:$(CLOSE)", "$($(NAMEPART)N)", "$(HALF$(CLOSE)",
                             "$(Q:$(HALF)$(CLOSE)", "$(A:x $(CLOSE) y $(D)(A)"}) {
        bool gave_up = false;
        EXPECT_EQ(expand(text), expand_by_rescanning(text, set_, ctx_, gave_up)) << text;
        EXPECT_FALSE(gave_up);
    }
}

TEST_F(MacroExpandTest, ADefaultIsExpandedOnlyWhenUsed) {
    // BAD's value is a failing call; it fails only when the default is taken.
    EXPECT_EQ(expand("$(A:$(BAD))"), "alpha");
    // The empty stack shows that BAD was not evaluated at all, rather than evaluated and its
    // failure dropped.
    EXPECT_TRUE(errors_.isEmpty());
    EXPECT_EQ(expand("$(UNDEFINED:$(BAD))"), kNull);
    EXPECT_EQ(last_error(), "$INT() macro: abcdef does not evaluate to an integer!");
}

TEST_F(MacroExpandTest, InPlaceOptions) {
    // With this option $(DOLLAR) stays in the text, while the reference after it is still
    // expanded.
    EXPECT_EQ(expand_in_place("$(DOLLAR)(A) $(B)", MACRO_EXPAND_KEEP_DOLLAR), "$(DOLLAR)(A) beta");
    // Each backslash is doubled in these literals, so "x\\\\y" is x, two backslashes, y. A run of
    // separators becomes one backslash, except that a pair at the very start stays a pair, as in a
    // share path. A "." segment is kept: only separators change. The PATH case shows that the
    // conversion also covers text brought in by a reference.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a/b/c", "a\\b\\c"},
        {"a//b", "a\\b"},
        {"//server/share", "\\\\server\\share"},
        {"a/./b", "a\\.\\b"},
        {"x\\\\y/z", "x\\y\\z"},
        {"x\\\\y", "x\\y"},
        {"x\\y", "x\\y"},
        {"$(PATH)", "\\a\\b\\c.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_in_place(c.text, MACRO_EXPAND_TO_BACKSLASHES), c.expected) << c.text;
    }
}

TEST_F(MacroExpandTest, SkippingLeavesKnobsFunctionsAndDollar) {
    setenv("VARKEL_EXPAND_TEST_VAR", "envvalue", 1);
    // The set matches names without regard to case: "knob" holds back $(KNOB) and "OTHER" holds
    // back $(other:x), default included.
    AttrNameSet knobs{"knob", "OTHER"};
    std::string text = "$(KNOB) $(A) $ENV(VARKEL_EXPAND_TEST_VAR) $INT(EXPR) $(DOLLAR) $(other:x) $(BOTH)";
    // The result counts the references left standing: $(KNOB), $INT(EXPR), $(DOLLAR) and
    // $(other:x). $ENV is expanded even though it is written as a function, so it is not counted.
    EXPECT_EQ(macro_expand_skipping(text, knobs, set_, ctx_), 4);
    EXPECT_EQ(text, "$(KNOB) alpha envvalue $INT(EXPR) $(DOLLAR) $(other:x) alpha/beta");
    // A knob inside a replacement is left too, and counted.
    define("HOLDS_KNOB", "<$(KNOB)>");
    text = "$(HOLDS_KNOB)";
    EXPECT_EQ(macro_expand_skipping(text, knobs, set_, ctx_), 1);
    EXPECT_EQ(text, "<$(KNOB)>");
    unsetenv("VARKEL_EXPAND_TEST_VAR");
}

// ---------------------------------------------------------------- functions

TEST_F(MacroExpandTest, SpecialFunctions) {
    setenv("VARKEL_EXPAND_TEST_EMPTY", "", 1);
    setenv("VARKEL_EXPAND_TEST_SET", "here", 1);
    // Removes a value the test run might have inherited, since the cases need this variable to be
    // missing rather than empty.
    unsetenv("VARKEL_EXPAND_NO_SUCH_VAR");
    // The engines differ on purpose in several rows. With one number $SUBSTR takes it as a start
    // in the main engine and as a length in the other: for "abcdef" and 2 that gives "cdef" and
    // "ab", and for -3 it gives "def" and "abc". For $CHOICE(2,CHOICES) the main engine skips the
    // empty item and finds "blue", while the in-place engine counts it and returns "". An empty
    // environment variable takes the default only in the in-place engine.
    const BothCase cases[] = {
        {"$ENV(VARKEL_EXPAND_TEST_SET)", "here", "here"},
        {"$ENV(VARKEL_EXPAND_NO_SUCH_VAR)", "UNDEFINED", "UNDEFINED"},
        {"$ENV(VARKEL_EXPAND_NO_SUCH_VAR:none)", "none", "none"},
        {"$ENV(VARKEL_EXPAND_TEST_EMPTY)", "", ""},
        {"$ENV(VARKEL_EXPAND_TEST_EMPTY:dflt)", "", "dflt"},

        {"$INT(EXPR)", "7", "7"},
        {"$INT(EXPR,%05d)", "00007", "00007"},
        {"$INT(BIG,%05d)", "12345678901", "12345678901"},
        {"$INT(BIG,%hhd)", "12345678901", "12345678901"},
        {"$INT(EXPR,%x items)", "7 items", "7 items"},
        {"$INT(EXPR,%%%d%%)", "%7%", "%7%"},
        {"$INT(9*1024)", "9216", "9216"},
        {"$INT(ONE)", "1", "1"},
        {"$REAL(TWO,%.2f)", "2.00", "2.00"},
        {"$REAL(TWO)", "2", "2"},
        {"$REAL(TWO,%.0f)", "2.0", "2.0"},
        {"$REAL(EXPR,%e)", "7.000000e+00", "7.000000e+00"},
        {"$REAL(1/4.0)", "0.25", "0.25"},
        {"$STRING(QUOTED)", "hello", "hello"},
        {"$STRING(QUOTED,<%s>)", "<hello>", "<hello>"},
        {"$STRING(QUOTED,%-7s|)", "hello  |", "hello  |"},
        {"$STRING(SPACED)", "x y", "x y"},
        {"$STRING(A)", "alpha", "alpha"},

        {"$CHOICE(1,a,,c)", "", ""},
        {"$CHOICE(2,a,,c)", "c", "c"},
        {"$CHOICE(ONE,a,b)", "b", "b"},
        {"$CHOICE(0+1,a,b)", "b", "b"},
        {"$CHOICE(2,CHOICES)", "blue", ""},
        {"$CHOICE(0, CHOICES)", "red", "red"},

        {"$SUBSTR(TEXT,-3)", "def", "abc"},
        {"$SUBSTR(TEXT,1,-2)", "bcd", "bcd"},
        {"$SUBSTR(TEXT,2)", "cdef", "ab"},
        {"$SUBSTR(TEXT,1,2)", "bc", "bc"},
        {"$SUBSTR(TEXT,10)", "", "abcdef"},
        {"$SUBSTR(TEXT,-10,2)", "ab", "ab"},
        {"$SUBSTR(TEXT,ONE,ONE)", "b", "b"},
        {"$SUBSTR(UNDEFINED,1)", "", "U"},

        {"$EVAL(EXPR)", "7", "7"},
        {"$EVAL(QUOTED)", "hello", "hello"},
        {"$EVAL(CAT)", "ab", "ab"},
        // The body ends at the first ')'.
        {"$EVAL(strcat(\"a\", \"b\"))", ")", "strcat(\"a\", \"b\")"},
        {"$EVAL(2 > 1)", "true", "true"},
        {"$EVAL({1, \"a\"})", "{ 1,\"a\" }", "{ 1,\"a\" }"},
        {"$EVAL([x = 1; y = x + 1].y)", "2", "2"},
        {"$EVAL([x = 1])", "[ x = 1 ]", "[ x = 1 ]"},
        {"$EVAL(1 +)", "", "1 +"},
        {"$EVAL(SPACED)", "", "x y"},

        {"$Fp(/a/b/c.txt)", "/a/b/", "/a/b/"},
        {"$BASENAME(PATH)", "c.txt", "c.txt"},
        {"$DIRNAME(PATH)", "/a/b/", "/a/b/"},
    };
    for (const BothCase& c : cases) {
        EXPECT_EQ(expand(c.text), c.main) << c.text << " " << errors_.joinedText();
        EXPECT_EQ(expand_in_place(c.text), c.in_place) << c.text << " " << errors_.joinedText();
    }
    // A failed $EVAL is not an error: "$EVAL(1 +)" gives an empty text in one engine and its
    // argument in the other, and neither logs a message.
    EXPECT_TRUE(errors_.isEmpty()) << errors_.joinedText();
    // The environment belongs to the whole process, so the variables are removed before other
    // tests run.
    unsetenv("VARKEL_EXPAND_TEST_EMPTY");
    unsetenv("VARKEL_EXPAND_TEST_SET");
}

TEST_F(MacroExpandTest, EvalSeesTheContextRecord) {
    compat_lodax::Lodax ad;
    ad.InsertAttrText("Cpus = 8");
    // This flag decides whether the record and prefix below are consulted at all. Both must be set
    // for a reference such as $(TARGET.Cpus) to be answered from the record, where the attribute
    // is stored as plain Cpus.
    ctx_.is_context_ex = 1;
    ctx_.ad = &ad;
    ctx_.ad_prefix = "TARGET.";
    EXPECT_EQ(expand("$EVAL(Cpus * 2)"), "16");
    define("FROM_AD", "$(TARGET.Cpus)");
    EXPECT_EQ(expand("$(FROM_AD)"), "8");
    // The record pointer is still set, yet with the flag at 0 it must be ignored. Cpus then has no
    // value, and the expression's undefined result is printed as a word instead of failing.
    ctx_.is_context_ex = 0;
    EXPECT_EQ(expand("$EVAL(Cpus * 2)"), "undefined");
}

TEST_F(MacroExpandTest, EvalConvertsDollarInItsArgument) {
    // The argument names a macro, whose value is expanded, $(DOLLAR) included, before it is
    // evaluated. The evaluator therefore sees strcat("$", "5") and gives "$5".
    define("PRICE", "strcat(\"$(DOLLAR)\", \"5\")");
    EXPECT_EQ(expand("$EVAL(PRICE)"), "$5");
    EXPECT_EQ(expand_in_place("$EVAL(PRICE)"), "$5");
    // When the expression fails, the main engine gives the expanded text
    // only if the text needed expanding.
    define("BROKEN", "$(A) +");
    // Compare "$EVAL(SPACED)" in the table of functions: "x y" needed no expansion, and there the
    // main engine gives an empty text.
    EXPECT_EQ(expand("$EVAL(BROKEN)"), "alpha +");
    EXPECT_EQ(expand_in_place("$EVAL(BROKEN)"), "alpha +");
}

TEST_F(MacroExpandTest, RandomFunctionsPickFromTheirList) {
    // A fixed seed makes the picks the same on each run, so the check for more than one distinct
    // value cannot fail by chance now and then.
    seed_random(12345);
    // Steps of 5 counted from the minimum: 10, 15 and 20, with the maximum itself allowed.
    const std::set<std::string> steps = {"10", "15", "20"};
    const std::set<std::string> colours = {"red", "green", "blue"};
    std::set<std::string> seen_steps;
    for (int i = 0; i < 60; ++i) {
        const std::string main = expand("$RANDOM_INTEGER(10,20,5)");
        const std::string in_place = expand_in_place("$RANDOM_INTEGER(10, 20, 5)");
        EXPECT_TRUE(steps.count(main)) << main;
        EXPECT_TRUE(steps.count(in_place)) << in_place;
        seen_steps.insert(main);
        EXPECT_TRUE(colours.count(expand("$RANDOM_CHOICE(red, green, blue)")));
        EXPECT_TRUE(colours.count(expand("$RANDOM_CHOICE(CHOICES)")));
        const std::string kept = expand_in_place("$RANDOM_CHOICE(CHOICES)");
        // CHOICES has an empty item, which the in-place engine may pick; the main engine drops it,
        // so its check above accepts only the three colours.
        EXPECT_TRUE(kept.empty() || colours.count(kept)) << kept;
        // Equal bounds are a valid range of one value, and a negative minimum is accepted.
        const std::string one = expand("$RANDOM_INTEGER(-3,-3)");
        EXPECT_EQ(one, "-3");
    }
    EXPECT_GT(seen_steps.size(), 1u) << "the pick is not always the same";
    // The whole range of long: no overflow in the count of values.
    const std::string wide = expand("$RANDOM_INTEGER(-9223372036854775808,9223372036854775807)");
    // The range holds 2^64 values, one more than an unsigned 64-bit counter can express, so a
    // plain max - min + 1 would wrap to 0.
    EXPECT_NE(wide, kNull);
    EXPECT_TRUE(errors_.isEmpty()) << errors_.joinedText();
}

struct ErrorCase {
    const char* text;
    const char* main;      // the main engine's message
    const char* in_place;  // the in-place engine's message
};

TEST_F(MacroExpandTest, FunctionErrors) {
    // Indexes count from 0, so 3 is one past the end of a,b,c and is reported as out of range,
    // while a negative number or one at the top of the int range is refused as no index at all.
    // The length 4294967296 is 2^32, which would turn into 0 if cut to 32 bits. For
    // "$SUBSTR(TEXT,x y)" the messages name different arguments because the engines read a single
    // number differently.
    const ErrorCase cases[] = {
        {"$RANDOM_CHOICE()", "$RANDOM_CHOICE() macro in config file empty!", "$RANDOM_CHOICE() error: no list"},
        {"$RANDOM_INTEGER(x,5)", "$RANDOM_INTEGER() config macro: invalid min!",
         "$RANDOM_INTEGER() error: invalid min"},
        {"$RANDOM_INTEGER(1)", "$RANDOM_INTEGER() config macro: invalid max!", "$RANDOM_INTEGER() error: invalid max"},
        {"$RANDOM_INTEGER(1,5,0)", "$RANDOM_INTEGER() config macro: invalid step!",
         "$RANDOM_INTEGER() error: invalid step"},
        {"$RANDOM_INTEGER(1,5,z)", "$RANDOM_INTEGER() config macro: invalid step!",
         "$RANDOM_INTEGER() error: invalid step"},
        {"$RANDOM_INTEGER(5,1)", "$RANDOM_INTEGER() config macro: min > max!", "$RANDOM_INTEGER() error: min > max"},
        {"$CHOICE(3,a,b,c)", "$CHOICE() config macro: index 3 is out of range!",
         "$CHOICE() error: index 3 is out of range"},
        {"$CHOICE(x y,a,b)", "$CHOICE() macro: x y is invalid index!", "$CHOICE() error: 'x y' is invalid index"},
        {"$CHOICE(-1,a,b)", "$CHOICE() macro: -1 is invalid index!", "$CHOICE() error: '-1' is invalid index"},
        {"$CHOICE(2147483647,a)", "$CHOICE() macro: 2147483647 is invalid index!",
         "$CHOICE() error: '2147483647' is invalid index"},
        {"$CHOICE(0,NO_SUCH_LIST)", "$CHOICE() macro: no list named NO_SUCH_LIST!",
         "$CHOICE() error: no list named NO_SUCH_LIST"},
        {"$SUBSTR(TEXT,x y)", "$SUBSTR() macro: x y is invalid start index!", "$SUBSTR() error: x y is invalid length"},
        {"$SUBSTR(TEXT,2147483647,1)", "$SUBSTR() macro: 2147483647 is invalid start index!",
         "$SUBSTR() error: 2147483647 is invalid start"},
        {"$SUBSTR(TEXT,1,4294967296)", "$SUBSTR() macro: 4294967296 is invalid length !",
         "$SUBSTR() error: 4294967296 is invalid length"},
        {"$INT(TEXT)", "$INT() macro: abcdef does not evaluate to an integer!",
         "$INT() error: abcdef does not evaluate to an integer"},
        {"$REAL(TEXT)", "$REAL() macro: abcdef does not evaluate to an real!",
         "$REAL() error: abcdef does not evaluate to a real"},
    };
    for (const ErrorCase& c : cases) {
        // Clearing before each case keeps a message from an earlier one from satisfying the
        // checks. The assignment leaves set_.errors pointing at the same stack.
        errors_ = ErrorStack();
        EXPECT_EQ(expand(c.text), kNull) << c.text;
        EXPECT_EQ(last_error(), c.main) << c.text;
        EXPECT_STREQ(errors_.subsystemAt(0), "Config");
        EXPECT_EQ(expand_in_place(c.text), kNull) << c.text;
        EXPECT_EQ(last_error(), c.in_place) << c.text;
    }
    // Engine-specific checks.
    errors_ = ErrorStack();
    // These inputs are checked in one engine only, because the result or the wording belongs to
    // that engine.
    EXPECT_EQ(expand("$CHOICE(,a)"), kNull);
    EXPECT_EQ(last_error(), "$CHOICE() config macro: no index!");
    EXPECT_EQ(expand("$SUBSTR(TEXT)"), kNull);
    EXPECT_EQ(last_error(), "$SUBSTR() macro: no length specified!");
    EXPECT_EQ(expand_in_place("$CHOICE(1)"), kNull);
    EXPECT_EQ(last_error(), "$CHOICE() error: no list");
}

TEST_F(MacroExpandTest, SubmitSetsTagTheirErrors) {
    // Added with |= so that the other options stay as they were. The failure itself is the same;
    // only the subsystem recorded with it changes from "Config" to "Submit".
    set_.options |= MACRO_SET_SUBMIT;
    EXPECT_EQ(expand("$INT(TEXT)"), kNull);
    EXPECT_STREQ(errors_.subsystemAt(0), "Submit");
}

// A user-written format reaches the formatter only as exactly one
// conversion of the function's kind.
TEST_F(MacroExpandTest, FormatsAreChecked) {
    // A printf format decides which arguments are read, so a wrong one reads values nobody passed:
    // a second conversion or a '*' width asks for another argument, %s takes a number for a
    // pointer, and %n writes to memory. A format with no conversion, with a stray '%' or with a
    // huge width or precision is refused as well. "%%" is allowed, as the $INT case with "%%%d%%"
    // shows.
    const char* const refused[] = {
        "$INT(EXPR,%n)",    "$INT(EXPR,%s)",   "$INT(EXPR,%f)",  "$INT(EXPR,%d%d)",    "$INT(EXPR,%d %s)",
        "$INT(EXPR,plain)", "$INT(EXPR,%)",    "$INT(EXPR,%d%)", "$INT(EXPR,%*d)",     "$INT(EXPR,%5%d)",
        "$INT(EXPR,%p)",    "$INT(EXPR,%c)",   "$INT(EXPR,%v)",  "$INT(EXPR,%99999d)", "$INT(EXPR,%.99999d)",
        "$REAL(TWO,%d)",    "$REAL(TWO,%n)",   "$REAL(TWO,%s)",  "$REAL(TWO,%f%f)",    "$STRING(A,%d)",
        "$STRING(A,%S)",    "$STRING(A,%s%s)", "$STRING(A,%n)",  "$STRING(A,none)",
    };
    for (const char* text : refused) {
        // Without this, the message left by the previous format would make the search for the
        // shared wording succeed.
        errors_ = ErrorStack();
        EXPECT_EQ(expand(text), kNull) << text;
        EXPECT_NE(last_error().find("is not a valid format specifier"), std::string::npos)
            << text << ": " << last_error();
        EXPECT_EQ(expand_in_place(text), kNull) << text;
        EXPECT_NE(last_error().find("is not a valid format specifier"), std::string::npos) << text;
    }
    errors_ = ErrorStack();
    EXPECT_EQ(expand("$INT(EXPR,%n)"), kNull);
    EXPECT_EQ(last_error(), "$INT() macro: '%n' is not a valid format specifier!");
    EXPECT_EQ(expand("$REAL(TWO,%d)"), kNull);
    EXPECT_EQ(last_error(), "$REAL() macro: '%d' is not a valid format specifier!");
    EXPECT_EQ(expand("$STRING(A,%d)"), kNull);
    EXPECT_EQ(last_error(), "$STRING macro: '%d' is not a valid format specifier!");
    EXPECT_EQ(expand_in_place("$STRING(A,%d)"), kNull);
    EXPECT_EQ(last_error(), "$STRING() error: '%d' is not a valid format specifier");
    // A result is kept to 56 characters.
    EXPECT_EQ(expand("$INT(EXPR,%060d)").size(), 56u);
}

// ---------------------------------------------------------------- paths

TEST_F(MacroExpandTest, PathFunctions) {
    // Used by the f letter to complete relative paths; the other letters work on the text of the
    // path alone.
    ctx_.cwd = "/work/dir";
    // Letters after $F combine. p keeps the directory, n the base name and x the extension; each d
    // adds one parent directory, so for /a/b/c.txt d gives "b/", dd "a/b/" and ddd "/a/b/". b
    // strips the separator at the edge, turning "/a/b/" into "/a/b" and ".txt" into "txt". A dot
    // counts only in the last component, so /a.d/b has no extension, and .cfg is all extension
    // with an empty name. A drive letter counts as an absolute path, so f leaves C:\x alone.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"$Fp(/a/b/c.txt)", "/a/b/"},
        {"$Fpb(/a/b/c.txt)", "/a/b"},
        {"$Fn(/a/b/c.txt)", "c"},
        {"$Fx(/a/b/c.txt)", ".txt"},
        {"$Fxb(/a/b/c.txt)", "txt"},
        {"$Fnx(/a/b/c.txt)", "c.txt"},
        {"$Fpn(/a/b/c.txt)", "/a/b/c"},
        {"$Fd(/a/b/c.txt)", "b/"},
        {"$Fdd(/a/b/c.txt)", "a/b/"},
        {"$Fddd(/a/b/c.txt)", "/a/b/"},
        {"$Fdb(/a/b/c.txt)", "b"},
        {"$Fdn(/a/b/c.txt)", "b/c"},
        {"$Fdx(/a/b/c.txt)", "b/c.txt"},
        {"$Fd(c.txt)", ""},
        {"$Fdn(c.txt)", "c"},
        {"$F(/a/b/c.txt)", "/a/b/c.txt"},
        {"$FPN(/a/b/c.txt)", "/a/b/c"},
        {"$Fqa(x y)", "'x y'"},
        {"$Fq(x y)", "\"x y\""},
        {"$Fn(\"/a/b/c.txt\")", "c"},
        {"$Fx(/a.d/b)", ""},
        {"$Fxb(/a.d/b)", ""},
        {"$Fn(/a/b/.cfg)", ""},
        {"$BASENAME(c.txt)", "c.txt"},
        {"$DIRNAME(c.txt)", ""},
        {"$Fpb(c.txt)", ""},
        {"$Fu(a\\b\\c.txt)", "a/b/c.txt"},
        {"$Fw(a/b/c.txt)", "a\\b\\c.txt"},
        {"$Fpw(a/b/c.txt)", "a\\b\\"},
        {"$Fd(\\\\srv\\share\\f.txt)", "share\\"},
        {"$Fdd(\\\\srv\\share\\f.txt)", "\\\\srv\\share\\"},
        {"$Ff(c.txt)", "/work/dir/c.txt"},
        {"$Ff(./c.txt)", "/work/dir/c.txt"},
        {"$Ff(/abs/c.txt)", "/abs/c.txt"},
        {"$Ff(C:\\x)", "C:\\x"},
        {"$Ffw(sub/c.txt)", "\\work\\dir\\sub\\c.txt"},
        {"$Fdf(c.txt)", "dir/"},
        {"$Fp(PATH)", "/a/b/"},
        {"$Fo(x)", "$Fo(x)"},
        {"$f(x)", "$f(x)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand(c.text), c.expected) << c.text;
        EXPECT_EQ(expand_in_place(c.text), c.expected) << c.text;
    }
    // A directory that already ends in a slash must not produce a doubled one, and with no
    // directory at all the relative path comes back as it is.
    ctx_.cwd = "/work/dir/";
    EXPECT_EQ(expand("$Ff(c.txt)"), "/work/dir/c.txt");
    ctx_.cwd = nullptr;
    EXPECT_EQ(expand("$Ff(c.txt)"), "c.txt");
}

// ---------------------------------------------------------------- bounds

TEST_F(MacroExpandTest, ACycleOfReferencesEndsWithAnError) {
    define("CYCLE_A", "$(CYCLE_B)");
    define("CYCLE_B", "$(CYCLE_A)");
    for (int engine = 0; engine < 2; ++engine) {
        // Cleared for each engine, otherwise the second pass could succeed on the message logged
        // by the first.
        errors_ = ErrorStack();
        EXPECT_EQ(engine == 0 ? expand("x $(CYCLE_A) y") : expand_in_place("x $(CYCLE_A) y"), kNull);
        EXPECT_NE(last_error().find("nests more than 64 references deep"), std::string::npos) << last_error();
        EXPECT_NE(last_error().find("cycle"), std::string::npos);
    }
}

TEST_F(MacroExpandTest, CyclesThroughFunctionArgumentsEnd) {
    // Here the cycle runs through function arguments rather than plain references: $INT looks up
    // LOOP_Y, whose value is again an $INT call that looks up LOOP_X, and so on. The depth must be
    // carried into the expansion of an argument, or each call would start counting from zero and
    // the recursion would not end.
    define("LOOP_X", "$INT(LOOP_Y)");
    define("LOOP_Y", "$INT(LOOP_X)");
    EXPECT_EQ(expand("$(LOOP_X)"), kNull);
    EXPECT_NE(last_error().find("nests more than"), std::string::npos) << last_error();
    errors_ = ErrorStack();
    EXPECT_EQ(expand_in_place("$(LOOP_X)"), kNull);
    EXPECT_NE(last_error().find("nests more than"), std::string::npos) << last_error();
    // A growing cycle ends too.
    define("GROW_A", "$(GROW_B)$(GROW_B)");
    define("GROW_B", "$(GROW_A)$(GROW_A)");
    errors_ = ErrorStack();
    EXPECT_EQ(expand("$(GROW_A)"), kNull);
    // The references double at every level, so either the depth bound or the size bound could stop
    // this. The test asks only that it ends with an error.
    EXPECT_FALSE(errors_.isEmpty());
}

TEST_F(MacroExpandTest, RunawayGrowthEndsWithAnError) {
    // Ten copies of the level below, four levels: 10^4 leaves of 1000
    // characters, more than the bound allows.
    const char* names[] = {"W0", "W1", "W2", "W3", "W4"};
    // W0 to W3 each hold ten references to the next name, and W4 is the leaf. W0 thus grows to 10
    // * 10 * 10 * 10 * 1000 = 10,000,000 characters, while W2 is two levels above the leaf and
    // gives 10 * 10 * 1000 = 100,000.
    for (int level = 0; level < 4; ++level) {
        std::string value;
        for (int i = 0; i < 10; ++i) value += std::string("$(") + names[level + 1] + ")";
        define(names[level], value.c_str());
    }
    define("W4", std::string(1000, 'x').c_str());
    EXPECT_EQ(expand("$(W0)"), kNull);
    EXPECT_NE(last_error().find("grows past"), std::string::npos) << last_error();
    errors_ = ErrorStack();
    EXPECT_EQ(expand_in_place("$(W0)"), kNull);
    EXPECT_NE(last_error().find("grows past"), std::string::npos) << last_error();
    // Below the bound the same shape expands.
    EXPECT_EQ(expand("$(W2)"), std::string(100 * 1000, 'x'));
}

TEST_F(MacroExpandTest, TwentyNestedReferencesExpand) {
    define("LEVEL20", "bottom");
    // LEVEL0 to LEVEL19 each add one pair of brackets around the next level, so the result has
    // twenty pairs. This depth is well inside the limit of 64 that the cycle tests run into.
    for (int level = 19; level >= 0; --level) {
        const std::string value = "<$(LEVEL" + std::to_string(level + 1) + ")>";
        define(("LEVEL" + std::to_string(level)).c_str(), value.c_str());
    }
    const std::string expected = std::string(20, '<') + "bottom" + std::string(20, '>');
    EXPECT_EQ(expand("$(LEVEL0)"), expected);
    EXPECT_EQ(expand_in_place("$(LEVEL0)"), expected);
}

// Without an ErrorStack an expansion error is the configuration's fatal
// error: the program stops with the message.
TEST_F(MacroExpandTest, WithoutAnErrorStackErrorsAreFatal) {
    set_.errors = nullptr;
    // The expansion ends the process, so it runs in a child that must exit with code 4. The
    // expected text is a regular expression matched against the child's error output, hence the
    // escaped '$' and parentheses.
    EXPECT_EXIT(expand("$CHOICE(3,a,b,c)"), ::testing::ExitedWithCode(4),
                "\\$CHOICE\\(\\) config macro: index 3 is out of range!");
    define("CYCLE_A", "$(CYCLE_B)");
    define("CYCLE_B", "$(CYCLE_A)");
    EXPECT_EXIT(expand_in_place("$(CYCLE_A)"), ::testing::ExitedWithCode(4), "nests more than 64");
}

struct HostError {
    std::string message;
};
// Never returns to the engine: the exception unwinds through the expansion to the handler in the
// test.
[[noreturn]] void throwing_hook(const char* message) { throw HostError{message}; }

// A library host's hook turns the stop into its own error; the expansion
// it unwinds leaves nothing behind that changes the next one.
TEST_F(MacroExpandTest, AHostsHookTurnsTheStopIntoItsOwnError) {
    set_.errors = nullptr;
    define("LOOP_X", "$INT(LOOP_Y)");
    define("LOOP_Y", "$INT(LOOP_X)");
    // The hook is not part of the macro set or the context, so the earlier one is kept and put
    // back after the loop; otherwise later fatal errors would throw HostError too.
    const ConfigFatalHook previous = set_config_fatal_hook(throwing_hook);
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"$REAL(TEXT)", "$REAL() macro: abcdef does not evaluate to an real!"},
        {"$INT(EXPR,%n)", "$INT() macro: '%n' is not a valid format specifier!"},
        {"$(LOOP_X)", "nests more than 64 references deep"},
    };
    for (const auto& c : cases) {
        try {
            expand(c.text);
            // Reached only if the expansion returned instead of throwing, which would otherwise
            // pass unnoticed.
            ADD_FAILURE() << c.text << " did not stop";
        } catch (const HostError& e) {
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
    set_config_fatal_hook(previous);
    set_.errors = &errors_;
    // Sixty nested defaults come close to the limit of 64. If the unwound $(LOOP_X) had left more
    // than a few levels on the depth count, this valid text would be refused.
    std::string deep = "bottom";
    for (int level = 0; level < 60; ++level) deep = "$(UNDEFINED:" + deep + ")";
    EXPECT_EQ(expand(deep), "bottom") << "an unwound expansion left its depth behind";
}

// ---------------------------------------------------------------- self references

TEST_F(MacroExpandTest, SelfReferences) {
    // The prefixes matter because X can be reached under several names. When expanding for LN.X,
    // the references $(X), $(LN.X) and $(ln.x:d) all mean the macro itself and give "local", the
    // value of LN.X, not "plain". For SUB.X, $(X) still finds "local", $(SUB.X) has no value and
    // becomes empty, and $(Y) is not a self reference and stays.
    ctx_.local_name = "LN";
    ctx_.subsys = "SUB";
    define("LN.X", "local");
    define("X", "plain");
    struct Case {
        const char* value;
        const char* name;
        const char* expected;
    } cases[] = {
        {"$(A) more", "A", "alpha more"},
        {"$(a)$(B)", "A", "alpha$(B)"},
        {"$(X) $(LN.X) $(ln.x:d)", "LN.X", "local local local"},
        {"$(X) $(SUB.X) $(Y)", "SUB.X", "local  $(Y)"},
        {"$(UNSET:dflt) $(UNSET:$(UNSET))", "UNSET", "dflt $(UNSET)"},
        {"$Fn(PATH).$(DOLLAR)", "PATH", "c.$(DOLLAR)"},
        {"$INT(EXPR) $(EXPR)", "EXPR", "$INT(EXPR) 3+4"},
        {"", "A", ""},
    };
    for (const Case& c : cases) {
        // Expands only references to the given name, so $(B) or $INT(EXPR) stay in the text for
        // later. A default that is taken is inserted as written: $(UNSET:$(UNSET)) becomes
        // $(UNSET). The caller frees the result.
        char* result = expand_self_refs(c.value, c.name, set_, ctx_);
        ASSERT_NE(result, nullptr) << c.value;
        EXPECT_EQ(std::string(result), c.expected) << c.value;
        free(result);
    }
    // An empty name is a programming error that stops the process with an assertion instead of a
    // logged message; the pattern is the text of the asserted condition.
    EXPECT_DEATH(expand_self_refs("x", "", set_, ctx_), "self != 0 && self\\[0\\] != 0");
}

// A text without a '$' comes back byte for byte from both the full
// expansion and the self-reference expansion, on its own and as the value
// of a reference inside another text; a null text reads as empty.
TEST_F(MacroExpandTest, TextsWithoutADollarComeBackAsTheyAre) {
    // The texts hold characters that have a meaning elsewhere: parentheses, a colon, backslashes,
    // the bare word DOLLAR, a printf conversion, bytes above 127 and a string of over 5000
    // characters. Without a '$' none of them may be interpreted, changed or cut.
    const std::string cases[] = {
        "",          " ",           "plain",  "(A)", "A)", "\\share\\dir\\",
        "x = y : z", "caf\xc3\xa9", "DOLLAR", "%s",  "\t", std::string(5000, 'v') + "(",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(expand(text), text);
        char* self = expand_self_refs(text.c_str(), "A", set_, ctx_);
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(std::string(self), text);
        free(self);
        define("PLAIN", text.c_str());
        EXPECT_EQ(expand("<$(PLAIN)>"), "<" + text + ">");
    }
    char* from_null = macro_expand(nullptr, set_, ctx_);
    // Null as a result is reserved for failure, so even an absent input yields an allocated empty
    // string that must be freed.
    ASSERT_NE(from_null, nullptr);
    EXPECT_STREQ(from_null, "");
    free(from_null);
    char* self_null = expand_self_refs(nullptr, "A", set_, ctx_);
    ASSERT_NE(self_null, nullptr);
    EXPECT_STREQ(self_null, "");
    free(self_null);
}

// ---------------------------------------------------------------- scanner

TEST(MacroScanner, CutsTheTextInPlace) {
    // A writable array, not a pointer to a literal, because the scanner puts terminators into it.
    // The four pointers then refer to pieces of this same buffer and are valid only as long as it
    // is.
    char text[] = "left $ENV(HOME:dflt) right";
    char *left = nullptr, *body = nullptr, *right = nullptr, *function = nullptr;
    NoDollarBody check;
    EXPECT_EQ(next_macro_ref(config_macro_prefix, check, text, 0, left, body, right, function), MACRO_FUNC_ENV);
    EXPECT_STREQ(left, "left ");
    EXPECT_STREQ(function, "ENV");
    EXPECT_STREQ(body, "HOME:dflt");
    EXPECT_STREQ(right, " right");

    // The check turns $(DOLLAR) down and the scan goes on to $(A), so the refused reference ends
    // up whole in the left part. A plain reference has an empty function name rather than a null
    // one.
    char plain[] = "$(DOLLAR) $(A)";
    EXPECT_EQ(next_macro_ref(config_macro_prefix, check, plain, 0, left, body, right, function), MACRO_FUNC_PLAIN);
    EXPECT_STREQ(left, "$(DOLLAR) ");
    EXPECT_STREQ(function, "");
    EXPECT_STREQ(body, "A");

    char none[] = "$(A) text";
    // Offset 4 is the blank after "$(A)", so the reference before it is not seen.
    EXPECT_EQ(next_macro_ref(config_macro_prefix, check, none, 4, left, body, right, function), 0);
    EXPECT_STREQ(none, "$(A) text") << "nothing is cut when nothing is found";
}

TEST(MacroScanner, DoubleDollarReferences) {
    // A body in square brackets ends at "])", so the parentheses in "[Memory * (1 + 2)]" do not
    // close it. Without brackets the body must be a name with an optional default, which "x y" is
    // not, and a single '$' does not match.
    struct Case {
        const char* text;
        bool found;
        const char* body;
        const char* right;
    } cases[] = {
        {"a $$(Memory) b", true, "Memory", " b"},
        {"$$(Name:dflt)", true, "Name:dflt", ""},
        {"$$([Memory * (1 + 2)]) z", true, "[Memory * (1 + 2)]", " z"},
        {"$(Memory) $$(x y)", false, "", ""},
        {"$$([unclosed)", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string copy = c.text;
        char *left = nullptr, *body = nullptr, *right = nullptr;
        EXPECT_EQ(next_dollar_dollar_ref(&copy[0], 0, left, body, right), c.found) << c.text;
        if (!c.found) continue;
        EXPECT_STREQ(body, c.body) << c.text;
        EXPECT_STREQ(right, c.right) << c.text;
    }
}

TEST(MacroScanner, MetaknobArguments) {
    // An argument is a number, then an optional mark: '?' sets optional, '#' or '+' sets rest. The
    // colon is given as an offset into the body, so both "3+:" and "12:" yield 2, and -1 means no
    // default. The body stops at the first ')', which is why the default in the fourth case is cut
    // after "(with".
    struct Case {
        const char* text;
        const char* body;
        int index;
        bool optional;
        bool rest;
        int colon;
    } cases[] = {
        {"x $(1) y", "1", 1, false, false, -1},
        {"$(A) $(2?)", "2?", 2, true, false, -1},
        {"$(0#)", "0#", 0, false, true, -1},
        {"$(3+:a default (with) text)", "3+:a default (with", 3, false, true, 2},
        {"$(12:x)", "12:x", 12, false, false, 2},
    };
    for (const Case& c : cases) {
        std::string copy = c.text;
        char *left = nullptr, *body = nullptr, *right = nullptr, *function = nullptr;
        // The check object also carries results: accepting a body fills in its index, flags and
        // colon offset, so it is read after the scan and made anew for each case.
        MetaArgOnlyBody check;
        ASSERT_EQ(next_macro_ref(metaknob_arg_macro_prefix, check, &copy[0], 0, left, body, right, function),
                  MACRO_FUNC_PLAIN)
            << c.text;
        EXPECT_STREQ(body, c.body) << c.text;
        EXPECT_EQ(check.index, c.index) << c.text;
        EXPECT_EQ(check.optional, c.optional) << c.text;
        EXPECT_EQ(check.rest, c.rest) << c.text;
        EXPECT_EQ(check.colon_offset, c.colon) << c.text;
    }
    // None of these bodies starts with a digit, so the scan passes over all of them and reports 0.
    std::string no_args = "$(A) $ENV(B) $(x1)";
    char *left = nullptr, *body = nullptr, *right = nullptr, *function = nullptr;
    MetaArgOnlyBody check;
    EXPECT_EQ(next_macro_ref(metaknob_arg_macro_prefix, check, &no_args[0], 0, left, body, right, function), 0);
}

TEST(MacroScanner, PrefixChecks) {
    struct Case {
        const char* prefix;  // followed by '('
        int id;
        int mode;
    } cases[] = {
        {"$(", MACRO_FUNC_PLAIN, MACRO_BODY_NAME},
        {"$ENV(", MACRO_FUNC_ENV, MACRO_BODY_NAME},
        {"$RANDOM_CHOICE(", MACRO_FUNC_RANDOM_CHOICE, MACRO_BODY_ANY},
        {"$RANDOM_INTEGER(", MACRO_FUNC_RANDOM_INTEGER, MACRO_BODY_ANY},
        {"$CHOICE(", MACRO_FUNC_CHOICE, MACRO_BODY_ANY},
        {"$SUBSTR(", MACRO_FUNC_SUBSTR, MACRO_BODY_ANY},
        {"$INT(", MACRO_FUNC_INT, MACRO_BODY_ANY},
        {"$REAL(", MACRO_FUNC_REAL, MACRO_BODY_ANY},
        {"$STRING(", MACRO_FUNC_STRING, MACRO_BODY_ANY},
        {"$EVAL(", MACRO_FUNC_EVAL, MACRO_BODY_ANY},
        {"$BASENAME(", MACRO_FUNC_BASENAME, MACRO_BODY_ANY},
        {"$DIRNAME(", MACRO_FUNC_DIRNAME, MACRO_BODY_ANY},
        {"$F(", MACRO_FUNC_F, MACRO_BODY_ANY},
        {"$FabdfnpquwxABDFNPQUWX(", MACRO_FUNC_F, MACRO_BODY_ANY},
        {"$Fz(", 0, 0},
        {"$Int(", 0, 0},
        {"$$(", 0, 0},
        {"$$ENV(", 0, 0},
    };
    for (const Case& c : cases) {
        int mode = -1;
        // The length covers the text before the '(' but not the parenthesis itself: for "$ENV(" it
        // is 4.
        const int length = static_cast<int>(strlen(c.prefix)) - 1;
        EXPECT_EQ(config_macro_prefix(c.prefix, length, mode), c.id) << c.prefix;
        // An id of 0 means no match, and the mode then has no meaning to check. "$Int(" is refused
        // because function names are case-sensitive, while the letters after $F are accepted in
        // both cases.
        if (c.id) {
            EXPECT_EQ(mode, c.mode) << c.prefix;
        }
    }
    int mode = -1;
    // The length 2 covers "$$", yet the answer depends on the character after the '(': a '['
    // selects the bracketed body and anything like a name selects the name body.
    EXPECT_EQ(dollar_dollar_macro_prefix("$$([", 2, mode), MACRO_FUNC_DOLLAR_DOLLAR);
    EXPECT_EQ(mode, MACRO_BODY_BRACKET);
    EXPECT_EQ(dollar_dollar_macro_prefix("$$(N", 2, mode), MACRO_FUNC_DOLLAR_DOLLAR);
    EXPECT_EQ(mode, MACRO_BODY_NAME);
    EXPECT_EQ(dollar_dollar_macro_prefix("$(N", 1, mode), 0);
    EXPECT_EQ(metaknob_arg_macro_prefix("$ENV(", 4, mode), 0);
}

TEST(MacroScanner, EvaluateOneReference) {
    MacroSet set;
    ErrorStack errors;
    set.errors = &errors;
    MacroEvalContext ctx{};
    macro_insert("NAME", "value", set, kDetectedMacroSource, ctx);
    char body[] = "NAME";
    char* to_free = nullptr;
    // The result may or may not lie in to_free, so it has to be used before that pointer is
    // released.
    const char* result = evaluate_macro_function("", MACRO_FUNC_PLAIN, body, to_free, set, ctx);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "value");
    free(to_free);
    char bad[] = "x";
    EXPECT_EQ(evaluate_macro_function("NOPE", 99, bad, to_free, set, ctx), nullptr);
    // The pointer still held the address freed above, so a failing call has to reset it; a caller
    // that frees it after every call would otherwise free the same memory twice.
    EXPECT_EQ(to_free, nullptr);
    EXPECT_STREQ(errors.messageAt(0), "Unknown special config macro 99!");
    std::string text = "$X(y)";
    // Leaving an unknown function in the text counts as success, unlike the unknown id above,
    // which is an error.
    EXPECT_TRUE(macro_expand_in_place(text, 0, set, ctx));
    EXPECT_EQ(text, "$X(y)") << "$X is not a function";
}

}  // namespace
