// File birth times and file notification: a new file has a birth time that
// a rename keeps and a replacement does not, the switch for tests turns
// birth times off, and a watch wakes on a write, times out on silence and
// reports no watch for a missing file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/file_birth_time.h"
#include "platform/file_watch.h"
#include "test_dir.h"

namespace {

void append_text(const std::string& p, const char* text) {
    FILE* f = std::fopen(p.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
}

TEST(FileBirthTime, KeptByRenameAndTheDescriptorAgrees) {
    TestDir dir;
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    append_text(a, "x");
    int64_t born = 0, via_fd = 0, renamed = 0;
    int32_t nanos = -1;
    if (!platform::path_birth_time(a.c_str(), &born, &nanos)) GTEST_SKIP() << "no birth times on this file system";
    EXPECT_GT(born, 0);
    EXPECT_GE(nanos, 0);
    int fd = ::open(a.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform::file_birth_time(fd, &via_fd));
    EXPECT_EQ(via_fd, born);
    ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
    EXPECT_TRUE(platform::path_birth_time(b.c_str(), &renamed));
    EXPECT_EQ(renamed, born);

    EXPECT_TRUE(platform::set_birth_time_available(false));
    EXPECT_FALSE(platform::file_birth_time(fd, &via_fd));
    EXPECT_FALSE(platform::set_birth_time_available(true));
    ::close(fd);

    platform::FileStatus st;
    ASSERT_EQ(platform::path_status(b.c_str(), &st), 0);
    EXPECT_EQ(st.birth_seconds, born);
    EXPECT_EQ(st.size, 1);
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(platform::path_status((dir.path() + "/missing").c_str(), &st), -1);
    EXPECT_EQ(platform::file_status(-1, &st), -1);

    EXPECT_FALSE(platform::path_birth_time((dir.path() + "/missing").c_str(), &born));
    EXPECT_FALSE(platform::path_birth_time("", &born));
    EXPECT_FALSE(platform::file_birth_time(-1, &born));
}

TEST(FileWatch, WakesOnAWriteAndTimesOutOtherwise) {
    TestDir dir;
    const std::string p = dir.path() + "/log";
    append_text(p, "");
    platform::FileWatch watch;
    EXPECT_EQ(watch.wait(0), platform::FileWatch::kNoWatch);
    ASSERT_TRUE(watch.open(p.c_str()));
    EXPECT_TRUE(watch.active());
    EXPECT_EQ(watch.wait(0), platform::FileWatch::kTimedOut);

    append_text(p, "grown");
    EXPECT_EQ(watch.wait(0), platform::FileWatch::kChanged);
    EXPECT_EQ(watch.wait(0), platform::FileWatch::kTimedOut);  // drained

    // A writer in another thread wakes a long wait early.
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        append_text(p, "more");
    });
    EXPECT_EQ(watch.wait(30000), platform::FileWatch::kChanged);
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    watch.close();
    EXPECT_FALSE(watch.active());
    EXPECT_FALSE(watch.open((dir.path() + "/missing").c_str()));
}

}  // namespace
