// libFuzzer target for the parser's kept expression trees: a text of many
// records is read as the module's parseAds reads it (one parser, texts
// shared and repeated expressions reused, each record from where the last
// one left off), and again by a parser that reads the same records in the
// same order with reuse off.  The two must agree on everything: whether
// the record parses, the error and where it was found, where the text is
// left, and each attribute's name and tree (by tree equality and by the
// texts printed in both syntaxes).  Each record that parses must also
// equal what a parser of its own makes of it (a parser's last token
// decides how a leading minus of its next source reads, so failures are
// compared with the parser of the same history only).  Records read
// earlier must still equal theirs once the later ones are read.
//
// The first byte chooses the modes: bit 0 the old semantics, bit 1 the old
// string syntax, bit 2 expression caching, bit 3 a std::string source
// instead of a C text, bit 4 each record changed once compared, bit 5 each
// attribute evaluated (the two value types compared), bit 6 the text made
// of the raw part three times over instead of by the script, bit 7 the
// semantics flipped between one record and the next.  The second
// byte is the script's length, then come the script and the raw part,
// whose lines join the pool of expression texts.  The script assembles
// records from the pool (see Script below), so that texts repeat at the
// same attribute places and near misses of them turn up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lodax/expr_tree.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/node_storage.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "../lodax/round_trip.h"

namespace {

// Expression texts as they follow an attribute's `=`: the usual forms,
// near misses of each other, escapes, records, calls, comments and
// separators inside strings.
const char* const kPool[] = {
    " x + 1",
    " x + 1 ",
    " x+1",
    " x + 12",
    " \"s\" + y",
    " \"s\\\\t\" + y",
    " \"a\\\"b\" + y",
    " \"q\\n\" + z",
    " \"caf\\u00e9\" + z",
    " \"\\\\\"",
    " \"a\\\\\" + x",
    " {1, \"t\", x}",
    " {1,\"t\",x}",
    " strcat(\"p\", y)",
    " strcat(\"p\"; y)",
    " strcat(\"p\", y) ",
    " size({1, 2}) > x",
    " [b = x + 1; c = 2].b",
    " [b = x + 1]",
    " x[0]",
    " {x, y}[1 + 0]",
    " TARGET.b <= MY.c",
    " .h + 1",
    " (x).b",
    " \"s\".x",
    " x ? 1 : 2",
    " x ?: 2",
    " -x",
    " - x",
    " !x && y || z",
    " x =?= undefined",
    " x =!= error",
    " absTime(\"2020-01-15T10:30:00\") + x",
    " relTime(\"1:00\") + x",
    " absTime(x)",
    " 1K + x",
    " 2.5e3 * x",
    " -7 + x",
    " true || x",
    " x /* c */",
    " x // c\n",
    " x + 1 /* ] */",
    " \"]\" + x",
    " \"; x\" + y",
    " 'q x' + 1",
    " unknownFn(1) + 0",
    " ifThenElse(x, 1, 2)",
    " member(x, {1, 2})",
    " regexp(\"a.*\", y)",
    " 1",
    " \"Free\"",
    " undefined",
    " x >> 2 >>> 1 << 3",
    " x % 3 / 2",
    " x \"s\"",
    " ",
};

const char* const kNames[] = {"a", "b", "c", "x", "Requirements", "'q x'", "A", "y"};
const char* const kSeparators[] = {";", " ;", ";\n", ";;", "", "/*c*/;", "; ", "\t;"};
const char* const kEndings[] = {"]", " ]", ";]", "]\n"};
const char* const kBetween[] = {"\n", "", " // c\n", "/* c */ "};
// What a near miss puts into a text.
const char kInteresting[] = " \"\\;][{}()+-=,.:?!x1/*\n\t'a";

const size_t kMostRecords = 40;
const size_t kMostText = 16384;

// The stream text a script makes.  Each script byte b is
//   b < 0xC0: an attribute named kNames[b & 7], its separator
//     kSeparators[(b >> 3) & 7]; the next byte e picks its expression
//     text, pool[e % size] for e < 0xC0, otherwise a near miss of
//     pool[(e & 0x3F) % size] changed as the two bytes after tell;
//   b >= 0xC0: the end of the record, kEndings[b & 3] then
//     kBetween[(b >> 2) & 3]; with bits 4-5 both set, the last whole record
//     again, (b & 3) + 1 times, instead.
class Script {
public:
    Script(const uint8_t* data, size_t size, std::vector<std::string> pool)
        : data_(data), size_(size), pool_(std::move(pool)) {}

