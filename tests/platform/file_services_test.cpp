// The platform's file services: simulated access entries per file, tree
// removal on descriptors and its owner-rights recovery, and programs started with a pipe.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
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

TEST(FileAcl, EntriesBelongToTheFileNotThePath) {
  platform::acl_reset_for_testing();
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
  platform::acl_reset_for_testing();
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

TEST(FileTree, TooDeepATreeFailsClearly) {
  TestDir d;
  std::string p = d.path() + "/deep";
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < platform::kMaxTreeDepth + 2; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  errno = 0;
  EXPECT_FALSE(platform::remove_tree(p.c_str()));
  EXPECT_EQ(errno, ELOOP);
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
    bool ok = c.by_fd ? platform::restore_owner_rights(fd)
                      : platform::restore_owner_rights(AT_FDCWD, c.path->c_str());
    int err = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (!c.ok) EXPECT_EQ(err, c.err) << c.what;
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
