// Text, reading and record forms of the node, grid, remote-error and
// connection events.
//
// Invariants: the texts are read by other tools character for character;
// where a reader takes a raw line it reads through the line feed without
// looking for the closing "..." line, as those lines may hold anything.
// Records are built in a fixed order so their printed forms are stable.
#include "varkel_utils/eventlog/internal/node_grid_events.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lodax/c_locale.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/internal/record_fields.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/stl_string_utils.h"

using compat_lodax::Lodax;
using eventlog_detail::copy_bounded;
using eventlog_detail::EventText;
using eventlog_detail::lookup_flag;
using eventlog_detail::RecordField;
using eventlog_detail::RecordFields;
using eventlog_detail::Written;
using lodax::AppendFormatC;
using RecordPtr = std::unique_ptr<Lodax>;

namespace {

// Used both by recordFields to write the attribute and by initFromLodax to look it up, so the two
// must share one name.
const char* const kNoReconnectReason = "NoReconnectReason";

// Takes off one line end, "\n" or "\r\n". A last line of the file without a line feed stays as it
// is, and so does a "\r" that no line feed follows.
void drop_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
}

// One line through its line feed, of any length, with no end-line test.
bool read_raw_line(std::string& line, FILE* file) { return eventlog_detail::read_event_line(line, file); }

// Removes every occurrence of the label; false when there was none.
bool remove_every(std::string& line, const std::string& label) {
    // The label is matched anywhere in the line, not only at its start. It must not be empty,
    // since an empty one would be found at the same place forever.
    bool found = false;
    // The search goes on from the place of the cut, so a label that forms only by joining text
    // from before and after the cut stays: removing "ab" from "aabb" leaves "ab".
    for (size_t at = line.find(label); at != std::string::npos; at = line.find(label, at)) {
        line.erase(at, label.size());
        found = true;
    }
    return found;
}

// A raw line of four blanks and at least one more character: the text
// from the fifth character, line end removed.
bool read_indented_value(FILE* file, EventText& field) {
    std::string line;
    // The size still counts the line feed, so four blanks and a line feed pass and give the empty
    // text, while a shorter line fails. The field is untouched on failure.
    if (!read_raw_line(line, file) || line.size() < 5 || line.compare(0, 4, "    ") != 0) return false;
    drop_line_end(line);
    // The four blanks survive drop_line_end, so the offset stays within the text even when nothing
    // follows them.
    field.set(line.c_str() + 4);
    return true;
}

// "name address": the text before the first blank after the first
// character, and the text after it.
bool split_name_and_address(const std::string& line, EventText& name, EventText& address) {
    // Only the first blank splits, so "a b c" gives the name "a" and the address "b c". The search
    // starts at the second character, so a blank at the very front counts as part of the name.
    // Neither field is set when no blank is found.
    size_t blank = line.find(' ', 1);
    if (line.empty() || blank == std::string::npos) return false;
    name.set(line.substr(0, blank).c_str());
    address.set(line.c_str() + blank + 1);
    return true;
}

// Lets the writers keep a labelled line for a value that is not set, which the readers require.
// Read back, the value is the text "UNKNOWN" and no longer unset.
const char* or_unknown(const EventText& text) { return text.isSet() ? text.get() : "UNKNOWN"; }

// A trimmed copy of the text.
std::string trimmed(const std::string& text) {
    std::string out = text;
    trim(out);
    return out;
}

}  // namespace

// --- NodeExecuteEvent

NodeExecuteEvent::NodeExecuteEvent() { eventNumber = ULOG_NODE_EXECUTE; }

bool NodeExecuteEvent::formatBody(std::string& out) {
    // The %s below needs a string, so an unset host becomes the empty text first.
    if (!execute_host_.isSet()) setExecuteHost("");
    AppendFormatC(out, "Node %d executing on host: %s\n", node, execute_host_.get());
    return true;
}

