// Text, reading and record forms of the checkpoint, eviction and
// termination events.
//
// Invariants: the usage lines of eviction and termination bodies begin
// with two tabs (one ending the line before, one of the usage line), those
// of the checkpoint body with one; readers consume at most 127 characters
// after each usage line.  The eviction reader does not read the resource
// table back; the termination reader does.
#include "varkel_utils/eventlog/termination_events.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "lodax/attr_name_set.h"
#include "lodax/c_locale.h"
#include "lodax/expr_tree.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/internal/record_fields.h"
#include "varkel_utils/eventlog/internal/resource_table.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/stl_string_utils.h"

using compat_lodax::Lodax;
using eventlog_detail::RecordField;
using eventlog_detail::RecordFields;
using eventlog_detail::Written;
using lodax::AppendFormatC;
using RecordPtr = std::unique_ptr<Lodax>;

namespace {

// Passes over what is left of a usage line (its label), at most 127
// characters.
void skip_usage_label(FILE* file) {
    const char* data = nullptr;
    size_t size = 0;
    if (eventlog_detail::fast_scans() && eventlog_detail::stream_read_ahead(file, data, size)) {
        const void* feed = memchr(data, '\n', size < 127 ? size : 127);
        if (feed != nullptr) {
            eventlog_detail::stream_skip(file, static_cast<size_t>(static_cast<const char*>(feed) - data) + 1);
            return;
        }
    }
    char rest[128];
    if (fgets(rest, sizeof rest, file) == nullptr) rest[0] = '\0';
}

bool read_usage_and_label(FILE* file, ResourceUsage& usage) {
    if (!readUsageLine(file, usage)) return false;
    skip_usage_label(file);
    return true;
}

// The words the general scan reads into its fields.
struct BytesWordTexts {
    char first[6] = {};
    char second[9] = {};
    char last[22] = {};
    BytesWords words;
};

// The writer's four middles of a byte-count line, each with the words the
// general scan takes from it.
struct BytesMiddle {
    std::string_view text;
    std::string_view first, second;
};
constexpr BytesMiddle kBytesMiddles[] = {
    {"  -  Run Bytes Sent By ", "Run", "Sent"},
    {"  -  Run Bytes Received By ", "Run", "Received"},
    {"  -  Total Bytes Sent By ", "Total", "Sent"},
    {"  -  Total Bytes Received By ", "Total", "Received"},
};

// The words between the figure and whose bytes they were: one of the
// writer's middles taken whole, or any words that fit the general scan's
// fields.
bool take_bytes_words(eventlog_detail::LineCursor& in, BytesWords& words) {
    for (const BytesMiddle& middle : kBytesMiddles) {
        if (in.take(middle.text)) {
            words.first = middle.first;
            words.second = middle.second;
            return true;
        }
    }
    return in.take("  -  ") && in.word(words.first, 5) && in.take(" Bytes ") && in.word(words.second, 8) &&
           in.take(" By ");
}

// The writer's form, "\t<digits>  -  <word> Bytes <word> By <word>" with
// words of at most 5, 8 and 21 characters, read in place as the general
// scan reads it; false for any other text.  The figure has at most 15
// digits, so it is exact as a 64-bit integer and its one rounding to a
// float is the one the general scan's decimal conversion makes.
bool scan_bytes_fast(std::string_view line, float& bytes, BytesWords& words) {
    eventlog_detail::LineCursor in(line);
    long long whole = 0;
    if (!eventlog_detail::fast_scans() || !in.take('\t') || !in.digits(whole, 15)) return false;
    BytesWords taken;
    if (!take_bytes_words(in, taken) || !in.word(taken.last, 21) || !in.at_end()) return false;
    bytes = static_cast<float>(whole);
    words = taken;
    return true;
}

// "\t<bytes>  -  <Run|Total> Bytes <Sent|Received> By <whose>": the count
// of fields read, as sscanf counts them.
int scan_bytes_line(const std::string& line, float& bytes, BytesWordTexts& texts) {
    static const char kForm[] = "\t%f  -  %5s Bytes %8s By %21s";
    char* first = texts.first;
    char* second = texts.second;
    char* last = texts.last;
    int items = eventlog_detail::scan_text_fields(line.c_str(), kForm, {&bytes, first, second, last});
    if (items == eventlog_detail::kScanUnsure) {
        items = lodax::ScanTextC(line.c_str(), "\t%f  -  %5s Bytes %8s By %21s", &bytes, first, second, last);
    }
    texts.words = BytesWords{first, second, last};
    return items;
}

// Words of a few letters compared in place: a call to compare them costs
// more than the comparison.
bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

void append_usage_with_label(std::string& out, const ResourceUsage& usage, const char* label) {
    appendUsageLine(out, usage);
    out += label;
}

// How the job ended, by its first line.
enum class Ending { kUnreadable, kNormal, kAbnormal };

// The writer's ending lines, "\t(1) Normal termination (return value N)"
// and "\t(0) Abnormal termination (signal N)" with N of 1 to 9 digits (a
// signal's after an optional minus), read in place; kUnreadable for any
// other text, which the general reading takes.
Ending read_ending_fast(std::string_view line, bool& normally, int32_t& return_value, int32_t& signal_number) {
    eventlog_detail::LineCursor in(line);
    long long value = 0;
    if (!eventlog_detail::fast_scans()) return Ending::kUnreadable;
    if (in.take("\t(1) Normal termination (return value ")) {
        if (!in.digits(value, 9) || !in.take(')') || !in.at_end()) return Ending::kUnreadable;
        normally = true;
        return_value = static_cast<int32_t>(value);
        return Ending::kNormal;
    }
    if (!in.take("\t(0) Abnormal termination (signal ")) return Ending::kUnreadable;
    const bool negative = in.take('-');
    if (!in.digits(value, 9) || !in.take(')') || !in.at_end()) return Ending::kUnreadable;
    normally = false;
    signal_number = static_cast<int32_t>(negative ? -value : value);
    return Ending::kAbnormal;
}

// The "(1) Normal termination ..." or "(0) Abnormal termination ..." line;
// kUnreadable when its number is missing.
Ending read_ending_line(std::string_view view, bool& normally, int32_t& return_value, int32_t& signal_number) {
    using eventlog_detail::scan_text_fields;
    const Ending fast = read_ending_fast(view, normally, return_value, signal_number);
    if (fast != Ending::kUnreadable) return fast;
    const std::string line(view);
    int flag = 0;
    char text[128] = {};
    if (scan_text_fields(line.c_str(), "\t(%d) %127[^\r\n]", {&flag, text}) != 2) return Ending::kUnreadable;
    if (flag != 0) {
        normally = true;
        const bool read = scan_text_fields(text, "Normal termination (return value %d)", {&return_value}) == 1;
        return read ? Ending::kNormal : Ending::kUnreadable;
    }
    normally = false;
    if (scan_text_fields(text, "Abnormal termination (signal %d)", {&signal_number}) != 1) return Ending::kUnreadable;
    return Ending::kAbnormal;
}

// The line after an abnormal ending: "(1) Corefile in: <path>" or a line
// beginning "(0)".
bool read_core_line(std::string_view view, eventlog_detail::EventText& core_file) {
    if (eventlog_detail::fast_scans() && view == "\t(0) No core file") return true;
    std::string line(view);
    trim(line);
    static const char kCorePrefix[] = "(1) Corefile in: ";
    if (starts_with(line, kCorePrefix)) {
        core_file.set(line.c_str() + sizeof kCorePrefix - 1);
        return true;
    }
    return starts_with(line, "(0)");
}

// How the job ended: the ending line and, after an abnormal one, the
// core-file line.  False when a line or its number is missing.
bool read_ending(FILE* file, bool& got_end_line, bool& normally, int32_t& return_value, int32_t& signal_number,
                 eventlog_detail::EventText& core_file) {
    std::string_view view;
    if (!eventlog_detail::read_body_line(file, got_end_line, view)) return false;
    const Ending ending = read_ending_line(view, normally, return_value, signal_number);
    if (ending != Ending::kAbnormal) return ending == Ending::kNormal;
    return eventlog_detail::read_body_line(file, got_end_line, view) && read_core_line(view, core_file);
}

// Deep copies of every attribute, inserted in name order: the record's
// printed forms follow its insertion order, and they must not depend on
// how the resource record was filled.
bool absorb_in_name_order(Lodax& record, const Lodax& resources) {
    lodax::AttrNameSet names;
    for (const auto& attribute : resources) names.insert(attribute.first);
    for (const std::string& name : names) {
        lodax::ExprTree* copy = resources.LookupLocal(name)->Copy();
        if (!record.InsertAttrText(name, copy)) {
            delete copy;
            return false;
        }
    }
    return true;
}

Lodax& owned_record(Lodax*& slot) {
    if (slot == nullptr) slot = new Lodax();
    return *slot;
}

}  // namespace

