// Connections the test daemon has not admitted to a command handler, in
// each state a peer can leave one in: a first packet without its end flag,
// a header announcing more than follows it (with the command number), and
// a real client's whole first message followed by nothing (the handshake
// under way).  More of them than the daemon has descriptors lock no one
// out, and each state has its deadline.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "integration/idle_connections.h"
#include "integration/payload_command.h"
#include "integration/recording_proxy.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "platform/sanitizer.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/log/error_stack.h"

namespace {

// A packet as the stream frames it: end flag, announced length, payload.
std::string packet(unsigned char end, uint32_t announced, const std::string& payload) {
    std::string bytes(1, static_cast<char>(end));
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((announced >> shift) & 0xff);
    return bytes + payload;
}

// An int as the stream codes it: eight bytes, most significant first.
std::string coded_int(int value) {
    std::string bytes(4, '\0');
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xff);
    return bytes;
}

// The first message of a recorded stream: its packets up to the one with
// the end flag.
std::string first_message(const std::string& stream) {
    size_t at = 0;
    while (at + 5 <= stream.size()) {
        uint32_t length = 0;
        for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(stream[at + i]);
        const bool end = stream[at] != 0;
        at += 5 + length;
        if (end) break;
    }
    return stream.substr(0, at);
}

struct Unadmitted {
    const char* what;
    std::string sent;
    // How the daemon names the connection when it closes it.
    const char* state;
};

class UnadmittedConnectionsTest : public TestDaemonTest {
protected:
    static int port_of(const TestDaemon& daemon) { return Sinful(daemon.contact().c_str()).portNumber(); }

    // The connection states, with a real client's first message recorded
    // on its way to a daemon of its own.
    std::vector<Unadmitted> states() {
        use_claimtobe_client();
        auto recorder = start_daemon_in(path("recorder"), {"TEST_DAEMON_PROFILE=claimtobe", "UID_DOMAIN=uid.example"});
        RecordingProxy proxy(port_of(*recorder));
        std::string stream;
        EXPECT_EQ(payload_plus_one(proxy.contact(), 1), 2) << recorder->log();
        EXPECT_TRUE(proxy.sent_by(0, stream));
        const std::string command = coded_int(DC_AUTHENTICATE);
        return {
            {"a first packet without its end flag", packet(0, 8, command), "which sent no command"},
            {"a header announcing 200 bytes, and the command", packet(1, 200, command), "which sent no command"},
            {"a client's whole first message", first_message(stream), "whose handshake has not ended"},
        };
    }

    // Holds `count` connections to the daemon, each sending `sent`.
    static void open_connections(const TestDaemon& daemon, const std::string& sent, int count, IdleConnections& held) {
        for (int i = 0; i < count; ++i) {
            const int fd = idle_connection(daemon.contact());
            ASSERT_GE(fd, 0) << i;
            held.fds.push_back(fd);
            ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size())) << i;
        }
    }

    static bool nop_answered(const TestDaemon& daemon) {
        ReliSock sock;
        sock.timeout(20);
        if (sock.connect(daemon.contact().c_str(), 0, false) != 1) return false;
        ErrorStack errors;
        SecMan secman;
        if (secman.startCommand(DC_NOP, &sock, false, &errors) != StartCommandDone) return false;
        sock.encode();
        return sock.end_of_message() && daemon.logs("Return from HandleReq <handle_nop()>");
    }
};

// A daemon of 1,024 descriptors and 1,100 connections in one state: the
// oldest are closed to make room and another client's DC_NOP is answered
// (within its own time-out, long before any deadline here or the per-peer
// bound would free a descriptor).
TEST_F(UnadmittedConnectionsTest, BeyondTheDescriptorsTheyLockNoOneOut) {
#ifdef VARKEL_ADDRESS_SANITIZER
    // The sanitizer runtime needs free descriptors of its own.
    GTEST_SKIP() << "the daemon runs out of descriptors";
#endif
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "fewer than 1,200 descriptors";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    int folder = 0;
    for (const Unadmitted& state : states()) {
        SCOPED_TRACE(state.what);
        auto daemon = start_daemon_in(path("d" + std::to_string(folder++)),
                                      {"TEST_DAEMON_PROFILE=claimtobe", "UID_DOMAIN=uid.example",
                                       "SEC_TCP_FIRST_MESSAGE_DEADLINE=600", "SEC_TCP_HANDSHAKE_DEADLINE=600",
                                       "SEC_TCP_SESSION_DEADLINE=600", "SEC_TCP_IDLE_CONNECTIONS_PER_PEER=10000"},
                                      1024);
        IdleConnections held;
        open_connections(*daemon, state.sent, 1100, held);
        ASSERT_TRUE(daemon->logs(std::string(state.state) + ": the daemon is out of descriptors")) << daemon->log();
        EXPECT_TRUE(nop_answered(*daemon)) << daemon->log();
    }
}

// Each state ends at its own deadline, the session deadline being ten
// minutes: the first message's (1 s) while it is not whole, the
// handshake's (1 s) once it is.
TEST_F(UnadmittedConnectionsTest, EachStateHasItsDeadline) {
    int folder = 0;
    for (const Unadmitted& state : states()) {
        SCOPED_TRACE(state.what);
        auto daemon = start_daemon_in(
            path("d" + std::to_string(folder++)),
            {"TEST_DAEMON_PROFILE=claimtobe", "UID_DOMAIN=uid.example", "SEC_TCP_FIRST_MESSAGE_DEADLINE=1",
             "SEC_TCP_HANDSHAKE_DEADLINE=1", "SEC_TCP_SESSION_DEADLINE=600"});
        IdleConnections held;
        open_connections(*daemon, state.sent, 1, held);
        EXPECT_TRUE(closed_by_daemon(held.fds[0])) << daemon->log();
        EXPECT_TRUE(daemon->logs("has expired")) << daemon->log();
    }
}

// One address holds at most SEC_TCP_IDLE_CONNECTIONS_PER_PEER connections
// in any of the states: each one more closes that address's oldest.
TEST_F(UnadmittedConnectionsTest, PerAddressBoundHoldsInEachState) {
    int folder = 0;
    for (const Unadmitted& state : states()) {
        SCOPED_TRACE(state.what);
        auto daemon = start_daemon_in(
            path("d" + std::to_string(folder++)),
            {"TEST_DAEMON_PROFILE=claimtobe", "UID_DOMAIN=uid.example", "SEC_TCP_IDLE_CONNECTIONS_PER_PEER=3",
             "SEC_TCP_FIRST_MESSAGE_DEADLINE=600", "SEC_TCP_HANDSHAKE_DEADLINE=600", "SEC_TCP_SESSION_DEADLINE=600"});
        IdleConnections held;
        open_connections(*daemon, state.sent, 5, held);
        EXPECT_TRUE(closed_by_daemon(held.fds[0])) << daemon->log();
        EXPECT_TRUE(closed_by_daemon(held.fds[1])) << daemon->log();
        EXPECT_TRUE(
            daemon->logs("more connections not yet admitted to a command than SEC_TCP_IDLE_CONNECTIONS_PER_PEER", 2));
        EXPECT_TRUE(nop_answered(*daemon)) << daemon->log();
    }
}

}  // namespace
