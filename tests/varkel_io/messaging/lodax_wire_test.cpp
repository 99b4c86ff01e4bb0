// The record wire form: what a put writes (item by item, read back with
// the stream's own readers), what each reader makes of it, the private
// attributes, whitelists, server time, quick literals, joined records and
// the name-set helpers; and random records over a real loopback stream.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "lodax/expr_cache.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/node_storage.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/memory_stream.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"

namespace {

using compat_lodax::Lodax;

constexpr unsigned char kKey = 0x5a;

// The items of one put: the count, each line (protected ones marked with
// a leading "QVT:"), and how many type strings followed.
struct Wire {
    int count = -1;
    std::vector<std::string> lines;
    int type_strings = 0;
};

Wire items_of(const std::vector<unsigned char>& bytes, bool with_key = false) {
    MemoryStream in(bytes);
    if (with_key) in.set_test_key(kKey);
    in.decode();
    Wire w;
    if (!in.code(w.count)) return w;
    for (int i = 0; i < w.count; ++i) {
        std::string line;
        EXPECT_TRUE(in.get(line));
        if (line == "QVT") {
            char* secret = nullptr;
            EXPECT_TRUE(in.get_secret(secret));
            line = std::string("QVT:") + (secret ? secret : "");
            free(secret);
        }
        w.lines.push_back(line);
    }
    std::string type;
    while (!in.at_end_of_message() && in.get(type)) {
        EXPECT_EQ(type, "");
        ++w.type_strings;
    }
    return w;
}

// Two streams over a loopback pair, which they own.
void connect_streams(ReliSock& out, ReliSock& in) {
    TcpPair pair;
    ASSERT_TRUE(out.assign_descriptor(pair.a));
    ASSERT_TRUE(in.assign_descriptor(pair.b));
    pair.a = pair.b = -1;
    // The sending end as a connect leaves it: its packets' digests run in
    // the client's direction.
    out.set_client_side(true);
    out.timeout(20);
    in.timeout(20);
}

Lodax record_of(const std::vector<std::string>& lines) {
    Lodax r;
    for (const std::string& line : lines) EXPECT_TRUE(r.InsertAttrText(line)) << line;
    return r;
}

std::string text_of(const lodax::Lodax& r, const char* name) {
    const lodax::ExprTree* e = r.Lookup(name);
    if (!e) return "<missing>";
    lodax::LodaxUnParser p;
    p.SetOldSyntax(true, true);
    std::string out;
    p.Print(out, e);
    return out;
}

// Sends the given lines as a record's wire form (the count, the lines, two
// type strings) the way a peer might write them.
std::vector<unsigned char> wire_of(const std::vector<std::string>& lines, bool types = true) {
    MemoryStream out;
    int n = static_cast<int>(lines.size());
    out.code(n);
    for (const std::string& l : lines) out.put(l.c_str());
    if (types) {
        out.put("");
        out.put("");
    }
    return out.bytes();
}

class LodaxWireTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
    }
    void TearDown() override {
        setSendServerTime(false);
        DebugLogTest::TearDown();
    }
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }

    static std::vector<unsigned char> put(const lodax::Lodax& r, int options = 0,
                                          const lodax::AttrNameSet* whitelist = nullptr, bool key = false,
                                          bool crypto_on = false) {
        MemoryStream out;
        if (key) out.set_test_key(kKey);
        if (crypto_on) out.switch_crypto(true);
        EXPECT_EQ(putLodax(&out, r, options, whitelist), 1);
        return out.bytes();
    }
};

TEST_F(LodaxWireTest, EmptyRecordIsACountAndTwoTypeStrings) {
    Lodax empty;
    std::vector<unsigned char> bytes = put(empty);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Lodax back = record_of({"Stale = 1"});
    MemoryStream in(bytes);
    EXPECT_TRUE(getLodax(&in, back));
    EXPECT_EQ(back.size(), 0u);
}

TEST_F(LodaxWireTest, ChainedParentGoesFirstAndTheChildWins) {
    Lodax parent = record_of({"A = 1", "P = \"p\""});
    Lodax child = record_of({"A = 2"});
    child.ChainToParent(&parent);
    std::vector<unsigned char> bytes = put(child);
    Wire w = items_of(bytes);
    EXPECT_EQ(w.count, 3);
    EXPECT_EQ(w.lines, (std::vector<std::string>{"A = 1", "P = \"p\"", "A = 2"}));
    EXPECT_EQ(w.type_strings, 2);
    for (int options : {-1, 0, LODAX_GET_QUICK_LITERALS}) {
        MemoryStream in(bytes);
        Lodax back;
        EXPECT_TRUE(options < 0 ? getLodax(&in, back) : getLodax(&in, back, options));
        EXPECT_EQ(text_of(back, "A"), "2");
        EXPECT_EQ(text_of(back, "P"), "\"p\"");
    }
}

