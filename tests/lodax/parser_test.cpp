// Parser: the shape of the trees built (precedence, associativity, postfix
// forms, folding of time calls), every parse error with its message, the
// entry points over texts, streams and sources, and the nesting limits.
#include "lodax/parser.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lodax/function_call.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/node_storage.h"
#include "lodax/value.h"
#include "old_semantics.h"
#include "scoped_time_zone.h"
#include "tree_shape.h"
#include "value_text.h"

namespace lodax {
namespace {

using lodax_test::Shape;

std::string ParseShape(const std::string& text) {
    LodaxParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
    if (!tree) return "FAILED: " + LastErrorMessage();
    return Shape(tree.get());
}

TEST(Parser, TreeShapes) {
    SetOldRecordSemantics(false);
    struct {
        const char* text;
        const char* shape;
    } cases[] = {
        // Conditional: right-grouping, and the form without a then-branch.
        {"a ? b : c ? d : e", "(Ternary a b (Ternary c d e))"},
        {"x ?: y", "(Ternary x _ y)"},
        {"a || b ? c : d", "(Ternary (LogicalOr a b) c d)"},
        {"a ? b ? c : d : e", "(Ternary a (Ternary b c d) e)"},
        // Every binary level, loosest to tightest, and back.
        {"a || b && c | d ^ e & f == g < h << i + j * k",
         "(LogicalOr a (LogicalAnd b (BitwiseOr c (BitwiseXor d (BitwiseAnd e (Equal f (LessThan g "
         "(LeftShift h (Add i (Multiply j k))))))))))"},
        {"a * b + c << d < e == f & g ^ h | i && j || k",
         "(LogicalOr (LogicalAnd (BitwiseOr (BitwiseXor (BitwiseAnd (Equal (LessThan (LeftShift (Add "
         "(Multiply a b) c) d) e) f) g) h) i) j) k)"},
        // Left grouping within a level, and every operator of each level.
        {"1 + 2 * 3", "(Add 1 (Multiply 2 3))"},
        {"a - b - c", "(Subtract (Subtract a b) c)"},
        {"a == b == c", "(Equal (Equal a b) c)"},
        {"a is b isnt c =?= d =!= e != f",
         "(NotEqual (MetaNotEqual (MetaEqual (MetaNotEqual (MetaEqual a b) c) d) e) f)"},
        {"a <= b >= c > d", "(GreaterThan (GreaterOrEqual (LessOrEqual a b) c) d)"},
        {"a >> b >>> c % d / e", "(UnsignedRightShift (RightShift a b) (Divide (Modulus c d) e))"},
        // Unary operators nest; a signed number is one literal.
        {"-1", "-1"},
        {"- 1", "(UnaryMinus 1)"},
        {"- - x", "(UnaryMinus (UnaryMinus x))"},
        {"!-x", "(LogicalNot (UnaryMinus x))"},
        {"~a + +b", "(Add (BitwiseNot a) (UnaryPlus b))"},
        {"-(a + b)", "(UnaryMinus (Parentheses (Add a b)))"},
        {"a-1", "(Subtract a 1)"},
        // Postfix forms bind tighter than unary ones.
        {"(a)", "(Parentheses a)"},
        {"a.b.c", "(sel (sel a b) c)"},
        {".a", ".a"},
        {"a.b1 + a._x", "(Add (sel a b1) (sel a _x))"},
        {"a[1][2]", "(Subscript (Subscript a 1) 2)"},
        {"x.y[0].z", "(sel (Subscript (sel x y) 0) z)"},
        {"-a.b", "(UnaryMinus (sel a b))"},
        {"!a[1]", "(LogicalNot (Subscript a 1))"},
        {"{1, 2}.a", "(sel {1 2} a)"},
        {"[a = 1].a", "(sel [a=1] a)"},
        // Primaries.
        {"10K + 2.5G", "(Add 10K 2.500000000000000E+00G)"},
        {R"("s" + true + undefined + error)", "(Add (Add (Add \"s\" true) undefined) error)"},
        {"f(1, g(2), h())", "(call f 1 (call g 2) (call h))"},
        {"{}", "{}"},
        {"{1, {2, x}}", "{1 {2 x}}"},
        {"[]", "[]"},
        {"[;a = 1;;b = [c = a];]", "[a=1;b=[c=a]]"},
        {"['true' = 1; 'a b' = 2]", "[a b=2;true=1]"},
        {"[a = 1; A = 2]", "[a=2]"},
        // Calls of absTime and relTime with one constant text become literals
        // (more in AbsTimeAndRelTimeOfAConstantTextAreFolded).
        {R"(abstime("junk"))", "error"},
        {"relTime(x)", "(call relTime x)"},
        {R"(relTime("1", "2"))", "(call relTime \"1\" \"2\")"},
        {"relTime(90)", "(call relTime 90)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseShape(c.text), c.shape) << "text: " << c.text;
    }
}

// An expression that begins with a literal is read without the unary,
// postfix and primary levels the general path climbs through for a name.
// Whatever follows the first operand, the result must be what it is with
// a name in the literal's place: the same shape, or the same error.
TEST(Parser, ExpressionsBeginningWithALiteralParseAsWithAName) {
    SetOldRecordSemantics(false);
    const char* const literals[] = {"7",         "-7",   "0x1f",  "2.5K",      "1e3",  R"("s")",
                                    R"("a\"b")", "true", "FALSE", "undefined", "error"};
    const char* const tails[] = {
        "",
        " + 2 * 3",
        " * 2 + 3",
        " || a && b",
        " == b ? c : d",
        " ?: d",
        " ? c",
        " .a",
        " .a.b + 1",
        "[1]",
        "[1].x[2]",
        " - 1",
        "-1",
        " . 1",
        " ;",
        " ]",
        " b",
        "[",
        " .",
        " ? : ",
        " + ",
        " < b <= c",
        " is b",
        " =!= x",
        "[1",
        " ?: a ? b : c",
    };
    for (const char* literal : literals) {
        LodaxParser parser;
        std::unique_ptr<ExprTree> alone(parser.ParseExpressionText(literal, true));
        ASSERT_TRUE(alone) << literal;
        const std::string literal_shape = Shape(alone.get());
        for (const char* tail : tails) {
            SetLibraryError(0, "");
            const std::string with_literal = ParseShape(std::string(literal) + tail);
            SetLibraryError(0, "");
            std::string with_name = ParseShape(std::string("v") + tail);
            // The name's shape with the literal's in its place.
            for (size_t at = 0; (at = with_name.find('v', at)) != std::string::npos;) {
                const bool alone_v =
                    (at == 0 || std::string("( ").find(with_name[at - 1]) != std::string::npos) &&
                    (at + 1 == with_name.size() || std::string(" )").find(with_name[at + 1]) != std::string::npos);
                if (!alone_v || with_name.compare(0, 7, "FAILED:") == 0) {
                    ++at;
                    continue;
                }
                with_name.replace(at, 1, literal_shape);
                at += literal_shape.size();
            }
            EXPECT_EQ(with_literal, with_name) << "text: " << literal << tail;
        }
    }
    // In a record, the same texts as attribute values.
    LodaxParser parser;
    std::unique_ptr<Lodax> record(
        parser.ParseRecordText(R"([a = 1 + 2; b = "x"[0]; c = 1 ? 2 : 3; d = 4; e = true.f])"));
    ASSERT_TRUE(record);
    EXPECT_EQ(Shape(record.get()), R"([a=(Add 1 2);b=(Subscript "x" 0);c=(Ternary 1 2 3);d=4;e=(sel true f)])");
    // Records that fail after a literal value fail as with a name there,
    // with the same error (or, where the grammar says nothing, none).
    for (std::string text : {"[a = 1 b]", "[a = 1 +]", "[a = 1;", "[a = 1 ? 2]", "[a = 1 .]"}) {
        SetLibraryError(0, "");
        std::unique_ptr<Lodax> failed(parser.ParseRecordText(text));
        EXPECT_FALSE(failed) << text;
        const int code = LastErrorCode();
        const std::string message = LastErrorMessage();
        SetLibraryError(0, "");
        text[5] = 'v';
        failed.reset(parser.ParseRecordText(text));
        EXPECT_FALSE(failed) << text;
        EXPECT_EQ(code, LastErrorCode()) << text;
        EXPECT_EQ(message, LastErrorMessage()) << text;
    }
}

TEST(Parser, AbsTimeAndRelTimeOfAConstantTextAreFolded) {
    LodaxParser parser;
    for (const char* text : {R"(relTime("1:30"))", R"(RELTIME("1m30s"))"}) {
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
        ASSERT_TRUE(tree) << text;
        ASSERT_EQ(tree->NodeKind(), ExprTree::LITERAL_NODE) << text;
        double secs = 0;
        EXPECT_TRUE(static_cast<Literal*>(tree.get())->GetValue().IsRelTimeValue(secs)) << text;
        EXPECT_EQ(secs, 90.0) << text;
    }
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(R"(absTime("2020-01-15T10:30:00Z"))", true));
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->NodeKind(), ExprTree::LITERAL_NODE);
    AbsTime t{0, 0};
    ASSERT_TRUE(static_cast<Literal*>(tree.get())->GetValue().IsAbsTimeValue(t));
    EXPECT_EQ(t.secs, 1579084200);
    EXPECT_EQ(t.offset, 0);
}

TEST(Parser, ArgumentSeparatorSemicolonOnlyUnderOldSemantics) {
    {
        lodax_test::OldSemantics old(true);
        EXPECT_EQ(ParseShape("f(a; b)"), "(call f a b)");
    }
    lodax_test::OldSemantics current(false);
    EXPECT_EQ(ParseShape("f(a; b)"), "FAILED: expected LEX_COMMA or LEX_CLOSE_PAREN but got LEX_SEMICOLON");
}

// Every message of the parser, each for a minimal bad input.
TEST(Parser, ErrorMessages) {
    SetOldRecordSemantics(false);
    struct {
        bool record;
        bool full;
        const char* text;
        const char* message;
    } cases[] = {
        {false, false, "a ? b", "expected LEX_COLON, but got LEX_END_OF_INPUT"},
        {false, true, "1 2", "expected LEX_END_OF_INPUT on full parse, but got LEX_INTEGER_VALUE"},
        {false, true, "a ? b : c d", "expected LEX_END_OF_INPUT on full parse, but got LEX_IDENTIFIER"},
        {false, true, "a.1", "expected LEX_END_OF_INPUT on full parse, but got LEX_REAL_VALUE"},
        {false, false, "a.(b)", "second argument of selector must be an identifier (gotLEX_OPEN_PAREN)"},
        {false, false, ".(", "need identifier in selection expression (gotLEX_OPEN_PAREN)"},
        {false, false, "(a", "exptected LEX_CLOSE_PAREN, but got LEX_END_OF_INPUT"},
        {false, false, "f(a b)", "expected LEX_COMMA or LEX_CLOSE_PAREN but got LEX_IDENTIFIER"},
        {false, false, "{1 2}",
         "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got "
         "LEX_INTEGER_VALUE"},
        {false, false, "{1, 2,}",
         "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got LEX_COMMA"},
        {false, false, "{)",
         "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got "
         "LEX_CLOSE_PAREN"},
        {false, false, "x + {1 @}",
         "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got "
         "LEX_TOKEN_ERROR"},
        {true, false, "[1 = 2]", "while parsing lodax:  expected LEX_IDENTIFIER  but got LEX_INTEGER_VALUE"},
        {true, false, "[;]", "while parsing lodax:  expected LEX_IDENTIFIER  but got LEX_CLOSE_BOX"},
        {true, false, "[a 1]", "while parsing lodax:  expected LEX_BOUND_TO  but got LEX_INTEGER_VALUE"},
        {true, false, "[a = 1 b = 2]",
         "while parsing lodax:  expected LEX_SEMICOLON or LEX_CLOSE_BOX but got LEX_IDENTIFIER"},
        {true, false, "[a = 1",
         "while parsing lodax:  expected LEX_SEMICOLON or LEX_CLOSE_BOX but got LEX_END_OF_INPUT"},
        {true, true, "[a = 1] x",
         "while parsing lodax:  expected LEX_END_OF_INPUT for full parse but got LEX_IDENTIFIER"},
    };
    for (const auto& c : cases) {
        SetLibraryError(0, "");
        LodaxParser parser;
        bool ok;
        if (c.record) {
            std::unique_ptr<Lodax> record(parser.ParseRecordText(std::string(c.text), c.full));
            ok = record != nullptr;
        } else {
            std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(std::string(c.text), c.full));
            ok = tree != nullptr;
        }
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(LastErrorCode(), ERR_PARSE_ERROR) << c.text;
        EXPECT_EQ(LastErrorMessage(), c.message) << c.text;
    }
}

