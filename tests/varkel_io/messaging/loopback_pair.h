// TcpPair: a connected pair of real loopback TCP sockets for the messaging
// tests; both ends are closed with the pair.
#ifndef TESTS_VARKEL_UTILS_MESSAGING_LOOPBACK_PAIR_H
#define TESTS_VARKEL_UTILS_MESSAGING_LOOPBACK_PAIR_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

struct TcpPair {
    int a = -1;
    int b = -1;
    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        a = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(a, reinterpret_cast<sockaddr*>(&addr), len), 0);
        b = accept(listener, nullptr, nullptr);
        EXPECT_GE(b, 0);
        close(listener);
    }
    ~TcpPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void close_b() {
        close(b);
        b = -1;
    }
};

#endif
