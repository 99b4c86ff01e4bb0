// Descriptor-based tree removal; see file_tree.h for what it promises.
#include "platform/file_tree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Names of a directory's entries; the descriptor stays ours.
bool list_names(int dirfd, std::vector<std::string>* names) {
    int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return false;
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(dup_fd);
        errno = err;
        return false;
    }
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    int err = errno;
    ::closedir(dir);
    errno = err;
    return err == 0;
}

int open_subdir(int parent, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && errno == EACCES) {
        restore_owner_rights(parent, name);
        fd = ::openat(parent, name, flags);
    }
    return fd;
}

// Removes a non-directory entry, or an emptied directory (AT_REMOVEDIR);
// one that is gone already counts as removed.
bool unlink_entry(int dirfd, const char* name, int flags) {
    if (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return true;
    if (errno == EACCES || errno == EPERM) {
        restore_owner_rights(dirfd);
        if (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return true;
    }
    return false;
}

bool list_names_recovering(int dirfd, std::vector<std::string>* names) {
    if (list_names(dirfd, names)) return true;
    if (errno != EACCES) return false;
    restore_owner_rights(dirfd);
    names->clear();
    return list_names(dirfd, names);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A directory the walk is in: its name in the one above, what it is, and
// the entries of it still to remove.
struct Level {
    std::string name;
    struct stat id;
    std::vector<std::string> pending;
};

// The walk down and back up a tree with one descriptor open (`current`),
// so no depth is too deep.  The way up is "..", checked against the
// directory the walk came down from: a directory moved meanwhile fails the
// walk (EBUSY) instead of leading it elsewhere.
class TreeWalk {
public:
    explicit TreeWalk(int top) : current_(::fcntl(top, F_DUPFD_CLOEXEC, 0)) {}
    ~TreeWalk() {
        if (current_ >= 0) ::close(current_);
    }
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;

    bool run() {
        if (current_ < 0 || !enter("")) return false;
        while (levels_.size() > 1 || !levels_.back().pending.empty()) {
            Level& level = levels_.back();
            if (level.pending.empty()) {
                if (!leave()) return false;
                continue;
            }
            const std::string name = std::move(level.pending.back());
            level.pending.pop_back();
            if (!remove_or_enter(name)) return false;
        }
        return true;
    }

private:
    // Lists the directory `current_` now is, as the next level.
    bool enter(const std::string& name) {
        Level level{name, {}, {}};
        if (::fstat(current_, &level.id) != 0 || !list_names_recovering(current_, &level.pending)) return false;
        levels_.push_back(std::move(level));
        return true;
    }

    bool remove_or_enter(const std::string& name) {
        struct stat sb;
        if (::fstatat(current_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        if (!S_ISDIR(sb.st_mode)) return unlink_entry(current_, name.c_str(), 0);
        const int sub = open_subdir(current_, name.c_str());
        if (sub < 0) return errno == ENOENT;
        ::close(current_);
        current_ = sub;
        return enter(name);
    }

    // Back up to the directory above, then the emptied one removed there
    // when its name still holds it.
    bool leave() {
        const int up = ::openat(current_, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (up < 0) return false;
        ::close(current_);
        current_ = up;
        const Level done = std::move(levels_.back());
        levels_.pop_back();
        struct stat here, there;
        if (::fstat(current_, &here) != 0 || !same_file(here, levels_.back().id) ||
            ::fstatat(current_, done.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(there, done.id)) {
            errno = EBUSY;
            return false;
        }
        return unlink_entry(current_, done.name.c_str(), AT_REMOVEDIR);
    }

    int current_;
    std::vector<Level> levels_;
};

bool remove_contents(int dirfd) {
    TreeWalk walk(dirfd);
    return walk.run();
}

// Removes one entry of dirfd, a directory with its contents.
bool remove_entry(int dirfd, const char* name) {
    struct stat sb;
    if (::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(sb.st_mode)) {
        const int sub = open_subdir(dirfd, name);
        if (sub < 0) return errno == ENOENT;
        const bool ok = remove_contents(sub);
        const int err = errno;
        ::close(sub);
        if (!ok) {
            errno = err;
            return false;
        }
    }
    return unlink_entry(dirfd, name, S_ISDIR(sb.st_mode) ? AT_REMOVEDIR : 0);
}

}  // namespace

bool restore_owner_rights(int dirfd, const char* name) {
    struct stat sb;
    int rc = name == nullptr ? ::fstat(dirfd, &sb) : ::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return false;
    if (!S_ISDIR(sb.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    const mode_t mode = (sb.st_mode & 07777) | S_IRWXU;
    return (name == nullptr ? ::fchmod(dirfd, mode) : ::fchmodat(dirfd, name, mode, 0)) == 0;
}

bool remove_tree_contents(int dirfd) { return remove_contents(dirfd); }

bool remove_tree(const char* path) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return false;
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string parent = ".";
    std::string name = p;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) {
        parent = slash == 0 ? "/" : p.substr(0, slash);
        name = p.substr(slash + 1);
    }
    if (name == "." || name == ".." || name.empty()) {
        errno = EINVAL;
        return false;
    }
    int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return errno == ENOENT;
    bool ok = remove_entry(parent_fd, name.c_str());
    int err = errno;
    ::close(parent_fd);
    errno = err;
    return ok;
}

}  // namespace platform