TEST_F(LodaxWireTest, PrivateAttributesNeverTravelReadable) {
    Lodax r = record_of({"ClaimId = \"secret-claim\"", "Owner = \"alice\"", "transferkey = \"tk\""});
    struct Case {
        const char* what;
        int options;
        bool key;
        bool crypto_on;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"skip option", LODAX_PUT_SKIP_PRIVATE, true, false, {"Owner = \"alice\""}},
        {"no key: left out", 0, false, false, {"Owner = \"alice\""}},
        {"key: protected",
         0,
         true,
         false,
         {"QVT:ClaimId = \"secret-claim\"", "Owner = \"alice\"", "QVT:transferkey = \"tk\""}},
        {"stream already encrypted: plain lines inside it",
         0,
         true,
         true,
         {"ClaimId = \"secret-claim\"", "Owner = \"alice\"", "transferkey = \"tk\""}},
    };
    for (const Case& c : cases) {
        MemoryStream out;
        if (c.key) out.set_test_key(kKey);
        if (c.crypto_on) out.switch_crypto(true);
        ASSERT_EQ(putLodax(&out, r, c.options, nullptr), 1) << c.what;
        MemoryStream in(out.bytes());
        if (c.key) in.set_test_key(kKey);
        if (c.crypto_on) in.switch_crypto(true);
        in.decode();
        int count = 0;
        ASSERT_TRUE(in.code(count));
        EXPECT_EQ(count, static_cast<int>(c.lines.size())) << c.what;
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i) {
            std::string line;
            ASSERT_TRUE(in.get(line));
            if (line == "QVT") {
                char* secret = nullptr;
                ASSERT_TRUE(in.get_secret(secret));
                line = std::string("QVT:") + secret;
                free(secret);
            }
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines) << c.what;
        if (!c.crypto_on) {
            // Nothing of the secret is readable in the bytes themselves.
            std::string raw(out.bytes().begin(), out.bytes().end());
            EXPECT_EQ(raw.find("secret-claim"), std::string::npos) << c.what;
        }
        // And the reader with the key gets them back.
        MemoryStream again(out.bytes());
        if (c.key) again.set_test_key(kKey);
        if (c.crypto_on) again.switch_crypto(true);
        Lodax back;
        ASSERT_TRUE(getLodax(&again, back, LODAX_GET_QUICK_LITERALS)) << c.what;
        EXPECT_EQ(back.size(), c.lines.size()) << c.what;
    }
}

TEST_F(LodaxWireTest, WhitelistIsWidenedByReferencesUnlessAsIs) {
    Lodax r = record_of({"Owner = Name", "Name = \"n\"", "Other = 3", "MyType = \"Job\""});
    lodax::AttrNameSet list{"Owner", "Missing"};
    EXPECT_EQ(items_of(put(r, 0, &list)).lines, (std::vector<std::string>{"Name = \"n\"", "Owner = Name"}));
    EXPECT_EQ(items_of(put(r, LODAX_PUT_WHITELIST_AS_IS, &list)).lines, (std::vector<std::string>{"Owner = Name"}));
    lodax::AttrNameSet none;
    Wire empty = items_of(put(r, 0, &none));
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.type_strings, 2);
    // Skipping types drops MyType from an unlisted put, not from a list.
    lodax::AttrNameSet types{"mytype"};
    Wire listed = items_of(put(r, LODAX_PUT_SKIP_TYPES, &types));
    EXPECT_EQ(listed.lines, (std::vector<std::string>{"mytype = \"Job\""}));
    EXPECT_EQ(listed.type_strings, 0);
    EXPECT_EQ(items_of(put(r, LODAX_PUT_SKIP_TYPES)).count, 3);
}

TEST_F(LodaxWireTest, ServerTimeIsTheLastLine) {
    setSendServerTime(true);
    Lodax r = record_of({"A = 1", "ServerTime = 5"});
    Wire all = items_of(put(r));
    EXPECT_EQ(all.lines, (std::vector<std::string>{"A = 1", "ServerTime = 5", "ServerTime = 1700000000"}));
    lodax::AttrNameSet list{"A", "ServerTime"};
    Wire listed = items_of(put(r, LODAX_PUT_WHITELIST_AS_IS, &list));
    EXPECT_EQ(listed.lines, (std::vector<std::string>{"A = 1", "ServerTime = 1700000000"}));
    MemoryStream in(put(r));
    Lodax back;
    ASSERT_TRUE(getLodax(&in, back));
    EXPECT_EQ(text_of(back, "ServerTime"), "1700000000");
}

TEST_F(LodaxWireTest, ReadersTakeEachValueAsTheLanguageWould) {
    // Whatever path a reader takes (quick literals, the cache, its own
    // parser), the value is the one the language gives the line.
    struct Case {
        const char* line;
        const char* name;
        const char* printed;  // null: as the record layer's own insert gives it
    };
    const Case cases[] = {
        {"B = TRUE", "B", "true"},
        {"B = fAlSe", "B", "false"},
        {"I = -12", "I", "-12"},
        {"R = 2.5", "R", nullptr},
        {"R = -0.125", "R", nullptr},
        {"S = \"plain\"   ", "S", "\"plain\""},
        {"E = \"a\\\"b\"", "E", nullptr},
        {"N = [ x = 1 ]", "N", nullptr},
        {"X = A + 1", "X", "A + 1"},
        {"   Spaced   =   \"v\"", "Spaced", "\"v\""},
        {"Big = 9223372036854775807", "Big", "9223372036854775807"},
        {"Small = -9223372036854775808", "Small", nullptr},
        {"Z = -0", "Z", nullptr},
        {"Z = +5", "Z", nullptr},
        {"R = 1.50", "R", nullptr},
        {"R = 1e3", "R", nullptr},
        {"S = \"\"", "S", "\"\""},
        {"S = \"tab\there\"", "S", nullptr},
        {"T = \"a\" + \"b\"", "T", nullptr},
        {"L = { 1, \"two\" }", "L", nullptr},
        {"L = {}", "L", nullptr},
        {"L = { 1, { 2, [ a = 3 ] } }", "L", nullptr},
        {"L = { 1 }[0] + 1", "L", nullptr},
    };
    // The plain reader, with the expression cache on as programs have it,
    // takes its own path for literals.
    const bool caching_was = lodax::Lodax::IsExpressionCachingOn();
    for (bool caching : {false, true}) {
        lodax::Lodax::SetExpressionCaching(caching);
        for (int options : {-1, 0, LODAX_GET_QUICK_LITERALS, LODAX_GET_PARSE_ALWAYS, LODAX_GET_DEFER_PARSE}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(caching ? "caching on" : "caching off");
                Lodax reference = record_of({c.line});
                const std::string expected = c.printed ? c.printed : text_of(reference, c.name);
                EXPECT_EQ(text_of(reference, c.name), expected) << c.line;
                MemoryStream in(wire_of({c.line}));
                Lodax back;
                ASSERT_TRUE(options < 0 ? getLodax(&in, back) : getLodax(&in, back, options)) << c.line;
                EXPECT_EQ(text_of(back, c.name), expected) << c.line << " options " << options;
            }
        }
    }
    lodax::Lodax::SetExpressionCaching(caching_was);
}

