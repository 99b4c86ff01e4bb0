// The XML form: the writer's exact text in both spacings, the tokenizer's
// tags, attributes, text and entities, the reader's acceptance and
// failures, progress through malformed input, and round trips of a corpus
// of every value type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "lodax/xml_reader.h"
#include "lodax/internal/xml_tokenizer.h"
#include "lodax/xml_writer.h"
#include "parse_text.h"

using lodax::ExprTree;
using lodax::Literal;
using lodax::Lodax;
using lodax::LodaxXMLReader;
using lodax::LodaxXMLUnParser;
using lodax::Value;
using lodax::XMLToken;

namespace {

using lodax_test::ParseRecord;

// Each call uses a new writer, so the text has the default compact spacing whatever another test
// has set.
std::string Xml(const ExprTree* tree) {
    std::string out;
    LodaxXMLUnParser writer;
    writer.Print(out, tree);
    return out;
}

std::string XmlOfValue(const Value& v) {
    std::string out;
    LodaxXMLUnParser writer;
    writer.PrintValue(out, v, 0);
    return out;
}

TEST(XmlWriter, CompactAndSpacedRecords) {
    // The list mixes a literal with a reference: 2.5 is written as a real value in <r>, while y is
    // not a literal and goes out as expression text in <e>.
    std::unique_ptr<Lodax> record = ParseRecord("[x = 1; s = \"a&b\"; l = {2.5, y}; b = true]");
    LodaxXMLUnParser writer;
    std::string out;
    writer.PrintFiltered(out, record.get(), {"x", "s", "l", "b"});
    // The set orders the names: b, l, s, x.
    EXPECT_EQ(out,
              "<c><a n=\"b\"><b v=\"t\"/></a><a n=\"l\"><l><r>2.500000000000000E+00</r><e>y</e>"
              "</l></a><a n=\"s\"><s>a&amp;b</s></a><a n=\"x\"><i>1</i></a></c>");

    out.clear();
    // The setting stays with the writer, so the nested record below is written with wide spacing
    // too.
    writer.SetCompactSpacing(false);
    writer.PrintFiltered(out, record.get(), {"x", "s"});
    EXPECT_EQ(out, "<c>\n    <a n=\"s\"><s>a&amp;b</s></a>\n    <a n=\"x\"><i>1</i></a>\n</c>\n");

    // A nested record indents further and gets no line feed after it.
    std::unique_ptr<Lodax> nested = ParseRecord("[r = [q = 1]]");
    out.clear();
    writer.Print(out, nested.get());
    // Each level adds four spaces: the inner attribute stands at eight, and the inner closing tag
    // returns to four.
    EXPECT_EQ(out, "<c>\n    <a n=\"r\"><c>\n        <a n=\"q\"><i>1</i></a>\n    </c></a>\n</c>\n");

    // Old text in the buffer shows that a null expression replaces the contents instead of adding
    // to them.
    out = "kept?";
    writer.PrintFiltered(out, nullptr, {});
    EXPECT_EQ(out, "<error:null expr>");
    Lodax empty;
    EXPECT_EQ(Xml(&empty), "<c></c>");
    lodax::ExprList list;
    EXPECT_EQ(Xml(&list), "<l></l>");
}

TEST(XmlWriter, ValuesAndEscapes) {
    Value v;
    EXPECT_EQ(XmlOfValue(v), "<un/>");
    v.SetError();
    EXPECT_EQ(XmlOfValue(v), "<er/>");
    v.SetBool(false);
    EXPECT_EQ(XmlOfValue(v), "<b v=\"f\"/>");
    v.SetInt(-42);
    EXPECT_EQ(XmlOfValue(v), "<i>-42</i>");
    // Zero, NaN and the infinities have spellings of their own instead of the exponent form, and
    // the sign of a negative zero is kept.
    struct {
        double value;
        const char* text;
    } reals[] = {{2.5, "<r>2.500000000000000E+00</r>"},
                 {0.0, "<r>0.0</r>"},
                 {-0.0, "<r>-0.0</r>"},
                 {NAN, "<r>NaN</r>"},
                 {INFINITY, "<r>INF</r>"},
                 {-INFINITY, "<r>-INF</r>"}};
    for (const auto& r : reals) {
        v.SetReal(r.value);
        EXPECT_EQ(XmlOfValue(v), r.text);
    }
    // 1614830767 is 04:06:07 UTC on that day. The offset of 3600 seconds moves the written clock
    // to 05:06:07 and appears as +01:00.
    v.SetAbsTime({1614830767, 3600});
    EXPECT_EQ(XmlOfValue(v), "<at>2021-03-04T05:06:07+01:00</at>");
    v.SetRelTime(90.0);
    EXPECT_EQ(XmlOfValue(v), "<rt>01:30</rt>");
    // Two layers of escaping meet here. Backslash, tab and the byte 0xE9 become backslash escapes
    // (0xE9 is octal 351), then &, < and > become entities. Quotation marks pass unchanged in
    // element text.
    v.SetText("q\"b\\s\t<&>'\xe9");
    EXPECT_EQ(XmlOfValue(v), "<s>q\"b\\\\s\\t&lt;&amp;&gt;'\\351</s>");
    Value nothing;
    nothing.Clear();

    std::unique_ptr<Lodax> record = ParseRecord("[k = 10K; e = a < b && c > \"x&y\"; 'we\"ird<' = 1]");
    // The K suffix is applied on writing, so the integer 10 comes out as the real 10240 and the
    // suffix itself is lost.
    EXPECT_EQ(Xml(record->Lookup("k")), "<r>1.024000000000000E+04</r>");
    // An expression is first written as its native text and then has its entities replaced, inside
    // quoted strings as well.
    EXPECT_EQ(Xml(record->Lookup("e")), "<e>a &lt; b &amp;&amp; c &gt; \"x&amp;y\"</e>");
    std::string out;
    LodaxXMLUnParser writer;
    writer.PrintFiltered(out, record.get(), {"we\"ird<"});
    // In a name the quotation mark needs a backslash, since an unescaped one would end the
    // attribute value for the tokenizer.
    EXPECT_EQ(out, "<c><a n=\"we\\\"ird&lt;\"><i>1</i></a></c>");
}

TEST(XmlWriter, CachedEnvelopesAreWrittenAsTheirTrees) {
    // The cache outlives a single test, so it is reset on both sides. The inner block destroys the
    // record before the second reset.
    lodax::CachedExprEnvelope::ResetForTesting();
    {
        Lodax record;
        ASSERT_TRUE(lodax::InsertExprTextThroughCache(record, "r", "a && b", true));
        // The cached attribute must look like a plain one: its tree appears in <e>, with no trace
        // of the envelope.
        EXPECT_EQ(Xml(&record), "<c><a n=\"r\"><e>a &amp;&amp; b</e></a></c>");
    }
    lodax::CachedExprEnvelope::ResetForTesting();
}

// ---------------------------------------------------------------- tokenizer

std::vector<XMLToken> Tokens(const std::string& text) {
    // The source is given a pointer to the text, so text, source and tokenizer all have to live
    // until the loop ends; the tokens returned are copies.
    lodax::StringLexerSource source(&text);
    lodax::XMLTokenizer tokenizer;
    tokenizer.SetSource(&source);
    std::vector<XMLToken> tokens;
    XMLToken token;
    while (tokenizer.ConsumeToken(&token)) tokens.push_back(token);
    return tokens;
}

TEST(XmlTokenizer, TagsAttributesTextAndEntities) {
    auto tokens = Tokens(
        "<?xml version=\"1.0\"?> <a n=\"x\\\"y &amp; &foo; &lt\" m = \"\" >"
        "  a&amp;b &lt;c&quot;d&gt;</a ><b v=\"T\"/><zz>");
    // The blank between the prolog and <a> makes no token. The six are the prolog, <a>, its text,
    // </a>, <b/> and the unknown <zz>.
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_EQ(tokens[0].tag_number, lodax::XML_TAG_XML);
    EXPECT_EQ(tokens[0].tag_type, XMLToken::START);
    EXPECT_EQ(tokens[0].attributes.at("version"), "1.0");
    EXPECT_EQ(tokens[1].tag_number, lodax::XML_TAG_ATTRIBUTE);
    EXPECT_EQ(tokens[1].text, "a");
    EXPECT_EQ(tokens[1].attributes.size(), 1u);  // an empty value is dropped
    // Complete known entities are decoded; the unknown &foo; and the unfinished &lt stay as
    // written. The backslash before the quotation mark is removed.
    EXPECT_EQ(tokens[1].attributes.at("n"), "x\"y & &foo; &lt");
    EXPECT_EQ(tokens[2].token_type, XMLToken::TEXT);
    // Leading blanks are dropped, and &quot; is not among the entities decoded, which fits a
    // writer that leaves quotation marks alone.
    EXPECT_EQ(tokens[2].text, "a&b <c&quot;d>");
    EXPECT_EQ(tokens[3].tag_type, XMLToken::END);
    EXPECT_EQ(tokens[3].tag_number, lodax::XML_TAG_ATTRIBUTE);
    EXPECT_EQ(tokens[4].tag_type, XMLToken::EMPTY);
    EXPECT_EQ(tokens[4].tag_number, lodax::XML_TAG_BOOL);
    // An unknown name still yields a token, marked as no known tag, so the reader can decide what
    // to do with it.
    EXPECT_EQ(tokens[5].tag_number, lodax::XML_TAG_NO_TAG);

    // Text keeps its spaces only right after <s>; an entity cut off by the
    // end of input disappears; an unclosed tag is an invalid tag.
    tokens = Tokens("<s>  a  </s>  <i>  5</i>x&amp");
    // The tokens are <s>, its text, </s>, <i>, "5", </i> and "x". The blanks between </s> and <i>
    // give none.
    ASSERT_EQ(tokens.size(), 7u);
    EXPECT_EQ(tokens[1].text, "  a  ");
    EXPECT_EQ(tokens[4].text, "5");
    EXPECT_EQ(tokens[6].text, "x");
    tokens = Tokens("<a n=\"\\0\">< c");
    ASSERT_EQ(tokens.size(), 2u);
    // The value holds the escape \0, which would put a NUL in the name, so the whole tag is
    // invalid rather than the name cut short.
    EXPECT_EQ(tokens[0].tag_type, XMLToken::INVALID);
    EXPECT_EQ(tokens[1].tag_type, XMLToken::INVALID);
    EXPECT_EQ(tokens[1].tag_number, lodax::XML_TAG_NO_TAG);
    // A name ending in a backslash: the escaped backslash does not hide the
    // closing quotation mark.
    tokens = Tokens("<a n=\"x\\\\\" m=\"1\">");
    // The tokenizer sees two backslashes before the quotation mark. They stand for one, so the
    // mark closes n, and m is read as an attribute of its own.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].attributes.at("n"), "x\\");
    EXPECT_EQ(tokens[0].attributes.at("m"), "1");
    // A tag right after a bare ampersand is still a tag.
    tokens = Tokens("<s>a&b</s>");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[1].text, "a&b");
    EXPECT_EQ(tokens[2].tag_type, XMLToken::END);
}

