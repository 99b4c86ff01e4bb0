// The JSON form: the writer's exact layout, escapes and wrappers; the
// reader's acceptance, its messages and where it leaves the source; and
// round trips of a corpus of every value type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/json_reader.h"
#include "lodax/json_writer.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "parse_text.h"

using lodax::ExprTree;
using lodax::Literal;
using lodax::Lodax;
using lodax::LodaxJsonReader;
using lodax::LodaxJsonUnParser;
using lodax::Value;

namespace {

using lodax_test::ParseRecord;

// A fresh writer is made for each call, so no indent or other writer state carries over from one
// expectation to the next.
std::string Json(const ExprTree* tree) {
    std::string out;
    LodaxJsonUnParser writer;
    writer.Print(out, tree);
    return out;
}

// Goes through PrintValue, so a bare Value can be written without building a tree around it.
// JsonOfReal relies on this for the table of reals.
std::string JsonOfValue(const Value& v) {
    std::string out;
    LodaxJsonUnParser writer;
    writer.PrintValue(out, v);
    return out;
}

std::string JsonOfReal(double r) {
    Value v;
    v.SetReal(r);
    return JsonOfValue(v);
}

// Pins the layout byte for byte: two spaces per level, one item per line, no comma after the last
// item. An empty record or list still puts its closing bracket on a line of its own.
TEST(JsonWriter, LayoutOfRecordsAndLists) {
    std::unique_ptr<Lodax> record = ParseRecord("[ a = 1; b = { 2, \"x\" } ]");
    std::string out;
    LodaxJsonUnParser writer;
    // The filter names both attributes, so this is the whole record in filtered form. The list
    // items sit at four spaces because the list is itself one level inside the record.
    writer.PrintFiltered(out, record.get(), {"a", "b"});
    EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    \"x\"\n  ]\n}");
    // The writer is back at indent 0 for the next call.
    out.clear();
    // A name in the filter that the record lacks is passed over. It leaves neither a null entry
    // nor a comma after "a".
    writer.PrintFiltered(out, record.get(), {"a", "nosuch"});
    EXPECT_EQ(out, "{\n  \"a\": 1\n}");

    std::unique_ptr<Lodax> nested = ParseRecord("[ r = [ s = [ ]; ] ]");
    EXPECT_EQ(Json(nested.get()), "{\n  \"r\": {\n    \"s\": {\n    }\n  }\n}");
    nested = ParseRecord("[ l = { { }, [ a = { 1 } ] } ]");
    EXPECT_EQ(Json(nested.get()),
              "{\n  \"l\": [\n    [\n    ],\n    {\n      \"a\": [\n        1\n      ]\n    }\n  ]\n}");
    Lodax empty;
    EXPECT_EQ(Json(&empty), "{\n}");
    lodax::ExprList list;
    EXPECT_EQ(Json(&list), "[\n]");

    // The old content must be gone afterwards: on a null tree both entries replace the string with
    // the error text instead of appending to it.
    out = "kept?";
    writer.PrintFiltered(out, nullptr, {});
    EXPECT_EQ(out, "<error:null expr>");
    out = "kept?";
    writer.Print(out, nullptr);
    EXPECT_EQ(out, "<error:null expr>");
}

