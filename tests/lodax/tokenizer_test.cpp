// Tokenizer and character sources: a table of inputs with the tokens each
// must give, in the default syntax, the old quoted-string syntax, JSON mode
// and under the old-semantics switch.
#include "lodax/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "old_semantics.h"

namespace lodax {
namespace {

enum class Mode { kDefault, kOldSyntax, kJson };

// One token as a short text: I(value[,factor]) R(value[,factor]) S(text)
// N(name) B(0/1), or the kind's name for the other tokens.
std::string Describe(TokenKind kind, const TokenInfo& t) {
    char buf[64];
    switch (kind) {
        case LEX_INTEGER_VALUE:
            snprintf(buf, sizeof buf, "I(%lld%s)", static_cast<long long>(t.integer_value),
                     t.factor ? ("," + std::to_string(t.factor)).c_str() : "");
            return buf;
        case LEX_REAL_VALUE:
            snprintf(buf, sizeof buf, "R(%g%s)", t.real_value,
                     t.factor ? ("," + std::to_string(t.factor)).c_str() : "");
            return buf;
        case LEX_STRING_VALUE: return "S(" + std::string(t.Text()) + ")";
        case LEX_IDENTIFIER: return "N(" + std::string(t.Text()) + ")";
        case LEX_BOOLEAN_VALUE: return t.boolean_value ? "B(1)" : "B(0)";
        default: return Tokenizer::TokenName(kind);
    }
}

// Every token from the source up to the end of input (not listed) or the
// first error (listed), each followed by where the source stands after it.
std::vector<std::string> TokensFrom(LexerSource& source, Mode mode) {
    Tokenizer tokenizer;
    if (mode == Mode::kOldSyntax) tokenizer.SetOldSyntaxMode(true);
    if (mode == Mode::kJson) tokenizer.SetJsonMode(true);
    tokenizer.Initialize(&source);
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
        TokenInfo token;
        TokenKind kind = tokenizer.ConsumeToken(&token);
        if (kind == LEX_END_OF_INPUT) break;
        out.push_back(Describe(kind, token));
        out.push_back("@" + std::to_string(source.Position()) + "/" + std::to_string(source.PreviousChar()));
        if (kind == LEX_TOKEN_ERROR) break;
    }
    return out;
}

// The tokens of the text (without positions).  The text sources take runs
// of characters at once and the file source one at a time: all three must
// give the same tokens, and both text sources must stand at the same place
// after each.
std::vector<std::string> Tokens(const std::string& text, Mode mode = Mode::kDefault) {
    StringLexerSource source(&text);
    std::vector<std::string> with_positions = TokensFrom(source, mode);
    CharLexerSource chars(text.c_str());
    EXPECT_EQ(TokensFrom(chars, mode), with_positions) << "from a NUL-terminated text: " << text;
    std::vector<std::string> out;
    for (size_t i = 0; i < with_positions.size(); i += 2) out.push_back(with_positions[i]);
    if (text.find('\0') == std::string::npos) {
        FILE* f = tmpfile();
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            rewind(f);
            FileLexerSource file(f);
            std::vector<std::string> from_file;
            std::vector<std::string> raw = TokensFrom(file, mode);
            for (size_t i = 0; i < raw.size(); i += 2) from_file.push_back(raw[i]);
            EXPECT_EQ(from_file, out) << "from a file: " << text;
            fclose(f);
        }
    }
    return out;
}

using V = std::vector<std::string>;
struct Case {
    const char* input;
    V tokens;
};

void CheckTable(const std::vector<Case>& cases, Mode mode) {
    for (const Case& c : cases) {
        EXPECT_EQ(Tokens(c.input, mode), c.tokens) << "input: " << c.input;
    }
}

const char* const kErr = "LEX_TOKEN_ERROR";

