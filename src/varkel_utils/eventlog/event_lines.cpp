// The line readers with which event bodies read their lines.
//
// Invariants: every reader stops at the closing "..." line and reports it
// through gotEndLine, so a body reader never reads into the next event;
// lines are read by count, so a NUL byte in a line cannot make two lines
// of one; a line longer than a caller's buffer is refused, never cut and
// taken.
#include <cstdlib>
#include <cstring>

#include "varkel_utils/eventlog/event_support.h"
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

bool read_body_line(FILE* file, bool& gotEndLine, std::string_view& line, bool chomp) {
    if (!next_event_line(file, line)) return false;
    if (isEventEndLine(line)) {
        gotEndLine = true;
        return false;
    }
    if (chomp) chomp_line(line);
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
