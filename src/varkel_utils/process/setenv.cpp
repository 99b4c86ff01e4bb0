// Environment access, well-known names, the program search and the timed
// flush.  See setenv.h.
#include "varkel_utils/process/setenv.h"

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/seam.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/directory_util.h"
#include "varkel_utils/strings/c_string_utils.h"
#include "varkel_utils/tables/distribution.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"

// Wraps the process environment, builds the well-known variable names, searches for programs and
// times disk flushes. EnvGetName fills each table row's cached name on first request, and
// env_name_table_check drops them all so that they are rebuilt from the current distribution name.
// The program search gets its PATH variable name from that same table. The one-argument SetEnv
// splits its text and passes the parts to the two-argument form, and timed_fsync reports durations
// to whichever recorder set_fsync_hook installed.
extern char** environ;

// Rows must stand in the order of the enum, since EnvGetName uses the index directly as the
// position. For a distribution with the names abc and ABC, row 11 gives _abc_LOWPORT and row 0
// gives ABC_INHERIT.
WellKnownEnvRow well_known_env_table[ENV_COUNT] = {
    {ENV_INHERIT, "%s_INHERIT", 2, nullptr},
    {ENV_STACKSIZE, "%s_STACK_SIZE", 2, nullptr},
    {ENV_CORESIZE, "%s_CORESIZE", 2, nullptr},
    {ENV_GZIP, "GZIP", 0, nullptr},
    {ENV_IDS, "%s_IDS", 2, nullptr},
    {ENV_PATH, "PATH", 0, nullptr},
    {ENV_ID, "%s_ID", 2, nullptr},
    {ENV_TOVRIN_NAME, "TOVRIN_NAME", 0, nullptr},
    {ENV_CORE_SIZE, "%s_CORE_SIZE", 2, nullptr},
    {ENV_NOCHECK, "_%s_NOCHECK", 2, nullptr},
    {ENV_PARALLEL_SHADOW_SINFUL, "PARALLEL_SHADOW_SINFUL", 0, nullptr},
    {ENV_LOWPORT, "_%s_LOWPORT", 1, nullptr},
    {ENV_HIGHPORT, "_%s_HIGHPORT", 1, nullptr},
    {ENV_CONFIG, "%s_CONFIG", 2, nullptr},
    {ENV_CONFIG_ROOT, "%s_CONFIG_ROOT", 2, nullptr},
    {ENV_RENDEZVOUS, "RENDEZVOUS_DIRECTORY", 0, nullptr},
    {ENV_DAEMON_DEATHTIME, "DAEMON_DEATHTIME", 0, nullptr},
    {ENV_PARENT_ID, "%s_PARENT_ID", 2, nullptr},
    {ENV_PRIVATE_INHERIT, "%s_PRIVATE_INHERIT", 2, nullptr},
};

// The table owns the returned text. A pointer kept by a caller is dangling once
// env_name_table_check has run.
const char* EnvGetName(int index) {
    if (index < 0 || index >= ENV_COUNT) return nullptr;
    WellKnownEnvRow& row = well_known_env_table[index];
    if (row.cached != nullptr) return row.cached;
    const Distribution& d = process_distribution();
    switch (row.how) {
        // Fixed names are duplicated too, because env_name_table_check frees each cached pointer
        // alike and must not free a literal.
        case 0: row.cached = ::strdup(row.format); break;
        case 1:
        case 2: row.cached = fill_name_pattern(row.format, row.how == 1 ? d.name : d.name_upper); break;
        default: dprintf(D_ALWAYS, "EnvGetName(): SHOULD NEVER HAPPEN!\n"); return nullptr;
    }
    return row.cached;
}

int env_name_table_check() {
    int result = 0;
    // The loop goes on after a misplaced row so that all cached names are still cleared.
    for (int i = 0; i < ENV_COUNT; ++i) {
        WellKnownEnvRow& row = well_known_env_table[i];
        if (row.index != i) result = -1;
        std::free(row.cached);
        // Without this reset EnvGetName would hand out the freed text.
        row.cached = nullptr;
    }
    if (result != 0) std::fputs("Environ sanity check failed!!\n", stderr);
    return result;
}