// Where a failed parse stopped: also for a token no rule takes, which leaves
// no error text; a parse that succeeds forgets an earlier failure's place.
TEST(Parser, ErrorPositionTellsWhereTheParseStopped) {
    struct {
        bool record;
        const char* text;
        int position;
    } cases[] = {
        {false, "1 +", 3},    {false, "foo(", 4}, {false, "a ? b c", 7}, {true, "[ a = 1; b = ; ]", 14},
        {true, "[ a = 1", 7},
    };
    for (const auto& c : cases) {
        LodaxParser parser;
        if (c.record) {
            std::unique_ptr<Lodax> record(parser.ParseRecordText(std::string(c.text), true));
            EXPECT_EQ(record, nullptr) << c.text;
        } else {
            std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(std::string(c.text), true));
            EXPECT_EQ(tree, nullptr) << c.text;
        }
        EXPECT_EQ(parser.ErrorPosition(), c.position) << c.text;
        std::unique_ptr<ExprTree> fine(parser.ParseExpressionText(std::string("1 + 2"), true));
        ASSERT_NE(fine, nullptr);
        EXPECT_EQ(parser.ErrorPosition(), -1) << c.text;
    }
}

TEST(Parser, SilentFailuresKeepTheLastError) {
    const char* texts[] = {"f(a,)", "a[1", "1 +", ")", "* 2", "a ? : ", "[a = ]", "@", ""};
    LodaxParser parser;
    for (const char* text : texts) {
        SetLibraryError(7, "earlier");
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, false));
        EXPECT_FALSE(tree) << text;
        EXPECT_EQ(LastErrorCode(), 7) << text;
        EXPECT_EQ(LastErrorMessage(), "earlier") << text;
    }
    // A record must start with its bracket.
    SetLibraryError(7, "earlier");
    EXPECT_EQ(parser.ParseRecordText("a = 1"), nullptr);
    EXPECT_EQ(LastErrorCode(), 7);
}

