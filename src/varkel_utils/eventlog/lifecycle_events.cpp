// Text, reading and record forms of the ordinary lifecycle events.
//
// Invariants: the texts written here are read by other tools character for
// character; the readers accept what the writers write and what older
// writers wrote, and never read past the closing "..." line.  Round trips
// that lose something (user notes alone come back as log notes, the
// remote name is never written) are the format's, kept as they are.
#include "varkel_utils/eventlog/lifecycle_events.h"

#include <cstdlib>
#include <cstring>

#include "lodax/c_locale.h"
#include "platform/ascii_text.h"
#include "varkel_utils/eventlog/internal/record_fields.h"
#include "varkel_utils/strings/c_string_utils.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_deserializer.h"

using eventlog_detail::append_tab_lines;
using eventlog_detail::copy_bounded;
using eventlog_detail::first_line_begins;
using eventlog_detail::read_tab_lines;
using eventlog_detail::RecordField;
using eventlog_detail::RecordFields;
using eventlog_detail::Written;
using lodax::AppendFormatC;

namespace {

// The first body lines: the label, then the host.
constexpr char kSubmitHostLabel[] = "Job submitted from host: ";
// Shared by formatBody and readEvent, so the written and the expected label cannot drift apart.
// The blank at its end is part of it; what follows on the line is the host.
constexpr char kExecuteHostLabel[] = "Job executing on host: ";

}  // namespace

// --- SubmitEvent

SubmitEvent::SubmitEvent() { eventNumber = ULOG_SUBMIT; }

// The host line is written in every case, the other three lines only when their text is set. The
// two notes lines carry no label, so the reader can tell them apart by position alone, and their
// order here must stay as readEvent takes them.
bool SubmitEvent::formatBody(std::string& out) {
    // An unset host becomes the empty text first, as the %s below needs a string and not null.
    if (!submit_host_.isSet()) setSubmitHost("");
    out += kSubmitHostLabel;
    AppendFormatC(out, "%s\n", submit_host_.get());
    if (log_notes_.isSet()) AppendFormatC(out, "    %.8191s\n", log_notes_.get());
    if (user_notes_.isSet()) AppendFormatC(out, "    %.8191s\n", user_notes_.get());
    if (warnings_.isSet()) {
        AppendFormatC(out,
                      "    WARNING: Committed job submission into the queue with the following warning(s): "
                      "%.8110s\n",
                      warnings_.get());
    }
    return true;
}

// Only a missing host line makes the read fail. Log notes, user notes and warnings are taken in
// the order formatBody writes them, and the first one that is absent ends the read with success.
int SubmitEvent::readEvent(FILE* file, bool& gotEndLine) {
    log_notes_.clear();
    std::string_view host;
    if (!eventlog_detail::read_body_line_after(file, gotEndLine, kSubmitHostLabel, host)) return 0;
    // Writers of old put the closing line right after the host.
    if (host.substr(0, 3) == "...") {
        setSubmitHost("");
        // The dots were read here as the host, so the caller has to be told by hand that the event
        // is over; otherwise it would go on looking for a closing line that is already consumed.
        gotEndLine = true;
        return 1;
    }
    submit_host_.set(host, "submitHost");
    // readBodyLineCopy returns a heap copy that its caller must dispose of
    // (JobHeldEvent::readEvent frees its own), so the pointer goes straight into adopt and is not
    // freed here. Null leaves the notes unset, which the next line tests.
    log_notes_.adopt(readBodyLineCopy(file, gotEndLine));
    if (!log_notes_.isSet()) return 1;
    user_notes_.adopt(readBodyLineCopy(file, gotEndLine));
    if (!user_notes_.isSet()) return 1;
    warnings_.adopt(readBodyLineCopy(file, gotEndLine, true, false));
    return 1;
}

RecordFields SubmitEvent::recordFields() {
    return {RecordField::text("SubmitHost", submit_host_), RecordField::text("LogNotes", log_notes_),
            RecordField::text("UserNotes", user_notes_), RecordField::text("Warnings", warnings_)};
}

// --- ExecuteEvent

ExecuteEvent::ExecuteEvent() { eventNumber = ULOG_EXECUTE; }

const char* ExecuteEvent::getExecuteHost() {
    if (!execute_host_.isSet()) setExecuteHost("");
    return execute_host_.get();
}

