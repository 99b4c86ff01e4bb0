// See event_support.h.
#include "varkel_utils/eventlog/event_support.h"

#include <cstdlib>
#include <cstring>

#include <string>

#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/c_string_utils.h"

namespace eventlog_detail {

void EventText::set(const char* text, const char* what) {
    clear();
    if (text == nullptr) return;
    text_ = strdup(text);
    if (text_ != nullptr) return;
    if (what != nullptr) {
        VARKEL_ASSERT_AS(text_ != nullptr, what);
    }
    VARKEL_FATAL("ERROR: out of memory!");
}

void EventText::adopt(char* text) {
    clear();
    text_ = text;
}

void EventText::clear() {
    free(text_);
    text_ = nullptr;
}

void lookup_event_text(const compat_lodax::Lodax& record, const char* name, EventText& text) {
    char* value = nullptr;
    if (record.LookupString(name, &value)) text.adopt(value);
}

bool assign_text_if_set(compat_lodax::Lodax& record, const char* name, const EventText& text) {
    return text.isEmpty() || record.AssignValue(name, text.get());
}

void lookup_flag(const compat_lodax::Lodax& record, const char* name, bool& flag) {
    int value;
    if (record.LookupIntValue(name, value)) flag = value != 0;
}

void copy_bounded(char* field, size_t size, const char* text) {
    copy_string_bounded(field, text ? text : "", static_cast<int>(size));
}

bool read_event_line(std::string& line, FILE* file) {
    line.clear();
    int c;
    while ((c = getc(file)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') return true;
    }
    return !line.empty();
}

size_t read_event_line_bounded(char* buffer, size_t size, FILE* file) {
    size_t count = 0;
    int c;
    while (count + 1 < size && (c = getc(file)) != EOF) {
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[count] = '\0';
    return count;
}

void append_tab_lines(std::string& out, const char* text) {
    const char* line = text ? text : "";
    for (;;) {
        const char* end = strchr(line, '\n');
        out += '\t';
        out.append(line, end ? static_cast<size_t>(end - line) : strlen(line));
        out += '\n';
        if (end == nullptr) return;
        line = end + 1;
    }
}

// Looks at the next character only: a line that is not part of the text
// (the closing line above all) stays for the caller.
void read_tab_lines(std::string& text, FILE* file, bool& gotEndLine) {
    std::string line;
    for (;;) {
        const int next = getc(file);
        if (next != EOF) ungetc(next, file);
        if (next != '\t' || !ULogEvent::readBodyLine(line, file, gotEndLine)) return;
        text += '\n';
        text.append(line, 1, std::string::npos);
    }
}

bool first_line_begins(const char* prefix, FILE* file, bool& gotEndLine) {
    std::string rest;
    return ULogEvent::readBodyLineAfter(prefix, rest, file, gotEndLine);
}

bool event_calendar(int64_t when, bool utc, struct tm* out) {
    time_t t = static_cast<time_t>(when);
    return (utc ? gmtime_r(&t, out) : localtime_r(&t, out)) != nullptr;
}

int64_t event_seconds(struct tm* fields, bool utc) {
    if (utc) return static_cast<int64_t>(timegm(fields));
    fields->tm_isdst = -1;
    return static_cast<int64_t>(mktime(fields));
}

}  // namespace eventlog_detail
