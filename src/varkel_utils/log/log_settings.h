// The settings the debug log and the fatal-error reporter read, as a table
// of lookups that the configuration fills in.  The log sits below the
// configuration (configuration logs and reports its own fatal errors), so it
// never includes it: it asks through this table instead.
//
// Invariants: every entry of the installed table is non-null.  Until the
// configuration installs its own, the table answers as an empty
// configuration would: nothing is set, and the program is the tool "TOOL".
// Strings from get_string are malloc'd and owned by the caller.
#ifndef VARKEL_UTILS_LOG_LOG_SETTINGS_H
#define VARKEL_UTILS_LOG_LOG_SETTINGS_H

#include <cstdint>

struct LogSettings {
    // The value of a key; null when unset or empty.
    char* (*get_string)(const char* name);
    // A boolean key; default_value when unset.
    bool (*get_bool)(const char* name, bool default_value);
    // An integer key within [min_value, max_value]; default_value when unset.
    int (*get_int)(const char* name, int default_value, int min_value, int max_value);
    // The running program's name, its configuration name and its local name
    // (null when it has none).
    const char* (*subsystem_name)();
    const char* (*subsystem_config_name)();
    const char* (*subsystem_local_name)();
    // Evaluates a setting's text as an integer expression (a compiled
    // default such as "10*1024*1024" is one); false when it is not one.
    bool (*eval_integer)(const char* text, int64_t* value);
};

// The table in force.
const LogSettings& log_settings();

// Installs a table; answers the one it replaces.
LogSettings set_log_settings(const LogSettings& settings);
// Puts back the table of a program without a configuration.
void reset_log_settings();

#endif
