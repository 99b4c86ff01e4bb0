// The platform's file services: simulated access entries per file, tree
// removal on descriptors and its owner-rights recovery, and programs started with a pipe.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/file_acl.h"
#include "platform/file_tree.h"
#include "platform/win_error.h"
#include "test_dir.h"

namespace {

void touch(const std::string& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// Each test gets a store of its own and leaves none configured.
class FileAcl : public testing::Test {
protected:
    void SetUp() override { platform::set_acl_store_dir(store_.path()); }
    void TearDown() override { platform::set_acl_store_dir(""); }
    TestDir store_;
};

TEST_F(FileAcl, EntriesBelongToTheFileNotThePath) {
    TestDir d;
    std::string a = d.path() + "/a", hard = d.path() + "/hard", link = d.path() + "/link";
    touch(a);
    ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    ASSERT_TRUE(platform::acl_add_entry(a, platform::AclEntry{"S-1-5-18", platform::kGenericAll, true, 3}));
    std::vector<platform::AclEntry> entries;
    ASSERT_TRUE(platform::acl_get_entries(hard, &entries));
    EXPECT_EQ(entries.size(), 1u);
    ASSERT_TRUE(platform::acl_get_entries(link, &entries));  // the link itself has none
    EXPECT_TRUE(entries.empty());

    ASSERT_EQ(::unlink(a.c_str()), 0);
    ASSERT_EQ(::unlink(hard.c_str()), 0);
    touch(a);
    ASSERT_TRUE(platform::acl_get_entries(a, &entries));
    EXPECT_TRUE(entries.empty());

    EXPECT_FALSE(platform::acl_add_entry(d.path() + "/missing", platform::AclEntry{}));
    EXPECT_EQ(platform::last_error(), platform::kErrorFileNotFound);
    EXPECT_FALSE(platform::acl_set_owner(d.path() + "/missing", "S-1-5-18"));
}

// The store is files: what one process sets, another reads after it has
// gone, and processes adding at once lose nothing.
TEST_F(FileAcl, EntriesOutliveTheProcessAndConcurrentWritersLoseNothing) {
    TestDir d;
    std::string f = d.path() + "/shared";
    touch(f);
    constexpr int kWriters = 4, kEach = 25;
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                std::string sid = "S-1-5-21-7-7-7-" + std::to_string(w * 1000 + i);
                ok = platform::acl_add_entry(f, platform::AclEntry{sid, 0x120089u + static_cast<unsigned>(i),
                                                                   i % 2 == 0, static_cast<std::uint32_t>(w)}) &&
                     ok;
            }
            if (w == 0) ok = platform::acl_set_owner(f, "S-1-5-21-7-7-7-1") && ok;
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<platform::AclEntry> entries;
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kWriters * kEach));
    // Each writer's entries keep their order and every field.
    int next[kWriters] = {};
    for (const platform::AclEntry& e : entries) {
        int w = static_cast<int>(e.inheritance);
        ASSERT_TRUE(w >= 0 && w < kWriters);
        int i = next[w]++;
        EXPECT_EQ(e.sid, "S-1-5-21-7-7-7-" + std::to_string(w * 1000 + i));
        EXPECT_EQ(e.mask, 0x120089u + static_cast<unsigned>(i));
        EXPECT_EQ(e.allow, i % 2 == 0);
    }
    std::string owner;
    ASSERT_TRUE(platform::acl_get_owner(f, &owner));
    EXPECT_EQ(owner, "S-1-5-21-7-7-7-1");

    // Another store knows none of it; the first still does.
    TestDir other;
    platform::set_acl_store_dir(other.path());
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    EXPECT_TRUE(entries.empty());
    platform::set_acl_store_dir(store_.path());
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(FileAcl, UnconfiguredStoreAndBadInput) {
    TestDir d;
    std::string f = d.path() + "/f";
    touch(f);
    // A SID is one line of a record: nothing that could break it is taken.
    for (const char* sid : {"", "S-1-1 0", "S-1-1-0\nentry=allow 10000000 3 S-1-1-0", "S-1-\t1"}) {
        EXPECT_FALSE(platform::acl_add_entry(f, platform::AclEntry{sid, platform::kGenericAll, true, 0})) << sid;
        EXPECT_EQ(platform::last_error(), platform::kErrorInvalidParameter);
        EXPECT_FALSE(platform::acl_set_owner(f, sid)) << sid;
    }
    std::vector<platform::AclEntry> entries;
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    EXPECT_TRUE(entries.empty());

    // A damaged record is an error, not an empty list.
    ASSERT_TRUE(platform::acl_add_entry(f, platform::AclEntry{"S-1-5-18", 1, true, 0}));
    std::string records = store_.path() + "/files";
    DIR* dir = opendir(records.c_str());
    ASSERT_NE(dir, nullptr);
    std::string record;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') record = records + "/" + e->d_name;
    }
    closedir(dir);
    ASSERT_FALSE(record.empty());
    int fd = ::open(record.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "entry=maybe 1 0 S-1-1-0\n", 24), 24);
    ::close(fd);
    EXPECT_FALSE(platform::acl_get_entries(f, &entries));
    EXPECT_EQ(platform::last_error(), platform::kErrorInvalidData);

    // Without a store nothing was ever set, and nothing can be.
    platform::set_acl_store_dir("");
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    EXPECT_TRUE(entries.empty());
    std::string owner = "x";
    ASSERT_TRUE(platform::acl_get_owner(f, &owner));
    EXPECT_EQ(owner, "");
    EXPECT_FALSE(platform::acl_add_entry(f, platform::AclEntry{"S-1-5-18", 1, true, 0}));
    EXPECT_EQ(platform::last_error(), platform::kErrorNotSupported);
    EXPECT_FALSE(platform::acl_set_owner(f, "S-1-5-18"));
    EXPECT_EQ(platform::last_error(), platform::kErrorNotSupported);
    bool keeps = true;
    ASSERT_TRUE(platform::acl_volume_keeps_acls("", &keeps));
    EXPECT_FALSE(keeps);
    EXPECT_FALSE(platform::acl_volume_keeps_acls("C:\\", &keeps));
    EXPECT_EQ(platform::last_error(), platform::kErrorPathNotFound);
}

