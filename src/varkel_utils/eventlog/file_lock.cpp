// See file_lock.h.  On this system the mutex of a path is an flock on the
// file itself (platform/path_mutex.h); the descriptor lock is the OFD byte
// lock of the core utilities.
#include "varkel_utils/eventlog/file_lock.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock_seam.h"
#include "platform/path_mutex.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/directory_util.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

struct LiveLock {
    FileLockBase* lock;
    LiveLock* next;
};
LiveLock* live_file_locks = nullptr;

// How long a non-blocking obtain waits for a path's mutex.
constexpr long kMutexTryMs = 10000;

const char kNoPathText[] = "FileLock::FileLock(). You must supply a valid file argument with a valid fd or fp_arg";
const char kNoPathRebindText[] =
    "FileLock::SetFdFpFile(). You must supply a valid file argument with a valid fd or fp_arg";

std::string absolute_path(const char* path) {
    if (path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string out = cwd;
    if (out.empty() || out.back() != '/') out += '/';
    return out + path;
}

double precise_now() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return static_cast<double>(seconds) + micros * 1e-6;
}

}  // namespace

const char* lock_state_name(int state) {
    switch (state) {
        case READ_LOCK: return "READ";
        case WRITE_LOCK: return "WRITE";
        case UN_LOCK: return "UNLOCKED";
        default: return "UNKNOWN";
    }
}

FileLockSettings& file_lock_settings() {
    static FileLockSettings settings;
    return settings;
}

