// The fatal-error reporter; see fatal_error.h.
//
// It runs when an invariant is already broken, perhaps with memory
// exhausted, so it formats into fixed buffers and takes no lock of its own.
#include "varkel_utils/log/fatal_error.h"

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "platform/seam.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
FatalCheckSite g_site;
int g_abort_on_fatal = 0;
// Installed once by a host at start-up, read on any thread that stops.
Seam<ConfigFatalHook> g_config_hook;

[[noreturn]] void report_formatted(const char* message) {
    if (debug_log_configured()) {
        // D_FAILURE makes the line reach every output.
        dprintf(D_ALWAYS | D_FAILURE, "ERROR \"%s\" at line %d in file %s\n", message, g_site.line, g_site.file);
    } else {
        fprintf(stderr, "ERROR \"%s\" at line %d in file %s\n", message, g_site.line, g_site.file);
        fflush(stderr);
    }
    if (g_abort_on_fatal) abort();
    exit(4);
}
}  // namespace

void record_fatal_check_site(const char* file, int line) {
    g_site.saved_errno = errno;
    g_site.line = line;
    g_site.file = file ? file : "";
}

const FatalCheckSite& last_fatal_check_site() { return g_site; }

void set_fatal_error_abort(int abort_on_fatal) { g_abort_on_fatal = abort_on_fatal; }

int fatal_error_abort() { return g_abort_on_fatal; }

ConfigFatalHook set_config_fatal_hook(ConfigFatalHook hook) { return g_config_hook.set(hook); }

ConfigFatalHook config_fatal_hook() { return g_config_hook.get(); }

void report_fatal_error(const char* format, ...) {
    char message[512] = "";  // at most 511 characters of the message are kept
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    report_formatted(message);
}

void report_config_fatal_error(const char* format, ...) {
    char message[512] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    ConfigFatalHook hook = g_config_hook.get();
    if (hook != nullptr) hook(message);
    report_formatted(message);
}