    std::string Text() {
        while (at_ < size_ && records_ < kMostRecords && text_.size() < kMostText) Step(Next());
        if (open_) EndRecord("]", "\n");
        return text_;
    }

private:
    uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

    void Step(uint8_t b) {
        if (b < 0xC0) {
            Attribute(b);
        } else if ((b & 0x30) == 0x30) {
            for (int i = 0; i <= (b & 3) && !last_.empty(); ++i) {
                text_ += last_;
                ++records_;
            }
        } else {
            EndRecord(kEndings[b & 3], kBetween[(b >> 2) & 3]);
        }
    }

    void Attribute(uint8_t b) {
        if (!open_) {
            record_ = "[";
            open_ = true;
        }
        record_ += kNames[b & 7];
        record_ += " =";
        const uint8_t e = Next();
        if (e < 0xC0) {
            record_ += pool_[e % pool_.size()];
        } else {
            record_ += NearMiss(pool_[(e & 0x3F) % pool_.size()]);
        }
        record_ += kSeparators[(b >> 3) & 7];
    }

    std::string NearMiss(std::string text) {
        const uint8_t where = Next();
        const uint8_t what = Next();
        const size_t position = where % (text.size() + 1);
        const char c = kInteresting[what % (sizeof kInteresting - 1)];
        switch (what >> 6) {
            case 0:
                if (position < text.size()) text[position] = c;
                break;
            case 1: text.insert(position, 1, c); break;
            case 2:
                if (position < text.size()) text.erase(position, 1);
                break;
            default: text.insert(position, 1, static_cast<char>(where));
        }
        return text;
    }

