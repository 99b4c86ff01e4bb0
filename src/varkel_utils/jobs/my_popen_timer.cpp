// The ArgumentList forms of the piped start and the timed output collector;
// see my_popen_timer.h.
//
// The collector reads the descriptor under the stream non-blocking, so a
// program that prints nothing cannot hold a read past the limit: a read that
// finds nothing waits for data at most 2 seconds (and never past the limit)
// before the next.
#include "varkel_utils/jobs/internal/my_popen_timer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/jobs/job_exit_text.h"

namespace {

// Owns the new[] arrays of an ArgumentList and an Env.
struct OwnedArray {
    char** items = nullptr;
    ~OwnedArray() { deleteStringArray(items); }
};

using Clock = std::chrono::steady_clock;
constexpr size_t kReadBlock = 8192;
constexpr int kIdleWaitMs = 2000;

}  // namespace

// An empty list names no program, so errno is set by hand: start() reads it to report why no
// stream came back. The argument and environment arrays live until the array form returns and are
// then freed, whether it gave a stream or null.
FILE* my_popen(const ArgumentList& args, const char* mode, int options, const Env* env, bool drop_privileges,
               const char* write_data) {
    if (args.size() == 0) {
        errno = ENOENT;
        return nullptr;
    }
    OwnedArray argv{args.toStringArray()};
    OwnedArray envp{env != nullptr ? env->toStringArray() : nullptr};
    return my_popen(argv.items, mode, options, envp.items, drop_privileges, write_data);
}

// The stream is opened for writing but nothing is written to it. A failed start gives -1;
// otherwise the result is whatever my_pclose_wait reports.
int my_system(const ArgumentList& args, const Env* env) {
    FILE* stream = my_popen(args, "w", 0, env);
    if (stream == nullptr) return -1;
    return my_pclose_wait(stream);
}

MyPopenTimer::~MyPopenTimer() { reset(); }

int MyPopenTimer::start(const ArgumentList& args, bool stderr_to_pipe, const Env* env, bool drop_privileges,
                        const char* write_data) {
    // A start while a stream is still open is refused before any field changes, so the running
    // program keeps its state.
    if (stream_ != nullptr) return -1;
    status_ = 0;
    error_ = 0;
    int options = POPEN_QUIET_ON_FAILURE | (stderr_to_pipe ? POPEN_STDERR_TO_PIPE : 0);
    // The time limits count from before the start: a start that takes its
    // time (a child slow to reach its program) is part of the run.
    start_time_ = ::time(nullptr);
    // The steady reading gives readToEnd a deadline that a change of the system time cannot move.
    // The whole seconds in start_time_ serve for the run time and for the time left at end of
    // output.
    started_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    stream_ = my_popen(args, "rb", options, env, drop_privileges, write_data);
    if (stream_ == nullptr) {
        // A failed start must leave a non-zero error, since 0 means success.
        error_ = errno != 0 ? errno : ENOENT;
        return error_;
    }
    int fd = fileno(stream_);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

// Needs an open stream; both callers test for one. A negative limit becomes 0 first, because -1
// cast to uint32_t would be a wait of 4294967295 seconds. The null stream_ then tells the other
// methods that no program is attached.
void MyPopenTimer::finish(time_t limit_seconds) {
    status_ = my_pclose(stream_, static_cast<uint32_t>(std::max<time_t>(limit_seconds, 0)), true);
    stream_ = nullptr;
    run_time_ = static_cast<int>(::time(nullptr) - start_time_);
}

// The limit counts from start(), not from this call: with a limit of 10, a call made 4 seconds
// after the start has 6 left. A timeout leaves the stream open, so a later call with a larger
// limit goes on reading. Once the stream is closed, the stored result is returned again.
int MyPopenTimer::readToEnd(time_t limit_seconds) {
    if (stream_ == nullptr) return error_;
    const auto deadline =
        Clock::time_point(std::chrono::milliseconds(started_ms_)) + std::chrono::seconds(limit_seconds);
    const int fd = fileno(stream_);
    std::string fresh;
    char block[kReadBlock];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n > 0) {
            fresh.append(block, static_cast<size_t>(n));
        } else if (n == 0) {
            // End of output is not yet exit, so the close gets what is left of the limit: with a
            // limit of 20 and output ending after 15 seconds, 5 remain.
            const time_t elapsed = ::time(nullptr) - start_time_;
            finish(limit_seconds > elapsed ? limit_seconds - elapsed : 0);
            error_ = 0;
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() > 0) {
                struct pollfd p = {fd, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kIdleWaitMs)));
            }
        } else {
            error_ = errno;
            break;
        }
        // Tested after data as well as after a wait, so a program that prints without pause is
        // also held to the limit. An expired limit still allows one read.
        if (Clock::now() >= deadline) {
            error_ = kTimedOut;
            break;
        }
    }
    // Text read before a timeout or an error is kept too. The first bytes of a run replace
    // output_, because reset() clears only the count and leaves the old text there.
    if (!fresh.empty()) {
        if (bytes_read_ == 0) output_.clear();
        output_ += fresh;
        bytes_read_ += static_cast<int>(fresh.size());
    }
    return error_;
}

