// File moves with replace, copy fallback and one delayed retry (see
// rotate_file.h).  The retry pause goes through the clock seam.
#include "varkel_utils/log/rotate_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// write may accept fewer bytes than asked, so the rest is sent in further calls. On -1 errno is
// still that of the failed write, and the caller reads it straight away.
int write_all(int fd, const char* data, ssize_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, static_cast<size_t>(len));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += n;
        len -= n;
    }
    return 0;
}

// A move: rename, or copy-and-remove across file systems.
int move_file(const char* from, const char* to) {
    if (::rename(from, to) == 0) return 0;
    int err = errno;
    // Only a target on another file system leads to the copy. Other rename errors, such as a
    // missing source, go back as error numbers.
    if (err != EXDEV) return err;
    err = copy_file_replacing(from, to);
    if (err != 0) return err;
    // The source is removed only after a complete copy. If the removal fails, both files exist and
    // the move counts as failed.
    if (::unlink(from) != 0) return errno;
    return 0;
}

}  // namespace

int copy_file_replacing(const char* from, const char* to) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    // Refuses directories, pipes and devices before the target is touched; reading a pipe or
    // device might never reach an end.
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return EINVAL;
    }
    // A link planted at the target is replaced, not followed.
    struct stat target;
    if (::lstat(to, &target) == 0 && S_ISLNK(target.st_mode)) ::unlink(to);
    // O_NOFOLLOW covers a link that appears between the lstat above and this open. The mask passes
    // on only the permission bits, without set-user-ID, set-group-ID or sticky, and the process
    // umask still applies.
    int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        if (write_all(out, buf, n) != 0) {
            err = errno;
            break;
        }
    }
    // Some file systems report a failed write only at close, so this result counts too, unless an
    // earlier error is already held.
    if (::close(out) != 0 && err == 0) err = errno;
    ::close(in);
    return err;
}

int rotate_file_dowhat(const char* old_filename, const char* new_filename, bool retry) {
    int err = move_file(old_filename, new_filename);
    if (err == 0) return 0;
    if (!retry) {
        dprintf(D_ALWAYS, "MoveFileEx(%s,%s) failed with error %d\n", old_filename, new_filename, err);
        return -1;
    }
    clock_services().sleep_ms(500);
    // The pause gives a passing obstacle time to clear. The copy comes last because it needs no
    // rename or removal of the source, which may be what failed.
    if (move_file(old_filename, new_filename) == 0) return 0;
    err = copy_file_replacing(old_filename, new_filename);
    return err == 0 ? -2 : err;
}

int rotate_file(const char* old_filename, const char* new_filename) {
    return rotate_file_dowhat(old_filename, new_filename, false);
}
