// Configuration that administrators set while a program runs: runtime
// settings kept in memory only, and persistent settings kept in files that
// survive a restart.  Each setting is configuration text owned by an
// administrator name; every reading of the configuration parses them after
// the environment overrides, so they win over all files.  Also writes the
// whole configuration out to a file.
//
// Invariants:
// - The two enabling switches and the top-level file path are fixed at the
//   first reading (or first persistent setting) of the process.
// - An administrator name names a file written next to the top-level file,
//   so only names of the configuration-name set without '/' or ".." are
//   accepted.
// - The in-memory administrator list changes only once its top-level file
//   has been written; a failed write leaves list and files as they were.
// - Every file is written as "<path>.tmp" and then moved over "<path>".
#ifndef VARKEL_UTILS_CONFIG_RUNTIME_CONFIG_H
#define VARKEL_UTILS_CONFIG_RUNTIME_CONFIG_H

#include <string>
#include <vector>

// Both strings are malloc'd and owned by the call from then on.  0, or -1
// when refused.  An empty or null config removes the setting.  Neither reads
// the configuration again: the caller triggers a reconfiguration.
int set_runtime_config(char* admin, char* config);
int set_persistent_config(char* admin, char* config);

// -1 when a part failed, 1 when anything was read, else 0.
int read_runtime_and_persistent_config();

// Option bits of write_config_file.
const int CONFIG_WRITE_ALL = 0x1;      // also the entries marked default, internal or from defaults
const int CONFIG_WRITE_ORIGIN = 0x20;  // follow each line with its origin

// Writes "NAME = value" for the configuration merged with its defaults;
// 0 or -1.
int write_config_file(const char* path, int options);

// Whether an administrator name may name a persistent file.
bool persistent_admin_name_is_valid(const char* name);

// What is in force, for callers that report it.
const std::string& persistent_config_path();
const std::vector<std::string>& persistent_config_admins();
int runtime_config_count();

// Forgets switches, path, administrators and runtime settings, for tests.
void reset_runtime_config();

#endif
