// Text, reading and record forms of the status, attribute, PRE-skip and
// job-factory events.
//
// Invariants: the texts are read by other tools character for character.
// The factory events' readers take lines of at most 511 characters and
// succeed with whatever they found; the hold code of a paused factory is
// not reset before reading, so a log without its line keeps the value the
// event had.
#include "varkel_utils/eventlog/internal/status_factory_events.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lodax/c_locale.h"
#include "platform/ascii_text.h"
#include "varkel_utils/eventlog/internal/record_fields.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/stl_string_utils.h"

using compat_lodax::Lodax;
using eventlog_detail::EventText;
using eventlog_detail::RecordField;
using eventlog_detail::RecordFields;
using eventlog_detail::Written;
using lodax::AppendFormatC;
using RecordPtr = std::unique_ptr<Lodax>;

namespace {

constexpr int kFactoryLine = 512;
// The first body line of a factory submission: the label, then the host.
constexpr char kFactoryHostLabel[] = "Factory submitted from host: ";
// Longest name or value, in characters, that AttributeUpdate::readEvent accepts.
constexpr size_t kLongestWord = 4095;

// One line of at most 511 characters with its line end removed.
bool read_factory_line(FILE* file, bool& gotEndLine, char* buffer) {
    // The buffer arrives as a bare pointer, so each caller must provide kFactoryLine bytes.
    return ULogEvent::readBodyLineToBuffer(file, gotEndLine, buffer, kFactoryLine, true, false);
}

// The ending zero is not in the list, so the loop stops there at the latest. The result points
// into text and lasts no longer than it does.
const char* skip_blanks(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\f' || *text == '\v') {
        ++text;
    }
    return text;
}

// The first line; when it is the description (it holds the word, or the
// word capitalised), the next line instead.  False when either cannot be read.
bool read_after_description(FILE* file, bool& gotEndLine, char* buffer, const char* word, const char* capitalised) {
    if (!read_factory_line(file, gotEndLine, buffer)) return false;
    // Both spellings are needed because strstr minds the case. "Factory removed" holds "remove"
    // and is replaced in the buffer by the next line; a first line without the word is kept as
    // data.
    if (strstr(buffer, word) || strstr(buffer, capitalised)) return read_factory_line(file, gotEndLine, buffer);
    return true;
}

// The rest of the line after leading white space, when not empty.
void take_reason(const char* line, EventText& reason) {
    const char* rest = skip_blanks(line);
    // A blank line leaves reason as the caller set it, so an emptied reason stays unset instead of
    // becoming empty text.
    if (*rest != '\0') reason.set(rest);
}

// Compares just the length of word, so text may go on after it: "Error -3" begins with "error".
bool begins_nocase(const char* text, const char* word) { return ascii_strnicmp(text, word, strlen(word)) == 0; }

}  // namespace

// --- JobAdInformationEvent

JobAdInformationEvent::JobAdInformationEvent() { eventNumber = ULOG_JOB_AD_INFORMATION; }

// The event owns its ad; readEvent and initFromLodax replace it the same way, by deleting the old
// one.
JobAdInformationEvent::~JobAdInformationEvent() { delete job_ad_; }

// Makes the ad on first use, so an event that was given nothing keeps a null pointer. The
// reference goes stale once readEvent or initFromLodax replaces the ad.
Lodax& JobAdInformationEvent::jobAd() {
    if (job_ad_ == nullptr) job_ad_ = new Lodax();
    return *job_ad_;
}

// These setters go through jobAd(), so the first assignment creates the ad. Whether the ad took
// the value is not passed on.
void JobAdInformationEvent::AssignValue(const char* name, const char* value) { jobAd().AssignValue(name, value); }
void JobAdInformationEvent::AssignValue(const char* name, int value) { jobAd().AssignValue(name, value); }
void JobAdInformationEvent::AssignValue(const char* name, long long value) { jobAd().AssignValue(name, value); }
void JobAdInformationEvent::AssignValue(const char* name, double value) { jobAd().AssignValue(name, value); }
void JobAdInformationEvent::AssignValue(const char* name, bool value) { jobAd().AssignValue(name, value); }

