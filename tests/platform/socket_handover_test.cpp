// Handing sockets between processes over a local socket: the receiver gets
// a working close-on-exec descriptor; a message with no descriptor, or a
// closed channel, is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_handover.h"

TEST(SocketHandover, PassesADescriptorAndRefusesEmptyMessages) {
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);

    ASSERT_TRUE(platform::send_socket(channel[0], pair[0]));
    int copy = platform::receive_socket(channel[1]);
    ASSERT_GE(copy, 0);
    EXPECT_NE(copy, pair[0]);
    EXPECT_NE(fcntl(copy, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(platform::socket_type(copy), SOCK_DGRAM);
    ASSERT_EQ(write(copy, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(pair[1], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    EXPECT_TRUE(platform::set_descriptor_inheritable(copy, true));
    EXPECT_EQ(fcntl(copy, F_GETFD) & FD_CLOEXEC, 0);
    close(copy);

    // A plain byte carries no descriptor.
    ASSERT_EQ(write(channel[0], "y", 1), 1);
    EXPECT_EQ(platform::receive_socket(channel[1]), -1);
    EXPECT_EQ(errno, EPROTO);

    close(channel[0]);
    EXPECT_EQ(platform::receive_socket(channel[1]), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(platform::socket_type(channel[1]), SOCK_STREAM);
    close(channel[1]);
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(platform::socket_type(pair[0]), -1);
}
