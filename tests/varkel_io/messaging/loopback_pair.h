// TcpPair: a connected pair of real loopback TCP sockets for the messaging
// tests; both ends are closed with the pair.  ReliSockListener: a ReliSock
// listening on loopback, whose connect() and accept() give the client's and
// the server's stream of one connection (for the stream and handshake
// tests of both libraries).
#ifndef TESTS_VARKEL_UTILS_MESSAGING_LOOPBACK_PAIR_H
#define TESTS_VARKEL_UTILS_MESSAGING_LOOPBACK_PAIR_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "varkel_io/messaging/reli_sock.h"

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

struct ReliSockListener {
    ReliSock sock;
    int port = 0;
    ReliSockListener() {
        EXPECT_TRUE(sock.bind(CP_IPV4, false, 0, true));
        EXPECT_TRUE(sock.listen());
        port = sock.local_port();
    }
    std::unique_ptr<ReliSock> connect() const {
        auto s = std::make_unique<ReliSock>();
        s->timeout(20);
        EXPECT_EQ(s->connect("127.0.0.1", port, false), 1);
        EXPECT_TRUE(s->is_client());
        return s;
    }
    std::unique_ptr<ReliSock> accept() {
        auto s = std::make_unique<ReliSock>();
        EXPECT_TRUE(sock.accept(*s));
        s->timeout(20);
        return s;
    }
};

#endif
