// The deadline of one call to a daemon: its seconds come from a setting of
// the configuration (with a default), and a failure that came after the
// whole deadline is told as such, naming the daemon, what waited and the
// setting that bounds it.
#ifndef VARKEL_DAEMON_CLIENT_DAEMON_DEADLINE_H
#define VARKEL_DAEMON_CLIENT_DAEMON_DEADLINE_H

#include <chrono>
#include <string>

class ClientSteps;

class DaemonDeadline {
public:
    // Reads the setting now, in a quick step (a value below 1 gives the
    // default); the deadline counts from here.
    DaemonDeadline(const char* setting, int default_seconds, ClientSteps& steps);

    int seconds() const { return seconds_; }
    // True once the time since construction reaches the deadline as the
    // library's waits count it: in whole seconds of the clock, so a wait
    // may end up to a second early.
    bool passed() const;
    // `text` alone, or, once the deadline passed, followed by
    // " No answer from <daemon> to <operation> within N s (SETTING).".
    std::string failure(const std::string& text, const std::string& daemon, const std::string& operation) const;

private:
    const char* setting_;
    int seconds_;
    std::chrono::steady_clock::time_point start_;
};

// The settings of the deadlines, with their defaults: every call to the
// job-queue daemon, and a command to a daemon of any kind.
constexpr char kQueueDeadlineSetting[] = "Q_QUERY_TIMEOUT";
constexpr int kQueueDeadlineDefault = 60;
constexpr char kCommandDeadlineSetting[] = "DAEMON_COMMAND_TIMEOUT";
constexpr int kCommandDeadlineDefault = 20;

#endif
