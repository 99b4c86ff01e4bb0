// The minimal fatal-error reporter: standard error, then exit status 4.
// See fatal_error.h for what is still to come.
#include "varkel_utils/util/fatal_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
FatalCheckSite g_site;
}

void record_fatal_check_site(const char* file, int line) {
    g_site.saved_errno = errno;
    g_site.line = line;
    g_site.file = file ? file : "";
}

const FatalCheckSite& last_fatal_check_site() { return g_site; }

void report_fatal_error(const char* format, ...) {
    // A fixed buffer: this path may run when memory is exhausted.
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format ? format : "", args);
    va_end(args);
    fprintf(stderr, "ERROR \"%s\" at line %d in file %s\n", message, g_site.line,
            g_site.file);
    fflush(stderr);
    exit(4);
}
