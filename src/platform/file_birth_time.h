// A file's status with its creation time as Linux knows it: the statx birth
// time.  Windows keeps a creation time for every file; Linux file systems
// may not, and the status-change time is no substitute (a chmod or a hard
// link moves it), so callers that identify files by creation time learn here
// whether one exists and fall back on device, inode and size when it does
// not.
//
// Invariants: a reported time is whole seconds since 1970 and never 0 (0 is
// what callers store for "unknown"); nothing here changes errno on success.
#pragma once

#include <cstdint>

namespace platform {

// True with the birth time of the open file or of the path (links
// followed), nanoseconds within the second when asked; false when the file
// system keeps none or the query fails.
bool file_birth_time(int fd, int64_t* seconds, int32_t* nanoseconds = nullptr);
bool path_birth_time(const char* path, int64_t* seconds, int32_t* nanoseconds = nullptr);

// A file's status and birth time from one statx call: what a reader that
// identifies a file on every event needs, at the cost of one system call.
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;
    uint32_t nlink = 0;
    int64_t size = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t birth_seconds = 0;       // 0 when the file system keeps none
    int32_t birth_nanoseconds = -1;  // -1 likewise
};
// 0, or -1 with errno.
int file_status(int fd, FileStatus* out);
int path_status(const char* path, FileStatus* out);

// Tests turn birth times off to exercise the fallback of callers; returns
// the previous setting.
bool set_birth_time_available(bool available);

}  // namespace platform
