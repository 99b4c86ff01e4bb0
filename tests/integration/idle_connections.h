// Raw loopback connections to a daemon that send what a test chooses (or
// nothing) and then wait: connections the daemon has not admitted to a
// command handler.  Closed with the holder.
#ifndef TESTS_INTEGRATION_IDLE_CONNECTIONS_H
#define TESTS_INTEGRATION_IDLE_CONNECTIONS_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "varkel_io/messaging/sinful.h"

// A TCP connection to the daemon that sends nothing: connected (real
// time, a minute at most) without blocking on a full accept queue; -1 when
// it did not connect.
inline int idle_connection(const std::string& contact) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Sinful(contact.c_str()).portNumber()));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    struct pollfd p {
        fd, POLLOUT, 0
    };
    int error = 0;
    socklen_t size = sizeof error;
    if (poll(&p, 1, 60000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the daemon closes the connection within a minute (whatever it
// sent before the end is read and dropped).
inline bool closed_by_daemon(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[256];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (poll(&p, 1, 1000) != 1) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

// Whether nothing has closed the connection yet.
inline bool still_open(int fd) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return poll(&p, 1, 0) == 0;
}

struct IdleConnections {
    std::vector<int> fds;
    ~IdleConnections() {
        for (int fd : fds) close(fd);
    }
};

#endif  // TESTS_INTEGRATION_IDLE_CONNECTIONS_H