// What a record holds under one name, spelt out: the stored name, the
// node's kind, a literal's value type, factor and exact bytes (a real's
// bits, a text's bytes), and the printed form.  A cached expression is
// described by what its envelope wraps.
std::string described(const lodax::Lodax& r, const std::string& name) {
    const lodax::ExprTree* e = r.Lookup(name);
    if (!e) return "<missing>";
    std::string out;
    for (const auto& attr : r) {
        if (attr.second == e) out = "name " + attr.first;
    }
    if (e->NodeKind() == lodax::ExprTree::EXPR_ENVELOPE) {
        e = static_cast<const lodax::CachedExprEnvelope*>(e)->WrappedExpr();
        if (!e) return out + " <empty envelope>";
    }
    out += " kind " + std::to_string(static_cast<int>(e->NodeKind()));
    if (e->NodeKind() == lodax::ExprTree::LITERAL_NODE) {
        const lodax::Value& v = static_cast<const lodax::Literal*>(e)->GetValue();
        out += " type " + std::to_string(static_cast<int>(v.GetType())) + " factor " + std::to_string(v.GetFactor());
        long long integer = 0;
        double real = 0;
        std::string text;
        if (v.IsIntegerValue(integer)) out += " int " + std::to_string(integer);
        if (v.IsRealValue(real)) {
            unsigned long long bits = 0;
            memcpy(&bits, &real, sizeof bits);
            out += " real bits " + std::to_string(bits);
        }
        if (v.IsStringValue(text)) out += " text(" + std::to_string(text.size()) + ") " + text;
    }
    lodax::LodaxUnParser p;
    p.SetOldSyntax(true, true);
    std::string printed;
    p.Print(printed, e);
    return out + " printed " + printed;
}

// Lines for the readers' quick paths and the general parser alike: the
// writer's forms and odd ones next to them.
const char* const kOddLines[] = {
    // integers, at and past the limits, and forms the quick path leaves
    "I = 0",
    "I = -0",
    "I = 7",
    "I = -7",
    "I = 007",
    "I = 999999999999999999",
    "I = -999999999999999999",
    "I = 1000000000000000000",
    "I = -1000000000000000000",
    "I = 9223372036854775807",
    "I = -9223372036854775808",
    "I = 9223372036854775808",
    "I = -9223372036854775809",
    "I = 18446744073709551621",
    "I = 0x10",
    "I = 12abc",
    "I = 1_000",
    "I = +5",
    "I = - 5",
    "I = 5 ",
    "I = 5\t",
    "I = 5\r",
    "I = -007",
    "I = 010",
    "I = 0x1F",
    "I = 00",
    "I = -",
    "I = 5\n",
    // reals in every printed form
    "R = 1.5",
    "R = -0.0",
    "R = 0.0",
    "R = 0.1",
    "R = 1e3",
    "R = 1E-7",
    "R = 1.5e+300",
    "R = -1.5E+10",
    "R = 2.2250738585072014e-308",
    "R = 4.9e-324",
    "R = 1.7976931348623157e308",
    "R = 1e309",
    "R = 1.0e",
    "R = .5",
    "R = 5.",
    "R = -.5",
    "R = 00.5",
    "R = 05.5",
    "R = 1.e5",
    "R = 0.5",
    "R = -0.5e-3",
    "R = 1.5e",
    "R = 1.5e+",
    "R = 1.5e+07",
    "R = 1.5.6",
    "R = 123456789012345678901234567890.5",
    "R = 3.14159265358979323846",
    "R = real(\"INF\")",
    "R = 1.5 ",
    // texts: escapes, UTF-8, long ones, trailing blanks, unterminated
    "S = \"\"",
    "S = \"plain\"",
    "S = \"a\\\"b\"",
    "S = \"back\\\\slash\"",
    "S = \"\\n\\t\\101\"",
    "S = \"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\"",
    "S = \"tab\there\"",
    "S = \"x\"  ",
    "S = \"x\"\t",
    "S = \"x\" \r",
    "S = \"x\"y",
    "S = \"a\" + \"b\"",
    "S = \"unterminated",
    "S = 'quoted name'",
    // booleans and words
    "B = true",
    "B = FALSE",
    "B = True",
    "B = truex",
    "B = true && false",
    "B = undefined",
    "B = error",
    // names: plain, quoted, spaced, UTF-8, odd splits
    "_x = 1",
    "x9_Y = 1",
    "'odd name' = 1",
    "'a=b' = 2",
    "  Lead = 1",
    "Name=1",
    "Name  =  2",
    "Name =\t3",
    "Name\t= 4",
    "N\xc3\xa9 = 1",
    "A == B",
    "A =",
    "= 5",
    "Name",
    "9Lead = 1",
    "A.B = 1",
    // expressions and lists
    "E = A + 1",
    "E = (TARGET.Memory >= RequestMemory) && (TARGET.Cpus >= RequestCpus)",
    "E = A =?= B",
    "E = { 1, \"two\" }",
    "E = {}",
    "E = { 1 }[0] + 1",
    "E = [ x = 1 ]",
    "E = time()",
    "E = 1 + ",
    "E = ((",
    "E = ifThenElse(A, 1.5, \"s\")",
};

std::vector<std::string> odd_lines() {
    std::vector<std::string> lines(std::begin(kOddLines), std::end(kOddLines));
    lines.push_back("S = \"" + std::string(300, 'x') + "\"");  // a text past the quick path's length
    return lines;
}

// Reads the line by each reader and expects what the record layer's
// general insertion, with the cache off, makes of it.
void expect_read_as_parsed(const std::string& line, bool caching) {
    SCOPED_TRACE(line + (caching ? " (caching on)" : " (caching off)"));
    lodax::Lodax::SetExpressionCaching(false);
    Lodax reference;
    const bool parsed = reference.InsertAttrText(line);
    lodax::Lodax::SetExpressionCaching(caching);
    for (int options : {-1, LODAX_GET_QUICK_LITERALS}) {
        MemoryStream in(wire_of({line}));
        Lodax back;
        const bool read = options < 0 ? getLodax(&in, back) : getLodax(&in, back, options);
        EXPECT_EQ(read, parsed) << "options " << options;
        if (!parsed || !read) continue;
        ASSERT_EQ(back.size(), reference.size());
        for (const auto& attr : reference) {
            EXPECT_EQ(described(back, attr.first), described(reference, attr.first)) << "options " << options;
        }
    }
}

