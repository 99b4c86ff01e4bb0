// The daemon's side of a command over real loopback sockets: the table of
// requests over TCP and UDP (registered, unregistered, the unregistered-
// command handler with and without DC_AUTHENTICATE, the shared-port
// loopback, a command that needs a mapped user), a command number in two
// writes, a first message taken from the header peek against the ordinary
// reads, a stalled client closed at its deadline while another is served,
// and the DC_AUTHENTICATE requests a client writes by hand: the cookie,
// DC_SEC_QUERY, unknown commands and sessions, the policy answer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/daemon_command.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/connection_keys.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/security/key_cache.h"

namespace {

// The handlers are plain functions with no object behind them, so what they saw is kept in
// globals. SetUp() resets these before each test. A test that loops over cases has to reset the
// ones it checks itself, or a run from the case before is counted again.
int g_handler_runs = 0;
int g_handler_command = 0;
// -1 means that no payload was read. The payloads the tests send are positive, so a handler that
// failed to decode leaves a value that no check can take for a real one.
int g_handler_payload = -1;
int g_deleted = 0;

// Serves several command numbers, so it notes the number it was called with. The message is ended
// only when the payload decoded. It returns 1 and not STREAM_KEPT, which leaves the stream to the
// protocol: an accepted connection is then deleted, and a command socket stays with its owner.
int echo_handler(Service*, int command, Stream* stream) {
    ++g_handler_runs;
    g_handler_command = command;
    stream->decode();
    if (stream->code(g_handler_payload)) stream->end_of_message();
    return 1;
}

class Unregistered : public Service {
public:
    // Leaves the payload unread on purpose of the count alone: the table test needs to know
    // whether this method ran, and the outcome 1 there shows that an unread message does not turn
    // a served command into a failed one.
    int take(int command, Stream*) {
        ++runs;
        last = command;
        return 1;
    }
    int runs = 0;
    int last = 0;
};

// A server stream whose deletion the test sees.
class CountedSock : public ReliSock {
public:
    ~CountedSock() override { ++g_deleted; }
};

// Blocks until the descriptor can be read, so that the protocol's first look finds what the client
// has sent. poll() also reports a peer that hung up, which the tests of closed connections rely
// on. The result is dropped: after a timeout the test goes on and fails at its next check.
void wait_readable(int fd) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    poll(&p, 1, 60000);  // only a fault takes a minute
}

class DaemonCommandTest : public FrameworkTest {
protected:
    // Many tests tell one refusal from another by its log line alone, as the outcome is 0 for each
    // of them. The categories those lines are logged under have to be switched on here.
    const char* extra_flags() const override { return "D_DAEMONCORE D_COMMAND D_SECURITY D_FULLDEBUG"; }
    // The base fixture comes first, then the security state and the record of reported sessions
    // that live outside the daemon object are cleared, and then the daemon is built. Without the
    // clearing, sessions or reports left by an earlier test in the same process could change what
    // this one sees.
    void SetUp() override {
        FrameworkTest::SetUp();
        SecMan::resetProcessStateForTests();
        reset_invalid_session_reports();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        g_handler_runs = g_handler_command = g_deleted = 0;
        g_handler_payload = -1;
        dc_->Register_CommandHandler(1001, "ECHO", echo_handler, "echo_handler");
        // Same handler as 1001, but the last argument demands a mapped user. An unauthenticated
        // peer is therefore turned away before the handler runs, although the permission is ALLOW.
        dc_->Register_CommandHandler(1002, "MAPPED_ONLY", echo_handler, "echo_handler", nullptr, ALLOW, 0, true);
        // Asks for CONFIG_PERM, which the test peers do not hold. The new-session test uses it as
        // the command that gets DENIED, next to 1001, which gets AUTHORIZED.
        dc_->Register_CommandHandler(1003, "CONFIG_CMD", echo_handler, "echo_handler", nullptr, CONFIG_PERM);
    }
    void TearDown() override {
        FrameworkTest::TearDown();
        SecMan::resetProcessStateForTests();
    }
    // The server end of a new connection, counted when deleted.
    CountedSock* accept_counted(ReliSockListener& listener, std::unique_ptr<ReliSock>& client) {
        // The client connects before the server accepts, all in one thread; the listening socket
        // holds the finished connection until accept() takes it. The client belongs to the
        // caller's unique_ptr, while the server end is a raw pointer that the protocol deletes
        // when it is done with it.
        client = listener.connect();
        auto* server = new CountedSock();
        EXPECT_TRUE(listener.sock.accept(*server));
        // Bounds a read that waits for bytes which do not come, so that a fault ends in a failed
        // check and not in a test that hangs.
        server->timeout(20);
        return server;
    }
    // Runs a fresh protocol on a stream; its outcome.
    int run(Stream* stream, bool is_command_sock, bool loopback = false, int* result = nullptr) {
        // The counted pointer keeps the protocol alive until its outcome has been read, even when
        // it finished and dropped its other references. When the protocol is still waiting for the
        // peer, it lives on after this function through the daemon's registration, and the outcome
        // returned here is not yet the final one.
        classy_counted_ptr<DaemonCommandProtocol> protocol(
            new DaemonCommandProtocol(stream, is_command_sock, loopback));
        int r = protocol->runProtocol();
        // STREAM_KEPT is returned both when the protocol waits and when it has deleted an accepted
        // stream itself. Callers tell the two apart by g_deleted: 0 while it waits, 1 once it is
        // finished.
        if (result) *result = r;
        return protocol->outcome();
    }
    // Whether the line was logged after the mark.
    bool logged_since(const std::string& line) const { return log_text().find(line, mark_) != std::string::npos; }
    DaemonCore* dc_ = nullptr;
    // Offset into the log text. A looping test sets it to the current size of the log before each
    // case; left at 0, the search covers the whole log of the test.
    size_t mark_ = 0;
};

// The command number and the payload go out as one message, the form of a request without
// DC_AUTHENTICATE. A failed ASSERT leaves only this function, so the caller runs on and fails
// later, at its own checks.
void send_command(Stream& sock, int command, int payload) {
    sock.encode();
    ASSERT_TRUE(sock.code(command));
    ASSERT_TRUE(sock.code(payload));
    ASSERT_TRUE(sock.end_of_message());
}

// One DC_AUTHENTICATE request: the record, then (for a new session) the
// empty message a client sends before it reads the session record, then
// the payload.
void send_authenticate(ReliSock& sock, compat_lodax::Lodax& record, bool new_session, int payload) {
    sock.encode();
    int command = DC_AUTHENTICATE;
    ASSERT_TRUE(sock.code(command));
    ASSERT_TRUE(putLodax(&sock, record));
    ASSERT_TRUE(sock.end_of_message());
    if (new_session) {
        // The permission has to be given right before the end_of_message() it is meant for, since
        // the message being ended there has no content. The daemon's answers are not read in
        // between: the client writes its whole side ahead, which lets one thread play both ends.
        sock.permit_one_empty_message();
        ASSERT_TRUE(sock.end_of_message());
    }
    ASSERT_TRUE(sock.code(payload));
    ASSERT_TRUE(sock.end_of_message());
}

