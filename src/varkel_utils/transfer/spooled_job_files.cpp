// Spooled job files; see spooled_job_files.h.
#include "varkel_utils/transfer/spooled_job_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lodax/expr_tree.h"
#include "platform/file_tree.h"
#include "platform/nofollow_walk.h"
#include "varkel_utils/access/directory.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/directory_util.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

constexpr char kSep = '/';
// These are compared with the record's JobUniverse: 1 gets only parent directories, 5 is assumed
// when the attribute is missing, and 11 needs a spool when nothing else in the record decides.
constexpr int kUniverseStandard = 1;
constexpr int kUniverseVanilla = 5;
constexpr int kUniverseParallel = 11;

// Whether the lookup found a setting is not reported, so a caller that needs a configured spool
// has to test the text for emptiness, as job_spool_executable_path does.
std::string configured_spool() {
    std::string spool;
    param_get_string(spool, "SPOOL");
    return spool;
}

// The value starts as the fallback and the lookup's result is ignored, so a null record or an
// attribute that is not found both yield the fallback.
int record_int(const compat_lodax::Lodax* job, const char* name, int fallback) {
    int value = fallback;
    if (job) job->LookupIntValue(name, value);
    return value;
}

// An alternate spool names a place elsewhere: it must stand on its own,
// and must not climb out of where it says it is.
bool is_acceptable_spool(const std::string& dir) {
    // A relative path would depend on the process's current directory, so it is refused before its
    // components are looked at.
    if (!path_is_absolute(dir.c_str())) return false;
    size_t start = 0;
    // The bound includes dir.size() so that an empty last component, as in "/a/", is still a valid
    // position for compare; a start beyond the size would throw.
    while (start <= dir.size()) {
        size_t end = start;
        while (end < dir.size() && !is_path_separator(dir[end])) ++end;
        // Only a whole component equal to ".." is refused: "/a/../b" splits into "", "a", ".." and
        // fails at the third, while "/a/..b" passes.
        if (dir.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// The directory a job record's spool lives under: ALTERNATE_JOB_SPOOL when
// it gives an acceptable path, else SPOOL.
std::string job_spool_root(int cluster, int proc, const compat_lodax::Lodax* job) {
    std::string text;
    // Without a record there is nothing to evaluate the expression in, so the setting is skipped.
    // Every failure below is logged and falls through to SPOOL; none is reported to the caller.
    if (job && param_get_string(text, "ALTERNATE_JOB_SPOOL") && !text.empty()) {
        lodax::ExprTree* expr = nullptr;
        if (ParseLodaxExpr(text.c_str(), expr) != 0 || !expr) {
            dprintf(D_FULLDEBUG, "(%d.%d) ALTERNATE_JOB_SPOOL parse failed\n", cluster, proc);
        } else {
            lodax::Value value;
            std::string dir;
            const bool evaluated = job->EvalExpression(expr, value);
            // The parsed expression belongs to this function and is freed here, ahead of the
            // branches, so that each outcome of the evaluation releases it.
            delete expr;
            if (!evaluated) {
                dprintf(D_FULLDEBUG, "(%d.%d) ALTERNATE_JOB_SPOOL evaluation failed\n", cluster, proc);
            } else if (!value.IsStringValue(dir)) {
                dprintf(D_FULLDEBUG, "(%d.%d) ALTERNATE_JOB_SPOOL didn't evaluate to a string\n", cluster, proc);
            } else if (!is_acceptable_spool(dir)) {
                dprintf(D_ALWAYS, "(%d.%d) ALTERNATE_JOB_SPOOL %s is not an absolute path, using SPOOL\n", cluster,
                        proc, dir.c_str());
            } else {
                dprintf(D_FULLDEBUG, "(%d.%d) Using alternate spool direcotry %s\n", cluster, proc, dir.c_str());
                return dir;
            }
        }
    }
    return configured_spool();
}

// The match ignores case, and any text other than "group" or "world", an empty one included, gives
// the most restrictive mode, 0700.
int spool_mode() {
    std::string setting;
    param_get_string(setting, "JOB_SPOOL_PERMISSIONS");
    if (strcasecmp(setting.c_str(), "group") == 0) return 0750;
    if (strcasecmp(setting.c_str(), "world") == 0) return 0755;
    return 0700;
}

int job_id_part(const compat_lodax::Lodax* job, const char* name) { return record_int(job, name, -1); }

// Makes one spool directory and hands it to the job's owner where that applies. Creation is
// skipped when something already stands at the path, but the ownership step still runs, so calling
// it again for an existing directory repeats the chown and leaves the mode as it is.
bool make_spool_directory(const compat_lodax::Lodax* job, priv_state desired_priv_state, const std::string& path) {
    const int cluster = job_id_part(job, "ClusterId");
    const int proc = job_id_part(job, "ProcId");
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) {
        const int mode = spool_mode();
        priv_state old = set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);
        bool made = create_parent_directories(path.c_str(), 0755, PRIV_UNKNOWN);
        // The errno test counts a directory that another process made between the lstat and the
        // mkdir as success; its mode is then left as that process set it. A chmod that fails for
        // another reason is a failure, although the directory exists by then.
        if (made) {
            // The umask must not narrow or widen what the administrator chose.
            made = (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 &&
                    ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) ||
                   errno == EEXIST;
        }
        // Saved before the privilege is switched back, since that call may change errno and the
        // message below reports the reason for the failure.
        const int error = errno;
        set_priv(old, __FILE__, __LINE__, 1);
        if (!made) {
            dprintf(D_ALWAYS, "Failed to create spool directory for job %d.%d: mkdir(%s): %s (errno %d)\n", cluster,
                    proc, path.c_str(), strerror(error), error);
            return false;
        }
    }
    // The directory was made under PRIV_VARKEL, so that state needs no change of owner, and
    // PRIV_UNKNOWN asks for none. A process that cannot switch ids leaves the ownership alone and
    // still succeeds.
    if (can_switch_ids() && desired_priv_state != PRIV_UNKNOWN && desired_priv_state != PRIV_VARKEL) {
        // With the other two states excluded above, PRIV_USER is the only one the chown below is
        // meant for; any other value is a caller's error.
        VARKEL_ASSERT_AS(desired_priv_state == PRIV_USER, "desired_priv_state == PRIV_USER");
        std::string owner, domain;
        if (job) {
            job->LookupString("Owner", owner);
            job->LookupString("NTDomain", domain);
        }
        if (!recursive_chown(path.c_str(), owner.c_str(), domain.c_str())) {
            dprintf(D_ALWAYS, "(%d.%d) Failed to give %s to %s\\%s.  Job may run into permissions problems\n", cluster,
                    proc, path.c_str(), domain.c_str(), owner.c_str());
            return false;
        }
    }
    return true;
}

// The caller's wish counts only when CHOWN_JOB_SPOOL_FILES is true. With the default of false the
// answer is PRIV_USER whatever was asked, which makes make_spool_directory give the directory to
// the job's owner.
priv_state spool_priv_state(priv_state desired) {
    return param_get_bool("CHOWN_JOB_SPOOL_FILES", false) ? desired : PRIV_USER;
}

void log_removal_failure(const char* path, int error) {
    dprintf(D_ALWAYS, "Failed to remove %s: %s (errno %d)\n", path, strerror(error), error);
}

// rmdir that stays quiet when the directory is gone or still in use.
void remove_directory_if_empty(const std::string& path) {
    // A non-empty directory may be reported as either ENOTEMPTY or EEXIST, depending on the
    // system, so both count as still in use.
    if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != ENOENT && errno != EEXIST) {
        log_removal_failure(path.c_str(), errno);
    }
}