bool ExecuteEvent::formatBody(std::string& out) {
    out += kExecuteHostLabel;
    // The getter and not the field: it turns an unset host into the empty text, so %s does not get
    // null.
    AppendFormatC(out, "%s\n", getExecuteHost());
    return true;
}

// The host is replaced only after the label was found, so a failed read leaves the former one.
int ExecuteEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string_view host;
    if (!eventlog_detail::read_body_line_after(file, gotEndLine, kExecuteHostLabel, host)) return 0;
    execute_host_.set(host, "executeHost");
    return 1;
}

RecordFields ExecuteEvent::recordFields() { return {RecordField::text("ExecuteHost", execute_host_)}; }

// --- ExecutableErrorEvent

ExecutableErrorEvent::ExecutableErrorEvent() { eventNumber = ULOG_EXECUTABLE_ERROR; }

// The number in parentheses is what readEvent takes back; the words after it are for people. An
// event whose errorType was never set prints "(-1) [Bad error number.]".
bool ExecutableErrorEvent::formatBody(std::string& out) {
    switch (errorType) {
        case 0: AppendFormatC(out, "(%d) Job file not executable.\n", errorType); break;
        case 1: AppendFormatC(out, "(%d) Job not properly linked for Varkel.\n", errorType); break;
        default: AppendFormatC(out, "(%d) [Bad error number.]\n", errorType); break;
    }
    return true;
}

// Takes the number between the parentheses and ignores the words. From "(1) Job not properly
// linked for Varkel." rest is "1) Job not properly..." and errorType becomes 1. Numbers other than
// 0 and 1 are accepted too.
int ExecutableErrorEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string rest;
    if (!readBodyLineAfter("(", rest, file, gotEndLine)) return 0;
    StringDeserializer reader(rest.c_str());
    int number = 0;
    if (!reader.readInt(number) || !reader.skipLiteral(")")) return 0;
    // Assigned only once the closing parenthesis was seen, so a malformed line leaves the former
    // value.
    errorType = number;
    return 1;
}

RecordFields ExecutableErrorEvent::recordFields() {
    return {RecordField::number("ExecuteErrorType", errorType, Written::kWhenNotNegative).within(0, 1)};
}

// --- JobImageSizeEvent

namespace {

// One line "<number> - <Label> ...": the number and the label's first word.
bool read_size_line(const char* line, long long& number, std::string& label) {
    // For "\t512  -  MemoryUsage of job (MB)" the steps below give the number 512 and the label
    // "MemoryUsage"; the unit and the other words are not looked at.
    const char* p = line;
    while (ascii_isspace(*p)) ++p;
    StringDeserializer reader(p);
    if (!reader.readInt64(number)) return false;
    p = reader.remaining();
    // At least one blank must stand between the number and the dash, so "512- MemoryUsage" is no
    // size line.
    if (!ascii_isspace(*p)) return false;
    while (ascii_isspace(*p)) ++p;
    if (*p != '-') return false;
    ++p;
    while (ascii_isspace(*p)) ++p;
    // The label runs to the next blank or the end of the text. With nothing after the dash it is
    // empty and the line still counts as a size line; the caller then finds no field for it and
    // reads on.
    const char* start = p;
    while (*p && !ascii_isspace(*p)) ++p;
    label.assign(start, p);
    return true;
}

}  // namespace

JobImageSizeEvent::JobImageSizeEvent() { eventNumber = ULOG_IMAGE_SIZE; }

// The first line is written even for an unknown size of -1, since readEvent requires it. The other
// three are left out when negative. As residentSetSize starts at 0 and not at -1, a fresh event
// does write its line.
bool JobImageSizeEvent::formatBody(std::string& out) {
    AppendFormatC(out, "Image size of job updated: %lld\n", static_cast<long long>(size));
    if (memoryUsage >= 0) {
        AppendFormatC(out, "\t%lld  -  MemoryUsage of job (MB)\n", static_cast<long long>(memoryUsage));
    }
    if (residentSetSize >= 0) {
        AppendFormatC(out, "\t%lld  -  ResidentSetSize of job (KB)\n", static_cast<long long>(residentSetSize));
    }
    if (proportionalSetSize >= 0) {
        AppendFormatC(out, "\t%lld  -  ProportionalSetSize of job (KB)\n", static_cast<long long>(proportionalSetSize));
    }
    return true;
}

int JobImageSizeEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string rest;
    if (!readBodyLineAfter("Image size of job updated: ", rest, file, gotEndLine)) return 0;
    StringDeserializer reader(rest.c_str());
    long long number = 0;
    if (!reader.readInt64(number)) return 0;
    // Stored before the loop below, which uses the same variable for the number of each further
    // line.
    size = number;

    // Set back only after the size was read, so a failed read changes nothing, while a log that
    // lacks some of the lines does not keep values of an earlier read. These are the same values a
    // new event starts with.
    memoryUsage = -1;
    residentSetSize = 0;
    proportionalSetSize = -1;
    char line[250];
    // Ends at the closing line, at the end of the file or at the first line that is not of the
    // size form; that last line has been consumed by then.
    while (readBodyLineToBuffer(file, gotEndLine, line, sizeof line)) {
        std::string label;
        if (!read_size_line(line, number, label)) break;
        // The lines may come in any order, and the case of the label does not matter. A label that
        // matches none of the three is passed over, so one unknown size does not hide those after
        // it.
        if (ascii_stricmp(label.c_str(), "MemoryUsage") == 0) {
            memoryUsage = number;
        } else if (ascii_stricmp(label.c_str(), "ResidentSetSize") == 0) {
            residentSetSize = number;
        } else if (ascii_stricmp(label.c_str(), "ProportionalSetSize") == 0) {
            proportionalSetSize = number;
        }
    }
    return 1;
}

// Sizes the record does not hold are unknown (-1), but for the resident
// set size, which readers have always taken as 0.
RecordFields JobImageSizeEvent::recordFields() {
    return {
        RecordField::number("Size", size, Written::kWhenNotNegative),
        RecordField::number("MemoryUsage", memoryUsage, Written::kWhenNotNegative).orElse(-1),
        RecordField::number("ResidentSetSize", residentSetSize, Written::kWhenNotNegative).orElse(0),
        RecordField::number("ProportionalSetSize", proportionalSetSize, Written::kWhenNotNegative).orElse(-1),
    };
}

// --- ShadowExceptionEvent

ShadowExceptionEvent::ShadowExceptionEvent() { eventNumber = ULOG_SHADOW_EXCEPTION; }

void ShadowExceptionEvent::setMessage(const char* text) { copy_bounded(message, sizeof message, text); }

bool ShadowExceptionEvent::formatBody(std::string& out) {
    out += "Shadow exception!\n\t";
    AppendFormatC(out, "%s\n", message);
    // Counts are printed without a fraction, 1536 as "\t1536  -  Run Bytes Sent By Job". A float
    // holds whole numbers exactly only up to 16777216, so larger counts may print as a nearby
    // number.
    AppendFormatC(out, "\t%.0f  -  Run Bytes Sent By Job\n", static_cast<double>(sentBytes));
    AppendFormatC(out, "\t%.0f  -  Run Bytes Received By Job\n", static_cast<double>(receivedBytes));
    return true;
}

// Only the heading is required. The message and the two counts are optional from the end
// backwards: the first line that is missing or does not match ends the read with success, and the
// fields after it keep their values.
int ShadowExceptionEvent::readEvent(FILE* file, bool& gotEndLine) {
    if (!first_line_begins("Shadow exception!", file, gotEndLine)) return 0;
    if (!readBodyLineToBuffer(file, gotEndLine, message, sizeof message)) return 1;
    std::string line;
    if (!readBodyLine(line, file, gotEndLine)) return 1;
    if (lodax::ScanTextC(line.c_str(), "\t%f  -  Run Bytes Sent By Job", &sentBytes) != 1) return 1;
    if (!readBodyLine(line, file, gotEndLine)) return 1;
    // The result is not tested because nothing follows: without a match receivedBytes stays as it
    // was and the event is still good.
    lodax::ScanTextC(line.c_str(), "\t%f  -  Run Bytes Received By Job", &receivedBytes);
    return 1;
}

RecordFields ShadowExceptionEvent::recordFields() {
    return {RecordField::chars("Message", message, sizeof message, Written::kAlways),
            RecordField::real("SentBytes", sentBytes), RecordField::real("ReceivedBytes", receivedBytes)};
}

// --- GenericEvent

GenericEvent::GenericEvent() { eventNumber = ULOG_GENERIC; }