compat_lodax::Lodax request(int command) {
    compat_lodax::Lodax record;
    // The cast picks the integer form of InsertLiteral(). Tests may insert the same name again
    // afterwards to change the request, as the unknown-AuthCommand case does with Command.
    record.InsertLiteral("Command", static_cast<long long>(command));
    record.InsertLiteral("RemoteVersion", "$VarkelVersion: 9.0.0 Jan 1 2026 $");
    return record;
}

// A new-session request that asks for no authentication, encryption or
// integrity.
compat_lodax::Lodax plain_session_request(int command) {
    compat_lodax::Lodax record = request(command);
    // Goes together with new_session set to true in send_authenticate(): a request that asks for a
    // new session must be followed by the empty message, and one that does not must be sent
    // without it.
    record.InsertLiteral("NewSession", "YES");
    record.InsertLiteral("Authentication", "NEVER");
    record.InsertLiteral("Encryption", "NEVER");
    record.InsertLiteral("Integrity", "NEVER");
    record.InsertLiteral("OutgoingNegotiation", "PREFERRED");
    return record;
}

// Runs each row over TCP and then, where the row makes sense there, over UDP. The
// unregistered-command handler is expected to run for TCP alone, which is why the UDP half has no
// column for it and checks for 0 runs throughout.
TEST_F(DaemonCommandTest, RequestTableOverTcpAndUdp) {
    Unregistered unregistered;
    struct Row {
        const char* what;
        int command;
        // When false, the command number itself opens the message. When true, DC_AUTHENTICATE
        // opens it and the number travels in the record, so the daemon meets the unregistered
        // command by a different path, one on which the handler's flag decides.
        bool wrap_in_authenticate;  // DC_AUTHENTICATE naming the command
        // 0 none, 1 plain, 2 also takes DC_AUTHENTICATE, 3 the second
        // registered and cancelled, 4 the second cancelled and the first
        // registered in its place
        int handler;
        // Marks the connection as the shared-port loopback. The row that sets it has a handler
        // that would take the command on an ordinary connection, so its refusal can come from this
        // flag alone.
        bool loopback;
        // TCP: handler runs, unregistered handler runs, outcome; then UDP.
        bool tcp_handler, tcp_unregistered;
        int tcp_outcome;
        bool udp_handler;
        int udp_outcome;
        const char* log_line;
    };
    const Row rows[] = {
        {"registered", 1001, false, 0, false, true, false, 1, true, 1, "DAEMONCORE: ExecCommand(m_req == 1001"},
        {"unregistered", 4242, false, 0, false, false, false, 0, false, 0,
         "DC_AUTHENTICATE: Command not authorized, done!"},
        {"unregistered, handler", 4242, false, 1, false, false, true, 1, false, 0, "Calling HandleUnregisteredReq"},
        {"unregistered, handler cancelled", 4242, false, 3, false, false, false, 0, false, 0,
         "DC_AUTHENTICATE: Command not authorized, done!"},
        {"authenticate, handler cancelled and registered without the flag", 4242, true, 4, false, false, false, 0,
         false, 0, "(4242) (UNREGISTERED COMMAND!)"},
        {"authenticate, handler without the flag", 4242, true, 1, false, false, false, 0, false, 0,
         "(4242) (UNREGISTERED COMMAND!)"},
        {"authenticate, handler with the flag", 4242, true, 2, false, false, true, 1, false, 0,
         "for command 60010 from"},
        {"shared-port loopback", 4242, false, 2, true, false, false, 0, false, 0,
         "DC_AUTHENTICATE: Command not authorized, done!"},
        {"mapped user from an unmapped peer", 1002, false, 0, false, false, false, 0, false, 0,
         "did not result in a valid mapped user name, which is required for this command (1002 MAPPED_ONLY)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a new daemon, so a handler registered or cancelled by one row cannot reach
        // the next. The commands registered in SetUp() go with the old daemon, hence 1001 and 1002
        // are registered again; no row uses 1003.
        FrameworkTest::reset_framework();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        dc_->Register_CommandHandler(1001, "ECHO", echo_handler, "echo_handler");
        dc_->Register_CommandHandler(1002, "MAPPED_ONLY", echo_handler, "echo_handler", nullptr, ALLOW, 0, true);
        if (row.handler) {
            // The last argument says whether the handler also takes DC_AUTHENTICATE requests. It
            // is false for handler 1 and true for 2, 3 and 4.
            dc_->Register_UnregisteredCommandHandler(static_cast<CommandHandlerMethod>(&Unregistered::take), "take",
                                                     &unregistered, row.handler != 1);
        }
        if (row.handler >= 3) dc_->Cancel_UnregisteredCommandHandler();
        // For row kind 4 the flag was true at first, then the handler was cancelled, and now it is
        // registered with false. The row expects the same refusal as kind 1, so a flag that
        // outlived the cancelling would show up as a handler run.
        if (row.handler == 4) {
            dc_->Register_UnregisteredCommandHandler(static_cast<CommandHandlerMethod>(&Unregistered::take), "take",
                                                     &unregistered, false);
        }
        for (bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "TCP" : "UDP");
            g_handler_runs = g_deleted = 0;
            unregistered.runs = 0;
            mark_ = log_text().size();
            int outcome = -1;
            if (tcp) {
                ReliSockListener listener;
                std::unique_ptr<ReliSock> client;
                CountedSock* server = accept_counted(listener, client);
                if (row.wrap_in_authenticate) {
                    compat_lodax::Lodax record = request(row.command);
                    send_authenticate(*client, record, false, 7);
                } else {
                    send_command(*client, row.command, 7);
                }
                // The mapped-user row tries to authenticate: the peer has gone.
                if (row.command == 1002) client.reset();
                wait_readable(server->get_file_desc());
                int result = 0;
                outcome = run(server, false, row.loopback, &result);
                // The stream is gone by now, yet the result is STREAM_KEPT: it tells the caller to
                // leave the stream alone, as the protocol has already deleted it. The server
                // pointer must not be used from here on.
                EXPECT_EQ(result, STREAM_KEPT);
                EXPECT_EQ(g_deleted, 1);
                EXPECT_EQ(g_handler_runs, row.tcp_handler ? 1 : 0);
                EXPECT_EQ(unregistered.runs, row.tcp_unregistered ? 1 : 0);
                EXPECT_EQ(outcome, row.tcp_outcome);
                EXPECT_TRUE(logged_since(row.log_line));
            } else {
                // A datagram has no shared-port loopback, and the wrapped rows are written with
                // the TCP form of the request. Their UDP columns are therefore placeholders that
                // nothing reads.
                if (row.loopback || row.wrap_in_authenticate) continue;
                SafeSock server;
                ASSERT_TRUE(server.bind(CP_IPV4, false, 0, true));
                SafeSock client;
                ASSERT_EQ(client.connect("127.0.0.1", server.local_port(), false), 1);
                send_command(client, row.command, 7);
                wait_readable(server.get_file_desc());
                // The datagram has to be taken in from the descriptor before the protocol runs;
                // the protocol then decodes from the socket's own buffer.
                ASSERT_TRUE(server.handle_incomming_packet());
                int result = 0;
                outcome = run(&server, true, false, &result);
                // The command socket stays, its security state reset.
                EXPECT_EQ(result, 1);
                EXPECT_EQ(g_handler_runs, row.udp_handler ? 1 : 0);
                EXPECT_EQ(unregistered.runs, 0);
                EXPECT_EQ(outcome, row.udp_outcome);
                // Both forms are accepted as "no user": none set, or the name given to an
                // unauthenticated peer. A leftover user would be passed on to whichever datagram
                // arrives next on the same socket.
                EXPECT_EQ(server.qualifiedUser() == nullptr ||
                              strcmp(server.qualifiedUser(), "unauthenticated@unmapped") == 0,
                          true);
            }
        }
    }
}

