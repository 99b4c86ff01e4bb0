// FutureEvent: an event of a kind this build has no class for, kept as its
// first body line and the rest of its body so it is written back as read.
//
// Invariants: head never ends in a line end; payload holds whole lines,
// each with the line end it was read with.
#include <memory>

#include "lodax/attr_name_set.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// The attributes the common record part and the head account for.
const char* const kFramingAttributes[] = {
    "MyType", "EventTypeNumber", "Cluster", "Proc", "Subproc", "EventTime", "EventHead", "EventPayloadLines",
};

}  // namespace

FutureEvent::FutureEvent(int number) { eventNumber = number; }

void FutureEvent::setHead(const char* text) {
    head_ = text ? text : "";
    remove_trailing_newline(head_);
}

void FutureEvent::setPayload(const char* text) { payload_ = text ? text : ""; }

int FutureEvent::readEvent(FILE* file, bool& gotEndLine) {
    // A reread replaces what an earlier read left.
    head_.clear();
    payload_.clear();
    std::string_view view;
    bool first = true;
    while (eventlog_detail::next_body_line(file, view)) {
        const std::string line(view);
        if (line == "...\n" || line == "...\r\n") {
            gotEndLine = true;
            break;
        }
        if (first) {
            setHead(line.c_str());
            first = false;
        } else {
            payload_ += line;
        }
    }
    return 1;
}

bool FutureEvent::formatBody(std::string& out) {
    out += head_;
    out += '\n';
    out += payload_;
    return true;
}

compat_lodax::Lodax* FutureEvent::toLodax(bool utc) {
    std::unique_ptr<compat_lodax::Lodax> record(ULogEvent::toLodax(utc));
    if (!record) return nullptr;
    if (!record->AssignValue("EventHead", head_.c_str())) return nullptr;
    size_t start = 0;
    while (start < payload_.size()) {
        size_t end = payload_.find_first_of("\r\n", start);
        if (end == std::string::npos) end = payload_.size();
        if (end > start) {
            // A line that is no attribute assignment has no place in the
            // record; it stays in the text form only.
            record->InsertAttrText(payload_.substr(start, end - start));
        }
        start = end + 1;
    }
    return record.release();
}

void FutureEvent::initFromLodax(const compat_lodax::Lodax* record) {
    if (record == nullptr) return;
    ULogEvent::initFromLodax(record);
    if (!record->LookupString("EventHead", head_)) head_.clear();
    lodax::AttrNameSet names;
    collectAdAttrNames(names, *record, false);
    for (const char* name : kFramingAttributes) names.erase(name);
    payload_.clear();
    formatAdAttrs(payload_, *record, names);
}