// Values that JSON has no form for are written as a string of the form \/Expr(...)\/, with the
// expression's own text inside. The reader knows them by that spelling, so the escaped slashes are
// part of the format.
TEST(JsonWriter, ValuesAndWrappers) {
    Value v;
    EXPECT_EQ(JsonOfValue(v), "null");
    v.SetError();
    EXPECT_EQ(JsonOfValue(v), "\"\\/Expr(error)\\/\"");
    v.SetBool(false);
    EXPECT_EQ(JsonOfValue(v), "false");
    // The least 64-bit integer is formed by a subtraction, because 9223372036854775808 does not
    // fit in a long long and so cannot be written as a literal and negated.
    v.SetInt(-9223372036854775807LL - 1);
    EXPECT_EQ(JsonOfValue(v), "-9223372036854775808");
    // The pair is seconds since the epoch and the zone offset in seconds. 1614830767 is 04:06:07
    // UTC, and the offset of 3600 shifts the printed clock to 05:06:07 and gives the +01:00.
    v.SetAbsTime({1614830767, 3600});
    EXPECT_EQ(JsonOfValue(v), "\"\\/Expr(absTime(\\\"2021-03-04T05:06:07+01:00\\\"))\\/\"");
    // 3661 seconds is 3600 + 60 + 1, hence 01:01:01.
    v.SetRelTime(3661.0);
    EXPECT_EQ(JsonOfValue(v), "\"\\/Expr(relTime(\\\"01:01:01\\\"))\\/\"");

    // A finite real keeps a decimal point or an exponent, so 2.0 is not written as the integer 2,
    // and negative zero keeps its sign. NaN and the infinities are not JSON numbers and go into
    // the wrapper as calls of real().
    struct {
        double value;
        const char* text;
    } reals[] = {
        {2.0, "2.0"},
        {0.5, "0.5"},
        {1e16, "1E+16"},
        {1e20, "1E+20"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {NAN, "\"\\/Expr(real(\\\"NaN\\\"))\\/\""},
        {INFINITY, "\"\\/Expr(real(\\\"INF\\\"))\\/\""},
        {-INFINITY, "\"\\/Expr(real(\\\"-INF\\\"))\\/\""},
    };
    for (const auto& r : reals) EXPECT_EQ(JsonOfReal(r.value), r.text) << r.text;

    // A literal with a factor is written scaled, as a real.
    std::unique_ptr<Lodax> record = ParseRecord("[ k = 10K; e = x + 1; c = f(a, \"b\") ]");
    // 10K is 10 * 1024, written as 10240.0. The factor itself does not survive in the JSON; only
    // the scaled value does.
    EXPECT_EQ(Json(record->Lookup("k")), "10240.0");
    EXPECT_EQ(Json(record->Lookup("e")), "\"\\/Expr(x + 1)\\/\"");
    // The expression text is escaped as string content, so its own quotes become \" inside the
    // wrapper.
    EXPECT_EQ(Json(record->Lookup("c")), "\"\\/Expr(f(a,\\\"b\\\"))\\/\"");
}

TEST(JsonWriter, Escapes) {
    Value v;
    // The length is given so that it covers exactly these 15 bytes. They include a backslash
    // followed by a plain t, which must stay distinct from the real tab after it.
    v.SetText(std::string("q\"b\\t\tn\nx\x0b\x1f/\xc3\xa9\x7f", 15));
    EXPECT_EQ(JsonOfValue(v), "\"q\\\"b\\\\t\\tn\\nx\\u000B\\u001F/\xc3\xa9\x7f\"");
    Lodax record;
    // Attribute names go through the same quoting as string values; without it a quote in a name
    // would end the JSON key early.
    record.InsertLiteral("na\"me", 1LL, 0);
    EXPECT_EQ(Json(&record), "{\n  \"na\\\"me\": 1\n}");
}

TEST(JsonWriter, CachedEnvelopesAreWrittenAsTheirTrees) {
    // The cache is shared by the whole process, so it is reset on both sides of the test to keep
    // entries from leaking in or out. The inner block ends the record's life before the second
    // reset.
    lodax::CachedExprEnvelope::ResetForTesting();
    {
        Lodax record;
        ASSERT_TRUE(lodax::InsertExprTextThroughCache(record, "r", "a && b", true));
        EXPECT_EQ(Json(&record), "{\n  \"r\": \"\\/Expr(a && b)\\/\"\n}");
    }
    lodax::CachedExprEnvelope::ResetForTesting();
}

// ------------------------------------------------------------------- reader

TEST(JsonReader, AcceptsStrayCommasAndReadsValues) {
    LodaxJsonReader reader;
    // The commas stand in all three odd places: before the first pair, doubled between pairs and
    // after the last one. None of them adds an attribute, so the size is 2.
    std::unique_ptr<Lodax> record(reader.ReadRecord("{,\"a\":1,,\"b\":-2.5,}", true));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 2u);
    long long a = 0;
    double b = 0;
    EXPECT_TRUE(record->EvalAttributeInt("a", a));
    EXPECT_TRUE(record->EvalAttributeReal("b", b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, -2.5);
    // A record handed out by the reader has dirty tracking switched on, so changes made after the
    // read can be told from what was read.
    EXPECT_TRUE(record->DirtyTrackingOn());

    // Wrapped strings are expressions; others are strings.
    record.reset(reader.ReadRecord(std::string(
        R"({"e": "\/Expr(error)\/", "u": null, "s": "\/foo\/", "p": "/Expr(1)/", "x": "\/eXPR(1 + 2)\/"})")));
    ASSERT_TRUE(record) << lodax::LastErrorMessage();
    Value v;
    EXPECT_TRUE(record->EvalAttribute("e", v));
    EXPECT_TRUE(v.IsErrorValue());
    // A wrapped constant ends up as a plain literal node, not as a node that holds an unparsed or
    // cached expression.
    EXPECT_EQ(record->Lookup("e")->NodeKind(), ExprTree::LITERAL_NODE);
    EXPECT_TRUE(record->EvalAttribute("u", v));
    EXPECT_TRUE(v.IsUndefinedValue());
    std::string s;
    EXPECT_TRUE(record->EvalAttributeText("s", s));
    EXPECT_EQ(s, "/foo/");
    EXPECT_TRUE(record->EvalAttributeText("p", s));
    EXPECT_EQ(s, "/Expr(1)/");
    // The expression keeps its form: 1 + 2 stays an operation and is not folded to 3 on reading.
    EXPECT_EQ(record->Lookup("x")->NodeKind(), ExprTree::OP_NODE);

    // An expression that does not parse fails the record.
    EXPECT_EQ(reader.ReadRecord(std::string(R"({"e": "\/Expr(1 +)\/"})")), nullptr);
    // The text between the markers here is "1) 2". It starts with a valid expression, but the
    // whole of it has to parse, so the record fails.
    EXPECT_EQ(reader.ReadRecord(std::string(R"({"e": "\/Expr(1) 2)\/"})")), nullptr);
}

