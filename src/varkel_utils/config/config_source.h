// Opening and closing one configuration source (a file, or the output of a
// command started from an argument vector, never through a shell), and the
// error channel of the configuration language.
//
// Invariants: a source name containing '|' is a command; its text is the
// name without the trailing '|' and blanks.  A command source is always
// waited for when it is closed, and a non-zero exit fails a source that was
// otherwise read well.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_SOURCE_H
#define VARKEL_UTILS_CONFIG_CONFIG_SOURCE_H

#include <cstdio>
#include <string>

#include "varkel_utils/config/macro_set.h"

// Registers the source name with the set (out is filled) and opens the
// file or starts the command; null with errmsg on failure.
FILE* open_config_source(MacroSource& out, const char* name, bool is_command, MacroSet& set, std::string& errmsg);

// The name other parts of the library use for it.
inline FILE* open_macro_source(MacroSource& out, const char* name, bool is_command, MacroSet& set,
                               std::string& errmsg) {
    return open_config_source(out, name, is_command, set, errmsg);
}

// Closes a source opened by open_config_source.  For a command, waits for
// it: when status is 0, a non-zero exit code is reported and gives -1.
// Otherwise returns status.
int close_config_source(FILE* fp, const MacroSource& source, MacroSet& set, int status);

// Reports an error of the configuration language: pushed onto set.errors
// (tagged "Submit" or "Config") when the set has a stack, else written to
// stream with the prefix and a blank in front (no blank after a prefix that
// ends in a newline).
void config_report_error(MacroSet& set, FILE* stream, int code, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#endif