TEST(Parser, RefusedEmptyNameFailsWithTheInsertionError) {
    LodaxParser parser;
    std::unique_ptr<Lodax> record(parser.ParseRecordText("['' = 1]"));
    EXPECT_FALSE(record);
    EXPECT_EQ(LastErrorCode(), ERR_NO_ATTRIBUTE_NAME);
    EXPECT_EQ(LastErrorMessage(), "no attribute name when inserting expression in lodax");
}

TEST(Parser, FullParseFailureLeavesTheTreeToTheCaller) {
    LodaxParser parser;
    ExprTree* tree = nullptr;
    EXPECT_FALSE(parser.ParseExpressionText("a + b c", tree, true));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Shape(tree), "(Add a b)");
    delete tree;
    EXPECT_FALSE(parser.ParseExpressionText("a +", tree, true));
    EXPECT_EQ(tree, nullptr);
    EXPECT_TRUE(parser.ParseExpressionText("a // done", tree, true));
    delete tree;
}

TEST(Parser, RecordsOneAfterAnotherWithTheOffsetForms) {
    const std::string text = "[a = 1] [b = 2]";
    LodaxParser parser;
    int offset = 0;
    std::unique_ptr<Lodax> first(parser.ParseRecordText(text, offset));
    ASSERT_TRUE(first);
    EXPECT_EQ(Shape(first.get()), "[a=1]");
    EXPECT_EQ(offset, 7);
    std::unique_ptr<Lodax> second(parser.ParseRecordText(text, offset));
    ASSERT_TRUE(second);
    EXPECT_EQ(Shape(second.get()), "[b=2]");
    EXPECT_EQ(offset, static_cast<int>(text.size()));
    EXPECT_FALSE(parser.ParseRecordText(text, offset));

    // The C-text form into a caller's record, and a failure that still
    // reports how far the source got.
    const char* ctext = "[x = 1;][y = 2;] [z";
    Lodax record;
    offset = 0;
    ASSERT_TRUE(parser.ParseRecordText(ctext, record, offset));
    EXPECT_EQ(Shape(&record), "[x=1]");
    ASSERT_TRUE(parser.ParseRecordText(ctext, record, offset));
    EXPECT_EQ(Shape(&record), "[y=2]");
    EXPECT_EQ(offset, 16);
    EXPECT_FALSE(parser.ParseRecordText(ctext, record, offset));
    EXPECT_EQ(record.size(), 0u);
    EXPECT_EQ(offset, 19);
}

TEST(Parser, FileFormLeavesTheStreamAfterTheClosingBracket) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("[a = 1]\n[b = \"x\"]", f);
    rewind(f);
    LodaxParser parser;
    std::unique_ptr<Lodax> first(parser.ParseRecordText(f));
    ASSERT_TRUE(first);
    EXPECT_EQ(Shape(first.get()), "[a=1]");
    EXPECT_EQ(fgetc(f), '\n');
    Lodax second;
    ASSERT_TRUE(parser.ParseRecordText(f, second, true));
    EXPECT_EQ(Shape(&second), "[b=\"x\"]");
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
}

TEST(Parser, CallersSourceStandsAfterTheRecord) {
    CharLexerSource source("[a = 1]x");
    LodaxParser parser;
    std::unique_ptr<Lodax> record(parser.ParseRecordText(&source));
    ASSERT_TRUE(record);
    EXPECT_EQ(source.Position(), 7);
    EXPECT_EQ(source.NextChar(), 'x');

    std::unique_ptr<Lodax> full(parser.ParseRecordText("[a = 1] /* c */ // d", true));
    EXPECT_TRUE(full);
}

TEST(Parser, ParsedRecordsTrackChangesFromAfterTheParse) {
    LodaxParser parser;
    Lodax record;
    record.InsertLiteral("old", 1LL);
    ASSERT_TRUE(parser.ParseRecordText("[a = 1; b = [c = 2]]", record));
    EXPECT_TRUE(record.DirtyTrackingOn());
    EXPECT_FALSE(record.AttributeIsDirty("a"));
    EXPECT_EQ(record.Lookup("old"), nullptr);
    ASSERT_FALSE(parser.ParseRecordText("[a = 1; b = ]", record));
    EXPECT_EQ(record.size(), 0u);
    EXPECT_FALSE(record.DirtyTrackingOn());
}

