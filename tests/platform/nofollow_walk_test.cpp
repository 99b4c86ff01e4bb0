// Reaching places below a trusted directory without following links: links
// at the last component and on the way, "..", missing directories, making
// directories over what is there, and the trusted base itself being a link.
#include "platform/nofollow_walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_dir.h"

namespace {

// Checks that files and directories are made below a base directory without passing through a
// symbolic link. The fixture builds two separate directories and plants links from the first into
// the second. The tests then ask for relative paths and look both at errno and at what landed on
// disk on either side. The helpers use plain open calls that do follow links, and reading an
// absent file gives "<missing>", so it can't be mistaken for an empty one.
std::string read_all(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// GoogleTest's ASSERT macros need a function that returns void. A failure here ends only this
// helper, and the calling test goes on.
void write_text(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// GoogleTest builds a new fixture for each test, so what one test creates is not there for the
// next.
class NoFollowWalk : public testing::Test {
protected:
    void SetUp() override {
        base_ = sandbox_.path();
        outside_ = elsewhere_.path();
        ASSERT_EQ(::mkdir((base_ + "/sub").c_str(), 0755), 0);
        // This text shows later whether an open with O_TRUNC got through file_link, because that
        // would have emptied the file.
        write_text(outside_ + "/victim", "keep");
        ASSERT_EQ(::symlink((outside_ + "/victim").c_str(), (base_ + "/file_link").c_str()), 0);
        ASSERT_EQ(::symlink(outside_.c_str(), (base_ + "/dir_link").c_str()), 0);
        // Here the link sits behind a real directory, so a check of the first component alone
        // would miss it.
        ASSERT_EQ(::symlink(outside_.c_str(), (base_ + "/sub/deep_link").c_str()), 0);
    }
    TestDir sandbox_, elsewhere_;
    std::string base_, outside_;
};

TEST_F(NoFollowWalk, FilesAreMadeBelowTheBaseAndLinksAreRefused) {
    struct Case {
        const char* relative;
        int error;  // 0: the file is made
    } cases[] = {
        {"plain", 0},
        {"sub/inner", 0},
        {"sub\\backslashed", 0},
        {"./sub//dotted", 0},
        {"file_link", ELOOP},
        {"dir_link/x", ELOOP},
        {"sub/deep_link/x", ELOOP},
        {"../escape", EINVAL},
        {"sub/../../escape", EINVAL},
        {"missing/x", ENOENT},
        {"", EINVAL},
        {"sub/", EISDIR},  // the last component is the directory "sub"
    };
    // A backslash separates components like a slash, and "." and doubled slashes are skipped, so
    // "./sub//dotted" lands in sub/dotted. "sub/../../escape" is refused for its ".." itself,
    // whatever it would resolve to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        // Cleared so that a refused case can't pass on an errno left by the case before.
        errno = 0;
        platform::ScopedDescriptor fd(
            platform::open_file_nofollow(base_, c.relative, O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (c.error == 0) {
            ASSERT_GE(fd.get(), 0) << strerror(errno);
            ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        } else {
            EXPECT_LT(fd.get(), 0);
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(read_all(base_ + "/plain"), "x");
    EXPECT_EQ(read_all(base_ + "/sub/inner"), "x");
    EXPECT_EQ(read_all(base_ + "/sub/backslashed"), "x");
    EXPECT_EQ(read_all(base_ + "/sub/dotted"), "x");
    // Nothing reached through a link.
    EXPECT_EQ(read_all(outside_ + "/victim"), "keep");
    // Both dir_link/x and sub/deep_link/x would have created this file had a link been followed.
    EXPECT_EQ(read_all(outside_ + "/x"), "<missing>");
    EXPECT_EQ(read_all(sandbox_.path() + "/../escape"), "<missing>");
}

TEST_F(NoFollowWalk, DirectoriesAreMadeOnlyWhereNothingElseIs) {
    // An ordinary file stands where a directory will be asked for. The request must fail with
    // EEXIST and leave the text alone.
    write_text(base_ + "/plain", "intact");
    struct Case {
        const char* relative;
        int result;
        int error;
    } cases[] = {
        {"new_dir", 0, 0},       {"sub/nested", 0, 0},         {"sub", 1, 0},      {"plain", -1, EEXIST},
        {"dir_link", -1, ELOOP}, {"dir_link/made", -1, ELOOP}, {"..", -1, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        errno = 0;
        // The result is 0 for a directory just made, 1 for one that was already there, and -1 with
        // errno set for a refusal.
        EXPECT_EQ(platform::make_directory_nofollow(base_, c.relative, 0750), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    struct stat info;
    ASSERT_EQ(::stat((base_ + "/new_dir").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask works out to 0027: group write and all access for others must be off. The exact
    // mode isn't compared because the umask may take away more bits.
    EXPECT_EQ(info.st_mode & 0077 & ~0750, 0u);
    ASSERT_EQ(::stat((base_ + "/sub/nested").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(read_all(base_ + "/plain"), "intact");
    EXPECT_NE(::stat((outside_ + "/made").c_str(), &info), 0);
}

TEST_F(NoFollowWalk, TheTrustedBaseIsTakenAsGivenAndTheParentIsHandedOut) {
    // The base itself may be a link (the user's own directory); below it
    // nothing is followed.
    const std::string base_link = outside_ + "/base_link";
    ASSERT_EQ(::symlink(base_.c_str(), base_link.c_str()), 0);
    platform::ScopedDescriptor fd(
        platform::open_file_nofollow(base_link, "sub/via_base_link", O_WRONLY | O_CREAT, 0600));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    EXPECT_EQ(read_all(base_ + "/sub/via_base_link"), "");

    std::string leaf;
    // The parent comes back as an open descriptor and the last component as a name, here "sub" and
    // "leaf_name". The leaf need not exist.
    platform::ScopedDescriptor parent(platform::open_parent_nofollow(base_, "sub\\leaf_name", leaf));
    ASSERT_GE(parent.get(), 0);
    EXPECT_EQ(leaf, "leaf_name");
    struct stat by_fd, by_path;
    ASSERT_EQ(::fstat(parent.get(), &by_fd), 0);
    ASSERT_EQ(::stat((base_ + "/sub").c_str(), &by_path), 0);
    // The same inode by descriptor and by path shows that the descriptor is on sub itself, not on
    // the base.
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);

    EXPECT_LT(platform::open_parent_nofollow(base_ + "/absent", "x", leaf), 0);
    EXPECT_EQ(errno, ENOENT);
    // An empty base names no place (never the working directory).
    EXPECT_LT(platform::open_parent_nofollow("", "x", leaf), 0);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