// Each text fails at a different point of the grammar, and the message names both the tokens that
// were acceptable and the one that came. The wording is compared exactly, so renaming a token or
// changing the spacing shows up here.
TEST(JsonReader, FailuresNameTheToken) {
    struct {
        const char* text;
        const char* message;  // null: no message of the reader's own
    } cases[] = {
        {"{\"a\" 1}", "while parsing lodax:  expected LEX_COLON  but got LEX_INTEGER_VALUE"},
        {"{a:1}", "while parsing lodax:  expected LEX_STRING_VALUE  but got LEX_IDENTIFIER"},
        {"{\"a\":1 \"b\":2}", "while parsing lodax:  expected LEX_COMMA or LEX_CLOSE_BRACE but got LEX_STRING_VALUE"},
        {"{\"a\":[1,]}",
         "while parsing expression list:  expected LEX_CLOSE_BOX or LEX_COMMA but got "
         "LEX_CLOSE_BOX"},
        {"{\"a\":[1 2]}",
         "while parsing expression list:  expected LEX_CLOSE_BOX or LEX_COMMA but got "
         "LEX_INTEGER_VALUE"},
        {"{\"a\":1} x", "while parsing lodax:  expected LEX_END_OF_INPUT for full parse but got LEX_IDENTIFIER"},
        {"{\"a\":\"\\u12\"}", nullptr},
        {"[1]", nullptr},
        {"{\"a\":}", nullptr},
        {"{\"a\":1",
         "while parsing lodax:  expected LEX_COMMA or LEX_CLOSE_BRACE but got "
         "LEX_END_OF_INPUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The marker text makes silence observable: where the table has no message, the last error
        // must still read "before" after the failed read.
        lodax::SetLibraryError(0, "before");
        LodaxJsonReader reader;
        Lodax record;
        // The record starts out non-empty so that the size check below proves that a failed read
        // leaves the caller's record empty, not with its old attributes or with half of the new
        // ones.
        record.InsertLiteral("old", 1LL, 0);
        EXPECT_FALSE(reader.ReadRecord(c.text, record, true));
        EXPECT_EQ(record.size(), 0u);
        if (c.message) {
            EXPECT_EQ(lodax::LastErrorCode(), lodax::ERR_PARSE_ERROR);
            EXPECT_EQ(lodax::LastErrorMessage(), c.message);
        } else {
            EXPECT_EQ(lodax::LastErrorMessage(), "before");
        }
    }
    // An empty name is refused by the record.
    LodaxJsonReader reader;
    // The text is well-formed JSON, so this failure carries the record's error code and not the
    // parse error code of the table above.
    EXPECT_EQ(reader.ReadRecord("{\"\":1}", true), nullptr);
    EXPECT_EQ(lodax::LastErrorCode(), lodax::ERR_NO_ATTRIBUTE_NAME);
}

TEST(JsonReader, OffsetsAndSourcesStandAfterTheRecord) {
    LodaxJsonReader reader;
    std::string text = "{\"a\":1} x {\"b\":2}";
    int offset = 0;
    std::unique_ptr<Lodax> first(reader.ReadRecord(text, offset));
    ASSERT_TRUE(first);
    // {"a":1} is seven characters, so the offset is one past the closing brace. Adding 3 steps
    // over " x " to index 10, where the second record starts.
    EXPECT_EQ(offset, 7);
    offset += 3;
    // The same offset is used with the C-text entry, which must count positions as the std::string
    // entry does.
    std::unique_ptr<Lodax> second(reader.ReadRecord(text.c_str(), offset));
    ASSERT_TRUE(second);
    EXPECT_EQ(offset, static_cast<int>(text.size()));
    EXPECT_TRUE(second->Lookup("b"));

    // A caller's source: the reader continues on it.
    lodax::StringLexerSource source(&text);
    Lodax record;
    // With false, text after the record is allowed. A full read would fail here on the x, as the
    // table of messages shows.
    EXPECT_TRUE(reader.ReadRecord(&source, record, false));
    // Peeking does not use the token up: the call after it returns the same identifier. Only then
    // is the reader at {"b":2}.
    EXPECT_EQ(reader.PeekToken(), lodax::LEX_IDENTIFIER);
    EXPECT_EQ(reader.ConsumeToken(), lodax::LEX_IDENTIFIER);
    std::unique_ptr<ExprTree> next(reader.ParseNextExpression());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->NodeKind(), ExprTree::LODAX_NODE);
    // Right after the closing brace, the next token is read once.
    std::string glued = "{\"a\":1}[2]";
    lodax::StringLexerSource glued_source(&glued);
    EXPECT_TRUE(reader.ReadRecord(&glued_source, record, false));
    // The source must not have been read beyond the brace. Had the reader looked ahead, the "["
    // would be either lost to the next user of the source or delivered twice by the calls below.
    EXPECT_EQ(glued_source.Position(), 7);
    EXPECT_EQ(reader.ConsumeToken(), lodax::LEX_OPEN_BOX);
    EXPECT_EQ(reader.ConsumeToken(), lodax::LEX_INTEGER_VALUE);
    EXPECT_EQ(reader.ConsumeToken(), lodax::LEX_CLOSE_BOX);
    EXPECT_EQ(reader.ConsumeToken(), lodax::LEX_END_OF_INPUT);

    // After a text entry the source is gone: continuing fails.
    std::unique_ptr<ExprTree> value(reader.ParseExpression(std::string("[1, 2] 3")));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->NodeKind(), ExprTree::EXPR_LIST_NODE);
    EXPECT_EQ(reader.ParseNextExpression(), nullptr);
    EXPECT_EQ(reader.PeekToken(), lodax::LEX_TOKEN_ERROR);
    // A reader that never had a source answers in the same way: null for an expression and an
    // error token, not end of input.
    LodaxJsonReader fresh;
    EXPECT_EQ(fresh.ParseNextExpression(), nullptr);
    EXPECT_EQ(fresh.ConsumeToken(), lodax::LEX_TOKEN_ERROR);

    // A stream stands right after the closing brace too.
    FILE* file = tmpfile();
    ASSERT_TRUE(file);
    fputs("{\"a\": {\"b\": [true]}}rest", file);
    rewind(file);
    // The inner brace closes only the nested record; reading stops at the outer one. Since fgets
    // then finds "rest" complete, not one character beyond that brace was taken from the stream.
    std::unique_ptr<Lodax> from_file(reader.ReadRecord(file, false));
    ASSERT_TRUE(from_file);
    char rest[8] = {};
    ASSERT_TRUE(fgets(rest, sizeof rest, file));
    EXPECT_STREQ(rest, "rest");
    fclose(file);
}

