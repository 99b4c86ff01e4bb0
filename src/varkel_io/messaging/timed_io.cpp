// varkel_read / varkel_write (see the header).  Timeouts are measured on the
// one clock seam in whole seconds; each call uses a Selector of its own,
// made at its first wait, so nothing is shared between calls.  Non-blocking
// attempts use MSG_DONTWAIT for the one call instead of flipping the
// descriptor's mode, so a failure cannot leave the descriptor non-blocking
// for its other users.
#include "varkel_io/messaging/internal/timed_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/network_failure.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/process/thread_safe_marks.h"

namespace {

struct SocketErrorRow {
    int windows_error;
    int posix_errno;
    SocketErrorClass error_class;
};

const SocketErrorRow kSocketErrors[] = {
    {10035, EWOULDBLOCK, SocketErrorClass::kWouldBlock}, {10052, ENETRESET, SocketErrorClass::kClosed},
    {10053, ECONNABORTED, SocketErrorClass::kClosed},    {10054, ECONNRESET, SocketErrorClass::kClosed},
    {10058, ESHUTDOWN, SocketErrorClass::kClosed},       {10060, ETIMEDOUT, SocketErrorClass::kClosed},
    {10061, ECONNREFUSED, SocketErrorClass::kClosed},
};

// The peer's contact text (at most 64 characters), "disconnected socket"
// without a peer.
struct PeerName {
    char text[80];
};

PeerName describe_peer(const char* given, int fd) {
    PeerName out;
    varkel_sockaddr peer;
    if (given) {
        snprintf(out.text, sizeof out.text, "%s", given);
    } else if (varkel_getpeername(fd, peer) == 0 && peer.is_valid()) {
        snprintf(out.text, sizeof out.text, "%.64s", peer.contact_text().c_str());
    } else {
        snprintf(out.text, sizeof out.text, "disconnected socket");
    }
    return out;
}

int64_t now_seconds() { return clock_services().now(); }

}  // namespace

namespace {

// A peer that stayed silent past the time limit, for the caller's report.
void note_timeout(const char* operation, const char* peer, int timeout) {
    note_network_failure(operation, peer, "timed out after " + std::to_string(timeout) + " s");
}

// A call's Selector, made at its first wait (most reads find their bytes
// already there, and an untimed write never waits): the descriptor in the
// read set, and for a write in the write and exception sets as well.
Selector& call_selector(std::optional<Selector>& selector, int fd, bool writing) {
    if (!selector) {
        selector.emplace();
        selector->add_fd(fd, Selector::IO_READ);
        if (writing) {
            selector->add_fd(fd, Selector::IO_WRITE);
            selector->add_fd(fd, Selector::IO_EXCEPT);
        }
    }
    return *selector;
}

// A read's wait for its bytes in place; false when it ended without them
// (the cause logged and noted).
bool wait_for_bytes(Selector& selector, int64_t left, int fd, int sz, const char* peer, int timeout) {
    selector.set_wait(static_cast<long>(left));
    dprintf(D_NETWORK | D_FULLDEBUG, "varkel_read(): fd=%d\n", fd);
    selector.execute();
    dprintf(D_NETWORK | D_FULLDEBUG, "varkel_read(): select returned %d\n", selector.last_result());
    if (selector.expired()) {
        dprintf(D_ALWAYS, "varkel_read(): timeout reading %d bytes from %s.\n", sz, peer);
        note_timeout("read", peer, timeout);
        return false;
    }
    if (selector.any_ready()) return true;
    int err = selector.last_error();
    dprintf(D_ALWAYS, "varkel_read() failed: select() returns %d, reading %d bytes from %s (errno=%d %s).\n",
            selector.last_result(), sz, peer, err, strerror(err));
    return false;
}

// A read's wait for its bytes outside the caller's lock (peer_wait.h);
// false when it ended without them (the cause logged and noted).
bool wait_for_bytes_aside(int fd, int seconds, int sz, const char* peer, int timeout) {
    const PeerWait waited = wait_readable_aside(fd, seconds);
    if (waited == PeerWait::kReady) return true;
    if (waited == PeerWait::kTimedOut) {
        dprintf(D_ALWAYS, "varkel_read(): timeout reading %d bytes from %s.\n", sz, peer);
        note_timeout("read", peer, timeout);
    } else {
        dprintf(D_ALWAYS, "varkel_read() failed: the wait for %d bytes from %s ended (errno=%d %s).\n", sz, peer, errno,
                strerror(errno));
    }
    return false;
}

}  // namespace

SocketErrorClass socket_error_class(int err) {
    if (err == EAGAIN) return SocketErrorClass::kWouldBlock;
    for (const SocketErrorRow& row : kSocketErrors) {
        if (row.posix_errno == err) return row.error_class;
    }
    return SocketErrorClass::kOther;
}