TEST(Tokenizer, LexemesInDefaultSyntax) {
    SetOldRecordSemantics(false);
    CheckTable(
        {
            // White space and comments.
            {"", {}},
            {" \t\r\n ", {}},
            {"// only a comment", {}},
            {"/* a */ // b\n", {}},
            {"/* never closed", {kErr}},
            {"/*/ x */ 1", {"I(1)"}},
            {"a // c\n b", {"N(a)", "N(b)"}},
            // Minus: operator after an operand, sign elsewhere.
            {"a-1", {"N(a)", "LEX_MINUS", "I(1)"}},
            {"f(-1)", {"N(f)", "LEX_OPEN_PAREN", "I(-1)", "LEX_CLOSE_PAREN"}},
            {"- 1", {"LEX_MINUS", "I(1)"}},
            {"-x", {"LEX_MINUS", "N(x)"}},
            {"(-.5)", {"LEX_OPEN_PAREN", "R(-0.5)", "LEX_CLOSE_PAREN"}},
            {"a/-1", {"N(a)", "LEX_DIVIDE", "I(-1)"}},
            {"(1)-2", {"LEX_OPEN_PAREN", "I(1)", "LEX_CLOSE_PAREN", "LEX_MINUS", "I(2)"}},
            // Numbers.
            {".5", {"R(0.5)"}},
            {".", {"LEX_SELECTION"}},
            {"a..b", {"N(a)", "LEX_SELECTION", "N(b)"}},
            {"1.", {kErr}},
            {"1.e5", {kErr}},
            {"1e", {kErr}},
            {"1e+", {kErr}},
            {"1E+3", {"R(1000)"}},
            {"2.5e-1", {"R(0.25)"}},
            {"017", {"I(15)"}},
            {"0x1f", {"I(31)"}},
            {"0X", {kErr}},
            {"08", {kErr}},
            {"08.5", {"R(8.5)"}},
            {"0", {"I(0)"}},
            {"-0x10", {"I(-16)"}},
            {"99999999999999999999", {"I(9223372036854775807)"}},
            {"10k", {"I(10,2)"}},
            {"10K", {"I(10,2)"}},
            {"1b 1M 1g 1T", {"I(1,1)", "I(1,3)", "I(1,4)", "I(1,5)"}},
            {"2.5g", {"R(2.5,4)"}},
            {"10Kb", {"I(10,2)", "N(b)"}},
            {"a.1", {"N(a)", "R(0.1)"}},
            // Names and keywords.
            {"TRUE false", {"B(1)", "B(0)"}},
            {"Undefined", {"LEX_UNDEFINED_VALUE"}},
            {"ERROR", {"LEX_ERROR_VALUE"}},
            {"IS isnt", {"LEX_META_EQUAL", "LEX_META_NOT_EQUAL"}},
            {"truex error_1 true1 is_x _a", {"N(truex)", "N(error_1)", "N(true1)", "N(is_x)", "N(_a)"}},
            {"null", {"N(null)"}},
            // Double-quoted strings and quoted names.
            {R"("a\"b")", {"S(a\"b)"}},
            {R"("a\\")", {"S(a\\)"}},
            {R"("\101")", {"S(A)"}},
            {R"("\0")", {kErr}},
            {R"("\x")", {"S(x)"}},
            {R"("\q\?\'")", {"S(q?')"}},
            {R"("a\tb\n")", {"S(a\tb\n)"}},
            {R"("ab" "cd")", {"S(abcd)"}},
            {"\"ab\"\n\t\"cd\" x", {"S(abcd)", "N(x)"}},
            {R"("ab" /* c */ "cd")", {"S(ab)", "S(cd)"}},
            {R"("ab" 'cd')", {"S(ab)", "N(cd)"}},
            {R"('a' 'b')", {"N(ab)"}},
            {R"('a b'=1)", {"N(a b)", "LEX_BOUND_TO", "I(1)"}},
            {"\"unterminated", {kErr}},
            {"\"ends in escape\\", {kErr}},
            // Operators.
            // An operator that nothing after it continues, at the end too.
            {"x = 1", {"N(x)", "LEX_BOUND_TO", "I(1)"}},
            {"a=b", {"N(a)", "LEX_BOUND_TO", "N(b)"}},
            {"=", {"LEX_BOUND_TO"}},
            {"<", {"LEX_LESS_THAN"}},
            {"!x", {"LEX_LOGICAL_NOT", "N(x)"}},
            {"=!b", {"LEX_BOUND_TO", "LEX_LOGICAL_NOT", "N(b)"}},
            {"=!", {"LEX_BOUND_TO", "LEX_LOGICAL_NOT"}},
            {"=!=", {"LEX_META_NOT_EQUAL"}},
            {"=?=", {"LEX_META_EQUAL"}},
            {"=?x", {kErr}},
            {"=?", {kErr}},
            {"a=!", {"N(a)", "LEX_BOUND_TO", "LEX_LOGICAL_NOT"}},
            {"=!=!=", {"LEX_META_NOT_EQUAL", "LEX_NOT_EQUAL"}},
            {"===", {"LEX_EQUAL", "LEX_BOUND_TO"}},
            {"!==", {"LEX_NOT_EQUAL", "LEX_BOUND_TO"}},
            {">>>>", {"LEX_URIGHT_SHIFT", "LEX_GREATER_THAN"}},
            {"&&&|||", {"LEX_LOGICAL_AND", "LEX_BITWISE_AND", "LEX_LOGICAL_OR", "LEX_BITWISE_OR"}},
            {"a-b.c", {"N(a)", "LEX_MINUS", "N(b)", "LEX_SELECTION", "N(c)"}},
            {">>>", {"LEX_URIGHT_SHIFT"}},
            {">> >= > <= <",
             {"LEX_RIGHT_SHIFT", "LEX_GREATER_OR_EQUAL", "LEX_GREATER_THAN", "LEX_LESS_OR_EQUAL", "LEX_LESS_THAN"}},
            {"<<=", {"LEX_LEFT_SHIFT", "LEX_BOUND_TO"}},
            {"== != !", {"LEX_EQUAL", "LEX_NOT_EQUAL", "LEX_LOGICAL_NOT"}},
            {"&& & || |", {"LEX_LOGICAL_AND", "LEX_BITWISE_AND", "LEX_LOGICAL_OR", "LEX_BITWISE_OR"}},
            {"%*+/:;,?^~",
             {"LEX_MODULUS", "LEX_MULTIPLY", "LEX_PLUS", "LEX_DIVIDE", "LEX_COLON", "LEX_SEMICOLON", "LEX_COMMA",
              "LEX_QMARK", "LEX_BITWISE_XOR", "LEX_BITWISE_NOT"}},
            {"()[]{}",
             {"LEX_OPEN_PAREN", "LEX_CLOSE_PAREN", "LEX_OPEN_BOX", "LEX_CLOSE_BOX", "LEX_OPEN_BRACE",
              "LEX_CLOSE_BRACE"}},
            {"\\", {kErr}},
            {"\xC3\xA9", {kErr}},
            {"@", {kErr}},
        },
        Mode::kDefault);
}

