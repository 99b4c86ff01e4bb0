// The line readers with which event bodies read their lines.
//
// Invariants: every reader stops at the closing "..." line and reports it
// through gotEndLine, so a body reader never reads into the next event;
// lines are read by count, so a NUL byte in a line cannot make two lines
// of one; a line longer than a caller's buffer is refused, never cut and
// taken.
#include <cstdlib>
#include <cstring>

#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/strings/c_string_utils.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

void chomp_line(std::string_view& line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
}

// A malloc'd C text of the line, up to its first NUL byte as strdup of
// its c_str() gives; null when memory is short.
char* copy_line(std::string_view line) { return strndup(line.data(), line.size()); }

}  // namespace

namespace eventlog_detail {

__thread bool header_line_rest = false;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional minus sign; the position after them, or npos.
size_t skip_number(std::string_view text, size_t at) {
    if (at < text.size() && text[at] == '-') ++at;
    const size_t digits = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at > digits ? at : std::string_view::npos;
}

// The characters of a pattern: 9 a digit, any other itself.
bool matches_pattern(std::string_view text, size_t at, std::string_view pattern) {
    if (text.size() - at < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char want = pattern[i];
        if (want == '9' ? !is_digit(text[at + i]) : text[at + i] != want) return false;
    }
    return true;
}

// "(c.p.s) " with three numbers; the position after it, or npos.
size_t skip_job_id(std::string_view text, size_t at) {
    if (at >= text.size() || text[at] != '(') return std::string_view::npos;
    at = skip_number(text, at + 1);
    for (char separator : {'.', '.', ')'}) {
        if (at == std::string_view::npos || at >= text.size() || text[at] != separator) return std::string_view::npos;
        at = separator == ')' ? at + 1 : skip_number(text, at + 1);
    }
    return at < text.size() && text[at] == ' ' ? at + 1 : std::string_view::npos;
}

// "MM/DD HH:MM:SS" or "YYYY-MM-DD HH:MM:SS" (or with a T between).
bool is_event_time(std::string_view text, size_t at) {
    if (matches_pattern(text, at, "99/99 99:99:99")) return true;
    return matches_pattern(text, at, "9999-99-99") && text.size() > at + 10 &&
           (text[at + 10] == ' ' || text[at + 10] == 'T') && matches_pattern(text, at + 11, "99:99:99");
}

}  // namespace

size_t header_start(std::string_view line) {
    size_t at = 0;
    while (at < line.size() && line[at] == '\0') ++at;
    return at;
}

bool is_event_header_line(std::string_view line) {
    size_t at = skip_number(line, header_start(line));
    if (at == std::string_view::npos || at >= line.size() || line[at] != ' ') return false;
    while (at < line.size() && line[at] == ' ') ++at;
    at = skip_job_id(line, at);
    return at != std::string_view::npos && is_event_time(line, at);
}

namespace {

bool is_damage_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7f;
}

bool starts_number(std::string_view line, size_t at) {
    const bool starts = is_digit(line[at]) || line[at] == '-';
    return starts && !is_digit(line[at - 1]) && line[at - 1] != '-';
}

// Where an event starts after damage in the line, or npos.  The job id of
// such an event opens with a "(" after the damage: a line without one
// costs one look for that byte, and in one with it only the bytes before
// its last "(" are looked at for damage.
size_t start_after_damage(std::string_view line) {
    if (memchr(line.data(), '(', line.size()) == nullptr) return std::string_view::npos;
    const void* paren = memrchr(line.data(), '(', line.size());
    const size_t last_paren = static_cast<size_t>(static_cast<const char*>(paren) - line.data());
    size_t at = 0;
    while (at < last_paren && !is_damage_byte(line[at])) ++at;
    if (at == last_paren) return std::string_view::npos;
    for (++at; at < line.size(); ++at) {
        if (starts_number(line, at) && is_event_header_line(line.substr(at))) return at;
    }
    return std::string_view::npos;
}

}  // namespace

size_t event_start_in_line(std::string_view line) {
    return is_event_header_line(line) ? header_start(line) : start_after_damage(line);
}

bool unread_line(FILE* file, std::string_view line) {
    return fseeko(file, -static_cast<off_t>(line.size()), SEEK_CUR) == 0;
}

// A header line inside a body only comes from damage (the writer puts a tab
// before any such line of a text), so looking costs nothing but a glance
// at the first character of lines that begin with a digit or a NUL, and a
// look for a "(" in the others: damage without a line feed may run into
// the first line of the next event.
bool next_body_line(FILE* file, std::string_view& line) {
    const bool rest = header_line_rest;
    header_line_rest = false;
    if (!next_event_line(file, line)) return false;
    if (rest || line.empty()) return true;
    const bool leads = is_digit(line[0]) || line[0] == '-' || line[0] == '\0';
    const bool opens = (leads && is_event_header_line(line)) || start_after_damage(line) != std::string_view::npos;
    if (!opens || !unread_line(file, line)) return true;
    line = std::string_view();
    return false;
}

bool read_body_line(FILE* file, bool& gotEndLine, std::string_view& line, bool chomp) {
    if (!next_body_line(file, line)) return false;
    // Every form of the closing line is at most five bytes long.
    if (line.size() <= 5 && isEventEndLine(line)) {
        gotEndLine = true;
        return false;
    }
    if (chomp) chomp_line(line);
    return true;
}

bool read_body_line_after(FILE* file, bool& got_end_line, std::string_view prefix, std::string_view& rest) {
    std::string_view line;
    if (!read_body_line(file, got_end_line, line) || line.substr(0, prefix.size()) != prefix) return false;
    rest = line.substr(prefix.size());
    return true;
}

}  // namespace eventlog_detail

bool ULogEvent::readBodyLine(std::string& line, FILE* file, bool& gotEndLine, bool chomp) {
    std::string_view view;
    const bool got = eventlog_detail::read_body_line(file, gotEndLine, view, chomp);
    line.assign(view.data(), view.size());
    return got;
}

bool ULogEvent::readBodyLineAfter(const char* prefix, std::string& out, FILE* file, bool& gotEndLine, bool chomp) {
    out.clear();
    std::string_view line;
    if (!eventlog_detail::read_body_line(file, gotEndLine, line, chomp)) return false;
    const size_t length = strlen(prefix);
    if (line.compare(0, length, prefix) != 0) return false;
    out.assign(line.substr(length));
    return true;
}

char* ULogEvent::readBodyLineCopy(FILE* file, bool& gotEndLine, bool chomp, bool trim) {
    std::string_view line;
    if (!eventlog_detail::read_body_line(file, gotEndLine, line, chomp)) return nullptr;
    if (trim) line = trimmed(line);
    return copy_line(line);
}

bool ULogEvent::readBodyLineToBuffer(FILE* file, bool& gotEndLine, char* buffer, int size, bool chomp, bool trim) {
    if (size < 2) return false;
    size_t length = eventlog_detail::read_event_line_bounded(buffer, static_cast<size_t>(size), file);
    if (length == 0) return false;
    if (isEventEndLine(std::string_view(buffer, length))) {
        gotEndLine = true;
        return false;
    }
    if (buffer[length - 1] != '\n') return false;
    if (trim) {
        length = trim_buffer(buffer, length);
        buffer[length] = '\0';
    } else if (chomp) {
        buffer[--length] = '\0';
        if (length > 0 && buffer[length - 1] == '\r') buffer[--length] = '\0';
    }
    return true;
}
