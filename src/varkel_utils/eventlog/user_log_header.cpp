// The header line, its parse, and reading it as a file's first event.
#include "varkel_utils/eventlog/internal/user_log_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lodax/c_locale.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// Room for a header written later with larger numbers, in place.
constexpr size_t kHeaderPadTo = 256;

}  // namespace

// Parses into locals and writes the members only once the text is accepted, so a null event,
// another event number or an unparsable text leaves the header as it was.
int UserLogHeader::ExtractEvent(const ULogEvent* event) {
    if (event == nullptr || event->eventNumber != ULOG_GENERIC) return ULOG_NO_EVENT;
    const GenericEvent* generic = dynamic_cast<const GenericEvent*>(event);
    if (generic == nullptr) {
        dprintf(D_ALWAYS, "Can't pointer cast generic event!\n");
        return ULOG_UNK_ERROR;
    }

    // The bound keeps the copy inside the array even if no terminator is found. Trailing white
    // space, such as the padding formatHeaderEvent() adds, is dropped for the log lines only; the
    // scan below reads info itself.
    std::string shown(generic->info, strnlen(generic->info, sizeof generic->info - 1));
    size_t end = shown.find_last_not_of(" \t\r\n\f\v");
    shown.resize(end == std::string::npos ? 0 : end + 1);
    dprintf(D_FULLDEBUG, "UserLogHeader::ExtractEvent(): parsing '%s'\n", shown.c_str());

    int ctime = 0;
    char id[256] = {};
    int sequence = sequence_;
    // These start from the current members, so a field the text lacks keeps its value: with only
    // three items read, size, events and both offsets stay unchanged.
    long long size = size_, events = num_events_, offset = file_offset_, event_off = event_offset_;
    int max_rotation = max_rotation_;
    char creator[256] = {};
    // The widths of 255 leave one byte for the terminator in the 256-byte buffers. The items are
    // counted in order, so the count tells how far the text matched.
    int items = lodax::ScanTextC(generic->info,
                                 "Global JobLog: ctime=%d id=%255s sequence=%d size=%lld events=%lld offset=%lld "
                                 "event_off=%lld max_rotation=%d creator_name=<%255[^>]>",
                                 &ctime, id, &sequence, &size, &events, &offset, &event_off, &max_rotation, creator);
    // The creation time, id and sequence are the minimum; a text giving fewer than three items is
    // not a header.
    if (items <= 2) {
        dprintf(D_FULLDEBUG, "UserLogHeader::ExtractEvent(): can't parse '%s' => %d\n", shown.c_str(), items);
        return ULOG_NO_EVENT;
    }
    ctime_ = ctime;
    id_ = id;
    sequence_ = sequence;
    size_ = size;
    num_events_ = events;
    file_offset_ = offset;
    event_offset_ = event_off;
    valid_ = true;
    // max_rotation is the eighth item. A text that ends after event_off gives 7, and then the
    // rotation becomes -1 and the creator is cleared instead of keeping earlier values. An empty
    // creator_name=<> gives 8, since the last conversion needs at least one character.
    if (items < 8) {
        creator_name_.clear();
        max_rotation_ = -1;
    } else {
        max_rotation_ = max_rotation;
        creator_name_ = items >= 9 ? creator : "";
    }
    if (is_debug_level_wanted(D_FULLDEBUG)) dprint(D_FULLDEBUG, "UserLogHeader::ExtractEvent(): parsed ->");
    return ULOG_OK;
}