TEST(XmlTokenizer, DumpToken) {
    std::string text = "<a n=\"x\">hi";
    lodax::StringLexerSource source(&text);
    lodax::XMLTokenizer tokenizer;
    tokenizer.SetSource(&source);
    testing::internal::CaptureStdout();
    // Nothing has been consumed yet, so there is no token to show.
    tokenizer.DumpToken();
    // A null target is allowed: the tokenizer still moves on and keeps the token for DumpToken,
    // which itself does not advance.
    tokenizer.ConsumeToken(nullptr);
    tokenizer.DumpToken();
    tokenizer.ConsumeToken(nullptr);
    tokenizer.DumpToken();
    // Output still in the stdio buffer has to be flushed before the captured text is fetched.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid token.\n"
              "TAG: \"a\",   Type: start,   ID: attribute\n"
              "  Attribute: n = \"x\"\n"
              "TEXT: \"hi\"\n");
}

// ------------------------------------------------------------------- reader

TEST(XmlReader, ValuesAsTheyRead) {
    // Two kinds of bad input are told apart. Unreadable content, such as <i>x</i> or a time of
    // "never", becomes the value error, while an empty <i>, <at> or <e> fails the whole record. An
    // empty <s> is simply the empty string. For booleans t and T mean true, but the word "true"
    // reads as false.
    struct {
        const char* value_xml;
        const char* native;  // the native text of what is read; null: fails
    } cases[] = {
        {"<b v=\"T\"/>", "true"},
        {"<b v=\"t\"></b>", "true"},
        {"<b v=\"true\"/>", "false"},
        {"<b/>", "false"},
        {"<i>0</i>", "0"},
        {"<i>x</i>", "error"},
        {"<i>12abc</i>", "12"},
        {"<i>  5</i>", "5"},
        {"<i></i>", nullptr},
        {"<r>x</r>", "error"},
        {"<r>-INF</r>", "real(\"-INF\")"},
        {"<r>1.5e3</r>", "1.500000000000000E+03"},
        {"<s>  a  </s>", "\"  a  \""},
        {"<s></s>", "\"\""},
        {"<s>a&amp;b &lt;</s>", "\"a&b <\""},
        {"<s>&quot;</s>", "\"&quot;\""},
        {"<s>\\101\\t</s>", "\"A\\t\""},
        {"<s>bad\\0</s>", nullptr},
        {"<un/>", "undefined"},
        {"<er/>", "error"},
        {"<at>2021-03-04T05:06:07+01:00</at>", "absTime(\"2021-03-04T05:06:07+01:00\")"},
        {"<at>never</at>", "error"},
        {"<at></at>", nullptr},
        {"<rt>01:30</rt>", "relTime(\"01:30\")"},
        {"<l><i>1</i><l/><c><a n=\"q\"><un/></a></c></l>", "{ 1,{  },[ q = undefined ] }"},
        {"<e>a &lt; b</e>", "a < b"},
        {"<e>1 +</e>", nullptr},
        {"<e></e>", nullptr},
        {"</a>", nullptr},
        {"<zz/>", nullptr},
        {"text", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value_xml);
        // Each value is wrapped as the attribute v of a record, so a null native text means that
        // the failure inside must reach the outermost call.
        std::string doc = std::string("<c><a n=\"v\">") + c.value_xml + "</a></c>";
        LodaxXMLReader reader;
        std::unique_ptr<Lodax> record(reader.ReadRecord(doc));
        if (!c.native) {
            EXPECT_FALSE(record);
            continue;
        }
        ASSERT_TRUE(record);
        std::string text;
        // Printing the tree in native form lets one string check both the kind and the content of
        // what was read.
        lodax::LodaxUnParser().Print(text, record->Lookup("v"));
        EXPECT_EQ(text, c.native);
    }
}

