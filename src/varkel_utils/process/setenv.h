// The running process's environment, the table of well-known variable
// names the system's processes pass to each other, the program search on
// PATH, and the timed flush of a file to disk.
//
// Invariants:
// - A well-known name is built on first use from the distribution name and
//   kept until env_name_table_check clears it (after the name changes).
// - The GetEnv(name) buffer and the flush statistics are process-wide and
//   unlocked, like the environment itself: changes of the environment are
//   not safe against readers in other threads on this host.
#ifndef VARKEL_UTILS_PROCESS_SETENV_H
#define VARKEL_UTILS_PROCESS_SETENV_H

#include <cstdint>

class MyString;

enum {
    ENV_INHERIT = 0,
    ENV_STACKSIZE = 1,
    ENV_CORESIZE = 2,
    ENV_GZIP = 3,
    ENV_IDS = 4,
    ENV_PATH = 5,
    ENV_ID = 6,
    ENV_TOVRIN_NAME = 7,
    ENV_CORE_SIZE = 8,
    ENV_NOCHECK = 9,
    ENV_PARALLEL_SHADOW_SINFUL = 10,
    ENV_LOWPORT = 11,
    ENV_HIGHPORT = 12,
    ENV_CONFIG = 13,
    ENV_CONFIG_ROOT = 14,
    ENV_RENDEZVOUS = 15,
    ENV_DAEMON_DEATHTIME = 16,
    ENV_PARENT_ID = 17,
    ENV_PRIVATE_INHERIT = 18,
    ENV_COUNT = 19,
};

struct WellKnownEnvRow {
    int32_t index;
    const char* format;
    int32_t how;  // 0 as is, 1 with the lower-case name, 2 with the upper-case
    char* cached;
};
extern WellKnownEnvRow well_known_env_table[ENV_COUNT];

// The name of row index (0-18); null for any other index.
const char* EnvGetName(int index);
// 0, or -1 with "Environ sanity check failed!!" on standard error when a
// row is out of place; clears the built names either way.
int env_name_table_check();

// The value's text (inside value), or null when unset.
const char* GetEnv(const char* name, MyString& value);
// The same in one process-wide buffer, valid until the next call.
const char* GetEnv(const char* name);
char** current_environ();
bool SetEnv(const char* name, const char* value);
// From a NAME=value text.
bool SetEnv(const char* assignment);
bool UnsetEnv(const char* name);

// The first regular, executable file named program in the PATH entries
// (then the extra directories, split at ";"); "" when none.  Empty PATH
// entries (the current directory) are never searched.
const char* find_executable_in_path(MyString& result, const char* program, const char* extra_dirs);

// fsync unless the configuration switched it off (then 0 at once).
int timed_fsync(int fd);

// Where the duration of each flush is recorded: the daemon framework's
// statistics install the recorder; without one nothing is recorded.
typedef void (*FsyncRecorder)(double seconds);
// Installs a recorder (null removes it); answers the one it replaces.
FsyncRecorder set_fsync_hook(FsyncRecorder recorder);

#endif
