// Exclusive four-byte locks at offset 0 through open-file-description locks
// (see file_lock.h).  A blocking request waits without limit.
#include "varkel_utils/log/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "varkel_utils/log/fatal_error.h"

// Turns a lock request into an fcntl call on bytes 0 to 3, retrying when a signal interrupts it.
// The descriptor's access mode, not the requested type, decides between shared and exclusive. The
// file must be seekable, since a failed position query ends the call with -1.
int lock_file_plain(int fd, LOCK_TYPE type, bool do_block) {
    if (type != READ_LOCK && type != WRITE_LOCK && type != UN_LOCK) {
        VARKEL_FATAL("Programmer error in use of lock_file_plain()");
    }
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return static_cast<int>(position);

    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    bool read_only = (flags & O_ACCMODE) == O_RDONLY;

    struct flock lk = {};
    lk.l_type = type == UN_LOCK ? F_UNLCK : (read_only ? F_RDLCK : F_WRLCK);
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 4;
    int cmd = (do_block && type != UN_LOCK) ? F_OFD_SETLKW : F_OFD_SETLK;
    int rc;
    do {
        rc = ::fcntl(fd, cmd, &lk);
    } while (rc != 0 && errno == EINTR);
    // Saved because the lseek below may overwrite errno.
    int err = errno;
    // Folding EAGAIN into EACCES gives contention one code, which lock_file() relies on to tell it
    // from fatal failures.
    if (rc != 0 && err == EAGAIN) err = EACCES;  // held elsewhere
    ::lseek(fd, position, SEEK_SET);
    errno = err;
    return rc == 0 ? 0 : -1;
}

int lock_file(int fd, LOCK_TYPE type, bool do_block) {
    int rc = lock_file_plain(fd, type, do_block);
    if (rc != 0 && errno != EACCES && errno != EDEADLOCK) {
        VARKEL_FATAL("Programmer error in lock_file()");
    }
    return rc;
}