TEST_F(LodaxWireTest, ReadersMakeExactlyWhatTheGeneralParserMakes) {
    // The readers' quick paths (the writer's "Name = value" form split
    // without a search, literals made without the parser, cached
    // expressions) against the record layer's general insertion of the
    // same line, parsed with the cache off: the same name, node, value type
    // and bytes, or a failure on both sides.
    const bool caching_was = lodax::Lodax::IsExpressionCachingOn();
    for (bool caching : {false, true}) {
        for (const std::string& line : odd_lines()) expect_read_as_parsed(line, caching);
    }
    lodax::Lodax::SetExpressionCaching(caching_was);
}

// Records one after another whose names at each line's place change in the
// ways a reader remembering the last record's names could miss: the same
// name, its last byte changed, in another case, longer, shorter, quoted,
// spaced otherwise, twice in one record, under an expression, for names of
// one to twenty-six bytes and one of 303; then records past 256 lines.
std::vector<std::vector<std::string>> records_in_a_row() {
    const char* const kNames[] = {"A",
                                  "Ab",
                                  "Abc",
                                  "Abcd",
                                  "Abcde",
                                  "Abcdefg",
                                  "Abcdefgh",
                                  "Abcdefghi",
                                  "Abcdefghijklmno",
                                  "Abcdefghijklmnop",
                                  "Abcdefghijklmnopq",
                                  "AbcdefghijklmnopqrstuvwxyZ"};
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    names.push_back(std::string(300, 'L') + "ong");  // past what the reader keeps
    std::vector<std::vector<std::string>> records;
    for (const std::string& name : names) {
        std::string last_changed = name;
        last_changed.back() = '_';
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const std::string shorter = name.size() > 1 ? name.substr(0, name.size() - 1) : "Z";
        const std::vector<std::vector<std::string>> more = {
            {name + " = 1", "Text = \"x\""},
            {name + " = 2", "Text = \"y\""},
            {last_changed + " = 3", "Text = 4"},
            {lower + " = 4"},
            {name + "X = 5", name + " = 6"},
            {shorter + " = 7"},
            {name + "= 8"},
            {name + "  = 9"},
            {name + " =10"},
            {"'" + name + "' = 11"},
            {name + " = 12", lower + " = 13", name + " = \"last\""},
            {name + " = Text + 1", "Text = 2"},
            {name + " = { 1, 2 }"},
            {name + " = 14"},
        };
        records.insert(records.end(), more.begin(), more.end());
    }
    for (const char* prefix : {"Line", "Line", "Other"}) {
        std::vector<std::string> lines;
        for (int i = 0; i < 300; ++i) lines.push_back(prefix + std::to_string(i % 280) + " = " + std::to_string(i));
        records.push_back(lines);
    }
    return records;
}

// The names of a record in its order and each attribute spelt out.
std::vector<std::string> spelt_out(const lodax::Lodax& r) {
    std::vector<std::string> out;
    for (const auto& attr : r) out.push_back(described(r, attr.first));
    return out;
}

// Sends each record's lines as a peer might write them, a message a record.
void send_records(ReliSock& out, const std::vector<std::vector<std::string>>& records) {
    for (const auto& lines : records) {
        const std::vector<unsigned char> bytes = wire_of(lines);
        EXPECT_EQ(out.write_bytes(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        EXPECT_TRUE(out.end_of_message());
    }
}

// Reads the records in a row by one reader off a loopback stream and, each
// alone, from memory, and expects each spelt out as `expected` has it.
void expect_records_read(const std::vector<std::vector<std::string>>& records,
                         const std::vector<std::vector<std::string>>& expected, int options) {
    ReliSock out, in;
    connect_streams(out, in);
    std::thread sender([&] { send_records(out, records); });
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i][0] + ", record " + std::to_string(i) + ", options " + std::to_string(options));
        Lodax off_stream, from_memory;
        MemoryStream memory(wire_of(records[i]));
        ASSERT_TRUE(options < 0 ? getLodax(&in, off_stream) : getLodax(&in, off_stream, options));
        ASSERT_TRUE(in.end_of_message());
        ASSERT_TRUE(options < 0 ? getLodax(&memory, from_memory) : getLodax(&memory, from_memory, options));
        EXPECT_EQ(spelt_out(off_stream), expected[i]);
        EXPECT_EQ(spelt_out(from_memory), expected[i]);
    }
    sender.join();
}

TEST_F(LodaxWireTest, RecordsInARowReadAsEachWouldAlone) {
    // Read one after another, off a loopback stream and from memory, each
    // record holds what the record layer's general insertion makes of its
    // lines alone: the same names, spelt as its own lines spell them, in
    // the same order, with the same values.
    const bool caching_was = lodax::Lodax::IsExpressionCachingOn();
    const std::vector<std::vector<std::string>> records = records_in_a_row();
    for (bool caching : {false, true}) {
        SCOPED_TRACE(caching ? "caching on" : "caching off");
        lodax::Lodax::SetExpressionCaching(false);
        std::vector<std::vector<std::string>> expected;
        for (const auto& lines : records) expected.push_back(spelt_out(record_of(lines)));
        lodax::Lodax::SetExpressionCaching(caching);
        for (int options : {-1, LODAX_GET_QUICK_LITERALS}) expect_records_read(records, expected, options);
    }
    lodax::Lodax::SetExpressionCaching(caching_was);
}

