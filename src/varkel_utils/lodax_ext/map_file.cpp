// MapFile's line reader, tables and matcher; see map_file.h.
//
// A regular expression is searched for anywhere in the input with room for
// 12 groups (the whole match and 11 subexpressions); a match that sets a
// higher group does not fit and counts as no match.  Groups that exist but
// took no part give empty texts.
#include "varkel_utils/lodax_ext/map_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/regex_engine.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/strings/hash_functions.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/mystring_source.h"

namespace {

const int kGroupRoom = 12;
const int kFirstGroupSlots = 64;
// An input from a peer meets an administrator's pattern here: bound the
// work and memory of one match well below the engine's defaults, which
// allow seconds and gigabytes.
const platform::RegexLimits kMatchLimits{1000000, 10000};

struct TextHash {
    size_t operator()(const char* text) const { return static_cast<size_t>(hash_string(text)); }
};
struct TextEqual {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
// Principal to canonical text, both in the pool.
using LiteralTable = std::unordered_map<const char*, const char*, TextHash, TextEqual>;
const size_t kLiteralBuckets = 8;

// A regular-expression entry (regex set) or a literal-key entry (literals
// set).
struct Entry {
    std::unique_ptr<platform::RegexEngine> regex;
    const char* pattern = nullptr;
    const char* canonical = nullptr;
    std::unique_ptr<LiteralTable> literals;
};
using EntryList = std::vector<Entry>;

// Methods ignoring case, the absent method (the user-map table) first.
struct MethodLess {
    bool operator()(const char* a, const char* b) const {
        if (!a || !b) return !a && b;
        return ascii_stricmp(a, b) < 0;
    }
};

// One field of a line; a pattern field also has its compile options.
struct Field {
    std::string text;
    bool is_regex = false;
    bool slashed = false;  // written /pattern/
    uint32_t options = 0;
};

bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

void skip_space(const std::string& line, size_t& pos) {
    while (pos < line.size() && is_field_space(line[pos])) ++pos;
}

// The next field from pos, plain or in double quotes; "" at the end of the
// line.  An unclosed quote runs to the end of the line.
std::string next_field(const std::string& line, size_t& pos) {
    skip_space(line, pos);
    std::string field;
    if (pos < line.size() && line[pos] == '"') {
        ++pos;
        while (pos < line.size() && line[pos] != '"') {
            // A backslash as the last character is kept alone.
            if (line[pos] == '\\' && pos + 1 < line.size()) {
                if (line[pos + 1] != '"') field += '\\';
                field += line[pos + 1];
                pos += 2;
                continue;
            }
            field += line[pos++];
        }
        if (pos < line.size()) ++pos;
        return field;
    }
    while (pos < line.size() && !is_field_space(line[pos])) field += line[pos++];
    return field;
}

// A field written /pattern/ with optional i and U after it, ending at white
// space or the end of the line.  A backslash keeps the character after it
// in the pattern, so \/ does not close it.  False (pos unchanged) for any
// other field, which is then a literal: an X.509 name such as /O=Lab/CN=u1
// starts with a slash too.
bool slash_field(const std::string& line, size_t& pos, Field& field) {
    size_t at = pos;
    skip_space(line, at);
    if (at >= line.size() || line[at] != '/') return false;
    std::string pattern;
    ++at;
    while (at < line.size() && line[at] != '/' && !is_field_space(line[at])) {
        if (line[at] == '\\' && at + 1 < line.size()) pattern += line[at++];
        pattern += line[at++];
    }
    if (at >= line.size() || line[at] != '/') return false;
    ++at;
    uint32_t options = 0;
    for (; at < line.size() && (line[at] == 'i' || line[at] == 'U'); ++at) {
        options |= line[at] == 'i' ? platform::kRegexCaseless : platform::kRegexUngreedy;
    }
    if (at < line.size() && !is_field_space(line[at])) return false;
    pos = at;
    field.text = std::move(pattern);
    field.is_regex = true;
    field.slashed = true;
    field.options = options;
    return true;
}

// The key column: always a pattern without hash-key mode; with it, a
// pattern only when written in slashes.
Field key_field(const std::string& line, size_t& pos, bool assume_hash) {
    Field field;
    if (assume_hash && slash_field(line, pos, field)) return field;
    field.text = next_field(line, pos);
    field.is_regex = !assume_hash;
    return field;
}

// The line without its line end (LF or CRLF).
std::string line_text(const MyString& line) {
    std::string text(line.c_str(), static_cast<size_t>(line.length()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// Calls each(line number, text) for every line that is not empty, counting
// from 1, until a call answers non-zero; that answer, or 0 at the end.
template <typename Each>
int for_each_line(MyStringSource& source, Each each) {
    MyString line;
    int line_number = 0;
    while (source.readLine(line)) {
        ++line_number;
        const std::string text = line_text(line);
        if (text.empty()) continue;
        if (const int answer = each(line_number, text)) return answer;
    }
    return 0;
}

// Appends canonical to result with \d replaced by group d where d is not
// above the highest group; every other backslash pair is copied as written.
void substitute(const char* canonical, ExtArray<std::string>& groups, int last_group, std::string& result) {
    for (const char* p = canonical; *p; ++p) {
        if (*p != '\\') {
            result += *p;
            continue;
        }
        const char next = p[1];
        if (next == '\0') {
            result += '\\';
            break;
        }
        ++p;
        if (ascii_isdigit(static_cast<unsigned char>(next)) && next - '0' <= last_group) {
            result += groups[next - '0'];
        } else {
            result += '\\';
            result += next;
        }
    }
}

FILE* open_map_file(const char* filename, const char* kind) {
    FILE* file = filename ? safe_fopen_file(filename, "r", 0644) : nullptr;
    if (!file) {
        const int error = filename ? errno : EINVAL;
        dprintf(D_ALWAYS, "ERROR: Could not open %s file '%s' (%s)\n", kind, filename ? filename : "",
                std::strerror(error));
    }
    return file;
}

}  // namespace

struct MapFile::Tables {
    StringPool pool;
    std::map<const char*, EntryList, MethodLess> methods;

    const char* keep(const std::string& text) { return pool.insert(text.c_str()); }

    EntryList& listFor(const char* method) {
        auto found = methods.find(method);
        if (found != methods.end()) return found->second;
        return methods[method ? keep(method) : nullptr];
    }

    void add(EntryList& list, const Field& key, const std::string& canonical) {
        const char* kept_canonical = keep(canonical);
        if (key.is_regex) {
            auto regex = std::make_unique<platform::RegexEngine>();
            std::string error;
            if (!regex->compile(key.text.data(), key.text.size(), key.options, &error)) {
                dprintf(D_ALWAYS, "ERROR: Error compiling expression '%s' -- %s.  this entry will be ignored.\n",
                        key.text.c_str(), error.c_str());
                return;
            }
            Entry entry;
            entry.regex = std::move(regex);
            entry.pattern = keep(key.text);
            entry.canonical = kept_canonical;
            list.push_back(std::move(entry));
            return;
        }
        if (list.empty() || !list.back().literals) {
            Entry entry;
            entry.literals = std::make_unique<LiteralTable>(kLiteralBuckets);
            list.push_back(std::move(entry));
        }
        LiteralTable& table = *list.back().literals;
        if (table.find(key.text.c_str()) == table.end()) table.emplace(keep(key.text), kept_canonical);
    }

    int map(const char* method, const char* input, std::string& result) const {
        auto found = methods.find(method);
        if (found == methods.end() || !input) return -1;
        const size_t length = std::strlen(input);
        ExtArray<std::string> groups(kFirstGroupSlots);
        platform::RegexMatchData data;
        for (const Entry& entry : found->second) {
            if (entry.literals) {
                auto hit = entry.literals->find(input);
                if (hit == entry.literals->end()) continue;
                groups[0] = hit->first;
                substitute(hit->second, groups, 0, result);
                return 0;
            }
            const auto outcome = entry.regex->match(input, length, 0, data, kMatchLimits);
            if (outcome != platform::RegexEngine::kMatched) {
                if (outcome != platform::RegexEngine::kNoMatch) {
                    dprintf(D_ALWAYS, "MapFile: expression '%s' gave up on '%s' (match limits); no match\n",
                            entry.pattern, input);
                }
                continue;
            }
            if (data.groups() > kGroupRoom) continue;
            for (int i = 0; i < data.groups(); ++i) {
                size_t start = 0, end = 0;
                groups[i] = data.group(i, &start, &end) ? std::string(input + start, end - start) : std::string();
            }
            substitute(entry.canonical, groups, data.groups() - 1, result);
            return 0;
        }
        return -1;
    }
};

MapFile::MapFile() : tables_(std::make_unique<Tables>()) {}

MapFile::~MapFile() { clear(); }

void MapFile::clear() {
    // The entries point into the pool: they go first.
    tables_->methods.clear();
    tables_->pool.clear();
}

int MapFile::parseCanonicalizationFile(const char* filename, bool assume_hash) {
    FILE* file = open_map_file(filename, "canonicalization");
    if (!file) return -1;
    MyStringFpSource source(file, true);
    return parseCanonicalization(source, filename, assume_hash);
}

int MapFile::parseCanonicalization(MyStringSource& source, const char* name, bool assume_hash) {
    return for_each_line(source, [&](int line_number, const std::string& text) {
        size_t pos = 0;
        const std::string method = next_field(text, pos);
        if (method.empty() || method[0] == '#') return 0;
        const Field principal = key_field(text, pos, assume_hash);
        const std::string canonical = next_field(text, pos);
        if (principal.text.empty() || canonical.empty()) {
            dprintf(D_ALWAYS,
                    "ERROR: Error parsing line %d of %s.  (Method=%s) (Principal=%s) (Canon=%s) Skipping to next "
                    "line.\n",
                    line_number, name ? name : "", method.c_str(), principal.text.c_str(), canonical.c_str());
            return 0;
        }
        dprintf(D_FULLDEBUG, "MapFile: Canonicalization File: method='%s' principal='%s' canonicalization='%s'\n",
                method.c_str(), principal.text.c_str(), canonical.c_str());
        tables_->add(tables_->listFor(method.c_str()), principal, canonical);
        return 0;
    });
}

int MapFile::parseUsermapFile(const char* filename, bool assume_hash) {
    FILE* file = open_map_file(filename, "usermap");
    if (!file) return -1;
    MyStringFpSource source(file, true);
    return parseUsermap(source, filename, assume_hash);
}

int MapFile::parseUsermap(MyStringSource& source, const char* name, bool assume_hash) {
    return for_each_line(source, [&](int line_number, const std::string& text) {
        size_t pos = 0;
        const Field canonical = key_field(text, pos, assume_hash);
        if (canonical.text.empty() || (!canonical.slashed && canonical.text[0] == '#')) return 0;
        const std::string user = next_field(text, pos);
        dprintf(D_FULLDEBUG, "MapFile: Usermap File: canonicalization='%s' user='%s'\n", canonical.text.c_str(),
                user.c_str());
        if (user.empty()) {
            dprintf(D_ALWAYS, "ERROR: Error parsing line %d of %s.\n", line_number, name ? name : "");
            return line_number;
        }
        tables_->add(tables_->listFor(nullptr), canonical, user);
        return 0;
    });
}

int MapFile::canonicalize(const char* method, const char* principal, std::string& result) const {
    if (!method) return -1;
    return tables_->map(method, principal, result);
}

int MapFile::mapToUser(const char* canonical, std::string& result) const {
    return tables_->map(nullptr, canonical, result);
}

int MapFile::loadText(const char* name, const char* text, bool assume_hash) {
    MyStringCharSource source(const_cast<char*>(text ? text : ""), false);
    return parseCanonicalization(source, name, assume_hash);
}

int MapFile::mapPrincipal(const char* method, const char* input, std::string& output) const {
    std::string mapped;
    if (canonicalize(method, input, mapped) != 0) return -1;
    output = std::move(mapped);
    return 0;
}

bool MapFile::empty() const {
    for (const auto& method : tables_->methods) {
        if (!method.second.empty()) return false;
    }
    return true;
}