TEST(FileTree, RemovesTreesButNotWhatLinksPointTo) {
    TestDir d, outside;
    touch(outside.path() + "/keep");
    std::string top = d.path() + "/top";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
    touch(top + "/sub/f");
    ASSERT_EQ(::symlink(outside.path().c_str(), (top + "/sub/out").c_str()), 0);
    EXPECT_TRUE(platform::remove_tree((top + "/").c_str()));
    struct stat sb;
    EXPECT_NE(::lstat(top.c_str(), &sb), 0);
    EXPECT_EQ(::stat((outside.path() + "/keep").c_str(), &sb), 0);
    EXPECT_TRUE(platform::remove_tree(top.c_str()));  // already gone
    EXPECT_FALSE(platform::remove_tree(""));
    EXPECT_FALSE(platform::remove_tree((d.path() + "/..").c_str()));
}

// No depth is too deep to remove, not even one past the descriptors the
// process may hold at once: the walk keeps one directory open.
TEST(FileTree, TreesOfAnyDepthAreRemoved) {
    TestDir d;
    struct rlimit was;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    const int depth = 1500;
    std::string p = d.path() + "/deep";
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        // A file and a directory of its own at every level, the last one
        // without the owner's rights.
        ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ASSERT_EQ(::fchmod(fd, 0), 0);
    ::close(fd);
    struct rlimit few = was;
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    const bool removed = platform::remove_tree(p.c_str());
    const int error = errno;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_TRUE(removed) << strerror(error);
    struct stat sb;
    EXPECT_NE(::lstat(p.c_str(), &sb), 0);
}

// The recovery every tree removal shares: the owner's bits become rwx, the
// others stay, and only a directory itself is changed.
TEST(FileTree, OwnerRightsComeBackOnDirectoriesOnly) {
    TestDir d;
    const std::string dir = d.path() + "/dir", file = d.path() + "/file", link = d.path() + "/link";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    touch(file);
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    auto mode_of = [](const std::string& p) {
        struct stat sb;
        return ::lstat(p.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
    };
    struct Case {
        const char* what;
        const std::string* path;     // what is handed over
        const std::string* checked;  // whose mode is checked afterwards
        int before;                  // the mode of `checked` first
        bool by_fd;                  // the directory by an open descriptor
        bool ok;
        int err;
        int after;
    } cases[] = {
        {"no rights at all", &dir, &dir, 0, false, true, 0, 0700},
        {"group and other bits kept", &dir, &dir, 0055, false, true, 0, 0755},
        {"sticky bit kept", &dir, &dir, 01005, false, true, 0, 01705},
        {"by descriptor", &dir, &dir, 0100, true, true, 0, 0700},
        {"already has them", &dir, &dir, 0750, false, true, 0, 0750},
        {"a file is left alone", &file, &file, 0400, false, false, ENOTDIR, 0400},
        {"a link is not followed", &link, &dir, 0, false, false, ENOTDIR, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        int fd = c.by_fd ? ::open(c.path->c_str(), O_RDONLY | O_DIRECTORY) : -1;
        ASSERT_EQ(::chmod(c.checked->c_str(), static_cast<mode_t>(c.before)), 0) << c.what;
        errno = 0;
        bool ok =
            c.by_fd ? platform::restore_owner_rights(fd) : platform::restore_owner_rights(AT_FDCWD, c.path->c_str());
        int err = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(err, c.err) << c.what;
        }
        EXPECT_EQ(mode_of(*c.checked), c.after) << c.what;
    }

    // Relative to an open parent, as the walk asks for a subdirectory.
    ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
    int parent = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    EXPECT_TRUE(platform::restore_owner_rights(parent, "dir"));
    errno = 0;
    EXPECT_FALSE(platform::restore_owner_rights(parent, "missing"));
    EXPECT_EQ(errno, ENOENT);
    ::close(parent);
    EXPECT_EQ(mode_of(dir), 0700);
}

TEST(ChildProcess, PipesBothWaysAndReportsStartFailures) {
    const char* echo[] = {"echo", "hi", nullptr};
    pid_t pid = -1;
    int fd = -1;
    ASSERT_TRUE(platform::spawn_with_pipe(echo, platform::PipeDirection::kFromChild, &pid, &fd));
    char buf[16] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "hi\n");
    ::close(fd);
    EXPECT_EQ(platform::wait_for_child(pid), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed, and never inherited

    const char* missing[] = {"/nonexistent/prog", nullptr};
    errno = 0;
    EXPECT_FALSE(platform::spawn_with_pipe(missing, platform::PipeDirection::kToChild, &pid, &fd));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(platform::wait_for_child(::getpid()), -1);
}

}  // namespace