TEST_F(LodaxWireTest, LongNumbersAreNotWrappedByTheQuickPath) {
    // 20 digits do not fit 64 bits: the quick path must not wrap them.
    MemoryStream quick(wire_of({"Huge = 18446744073709551621"}));
    MemoryStream plain(wire_of({"Huge = 18446744073709551621"}));
    Lodax a, b;
    bool quick_ok = getLodax(&quick, a, LODAX_GET_QUICK_LITERALS);
    bool plain_ok = getLodax(&plain, b, 0);
    EXPECT_EQ(quick_ok, plain_ok);
    EXPECT_EQ(text_of(a, "Huge"), text_of(b, "Huge"));
    EXPECT_NE(text_of(a, "Huge"), "5");
}

// Where the text of a record's string literal lies; null for anything else.
const char* text_at(const lodax::Lodax& r, const char* name) {
    const lodax::ExprTree* tree = r.Lookup(name);
    const char* text = nullptr;
    if (!tree || tree->NodeKind() != lodax::ExprTree::LITERAL_NODE) return nullptr;
    return static_cast<const lodax::Literal*>(tree)->GetValue().IsStringValue(text) ? text : nullptr;
}

TEST_F(LodaxWireTest, RecordsReadOneAfterAnotherShareTheTextsTheyRepeat) {
    // A text every record repeats is kept by the reader within a few
    // records and shared from then on; a record given a new text changes
    // alone.
    const std::vector<unsigned char> bytes = wire_of({"State = \"Unclaimed-repeated\"", "Id = 7"});
    std::vector<std::unique_ptr<Lodax>> records;
    for (int i = 0; i < 12; ++i) {
        MemoryStream in(bytes);
        records.push_back(std::make_unique<Lodax>());
        ASSERT_TRUE(getLodax(&in, *records.back()));
    }
    ASSERT_NE(text_at(*records[10], "State"), nullptr);
    EXPECT_EQ(text_at(*records[10], "State"), text_at(*records[11], "State"));
    ASSERT_TRUE(records[11]->InsertLiteral("State", std::string("Claimed")));
    EXPECT_EQ(text_of(*records[10], "State"), "\"Unclaimed-repeated\"");
    EXPECT_EQ(text_of(*records[11], "State"), "\"Claimed\"");
    records.clear();
    // Freed in any order, the records leave the kept text readable.
    MemoryStream in(bytes);
    Lodax again;
    ASSERT_TRUE(getLodax(&in, again));
    EXPECT_EQ(text_of(again, "State"), "\"Unclaimed-repeated\"");
}

TEST_F(LodaxWireTest, AnUncachedExpressionLiesWithItsRecord) {
    // With the cache off an expression's tree is the record's alone, and
    // lies in node storage with the record's literals rather than in a heap
    // block a node; a cached expression's tree outlives the record and
    // does not.
    const bool caching_was = lodax::Lodax::IsExpressionCachingOn();
    const std::vector<unsigned char> bytes = wire_of({"Id = 7", "Rank = TARGET.Memory + 2 * Id", "'Quoted' = Id - 1"});
    struct Case {
        bool caching;
        const char* name;
        bool stored;
    };
    const Case cases[] = {
        {false, "Id", true},
        {false, "Rank", true},
        {false, "'Quoted'", true},
        {true, "Rank", false},
    };
    for (const Case& c : cases) {
        lodax::Lodax::SetExpressionCaching(c.caching);
        MemoryStream in(bytes);
        Lodax back;
        ASSERT_TRUE(getLodax(&in, back));
        const lodax::ExprTree* tree = back.Lookup(c.name);
        ASSERT_NE(tree, nullptr) << c.name;
        if (c.caching) {
            ASSERT_EQ(tree->NodeKind(), lodax::ExprTree::EXPR_ENVELOPE);
            tree = static_cast<const lodax::CachedExprEnvelope*>(tree)->Entry()->TreeIfParsed();
            ASSERT_NE(tree, nullptr);
        }
        EXPECT_EQ(lodax::node_storage::InStorage(tree), c.stored) << c.name << (c.caching ? " cached" : "");
        EXPECT_EQ(text_of(back, "Rank"), "TARGET.Memory + 2 * Id");
    }
    lodax::Lodax::SetExpressionCaching(caching_was);
}

// Sets the expression cache's switch to stay: the first read loads the
// configuration, which sets the switch from it.
void set_caching(bool on) {
    MemoryStream in(wire_of({"A = 1"}));
    Lodax loaded;
    EXPECT_TRUE(getLodax(&in, loaded));
    lodax::Lodax::SetExpressionCaching(on);
}

// The expression and list texts a stream of records repeats, each read
// many times over: the later records take copies of a tree the reader
// keeps instead of reading the text again.
const char* const kRepeatedLines[] = {
    "Requirements = (TARGET.OpSys == \"LINUX\") && (TARGET.Memory >= RequestMemory)",
    "Rank = TARGET.Mips",
    "PeriodicRemove = (JobStatus == 5) && (time() - EnteredCurrentStatus > 86400)",
    "'Quoted' = RequestMemory * 2",
    "Tags = { \"batch\", \"analysis\" }",
    "Nested = { 1, { 2, [ a = 3; b = a + 1 ] } }",
    "Picked = { 10, 20 }[1] + RequestMemory",
    "Called = strcat(\"a\", string(RequestMemory)) == \"a2\"",
    "RequestMemory = 2",
};

// The tree under the name, a cached expression's unwrapped.
const lodax::ExprTree* unwrapped(const lodax::Lodax& r, const std::string& name) {
    const lodax::ExprTree* tree = r.Lookup(name);
    if (tree && tree->NodeKind() == lodax::ExprTree::EXPR_ENVELOPE) {
        tree = static_cast<const lodax::CachedExprEnvelope*>(tree)->WrappedExpr();
    }
    return tree;
}

// The printed value of the attribute, "<failed>" when it does not evaluate.
std::string value_of(const lodax::Lodax& r, const std::string& name) {
    lodax::Value value;
    if (!r.EvalAttribute(name, value)) return "<failed>";
    lodax::LodaxUnParser p;
    std::string out;
    p.Print(out, value);
    return out;
}