TEST(Parser, ContinuesOnTheCallersSourceOnly) {
    std::string text = "1 x.y 3";
    StringLexerSource source(&text);
    LodaxParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(&source));
    ASSERT_TRUE(tree);
    EXPECT_EQ(Shape(tree.get()), "1");
    tree.reset(parser.ParseNextExpression());
    ASSERT_TRUE(tree);
    EXPECT_EQ(Shape(tree.get()), "(sel x y)");
    EXPECT_EQ(parser.PeekToken(), LEX_INTEGER_VALUE);
    EXPECT_EQ(parser.ConsumeToken(), LEX_INTEGER_VALUE);
    EXPECT_EQ(parser.ParseNextExpression(), nullptr);

    // After an entry point that made its own source, nothing is left to read.
    tree.reset(parser.ParseExpressionText(std::string("1 2")));
    EXPECT_EQ(parser.ParseNextExpression(), nullptr);
    EXPECT_EQ(parser.PeekToken(), LEX_TOKEN_ERROR);

    LodaxParser fresh;
    EXPECT_EQ(fresh.ParseNextExpression(), nullptr);
    EXPECT_EQ(fresh.ConsumeToken(), LEX_TOKEN_ERROR);
}

// A record read from a caller's source leaves the source right after its
// closing bracket, and what follows is read once, whether a blank
// separates it or not, from a std::string, a C text and a stream alike.
// (A source that gave the character after the bracket twice would make
// "[a = 1]b" go on with a name "bb".)
TEST(Parser, ContinuesRightAfterARecordOnTheCallersSource) {
    struct Case {
        const char* text;
        const char* record;
        const char* next;
    };
    const Case cases[] = {
        {"[a = 1]b", "[a=1]", "b"},
        {"[a = 1] b", "[a=1]", "b"},
        {"[a = 1]12", "[a=1]", "12"},
        {"[a = 1]\"s\"", "[a=1]", "\"s\""},
        {"[a = 1]-2", "[a=1]", "(UnaryMinus 2)"},
        {"[a = 1][b = x]", "[a=1]", "[b=x]"},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        StringLexerSource string_source(&text);
        CharLexerSource char_source(text.c_str());
        FILE* file = tmpfile();
        ASSERT_TRUE(file);
        fputs(c.text, file);
        rewind(file);
        FileLexerSource file_source(file);
        LexerSource* sources[] = {&string_source, &char_source, &file_source};
        for (LexerSource* source : sources) {
            LodaxParser parser;
            Lodax record;
            ASSERT_TRUE(parser.ParseRecordText(source, record)) << c.text;
            EXPECT_EQ(Shape(&record), c.record) << c.text;
            std::unique_ptr<ExprTree> next(parser.ParseNextExpression());
            EXPECT_EQ(Shape(next.get()), c.next) << c.text;
            EXPECT_EQ(parser.PeekToken(), LEX_END_OF_INPUT) << c.text;
        }
        fclose(file);
    }
}

// A record read from a text takes each `name = literal;` attribute at once;
// from a stream every token is read in turn.  Both must build the same
// record (or fail with the same message) and leave the source at the same
// place, whatever surrounds the literal.
std::string RecordFrom(LexerSource* source, bool old_syntax) {
    LodaxParser parser;
    parser.SetOldSyntax(old_syntax);
    Lodax record;
    SetLibraryError(0, "");
    if (!parser.ParseRecordText(source, record)) {
        return "FAILED: " + LastErrorMessage() + " (" + std::to_string(record.size()) + ")";
    }
    std::string out = Shape(&record);
    for (const auto& entry : record) out += " " + entry.first;
    return out;
}

// The record a text gives read from a string and from a file stream.
void ExpectSameFromStringAndFile(const std::string& text, const std::string& label) {
    StringLexerSource string_source(&text);
    FILE* file = tmpfile();
    ASSERT_TRUE(file);
    fputs(text.c_str(), file);
    rewind(file);
    FileLexerSource file_source(file);
    EXPECT_EQ(RecordFrom(&file_source, false), RecordFrom(&string_source, false)) << label;
    fclose(file);
}

