// Configuration of the fatal-error reporter and of crash reports; see
// fatal_error_setup.h.
#include "varkel_utils/log/fatal_error_setup.h"

#include "platform/crash_handler.h"
#include "platform/exe_path.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/log_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

void apply_fatal_error_settings() {
    set_fatal_error_abort(log_settings().get_bool("ABORT_ON_EXCEPTION", false) ? 1 : 0);
}

bool enable_crash_reports() {
    std::string program;
    if (!platform::executable_path(&program)) program = "varkel";
    char* log_dir = log_settings().get_string("LOG");
    char path[kCrashReportPathMax + 1];
    if (crash_report_default_name(program.c_str(), log_dir, path, sizeof path)) {
        set_crash_report_file(path);
    } else {
        // An over-long log directory: keep the report, in the working
        // directory, rather than lose it.
        crash_report_default_name(program.c_str(), nullptr, path, sizeof path);
        set_crash_report_file(path);
    }
    free(log_dir);
    set_crash_report_pid(static_cast<int>(getpid()));
    return enable_crash_handler();
}