void GenericEvent::setInfo(const char* text) { copy_bounded(info, sizeof info, text); }

// The first line of the text ends the header line; further lines follow
// as tabbed lines, the form events give texts of several lines.
bool GenericEvent::formatBody(std::string& out) {
    const char* feed = strchr(info, '\n');
    if (feed == nullptr) {
        AppendFormatC(out, "%s\n", info);
        return true;
    }
    // Copies the characters before the line feed. They get no tab, because readEvent takes them
    // with readBodyLine as the first body line and looks for tabbed lines only after that.
    out.append(info, static_cast<size_t>(feed - info));
    out += '\n';
    append_tab_lines(out, feed + 1);
    return true;
}

int GenericEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string text;
    if (!readBodyLine(text, file, gotEndLine)) return 0;
    // When the first read already met the closing line, a further read would run into the next
    // event.
    if (!gotEndLine) read_tab_lines(text, file, gotEndLine);
    // A text that is too long is refused rather than cut: 1023 characters still fit beside the
    // terminating null, 1024 make the read fail and leave info unchanged.
    if (text.size() >= sizeof info) return 0;
    setInfo(text.c_str());
    return 1;
}

RecordFields GenericEvent::recordFields() {
    return {RecordField::chars("Info", info, sizeof info, Written::kWhenNotEmpty)};
}

// --- JobAbortedEvent

JobAbortedEvent::JobAbortedEvent() { eventNumber = ULOG_JOB_ABORTED; }

bool JobAbortedEvent::formatBody(std::string& out) {
    out += "Job was aborted by the user.\n";
    // Without a reason the heading stands alone, and readEvent takes that as success with the
    // reason unset.
    if (reason_.isSet()) append_tab_lines(out, reason_.get());
    return true;
}

int JobAbortedEvent::readEvent(FILE* file, bool& gotEndLine) {
    // Cleared first, so an event without a reason line does not keep the reason of an earlier
    // read.
    reason_.clear();
    if (!first_line_begins("Job was aborted by the user.", file, gotEndLine)) return 0;
    std::string_view line;
    if (!eventlog_detail::read_body_line(file, gotEndLine, line)) return 1;
    line = trimmed(line);
    // A reason of one line (the usual: the stream's next byte, already read
    // ahead, begins no further line of it) is kept without a copy between.
    const char* ahead = nullptr;
    size_t size = 0;
    // The order of the tests matters: ahead is null until stream_read_ahead has succeeded, so
    // ahead[0] comes last. If one of them fails, the copying path below reads the reason instead.
    if (eventlog_detail::fast_scans() && eventlog_detail::stream_read_ahead(file, ahead, size) && ahead[0] != '\t') {
        reason_.set(line, nullptr);
        return 1;
    }
    // The string is handed on as c_str() below, so a null byte inside the first line would hide
    // the further lines appended after it; cutting there keeps them. Without a null byte find
    // gives npos and substr keeps the whole line.
    std::string reason(line.substr(0, line.find('\0')));
    read_tab_lines(reason, file, gotEndLine);
    reason_.set(reason.c_str());
    return 1;
}

RecordFields JobAbortedEvent::recordFields() { return {RecordField::text("Reason", reason_, Written::kWhenSet)}; }

// --- JobSuspendedEvent and JobUnsuspendedEvent

JobSuspendedEvent::JobSuspendedEvent() { eventNumber = ULOG_JOB_SUSPENDED; }

bool JobSuspendedEvent::formatBody(std::string& out) {
    // The tab at the end already belongs to the next line, where readEvent expects it before the
    // count.
    out += "Job was suspended.\n\t";
    AppendFormatC(out, "Number of processes actually suspended: %d\n", numberOfPids);
    return true;
}

// Here the second line is required as well: without a readable count the read fails, and
// numberOfPids keeps its value.
int JobSuspendedEvent::readEvent(FILE* file, bool& gotEndLine) {
    if (!first_line_begins("Job was suspended.", file, gotEndLine)) return 0;
    std::string line;
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    return lodax::ScanTextC(line.c_str(), "\tNumber of processes actually suspended: %d", &numberOfPids) == 1 ? 1 : 0;
}

RecordFields JobSuspendedEvent::recordFields() { return {RecordField::number("NumberOfPIDs", numberOfPids)}; }

JobUnsuspendedEvent::JobUnsuspendedEvent() { eventNumber = ULOG_JOB_UNSUSPENDED; }

