// See remap_file_name.h.
#include "varkel_utils/files/remap_file_name.h"

#include <algorithm>
#include <string>
#include <vector>

#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Parses a rules text into source and target pairs once per call, then applies them recursively to
// a name. A name equal to a source is replaced and its target is tried again; otherwise the part
// before the last backslash is tried and the tail put back. Each step goes one level deeper, so
// the level check turns a cycle of rules into an error, which the callers wrap on the way back up.
const int kHardRecursionLimit = 1024;

struct Rule {
    std::string source;
    std::string target;
};

// Reads one field up to the unescaped delimiter; false when the text ends
// before it (the field is still returned).
bool read_field(const std::string& text, size_t* pos, char delimiter, std::string* field) {
    size_t p = *pos;
    while (p < text.size() && ascii_isspace(static_cast<unsigned char>(text[p]))) ++p;
    std::string out;
    bool found = false;
    while (p < text.size()) {
        char c = text[p];
        // Only the delimiter of the current field can be escaped: in a source, "a\=b" reads as
        // "a=b", while "a\;b" keeps its backslash.
        if (c == '\\' && p + 1 < text.size() && text[p + 1] == delimiter) {
            out += delimiter;
            p += 2;
            continue;
        }
        if (c == delimiter) {
            found = true;
            ++p;
            break;
        }
        out += c;
        ++p;
    }
    while (!out.empty() && ascii_isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    *field = out;
    *pos = p;
    return found;
}

std::vector<Rule> parse_rules(const char* rules) {
    std::string text;
    for (const char* p = rules; *p; ++p) {
        if (*p != '\t' && *p != '\n') text += *p;
    }
    std::vector<Rule> out;
    size_t pos = 0;
    while (pos < text.size()) {
        Rule rule;
        // A source without "=" ends the parsing and is dropped, so "a=b;c" yields the single rule
        // a to b.
        if (!read_field(text, &pos, '=', &rule.source)) break;
        // The answer is ignored because the last target may end with the text instead of ";".
        read_field(text, &pos, ';', &rule.target);
        out.push_back(rule);
    }
    return out;
}

// MAX_REMAP_RECURSIONS, never above the hard limit; read again only after
// a configuration change, since a download remaps every name it receives.
int recursion_limit() {
    thread_local ConfigMemo<int> memo;
    return memo.get([] { return std::min(param_get_int("MAX_REMAP_RECURSIONS", 128), kHardRecursionLimit); });
}

// One remapping: the rules parsed and the recursion limit read once, for
// every level of it.
struct Remapping {
    std::vector<Rule> rules;
    int limit;
};

int remap_at(const Remapping& remapping, const char* name, MyString& out, int level) {
    dprintf(D_FULLDEBUG, "REMAP: %i: %s\n", level, name);
    // With the limit at 128, levels 0 to 128 are processed and level 129 aborts.
    if (level > remapping.limit) {
        dprintf(D_FULLDEBUG, "REMAP: aborting after %i iterations\n", level);
        out = "<abort>";
        return -1;
    }

    // The first matching rule wins, and the comparison is case-sensitive.
    for (const Rule& rule : remapping.rules) {
        if (rule.source != name) continue;
        out = rule.target;
        MyString inner;
        int result = remap_at(remapping, rule.target.c_str(), inner, level + 1);
        if (result == -1) {
            out.format("<%i: %s>%s", level, name, inner.c_str());
            return -1;
        }
        // On 0 the target itself is final, and out already holds it.
        if (result == 1) out = inner;
        return 1;
    }

    std::string path = name;
    size_t sep = path.rfind('\\');
    if (sep == std::string::npos) return 0;
    MyString directory;
    // With the rule "a=b", the name "a\c\d" tries "a\c", then "a"; that becomes "b", and the tails
    // return as "b\c" and "b\c\d". The rejoined name is not matched against the rules again.
    int result = remap_at(remapping, path.substr(0, sep).c_str(), directory, level + 1);
    if (result == -1) {
        out.format("<%i: %s>%s", level, name, directory.c_str());
        return -1;
    }
    if (result == 1) {
        out.format("%s%c%s", directory.c_str(), '\\', path.c_str() + sep + 1);
        return 1;
    }
    return 0;
}

}  // namespace

int remap_file_name(const char* rules, const char* name, MyString& out, int level) {
    if (!rules || !name) return 0;
    if (level == 0) dprintf(D_FULLDEBUG, "REMAP: begin with rules: %s\n", rules);
    return remap_at(Remapping{parse_rules(rules), recursion_limit()}, name, out, level);
}
