// Helpers shared by the event classes: the owned text of an event field
// and the calendar conversions of event times.
//
// Invariants: an EventText is none (null) or a malloc'd copy that it
// frees; a failed copy ends the process, as an event must never hold half
// a value.  Local time and daylight saving time are the system's
// (localtime_r, mktime); UTC is timegm's.
#ifndef VARKEL_UTILS_EVENTLOG_EVENT_SUPPORT_H
#define VARKEL_UTILS_EVENTLOG_EVENT_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace compat_lodax {
class Lodax;
}

namespace eventlog_detail {

class EventText {
public:
    EventText() = default;
    ~EventText() { clear(); }
    EventText(const EventText&) = delete;
    EventText& operator=(const EventText&) = delete;

    const char* get() const { return text_; }
    bool isSet() const { return text_ != nullptr; }
    bool isEmpty() const { return text_ == nullptr || text_[0] == '\0'; }
    // Replaces the text by a copy (null clears it).  When the copy fails:
    // with what, an assertion naming it; without, the out-of-memory stop.
    void set(const char* text, const char* what = nullptr);
    // The same for the text of a view up to its first NUL byte, as set of
    // a copy of it would take.
    void set(std::string_view text, const char* what);
    // Takes over a malloc'd text (null clears).
    void adopt(char* text);
    // Inline: an event clears and frees several texts, most of them never
    // set.
    void clear() {
        if (text_ == nullptr) return;
        free(text_);
        text_ = nullptr;
    }

private:
    // The assertion naming what, or the out-of-memory stop; never returns.
    [[noreturn]] void outOfMemory(const char* what);

