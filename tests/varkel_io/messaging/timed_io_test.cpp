// Timed reads and writes and the Selector on real loopback TCP sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/internal/timed_io.h"

namespace {

TEST(TimedIo, ShortReadThenCloseIsPeerClosed) {
    TcpPair p;
    ASSERT_EQ(send(p.b, "hello", 5, 0), 5);
    p.close_b();
    char buf[8];
    EXPECT_EQ(varkel_read(nullptr, p.a, buf, 8, 5, 0), -2);
}

TEST(TimedIo, FullReadAndWrite) {
    TcpPair p;
    EXPECT_EQ(varkel_write("peer", p.b, "abcdefgh", 8, 5, 0), 8);
    char buf[8];
    EXPECT_EQ(varkel_read("peer", p.a, buf, 8, 5, 0), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(varkel_write("peer", p.b, "xy", 2, 0, 0), 2);
    EXPECT_EQ(varkel_read("peer", p.a, buf, 2, 0, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
}

TEST(TimedIo, ReadTimesOutAfterAboutTheAskedTime) {
    TcpPair p;
    char buf[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(varkel_read(nullptr, p.a, buf, 4, 2, 0), -1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Whole-second clock: at least one second passed, and the call did end.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST(TimedIo, NonBlockingRead) {
    TcpPair p;
    char buf[4];
    EXPECT_EQ(varkel_read(nullptr, p.a, buf, 4, 0, 0, true), 0);
    ASSERT_EQ(send(p.b, "ab", 2, 0), 2);
    // The bytes are on loopback once a blocking read of one of them returns.
    ASSERT_EQ(varkel_read(nullptr, p.a, buf, 1, 5, MSG_PEEK), 1);
    EXPECT_EQ(varkel_read(nullptr, p.a, buf, 4, 0, 0, true), 2);
    p.close_b();
    ASSERT_EQ(varkel_read(nullptr, p.a, buf, 1, 5, 0), -2);
    EXPECT_EQ(varkel_read(nullptr, p.a, buf, 4, 0, 0, true), -2);
    // The descriptor is left blocking.
    EXPECT_EQ(fcntl(p.a, F_GETFL) & O_NONBLOCK, 0);
}

TEST(TimedIo, TimedWriteToClosedPeerFailsBeforeSending) {
    TcpPair p;
    p.close_b();
    char buf[1];
    ASSERT_EQ(varkel_read(nullptr, p.a, buf, 1, 5, MSG_PEEK), -2);
    EXPECT_EQ(varkel_write(nullptr, p.a, "data", 4, 5, 0), -1);
}

// A timed write goes out whatever waits to be read: with the peer's bytes
// unread (the write's wait looks at them and goes on) as with none (no
// wait at all); the unread bytes stay for the reader.
TEST(TimedIo, TimedWriteWithAndWithoutBytesToRead) {
    for (const bool unread : {false, true}) {
        SCOPED_TRACE(unread);
        TcpPair p;
        if (unread) {
            ASSERT_EQ(send(p.b, "zz", 2, 0), 2);
        }
        EXPECT_EQ(varkel_write("peer", p.a, "data", 4, 5, 0), 4);
        char buf[4];
        ASSERT_EQ(varkel_read("peer", p.b, buf, 4, 5, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "data");
        if (unread) {
            ASSERT_EQ(varkel_read("peer", p.a, buf, 2, 5, 0), 2);
            EXPECT_EQ(std::string(buf, 2), "zz");
        }
    }
}

TEST(TimedIo, UntimedWritesToGonePeerFailWithoutSignal) {
    TcpPair p;
    p.close_b();
    std::vector<char> block(65536, 'x');
    int result = 0;
    for (int k = 0; k < 200 && result >= 0; ++k) {
        result = varkel_write(nullptr, p.a, block.data(), static_cast<int>(block.size()), 0, 0);
    }
    // Reaching this line means no SIGPIPE ended the process.
    EXPECT_EQ(result, -1);
}

// Waits (a minute at most) until the reading end has taken every byte sent
// to it, so that what follows reaches a read that has already begun.
void await_all_read(int reader) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int waiting = 1;
    while (ioctl(reader, FIONREAD, &waiting) == 0 && waiting > 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A timed read that has part of its bytes and must wait for the rest: the
// rest comes, the peer closes, or nothing more comes.
TEST(TimedIo, ReadThatWaitsPartWay) {
    enum class Then { kRest, kClose, kNothing };
    const struct {
        Then then;
        int expected;
    } rows[] = {{Then::kRest, 8}, {Then::kClose, -2}, {Then::kNothing, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.then));
        TcpPair p;
        ASSERT_EQ(send(p.b, "abcd", 4, 0), 4);
        std::thread peer([&p, &row] {
            await_all_read(p.a);
            if (row.then == Then::kRest) {
                EXPECT_EQ(send(p.b, "efgh", 4, 0), 4);
            } else if (row.then == Then::kClose) {
                p.close_b();
            }
        });
        char buf[8] = {};
        EXPECT_EQ(varkel_read("peer", p.a, buf, 8, row.then == Then::kNothing ? 1 : 30, 0), row.expected);
        peer.join();
        EXPECT_EQ(std::string(buf, 4), "abcd");
        if (row.expected == 8) {
            EXPECT_EQ(std::string(buf + 4, 4), "efgh");
        }
    }
}

// A timed write larger than the connection holds, on a non-blocking
// descriptor as a stream with a timeout has it, waits for room again and
// again: all of it arrives in order while the peer reads, and the write
// fails, without a signal, when the peer closes part-way.
TEST(TimedIo, TimedWriteThatWaitsForRoom) {
    std::vector<char> block(16 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
    for (const bool peer_closes : {false, true}) {
        SCOPED_TRACE(peer_closes);
        TcpPair p;
        ASSERT_EQ(fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK), 0);
        std::vector<char> got;
        std::thread peer([&p, &got, peer_closes] {
            char chunk[65536];
            ssize_t n = 0;
            while ((n = recv(p.b, chunk, sizeof chunk, 0)) > 0) {
                got.insert(got.end(), chunk, chunk + n);
                if (peer_closes && got.size() >= (1u << 20)) break;
            }
            if (peer_closes) p.close_b();
        });
        const int sent = varkel_write("peer", p.a, block.data(), static_cast<int>(block.size()), 30, 0);
        if (!peer_closes) shutdown(p.a, SHUT_WR);
        peer.join();
        if (peer_closes) {
            EXPECT_EQ(sent, -1);
        } else {
            EXPECT_EQ(sent, static_cast<int>(block.size()));
            EXPECT_TRUE(got == block);
        }
    }
}

TEST(TimedIo, SocketErrorTable) {
    struct Row {
        int windows_error;
        int expected_errno;
        SocketErrorClass expected_class;
    };
    const Row rows[] = {
        {10035, EWOULDBLOCK, SocketErrorClass::kWouldBlock}, {10052, ENETRESET, SocketErrorClass::kClosed},
        {10053, ECONNABORTED, SocketErrorClass::kClosed},    {10054, ECONNRESET, SocketErrorClass::kClosed},
        {10058, ESHUTDOWN, SocketErrorClass::kClosed},       {10060, ETIMEDOUT, SocketErrorClass::kClosed},
        {10061, ECONNREFUSED, SocketErrorClass::kClosed},    {10038, 0, SocketErrorClass::kOther},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.windows_error);
        EXPECT_EQ(errno_for_windows_socket_error(r.windows_error), r.expected_errno);
        if (r.expected_errno) {
            EXPECT_EQ(socket_error_class(r.expected_errno), r.expected_class);
        }
    }
    EXPECT_EQ(socket_error_class(EAGAIN), SocketErrorClass::kWouldBlock);
    EXPECT_EQ(socket_error_class(EBADF), SocketErrorClass::kOther);
}

// Moves a descriptor to a number of at least `floor`; -1 when the limit
// does not allow it.
int move_above(int fd, int floor) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur <= static_cast<rlim_t>(floor + 10)) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= static_cast<rlim_t>(floor + 10)) return -1;
        lim.rlim_cur = static_cast<rlim_t>(floor + 64);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    }
    int high = fcntl(fd, F_DUPFD, floor);
    if (high >= 0) close(fd);
    return high;
}

TEST(Selector, HighDescriptorsReadyAndTimedOut) {
    TcpPair p;
    int a = move_above(p.a, 1500);
    if (a < 0) GTEST_SKIP() << "descriptor limit below 1500";
    p.a = a;
    int b = move_above(p.b, 1700);
    ASSERT_GE(b, 0);
    p.b = b;

    Selector sel;
    sel.add_fd(p.a, Selector::IO_READ);
    sel.add_fd(p.b, Selector::IO_READ);
    sel.set_wait(0);
    sel.execute();
    ASSERT_TRUE(sel.expired());
    EXPECT_EQ(sel.last_result(), 0);
    EXPECT_FALSE(sel.fd_ready(p.a, Selector::IO_READ));
    EXPECT_FALSE(sel.fd_ready(p.b, Selector::IO_READ));

    ASSERT_EQ(send(p.b, "z", 1, 0), 1);
    sel.set_wait(10);
    sel.execute();
    ASSERT_TRUE(sel.any_ready());
    EXPECT_EQ(sel.last_result(), 1);
    EXPECT_TRUE(sel.fd_ready(p.a, Selector::IO_READ));
    EXPECT_FALSE(sel.fd_ready(p.b, Selector::IO_READ));
    EXPECT_EQ(sel.max_fd(), p.b);

    sel.add_fd(p.b, Selector::IO_WRITE);
    sel.delete_fd(p.a, Selector::IO_READ);
    sel.execute();
    ASSERT_TRUE(sel.any_ready());
    EXPECT_TRUE(sel.fd_ready(p.b, Selector::IO_WRITE));
    EXPECT_FALSE(sel.fd_ready(p.a, Selector::IO_READ));
    sel.dump_state();
}

TEST(Selector, FailedWaitKeepsError) {
    Selector sel;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    close(fd);
    sel.add_fd(fd, Selector::IO_READ);
    sel.set_wait(1);
    sel.execute();
    EXPECT_TRUE(sel.failed());
    EXPECT_EQ(sel.last_error(), EBADF);
    sel.reset();
    EXPECT_EQ(sel.last_result(), -2);
    EXPECT_EQ(sel.max_fd(), -1);
}

// The process-wide check a long wait runs between its slices.
std::atomic<int> g_checks{0};
std::atomic<bool> g_interrupted{false};
bool counted_check() {
    ++g_checks;
    return g_interrupted.load();
}

TEST(Selector, AnInterruptCheckEndsALongWaitBetweenItsSlices) {
    struct Uninstall {
        ~Uninstall() { set_wait_interrupt_hook(nullptr); }
    } uninstall;
    set_wait_interrupt_hook(counted_check);
    TcpPair p;
    Selector sel;
    sel.add_fd(p.a, Selector::IO_READ);
    sel.set_wait(3600);

    // Answering true: the wait fails as a signal arriving in it would, and
    // so does a timed read of the library.
    g_interrupted = true;
    sel.execute();
    EXPECT_TRUE(sel.failed());
    EXPECT_EQ(sel.last_error(), EINTR);
    EXPECT_GE(g_checks.load(), 1);
    char buf[4];
    EXPECT_EQ(varkel_read(nullptr, p.a, buf, 4, 3600, 0), -1);

    // Answering false: the wait goes on past its checks, and what arrives
    // then ends it as ready.
    g_interrupted = false;
    g_checks = 0;
    std::thread sender([&p] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_checks.load() < 2 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(send(p.b, "z", 1, 0), 1);
    });
    sel.execute();
    sender.join();
    EXPECT_TRUE(sel.any_ready());
    EXPECT_TRUE(sel.fd_ready(p.a, Selector::IO_READ));
    EXPECT_GE(g_checks.load(), 2);
}

TEST(SelectorDeathTest, CallerMistakesAreFatal) {
    EXPECT_DEATH(({
                     Selector s;
                     s.fd_ready(0, Selector::IO_READ);
                 }),
                 "not in FDS_READY state");
    EXPECT_DEATH(({
                     Selector s;
                     for (int fd = 0; fd <= Selector::fd_capacity; ++fd) s.add_fd(fd, Selector::IO_WRITE);
                 }),
                 "write fd_set is full");
}

}  // namespace
