// statx with only the birth time asked for; a file system that does not
// fill it in leaves STATX_BTIME out of the mask.
#include "platform/file_birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<bool> g_available{true};

bool birth_of(int dirfd, const char* path, int flags, int64_t* seconds, int32_t* nanoseconds) {
    if (!g_available.load(std::memory_order_relaxed)) return false;
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_BTIME, &sx) != 0) return false;
    if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec == 0) return false;
    *seconds = sx.stx_btime.tv_sec;
    if (nanoseconds) *nanoseconds = static_cast<int32_t>(sx.stx_btime.tv_nsec);
    return true;
}

}  // namespace

bool file_birth_time(int fd, int64_t* seconds, int32_t* nanoseconds) {
    if (fd < 0) return false;
    return birth_of(fd, "", AT_EMPTY_PATH, seconds, nanoseconds);
}

bool path_birth_time(const char* path, int64_t* seconds, int32_t* nanoseconds) {
    if (path == nullptr || path[0] == '\0') return false;
    return birth_of(AT_FDCWD, path, 0, seconds, nanoseconds);
}

bool set_birth_time_available(bool available) { return g_available.exchange(available); }

}  // namespace platform
