// Parse, print, parse again: the second tree must equal the first, in both
// syntaxes, over a corpus of realistic records, every operator, every byte
// of a string and of a name, and the real formats.  What the formats cannot
// carry (round_trip.h) is checked to settle after one round.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/value.h"
#include "round_trip.h"

using lodax_test::ParseText;
using lodax_test::PrintTree;

namespace {

// Print, parse, compare.  (Texts of records are not compared: a record
// writes its attributes in the order of its name map.)
void ExpectExactRoundTrip(const lodax::ExprTree* tree, bool old_syntax, const std::string& label) {
    std::string text = PrintTree(tree, old_syntax);
    std::unique_ptr<lodax::ExprTree> back = ParseText(text, old_syntax);
    ASSERT_TRUE(back) << label << " (old " << old_syntax << "): " << text;
    EXPECT_TRUE(back->StructurallyEqual(tree)) << label << " (old " << old_syntax << "): " << text;
}

std::unique_ptr<lodax::Literal> StringLiteral(const std::string& s) {
    lodax::Value v;
    v.SetText(s);
    return std::unique_ptr<lodax::Literal>(lodax::Literal::CreateFromValue(v, 0));
}

std::unique_ptr<lodax::Literal> RealLiteral(double d) {
    lodax::Value v;
    v.SetReal(d);
    return std::unique_ptr<lodax::Literal>(lodax::Literal::CreateFromValue(v, 0));
}

std::string AllBytes() {
    std::string s;
    for (int c = 1; c < 256; ++c) s += static_cast<char>(c);
    return s;
}

const char* const kCorpus[] = {
    // A job record and a machine's requirements, as the pool writes them.
    "[ ClusterId = 1234; ProcId = 0; Owner = \"alice\"; Cmd = \"C:\\\\jobs\\\\run.exe\";"
    "  Args = \"-n 10 --name 'x y'\"; RequestMemory = 2048; RequestDisk = 100K;"
    "  ImageSize = 1.5M; JobPrio = -5; ExitBySignal = false; Rank = 0.0;"
    "  QDate = absTime(\"2024-05-01T12:00:00+02:00\"); MaxRuntime = relTime(\"1+02:03:04\");"
    "  Requirements = (TARGET.OpSys == \"WINDOWS\") && (TARGET.Arch == \"X86_64\") &&"
    "                 (TARGET.Memory >= RequestMemory) && (TARGET.Disk >= RequestDisk);"
    "  Environment = \"A=1;B=2\"; TransferInput = { \"a.txt\", \"b.dat\" };"
    "  PeriodicRemove = (JobStatus == 5) && (CurrentTime - EnteredCurrentStatus > 3600) ]",
    "[ Name = \"slot1@host\"; Cpus = 8; Memory = 16384; MachineLoad = 0.25; FloatScore = 1234567;"
    "  Start = InputIdle > 15 * 60 || isUndefined(RemoteUser);"
    "  Rank = ifThenElse(Owner =?= \"bob\", 10, 0); Offline = .MY.Disabled isnt true;"
    "  Slots = { [ Id = 1; State = \"Claimed\" ], [ Id = 2; State = \"Unclaimed\" ] };"
    "  Chosen = Slots[1].State; Mask = ~Flags & 0xFF | 1 << 3 ^ 7 >> 1 >>> 2 ]",
    // Every operator, conditionals, unary chains and parentheses.
    "a < b && a <= b || a != b && a == b || a >= b && a > b",
    "a is b || a isnt b || a =?= b || a =!= b",
    "+a - -b * !c / ~d % (e + f)",
    "c ? a : b ? d : e",
    "x ?: y ?: z",
    "!(!(!a))",
    "- - - x",
    "a - -1",
    "{ }",
    "[ ]",
    "f()",
    "g(a, [ b = { 1, 2 } ], { })",
    "a.b.c[1][2].d",
    "[ a = 1 ].a",
    "1 .b",
    ".x + .y.z",
    // Names that need quotes, keywords among them.
    "'my attr' + 'true' + 'ISNT' + '9lives' + ''",
    "'a\\'b'",
    "a.'b c'.'error'",
    "'my f'(1, 'x')",
    "[ 'true' = 1; 'a b' = 2; 'is' = 'error' ]",
    // Numbers, reals and times the formats carry exactly.
    "0",
    "9223372036854775807",
    "-9223372036854775808",
    "10K",
    "7B",
    "3M",
    "2G",
    "1T",
    "2.5",
    "3.0",
    "-0.0",
    "0.0",
    "0.1",
    "1e300",
    "1e-300",
    "123.456",
    "2.5G",
    "-1.25",
    "real(\"NaN\")",
    "real(\"INF\")",
    "real(\"-INF\")",
    "absTime(\"1970-01-01T00:00:00Z\")",
    "absTime(\"2038-01-19T03:14:08-05:30\")",
    "relTime(\"0\")",
    "relTime(\"59\")",
    "relTime(\"1:00\")",
    "relTime(\"25:00:00\")",
    "relTime(\"-1.5\")",
    "relTime(\"65.25\")",
    "\"\"",
    "\"plain\"",
    "\"tab\\tquote\\\"back\\\\slash\"",
    "\"\\351t\\351\"",
};

}  // namespace

