// The only way the library opens files.  A request is turned into one of four
// exact operations (open an existing file, create a new one, create or keep,
// create replacing) and the race between an existence test and an exclusive
// create is closed by retrying.  Stream wrappers take an fopen-style mode.
//
// Invariants:
// - Open flags are the library's own word (the SAFE_O_* values below, fixed
//   numbers that also appear in stored texts); they are translated to the
//   host's flags only at the system call.
// - A create or truncate never follows a symbolic link: a planted link in
//   place of a log or lock file is refused (ELOOP), never written through.
// - "NUL" (any case) and "/dev/null" both name the null device.
// - Every operation returns -1 (or null) with errno set on failure and leaves
//   no descriptor open behind it; on success the caller's errno is kept where
//   the operation says so.
#ifndef VARKEL_UTILS_LOG_SAFE_OPEN_H
#define VARKEL_UTILS_LOG_SAFE_OPEN_H

#include <cstdio>

enum : int {
    SAFE_O_RDONLY = 0x0,
    SAFE_O_WRONLY = 0x1,
    SAFE_O_RDWR = 0x2,
    SAFE_O_APPEND = 0x8,
    SAFE_O_RANDOM = 0x10,
    SAFE_O_SEQUENTIAL = 0x20,
    SAFE_O_TEMPORARY = 0x40,
    SAFE_O_NOINHERIT = 0x80,
    SAFE_O_CREAT = 0x100,
    SAFE_O_TRUNC = 0x200,
    SAFE_O_EXCL = 0x400,
    SAFE_O_SHORT_LIVED = 0x1000,
    SAFE_O_TEXT = 0x4000,
    SAFE_O_BINARY = 0x8000,
    SAFE_O_WTEXT = 0x10000,
};

// Parses an fopen-style mode into open flags; 0, or -1 with errno EINVAL.
int fopen_mode_to_open_flags(const char* mode, int* flags, bool must_create);

int safe_create_new(const char* path, int flags, int perm = 0644);
int safe_open_existing(const char* path, int flags);
int safe_open_existing_nocheck(const char* path, int flags);
int safe_create_keep_if_exists(const char* path, int flags, int perm = 0644);
int safe_create_keep_if_exists_nocheck(const char* path, int flags, int perm = 0644);
int safe_create_replace_if_exists(const char* path, int flags, int perm = 0644);
int safe_open_file_keep_errno(const char* path, int flags, int perm = 0644);
int safe_open_file(const char* path, int flags, int perm = 0644);

// Called with the path before every retry of the create loops; a non-zero
// answer stops the loop.  Returns the hook it replaces (none by default).
typedef int (*SafeOpenRetryHook)(const char* path);
SafeOpenRetryHook set_safe_open_retry_hook(SafeOpenRetryHook hook);
SafeOpenRetryHook safe_open_retry_hook();

FILE* safe_fdopen(int fd, const char* mode);
FILE* safe_fcreate_new(const char* path, const char* mode, int perm = 0644);
FILE* safe_fcreate_keep_if_exists(const char* path, const char* mode, int perm = 0644);
FILE* safe_fcreate_keep_if_exists_nocheck(const char* path, const char* mode, int perm = 0644);
FILE* safe_fcreate_replace_if_exists(const char* path, const char* mode, int perm = 0644);
FILE* safe_fopen_existing(const char* path, const char* mode);
FILE* safe_fopen_existing_nocheck(const char* path, const char* mode);
FILE* safe_fopen_file_keep_errno(const char* path, const char* mode, int perm = 0644);
FILE* safe_fopen_file(const char* path, const char* mode, int perm = 0644);

// The host path for a library path: the null device's names map to it.
const char* safe_open_host_path(const char* path);

#endif
