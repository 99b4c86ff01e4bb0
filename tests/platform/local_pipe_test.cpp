// Named pipes over local sockets: where a name lives, and whole transfers
// that fail rather than come up short.
#include "platform/local_pipe.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

TEST(LocalPipe, NamesMapIntoTheRunDirectory) {
    struct Case {
        const char* name;
        const char* dir;
        std::string path;
    };
    const Case cases[] = {
        {"\\\\.\\pipe\\varkel_pidvane_pipe", "/run/v", "/run/v/varkel_pidvane_pipe"},
        {"//./pipe/pidvane_pipe", "/run/v/", "/run/v/pidvane_pipe"},
        {"/var/lock/varkel_pidvane_pipe", "/run/v", "/var/lock/varkel_pidvane_pipe"},
        {"\\\\.\\pipe\\x.MALVEK", "", "x.MALVEK"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::local_pipe_path(c.name, c.dir), c.path) << c.name;
    EXPECT_EQ(platform::local_pipe_path(nullptr, "/run"), "");
}

TEST(LocalPipe, TransfersAreWholeOrFail) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(platform::local_peer_trusted(pair[0]));
    ASSERT_TRUE(platform::local_pipe_write_all(pair[0], "abcdef", 6));
    char buffer[8] = {};
    ASSERT_TRUE(platform::local_pipe_read_all(pair[1], buffer, 6));
    EXPECT_STREQ(buffer, "abcdef");
    // Three bytes of four, then the peer goes: the read fails.
    ASSERT_TRUE(platform::local_pipe_write_all(pair[0], "xyz", 3));
    close(pair[0]);
    errno = 0;
    EXPECT_FALSE(platform::local_pipe_read_all(pair[1], buffer, 4));
    EXPECT_EQ(errno, ECONNRESET);
    // Writing to a gone peer fails without a SIGPIPE.
    EXPECT_FALSE(platform::local_pipe_write_all(pair[1], "x", 1));
    close(pair[1]);
}

TEST(LocalPipe, ConnectOutcomes) {
    char tmpl[] = "/tmp/varkel_pipe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/run/p";
    int fd = -1, error = 0;
    EXPECT_EQ(platform::local_pipe_connect(path, &fd, &error), platform::LocalPipeOpen::kNotFound);
    EXPECT_EQ(fd, -1);
    int listener = platform::local_pipe_listen(path, 4);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(platform::local_pipe_connect(path, &fd, &error), platform::LocalPipeOpen::kOpened);
    ASSERT_GE(fd, 0);
    close(fd);
    close(listener);
    // The socket file outlives its listener: a stale pipe is a missing one.
    EXPECT_EQ(platform::local_pipe_connect(path, &fd, &error), platform::LocalPipeOpen::kNotFound);
    // A new listener takes the stale name over.
    listener = platform::local_pipe_listen(path, 4);
    EXPECT_GE(listener, 0);
    close(listener);
    EXPECT_EQ(platform::local_pipe_connect(std::string(200, 'x'), &fd, &error), platform::LocalPipeOpen::kFailed);
    EXPECT_EQ(error, ENAMETOOLONG);
    unlink(path.c_str());
    rmdir((std::string(tmpl) + "/run").c_str());
    rmdir(tmpl);
}

}  // namespace