    char* text_ = nullptr;
};

// Reads the string attribute, when the record has one, into the text.
void lookup_event_text(const compat_lodax::Lodax& record, const char* name, EventText& text);
// Inserts the string when the text is set and not empty; false only when
// the insert failed.
bool assign_text_if_set(compat_lodax::Lodax& record, const char* name, const EventText& text);
// Sets the flag from an integer (or boolean) attribute, non-zero = true.
void lookup_flag(const compat_lodax::Lodax& record, const char* name, bool& flag);
// Copies at most size - 1 characters into a fixed field; null gives "".
void copy_bounded(char* field, size_t size, const char* text);
// The bytes the stream has read ahead and not handed out yet, in place;
// false when there are none (or the stream cannot show them).  Inline: the
// fast paths ask once a line.
inline bool stream_read_ahead(FILE* file, const char*& data, size_t& size);
// How many bytes the stream has read ahead and not handed out, as ftello
// subtracts them; false when it holds a character put back by ungetc or is
// writing (ftello must be asked then).
inline bool stream_unread_count(FILE* file, size_t& count);
// Takes count of those bytes, as count getc calls would.
inline void stream_skip(FILE* file, size_t count);
// The next character, left unread; EOF at the end of input.
int peek_char(FILE* file);
// The next line through its line feed (or to the end of input), of any
// length, read by count: a NUL byte inside is kept as a character and never
// ends the line.  False when nothing was left to read.
bool read_event_line(std::string& line, FILE* file);
// The same line in place: the view holds until the next read of the stream
// (or the next call on this thread).
bool next_event_line(FILE* file, std::string_view& line);
// ULogEvent::readBodyLine in place: false at the end of input (an empty
// view) and at the closing line (the view holds it, gotEndLine set).
bool read_body_line(FILE* file, bool& gotEndLine, std::string_view& line, bool chomp = true);
// Whether a line (line feed or not) opens an event: an event number, then
// "(cluster.proc.subproc)" and a date and time in either form the writer
// uses.  Leading NUL bytes are no part of the line (see header_start).
bool is_event_header_line(std::string_view line);
// Where the header in a line would start: after its leading NUL bytes, the
// mark a crash leaves where a block was never written.
size_t header_start(std::string_view line);
// Where an event's first line starts inside a line that begins with
// damage a write without a line feed left (a byte no writer writes: a
// control byte other than a tab or a carriage return): the first place
// after such a byte where a line opening an event starts, its number not
// the tail of digits before it.  Where the line opens an event as it
// stands (header_start) when it does; npos when neither.
size_t event_start_in_line(std::string_view line);
// Puts a line just read back into the stream, so that the next read gives
// it again; false when the stream cannot go back.
bool unread_line(FILE* file, std::string_view line);
// Tells the body line readers whether the next line they read is the rest
// of an event's header line (true) or a line of its own; a line of its own
// that opens an event is left unread and ends the body, as the closing
// line would, so a body cut short never takes in the next event.  Inline
// (a plain thread variable): every event sets it three times.
extern __thread bool header_line_rest;
inline void set_header_line_rest(bool rest) { header_line_rest = rest; }
// A body line (chomped) that begins with the prefix: what follows it, in
// place; false at the end of the body and for any other line.
bool read_body_line_after(FILE* file, bool& got_end_line, std::string_view prefix, std::string_view& rest);
// The next line of an event's body, as next_event_line gives it; false
// also at a line of its own that opens an event, or one in which damage
// runs into the first line of an event (event_start_in_line), which stays
// unread.
bool next_body_line(FILE* file, std::string_view& line);
// At most size - 1 characters of the next line, up to and including its
// line feed, NUL-terminated; the count read (NUL bytes included), 0 at the
// end of input.
size_t read_event_line_bounded(char* buffer, size_t size, FILE* file);
// A text that may hold line feeds, as body lines: each of its lines as a
// tab and the line, the form events give texts of several lines.  A text of
// one line gives exactly "\t<text>\n"; no line of the text can stand
// alone as the closing "..." line.
void append_tab_lines(std::string& out, const char* text);
// Reads the further lines of such a text: the lines that begin with a
// tab, up to the first that does not, which is left unread; each is added
// to text after a line feed, without its tab.
void read_tab_lines(std::string& text, FILE* file, bool& gotEndLine);
// True when the next body line begins with the prefix.
bool first_line_begins(const char* prefix, FILE* file, bool& gotEndLine);

// The calendar fields of a moment, in UTC or in local time.
bool event_calendar(int64_t when, bool utc, struct tm* out);
// The moment of calendar fields read as UTC or as local time (daylight
// saving left to the system).  Local answers are kept per minute and zone
// (the TZ variable): mktime looks the zone up again on every call.
int64_t event_seconds(struct tm* fields, bool utc);

// The moment of calendar fields as event_seconds gives it, the fields
// left as they are.  The start of the last minute asked for is kept per
// form (UTC or local) and zone, so a time in the same minute costs an
// addition.
int64_t event_moment(const struct tm& fields, bool utc);

// The fast paths read the writer's own forms of the busiest lines (the
// event number and header, the usage and byte-count lines) straight from
// the stream's buffer and give what the general scanners give for them;
// any other text goes to the general scanners.  On by default; a thread
// turns them off to compare the two.
void set_fast_scans(bool on);
// The switch itself, read inline by every fast path (__thread: a plain
// thread variable, read without a call).
extern __thread bool fast_scans_on;
inline bool fast_scans() { return fast_scans_on; }

// The bytes the stream has read ahead, when the fast paths are on and
// there are any.  The text may go on past them: a fast path takes nothing
// that reaches their end.
inline bool buffered_text(FILE* file, std::string_view& text);

#ifdef __GLIBC__
// glibc's stream keeps the bytes it has read and not handed out between
// _IO_read_ptr and _IO_read_end; getc_unlocked takes them from there one by
// one.  A stream that is writing has none to give.
inline bool stream_read_ahead(FILE* file, const char*& data, size_t& size) {
    if (file->_IO_write_ptr > file->_IO_write_base) return false;
    if (file->_IO_read_ptr >= file->_IO_read_end) return false;
    data = file->_IO_read_ptr;
    size = static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr);
    return true;
}
inline void stream_skip(FILE* file, size_t count) { file->_IO_read_ptr += count; }
// A stream reading characters put back by ungetc has swapped its read area
// for the put-back area and carries this flag (glibc's _IO_IN_BACKUP).
constexpr int kStreamInBackup = 0x0100;
inline bool stream_unread_count(FILE* file, size_t& count) {
    if (file->_IO_write_ptr > file->_IO_write_base || (file->_flags & kStreamInBackup) != 0) return false;
    count = static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr);
    return true;
}
#else
inline bool stream_unread_count(FILE*, size_t&) { return false; }
inline bool stream_read_ahead(FILE*, const char*&, size_t&) { return false; }
inline void stream_skip(FILE*, size_t) {}
#endif

inline bool buffered_text(FILE* file, std::string_view& text) {
    const char* data = nullptr;
    size_t size = 0;
    if (!fast_scans() || !stream_read_ahead(file, data, size)) return false;
    text = std::string_view(data, size);
    return true;
}

