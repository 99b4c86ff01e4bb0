// Tests of the _O_* to Linux open-flag translation, including a real open.
#include "platform/open_flags.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(OpenFlags, TranslateBothWays) {
    struct Case {
        int windows;
        int linux_flags;
    } cases[] = {
        {WIN_O_RDONLY, O_RDONLY},
        {WIN_O_WRONLY | WIN_O_CREAT | WIN_O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC},
        {WIN_O_RDWR | WIN_O_APPEND, O_RDWR | O_APPEND},
        {WIN_O_WRONLY | WIN_O_CREAT | WIN_O_EXCL | WIN_O_NOINHERIT, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC},
    };
    // Each row is checked in both directions, so a row may only hold flags that survive the round
    // trip.
    for (const Case& c : cases) {
        EXPECT_EQ(linux_open_flags(c.windows), c.linux_flags) << c.windows;
        EXPECT_EQ(windows_open_flags(c.linux_flags), c.windows) << c.windows;
    }
    // Kept out of the table because it is one-way: both mode flags vanish, and O_RDONLY translates
    // back to plain WIN_O_RDONLY.
    EXPECT_EQ(linux_open_flags(WIN_O_RDONLY | WIN_O_BINARY | WIN_O_TEXT), O_RDONLY);
}

TEST(OpenFlags, ExclusiveCreateReallyRefusesAnExistingFile) {
    // A writable array, since mkstemp replaces the X's in place.
    char path[] = "/tmp/open_flags_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    int flags = linux_open_flags(WIN_O_WRONLY | WIN_O_CREAT | WIN_O_EXCL);
    EXPECT_EQ(open(path, flags, 0600), -1);
    // With the name free, the same flags must succeed, which ties the refusal above to the
    // existing file.
    unlink(path);
    fd = open(path, flags, 0600);
    EXPECT_GE(fd, 0);
    // F_GETFL does not report creation flags, so only the access mode in the low two bits is
    // compared.
    EXPECT_EQ(windows_open_flags(fcntl(fd, F_GETFL)) & 3, WIN_O_WRONLY);
    close(fd);
    unlink(path);
}

}  // namespace