// A reader takes room in each outermost record for as many attributes as
// the last one held.  Records read one after another from one text, bigger
// and smaller than the one before, beyond the bound on what is reserved,
// with nested records and repeated names, read as a fresh reader reads each.
TEST(JsonReader, RecordsOfChangingSizeReadAsAFreshReaderReadsThem) {
    // Builds a flat record of numbered attributes: object(2, "a") gives {"a0": 0, "a1": 1}.
    auto object = [](int count, const std::string& prefix) {
        std::string text = "{";
        for (int i = 0; i < count; ++i) {
            if (i) text += ", ";
            text += "\"" + prefix + std::to_string(i) + "\": " + std::to_string(i);
        }
        return text + "}";
    };
    // The order matters, as each size sets the reservation for the next record: 61 then 2 leaves
    // too much room, 2 then 300 too little, and the empty record follows the largest. Dup, DUP and
    // dup differ only in letter case.
    const std::vector<std::string> records = {
        object(61, "Attr"),
        object(2, "a"),
        object(300, "LongerAttributeName"),
        "{}",
        "{\"x\": " + object(40, "inner") + ", \"y\": [" + object(3, "b") + "], \"z\": 1}",
        "{\"Dup\": 1, \"DUP\": 2, \"dup\": 3}",
        object(61, "Attr"),
    };
    std::string text;
    for (const std::string& record : records) text += record + "\n";

    // This one reader must live across the whole loop, because the size it remembers is what is
    // being tested. The fresh reader inside the loop has nothing to remember and gives the
    // reference.
    LodaxJsonReader shared;
    int offset = 0;
    for (const std::string& record : records) {
        SCOPED_TRACE(record.substr(0, 40));
        std::unique_ptr<Lodax> read(shared.ReadRecord(text, offset));
        ASSERT_TRUE(read);
        ++offset;  // the newline
        LodaxJsonReader fresh;
        std::unique_ptr<Lodax> alone(fresh.ReadRecord(record, true));
        ASSERT_TRUE(alone);
        EXPECT_TRUE(read->StructurallyEqual(alone.get()));
        // This asks for more than structural equality: attributes are written in the iteration
        // order of the name map, so the order must agree as well.
        EXPECT_EQ(Json(read.get()), Json(alone.get()));
    }
    EXPECT_EQ(offset, static_cast<int>(text.size()));
}