TEST_F(LodaxWireTest, RepeatedExpressionsReadAsTheirTexts) {
    // Record after record, with the cache off and on, each expression is
    // the tree its text gives: the same node, printed form and value as
    // the general insertion of the line; a tree of each record's own,
    // which outlives the records read before it in any order.
    const std::vector<std::string> lines(std::begin(kRepeatedLines), std::end(kRepeatedLines));
    const bool caching_was = lodax::Lodax::IsExpressionCachingOn();
    for (bool caching : {false, true}) {
        SCOPED_TRACE(caching ? "caching on" : "caching off");
        set_caching(false);
        const Lodax reference = record_of(lines);
        set_caching(caching);
        std::vector<std::unique_ptr<Lodax>> records;
        for (int i = 0; i < 8; ++i) {
            MemoryStream in(wire_of(lines));
            records.push_back(std::make_unique<Lodax>());
            ASSERT_TRUE(getLodax(&in, *records.back()));
            if (i % 3 == 1) records.erase(records.begin());
        }
        const Lodax& last = *records.back();
        const Lodax& earlier = *records.front();
        for (const auto& attr : reference) {
            SCOPED_TRACE(attr.first);
            EXPECT_EQ(described(last, attr.first), described(reference, attr.first));
            EXPECT_TRUE(unwrapped(last, attr.first)->StructurallyEqual(unwrapped(reference, attr.first)));
            EXPECT_EQ(value_of(last, attr.first), value_of(reference, attr.first));
            if (!caching || attr.first[0] == '\'') {
                EXPECT_NE(last.Lookup(attr.first), earlier.Lookup(attr.first));
            }
        }
    }
    lodax::Lodax::SetExpressionCaching(caching_was);
}

bool late_function(const char*, const lodax::ArgumentList&, lodax::EvalContext&, lodax::Value& result) {
    result.SetInt(42);
    return true;
}

TEST_F(LodaxWireTest, ARepeatedTextReadsAsItWouldNow) {
    // What a text reads as may change between records: a function
    // registered after a call to it was read, or the record semantics
    // switched.  A record read after the change gets what reading its text
    // now gives, however often the text came before.
    const bool caching_was = lodax::Lodax::IsExpressionCachingOn();
    const bool semantics_was = lodax::OldRecordSemantics();
    set_caching(false);
    auto read = [](const std::vector<std::string>& lines, Lodax& back) {
        MemoryStream in(wire_of(lines));
        return getLodax(&in, back);
    };
    const std::vector<std::string> calls = {"L = { wireLateFunction(1) }", "E = wireLateFunction(1) + 1", "X = L[0]"};
    for (int i = 0; i < 4; ++i) {
        Lodax back;
        ASSERT_TRUE(read(calls, back));
        lodax::Value value;
        ASSERT_TRUE(back.EvalAttribute("X", value));
        EXPECT_TRUE(value.IsErrorValue());
    }
    lodax::FunctionCall::RegisterFunction("wireLateFunction", late_function);
    Lodax called;
    ASSERT_TRUE(read(calls, called));
    for (const auto& [name, expected] : {std::pair<const char*, long long>{"X", 42}, {"E", 43}}) {
        long long value = 0;
        EXPECT_TRUE(called.EvalAttributeInt(name, value)) << name;
        EXPECT_EQ(value, expected) << name;
    }
    // The old semantics read numbers as decimals alone and refuse a leading
    // 0; the present ones take it as octal.
    for (const char* line : {"L = { 010 }", "E = 010 + 1"}) {
        lodax::SetOldRecordSemantics(false);
        for (int i = 0; i < 4; ++i) {
            Lodax back;
            EXPECT_TRUE(read({line}, back)) << line;
        }
        lodax::SetOldRecordSemantics(true);
        Lodax refused;
        EXPECT_FALSE(read({line}, refused)) << line;
    }
    lodax::SetOldRecordSemantics(semantics_was);
    lodax::Lodax::SetExpressionCaching(caching_was);
}

TEST_F(LodaxWireTest, BadLinesAndCountsFailTheRead) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* message;
    };
    MemoryStream negative;
    int n = -6;
    negative.code(n);
    MemoryStream huge;
    n = 2000000000;
    huge.code(n);
    const Case cases[] = {
        {wire_of({"= 5"}), "FAILED to insert = 5"},
        {wire_of({"NoEquals"}), "FAILED to insert NoEquals"},
        {wire_of({"A = (("}), "FAILED to insert A = (("},
        {wire_of({"A = 1"}, false), "FAILED to get(inputLine)"},
        {negative.bytes(), "refusing a record of -6 attributes"},
        {huge.bytes(), "refusing a record of 2000000000 attributes"},
    };
    for (const Case& c : cases) {
        MemoryStream in(c.bytes);
        Lodax back;
        EXPECT_FALSE(getLodax(&in, back)) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
        MemoryStream again(c.bytes);
        EXPECT_FALSE(getLodax(&again, back, LODAX_GET_QUICK_LITERALS)) << c.message;
        MemoryStream joined(c.bytes);
        std::unique_ptr<Lodax> fresh(getLodaxNew(&joined));
        EXPECT_EQ(fresh, nullptr);
    }
}

TEST_F(LodaxWireTest, MangledBytesFailCleanly) {
    // Each reader over seeded mutations of a good message (bytes changed,
    // cut short, a count made huge): it may fail, but never crash or hang.
    Lodax r = record_of({"A = 1", "B = \"two\"", "C = [ d = { 1, 2 } ]", "ClaimId = \"c\""});
    MemoryStream out;
    out.set_test_key(kKey);
    ASSERT_EQ(putLodax(&out, r), 1);
    const std::vector<unsigned char> good = out.bytes();
    std::mt19937 rng(28);
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> bytes = good;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
            bytes[rng() % bytes.size()] = static_cast<unsigned char>(rng());
        }
        if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
        const int reader = round % 4;
        MemoryStream in(bytes);
        if (round % 3) in.set_test_key(kKey);
        Lodax back;
        switch (reader) {
            case 0: getLodax(&in, back); break;
            case 1: getLodax(&in, back, LODAX_GET_QUICK_LITERALS | LODAX_GET_DEFER_PARSE); break;
            case 2: getLodaxJoined(&in, back); break;
            default: getLodax(&in, back, LODAX_GET_PARSE_ALWAYS); break;
        }
        MemoryStream again;
        EXPECT_EQ(putLodax(&again, back), 1);
    }
}

