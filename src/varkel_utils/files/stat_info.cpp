// StatSnapshot and StatInfo (see stat_info.h).  Mode bits are the library's
// own: directory 0x4000, owner-execute 0x40, kept to 16 bits.
#include "varkel_utils/files/stat_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "varkel_utils/files/directory_util.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/files/path_names.h"

namespace {

// Stats a file by descriptor or path through StatSnapshot and copies the outcome into the plain
// fields of StatInfo. The constructors given a path or a directory first build their malloc'd
// strings, then go through stat_file to take, which turns errno into a StatResult; the constructor
// given all the facts makes no stat call. In StatSnapshot a descriptor wins over a path. A null
// name stays null here, which the destructor's free accepts.
char* dup_or_null(const char* s) { return s ? ::strdup(s) : nullptr; }

// The directory as kept for a directory and a name: ending in "/".
char* new_dirpath(const char* dir) {
    std::string dirpath(dir);
    // "/tmp" becomes "/tmp/", and a directory already ending in "/" is left as it is.
    if (dirpath.empty() || dirpath.back() != '/') dirpath += '/';
    return ::strdup(dirpath.c_str());
}

// The directory and the name (null for none) with one "/" at the seam.
char* new_fullpath(const char* dir, const char* name) {
    MyString full;
    return ::strdup(join_path(dir, name ? name : "", full));
}

}  // namespace

// The other constructors delegate here, so the buffer has defined contents even before the first
// stat.
StatSnapshot::StatSnapshot() { std::memset(&buf_, 0, sizeof buf_); }

StatSnapshot::StatSnapshot(int fd) : StatSnapshot() {
    fd_ = fd;
    if (fd > 0) Stat();
}

StatSnapshot::StatSnapshot(const char* path, bool follow_links) : StatSnapshot() {
    SetPath(path, follow_links);
    if (path != nullptr) Stat();
}

StatSnapshot::StatSnapshot(const MyString& path, bool follow_links) : StatSnapshot() {
    SetPath(path.c_str(), follow_links);
    if (!path.empty()) Stat();
}

// Clears the valid flag because the buffer still describes the earlier target until Stat runs.
void StatSnapshot::SetFd(int fd) {
    fd_ = fd;
    valid_ = false;
}

void StatSnapshot::SetPath(const char* path, bool follow_links) {
    // A null path is kept as an empty one, which Stat answers with -3 when there is no descriptor
    // either.
    path_ = path ? path : "";
    follow_links_ = follow_links;
    valid_ = false;
}

int StatSnapshot::Stat() {
    int rc;
    if (fd_ >= 0) {
        rc = ::fstat(fd_, &buf_);
    } else if (path_.empty()) {
        // No system call is made, so the recorded result and errno keep their earlier values.
        return -3;
    } else {
        rc = ::stat(path_.c_str(), &buf_);
    }
    last_result_ = rc;
    if (rc != 0) {
        valid_ = false;
        // Copied at once, because a later library call may change errno.
        errno_ = errno;
    } else {
        valid_ = true;
        errno_ = 0;
    }
    return rc;
}

int StatSnapshot::StatFd(int fd) {
    SetFd(fd);
    return Stat();
}

int StatSnapshot::StatPath(const char* path, bool follow_links) {
    SetPath(path, follow_links);
    return Stat();
}

int StatSnapshot::StatPath(const MyString& path, bool follow_links) { return StatPath(path.c_str(), follow_links); }

const char* StatSnapshot::StatFnName() const {
    // Same precedence as Stat, so a message names the kind of target that was really tried.
    if (fd_ >= 0) return "_fstati64";
    if (!path_.empty()) return "_stati64";
    return nullptr;
}

bool StatSnapshot::IsInitialized() const { return !path_.empty() || fd_ >= 0; }

StatInfo::StatInfo(const char* path) {
    fullpath_ = dup_or_null(path);
    if (path == nullptr) return;
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (is_path_separator(*p)) last = p;
    // A separator splits the path only when something follows it: "/a/b" gives "/a/" and "b",
    // while "/a/" stays whole as the directory and the name stays null.
    if (last != nullptr && last[1] != '\0') {
        dirpath_ = ::strndup(path, static_cast<size_t>(last - path + 1));
        filename_ = ::strdup(last + 1);
    } else {
        dirpath_ = ::strdup(path);
    }
    std::string target(path);
    // One trailing separator is removed for the stat call only; POSIX fails with ENOTDIR when a
    // regular file is named with a slash at its end. The full path keeps it.
    if (!target.empty() && is_path_separator(target.back())) target.pop_back();
    stat_file(target.c_str());
}

