// The safe-open family (see safe_open.h): mode parsing, the four exact open
// operations with their create/retry loop, and the stdio wrappers.
//
// The library's flag word is translated to the host's here and nowhere else.
// Creates and truncations carry O_NOFOLLOW so a symbolic link planted where a
// log or lock file belongs is refused rather than written through.
#include "varkel_utils/log/safe_open.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/seam.h"

namespace {

// Bounds the create loops when other processes keep creating and removing the same name. The retry
// hook can therefore run at most 49 times for one call.
constexpr int kMaxAttempts = 50;

Seam<SafeOpenRetryHook> g_retry_hook;

// The library's numbers must not reach open untranslated: 0x400 is SAFE_O_EXCL here, but is
// O_APPEND on common Linux targets.
int host_flags(int flags, bool no_follow) {
    int host = 0;
    switch (flags & (SAFE_O_WRONLY | SAFE_O_RDWR)) {
        case SAFE_O_WRONLY: host = O_WRONLY; break;
        case SAFE_O_RDWR: host = O_RDWR; break;
        default: host = O_RDONLY; break;
    }
    if (flags & SAFE_O_APPEND) host |= O_APPEND;
    if (flags & SAFE_O_CREAT) host |= O_CREAT;
    if (flags & SAFE_O_TRUNC) host |= O_TRUNC;
    if (flags & SAFE_O_EXCL) host |= O_EXCL;
    if (flags & SAFE_O_NOINHERIT) host |= O_CLOEXEC;
    // O_NOFOLLOW checks only the last part of the path; links among the parent directories are
    // still followed.
    if (no_follow || (flags & (SAFE_O_CREAT | SAFE_O_TRUNC))) host |= O_NOFOLLOW;
    // Random, sequential, short-lived, text, binary and wide text are access
    // hints or newline translations that have no meaning for a host
    // descriptor; they are accepted and dropped.
    return host;
}

// The one place a descriptor is opened.  no_follow is set by the create
// loops, whose open-existing step has already lost the create bit.
int open_host(const char* path, int flags, int perm, bool no_follow) {
    const char* host_path = safe_open_host_path(path);
    int fd = ::open(host_path, host_flags(flags, no_follow), static_cast<mode_t>(perm & 0xffff));
    // safe_open_host_path returns the same pointer unless it mapped the name, so this comparison
    // keeps a mapped "NUL" from being unlinked.
    if (fd >= 0 && (flags & SAFE_O_TEMPORARY) && host_path == path) {
        // A temporary file disappears when its last descriptor closes.
        int saved = errno;
        ::unlink(host_path);
        errno = saved;
    }
    return fd;
}

// Truncation is done on the open descriptor and not by the open itself, so it applies to the very
// file that was opened. With check set, a failing fstat also fails the open.
int open_existing(const char* path, int flags, bool check, bool no_follow) {
    if (path == nullptr || (flags & (SAFE_O_CREAT | SAFE_O_EXCL))) {
        errno = EINVAL;
        return -1;
    }
    int saved_errno = errno;
    bool want_trunc = (flags & SAFE_O_TRUNC) != 0;
    int fd = open_host(path, flags & ~SAFE_O_TRUNC, 0, no_follow || want_trunc);
    if (fd < 0) return -1;
    if (check || want_trunc) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        // An empty file is left alone. This also lets the null device through, which has size 0
        // and would refuse ftruncate.
        if (want_trunc && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    errno = saved_errno;
    return fd;
}

// One attempt of a create loop: a descriptor, -1 to stop, or -2 to retry.
typedef int (*AttemptFn)(const char* path, int flags, int perm, bool check);

// Opens first and creates only after ENOENT. If another process creates the file between the two
// steps, the exclusive create fails with EEXIST and -2 sends the loop back to open that file. A
// dangling link stops with ELOOP at the first step.
int keep_attempt(const char* path, int flags, int perm, bool check) {
    int fd = open_existing(path, flags & ~(SAFE_O_CREAT | SAFE_O_EXCL), check, true);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;
    fd = safe_create_new(path, flags, perm);
    if (fd >= 0) return fd;
    return errno == EEXIST ? -2 : -1;
}

// Removes the name and then creates it exclusively, so processes holding the old file keep their
// data. A missing file is fine, and EEXIST means that someone created the name in between.
int replace_attempt(const char* path, int flags, int perm, bool) {
    if (::unlink(safe_open_host_path(path)) != 0 && errno != ENOENT) return -1;
    int fd = safe_create_new(path, flags, perm);
    if (fd >= 0) return fd;
    return errno == EEXIST ? -2 : -1;
}

// The failed steps inside successful attempts leave ENOENT or EEXIST in errno, so the caller's
// value is restored on success. After 50 lost races the result is -1 with EAGAIN.
int create_loop(const char* path, int flags, int perm, bool check, AttemptFn attempt) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int saved_errno = errno;
    for (int n = 1; n <= kMaxAttempts; ++n) {
        if (n > 1) {
            // Set before the hook runs, so a hook that stops the loop without touching errno
            // leaves EAGAIN for the caller.
            errno = EAGAIN;
            if (SafeOpenRetryHook hook = g_retry_hook.get(); hook != nullptr && hook(path) != 0) return -1;
        }
        int fd = attempt(path, flags, perm, check);
        if (fd >= 0) {
            errno = saved_errno;
            return fd;
        }
        if (fd == -1) return -1;
    }
    errno = EAGAIN;
    return -1;
}

// Parses the mode and opens through the given descriptor step.
template <typename Open>
FILE* open_stream(const char* path, const char* mode, bool must_create, int strip, Open open) {
    // The mode is parsed before anything is opened, so a bad mode creates or truncates no file.
    // safe_fdopen takes over the descriptor and closes it on failure, which is why nothing is
    // closed here.
    int flags = 0;
    if (fopen_mode_to_open_flags(mode, &flags, must_create) != 0) return nullptr;
    int fd = open(path, flags & ~strip);
    if (fd < 0) return nullptr;
    return safe_fdopen(fd, mode);
}

}  // namespace

