// The native writer in both syntaxes and the pretty printer, byte for byte:
// tables of expression text (parsed) beside the text written back.
#include "lodax/unparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "lodax/expr_list.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/pretty_print.h"
#include "lodax/value.h"
#include "parse_text.h"

using lodax::LodaxUnParser;
using lodax::Value;

namespace {

using lodax_test::ParseExpr;

// Starts from an empty string, so the result is the text of this one call. The writer comes in by
// reference because the tests set its syntax, escaping, delimiter or indents beforehand, and some
// call it again to see what state the first call left. A PrettyPrint can be passed here too.
std::string Write(LodaxUnParser& writer, const lodax::ExprTree* tree) {
    std::string out;
    writer.Print(out, tree);
    return out;
}

// The same for a bare value, which reaches the Print overload for values instead of the one for
// trees, so no literal node and no number factor is involved.
std::string WriteValue(LodaxUnParser& writer, const Value& value) {
    std::string out;
    writer.Print(out, value);
    return out;
}

// Puts the double straight into a literal node, with no parser in between. With the default factor
// 0 the number is written without a suffix letter.
std::unique_ptr<lodax::Literal> ScaledRealLiteral(double d, int factor = 0) {
    Value v;
    v.SetReal(d);
    return std::unique_ptr<lodax::Literal>(lodax::Literal::CreateFromValue(v, factor));
}

}  // namespace