TEST(Parser, PlainAttributesFromATextGiveWhatTheStreamGives) {
    SetOldRecordSemantics(false);
    const std::string cases[] = {
        "[a = 1; b = \"x\"; c = 2.5; d = true; e = undefined; f = error; g = FALSE]",
        "[a = 1K; b = 5b; c = 1.5e3M; d = 3.0t; e = 2g; f = 7 k]",
        "[A = 1; a = 2; B = \"x\"; b = 3]",
        "[a = 007; b = 0x1F; c = 0.5; d = 0]",
        "[a = 08]",
        "[a = 1e400; b = 1e-400; c = 4.9e-324; d = 123456789012345678901234567890.5]",
        "[a = 2.2250738585072011e-308; b = 1.7976931348623159e308; c = 1E+3; d = 1e-3]",
        "[a = 12345678901234567890; b = 123456789012345678; c = -5; d = - 2; e = -.5]",
        "[a = 1 + 2; b = 3 * 4; c = x; d = 1 ? 2 : 3]",
        "[a = \"x\" \"y\"; b = \"p\"   \"q\" ; c = \"s\"]",
        "[a = \"x\\n\"; b = \"\\\"\"; c = \"\"]",
        "[a = 1 ;; b = 2 ; ]",
        "[;a = 1]",
        "[a = 1 /* c */; b = 2 // x\n]",
        "[a = /* c */ 1; b /* c */ = 2]",
        "[a = 1 b = 2]",
        "[a = ; b = 1]",
        "[a == 1]",
        "[a =?= 1]",
        "[a =!= 1]",
        "[a = is; b = 1]",
        "[a = isnt]",
        "[a = 1.; b = 2]",
        "[a = 1e; b = 2]",
        "[a = 1.5.x]",
        "[a = true.x; b = 1]",
        "[a = 1[0]]",
        "[a = \"s\"[0]]",
        "[a = undefinedx; b = errors; c = truex]",
        "['quoted name' = 1; 'x' = \"y\"; '' = 2]",
        "['a\\'b' = 1]",
        "[= 1]",
        "[a = 1]x",
        "[a = 1]  [b = 2]",
        "[a = [b = 1; c = \"s\"]; d = {1, \"x\", true}; e = [f = [g = 2.5]]]",
        "[a=1;b=\"2\";c=3.0;d=true]",
        "[ a\t=\n1\r;\fb\v= \"x\" ]",
        "[a = \"unterminated]",
        "[a = \"x\"",
        "[a = 1",
        "[a = 1;",
        "[a = 1; b",
        "[a = 1; b =",
        "[a_1 = 1; _b = 2; c9 = 3]",
        "[a = 5x]",
        "[a = 1 - 2; b = 3 -4]",
        "[a = \"x\"; b = \"x\\\"\"]",
        "[a = \"caf\xc3\xa9\"; \xc3\xa9 = 1]",
        // What follows a `;`: names that are keywords or quoted, comments,
        // no blanks at all, a name with no literal after it, the text's end.
        "[a = 1; true = 2]",
        "[a = 1; is = 2; b = 3]",
        "[a = 1; undefinedx = 2; error = 3]",
        "[a = 1; 'q' = 2; _r = 3; s_1 = \"x\"]",
        "[a = 1; /* c */ b = 2; // x\n c = 3]",
        "[a = 1;b=2;c=\"x\";d=3]",
        "[a = 1;\n\tb = 2 ;\n]",
        "[a = 1; b == 2]",
        "[a = 1; b = x; c = 2; d = \"y\" + 1; e = 3]",
        "[a = 1; b = \"x\" \"y\"; c = 4]",
        "[a = 1; b]",
        "[a = 1; b = 2",
        "[a = 1; b = 2;",
        "[a = 1; \xc3\xa9 = 2]",
        std::string("[a = 1\0; b = 2]", 15),
        std::string("[a = 1; \0b = 2]", 15),
        std::string("[a = \"x\0y\"]", 11),
    };
    for (bool old_syntax : {false, true}) {
        for (const std::string& text : cases) {
            StringLexerSource string_source(&text);
            CharLexerSource char_source(text.c_str());
            const std::string from_string = RecordFrom(&string_source, old_syntax);
            const std::string from_chars = RecordFrom(&char_source, old_syntax);
            EXPECT_EQ(from_chars, from_string) << text;
            if (text.find('\0') == std::string::npos) {
                FILE* file = tmpfile();
                ASSERT_TRUE(file);
                fputs(text.c_str(), file);
                rewind(file);
                FileLexerSource file_source(file);
                EXPECT_EQ(RecordFrom(&file_source, old_syntax), from_string)
                    << text << (old_syntax ? " (old syntax)" : "");
                if (from_string.compare(0, 7, "FAILED:") != 0) {
                    EXPECT_EQ(ftell(file), string_source.Position()) << text;
                    EXPECT_EQ(char_source.Position(), string_source.Position()) << text;
                }
                fclose(file);
            }
        }
    }

    // String literals of every length up to three blocks of sixteen bytes,
    // starting at every place in a block, ended by the quote, an escape or
    // the text's end, first and after a `;`.
    for (size_t shift = 0; shift < 16; ++shift) {
        for (size_t length = 0; length < 48; ++length) {
            const std::string body(length, 'b');
            for (const char* end : {"\"", "\\n\"", ""}) {
                const std::string text =
                    "[" + std::string(shift, ' ') + "a = \"" + body + end + "; b = \"" + body + end + "]";
                ExpectSameFromStringAndFile(text, text);
            }
        }
    }

    // Records nested near the bound: the innermost attribute is plain.
    for (int n : {LodaxParser::kMaxNestingDepth - 2, LodaxParser::kMaxNestingDepth - 1, LodaxParser::kMaxNestingDepth,
                  LodaxParser::kMaxNestingDepth + 1}) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "[a = ";
        text += "[x = 1; y = \"s\"]";
        for (int i = 0; i < n; ++i) text += "]";
        ExpectSameFromStringAndFile(text, std::to_string(n));
    }

    // A record whose attributes were taken at once is edited like any other.
    LodaxParser parser;
    std::unique_ptr<Lodax> record(parser.ParseRecordText("[a = 1; b = \"x\"; c = 2.5]", true));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->InsertLiteral("B", 7LL));
    EXPECT_TRUE(record->Delete("a"));
    EXPECT_TRUE(record->InsertExprText("c", "b + 1"));
    int c = 0;
    EXPECT_TRUE(record->EvalAttributeInt("c", c));
    EXPECT_EQ(c, 8);
    EXPECT_EQ(Shape(record.get()), "[b=7;c=(Add b 1)]");
}