// A text source hands names and strings without escapes out as views of
// the text, finds a string's end with one search and reads short decimal
// integers itself; every other token takes the general path.  Tokens()
// holds all three sources to the same tokens and both text sources to the
// same positions, so each case checks the new paths against the old.
TEST(Tokenizer, TextSourcePathsGiveWhatTheGeneralPathGives) {
    SetOldRecordSemantics(false);
    CheckTable(
        {
            // Strings at the text's end, empty ones, and escapes that straddle
            // the place where a view would end.
            {R"("abc")", {"S(abc)"}},
            {R"("")", {"S()"}},
            {R"("" "")", {"S()"}},
            {"\"", {kErr}},
            {"\"abc", {kErr}},
            {R"("ab\")", {kErr}},
            {R"("ab\"cd" x)", {"S(ab\"cd)", "N(x)"}},
            {R"("plain" "esc\t")", {"S(plainesc\t)"}},
            {R"("esc\t" "plain")", {"S(esc\tplain)"}},
            {"\"ab\"  \n \"cd\"\t\"ef\";", {"S(abcdef)", "LEX_SEMICOLON"}},
            {R"("ab" "cd)", {kErr}},
            // Both quotes, each holding the other.
            {R"("a'b")", {"S(a'b)"}},
            {R"('a"b' = 1)", {"N(a\"b)", "LEX_BOUND_TO", "I(1)"}},
            {R"('a' "b")", {"N(a)", "S(b)"}},
            // Names and keywords read from the text.
            {"iS Isnt TRUEx nulls undefinedx Errors t",
             {"LEX_META_EQUAL", "LEX_META_NOT_EQUAL", "N(TRUEx)", "N(nulls)", "N(undefinedx)", "N(Errors)", "N(t)"}},
            {"a.b", {"N(a)", "LEX_SELECTION", "N(b)"}},
            // Integers: the short decimal ones read in place, the others by
            // the C library.
            {"123456789012345678", {"I(123456789012345678)"}},
            {"1234567890123456789", {"I(1234567890123456789)"}},
            {"-9223372036854775808", {"I(-9223372036854775808)"}},
            {"-99999999999999999999", {"I(-9223372036854775808)"}},
            {"-017", {"I(-15)"}},
            {"007", {"I(7)"}},
            {"-0", {"I(0)"}},
            {"-0x1F", {"I(-31)"}},
            {"f(-12)", {"N(f)", "LEX_OPEN_PAREN", "I(-12)", "LEX_CLOSE_PAREN"}},
            // Where a decimal integer read in place ends: factors, what
            // turns it into another number, and what follows it.
            {"0 5K 5b 7m 9G 3t", {"I(0)", "I(5,2)", "I(5,1)", "I(7,3)", "I(9,4)", "I(3,5)"}},
            {"12.5 1e3 1E+3 2e-1x", {"R(12.5)", "R(1000)", "R(1000)", "R(0.2)", "N(x)"}},
            {"5.", {kErr}},
            {"5.x", {kErr}},
            {"1e", {kErr}},
            {"0x", {kErr}},
            {"0X1fk", {"I(31,2)"}},
            {"08", {kErr}},
            {"09.5", {"R(9.5)"}},
            {"0.", {kErr}},
            {"- 5", {"LEX_MINUS", "I(5)"}},
            {"-.5", {"R(-0.5)"}},
            {"-x", {"LEX_MINUS", "N(x)"}},
            {"5x 5 -3 a-3", {"I(5)", "N(x)", "I(5)", "LEX_MINUS", "I(3)", "N(a)", "LEX_MINUS", "I(3)"}},
            {"1;2]3)4,",
             {"I(1)", "LEX_SEMICOLON", "I(2)", "LEX_CLOSE_BOX", "I(3)", "LEX_CLOSE_PAREN", "I(4)", "LEX_COMMA"}},
            {"123456789012345678K", {"I(123456789012345678,2)"}},
            // Operators read in the text, right after a name and before one.
            {"a=b==c<d<=e<<f>>>g=?=h=!=i=!j&k&&l|m||n!o!=p",
             {"N(a)",
              "LEX_BOUND_TO",
              "N(b)",
              "LEX_EQUAL",
              "N(c)",
              "LEX_LESS_THAN",
              "N(d)",
              "LEX_LESS_OR_EQUAL",
              "N(e)",
              "LEX_LEFT_SHIFT",
              "N(f)",
              "LEX_URIGHT_SHIFT",
              "N(g)",
              "LEX_META_EQUAL",
              "N(h)",
              "LEX_META_NOT_EQUAL",
              "N(i)",
              "LEX_BOUND_TO",
              "LEX_LOGICAL_NOT",
              "N(j)",
              "LEX_BITWISE_AND",
              "N(k)",
              "LEX_LOGICAL_AND",
              "N(l)",
              "LEX_BITWISE_OR",
              "N(m)",
              "LEX_LOGICAL_OR",
              "N(n)",
              "LEX_LOGICAL_NOT",
              "N(o)",
              "LEX_NOT_EQUAL",
              "N(p)"}},
            {"a >= b > c >> d ~e ^f %g *h +i",
             {"N(a)", "LEX_GREATER_OR_EQUAL", "N(b)", "LEX_GREATER_THAN", "N(c)", "LEX_RIGHT_SHIFT", "N(d)",
              "LEX_BITWISE_NOT", "N(e)", "LEX_BITWISE_XOR", "N(f)", "LEX_MODULUS", "N(g)", "LEX_MULTIPLY", "N(h)",
              "LEX_PLUS", "N(i)"}},
            {"a =?b", {"N(a)", kErr}},
            {"a=", {"N(a)", "LEX_BOUND_TO"}},
            {"x = 1.5e3; y = 2.5E-1K; z = true",
             {"N(x)", "LEX_BOUND_TO", "R(1500)", "LEX_SEMICOLON", "N(y)", "LEX_BOUND_TO", "R(0.25,2)", "LEX_SEMICOLON",
              "N(z)", "LEX_BOUND_TO", "B(1)"}},
            {"a/b a//c\n", {"N(a)", "LEX_DIVIDE", "N(b)", "N(a)"}},
            {"\x01 @", {kErr}},
            {"-123456789012345678", {"I(-123456789012345678)"}},
        },
        Mode::kDefault);
    CheckTable(
        {
            {R"("abc")", {"S(abc)"}},
            {R"("a" "b")", {"S(ab)"}},
            {R"("a\u0041" "b")", {"S(aAb)"}},
            {R"({"x":-017})", {"LEX_OPEN_BRACE", "S(x)", "LEX_COLON", "I(-17)", "LEX_CLOSE_BRACE"}},
            {"-17", {"I(-17)"}},
            {"0 5K 1e2", {"I(0)", "I(5)", "N(K)", "R(100)"}},
            {"-0", {"I(0)"}},
            {"01", {kErr}},
            {"-01", {"I(-1)"}},
        },
        Mode::kJson);

    // Long names and strings, and NUL bytes inside and right after them.
    const std::string long_name(300, 'n');
    EXPECT_EQ(Tokens(long_name + " = x"), (V{"N(" + long_name + ")", "LEX_BOUND_TO", "N(x)"}));
    const std::string long_body(5000, 'b');
    EXPECT_EQ(Tokens("\"" + long_body + "\" \"" + long_body + "\""), (V{"S(" + long_body + long_body + ")"}));
    // After a closing quote a text steps over the blanks at once, the file
    // source one character at a time: literals joined across blanks of every
    // kind, blanks up to the end of the text or to a NUL, and none at all.
    const struct {
        std::string text;
        V tokens;
    } joins[] = {
        {"\"a\" \t\r\n\f\v\"b\"", {"S(ab)"}},
        {"\"a\"\"b\"\"c\"", {"S(abc)"}},
        {"\"a\"   ", {"S(a)"}},
        {"\"a\"", {"S(a)"}},
        {"\"a\"  ;x", {"S(a)", "LEX_SEMICOLON", "N(x)"}},
        {"\"a\" \"b\\n\" \"c\"", {"S(ab\nc)"}},
        {std::string("\"a\"  \0 \"b\"", 10), {"S(a)"}},
        {"\"a\" 'b'", {"S(a)", "N(b)"}},
        {"'a' 'b' \"c\"", {"N(ab)", "S(c)"}},
        {"\"a\" \"", {kErr}},
    };
    for (const auto& join : joins) EXPECT_EQ(Tokens(join.text), join.tokens) << join.text;
    // Bodies of every length up to three blocks of sixteen bytes, starting
    // at every place in a block, ended by the quote, an escape or the text's
    // end: the text's search for the body's end stops where the stream does.
    for (size_t shift = 0; shift < 16; ++shift) {
        const std::string lead(shift, ' ');
        for (size_t length = 0; length < 48; ++length) {
            const std::string body(length, 'b');
            EXPECT_EQ(Tokens(lead + "\"" + body + "\""), (V{"S(" + body + ")"})) << shift << "/" << length;
            EXPECT_EQ(Tokens(lead + "\"" + body + "\\tx\""), (V{"S(" + body + "\tx)"})) << shift << "/" << length;
            EXPECT_EQ(Tokens(lead + "\"" + body), (V{kErr})) << shift << "/" << length;
        }
    }
    EXPECT_EQ(Tokens(std::string("\"ab\0cd\"", 7)), (V{kErr}));
    EXPECT_EQ(Tokens(std::string("\"ab\"\0\"cd\"", 8)), (V{"S(ab)"}));
    EXPECT_EQ(Tokens(std::string("name\0x", 6)), (V{"N(name)"}));
    EXPECT_EQ(Tokens(std::string("12\0", 3)), (V{"I(12)"}));
}

