// MapFile's reader and matcher; see map_file.h.
#include "varkel_utils/lodax_ext/map_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/regex.h"

struct MapFile::Rule {
    std::string method;
    std::string principal;
    std::string canonical;
    std::unique_ptr<Regex> pattern;  // null for a literal principal
};

MapFile::MapFile() = default;
MapFile::~MapFile() = default;

namespace {

// Reads the next field from pos; false at the end of the line or on an
// unterminated quote (bad set).
bool next_field(const std::string& line, size_t& pos, std::string& field, bool& bad) {
    while (pos < line.size() && ascii_isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos >= line.size()) return false;
    field.clear();
    if (line[pos] == '"') {
        ++pos;
        while (pos < line.size() && line[pos] != '"') {
            if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
            field += line[pos++];
        }
        if (pos >= line.size()) {
            bad = true;
            return false;
        }
        ++pos;
        return true;
    }
    while (pos < line.size() && !ascii_isspace(static_cast<unsigned char>(line[pos]))) field += line[pos++];
    return true;
}

}  // namespace

int MapFile::parseLine(const std::string& line, bool allow_regex) {
    size_t pos = 0;
    bool bad = false;
    auto rule = std::make_unique<Rule>();
    if (!next_field(line, pos, rule->method, bad)) return bad ? -1 : 0;
    if (rule->method[0] == '#') return 0;
    std::string extra;
    if (!next_field(line, pos, rule->principal, bad) || !next_field(line, pos, rule->canonical, bad) ||
        next_field(line, pos, extra, bad) || bad) {
        return -1;
    }
    const std::string& p = rule->principal;
    if (allow_regex && p.size() >= 2 && p[0] == '/') {
        const size_t close = p.rfind('/');
        const std::string flags = p.substr(close + 1);
        if (close == 0 || (!flags.empty() && flags != "i")) return -1;
        rule->pattern = std::make_unique<Regex>();
        const char* error = nullptr;
        int offset = 0;
        if (!rule->pattern->compilePattern(MyString(p.substr(1, close - 1).c_str()), &error, &offset,
                                           flags.empty() ? 0 : Regex::caseless)) {
            return -1;
        }
    }
    rules_.push_back(std::move(rule));
    return 0;
}

int MapFile::loadText(const char*, const char* text, bool allow_regex) {
    const std::string all = text ? text : "";
    size_t start = 0;
    int line_number = 0;
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        ++line_number;
        if (parseLine(all.substr(start, end - start), allow_regex) < 0) return -line_number;
        start = end + 1;
    }
    return 0;
}

int MapFile::loadFile(const char* path, bool allow_regex) {
    FILE* file = std::fopen(path, "r");
    if (!file) {
        dprintf(D_ALWAYS, "ERROR: Could not open canonicalization file '%s' (%s)\n", path, std::strerror(errno));
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return loadText(path, text.c_str(), allow_regex);
}

int MapFile::mapPrincipal(const char* method, const char* input, std::string& output) const {
    for (const auto& rule : rules_) {
        if (ascii_stricmp(rule->method.c_str(), method) != 0) continue;
        if (!rule->pattern) {
            if (rule->principal != input) continue;
            output = rule->canonical;
            return 0;
        }
        ExtArray<MyString> groups(10);
        if (!rule->pattern->matchCapture(MyString(input), &groups)) continue;
        output.clear();
        const std::string& c = rule->canonical;
        for (size_t i = 0; i < c.size(); ++i) {
            if (c[i] == '\\' && i + 1 < c.size() && ascii_isdigit(static_cast<unsigned char>(c[i + 1]))) {
                const int group = c[++i] - '0';
                if (group <= groups.lastIndex()) output += groups[group].c_str();
            } else {
                output += c[i];
            }
        }
        return 0;
    }
    return -1;
}
