// The process table against getppid, gettid and a real child process.
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/exe_path.h"
#include "platform/win_error.h"

namespace {

TEST(ProcessTable, ParentsAndListing) {
  std::int32_t parent = 0;
  ASSERT_TRUE(platform::parent_process_id(getpid(), &parent));
  EXPECT_EQ(parent, getppid());
  std::vector<std::int32_t> pids;
  ASSERT_TRUE(platform::list_process_ids(&pids));
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  EXPECT_FALSE(platform::parent_process_id(0, &parent));
  EXPECT_FALSE(platform::parent_process_id(-5, &parent));
  EXPECT_EQ(platform::last_error(), platform::kErrorInvalidParameter);
}

TEST(ProcessTable, UsageOfThisProcessAfterSpendingCpu) {
  // Burn a little CPU and touch memory so the figures cannot all be zero.
  std::vector<char> block(8 << 20, 1);
  volatile unsigned sink = 0;
  for (char c : block) sink = sink + static_cast<unsigned>(c);
  platform::ProcessUsage usage;
  ASSERT_TRUE(platform::process_usage(getpid(), &usage));
  EXPECT_GE(usage.image_kib, usage.resident_kib);
  EXPECT_GE(usage.resident_kib, 8u * 1024);
  EXPECT_GE(usage.user_cpu_seconds, 0);
  EXPECT_GE(usage.system_cpu_seconds, 0);
  EXPECT_GE(usage.age_seconds, 0);
  EXPECT_GE(usage.cpu_usage, 0.0);
  EXPECT_FALSE(platform::process_usage(0, &usage));
  EXPECT_FALSE(platform::process_usage(-3, &usage));
}

TEST(ProcessTable, ThreadsBelongToTheirProcess) {
  std::atomic<std::int32_t> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = platform::current_thread_id();
    while (!done) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  std::vector<std::int32_t> tids;
  ASSERT_TRUE(platform::thread_ids_of(getpid(), &tids));
  EXPECT_NE(std::find(tids.begin(), tids.end(), tid.load()), tids.end());
  EXPECT_NE(std::find(tids.begin(), tids.end(), platform::current_thread_id()), tids.end());
  EXPECT_EQ(platform::process_of_thread(tid), getpid());
  done = true;
  t.join();
  EXPECT_EQ(platform::process_of_thread(-1), -1);
}

TEST(ProcessTable, ChildIsYoungerAndNamedAfterItsExecutable) {
  std::uint64_t mine = 0;
  ASSERT_TRUE(platform::process_creation_time(getpid(), &mine));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(fds[1]);
    (void)!read(fds[0], &c, 1);
    _exit(0);
  }
  close(fds[0]);
  std::uint64_t theirs = 0;
  EXPECT_TRUE(platform::process_creation_time(child, &theirs));
  EXPECT_GE(theirs, mine);
  std::int32_t parent = 0;
  EXPECT_TRUE(platform::parent_process_id(child, &parent));
  EXPECT_EQ(parent, getpid());
  std::string name, exe;
  EXPECT_TRUE(platform::process_base_name(child, &name));
  ASSERT_TRUE(platform::executable_path(&exe));
  EXPECT_EQ(name, exe.substr(exe.rfind('/') + 1));
  EXPECT_EQ(exe.front(), '/');
  close(fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(platform::process_creation_time(child, &theirs));
}

}  // namespace
