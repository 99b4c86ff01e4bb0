// DaemonDeadline (see the header).
#include "varkel_daemon_client/daemon_deadline.h"

#include "varkel_daemon_client/client_steps.h"
#include "varkel_utils/config/param_info.h"

namespace {

// Reads the time limit of a call from the configuration and later tells whether a failure came
// after that limit. The clock starts only once the setting has been read, because seconds_ is
// declared, and so initialised, before start_.
int configured_seconds(const char* setting, int default_seconds, ClientSteps& steps) {
    int seconds = default_seconds;
    steps.quick([&] {
        seconds = param_get_int(setting, default_seconds);
        return true;
    });
    return seconds > 0 ? seconds : default_seconds;
}

}  // namespace

DaemonDeadline::DaemonDeadline(const char* setting, int default_seconds, ClientSteps& steps)
    : setting_(setting),
      seconds_(configured_seconds(setting, default_seconds, steps)),
      start_(std::chrono::steady_clock::now()) {}

bool DaemonDeadline::passed() const {
    // With 20 s, a failure after 19 s already counts as passed. With 1 s the bound is 0, so any
    // failure does.
    return std::chrono::steady_clock::now() - start_ >= std::chrono::seconds(seconds_ - 1);
}

std::string DaemonDeadline::failure(const std::string& text, const std::string& daemon,
                                    const std::string& operation) const {
    if (!passed()) return text;
    return text + " No answer from " + daemon + " to " + operation + " within " + std::to_string(seconds_) + " s (" +
           setting_ + ").";
}
