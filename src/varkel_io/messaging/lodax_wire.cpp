// The record wire form (see the header).  One printer and one line buffer
// serve every line of a put; readers take each line in place from the
// stream's storage and copy only protected lines.  A thread's plain reader
// keeps the names of the lines it read by their places, with their hashes,
// and checks each line against the name kept for its place byte for byte
// before it takes the kept hash.
#include "varkel_io/messaging/lodax_wire.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lodax/attr_line.h"
#include "lodax/attribute_reference.h"
#include "lodax/expr_cache.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/node_storage.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/recent_texts.h"
#include "lodax/tree_replica.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/strings/token_iterator.h"

namespace {

bool g_send_server_time = false;

const char kSecretMarker[] = "QVT";

// Whether a line is the marker of a protected line: asked of every line, so
// the first character settles it for all but the marker's own.
bool is_secret_marker(const char* line) { return line[0] == kSecretMarker[0] && strcmp(line, kSecretMarker) == 0; }
constexpr int kDefaultMaxAttributes = 1000000;
// A record's count is the peer's claim: before any line has come, the table
// is sized for at most kFirstPresize attributes; once that many lines have
// come, for the rest of the count.  Pre-sizing stops at kMaxPresize; a larger
// record grows its table as lines come.
constexpr int kFirstPresize = 256;
constexpr int kMaxPresize = 4096;

bool is_type_name(const std::string& name) {
    return ascii_stricmp(name.c_str(), "MyType") == 0 || ascii_stricmp(name.c_str(), "TargetType") == 0;
}

// How private attributes go on this stream.
enum class PrivateRoute { kSkip, kPlain, kProtect };

PrivateRoute private_route(Stream& stream, int options) {
    if (options & LODAX_PUT_SKIP_PRIVATE) return PrivateRoute::kSkip;
    if (!stream.secret_needs_no_crypto_switch()) return PrivateRoute::kProtect;
    // Without a switch the line goes as the stream is: readable unless the
    // whole stream is enciphered, so then it stays home.
    if (stream.crypto_on() || (options & LODAX_PUT_PRIVATE_AS_IS)) return PrivateRoute::kPlain;
    return PrivateRoute::kSkip;
}

// Writes the attribute lines of a put.
class LineWriter {
public:
    LineWriter(Stream& stream, PrivateRoute route) : stream_(stream), route_(route) {
        printer_.SetOldSyntax(true, true);
        line_.reserve(8192);
    }