TEST(JsonReader, UnicodeEscapesGiveValidUtf8) {
    // A surrogate pair joins into one character: d83d and de00 give 0x10000 + 0xF400 + 0x200 =
    // U+1F600, four bytes in UTF-8. A half without its partner becomes U+FFFD (ef bf bd), and so
    // does each half of a pair in the wrong order. The escape after a lone half is still read by
    // itself, hence the A. Some expected strings are split in two because a hex escape would
    // otherwise swallow the letter after it.
    struct {
        const char* json;
        std::string bytes;
    } cases[] = {
        {R"("\u00e9")", "\xc3\xa9"},
        {R"("\u20AC")", "\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
        {R"("a\ud800b")",
         "a\xef\xbf\xbd"
         "b"},
        {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"("\ud800\u0041")",
         "\xef\xbf\xbd"
         "A"},
    };
    LodaxJsonReader reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::unique_ptr<ExprTree> tree(reader.ParseExpression(std::string(c.json)));
        ASSERT_TRUE(tree);
        Value v;
        std::string s;
        ASSERT_TRUE(tree->Evaluate(v));
        ASSERT_TRUE(v.IsStringValue(s));
        EXPECT_EQ(s, c.bytes);
    }
}

TEST(JsonReader, NestingIsBounded) {
    LodaxJsonReader reader;
    // Both kinds of nesting are tried, lists and records. At 100000 levels a reader that recursed
    // without a limit could run out of stack, so a null result is required and not merely some
    // result.
    for (const char* open : {"[", "{\"a\":"}) {
        std::string deep = "{\"x\":";
        for (int i = 0; i < 100000; ++i) deep += open;
        EXPECT_EQ(reader.ReadRecord(deep, true), nullptr);
    }
    std::string ok = "{\"x\":";
    // 500 lists must still be accepted, so the bound cannot be lowered below that without failing
    // here.
    for (int i = 0; i < 500; ++i) ok += "[";
    for (int i = 0; i < 500; ++i) ok += "]";
    ok += "}";
    std::unique_ptr<Lodax> record(reader.ReadRecord(ok, true));
    EXPECT_TRUE(record);
    std::string too_deep = "{\"x\":";
    // The lists together with the record around them make one level more than the constant. The
    // text is never closed, so the check on the message makes sure that the depth was refused and
    // not the missing brackets.
    for (int i = 0; i < LodaxJsonReader::kMaxNestingDepth; ++i) too_deep += "[";
    EXPECT_EQ(reader.ReadRecord(too_deep, true), nullptr);
    EXPECT_NE(lodax::LastErrorMessage().find("levels deep"), std::string::npos);
}

// What one read of a record gives: whether it succeeded, the record's
// JSON, where the source stands after it, and the library's last error.
struct ReadOutcome {
    bool ok;
    std::string json;
    int position;
    int error_code;
    std::string error;
};

// Uses expectations that do not stop, so one run reports every field that differs.
void ExpectSameOutcome(const ReadOutcome& got, const ReadOutcome& want) {
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.json, want.json);
    EXPECT_EQ(got.position, want.position);
    EXPECT_EQ(got.error_code, want.error_code);
    EXPECT_EQ(got.error, want.error);
}

// Call it straight after the read: the last error is library-wide state, and anything that sets it
// in between would be recorded in its place.
ReadOutcome Outcome(bool ok, const Lodax& record, int position) {
    return {ok, Json(&record), position, lodax::LastErrorCode(), lodax::LastErrorMessage()};
}

// Read through a caller's source, which the reader takes token by token.
ReadOutcome ReadFromSource(const std::string& text, int offset, bool full) {
    // The three read helpers set the same marker error. An entry that reports nothing where the
    // source read reports something, or the reverse, then differs in the compared outcome.
    lodax::SetLibraryError(0, "before");
    LodaxJsonReader reader;
    lodax::StringLexerSource source(&text, offset);
    Lodax record;
    record.InsertLiteral("old", 1LL, 0);
    const bool ok = reader.ReadRecord(&source, record, full);
    // The position counts from the start of the text and not from the offset, which makes it
    // comparable with the offset the text entries hand back.
    return Outcome(ok, record, source.Position());
}

// What an entry that reads into a caller's record gives, the record
// holding an attribute beforehand; `at` starts at the offset.
ReadOutcome ReadInto(const std::function<bool(LodaxJsonReader&, Lodax&, int&)>& entry, int offset) {
    lodax::SetLibraryError(0, "before");
    LodaxJsonReader reader;
    Lodax record;
    record.InsertLiteral("old", 1LL, 0);
    // The entry receives this copy by reference and may advance it. A full form ignores it, so it
    // comes back unchanged.
    int at = offset;
    const bool ok = entry(reader, record, at);
    return Outcome(ok, record, at);
}

// What an entry that makes a new record gives.
ReadOutcome ReadNew(const std::function<Lodax*(LodaxJsonReader&, int&)>& entry, int offset) {
    lodax::SetLibraryError(0, "before");
    LodaxJsonReader reader;
    int at = offset;
    std::unique_ptr<Lodax> record(entry(reader, at));
    // An entry that makes a new record gives null on failure. An empty record stands in for it, so
    // its JSON matches that of a caller's record, which a failed read leaves empty.
    Lodax empty;
    return Outcome(record != nullptr, record ? *record : empty, at);
}

