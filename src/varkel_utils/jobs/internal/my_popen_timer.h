// The piped start of an ArgumentList with an Env, and what sits on it: the
// runner that collects a program's whole output within a time limit
// (MyPopenTimer) and the one-call run_program_for_output.
//
// MyPopenTimer is never started (error kNeverStarted), running (stream
// open), timed out (error kTimedOut, stream still open: reading may go on,
// or waitForExit ends the program) or finished (stream closed, status and
// run time set); reset returns it to never started.  Its failures stay in
// the error field and errorText explains them.
#ifndef VARKEL_UTILS_JOBS_MY_POPEN_TIMER_H
#define VARKEL_UTILS_JOBS_MY_POPEN_TIMER_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "varkel_utils/daemon/my_popen.h"

class ArgumentList;
class Env;

// Option bit of run_program_for_output: keep the caller's privileges.
constexpr int RUN_PROGRAM_KEEP_PRIVILEGES = 0x80;

FILE* my_popen(const ArgumentList& args, const char* mode, int options, const Env* env, bool drop_privileges = true,
               const char* write_data = nullptr);
int my_system(const ArgumentList& args, const Env* env);

class MyPopenTimer {
public:
    static constexpr int kTimedOut = 138;  // the error of a program past its limit
    static constexpr int kNeverStarted = 53278;

    MyPopenTimer() = default;
    virtual ~MyPopenTimer();
    MyPopenTimer(const MyPopenTimer&) = delete;
    MyPopenTimer& operator=(const MyPopenTimer&) = delete;

    // 0, an errno value (ENOENT for a program that is not there), or -1
    // while a program is still open.
    int start(const ArgumentList& args, bool stderr_to_pipe, const Env* env, bool drop_privileges,
              const char* write_data = nullptr);
    // Reads until the program's end or the limit; the error.
    int readToEnd(time_t limit_seconds);
    bool collectOutput(time_t limit_seconds, int& exit_code);
    // The output read so far, or null on the same failures as collectOutput.
    const char* outputText(time_t limit_seconds);
    // Ends an open program (killed past the limit); true unless its exit
    // code is an exception code.
    bool waitForExit(time_t limit_seconds);
    void reset();
    const char* errorText() const;

    int status() const { return status_; }
    int error() const { return error_; }
    int runTime() const { return run_time_; }
    int bytesRead() const { return bytes_read_; }
    // Hands the output text to the caller (malloc'd, "" when none).
    char* releaseOutput();

private:
    FILE* stream_ = nullptr;
    int status_ = 0;
    int error_ = kNeverStarted;
    time_t start_time_ = 0;
    int64_t started_ms_ = 0;  // the same moment on the steady clock
    std::string output_;
    size_t read_position_ = 0;
    int bytes_read_ = 0;
    int run_time_ = 0;

    void finish(time_t limit_seconds);
};

// Runs the program and answers its whole output (malloc'd, free with free),
// or null.  options: POPEN_STDERR_TO_PIPE, RUN_PROGRAM_KEEP_PRIVILEGES.
// exit_code receives the exit code, or the error (a start failure, 138 for
// a program past the limit) when the answer is null.
char* run_program_for_output(time_t limit_seconds, const ArgumentList& args, int options, const Env* env,
                             int* exit_code);

#endif
