// statx with the basic status and the birth time asked for; a file system
// that does not fill the birth time in leaves STATX_BTIME out of the mask.
#include "platform/file_birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

// Read on each status query; while false, only the two birth fields are withheld and the rest of
// the status is still filled.
std::atomic<bool> g_available{true};

int status_of(int dirfd, const char* path, int flags, FileStatus* out) {
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
    *out = FileStatus();
    // Major number in the high half, minor in the low: 8 and 1 give 0x800000001. This differs from
    // the st_dev encoding, so compare it only with values built the same way. The cast must come
    // before the shift, which would overflow 32 bits.
    out->device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    out->inode = sx.stx_ino;
    out->mode = sx.stx_mode;
    out->nlink = sx.stx_nlink;
    out->size = static_cast<int64_t>(sx.stx_size);
    out->atime = sx.stx_atime.tv_sec;
    out->mtime = sx.stx_mtime.tv_sec;
    // When this fails, the reset above leaves 0 and -1 in place, so a birth second of exactly 0
    // also reads as unknown.
    if (g_available.load(std::memory_order_relaxed) && (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0) {
        out->birth_seconds = sx.stx_btime.tv_sec;
        out->birth_nanoseconds = static_cast<int32_t>(sx.stx_btime.tv_nsec);
    }
    return 0;
}

bool birth_from(int result, const FileStatus& st, int64_t* seconds, int32_t* nanoseconds) {
    if (result != 0 || st.birth_seconds == 0) return false;
    *seconds = st.birth_seconds;
    if (nanoseconds) *nanoseconds = st.birth_nanoseconds;
    return true;
}

}  // namespace

int file_status(int fd, FileStatus* out) {
    // AT_FDCWD is itself negative; with an empty path it would yield the working directory's
    // status instead of an error.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return status_of(fd, "", AT_EMPTY_PATH, out);
}

int path_status(const char* path, FileStatus* out) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    return status_of(AT_FDCWD, path, 0, out);
}

bool file_birth_time(int fd, int64_t* seconds, int32_t* nanoseconds) {
    FileStatus st;
    // `st` is bound by reference, so birth_from sees what file_status filled in, whichever
    // argument is evaluated first.
    return birth_from(file_status(fd, &st), st, seconds, nanoseconds);
}

bool path_birth_time(const char* path, int64_t* seconds, int32_t* nanoseconds) {
    FileStatus st;
    return birth_from(path_status(path, &st), st, seconds, nanoseconds);
}

// Affects later queries only; a FileStatus already filled keeps its birth time.
bool set_birth_time_available(bool available) { return g_available.exchange(available); }

}  // namespace platform