    bool put(const std::string& name, const lodax::ExprTree* expr) {
        line_.assign(name);
        line_ += " = ";
        printer_.Print(line_, expr);
        if (route_ == PrivateRoute::kProtect && IsPrivateAttribute(name)) {
            return stream_.put(kSecretMarker) && stream_.put_protected(line_.c_str());
        }
        return stream_.put(line_.c_str(), static_cast<int>(line_.size()) + 1);
    }

private:
    Stream& stream_;
    PrivateRoute route_;
    lodax::LodaxUnParser printer_;
    std::string line_;
};

// The generated server-time line and the two type strings.
int finish_put(Stream& stream, int options) {
    if (g_send_server_time) {
        std::string line = "ServerTime = " + std::to_string(static_cast<long long>(clock_services().now()));
        if (!stream.put(line.c_str(), static_cast<int>(line.size()) + 1)) return 0;
    }
    if (!(options & LODAX_PUT_SKIP_TYPES)) {
        if (!stream.put("") || !stream.put("")) return 0;
    }
    return 1;
}

// The chained parent's attributes first, then the record's own.
std::vector<const lodax::Lodax*> put_order(const lodax::Lodax& record) {
    std::vector<const lodax::Lodax*> order;
    if (record.ChainedParent() && record.ChainedParent() != &record) order.push_back(record.ChainedParent());
    order.push_back(&record);
    return order;
}

int put_all(Stream& stream, const lodax::Lodax& record, int options) {
    const PrivateRoute route = private_route(stream, options);
    auto skipped = [&](const std::string& name) {
        return (route == PrivateRoute::kSkip && IsPrivateAttribute(name)) ||
               ((options & LODAX_PUT_SKIP_TYPES) && is_type_name(name));
    };
    const std::vector<const lodax::Lodax*> order = put_order(record);
    // Each name is judged once: the count goes first, the lines after.
    std::vector<bool> sent;
    int count = 0;
    for (const lodax::Lodax* r : order) {
        for (const auto& attr : *r) {
            const bool send = !skipped(attr.first);
            sent.push_back(send);
            if (send) ++count;
        }
    }
    if (g_send_server_time) ++count;
    stream.encode();
    if (!stream.code(count)) return 0;
    LineWriter writer(stream, route);
    size_t index = 0;
    for (const lodax::Lodax* r : order) {
        for (const auto& attr : *r) {
            if (sent[index++] && !writer.put(attr.first, attr.second)) return 0;
        }
    }
    return finish_put(stream, options);
}

lodax::AttrNameSet widen_whitelist(const lodax::Lodax& record, const lodax::AttrNameSet& whitelist) {
    lodax::AttrNameSet widened;
    for (const std::string& name : whitelist) {
        const lodax::ExprTree* expr = record.Lookup(name);
        if (!expr) continue;
        widened.insert(name);
        if (expr->NodeKind() != lodax::ExprTree::LITERAL_NODE) record.CollectInternalRefs(expr, widened, true);
    }
    return widened;
}

int put_listed(Stream& stream, const lodax::Lodax& record, int options, const lodax::AttrNameSet& whitelist) {
    const PrivateRoute route = private_route(stream, options);
    lodax::AttrNameSet skip;
    for (const std::string& name : whitelist) {
        if (!record.Lookup(name) || (route == PrivateRoute::kSkip && IsPrivateAttribute(name))) skip.insert(name);
    }
    int count = static_cast<int>(whitelist.size() - skip.size());
    if (g_send_server_time) {
        if (whitelist.count("ServerTime") && !skip.count("ServerTime")) {
            skip.insert("ServerTime");
        } else {
            ++count;
        }
    }
    stream.encode();
    if (!stream.code(count)) return 0;
    LineWriter writer(stream, route);
    for (const std::string& name : whitelist) {
        if (skip.count(name)) continue;
        if (!writer.put(name, record.Lookup(name))) return 0;
    }
    return finish_put(stream, options);
}

// The announced count, checked before anything is sized for it.
bool read_count(Stream& stream, int& count) {
    stream.decode();
    if (!stream.code(count)) return false;
    // Read once per configuration, not once per record.
    thread_local ConfigMemo<int> memo;
    const int limit =
        memo.get([] { return param_get_int("RECORD_MAX_INCOMING_ATTRIBUTES", kDefaultMaxAttributes, 0); });
    if (count < 0 || count > limit) {
        dprintf(D_ALWAYS, "getLodax: refusing a record of %d attributes (RECORD_MAX_INCOMING_ATTRIBUTES is %d)\n",
                count, limit);
        return false;
    }
    return true;
}

// Sizes the table for the count once `arrived` lines have come: at the
// start and again at the kFirstPresize'th line.
void presize(lodax::Lodax& record, int count, int arrived, int extra) {
    if (arrived == 0) {
        record.ReserveAttributes(static_cast<size_t>(std::min(count, kFirstPresize) + extra));
    } else if (arrived == kFirstPresize) {
        record.ReserveAttributes(static_cast<size_t>(std::min(count, kMaxPresize) + extra));
    }
}

// The end of a quick literal: the end of the text, a line feed or a
// carriage return.
bool at_value_end(const char* p) { return *p == '\0' || *p == '\n' || *p == '\r'; }

// Past the digits at p.
const char* skip_digits(const char* p) {
    while (ascii_isdigit(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Where a number in the writer's plain form ends, or null for any other
// form (the parser says what those are): an optional '-', 0 or digits not
// starting with 0, and for a real a '.', digits and an optional exponent.
// `real` tells which it was.
const char* plain_number_end(const char* p, bool& real) {
    if (*p == '-') ++p;
    if (*p == '0') {
        ++p;
    } else if (ascii_isdigit(static_cast<unsigned char>(*p))) {
        p = skip_digits(p);
    } else {
        return nullptr;
    }
    real = *p == '.';
    if (!real) return p;
    if (!ascii_isdigit(static_cast<unsigned char>(p[1]))) return nullptr;
    p = skip_digits(p + 1);
    if (*p != 'e' && *p != 'E') return p;
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!ascii_isdigit(static_cast<unsigned char>(*p))) return nullptr;
    return skip_digits(p);
}

// The most digits of an integer read in one pass: any such number fits.
constexpr int kOnePassDigits = 18;

// An integer in the writer's plain form (an optional '-', then 0 or digits
// not starting with 0) of at most kOnePassDigits digits, running to the
// value's end, read in the pass that checks its form: nearly every integer
// a record holds.  False for anything else (plain_number_end and from_chars
// then decide), nothing set.
bool one_pass_integer(const char* p, long long& integer) {
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* const first = p;
    unsigned long long magnitude = 0;
    if (*p == '0') {
        ++p;
    } else {
        for (; ascii_isdigit(static_cast<unsigned char>(*p)) && p - first < kOnePassDigits; ++p) {
            magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
        }
    }
    if (p == first || !at_value_end(p)) return false;
    integer = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// A number in the writer's plain form as the parser would make it, or null
// for any other text; `length` is the value's strlen plus one.
lodax::ExprTree* quick_number(const char* value, size_t length) {
    lodax::Value v;
    long long integer = 0;
    if (one_pass_integer(value, integer)) {
        v.SetInt(integer);
        return lodax::Literal::CreateFromValue(std::move(v), 0);
    }
    const char* end = value + length - 1;
    bool real = false;
    const char* form_end = plain_number_end(value, real);
    if (!form_end || !at_value_end(form_end)) return nullptr;
    if (real) {
        double real = 0;
        auto parsed = std::from_chars(value, end, real, std::chars_format::general);
        if (parsed.ec != std::errc() || !at_value_end(parsed.ptr)) return nullptr;
        v.SetReal(real);
    } else {
        // A number that does not fit 64 bits goes to the parser, which
        // says what it makes of it, instead of wrapping here.
        auto parsed = std::from_chars(value, end, integer, 10);
        if (parsed.ec != std::errc() || !at_value_end(parsed.ptr)) return nullptr;
        v.SetInt(integer);
    }
    return lodax::Literal::CreateFromValue(std::move(v), 0);
}

// A plain literal recognised without the parser, or null; `size` is the
// value's strlen.
lodax::ExprTree* quick_literal(const char* value, size_t size) {
    const size_t length = size + 1;
    // Most values of four or five characters are numbers: the first
    // character settles those without a compare.
    if (length == 5 && (*value | 0x20) == 't' && ascii_stricmp(value, "true") == 0) {
        return lodax::Literal::MakeBool(true);
    }
    if (length == 6 && (*value | 0x20) == 'f' && ascii_stricmp(value, "false") == 0) {
        return lodax::Literal::MakeBool(false);
    }
    lodax::Value v;
    if (length < 30 && (*value == '-' || ascii_isdigit(*value))) return quick_number(value, length);
    if (length < 128 && *value == '"') {
        // The text is plain when its first '"' comes before any backslash.
        const char* const stop = value + size;
        const char* close = static_cast<const char*>(memchr(value + 1, '"', size - 1));
        if (!close || memchr(value + 1, '\\', static_cast<size_t>(close - value - 1))) return nullptr;
        for (const char* p = close + 1; p < stop; ++p) {
            if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return nullptr;
        }
        // Records read one after another repeat most of their texts: a
        // repeated one is shared rather than made again on the heap.
        thread_local lodax::RecentTexts recent;
        recent.Set(std::string_view(value + 1, static_cast<size_t>(close - value - 1)), v);
        return lodax::Literal::CreateFromValue(std::move(v), 0);
    }
    return nullptr;
}

bool insert_line(lodax::Lodax& record, const char* line, int options) {
    std::string name;
    const char* value = nullptr;
    if (!split_attr_line(line, false, name, value)) return false;
    if (options & LODAX_GET_QUICK_LITERALS) {
        if (lodax::ExprTree* literal = quick_literal(value, strlen(value))) {
            if (record.InsertWithoutScope(name, literal)) return true;
            delete literal;
        }
    }
    if (!(options & LODAX_GET_PARSE_ALWAYS) && *value != '[' && *value != '{') {
        return record.InsertExprText(name, value, (options & LODAX_GET_DEFER_PARSE) != 0);
    }
    lodax::LodaxParser parser;
    parser.SetOldSyntax(true);
    lodax::ExprTree* tree = parser.ParseExpressionText(value);
    if (!tree) return false;
    if (record.InsertExpr(name, tree)) return true;
    delete tree;
    return false;
}

// The expression cache's entries of the last few distinct expressions
// this thread read off the wire.  A reader usually frees each record
// before the next arrives, and an entry lives only while some record holds
// it: without these, every record would parse its expressions again and
// make and drop their entries.  Bounded, so what it holds does not grow.
class RecentCacheEntries {
public:
    void keep(const lodax::ExprTree* node) {
        if (!node || node->NodeKind() != lodax::ExprTree::EXPR_ENVELOPE) return;
        const std::shared_ptr<lodax::CacheEntry>& entry = static_cast<const lodax::CachedExprEnvelope*>(node)->Entry();
        if (!entry) return;
        // Only the slots filled so far are searched.
        for (size_t i = 0; i < filled_; ++i) {
            if (entries_[i] == entry) return;
        }
        entries_[next_] = entry;
        next_ = (next_ + 1) % kSlots;
        if (filled_ < kSlots) ++filled_;
    }

private:
    static constexpr size_t kSlots = 64;
    std::shared_ptr<lodax::CacheEntry> entries_[kSlots];
    size_t next_ = 0;
    size_t filled_ = 0;
};

// The trees of the expression and list texts this thread read off the
// wire lately, by their texts.  Records read one after another repeat a few
// of them byte for byte (a pool's requirements and rank, its lists), and a
// replica of a tree (tree_replica.h) costs a fraction of reading its text;
// the same bytes read in the same semantics give the same tree.  A text met once is noted
// without a tree; met again, a copy of the tree read from it is kept, so a
// text no other record repeats costs no copy.  kWays texts share a set
// chosen by the text's hash; a text that finds no free way there replaces
// the one matched least, once that has gone unmatched as often as it was
// matched (up to kMostMatches), so texts met once do not push out those
// that repeat.  The kept trees are made outside node storage, so they pin
// none of the records' blocks.  Bounded: kSets * kWays texts of at most
// kLongestText bytes and their trees.
class RecentTrees {
public:
    RecentTrees() = default;
    RecentTrees(const RecentTrees&) = delete;
    RecentTrees& operator=(const RecentTrees&) = delete;
    ~RecentTrees() { forget(); }

    // A tree of the text for a record to own, made where the thread's
    // nodes are made now; null when the text does not read.
    lodax::ExprTree* tree_of(const std::string& text) {
        if (lodax::OldRecordSemantics() != old_semantics_) {
            forget();
            old_semantics_ = !old_semantics_;
        }
        const size_t hash = std::hash<std::string>{}(text);
        Entry* ways = &entries_[(hash % kSets) * kWays];
        Entry* found = find(ways, hash, text);
        if (found && found->tree) {
            if (found->matches < kMostMatches) ++found->matches;
            return lodax::Replicate(found->tree);
        }
        lodax::ExprTree* tree = nullptr;
        if (!lodax::ParseAttributeText(text, tree)) return nullptr;
        if (found) {
            keep(*found, *tree);
        } else if (text.size() <= kLongestText) {
            note(ways, hash, text);
        }
        return tree;
    }

private:
    struct Entry {
        std::string text;
        size_t hash = 0;
        lodax::ExprTree* tree = nullptr;
        unsigned matches = 0;
        bool read_each_time = false;  // its tree is not one a copy may stand for
    };
    static constexpr size_t kSets = 16;
    static constexpr size_t kWays = 4;
    static constexpr unsigned kMostMatches = 4;
    static constexpr size_t kLongestText = 4096;

    static Entry* find(Entry* ways, size_t hash, const std::string& text) {
        for (size_t way = 0; way < kWays; ++way) {
            if (ways[way].hash == hash && ways[way].text == text && !text.empty()) return &ways[way];
        }
        return nullptr;
    }

    // The text of the entry was met again: a copy of its tree is kept.
    static void keep(Entry& entry, const lodax::ExprTree& tree) {
        if (entry.read_each_time) return;
        if (!lodax::Replicable(&tree)) {
            entry.read_each_time = true;
            return;
        }
        lodax::NodeStoragePause heap;
        entry.tree = lodax::Replicate(&tree);
        entry.matches = 1;
    }

    // A text met for the first time takes a way of its set.
    static void note(Entry* ways, size_t hash, const std::string& text) {
        Entry* victim = lodax::WayForNewText(ways, kWays);
        if (!victim) return;
        delete victim->tree;
        *victim = Entry();
        victim->text = text;
        victim->hash = hash;
    }

    void forget() {
        for (Entry& entry : entries_) {
            delete entry.tree;
            entry = Entry();
        }
    }

    Entry entries_[kSets * kWays];
    bool old_semantics_ = false;
};

RecentTrees& recent_trees() {
    thread_local RecentTrees trees;
    return trees;
}

// Inserts a tree the record is to own; deleted when the record refuses it.
bool insert_own_tree(compat_lodax::Lodax& record, const lodax::NameKey& name, lodax::ExprTree* tree) {
    if (!tree) return false;
    if (record.InsertExpr(name, tree)) return true;
    delete tree;
    return false;
}

// Where the name and the value of a line in the writer's own form lie: a
// plain name (a letter or '_', then letters, digits and '_'), a space, '='
// and the value after any spaces.
struct WrittenLine {
    size_t name_size = 0;
    size_t value_at = 0;
};

// Which bytes a plain name is made of: letters, digits and '_'.
struct PlainNameBytes {
    bool in_name[256] = {};
    constexpr PlainNameBytes() {
        for (int c = 0; c < 256; ++c) {
            in_name[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        }
    }
};
constexpr PlainNameBytes kPlainNameBytes;

bool in_plain_name(char c) { return kPlainNameBytes.in_name[static_cast<unsigned char>(c)]; }

// The line's parts when it has the writer's form, split where
// SplitAttrLine splits it; false for any other line (SplitAttrLine then
// takes it).  The name then needs no search for '=' and no trimming.
bool split_written_line(std::string_view line, WrittenLine& parts) {
    const char* p = line.data();
    const size_t size = line.size();
    if (size == 0 || ascii_isdigit(static_cast<unsigned char>(p[0])) || !in_plain_name(p[0])) return false;
    size_t end = 1;
    while (end < size && in_plain_name(p[end])) ++end;
    if (end + 1 >= size || p[end] != ' ' || p[end + 1] != '=') return false;
    size_t after = end + 2;
    while (after < size && p[after] == ' ') ++after;
    parts.name_size = end;
    parts.value_at = after;
    return true;
}

// The names of the lines of the records this thread read lately, by the
// lines' places, each with its hash.  Records off one stream list the same
// names in the same order, so a line that begins with the name kept for its
// place and then " =" has the writer's form with that name: it is split by
// one compare and its name is not hashed again.  What the compare accepts
// is exactly what split_written_line would, so a stale or foreign entry
// only costs the full split.  Bounded: kPlaces places (later lines share
// the last), each one name of at most kLongestName bytes (a longer one is
// not kept, so a peer's long names leave no room held).
class LineNames {
public:
    // The kept name of line `place` when the line has the writer's form with
    // that name (parts set); null otherwise.
    const lodax::NameKey* match(size_t place, std::string_view line, WrittenLine& parts) const {
        const Kept& kept = kept_[std::min(place, kPlaces)];
        const size_t size = kept.text.size();
        if (size == 0 || line.size() <= size + 1 || line[size] != ' ' || line[size + 1] != '=' ||
            !same_bytes(line.data(), kept.text.data(), size)) {
            return nullptr;
        }
        parts.name_size = size;
        parts.value_at = skip_spaces(line, size + 2);
        return &kept.key;
    }
    static constexpr size_t kLongestName = 255;

    // Keeps the name of a line of the writer's form (parts), of at most
    // kLongestName bytes, for its place.
    const lodax::NameKey& keep(size_t place, std::string_view line, const WrittenLine& parts) {
        Kept& kept = kept_[std::min(place, kPlaces)];
        kept.text.assign(line.data(), parts.name_size);
        kept.key.hash = lodax::AttrNameHash(kept.text, kept.key.length);
        return kept.key;
    }

private:
    struct Kept {
        Kept() : key(text, 0, 0) {}
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;
        std::string text;
        lodax::NameKey key;  // refers to text
    };
    static constexpr size_t kPlaces = 256;

    // Whether a line's first `size` bytes (at least one) are a kept name's,
    // compared a word at a time without a call.  The line holds at least
    // size + 3 bytes (the name, " =" and its NUL) and the name is a
    // std::string's text (at least sixteen bytes of room), so no load runs
    // past either.
    static bool same_bytes(const char* line, const char* name, size_t size) {
        if (size <= 4) return ((load<uint32_t>(line) ^ load<uint32_t>(name)) & low_bytes<uint32_t>(size)) == 0;
        if (size <= 8) return ((load<uint64_t>(line) ^ load<uint64_t>(name)) & low_bytes<uint64_t>(size)) == 0;
        for (size_t i = 0; i + 8 < size; i += 8) {
            if (load<uint64_t>(line + i) != load<uint64_t>(name + i)) return false;
        }
        return load<uint64_t>(line + size - 8) == load<uint64_t>(name + size - 8);
    }
    template <typename Word>
    static Word load(const char* bytes) {
        Word word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
    // The bits of a word's first n bytes in memory order, n from 1 to the
    // word's size.
    template <typename Word>
    static Word low_bytes(size_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return static_cast<Word>(~Word{0} >> (8 * (sizeof(Word) - n)));
#else
        return static_cast<Word>(~Word{0} << (8 * (sizeof(Word) - n)));
#endif
    }

    static size_t skip_spaces(std::string_view line, size_t at) {
        while (at < line.size() && line[at] == ' ') ++at;
        return at;
    }

    Kept kept_[kPlaces + 1];
};

// An expression text goes in through the expression cache, as the
// record's own text insertion puts it.  A hit's envelope belongs to the
// record and is made in its node storage; a new entry and its tree outlive
// the record and are made outside it.  The entry is kept among the
// thread's recent ones.
bool insert_cached_text(compat_lodax::Lodax& record, const lodax::NameKey& name, const std::string& text) {
    lodax::ExprTree* node = lodax::CachedExprEnvelope::CheckCache(name.name, text);
    if (!node) {
        lodax::NodeStoragePause outside;
        lodax::ExprTree* tree = nullptr;
        if (!lodax::ParseAttributeText(text, tree)) return false;
        node = lodax::CachedExprEnvelope::CacheTree(name.name, tree, text);
        if (!node) return false;
    }
    thread_local RecentCacheEntries recent;
    recent.keep(node);
    if (record.InsertExpr(name, node)) return true;
    delete node;
    return false;
}

// A list text goes in as the record's own text insertion would put it: the
// cache's entry when it has one (a lazy insertion may have made it),
// otherwise a tree of the record's own.  A list never goes into the cache
// (each record holds its own tree); a text that only begins with a list is
// an expression like any other.
bool insert_list_text(compat_lodax::Lodax& record, const lodax::NameKey& name, const std::string& text) {
    const bool cached = lodax::Lodax::IsExpressionCachingOn() && name.name[0] != '\'';
    if (cached) {
        if (lodax::ExprTree* envelope = lodax::CachedExprEnvelope::CheckCache(name.name, text)) {
            return insert_own_tree(record, name, envelope);
        }
    }
    lodax::ExprTree* tree = recent_trees().tree_of(text);
    if (cached && tree && tree->NodeKind() != lodax::ExprTree::EXPR_LIST_NODE) {
        delete tree;
        return insert_cached_text(record, name, text);
    }
    return insert_own_tree(record, name, tree);
}

// The most room the thread's buffer of expression texts keeps.
constexpr size_t kKeptTextBytes = 64 * 1024;

// An expression or list text under a name split from its line: `rest` is
// the value, to the line's end.  Called within the record's node storage
// scope, as insert_streamed_line.
bool insert_expression_text(compat_lodax::Lodax& record, const lodax::NameKey& name, std::string_view rest) {
    const char* value = rest.data();
    // The text as the cache and the parser take it, in a buffer the thread
    // reuses (neither keeps it).
    thread_local std::string text;
    if (text.capacity() > kKeptTextBytes) std::string().swap(text);  // a long line's room is not kept
    text.assign(rest);
    // Kept trees, cache entries and their trees outlive the record: they
    // are made outside node storage (see RecentTrees and
    // insert_cached_text); a record's own tree is made in it, with its
    // literals.
    if (name.name.empty()) return record.InsertExprText(name.name, text, false);  // refused, with the library's error
    if (*value == '{') return insert_list_text(record, name, text);
    if (name.name[0] == '\'' || !lodax::Lodax::IsExpressionCachingOn()) {
        return insert_own_tree(record, name, recent_trees().tree_of(text));
    }
    return insert_cached_text(record, name, text);
}

// A plain literal goes in as the value the parser would give it: through
// the expression cache it would make an entry for a value few records share
// and drop it again with the record.  Whether the value is a plain literal;
// `inserted` then says whether the record took it.
bool insert_literal(compat_lodax::Lodax& record, const lodax::NameKey& name, std::string_view rest, bool& inserted) {
    lodax::ExprTree* literal = quick_literal(rest.data(), rest.size());
    if (!literal) return false;
    inserted = record.InsertExpr(name, literal);
    if (!inserted) delete literal;
    return true;
}

// A line not in the writer's form (a quoted name, spaces before the name
// or around '='), split by SplitAttrLine.
bool insert_split_line(compat_lodax::Lodax& record, std::string_view line) {
    std::string name;
    std::string_view rest;
    if (!lodax::SplitAttrLine(line, false, name, rest)) return false;
    const lodax::NameKey key(name);
    bool inserted = false;
    if (!name.empty() && insert_literal(record, key, rest, inserted)) return inserted;
    return insert_expression_text(record, key, rest);
}

// Called within the record's node storage scope (see getLodax): the plain
// literals, and envelopes of cached expressions, are made in it.  `line` is
// the whole line, to its NUL, and `place` its place in the record.  A line
// in the writer's form is split without a search for '=', and its name,
// kept with its hash for the line's place, goes into the table without a
// string made for it.
bool insert_streamed_line(compat_lodax::Lodax& record, std::string_view line, size_t place) {
    thread_local LineNames names;
    WrittenLine parts;
    const lodax::NameKey* key = names.match(place, line, parts);
    if (!key) {
        if (!split_written_line(line, parts)) return insert_split_line(record, line);
        if (parts.name_size > LineNames::kLongestName) return insert_split_line(record, line);
        key = &names.keep(place, line, parts);
    }
    const std::string_view rest = line.substr(parts.value_at);
    bool inserted = false;
    if (insert_literal(record, *key, rest, inserted)) return inserted;
    return insert_expression_text(record, *key, rest);
}

// Reads the two type strings and drops them; a failure logs its text.
bool skip_type_strings(Stream& stream, const char* first_failure, const char* second_failure) {
    const char* type = nullptr;
    for (const char* failure : {first_failure, second_failure}) {
        if (!stream.read_text_in_place(type)) {
            dprintf(D_FULLDEBUG, "%s", failure);
            return false;
        }
    }
    return true;
}

// Sets the TCP stream's non-blocking flag for one scope and puts it back,
// also when the scope is left by an exception.
class NonBlockingPut {
public:
    explicit NonBlockingPut(Stream* stream) : sock_(dynamic_cast<ReliSock*>(stream)) {
        if (!sock_) return;
        saved_ = sock_->is_non_blocking();
        sock_->set_non_blocking(true);
    }
    ~NonBlockingPut() {
        if (sock_) sock_->set_non_blocking(saved_);
    }
    NonBlockingPut(const NonBlockingPut&) = delete;
    NonBlockingPut& operator=(const NonBlockingPut&) = delete;
    ReliSock* sock() const { return sock_; }

private:
    ReliSock* sock_;
    bool saved_ = false;
};

}  // namespace

void setSendServerTime(bool send) { g_send_server_time = send; }

int putLodax(Stream* stream, const lodax::Lodax& record) { return putLodax(stream, record, 0, nullptr); }

int putLodax(Stream* stream, const lodax::Lodax& record, int options, const lodax::AttrNameSet* whitelist) {
    if (!stream) return 0;
    auto put = [&]() {
        if (!whitelist) return put_all(*stream, record, options);
        if (options & LODAX_PUT_WHITELIST_AS_IS) return put_listed(*stream, record, options, *whitelist);
        return put_listed(*stream, record, options, widen_whitelist(record, *whitelist));
    };
    if (!(options & LODAX_PUT_NONBLOCKING)) return put();
    NonBlockingPut scope(stream);
    int result = put();
    bool backlog = scope.sock() && scope.sock()->clear_backlog_flag();
    return result == 1 && backlog ? 2 : result;
}

namespace {

// What each form of the record reader says when a line fails.  The two
// forms read the same lines with the same code; only their log lines and
// how they size the table differ.
struct RecordLinesForm {
    int presize_extra;             // < 0: the table is left as it is
    const char* secret_failure;    // D_FULLDEBUG
    const char* secret_length;     // D_FULLDEBUG, null: not checked
    int insert_failure_level;      // the level of insert_failure
    const char* insert_failure;    // two "%s": the note, then the line or hidden_line
    const char* notes[2];          // the note for a plain line and for a protected one
    const char* hidden_line;       // shown in place of a protected line
    const char* type_failures[2];  // D_FULLDEBUG
};

constexpr RecordLinesForm kPlainForm = {5,
                                        "Failed to read encrypted Lodax expression.\n",
                                        nullptr,
                                        D_FULLDEBUG,
                                        "FAILED to insert%s%s\n",
                                        {" ", " "},
                                        "(a protected line)",
                                        {"FAILED to get(inputLine)\n", "FAILED to get(inputLine) 2\n"}};
constexpr RecordLinesForm kOptionsForm = {9,
                                          "getLodax Failed to read encrypted Lodax expression.\n",
                                          "getLodax get_secret returned %d for string with 0 at %d\n",
                                          D_ALWAYS,
                                          "getLodax FAILED to insert%s %s\n",
                                          {"", " secret"},
                                          "(not shown)",
                                          {"getLodax FAILED to get MyType\n", "getLodax FAILED to get TargetType\n"}};

// Reads the protected line that follows a secret marker, in place.
bool read_secret_line(Stream& stream, const RecordLinesForm& form, const char*& line, size_t& size) {
    int length = 0;
    if (!stream.get_secret(line, length) || !line) {
        dprintf(D_FULLDEBUG, "%s", form.secret_failure);
        return false;
    }
    size = strlen(line);
    if (form.secret_length && length != static_cast<int>(size) + 1) {
        dprintf(D_FULLDEBUG, form.secret_length, length, static_cast<int>(size));
    }
    return true;
}

// The one reader of a record's lines: `count` lines, each inserted by
// `insert(line, size, place)`, place counting from 0.  A protected line is a credential: its text stays
// out of the log.
template <typename Insert>
bool read_record_lines(Stream& stream, compat_lodax::Lodax& record, int count, const RecordLinesForm& form,
                       Insert insert) {
    ReliSock* const sock = dynamic_cast<ReliSock*>(&stream);
    for (int i = 0; i < count; ++i) {
        if (form.presize_extra >= 0) presize(record, count, i, form.presize_extra);
        const char* line = nullptr;
        int through_nul = sock ? sock->take_plain_text(line) : 0;
        if (through_nul == 0 && (!stream.read_text_in_place(line, through_nul) || !line)) return false;
        // A plain stream's text ends at its first NUL; an enciphered one's
        // may hold an earlier one.
        size_t size = stream.crypto_on() ? strlen(line) : static_cast<size_t>(through_nul - 1);
        const bool secret = is_secret_marker(line);
        if (secret && !read_secret_line(stream, form, line, size)) return false;
        if (!insert(line, size, static_cast<size_t>(i))) {
            dprintf(form.insert_failure_level, form.insert_failure, form.notes[secret],
                    secret ? form.hidden_line : line);
            return false;
        }
    }
    return true;
}

bool read_type_strings(Stream& stream, const RecordLinesForm& form) {
    return skip_type_strings(stream, form.type_failures[0], form.type_failures[1]);
}

}  // namespace

bool getLodax(Stream* stream, compat_lodax::Lodax& record) {
    if (!stream) return false;
    record.Clear();
    int count = 0;
    if (!read_count(*stream, count)) return false;
    {
        // The literals' nodes and the table's arrays go to node storage.
        lodax::NodeStorageScope storage;
        auto insert = [&record](const char* line, size_t size, size_t place) {
            return insert_streamed_line(record, std::string_view(line, size), place);
        };
        if (!read_record_lines(*stream, record, count, kPlainForm, insert)) return false;
    }
    return read_type_strings(*stream, kPlainForm);
}

bool getLodax(Stream* stream, compat_lodax::Lodax& record, int options) {
    if (!stream) return false;
    const bool keep = (options & LODAX_GET_KEEP_EXISTING) != 0;
    if (!keep) record.Clear();
    int count = 0;
    if (!read_count(*stream, count)) return false;
    RecordLinesForm form = kOptionsForm;
    if (keep) form.presize_extra = -1;
    auto insert = [&record, options](const char* line, size_t, size_t) { return insert_line(record, line, options); };
    if (!read_record_lines(*stream, record, count, form, insert)) return false;
    return (options & LODAX_GET_SKIP_TYPE_STRINGS) || read_type_strings(*stream, form);
}

int getLodaxNonBlocking(Stream* stream, compat_lodax::Lodax& record) {
    NonBlockingPut scope(stream);
    bool ok = getLodax(stream, record);
    bool would_block = scope.sock() && scope.sock()->clear_read_block_flag();
    if (!ok) return 0;
    return would_block ? 2 : 1;
}

compat_lodax::Lodax* getLodaxNew(Stream* stream) {
    auto record = std::make_unique<compat_lodax::Lodax>();
    if (!getLodax(stream, *record)) return nullptr;
    return record.release();
}

bool getLodaxJoined(Stream* stream, compat_lodax::Lodax& record) {
    if (!stream) return false;
    record.Clear();
    int count = 0;
    if (!read_count(*stream, count)) return false;
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        MyString line;
        if (!stream->get(line)) return false;
        std::string item = line.c_str() ? line.c_str() : "";
        if (item == kSecretMarker) {
            char* secret = nullptr;
            if (!stream->get_secret(secret) || !secret) {
                free(secret);
                dprintf(D_FULLDEBUG, "Failed to read encrypted Lodax expression.\n");
                return false;
            }
            item = secret;
            free(secret);
        }
        static const char kLimitPrefix[] = "ConcurrencyLimit.";
        if (item.compare(0, sizeof kLimitPrefix - 1, kLimitPrefix) == 0) item[sizeof kLimitPrefix - 2] = '_';
        text += item;
        text += ';';
    }
    text += ']';
    lodax::LodaxParser parser;
    parser.SetOldSyntax(true);
    std::unique_ptr<lodax::Lodax> parsed(parser.ParseRecordText(text, false));
    if (!parsed) return false;
    record.AbsorbRecord(*parsed);
    return true;
}

int addStringListToNameSet(StringList& list, lodax::AttrNameSet& names) {
    list.insertIntoNameSet(names);
    return static_cast<int>(names.size());
}

int mergeNamesFromAttr(const lodax::Lodax& record, const char* name, lodax::AttrNameSet& names, bool allow_list) {
    if (!name || !record.Lookup(name)) return 0;
    lodax::Value value;
    if (!record.EvalAttribute(name, value)) return -1;
    lodax::ExprList* list = nullptr;
    std::shared_ptr<lodax::ExprList> shared;
    if (allow_list && (value.IsListValue(list) || value.IsSharedListValue(shared))) {
        if (!list) list = shared.get();
        std::vector<lodax::ExprTree*> elements;
        list->Elements(elements);
        for (const lodax::ExprTree* element : elements) {
            lodax::Value item;
            std::string text;
            if (!record.EvalExpression(element, item) || !item.IsStringValue(text)) return -2;
            names.insert(text);
        }
        return names.empty() ? 0 : 1;
    }
    const char* text = nullptr;
    if (value.IsStringValue(text)) {
        TokenIterator tokens(text, ", \t\r\n");
        while (const std::string* token = tokens.nextToken()) names.insert(*token);
        return names.empty() ? 0 : 1;
    }
    return -2;
}