// A parser that shares the texts of repeated strings between the records
// it reads: each record must still read exactly what a parser of its own
// gives it, whatever strings came before.
TEST(Parser, RecordsReadOneAfterAnotherGiveWhatEachGivesAlone) {
    SetOldRecordSemantics(false);
    const std::string long_text(70, 'q');
    std::vector<std::string> cases = {
        "[a = \"Free\"; b = \"free\"; c = \"Free\"]",
        "[a = \"ab\"; b = \"abc\"; c = \"a\"; d = \"\"; e = \"abc\"]",
        "[a = \"x\\ny\"; b = \"x\\\\ny\"; c = \"x\\\"y\"; d = \"x\\ty\"]",
        "[a = \"x\" \"y\"; b = \"xy\"; c = \"x\"]",
        "[a = \"" + long_text + "\"; b = \"" + long_text + "\"; c = \"" + long_text + "x\"]",
        "[a = \"" + long_text.substr(0, 64) + "\"; b = \"" + long_text.substr(0, 63) + "\"]",
        "[a = {\"Free\", \"ab\", \"\"}; b = [c = \"abc\"; d = {\"x\\ny\"}]; e = \"Free\" + x]",
        "[a = \"12345678\"; b = \"123456781\"; c = \"1234567\"; d = \"12345678\\t\"]",
        "[a = \"caf\xc3\xa9\"; b = \"caf\\u00e9\"; c = \"cafe\"]",
        "[a = 1; b = 1K; c = 2.5e3; d = -7; e = true; f = undefined; g = error]",
        "[a = \"Free\" b = 2]",
        "[a = \"Free\"; b = /* \"Busy\" */ \"Busy\"; c = \"Busy\" // \"x\"\n]",
        "['Free' = \"Free\"; x = strcat(\"Fr\", \"ee\")]",
        // A text matched more often than the texts after it go unmatched.
        "[a = \"Busy\"; b = \"Busy\"; c = \"Busy\"; d = \"Busy\"; e = \"Busy\"; f = \"Busy\"]",
    };
    // More texts than are kept, so that texts meet where they are kept:
    // prefixes of each other, and texts of one length.
    std::string prefixes = "[";
    std::string same_length = "[";
    // Texts of one length that differ only in their middle bytes.
    std::string middles = "[";
    for (int i = 0; i < 300; ++i) {
        if (i < 80) prefixes += "p" + std::to_string(i) + " = \"" + std::string(i, 'q') + "\";";
        same_length += "n" + std::to_string(i) + " = \"" + std::to_string(1000 + i) + "\";";
        const std::string digits = std::to_string(1000 + i);
        middles += "m" + std::to_string(i) + " = \"" + std::string(9, 'a') + digits + std::string(9, 'b') + "\"; k" +
                   std::to_string(i) + " = \"a" + digits + "b\";";
    }
    cases.push_back(prefixes + "]");
    cases.push_back(same_length + "]");
    cases.push_back(middles + "]");
    for (bool old_syntax : {false, true}) {
        // Every case twice and in turn, so that each string is met again
        // after others have taken the places where texts are kept.
        std::string all;
        std::vector<std::string> alone;
        for (int pass = 0; pass < 2; ++pass) {
            for (const std::string& text : cases) {
                all += text + "\n";
                std::string one = text;
                StringLexerSource source(&one);
                alone.push_back(RecordFrom(&source, old_syntax));
            }
        }
        LodaxParser parser;
        parser.SetOldSyntax(old_syntax);
        parser.SetShareRepeatedTexts(true);
        int offset = 0;
        std::vector<std::unique_ptr<Lodax>> records;
        for (const std::string& expected : alone) {
            Lodax* record = parser.ParseRecordText(all, offset);
            if (expected.compare(0, 7, "FAILED:") == 0) {
                // A record that fails leaves the source after the text it read:
                // the next one starts on the next line.
                EXPECT_EQ(record, nullptr) << expected;
                delete record;
                offset = static_cast<int>(all.find('\n', static_cast<size_t>(offset)) + 1);
                records.emplace_back();
                continue;
            }
            ASSERT_NE(record, nullptr) << expected << " " << LastErrorMessage();
            records.emplace_back(record);
            std::string got = Shape(record);
            for (const auto& entry : *record) got += " " + entry.first;
            EXPECT_EQ(got, expected) << (old_syntax ? "old syntax" : "");
        }
        // A record changed afterwards changes alone.
        ASSERT_TRUE(records[0]);
        ASSERT_TRUE(records[0]->InsertLiteral("a", std::string("Busy")));
        std::string later;
        ASSERT_TRUE(records[alone.size() / 2]->EvalAttributeText("a", later));
        EXPECT_EQ(later, "Free");
        ASSERT_TRUE(records[0]->EvalAttributeText("a", later));
        EXPECT_EQ(later, "Busy");
    }
}

// Shared texts go with the last record or parser that holds them: records
// read with sharing on, freed in any order, and their parser give the heap
// back.
TEST(Parser, SharedTextsGoWithTheirLastHolder) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "[a = \"Free\"; b = \"node" + std::to_string(i % 300) + "\"; c = \"" + std::to_string(i) +
                "\"; d = {\"x\", \"Free\"}]\n";
    }
    auto read_all = [&text](std::vector<std::unique_ptr<Lodax>>& records) {
        LodaxParser parser;
        parser.SetShareRepeatedTexts(true);
        int offset = 0;
        while (Lodax* record = parser.ParseRecordText(text, offset)) records.emplace_back(record);
    };
    std::vector<std::unique_ptr<Lodax>> records;
    records.reserve(2000);
    read_all(records);  // the storage the records take, made once
    records.clear();
    malloc_trim(0);
    const size_t heap = mallinfo2().uordblks;
    read_all(records);
    ASSERT_EQ(records.size(), 2000u);
    std::string b;
    ASSERT_TRUE(records[1999]->EvalAttributeText("b", b));
    EXPECT_EQ(b, "node" + std::to_string(1999 % 300));
    for (size_t i = 0; i < records.size(); i += 2) records[i].reset();
    ASSERT_TRUE(records[1]->EvalAttributeText("a", b));
    EXPECT_EQ(b, "Free");
    records.clear();
    malloc_trim(0);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LE(after, heap + 16384) << "heap grew from " << heap << " to " << after;
}

// Where the text of a record's string literal lies; null for anything else.
const char* TextAt(const Lodax& record, const std::string& name) {
    const ExprTree* tree = record.Lookup(name);
    const char* text = nullptr;
    if (!tree || tree->NodeKind() != ExprTree::LITERAL_NODE) return nullptr;
    return static_cast<const Literal*>(tree)->GetValue().IsStringValue(text) ? text : nullptr;
}

// A parser as made shares the texts its records repeat, and places each
// record it makes with the record's nodes in node storage; one told not to
// share gives every record texts of its own.
TEST(Parser, AParserAsMadeSharesRepeatedTexts) {
    const std::string text = "[a = \"Free\"; b = 1]\n[a = \"Free\"; b = 2]\n[a = \"Free\"; b = 3]\n";
    for (bool share : {true, false}) {
        LodaxParser parser;
        if (!share) parser.SetShareRepeatedTexts(false);
        int offset = 0;
        std::vector<std::unique_ptr<Lodax>> records;
        while (Lodax* record = parser.ParseRecordText(text, offset)) records.emplace_back(record);
        ASSERT_EQ(records.size(), 3u);
        for (const auto& record : records) {
            EXPECT_TRUE(node_storage::InStorage(record.get()));
            ASSERT_NE(TextAt(*record, "a"), nullptr);
            EXPECT_STREQ(TextAt(*record, "a"), "Free");
        }
        EXPECT_EQ(TextAt(*records[1], "a") == TextAt(*records[2], "a"), share);
        // A record given a new text changes alone.
        ASSERT_TRUE(records[2]->InsertLiteral("a", std::string("Busy")));
        EXPECT_STREQ(TextAt(*records[1], "a"), "Free");
        EXPECT_STREQ(TextAt(*records[2], "a"), "Busy");
    }
}

