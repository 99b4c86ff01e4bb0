// Dispatch over real loopback sockets: accept and datagram budgets, the
// command protocol hand-off (the framework's own protocol, counted),
// waiting for a payload, handler
// results, framework signals as commands, remote configuration, the
// permission audit, clock jumps and the daemon's record file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/sanitizer.h"
#include "varkel_daemon_core.v6/command_protocol.h"
#include "varkel_daemon_core.v6/daemon_command.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

int g_protocol_runs = 0;
int g_handler_runs = 0;
int g_last_payload = 0;

// The framework's own protocol, counted.
CommandProtocol* make_counted_protocol(Stream* stream, bool is_command_sock, bool is_shared_port) {
    ++g_protocol_runs;
    return make_daemon_command_protocol(stream, is_command_sock, is_shared_port);
}

int g_served_command = 0;
int note_command(Service*, int command, Stream*) {
    g_served_command = command;
    return 0;
}

// Reads the payload int when one is there.
int payload_handler(Service*, int, Stream* stream) {
    ++g_handler_runs;
    stream->decode();
    if (stream->code(g_last_payload)) stream->end_of_message();
    return 0;
}

void send_ints(ReliSock& sock, std::initializer_list<int> values) {
    sock.encode();
    for (int v : values) {
        int copy = v;
        ASSERT_TRUE(sock.code(copy));
    }
    ASSERT_TRUE(sock.end_of_message());
}

void wait_readable_fd(int fd) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    poll(&p, 1, 60000);
}

// Loopback delivers in the kernel's own time (on a busy machine a moment
// after the sender returns): these wait, a minute at most, until a
// listener holds `count` connections or a datagram socket `bytes` of
// queued memory.
void wait_accept_queue(int fd, unsigned count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct tcp_info info {};
    socklen_t size = sizeof info;
    while (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked < count &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
        size = sizeof info;
    }
}
unsigned queued_memory(int fd, unsigned bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t size = sizeof info;
        if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0) return 0;
        if (info[SK_MEMINFO_RMEM_ALLOC] >= bytes || std::chrono::steady_clock::now() >= deadline) {
            return info[SK_MEMINFO_RMEM_ALLOC];
        }
        usleep(1000);
    }
}

class DispatchTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        previous_maker_ = set_daemon_command_protocol_maker(make_counted_protocol);
        g_protocol_runs = g_handler_runs = g_last_payload = 0;
    }
    void TearDown() override {
        set_daemon_command_protocol_maker(previous_maker_);
        FrameworkTest::TearDown();
    }
    // A connection that sent the command as this process's own client does
    // (DC_AUTHENTICATE with the cookie), so that its payload is a message of
    // its own; its server end goes through the protocol (with the deadline
    // given, when one is).
    std::unique_ptr<ReliSock> send_command(ReliSockListener& listener, int command, time_t deadline = 0) {
        static const unsigned char cookie[] = "dispatch-cookie";
        dc_->set_cookie(15, cookie);
        std::unique_ptr<ReliSock> client = listener.connect();
        ReliSock* server = listener.accept().release();
        compat_lodax::Lodax request;
        request.InsertLiteral("Command", static_cast<long long>(command));
        request.InsertLiteral("Cookie", "dispatch-cookie");
        client->encode();
        int authenticate = DC_AUTHENTICATE;
        EXPECT_TRUE(client->code(authenticate));
        EXPECT_TRUE(putLodax(client.get(), request));
        EXPECT_TRUE(client->end_of_message());
        // The request reaches the server's end in the kernel's own time.
        struct pollfd waiting = {server->get_file_desc(), POLLIN, 0};
        EXPECT_EQ(poll(&waiting, 1, 60000), 1);
        if (deadline) server->set_deadline_at(deadline);
        dc_->HandleReqThenRelease(server);
        return client;
    }
    DaemonCore* dc_ = nullptr;
    DaemonCommandProtocolMaker previous_maker_ = nullptr;
};