// Fills the event's info in the layout ExtractEvent() scans, so the two formats must change
// together. The result is true on every path, also when the text was cut.
bool UserLogHeader::formatHeaderEvent(GenericEvent& event) const {
    char* info = event.info;
    const size_t room = sizeof event.info;
    int n = snprintf(info, room,
                     "Global JobLog: ctime=%d id=%s sequence=%d size=%" PRId64 " events=%" PRId64 " offset=%" PRId64
                     " event_off=%" PRId64 " max_rotation=%d creator_name=<%s>",
                     static_cast<int>(ctime_), id_.c_str(), sequence_, size_, num_events_, file_offset_, event_offset_,
                     max_rotation_, creator_name_.c_str());
    // snprintf returns the length the whole text needs, so a value of room or more means it was
    // cut; a text that exactly fills the array is treated the same way.
    if (n < 0 || static_cast<size_t>(n) >= room - 1) {
        if (n < 0) info[0] = '\0';
        info[room - 1] = '\0';
        dprintf(D_FULLDEBUG, "Generated (truncated) log header: '%s'\n", info);
        return true;
    }
    dprintf(D_FULLDEBUG, "Generated log header: '%s'\n", info);
    // A text of 200 characters gets 56 blanks at 200 to 255 and a terminator at 256. The blanks
    // overwrite the terminator snprintf wrote, hence the new one, and info must hold at least 257
    // bytes. Longer texts are left unpadded.
    if (static_cast<size_t>(n) < kHeaderPadTo) {
        memset(info + n, ' ', kHeaderPadTo - n);
        info[kHeaderPadTo] = '\0';
    }
    return true;
}

void UserLogHeader::sprint(std::string& out) const {
    if (!valid_) {
        out = "invalid";
        return;
    }
    string_printf(out,
                  "id=%s seq=%d ctime=%" PRId64 " size=%" PRId64 " num=%" PRId64 " file_offset=%" PRId64
                  " event_offset=%" PRId64 " max_rotation=%d creator_name=<%s>",
                  id_.c_str(), sequence_, ctime_, size_, num_events_, file_offset_, event_offset_, max_rotation_,
                  creator_name_.c_str());
}

void UserLogHeader::dprint(int level, const char* label) const {
    if (!is_debug_level_wanted(level)) return;
    std::string text;
    sprint(text);
    dprintf(level, "%s header: %s\n", label ? label : "", text.c_str());
}

int ReadUserLogHeader::Read(ReadUserLog& reader) {
    ULogEvent* raw = nullptr;
    ULogReadOutcome outcome = reader.readEvent(raw);
    // Takes ownership before the outcome is looked at, so the event is freed on every return
    // below.
    std::unique_ptr<ULogEvent> event(raw);
    if (outcome != ULOG_OK) {
        dprintf(D_FULLDEBUG, "ReadUserLogHeader::Read(): readEvent() failed\n");
        return outcome;
    }
    if (event->eventNumber != ULOG_GENERIC) {
        dprintf(D_FULLDEBUG, "ReadUserLogHeader::Read(): event #%d should be %d\n", event->eventNumber, ULOG_GENERIC);
        return ULOG_NO_EVENT;
    }
    int result = ExtractEvent(event.get());
    if (result != ULOG_OK) dprintf(D_FULLDEBUG, "ReadUserLogHeader::Read(): failed to extract event\n");
    return result;
}

// A second stream on a duplicate of the descriptor: the header is read from
// the very file the caller holds open, not from whatever its name means now.
// The duplicate shares the offset, which is put back afterwards.
int ReadUserLogHeader::Read(int fd) {
    // Also the test that the descriptor can seek: a pipe fails here, before anything is opened.
    const off_t saved = lseek(fd, 0, SEEK_CUR);
    if (saved < 0) return ULOG_RD_ERROR;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return ULOG_RD_ERROR;
    FILE* fp = fdopen(copy, "rb");
    // Only a successful fdopen hands the duplicate to the stream; after a failure it must be
    // closed here.
    if (fp == nullptr) {
        ::close(copy);
        return ULOG_RD_ERROR;
    }
    int c = EOF;
    if (fseeko(fp, 0, SEEK_SET) == 0) {
        // Finds the first character that is not white space; whether it is '<' is passed to the
        // reader as its second argument.
        do c = getc(fp);
        while (c != EOF && isspace(c));
    }
    int result = ULOG_NO_EVENT;
    // An empty or blank file leaves c at EOF and the result at ULOG_NO_EVENT. The second rewind
    // lets the reader start from the first byte again.
    if (c != EOF && fseeko(fp, 0, SEEK_SET) == 0) {
        ReadUserLog reader(fp, c == '<', true);
        result = Read(reader);
    } else {
        fclose(fp);
    }
    // Must come after the block above: the reader is destroyed at its end, so nothing it does can
    // move the shared offset after this.
    lseek(fd, saved, SEEK_SET);
    return result;
}
