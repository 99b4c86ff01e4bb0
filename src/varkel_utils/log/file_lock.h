// The byte-range lock of log and lock files.  Every locker locks the same four
// bytes at offset 0 exclusively, so lockers of one file exclude each other
// whether they are other processes or other descriptors of this process
// (open-file-description locks, not per-process record locks).
//
// Invariants: the descriptor's file position is the same after a lock or
// unlock as before; a lock is exclusive whatever type is asked.  A
// descriptor open for reading only cannot hold an exclusive lock, so it
// holds a shared one: it still excludes every writable locker (the writers
// whose half-written records a reader must not meet), and readers of that
// kind share the file.
#ifndef VARKEL_UTILS_LOG_FILE_LOCK_H
#define VARKEL_UTILS_LOG_FILE_LOCK_H

enum LOCK_TYPE { READ_LOCK = 0, WRITE_LOCK = 1, UN_LOCK = 2 };

// 0, or -1 with errno (EACCES when another holder has it and do_block is
// false).  A type outside LOCK_TYPE is a programming error and fatal.
int lock_file_plain(int fd, LOCK_TYPE type, bool do_block);

// lock_file_plain for callers that expect only contention: EACCES and
// EDEADLOCK come back as -1; any other failure is fatal.
int lock_file(int fd, LOCK_TYPE type, bool do_block);

#endif
