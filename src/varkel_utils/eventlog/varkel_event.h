// The job event model: the event numbers and their names, the base of
// every event class with its text header and its record form, the option
// bits of the text form, the line readers that event bodies read with,
// FutureEvent (which carries any event this build does not know) and the
// factory that makes an event from a number or a record.
//
// Invariants: an event's text form is its header, its body lines and a
// closing "..." line that the log writer adds; each form is fixed character
// for character because other tools read it.  eventTime is 64-bit seconds
// since 1970 UTC; the header shows it in local time unless asked for UTC.
// Nothing here depends on the process locale.  Events own their texts;
// records returned by toLodax belong to the caller.
#ifndef VARKEL_UTILS_EVENTLOG_VARKEL_EVENT_H
#define VARKEL_UTILS_EVENTLOG_VARKEL_EVENT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "varkel_utils/eventlog/event_kinds.h"

namespace compat_lodax {
class Lodax;
}
namespace eventlog_detail {
class RecordFields;
}

// The event numbers, one per row of event_kinds.h: ULOG_SUBMIT = 0 up to
// ULOG_NONE, the number after the last kind.
#define VARKEL_EVENT_NUMBER(name, number, my_type, event_class) ULOG_##name = number,
enum ULogEventNumber : int { VARKEL_EVENT_KINDS(VARKEL_EVENT_NUMBER) };
#undef VARKEL_EVENT_NUMBER

// The name of an event number ("ULOG_SUBMIT", ...); "ULOG_FUTURE_EVENT"
// from 40 up; null for every negative number.
const char* job_event_names(int number);
// The MyType of the record form of an event number; "FutureEvent" for the
// numbers without a type of their own.
const char* job_event_my_type(int number);

// Option bits of the text form.
enum ULogFormatOption : int {
    ULOG_FORMAT_XML = 0x01,
    ULOG_FORMAT_ISO_DATE = 0x10,
    ULOG_FORMAT_UTC = 0x20,
    ULOG_FORMAT_SUB_SECOND = 0x40,
};

// The option bits after applying the words of the text (separated by any
// run of ",", blank, tab, CR and LF) to startBits; a leading "!" negates a
// word; unknown words are ignored.  A null text returns startBits.
int parseFormatOptions(const char* text, int startBits);

// True exactly for "...", "...\n" and "...\r\n".
bool isEventEndLine(const char* text);
// The same for a line read by count, which may hold NUL bytes.
bool isEventEndLine(std::string_view line);

class ULogEvent {
public:
    virtual ~ULogEvent();

    // A new record holding the event (the caller owns it), or null when an
    // insert failed: the header's attributes, then recordFields().
    // EventTime is in UTC with a "Z" when utc is set.
    virtual compat_lodax::Lodax* toLodax(bool utc);
    // Sets the fields the record holds (the header's, then recordFields());
    // nothing for a null record.
    virtual void initFromLodax(const compat_lodax::Lodax* record);
    // Reads the body from just after the header: 1 on success, 0 on
    // failure; gotEndLine is set when the closing "..." line was consumed.
    virtual int readEvent(FILE* file, bool& gotEndLine) = 0;
    // Appends the body lines, each ending in "\n".
    virtual bool formatBody(std::string& out) = 0;

    // The rest of one event whose number the caller has read: header, then
    // body.  1 only when both were read.
    int getEvent(FILE* file, bool& gotEndLine);
    bool formatEventText(std::string& out, int options);
    bool formatHeaderText(std::string& out, int options);
    int readHeaderText(FILE* file);
    const char* eventName() const { return job_event_names(eventNumber); }

    // --- line readers of the event bodies.  Each returns false at the end
    // of input and at a closing "..." line, which sets gotEndLine.
    // The next line of any length; chomp drops "\n" and a "\r" before it.
    static bool readBodyLine(std::string& line, FILE* file, bool& gotEndLine, bool chomp = true);
    // out receives the rest of the line after the prefix; false (out empty)
    // when the line does not begin with it.  The line is consumed either way.
    static bool readBodyLineAfter(const char* prefix, std::string& out, FILE* file, bool& gotEndLine,
                                  bool chomp = true);
    // A malloc'd copy of the next line (trimmed at both ends with trim), or
    // null; the caller frees it.
    static char* readBodyLineCopy(FILE* file, bool& gotEndLine, bool chomp = true, bool trim = true);
    // At most size - 1 characters into the buffer; false also for an empty
    // read and for a line that did not fit (its rest stays unread).
    static bool readBodyLineToBuffer(FILE* file, bool& gotEndLine, char* buffer, int size, bool chomp = true,
                                     bool trim = true);

    int32_t eventNumber = -1;
    int32_t cluster = -1;
    int32_t proc = -1;
    int32_t subproc = -1;
    int64_t eventTime;

protected:
    ULogEvent();
    ULogEvent(const ULogEvent&) = delete;
    ULogEvent& operator=(const ULogEvent&) = delete;

    // The attributes of the event's own record form, in record order,
    // pointing into this event: both toLodax and initFromLodax follow it,
    // so an attribute is named once.  None here.
    virtual eventlog_detail::RecordFields recordFields();
    // The header's part of the record alone (number, type, time, job id),
    // or null when an insert failed.
    compat_lodax::Lodax* headerToLodax(bool utc);
    void headerFromLodax(const compat_lodax::Lodax& record);
};

// Any event this build has no class for: its first body line and the rest
// of its body kept as they were read, so it can be written back unchanged.
class FutureEvent : public ULogEvent {
public:
    explicit FutureEvent(int number);

    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const std::string& head() const { return head_; }
    const std::string& payload() const { return payload_; }
    // Takes the text without one final line end ("\n" and a "\r" before it).
    void setHead(const char* text);
    void setPayload(const char* text);

private:
    std::string head_;
    std::string payload_;
};

// A new event of the class of the number (the caller owns it); numbers
// without a class give a FutureEvent carrying the number.
ULogEvent* createEventByNumber(int number);
// The event of the record's integer EventTypeNumber, filled from the
// record; null when the record has no EventTypeNumber.
ULogEvent* createEventFromLodax(const compat_lodax::Lodax* record);

#endif