// Read through each entry that takes a text, which reads the usual forms
// from the text at once; each must give what the caller's source gives.
// The C-text entries stop at a NUL, so they are not given texts holding one.
void ExpectTextEntriesReadAsASource(const std::string& text, int offset) {
    // c_str() would cut such a text at the NUL, and the C-text entry would then be compared on a
    // different input.
    const bool c_text = text.find('\0') == std::string::npos;
    const ReadOutcome partial = ReadFromSource(text, offset, false);
    {
        SCOPED_TRACE("std::string into a record, offset");
        ExpectSameOutcome(
            ReadInto([&](LodaxJsonReader& r, Lodax& record, int& at) { return r.ReadRecord(text, record, at); },
                     offset),
            partial);
    }
    {
        SCOPED_TRACE("std::string, new record, offset");
        ExpectSameOutcome(ReadNew([&](LodaxJsonReader& r, int& at) { return r.ReadRecord(text, at); }, offset),
                          partial);
    }
    if (c_text) {
        SCOPED_TRACE("C text, offset");
        ExpectSameOutcome(
            ReadInto([&](LodaxJsonReader& r, Lodax& record, int& at) { return r.ReadRecord(text.c_str(), record, at); },
                     offset),
            partial);
    }
    // The full forms take no offset and start at the beginning, so they can be compared only when
    // the offset is 0.
    if (offset != 0) return;
    ReadOutcome full = ReadFromSource(text, 0, true);
    full.position = 0;  // the full forms do not tell
    {
        SCOPED_TRACE("std::string, full");
        ExpectSameOutcome(
            ReadInto([&](LodaxJsonReader& r, Lodax& record, int&) { return r.ReadRecord(text, record, true); }, 0),
            full);
    }
    if (c_text) {
        SCOPED_TRACE("C text, new record, full");
        ExpectSameOutcome(ReadNew([&](LodaxJsonReader& r, int&) { return r.ReadRecord(text.c_str(), true); }, 0), full);
    }
}

// The depth does not count the outer record: Nested(2, "[", "]") gives {"x": [[1]]}.
std::string Nested(int depth, const char* open, const char* close) {
    std::string text = "{\"x\": ";
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text + "}";
}