// The event is one raw line, so the closing line is left for the caller and gotEndLine is not
// used.
int NodeExecuteEvent::readEvent(FILE* file, bool&) {
    std::string line;
    if (!read_raw_line(line, file)) return 0;
    drop_line_end(line);
    // The whole line stands in as the host until the scan succeeds; after a failed scan it is what
    // execute_host_ holds.
    setExecuteHost(line.c_str());
    // The host is the first blank-free word; the buffer holds the whole line.
    std::vector<char> host(line.size() + 1, '\0');
    // Both the number and a host word are required. "Node 3 executing on host: h1" gives node 3
    // and the host "h1"; words after the host are dropped.
    if (lodax::ScanTextC(line.c_str(), "Node %d executing on host: %s", &node, host.data()) != 2) return 0;
    setExecuteHost(host.data());
    return 1;
}

RecordFields NodeExecuteEvent::recordFields() {
    return {RecordField::text("ExecuteHost", execute_host_, Written::kWhenSet), RecordField::number("Node", node)};
}

// --- PostScriptTerminatedEvent

PostScriptTerminatedEvent::PostScriptTerminatedEvent() { eventNumber = ULOG_POST_SCRIPT_TERMINATED; }

// The digit in parentheses decides how readEvent reads the rest of the line, so it must agree with
// the words after it. The node name line is written only when a name is set.
bool PostScriptTerminatedEvent::formatBody(std::string& out) {
    out += "POST Script terminated.\n";
    if (terminatedNormally) {
        AppendFormatC(out, "\t(1) Normal termination (return value %d)\n", returnValue);
    } else {
        AppendFormatC(out, "\t(0) Abnormal termination (signal %d)\n", terminatedBySignal);
    }
    if (dag_node_name_.isSet()) AppendFormatC(out, "    %s%.8191s\n", nodeNameLabel, dag_node_name_.get());
    return true;
}

int PostScriptTerminatedEvent::readEvent(FILE* file, bool& gotEndLine) {
    // The name line is optional, so an earlier name has to go first or it would seem to belong to
    // this event.
    dag_node_name_.clear();
    std::string line;
    if (!readBodyLineAfter("POST Script terminated.", line, file, gotEndLine)) return 0;
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    int flag = 0;
    char text[128] = {};
    // Splits "\t(1) Normal termination (return value 3)" into the flag 1 and the text after it,
    // which is scanned a second time for the number. The width of 127 leaves room for the
    // terminating null in text.
    if (lodax::ScanTextC(line.c_str(), "\t(%d) %127[^\r\n]", &flag, text) != 2) return 0;
    // Only 1 means a normal end; each other number takes the abnormal branch. Just the number that
    // belongs to the branch is read, so the other one keeps its value.
    if (flag == 1) {
        terminatedNormally = true;
        if (lodax::ScanTextC(text, "Normal termination (return value %d)", &returnValue) != 1) return 0;
    } else {
        terminatedNormally = false;
        if (lodax::ScanTextC(text, "Abnormal termination (signal %d)", &terminatedBySignal) != 1) return 0;
    }
    if (readBodyLine(line, file, gotEndLine)) {
        // The label is written after four blanks, which must go before starts_with can match it. A
        // line that does not begin with the label is consumed and ignored, and the read still
        // succeeds.
        trim(line);
        if (starts_with(line, nodeNameLabel)) setDagNodeName(line.c_str() + strlen(nodeNameLabel));
    }
    return 1;
}

RecordFields PostScriptTerminatedEvent::recordFields() {
    return {
        RecordField::flag("TerminatedNormally", terminatedNormally),
        RecordField::number("ReturnValue", returnValue, Written::kWhenNotNegative),
        RecordField::number("TerminatedBySignal", terminatedBySignal, Written::kWhenNotNegative),
        RecordField::text(nodeNameAttribute, dag_node_name_).orElse(0),
    };
}

// --- the grid events of one or two values