// The lookups do not create an ad. With none there the answer is false and value is not touched.
bool JobAdInformationEvent::LookupBoolValue(const char* name, bool& value) const {
    return job_ad_ != nullptr && job_ad_->LookupBoolValue(name, value);
}
bool JobAdInformationEvent::LookupRealValue(const char* name, float& value) const {
    return job_ad_ != nullptr && job_ad_->LookupRealValue(name, value);
}
bool JobAdInformationEvent::LookupRealValue(const char* name, double& value) const {
    return job_ad_ != nullptr && job_ad_->LookupRealValue(name, value);
}
bool JobAdInformationEvent::LookupIntValue(const char* name, int& value) const {
    return job_ad_ != nullptr && job_ad_->LookupIntValue(name, value);
}
bool JobAdInformationEvent::LookupIntValue(const char* name, long long& value) const {
    return job_ad_ != nullptr && job_ad_->LookupIntValue(name, value);
}
bool JobAdInformationEvent::LookupString(const char* name, char** value) const {
    return job_ad_ != nullptr && job_ad_->LookupString(name, value);
}

// The first line is added before the ad is checked, so on a false return without an ad the output
// already holds it.
bool JobAdInformationEvent::formatBody(std::string& out) {
    out += "Job ad information event triggered.\n";
    if (job_ad_ == nullptr) return false;
    return formatAdImpl(out, *job_ad_, true);
}

int JobAdInformationEvent::readEvent(FILE* file, bool& gotEndLine) {
    std::string line;
    // If the opening line does not match, the event still has its former ad; past this point the
    // old ad is gone even when reading fails.
    if (!readBodyLineAfter("Job ad information event triggered.", line, file, gotEndLine)) return 0;
    delete job_ad_;
    job_ad_ = new Lodax();
    int attributes = 0;
    while (readBodyLine(line, file, gotEndLine)) {
        // One line that does not parse as an attribute fails the event, though the ad keeps the
        // lines read before it.
        if (!job_ad_->InsertAttrText(line)) return 0;
        ++attributes;
    }
    // An ad without a single attribute counts as a failed read.
    return attributes > 0 ? 1 : 0;
}

// Starts from the base event's record and merges the ad into it. The unique_ptr frees the
// half-built record on the early return.
Lodax* JobAdInformationEvent::toLodax(bool utc) {
    RecordPtr record(ULogEvent::toLodax(utc));
    if (!record) return nullptr;
    if (job_ad_ != nullptr) {
        // The event's own attributes win over the ad's of the same name.
        for (const auto& attribute : *job_ad_) {
            if (record->LookupLocal(attribute.first) != nullptr) continue;
            lodax::ExprTree* copy = attribute.second->Copy();
            // The record takes over the copy when the insert succeeds; after a refusal it is still
            // ours to delete.
            if (!record->InsertAttrText(attribute.first, copy)) {
                delete copy;
                return nullptr;
            }
        }
    }
    // Set after the merge, so the record ends with this event's kind whatever the ad carried.
    record->SetOwnKind("JobAdInformationEvent");
    return record.release();
}

// A null record changes nothing. Otherwise the ad becomes a copy of the whole record, including
// the attributes that the base event reads for itself.
void JobAdInformationEvent::initFromLodax(const Lodax* record) {
    if (record == nullptr) return;
    ULogEvent::initFromLodax(record);
    delete job_ad_;
    job_ad_ = new Lodax(*record);
}

// --- the status events

OneLineStatusEvent::OneLineStatusEvent(int number, const char* line) : line_(line) { eventNumber = number; }

// The same line_ is written here and expected by readEvent, so the two forms cannot drift apart.
bool OneLineStatusEvent::formatBody(std::string& out) {
    AppendFormatC(out, "%s\n", line_);
    return true;
}

int OneLineStatusEvent::readEvent(FILE* file, bool& gotEndLine) {
    return eventlog_detail::first_line_begins(line_, file, gotEndLine) ? 1 : 0;
}

// The four status events differ just in number and sentence. The sentences are string literals, so
// the pointer stays good for the life of the program.
JobStatusUnknownEvent::JobStatusUnknownEvent()
    : OneLineStatusEvent(ULOG_JOB_STATUS_UNKNOWN, "The job's remote status is unknown") {}

JobStatusKnownEvent::JobStatusKnownEvent()
    : OneLineStatusEvent(ULOG_JOB_STATUS_KNOWN, "The job's remote status is known again") {}