TEST(XmlReader, RecordStructure) {
    LodaxXMLReader reader;
    // A comment closes the record early; a stray <c> is ignored; attributes
    // without a name fail.
    std::unique_ptr<Lodax> record(
        reader.ReadRecord(std::string("<c><a n=\"x\"><i>1</i></a><!-- c --><a n=\"y\"><i>2</i></a></c>")));
    ASSERT_TRUE(record);
    // Just x is there: the record ended at the comment, before y was reached.
    EXPECT_EQ(record->size(), 1u);
    record.reset(reader.ReadRecord(std::string("<c><a n=\"x\"><i>1</i></a><c><a n=\"y\"><i>2</i></a></c>")));
    ASSERT_TRUE(record);
    // The second <c> opens no record of its own, so x and y both land in the outer one.
    EXPECT_EQ(record->size(), 2u);
    EXPECT_FALSE(reader.ReadRecord(std::string("<c><a><i>1</i></a></c>")));
    EXPECT_FALSE(reader.ReadRecord(std::string("<c><a n=\"\\0\"><i>1</i></a></c>")));
    EXPECT_FALSE(reader.ReadRecord(std::string("<c/>")));
    EXPECT_FALSE(reader.ReadRecord(std::string("")));
    // The input running out closes the record.
    record.reset(reader.ReadRecord(std::string("<c><a n=\"x\"><i>1</i></a>")));
    ASSERT_TRUE(record);
    // A record made by the reader is handed over with dirty tracking on; the caller's own record
    // below ends with it off.
    EXPECT_TRUE(record->DirtyTrackingOn());

    // A caller's record keeps what was read before a failure.
    Lodax given;
    // The old attribute is gone afterwards, so reading clears the caller's record first. Then x is
    // stored, and y, which has no value, makes the call fail.
    given.InsertLiteral("old", 1LL, 0);
    EXPECT_FALSE(reader.ReadRecord(std::string("<c><a n=\"x\"><i>1</i></a><a n=\"y\"></a></c>"), given));
    EXPECT_TRUE(given.Lookup("x"));
    EXPECT_FALSE(given.Lookup("old"));
    EXPECT_FALSE(given.DirtyTrackingOn());
}