TEST_F(LodaxWireTest, KeepExistingMergesIntoTheRecord) {
    Lodax back = record_of({"Old = 1", "A = 0"});
    MemoryStream in(wire_of({"A = 2"}, false));
    ASSERT_TRUE(getLodax(&in, back, LODAX_GET_KEEP_EXISTING | LODAX_GET_SKIP_TYPE_STRINGS));
    EXPECT_EQ(text_of(back, "Old"), "1");
    EXPECT_EQ(text_of(back, "A"), "2");
}

TEST_F(LodaxWireTest, JoinedReadParsesAllLinesAsOneRecord) {
    MemoryStream in(wire_of({"ConcurrencyLimit.gpu = 2", "Name = \"x\""}, false));
    Lodax back;
    ASSERT_TRUE(getLodaxJoined(&in, back));
    EXPECT_EQ(text_of(back, "ConcurrencyLimit_gpu"), "2");
    EXPECT_EQ(text_of(back, "Name"), "\"x\"");
    MemoryStream bad(wire_of({"A = ((("}, false));
    EXPECT_FALSE(getLodaxJoined(&bad, back));
}

TEST_F(LodaxWireTest, NameSetHelpers) {
    Lodax r = record_of({"S = \"a, b\tc\"", "I = 3", "L = { \"x\", \"y\" }", "Mixed = { \"x\", 1 }"});
    struct Case {
        const char* name;
        bool allow_list;
        int result;
        size_t names;
    };
    const Case cases[] = {
        {"S", false, 1, 3}, {"I", false, -2, 0}, {"Missing", false, 0, 0},
        {"L", true, 1, 2},  {"L", false, -2, 0}, {"Mixed", true, -2, 1},
    };
    for (const Case& c : cases) {
        lodax::AttrNameSet names;
        EXPECT_EQ(mergeNamesFromAttr(r, c.name, names, c.allow_list), c.result) << c.name;
        EXPECT_EQ(names.size(), c.names) << c.name;
    }
    StringList list("A,b,a", ",");
    lodax::AttrNameSet names{"C"};
    EXPECT_EQ(addStringListToNameSet(list, names), 3);
}

// A random record: integers, reals, strings with quotes and blanks,
// booleans, lists, nested records and expressions.
Lodax random_record(std::mt19937& rng) {
    Lodax r;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
        std::string name = "Attr" + std::to_string(i) + "_" + std::to_string(rng() % 1000);
        switch (rng() % 7) {
            case 0: r.InsertLiteral(name, static_cast<long long>(rng()) - (1LL << 31)); break;
            case 1: r.InsertLiteral(name, static_cast<double>(rng()) / 7.0); break;
            case 2: {
                std::string text;
                for (int k = 0, len = static_cast<int>(rng() % 60); k < len; ++k) {
                    // Printable text with quotes; the old syntax has no
                    // faithful form for some backslash and control-character
                    // runs, which is the language's matter, not the wire's.
                    char c = static_cast<char>(32 + rng() % 95);
                    text += c == '\\' ? '/' : c;
                }
                r.InsertLiteral(name, text);
                break;
            }
            case 3: r.InsertLiteral(name, rng() % 2 == 0); break;
            case 4: r.InsertExprText(name, "{ 1, \"two\", 3.5 }"); break;
            case 5: r.InsertExprText(name, "[ inner = " + std::to_string(rng() % 100) + "; s = \"q\" ]"); break;
            default: r.InsertExprText(name, "Attr0_1 * 2 + ifThenElse(true, 1, 2)"); break;
        }
    }
    return r;
}

TEST_F(LodaxWireTest, RandomRecordsRoundTripOverLoopback) {
    ReliSock out, in;
    connect_streams(out, in);
    constexpr int kRecords = 1000;
    std::vector<Lodax> sent;
    std::mt19937 rng(20261214);
    for (int i = 0; i < kRecords; ++i) sent.push_back(random_record(rng));
    std::thread sender([&] {
        for (const Lodax& r : sent) {
            EXPECT_EQ(putLodax(&out, r), 1);
            EXPECT_TRUE(out.end_of_message());
        }
    });
    const int readers[] = {-1, 0, LODAX_GET_QUICK_LITERALS, LODAX_GET_PARSE_ALWAYS};
    for (int i = 0; i < kRecords; ++i) {
        Lodax back;
        const int options = readers[i % 4];
        ASSERT_TRUE(options < 0 ? getLodax(&in, back) : getLodax(&in, back, options)) << i;
        ASSERT_TRUE(in.end_of_message());
        ASSERT_EQ(back.size(), sent[i].size()) << i;
        for (const auto& attr : sent[i]) {
            ASSERT_EQ(text_of(back, attr.first.c_str()), text_of(sent[i], attr.first.c_str())) << i;
        }
    }
    sender.join();
}

// A record of `attributes` attributes of every kind (see random_record),
// with a private one among them.
Lodax sized_record(std::mt19937& rng, int attributes) {
    Lodax r;
    while (static_cast<int>(r.size()) < attributes) {
        const Lodax more = random_record(rng);
        for (const auto& attr : more) {
            if (static_cast<int>(r.size()) >= attributes) break;
            r.InsertExpr(attr.first + "_" + std::to_string(r.size()), attr.second->Copy());
        }
    }
    if (attributes > 0) r.InsertLiteral("ClaimId", std::string("claim-") + std::to_string(attributes));
    return r;
}

