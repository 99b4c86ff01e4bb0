// Partial files: the name tells the writer; a file whose writer was killed
// (a real child process, reaped) is removed by the next sweep, while the
// files of running writers, of other boots and namespaces, of other forms,
// links and directories stay.
#include "platform/partial_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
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
  explicit PartialWriter(int dir_fd) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string name;
      const int fd = platform::create_partial_file(dir_fd, kPrefix, name);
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

TEST_F(PartialFiles, OwnFileIsNamedForThisProcessAndNotStale) {
  const std::string writer = platform::partial_file_writer();
  ASSERT_FALSE(writer.empty());
  EXPECT_NE(writer.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << writer;
  std::string first, second;
  const int a = platform::create_partial_file(dir_fd_, kPrefix, first);
  const int b = platform::create_partial_file(dir_fd_, kPrefix, second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ::close(a);
  ::close(b);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(std::string(kPrefix) + "." + writer + ".", 0), 0u) << first;
  struct stat info;
  ASSERT_EQ(::fstatat(dir_fd_, first.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(platform::partial_file_is_stale(first, kPrefix));
  EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix), 0);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{first, second}));
}

TEST_F(PartialFiles, FileOfAKilledWriterIsRemovedAndOnlyThatOne) {
  PartialWriter live(dir_fd_);
  PartialWriter killed(dir_fd_);
  ASSERT_FALSE(live.name().empty());
  ASSERT_FALSE(killed.name().empty());
  EXPECT_FALSE(platform::partial_file_is_stale(killed.name(), kPrefix));
  killed.kill();
  EXPECT_TRUE(platform::partial_file_is_stale(killed.name(), kPrefix));

  // Same writer text, other forms: kept.  A stale name on a link or a
  // directory: kept too.
  const std::string writer = killed.name().substr(sizeof kPrefix);
  const std::string dead = writer.substr(0, writer.rfind('.'));
  const std::string boot = dead.substr(0, dead.find('-'));
  const std::string other_boot =
      std::string(boot.size(), boot[0] == '0' ? '1' : '0') + dead.substr(boot.size());
  const std::string other_namespace = boot + "-1" + dead.substr(dead.find('-', boot.size() + 1));
  const std::set<std::string> kept_names = {
      std::string(kPrefix) + "." + other_boot + ".1",
      std::string(kPrefix) + "." + other_namespace + ".1",
      std::string(kPrefix) + "." + dead + ".x",
      std::string(kPrefix) + "." + dead,
      std::string(kPrefix) + "x." + dead + ".1",
      ".other." + dead + ".1",
      std::string(kPrefix) + ".1234.5",
  };
  for (const std::string& name : kept_names) {
    make_file(name);
    EXPECT_FALSE(platform::partial_file_is_stale(name, kPrefix)) << name;
  }
  const std::string as_link = std::string(kPrefix) + "." + dead + ".900";
  const std::string as_directory = std::string(kPrefix) + "." + dead + ".901";
  ASSERT_EQ(::symlinkat("target", dir_fd_, as_link.c_str()), 0);
  ASSERT_EQ(::mkdirat(dir_fd_, as_directory.c_str(), 0700), 0);

  EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix), 1);
  std::set<std::string> expected = kept_names;
  expected.insert({live.name(), as_link, as_directory});
  EXPECT_EQ(names_in(dir_.path()), expected);

  // The live writer's file goes once it is killed in turn.
  live.kill();
  EXPECT_EQ(platform::remove_stale_partial_files(dir_fd_, kPrefix), 1);
  expected.erase(live.name());
  EXPECT_EQ(names_in(dir_.path()), expected);
}

}  // namespace