// --- CheckpointedEvent

CheckpointedEvent::CheckpointedEvent() { eventNumber = ULOG_CHECKPOINTED; }

bool CheckpointedEvent::formatBody(std::string& out) {
    out += "Job was checkpointed.\n";
    append_usage_with_label(out, runRemoteUsage, "  -  Run Remote Usage\n");
    append_usage_with_label(out, runLocalUsage, "  -  Run Local Usage\n");
    AppendFormatC(out, "\t%.0f  -  Run Bytes Sent By Job For Checkpoint\n", static_cast<double>(sentBytes));
    return true;
}

int CheckpointedEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string line;
    if (!readBodyLineAfter("Job was checkpointed.", line, file, gotEndLine)) return 0;
    if (!read_usage_and_label(file, runRemoteUsage) || !read_usage_and_label(file, runLocalUsage)) return 0;
    if (readBodyLine(line, file, gotEndLine)) {
        lodax::ScanTextC(line.c_str(), "\t%f  -  Run Bytes Sent By Job For Checkpoint", &sentBytes);
    }
    return 1;
}

RecordFields CheckpointedEvent::recordFields() {
    return {RecordField::usage("RunLocalUsage", runLocalUsage), RecordField::usage("RunRemoteUsage", runRemoteUsage),
            RecordField::real("SentBytes", sentBytes)};
}