// Selections, minus signs and operators of two characters are read in a
// text at once; what keeps them from being read so (a number's dot or
// sign, a third character) leaves them to the general path.
TEST(Tokenizer, OperatorsFromATextAreTheStreams) {
    SetOldRecordSemantics(false);
    CheckTable(
        {
            {"a.b._c .d", {"N(a)", "LEX_SELECTION", "N(b)", "LEX_SELECTION", "N(_c)", "LEX_SELECTION", "N(d)"}},
            {"a..b", {"N(a)", "LEX_SELECTION", "N(b)"}},
            {"a.5 .5", {"N(a)", "R(0.5)", "R(0.5)"}},
            {"x-1 (x)-1 x - -1 x--y",
             {"N(x)", "LEX_MINUS", "I(1)", "LEX_OPEN_PAREN", "N(x)", "LEX_CLOSE_PAREN", "LEX_MINUS", "I(1)", "N(x)",
              "LEX_MINUS", "I(-1)", "N(x)", "LEX_MINUS", "LEX_MINUS", "N(y)"}},
            {"a&&b||c<=d>=e==f!=g<<h",
             {"N(a)", "LEX_LOGICAL_AND", "N(b)", "LEX_LOGICAL_OR", "N(c)", "LEX_LESS_OR_EQUAL", "N(d)",
              "LEX_GREATER_OR_EQUAL", "N(e)", "LEX_EQUAL", "N(f)", "LEX_NOT_EQUAL", "N(g)", "LEX_LEFT_SHIFT", "N(h)"}},
            {"a>>>b >>c =?=d =!=e",
             {"N(a)", "LEX_URIGHT_SHIFT", "N(b)", "LEX_RIGHT_SHIFT", "N(c)", "LEX_META_EQUAL", "N(d)",
              "LEX_META_NOT_EQUAL", "N(e)"}},
            {"a =?", {"N(a)", kErr}},
            {"a&&", {"N(a)", "LEX_LOGICAL_AND"}},
        },
        Mode::kDefault);
}