TEST_F(LodaxWireTest, RecordsOfVeryDifferentSizesRoundTripOnEveryKindOfStream) {
    // Records from empty to thousands of attributes (many packets), in an
    // order that makes each message buffer too small or far too large for
    // the next, on a plain stream, with a MAC, with a session key (private
    // attributes go as protected lines) and enciphered (with and without
    // a MAC): every record comes back whole, read by the plain reader.
    const unsigned char key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CipherKey session(key_bytes, 16, CIPHER_BLOWFISH, 0);
    CipherKey mac(key_bytes, 16, CIPHER_NONE, 0);
    struct Case {
        const char* what;
        bool digest;
        bool key;
        bool enciphered;
    };
    const Case cases[] = {{"plain", false, false, false},
                          {"digest", true, false, false},
                          {"session key", false, true, false},
                          {"enciphered", false, true, true},
                          {"enciphered with digest", true, true, true}};
    const int sizes[] = {42, 0, 3000, 1, 42, 500, 2, 8000, 42, 43, 41, 1};
    for (const Case& c : cases) {
        std::mt19937 rng(20261217);
        std::vector<Lodax> sent;
        for (int n : sizes) sent.push_back(sized_record(rng, n));
        ReliSock out, in;
        connect_streams(out, in);
        for (ReliSock* s : {&out, &in}) {
            if (c.digest) {
                ASSERT_TRUE(s->set_digest_mode(1, &mac, nullptr)) << c.what;
            }
            if (c.key) {
                ASSERT_TRUE(s->install_crypto_key(c.enciphered, &session, nullptr)) << c.what;
            }
        }
        std::thread sender([&] {
            for (const Lodax& r : sent) {
                EXPECT_EQ(putLodax(&out, r), 1) << c.what;
                EXPECT_TRUE(out.end_of_message()) << c.what;
            }
        });
        for (size_t i = 0; i < sent.size(); ++i) {
            Lodax back;
            ASSERT_TRUE(getLodax(&in, back)) << c.what << ", record " << i;
            ASSERT_TRUE(in.end_of_message()) << c.what << ", record " << i;
            // Without a session key a private attribute stays home.
            const size_t expected = sent[i].size() - (!c.key && sizes[i] > 0 ? 1 : 0);
            ASSERT_EQ(back.size(), expected) << c.what << ", record " << i;
            for (const auto& attr : back) {
                ASSERT_EQ(text_of(back, attr.first.c_str()), text_of(sent[i], attr.first.c_str()))
                    << c.what << ", record " << i << ", " << attr.first;
            }
        }
        sender.join();
    }
}

// One message on `out` that claims `claim` attributes and holds `lines`
// lines "A<i> = <i>", then the two type strings.
void send_claim(ReliSock& out, int claim, int lines) {
    out.encode();
    EXPECT_TRUE(out.code(claim));
    for (int i = 0; i < lines; ++i) EXPECT_TRUE(out.put("A" + std::to_string(i) + " = " + std::to_string(i)));
    EXPECT_TRUE(out.put(""));
    EXPECT_TRUE(out.put(""));
    EXPECT_TRUE(out.end_of_message());
}

TEST_F(LodaxWireTest, EveryReaderTakesCountsBackedOrNotByTheLines) {
    // Over a loopback stream, each reader reads records whose count the
    // lines back (none, a few, a few hundred, thousands) and counts that
    // claim far more than the message holds: a backed record comes back
    // whole, an unbacked one fails, and the stream goes on with the next
    // message either way.
    struct Case {
        int claim;
        int lines;
    };
    const Case cases[] = {{0, 0},       {3, 3},       {255, 255},  {256, 256},   {257, 257}, {700, 700},
                          {5000, 5000}, {1000000, 3}, {5000, 300}, {4097, 4096}, {42, 42}};
    const int readers[] = {-1, 0, LODAX_GET_QUICK_LITERALS, LODAX_GET_KEEP_EXISTING};
    for (int options : readers) {
        ReliSock out, in;
        connect_streams(out, in);
        std::thread sender([&] {
            for (const Case& c : cases) send_claim(out, c.claim, c.lines);
        });
        for (const Case& c : cases) {
            Lodax back = record_of({"Old = 1"});
            const bool ok = options < 0 ? getLodax(&in, back) : getLodax(&in, back, options);
            const bool keep = options == LODAX_GET_KEEP_EXISTING;
            in.end_of_message();
            if (c.claim != c.lines) {
                EXPECT_FALSE(ok) << options << ": " << c.claim << " claimed, " << c.lines << " sent";
                continue;
            }
            ASSERT_TRUE(ok) << options << ": " << c.claim;
            ASSERT_EQ(back.size(), static_cast<size_t>(c.lines) + (keep ? 1 : 0)) << options << ": " << c.claim;
            for (int i = 0; i < c.lines; ++i) {
                ASSERT_EQ(text_of(back, ("A" + std::to_string(i)).c_str()), std::to_string(i)) << options;
            }
        }
        sender.join();
    }
}

TEST_F(LodaxWireTest, NonBlockingPutAndGetReportBacklogAndWaiting) {
    ReliSock out, in;
    connect_streams(out, in);
    Lodax back;
    EXPECT_EQ(getLodaxNonBlocking(&in, back), 0);  // nothing has come
    EXPECT_FALSE(in.is_non_blocking());

    Lodax big;
    // Far more than the kernel buffers take while nobody reads.
    for (int i = 0; i < 30000; ++i) big.InsertLiteral("A" + std::to_string(i), std::string(200, 'x'));
    EXPECT_EQ(putLodax(&out, big, LODAX_PUT_NONBLOCKING, nullptr), 2);
    EXPECT_FALSE(out.is_non_blocking());
    std::thread receiver([&] {
        EXPECT_TRUE(getLodax(&in, back));
        EXPECT_TRUE(in.end_of_message());
        ::shutdown(in.get_file_desc(), SHUT_RDWR);  // a failed read must not leave the sender waiting
    });
    out.encode();
    EXPECT_TRUE(out.end_of_message());  // the rest, waiting for the reader
    int result = ReliSock::kPacketStashed;
    for (int i = 0; i < 100000 && result != ReliSock::kPacketDone; ++i) {
        result = out.finish_end_of_message();
        ASSERT_NE(result, ReliSock::kPacketFailed);
    }
    receiver.join();
    EXPECT_EQ(back.size(), big.size());
}

}  // namespace