// Cuts one framed message in two and delivers the parts on either side of a turn of the daemon's
// loop. A daemon that consumed the first part and then started over would lose bytes or read them
// twice, and the command or the payload would come out wrong.
TEST_F(DaemonCommandTest, CommandNumberSplitOverTwoWritesIsReadOnce) {
    ReliSockListener listener;
    std::unique_ptr<ReliSock> client;
    CountedSock* server = accept_counted(listener, client);
    // The whole message as the stream frames it, written in two pieces.
    TcpPair unused;
    ReliSock framer;
    // The framer is there only to produce the bytes: it writes into one end of a separate pair and
    // the test reads them raw from the other. dup() gives the stream a descriptor of its own,
    // apart from the one the pair holds.
    ASSERT_TRUE(framer.assign_descriptor(dup(unused.a)));
    send_command(framer, 1001, 31);
    char bytes[64];
    wait_readable(unused.b);
    ssize_t n = read(unused.b, bytes, sizeof bytes);
    // More than nine bytes are needed, or there would be no second part to write below.
    ASSERT_GT(n, 9);
    // Nine bytes do not yet make a readable command, so the run below has to register the socket
    // and wait: no handler run, no deletion, one registered socket.
    ASSERT_EQ(write(client->get_file_desc(), bytes, 9), 9);
    wait_readable(server->get_file_desc());
    int result = 0;
    run(server, false, false, &result);
    EXPECT_EQ(result, STREAM_KEPT);
    EXPECT_EQ(g_handler_runs, 0);
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(dc_->RegisteredSocketCount(), 1);
    ASSERT_EQ(write(client->get_file_desc(), bytes + 9, static_cast<size_t>(n - 9)), n - 9);
    wait_readable(server->get_file_desc());
    // The protocol is resumed by the daemon's loop through the registered socket; run() must not
    // be called a second time, as it would start a new protocol on the same stream.
    dc_->RunCycles(1);
    EXPECT_EQ(g_handler_runs, 1);
    // The payload comes from the second write. Getting 31 shows that the first part was kept and
    // read exactly once.
    EXPECT_EQ(g_handler_payload, 31);
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
}

// What the handler of command 1006 read: the first message's int and
// text, and the int of the message after it.
struct TwoMessages {
    // Both flags start out false and turn true only if each piece of their message decoded and the
    // message ended cleanly, so a handler that gave up early is seen as a failure even if the
    // numbers look right.
    bool first = false, second = false;
    int number = 0, next = 0;
    std::string text;
};
TwoMessages g_two;

int two_messages_handler(Service*, int, Stream* stream) {
    ++g_handler_runs;
    stream->decode();
    g_two.first = stream->code(g_two.number) && stream->code(g_two.text) && stream->end_of_message();
    // Tried whether or not the first message was read well, so a test failure shows both results.
    // Bytes of the second message swallowed with the first would make this read fail or give
    // another number.
    g_two.second = stream->code(g_two.next) && stream->end_of_message();
    return 1;
}

// A connection accepted here has the whole packets of its first message
// taken from the header peek; a command socket reads them the ordinary
// way.  Both must give the handler the same messages, whatever the first
// message's size against the peek (one packet that fits, one that does
// not, several packets) and with the next message right behind it.
TEST_F(DaemonCommandTest, FirstMessageTakenFromThePeekReadsAsTheOrdinaryWay) {
    dc_->Register_CommandHandler(1006, "TWO_MESSAGES", two_messages_handler, "two_messages_handler");
    for (size_t size : {size_t{0}, size_t{3000}, size_t{4090}, size_t{4096}, size_t{10000}}) {
        for (bool is_command_sock : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (is_command_sock ? " bytes, command socket" : " bytes, accepted"));
            g_handler_runs = g_deleted = 0;
            g_two = TwoMessages();
            ReliSockListener listener;
            std::unique_ptr<ReliSock> client;
            CountedSock* server = accept_counted(listener, client);
            std::string text(size, 'x');
            // A pattern that repeats every 26 bytes shows lost, doubled or swapped pieces that a
            // run of one letter would hide: position 0 holds 'a', 25 holds 'z' and 26 holds 'a'
            // again. Size 0 leaves the loop at once and sends an empty text.
            for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
            client->encode();
            int command = 1006, number = 31, next = 47;
            ASSERT_TRUE(client->code(command));
            ASSERT_TRUE(client->code(number));
            ASSERT_TRUE(client->code(text));
            ASSERT_TRUE(client->end_of_message());
            // Written before the server runs, so the second message can already lie behind the
            // first when the daemon peeks. Peeking too far and keeping the surplus would lose it
            // for the handler.
            ASSERT_TRUE(client->code(next));
            ASSERT_TRUE(client->end_of_message());
            wait_readable(server->get_file_desc());
            EXPECT_EQ(run(server, is_command_sock), 1);
            EXPECT_EQ(g_handler_runs, 1);
            EXPECT_TRUE(g_two.first);
            EXPECT_TRUE(g_two.second);
            EXPECT_EQ(g_two.number, 31);
            EXPECT_EQ(g_two.text, text);
            EXPECT_EQ(g_two.next, 47);
            EXPECT_EQ(g_deleted, is_command_sock ? 0 : 1);
            // The protocol leaves a command socket to its owner, which is the test here. This
            // deletion raises g_deleted too, but after the check, and the counters are cleared at
            // the start of the next round.
            if (is_command_sock) delete server;
        }
    }
}

