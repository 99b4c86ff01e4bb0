// Whole-file transmission to a real socket: the bytes from the file's
// offset arrive in order and the offset moves past them; a file shorter
// than asked and a peer that went away fail with errno, never a signal.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/transmit_file.h"

namespace {

struct Fixture {
    int pair[2] = {-1, -1};
    FILE* file = tmpfile();
    Fixture() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0); }
    ~Fixture() {
        if (pair[0] >= 0) close(pair[0]);
        if (pair[1] >= 0) close(pair[1]);
        fclose(file);
    }
    int fd() { return fileno(file); }
};

}  // namespace

TEST(TransmitFile, SendsFromTheOffsetAndStopsShort) {
    Fixture f;
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    ASSERT_EQ(write(f.fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(lseek(f.fd(), 7, SEEK_SET), 7);
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(f.pair[1], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    });
    int64_t sent = -1;
    EXPECT_TRUE(platform::transmit_file(f.pair[0], f.fd(), 200000, 5, sent));
    EXPECT_EQ(sent, 200000);
    EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), 200007);
    EXPECT_FALSE(platform::transmit_file(f.pair[0], f.fd(), 200000, 5, sent));
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(sent, 100000 - 7);
    shutdown(f.pair[0], SHUT_WR);
    reader.join();
    EXPECT_TRUE(got == content.substr(7));
}

TEST(TransmitFile, APeerThatWentAwayIsAnError) {
    Fixture f;
    ASSERT_EQ(write(f.fd(), "abc", 3), 3);
    ASSERT_EQ(lseek(f.fd(), 0, SEEK_SET), 0);
    close(f.pair[1]);
    f.pair[1] = -1;
    int64_t sent = -1;
    EXPECT_FALSE(platform::transmit_file(f.pair[0], f.fd(), 3, 5, sent));
    EXPECT_EQ(errno, EPIPE);
}