    void EndRecord(const char* ending, const char* between) {
        if (!open_) record_ = "[";
        record_ += ending;
        record_ += between;
        text_ += record_;
        last_ = record_;
        open_ = false;
        ++records_;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<std::string> pool_;
    std::string text_;
    std::string record_;
    std::string last_;
    bool open_ = false;
    size_t records_ = 0;
};

[[noreturn]] void differ(const std::string& what, const std::string& text, int offset) {
    std::fprintf(stderr, "lodax_reuse_fuzz: %s\n  record at offset %d of the text:\n%s\n", what.c_str(), offset,
                 text.c_str());
    std::fflush(stderr);
    abort();
}

// Where the next record would start after blanks and comments, as the
// module's iterator looks before each record; end when nothing follows.
size_t skip_filler(std::string_view text, size_t i) {
    const size_t end = text.size();
    for (;;) {
        while (i < end && ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i + 1 < end && text[i] == '/' && text[i + 1] == '/') {
            i = text.find('\n', i);
            if (i == std::string_view::npos) return end;
        } else if (i + 1 < end && text[i] == '/' && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            if (close == std::string_view::npos) return end;
            i = close + 2;
        } else {
            return i;
        }
    }
}

struct Modes {
    bool old_syntax = false;
    bool string_source = false;
    bool change_records = false;
    bool evaluate = false;
    // The old semantics, and whether it flips between records.
    bool old_semantics = false;
    bool flip_semantics = false;
};

// One record's reading: the record, or the error and where it was found,
// and where the text was left.
struct Reading {
    std::unique_ptr<lodax::Lodax> record;
    bool ok = false;
    std::string error;
    int error_position = -1;
    int offset = 0;
};

// text and c_text hold the same characters, c_text in a block of its own.
Reading read_reading(lodax::LodaxParser& parser, const std::string& text, const char* c_text, int offset,
                     const Modes& modes) {
    Reading reading;
    {
        // The module places its records in node storage too.
        lodax::NodeStorageScope storage;
        reading.record.reset(new lodax::Lodax());
    }
    lodax::SetLibraryError(0, "");
    reading.offset = offset;
    reading.ok = modes.string_source ? parser.ParseRecordText(text, *reading.record, reading.offset)
                                     : parser.ParseRecordText(c_text, *reading.record, reading.offset);
    if (!reading.ok) {
        reading.error = lodax::LastErrorMessage();
        reading.error_position = parser.ErrorPosition();
    }
    return reading;
}

lodax::Value::ValueType evaluated_type(const lodax::ExprTree* expr, lodax::Lodax* record) {
    lodax::EvalContext context;
    context.SetScopes(record);
    context.budget = 4;
    lodax::Value value;
    expr->EvaluateInState(context, value);
    return value.GetType();
}

void compare_expressions(const std::string& name, const lodax::ExprTree* got, const lodax::ExprTree* expected,
                         const std::string& text, int offset) {
    if (!got || !expected) {
        if (got != expected) differ("attribute " + name + " missing its expression", text, offset);
        return;
    }
    if (!got->StructurallyEqual(expected) || !expected->StructurallyEqual(got)) {
        differ("attribute " + name + " differs: " + lodax_test::PrintTree(got, false) + " versus " +
                   lodax_test::PrintTree(expected, false),
               text, offset);
    }
    for (bool old_syntax : {false, true}) {
        const std::string printed = lodax_test::PrintTree(got, old_syntax);
        const std::string wanted = lodax_test::PrintTree(expected, old_syntax);
        if (printed != wanted) {
            differ("attribute " + name + " prints differently: " + printed + " versus " + wanted, text, offset);
        }
    }
}

void compare_records(lodax::Lodax& got, lodax::Lodax& expected, const std::string& text, int offset, bool evaluate) {
    if (got.size() != expected.size()) {
        differ("records of " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) + " attributes",
               text, offset);
    }
    auto g = got.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++g) {
        if (g->first != e->first) differ("names " + g->first + " and " + e->first, text, offset);
        compare_expressions(e->first, g->second, e->second, text, offset);
        if (evaluate && evaluated_type(g->second, &got) != evaluated_type(e->second, &expected)) {
            differ("attribute " + e->first + " evaluates to another type", text, offset);
        }
    }
}

void compare_readings(Reading& got, Reading& expected, const std::string& text, int offset, const Modes& modes) {
    if (got.ok != expected.ok || got.offset != expected.offset) {
        differ(std::string("reused ") + (got.ok ? "parsed" : "failed: " + got.error) + " up to " +
                   std::to_string(got.offset) + ", not reused " +
                   (expected.ok ? "parsed" : "failed: " + expected.error) + " up to " + std::to_string(expected.offset),
               text, offset);
    }
    if (!got.ok && (got.error != expected.error || got.error_position != expected.error_position)) {
        differ("errors " + got.error + " at " + std::to_string(got.error_position) + " and " + expected.error + " at " +
                   std::to_string(expected.error_position),
               text, offset);
    }
    if (got.ok) compare_records(*got.record, *expected.record, text, offset, modes.evaluate);
}

// The record read alone: parsed if and only if it parsed in the stream, to
// the same place and with the same attributes.
void compare_with_alone(Reading& got, Reading& alone, const std::string& text, int offset, const Modes& modes) {
    if (got.ok != alone.ok || (got.ok && got.offset != alone.offset)) {
        differ(std::string("reused ") + (got.ok ? "parsed" : "failed: " + got.error) + " up to " +
                   std::to_string(got.offset) + ", alone " + (alone.ok ? "parsed" : "failed: " + alone.error) +
                   " up to " + std::to_string(alone.offset),
               text, offset);
    }
    if (got.ok) compare_records(*got.record, *alone.record, text, offset, modes.evaluate);
}