// A name's end is found in a text sixteen bytes at a time.  Names of every
// length up to two blocks and more, starting at every place in a block,
// letters only or with a digit or '_' somewhere, ended by each kind of byte
// (a NUL and bytes above 0x7f among them), and keywords among them: the
// text's search for a name's end stops where the stream's does.
// Names of every length below `longest`: letters only, then with a digit
// or '_' early, midway and last.
std::vector<std::string> NamesUpTo(size_t longest) {
    std::vector<std::string> names;
    for (size_t length = 1; length < longest; ++length) {
        for (size_t odd : {length, size_t{1}, length / 2, length - 1}) {
            std::string name(length, odd % 2 ? 'Q' : 'q');
            if (odd < length && odd > 0) name[odd] = odd % 3 ? '7' : '_';
            names.push_back(name);
        }
    }
    return names;
}

TEST(Tokenizer, NamesFromATextEndWhereTheStreamsEnd) {
    const char* const ends[] = {"", "=1", ".x", "@", "[", "`", "{", "\x80"};
    const std::vector<std::string> names = NamesUpTo(40);
    for (size_t shift = 0; shift < 16; ++shift) {
        const std::string lead(shift, ' ');
        for (const std::string& name : names) {
            for (const char* end : ends) {
                EXPECT_EQ(Tokens(lead + name + end).at(0), "N(" + name + ")") << shift << "/" << name << "/" << end;
            }
        }
        EXPECT_EQ(Tokens(lead + "TRUE;"), (V{"B(1)", "LEX_SEMICOLON"})) << shift;
        EXPECT_EQ(Tokens(lead + "undefined]"), (V{"LEX_UNDEFINED_VALUE", "LEX_CLOSE_BOX"})) << shift;
        EXPECT_EQ(Tokens(lead + "isnt_ is9 error"), (V{"N(isnt_)", "N(is9)", "LEX_ERROR_VALUE"})) << shift;
    }
}

