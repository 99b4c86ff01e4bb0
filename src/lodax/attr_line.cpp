// See attr_line.h.
#include "lodax/attr_line.h"

#include "platform/ascii_text.h"

namespace lodax {

namespace {

// Narrower than IsLeadingSpace: a line holding only a form feed is classed as an attribute, and
// SplitAttrLine then refuses it.
bool IsLineBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

AttrLineKind ClassifyAttrLine(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && IsLineBlank(line[i])) ++i;
    // The length test comes first because an empty or all-blank line has no character at i.
    if (i == line.size() || line[i] == '\n' || line[i] == '\r') return AttrLineKind::kBlank;
    return line[i] == '#' ? AttrLineKind::kComment : AttrLineKind::kAttribute;
}

bool StartsAttrName(unsigned char c) { return ascii_isalpha(c) || c == '_' || c == '\''; }

bool SplitAttrLine(std::string_view line, bool trim_tabs, std::string& name, std::string_view& value) {
    auto trimmed = [trim_tabs](char c) { return c == ' ' || (trim_tabs && c == '\t'); };
    size_t start = 0;
    while (start < line.size() && IsLeadingSpace(line[start])) ++start;
    // Only the first '=' splits, so "A = b == c" gives "A" and "b == c".
    const size_t equals = line.find('=', start);
    if (equals == std::string_view::npos) return false;
    size_t end = equals;
    while (end > start && trimmed(line[end - 1])) --end;
    // Refuses "= 5" before either output is written.
    if (end == start) return false;
    size_t after = equals + 1;
    while (after < line.size() && trimmed(line[after])) ++after;
    name.assign(line.substr(start, end - start));
    // A view into the caller's line, valid only while that text lives; "A =" gives an empty value
    // and still succeeds.
    value = line.substr(after);
    return true;
}

}  // namespace lodax
