// The Directory iterator, removal, ownership hand-over and the single-path
// tests.  See directory.h for the invariants.
#include "varkel_utils/access/directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_tree.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/access/perm.h"
#include "varkel_utils/files/stat_info.h"

namespace {

// The entry as the directory holds it: lstat, so a link is itself.
StatInfo* entry_info(const char* dir, const char* name) {
    // Trailing slashes go first, so "/data//" and "a" give "/data/a". The loop stops at one
    // character, which keeps the root directory "/" from becoming an empty string.
    std::string full(dir);
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    full += '/';
    full += name;
    struct stat sb;
    if (::lstat(full.c_str(), &sb) != 0) {
        // Gone between the listing and now: described as an empty file so
        // that iteration goes on; removing it later finds nothing to do.
        return new StatInfo(dir, name, 0, 0, 0, 0, false, false);
    }
    // The mode bits come from lstat, so a link to a directory arrives here with the directory flag
    // false and the link flag true. The removal and size code relies on those two flags to stay
    // inside the tree.
    return new StatInfo(dir, name, static_cast<int64_t>(sb.st_atime), static_cast<int64_t>(sb.st_ctime),
                        static_cast<int64_t>(sb.st_mtime), static_cast<int64_t>(sb.st_size), S_ISDIR(sb.st_mode),
                        S_ISLNK(sb.st_mode));
}

// Compares the last component with its slash, so "/scratch/lost+found" matches and
// "/scratch/old-lost+found" does not.
bool is_lost_and_found(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr && std::strcmp(slash, "/lost+found") == 0;
}

const char* entry_path(const StatInfo* info) {
    VARKEL_ASSERT(info);
    return info->FullPath();
}

// Only ENOENT counts as gone. Another lstat failure, such as a refused search of the parent, is
// reported as existing, so remove_tree doesn't claim success because the test itself failed.
bool path_exists(const char* path) {
    struct stat sb;
    return ::lstat(path, &sb) == 0 || errno != ENOENT;
}

}  // namespace

// Keeps its own copy of the path; a null path stops at the assertion. The privilege request counts
// only where the process can switch ids. Elsewhere want_priv_change_ stays false and the stored
// state is passed around but not applied.
Directory::Directory(const char* path, priv_state priv) {
    char* curr_dir = path ? ::strdup(path) : nullptr;
    VARKEL_ASSERT(curr_dir);
    path_ = curr_dir;
    if (can_switch_ids()) {
        desired_priv_state_ = priv;
        want_priv_change_ = priv != PRIV_UNKNOWN;
    } else {
        desired_priv_state_ = PRIV_VARKEL;
        want_priv_change_ = false;
    }
}

// entry_path asserts on a null info before the delegated constructor copies the path.
Directory::Directory(const StatInfo* info, priv_state priv) : Directory(entry_path(info), priv) {}

Directory::~Directory() {
    std::free(path_);
    delete current_;
    if (dir_ != nullptr) ::closedir(dir_);
}

// Each public operation brackets its work with enter_priv and leave_priv. The PRIV_UNKNOWN
// returned without a switch is a mere placeholder, because leave_priv tests the same flag and then
// ignores it. Pairs may nest: an inner one restores the state the outer one set.
priv_state Directory::enter_priv() {
    if (!want_priv_change_) return PRIV_UNKNOWN;
    return set_priv(desired_priv_state_, __FILE__, __LINE__, 1);
}

void Directory::leave_priv(priv_state old) {
    if (want_priv_change_) set_priv(old, __FILE__, __LINE__, 1);
}

void Directory::drop_current() {
    delete current_;
    current_ = nullptr;
}