// Reals read in a text are converted there; from a stream the C library's
// reader converts them.  Both must give the same double, to the bit, with
// the number's factor, whatever the digits.
TEST(Tokenizer, RealsFromATextAreTheStreamsToTheBit) {
    const char* const reals[] = {
        "3.200000000000000E+01",
        "4.500000000000000E-01",
        "0.0",
        "0.5",
        "1e400",
        "1e-400",
        "4.9e-324",
        "2.4703282292062327e-324",
        "2.2250738585072011e-308",
        "2.2250738585072014e-308",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "9007199254740993.0",
        "0.1",
        "123456789012345678901234567890.5",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.000000000000000111022302462515654042363166809082031250000001",
        "7e22",
        "1E+3K",
        "2.5e-3m",
        "12.5G",
        "0e5",
        "1e0t",
        "5.0b",
        // Where the digits stop fitting in a double exactly, or the power of
        // ten does.
        "9007199254740992.0",
        "9007199254740993e0",
        "9007199254740991e-22",
        "9007199254740991e-23",
        "1e22",
        "1e23",
        "1.5e-22",
        "1.5e-23",
        "18446744073709551615.0",
        "18446744073709551616e-3",
        "0.000000000000000000001",
        "0.0000000000000000000001",
        "1e+0000000000000000000000000000000000000000000000000000000001",
    };
    // The one token of a source, which must be a real alone.
    auto read_real = [](LexerSource& source, const char* real) {
        Tokenizer tokenizer;
        tokenizer.Initialize(&source);
        TokenInfo token;
        EXPECT_EQ(tokenizer.ConsumeToken(&token), LEX_REAL_VALUE) << real;
        EXPECT_EQ(tokenizer.ConsumeToken(), LEX_END_OF_INPUT) << real;
        return token;
    };
    // And reals of every number of digits and powers of ten around the
    // ones converted in place, made the same way every run.
    std::vector<std::string> texts(std::begin(reals), std::end(reals));
    std::mt19937_64 digits(130);
    for (int i = 0; i < 3000; ++i) {
        std::string mantissa = std::to_string(digits() >> (digits() % 64));
        const size_t point = digits() % (mantissa.size() + 1);
        const std::string whole = point == 0 ? "0" : mantissa.substr(0, point);
        const std::string fraction = point == mantissa.size() ? "0" : mantissa.substr(point);
        const int power = static_cast<int>(digits() % 61) - 30;
        texts.push_back(whole + "." + fraction + (i % 3 ? "e" + std::to_string(power) : ""));
    }
    for (const std::string& text : texts) {
        const char* real = text.c_str();
        StringLexerSource string_source(&text);
        const TokenInfo from_text = read_real(string_source, real);
        FILE* f = tmpfile();
        ASSERT_TRUE(f);
        fputs(real, f);
        rewind(f);
        FileLexerSource file_source(f);
        const TokenInfo from_file = read_real(file_source, real);
        fclose(f);
        EXPECT_EQ(std::memcmp(&from_text.real_value, &from_file.real_value, sizeof(double)), 0)
            << real << ": " << from_text.real_value << " against " << from_file.real_value;
        EXPECT_EQ(from_text.factor, from_file.factor) << real;
    }
}

