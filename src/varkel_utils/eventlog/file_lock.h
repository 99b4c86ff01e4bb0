// Locks that keep the readers and writers of one job event log, in any
// number of processes, from meeting half-written events: FileLock, which
// locks through a mutex named by the file's path or, when that mutex cannot
// be used at all, through the descriptor's byte lock (never after a wait for
// a held mutex ran out: the byte lock would not keep its holder out), and
// FakeFileLock, which succeeds at everything and locks nothing.  Every live
// lock is listed so that the periodic touch of lock files reaches all of
// them.
//
// Invariants: a lock is in the live list from construction to
// destruction; its state is UN_LOCK, or the type of the lock it holds.
// Every wait has an upper bound and every lock that cannot be taken is
// logged at D_ALWAYS; nothing here ends the process over a bad file
// argument.  Files this code creates are never writable by others and
// symbolic links at a locked path are not followed.  One thread uses a
// lock object at a time; the live list is not guarded.
#ifndef VARKEL_UTILS_EVENTLOG_FILE_LOCK_H
#define VARKEL_UTILS_EVENTLOG_FILE_LOCK_H

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "varkel_utils/log/file_lock.h"

class PathMutex;

// "READ", "WRITE", "UNLOCKED", or "UNKNOWN" for any other value.
const char* lock_state_name(int state);

// The lock settings.  Every FileLock made takes FILE_LOCK_VIA_MUTEX and
// LOCAL_DISK_LOCK_DIR from the configuration when they are set there;
// otherwise the values here hold (programs and tests may set them).
struct FileLockSettings {
    bool via_mutex = true;         // lock through the path's mutex when a path is known
    std::string local_lock_dir;    // directory of hashed lock files; empty: per-owner temporary one
    long max_wait_seconds = 3600;  // upper bound of a blocking obtain
};
FileLockSettings& file_lock_settings();

class FileLockBase {
public:
    virtual ~FileLockBase();
    virtual bool setupSucceeded() = 0;
    virtual bool isFake() = 0;
    virtual bool obtain(LOCK_TYPE t) = 0;
    virtual bool release() = 0;
    virtual void SetFdFpFile(int fd, FILE* fp, const char* path) = 0;
    virtual void display() = 0;
    virtual void updateLockTime() {}

    bool isUnlocked() const { return state == UN_LOCK; }
    void setBlocking(bool wait) { blocking = wait; }

    // Touches the lock file of every live lock, newest first; the daemon
    // framework's periodic timer calls it.
    static void touchAllLocks();
    // Forgets every listed lock without touching it: for a process that
    // will not run the destructors of the locks it inherited.
    static void resetLiveLocks();

    bool blocking = true;
    LOCK_TYPE state = UN_LOCK;

protected:
    FileLockBase();
    FileLockBase(const FileLockBase&) = delete;
    FileLockBase& operator=(const FileLockBase&) = delete;

    void record_existence();
    void erase_existence();
};

class FakeFileLock : public FileLockBase {
public:
    FakeFileLock() = default;
    bool setupSucceeded() override { return true; }
    bool isFake() override { return true; }
    bool obtain(LOCK_TYPE t) override {
        state = t;
        return true;
    }
    bool release() override {
        state = UN_LOCK;
        return true;
    }
    void SetFdFpFile(int, FILE*, const char*) override {}
    void display() override {}
};

class FileLock : public FileLockBase {
public:
    // Selects the constructor that records the path as the lock path only.
    struct LockPathOnly {};

    // Any of the three may be absent; a descriptor or stream needs its
    // path, else the set-up fails and every obtain is refused.
    FileLock(int fd, FILE* fp, const char* path);
    // A lock on the path (lock path and named path).
    explicit FileLock(const char* path);
    FileLock(const char* path, LockPathOnly);
    ~FileLock() override;

    bool setupSucceeded() override { return setup_ok_; }
    bool isFake() override { return false; }
    bool obtain(LOCK_TYPE t) override;
    bool release() override;
    void SetFdFpFile(int fd, FILE* fp, const char* path) override;
    void display() override;
    void updateLockTime() override;
    // Whether the file locked (the mutex's, or the descriptor's) is still
    // the file at the lock path: a lock file removed or replaced since it
    // was opened locks nothing the path's next user sees.  True when
    // nothing is locked, or there is nothing to compare.
    bool lockedFileIsAtPath() const;

    // 0 when the mutex of the lock path gave (or gave back) the lock, -1
    // when it cannot be used.
    int obtainViaMutex(LOCK_TYPE t);
    // Sets the lock path (named false) or the named path to the absolute
    // form of the path; null clears it.
    void SetLockPath(const char* path, bool named);
    const char* lockPath() const { return lock_path_.empty() ? nullptr : lock_path_.c_str(); }
    // The mutex name the lock path gives: "Global\" and the path with
    // forward slashes and lower-case letters, at most 259 characters.
    // Informational on this system, where the mutex is the file itself.
    std::string mutexName() const;

    // Creates the lock path as this lock's file (mode 0644, never through a
    // link, missing directories made).  When that fails: with literal_path
    // a fatal error; otherwise the hashed path in the local lock directory
    // is tried once, and when that fails too the lock falls back on the
    // file itself (false).
    bool createLockFile(bool literal_path);

    // A lock-file path in the local lock directory, hashed from the path:
    // "<dir>12/34/56789.lockc".  The caller owns the text (free).
    static char* hashedLockPath(const char* path);
    // The local lock directory, ending in one '/'; also left in out.
    static const char* localLockDirectory(std::string& out);

private:
    void resetFields();
    bool lockDescriptor(LOCK_TYPE t);

    int fd_ = -1;
    FILE* fp_ = nullptr;
    std::string lock_path_;
    std::string named_path_;
    int use_mutex_ = -1;
    bool setup_ok_ = true;
    bool descriptor_held_ = false;  // the lock held is the descriptor's, not the mutex's
    bool owns_lock_file_ = false;   // fd_ is a lock file createLockFile opened
    std::unique_ptr<PathMutex> mutex_;
};

// The status of a descriptor or path after re-reading the time zone from
// the environment, so file times follow a zone changed after start.  0, or
// -1 with errno.
int fstat_after_tzset(int fd, struct stat* out);
int stat_after_tzset(const char* path, struct stat* out);

#endif
