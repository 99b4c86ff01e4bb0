// Partial files and the locks their writers hold (see the header).
#include "platform/partial_files.h"

#include <cerrno>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/secure_random.h"

namespace platform {

namespace {

constexpr int kNameAttempts = 100;
constexpr size_t kRandomBytes = 16;
constexpr size_t kRandomDigits = 2 * kRandomBytes;

// Random hex digits for a name; empty when the kernel gives no random bits.
std::string random_digits() {
    unsigned char bytes[kRandomBytes];
    if (!secure_random_bytes(bytes, sizeof bytes)) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string digits;
    for (unsigned char byte : bytes) {
        digits += kHex[byte >> 4];
        digits += kHex[byte & 0x0f];
    }
    return digits;
}

// Whether `name` in `dir_fd` is, without a link, the file open as `fd`.
bool names_descriptor(int dir_fd, const std::string& name, int fd) {
    struct stat by_name;
    struct stat by_fd;
    return ::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

bool take_lock(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The regular file `name` opened (for reading, or for writing when its mode
// allows only that) without following a link or waiting; -1 otherwise.
int open_to_judge(int dir_fd, const std::string& name) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = ::openat(dir_fd, name.c_str(), O_WRONLY | flags);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file `name`, opened, locked and still under that name when its
// writer is gone; -1 otherwise.  The caller closes it (and so lets go).
int lock_if_stale(int dir_fd, const std::string& name) {
    const int fd = open_to_judge(dir_fd, name);
    if (fd < 0) return -1;
    if (!take_lock(fd) || !names_descriptor(dir_fd, name, fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int create_locked_file(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // A file system without locks leaves the file unlocked; no sweeper can
    // lock it there either, so it is never judged stale.
    const bool held_elsewhere = !take_lock(fd) && errno == EWOULDBLOCK;
    if (!held_elsewhere && names_descriptor(dir_fd, name, fd)) return fd;
    // A sweep judged the file before its lock was taken (and removed it or
    // is about to), or another process holds it: the name is not ours.
    ::close(fd);
    errno = EEXIST;
    return -1;
}

int create_partial_file(int dir_fd, const std::string& prefix, std::string& name, const std::string& suffix) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string digits = random_digits();
        if (digits.empty()) {
            errno = EIO;
            return -1;
        }
        const std::string candidate = prefix + "." + digits + suffix;
        const int fd = create_locked_file(dir_fd, candidate);
        if (fd >= 0 || errno != EEXIST) {
            name = candidate;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

bool is_partial_name(const std::string& name, const std::string& prefix, const std::vector<std::string>& suffixes) {
    const std::string lead = prefix + ".";
    if (name.compare(0, lead.size(), lead) != 0 || name.size() < lead.size() + kRandomDigits) return false;
    for (size_t i = lead.size(); i < lead.size() + kRandomDigits; ++i) {
        const char c = name[i];
        if (!(std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'a' && c <= 'f'))) return false;
    }
    const std::string rest = name.substr(lead.size() + kRandomDigits);
    for (const std::string& suffix : suffixes) {
        if (rest == suffix) return true;
    }
    return false;
}

bool partial_file_is_stale(int dir_fd, const std::string& name, const std::string& prefix,
                           const std::vector<std::string>& suffixes) {
    if (!is_partial_name(name, prefix, suffixes)) return false;
    const int fd = lock_if_stale(dir_fd, name);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool partial_file_is_held(int dir_fd, const std::string& name) {
    const int fd = open_to_judge(dir_fd, name);
    if (fd < 0) return false;
    const bool held = !take_lock(fd) && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int remove_stale_partial_files(int dir_fd, const std::string& prefix, const std::vector<std::string>& suffixes) {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return 0;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!is_partial_name(name, prefix, suffixes)) continue;
        const int fd = lock_if_stale(dir_fd, name);
        if (fd < 0) continue;
        // Removed while locked: a writer that made the file and has not yet
        // locked it finds its name gone and takes another.
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}

}  // namespace platform
