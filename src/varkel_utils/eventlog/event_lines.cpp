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

void chomp_line(std::string& line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
}

}  // namespace

bool ULogEvent::readBodyLine(std::string& line, FILE* file, bool& gotEndLine, bool chomp) {
    if (!eventlog_detail::read_event_line(line, file)) return false;
    if (isEventEndLine(line)) {
        gotEndLine = true;
        return false;
    }
    if (chomp) chomp_line(line);
    return true;
}

bool ULogEvent::readBodyLineAfter(const char* prefix, std::string& out, FILE* file, bool& gotEndLine, bool chomp) {
    out.clear();
    std::string line;
    if (!readBodyLine(line, file, gotEndLine, chomp)) return false;
    size_t length = strlen(prefix);
    if (line.compare(0, length, prefix) != 0) return false;
    out.assign(line, length, std::string::npos);
    return true;
}

char* ULogEvent::readBodyLineCopy(FILE* file, bool& gotEndLine, bool chomp, bool trim) {
    std::string line;
    if (!readBodyLine(line, file, gotEndLine, chomp)) return nullptr;
    if (trim) ::trim(line);
    return strdup(line.c_str());
}

bool ULogEvent::readBodyLineToBuffer(FILE* file, bool& gotEndLine, char* buffer, int size, bool chomp, bool trim) {
    if (size < 2) return false;
    size_t length = eventlog_detail::read_event_line_bounded(buffer, static_cast<size_t>(size), file);
    if (length == 0) return false;
    if (isEventEndLine(std::string(buffer, length))) {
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