// Each row is parsed once and the one tree is written by two writers. The source spelling is not
// kept: 0x1F comes back as 31, 3b as 3B, and a=?=b as "a is b" in the new syntax.
TEST(UnparserTest, ExpressionsInBothSyntaxes) {
    struct {
        const char* text;
        // Finite nonzero reals here have one digit before the point and fifteen after it, so 0.1
        // becomes 1.000000000000000E-01. Zero is the exception and stays 0.0, or -0.0 with its
        // sign kept.
        const char* new_syntax;
        // Differs from the new syntax in four ways: reals take a short form (0.1, 1E+20), is and
        // isnt become =?= and =!=, control and high bytes in strings go out raw while quote and
        // backslash are still escaped, and a record at the top is written as one "name = value"
        // line per attribute without brackets.
        const char* old_syntax;
    } cases[] = {
        // Constants.
        {"true", "true", "true"},
        {"FALSE", "false", "false"},
        {"undefined", "undefined", "undefined"},
        {"error", "error", "error"},
        {"0", "0", "0"},
        {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
        {"0x1F", "31", "31"},
        {"10K", "10K", "10K"},
        {"3b", "3B", "3B"},
        {"1.5G", "1.500000000000000E+00G", "1.5G"},
        {"2.5", "2.500000000000000E+00", "2.5"},
        {"3.0", "3.000000000000000E+00", "3.0"},
        {"0.1", "1.000000000000000E-01", "0.1"},
        {"1e20", "1.000000000000000E+20", "1E+20"},
        {"1e300", "1.000000000000000E+300", "1E+300"},
        {"1e-5", "1.000000000000000E-05", "1E-05"},
        {"0.0", "0.0", "0.0"},
        {"-0.0", "-0.0", "-0.0"},
        {"1e999", "real(\"INF\")", "real(\"INF\")"},
        {"1e999K", "real(\"INF\")", "real(\"INF\")"},  // no factor after a call
        {"real(\"NaN\")", "real(\"NaN\")", "real(\"NaN\")"},
        {"absTime(\"1970-01-01T01:00:00+01:00\")", "absTime(\"1970-01-01T01:00:00+01:00\")",
         "absTime(\"1970-01-01T01:00:00+01:00\")"},
        {"absTime(\"2024-02-29T23:59:59Z\")", "absTime(\"2024-02-29T23:59:59-00:00\")",
         "absTime(\"2024-02-29T23:59:59-00:00\")"},
        {"relTime(\"0\")", "relTime(\"00\")", "relTime(\"00\")"},
        {"relTime(\"65\")", "relTime(\"01:05\")", "relTime(\"01:05\")"},
        {"relTime(\"3600\")", "relTime(\"01:00:00\")", "relTime(\"01:00:00\")"},
        {"relTime(\"1d1h1m1s\")", "relTime(\"1+01:01:01\")", "relTime(\"1+01:01:01\")"},
        {"relTime(\"1.5\")", "relTime(\"1.5\")", "relTime(\"1.5\")"},
        {"relTime(\"65.25\")", "relTime(\"01:5.25\")", "relTime(\"01:5.25\")"},
        {"relTime(\"-90\")", "relTime(\"-01:30\")", "relTime(\"-01:30\")"},
        // Strings: tab, quote, backslash, byte 0xE9, a single quote.
        {"\"\\t\\\"\\\\\\351'\"", "\"\\t\\\"\\\\\\351'\"", "\"\t\\\"\\\xE9'\""},
        {"\"\\001\\177\\a\\b\\n\\v\\f\\r\"", "\"\\001\\177\\a\\b\\n\\v\\f\\r\"", "\"\x01\x7F\a\b\n\v\f\r\""},
        {"\"\"", "\"\"", "\"\""},
        // Every operator.
        {"a<b", "a < b", "a < b"},
        {"a<=b", "a <= b", "a <= b"},
        {"a!=b", "a != b", "a != b"},
        {"a==b", "a == b", "a == b"},
        {"a>=b", "a >= b", "a >= b"},
        {"a>b", "a > b", "a > b"},
        {"a is b", "a is b", "a =?= b"},
        {"a isnt b", "a isnt b", "a =!= b"},
        {"a=?=b", "a is b", "a =?= b"},
        {"a=!=b", "a isnt b", "a =!= b"},
        {"+a", " +a", " +a"},
        {"-a", " -a", " -a"},
        {"- 1[\"a\"]", " - 1[\"a\"]", " - 1[\"a\"]"},
        {"a+b", "a + b", "a + b"},
        {"a-b", "a - b", "a - b"},
        {"a*b", "a * b", "a * b"},
        {"a/b", "a / b", "a / b"},
        {"a%b", "a % b", "a % b"},
        {"!a", " !a", " !a"},
        {"a||b", "a || b", "a || b"},
        {"a&&b", "a && b", "a && b"},
        {"~a", " ~a", " ~a"},
        {"a|b", "a | b", "a | b"},
        {"a^b", "a ^ b", "a ^ b"},
        {"a&b", "a & b", "a & b"},
        {"a<<b", "a << b", "a << b"},
        {"a>>b", "a >> b", "a >> b"},
        {"a>>>b", "a >>> b", "a >>> b"},
        {"( a )", "(a)", "(a)"},
        {"a [ 1 ]", "a[1]", "a[1]"},
        {"c?a:b", "c ? a : b", "c ? a : b"},
        {"x ?: y", "x ?: y", "x ?: y"},
        {"a - -1", "a - -1", "a - -1"},
        {"a - (- 1)", "a - ( -1)", "a - ( -1)"},
        {"a - b - c", "a - b - c", "a - b - c"},
        {"a - (b - c)", "a - (b - c)", "a - (b - c)"},
        {"!(a && b) || c", " !(a && b) || c", " !(a && b) || c"},
        // Names, references and calls.
        {"_x1", "_x1", "_x1"},
        {"'my attr'", "'my attr'", "'my attr'"},
        {"'a\\'b'", "'a\\'b'", "'a\\'b'"},
        {"'tab\\there'", "'tab\\there'", "'tab\there'"},
        {"'true'", "'true'", "'true'"},
        {".a", ".a", ".a"},
        {".'a b'", ".'a b'", ".'a b'"},
        {"a.b.c", "a.b.c", "a.b.c"},
        {"a.'b c'", "a.'b c'", "a.'b c'"},
        {"1 .b", "1 .b", "1 .b"},
        {"10K.b", "10K.b", "10K.b"},
        {"f()", "f()", "f()"},
        {"strcat( a , \"b\" )", "strcat(a,\"b\")", "strcat(a,\"b\")"},
        {"'my f'(1)", "'my f'(1)", "'my f'(1)"},
        {"f(g(x), -1, .y)", "f(g(x),-1,.y)", "f(g(x),-1,.y)"},
        // Lists and records.
        {"{}", "{  }", "{  }"},
        {"{1, 2, {3}}", "{ 1,2,{ 3 } }", "{ 1,2,{ 3 } }"},
        {"[]", "[  ]", "\n"},
        {"[ a = 1 ]", "[ a = 1 ]", "a = 1\n"},
        {"[a=[b=[c=1]]]", "[ a = [ b = [ c = 1 ] ] ]", "a = [ b = [ c = 1 ] ]\n"},
        {"[ 'x y' = {} ]", "[ 'x y' = {  } ]", "'x y' = {  }\n"},
        {"[a=1].a", "[ a = 1 ].a", "[ a = 1 ].a"},
        {"{[a=1]}", "{ [ a = 1 ] }", "{ [ a = 1 ] }"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<lodax::ExprTree> tree = ParseExpr(c.text);
        // A null tree ends this row but not the test, so the rows after it still run.
        if (!tree) continue;
        // A new writer for each row and each syntax, so neither settings nor state can pass from
        // one expectation to the next.
        LodaxUnParser native;
        EXPECT_EQ(Write(native, tree.get()), c.new_syntax) << c.text;
        LodaxUnParser old;
        // With one argument, only the outermost record loses its brackets: [a=[b=[c=1]]] gives "a
        // = [ b = [ c = 1 ] ]" and a newline.
        old.SetOldSyntax(true);
        EXPECT_EQ(Write(old, tree.get()), c.old_syntax) << c.text;
    }
}

// These doubles reach the writer as they are, including NaN, both infinities and the smallest
// positive double, so a failure here lies in writing and not in reading numbers.
TEST(UnparserTest, RealsBuiltByPrograms) {
    struct {
        double value;
        const char* new_syntax;
        // The short form is not used for every value: 2.0 stays 2.0, but 123456789012345678.0 is
        // written as 1.234567890123457E+17, with the same sixteen digits as in the new syntax.
        const char* old_syntax;
    } cases[] = {
        {2.0, "2.000000000000000E+00", "2.0"},
        {-2.5, "-2.500000000000000E+00", "-2.5"},
        {-0.0, "-0.0", "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "real(\"NaN\")", "real(\"NaN\")"},
        {-std::numeric_limits<double>::infinity(), "real(\"-INF\")", "real(\"-INF\")"},
        {std::numeric_limits<double>::infinity(), "real(\"INF\")", "real(\"INF\")"},
        {123456789012345678.0, "1.234567890123457E+17", "1.234567890123457E+17"},
        {5e-324, "4.940656458412465E-324", "4.940656458412465E-324"},
    };
    for (const auto& c : cases) {
        auto literal = ScaledRealLiteral(c.value);
        LodaxUnParser native, old;
        old.SetOldSyntax(true);
        EXPECT_EQ(Write(native, literal.get()), c.new_syntax) << c.value;
        EXPECT_EQ(Write(old, literal.get()), c.old_syntax) << c.value;
    }
    // The factor follows the number; an unknown one is marked.
    LodaxUnParser native;
    Value ten;
    ten.SetInt(10);
    std::string out;
    // The factor is passed apart from the value, so a number outside the known factors can be
    // tried without building a node. The 10 is still written and the mark comes after it.
    native.UnparseLiteral(out, ten, 7);
    EXPECT_EQ(out, "10<error:bad factor>");
    Value text;
    text.SetText("s");
    // Emptied so that the check below sees only the text of the second call, whether the call
    // appends or replaces.
    out.clear();
    native.UnparseLiteral(out, text, 2);  // only numbers carry a factor
    EXPECT_EQ(out, "\"s\"");
}

TEST(UnparserTest, ValueTexts) {
    LodaxUnParser writer;
    Value v;
    // A Value that was never set is undefined, and is written as that keyword.
    EXPECT_EQ(WriteValue(writer, Value()), "undefined");

    // The first number counts seconds since 1970 in UTC, the second is the zone offset in seconds.
    // The text shows local time: 0 plus 3600 is 01:00:00, followed by +01:00.
    lodax::AbsTime t{0, 3600};
    v.SetAbsTime(t);
    EXPECT_EQ(WriteValue(writer, v), "absTime(\"1970-01-01T01:00:00+01:00\")");
    // A negative offset can move the date back: 86400 is midnight UTC on January 2, and 5400
    // seconds less is 22:30 on January 1, written with -01:30.
    t = {86400, -5400};
    v.SetAbsTime(t);
    EXPECT_EQ(WriteValue(writer, v), "absTime(\"1970-01-01T22:30:00-01:30\")");
    // 90061 is 86400 + 3600 + 60 + 1, so one day, one hour, one minute and one second, with the
    // day count set before a plus sign.
    v.SetRelTime(90061.0);
    EXPECT_EQ(WriteValue(writer, v), "relTime(\"1+01:01:01\")");

    lodax::Lodax record;
    record.InsertLiteral("a", 1LL);
    v.SetRecord(&record);
    EXPECT_EQ(WriteValue(writer, v), "[ a = 1 ]");
    // A null record is written as an empty one, unlike a null tree given to PrintFiltered, which
    // yields an error mark.
    v.SetRecord(nullptr);
    EXPECT_EQ(WriteValue(writer, v), "[  ]");

    std::unique_ptr<lodax::ExprTree> list = ParseExpr("{ 1, \"x\", [a = 1] }");
    // The cast holds because text in braces parses to a list node. get() leaves the tree with the
    // unique_ptr, which has to outlive the writes through v below.
    v.SetList(static_cast<lodax::ExprList*>(list.get()));
    EXPECT_EQ(WriteValue(writer, v), "{ 1,\"x\",[ a = 1 ] }");
    LodaxUnParser old;
    old.SetOldSyntax(true);  // a record in a list keeps its brackets
    EXPECT_EQ(WriteValue(old, v), "{ 1,\"x\",[ a = 1 ] }");
    // The shared_ptr passed in is a temporary, so the list is still there for the next line only
    // if v holds a share of it.
    v.SetSharedList(std::make_shared<lodax::ExprList>());
    EXPECT_EQ(WriteValue(writer, v), "{  }");
}

// Escaping touches both names and string contents: the < in 'b<c' and the & and > in the string
// all change. The quotes that enclose them stay as they are.
TEST(UnparserTest, XmlEscapingAndDelimiter) {
    std::unique_ptr<lodax::ExprTree> tree = ParseExpr("a < \"x&y>\" && 'b<c'");
    LodaxUnParser native;
    native.SetXmlEscaping(true);
    // In the new syntax the operators are escaped as well, so < becomes &lt; and && becomes
    // &amp;&amp;.
    EXPECT_EQ(Write(native, tree.get()), "a &lt; \"x&amp;y&gt;\" &amp;&amp; 'b&lt;c'");
    LodaxUnParser old;
    old.SetOldSyntax(true);
    old.SetXmlEscaping(true);  // old-syntax operators are never escaped
    EXPECT_EQ(Write(old, tree.get()), "a < \"x&amp;y&gt;\" && 'b&lt;c'");

    // Another delimiter is escaped with a single quote; the double quote is
    // then plain, and the quotes around the text stay double quotes.
    std::unique_ptr<lodax::ExprTree> text = ParseExpr("\"it's \\\"q\\\"\"");
    LodaxUnParser quoting;
    quoting.SetDelimiter('\'');
    EXPECT_EQ(Write(quoting, text.get()), "\"it\\'s \"q\"\"");
    // Writing a name leaves the double quote as the delimiter.
    std::string name;
    // Has to stand between the two writes: the same tree gave \' and plain double quotes above,
    // and after this call gives a plain single quote and \" instead.
    quoting.UnparseAttrName(name, "n");
    EXPECT_EQ(Write(quoting, text.get()), "\"it's \\\"q\\\"\"");
}

TEST(UnparserTest, OldSyntaxRecords) {
    lodax::Lodax record;
    record.InsertLiteral("a", 1LL);
    record.InsertLiteral("b", "x\"y");
    lodax::AttrPairs pairs;
    // The record's own order of attributes is not assumed. Both expected texts are built from the
    // order these pairs come in, which the writer must follow too.
    record.GetAttributePairs(pairs);
    std::string top, nested;
    for (const auto& p : pairs) {
        // The text x"y has to come out with its inner quote escaped, as "x\"y".
        std::string value = p.first == "a" ? "1" : "\"x\\\"y\"";
        top += p.first + " = " + value + "\n";
        // The first attribute opens the bracket and later ones are set off by "; ". If a comes
        // first this builds [ a = 1; b = "x\"y", and the closing bracket is added in the check.
        nested += (nested.empty() ? "[ " : "; ") + p.first + " = " + value;
    }
    LodaxUnParser old;
    old.SetOldSyntax(true);
    EXPECT_EQ(Write(old, &record), top);
    // The second argument keeps the brackets on the outermost record, giving the one-line form.
    // The writer already used above is switched, so the setting must apply from the next Print on.
    old.SetOldSyntax(true, true);
    EXPECT_EQ(Write(old, &record), nested + " ]");
}

TEST(UnparserTest, PrintFilteredKeepsTheSetsOrder) {
    lodax::Lodax record;
    record.InsertLiteral("Alpha", 1LL);
    record.InsertLiteral("beta", 2LL);
    record.InsertLiteral("Gamma", 3LL);
    // Names match without regard to case, and one the record lacks is passed over. GAMMA stands
    // first here and would also sort first by byte value, so Alpha leading the output shows that
    // the set orders without regard to case. The output spells the names as the record does.
    lodax::AttrNameSet names = {"GAMMA", "alpha", "missing"};
    LodaxUnParser writer;
    std::string out;
    writer.PrintFiltered(out, &record, names);
    EXPECT_EQ(out, "[ Alpha = 1; Gamma = 3 ]");
    // Filled beforehand to show that PrintFiltered replaces what the string held: nothing of this
    // text is left in the result.
    out = "kept?";
    writer.PrintFiltered(out, nullptr, names);
    EXPECT_EQ(out, "<error:null expr>");
}

TEST(PrettyPrintTest, Layouts) {
    // A std::string and not a char array, because the rows join pieces with + and two string
    // literals cannot be added.
    const std::string nl = "\n";
    struct {
        const char* text;
        // Indents add up with nesting. For [b = {1, 2}] with 4 and 3 the bracket stands at column
        // 4, the attribute at 8, the list brace at 8 + 3 = 11 and the elements at 14. An indent of
        // 0 keeps that kind of node on the current line, so {1, [a = 2]} with 0 and 0 looks as the
        // plain writer has it.
        int record_indent, list_indent;
        // When set, parentheses in the tree are not simply copied: they go around a subscripted x
        // or a conditional's branch, and stay in (a + b) * c as " ( " and " ) ". Those spaces add
        // to the operator's own, hence the double blanks in the expected texts.
        bool minimal;
        std::string expected;
    } cases[] = {
        {"[a = 1]", 4, 3, false, nl + "    [" + nl + "        a = 1" + nl + "    ]"},
        {"[b = {1, 2}]", 4, 3, false,
         nl + "    [" + nl + "        b = " + nl + std::string(11, ' ') + "{" + nl + std::string(14, ' ') + "1," + nl +
             std::string(14, ' ') + "2" + nl + std::string(11, ' ') + "}" + nl + "    ]"},
        {"{}", 4, 3, false, nl + "   {" + nl + "   }"},
        {"[]", 4, 3, false, nl + "    [" + nl + "    ]"},
        {"{1, [a = 2]}", 0, 0, false, "{ 1,[ a = 2 ] }"},
        {"{[a = 2]}", 2, 0, false, "{ " + nl + "  [" + nl + "    a = 2" + nl + "  ] }"},
        {"(a + b) * c", 4, 3, false, "(a + b) * c"},
        {"(a + b) * c", 4, 3, true, " ( a + b )  * c"},
        {"a * (b + c)", 4, 3, true, "a *  ( b + c ) "},
        {"a || b && c", 4, 3, true, "a || b && c"},
        {"(a || b) && c", 4, 3, true, " ( a || b )  && c"},
        {"(a) - - b", 4, 3, true, " ( a )  -  -b"},
        {"c ?: b", 4, 3, true, "c ?  : b"},
        {"c ? (x) : y", 4, 3, true, "c ? x : y"},
        {"(x)[1]", 4, 3, true, "x[1]"},
        {"a is b", 4, 3, true, "a is b"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<lodax::ExprTree> tree = ParseExpr(c.text);
        if (!tree) continue;
        lodax::PrettyPrint pretty;
        pretty.SetRecordIndent(c.record_indent);
        pretty.SetListIndent(c.list_indent);
        pretty.SetMinimalParentheses(c.minimal);
        EXPECT_EQ(Write(pretty, tree.get()), c.expected) << c.text;
        // The level is back at its start: a second call writes the same.
        EXPECT_EQ(Write(pretty, tree.get()), c.expected) << c.text;
    }
}

TEST(PrettyPrintTest, RecordAttributesAndOldSyntax) {
    lodax::Lodax record;
    record.InsertLiteral("a", 1LL);
    record.InsertLiteral("b", 2.5);
    lodax::AttrPairs pairs;
    record.GetAttributePairs(pairs);
    lodax::PrettyPrint pretty;
    // The indents are left unset, so the expected text also pins the defaults that are read back
    // at the end, 4 and 3.
    pretty.SetOldSyntax(true);  // the layout stays; the values follow the syntax
    std::string expected = "\n    [";
    for (size_t i = 0; i < pairs.size(); ++i) {
        expected += "\n        " + pairs[i].first + " = " + (pairs[i].first == "a" ? "1" : "2.5");
        // The separator is added before the next line break, so every attribute line but the last
        // ends in "; " with a trailing blank.
        if (i + 1 < pairs.size()) expected += "; ";
    }
    expected += "\n    ]";
    EXPECT_EQ(Write(pretty, &record), expected);
    EXPECT_EQ(pretty.GetRecordIndent(), 4);
    EXPECT_EQ(pretty.GetListIndent(), 3);
}

// A relative time without a duration text (infinite or NaN) is written as
// a call that yields exactly that value, by every writer of expression text,
// so a record holding one reads back with it.
TEST(UnparserTest, NonFiniteRelativeTimesReadBack) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double secs;
        // The inner real call makes the double and relTime turns it into a relative time. The
        // finite row shows that ordinary values keep the quoted duration form.
        const char* text;
    } const cases[] = {
        {inf, "relTime(real(\"INF\"))"},
        {-inf, "relTime(real(\"-INF\"))"},
        {std::nan(""), "relTime(real(\"NaN\"))"},
        {-90.0, "relTime(\"-01:30\")"},
    };
    for (const auto& c : cases) {
        Value v;
        v.SetRelTime(c.secs);
        LodaxUnParser native;
        lodax::PrettyPrint pretty;
        EXPECT_EQ(WriteValue(native, v), c.text);
        EXPECT_EQ(WriteValue(pretty, v), c.text);

        std::unique_ptr<lodax::ExprTree> tree = ParseExpr(c.text);
        ASSERT_TRUE(tree) << c.text;
        Value back;
        double secs = 0;
        // No record is needed to evaluate, as the texts hold only calls on constants. A failure
        // stops the test here, since back would then hold no time to compare.
        ASSERT_TRUE(tree->Evaluate(back)) << c.text;
        ASSERT_TRUE(back.IsRelTimeValue(secs)) << c.text;
        // NaN is unequal even to itself, so EXPECT_EQ could never pass for that row.
        if (std::isnan(c.secs)) {
            EXPECT_TRUE(std::isnan(secs));
        } else {
            // Exact comparison is right here: an infinity equals itself, and -01:30 is -(60 + 30)
            // = -90, which a double holds exactly.
            EXPECT_EQ(secs, c.secs) << c.text;
        }
    }
}

// Trees built by programs have no parentheses nodes: the writer adds the
// parentheses their shape needs, so the text reads back as the same tree
// (and a parsed tree, whose parentheses are nodes, prints as before).
TEST(UnparserTest, BuiltTreesGetTheParenthesesTheirShapeNeeds) {
    using lodax::Operation;
    // release() gives up the node so that the operation built around it can take it as an operand.
    // Each call parses anew, so no node is shared between two trees.
    auto attr = [](const char* name) { return ParseExpr(name).release(); };
    auto num = [](long long n) {
        Value v;
        v.SetInt(n);
        return lodax::Literal::CreateFromValue(v, 0);
    };
    struct Case {
        // A bare pointer, because the rows are built by nested Create calls; the unique_ptr in the
        // loop takes each tree over.
        lodax::ExprTree* tree;
        // Parentheses appear only where grouping would change: a - (b - c) needs them, a + (b + c)
        // does not. A conditional needs them as the condition of another, but not as its last
        // branch.
        const char* text;
    } cases[] = {
        {Operation::Create(Operation::Multiply, Operation::Create(Operation::Add, attr("a"), num(1)), num(2)),
         "(a + 1) * 2"},
        {Operation::Create(Operation::Subtract, attr("a"),
                           Operation::Create(Operation::Subtract, attr("b"), attr("c"))),
         "a - (b - c)"},
        {Operation::Create(Operation::Add, attr("a"), Operation::Create(Operation::Add, attr("b"), attr("c"))),
         "a + b + c"},
        {Operation::Create(Operation::UnaryMinus, Operation::Create(Operation::Add, attr("a"), attr("b"))),
         " -(a + b)"},
        {Operation::Create(Operation::Ternary, Operation::Create(Operation::Ternary, attr("c"), attr("x"), attr("y")),
                           num(1), num(2)),
         "(c ? x : y) ? 1 : 2"},
        {Operation::Create(Operation::Ternary, attr("c"), num(1),
                           Operation::Create(Operation::Ternary, attr("d"), num(2), num(3))),
         "c ? 1 : d ? 2 : 3"},
        {Operation::Create(Operation::Subscript, Operation::Create(Operation::Add, attr("l"), attr("m")), num(0)),
         "(l + m)[0]"},
        {Operation::Create(Operation::LogicalAnd, Operation::Create(Operation::LogicalOr, attr("p"), attr("q")),
                           attr("r")),
         "(p || q) && r"},
    };
    LodaxUnParser writer;
    for (const Case& c : cases) {
        std::unique_ptr<lodax::ExprTree> tree(c.tree);
        const std::string text = Write(writer, tree.get());
        EXPECT_EQ(text, c.text);
        std::unique_ptr<lodax::ExprTree> back = ParseExpr(text);
        ASSERT_TRUE(back) << text;
        // In the tree read back the parentheses are nodes of their own. Writing it again must give
        // (a + 1) * 2 once more, not a second pair around the first. The check compares texts, not
        // nodes.
        EXPECT_EQ(Write(writer, back.get()), text);
    }
    // Parsed trees keep their own parentheses and gain none.
    for (const char* text : {"a - b - c", "(a - b) - c", "a * (b + c)", " -a + b", "((a))"}) {
        // The parsed tree is a temporary that lives until the end of the full expression, long
        // enough for Write to use the pointer. The texts are already spelled as the writer spells
        // them, down to the blank before a unary minus, so input and output can be compared
        // directly.
        EXPECT_EQ(Write(writer, ParseExpr(text).get()), text);
    }
}
