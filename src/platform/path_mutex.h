// A mutex named by a file path, shared by every process of the machine that
// locks the same file: an flock on a descriptor of the path itself, opened
// for reading only and without following a final symbolic link, so no
// shared directory of lock files exists that another user could fill, and
// a holder that dies has its lock freed by the kernel.
//
// Invariants: one descriptor per PathMutex, opened on first use and closed
// with the object; the mutex counts its holds, so two acquisitions need two
// releases before another holder can take it.  A wait polls without
// blocking and reads time and sleeps only through the clock seam, so a
// test can shorten it.  One thread uses an object at a time.
#ifndef PLATFORM_PATH_MUTEX_H
#define PLATFORM_PATH_MUTEX_H

#include <string>

class PathMutex {
public:
    explicit PathMutex(std::string path) : path_(std::move(path)) {}
    ~PathMutex();
    PathMutex(const PathMutex&) = delete;
    PathMutex& operator=(const PathMutex&) = delete;

    // Opens the path; false with errno (ELOOP for a symbolic link).
    bool open();
    // Takes one hold.  wait_ms < 0 waits until free, otherwise at most that
    // long; false with errno (ETIMEDOUT when the wait ran out).
    bool acquire(long wait_ms);
    // Gives one hold back; the last one unlocks.  False when none is held.
    bool release();
    int holds() const { return holds_; }
    // The descriptor locked, -1 before the first open.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    int holds_ = 0;
};

#endif