// --- JobEvictedEvent

JobEvictedEvent::JobEvictedEvent() { eventNumber = ULOG_JOB_EVICTED; }

JobEvictedEvent::~JobEvictedEvent() { delete resources_; }

Lodax& JobEvictedEvent::resourceRecord() { return owned_record(resources_); }

bool JobEvictedEvent::formatBody(std::string& out) {
    out += "Job was evicted.\n\t";
    if (terminatedAndRequeued) {
        out += "(0) Job terminated and was requeued\n\t";
    } else if (checkpointed) {
        out += "(1) Job was checkpointed.\n\t";
    } else {
        out += "(0) Job was not checkpointed.\n\t";
    }
    append_usage_with_label(out, runRemoteUsage, "  -  Run Remote Usage\n\t");
    append_usage_with_label(out, runLocalUsage, "  -  Run Local Usage\n");
    AppendFormatC(out, "\t%.0f  -  Run Bytes Sent By Job\n", static_cast<double>(sentBytes));
    AppendFormatC(out, "\t%.0f  -  Run Bytes Received By Job\n", static_cast<double>(receivedBytes));
    if (terminatedAndRequeued) {
        if (terminatedNormally) {
            AppendFormatC(out, "\t(1) Normal termination (return value %d)\n", returnValue);
        } else {
            AppendFormatC(out, "\t(0) Abnormal termination (signal %d)\n", signalNumber);
            if (core_file_.isSet()) {
                AppendFormatC(out, "\t(1) Corefile in: %s\n", core_file_.get());
            } else {
                out += "\t(0) No core file\n";
            }
        }
        if (reason_.isSet()) AppendFormatC(out, "\t%s\n", reason_.get());
    }
    formatResourceTable(out, resources_);
    return true;
}

