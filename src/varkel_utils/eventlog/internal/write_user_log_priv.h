// What the two halves of WriteUserLog share and nothing else needs: the
// privilege scope of a write, the slow-step warnings, the whole-text write
// and the text or XML form of an event.
#ifndef VARKEL_UTILS_EVENTLOG_WRITE_USER_LOG_PRIV_H
#define VARKEL_UTILS_EVENTLOG_WRITE_USER_LOG_PRIV_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "varkel_utils/identity/uids.h"

class ULogEvent;

namespace eventlog_writer {

// Switches to the state for its life, only when identities can change.
class PrivScope {
public:
    explicit PrivScope(priv_state state);
    ~PrivScope();
    PrivScope(const PrivScope&) = delete;
    PrivScope& operator=(const PrivScope&) = delete;

private:
    priv_state previous_ = PRIV_UNKNOWN;
    bool switched_ = false;
};

int64_t wall_seconds();
// A D_FULLDEBUG line (format with one %ld) when more than 5 seconds passed.
void log_if_slow(int64_t start, const char* format);
// One write call for the whole text, continued only after a partial write;
// written (when given) receives the count of bytes that reached the file.
bool write_all(int fd, const std::string& text, size_t* written = nullptr);
// Appends the text as one event.  When the write fails part-way (a full
// disk, a file size limit), the bytes that did reach the file are cut off
// again, so the next event does not merge with a torn one.  Guarded (a
// writer that holds no lock of the file): the look at the file's tail and
// the append hold a shared flock of the descriptor, and ending a torn tail
// an exclusive one.
bool append_event_text(int fd, const std::string& text, bool guarded);
// The event as a log holds it: text ending in "...\n", or one XML record.
bool format_event(ULogEvent& event, int format_opts, std::string& out);
// Whether the formatted text of the event gives back, when read, the texts
// the event was given.
bool reads_back_as_written(ULogEvent& event, const std::string& text);
// Puts a tab before every line of an event's text, after the first, that
// would read as its closing line or as the first line of an event.
void keep_end_lines_inside(std::string& text);
// "uid.pid.seconds.microseconds." of now.
std::string make_id_base();

}  // namespace eventlog_writer

#endif
