// Exclusive locks of log and lock files: they exclude another process and
// another descriptor of this process, keep the file position, and treat a bad
// lock type as a programming error.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/log/file_lock.h"
#include "varkel_utils/log/rotate_file.h"
#include "varkel_utils/files/stat_info.h"

namespace {

class FileLockTest : public DebugLogTest {
protected:
    // Creates the file if needed but never truncates it; each call gives a descriptor with an open
    // file of its own, which the tests rely on for two competing lockers.
    int open_rw(const std::string& p) { return open(p.c_str(), O_RDWR | O_CREAT, 0644); }

    // A child's attempt at a non-blocking lock: 0 taken, 1 refused with EACCES.
    int child_try_lock(const std::string& p) {
        // The child opens the file itself instead of using an inherited descriptor, which would
        // share the parent's open file. It leaves by _exit, so the parent's exit handlers do not
        // run twice. Exit status 2 stands for another errno, and -1 is returned if the child did
        // not exit normally.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open_rw(p);
            int rc = lock_file(fd, WRITE_LOCK, false);
            _exit(rc == 0 ? 0 : (errno == EACCES ? 1 : 2));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Classic POSIX record locks belong to the process and would let the second descriptor in, so this
// pins down that the lock belongs to the open file.
TEST_F(FileLockTest, ExcludesAnotherDescriptorOfThisProcess) {
    std::string p = path("lock");
    int a = open_rw(p), b = open_rw(p);
    EXPECT_EQ(lock_file(a, WRITE_LOCK, false), 0);
    EXPECT_EQ(lock_file(b, READ_LOCK, false), -1);  // a read lock is exclusive too
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(lock_file(a, UN_LOCK, false), 0);
    // A waiting lock this time: had the unlock above not worked, the test would hang here instead
    // of failing.
    EXPECT_EQ(lock_file(b, WRITE_LOCK, true), 0);
    close(a);
    close(b);
}

TEST_F(FileLockTest, ExcludesAnotherProcess) {
    std::string p = path("lock");
    int fd = open_rw(p);
    ASSERT_EQ(lock_file(fd, WRITE_LOCK, true), 0);
    EXPECT_EQ(child_try_lock(p), 1);
    ASSERT_EQ(lock_file(fd, UN_LOCK, false), 0);
    // The same attempt succeeds after the unlock, so the refusal before came from the lock and not
    // from opening the file.
    EXPECT_EQ(child_try_lock(p), 0);
    close(fd);
}

// A descriptor open for reading only can lock; it excludes writable
// lockers in either order, in this process and in another.
TEST_F(FileLockTest, ReadOnlyDescriptorsLockAgainstWriters) {
    std::string p = path("lock");
    int writer = open_rw(p);
    int reader = open(p.c_str(), O_RDONLY);
    int second_reader = open(p.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(lock_file_plain(reader, READ_LOCK, false), 0);
    // Two read-only descriptors hold their locks at the same time, even though this one asks for
    // WRITE_LOCK; exclusion is promised only against a writable descriptor.
    EXPECT_EQ(lock_file_plain(second_reader, WRITE_LOCK, false), 0);
    EXPECT_EQ(lock_file_plain(writer, WRITE_LOCK, false), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(child_try_lock(p), 1);
    // Both readers have to let go before the writer can get the lock.
    EXPECT_EQ(lock_file_plain(reader, UN_LOCK, false), 0);
    EXPECT_EQ(lock_file_plain(second_reader, UN_LOCK, false), 0);
    EXPECT_EQ(lock_file_plain(writer, WRITE_LOCK, false), 0);
    // The opposite order: now the writer holds the lock and the reader is refused.
    EXPECT_EQ(lock_file_plain(reader, READ_LOCK, false), -1);
    EXPECT_EQ(errno, EACCES);
    close(writer);
    close(reader);
    close(second_reader);
}

TEST_F(FileLockTest, KeepsThePositionAndRejectsBadTypes) {
    std::string p = path("lock");
    int fd = open_rw(p);
    ASSERT_EQ(write(fd, "0123456789abcdefghij", 20), 20);
    // A position that is neither the start nor the end (the file has 20 bytes), so a lock call
    // that moved it and did not restore it would be noticed.
    lseek(fd, 17, SEEK_SET);
    EXPECT_EQ(lock_file_plain(fd, WRITE_LOCK, true), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 17);
    EXPECT_EQ(lock_file_plain(fd, UN_LOCK, true), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 17);
    EXPECT_EXIT(lock_file_plain(fd, static_cast<LOCK_TYPE>(3), true), ::testing::ExitedWithCode(4),
                "Programmer error in use of lock_file_plain\\(\\)");
    // A negative descriptor ends the program with status 4; it is not reported as -1 the way a
    // lock held by someone else is.
    EXPECT_EXIT(lock_file(-1, WRITE_LOCK, true), ::testing::ExitedWithCode(4), "Programmer error in lock_file\\(\\)");
    close(fd);
}

TEST_F(FileLockTest, RotateFileReplacesAndReportsFailures) {
    std::string a = path("a"), b = path("b");
    write_file(a, "new");
    write_file(b, "old");
    // The target already exists and is replaced; the source name is gone afterwards.
    EXPECT_EQ(rotate_file(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(read_file(b), "new");
    EXPECT_FALSE(exists(a));
    // The source no longer exists, so both forms fail, each in its own way: rotate_file answers
    // -1, rotate_file_dowhat answers the errno value itself. The target must survive both
    // attempts.
    EXPECT_EQ(rotate_file(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(rotate_file_dowhat(a.c_str(), b.c_str(), true), ENOENT);
    EXPECT_EQ(read_file(b), "new");
}

TEST_F(FileLockTest, StatInfoAndSnapshot) {
    std::string f = path("file");
    write_file(f, "12345");
    StatInfo file(f.c_str());
    EXPECT_EQ(file.Error(), StatOk);
    EXPECT_EQ(file.GetFileSize(), 5);
    EXPECT_FALSE(file.IsDirectory());
    EXPECT_STREQ(file.BaseName(), "file");
    EXPECT_EQ(std::string(file.DirPath()), dir_ + "/");

    // A path that ends in a slash has no last part, so BaseName() is null here and must be checked
    // before use.
    StatInfo dir((dir_ + "/").c_str());
    EXPECT_EQ(dir.Error(), StatOk);
    EXPECT_TRUE(dir.IsDirectory());
    EXPECT_EQ(dir.BaseName(), nullptr);

    // The slash at the start of the second part must not be doubled in the joined path.
    StatInfo joined(dir_.c_str(), "/file");
    EXPECT_EQ(std::string(joined.FullPath()), f);
    EXPECT_EQ(joined.GetFileSize(), 5);

    StatInfo missing(path("missing").c_str());
    EXPECT_EQ(missing.Error(), StatNoFile);
    EXPECT_EQ(missing.Errno(), ENOENT);
    // Asking for the mode after a failed stat ends the program, so Error() has to be checked
    // first.
    EXPECT_EXIT(missing.GetMode(), ::testing::ExitedWithCode(4), "Avoiding a use of an undefined mode");

    StatSnapshot empty;
    // A snapshot without path or descriptor answers -3 and stays invalid, with no function name to
    // report.
    EXPECT_EQ(empty.Stat(), -3);
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.StatFnName(), nullptr);
    StatSnapshot by_path(f.c_str(), true);
    EXPECT_TRUE(by_path.IsValid());
    EXPECT_STREQ(by_path.StatFnName(), "_stati64");
}

}  // namespace
