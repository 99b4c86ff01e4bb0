// Partial files: random names made exclusively, and liveness judged by the
// lock the writer holds.  A file whose writer was killed (a real child
// process, reaped) or closed it is removed by the next sweep, while the
// files of running writers (also ones the sweeper cannot see in /proc), of
// other forms, links and directories stay.
#include "platform/partial_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_dir.h"

namespace {

const char kPrefix[] = ".writing";

std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// A child that makes one partial file in `dir_fd`, reports its name through
// a pipe and then waits for its end: the caller kills it when it likes.
class PartialWriter {
public:
    explicit PartialWriter(int dir_fd, const std::string& suffix = std::string()) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string name;
            const int fd = platform::create_partial_file(dir_fd, kPrefix, name, suffix);
            if (fd < 0) name.clear();
            name += '\n';
            if (::write(fds[1], name.data(), name.size()) < 0) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') name_ += c;
        ::close(fds[0]);
    }
    ~PartialWriter() { kill(); }
    // Ends the writer as a crash would and reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The exit code of a sweeper that cannot have its own namespace, /proc or
// account (the test skips).
constexpr int kNoSetUp = 99;

// Sweeps `dir_fd` from a child that sees other accounts' processes as a
// /proc mounted "hidepid" hides them: a mount namespace of its own with
// such a /proc, run as an unprivileged account.  The number removed, or
// kNoSetUp.
int sweep_with_hidden_processes(int dir_fd) {
    const pid_t child = ::fork();
    if (child < 0) return kNoSetUp;
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) {
            ::_exit(kNoSetUp);
        }
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(kNoSetUp);
        ::_exit(platform::remove_stale_partial_files(dir_fd, kPrefix));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kNoSetUp;
    return WEXITSTATUS(status);
}

class PartialFiles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd_, 0);
    }
    void TearDown() override { ::close(dir_fd_); }
    void make_file(const std::string& name) {
        const int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }

    TestDir dir_;
    int dir_fd_ = -1;
};

TEST_F(PartialFiles, NamesAreRandomAndPrivateAndLiveWhileTheirDescriptorIsOpen) {
    std::set<std::string> names;
    std::string first;
    const int held = platform::create_partial_file(dir_fd_, kPrefix, first);
    ASSERT_GE(held, 0);
    names.insert(first);
    for (int i = 0; i < 20; ++i) {
        std::string name;
        const int fd = platform::create_partial_file(dir_fd_, kPrefix, name, ".in");
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(platform::is_partial_name(name, kPrefix, {".in"})) << name;
        EXPECT_FALSE(platform::is_partial_name(name, kPrefix)) << name;
        names.insert(name);
    }
    // Nothing of the name but the prefix and the suffix is foreseeable: no
    // process id, no counter.
    EXPECT_EQ(names.size(), 21u);
    EXPECT_EQ(first.size(), sizeof kPrefix + 32) << first;
    EXPECT_EQ(first.find(std::to_string(::getpid())), std::string::npos) << first;
    struct stat info;
    ASSERT_EQ(::fstatat(dir_fd_, first.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Held even against another descriptor of this very process.
    EXPECT_FALSE(platform::partial_file_is_stale(dir_fd_, first, kPrefix));
    EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix), 0);
    EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix, {".in"}), 20);
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{first}));
    ::close(held);
    EXPECT_TRUE(platform::partial_file_is_stale(dir_fd_, first, kPrefix));
    EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix), 1);
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(PartialFiles, PlantedNameIsNeitherOpenedNorFollowed) {
    const std::string planted = std::string(kPrefix) + ".00112233445566aa00112233445566aa";
    ASSERT_EQ(::symlinkat("elsewhere", dir_fd_, planted.c_str()), 0);
    errno = 0;
    EXPECT_EQ(platform::create_locked_file(dir_fd_, planted), -1);
    EXPECT_EQ(errno, EEXIST);
    const std::string taken = std::string(kPrefix) + ".00112233445566ab00112233445566ab";
    make_file(taken);
    errno = 0;
    EXPECT_EQ(platform::create_locked_file(dir_fd_, taken), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{planted, taken}));
}

TEST_F(PartialFiles, FileOfAKilledWriterIsRemovedAndOnlyThatOne) {
    PartialWriter live(dir_fd_);
    PartialWriter killed(dir_fd_);
    PartialWriter killed_batch(dir_fd_, ".out");
    ASSERT_FALSE(live.name().empty());
    ASSERT_FALSE(killed.name().empty());
    ASSERT_FALSE(killed_batch.name().empty());
    EXPECT_FALSE(platform::partial_file_is_stale(dir_fd_, killed.name(), kPrefix));
    killed.kill();
    killed_batch.kill();
    EXPECT_TRUE(platform::partial_file_is_stale(dir_fd_, killed.name(), kPrefix));

    // Unlocked files of other forms: kept.  A stale name on a link or a
    // directory: kept too.
    const std::set<std::string> kept_names = {
        std::string(kPrefix) + ".0123456789abcdef0123456789abcdef.x",
        std::string(kPrefix) + ".0123456789ABCDEF0123456789ABCDEF",
        std::string(kPrefix) + ".0123456789abcdef0123456789abcde",
        std::string(kPrefix) + "x.0123456789abcdef0123456789abcdef",
        ".other.0123456789abcdef0123456789abcdef",
        std::string(kPrefix) + ".0123456789abcdef0123456789abcdeg",
    };
    for (const std::string& name : kept_names) {
        make_file(name);
        EXPECT_FALSE(platform::partial_file_is_stale(dir_fd_, name, kPrefix)) << name;
    }
    const std::string as_link = std::string(kPrefix) + ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const std::string as_directory = std::string(kPrefix) + ".bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    ASSERT_EQ(::symlinkat(killed.name().c_str(), dir_fd_, as_link.c_str()), 0);
    ASSERT_EQ(::mkdirat(dir_fd_, as_directory.c_str(), 0700), 0);

    EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix), 1);
    std::set<std::string> expected = kept_names;
    expected.insert({live.name(), killed_batch.name(), as_link, as_directory});
    EXPECT_EQ(names_in(dir_.path()), expected);
    EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix, {".in", ".out"}), 1);
    expected.erase(killed_batch.name());

    // The live writer's file goes once it is killed in turn.
    live.kill();
    EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix), 1);
    expected.erase(live.name());
    EXPECT_EQ(names_in(dir_.path()), expected);
}

// A sweeper that cannot see the writer in /proc still leaves its file; the
// file goes once its writer let go of it.
TEST_F(PartialFiles, WriterHiddenFromTheSweeperKeepsItsFile) {
    ASSERT_EQ(::fchmod(dir_fd_, 0777), 0);
    std::string name;
    const int held = platform::create_partial_file(dir_fd_, kPrefix, name);
    ASSERT_GE(held, 0);
    // Readable by the sweeper's account, as a fetched file usually is.
    ASSERT_EQ(::fchmod(held, 0644), 0);
    const int removed = sweep_with_hidden_processes(dir_fd_);
    if (removed == kNoSetUp) {
        ::close(held);
        GTEST_SKIP() << "no mount namespace with a hidepid /proc, or no unprivileged account";
    }
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{name}));
    ::close(held);
    EXPECT_EQ(sweep_with_hidden_processes(dir_fd_), 1);
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

}  // namespace
