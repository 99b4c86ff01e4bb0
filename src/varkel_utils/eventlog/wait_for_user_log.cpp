// The waiting reader and its trigger.
#include "varkel_utils/eventlog/wait_for_user_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock_seam.h"
#include "platform/file_watch.h"
#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/safe_open.h"

namespace {

// The longest a wait goes without looking at the file again.
constexpr int kPollIntervalMs = 5000;

struct Moment {
    int64_t seconds = 0;
    int32_t micros = 0;
};

Moment now_precise() {
    Moment m;
    clock_services().precise(&m.seconds, &m.micros);
    return m;
}

// Sums in microseconds before dividing, because the micros difference may be negative: from 10 s
// 900000 to 12 s 100000 is 2000000 - 800000, or 1200 ms.
int64_t elapsed_ms(const Moment& from, const Moment& to) {
    return ((to.seconds - from.seconds) * 1000000 + (to.micros - from.micros)) / 1000;
}

}  // namespace

// ------------------------------------------------------------ trigger

FileModifiedTrigger::FileModifiedTrigger(const std::string& path) : path_(path) {
    fd_ = safe_open_file(path_.c_str(), SAFE_O_RDONLY);
    if (fd_ < 0) {
        // Saved at once, since the logging call may change errno.
        int err = errno;
        dprintf(D_ALWAYS, "FileModifiedTrigger( %s ): open() failed: %s (%d).\n", path_.c_str(), strerror(err), err);
        fd_ = -1;
        return;
    }
    // Must be set before useNotification(), which does nothing on an uninitialized trigger.
    initialized_ = true;
    useNotification(true);
}

FileModifiedTrigger::~FileModifiedTrigger() {
    if (initialized_ && fd_ != -1) ::close(fd_);
}

// Drops the present watch first. If the new one can't be opened, watch_ stays null and wait()
// falls back to sleeping between looks at the size.
void FileModifiedTrigger::useNotification(bool use) {
    watch_.reset();
    if (!use || !initialized_) return;
    std::unique_ptr<platform::FileWatch> watch(new platform::FileWatch());
    if (watch->open(path_.c_str())) watch_ = std::move(watch);
}

int FileModifiedTrigger::fileStatus(struct stat& st) const { return initialized_ ? fstat_after_tzset(fd_, &st) : -1; }

// Returns 1 when the size changed, 0 when the time ran out and -1 on failure. A negative timeout
// waits without limit.
int FileModifiedTrigger::wait(int timeout_ms) {
    if (!initialized_) return -1;
    Moment deadline = now_precise();
    if (timeout_ms >= 0) {
        deadline.seconds += timeout_ms / 1000;
        deadline.micros += (timeout_ms % 1000) * 1000;
        // Carries into the seconds so that the comparison below works: 1500 ms from 10 s 700000
        // gives 11 s 1200000, which becomes 12 s 200000.
        if (deadline.micros >= 1000000) {
            deadline.seconds += 1;
            deadline.micros -= 1000000;
        }
    }
    for (;;) {
        struct stat st;
        if (fstat_after_tzset(fd_, &st) != 0) {
            int err = errno;
            dprintf(D_ALWAYS, "FileModifiedTrigger::wait(): fstat() failure on previously-valid fd: %s (%d).\n",
                    strerror(err), err);
            return -1;
        }
        // Any difference counts, shrinking included. last_size_ outlives the call, so a change
        // made between two calls is reported at once, and a timeout of 0 still gets one look
        // because the size is tested before the deadline.
        if (st.st_size != last_size_) {
            last_size_ = st.st_size;
            return 1;
        }
        int64_t interval = kPollIntervalMs;
        if (timeout_ms >= 0) {
            Moment now = now_precise();
            if (deadline.seconds < now.seconds || (deadline.seconds == now.seconds && deadline.micros < now.micros)) {
                return 0;
            }
            // The first term may be negative: with a deadline of 12 s 200000 at 11 s 900000, it is
            // -700 + 1000, or 300 ms.
            int64_t left = (deadline.micros - now.micros) / 1000 + (deadline.seconds - now.seconds) * 1000;
            if (left < interval) interval = left;
        }
        if (watch_) {
            // A notification ends the interval early; the size decides.
            if (watch_->wait(static_cast<int>(interval)) == platform::FileWatch::kNoWatch) watch_.reset();
        } else {
            // Without a watch, a change is noticed only when the interval ends, up to 5000 ms
            // later.
            clock_services().sleep_ms(static_cast<int>(interval));
        }
    }
}

// ------------------------------------------------------------ waiting reader

WaitForUserLog::WaitForUserLog(const std::string& path) : path_(path), reader_(path.c_str(), true), trigger_(path) {}

WaitForUserLog::~WaitForUserLog() = default;

// Alternates between reading and waiting for the size to change, until there is an outcome other
// than ULOG_NO_EVENT or the time is used up. Once error_ is set, every later call fails at the
// first test.
ULogReadOutcome WaitForUserLog::readEvent(ULogEvent*& event, int timeout_ms, bool following) {
    if (!isInitialized() || !error_.empty()) return ULOG_RD_ERROR;
    int budget = timeout_ms;
    for (;;) {
        // Taken before the read, so that time spent reading counts against the budget too.
        const Moment start = now_precise();
        ULogReadOutcome outcome = reader_.readEvent(event);
        if (outcome != ULOG_NO_EVENT) return outcome;
        // Checked before following is, so a caller that only polls also learns that the file is
        // gone.
        if (followedFileGone()) return ULOG_RD_ERROR;
        if (!following) return ULOG_NO_EVENT;

        int result = trigger_.wait(budget);
        if (result == 0) return ULOG_NO_EVENT;
        if (result == -1) return ULOG_RD_ERROR;
        if (result != 1) {
            report_fatal_error("Unknown return value from FileModifiedTrigger::wait(): %d, aborting.\n", result);
        }
        // A negative budget stays as it is and means no limit. Otherwise the rest is floored at 0,
        // because a negative remainder would turn into an endless wait: 2000 ms with 1200 used
        // leaves 800, with 2300 used leaves 0.
        if (budget >= 0) {
            int64_t left = budget - elapsed_ms(start, now_precise());
            budget = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// Looked at only when no event is left, so reading costs nothing more: the
// path against the file opened at the start, and that file's size against
// the reader's place in it.
bool WaitForUserLog::followedFileGone() {
    struct stat followed, at_path;
    // Asks through the open descriptor, so the answer is about the file first opened even after a
    // rename. Without that answer nothing is concluded.
    if (trigger_.fileStatus(followed) != 0) return false;
    const char* why = nullptr;
    if (stat(path_.c_str(), &at_path) != 0) {
        // Device and inode are compared together, as an inode number is unique only within one
        // device.
        why = "its name now names no file (renamed away or removed)";
    } else if (at_path.st_dev != followed.st_dev || at_path.st_ino != followed.st_ino) {
        // Reached only when the path still names the same file. A size of 1024 with 4096 already
        // read means it was cut; an equal size just means all of it was read.
        why = "its name now names another file (rotated or replaced)";
    } else if (static_cast<int64_t>(followed.st_size) < reader_.readOffset()) {
        why = "it is shorter than what was read of it (cut back or rewritten)";
    }
    if (why == nullptr) return false;
    // Setting error_ is what makes the failure lasting for readEvent().
    error_ = "the job event log " + path_ + " is no longer the file being read: " + why;
    dprintf(D_ALWAYS, "WaitForUserLog: %s\n", error_.c_str());
    return true;
}
