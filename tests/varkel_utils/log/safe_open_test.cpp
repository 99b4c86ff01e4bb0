// The safe-open family: mode parsing, the exact open operations, the stream
// wrappers, the null device and refusal of planted links.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/log/safe_open.h"

namespace {

// Checks three layers: the translation of an fopen mode text into SAFE_O_ flags, the functions
// that open descriptors, and the stream functions that take a mode text. The table test touches no
// files; the others work in the fixture's directory and read files back to see whether an open
// kept, emptied or replaced them. A refusal is checked by its return value and then by errno,
// which must be read before another call can change it.
struct ModeCase {
    const char* mode;
    bool must_create;
    int expected;  // -1 for EINVAL
};

TEST(FopenMode, Table) {
    const int w = SAFE_O_WRONLY, c = SAFE_O_CREAT, t = SAFE_O_TRUNC, a = SAFE_O_APPEND, rw = SAFE_O_RDWR;
    // Letters after the first add flags, and case matters: "t" gives TEXT, "T" gives SHORT_LIVED.
    // A plus turns write-only into read-write, while "c", "n" and the comma add nothing. "r" fails
    // with must_create because it cannot create a file.
    const ModeCase cases[] = {
        {"r", false, SAFE_O_RDONLY},
        {"r", true, -1},
        {"rb+", false, rw | SAFE_O_BINARY},
        {"r+", false, rw},
        {"w", false, c | w | t},
        {"wN", false, c | w | t | SAFE_O_NOINHERIT},
        {"a", false, c | w | a},
        {"a+t", true, c | rw | a | SAFE_O_TEXT},
        {"w+ccs=UNICODE", false, rw | c | t | SAFE_O_WTEXT},
        {"w+ccs=UTF-8", false, -1},
        {"wDRST,n", false, c | w | t | SAFE_O_TEMPORARY | SAFE_O_RANDOM | SAFE_O_SEQUENTIAL | SAFE_O_SHORT_LIVED},
        {"wc", false, c | w | t},
        {"wx", false, -1},
        {"x", false, -1},
        {"", false, -1},
        {nullptr, false, -1},
    };
    // Pins the numeric value too, since the rows compare symbols with symbols. Inside the loop
    // below, c names a case and hides the create flag.
    EXPECT_EQ(c | w | t, 0x301);
    for (const ModeCase& c : cases) {
        // The junk start value shows that a successful call stores the flags itself.
        int flags = 12345;
        errno = 0;
        int rc = fopen_mode_to_open_flags(c.mode, &flags, c.must_create);
        SCOPED_TRACE(c.mode ? c.mode : "(null)");
        if (c.expected == -1) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(flags, c.expected);
        }
    }
    EXPECT_EQ(fopen_mode_to_open_flags("r", nullptr, false), -1);
}

class SafeOpenTest : public DebugLogTest {};

// The steps share one file and depend on their order: it is absent at first, then holds "abc", is
// emptied, and is refilled with "old" for the last step.
TEST_F(SafeOpenTest, ExactOperations) {
    std::string f = path("f");
    EXPECT_EQ(safe_open_file(nullptr, SAFE_O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(safe_open_existing(f.c_str(), SAFE_O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // A create flag contradicts opening an existing file, so the answer is EINVAL and not ENOENT,
    // although the file is still missing.
    EXPECT_EQ(safe_open_existing(f.c_str(), SAFE_O_WRONLY | SAFE_O_CREAT), -1);
    EXPECT_EQ(errno, EINVAL);

    errno = 77;
    int fd = safe_create_keep_if_exists(f.c_str(), SAFE_O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errno, 77);  // the caller's errno survives success
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);

    EXPECT_EQ(safe_create_new(f.c_str(), SAFE_O_WRONLY), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(safe_open_file(f.c_str(), SAFE_O_WRONLY | SAFE_O_CREAT | SAFE_O_EXCL), -1);
    EXPECT_EQ(errno, EEXIST);

    fd = safe_open_file(f.c_str(), SAFE_O_WRONLY | SAFE_O_CREAT);  // create alone keeps content
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(f), "abc");

    fd = safe_open_existing(f.c_str(), SAFE_O_WRONLY | SAFE_O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(f), "");

    // Puts content back, so that the empty file afterwards proves the replacement.
    write_file(f, "old");
    fd = safe_create_replace_if_exists(f.c_str(), SAFE_O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(f), "");
}

TEST_F(SafeOpenTest, StreamWrappers) {
    std::string f = path("s");
    FILE* fp = safe_fopen_file(f.c_str(), "wN");
    ASSERT_NE(fp, nullptr);
    // The "N" in the mode must end up as close-on-exec on the descriptor.
    EXPECT_NE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, 0);
    fputs("hello", fp);
    fclose(fp);

    EXPECT_EQ(safe_fcreate_new(f.c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // The file exists here, yet the error is EINVAL and not EEXIST: the mode is refused first.
    EXPECT_EQ(safe_fcreate_new(f.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);

    fp = safe_fopen_existing(f.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[16] = {};
    EXPECT_NE(fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_STREQ(buf, "hello");
    fclose(fp);

    std::string u = path("unicode");
    errno = 0;
    EXPECT_EQ(safe_fopen_file(u.c_str(), "w+ccs=UNICODE"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(exists(u));  // the open happened before the stream step refused

    fp = safe_fopen_file("nul", "rN");
    ASSERT_NE(fp, nullptr);
    // The name "nul" stands for the null device, so the first read already meets the end.
    EXPECT_EQ(fgetc(fp), EOF);
    fclose(fp);
}

TEST_F(SafeOpenTest, PlantedLinkIsRefusedForCreateAndTruncate) {
    std::string victim = path("victim");
    write_file(victim, "precious\n");
    std::string link = path("link");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // "aN" and "a+" truncate nothing but may create, which is enough to refuse the link.
    for (const char* mode : {"aN", "w", "a+"}) {
        errno = 0;
        EXPECT_EQ(safe_fopen_file(link.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, ELOOP) << mode;
    }
    // Truncation alone, without a create flag, is refused as well.
    EXPECT_EQ(safe_open_existing(link.c_str(), SAFE_O_WRONLY | SAFE_O_TRUNC), -1);
    EXPECT_EQ(read_file(victim), "precious\n");
    // Reading through a link is ordinary.
    FILE* fp = safe_fopen_existing(link.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    // Replacing removes the link itself and leaves the target alone.
    int fd = safe_create_replace_if_exists(link.c_str(), SAFE_O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(victim), "precious\n");
}

}  // namespace
