// See nofollow_walk.h.
#include "platform/nofollow_walk.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The components of a relative path; false for ".." or no last component.
bool split_components(const std::string& relative, std::vector<std::string>& parts) {
    std::string part;
    auto flush = [&]() {
        // "a//./b/" gives a and b. A leading separator is dropped too, so "/etc/x" is walked as
        // etc, then x, below the base.
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
    };
    for (char c : relative) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    if (parts.empty()) return false;
    // Refused wherever it stands, even in "a/../b": O_NOFOLLOW stops links but not a step up to
    // the parent.
    for (const std::string& p : parts) {
        if (p == "..") return false;
    }
    return true;
}

int retry_open(int dirfd, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

void ScopedDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int open_parent_nofollow(const std::string& base, const std::string& relative, std::string& leaf) {
    std::vector<std::string> parts;
    if (base.empty() || !split_components(relative, parts)) {
        errno = EINVAL;
        return -1;
    }
    // O_PATH: a directory that may be written but not listed still serves.
    ScopedDescriptor dir(retry_open(AT_FDCWD, base.c_str(), O_PATH | O_DIRECTORY, 0));
    if (dir.get() < 0) return -1;
    // Stops before the last component, which is handed back as leaf. With a single component the
    // loop does not run and the base's own descriptor is returned.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH alone, a link would be opened as
        // itself instead of failing.
        const int next = retry_open(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        if (next < 0) {
            // A link where a directory should be reads as ENOTDIR here.
            const int error = errno;
            struct stat info;
            // This look only chooses the errno, as the walk has already failed. The first error
            // was saved because fstatat may overwrite it.
            errno = (::fstatat(dir.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                        ? ELOOP
                        : error;
            return -1;
        }
        // The parent is closed only now, after the next directory has been opened through it.
        dir.reset(next);
    }
    leaf = parts.back();
    return dir.release();
}

int open_file_nofollow(const std::string& base, const std::string& relative, int flags, mode_t mode) {
    std::string leaf;
    ScopedDescriptor parent(open_parent_nofollow(base, relative, leaf));
    if (parent.get() < 0) return -1;
    return retry_open(parent.get(), leaf.c_str(), flags | O_NOFOLLOW, mode);
}

int make_directory_nofollow(const std::string& base, const std::string& relative, mode_t mode) {
    std::string leaf;
    ScopedDescriptor parent(open_parent_nofollow(base, relative, leaf));
    if (parent.get() < 0) return -1;
    if (::mkdirat(parent.get(), leaf.c_str(), mode) == 0) return 0;
    // mkdirat does not follow a link in the last place, so a link, even a dangling one, also ends
    // in EEXIST; the fstatat below tells the cases apart.
    if (errno != EEXIST) return -1;
    struct stat info;
    if (::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISDIR(info.st_mode)) return 1;
    errno = S_ISLNK(info.st_mode) ? ELOOP : EEXIST;
    return -1;
}

}  // namespace platform
