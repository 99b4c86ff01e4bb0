// Path joining, directory creation, lock-file paths and temporary names.
// See directory_util.h.
#include "varkel_utils/files/directory_util.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/log/safe_open.h"
#include "platform/clock_seam.h"

namespace {

constexpr int kMaxCreateAttempts = 100;
constexpr int kMaxTouchAttempts = 4;
constexpr int kTempNameAttempts = 9;

// Shared by every thread of the process; fetch_add gives each attempt its own number, so two
// threads in the same second still build different names.
std::atomic<int> g_temp_counter{0};

// Splits at the last separator; false without one (or when it is first).
bool split_parent(const std::string& path, std::string* parent) {
    // Trailing separators are not part of the last component. For "/a//b/" end is 5, i stops at 4,
    // and cut moves from 3 back to 2, giving the parent "/a".
    size_t end = path.size();
    while (end > 1 && is_path_separator(path[end - 1])) --end;
    size_t i = end;
    while (i > 0 && !is_path_separator(path[i - 1])) --i;
    // No separator before the last component, as in "b" or "b/", so the path names no parent.
    if (i == 0) return false;
    size_t cut = i - 1;
    while (cut > 0 && is_path_separator(path[cut - 1])) --cut;
    if (cut == 0) return false;  // the root needs no creating
    *parent = path.substr(0, cut);
    return true;
}

}  // namespace

const char* join_path(const char* dirpath, const char* filename, MyString& out) {
    VARKEL_ASSERT(dirpath);
    VARKEL_ASSERT(filename);
    const char* name = filename;
    std::string d(dirpath);
    while (!d.empty() && is_path_separator(d.back())) d.pop_back();
    while (is_path_separator(*name)) ++name;
    // The joined text is complete before out is assigned. A dirpath of "/" has been trimmed to ""
    // by now, so "/" and "etc" give "/etc". The returned pointer belongs to out and lasts only
    // until out changes.
    out = (d + "/" + name).c_str();
    return out.c_str();
}

const char* join_dir_path(const char* dir, const char* name, MyString& out) {
    join_path(dir, name, out);
    // Trims before adding the separator, so a name with several trailing ones still ends in one:
    // "a" and "b//" become "a/b//", then "a/b", then "a/b/".
    std::string s = out.toStdString();
    while (!s.empty() && is_path_separator(s.back())) s.pop_back();
    s += '/';
    out = s.c_str();
    return out.c_str();
}

char* dirscat(const char* dirpath, const char* subdir) {
    VARKEL_ASSERT(dirpath);
    VARKEL_ASSERT(subdir);
    dprintf(D_FULLDEBUG, "dirscat: dirpath = %s\n", dirpath);
    dprintf(D_FULLDEBUG, "dirscat: subdir = %s\n", subdir);
    while (is_path_separator(*subdir)) ++subdir;
    std::string s(dirpath);
    // Unlike join_path, separators already ending dirpath are kept as they are: "a//" and "b" give
    // "a//b/".
    if (s.empty() || !is_path_separator(s.back())) s += '/';
    s += subdir;
    // An empty subdir leaves s ending in the separator added above, so no second one is added.
    if (s.empty() || !is_path_separator(s.back())) s += '/';
    char* result = new char[s.size() + 1];
    std::memcpy(result, s.c_str(), s.size() + 1);
    return result;
}