// The returned name belongs to current_, which the next call, a restart or the destructor deletes,
// so copy a name that must live longer. The search is opened on the first call, not in the
// constructor.
const char* Directory::NextEntry() {
    priv_state old = enter_priv();
    drop_current();
    const char* result = nullptr;
    if (dir_ == nullptr && !at_end_) {
        dir_ = ::opendir(path_);
        // A directory that can't be opened ends the iteration as an empty one would. Setting
        // at_end_ also stops later calls from trying opendir again before a restart.
        if (dir_ == nullptr) at_end_ = true;
    }
    while (dir_ != nullptr && !at_end_) {
        struct dirent* e = ::readdir(dir_);
        if (e == nullptr) {
            at_end_ = true;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        current_ = entry_info(path_, e->d_name);
        result = current_->BaseName();
        break;
    }
    leave_priv(old);
    return result;
}

// Closes the search and leaves the reopening to the next NextEntry, so the result is true even if
// the directory has since vanished.
bool Directory::RestartIteration() {
    priv_state old = enter_priv();
    drop_current();
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
    at_end_ = false;
    leave_priv(old);
    return true;
}

// Restarts the shared iteration and scans from the beginning. On a match the entry stays current,
// so the getters and RemoveCurrentEntry can act on it; without one the iterator is left at its end
// with no current entry.
bool Directory::FindNamedEntry(const char* name) {
    VARKEL_ASSERT(name);
    priv_state old = enter_priv();
    RestartIteration();
    bool found = false;
    while (const char* entry = NextEntry()) {
        if (std::strcmp(entry, name) == 0) {
            found = true;
            break;
        }
    }
    leave_priv(old);
    return found;
}

int64_t Directory::GetFileSize() const { return current_ ? current_->GetFileSize() : 0; }
const char* Directory::GetFullPath() const { return current_ ? current_->FullPath() : nullptr; }
bool Directory::IsDirectory() const { return current_ && current_->IsDirectory(); }
bool Directory::IsSymlink() const { return current_ && current_->IsSymlink(); }
int64_t Directory::GetModifyTime() const { return current_ ? current_->GetModifyTime() : 0; }

// Uses this object's own iterator, so an iteration in progress loses its place. Files of 100 and
// 50 bytes beside a subdirectory holding 200 give 350: the subdirectory's own size is not added.
int64_t Directory::TotalSize() {
    priv_state old = enter_priv();
    RestartIteration();
    int64_t total = 0;
    while (NextEntry()) {
        if (!IsDirectory() || IsSymlink()) {
            total += GetFileSize();
        } else {
            // The nested object gets the same privilege request, so each level is read under the
            // same identity as the top one.
            Directory sub(GetFullPath(), desired_priv_state_);
            total += sub.TotalSize();
        }
    }
    leave_priv(old);
    return total;
}

// Doesn't clear current_, so the entry's path and facts can still be read after the removal, for
// instance to log it.
bool Directory::RemoveCurrentEntry() {
    if (current_ == nullptr) return false;
    if (IsDirectory() && !IsSymlink()) return remove_tree(GetFullPath());
    return remove_file(GetFullPath());
}

// The path need not lie in this directory; the object only lends its privilege state. A link to a
// directory is unlinked, not descended into, and a path that lstat can't find goes to remove_file,
// which counts a missing file as removed.
bool Directory::RemovePath(const char* path) {
    if (path == nullptr) return false;
    struct stat sb;
    if (::lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode)) return remove_tree(path);
    return remove_file(path);
}

// Goes on after a failure so that as much as possible is removed; the result is true only if each
// entry's removal reported success. A skipped lost+found directory counts as success.
bool Directory::RemoveAllEntries() {
    priv_state old = enter_priv();
    RestartIteration();
    bool all = true;
    while (NextEntry()) {
        if (!RemoveCurrentEntry()) all = false;
    }
    leave_priv(old);
    return all;
}

bool Directory::remove_file(const char* path) {
    priv_state old = enter_priv();
    errno = 0;
    bool ok = ::unlink(path) == 0 || errno == ENOENT;
    if (!ok && (errno == EACCES || errno == EPERM)) {
        // The host refuses by the directory's rights, not the file's: give
        // the owner its rights on the containing directory back and retry.
        const char* slash = std::strrchr(path, '/');
        if (slash != nullptr) {
            // "/tmp/a/b" gives "/tmp/a". For "/b" the slash is the first character, and a length
            // of 1 keeps "/" instead of an empty name.
            std::string dir(path, slash == path ? 1 : static_cast<size_t>(slash - path));
            platform::restore_owner_rights(AT_FDCWD, dir.c_str());
        }
        ok = ::unlink(path) == 0 || errno == ENOENT;
    }
    leave_priv(old);
    return ok;
}

// Judges by whether the path still exists, not by what rmdirAttempt returns. If the first attempt
// leaves something, the tree is handed to the current user and tried once more.
bool Directory::remove_tree(const char* path) {
    if (is_lost_and_found(path)) {
        dprintf(D_FULLDEBUG, "Skipping removal of lost+found directory\n");
        return true;
    }
    rmdirAttempt(path, desired_priv_state_);
    if (!path_exists(path)) return true;

    OwnedText user(my_username());
    OwnedText domain(current_user_domain());
    if (user) recursive_chown(path, user.get(), domain.get());
    rmdirAttempt(path, desired_priv_state_);
    if (!path_exists(path)) return true;
    dprintf(D_ALWAYS, "ERROR: %s still exists after trying to add Full control to ACLs for %s\n", path,
            priv_state_name(desired_priv_state_));
    return false;
}