TEST_F(DaemonCommandTest, StalledClientIsClosedAtItsDeadlineWhileAnotherIsServed) {
    // Two seconds on the test's own clock, which moves when advance() is called. It has to be set
    // before the stalled connection is first run, since its wait starts there.
    param_table_set("SEC_TCP_SESSION_DEADLINE", "2");
    ReliSockListener listener;
    std::unique_ptr<ReliSock> stalled;
    CountedSock* stalled_server = accept_counted(listener, stalled);
    // The length is given by hand because the bytes are zeros and the text would count as empty.
    // Three bytes are too few for the daemon to go on, so the connection is left waiting.
    ASSERT_EQ(write(stalled->get_file_desc(), "\0\0\0", 3), 3);
    wait_readable(stalled_server->get_file_desc());
    run(stalled_server, false);
    EXPECT_EQ(g_deleted, 0);

    std::unique_ptr<ReliSock> fast;
    CountedSock* fast_server = accept_counted(listener, fast);
    send_command(*fast, 1001, 5);
    wait_readable(fast_server->get_file_desc());
    EXPECT_EQ(run(fast_server, false), 1);
    EXPECT_EQ(g_handler_runs, 1);
    // The one deletion is the fast connection's. The stalled one accepted before it is still
    // waiting, so serving the second did not depend on the first being finished.
    EXPECT_EQ(g_deleted, 1);

    // Looking again before the deadline keeps the stalled one waiting.
    // A socket that stays readable keeps each cycle's poll from waiting in
    // real time for the fixed clock's next timer.
    TcpPair kick;
    ASSERT_EQ(write(kick.b, "!", 1), 1);
    auto* kick_sock = new ReliSock();
    ASSERT_TRUE(kick_sock->assign_descriptor(dup(kick.a)));
    // The handler returns without reading, so the byte written above stays in the socket and it is
    // readable again in the next cycle.
    dc_->Register_Socket(
        kick_sock, "kick", [](Service*, Stream*) { return STREAM_KEPT; }, "kick");
    // One second of the two has passed: the deadline is not reached and the count stays at 1. The
    // next step of two seconds brings the total to three, past the deadline, and the count goes to
    // 2.
    advance(1);
    dc_->RunCycles(1);
    EXPECT_EQ(g_deleted, 1);
    advance(2);
    dc_->RunCycles(1);
    EXPECT_EQ(g_deleted, 2);
    EXPECT_TRUE(logged("DaemonCommandProtocol: deadline for security handshake with "));
    // The daemon holds the pointer until the socket is cancelled, so cancelling comes before the
    // deletion. The count of 0 after it shows that the stalled connection's registration is gone
    // as well.
    dc_->Cancel_Socket(kick_sock);
    delete kick_sock;
    EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
}

TEST_F(DaemonCommandTest, PeerClosingAfterPartOfTheHeaderIsRefusedAtOnce) {
    ReliSockListener listener;
    std::unique_ptr<ReliSock> client;
    CountedSock* server = accept_counted(listener, client);
    // Two bytes fall short of the header, as in the stalled case, but here the peer then closes.
    // No more can come, so the request has to fail on the first run, without a deadline and
    // without a turn of the loop.
    ASSERT_EQ(write(client->get_file_desc(), "\0\0", 2), 2);
    client.reset();
    wait_readable(server->get_file_desc());
    EXPECT_EQ(run(server, false), 0);
    EXPECT_EQ(g_deleted, 1);
    EXPECT_TRUE(logged("DaemonCore: Can't receive command request from "));
}

// A connection with no bytes yet: an open one waits for its data through
// the loop, one the peer has closed (now, or while it waited) is refused.
TEST_F(DaemonCommandTest, ConnectionWithoutBytesWaitsOrIsRefusedWhenClosed) {
    // No handler can run in either round, so g_handler_runs is not reset here: it has to stay 0
    // over both.
    for (bool closed_at_once : {true, false}) {
        SCOPED_TRACE(closed_at_once ? "closed before the first look" : "closed while waiting");
        g_deleted = 0;
        mark_ = log_text().size();
        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        if (closed_at_once) {
            client.reset();
            wait_readable(server->get_file_desc());
            EXPECT_EQ(run(server, false), 0);
            EXPECT_EQ(g_deleted, 1);
        } else {
            int result = 0;
            run(server, false, false, &result);
            EXPECT_EQ(result, STREAM_KEPT);
            EXPECT_EQ(g_deleted, 0);
            EXPECT_EQ(dc_->RegisteredSocketCount(), 1);
            EXPECT_TRUE(logged_since("DaemonCommandProtocol: Not enough bytes are ready for read."));
            client.reset();
            // Up to five cycles are allowed, as one turn of the loop need not be the one that
            // finishes the connection. The condition is tested before the body, which matters:
            // once g_deleted is 1 the server object no longer exists and its descriptor must not
            // be asked for.
            for (int i = 0; i < 5 && g_deleted == 0; ++i) {
                wait_readable(server->get_file_desc());
                dc_->RunCycles(1);
            }
            EXPECT_EQ(g_deleted, 1);
            EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
        }
        EXPECT_TRUE(logged_since("DaemonCore: Can't receive command request from "));
        EXPECT_EQ(g_handler_runs, 0);
    }
}