// Tries the full path first and climbs only when a parent is missing. For "a/b/c" with only "a"
// present, the first mkdir fails with ENOENT, the recursive call makes "a/b", and the next turn of
// the loop makes "a/b/c".
bool create_directory_path_here(const char* path, int mode) {
    if (path == nullptr || *path == '\0') return false;
    for (int attempts = 0;;) {
        if (::mkdir(path, static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return true;
        // Only a missing parent can be cured here; errors such as a denied permission end the
        // whole recursion with false.
        if (errno != ENOENT) return false;
        std::string parent;
        if (split_parent(path, &parent) && !create_directory_path_here(parent.c_str(), mode)) return false;
        // Someone may remove the parent again before our mkdir: retry.
        if (++attempts >= kMaxCreateAttempts) {
            dprintf(D_ALWAYS, "Failed to create %s after %d attempts.\n", path, attempts);
            return false;
        }
    }
}

bool create_directory_path(const char* path, int mode, priv_state priv) {
    priv_state old = PRIV_UNKNOWN;
    // PRIV_UNKNOWN means "keep the current privileges". The recursion runs in
    // create_directory_path_here, so one switch covers every level, and the old state comes back
    // on success and failure alike.
    if (priv != PRIV_UNKNOWN) old = set_priv(priv, __FILE__, __LINE__, 1);
    bool ok = create_directory_path_here(path, mode);
    if (priv != PRIV_UNKNOWN) set_priv(old, __FILE__, __LINE__, 1);
    return ok;
}

bool create_parent_directories(const char* path, int mode, priv_state priv) {
    VARKEL_ASSERT(path);
    std::string parent;
    // False here means that there is no parent to create, as for "f" or "/f"; no mkdir was tried.
    if (!split_parent(path, &parent)) return false;
    return create_directory_path(parent.c_str(), mode, priv);
}

// Each source is tried in turn and the first usable one wins. create_temp_file releases the result
// with free, so every return must hand over malloc'd memory.
char* GetTempPath() {
    if (char* v = param_get_string("TMP_DIR")) return v;
    if (char* v = param_get_string("TEMP_DIR")) return v;
    const char* host = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string dir = (host != nullptr && *host) ? host : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    constexpr size_t kMaxPath = 260;
    // The limit includes the terminating NUL and is strict, so a directory of up to 258 characters
    // passes.
    if (dir.size() + 1 < kMaxPath) return ::strdup(dir.c_str());
    dprintf(D_ALWAYS, "GetTempPath: buffer of size %d too small\n", static_cast<int>(kMaxPath));
    if (char* v = param_get_string("SPOOL")) return v;
    return ::strdup("/");
}

// Builds a name from the process id, a time stamp and the counter, then claims it by creating it.
// Stamp and counter both advance on each attempt, so a taken name is not tried twice. The caller
// frees the returned name.
char* create_temp_file(bool create_as_subdirectory) {
    char* tmp_dir = GetTempPath();
    const size_t kNameSize = 500;
    char* filename = static_cast<char*>(std::malloc(kNameSize));
    VARKEL_ASSERT(filename);
    int64_t stamp = clock_services().now();
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt, ++stamp) {
        int counter = g_temp_counter.fetch_add(1);
        std::snprintf(filename, kNameSize, "%s/tmp.%d.%d.%d", tmp_dir, static_cast<int>(::getpid()),
                      static_cast<int>(stamp), counter);
        if (create_as_subdirectory) {
            // mkdir fails on an existing name, so success proves that this call made the
            // directory.
            if (::mkdir(filename, 0700) == 0) {
                std::free(tmp_dir);
                return filename;
            }
        } else {
            // SAFE_O_EXCL refuses an existing file, so a valid descriptor means the name is newly
            // ours. Only the name is returned, which is why the descriptor is closed at once.
            int fd = safe_open_file(filename, SAFE_O_CREAT | SAFE_O_EXCL | SAFE_O_WRONLY, 0600);
            if (fd >= 0) {
                ::close(fd);
                std::free(tmp_dir);
                return filename;
            }
        }
    }
    std::free(tmp_dir);
    std::free(filename);
    return nullptr;
}

namespace directory_util {

int rec_touch_file(const char* path, int mode) {
    for (int attempt = 0; attempt < kMaxTouchAttempts; ++attempt) {
        if (attempt > 0) {
            dprintf(D_ALWAYS,
                    "directory_util::rec_touch_file: Directory creation completed successfully but \t\t\t\t\t"
                    "still cannot touch file. Likely another process deleted parts of the directory structure. "
                    "\t\t\t\t\tWill retry now to recover (retry attempt %i)\n",
                    attempt);
        }
        // The open comes first, so directories are made only after it reports ENOENT. The mode
        // applies to the file alone; directories are requested with 0777, less the umask.
        int fd = safe_open_file(path, SAFE_O_CREAT | SAFE_O_RDWR, mode);
        if (fd >= 0) return fd;
        if (errno != ENOENT) {
            dprintf(D_ALWAYS, "directory_util::rec_touch_file: File %s cannot be created (%s) \n", path,
                    std::strerror(errno));
            return -1;
        }
        std::string p(path);
        // Starts at 1 so that a leading separator does not yield an empty prefix. For "/a/b/f" the
        // prefixes are "/a" and "/a/b"; the last component is left for the open.
        for (size_t i = 1; i < p.size(); ++i) {
            if (!is_path_separator(p[i])) continue;
            std::string prefix = p.substr(0, i);
            dprintf(D_FULLDEBUG, "directory_util::rec_touch_file: Creating directory %s \n", prefix.c_str());
            // EEXIST is the normal answer for the levels that are already there or that another
            // process has just made.
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                dprintf(D_ALWAYS, "directory_util::rec_touch_file: Directory %s cannot be created (%s) \n",
                        prefix.c_str(), std::strerror(errno));
                return -1;
            }
            ++i;  // the character after a created prefix's separator is not one
        }
    }
    dprintf(D_ALWAYS, "Tried to recover from problems but failed. Path to lock file %s cannot be created. Giving up.\n",
            path);
    return -1;
}

// With a negative position the file is unlinked first and the climb starts from the end of the
// path. Otherwise nothing is unlinked, and the first directory removed is the first position
// characters of path. For "/a/b/f" with levels 2 and position -1, it removes the file, "/a/b" and
// "/a".
int rec_clean_up(const char* path, int levels, int position) {
    std::string p(path ? path : "");
    size_t cur;
    if (position < 0) {
        if (::unlink(p.c_str()) != 0) {
            dprintf(D_FULLDEBUG, "directory_util::rec_clean_up: file %s cannot be deleted. \n", p.c_str());
            return -1;
        }
        dprintf(D_FULLDEBUG, "directory_util::rec_clean_up: file %s has been deleted. \n", p.c_str());
        if (levels == 0) return 0;
        cur = p.size();
    } else {
        cur = static_cast<size_t>(position) < p.size() ? static_cast<size_t>(position) : p.size();
    }
    bool remove_prefix_first = position >= 0;
    while (levels > 0) {
        if (!remove_prefix_first) {
            // The separator before cur, trailing separators skipped.
            size_t end = cur;
            while (end > 0 && is_path_separator(p[end - 1])) --end;
            size_t i = end;
            while (i > 0 && !is_path_separator(p[i - 1])) --i;
            // Nothing is left above but the root or the start of a relative path. Stopping here is
            // success, even with levels still to go.
            if (i <= 1) return 0;
            cur = i - 1;
        }
        remove_prefix_first = false;
        std::string dir = p.substr(0, cur);
        // rmdir refuses a directory that is not empty, so one still in use stays. The climb ends
        // there, since its parents cannot be empty either.
        if (::rmdir(dir.c_str()) != 0) {
            dprintf(D_FULLDEBUG,
                    "directory_util::rec_clean_up: directory %s cannot be deleted -- it may not \t\t\t\t"
                    "be empty and therefore this is not necessarily an error or problem. (Error: %s) \n",
                    dir.c_str(), std::strerror(errno));
            return -1;
        }
        --levels;
    }
    return 0;
}

}  // namespace directory_util