int JobEvictedEvent::readEvent(FILE* file, bool& gotEndLine) {
    reason_.clear();
    core_file_.clear();
    std::string line;
    if (!readBodyLineAfter("Job was evicted.", line, file, gotEndLine)) return 0;
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    int flag = 0;
    char text[128] = {};
    if (lodax::ScanTextC(line.c_str(), "\t(%d) %127[a-zA-z ]", &flag, text) != 2) return 0;
    checkpointed = flag != 0;
    terminatedAndRequeued = strncmp(text, "Job terminated and was requeued", 31) == 0;
    if (!read_usage_and_label(file, runRemoteUsage) || !read_usage_and_label(file, runLocalUsage)) return 0;

    if (!readBodyLine(line, file, gotEndLine)) return 1;
    if (lodax::ScanTextC(line.c_str(), "\t%f  -  Run Bytes Sent By Job", &sentBytes) != 1) return 1;
    if (!readBodyLine(line, file, gotEndLine)) return 1;
    if (lodax::ScanTextC(line.c_str(), "\t%f  -  Run Bytes Received By Job", &receivedBytes) != 1) return 1;
    if (!terminatedAndRequeued) return 1;

    if (!read_ending(file, gotEndLine, terminatedNormally, returnValue, signalNumber, core_file_)) return 0;
    reason_.adopt(readBodyLineCopy(file, gotEndLine));
    return 1;
}

RecordFields JobEvictedEvent::recordFields() {
    return {
        RecordField::flag("Checkpointed", checkpointed),
        RecordField::usage("RunLocalUsage", runLocalUsage),
        RecordField::usage("RunRemoteUsage", runRemoteUsage),
        RecordField::real("SentBytes", sentBytes),
        RecordField::real("ReceivedBytes", receivedBytes),
        RecordField::flag("TerminatedAndRequeued", terminatedAndRequeued),
        RecordField::flag("TerminatedNormally", terminatedNormally),
        RecordField::number("ReturnValue", returnValue, Written::kWhenNotNegative),
        RecordField::number("TerminatedBySignal", signalNumber, Written::kWhenNotNegative),
        RecordField::text("Reason", reason_, Written::kWhenSet),
        RecordField::text("CoreFile", core_file_, Written::kWhenSet),
    };
}

// --- TerminatedEvent

TerminatedEvent::~TerminatedEvent() { delete resources_; }

Lodax& TerminatedEvent::resourceRecord() { return owned_record(resources_); }

bool TerminatedEvent::formatTerminatedBody(std::string& out, const char* whose) {
    if (terminatedNormally) {
        AppendFormatC(out, "\t(1) Normal termination (return value %d)\n\t", returnValue);
    } else {
        AppendFormatC(out, "\t(0) Abnormal termination (signal %d)\n", signalNumber);
        if (core_file_.isSet()) {
            AppendFormatC(out, "\t(1) Corefile in: %s\n\t", core_file_.get());
        } else {
            out += "\t(0) No core file\n\t";
        }
    }
    append_usage_with_label(out, runRemoteUsage, "  -  Run Remote Usage\n\t");
    append_usage_with_label(out, runLocalUsage, "  -  Run Local Usage\n\t");
    append_usage_with_label(out, totalRemoteUsage, "  -  Total Remote Usage\n\t");
    append_usage_with_label(out, totalLocalUsage, "  -  Total Local Usage\n");
    AppendFormatC(out, "\t%.0f  -  Run Bytes Sent By %s\n", static_cast<double>(sentBytes), whose);
    AppendFormatC(out, "\t%.0f  -  Run Bytes Received By %s\n", static_cast<double>(receivedBytes), whose);
    AppendFormatC(out, "\t%.0f  -  Total Bytes Sent By %s\n", static_cast<double>(totalSentBytes), whose);
    AppendFormatC(out, "\t%.0f  -  Total Bytes Received By %s\n", static_cast<double>(totalReceivedBytes), whose);
    formatResourceTable(out, resources_);
    return true;
}