int errno_for_windows_socket_error(int windows_error) {
    for (const SocketErrorRow& row : kSocketErrors) {
        if (row.windows_error == windows_error) return row.posix_errno;
    }
    return 0;
}

int varkel_read(const char* peer_description, int fd, char* buf, int sz, int timeout, int flags, bool non_blocking) {
    VARKEL_ASSERT_AS(buf != nullptr, "buf != 0");
    VARKEL_ASSERT_AS(sz > 0, "sz > 0");
    const PeerName peer = describe_peer(peer_description, fd);

    if (non_blocking) {
        ssize_t got;
        do {
            got = recv(fd, buf, static_cast<size_t>(sz), flags | MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0) return static_cast<int>(got);
        if (got == 0 && !(flags & MSG_PEEK)) {
            dprintf(D_FULLDEBUG,
                    "varkel_read(): Socket closed when trying to read %d bytes from %s in non-blocking mode\n", sz,
                    peer.text);
            return -2;
        }
        if (got == 0) return 0;
        int err = errno;
        switch (socket_error_class(err)) {
            case SocketErrorClass::kClosed:
                dprintf(D_ALWAYS,
                        "varkel_read(): Socket closed abnormally when trying to read %d bytes from %s in "
                        "non-blocking mode, errno=%d %s\n",
                        sz, peer.text, err, strerror(err));
                return -2;
            case SocketErrorClass::kWouldBlock: return 0;
            case SocketErrorClass::kOther: break;
        }
        dprintf(D_ALWAYS, "varkel_read() failed: recv() %d bytes from %s returned %d, timeout=%d, errno=%d %s.\n", sz,
                peer.text, static_cast<int>(got), timeout, err, strerror(err));
        return static_cast<int>(got);
    }

    if (is_debug_level_wanted(D_NETWORK)) {
        dprintf(D_NETWORK, "varkel_read(fd=%d %s,,size=%d,timeout=%d,flags=%d,non_blocking=%d)\n", fd, peer.text, sz,
                timeout, flags, 0);
    }
    std::optional<Selector> selector;
    const int64_t start = now_seconds();
    int total = 0;
    while (total < sz) {
        if (timeout > 0) {
            // Bytes already waiting (a message's body behind its header,
            // most often) need no wait for them.
            ssize_t ready = recv(fd, buf + total, static_cast<size_t>(sz - total), flags | MSG_DONTWAIT);
            if (ready > 0) {
                total += static_cast<int>(ready);
                continue;
            }
            int64_t left = start + timeout - now_seconds();
            if (left <= 0) {
                dprintf(D_ALWAYS, "varkel_read(): timeout reading %d bytes from %s.\n", sz, peer.text);
                note_timeout("read", peer.text, timeout);
                return -1;
            }
            const bool waited =
                peer_reads_aside()
                    ? wait_for_bytes_aside(fd, static_cast<int>(left), sz, peer.text, timeout)
                    : wait_for_bytes(call_selector(selector, fd, false), left, fd, sz, peer.text, timeout);
            if (!waited) return -1;
        }
        mark_thread_safe_start("recv");
        ssize_t got = recv(fd, buf + total, static_cast<size_t>(sz - total), flags);
        int err = errno;
        mark_thread_safe_stop("recv");
        if (got > 0) {
            total += static_cast<int>(got);
            continue;
        }
        if (got == 0) {
            dprintf(D_FULLDEBUG, "varkel_read(): Socket closed when trying to read %d bytes from %s\n", sz, peer.text);
            note_network_failure("read", peer.text, "connection closed by the peer");
            return -2;
        }
        if (err == EINTR) continue;
        switch (socket_error_class(err)) {
            case SocketErrorClass::kWouldBlock:
                dprintf(D_FULLDEBUG,
                        "varkel_read(): recv() returned temporary error %d %s,still trying to read from %s\n", err,
                        strerror(err), peer.text);
                continue;
            case SocketErrorClass::kClosed:
                dprintf(D_ALWAYS,
                        "varkel_read(): Socket closed abnormally when trying to read %d bytes from %s, errno=%d %s\n",
                        sz, peer.text, err, strerror(err));
                return -2;
            case SocketErrorClass::kOther: break;
        }
        dprintf(D_ALWAYS, "varkel_read() failed: recv(fd=%d) returned %d, errno = %d %s, reading %d bytes from %s.\n",
                fd, static_cast<int>(got), err, strerror(err), sz, peer.text);
        return -1;
    }
    return sz;
}

namespace {

// Waits until the descriptor can take bytes; 1 to go on sending, -1 to give
// up (the cause is logged).  A readable socket is peeked: end of file means
// the peer is gone, and pending data stops the read watch.
int wait_writable(Selector& selector, int fd, int sz, int timeout, int64_t start, bool& watch_read, const char* peer) {
    for (;;) {
        int64_t left = start + timeout - clock_services().now();
        if (left <= 0) {
            dprintf(D_ALWAYS, "varkel_write(): timed out writing %d bytes to %s\n", sz, peer);
            note_timeout("write", peer, timeout);
            return -1;
        }
        selector.set_wait(static_cast<long>(left));
        selector.execute();
        if (selector.expired()) {
            dprintf(D_ALWAYS, "varkel_write(): timed out writing %d bytes to %s\n", sz, peer);
            note_timeout("write", peer, timeout);
            return -1;
        }
        if (!selector.any_ready()) {
            dprintf(D_ALWAYS, "varkel_write() failed: select() returns %d, writing %d bytes to %s.\n",
                    selector.last_result(), sz, peer);
            return -1;
        }
        if (!watch_read || !selector.fd_ready(fd, Selector::IO_READ)) return 1;
        dprintf(D_NETWORK, "varkel_write(): socket %d is readable\n", fd);
        char byte;
        ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0) {
            int err = errno;
            if (socket_error_class(err) == SocketErrorClass::kWouldBlock || err == EINTR) return 1;
            dprintf(D_ALWAYS,
                    "varkel_write(): Socket closed when trying to write %d bytes to %s, fd is %d, errno=%d %s\n", sz,
                    peer, fd, err, strerror(err));
            return -1;
        }
        if (got == 0) {
            dprintf(D_ALWAYS, "varkel_write(): Socket closed when trying to write %d bytes to %s, fd is %d\n", sz, peer,
                    fd);
            return -1;
        }
        watch_read = false;
        selector.delete_fd(fd, Selector::IO_READ);
    }
}

// The socket takes bytes now and has nothing to read, no error and no
// hang-up: a write's wait would end at once with nothing more to look at.
bool writable_now(int fd) {
    struct pollfd p = {fd, POLLIN | POLLOUT | POLLPRI, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & ~POLLPRI) == POLLOUT;
}

}  // namespace