// Only the whole path is compared, so "dir/NUL" stays an ordinary file. Callers that pass null get
// null back.
const char* safe_open_host_path(const char* path) {
    if (path != nullptr && ascii_stricmp(path, "NUL") == 0) return "/dev/null";
    return path;
}

// Turns "aN" into create, write-only, append and no-inherit (0x100 + 0x1 + 0x8 + 0x80 = 0x189),
// and "w" into 0x301. The flags are stored only on success, so a refused mode leaves the caller's
// word unchanged.
int fopen_mode_to_open_flags(const char* mode, int* flags, bool must_create) {
    if (mode == nullptr || flags == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
        errno = EINVAL;
        return -1;
    }
    bool plus = mode[1] == '+' || (mode[1] == 'b' && mode[2] == '+');
    int f = 0;
    if (must_create) {
        if (mode[0] == 'r') {
            errno = EINVAL;
            return -1;
        }
        f |= SAFE_O_CREAT;
    } else if (mode[0] == 'w' || mode[0] == 'a') {
        f |= SAFE_O_CREAT;
    }
    if (plus) {
        f |= SAFE_O_RDWR;
    } else if (mode[0] == 'w' || mode[0] == 'a') {
        f |= SAFE_O_WRONLY;
    }
    if (mode[0] == 'a') f |= SAFE_O_APPEND;
    if (mode[0] == 'w') f |= SAFE_O_TRUNC;

    for (const char* p = mode + 1; *p != '\0'; ++p) {
        switch (*p) {
            case 'D': f |= SAFE_O_TEMPORARY; break;
            case 'N': f |= SAFE_O_NOINHERIT; break;
            case 'R': f |= SAFE_O_RANDOM; break;
            case 'S': f |= SAFE_O_SEQUENTIAL; break;
            case 'T': f |= SAFE_O_SHORT_LIVED; break;
            case 'b': f |= SAFE_O_BINARY; break;
            case 't': f |= SAFE_O_TEXT; break;
            case '+':
            case ',':
            case 'n': break;
            case 'c':
                if (std::strncmp(p, "ccs=", 4) == 0) {
                    if (std::strncmp(p + 4, "UNICODE", 7) != 0) {
                        errno = EINVAL;
                        return -1;
                    }
                    f |= SAFE_O_WTEXT;
                    // "ccs=UNICODE" has 11 characters. Adding 10 puts p on the last one, and the
                    // loop's own step moves past it.
                    p += 10;
                }
                break;
            default: errno = EINVAL; return -1;
        }
    }
    *flags = f;
    return 0;
}

// The exclusive create lets just one of several racing callers succeed; the others get EEXIST. A
// link at the name, even a dangling one, counts as existing.
int safe_create_new(const char* path, int flags, int perm) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return open_host(path, flags | SAFE_O_CREAT | SAFE_O_EXCL, perm, true);
}

int safe_open_existing(const char* path, int flags) { return open_existing(path, flags, true, false); }

// Skips the fstat that safe_open_existing makes, unless truncation needs the size.
int safe_open_existing_nocheck(const char* path, int flags) { return open_existing(path, flags, false, false); }

int safe_create_keep_if_exists(const char* path, int flags, int perm) {
    return create_loop(path, flags, perm, true, keep_attempt);
}

int safe_create_keep_if_exists_nocheck(const char* path, int flags, int perm) {
    return create_loop(path, flags, perm, false, keep_attempt);
}

