// Following a job event log as it grows: WaitForUserLog reads the next event
// and, when none is there yet, waits for the file to change within a time
// budget and reads again; FileModifiedTrigger notices the change by polling
// the file's size, woken early by the operating system's file notification.
//
// Invariants: a wait never lasts more than 5 seconds without a fresh look at
// the size, whatever the notification does; sleeps and the clock go through
// the clock seam; waiting repeats in a loop, so the stack stays flat however
// often the file changes without completing an event.  Budgets are
// milliseconds; a negative budget has no limit.
#ifndef VARKEL_UTILS_EVENTLOG_WAIT_FOR_USER_LOG_H
#define VARKEL_UTILS_EVENTLOG_WAIT_FOR_USER_LOG_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "varkel_utils/eventlog/read_user_log.h"

namespace platform {
class FileWatch;
}

class FileModifiedTrigger {
public:
    explicit FileModifiedTrigger(const std::string& path);
    virtual ~FileModifiedTrigger();
    FileModifiedTrigger(const FileModifiedTrigger&) = delete;
    FileModifiedTrigger& operator=(const FileModifiedTrigger&) = delete;

    bool isInitialized() const { return initialized_; }
    // The status of the file it watches (opened at construction); 0, or -1.
    int fileStatus(struct stat& st) const;
    // 1 the file's size changed since the last look, 0 the budget ran out,
    // -1 an error.
    int wait(int timeout_ms);
    // Without notification every wait sleeps through the clock seam for
    // its whole interval (tests with a simulated clock turn it off).
    void useNotification(bool use);

private:
    std::string path_;
    bool initialized_ = false;
    int fd_ = -1;
    int64_t last_size_ = 0;
    std::unique_ptr<platform::FileWatch> watch_;
};

class WaitForUserLog {
public:
    explicit WaitForUserLog(const std::string& path);
    virtual ~WaitForUserLog();
    WaitForUserLog(const WaitForUserLog&) = delete;
    WaitForUserLog& operator=(const WaitForUserLog&) = delete;

    bool isInitialized() const { return reader_.isInitialized() && trigger_.isInitialized(); }
    // ULOG_RD_ERROR, for good, once the events of the file followed are read
    // and its path names another file (or none), or the file is shorter than
    // what was read of it: no event will come into it, and error() says why.
    ULogReadOutcome readEvent(ULogEvent*& event, int timeout_ms = -1, bool following = true);
    // Why reading stopped, naming the file; empty while it has not.
    const std::string& error() const { return error_; }

    // For callers that need the reader's saved state or error information.
    ReadUserLog& reader() { return reader_; }
    FileModifiedTrigger& trigger() { return trigger_; }

private:
    bool followedFileGone();

    std::string path_;
    ReadUserLog reader_;
    FileModifiedTrigger trigger_;
    std::string error_;
};

#endif