// Without want_priv_change_ the priv argument is ignored and the removal runs under the current
// identity. Otherwise PRIV_UNKNOWN means no switch, root, varkel and user are entered, and other
// states are fatal before anything is removed.
bool Directory::rmdirAttempt(const char* path, priv_state priv) {
    priv_state old = PRIV_UNKNOWN;
    priv_state as = current_priv_state();
    if (want_priv_change_) {
        switch (priv) {
            case PRIV_UNKNOWN: break;
            case PRIV_ROOT:
            case PRIV_VARKEL:
            case PRIV_USER: as = priv; break;
            case PRIV_FILE_OWNER:
                VARKEL_FATAL("Programmer error: Directory::rmdirAttempt() called with PRIV_FILE_OWNER on WIN32!");
            default:
                VARKEL_FATAL("Programmer error: Directory::rmdirAttempt() called with unexpected priv_state (%d: %s)",
                             static_cast<int>(priv), priv_state_name(priv));
        }
        if (priv != PRIV_UNKNOWN) old = set_priv(priv, __FILE__, __LINE__, 1);
    }
    const char* who = priv_identifier(as);
    dprintf(D_FULLDEBUG, "Attempting to remove %s as %s\n", path, who);
    bool ok = platform::remove_tree(path);
    // Saved at once, because switching the privilege back and logging may both overwrite errno
    // before it is reported.
    int err = errno;
    if (want_priv_change_ && priv != PRIV_UNKNOWN) set_priv(old, __FILE__, __LINE__, 1);
    if (!ok) {
        dprintf(D_FULLDEBUG, "Removing \"%s\" as %s failed: %s\n", path, priv_identifier(as), std::strerror(err));
    }
    return ok;
}

// Works on the directory's path alone: it neither moves this object's iteration nor enters its
// privilege state, so the caller's identity applies.
bool Directory::TakeOwnership(const char* user, const char* domain) { return recursive_chown(path_, user, domain); }

bool recursive_chown(const char* path, const char* user, const char* domain) {
    perm p;
    if (!p.init(user, domain)) {
        dprintf(D_ALWAYS, "recursive_chown() failed because the perm object failed to initialize.\n");
        return false;
    }
    // Links are handed over by nobody: what they point to lies outside.
    if (IsSymlink(path)) return true;
    // Full control is tried first, and ownership is taken only when that is refused, after which
    // the grant is tried again. On a volume without access entries set_acls answers true, so the
    // owner stays as it was.
    if (!p.set_acls(path)) {
        if (!p.set_owner(path)) {
            dprintf(D_FULLDEBUG, "perm obj failed to set ACLs and change owner on %s\n", path);
            return false;
        }
        if (!p.set_acls(path)) {
            dprintf(D_FULLDEBUG, "perm obj failed to set ACLs on %s\n", path);
            return false;
        }
    }
    if (!IsDirectory(path)) return true;
    // The directory itself has been handed over by now; its entries follow. PRIV_UNKNOWN keeps the
    // walk under the caller's identity, and the first failing entry ends it, leaving earlier ones
    // already changed.
    Directory dir(path, PRIV_UNKNOWN);
    while (dir.NextEntry()) {
        if (dir.IsSymlink()) continue;
        if (!recursive_chown(dir.GetFullPath(), user, domain)) {
            dprintf(D_FULLDEBUG, "recursive_chown() failed for %s; iteration stopping.\n", dir.GetFullPath());
            return false;
        }
    }
    return true;
}

void exit_status_text(int status, MyString& out) {
    if (WIFSIGNALED(status)) {
        out += "died with signal ";
        out.appendNumber(WTERMSIG(status));
    } else {
        out += "exited with status ";
        // WEXITSTATUS has meaning only when WIFEXITED holds, so a status of another kind is
        // printed as the raw number.
        out.appendNumber(WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
}

DeleteFileLater::DeleteFileLater(const char* path) : path_(path ? ::strdup(path) : nullptr) {}

DeleteFileLater::~DeleteFileLater() {
    if (path_ != nullptr && ::unlink(path_) != 0) {
        dprintf(D_ALWAYS, "DeleteFileLater of %s failed err=%d", path_, errno);
    }
    std::free(path_);
}

namespace {

// Stats without following a final link: a link is reported as a link.
int classify(const char* path, const char* who, bool* is_dir, bool* is_link) {
    struct stat sb;
    if (::lstat(path, &sb) == 0) {
        *is_dir = S_ISDIR(sb.st_mode);
        *is_link = S_ISLNK(sb.st_mode);
        // For a link the directory flag describes the target, and a dangling link gives false.
        // Both flags can therefore be true at once.
        if (*is_link) {
            struct stat target;
            *is_dir = ::stat(path, &target) == 0 && S_ISDIR(target.st_mode);
        }
        return 0;
    }
    if (errno == ENOENT || errno == ENOTDIR) return 1;
    dprintf(D_ALWAYS, "%s: Error in stat(%s), errno: %d\n", who, path, errno);
    return 2;
}

}  // namespace

// Unlike Directory::IsDirectory, this is true for a link to a directory. A caller that must not
// leave the tree has to test IsSymlink first, as recursive_chown does.
bool IsDirectory(const char* path) {
    if (path == nullptr) return false;
    bool is_dir = false, is_link = false;
    return classify(path, "IsDirectory", &is_dir, &is_link) == 0 && is_dir;
}

bool IsSymlink(const char* path) {
    if (path == nullptr) return false;
    bool is_dir = false, is_link = false;
    return classify(path, "IsSymlink", &is_dir, &is_link) == 0 && is_link;
}
