// A file's creation time as Linux knows it: the statx birth time.  Windows
// keeps a creation time for every file; Linux file systems may not, and the
// status-change time is no substitute (a chmod or a hard link moves it), so
// callers that identify files by creation time learn here whether one exists
// and fall back on device, inode and size when it does not.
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

// Tests turn birth times off to exercise the fallback of callers; returns
// the previous setting.
bool set_birth_time_available(bool available);

}  // namespace platform