TEST_F(DaemonCommandTest, CookieIsAcceptedOnlyAsTheCurrentOrPreviousText) {
    const unsigned char cookie[] = "0123456789abcdef";
    // The length is 16 and leaves out the zero byte that ends the array, which has 17 bytes in
    // all.
    ASSERT_TRUE(dc_->set_cookie(16, cookie));
    // The wrong text differs in its last character alone, so a comparison that stops early would
    // accept it. The number checks that a value of another type is refused as well, and not taken
    // as if no cookie had been sent.
    struct Case {
        const char* what;
        std::function<void(compat_lodax::Lodax&)> set;
        bool served;
    };
    const Case cases[] = {
        {"the cookie", [](compat_lodax::Lodax& r) { r.InsertLiteral("Cookie", "0123456789abcdef"); }, true},
        {"another text", [](compat_lodax::Lodax& r) { r.InsertLiteral("Cookie", "0123456789abcdeX"); }, false},
        {"a number", [](compat_lodax::Lodax& r) { r.InsertLiteral("Cookie", 12345LL); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_handler_runs = 0;
        mark_ = log_text().size();
        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        compat_lodax::Lodax record = request(1001);
        c.set(record);
        send_authenticate(*client, record, false, 9);
        wait_readable(server->get_file_desc());
        EXPECT_EQ(run(server, false), c.served ? 1 : 0);
        EXPECT_EQ(g_handler_runs, c.served ? 1 : 0);
        // Compares two truths, so the line must be there for a refused cookie and must be absent
        // for an accepted one.
        EXPECT_EQ(logged_since("DC_AUTHENTICATE: received invalid cookie from "), !c.served);
        // Neither the record's dump nor anything else shows the cookie.
        EXPECT_TRUE(logged_since("DC_AUTHENTICATE: received following Lodax:"));
        // Searches the whole log, not just this case's part. The text is the 15 characters that
        // the right cookie and the wrong one share, so a dump of either would be found.
        EXPECT_FALSE(logged("0123456789abcde"));
    }
}

// A new session without authentication: the policy answer only for Enact
// NO, the session record with its verdict, the cache entry only when the
// command is authorised.
TEST_F(DaemonCommandTest, NewSessionAnswersCachesAndQueries) {
    // The daemon's own policy is set to the same NEVER that the client asks for. Both sides then
    // agree on a session without a handshake, and the client's part can be written in one go.
    param_table_set("SEC_DEFAULT_AUTHENTICATION", "NEVER");
    param_table_set("SEC_DEFAULT_ENCRYPTION", "NEVER");
    param_table_set("SEC_DEFAULT_INTEGRITY", "NEVER");
    param_table_set("SEC_DEFAULT_SESSION_DURATION", "100");
    // For the two queries the command is DC_SEC_QUERY and auth_command names the one asked about.
    // A value of 0 leaves AuthCommand out of the request. A denied query gets no answer record of
    // its own, as the session record already says DENIED.
    struct Case {
        const char* what;
        int command;
        int auth_command;
        const char* enact;  // null: absent
        bool policy_answer;
        const char* return_code;
        bool handler;
        bool cached;
        int query_answer;  // -1 none, else AuthorizationSucceeded
    };
    const Case cases[] = {
        {"Enact NO", 1001, 0, "NO", true, "AUTHORIZED", true, true, -1},
        {"Enact YES", 1001, 0, "YES", false, "AUTHORIZED", true, true, -1},
        {"no Enact", 1001, 0, nullptr, false, "AUTHORIZED", true, true, -1},
        {"denied", 1003, 0, "NO", true, "DENIED", false, false, -1},
        {"query allowed", DC_SEC_QUERY, 1001, "NO", true, "AUTHORIZED", false, true, 1},
        {"query denied", DC_SEC_QUERY, 1003, "NO", true, "DENIED", false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_handler_runs = 0;
        // Sessions of the case before are dropped, so a lookup below can find just the one that
        // this case made.
        current_session_cache().clear();
        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        compat_lodax::Lodax record = plain_session_request(c.command);
        if (c.auth_command) record.InsertLiteral("AuthCommand", static_cast<long long>(c.auth_command));
        if (c.enact) record.InsertLiteral("Enact", c.enact);
        record.InsertLiteral("SessionDuration", "100");
        send_authenticate(*client, record, true, 3);
        wait_readable(server->get_file_desc());
        run(server, false);
        EXPECT_EQ(g_handler_runs, c.handler ? 1 : 0);

        client->decode();
        compat_lodax::Lodax first;
        // With Enact NO the first record is the policy answer and the session record follows in a
        // message of its own. Otherwise the first record already is the session record.
        ASSERT_TRUE(getLodax(client.get(), first));
        ASSERT_TRUE(client->end_of_message());
        compat_lodax::Lodax session;
        if (c.policy_answer) {
            EXPECT_TRUE(first.Lookup("Authentication"));
            ASSERT_TRUE(getLodax(client.get(), session));
            ASSERT_TRUE(client->end_of_message());
        } else {
            session = first;
        }
        std::string code, sid;
        EXPECT_TRUE(session.LookupString("ReturnCode", code));
        EXPECT_EQ(code, c.return_code);
        // Checked for the denied cases too: the daemon names a session even when it refuses the
        // command, and the lookup below then shows that this name was not put in the cache.
        ASSERT_TRUE(session.LookupString("Sid", sid));
        KeyCacheEntry* entry = nullptr;
        EXPECT_EQ(SecMan::lookupLiveSession(sid, entry), c.cached);
        if (c.cached && c.command != DC_SEC_QUERY) {
            // Duration 100 plus the slop.
            EXPECT_EQ(entry->expiration(), testclock::now() + 120);
        }
        if (c.query_answer >= 0) {
            compat_lodax::Lodax answer;
            ASSERT_TRUE(getLodax(client.get(), answer));
            bool succeeded = false;
            EXPECT_TRUE(answer.LookupBoolValue("AuthorizationSucceeded", succeeded));
            EXPECT_EQ(succeeded, c.query_answer == 1);
        }
    }
}

// Strangers who negotiate session after session do not grow the daemon's
// cache past SEC_MAX_INCOMING_SESSIONS: the oldest go first, and the sweep
// says so once.
TEST_F(DaemonCommandTest, SessionsOfStrangersAreBounded) {
    param_table_set("SEC_DEFAULT_AUTHENTICATION", "NEVER");
    param_table_set("SEC_DEFAULT_ENCRYPTION", "NEVER");
    param_table_set("SEC_DEFAULT_INTEGRITY", "NEVER");
    param_table_set("SEC_MAX_INCOMING_SESSIONS", "3");
    std::vector<std::string> ids;
    // Five sessions against a limit of 3: the first two, with index 0 and 1, have to make room,
    // and 2, 3 and 4 stay. Each round uses a fresh connection, as a served one is deleted.
    for (int i = 0; i < 5; ++i) {
        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        compat_lodax::Lodax record = plain_session_request(1001);
        record.InsertLiteral("Enact", "YES");
        send_authenticate(*client, record, true, 3);
        wait_readable(server->get_file_desc());
        run(server, false);
        client->decode();
        compat_lodax::Lodax session;
        // Enact YES means that there is no policy answer, so the first record read is the session
        // record with the Sid.
        ASSERT_TRUE(getLodax(client.get(), session));
        std::string id;
        ASSERT_TRUE(session.LookupString("Sid", id));
        ids.push_back(id);
    }
    EXPECT_EQ(current_session_cache().count(), 3u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(current_session_cache().lookup(ids[i]) != nullptr, i >= 2) << i;
    // The sessions were dropped when new ones came in; the sweep reports the number gathered since
    // the last one. Here that is 2, and both count as not authenticated because authentication was
    // NEVER.
    SecMan::dropExpiredSessions();
    EXPECT_TRUE(logged_since("dropped 2 sessions since the last sweep, 2 of them never authenticated."));
    param_table_set("SEC_MAX_INCOMING_SESSIONS", nullptr);
}

// The clock is not advanced between the two requests, so process and time are the same in both ids
// and just the part after the last colon can tell them apart.
TEST_F(DaemonCommandTest, SessionIdsOfOneSecondDifferInTheirCounter) {
    param_table_set("SEC_DEFAULT_AUTHENTICATION", "NEVER");
    param_table_set("SEC_DEFAULT_ENCRYPTION", "NEVER");
    param_table_set("SEC_DEFAULT_INTEGRITY", "NEVER");
    std::string ids[2];
    for (std::string& id : ids) {
        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        compat_lodax::Lodax record = plain_session_request(1001);
        record.InsertLiteral("Enact", "YES");
        send_authenticate(*client, record, true, 3);
        wait_readable(server->get_file_desc());
        run(server, false);
        client->decode();
        compat_lodax::Lodax session;
        ASSERT_TRUE(getLodax(client.get(), session));
        ASSERT_TRUE(session.LookupString("Sid", id));
    }
    EXPECT_NE(ids[0], ids[1]);
    const std::string prefix = ":" + std::to_string(getpid()) + ":" + std::to_string(testclock::now()) + ":";
    for (const std::string& id : ids) EXPECT_NE(id.find(prefix), std::string::npos) << id;
    // Cuts each id at its last colon and compares what is left. With process 42 and time 1000,
    // endings such as ":42:1000:7" and ":42:1000:8" both shrink to ":42:1000".
    EXPECT_EQ(ids[0].substr(0, ids[0].rfind(':')), ids[1].substr(0, ids[1].rfind(':')));
}

// Each case starts from a valid request for 1001, spoils it in one way and expects the failure to
// be logged with its own reason. The handler for 1001 exists, so a run of it would mean that the
// spoiled part was ignored.
TEST_F(DaemonCommandTest, UnknownCommandOrSessionFailsTheRequest) {
    struct Case {
        const char* what;
        std::function<void(compat_lodax::Lodax&)> set;
        const char* log_line;
    };
    const Case cases[] = {
        {"unknown AuthCommand",
         [](compat_lodax::Lodax& r) {
             // Overwrites the 1001 put in by request(): with DC_AUTHENTICATE as the command, the
             // one to be checked is taken from AuthCommand.
             r.InsertLiteral("Command", static_cast<long long>(DC_AUTHENTICATE));
             r.InsertLiteral("AuthCommand", 777LL);
         },
         "(777) (UNREGISTERED COMMAND!)"},
        {"unknown session without a return address",
         [](compat_lodax::Lodax& r) {
             r.InsertLiteral("UseSession", "YES");
             r.InsertLiteral("Sid", "nobody:1:2:3");
         },
         "DC_AUTHENTICATE: attempt to open invalid session nobody:1:2:3, failing; this session was requested by "},
        {"resume without a Sid", [](compat_lodax::Lodax& r) { r.InsertLiteral("UseSession", "YES"); },
         "ERROR: DC_AUTHENTICATE unable to extract auth_info.Sid from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark_ = log_text().size();
        g_handler_runs = 0;
        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        compat_lodax::Lodax record = request(1001);
        c.set(record);
        send_authenticate(*client, record, false, 3);
        wait_readable(server->get_file_desc());
        EXPECT_EQ(run(server, false), 0);
        EXPECT_EQ(g_handler_runs, 0);
        EXPECT_TRUE(logged_since(c.log_line));
        // The connection is closed: the client reads the end.
        client->decode();
        int nothing = 0;
        // The read fails because the daemon closed its end without sending an answer.
        EXPECT_FALSE(client->code(nothing));
    }
}

// Naming a cached session is not enough to resume it: a keyed session needs
// the key shown under integrity (a forged proof, or none before the peer
// hangs up, fails; a proof that fails its digest fails at once, without
// waiting for the peer to go), and a keyless one the host that made it.
TEST_F(DaemonCommandTest, SessionIdAloneDoesNotResumeTheSession) {
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef01234567"), 24, CIPHER_BLOWFISH, 0);
    CipherKey wrong(reinterpret_cast<const unsigned char*>("76543210fedcba9876543210"), 24, CIPHER_BLOWFISH, 0);
    varkel_sockaddr elsewhere;
    // A loopback address other than the one the clients come from, so the keyless session counts
    // as made by a different host although the test runs on a single machine.
    ASSERT_TRUE(elsewhere.from_ip_string("127.0.0.9"));
    struct Case {
        const char* what;
        const CipherKey* cached_key;
        const varkel_sockaddr* made_from;
        const CipherKey* shown;  // the key the client signs its proof with; null: plain
        // The row that stays connected sends a bad proof and nothing more. A daemon that went on
        // reading for the payload would wait there, so this row shows that the digest failure
        // itself ends the request.
        bool hang_up;            // the client sends the payload and closes its side; else the proof alone
        const char* log_line;
    };
    const Case cases[] = {
        {"keyed, proof in the clear", &key, nullptr, nullptr, true, "it did not show the session's key."},
        {"keyed, proof under another key", &key, nullptr, &wrong, true, "it did not show the session's key."},
        {"keyed, proof under another key, peer stays", &key, nullptr, &wrong, false,
         "it did not show the session's key."},
        {"keyless, made from another host", nullptr, &elsewhere, nullptr, true,
         "it has no key and was made from another host."},
        {"keyless, made from no known host", nullptr, nullptr, nullptr, true,
         "it has no key and was made from another host."},
    };
    compat_lodax::Lodax policy;
    policy.InsertLiteral("User", "dave@uid.example");
    policy.InsertLiteral("Authentication", "YES");
    policy.InsertLiteral("Encryption", "NO");
    policy.InsertLiteral("Integrity", "NO");
    policy.InsertLiteral("RemoteVersion", "$VarkelVersion: 9.0.0 Jan 1 2026 $");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark_ = log_text().size();
        g_handler_runs = 0;
        // The same id is inserted in each case, with the key and the source address that the case
        // calls for. The policy holds a user, so a session resumed by mistake would run the
        // command as that user.
        KeyCacheEntry entry("named-1", c.made_from, c.cached_key, &policy, 0, 0);
        ASSERT_TRUE(current_session_cache().insert(entry));
        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        compat_lodax::Lodax record = request(1001);
        record.InsertLiteral("UseSession", "YES");
        record.InsertLiteral("Sid", "named-1");
        client->encode();
        int command = DC_AUTHENTICATE;
        ASSERT_TRUE(client->code(command));
        ASSERT_TRUE(putLodax(client.get(), record));
        ASSERT_TRUE(client->end_of_message());
        // Set after the request has gone out in the clear, so the digest covers the proof and what
        // follows it. The request must stay readable, because the daemon learns from it which
        // session, and so which key, is meant.
        if (c.shown) client->set_digest_mode(1, c.shown, nullptr);
        int proof = 1001, payload = 8;
        ASSERT_TRUE(client->code(proof) && client->end_of_message());
        if (c.hang_up) {
            ASSERT_TRUE(client->code(payload) && client->end_of_message());
            // Closes just the sending direction. The daemon sees the end of the client's data,
            // while the client's descriptor stays open until the unique_ptr goes.
            ASSERT_EQ(shutdown(client->get_file_desc(), SHUT_WR), 0);
        }
        wait_readable(server->get_file_desc());
        g_deleted = 0;
        EXPECT_EQ(run(server, false), 0);
        EXPECT_EQ(g_deleted, 1) << "refused at once, not left waiting";
        EXPECT_EQ(g_handler_runs, 0);
        EXPECT_TRUE(logged_since("DC_AUTHENTICATE: refusing to resume session named-1 for "));
        EXPECT_TRUE(logged_since(c.log_line));
        // Serves as a check and as cleanup: a refused attempt must not cost the rightful owner the
        // session, and the id has to be free for the next case.
        EXPECT_TRUE(current_session_cache().remove("named-1"));
    }
}

// A resumed session is read from the cache in place: the user, names and
// actions it holds reach the stream and the steps, the cached record stays
// as it was, and a peer that must authenticate again works on a copy, so
// the session may leave the cache while the handshake waits.
TEST_F(DaemonCommandTest, ResumedSessionIsReadInPlaceAndCopiedOnlyForAHandshake) {
    struct Case {
        const char* what;
        bool has_policy;
        bool remote_version;
        const char* encryption;
        int outcome;
        // Null marks the row in which the peer must authenticate again. It does not get as far as
        // a user, and the test then takes the branch that hangs up in the middle of the handshake.
        const char* user;
        const char* log_line;
    };
    const Case cases[] = {
        {"current peer, no encryption", true, true, "NO", 1, "dave@uid.example",
         "SECMAN: other side is $VarkelVersion: 9.0.0 Jan 1 2026 $, NOT reauthenticating."},
        {"current peer, encryption", true, true, "YES", 1, "dave@uid.example",
         "DC_AUTHENTICATE: encryption enabled for session resumed-1"},
        {"no cached policy", false, true, "NO", 1, "unauthenticated@unmapped", "DC_AUTHENTICATE: not authenticating."},
        {"old peer authenticates again", true, false, "NO", 0, nullptr,
         "SECMAN: other side is pre 6.6.1, reauthenticating."},
    };
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef01234567"), 24, CIPHER_BLOWFISH, 0);
    // Static, so that the handler lambda can reach it without a capture; a lambda that captures
    // could not be passed as a plain function.
    static std::string seen_user;
    dc_->Register_CommandHandler(
        1006, "WHO_TCP",
        [](Service* service, int command, Stream* s) {
            // The user is read while the handler runs, which is the moment that counts: the
            // accepted stream is deleted soon after. echo_handler() then does the counting and
            // reads the payload as usual.
            const char* user = static_cast<Sock*>(s)->qualifiedUser();
            seen_user = user ? user : "";
            return echo_handler(service, command, s);
        },
        "who_tcp");
    auto print_record = [](const compat_lodax::Lodax& record) {
        std::string text;
        formatAdWithPrivate(text, record);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark_ = log_text().size();
        g_handler_runs = 0;
        g_handler_payload = -1;
        // Differs from the empty text that the handler stores when there is no user, so a handler
        // that did not run can be told from one that ran without a user.
        seen_user = "(none)";
        compat_lodax::Lodax policy;
        policy.InsertLiteral("User", "dave@uid.example");
        policy.InsertLiteral("AuthenticatedName", "dave");
        policy.InsertLiteral("AuthMethods", "CLAIMTOBE");
        policy.InsertLiteral("AuthMethodsList", "CLAIMTOBE");
        policy.InsertLiteral("Authentication", "YES");
        policy.InsertLiteral("Encryption", c.encryption);
        policy.InsertLiteral("Integrity", "NO");
        if (c.remote_version) policy.InsertLiteral("RemoteVersion", "$VarkelVersion: 9.0.0 Jan 1 2026 $");
        KeyCacheEntry entry("resumed-1", nullptr, &key, c.has_policy ? &policy : nullptr, 0, 0);
        ASSERT_TRUE(current_session_cache().insert(entry));
        // A printed copy, private attributes included, taken before the request. Comparing texts
        // afterwards finds a change to any printed attribute of the cached record, which a
        // comparison of pointers would miss.
        const std::string cached_before =
            c.has_policy ? print_record(*current_session_cache().lookup("resumed-1")->policy()) : "";

        ReliSockListener listener;
        std::unique_ptr<ReliSock> client;
        CountedSock* server = accept_counted(listener, client);
        compat_lodax::Lodax record = request(1006);
        record.InsertLiteral("UseSession", "YES");
        record.InsertLiteral("Sid", "resumed-1");
        client->encode();
        int command = DC_AUTHENTICATE;
        ASSERT_TRUE(client->code(command));
        ASSERT_TRUE(putLodax(client.get(), record));
        ASSERT_TRUE(client->end_of_message());
        wait_readable(server->get_file_desc());
        // Held here and not made through run(), because the protocol finishes several cycles later
        // and its outcome is read after that. Without this reference it could be gone once the
        // daemon drops its own.
        classy_counted_ptr<DaemonCommandProtocol> protocol(new DaemonCommandProtocol(server, false, false));
        // The daemon challenges the resumed connection first, then waits for
        // the peer.
        EXPECT_EQ(protocol->runProtocol(), STREAM_KEPT);
        client->decode();
        std::string challenge;
        ASSERT_TRUE(client->code(challenge) && client->end_of_message());
        EXPECT_EQ(challenge.size(), 32u);
        client->encode();
        // Not authenticated again, the client shows the key under integrity
        // with the connection's keys (the session's bound to the challenge),
        // with the command, the challenge and the digest of its request (no
        // reply came).
        const bool shows_key = c.remote_version || !c.has_policy;
        if (c.user) {
            // Two keys are derived from the session key and this connection's challenge, one for
            // digests and one for encryption. A new challenge gives new keys, so what was recorded
            // on one connection does not fit another. Both are put in place before the proof is
            // written, so the proof already travels under them.
            const CipherKey digest_key = connection_key(key, challenge, kConnectionDigestPurpose);
            const CipherKey cipher_key = connection_key(key, challenge, kConnectionCipherPurpose);
            if (shows_key) client->set_digest_mode(1, &digest_key, nullptr);
            if (std::string(c.encryption) == "YES") client->install_crypto_key(true, &cipher_key, nullptr);
            if (shows_key) {
                int proof = 1006, authorised = 1006;
                std::string exchange = SecMan::exchangeDigest(SecMan::recordDigest(record), "");
                ASSERT_TRUE(client->code(proof) && client->code(authorised) && client->code(challenge));
                ASSERT_TRUE(client->code(exchange) && client->end_of_message());
            }
            int payload = 8;
            ASSERT_TRUE(client->code(payload));
            ASSERT_TRUE(client->end_of_message());
            // The daemon may need more than one cycle for the proof, the payload and the handler.
            // The loop ends as soon as the stream is deleted, after which the server pointer is no
            // longer valid.
            for (int i = 0; i < 5 && g_deleted == 0; ++i) {
                wait_readable(server->get_file_desc());
                dc_->RunCycles(1);
            }
        }
        EXPECT_TRUE(logged_since(c.log_line));
        if (c.user) {
            EXPECT_EQ(protocol->outcome(), c.outcome);
            EXPECT_EQ(g_handler_runs, 1);
            EXPECT_EQ(g_handler_payload, 8);
            EXPECT_EQ(seen_user, c.user);
            EXPECT_EQ(g_deleted, 1);
        } else {
            // The handshake waits for the peer; the session goes meanwhile
            // and the peer hangs up: the command fails on its own copy.
            EXPECT_TRUE(current_session_cache().remove("resumed-1"));
            client.reset();
            for (int i = 0; i < 5 && g_deleted == 0; ++i) {
                wait_readable(server->get_file_desc());
                dc_->RunCycles(1);
            }
            EXPECT_EQ(g_deleted, 1);
            EXPECT_EQ(g_handler_runs, 0);
            EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
        }
        if (c.user) {
            if (c.has_policy) {
                EXPECT_EQ(print_record(*current_session_cache().lookup("resumed-1")->policy()), cached_before);
            }
            EXPECT_TRUE(current_session_cache().remove("resumed-1"));
        }
        // The waiting loops stop as soon as g_deleted is not 0, so a count left from this case
        // would keep the next one from running a single cycle.
        g_deleted = 0;
    }
}

// A datagram's return address is believed only from the host it names, and
// a session is reported invalid at most once a minute.
TEST_F(DaemonCommandTest, InvalidDatagramSessionIsReportedOnlyToItsSourceAndRarely) {
    // One server socket takes all four datagrams, so each refused one must also leave it fit to
    // receive the next.
    SafeSock server;
    ASSERT_TRUE(server.bind(CP_IPV4, false, 0, true));
    auto send_tagged = [&](const char* key_id) {
        SafeSock client;
        ASSERT_EQ(client.connect("127.0.0.1", server.local_port(), false), 1);
        CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef01234567"), 24, CIPHER_BLOWFISH, 0);
        client.encode();
        // The key id carries two things parted by a comma: the session's name and the address to
        // which the sender asks for word about it. The daemon does not know the session, so it can
        // go no further than the id.
        client.set_digest_mode(1, &key, key_id);
        send_command(client, 1001, 1);
        wait_readable(server.get_file_desc());
        ASSERT_TRUE(server.handle_incomming_packet());
        EXPECT_EQ(run(&server, true), 0);
    };
    // Names an address that the datagram did not come from. The daemon logs that it will not tell
    // that address anything; otherwise a sender could direct such reports at a third host.
    send_tagged("gone:1:2:3,<10.9.8.7:4444>");
    EXPECT_TRUE(logged("DC_AUTHENTICATE: session gone:1:2:3 NOT FOUND; this session was requested by "));
    EXPECT_TRUE(logged("not telling <10.9.8.7:4444> that session gone:1:2:3 is invalid"));
    send_tagged("gone:1:2:3,<127.0.0.1:4444>");
    send_tagged("gone:1:2:3,<127.0.0.1:4444>");
    EXPECT_EQ(count_logged("session gone:1:2:3 was reported invalid less than a minute ago"), 1);
    // With 61 seconds gone the minute is over, so the next datagram is reported again and the
    // count of held-back reports stays at 1.
    advance(61);
    send_tagged("gone:1:2:3,<127.0.0.1:4444>");
    EXPECT_EQ(count_logged("session gone:1:2:3 was reported invalid less than a minute ago"), 1);
    EXPECT_EQ(g_handler_runs, 0);
}

// A datagram under a cached session is served as that session's user.
TEST_F(DaemonCommandTest, DatagramUnderACachedSessionIsServedAsItsUser) {
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef01234567"), 24, CIPHER_BLOWFISH, 0);
    compat_lodax::Lodax policy;
    policy.InsertLiteral("User", "carol@uid.example");
    policy.InsertLiteral("Encryption", "NO");
    KeyCacheEntry entry("udp-session", nullptr, &key, &policy, 0, 0);
    ASSERT_TRUE(current_session_cache().insert(entry));
    std::string seen_user;
    // The handler lambda has no capture, so it reaches the test's local string through this static
    // pointer.
    static std::string* seen = &seen_user;
    dc_->Register_CommandHandler(
        1004, "WHO",
        [](Service*, int, Stream* s) {
            *seen = static_cast<Sock*>(s)->qualifiedUser() ? static_cast<Sock*>(s)->qualifiedUser() : "";
            return 1;
        },
        "who");
    SafeSock server;
    ASSERT_TRUE(server.bind(CP_IPV4, false, 0, true));
    SafeSock client;
    ASSERT_EQ(client.connect("127.0.0.1", server.local_port(), false), 1);
    client.encode();
    // The key id names the cached session. The daemon finds the key by it, checks the digest and
    // takes the user from that session's policy; the request itself names neither a session nor a
    // user.
    client.set_digest_mode(1, &key, "udp-session");
    send_command(client, 1004, 1);
    wait_readable(server.get_file_desc());
    ASSERT_TRUE(server.handle_incomming_packet());
    EXPECT_EQ(run(&server, true), 1);
    EXPECT_EQ(seen_user, "carol@uid.example");
    // Reset for the next datagram.
    EXPECT_TRUE(server.qualifiedUser() == nullptr || std::string(server.qualifiedUser()) != "carol@uid.example");
}

}  // namespace

namespace {

// The opening for the parent's identity belongs to its preset session: a
// peer that merely claims the identity is refused, a datagram in that
// session is served.
TEST_F(DaemonCommandTest, ParentIdentityOpensDaemonLevelOnlyInItsSession) {
    // A daemon's lists (a tool reads only the client's).
    set_subsystem_identity("MALVEK", SUBSYSTEM_TYPE_AUTO);
    // The list allows one address that the test peers do not have. Without an opening, a DAEMON
    // command from loopback is therefore refused, and a success below can come from the opening
    // alone. reconfig() has to follow, so that the list is read under the identity set above.
    param_table_set("ALLOW_DAEMON", "192.168.250.250");
    SecMan::reconfig();
    ASSERT_TRUE(SecMan::hostVerifier());
    SecMan::hostVerifier()->PunchHole(DAEMON, kPresetParentIdentity, "parent-session");
    varkel_sockaddr local;
    ASSERT_TRUE(local.from_sinful("<127.0.0.1:1234>"));
    // Three views of the same opening: no session named, another session, and the right one. The
    // identity and the address are equal in all three, so the session id alone decides.
    EXPECT_FALSE(dc_->verifyPermission("command 1", DAEMON, local, kPresetParentIdentity));
    EXPECT_FALSE(dc_->verifyPermission("command 1", DAEMON, local, kPresetParentIdentity, "other-session"));
    EXPECT_TRUE(dc_->verifyPermission("command 1", DAEMON, local, kPresetParentIdentity, "parent-session"));

    dc_->Register_CommandHandler(1005, "DAEMON_CMD", echo_handler, "echo_handler", nullptr, DAEMON);
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef01234567"), 24, CIPHER_BLOWFISH, 0);
    compat_lodax::Lodax policy;
    policy.InsertLiteral("User", kPresetParentIdentity);
    policy.InsertLiteral("Encryption", "NO");
    // Both sessions have the same key and the same user, the parent's identity. They differ in
    // nothing but their id, so the different results below can only come from the session to which
    // the opening is bound.
    for (const char* id : {"parent-session", "claimed-session"}) {
        KeyCacheEntry entry(id, nullptr, &key, &policy, 0, 0);
        ASSERT_TRUE(current_session_cache().insert(entry));
    }
    SafeSock server;
    ASSERT_TRUE(server.bind(CP_IPV4, false, 0, true));
    for (const char* id : {"claimed-session", "parent-session"}) {
        SCOPED_TRACE(id);
        g_handler_runs = 0;
        SafeSock client;
        ASSERT_EQ(client.connect("127.0.0.1", server.local_port(), false), 1);
        client.encode();
        client.set_digest_mode(1, &key, id);
        // The key is installed with encryption off, in line with the policy's Encryption NO. The
        // digest set just before is what shows that the sender holds the session's key, and both
        // sessions pass that check.
        client.install_crypto_key(false, &key, id);
        // As a client resumes a session in a datagram: DC_AUTHENTICATE, the
        // request naming the session, and the payload, in one message.
        compat_lodax::Lodax record = request(1005);
        record.InsertLiteral("UseSession", "YES");
        record.InsertLiteral("Sid", id);
        int authenticate = DC_AUTHENTICATE, payload = 1;
        ASSERT_TRUE(client.code(authenticate));
        ASSERT_TRUE(putLodax(&client, record));
        ASSERT_TRUE(client.code(payload));
        ASSERT_TRUE(client.end_of_message());
        wait_readable(server.get_file_desc());
        ASSERT_TRUE(server.handle_incomming_packet());
        const bool parent = strcmp(id, "parent-session") == 0;
        // The claimed session is a valid one and its datagram decodes, but its user has no DAEMON
        // permission outside the parent's session, so the request ends with outcome 0 and no
        // handler run.
        EXPECT_EQ(run(&server, true), parent ? 1 : 0);
        EXPECT_EQ(g_handler_runs, parent ? 1 : 0);
    }
}

}  // namespace