JobStageInEvent::JobStageInEvent()
    : OneLineStatusEvent(ULOG_JOB_STAGE_IN, "Job is performing stage-in of input files") {}

JobStageOutEvent::JobStageOutEvent()
    : OneLineStatusEvent(ULOG_JOB_STAGE_OUT, "Job is performing stage-out of output files") {}

// --- AttributeUpdate

AttributeUpdate::AttributeUpdate() { eventNumber = ULOG_ATTRIBUTE_UPDATE; }

// Null is ignored in these setters and keeps the value already there; it does not clear it.
void AttributeUpdate::setName(const char* name) {
    if (name != nullptr) name_.set(name);
}

void AttributeUpdate::setValue(const char* value) {
    if (value != nullptr) value_.set(value);
}

void AttributeUpdate::setOldValue(const char* value) {
    if (value != nullptr) old_value_.set(value);
}

// An old value switches the sentence from "Setting job attribute A to 2" to "Changing job
// attribute A from 1 to 2". An unset name or value is written as nothing, since a null must not
// reach %s.
bool AttributeUpdate::formatBody(std::string& out) {
    const char* name = name_.isSet() ? name_.get() : "";
    const char* value = value_.isSet() ? value_.get() : "";
    if (old_value_.isSet()) {
        AppendFormatC(out, "Changing job attribute %s from %s to %s\n", name, old_value_.get(), value);
    } else {
        AppendFormatC(out, "Setting job attribute %s to %s\n", name, value);
    }
    return true;
}

int AttributeUpdate::readEvent(FILE* file, bool& gotEndLine) {
    name_.clear();
    value_.clear();
    old_value_.clear();
    std::string line;
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    // Each word fits the line, so the buffers cannot overflow; a word
    // longer than the format allows is refused, not cut.
    std::vector<char> name(line.size() + 1, '\0');
    std::vector<char> old_value(line.size() + 1, '\0');
    std::vector<char> value(line.size() + 1, '\0');
    auto fits = [](const std::vector<char>& word) { return strlen(word.data()) <= kLongestWord; };
    // All three words must be found. The first word of the sentence tells the two forms apart, so
    // a "Setting" line stops here at once and goes on to the second pattern.
    if (lodax::ScanTextC(line.c_str(), "Changing job attribute %s from %s to %s", name.data(), old_value.data(),
                         value.data()) == 3) {
        // The members were cleared at the start and are set after this test, so a refused line
        // leaves them unset and not half filled.
        if (!fits(name) || !fits(old_value) || !fits(value)) return 0;
        name_.set(name.data());
        old_value_.set(old_value.data());
        value_.set(value.data());
        return 1;
    }
    if (lodax::ScanTextC(line.c_str(), "Setting job attribute %s to %s", name.data(), value.data()) == 2) {
        if (!fits(name) || !fits(value)) return 0;
        name_.set(name.data());
        value_.set(value.data());
        return 1;
    }
    return 0;
}

// A value that does not go in is left out; the record still names the
// change.
RecordFields AttributeUpdate::recordFields() {
    // The old value is not among the fields; it appears in the text form alone.
    return RecordFields::leavingOutFailures({RecordField::text("Attribute", name_, Written::kWhenSet),
                                             RecordField::text("Value", value_, Written::kWhenSet)});
}

// --- PreSkipEvent

PreSkipEvent::PreSkipEvent() { eventNumber = ULOG_PRESKIP; }

bool PreSkipEvent::formatBody(std::string& out) {
    out += "PRE script return value is PRE_SKIP value\n";
    // Without notes the event is reported as failed, although its first line is already in the
    // output. readEvent asks for the notes line as well.
    if (!skip_event_log_notes_.isSet()) return false;
    // The precision cuts the notes at 8191 characters.
    AppendFormatC(out, "    %.8191s\n", skip_event_log_notes_.get());
    return true;
}

int PreSkipEvent::readEvent(FILE* file, bool& gotEndLine) {
    skip_event_log_notes_.clear();
    std::string line;
    // The first line is read past without comparing its text; the second holds the notes, and trim
    // removes the indent that formatBody put before them.
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    if (!readBodyLine(line, file, gotEndLine)) return 0;
    trim(line);
    setSkipEventLogNotes(line.c_str());
    // Blank notes are stored first and then reported as a failed read.
    return line.empty() ? 0 : 1;
}

