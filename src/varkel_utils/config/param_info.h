// Typed lookups of configuration keys and the identity of the running
// program.  The lookups are answered from the global configuration set
// (macro_set.h); the configuration reader fills it (tests fill it directly
// through param_table_set).
//
// Invariants:
// - A key is looked up as "<subsystem>.<key>" (local name first, then the
//   program's configuration name), then as the bare key; names compare
//   without case.  Only configured values count, not compiled defaults.
// - Strings handed out are malloc'd and owned by the caller.
// - A value of the wrong kind for a typed lookup is the configuration's own
//   fatal error (the configuration author must fix it), reported through the
//   fatal-error reporter.
#ifndef VARKEL_UTILS_CONFIG_PARAM_INFO_H
#define VARKEL_UTILS_CONFIG_PARAM_INFO_H

#include <cstdint>

// The value of a key, malloc'd; null when unset or empty.
char* param_get_string(const char* name);

bool param_get_bool(const char* name, bool default_value, bool do_log = true,
                    const void* ad = nullptr, const void* target = nullptr,
                    bool use_param_table = true);
int param_get_bool_int(const char* name, int default_value);
bool param_get_bool_fast(const char* name, bool default_value);

int param_get_int(const char* name, int default_value, int min_value = INT32_MIN,
                  int max_value = INT32_MAX, bool use_param_table = true);
int param_get_int_plain(const char* name, int default_value, int min_value = INT32_MIN,
                        int max_value = INT32_MAX, bool use_param_table = true);

// The absolute path of the program a key names (a bare name is searched on
// PATH), malloc'd; null when unset or not found.
char* param_resolve_program(const char* name);

// The process-wide file-sync switch that timed writes read: true until the
// configuration says otherwise.  apply_fsync_setting reads VARKEL_FSYNC; the
// configuration reader calls it on every load, right after
// apply_fatal_error_settings() (util/fatal_error_setup.h).
bool param_fsync_enabled();
void apply_fsync_setting();

// Replaces, adds (value non-null) or unsets (value null: the key then reads
// as empty, that is unset) a key of the global configuration.
void param_table_set(const char* name, const char* value);
// Empties the global configuration.
void param_table_clear();

// Hands the debug log and the fatal-error reporter their lookups into this
// table and the program's identity (varkel_utils/log/log_settings.h).  Done
// on the first use of either, so the log always reads what they hold.
void param_fill_log_settings();

// Whether a text is a boolean value; sets *result when it is.
bool param_text_to_bool(const char* text, bool* result);

#endif