// A record changed after it was read: whatever the parser kept from it
// must not see the change.
void change_record(lodax::Lodax& record) {
    if (record.size() > 0) {
        const std::string first = record.begin()->first;
        record.Delete(first);
    }
    record.InsertExprText("a", "x + 1");
    record.InsertExprText("b", "{1, \"t\", x}");
}

// A parser as the module's string iterator sets one up, with reuse as told.
void set_up_parser(lodax::LodaxParser& parser, const Modes& modes, bool reuse) {
    parser.SetOldSyntax(modes.old_syntax);
    parser.SetShareRepeatedTexts(true);
    parser.SetReuseRepeatedExpressions(reuse);
}

// Reads the text as the module's iterator does, each record compared with
// the one read with reuse off and with the one read alone; then each
// record kept unchanged is compared again.
void read_stream(const std::string& text, const Modes& modes) {
    lodax::LodaxParser parser;
    set_up_parser(parser, modes, true);
    lodax::LodaxParser plain;
    set_up_parser(plain, modes, false);
    // The C text in a block of its exact size, as the module's text is, so
    // that a read past its end is caught.
    std::unique_ptr<char[]> c_text(new char[text.size() + 1]);
    std::memcpy(c_text.get(), text.c_str(), text.size() + 1);
    const std::string_view visible(text.c_str(), std::min(text.size(), text.find('\0')));
    std::vector<Reading> kept;
    std::vector<Reading> expected;
    std::vector<int> starts;
    int offset = 0;
    for (size_t index = 0; skip_filler(visible, static_cast<size_t>(offset)) < visible.size(); ++index) {
        lodax::SetOldRecordSemantics(modes.old_semantics != (modes.flip_semantics && index % 2));
        Reading got = read_reading(parser, text, c_text.get(), offset, modes);
        Reading not_reused = read_reading(plain, text, c_text.get(), offset, modes);
        compare_readings(got, not_reused, text, offset, modes);
        lodax::LodaxParser own;
        own.SetOldSyntax(modes.old_syntax);
        Reading alone = read_reading(own, text, c_text.get(), offset, modes);
        compare_with_alone(got, alone, text, offset, modes);
        const int next = got.offset;
        if (got.ok && modes.change_records) change_record(*got.record);
        if (got.ok && !modes.change_records) {
            kept.push_back(std::move(got));
            expected.push_back(std::move(alone));
            starts.push_back(offset);
        }
        // After an error the module's iterator goes on from where the parser
        // stopped, should it be asked for another record.
        if (next <= offset) break;
        offset = next;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        compare_records(*kept[i].record, *expected[i].record, text, starts[i], modes.evaluate);
    }
}

std::vector<std::string> pool_with(std::string_view raw) {
    std::vector<std::string> pool(std::begin(kPool), std::end(kPool));
    for (size_t lines = 0; !raw.empty() && lines < 16; ++lines) {
        const size_t end = raw.find('\n');
        pool.emplace_back(raw.substr(0, end));
        if (end == std::string_view::npos) break;
        raw.remove_prefix(end + 1);
    }
    return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const size_t script_size = std::min<size_t>(data[1], size - 2);
    const uint8_t* script = data + 2;
    const std::string_view raw(reinterpret_cast<const char*>(script + script_size), size - 2 - script_size);
    lodax::Lodax::SetExpressionCaching(flags & 4);
    Modes modes;
    modes.old_semantics = flags & 1;
    modes.flip_semantics = flags & 128;
    modes.old_syntax = flags & 2;
    modes.string_source = flags & 8;
    modes.change_records = flags & 16;
    modes.evaluate = flags & 32;
    std::string text;
    if (flags & 64) {
        for (int i = 0; i < 3; ++i) text.append(raw).append("\n");
    } else {
        text = Script(script, script_size, pool_with(raw)).Text();
    }
    text.shrink_to_fit();  // the std::string source's text ends where its block does
    read_stream(text, modes);
    return 0;
}
