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