int varkel_write(const char* peer_description, int fd, const char* buf, int sz, int timeout, int flags,
                 bool non_blocking) {
    VARKEL_ASSERT_AS(buf != nullptr, "buf != 0");
    VARKEL_ASSERT_AS(sz > 0, "sz > 0");
    const PeerName peer = describe_peer(peer_description, fd);
    // A peer that has gone must give an error, not a signal that ends us.
    flags |= MSG_NOSIGNAL;

    if (non_blocking) {
        ssize_t sent;
        do {
            sent = send(fd, buf, static_cast<size_t>(sz), flags | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) return static_cast<int>(sent);
        int err = errno;
        if (socket_error_class(err) == SocketErrorClass::kWouldBlock) return 0;
        dprintf(D_ALWAYS, "varkel_write() failed: send() %d bytes to %s returned %d, timeout=%d, errno=%d %s.\n", sz,
                peer.text, static_cast<int>(sent), timeout, err, strerror(err));
        return static_cast<int>(sent);
    }

    if (is_debug_level_wanted(D_NETWORK)) {
        dprintf(D_NETWORK, "varkel_write(fd=%d %s,,size=%d,timeout=%d,flags=%d,non_blocking=%d)\n", fd, peer.text, sz,
                timeout, flags & ~MSG_NOSIGNAL, 0);
    }
    std::optional<Selector> selector;
    const int64_t start = now_seconds();
    bool watch_read = true;
    int total = 0;
    while (total < sz) {
        // No wait while the socket takes bytes at once and has nothing to
        // read; the wait also ends the write once its time is up.
        if (timeout > 0 && !(now_seconds() < start + timeout && writable_now(fd)) &&
            wait_writable(call_selector(selector, fd, true), fd, sz, timeout, start, watch_read, peer.text) < 0) {
            return -1;
        }
        mark_thread_safe_start("send");
        ssize_t sent = send(fd, buf + total, static_cast<size_t>(sz - total), flags);
        int err = errno;
        mark_thread_safe_stop("send");
        if (sent > 0) {
            total += static_cast<int>(sent);
            continue;
        }
        if (sent < 0 && (err == EINTR || socket_error_class(err) == SocketErrorClass::kWouldBlock)) {
            dprintf(D_FULLDEBUG,
                    "varkel_write(): send() returned temporary error %d %s,still trying to write %d bytes to %s\n", err,
                    strerror(err), sz, peer.text);
            continue;
        }
        dprintf(D_ALWAYS, "varkel_write() failed: send() %d bytes to %s returned %d, timeout=%d, errno=%d %s.\n", sz,
                peer.text, static_cast<int>(sent), timeout, err, strerror(err));
        return -1;
    }
    return sz;
}