GridValueEvent::GridValueEvent(int number, const char* first_line, GridValueLine first, GridValueLine second)
    : first_line_(first_line), lines_{first, second} {
    eventNumber = number;
}

// Works from the lines_ table alone, so the derived events need no code of their own for text,
// reading or records. A line with a null field is not in use and is skipped. The labels bring
// their own indentation.
bool GridValueEvent::formatBody(std::string& out) {
    AppendFormatC(out, "%s\n", first_line_);
    for (const GridValueLine& line : lines_) {
        if (line.field != nullptr) AppendFormatC(out, "%s%.8191s\n", line.label, or_unknown(*line.field));
    }
    return true;
}

int GridValueEvent::readEvent(FILE* file, bool& gotEndLine) {
    // All the fields are emptied before anything is read. When a later line is missing, the fields
    // before it hold their new values and those after it are unset.
    for (const GridValueLine& line : lines_) {
        if (line.field != nullptr) line.field->clear();
    }
    std::string value;
    // Only the match matters here; what follows the first line's text is overwritten by the next
    // read.
    if (!readBodyLineAfter(first_line_, value, file, gotEndLine)) return 0;
    for (const GridValueLine& line : lines_) {
        if (line.field == nullptr) continue;
        // Every line in use is required, in the order of the table.
        if (!readBodyLineAfter(line.label, value, file, gotEndLine)) return 0;
        line.field->set(value.c_str());
    }
    return 1;
}

RecordFields GridValueEvent::recordFields() {
    RecordFields fields;
    for (const GridValueLine& line : lines_) {
        // The record uses the attribute name and not the label of the text, as the two can differ:
        // "RM-Contact" in the text is "RMContact" in the record.
        if (line.field != nullptr) fields.add({RecordField::text(line.attribute, *line.field)});
    }
    return fields;
}

// The base constructor runs before reason_ is constructed, so it may only store the address and
// must not use the field. The stored pointer belongs to this very object; a copy made member by
// member would still point at the fields of its source.
GlobusSubmitFailedEvent::GlobusSubmitFailedEvent()
    : GridValueEvent(ULOG_GLOBUS_SUBMIT_FAILED, "Globus job submission failed!", {"    Reason: ", "Reason", &reason_}) {
}

GlobusResourceUpEvent::GlobusResourceUpEvent()
    : GridValueEvent(ULOG_GLOBUS_RESOURCE_UP, "Globus Resource Back Up",
                     {"    RM-Contact: ", "RMContact", &rm_contact_}) {}

GlobusResourceDownEvent::GlobusResourceDownEvent()
    : GridValueEvent(ULOG_GLOBUS_RESOURCE_DOWN, "Detected Down Globus Resource",
                     {"    RM-Contact: ", "RMContact", &rm_contact_}) {}

GridResourceUpEvent::GridResourceUpEvent()
    : GridValueEvent(ULOG_GRID_RESOURCE_UP, "Grid Resource Back Up",
                     {"    GridResource: ", "GridResource", &grid_resource_}) {}

GridResourceDownEvent::GridResourceDownEvent()
    : GridValueEvent(ULOG_GRID_RESOURCE_DOWN, "Detected Down Grid Resource",
                     {"    GridResource: ", "GridResource", &grid_resource_}) {}

// The one event here with two lines. The resource comes before the job id in the text, and
// readEvent insists on that order; an id that is not known yet is written as "UNKNOWN", so its
// line is still there.
GridSubmitEvent::GridSubmitEvent()
    : GridValueEvent(ULOG_GRID_SUBMIT, "Job submitted to grid resource",
                     {"    GridResource: ", "GridResource", &grid_resource_},
                     {"    GridJobId: ", "GridJobId", &grid_job_id_}) {}

// --- GlobusSubmitEvent

GlobusSubmitEvent::GlobusSubmitEvent() { eventNumber = ULOG_GLOBUS_SUBMIT; }