RecordFields PreSkipEvent::recordFields() { return {RecordField::text("SkipEventLogNotes", skip_event_log_notes_)}; }

// --- FactorySubmitEvent

FactorySubmitEvent::FactorySubmitEvent() { eventNumber = ULOG_CLUSTER_SUBMIT; }

bool FactorySubmitEvent::formatBody(std::string& out) {
    out += kFactoryHostLabel;
    // The host line is written even without a host, because readEvent requires its label.
    AppendFormatC(out, "%s\n", submit_host_.isSet() ? submit_host_.get() : "");
    // Notes lines carry no label, so readEvent tells them apart by position: the first is the log
    // notes, the second the user notes.
    if (log_notes_.isSet()) AppendFormatC(out, "    %.8191s\n", log_notes_.get());
    if (user_notes_.isSet()) AppendFormatC(out, "    %.8191s\n", user_notes_.get());
    return true;
}

int FactorySubmitEvent::readEvent(FILE* file, bool& gotEndLine) {
    submit_host_.clear();
    log_notes_.clear();
    std::string host;
    if (!readBodyLineAfter(kFactoryHostLabel, host, file, gotEndLine)) return 0;
    setSubmitHost(host.c_str());
    log_notes_.adopt(readBodyLineCopy(file, gotEndLine));
    // A second notes line is looked for only after a first one was found.
    if (log_notes_.isSet()) user_notes_.adopt(readBodyLineCopy(file, gotEndLine));
    return 1;
}

RecordFields FactorySubmitEvent::recordFields() { return {RecordField::text("SubmitHost", submit_host_)}; }

// --- FactoryRemoveEvent

FactoryRemoveEvent::FactoryRemoveEvent() { eventNumber = ULOG_CLUSTER_REMOVE; }

// completion is a code: below zero an error, 0 incomplete, 1 complete, and anything above 1 is
// written as paused. The state shares a line with the counts, after a tab.
bool FactoryRemoveEvent::formatBody(std::string& out) {
    out += "Factory removed\n";
    AppendFormatC(out, "\tMaterialized %d jobs from %d items.", nextProcId, nextRow);
    if (completion < 0) {
        AppendFormatC(out, "\tError %d\n", completion);
    } else if (completion == 1) {
        out += "\tComplete\n";
    } else if (completion == 0) {
        out += "\tIncomplete\n";
    } else {
        out += "\tPaused\n";
    }
    if (notes_.isSet()) AppendFormatC(out, "\t%s\n", notes_.get());
    return true;
}

// Sets the members to defaults first, then fills in what the text offers. A missing or shorter
// body still returns 1; a null file alone gives 0.
int FactoryRemoveEvent::readEvent(FILE* file, bool& gotEndLine) {
    if (file == nullptr) return 0;
    nextProcId = 0;
    nextRow = 0;
    completion = 0;
    notes_.clear();
    char buffer[kFactoryLine];
    if (!read_after_description(file, gotEndLine, buffer, "remove", "Remove")) return 1;
    const char* text = skip_blanks(buffer);
    int procs = 0;
    int rows = 0;
    // Both numbers must be found before either is stored. If they are not, text stays at the start
    // of the line and the state word is looked for there.
    if (lodax::ScanTextC(text, "Materialized %d jobs from %d items.", &procs, &rows) == 2) {
        nextProcId = procs;
        nextRow = rows;
        const char* after = strstr(text, "items.");
        // 6 is the length of "items.", so text now stands at the state word after the tab.
        if (after != nullptr) text = skip_blanks(after + 6);
    }
    if (begins_nocase(text, "error")) {
        int code = atoi(text + 5);
        // "Error -3" gives -3. A missing, zero or positive number becomes -1, so that an error
        // keeps a completion below zero.
        completion = code < 0 ? code : -1;
    } else if (begins_nocase(text, "Complete")) {
        // "Incomplete" matches none of these words and keeps the 0 set at the start. "Paused"
        // gives 2, whatever number above 1 was written.
        completion = 1;
    } else if (begins_nocase(text, "Paused")) {
        completion = 2;
    }
    // This reuses the buffer that text points into, so the state word must have been dealt with
    // before.
    if (!read_factory_line(file, gotEndLine, buffer)) return 1;
    take_reason(buffer, notes_);
    return 1;
}

