// DaemonDeadline (see the header).
#include "python-bindings/varkel_module/daemon_deadline.h"

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/pymodule/module_call_lock.h"

namespace {

// Reads the setting under the library's guard. A configured 0 or a negative number counts as unset
// and gives default_seconds.
int ConfiguredSeconds(const char* setting, int default_seconds) {
    LibraryGuard guard;
    const int seconds = param_get_int(setting, default_seconds);
    return seconds > 0 ? seconds : default_seconds;
}

}  // namespace

DaemonDeadline::DaemonDeadline(const char* setting, int default_seconds)
    : setting_(setting),
      seconds_(ConfiguredSeconds(setting, default_seconds)),
      start_(std::chrono::steady_clock::now()) {}

// Turns true one second before the full time: with 20 seconds from 19 s on, with 1 second at once.
bool DaemonDeadline::passed() const {
    return std::chrono::steady_clock::now() - start_ >= std::chrono::seconds(seconds_ - 1);
}

// Leaves text as it is until passed() holds; after that it appends the daemon, the operation, the
// limit and the setting to change.
std::string DaemonDeadline::failure(const std::string& text, const std::string& daemon,
                                    const std::string& operation) const {
    if (!passed()) return text;
    return text + " No answer from " + daemon + " to " + operation + " within " + std::to_string(seconds_) + " s (" +
           setting_ + ").";
}