// The views: a name and a plain string point into the caller's text; a
// string whose escapes were resolved is a text of its own.
TEST(Tokenizer, ViewsPointIntoTheCallersText) {
    const std::string text = R"(Name "plain", "a\tb")";
    StringLexerSource source(&text);
    Tokenizer tokenizer;
    tokenizer.Initialize(&source);
    TokenInfo token;
    ASSERT_EQ(tokenizer.PeekToken(&token), LEX_IDENTIFIER);
    EXPECT_EQ(token.view, text.data());
    ASSERT_EQ(tokenizer.ConsumeToken(&token), LEX_IDENTIFIER);
    EXPECT_EQ(token.view, text.data());
    EXPECT_EQ(token.TakeText(), "Name");
    ASSERT_EQ(tokenizer.ConsumeToken(&token), LEX_STRING_VALUE);
    EXPECT_EQ(token.view, text.data() + 6);
    EXPECT_EQ(token.Text(), "plain");
    ASSERT_EQ(tokenizer.ConsumeToken(), LEX_COMMA);
    ASSERT_EQ(tokenizer.ConsumeToken(&token), LEX_STRING_VALUE);
    EXPECT_EQ(token.view, nullptr);
    EXPECT_EQ(token.Text(), "a\tb");
    EXPECT_EQ(tokenizer.ConsumeToken(&token), LEX_END_OF_INPUT);
}

TEST(Tokenizer, OldSemanticsReadsIntegersInDecimalOnly) {
    lodax_test::OldSemantics old(true);
    CheckTable({{"017", {kErr}}, {"17", {"I(17)"}}, {"0", {"I(0)"}}, {"0x10", {kErr}}, {"1.5", {"R(1.5)"}}},
               Mode::kDefault);
}

TEST(Tokenizer, OldStringSyntax) {
    CheckTable(
        {
            {"\"C:\\dir\\\"\nx", {"S(C:\\dir\\)", "N(x)"}},
            {"\"C:\\dir\\\"", {"S(C:\\dir\\)"}},
            {R"("say \"hi\" now")", {"S(say \"hi\" now)"}},
            {R"("a\nb")", {"S(a\\nb)"}},
            {R"("\101")", {"S(\\101)"}},
            {R"("ab" "cd")", {"S(ab)", "S(cd)"}},
            {R"('x\'y')", {"N(x\"y)"}},
            {"\"open", {kErr}},
        },
        Mode::kOldSyntax);
}

TEST(Tokenizer, JsonMode) {
    CheckTable(
        {
            {R"("\u00e9")", {"S(\xC3\xA9)"}},
            {R"("\u20AC")", {"S(\xE2\x82\xAC)"}},
            {R"("\u0041\/")", {"S(A/)"}},
            {R"("\u12")", {kErr}},
            {R"("\u0000")", {kErr}},
            {R"("\"\\\t")", {"S(\"\\\t)"}},
            {"10K", {"I(10)", "N(K)"}},
            {"017", {kErr}},
            {"null", {"LEX_UNDEFINED_VALUE"}},
            {"undefined", {"N(undefined)"}},
        },
        Mode::kJson);

    std::string text = R"("\/a + 1\/")";
    StringLexerSource source(&text);
    Tokenizer tokenizer;
    tokenizer.SetJsonMode(true);
    tokenizer.Initialize(&source);
    TokenInfo token;
    ASSERT_EQ(tokenizer.ConsumeToken(&token), LEX_STRING_VALUE);
    EXPECT_TRUE(token.expression_form);
    EXPECT_EQ(token.Text(), "/a + 1/");
}

TEST(Tokenizer, ModesExcludeEachOther) {
    Tokenizer tokenizer;
    EXPECT_FALSE(tokenizer.SetJsonMode(true));
    EXPECT_FALSE(tokenizer.SetOldSyntaxMode(true));  // also ends JSON mode
    EXPECT_FALSE(tokenizer.SetJsonMode(true));       // JSON mode was off again
    EXPECT_FALSE(tokenizer.SetOldSyntaxMode(false));
}