bool GlobusSubmitEvent::formatBody(std::string& out) {
    out += "Job submitted to Globus\n";
    AppendFormatC(out, "    RM-Contact: %.8191s\n", or_unknown(rm_contact_));
    AppendFormatC(out, "    JM-Contact: %.8191s\n", or_unknown(jm_contact_));
    // Written as 1 or 0; the reader takes every number but 0 as true.
    AppendFormatC(out, "    Can-Restart-JM: %d\n", restartableJM ? 1 : 0);
    return true;
}

// All four lines are required and in this order. The contacts are cleared first and then set one
// by one, so a failure further down leaves those already read in place.
int GlobusSubmitEvent::readEvent(FILE* file, bool& gotEndLine) {
    rm_contact_.clear();
    jm_contact_.clear();
    std::string value;
    if (!readBodyLineAfter("Job submitted to Globus", value, file, gotEndLine)) return 0;
    if (!readBodyLineAfter("    RM-Contact: ", value, file, gotEndLine)) return 0;
    rm_contact_.set(value.c_str());
    if (!readBodyLineAfter("    JM-Contact: ", value, file, gotEndLine)) return 0;
    jm_contact_.set(value.c_str());
    if (!readBodyLineAfter("    Can-Restart-JM: ", value, file, gotEndLine)) return 0;
    // A decimal number that fits in 32 bits; what follows its digits is
    // not looked at.
    const char* start = value.c_str();
    char* end = nullptr;
    // strtol reports an overflow through errno but does not reset it on success, so an ERANGE left
    // by an earlier call would make a good number fail.
    errno = 0;
    long number = strtol(start, &end, 10);
    // No digits at all, a number too large for long and one too large for int are all refused.
    // Where long has 64 bits, 4294967296 is caught by the comparison with INT_MAX; where it has
    // 32, by ERANGE.
    if (end == start || errno == ERANGE || number < INT_MIN || number > INT_MAX) return 0;
    restartableJM = number != 0;
    return 1;
}

RecordFields GlobusSubmitEvent::recordFields() {
    return {RecordField::text("RMContact", rm_contact_), RecordField::text("JMContact", jm_contact_),
            RecordField::flag("RestartableJM", restartableJM)};
}

// --- RemoteErrorEvent

RemoteErrorEvent::RemoteErrorEvent() { eventNumber = ULOG_REMOTE_ERROR; }

void RemoteErrorEvent::setExecuteHost(const char* host) { copy_bounded(executeHost, sizeof executeHost, host); }

void RemoteErrorEvent::setDaemonName(const char* name) { copy_bounded(daemonName, sizeof daemonName, name); }

bool RemoteErrorEvent::formatBody(std::string& out) {
    // readEvent finds its way through this line by " from ", " on " and the colon at the end, so
    // these must stay as they are.
    AppendFormatC(out, "%s from %s on %s:\n", criticalError ? "Error" : "Warning", daemonName, executeHost);
    if (error_msg_.isSet()) {
        const char* line = error_msg_.get();
        // Each line of the message gets its own tab: "a\n\nb" is written as "\ta\n\t\n\tb\n", with
        // the empty line kept. A line feed at the very end of the message adds no empty line.
        while (*line != '\0') {
            const char* end = strchr(line, '\n');
            size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
            out += '\t';
            out.append(line, length);
            out += '\n';
            // Steps over the line feed only when there was one; otherwise it lands on the
            // terminating null, which ends the loop.
            line += length + (end ? 1 : 0);
        }
    }
    // The code decides for both numbers, so a subcode beside a code of 0 is not written.
    if (holdReasonCode != 0) AppendFormatC(out, "\tCode %d Subcode %d\n", holdReasonCode, holdReasonSubCode);
    return true;
}

int RemoteErrorEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string line;
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    trim(line);
    // For "Error from starter on host1:" kind becomes "Error" and rest "starter on host1:"; the
    // split at " on " then gives the daemon "starter" and, without the colon, the host "host1".
    size_t from = line.find(" from ");
    if (from == std::string::npos || from == 0) return 0;
    std::string kind = trimmed(line.substr(0, from)).substr(0, 127);
    std::string rest = trimmed(line.substr(from + 6));
    // The first " on " splits, so further ones become part of the host. Without one, the whole
    // rest is taken as the host and the daemon name is emptied.
    size_t on = rest.find(" on ");
    if (on != std::string::npos && on > 0) {
        setDaemonName(trimmed(rest.substr(0, on)).c_str());
        rest = trimmed(rest.substr(on + 4));
    } else {
        setDaemonName("");
    }
    if (!rest.empty() && rest.back() == ':') rest.pop_back();
    setExecuteHost(rest.c_str());
    // Another word than these two is no failure; criticalError then keeps the value it had.
    if (kind == "Error") {
        criticalError = true;
    } else if (kind == "Warning") {
        criticalError = false;
    }

    std::string message;
    // A flag and not a test for an empty message, so that an empty first line still gets its line
    // feed before the second.
    bool first = true;
    if (!feof(file)) {
        while (readBodyLine(line, file, gotEndLine)) {
            const char* text = line.c_str();
            // Only the one tab formatBody adds is removed; further tabs belong to the message.
            if (*text == '\t') ++text;
            int code = 0;
            int subcode = 0;
            // Each line of this form is taken as the codes wherever it stands, and it does not go
            // into the message. When there are several, the last one counts.
            if (lodax::ScanTextC(text, "Code %d Subcode %d", &code, &subcode) == 2) {
                holdReasonCode = code;
                holdReasonSubCode = subcode;
                continue;
            }
            if (!first) message += '\n';
            message += text;
            first = false;
        }
    }
    // Without message lines this passes the empty text, not null.
    setErrorMsg(message.c_str());
    return 1;
}

// A value that does not go in is left out; the rest of the record still
// says what happened.
RecordFields RemoteErrorEvent::recordFields() {
    return RecordFields::leavingOutFailures({
        RecordField::chars("Daemon", daemonName, sizeof daemonName, Written::kWhenNotEmpty),
        RecordField::chars("ExecuteHost", executeHost, sizeof executeHost, Written::kWhenNotEmpty),
        RecordField::text("ErrorMsg", error_msg_, Written::kWhenSet),
    });
}

// The error's weight and hold codes go in only where they differ from
// what a reader assumes without them, as a critical error without codes.
Lodax* RemoteErrorEvent::toLodax(bool utc) {
    // The smart pointer owns the record while values are added, so it is freed if one of the calls
    // throws; release hands it to the caller at the end.
    RecordPtr record(ULogEvent::toLodax(utc));
    if (!record) return nullptr;
    if (!criticalError) record->AssignValue("CriticalError", 0);
    // The subcode goes in only together with a code that is not 0, as in the text form.
    if (holdReasonCode != 0) {
        record->AssignValue("HoldReasonCode", holdReasonCode);
        record->AssignValue("HoldReasonSubCode", holdReasonSubCode);
    }
    return record.release();
}

void RemoteErrorEvent::initFromLodax(const Lodax* record) {
    if (record == nullptr) return;
    ULogEvent::initFromLodax(record);
    // The three values toLodax adds by hand are not in recordFields, so they have to be looked up
    // by hand as well.
    lookup_flag(*record, "CriticalError", criticalError);
    record->LookupIntValue("HoldReasonCode", holdReasonCode);
    record->LookupIntValue("HoldReasonSubCode", holdReasonSubCode);
}

// --- JobDisconnectedEvent

JobDisconnectedEvent::JobDisconnectedEvent() { eventNumber = ULOG_JOB_DISCONNECTED; }

void JobDisconnectedEvent::setNoReconnectReason(const char* reason) {
    // Giving a reason also decides the event: can_reconnect becomes false, which changes the
    // wording of the text and of the record.
    no_reconnect_reason_.set(reason);
    can_reconnect = false;
}