// replace_attempt ignores the check argument, because it hands back only files it has just
// created.
int safe_create_replace_if_exists(const char* path, int flags, int perm) {
    return create_loop(path, flags, perm, true, replace_attempt);
}

int safe_open_file_keep_errno(const char* path, int flags, int perm) {
    if (!(flags & SAFE_O_CREAT)) return safe_open_existing(path, flags);
    if (flags & SAFE_O_EXCL) return safe_create_new(path, flags, perm);
    return safe_create_keep_if_exists(path, flags, perm);
}

// Picks one of the exact operations from the flags. SAFE_O_EXCL without SAFE_O_CREAT goes to the
// open-existing step, which refuses it with EINVAL.
int safe_open_file(const char* path, int flags, int perm) {
    if (!(flags & SAFE_O_CREAT)) return safe_open_existing_nocheck(path, flags);
    if (flags & SAFE_O_EXCL) return safe_create_new(path, flags, perm);
    return safe_create_keep_if_exists_nocheck(path, flags, perm);
}

SafeOpenRetryHook set_safe_open_retry_hook(SafeOpenRetryHook hook) { return g_retry_hook.set(hook); }

SafeOpenRetryHook safe_open_retry_hook() { return g_retry_hook.get(); }

// Owns the descriptor from the call on: it ends up inside the returned stream or is closed, so a
// caller must not close it after a failure.
FILE* safe_fdopen(int fd, const char* mode) {
    if (fd == -1) return nullptr;
    if (mode == nullptr || std::strstr(mode, "ccs=") != nullptr) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // No-inherit was applied when the descriptor was opened.
    char* stream_mode = ::strdup(mode);
    if (stream_mode == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    char* out = stream_mode;
    for (const char* p = mode; *p != '\0'; ++p) {
        // N is the library's own letter and is dropped, so "aN" reaches fdopen as "a". The result
        // is never longer than the mode, so the duplicated buffer is large enough.
        if (*p != 'N') *out++ = *p;
    }
    *out = '\0';
    FILE* fp = ::fdopen(fd, stream_mode);
    // close and free may change errno, so the result of fdopen is kept across them.
    int err = errno;
    if (fp == nullptr) ::close(fd);
    std::free(stream_mode);
    errno = err;
    return fp;
}

// must_create is true for this whole group, so a mode starting with r is refused with EINVAL
// before the path is touched.
FILE* safe_fcreate_new(const char* path, const char* mode, int perm) {
    return open_stream(path, mode, true, 0, [perm](const char* p, int f) { return safe_create_new(p, f, perm); });
}

FILE* safe_fcreate_keep_if_exists(const char* path, const char* mode, int perm) {
    return open_stream(path, mode, true, 0,
                       [perm](const char* p, int f) { return safe_create_keep_if_exists(p, f, perm); });
}

FILE* safe_fcreate_keep_if_exists_nocheck(const char* path, const char* mode, int perm) {
    return open_stream(path, mode, true, 0,
                       [perm](const char* p, int f) { return safe_create_keep_if_exists_nocheck(p, f, perm); });
}

FILE* safe_fcreate_replace_if_exists(const char* path, const char* mode, int perm) {
    return open_stream(path, mode, true, 0,
                       [perm](const char* p, int f) { return safe_create_replace_if_exists(p, f, perm); });
}

// Modes w and a imply creation, which the open-existing step refuses, so that bit is stripped. "w"
// goes from 0x301 to 0x201: an existing file is truncated and a missing one gives ENOENT.
FILE* safe_fopen_existing(const char* path, const char* mode) {
    return open_stream(path, mode, false, SAFE_O_CREAT, [](const char* p, int f) { return safe_open_existing(p, f); });
}

FILE* safe_fopen_existing_nocheck(const char* path, const char* mode) {
    return open_stream(path, mode, false, SAFE_O_CREAT,
                       [](const char* p, int f) { return safe_open_existing_nocheck(p, f); });
}

FILE* safe_fopen_file_keep_errno(const char* path, const char* mode, int perm) {
    // Lets r modes through as plain opens. A null mode gives false and is refused later by the
    // parser.
    bool must_create = mode != nullptr && mode[0] != 'r';
    return open_stream(path, mode, must_create, 0,
                       [perm](const char* p, int f) { return safe_open_file_keep_errno(p, f, perm); });
}

// The log's own route to its files: "aN" keeps an existing file and appends, while "wN" empties
// the existing file in place without replacing it. Either one creates a missing file with perm.
FILE* safe_fopen_file(const char* path, const char* mode, int perm) {
    bool must_create = mode != nullptr && mode[0] != 'r';
    return open_stream(path, mode, must_create, 0, [perm](const char* p, int f) { return safe_open_file(p, f, perm); });
}