// A parser that reuses the trees of repeated expression texts, and one of
// its own for each record, must make the same of every record: the trees,
// the names, the values they evaluate to (a call's tells whether it found
// its function), the place the text is left at, or the same error.
std::string DescribeRecord(const Lodax& record) {
    std::string out = Shape(&record);
    for (const auto& entry : record) {
        Value value;
        out += " " + entry.first + ":" +
               (record.EvalAttribute(entry.first, value) ? lodax_test::DescribeValue(value) : "-");
    }
    return out;
}

std::string ReadWith(LodaxParser& parser, const std::string& text) {
    Lodax record;
    SetLibraryError(0, "");
    int offset = 0;
    if (!parser.ParseRecordText(text.c_str(), record, offset)) {
        return "FAILED: " + LastErrorMessage() + " at " + std::to_string(parser.ErrorPosition());
    }
    return DescribeRecord(record) + " @" + std::to_string(offset);
}

std::string ReadAlone(const std::string& text, bool old_syntax) {
    LodaxParser parser;
    parser.SetOldSyntax(old_syntax);
    return ReadWith(parser, text);
}

bool ReuseProbe(const char*, const ArgumentList&, EvalContext&, Value& result) {
    result.SetInt(42);
    return true;
}

// The records RepeatedExpressionsGiveWhatEachRecordGivesAlone reads over and
// over.
std::vector<std::string> RepeatedExpressionCases() {
    std::vector<std::string> cases = {
        "[a = x + 1; b = \"s\" + y; c = {1, \"t\"}; d = strcat(\"p\", y); e = -x; f = x ? 1 : 2]",
        // Texts that differ from those kept after their first eight bytes,
        // by a blank, in their last character, or in the separator.
        "[a = x + 12; b = \"s\" +y; c = {1,\"t\"}; d = strcat(\"p\", y) ; e = - x; f = x ? 1 : 3]",
        "[a = x + 1]",
        "[a = x + 1 ; b = 1]",
        "[a = x + 1 /* c */; b = x + 1 // c\n; c = x + 1;]",
        "[a = x + 1;b = x+1;c=x +1]",
        // Scopes of every kind, records, subscripts, strings with escapes.
        "[a = TARGET.b <= MY.c; b = (x).b; c = \"s\".x; d = {1}.x; e = strcat(x).y; g = .h]",
        "[a = [b = x + 1]; c = x[0]; d = {x + 1}; e = \"q\\\\r\" + x; f = \"q\" \"r\" + x]",
        "[a = absTime(\"2020-01-15T10:30:00\") + x; b = relTime(\"1:00\") + x]",
        // Errors after and inside texts that are kept.
        "[a = x + 1; b = x + 1 b = 2]",
        "[a = x + 1; b = x + ]",
        "[a = x + 1",
        "[a = x + 1;",
        "[a = 1; b = x + 1]",
        "[a = y; b = 1; c = x + 1]",
    };
    // More places than are kept, and more texts at a place than it keeps.
    std::string many = "[";
    for (int i = 0; i < 20; ++i) many += "n" + std::to_string(i) + " = x + " + std::to_string(i) + ";";
    cases.push_back(many + "]");
    for (int i = 0; i < 6; ++i) cases.push_back("[a = x * " + std::to_string(i % 6) + "; b = 2]");
    // Chains of operators longer than a copy holds on the stack.
    std::string chain = "[a = x";
    for (int i = 0; i < 40; ++i) chain += (i % 2 ? " - " : " + ") + std::to_string(i);
    cases.push_back(chain + "; b = y && (z || x) && w || v]");
    return cases;
}

TEST(Parser, RepeatedExpressionsGiveWhatEachRecordGivesAlone) {
    lodax_test::OldSemantics semantics(false);
    const std::vector<std::string> cases = RepeatedExpressionCases();
    // With expression caching on too, where records share trees instead; the
    // switch is put back however the test ends.
    struct CachingRestorer {
        bool was = Lodax::IsExpressionCachingOn();
        ~CachingRestorer() { Lodax::SetExpressionCaching(was); }
    } caching;
    for (bool shared : {false, true}) {
        Lodax::SetExpressionCaching(shared);
        for (bool old_syntax : {false, true}) {
            LodaxParser parser;
            parser.SetOldSyntax(old_syntax);
            // Reuse is on as a parser is made; in the old syntax it is asked for.
            if (old_syntax) parser.SetReuseRepeatedExpressions(true);
            // Three passes: a text is first kept alone, then with its tree, then
            // its tree is copied.
            for (int pass = 0; pass < 3; ++pass) {
                for (const std::string& text : cases) {
                    EXPECT_EQ(ReadWith(parser, text), ReadAlone(text, old_syntax))
                        << text << (old_syntax ? " (old syntax)" : "") << (shared ? " (caching)" : "") << " pass "
                        << pass;
                }
            }
        }
    }
    Lodax::SetExpressionCaching(caching.was);

    // What changes between records reaches the trees of the next: the
    // string syntax, the semantics in force, a function registered, the
    // time zone.
    LodaxParser parser;
    parser.SetReuseRepeatedExpressions(true);
    const std::string strings = "[a = \"x\\\\y\" + z; b = \"\\\"\" + z]";
    const std::string arguments = "[a = strcat(\"p\"; \"q\") + \"\"; b = 1]";
    const std::string call = "[a = reuseProbeFunction(1) + 0; b = 1]";
    const std::string time = "[a = absTime(\"2020-01-15T10:30:00\") + 0; b = 1]";
    for (int pass = 0; pass < 3; ++pass) {
        for (bool old_syntax : {false, true, false}) {
            parser.SetOldSyntax(old_syntax);
            EXPECT_EQ(ReadWith(parser, strings), ReadAlone(strings, old_syntax)) << old_syntax;
        }
        parser.SetOldSyntax(false);
        for (bool old_semantics : {false, true, false}) {
            lodax_test::OldSemantics scoped(old_semantics);
            EXPECT_EQ(ReadWith(parser, arguments), ReadAlone(arguments, false)) << old_semantics;
        }
        EXPECT_EQ(ReadWith(parser, call), ReadAlone(call, false));
        EXPECT_EQ(ReadWith(parser, call), "[a=(Add (call reuseProbeFunction 1) 0);b=1] a:ERROR b:int 1 @38");
        for (const char* zone : {"UTC0", "XST-5", "UTC0"}) {
            lodax_test::ScopedTimeZone scoped(zone);
            EXPECT_EQ(ReadWith(parser, time), ReadAlone(time, false)) << zone;
        }
    }
    FunctionCall::RegisterFunction("reuseProbeFunction", ReuseProbe);
    EXPECT_EQ(ReadWith(parser, call), "[a=(Add (call reuseProbeFunction 1) 0);b=1] a:int 42 b:int 1 @38");

    // Each record owns its trees: a record changed or freed leaves the trees
    // the parser hands the next ones as they were.
    std::vector<std::unique_ptr<Lodax>> records;
    const std::string text = "[a = x + 1; b = {\"s\", 2}; x = 1]";
    for (int i = 0; i < 4; ++i) {
        records.emplace_back(parser.ParseRecordText(text.c_str()));
        ASSERT_TRUE(records.back());
    }
    EXPECT_NE(records[2]->Lookup("a"), records[3]->Lookup("a"));
    ASSERT_TRUE(records[2]->InsertExprText("x", "5"));
    records[1].reset();
    ASSERT_TRUE(records[3]->Delete("b"));
    std::unique_ptr<Lodax> last(parser.ParseRecordText(text.c_str()));
    ASSERT_TRUE(last);
    EXPECT_EQ(DescribeRecord(*last), "[a=(Add x 1);b={\"s\" 2};x=1] a:int 2 b:list x:int 1");
    EXPECT_EQ(DescribeRecord(*records[2]), "[a=(Add x 1);b={\"s\" 2};x=5] a:int 6 b:list x:int 5");
}