bool JobUnsuspendedEvent::formatBody(std::string& out) {
    out += "Job was unsuspended.\n";
    return true;
}

int JobUnsuspendedEvent::readEvent(FILE* file, bool& gotEndLine) {
    return first_line_begins("Job was unsuspended.", file, gotEndLine) ? 1 : 0;
}

// --- JobHeldEvent

JobHeldEvent::JobHeldEvent() { eventNumber = ULOG_JOB_HELD; }

// The codes' line is written in every case and comes last, as readEvent looks for it only in the
// last tabbed line. The reason "disk full" with codes 3 and 0 gives the heading, "\tdisk full" and
// "\tCode 3 Subcode 0".
bool JobHeldEvent::formatBody(std::string& out) {
    out += "Job was held.\n";
    if (reason_.isSet()) {
        append_tab_lines(out, reason_.get());
    } else {
        // Keeps a reason line in place, since readEvent takes the line after the heading as the
        // reason without testing it for codes. Reading turns exactly this text back into no
        // reason.
        out += "\tReason unspecified\n";
    }
    AppendFormatC(out, "\tCode %d Subcode %d\n", hold_reason_code_, hold_reason_sub_code_);
    return true;
}

// The reason's first line, its further tabbed lines, and last the codes'
// line: the codes come from the last tabbed line, so a reason line that
// happens to read like the codes stays part of the reason.
int JobHeldEvent::readEvent(FILE* file, bool& gotEndLine) {
    // All three are set back before the first line is tested, so even a failed read leaves no
    // reason or codes of an earlier event.
    reason_.clear();
    hold_reason_code_ = 0;
    hold_reason_sub_code_ = 0;
    if (!first_line_begins("Job was held.", file, gotEndLine)) return 0;
    char* first = readBodyLineCopy(file, gotEndLine);
    if (first == nullptr) return 1;
    std::string reason = first;
    // The text was copied into a string just above, so the heap line can go before more is read.
    free(first);
    std::string further;
    read_tab_lines(further, file, gotEndLine);
    // Each further line is held with a line feed before it and without its tab. With "\nsecond
    // line\nCode 3 Subcode 4" last is 12 and the text after it is the codes' line; the erase below
    // then leaves "\nsecond line". With no further lines last is npos and the codes stay 0.
    const size_t last = further.rfind('\n');
    int code = 0;
    int subcode = 0;
    // Both numbers must match, and they go into local variables first, so a line that fits only in
    // part changes no code and remains in the reason.
    if (last != std::string::npos &&
        lodax::ScanTextC(("\t" + further.substr(last + 1)).c_str(), "\tCode %d Subcode %d", &code, &subcode) == 2) {
        hold_reason_code_ = code;
        hold_reason_sub_code_ = subcode;
        further.erase(last);
    }
    reason += further;
    // Undoes the filler formatBody writes for an event without a reason.
    if (reason != "Reason unspecified") reason_.set(reason.c_str());
    return 1;
}

RecordFields JobHeldEvent::recordFields() {
    return {RecordField::text("HoldReason", reason_, Written::kWhenSet),
            RecordField::number("HoldReasonCode", hold_reason_code_).orElse(0),
            RecordField::number("HoldReasonSubCode", hold_reason_sub_code_).orElse(0)};
}

// --- JobReleasedEvent

JobReleasedEvent::JobReleasedEvent() { eventNumber = ULOG_JOB_RELEASED; }

bool JobReleasedEvent::formatBody(std::string& out) {
    out += "Job was released.\n";
    if (reason_.isSet()) append_tab_lines(out, reason_.get());
    return true;
}

// Only the heading is required; a log without a reason line is read with success.
int JobReleasedEvent::readEvent(FILE* file, bool& gotEndLine) {
    if (!first_line_begins("Job was released.", file, gotEndLine)) return 0;
    char* first = readBodyLineCopy(file, gotEndLine);
    if (first == nullptr) return 1;
    std::string reason = first;
    free(first);
    read_tab_lines(reason, file, gotEndLine);
    // An empty reason is not stored, so reason_ then stays as it was.
    if (!reason.empty()) reason_.set(reason.c_str());
    return 1;
}

RecordFields JobReleasedEvent::recordFields() { return {RecordField::text("Reason", reason_, Written::kWhenSet)}; }