// Only a timeout may be tried again; any other error, including a program never started, fails at
// once. exit_code is written only on success.
bool MyPopenTimer::collectOutput(time_t limit_seconds, int& exit_code) {
    if (error_ != 0 && error_ != kTimedOut) return false;
    if (readToEnd(limit_seconds) != 0) return false;
    exit_code = status_;
    return true;
}

const char* MyPopenTimer::outputText(time_t limit_seconds) {
    int ignored = 0;
    if (!collectOutput(limit_seconds, ignored)) return nullptr;
    // Without this, a run that printed nothing would show the text of an earlier one.
    if (bytes_read_ == 0) output_.clear();
    return output_.c_str();
}

// Here the limit counts from this call. Without an open stream, the stored status is judged again.
bool MyPopenTimer::waitForExit(time_t limit_seconds) {
    if (stream_ != nullptr) finish(limit_seconds);
    return !exit_status_is_exception(static_cast<uint32_t>(status_));
}

void MyPopenTimer::reset() {
    if (stream_ != nullptr) {
        my_pclose(stream_, 5, false);
        stream_ = nullptr;
    }
    status_ = 0;
    error_ = kNeverStarted;
    start_time_ = 0;
    read_position_ = 0;
    bytes_read_ = 0;
}

const char* MyPopenTimer::errorText() const {
    switch (error_) {
        case 0: return "";
        case kTimedOut: return "Timed out waiting for program to exit";
        case kNeverStarted: return "start_program was never called";
        default: return std::strerror(error_);
    }
}

// The copy comes from strdup, so the caller releases it with free().
char* MyPopenTimer::releaseOutput() {
    char* text = ::strdup(bytes_read_ == 0 ? "" : output_.c_str());
    output_.clear();
    bytes_read_ = 0;
    return text;
}

char* run_program_for_output(time_t limit_seconds, const ArgumentList& args, int options, const Env* env,
                             int* exit_code) {
    int ignored = 0;
    int& code = exit_code != nullptr ? *exit_code : ignored;
    MyPopenTimer runner;
    // The flag asks to keep privileges while start() takes whether to drop them, hence the
    // inverted test.
    code = runner.start(args, (options & POPEN_STDERR_TO_PIPE) != 0, env, (options & RUN_PROGRAM_KEEP_PRIVILEGES) == 0);
    if (code != 0) return nullptr;
    if (runner.collectOutput(limit_seconds, code)) {
        runner.waitForExit(1);
        return runner.releaseOutput();
    }
    // The program may still be running after a timeout, so it is closed with a limit of 1 second.
    // finish() does not touch error_, so the reason for the failure can still be read afterwards.
    runner.waitForExit(1);
    code = runner.error();
    return nullptr;
}