int TerminatedEvent::readTerminatedBody(FILE* file, bool& gotEndLine, const char* whose) {
    if (resources_ != nullptr) resources_->Clear();
    if (!read_ending(file, gotEndLine, terminatedNormally, returnValue, signalNumber, core_file_)) return 0;
    if (!read_usage_and_label(file, runRemoteUsage) || !read_usage_and_label(file, runLocalUsage) ||
        !read_usage_and_label(file, totalRemoteUsage) || !read_usage_and_label(file, totalLocalUsage)) {
        return 0;
    }

    const std::string_view owner(whose);
    std::string line;
    std::string_view view;
    bool in_table = false;
    ResourceTableColumns columns;
    while (eventlog_detail::read_body_line(file, gotEndLine, view)) {
        float bytes = 0;
        BytesWords words;
        if (!in_table && scan_bytes_fast(view, bytes, words)) {
            noteBytes(bytes, words, owner);
            continue;
        }
        line.assign(view.data(), view.size());
        if (in_table) {
            if (line.find(':') == std::string::npos) break;
            readResourceTableRow(columns, line, *resources_);
            continue;
        }
        BytesWordTexts texts;
        if (scan_bytes_line(line, bytes, texts) == 4) {
            noteBytes(bytes, texts.words, owner);
            continue;
        }
        if (!starts_with(line, "\tPartitionable ")) break;
        columns = measure_resource_table_header(line);
        resourceRecord().Clear();
        in_table = true;
    }
    return 1;
}

void TerminatedEvent::noteBytes(float bytes, const BytesWords& words, std::string_view whose) {
    if (!same_word(words.last, whose)) return;
    const bool run = same_word(words.first, "Run");
    const bool total = same_word(words.first, "Total");
    const bool sent = same_word(words.second, "Sent");
    const bool received = same_word(words.second, "Received");
    if (run && sent) sentBytes = bytes;
    if (run && received) receivedBytes = bytes;
    if (total && sent) totalSentBytes = bytes;
    if (total && received) totalReceivedBytes = bytes;
}

// The resource table's attributes come between the header's and the
// fields'.
Lodax* TerminatedEvent::toLodax(bool utc) {
    RecordPtr record(headerToLodax(utc));
    if (!record) return nullptr;
    if (resources_ != nullptr && !absorb_in_name_order(*record, *resources_)) return nullptr;
    return recordFields().assignAll(*record) ? record.release() : nullptr;
}

void TerminatedEvent::initFromLodax(const Lodax* record) {
    if (record == nullptr) return;
    headerFromLodax(*record);
    loadResourcesFromLodax(*record, resources_);
    recordFields().lookupAll(*record);
}

RecordFields TerminatedEvent::recordFields() {
    return {
        RecordField::flag("TerminatedNormally", terminatedNormally),
        RecordField::number("ReturnValue", returnValue, Written::kWhenNotNegative),
        RecordField::number("TerminatedBySignal", signalNumber, Written::kWhenNotNegative),
        RecordField::text("CoreFile", core_file_, Written::kWhenSet),
        RecordField::usage("RunLocalUsage", runLocalUsage),
        RecordField::usage("RunRemoteUsage", runRemoteUsage),
        RecordField::usage("TotalLocalUsage", totalLocalUsage),
        RecordField::usage("TotalRemoteUsage", totalRemoteUsage),
        RecordField::real("SentBytes", sentBytes),
        RecordField::real("ReceivedBytes", receivedBytes),
        RecordField::real("TotalSentBytes", totalSentBytes),
        RecordField::real("TotalReceivedBytes", totalReceivedBytes),
    };
}

// --- JobTerminatedEvent and NodeTerminatedEvent

JobTerminatedEvent::JobTerminatedEvent() { eventNumber = ULOG_JOB_TERMINATED; }

bool JobTerminatedEvent::formatBody(std::string& out) {
    out += "Job terminated.\n";
    return formatTerminatedBody(out, "Job");
}

int JobTerminatedEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string_view rest;
    if (!eventlog_detail::read_body_line_after(file, gotEndLine, "Job terminated.", rest)) return 0;
    return readTerminatedBody(file, gotEndLine, "Job");
}

NodeTerminatedEvent::NodeTerminatedEvent() { eventNumber = ULOG_NODE_TERMINATED; }

bool NodeTerminatedEvent::formatBody(std::string& out) {
    AppendFormatC(out, "Node %d terminated.\n", node);
    return formatTerminatedBody(out, "Node");
}

int NodeTerminatedEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string line;
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    if (lodax::ScanTextC(line.c_str(), "Node %d terminated.", &node) != 1) return 0;
    return readTerminatedBody(file, gotEndLine, "Node");
}

RecordFields NodeTerminatedEvent::recordFields() {
    return TerminatedEvent::recordFields().add({RecordField::number("Node", node, Written::kWhenNotNegative)});
}