// The trees a parser keeps go with it: records read with reuse on and their
// parser, freed, give back the heap and the node storage they took, pass
// after pass (the first passes settle the size of the block node storage
// goes on filling).
TEST(Parser, KeptExpressionTreesGoWithTheirParser) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "[a = x + " + std::to_string(i % 3) + "; b = {\"s\", " + std::to_string(i) + "}; c = y && (z || " +
                std::to_string(i % 700) + " > 1); d = 1]\n";
    }
    auto read_all = [&text](std::vector<std::unique_ptr<Lodax>>& records) {
        LodaxParser parser;
        parser.SetShareRepeatedTexts(true);
        parser.SetReuseRepeatedExpressions(true);
        int offset = 0;
        while (Lodax* record = parser.ParseRecordText(text, offset)) records.emplace_back(record);
    };
    std::vector<std::unique_ptr<Lodax>> records;
    records.reserve(2000);
    auto pass = [&records, &read_all]() {
        read_all(records);
        ASSERT_EQ(records.size(), 2000u);
        EXPECT_EQ(DescribeRecord(*records[1999]),
                  "[a=(Add x 1);b={\"s\" 1999};c=(LogicalAnd y (Parentheses (LogicalOr z (GreaterThan "
                  "599 1))));d=1] a:UNDEFINED b:list c:UNDEFINED d:int 1");
        records.clear();
    };
    // What the first passes make once: the records' storage, evaluation's.
    pass();
    pass();
    malloc_trim(0);
    const size_t heap = mallinfo2().uordblks;
    const int64_t blocks = node_storage::BlocksHeld();
    for (int i = 0; i < 4; ++i) pass();
    malloc_trim(0);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LE(after, heap + 4096) << "heap grew from " << heap << " to " << after;
    EXPECT_EQ(node_storage::BlocksHeld(), blocks);
}

TEST(Parser, OldSyntaxChangesOnlyHowStringsAreRead) {
    LodaxParser parser;
    EXPECT_FALSE(parser.SetOldSyntax(true));
    EXPECT_TRUE(parser.GetOldSyntax());
    std::unique_ptr<Lodax> record(parser.ParseRecordText("[path = \"C:\\dir\\\"\n]", true));
    ASSERT_TRUE(record);
    std::string path;
    ASSERT_TRUE(record->EvalAttributeText("path", path));
    EXPECT_EQ(path, "C:\\dir\\");
    EXPECT_TRUE(parser.SetOldSyntax(false));
    record.reset(parser.ParseRecordText("[path = \"a\\tb\"]", true));
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->EvalAttributeText("path", path));
    EXPECT_EQ(path, "a\tb");
}

// Deep nesting fails in order, never by exhausting the stack.
TEST(Parser, NestingIsBounded) {
    const int n = 100000;
    struct {
        std::string open;
        std::string inner;
    } nests[] = {{"(", "1"}, {"[a=", "1"}, {"{", "1"}, {"a[", "1"}, {"-", "x"}, {"!", "x"}, {"f(", "1"}, {"x?", "1"}};
    for (const auto& nest : nests) {
        std::string text;
        for (int i = 0; i < n; ++i) text += nest.open;
        text += nest.inner;
        LodaxParser parser;
        SetLibraryError(0, "");
        std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, false));
        EXPECT_FALSE(tree) << nest.open;
        EXPECT_EQ(LastErrorCode(), ERR_PARSE_ERROR) << nest.open;
    }
    // Selections and subscripts build height without nesting; a chain of
    // binary operators at one level builds none (LongChainTest).
    std::string selection = "a", subscripts = "a";
    for (int i = 0; i < n; ++i) {
        selection += ".b";
        subscripts += "[1]";
    }
    LodaxParser parser;
    for (const std::string& text : {selection, subscripts}) {
        SetLibraryError(0, "");
        EXPECT_EQ(parser.ParseExpressionText(text), nullptr);
        EXPECT_EQ(LastErrorCode(), ERR_PARSE_ERROR);
        EXPECT_EQ(LastErrorMessage(), "expression tree more than 5000 levels high");
    }
}

TEST(Parser, NestingUpToTheLimitParses) {
    const int depth = LodaxParser::kMaxNestingDepth - 1;  // the outermost expression is one level
    std::string text = std::string(depth, '(') + "1" + std::string(depth, ')');
    LodaxParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExpressionText(text, true));
    EXPECT_TRUE(tree);
    text = "(" + text + ")";
    tree.reset(parser.ParseExpressionText(text, true));
    EXPECT_FALSE(tree);
    EXPECT_EQ(LastErrorMessage(), "expression nested more than 1000 levels deep");

    std::string chain = "1";
    for (int i = 1; i < LodaxParser::kMaxTreeHeight; ++i) chain += "||1";
    tree.reset(parser.ParseExpressionText(chain, true));
    EXPECT_TRUE(tree);
}

}  // namespace
}  // namespace lodax