TEST(XmlReader, DocumentOfSeveralRecords) {
    std::string doc =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE lodaxes SYSTEM \"lodaxes.dtd\">\n<lodaxes>\n"
        "<c><a n=\"n\"><i>1</i></a></c>\n<c><a n=\"n\"><i>2</i></a></c>\n</lodaxes>\n";
    LodaxXMLReader reader;
    // The offset is both input and output: each call starts where the one before stopped, past the
    // prolog, the document type and the outer tag.
    int offset = 0;
    for (long long expected : {1LL, 2LL}) {
        std::unique_ptr<Lodax> record(reader.ReadRecord(doc, offset));
        ASSERT_TRUE(record);
        long long n = 0;
        EXPECT_TRUE(record->EvalAttributeInt("n", n));
        EXPECT_EQ(n, expected);
    }
    EXPECT_FALSE(reader.ReadRecord(doc, offset));
    // With no record left, the third call reads over the closing tag and leaves the offset at the
    // end of the text.
    EXPECT_EQ(offset, static_cast<int>(doc.size()));

    FILE* file = tmpfile();
    ASSERT_TRUE(file);
    fputs(doc.c_str(), file);
    // A stream opened for both writing and reading must be repositioned between the two.
    rewind(file);
    LodaxXMLReader file_reader;
    Lodax record;
    // No offset is passed for a file, so each call has to carry on from where the previous one
    // left off. The same record is filled again each time.
    EXPECT_TRUE(file_reader.ReadRecord(file, record));
    EXPECT_TRUE(file_reader.ReadRecord(file, record));
    EXPECT_FALSE(file_reader.ReadRecord(file, record));
    fclose(file);
}