void remove_file_logged(const char* path) {
    // A file that is already gone is the wanted result, so ENOENT is not logged.
    if (::unlink(path) != 0 && errno != ENOENT) log_removal_failure(path, errno);
}

// "/s/3456/7" gives "/s/3456"; both "/s" and a name without a separator give "". Callers take the
// empty text as the signal that there is no level above to create or remove.
std::string parent_of(const std::string& path) {
    const size_t cut = path.find_last_of(kSep);
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The directory that holds a spool directory, reached from the root (or
// the current directory, for a relative path) one component at a time and
// never through a link, and opened once (to name its entries by: no right
// to list it is needed); `leaf` gets the spool directory's own name.  -1
// when there is none (ELOOP when a link stands on the way).
int open_spool_parent(const std::string& path, std::string& leaf) {
    const bool absolute = !path.empty() && path[0] == kSep;
    // "/s/3456/x" is walked from "/" as "s/3456/x" and leaves "x" in `leaf`; "s/x" is walked from
    // "." unchanged.
    return platform::open_parent_nofollow(absolute ? "/" : ".", absolute ? path.substr(1) : path, leaf);
}

// The spool directory itself, opened once and never through a link: what
// is removed below it is removed through this descriptor, wherever its
// name is moved meanwhile.
int open_spool_directory(int parent, const std::string& leaf) {
    return ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the emptied spool directory by its name in the parent, when the
// name still holds the directory that was emptied.
bool remove_emptied_directory(int parent, const std::string& leaf, int emptied, const char* path) {
    struct stat now, was;
    // Device and inode together identify a directory, so equal pairs mean the name still leads to
    // the one behind `emptied`. A name that has vanished by now fails the first call and is
    // reported as EBUSY too.
    if (::fstatat(parent, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(emptied, &was) != 0 ||
        now.st_dev != was.st_dev || now.st_ino != was.st_ino) {
        dprintf(D_ALWAYS, "Failed to remove %s: it was replaced while its entries were removed\n", path);
        errno = EBUSY;
        return false;
    }
    priv_state old = set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);
    const bool removed = ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
    // Logging and the privilege switch may both change errno, so the value is kept here and put
    // back for the caller just before returning.
    const int error = errno;
    if (!removed && error != ENOENT) log_removal_failure(path, error);
    set_priv(old, __FILE__, __LINE__, 1);
    errno = error;
    return removed;
}

}  // namespace

// For directory "/s", cluster 123456 and proc 7 this gives
// "/s/3456/7/cluster123456.proc7.subproc0"; with proc -1 it gives
// "/s/3456/cluster123456.ickpt.subproc0". Clusters 3456 and 123456 share the level "3456" and are
// told apart by the full number in the last name, which is why the removers below drop a level
// only when it is empty. The result is null when strdup runs out of memory.
char* spool_file_path(const char* directory, int cluster, int proc, int subproc) {
    std::string path;
    if (directory && *directory) {
        string_printf(path, "%s%c%d%c", directory, kSep, cluster % 10000, kSep);
        if (proc != -1) string_append_printf(path, "%d%c", proc % 10000, kSep);
    }
    string_append_printf(path, "cluster%d", cluster);
    if (proc == -1) {
        path += ".ickpt";
    } else {
        string_append_printf(path, ".proc%d", proc);
    }
    string_append_printf(path, ".subproc%d", subproc);
    return ::strdup(path.c_str());
}

char* cluster_spool_executable_path(int cluster, const char* directory) {
    // Only a null directory selects SPOOL; an empty one is passed on and yields the bare file
    // name.
    if (directory) return spool_file_path(directory, cluster, -1, 0);
    return spool_file_path(configured_spool().c_str(), cluster, -1, 0);
}

void job_spool_executable_path(const compat_lodax::Lodax* job, std::string& path) {
    const std::string spool = configured_spool();
    if (!spool.empty()) {
        // This looks under SPOOL itself and does not consult ALTERNATE_JOB_SPOOL, in line with
        // cluster_spool_executable_path.
        char* spooled = spool_file_path(spool.c_str(), record_int(job, "ClusterId", 0), -1, 0);
        const bool readable = spooled && ::access(spooled, R_OK) == 0;
        // The text is copied into `path` before the malloc'd original is freed on the next line.
        if (readable) path = spooled;
        std::free(spooled);
        if (readable) return;
    }
    std::string cmd, iwd;
    if (job) job->LookupString("Cmd", cmd);
    if (path_is_absolute(cmd.c_str())) {
        path = cmd;
        return;
    }
    if (job) job->LookupString("Iwd", iwd);
    path = iwd + kSep + cmd;
}

// Cluster 123456 under "/s" gives "/s/3456/varkel_submit.123456.items", in the same level
// directory as the cluster's executable.
void items_spool_path(MyString& out, int cluster, const char* directory) {
    const std::string dir = directory ? std::string(directory) : configured_spool();
    string_printf(out, "%s%c%d%cvarkel_submit.%d.items", dir.c_str(), kSep, cluster % 10000, kSep, cluster);
}

void digest_spool_path(MyString& out, int cluster, const char* directory) {
    const std::string dir = directory ? std::string(directory) : configured_spool();
    string_printf(out, "%s%c%d%cvarkel_submit.%d.digest", dir.c_str(), kSep, cluster % 10000, kSep, cluster);
}

void job_spool_directory_path(int cluster, int proc, const compat_lodax::Lodax* job, std::string& path) {
    const std::string root = job_spool_root(cluster, proc, job);
    char* text = spool_file_path(root.c_str(), cluster, proc, 0);
    path = text ? text : "";
    std::free(text);
}

// The null record means that ALTERNATE_JOB_SPOOL is not considered, so the result can differ from
// that of the overloads given a record.
void job_spool_directory_path(int cluster, int proc, std::string& path) {
    job_spool_directory_path(cluster, proc, nullptr, path);
}

void job_spool_directory_path(const compat_lodax::Lodax* job, std::string& path) {
    job_spool_directory_path(job_id_part(job, "ClusterId"), job_id_part(job, "ProcId"), job, path);
}

bool create_job_spool(const compat_lodax::Lodax* job, priv_state desired_priv_state) {
    if (record_int(job, "JobUniverse", kUniverseVanilla) == kUniverseStandard) return create_spool_parents(job);
    const priv_state priv = spool_priv_state(desired_priv_state);
    std::string path;
    job_spool_directory_path(job, path);
    // The second directory is attempted only after the first succeeded; if the second fails, the
    // first stays in place and the caller gets false.
    return make_spool_directory(job, priv, path) && make_spool_directory(job, priv, path + ".tmp");
}

bool create_job_swap_spool(const compat_lodax::Lodax* job, priv_state desired_priv_state) {
    std::string path;
    job_spool_directory_path(job, path);
    return make_spool_directory(job, spool_priv_state(desired_priv_state), path + ".swap");
}

bool create_spool_parents(const compat_lodax::Lodax* job) {
    std::string path;
    job_spool_directory_path(job, path);
    const std::string parent = parent_of(path);
    // A path without a directory part has no parent to make, which counts as success.
    if (parent.empty()) return true;
    if (!create_directory_path(parent.c_str(), 0755, PRIV_VARKEL)) {
        dprintf(D_ALWAYS, "Failed to create parent spool directory %s for job %d.%d: %s\n", parent.c_str(),
                job_id_part(job, "ClusterId"), job_id_part(job, "ProcId"), strerror(errno));
        return false;
    }
    return true;
}

bool job_needs_spool(const compat_lodax::Lodax* job) {
    VARKEL_ASSERT_AS(job, "job_ad");
    int stage_in_start = 0;
    // The checks run from strongest to weakest. A positive StageInStart settles the answer at
    // once; a zero or missing one decides nothing and leaves it to the checks below.
    if (job->LookupIntValue("StageInStart", stage_in_start) && stage_in_start > 0) return true;
    int requires_sandbox = 0;
    // When JobRequiresSandbox evaluates, its value is final either way: a false one gives false
    // even for a parallel-universe job.
    if (job->EvaluateBool("JobRequiresSandbox", nullptr, requires_sandbox)) return requires_sandbox != 0;
    return record_int(job, "JobUniverse", kUniverseVanilla) == kUniverseParallel;
}

bool remove_spool_tree(const char* path) {
    const std::string text = path ? path : "";
    std::string leaf;
    platform::ScopedDescriptor parent(open_spool_parent(text, leaf));
    if (parent.get() < 0) {
        // Nothing there is nothing to remove; a link on the way is never
        // followed.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == EINVAL) return true;
        log_removal_failure(path, error);
        errno = error;
        return false;
    }
    // Entries may belong to the job's owner, so the directory is opened and emptied as root. The
    // parent was opened before this, under the caller's own privilege.
    priv_state old = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
    platform::ScopedDescriptor top(open_spool_directory(parent.get(), leaf));
    // At this point errno can only describe the open; the line after the removal replaces it when
    // the open succeeded. Both are read before set_priv, which may change errno.
    int error = errno;
    const bool emptied = top.get() >= 0 && platform::remove_tree_contents(top.get());
    if (top.get() >= 0) error = errno;
    set_priv(old, __FILE__, __LINE__, 1);
    if (top.get() < 0) {
        // Nothing there, or not a directory: a link is never followed.
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) return true;
        log_removal_failure(path, error);
        errno = error;
        return false;
    }
    if (!emptied) {
        dprintf(D_ALWAYS, "Failed to remove %s: %s (errno %d)\n", path, strerror(error), error);
        // The log line above carries the real reason; the caller sees EPERM whenever the contents
        // could not be removed completely.
        errno = EPERM;
        return false;
    }
    return remove_emptied_directory(parent.get(), leaf, top.get(), path);
}

void remove_job_spool(const compat_lodax::Lodax* job) {
    VARKEL_ASSERT_AS(job, "ad");
    std::string path;
    job_spool_directory_path(job, path);
    if (!IsDirectory(path.c_str())) return;
    // The results are not used, because remove_spool_tree logs its own failures and one tree that
    // stays behind should not keep the others from being removed.
    remove_spool_tree(path.c_str());
    remove_spool_tree((path + ".tmp").c_str());
    remove_job_swap_spool(job);
    const std::string proc_dir = parent_of(path);
    if (proc_dir.empty()) return;
    // The levels go from the inside out: the proc level can be empty only once the trees in it are
    // gone, and the cluster level only once the proc level is. A level that other jobs still use
    // stays without a message.
    remove_directory_if_empty(proc_dir);
    const std::string cluster_dir = parent_of(proc_dir);
    if (!cluster_dir.empty()) remove_directory_if_empty(cluster_dir);
}

void remove_job_swap_spool(const compat_lodax::Lodax* job) {
    VARKEL_ASSERT_AS(job, "ad");
    std::string path;
    job_spool_directory_path(job, path);
    remove_spool_tree((path + ".swap").c_str());
}

void remove_cluster_spool_files(int cluster, const char* further_file) {
    char* executable = cluster_spool_executable_path(cluster);
    if (!executable) return;
    const std::string exe = executable;
    std::free(executable);
    const std::string cluster_dir = parent_of(exe);
    if (cluster_dir.empty() || !IsDirectory(cluster_dir.c_str())) return;
    remove_file_logged(exe.c_str());
    if (further_file && strncasecmp(further_file, exe.c_str(), exe.size()) == 0) remove_file_logged(further_file);
    // The level may still hold proc directories or files of another cluster with the same
    // remainder modulo 10000; it then stays.
    remove_directory_if_empty(cluster_dir);
}

bool is_null_file_name(const char* name) {
    // A null name gives false. Only "NUL" is compared without regard to case, so "nul" matches and
    // "/DEV/NULL" does not.
    return name && (strcasecmp(name, "NUL") == 0 || strcmp(name, "/dev/null") == 0);
}
