// The line readers with which event bodies read their lines.
//
// Invariants: every reader stops at the closing "..." line and reports it
// through gotEndLine, so a body reader never reads into the next event;
// a line longer than a caller's buffer is refused, never cut and taken.
#include <cstdlib>
#include <cstring>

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
    if (!read_line(line, file)) return false;
    if (isEventEndLine(line.c_str())) {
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
    out = line.substr(length);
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
    buffer[0] = '\0';
    if (!fgets(buffer, size, file)) return false;
    if (isEventEndLine(buffer)) {
        gotEndLine = true;
        return false;
    }
    size_t length = strlen(buffer);
    if (length == 0 || buffer[length - 1] != '\n') return false;
    if (trim) {
        length = trim_buffer(buffer, length);
        buffer[length] = '\0';
    } else if (chomp) {
        buffer[--length] = '\0';
        if (length > 0 && buffer[length - 1] == '\r') buffer[--length] = '\0';
    }
    return true;
}