TEST(Tokenizer, EscapeConverters) {
    struct {
        const char* in;
        const char* out;
        bool valid;
    } cases[] = {
        {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v", true},
        {R"(\101\62x)", "A2x", true},
        {R"(\400)", " 0", true},  // first two digits 32: no third digit
        {R"(\0)", "", false},
        {R"(\000)", "", false},
        {R"(end\)", "end\\", true},
        {R"(\x41)", "x41", true},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        bool valid = !c.valid;
        ConvertEscapes(text, valid);
        EXPECT_EQ(valid, c.valid) << c.in;
        if (c.valid) {
            EXPECT_EQ(text, c.out) << c.in;
        }
    }
    std::string json = "\\u00e9\\u0041x\\";
    bool valid = false, form = true;
    ConvertJsonEscapes(json, valid, form);
    EXPECT_TRUE(valid);
    EXPECT_FALSE(form);
    EXPECT_EQ(json,
              "\xC3\xA9"
              "Ax\\");
    json = "ab\\u00";
    ConvertJsonEscapes(json, valid, form);
    EXPECT_FALSE(valid);
}

TEST(Tokenizer, TokenNames) {
    EXPECT_STREQ(Tokenizer::TokenName(LEX_TOKEN_TOO_LONG), "LEX_TOKEN_TOO_LONG");
    EXPECT_STREQ(Tokenizer::TokenName(LEX_BACKSLASH), "LEX_BACKSLASH");
    EXPECT_STREQ(Tokenizer::TokenName(46), "** Unknown **");
    EXPECT_STREQ(Tokenizer::TokenName(-1), "** Unknown **");
}

TEST(Tokenizer, PeekKeepsTheTokenAndEarlyTokensLeaveTheRecord) {
    std::string text = "abc / 5";
    StringLexerSource source(&text);
    Tokenizer tokenizer;
    tokenizer.Initialize(&source);
    TokenInfo token;
    EXPECT_EQ(tokenizer.PeekToken(&token), LEX_IDENTIFIER);
    EXPECT_EQ(tokenizer.PeekToken(), LEX_IDENTIFIER);
    token = TokenInfo();
    EXPECT_EQ(tokenizer.ConsumeToken(&token), LEX_IDENTIFIER);
    EXPECT_EQ(token.Text(), "abc");
    // The divide operator and the end of input leave the caller's record alone.
    EXPECT_EQ(tokenizer.ConsumeToken(&token), LEX_DIVIDE);
    EXPECT_EQ(token.Text(), "abc");
    EXPECT_EQ(tokenizer.ConsumeToken(&token), LEX_INTEGER_VALUE);
    EXPECT_EQ(token.integer_value, 5);
    EXPECT_EQ(tokenizer.ConsumeToken(&token), LEX_END_OF_INPUT);
    EXPECT_EQ(token.integer_value, 5);
    EXPECT_EQ(tokenizer.ConsumeToken(), LEX_END_OF_INPUT);
}

TEST(Tokenizer, MinusRuleSeesTheTokenBeforeReinitialize) {
    std::string first = "a", second = "-1";
    StringLexerSource source(&first);
    Tokenizer tokenizer;
    tokenizer.Initialize(&source);
    EXPECT_EQ(tokenizer.ConsumeToken(), LEX_IDENTIFIER);
    source.ResetSource(&second);
    tokenizer.Initialize(&source);
    EXPECT_EQ(tokenizer.ConsumeToken(), LEX_MINUS);
}

TEST(LexerSource, TextSourcesEndAtTheFirstNul) {
    std::string text("a b\0c d", 7);
    EXPECT_EQ(Tokens(text), (V{"N(a)", "N(b)"}));

    StringLexerSource s(&text);
    EXPECT_EQ(s.NextChar(), 'a');
    EXPECT_EQ(s.PreviousChar(), 'a');
    s.PushBackChar();
    EXPECT_EQ(s.Position(), 0);
    s.ResetSource(&text, 3);
    EXPECT_TRUE(s.Exhausted());
    EXPECT_EQ(s.NextChar(), -1);
    EXPECT_EQ(s.PreviousChar(), -1);
    EXPECT_EQ(s.Position(), 3);

    CharLexerSource c("\xff");
    EXPECT_EQ(c.NextChar(), 255);  // bytes are delivered unsigned
    EXPECT_EQ(c.NextChar(), -1);
    EXPECT_EQ(c.Position(), 1);
    EXPECT_TRUE(c.Exhausted());
}

TEST(LexerSource, FileSourceStepsBackWithUngetc) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("xy", f);
    rewind(f);
    FileLexerSource source(f);
    EXPECT_FALSE(source.Exhausted());
    EXPECT_EQ(source.NextChar(), 'x');
    source.PushBackChar();
    EXPECT_EQ(source.NextChar(), 'x');
    EXPECT_EQ(source.NextChar(), 'y');
    EXPECT_EQ(source.NextChar(), -1);
    EXPECT_TRUE(source.Exhausted());
    fclose(f);

    FileLexerSource none;
    EXPECT_EQ(none.NextChar(), -1);
    EXPECT_TRUE(none.Exhausted());
}

}  // namespace
}  // namespace lodax
