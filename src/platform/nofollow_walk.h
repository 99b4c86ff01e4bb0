// Reaching a place below a trusted directory without following a symbolic
// link on the way: the trusted base is opened as given, then each further
// component is opened from its parent's descriptor (openat) with O_NOFOLLOW,
// so a link anywhere below the base, the last component included, is
// refused with ELOOP instead of being followed.  Nothing is created on the
// way: a missing directory fails with ENOENT.
//
// Relative paths separate their components with '/' or '\'; empty and "."
// components are skipped, and ".." is refused (EINVAL), as are a relative
// path without a last component and an empty base (no place is meant).
#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

// Owns one descriptor (-1 for none) and closes it.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd = -1) : fd_(fd) {}
    ~ScopedDescriptor() { reset(); }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The directory that holds relative's last component, opened O_PATH |
// O_DIRECTORY under base (to name entries by: neither base nor any
// directory on the way needs to allow listing); `leaf` receives the last
// component.  -1 with errno set.
int open_parent_nofollow(const std::string& base, const std::string& relative, std::string& leaf);

// The file relative below base opened with `flags` (O_NOFOLLOW added) and,
// when it is created, `mode`; -1 with errno set.
int open_file_nofollow(const std::string& base, const std::string& relative, int flags, mode_t mode);

// Makes the directory relative below base with `mode` (under the process's
// file-creation mask).  0 when made, 1 when a directory was there already;
// -1 with errno set (EEXIST: something that is not a directory is there,
// and it is left alone; ELOOP: a link is there).
int make_directory_nofollow(const std::string& base, const std::string& relative, mode_t mode);

}  // namespace platform