TEST_F(DispatchTest, AcceptBudgetBoundsTheConnectionsTakenPerReadiness) {
    struct Case {
        int budget;
        int pending;
        int served;
    };
    const Case cases[] = {{8, 3, 3}, {1, 3, 1}, {0, 3, 3}, {2, 3, 2}, {8, 1, 1}, {8, 0, 0}};
    // A caller that has just seen the listener readable lets the first
    // accept go without a look of its own: the same connections are served.
    for (bool readable_now : {false, true})
        for (const Case& c : cases) {
            if (readable_now && c.pending == 0) continue;
            SCOPED_TRACE(readable_now ? "seen readable" : "looks first");
            auto* listener = new ReliSockListener();
            int slot = dc_->RegisterCommandSocket(&listener->sock, "command socket");
            ASSERT_GE(slot, 0);
            dc_->Register_CommandHandler(501, "TEST_CMD", note_command, "note_command");
            std::vector<std::unique_ptr<ReliSock>> clients;
            for (int i = 0; i < c.pending; ++i) {
                clients.push_back(listener->connect());
                send_ints(*clients.back(), {501});
            }
            wait_accept_queue(listener->sock.get_file_desc(), static_cast<unsigned>(c.pending));
            g_protocol_runs = 0;
            dc_->setMaxAcceptsPerCycle(c.budget);
            if (readable_now) wait_readable_fd(listener->sock.get_file_desc());
            dc_->CallSocketHandler(slot, true, readable_now);
            EXPECT_EQ(g_protocol_runs, c.served) << "budget " << c.budget << ", pending " << c.pending;
            // The listener stays registered whatever the protocol answered.
            EXPECT_EQ(dc_->socketEntry(slot)->stream, &listener->sock);
            dc_->Cancel_Socket(&listener->sock);
            dc_->Cancel_Command(501);
            delete listener;
        }
}