// A text read in place by the fast paths: each step either takes what it
// expects or takes nothing.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}
    const char* here() const { return at_; }
    bool at_end() const { return at_ == end_; }
    // What is left, and a step over the first count characters of it (no
    // more than are left).
    std::string_view rest() const { return std::string_view(at_, static_cast<size_t>(end_ - at_)); }
    void advance(size_t count) { at_ += count; }
    char peek() const { return at_ < end_ ? *at_ : '\0'; }
    bool take(char want) {
        if (at_ == end_ || *at_ != want) return false;
        ++at_;
        return true;
    }
    bool take(std::string_view want) {
        if (static_cast<size_t>(end_ - at_) < want.size() || memcmp(at_, want.data(), want.size()) != 0) return false;
        at_ += want.size();
        return true;
    }
    // A literal: its length is known here, so the comparison is a few
    // loads rather than a call.
    template <size_t N>
    bool take(const char (&want)[N]) {
        constexpr size_t kLength = N - 1;
        if (static_cast<size_t>(end_ - at_) < kLength || memcmp(at_, want, kLength) != 0) return false;
        at_ += kLength;
        return true;
    }
    // Every leading copy of the character; the count taken.
    size_t skip(char blank) {
        const char* start = at_;
        while (at_ < end_ && *at_ == blank) ++at_;
        return static_cast<size_t>(at_ - start);
    }
    // 1 to max_digits digits (no sign, no blanks) and no further digit.
    bool digits(long long& value, int max_digits) {
        const char* p = at_;
        long long sum = 0;
        while (p < end_ && is_digit(*p)) {
            if (p - at_ == max_digits) return false;
            sum = sum * 10 + (*p++ - '0');
        }
        if (p == at_) return false;
        value = sum;
        at_ = p;
        return true;
    }
    // Exactly count digits.
    bool fixed_digits(int count, int& value) {
        if (end_ - at_ < count) return false;
        int sum = 0;
        for (int i = 0; i < count; ++i) {
            if (!is_digit(at_[i])) return false;
            sum = sum * 10 + (at_[i] - '0');
        }
        value = sum;
        at_ += count;
        return true;
    }
    // 1 to max characters that are neither C white space nor NUL, ending at
    // a blank or at the end.
    bool word(std::string_view& out, size_t max) {
        const char* p = at_;
        while (p < end_ && !is_blank_or_nul(*p)) {
            if (static_cast<size_t>(p - at_) == max) return false;
            ++p;
        }
        if (p == at_ || (p < end_ && *p == '\0')) return false;
        out = std::string_view(at_, static_cast<size_t>(p - at_));
        at_ = p;
        return true;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_blank_or_nul(char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); }

    const char* at_;
    const char* end_;
};

// The two digits at text as a number, or -1 when either is no digit: the
// fixed places of a clock or a date read without a loop.
inline int two_digits(const char* text) {
    const unsigned tens = static_cast<unsigned>(static_cast<unsigned char>(text[0])) - '0';
    const unsigned ones = static_cast<unsigned>(static_cast<unsigned char>(text[1])) - '0';
    return tens <= 9 && ones <= 9 ? static_cast<int>(tens * 10 + ones) : -1;
}

// fscanf in the "C" locale for the few directives the log's number and
// header lines use: white space, literal characters, %d, %lld and %<width>s;
// targets in the directives' order.  It follows fscanf's rules (white space
// skipped before a conversion, at most one character put back on a
// mismatch, EOF when input ends before the first conversion, numbers
// converted as strtol/strtoll do) without its per-call set-up.  A directive
// outside that set stops the scan there.
int scan_log_fields(FILE* file, const char* format, std::initializer_list<void*> targets);

// What scan_text_fields answers for a text it leaves to sscanf.
constexpr int kScanUnsure = -2;

// sscanf in the "C" locale on the same terms, for the directives of event
// body lines: those above, %<width>[^\r\n] and %f (a float).  A %f
// reads the plain decimal form, [sign] digits [. digits], valued as strtof
// values it; for any other text there (an exponent, a hexadecimal or named
// number, a sign alone) or a directive outside the set, the answer is
// kScanUnsure and the caller scans the text with lodax::ScanTextC.
int scan_text_fields(const char* text, const char* format, std::initializer_list<void*> targets);

}  // namespace eventlog_detail

#endif