namespace {

// Whether the configuration itself gives the key a value (its compiled
// default does not count: the settings in force stand for it).
bool configured(const char* name) {
    MacroEvalContext ctx;
    init_macro_eval_context(ctx);
    ctx.without_default = 1;
    const char* raw = macro_lookup(name, config_macro_set(), ctx);
    if (raw == nullptr || *raw == '\0') return false;
    const char* def = param_default_string(name);
    return def == nullptr || std::strcmp(raw, def) != 0;
}

// What the configuration sets overrides the settings in force.
void read_configured_settings() {
    FileLockSettings& s = file_lock_settings();
    if (configured("FILE_LOCK_VIA_MUTEX")) s.via_mutex = param_get_bool("FILE_LOCK_VIA_MUTEX", true);
    std::string dir;
    if (param_get_string(dir, "LOCAL_DISK_LOCK_DIR") && !dir.empty()) s.local_lock_dir = dir;
}

// The per-owner lock directory and its parent: the parent readable by all
// but writable only by whoever made it, the owner's directory private.
bool make_lock_directory() {
    std::string dir;
    FileLock::localLockDirectory(dir);
    dir.pop_back();
    std::string parent = dir.substr(0, dir.rfind('/'));
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // A directory planted by someone else is not ours to put locks in.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

// --- FileLockBase

FileLockBase::FileLockBase() { record_existence(); }

FileLockBase::~FileLockBase() { erase_existence(); }

void FileLockBase::record_existence() { live_file_locks = new LiveLock{this, live_file_locks}; }

void FileLockBase::erase_existence() {
    for (LiveLock** link = &live_file_locks; *link != nullptr; link = &(*link)->next) {
        if ((*link)->lock == this) {
            LiveLock* gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
    VARKEL_FATAL("FileLock::erase_existence(): Programmer error. A FileLock to be erased was not found.");
}

void FileLockBase::touchAllLocks() {
    for (LiveLock* node = live_file_locks; node != nullptr; node = node->next) node->lock->updateLockTime();
}

void FileLockBase::resetLiveLocks() {
    while (live_file_locks != nullptr) {
        LiveLock* gone = live_file_locks;
        live_file_locks = gone->next;
        delete gone;
    }
}

// --- FileLock

FileLock::FileLock(int fd, FILE* fp, const char* path) {
    read_configured_settings();
    resetFields();
    fd_ = fd;
    fp_ = fp;
    if (path != nullptr) {
        SetLockPath(path, false);
        SetLockPath(path, true);
        updateLockTime();
    } else if (fd >= 0 || fp != nullptr) {
        // Without a path the lock could not be told apart from another
        // file's; refuse it rather than lock the wrong thing.
        dprintf(D_ALWAYS, "%s\n", kNoPathText);
        setup_ok_ = false;
    }
}

FileLock::FileLock(const char* path) {
    read_configured_settings();
    resetFields();
    VARKEL_ASSERT_AS(path != nullptr, "path != 0");
    SetLockPath(path, false);
    SetLockPath(path, true);
    updateLockTime();
}

FileLock::FileLock(const char* path, LockPathOnly) {
    read_configured_settings();
    resetFields();
    VARKEL_ASSERT_AS(path != nullptr, "path != 0");
    SetLockPath(path, false);
    updateLockTime();
}

FileLock::~FileLock() {
    if (state != UN_LOCK) release();
    mutex_.reset();
    if (owns_lock_file_ && fd_ >= 0) ::close(fd_);
    resetFields();
}

void FileLock::resetFields() {
    fd_ = -1;
    fp_ = nullptr;
    lock_path_.clear();
    named_path_.clear();
    use_mutex_ = -1;
    setup_ok_ = true;
    descriptor_held_ = false;
    owns_lock_file_ = false;
}

void FileLock::SetLockPath(const char* path, bool named) {
    std::string& field = named ? named_path_ : lock_path_;
    field.clear();
    if (path != nullptr) field = absolute_path(path);
}

std::string FileLock::mutexName() const {
    std::string name = "Global\\" + lock_path_;
    for (size_t i = 7; i < name.size(); ++i) {
        if (name[i] == '\\') name[i] = '/';
        if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] + 32);
    }
    if (name.size() > 259) name.resize(259);
    return name;
}

void FileLock::SetFdFpFile(int fd, FILE* fp, const char* path) {
    if (path == nullptr && (fd >= 0 || fp != nullptr)) {
        dprintf(D_ALWAYS, "%s\n", kNoPathRebindText);
        setup_ok_ = false;
        return;
    }
    fd_ = fd;
    fp_ = fp;
    setup_ok_ = true;
    if (path != nullptr) {
        SetLockPath(path, false);
        updateLockTime();
    } else {
        lock_path_.clear();
    }
}

void FileLock::display() {
    dprintf(D_FULLDEBUG, "fd = %d\n", fd_);
    dprintf(D_FULLDEBUG, "blocking = %s\n", blocking ? "TRUE" : "FALSE");
    dprintf(D_FULLDEBUG, "state = %s\n", lock_state_name(state));
}

void FileLock::updateLockTime() {
    if (lock_path_.empty()) return;
    dprintf(D_FULLDEBUG, "FileLock object is updating timestamp on: %s\n", lock_path_.c_str());
    // A link planted at the path is touched itself, never its target.
    if (utimensat(AT_FDCWD, lock_path_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0 && errno != EACCES &&
        errno != EPERM) {
        int err = errno;
        dprintf(D_FULLDEBUG,
                "FileLock::updateLockTime(): utime() failed %d(%s) on lock file %s. Not updating timestamp.\n", err,
                strerror(err), lock_path_.c_str());
    }
}

bool FileLock::lockedFileIsAtPath() const {
    const int locked = descriptor_held_ ? fd_ : (mutex_ && mutex_->holds() > 0 ? mutex_->fd() : -1);
    if (state == UN_LOCK || locked < 0 || lock_path_.empty()) return true;
    struct stat own, at_path;
    if (fstat(locked, &own) != 0) return true;
    if (lstat(lock_path_.c_str(), &at_path) != 0) return false;
    return own.st_dev == at_path.st_dev && own.st_ino == at_path.st_ino;
}

int FileLock::obtainViaMutex(LOCK_TYPE t) {
    if (!mutex_) {
        if (lock_path_.empty()) return -1;
        std::unique_ptr<PathMutex> mutex(new PathMutex(lock_path_));
        if (!mutex->open()) {
            int err = errno;
            if (err == ELOOP) {
                dprintf(D_ALWAYS, "FileLock: %s is a symbolic link; it is not followed and not locked\n",
                        lock_path_.c_str());
            }
            errno = err;
            return -1;
        }
        mutex_ = std::move(mutex);
    }
    if (t == UN_LOCK) {
        mutex_->release();
        return 0;
    }
    long wait_ms = blocking ? file_lock_settings().max_wait_seconds * 1000 : kMutexTryMs;
    if (mutex_->acquire(wait_ms)) return 0;
    int err = errno;
    if (err == ETIMEDOUT && blocking) {
        dprintf(D_ALWAYS, "FileLock::obtain(%d): gave up waiting for %s after %ld seconds\n", t, lock_path_.c_str(),
                file_lock_settings().max_wait_seconds);
    }
    errno = err;
    return -1;
}

bool FileLock::lockDescriptor(LOCK_TYPE t) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const ClockSeam& clock = clock_services();
    long position = fp_ != nullptr ? ftell(fp_) : -1;
    int64_t start = clock.now();
    long waited_ms = 0;
    int rc;
    int err;
    // A blocking wait polls so that it can give up at its bound; both the
    // slept time and the clock count, whichever says more.
    for (;;) {
        rc = lock_file_plain(fd_, t, false);
        err = errno;
        if (rc == 0 || t == UN_LOCK || !blocking || err != EACCES) break;
        long bound_ms = file_lock_settings().max_wait_seconds * 1000;
        if (waited_ms >= bound_ms || (clock.now() - start) * 1000 >= bound_ms) {
            dprintf(D_ALWAYS, "FileLock::obtain(%d): gave up waiting for the lock of descriptor %d after %ld seconds\n",
                    t, fd_, file_lock_settings().max_wait_seconds);
            break;
        }
        clock.sleep_ms(10);
        waited_ms += 10;
    }
    int64_t took = clock.now() - start;
    if (took > 5) {
        dprintf(D_FULLDEBUG, "FileLock::obtain(%d): lock_file() took %ld seconds\n", t, static_cast<long>(took));
    }
    if (fp_ != nullptr && position >= 0) fseek(fp_, position, SEEK_SET);
    errno = err;
    return rc == 0;
}

bool FileLock::obtain(LOCK_TYPE t) {
    if (!setup_ok_) {
        dprintf(D_ALWAYS, "FileLock::obtain(%d) failed - the lock has no file\n", t);
        return false;
    }
    if (use_mutex_ < 0) use_mutex_ = file_lock_settings().via_mutex ? 1 : 0;
    bool ok = false;
    int err = 0;
    if (t == UN_LOCK && descriptor_held_) {
        // Given back the way it was taken: after a wait for the mutex ran
        // out, the lock is the descriptor's.
        ok = lockDescriptor(t);
        err = errno;
    } else if (!lock_path_.empty() && use_mutex_ == 1 && obtainViaMutex(t) == 0) {
        ok = true;
    } else if (!lock_path_.empty() && use_mutex_ == 1 && (errno == ELOOP || errno == ETIMEDOUT)) {
        // A link planted at the path: the descriptor may well be its
        // target's, so it is not locked either.  A wait that ran out: the
        // mutex has a holder, whom the descriptor's byte lock would not
        // keep out, so taking that instead would be a lock in name only.
        err = errno;
    } else {
        ok = lockDescriptor(t);
        err = errno;
    }
    if (!ok) {
        dprintf(D_ALWAYS, "FileLock::obtain(%d) failed - errno %d (%s)\n", t, err, strerror(err));
        return false;
    }
    descriptor_held_ = t != UN_LOCK && (mutex_ == nullptr || mutex_->holds() == 0);
    state = t;
    // Every obtain of a log passes here: skip the clock and the formatting
    // unless the line is wanted.
    if (is_debug_level_wanted(D_FULLDEBUG)) {
        dprintf(D_FULLDEBUG, "FileLock::obtain(%d) - @%.6f lock on %s now %s\n", t, precise_now(),
                lock_path_.empty() ? "(descriptor)" : lock_path_.c_str(), lock_state_name(state));
    }
    return true;
}

bool FileLock::release() { return obtain(UN_LOCK); }

bool FileLock::createLockFile(bool literal_path) {
    auto create = [this]() {
        int fd = directory_util::rec_touch_file(lock_path_.c_str(), 0644);
        if (fd < 0) return false;
        fd_ = fd;
        owns_lock_file_ = true;
        return true;
    };
    if (!lock_path_.empty() && create()) return true;
    if (literal_path) VARKEL_FATAL("FileLock::FileLock(): You must have a valid file path as argument.");
    dprintf(D_FULLDEBUG, "FileLock::FileLock: Unable to create file path %s. Trying with default /tmp path.\n",
            lock_path_.c_str());
    char* hashed = hashedLockPath(named_path_.c_str());
    lock_path_ = hashed;
    free(hashed);
    if (make_lock_directory() && create()) return true;
    dprintf(D_ALWAYS,
            "FileLock::FileLock: File locks cannot be created on local disk - will fall back on locking the actual "
            "file. \n");
    owns_lock_file_ = false;
    return false;
}

char* FileLock::hashedLockPath(const char* path) {
    uint32_t h = 0;
    for (const char* p = path ? path : ""; *p != '\0'; ++p) {
        h = h * 65599u + static_cast<uint32_t>(static_cast<signed char>(*p));
    }
    std::string digits = std::to_string(h);
    const std::string once = digits;
    while (digits.size() < 5) digits += once;
    std::string dir;
    localLockDirectory(dir);
    std::string out = dir + digits.substr(0, 2) + "/" + digits.substr(2, 2) + "/" + digits.substr(4) + ".lockc";
    return strdup(out.c_str());
}

const char* FileLock::localLockDirectory(std::string& out) {
    std::string base = file_lock_settings().local_lock_dir;
    if (base.empty()) {
        const char* tmp = getenv("TMPDIR");
        base = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/varkelLocks";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // One directory per owner, so no user can plant files in another's.
    out = base + "/" + std::to_string(static_cast<unsigned long>(geteuid())) + "/";
    return out.c_str();
}

// --- status after refreshing the time zone

int fstat_after_tzset(int fd, struct stat* out) {
    tzset();
    return ::fstat(fd, out);
}

int stat_after_tzset(const char* path, struct stat* out) {
    tzset();
    return ::stat(path, out);
}