// Malformed input of every kind ends every read: the reader is called until
// it reports no record, and must get there within a bounded number of
// calls.
TEST(XmlReader, MalformedInputAlwaysMovesOn) {
    const char* inputs[] = {
        "<c><a n=\"x\"><l>text<i>1</i></l></a></c>",
        "<c><a n=\"x\"><l></i></l></a></c>",
        "<c><a n=\"x\"><l><a n=\"y\"></a></l></a></c>",
        "<c><a n=\"x\"><l><lodaxes></l></a></c>",
        "<c><a n=\"x\"><l><s>\\0</s></l></a></c>",
        "<c><a n=\"x\"><l><zz/>",
        "<c><a n=\"x\"><l>",
        "<c><a n=\"x\"></a></c><c><a n=\"y\"><i>1</i></a></c>",
        "<<<<>>>><c><c><c>",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        std::string text(input);
        LodaxXMLReader reader;
        int offset = 0;
        int calls = 0;
        for (;;) {
            int before = offset;
            std::unique_ptr<Lodax> record(reader.ReadRecord(text, offset));
            ++calls;
            // Stops a reader that keeps returning records, or keeps failing, without getting
            // through the input.
            ASSERT_LT(calls, 100);
            // A failed read that moved forward is not the end: after the empty attribute x, a
            // later call may still find the record with y. Only no record together with no
            // movement ends the loop.
            if (!record && offset == before) break;
        }
    }
}