const char* GetEnv(const char* env_var, MyString& value) {
    VARKEL_ASSERT(env_var);
    const char* v = std::getenv(env_var);
    // An unset variable leaves value as it was. One that is set but empty gives "" and not null,
    // so callers can tell the two apart.
    if (v == nullptr) return nullptr;
    value = v;
    return value.c_str();
}

const char* GetEnv(const char* name) {
    // Allocated once and never deleted, so it can still be used while static objects are destroyed
    // at exit.
    static MyString* buffer = new MyString;
    return GetEnv(name, *buffer);
}

char** current_environ() { return environ; }

bool SetEnv(const char* key, const char* value) {
    VARKEL_ASSERT(key);
    VARKEL_ASSERT(value);
    if (::setenv(key, value, 1) != 0) {
        dprintf(D_ALWAYS, "SetEnv(%s, %s): SetEnvironmentVariable failed, errno=%d\n", key, value, errno);
        return false;
    }
    return true;
}

bool SetEnv(const char* assignment) {
    if (assignment == nullptr) {
        dprintf(D_ALWAYS, "SetEnv, env_var = NULL!\n");
        return false;
    }
    // An empty text counts as nothing to do and succeeds without touching the environment.
    if (*assignment == '\0') return true;
    // The split is at the first '=', so "A=b=c" sets A to "b=c". With "=x" the name is empty,
    // setenv rejects it and the answer is false.
    const char* eq = std::strchr(assignment, '=');
    if (eq == nullptr) {
        dprintf(D_ALWAYS, "SetEnv, env_var has no '='\n");
        dprintf(D_ALWAYS, "env_var = \"%s\"\n", assignment);
        return false;
    }
    std::string name(assignment, static_cast<size_t>(eq - assignment));
    return SetEnv(name.c_str(), eq + 1);
}

bool UnsetEnv(const char* env_var) {
    VARKEL_ASSERT(env_var);
    // Removing a variable that is not set succeeds; an empty name or one containing '=' fails.
    if (::unsetenv(env_var) != 0) {
        dprintf(D_ALWAYS, "UnsetEnv(%s): SetEnvironmentVariable failed, errno=%d\n", env_var, errno);
        return false;
    }
    return true;
}

namespace {

bool is_regular_executable(const char* path) {
    struct stat sb;
    // The file type is tested because directories usually carry execute permission as well. stat
    // follows symbolic links, so a link to a program counts. access checks against the real user
    // id, not the effective one.
    return ::stat(path, &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path, X_OK) == 0;
}

}  // namespace

const char* find_executable_in_path(MyString& result, const char* program, const char* extra_dirs) {
    result = "";
    if (program == nullptr || *program == '\0') return result.c_str();
    const char* path = std::getenv(EnvGetName(ENV_PATH));
    dprintf(D_FULLDEBUG, "Path: %s\n", path ? path : "");
    // Fields kept empty, so that an empty entry can be seen and skipped:
    // it would mean the current directory.
    StringList dirs(path ? path : "", ':', true);
    if (extra_dirs != nullptr && *extra_dirs) {
        // Extra directories are split at ';' while PATH uses ':'. Only those not yet listed are
        // added, so PATH entries keep their precedence.
        StringList extra(extra_dirs, ';', true);
        dirs.addMissingFrom(extra, false);
    }
    dirs.rewind();
    while (const char* dir = dirs.next()) {
        if (*dir == '\0') continue;
        dprintf(D_FULLDEBUG, "Checking dir: %s\n", dir);
        MyString candidate;
        join_path(dir, program, candidate);
        if (is_regular_executable(candidate.c_str())) {
            result = candidate;
            break;
        }
    }
    return result.c_str();
}

namespace {

Seam<FsyncRecorder> g_fsync_recorder;

}  // namespace

int timed_fsync(int fd) {
    // When flushing is off the descriptor is not even looked at, and no duration is recorded.
    if (!param_fsync_enabled()) return 0;
    double start = hires_time_seconds();
    int rc = ::fsync(fd);
    double elapsed = hires_time_seconds() - start;
    // The recorder is fetched once, so the pointer tested is the one called even if the hook is
    // replaced meanwhile. Failed flushes are recorded too; only rc tells the caller about them.
    if (FsyncRecorder record = g_fsync_recorder.get()) record(elapsed);
    return rc;
}

FsyncRecorder set_fsync_hook(FsyncRecorder recorder) { return g_fsync_recorder.set(recorder); }
