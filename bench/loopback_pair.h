// A connected TCP pair on loopback and whole-buffer send and receive, for
// the benchmarks that time a message stream against plain framed bytes.
#ifndef BENCH_LOOPBACK_PAIR_H
#define BENCH_LOOPBACK_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

// Builds both ends of a TCP connection inside one process, so a benchmark can write to one
// descriptor and read from the other with the two loops below. The pair owns both descriptors and
// closes them when destroyed; code that hands one to another owner sets that member to -1, and the
// destructor then skips it.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
        listen(listener, 1);
        // The bind asked for port 0, so the kernel chose a free port; connect needs it read back
        // into addr.
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        a = socket(AF_INET, SOCK_STREAM, 0);
        // Completes against the listen backlog, so one thread can connect first and accept
        // afterwards.
        connect(a, reinterpret_cast<sockaddr*>(&addr), len);
        b = accept(listener, nullptr, nullptr);
        close(listener);
        // As the system's own connected and accepted sockets are.
        int on = 1;
        setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

inline bool send_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into a false return instead of SIGPIPE.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool recv_all(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

#endif