StatInfo::StatInfo(int fd) { stat_file(fd); }

StatInfo::StatInfo(const char* dir, const char* name) {
    VARKEL_ASSERT(dir);
    dirpath_ = new_dirpath(dir);
    filename_ = dup_or_null(name);
    fullpath_ = new_fullpath(dir, name);
    stat_file(fullpath_);
}

// Takes the facts from the caller without touching the file. The mode stays unknown, so the first
// GetMode stats the full path, and take then replaces the given times, size and flags with what it
// finds.
StatInfo::StatInfo(const char* dir, const char* name, int64_t access_time, int64_t create_time, int64_t modify_time,
                   int64_t file_size, bool is_directory, bool is_symlink)
    : result_(StatOk),
      is_directory_(is_directory),
      is_symlink_(is_symlink),
      access_time_(access_time),
      modify_time_(modify_time),
      create_time_(create_time),
      file_size_(file_size) {
    if (!dir) dir = "";
    dirpath_ = new_dirpath(dir);
    filename_ = dup_or_null(name);
    fullpath_ = new_fullpath(dir, name);
}

StatInfo::~StatInfo() {
    std::free(dirpath_);
    std::free(filename_);
    std::free(fullpath_);
}

void StatInfo::stat_file(const char* path) {
    StatSnapshot snap(path, true);
    take(snap, path, -1);
}

void StatInfo::stat_file(int fd) {
    StatSnapshot snap;
    // The default snapshot has no target yet; StatFd sets the descriptor and stats it in one step.
    snap.StatFd(fd);
    take(snap, nullptr, fd);
}

void StatInfo::take(const StatSnapshot& snap, const char* path, int fd) {
    // Everything is reset first, so that a repeated stat that fails leaves no facts from the
    // earlier one.
    result_ = StatFailure;
    errno_ = 0;
    is_directory_ = is_executable_ = is_symlink_ = false;
    access_time_ = modify_time_ = create_time_ = file_size_ = 0;
    valid_mode_ = false;
    mode_ = 0;
    if (!snap.IsValid()) {
        errno_ = snap.Errno();
        // A missing file or a bad descriptor is an expected answer and is not logged; other errors
        // are logged and stay StatFailure.
        if (errno_ == ENOENT || errno_ == EBADF) {
            result_ = StatNoFile;
        } else if (path != nullptr) {
            dprintf(D_FULLDEBUG, "StatInfo::%s(%s) failed, errno: %d = %s\n", snap.StatFnName(), path, errno_,
                    std::strerror(errno_));
        } else {
            dprintf(D_FULLDEBUG, "StatInfo::%s(fd=%d) failed, errno: %d = %s\n", snap.StatFnName(), fd, errno_,
                    std::strerror(errno_));
        }
        return;
    }
    const struct stat& st = snap.Buf();
    result_ = StatOk;
    access_time_ = static_cast<int64_t>(st.st_atime);
    modify_time_ = static_cast<int64_t>(st.st_mtime);
    create_time_ = static_cast<int64_t>(st.st_ctime);
    file_size_ = static_cast<int64_t>(st.st_size);
    is_directory_ = S_ISDIR(st.st_mode);
    is_executable_ = (st.st_mode & S_IXUSR) != 0;
    // The library's mode word: directory and regular-file type bits as the
    // host defines them, then permissions, in 16 bits.
    mode_ = static_cast<uint16_t>(st.st_mode & 0xffff);
    valid_mode_ = true;
}

uint16_t StatInfo::GetMode() {
    // An object made from a descriptor has no full path, so it cannot retry, and a failed first
    // stat makes this call fatal.
    if (!valid_mode_ && fullpath_ != nullptr) stat_file(fullpath_);
    if (!valid_mode_) VARKEL_FATAL("Avoiding a use of an undefined mode");
    return mode_;
}