TEST(RoundTripTest, CorpusInBothSyntaxes) {
    int old_syntax_skipped = 0;
    for (const char* text : kCorpus) {
        std::unique_ptr<lodax::ExprTree> tree = ParseText(text, false);
        ASSERT_TRUE(tree) << text;
        ExpectExactRoundTrip(tree.get(), false, text);
        if (lodax_test::OldSyntaxCanWrite(tree.get())) {
            ExpectExactRoundTrip(tree.get(), true, text);
        } else {
            ++old_syntax_skipped;
        }
    }
    // Only the name with a single quote in it has no old-syntax text.
    EXPECT_EQ(old_syntax_skipped, 1);
}

TEST(RoundTripTest, EveryByteOfAStringAndOfAName) {
    const std::string all = AllBytes();
    auto literal = StringLiteral(all);
    ExpectExactRoundTrip(literal.get(), false, "all bytes");
    ExpectExactRoundTrip(literal.get(), true, "all bytes");
    for (int c = 1; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        auto single = StringLiteral(one + "x" + one);
        ExpectExactRoundTrip(single.get(), false, "byte " + std::to_string(c));
        if (c != '\\') ExpectExactRoundTrip(single.get(), true, "byte " + std::to_string(c));
    }

    // Names: as a reference, a selection, a call and a record attribute.
    lodax::Lodax record;
    record.InsertExpr(all, lodax::AttributeReference::Create(nullptr, all, false));
    record.InsertExpr(
        "sel", lodax::AttributeReference::Create(lodax::AttributeReference::Create(nullptr, "r", true), all, false));
    record.InsertExpr("call", lodax::FunctionCall::Create(all, {}));
    ExpectExactRoundTrip(&record, false, "names of all bytes");
}

TEST(RoundTripTest, WhatTheFormatsCannotCarrySettlesAfterOneRound) {
    struct {
        std::unique_ptr<lodax::ExprTree> tree;
        const char* new_text;  // what the first text reads back as, written again
    } cases[] = {
        {RealLiteral(0.1 + 0.2), "3.000000000000000E-01"},
        {RealLiteral(DBL_MAX), "real(\"INF\")"},  // infinity at first, then a call
        {RealLiteral(std::numeric_limits<double>::quiet_NaN()), "real(\"NaN\")"},
        {ParseText("- 1", false), "-1"},
        {ParseText("- 2.5K", false), "-2.500000000000000E+00K"},
        {ParseText("relTime(\"0.1234567\")", false), "relTime(\"0.123457\")"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.tree);
        EXPECT_EQ(lodax_test::RoundTripFault(c.tree.get(), false), "") << c.new_text;
        auto back = ParseText(PrintTree(c.tree.get(), false), false);
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->StructurallyEqual(c.tree.get())) << c.new_text;
        EXPECT_EQ(PrintTree(back.get(), false), c.new_text);
    }
}

TEST(RoundTripTest, OldSyntaxLimitsAreKnownToTheChecker) {
    // The old syntax escapes only the quote: these cannot be read back, and
    // the checker must not pass them off as sound.
    for (const char* s : {"{ \"ends in \\\\\", 1 }", "{ \"quote\\\"\\nthen line feed\" }"}) {
        auto list = ParseText(s, false);
        ASSERT_TRUE(list) << s;
        EXPECT_FALSE(lodax_test::OldSyntaxCanWrite(list.get())) << s;
        EXPECT_NE(lodax_test::RoundTripFault(list.get(), true), "") << s;
        EXPECT_EQ(lodax_test::RoundTripFault(list.get(), false), "") << s;
    }
}

TEST(RoundTripTest, TheDeepestTreesTheParserAccepts) {
    std::string chain = "a";
    for (int i = 0; i < 4000; ++i) chain += " || a";
    std::string nested;
    for (int i = 0; i < 330; ++i) nested += "({ -";  // three levels each
    nested += "x";
    for (int i = 0; i < 330; ++i) nested += " })";
    for (const std::string& text : {chain, nested}) {
        std::unique_ptr<lodax::ExprTree> tree = ParseText(text, false);
        ASSERT_TRUE(tree) << text.substr(0, 40);
        ExpectExactRoundTrip(tree.get(), false, text.substr(0, 40));
    }
}