// Names the texts that formatBody prints without a further test. A reason not to reconnect is
// needed only when the job can not reconnect. Both the text and the record form are refused until
// this holds.
bool JobDisconnectedEvent::complete() const {
    return disconnect_reason_.isSet() && malvek_addr_.isSet() && malvek_name_.isSet() &&
           (can_reconnect || no_reconnect_reason_.isSet());
}

bool JobDisconnectedEvent::formatBody(std::string& out) {
    // Tested before anything is appended, so out is unchanged when the event is refused.
    if (!complete()) return false;
    AppendFormatC(out, "Job disconnected, %s reconnect\n", can_reconnect ? "attempting to" : "can not");
    AppendFormatC(out, "    %.8191s\n", disconnect_reason_.get());
    // One blank parts name and address, and split_name_and_address cuts at the first blank it
    // finds, so a name with a blank in it would come back divided differently.
    AppendFormatC(out, "    %s reconnect to %s %s\n", can_reconnect ? "Trying to" : "Can not", malvek_name_.get(),
                  malvek_addr_.get());
    if (no_reconnect_reason_.isSet()) {
        AppendFormatC(out, "    %.8191s\n", no_reconnect_reason_.get());
        out += "    Rescheduling job\n";
    }
    return true;
}

// Reads raw lines and leaves gotEndLine alone. The first line decides can_reconnect, the second is
// the reason for the disconnect, and the third says which form follows and holds name and address.
int JobDisconnectedEvent::readEvent(FILE* file, bool&) {
    std::string line;
    if (!read_raw_line(line, file) || !remove_every(line, "Job disconnected, ")) return 0;
    drop_line_end(line);
    // The label and the line end are gone by now, so the rest must match one of the two wordings
    // exactly; other text fails the read before a field is set.
    if (line == "attempting to reconnect") {
        can_reconnect = true;
    } else if (line == "can not reconnect") {
        can_reconnect = false;
    } else {
        return 0;
    }
    if (!read_indented_value(file, disconnect_reason_)) return 0;
    if (!read_raw_line(line, file)) return 0;
    drop_line_end(line);
    // remove_every tests and cuts in one step: "    Trying to reconnect to m1 addr" leaves "m1
    // addr", which splits into the name "m1" and the address "addr".
    if (remove_every(line, "    Trying to reconnect to ")) {
        return split_name_and_address(line, malvek_name_, malvek_addr_) ? 1 : 0;
    }
    if (remove_every(line, "    Can not reconnect to ") && !can_reconnect) {
        if (!split_name_and_address(line, malvek_name_, malvek_addr_)) return 0;
        // The read ends with the reason; the "    Rescheduling job" line that formatBody writes
        // after it is not consumed here.
        return read_indented_value(file, no_reconnect_reason_) ? 1 : 0;
    }
    return 0;
}

RecordFields JobDisconnectedEvent::recordFields() {
    return {
        RecordField::text("MalvekAddr", malvek_addr_, Written::kAlways),
        RecordField::text("MalvekName", malvek_name_, Written::kAlways),
        RecordField::text("DisconnectReason", disconnect_reason_, Written::kAlways),
        RecordField::derived("EventDescription", can_reconnect
                                                     ? "Job disconnected, attempting to reconnect"
                                                     : "Job disconnected, can not reconnect, rescheduling job"),
        RecordField::text(kNoReconnectReason, no_reconnect_reason_, Written::kWhenSet),
    };
}

// A null result means that the event lacks one of the texts complete() asks for. This test comes
// first because recordFields lists name, address and disconnect reason as always written.
Lodax* JobDisconnectedEvent::toLodax(bool utc) { return complete() ? ULogEvent::toLodax(utc) : nullptr; }

// A record that gives a reason not to reconnect also says the job will
// not be reconnected.
void JobDisconnectedEvent::initFromLodax(const Lodax* record) {
    if (record == nullptr) return;
    ULogEvent::initFromLodax(record);
    std::string text;
    // Only the presence of the attribute counts here. Without it can_reconnect keeps the value it
    // had; it is not set to true.
    if (record->LookupString(kNoReconnectReason, text)) can_reconnect = false;
}