TEST(XmlReader, NestingIsBounded) {
    LodaxXMLReader reader;
    std::string lists = "<c><a n=\"x\">";
    // Deep enough to exhaust the stack if each level were a nested call without a limit; the
    // reader has to give up and return no record.
    for (int i = 0; i < 100000; ++i) lists += "<l>";
    EXPECT_FALSE(reader.ReadRecord(lists));
    std::string records = "<c>";
    // Each round opens an attribute and a record, so the same bound is tested on the path through
    // records instead of lists.
    for (int i = 0; i < 100000; ++i) records += "<a n=\"x\"><c>";
    LodaxXMLReader other;
    EXPECT_FALSE(other.ReadRecord(records));
    std::string fine = "<c><a n=\"x\">";
    // 500 nested lists, properly closed, must still be read, so a change to the limit may not go
    // below this depth.
    for (int i = 0; i < 500; ++i) fine += "<l>";
    for (int i = 0; i < 500; ++i) fine += "</l>";
    LodaxXMLReader third;
    std::unique_ptr<Lodax> record(third.ReadRecord(fine + "</a></c>"));
    EXPECT_TRUE(record);
}

// ---------------------------------------------------------------- round trip

const char kCorpus[] =
    "[ i = 42; n = -7; big = 9223372036854775807; small = -9223372036854775807;"
    "  r = 2.5; third = 0.3333333333333333; tiny = 1e-300; z = -0.0; zero = 0.0;"
    "  b = true; f = false; u = undefined; e = error;"
    "  s = \"q\\\"b\\\\s\\t\\n\\001\\r\\f\\b\\v /\\303\\251 <&> ' \"; empty = \"\"; sp = \"  \";"
    "  rt = relTime(\"1+01:01:01\"); nrt = relTime(\"-01:30\");"
    "  at = absTime(\"2021-03-04T05:06:07+01:00\"); utc = absTime(\"1999-12-31T23:59:59-00:00\");"
    "  sub = [ x = 1; l = { 1, { 2, \"y\" }, [ k = undefined ], { } }; er = [ ] ];"
    "  ex = x + 1 && f(y, \"<z>\") || !(a.b[2] >= -c ? d : e); ref = sub.x; abs = .i;"
    "  'odd \"name\" <&>\\\\' = 1 ]";

TEST(XmlRoundTrip, CorpusReadsBackStructurallyEqual) {
    std::unique_ptr<Lodax> original = ParseRecord(kCorpus);
    ASSERT_TRUE(original);
    // Wide spacing puts blanks and line feeds between the tags. The reader must drop them there
    // yet keep the blanks inside string values such as sp.
    for (bool compact : {true, false}) {
        std::string text;
        LodaxXMLUnParser writer;
        writer.SetCompactSpacing(compact);
        writer.Print(text, original.get());
        LodaxXMLReader reader;
        std::unique_ptr<Lodax> back(reader.ReadRecord(text));
        ASSERT_TRUE(back) << text;
        EXPECT_TRUE(back->StructurallyEqual(original.get())) << text << "\n" << Xml(back.get());
    }
}

TEST(XmlRoundTrip, NonFiniteRealsKeepTheirValues) {
    Lodax record;
    // Besides the special values these are a number near the top of the range, the smallest
    // positive double, and two whose digits must survive the 16 significant ones that are written.
    const double reals[] = {NAN, INFINITY, -INFINITY, 1e308, 5e-324, 0.1, 123456789.0123456};
    for (size_t i = 0; i < sizeof reals / sizeof *reals; ++i) {
        Value v;
        v.SetReal(reals[i]);
        record.InsertExpr("r" + std::to_string(i), Literal::CreateFromValue(v, 0));
    }
    std::string text = Xml(&record);
    LodaxXMLReader reader;
    std::unique_ptr<Lodax> back(reader.ReadRecord(text));
    ASSERT_TRUE(back);
    for (size_t i = 0; i < sizeof reals / sizeof *reals; ++i) {
        double r = 0;
        ASSERT_TRUE(back->EvalAttributeReal("r" + std::to_string(i), r));
        // NaN is unequal to itself, so it needs its own check; the others must come back exactly,
        // without a tolerance.
        if (std::isnan(reals[i])) {
            EXPECT_TRUE(std::isnan(r));
        } else {
            EXPECT_EQ(r, reals[i]) << i;
        }
    }
}

}  // namespace
