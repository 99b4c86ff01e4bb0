// fill_accept_queue: connects loopback clients to a listener made with a
// backlog of 0 until its accept queue is full, so that the kernel drops the
// handshakes that come after (for the tests of connects that go unanswered).
#ifndef TESTS_VARKEL_IO_MESSAGING_ACCEPT_QUEUE_H
#define TESTS_VARKEL_IO_MESSAGING_ACCEPT_QUEUE_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

// Whether the listener's accept queue is over its limit: a listener's TCP
// information holds the queue's length and its limit.
inline bool accept_queue_full(int listener) {
    struct tcp_info info {};
    socklen_t size = sizeof info;
    return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > info.tcpi_sacked;
}

// The clients it took (the caller closes them).  It waits on the queue
// itself, not on a clock: on a busy machine a handshake on loopback may end
// well after connect() returns, and a client taken for shut out too early
// would leave room for the connect under test.  A minute only a fault
// reaches bounds each wait.
inline std::vector<int> fill_accept_queue(int listener) {
    std::vector<int> clients;
    sockaddr_storage where{};
    socklen_t length = sizeof where;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) != 0) return clients;
    for (int i = 0; i < 16 && !accept_queue_full(listener); ++i) {
        const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&where), length);
        clients.push_back(fd);
        // Let in (writable) or the queue now full; either ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pollfd p{fd, POLLOUT, 0};
        while (poll(&p, 1, 10) == 0 && !accept_queue_full(listener) && std::chrono::steady_clock::now() < deadline) {
        }
    }
    return clients;
}

#endif  // TESTS_VARKEL_IO_MESSAGING_ACCEPT_QUEUE_H
