// See store_files.h.
#include "platform/internal/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

// Reads and replaces small files below a store directory that is either set explicitly or derived
// from the environment. Reads stop at a size limit given by the caller; writes go to a fresh
// temporary file in the target's directory, which is then renamed over the target. The variants
// for secrets run the same code with added checks on owner and mode. A caller that reads, changes
// and rewrites a file holds a StoreLock throughout, and must create the directory first, because
// the lock file lives in it.
void StoreDirectory::set(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    dir_ = dir;
}

// An explicit setting wins even when it is empty, so set("") leaves the store unconfigured
// whatever the environment says. Otherwise the variable is looked up on each call, and an empty
// one counts as unset.
std::string StoreDirectory::get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_) return dir_;
    const char* env = std::getenv("VARKEL_PLATFORM_DIR");
    if (env && *env) return std::string(env) + "/" + leaf_;
    return "";
}

namespace {

// Only this user (or root) may own a directory that holds its secrets, and
// no one else may write to it unless the sticky bit keeps them from
// replacing or removing what is not theirs.
bool directory_safe_for_secrets(int dir_fd) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    // Mode 0755 passes and 0775 fails, while 1777 passes because of its sticky bit.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool path_safe_for_secrets(const std::string& dir) {
    // O_NOFOLLOW refuses a symbolic link as the last component of the path; links in earlier
    // components are still followed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool safe = directory_safe_for_secrets(fd);
    ::close(fd);
    return safe;
}

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/values" must give "/", since cutting at slash 0 would leave an empty path; "a/b" gives
    // "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool make_dirs(const std::string& dir, std::initializer_list<const char*> subdirs, bool secret) {
    // mkdir makes just the last component, so the parent of dir must exist. Subdirectories are
    // made in the order listed, so a nested one has to follow its parent.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (secret && !path_safe_for_secrets(dir)) return false;
    for (const char* sub : subdirs) {
        std::string d = dir + "/" + sub;
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (secret && !path_safe_for_secrets(d)) return false;
    }
    return true;
}

// Reads the open file to its end and closes it.
StoreRead read_open_file(int fd, std::size_t max_bytes, std::string* out) {
    StoreRead result = StoreRead::kRead;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = StoreRead::kUnreadable;
            break;
        }
        if (n == 0) break;
        out->append(buf, static_cast<std::size_t>(n));
        // Tested after appending, so a file of exactly max_bytes is accepted and one byte more is
        // kTooLarge. On that result, or after a read error, out keeps the part read so far.
        if (out->size() > max_bytes) {
            result = StoreRead::kTooLarge;
            break;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

bool make_store_dirs(const std::string& dir, std::initializer_list<const char*> subdirs) {
    return make_dirs(dir, subdirs, false);
}

bool make_secret_dirs(const std::string& dir, std::initializer_list<const char*> subdirs) {
    return make_dirs(dir, subdirs, true);
}

// Takes an open descriptor, so the file examined is the one the caller goes on to read. There is
// no sticky-bit exception as for directories, because that bit does not stop others from writing
// to a file's content.
bool secret_file_trusted(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

StoreRead read_store_file(const std::string& path, std::size_t max_bytes, std::string* out) {
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? StoreRead::kMissing : StoreRead::kUnreadable;
    return read_open_file(fd, max_bytes, out);
}

// The result starts as kUntrusted and covers both failed checks; a missing directory also ends up
// there, not as kMissing. On success the caller owns the descriptor and must close it.
int open_secret_file(const std::string& path, StoreRead* read) {
    *read = StoreRead::kUntrusted;
    if (!path_safe_for_secrets(directory_of(path))) return -1;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // regular-file check then rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *read = errno == ENOENT ? StoreRead::kMissing : StoreRead::kUnreadable;
        return -1;
    }
    if (!secret_file_trusted(fd)) {
        ::close(fd);
        return -1;
    }
    *read = StoreRead::kRead;
    return fd;
}

StoreRead read_secret_file(const std::string& path, std::size_t max_bytes, std::string* out) {
    out->clear();
    StoreRead read = StoreRead::kRead;
    int fd = open_secret_file(path, &read);
    return fd < 0 ? read : read_open_file(fd, max_bytes, out);
}

namespace {

struct PathParts {
    std::string dir;
    std::string leaf;
};

PathParts split_path(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    // A path ending in a slash gives an empty leaf, which write_in_directory refuses.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A temporary file of its own, made fresh under an unpredictable name: a
// file someone placed beside the target beforehand is never written
// through.  A leading dot keeps a left-over one from ever reading as a
// record.
int create_temporary(int dir_fd, const std::string& leaf, std::string* name) {
    static const char kDigits[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        *name = "." + leaf + ".";
        for (unsigned char c : random) {
            // Each byte becomes two hex digits, 0xa7 giving "a7", so the eight bytes add sixteen
            // characters to the name.
            name->push_back(kDigits[c >> 4]);
            name->push_back(kDigits[c & 15]);
        }
        int fd = ::openat(dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // A name already taken is the one error worth another attempt with new random bytes;
        // others go straight back to the caller.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_in_directory(const std::string& path, const std::string& data, bool secret) {
    PathParts parts = split_path(path);
    if (parts.leaf.empty()) return false;
    int dir_fd = ::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    bool ok = !secret || directory_safe_for_secrets(dir_fd);
    std::string tmp;
    int fd = ok ? create_temporary(dir_fd, parts.leaf, &tmp) : -1;
    // The data is synced before the rename, so the target's name is not moved to content that has
    // yet to reach the disk.
    ok = fd >= 0 && write_all(fd, data) && ::fsync(fd) == 0;
    // close can report a late write error, so its result counts before the rename may go ahead.
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    // Both names are resolved against the open directory, so the rename stays inside it even if
    // its path changes meanwhile. On failure the temporary file is removed and the old target
    // stays in place.
    if (fd >= 0 && (!ok || ::renameat(dir_fd, tmp.c_str(), dir_fd, parts.leaf.c_str()) != 0)) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        ok = false;
    }
    ::close(dir_fd);
    return ok;
}

}  // namespace

bool write_store_file(const std::string& path, const std::string& data) {
    return write_in_directory(path, data, false);
}

bool write_secret_file(const std::string& path, const std::string& data) {
    return write_in_directory(path, data, true);
}

std::vector<std::string> store_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // Blank lines are dropped and a last line without a line end still counts: "a\n\nb" gives
        // "a" and "b".
        if (end > pos) lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The mutex, taken first, keeps out other threads that share it, and flock keeps out other
// processes. Both waits are without limit.
StoreLock::StoreLock(std::mutex& process_lock, const std::string& dir) : guard_(process_lock) {
    fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

StoreLock::~StoreLock() {
    // Closing gives up the file lock while the mutex is still held, as guard_ is destroyed after
    // this body. The lock file stays, since removing it could let two processes lock different
    // files under one name.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