// Every text below is read by the text entries exactly as by a caller's
// source: the same record or failure, message, code and position.
TEST(JsonReader, TextEntriesReadAsTheTokenizerReads) {
    // No results are listed: reading through a source supplies them, so a text can be added
    // without working out its outcome. Texts that hold )" need a raw-string delimiter such as j,
    // and those with a NUL need an explicit length, or the literal would end there.
    const std::vector<std::string> texts = {
        // Numbers: the plain ones, their negatives, and those at the limits
        // of the plain forms (18 digits, 63 characters) or past them.
        R"({"a": 1, "b": -2, "c": 2.5, "d": -2.5e3, "e": 0, "f": -0, "g": 0.5, "h": -0.5})",
        R"({"i": 999999999999999999, "j": -999999999999999999, "k": 1234567890123456789})",
        R"({"l": 9223372036854775807, "m": -9223372036854775808, "n": 99999999999999999999})",
        R"({"a": 9999999999999999999, "b": -9999999999999999999, "c": 1000000000000000000})",
        R"({"o": 1e308, "p": 1e309, "q": -1e309, "r": 4.9e-324, "s": 1e-400, "t": -0.0})",
        R"({"u": 1.7976931348623157e308, "v": 2.2250738585072014e-308, "w": 0.30000000000000004})",
        R"({"x": 1.00000000000000000000000000000000000000000000000000000000000001})",
        R"({"y": 1.0000000000000000000000000000000000000000000000000000000000001})",
        R"({"z": 1E+2, "A": 1e-2, "B": 0e5, "C": -0e5, "D": 0.000})",
        // Numbers the tokenizer reads otherwise or refuses.
        R"({"a": 01})", R"({"a": 00})", R"({"a": -01})", R"({"a": -00})", R"({"a": 012.5})", R"({"a": -012.5})",
        R"({"a": 0x1F})", R"({"a": -0x1F})", R"({"a": 1.})", R"({"a": .5})", R"({"a": -.5})", R"({"a": 1e})",
        R"({"a": 1e+})", R"({"a": 1.5e-})", R"({"a": 12K})", R"({"a": 5b})", R"({"a": 1.2.3})", R"({"a": -})",
        R"({"a": --1})", R"({"a": -a})", R"({"a": 1-2})", R"({"a": 08})",
        // Words in any letter case, and those that are no value.
        R"({"a": TRUE, "b": False, "c": NULL, "d": nuLL, "e": true, "f": false, "g": null})", R"({"a": error})",
        R"({"a": is})", R"({"a": isnt})", R"({"a": undefined})", R"({"a": true1})", R"({"a": true_})", R"({"a": tru})",
        R"({"a": truex})", R"({"a": t})",
        // Strings: every escape, bad ones, raw bytes that are no UTF-8, and
        // strings continued by a string right after.
        R"({"a": "q\"b\\s\/\b\f\n\r\t end", "b": "\u00e9\u20AC\ud83d\ude00", "c": ""})",
        R"({"a": "lone \ud800 and \udc00 halves", "b": "\uDBFF\uDFFF", "c": "\ud800\u0041"})", R"({"a": "\u0000"})",
        R"({"a": "\u12"})", R"({"a": "\u12G4"})", R"({"a": "\x\q"})", R"({"a": "\u0041\u0000b"})", R"({"a": "ab\)",
        R"({"a": "ab)", "{\"a\": \"\\", "{\"a\": \"\xff\xfe \xc3\" , \"b\": \"\xc3\xa9\xe2\x82\"}", R"({"a": "x" "y"})",
        "{\"a\": \"x\"\n \"y\"}", R"({"a": "x\n" "y"})", R"({"a" "b": 1})",
        R"({"n\u0061me": 1, "\/": 2, "tab\there": 3})", R"({"": 1})", R"({"\u0000": 1})",
        // Expression forms.
        R"({"a": "\/Expr(1 + 2)\/", "b": "\/EXPR(x.y[2] =?= undefined)\/", "c": "\/expr(-3)\/"})",
        R"({"a": "\/Expr(1 +)\/"})", R"({"a": "\/Expr()\/"})", R"({"a": "\/Expr(1) 2)\/"})",
        R"j({"a": "/Expr(1)/", "b": "\/Expr(1)", "c": "\/xpr(1)\/", "d": "\/Expr(\"s\")\/"})j", R"({"\/Expr(1)\/": 1})",
        R"({"a": "\/Expr(1)\/" "x"})",
        // Structure: stray commas, missing pieces, lists and records inside.
        "{}", "{ }", " \n\t{\"a\":1}", R"({,"a":1})", R"({"a":1,})", R"({"a":1,,"b":2})", R"({"a":1 "b":2})",
        R"({"a" 1})", R"({a:1})", R"({"a":})", R"({"a":1)", R"({"a")", R"({"a":)", "{", "", "   ", "[1]", "x",
        R"({"a":1}})", R"({"a": [], "b": [ ], "c": [1, "x", [2, [3, []]], {"d": [true]}], "e": [null]})",
        R"({"a": [1,]})", R"({"a": [,1]})", R"({"a": [1 2]})", R"({"a": [1)", R"({"a": [1}})",
        R"({"a": {"b": {"c": {}}, "d": 1}, "e": {}})", R"({"a": {"b": 1,}})", R"({"a": {"b" 1}})",
        R"({"Dup": 1, "DUP": [2], "dup": {"x": 3}, "a": {"x": 1, "X": 2}})", Nested(63, "[", "]"), Nested(64, "[", "]"),
        Nested(65, "[", "]"), Nested(200, "[", "]"), Nested(63, "{\"a\": ", "}"), Nested(64, "{\"a\": ", "}"),
        Nested(200, "{\"a\": ", "}"), Nested(1000, "[", "]"),
        // Blanks of every kind, comments, and what follows the record.
        "{\v\"a\"\f:\r1\t,\n\"b\" : [ 2 ]\n}", R"({/* c */"a":1})", R"({"a"/* c */:1})", R"({"a":1/* c */})",
        "{\"a\":1// c\n}", R"({"a":/ 1})", R"({"a":1} x)", R"({"a":1}[2])", R"({"a":1}   )", R"({"a":1}/* c */)",
        R"({"a":1} /)", R"({"a":1},{"b":2})", std::string("{\"a\":1}\0x", 9), std::string("{\"a\":\0 1}", 9),
        std::string("{\"a\":\"x\0y\"}", 11)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        ExpectTextEntriesReadAsASource(text, 0);
        // Three bytes in front move the record to offset 3. Positions that an entry measured from
        // the start of the record, and not of the text, would now be off by three.
        const std::string after = "xy " + text;
        ExpectTextEntriesReadAsASource(after, 3);
    }
    // Offsets outside the text.
    ExpectTextEntriesReadAsASource("{\"a\":1}", 7);
    ExpectTextEntriesReadAsASource("{\"a\":1}", -1);
}