// --- JobReconnectedEvent

JobReconnectedEvent::JobReconnectedEvent() { eventNumber = ULOG_JOB_RECONNECTED; }

// One table for formatBody and readEvent, so the labels and their order are the same both ways.
// The entries point at this event's own fields, so the table must not outlive the event.
JobReconnectedEvent::BodyLines JobReconnectedEvent::bodyLines() {
    return {{
        {"Job reconnected to ", &malvek_name_},
        {"    malvek address: ", &malvek_addr_},
        {"    starter address: ", &starter_addr_},
    }};
}

bool JobReconnectedEvent::formatBody(std::string& out) {
    // The fields go to %s without a test of their own, so an incomplete event is refused here,
    // before out is touched.
    if (!complete()) return false;
    for (const BodyLine& line : bodyLines()) AppendFormatC(out, "%s%s\n", line.label, line.field->get());
    return true;
}

int JobReconnectedEvent::readEvent(FILE* file, bool&) {
    std::string line;
    for (const BodyLine& l : bodyLines()) {
        // All three lines are required in the order of the table. When one is missing, the fields
        // of the lines before it have already been replaced.
        if (!read_raw_line(line, file) || !remove_every(line, l.label)) return 0;
        drop_line_end(line);
        l.field->set(line.c_str());
    }
    return 1;
}

RecordFields JobReconnectedEvent::recordFields() {
    return {
        RecordField::text("MalvekAddr", malvek_addr_, Written::kAlways),
        RecordField::text("MalvekName", malvek_name_, Written::kAlways),
        RecordField::text("StarterAddr", starter_addr_, Written::kAlways),
        RecordField::derived("EventDescription", "Job reconnected"),
    };
}

// As in JobDisconnectedEvent, an incomplete event gives null and no partial record.
Lodax* JobReconnectedEvent::toLodax(bool utc) { return complete() ? ULogEvent::toLodax(utc) : nullptr; }

// --- JobReconnectFailedEvent

JobReconnectFailedEvent::JobReconnectFailedEvent() { eventNumber = ULOG_JOB_RECONNECT_FAILED; }

bool JobReconnectFailedEvent::formatBody(std::string& out) {
    if (!complete()) return false;
    out += "Job reconnection failed\n";
    AppendFormatC(out, "    %.8191s\n", reason_.get());
    // The comma after the name is where readEvent ends it, so it must directly follow the name.
    AppendFormatC(out, "    Can not reconnect to %s, rescheduling job\n", malvek_name_.get());
    return true;
}

int JobReconnectFailedEvent::readEvent(FILE* file, bool&) {
    std::string line;
    // This line has to exist, but its words are not compared.
    if (!read_raw_line(line, file)) return 0;  // the description
    if (!read_indented_value(file, reason_)) return 0;
    if (!read_raw_line(line, file) || !remove_every(line, "    Can not reconnect to ")) return 0;
    // "m1, rescheduling job" gives the name "m1". The first comma counts, and as everything from
    // it on is dropped, the line end needs no removal. A missing comma or an empty name fails the
    // read, with the reason already set.
    size_t comma = line.find(',');
    if (comma == std::string::npos || comma == 0) return 0;
    malvek_name_.set(line.substr(0, comma).c_str());
    return 1;
}

RecordFields JobReconnectFailedEvent::recordFields() {
    return {
        RecordField::text("MalvekName", malvek_name_, Written::kAlways),
        RecordField::text("Reason", reason_, Written::kAlways),
        RecordField::derived("EventDescription", "Job reconnect impossible: rescheduling job"),
    };
}

// Null for an incomplete event, the same rule formatBody applies to the text.
Lodax* JobReconnectFailedEvent::toLodax(bool utc) { return complete() ? ULogEvent::toLodax(utc) : nullptr; }