TEST_F(DispatchTest, DatagramsThatNeverCompleteStopAfterTwentyTimesTheBudget) {
    SafeSock udp;
    ASSERT_TRUE(udp.bind(CP_IPV4, false, 0, true));
    int slot = dc_->RegisterCommandSocket(&udp, "udp command socket");
    ASSERT_GE(slot, 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(udp.local_port()));
    // Empty datagrams never make a message.  Each takes the same memory
    // in the queue, so all 30 are there once it holds 30 times the first.
    ASSERT_EQ(sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const unsigned one = queued_memory(udp.get_file_desc(), 1);
    ASSERT_GT(one, 0u);
    for (int i = 1; i < 30; ++i) {
        ASSERT_EQ(sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    ASSERT_EQ(queued_memory(udp.get_file_desc(), 30 * one), 30 * one);
    dc_->setMaxUdpMsgsPerCycle(1);
    dc_->CallSocketHandler(slot, true);
    EXPECT_EQ(count_logged("IO: Incoming datagram improperly sized"), 20);
    EXPECT_EQ(g_protocol_runs, 0);
    // Seen readable by the caller: the same tries, the first without a look.
    dc_->CallSocketHandler(slot, true, true);
    EXPECT_EQ(count_logged("IO: Incoming datagram improperly sized"), 30);
    // Nothing left: a look ends the drain at once.
    dc_->CallSocketHandler(slot, true);
    EXPECT_EQ(count_logged("IO: Incoming datagram improperly sized"), 30);
    close(sender);
    dc_->Cancel_Socket(&udp);
}

TEST_F(DispatchTest, PayloadWaitRunsTheHandlerWhenThePayloadComesInTime) {
    ReliSockListener listener;
    dc_->Register_CommandHandler(77, "PAYLOAD_CMD", payload_handler, "payload_handler", nullptr, ALLOW, 0, false, 5);
    std::unique_ptr<ReliSock> client = send_command(listener, 77);
    EXPECT_EQ(g_handler_runs, 0);
    EXPECT_EQ(dc_->RegisteredSocketCount(), 1);
    advance(2);
    send_ints(*client, {4711});
    dc_->RunCycles(1);
    EXPECT_EQ(g_handler_runs, 1);
    EXPECT_EQ(g_last_payload, 4711);
    EXPECT_TRUE(logged("(handler: "));
    // The protocol's own time is the fixed clock's: none.
    EXPECT_TRUE(logged("sec: 0.000s, payload: 2.000s)"));
    EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
}

TEST_F(DispatchTest, PayloadWaitPastItsDeadlineDropsTheCommand) {
    ReliSockListener listener;
    dc_->Register_CommandHandler(77, "PAYLOAD_CMD", payload_handler, "payload_handler", nullptr, ALLOW, 0, false, 5);
    std::unique_ptr<ReliSock> client = send_command(listener, 77);
    advance(6);
    dc_->RunCycles(1);
    EXPECT_EQ(g_handler_runs, 0);
    EXPECT_TRUE(logged("Deadline expired after 6.000s waiting for "));
    EXPECT_TRUE(logged(" to send payload for command 77 PAYLOAD_CMD.\n"));
    EXPECT_EQ(dc_->RegisteredSocketCount(), 0);

    // A deadline already past when the check starts: the handler runs at
    // once.  (The protocol itself refuses a stream past its deadline, so
    // the command is dispatched here directly.)
    std::unique_ptr<ReliSock> client2 = listener.connect();
    std::unique_ptr<ReliSock> server2 = listener.accept();
    server2->set_deadline_at(testclock::now() - 1);
    dc_->DispatchCommand(77, server2.get(), false, true, 0, 0);
    EXPECT_EQ(g_handler_runs, 1);
    EXPECT_TRUE(logged("The payload has not arrived for command 77 from "));
}

// The bytes of one message holding the int, as a client sends them.
std::string message_bytes(int value) {
    ReliSockListener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    send_ints(*client, {value});
    std::string bytes(256, '\0');
    wait_readable_fd(server->get_file_desc());
    ssize_t n = read(server->get_file_desc(), &bytes[0], bytes.size());
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// A payload that has only begun to arrive keeps the command waiting on the
// loop, never in its handler: the handler runs once the message is whole,
// and not at all when the wait's deadline passes or the client goes first.
TEST_F(DispatchTest, PayloadWaitHoldsAPartialPayloadOnTheLoop) {
    ReliSockListener listener;
    dc_->Register_CommandHandler(77, "PAYLOAD_CMD", payload_handler, "payload_handler", nullptr, ALLOW, 0, false, 5);
    const std::string bytes = message_bytes(4711);
    // The whole header and part of the int.
    const size_t first = 7;
    ASSERT_GT(bytes.size(), first);
    enum Then { kCompleted, kNeverCompleted, kClientGone };
    const struct {
        const char* name;
        Then then;
        int handler_runs;
        const char* logged_line;
    } cases[] = {
        {"completed in time", kCompleted, 1, "payload: 2.000s)"},
        {"never completed", kNeverCompleted, 0, "Deadline expired after 6.000s waiting for "},
        {"client gone", kClientGone, 0, "while waiting for the payload of command 77 PAYLOAD_CMD.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_handler_runs = 0;
        g_last_payload = 0;
        std::unique_ptr<ReliSock> client = send_command(listener, 77);
        ASSERT_EQ(write(client->get_file_desc(), bytes.data(), first), static_cast<ssize_t>(first));
        dc_->RunCycles(1);
        EXPECT_EQ(g_handler_runs, 0);
        EXPECT_EQ(dc_->RegisteredSocketCount(), 1);
        if (c.then == kCompleted) {
            advance(2);
            ASSERT_EQ(write(client->get_file_desc(), bytes.data() + first, bytes.size() - first),
                      static_cast<ssize_t>(bytes.size() - first));
        } else if (c.then == kNeverCompleted) {
            advance(6);
        } else {
            client.reset();
        }
        dc_->RunCycles(1);
        EXPECT_EQ(g_handler_runs, c.handler_runs);
        EXPECT_EQ(g_last_payload, c.handler_runs ? 4711 : 0);
        EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
        EXPECT_TRUE(logged(c.logged_line));
    }
}

int g_socket_runs = 0;
int g_socket_result = 0;
int counting_socket(Service*, Stream*) {
    ++g_socket_runs;
    return g_socket_result;
}

TEST_F(DispatchTest, HandlerResultDecidesWhetherTheSocketStays) {
    for (int result : {STREAM_KEPT, 0}) {
        TcpPair pair;
        auto* sock = new ReliSock();
        ASSERT_TRUE(sock->assign_descriptor(dup(pair.a)));
        int slot = dc_->Register_Socket(sock, "plain", counting_socket, "counting");
        g_socket_runs = 0;
        g_socket_result = result;
        dc_->CallSocketHandler(sock, false);
        EXPECT_EQ(g_socket_runs, 1);
        if (result == STREAM_KEPT) {
            EXPECT_EQ(dc_->socketEntry(slot)->stream, sock);
            dc_->Cancel_Socket(sock);
            delete sock;
        } else {
            EXPECT_EQ(dc_->RegisteredSocketCount(), 0);  // cancelled and deleted
        }
    }
    dc_->CallSocketHandler(reinterpret_cast<Stream*>(&g_socket_runs), false);
    EXPECT_TRUE(logged("CallSocketHandler: called on non-registered socket!\nOffending socket number -1\n"));
}

TEST_F(DispatchTest, LoopCallsASocketPastItsDeadlineOnce) {
    TcpPair pair;
    auto* sock = new ReliSock();
    ASSERT_TRUE(sock->assign_descriptor(dup(pair.a)));
    sock->set_deadline_at(testclock::now() - 1);
    dc_->Register_Socket(sock, "late", counting_socket, "counting");
    g_socket_runs = 0;
    g_socket_result = 0;
    dc_->Register_Timer(
        3600, [] {}, "far");
    dc_->RunCycles(1);
    EXPECT_EQ(g_socket_runs, 1);
    EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
}

TEST_F(DispatchTest, LoopServesACommandSocketAtDescriptor2000) {
    if (!raise_descriptor_limit(2048)) GTEST_SKIP() << "the open-file limit is below 2048";
    TcpPair pair;
    ASSERT_EQ(dup2(pair.a, 2000), 2000);
    auto* high = new ReliSock();
    ASSERT_TRUE(high->assign_descriptor(2000));
    // A connection handed over, as the shared port hands one over.
    ASSERT_TRUE(high->connect_succeeded("CONNECT"));
    ReliSock client;
    ASSERT_TRUE(client.assign_descriptor(dup(pair.b)));
    dc_->RegisterCommandSocket(high, "high command socket");
    dc_->Register_CommandHandler(502, "HIGH", note_command, "note_command");
    dc_->Register_Timer(
        3600, [] {}, "far");
    g_served_command = 0;
    send_ints(client, {502});
    dc_->RunCycles(1);
    EXPECT_EQ(g_protocol_runs, 1);
    EXPECT_EQ(g_served_command, 502);
    // A command socket the protocol finished with is cancelled and deleted.
    EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
}

// Every descriptor below a lowered open-file limit is taken until released,
// so the next accept fails with EMFILE.
class DescriptorsTaken {
public:
    // `base`: an open descriptor to duplicate.
    bool take(int base) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open_descriptors() + 64);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return false;
        lowered_ = true;
        base_ = base;
        for (int fd; (fd = fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
        return errno == EMFILE;
    }
    // Runs `read` with one descriptor lent back, then takes it again.
    template <typename Read>
    auto with_one_free(Read read) {
        if (taken_.empty()) return read();
        close(taken_.back());
        taken_.pop_back();
        auto result = read();
        const int fd = fcntl(base_, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) taken_.push_back(fd);
        return result;
    }
    void release(size_t count) {
        for (; count > 0 && !taken_.empty(); --count) {
            close(taken_.back());
            taken_.pop_back();
        }
    }
    void release_all() {
        release(taken_.size());
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }
    ~DescriptorsTaken() { release_all(); }

private:
    struct rlimit saved_ {};
    bool lowered_ = false;
    int base_ = -1;
    std::vector<int> taken_;
};

int g_commands_served = 0;
int count_command(Service*, int, Stream*) {
    ++g_commands_served;
    return 0;
}

std::vector<int> g_open_values;
// An open connection's handler: one int per message.
int read_value(Service*, Stream* stream) {
    int value = 0;
    stream->decode();
    if (stream->code(value) && stream->end_of_message()) g_open_values.push_back(value);
    return STREAM_KEPT;
}

// Raised again by its own handler, the signal keeps every wait of the loop
// at zero: the loop is as busy as it can be.
int raise_again(Service*, int sig) {
    daemon_core_instance->Send_Signal(getpid(), sig);
    return 0;
}

TEST_F(DispatchTest, OutOfDescriptorsTheListenerRestsAndOpenConnectionsAreServed) {
#ifdef VARKEL_ADDRESS_SANITIZER
    // The sanitizer runtime opens a pipe to check an object's type the first
    // time it meets it; with no descriptor free it reports a fault that is
    // not there, or not, as its type cache happens to hold the type.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
    g_commands_served = 0;
    g_open_values.clear();
    ReliSockListener listener;
    ASSERT_GE(dc_->RegisterCommandSocket(&listener.sock, "command socket"), 0);
    dc_->Register_CommandHandler(501, "TEST_CMD", count_command, "count_command");
    dc_->setMaxAcceptsPerCycle(8);
    dc_->Register_Signal(12, "SIGUSR2", raise_again, "raise_again");
    dc_->Send_Signal(getpid(), 12);
    TcpPair pair;
    auto* open_end = new ReliSock();
    ASSERT_TRUE(open_end->assign_descriptor(dup(pair.b)));
    ASSERT_TRUE(open_end->connect_succeeded("CONNECT"));
    ASSERT_GE(dc_->Register_Socket(open_end, "open connection", read_value, "read_value"), 0);
    ReliSock open_client;
    ASSERT_TRUE(open_client.assign_descriptor(dup(pair.a)));
    std::vector<std::unique_ptr<ReliSock>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(listener.connect());
        send_ints(*waiting.back(), {501});
    }
    wait_readable_fd(listener.sock.get_file_desc());
    const std::string failed = "DaemonCore: accept() failed!";
    const std::string again = "DaemonCore: accepting connections on <command socket> again";

    // A daemon keeps its log open (a tool's log opens it per message), so
    // the log goes on while no descriptor is free.
    struct KeepLogOpen {
        bool saved = debug_log_state().keep_open;
        KeepLogOpen() { debug_log_state().keep_open = true; }
        ~KeepLogOpen() { debug_log_state().keep_open = saved; }
    } keep_log_open;
    dprintf(D_ALWAYS, "The log is open now\n");
    DescriptorsTaken taken;
    // What the open log holds back is written out before each count, and
    // reading the log takes a descriptor.
    auto count_logged = [this, &taken](const std::string& line) {
        for (DebugOutputInfo* out : debug_log_state().outputs) {
            if (out->stream) fflush(out->stream);
        }
        return taken.with_one_free([this, &line] { return FrameworkTest::count_logged(line); });
    };
    ASSERT_TRUE(taken.take(pair.a));
    send_ints(open_client, {7});
    EXPECT_EQ(dc_->RunCycles(10), 10);
    EXPECT_EQ(count_logged(failed), 1) << "one failure starts the rest; the listener is not tried again";
    EXPECT_EQ(count_logged("DaemonCore: out of descriptors"), 1);
    EXPECT_EQ(g_commands_served, 0);
    EXPECT_EQ(g_open_values, (std::vector<int>{7}));
    send_ints(open_client, {8});
    EXPECT_EQ(dc_->RunCycles(10), 10);
    EXPECT_EQ(g_open_values, (std::vector<int>{7, 8})) << "an open connection is served while the listener rests";
    EXPECT_EQ(count_logged(failed), 1);
    // Serve_Command_Sockets gives up on a resting listener too.
    EXPECT_EQ(dc_->Serve_Command_Sockets(), 0);

    // Once the rest is over the listener is tried again; the same episode
    // is not logged again.
    advance(1);
    EXPECT_EQ(dc_->RunCycles(5), 5);
    EXPECT_EQ(count_logged(failed), 1);
    EXPECT_EQ(count_logged("DaemonCore: accept() on <command socket> still failing"), 1);

    // With descriptors free again the waiting connections are served.
    taken.release_all();
    advance(1);
    dc_->RunCycles(
        20, [](void*) { return g_commands_served == 4; }, nullptr);
    EXPECT_EQ(g_commands_served, 4);
    EXPECT_EQ(count_logged(again), 1);

    // A new episode is logged again, and a cancelled socket ends the rest
    // at once: it has probably freed a descriptor.
    waiting.push_back(listener.connect());
    send_ints(*waiting.back(), {501});
    wait_readable_fd(listener.sock.get_file_desc());
    ASSERT_TRUE(taken.take(pair.a));
    EXPECT_EQ(dc_->RunCycles(5), 5);
    EXPECT_EQ(count_logged(failed), 2);
    EXPECT_EQ(g_commands_served, 4);
    // The accepted connection needs a few descriptors of its own.
    taken.release(8);
    EXPECT_EQ(dc_->RunCycles(5), 5);
    EXPECT_EQ(g_commands_served, 4) << "the listener rests until a socket goes or its time is up";
    dc_->Cancel_Socket(open_end);
    delete open_end;
    dc_->RunCycles(
        20, [](void*) { return g_commands_served == 5; }, nullptr);
    EXPECT_EQ(g_commands_served, 5);
    EXPECT_EQ(count_logged(again), 2);
    taken.release_all();
    dc_->Cancel_Socket(&listener.sock);
}

TEST_F(DispatchTest, SignalsArriveAsCommands) {
    dc_->Register_Signal(
        10, "SIGUSR1", [](Service*, int) { return 0; }, "nothing");
    dc_->Register_CommandHandler(60000, "DC_RAISESIGNAL",
                                 static_cast<CommandHandlerMethod>(&DaemonCore::HandleSigCommand), "HandleSigCommand",
                                 dc_);
    ReliSockListener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    send_ints(*client, {10});
    EXPECT_EQ(dc_->DispatchCommand(60000, server.get(), false, true, 0, 0), 1);
    EXPECT_FALSE(dc_->signalWakeupPending());
    EXPECT_EQ(dc_->HandleSig(2, 10), 1);  // block
    EXPECT_EQ(dc_->HandleSig(3, 10), 1);  // unblock a pending signal: delivered this cycle
    EXPECT_TRUE(dc_->signalWakeupPending());
    client.reset();
    EXPECT_EQ(dc_->DispatchCommand(60000, server.get(), false, true, 0, 0), 0);  // nothing to read
    EXPECT_EQ(dc_->DispatchCommand(4242, server.get(), false, true, 0, 0), 0);
    EXPECT_EQ(dc_->HandleUnregisteredReq(4242, server.get()), 0);
    EXPECT_TRUE(logged("Received TCP command (4242) (UNREGISTERED COMMAND!) from UNKNOWN USER "));
}

TEST_F(DispatchTest, RemoteConfigIsRefusedWholeAndDenialsAreAudited) {
    // A daemon's lists (a tool reads only the client's).
    set_subsystem_identity("MALVEK", SUBSYSTEM_TYPE_AUTO);
    param_table_set("ALLOW_CONFIG", "127.0.0.1");
    param_table_set("DENY_DAEMON", "127.0.0.1");
    SecMan::reconfig();
    dc_->setSettableAttrs(CONFIG_PERM, "FOO_*, BAR");
    dc_->setSettableAttrs(DAEMON, "*");
    ReliSockListener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    EXPECT_TRUE(dc_->IsRemoteConfigAllowed("FOO_X\nbar", server.get()));
    EXPECT_FALSE(dc_->IsRemoteConfigAllowed("FOO_X\nSECRET_KEY", server.get()));
    EXPECT_TRUE(logged("WARNING: Someone at 127.0.0.1 is trying to modify \"SECRET_KEY\"\n"));
    EXPECT_TRUE(logged("WARNING: Potential security problem, request refused\n"));
    // D_SECURITY is off: every denial is written, no grant.
    EXPECT_GE(count_logged("PERMISSION DENIED to unauthenticated@unmapped from host 127.0.0.1 for remote config "
                           "SECRET_KEY, access level DAEMON: reason: "),
              1);
    EXPECT_EQ(count_logged("PERMISSION GRANTED"), 0);
}

TEST_F(DispatchTest, GrantsAreAuditedOnlyWithSecurityDebugging) {
    set_subsystem_identity("MALVEK", SUBSYSTEM_TYPE_AUTO);
    param_table_set("ALLOW_READ", "*");
    SecMan::reconfig();
    varkel_sockaddr peer;
    ASSERT_TRUE(peer.from_ip_string("127.0.0.1"));
    EXPECT_TRUE(dc_->VerifyPermission("command 5 (X)", READ, peer, "alice@pool"));
    EXPECT_EQ(count_logged("PERMISSION GRANTED"), 0);
    set_debug_flags("D_SECURITY", 0);
    EXPECT_TRUE(dc_->VerifyPermission(nullptr, READ, peer, nullptr));
    EXPECT_TRUE(
        logged("PERMISSION GRANTED to unauthenticated user from host 127.0.0.1 for unspecified operation, "
               "access level READ: reason: "));
}

std::vector<int> g_jumps;
void note_jump(void* data, int delta) {
    EXPECT_EQ(data, &g_jumps);
    g_jumps.push_back(delta);
}

int g_clock_reads = 0;
int64_t counting_now() {
    ++g_clock_reads;
    return testclock::now();
}

TEST_F(DispatchTest, ClockJumpsAreReportedToWatchers) {
    const int64_t t = testclock::now();
    dc_->setMaxTimeSkip(1200);
    // No watcher: nothing is computed.
    ClockSeam counting = clock_services();
    counting.now = counting_now;
    ClockSeam saved = set_clock_services(counting);
    testclock::now() = t + 1300;
    dc_->DetectTimeSkip(t, 10);
    EXPECT_EQ(g_clock_reads, 0);
    set_clock_services(saved);

    dc_->RegisterTimeSkipCallback(note_jump, &g_jumps);
    g_jumps.clear();
    struct Case {
        int64_t end;
        std::vector<int> reported;
    };
    const Case cases[] = {{t + 1300, {1290}}, {t - 1300, {-1300}}, {t + 1220, {}}, {t, {}}};
    for (const Case& c : cases) {
        g_jumps.clear();
        testclock::now() = c.end;
        dc_->DetectTimeSkip(t, 10);
        EXPECT_EQ(g_jumps, c.reported) << c.end - t;
    }
    EXPECT_EQ(count_logged("Time skip noticed.  The system clock jumped approximately 1290 seconds.\n"), 1);
    dc_->UnregisterTimeSkipCallback(note_jump, &g_jumps);
    EXPECT_EXIT(
        {
            reset_debug_log();  // the fatal report goes to standard error
            dc_->UnregisterTimeSkipCallback(note_jump, &g_jumps);
        },
        testing::ExitedWithCode(4), "Attempted to remove time skip watcher");
}

bool g_lock_was_free = false;
// Whether another thread can take the big lock while the watcher runs
// (the thread ending the wait may still hold it for a moment).
void probe_big_lock(void*, int) {
    std::thread other([] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!g_lock_was_free && std::chrono::steady_clock::now() < deadline) {
            if (daemon_core_big_lock().try_lock()) {
                g_lock_was_free = true;
                daemon_core_big_lock().unlock();
            } else {
                usleep(1000);
            }
        }
    });
    other.join();
}

TEST_F(DispatchTest, LoopCallsClockJumpWatchersWithoutTheBigLock) {
    g_lock_was_free = false;
    dc_->setMaxTimeSkip(1200);
    dc_->RegisterTimeSkipCallback(probe_big_lock, nullptr);
    dc_->Register_Timer(
        3600, [] {}, "far");
    std::thread waker([this] {
        std::lock_guard<BigLock> hold(daemon_core_big_lock());
        testclock::now() += 100000;
        dc_->Do_Wake_up_select();
    });
    EXPECT_EQ(dc_->RunCycles(1), 1);
    waker.join();
    EXPECT_TRUE(logged("The system clock jumped approximately 96400 seconds."));
    EXPECT_TRUE(g_lock_was_free);
}

TEST_F(DispatchTest, AHandlerLeavingAnotherPrivilegeStateIsReported) {
    allow_id_switching();
    dc_->SetDefaultPrivState(PRIV_ROOT);
    // Root and the service account are one state, so switching from the
    // service account (where an earlier handler left this thread) keeps
    // it; start from no state.
    set_priv(PRIV_UNKNOWN, __FILE__, __LINE__, 0);
    set_priv(PRIV_ROOT, __FILE__, __LINE__, 0);
    dc_->CheckDefaultPrivState();
    EXPECT_FALSE(logged("Handler returned with priv state"));
    set_priv(PRIV_UNKNOWN, __FILE__, __LINE__, 0);
    dc_->CheckDefaultPrivState();
    EXPECT_TRUE(logged("DaemonCore ERROR: Handler returned with priv state 0\nHistory of priv-state changes:\n"));
    EXPECT_EQ(get_priv(), PRIV_ROOT);
    param_table_set("EXCEPT_ON_ERROR", "true");
    EXPECT_EXIT(
        {
            reset_debug_log();
            set_priv(PRIV_UNKNOWN, __FILE__, __LINE__, 0);
            dc_->CheckDefaultPrivState();
        },
        testing::ExitedWithCode(4), "Priv-state error found by DaemonCore");
}

TEST_F(DispatchTest, DaemonRecordFileIsReplacedWhole) {
    compat_lodax::Lodax ad;
    ad.AssignValue("Name", "test daemon");
    ad.AssignValue("Count", 3);
    std::string path = log_ + ".ad";
    param_table_set("TOOL_DAEMON_AD_FILE", path.c_str());
    dc_->WriteDaemonAdFile(ad);
    EXPECT_EQ(dc_->daemonAdFile(), path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Name = \"test daemon\""), std::string::npos);
    EXPECT_NE(text.str().find("Count = 3"), std::string::npos);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

    dc_->WriteDaemonAdFile(ad, "/nonexistent-dir/x.ad");
    EXPECT_TRUE(logged("DaemonCore: ERROR: Can't open daemon address file /nonexistent-dir/x.ad.new\n"));
}

}  // namespace
