// Tests of the event-log file locks with real files and real forked
// processes: exclusion between lock objects and processes, the bounded
// waits (shortened by the test clock, whose sleeps return at once) that
// fail when they run out, the descriptor lock standing in for a mutex that
// cannot be used, hold counts, release on destruction and on a holder's
// death, descriptor-only locks, planted links, the live list and the hashed
// lock-file names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/log/log_capture.h"

namespace {

class EventFileLockTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        file_lock_settings() = FileLockSettings();
        file_lock_settings().max_wait_seconds = 1;
        log_path_ = path("job.log");
        int fd = open(log_path_.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override {
        file_lock_settings() = FileLockSettings();
        LoggedTest::TearDown();
    }

    // The exit status of a child running the body: 0 when it returned
    // true, 1 when false.
    static int in_child(const std::function<bool()>& body) {
        pid_t pid = fork();
        if (pid == 0) {
            FileLockBase::resetLiveLocks();
            _exit(body() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether another process gets the lock of the path without waiting.
    int other_process_gets(const std::string& p) {
        return in_child([p] {
            FileLock lock(p.c_str());
            lock.setBlocking(false);
            return lock.obtain(WRITE_LOCK);
        });
    }

    static int64_t mtime_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
    }
    static void age(const std::string& p) {
        struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
        utimes(p.c_str(), old);
    }

    std::string log_path_;
};

TEST_F(EventFileLockTest, LockStateNames) {
    struct Case {
        int state;
        const char* name;
    } cases[] = {{0, "READ"}, {1, "WRITE"}, {2, "UNLOCKED"}, {3, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const Case& c : cases) EXPECT_STREQ(lock_state_name(c.state), c.name) << c.state;
}

TEST_F(EventFileLockTest, PathLocksExcludeInOneProcessAndInTwo) {
    FileLock first(log_path_.c_str());
    FileLock second(log_path_.c_str());
    second.setBlocking(false);
    ASSERT_TRUE(first.obtain(WRITE_LOCK));
    EXPECT_EQ(first.state, WRITE_LOCK);
    EXPECT_FALSE(second.obtain(READ_LOCK));  // the wait runs out
    EXPECT_TRUE(second.isUnlocked());
    EXPECT_TRUE(logged("FileLock::obtain(0) failed"));
    EXPECT_EQ(other_process_gets(log_path_), 1);
    ASSERT_TRUE(first.release());
    EXPECT_TRUE(first.isUnlocked());
    EXPECT_EQ(other_process_gets(log_path_), 0);
    EXPECT_TRUE(second.obtain(READ_LOCK));
}

// The mutex name folds case, but the mutex here is the file itself: the
// upper-cased spelling is another file and another lock.
TEST_F(EventFileLockTest, UpperCasedSpellingIsAnotherFileHere) {
    const std::string upper = path("JOB.LOG");
    int fd = open(upper.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    FileLock lower_lock(log_path_.c_str());
    FileLock upper_lock(upper.c_str());
    EXPECT_EQ(lower_lock.mutexName(), upper_lock.mutexName());
    EXPECT_EQ(lower_lock.mutexName().rfind("Global\\/tmp/", 0), 0u);
    ASSERT_TRUE(lower_lock.obtain(WRITE_LOCK));
    upper_lock.setBlocking(false);
    EXPECT_TRUE(upper_lock.obtain(WRITE_LOCK));
    EXPECT_EQ(in_child([upper] {
                  FileLock lock(upper.c_str());
                  lock.setBlocking(false);
                  return lock.obtain(WRITE_LOCK);
              }),
              1);
    EXPECT_EQ(other_process_gets(log_path_), 1);
}

// A wait for a held mutex that runs out fails, blocking or not: the
// descriptor's byte lock would not keep the mutex's holder out.  The byte
// lock stands in only where the mutex cannot be used at all (its path gone).
TEST_F(EventFileLockTest, WaitThatRunsOutFailsAndLocksNothing) {
    FileLock holder(log_path_.c_str());
    ASSERT_TRUE(holder.obtain(READ_LOCK));
    const std::string p = log_path_;
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        EXPECT_EQ(in_child([p, blocking] {
                      int fd = open(p.c_str(), O_RDWR);
                      int other = open(p.c_str(), O_RDWR);
                      FileLock lock(fd, nullptr, p.c_str());
                      lock.setBlocking(blocking);
                      if (lock.obtain(READ_LOCK) || !lock.isUnlocked()) return false;
                      // Nothing was taken in its stead.
                      return lock_file_plain(other, WRITE_LOCK, false) == 0;
                  }),
                  0);
    }
    EXPECT_EQ(other_process_gets(p), 1);

    int fd = open(p.c_str(), O_RDWR);
    int other = open(p.c_str(), O_RDWR);
    ASSERT_EQ(unlink(p.c_str()), 0);
    FileLock unnamed(fd, nullptr, p.c_str());
    ASSERT_TRUE(unnamed.obtain(WRITE_LOCK));
    EXPECT_NE(lock_file_plain(other, WRITE_LOCK, false), 0);
    ASSERT_TRUE(unnamed.release());
    EXPECT_EQ(lock_file_plain(other, WRITE_LOCK, false), 0);
    close(fd);
    close(other);
}

TEST_F(EventFileLockTest, TwoObtainsNeedTwoReleases) {
    FileLock lock(log_path_.c_str());
    ASSERT_TRUE(lock.obtain(WRITE_LOCK));
    ASSERT_TRUE(lock.obtain(WRITE_LOCK));
    ASSERT_TRUE(lock.release());
    EXPECT_STREQ(lock_state_name(lock.state), "UNLOCKED");
    EXPECT_EQ(other_process_gets(log_path_), 1);
    ASSERT_TRUE(lock.release());
    EXPECT_EQ(other_process_gets(log_path_), 0);
}

TEST_F(EventFileLockTest, DestroyingAHeldLockReleasesIt) {
    {
        FileLock lock(log_path_.c_str());
        ASSERT_TRUE(lock.obtain(WRITE_LOCK));
        EXPECT_EQ(other_process_gets(log_path_), 1);
    }
    EXPECT_EQ(other_process_gets(log_path_), 0);
}

TEST_F(EventFileLockTest, KillingAHolderFreesTheLock) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string p = log_path_;
    pid_t pid = fork();
    if (pid == 0) {
        FileLockBase::resetLiveLocks();
        FileLock* lock = new FileLock(p.c_str());
        char c = lock->obtain(WRITE_LOCK) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    FileLock mine(p.c_str());
    mine.setBlocking(false);
    EXPECT_FALSE(mine.obtain(WRITE_LOCK));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(mine.obtain(WRITE_LOCK));
    close(ready[0]);
    close(ready[1]);
}

// A descriptor without a path is refused, never locked through a mutex,
// and its file is not touched; a path lock touches its file.
TEST_F(EventFileLockTest, DescriptorOnlyLocksNeverUseTheMutexNorTouchTheFile) {
    int fd = open(log_path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    age(log_path_);
    FileLock by_fd(fd, nullptr, nullptr);
    by_fd.setBlocking(false);
    EXPECT_FALSE(by_fd.obtain(WRITE_LOCK));
    EXPECT_EQ(by_fd.lockPath(), nullptr);
    by_fd.updateLockTime();
    EXPECT_EQ(mtime_of(log_path_), 1000000);
    EXPECT_EQ(other_process_gets(log_path_), 0);

    FileLock by_path(log_path_.c_str());
    EXPECT_GT(mtime_of(log_path_), 1000000);
    age(log_path_);
    FileLockBase::touchAllLocks();
    EXPECT_GT(mtime_of(log_path_), 1000000);
    close(fd);
}

// The descriptor lock works on a descriptor open for reading only, as the
// Python lock class hands over, and keeps the stream's position.
TEST_F(EventFileLockTest, DescriptorLockOnReadOnlyFiles) {
    file_lock_settings().via_mutex = false;
    FILE* stream = fopen(log_path_.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    fseek(stream, 0, SEEK_END);
    long end = ftell(stream);
    FileLock reader(fileno(stream), stream, log_path_.c_str());
    ASSERT_TRUE(reader.obtain(READ_LOCK));
    EXPECT_EQ(ftell(stream), end);
    int writer_fd = open(log_path_.c_str(), O_RDWR);
    FileLock writer(writer_fd, nullptr, log_path_.c_str());
    writer.setBlocking(false);
    EXPECT_FALSE(writer.obtain(WRITE_LOCK));
    EXPECT_TRUE(reader.release());
    EXPECT_TRUE(writer.obtain(WRITE_LOCK));
    EXPECT_TRUE(writer.release());
    close(writer_fd);
    fclose(stream);
}

TEST_F(EventFileLockTest, DescriptorOrStreamWithoutPathFailsSetUp) {
    int fd = open(log_path_.c_str(), O_RDONLY);
    FILE* stream = fopen(log_path_.c_str(), "r");
    struct Case {
        const char* what;
        int fd;
        FILE* fp;
    } cases[] = {{"descriptor", fd, nullptr}, {"stream", -1, stream}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileLock lock(c.fd, c.fp, nullptr);
        EXPECT_FALSE(lock.setupSucceeded());
        EXPECT_FALSE(lock.obtain(WRITE_LOCK));
        EXPECT_TRUE(lock.isUnlocked());
    }
    EXPECT_TRUE(logged("FileLock::FileLock(). You must supply a valid file argument with a valid fd or fp_arg"));
    FileLock rebound(log_path_.c_str());
    rebound.SetFdFpFile(fd, nullptr, nullptr);
    EXPECT_FALSE(rebound.setupSucceeded());
    EXPECT_FALSE(rebound.obtain(WRITE_LOCK));
    fclose(stream);
    close(fd);
}

TEST_F(EventFileLockTest, PlantedLinkIsNotFollowed) {
    const std::string target = path("target");
    const std::string link = path("planted.log");
    int fd = open(target.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    age(target);
    FileLock lock(link.c_str());
    EXPECT_EQ(mtime_of(target), 1000000);
    EXPECT_FALSE(lock.obtain(WRITE_LOCK));
    EXPECT_TRUE(logged("is a symbolic link; it is not followed"));
    // Not with a descriptor of the link's target either.
    fd = open(link.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    FileLock with_fd(fd, nullptr, link.c_str());
    EXPECT_FALSE(with_fd.obtain(WRITE_LOCK));
    close(fd);
    // The target itself is still free to lock.
    EXPECT_EQ(other_process_gets(target), 0);
}

TEST_F(EventFileLockTest, BlockingObtainGivesUpAtItsBound) {
    FileLock holder(log_path_.c_str());
    ASSERT_TRUE(holder.obtain(WRITE_LOCK));
    FileLock waiter(log_path_.c_str());
    EXPECT_FALSE(waiter.obtain(WRITE_LOCK));
    EXPECT_TRUE(logged("gave up waiting for " + log_path_ + " after 1 seconds"));

    int a = open(log_path_.c_str(), O_RDWR);
    int b = open(log_path_.c_str(), O_RDWR);
    file_lock_settings().via_mutex = false;
    FileLock first(a, nullptr, log_path_.c_str());
    FileLock second(b, nullptr, log_path_.c_str());
    ASSERT_TRUE(first.obtain(WRITE_LOCK));
    EXPECT_FALSE(second.obtain(WRITE_LOCK));
    EXPECT_TRUE(logged("gave up waiting for the lock of descriptor"));
    EXPECT_TRUE(first.release());
    EXPECT_TRUE(second.obtain(WRITE_LOCK));
    EXPECT_TRUE(second.release());
    close(a);
    close(b);
}

TEST_F(EventFileLockTest, FakeLockSucceedsAtEverything) {
    FakeFileLock fake;
    EXPECT_TRUE(fake.isFake());
    EXPECT_TRUE(fake.setupSucceeded());
    EXPECT_TRUE(fake.isUnlocked());
    EXPECT_TRUE(fake.obtain(WRITE_LOCK));
    EXPECT_FALSE(fake.isUnlocked());
    EXPECT_EQ(fake.state, WRITE_LOCK);
    EXPECT_TRUE(fake.release());
    EXPECT_TRUE(fake.isUnlocked());
    FileLock real(log_path_.c_str());
    EXPECT_FALSE(real.isFake());
}

TEST_F(EventFileLockTest, HashedLockPaths) {
    file_lock_settings().local_lock_dir = "/var/lock/varkel/";
    const std::string dir = "/var/lock/varkel/" + std::to_string(geteuid()) + "/";
    std::string out;
    EXPECT_EQ(std::string(FileLock::localLockDirectory(out)), dir);
    struct Case {
        const char* path;
        const char* tail;
    } cases[] = {
        {"", "00/00/0.lockc"},
        // h("a") is 97: digits 979797.
        {"a", "97/97/97.lockc"},
    };
    for (const Case& c : cases) {
        char* hashed = FileLock::hashedLockPath(c.path);
        EXPECT_EQ(std::string(hashed), dir + c.tail) << c.path;
        free(hashed);
    }
}

// Lock files: created 0644 without following a link; a path that cannot be
// created falls back to the hashed path under the owner's private lock
// directory, and when that fails too, to the file itself.
TEST_F(EventFileLockTest, LockFilesAreCreatedSafelyOrFallBack) {
    const std::string locks = path("locks");
    file_lock_settings().local_lock_dir = locks;
    const std::string owner_dir = locks + "/" + std::to_string(geteuid());
    const mode_t old_mask = umask(022);
    {
        FileLock lock(path("sub/dir/x.lock").c_str(), FileLock::LockPathOnly{});
        ASSERT_TRUE(lock.createLockFile(false));
        struct stat st;
        ASSERT_EQ(stat(path("sub/dir/x.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_TRUE(lock.obtain(WRITE_LOCK));
        EXPECT_TRUE(lock.release());
    }
    {
        // A link planted at the lock path is not followed: the hashed path
        // is used instead, in a directory only its owner can enter.
        ASSERT_EQ(symlink(path("target").c_str(), path("planted.lock").c_str()), 0);
        FileLock lock(path("planted.lock").c_str());
        ASSERT_TRUE(lock.createLockFile(false));
        EXPECT_EQ(access(path("target").c_str(), F_OK), -1);
        char* hashed = FileLock::hashedLockPath(path("planted.lock").c_str());
        EXPECT_STREQ(lock.lockPath(), hashed);
        free(hashed);
        struct stat st;
        ASSERT_EQ(stat(owner_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(stat(locks.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0022, 0u);
    }
    umask(old_mask);
    {
        // Neither can be made: the lock falls back on the file itself.
        file_lock_settings().local_lock_dir = log_path_;  // a file, not a directory
        FileLock lock(path("planted.lock").c_str());
        EXPECT_FALSE(lock.createLockFile(false));
        EXPECT_TRUE(logged("File locks cannot be created on local disk - will fall back on locking the actual file."));
    }
}

TEST_F(EventFileLockTest, ConfiguredSettingsApplyToNewLocks) {
    param_table_set("LOCAL_DISK_LOCK_DIR", "/var/lock/site");
    { FileLock lock(log_path_.c_str()); }
    std::string dir;
    EXPECT_EQ(std::string(FileLock::localLockDirectory(dir)), "/var/lock/site/" + std::to_string(geteuid()) + "/");
    param_table_set("LOCAL_DISK_LOCK_DIR", nullptr);
    param_table_set("FILE_LOCK_VIA_MUTEX", "false");
    { FileLock lock(log_path_.c_str()); }
    EXPECT_FALSE(file_lock_settings().via_mutex);
    // Unset in the configuration: what the program set stays.
    param_table_set("FILE_LOCK_VIA_MUTEX", nullptr);
    file_lock_settings().via_mutex = true;
    { FileLock lock(log_path_.c_str()); }
    EXPECT_TRUE(file_lock_settings().via_mutex);
    file_lock_settings().via_mutex = false;
    { FileLock lock(log_path_.c_str()); }
    EXPECT_FALSE(file_lock_settings().via_mutex);
}

TEST_F(EventFileLockTest, StatusAfterTimeZoneRefresh) {
    struct stat by_path;
    struct stat by_fd;
    ASSERT_EQ(stat_after_tzset(log_path_.c_str(), &by_path), 0);
    int fd = open(log_path_.c_str(), O_RDONLY);
    ASSERT_EQ(fstat_after_tzset(fd, &by_fd), 0);
    EXPECT_EQ(by_path.st_ino, by_fd.st_ino);
    close(fd);
    errno = 0;
    EXPECT_EQ(stat_after_tzset(path("missing").c_str(), &by_path), -1);
    EXPECT_EQ(errno, ENOENT);
}

using EventFileLockDeathTest = EventFileLockTest;

TEST_F(EventFileLockDeathTest, ErasingAnUnlistedLockIsFatal) {
    EXPECT_EXIT(
        {
            FakeFileLock lock;
            FileLockBase::resetLiveLocks();
        },
        ::testing::ExitedWithCode(4), "");
    // The fatal-error reporter writes to the debug log this test set up.
    EXPECT_TRUE(logged("A FileLock to be erased was not found"));
}

TEST_F(EventFileLockDeathTest, ALiteralLockPathThatCannotBeCreatedIsFatal) {
    file_lock_settings().local_lock_dir = path("locks");
    EXPECT_EXIT(
        {
            FileLock lock("/proc/no/such/dir/x.lock", FileLock::LockPathOnly{});
            lock.createLockFile(true);
        },
        ::testing::ExitedWithCode(4), "");
    EXPECT_TRUE(logged("FileLock::FileLock(): You must have a valid file path as argument."));
}

}  // namespace