// A record read from a text leaves the reader as reading it token by token
// does: the next text read after it begins where that one would.
TEST(JsonReader, TextEntriesLeaveTheReaderAsTheTokenizerDoes) {
    for (const char* record : {"{\"a\": 1}", "{\"a\": {\"b\": [1]}}"}) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::string(record) + (full ? " full" : ""));
            const std::string text = record;
            LodaxJsonReader from_text;
            std::unique_ptr<Lodax> read(from_text.ReadRecord(text, full));
            ASSERT_TRUE(read);
            LodaxJsonReader from_source;
            lodax::StringLexerSource source(&text);
            Lodax same;
            ASSERT_TRUE(from_source.ReadRecord(&source, same, full));
            // Each text has a minus sign, on its own or inside a list, so a difference in what the
            // earlier record left behind in the reader can show in how the sign is taken.
            for (const char* next : {"-5", "- 5", "[-1, 2]"}) {
                SCOPED_TRACE(next);
                std::unique_ptr<ExprTree> a(from_text.ParseExpression(std::string(next)));
                std::unique_ptr<ExprTree> b(from_source.ParseExpression(std::string(next)));
                // Refusing is acceptable as long as both readers refuse. After this check a
                // non-null a also means a non-null b, so both can be written out.
                ASSERT_EQ(a != nullptr, b != nullptr);
                if (a) {
                    EXPECT_EQ(Json(a.get()), Json(b.get()));
                }
            }
        }
    }
}

// ---------------------------------------------------------------- round trip

// Records iterate in the order of their name map, which depends on how
// they were filled; attributes are compared one by one.
void ExpectSameAttributeTexts(const Lodax& a, const Lodax& b) {
    // Equal sizes plus every name of a being found in b means that neither record has an attribute
    // the other lacks.
    EXPECT_EQ(a.size(), b.size());
    for (const auto& entry : a) {
        SCOPED_TRACE(entry.first);
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(b.Lookup(entry.first));
        // A nested record may be written in a different order on each side, so its text proves
        // nothing. The corpus test covers nested records through StructurallyEqual.
        if (entry.second->NodeKind() == ExprTree::LODAX_NODE) continue;
        EXPECT_EQ(Json(b.Lookup(entry.first)), Json(entry.second));
    }
}

// The corpus is in the record syntax, not JSON, and its backslashes are doubled for C++:
// \\303\\251 reaches the parser as two octal escapes, the bytes c3 a9.
const char kCorpus[] =
    "[ i = 42; n = -7; big = 9223372036854775807; small = -9223372036854775807;"
    "  r = 2.5; third = 0.3333333333333333; tiny = 1e-300; z = -0.0; zero = 0.0;"
    "  b = true; f = false; u = undefined; e = error;"
    "  s = \"q\\\"b\\\\s\\t\\n\\001\\r\\f\\b\\v /\\303\\251 <&>\"; empty = \"\";"
    "  rt = relTime(\"1+01:01:01\"); nrt = relTime(\"-01:30\");"
    "  at = absTime(\"2021-03-04T05:06:07+01:00\"); utc = absTime(\"1999-12-31T23:59:59-00:00\");"
    "  sub = [ x = 1; l = { 1, { 2, \"y\" }, [ k = undefined ], { } }; er = [ ] ];"
    "  ex = x + 1 && f(y, \"z\") || !(a.b[2] >= -c ? d : e); ref = sub.x; abs = .i ]";

TEST(JsonRoundTrip, CorpusReadsBackStructurallyEqual) {
    std::unique_ptr<Lodax> original = ParseRecord(kCorpus);
    ASSERT_TRUE(original);
    std::string text = Json(original.get());
    LodaxJsonReader reader;
    std::unique_ptr<Lodax> back(reader.ReadRecord(text, true));
    ASSERT_TRUE(back) << lodax::LastErrorMessage() << "\n" << text;
    EXPECT_TRUE(back->StructurallyEqual(original.get())) << text << "\n" << Json(back.get());
    // Adds to the structural check that each top-level attribute other than a nested record is
    // written again as exactly the same text.
    ExpectSameAttributeTexts(*original, *back);
}

TEST(JsonRoundTrip, NonFiniteRealsAndFactorsKeepTheirText) {
    Lodax record;
    // Besides the non-finite values there are two finite extremes: 1e308 near the upper end, and
    // 5e-324, the smallest positive double.
    const double reals[] = {NAN, INFINITY, -INFINITY, 1e308, 5e-324};
    for (size_t i = 0; i < sizeof reals / sizeof *reals; ++i) {
        Value v;
        v.SetReal(reals[i]);
        record.InsertExpr("r" + std::to_string(i), Literal::CreateFromValue(v, 0));
    }
    record.InsertLiteral("k", 3LL, lodax::Value::G_FACTOR);
    std::string text = Json(&record);
    LodaxJsonReader reader;
    std::unique_ptr<Lodax> back(reader.ReadRecord(text, true));
    ASSERT_TRUE(back);
    // The comparison is by text because a NaN is not equal to itself. It suits the factor too: the
    // original k is written scaled, just as the value read back is.
    ExpectSameAttributeTexts(record, *back);
    double k = 0;
    EXPECT_TRUE(back->EvalAttributeReal("k", k));
    // 3G comes back as the real 3221225472 with the factor already multiplied in.
    EXPECT_EQ(k, 3.0 * 1024 * 1024 * 1024);
}

}  // namespace