// The numbers fall back to 0, the same values readEvent starts from, so an event filled from a
// record without them does not keep older counts.
RecordFields FactoryRemoveEvent::recordFields() {
    return {
        RecordField::text("Notes", notes_, Written::kWhenSet),
        RecordField::number("NextProcId", nextProcId).orElse(0),
        RecordField::number("NextRow", nextRow).orElse(0),
        RecordField::number("Completion", completion).orElse(0),
    };
}

// --- FactoryPausedEvent

FactoryPausedEvent::FactoryPausedEvent() { eventNumber = ULOG_FACTORY_PAUSED; }

bool FactoryPausedEvent::formatBody(std::string& out) {
    out += "Job Materialization Paused\n";
    // A pause code without a reason still gets a line with just a tab. The reader takes the line
    // after the description as the reason, so without this one the code line would be read as the
    // reason.
    if (reason_.isSet() || pauseCode != 0) AppendFormatC(out, "\t%s\n", reason_.isSet() ? reason_.get() : "");
    if (pauseCode != 0) AppendFormatC(out, "\tPauseCode %d\n", pauseCode);
    if (holdCode != 0) AppendFormatC(out, "\tHoldCode %d\n", holdCode);
    return true;
}

// Succeeds with what it finds, apart from a null file. After the description and the reason, the
// code lines are read until one holds neither code or the body ends.
int FactoryPausedEvent::readEvent(FILE* file, bool& gotEndLine) {
    if (file == nullptr) return 0;
    pauseCode = 0;
    reason_.clear();
    char buffer[kFactoryLine];
    if (!read_after_description(file, gotEndLine, buffer, "pause", "Pause")) return 1;
    take_reason(buffer, reason_);
    while (read_factory_line(file, gotEndLine, buffer)) {
        const char* rest = buffer;
        static const char kPause[] = "PauseCode ";
        static const char kHold[] = "HoldCode ";
        if (const char* pause = strstr(buffer, kPause)) {
            char* end = nullptr;
            pauseCode = static_cast<int32_t>(strtol(pause + sizeof kPause - 1, &end, 10));
            // strtol leaves end just after the number, so the search for a hold code goes on in
            // the rest of the same line. "PauseCode 3 HoldCode 5" therefore gives both.
            rest = end;
            // A line with the pause code alone is normal and must not reach the break below, or a
            // hold code on the next line would be missed.
            if (strstr(rest, "HoldCode") == nullptr) continue;
        }
        const char* hold = strstr(rest, kHold);
        // A line without either code ends the body.
        if (hold == nullptr) break;
        holdCode = static_cast<int32_t>(strtol(hold + sizeof kHold - 1, nullptr, 10));
    }
    return 1;
}

// The reason and the pause code are reset when the record lacks them. The hold code has no orElse,
// so it keeps its value, as it does in readEvent.
RecordFields FactoryPausedEvent::recordFields() {
    return {RecordField::text("Reason", reason_, Written::kWhenSet).orElse(0),
            RecordField::number("PauseCode", pauseCode).orElse(0), RecordField::number("HoldCode", holdCode)};
}

// --- FactoryResumedEvent

FactoryResumedEvent::FactoryResumedEvent() { eventNumber = ULOG_FACTORY_RESUMED; }

bool FactoryResumedEvent::formatBody(std::string& out) {
    out += "Job Materialization Resumed\n";
    if (reason_.isSet()) AppendFormatC(out, "\t%s\n", reason_.get());
    return true;
}

// A missing reason is no error: the result is 1 with the reason left unset. The description line
// may be absent, in which case the first line is itself the reason.
int FactoryResumedEvent::readEvent(FILE* file, bool& gotEndLine) {
    if (file == nullptr) return 0;
    reason_.clear();
    char buffer[kFactoryLine];
    if (!read_after_description(file, gotEndLine, buffer, "resume", "Resume")) return 1;
    take_reason(buffer, reason_);
    return 1;
}

// Written when a reason is set; on reading, orElse clears the old reason first, just as readEvent
// does.
RecordFields FactoryResumedEvent::recordFields() {
    return {RecordField::text("Reason", reason_, Written::kWhenSet).orElse(0)};
}
