// The security manager's client against the test daemon run as a child
// process over loopback: a new session cached under the daemon's id and
// resumed without authentication, AUTHORIZED and DENIED, an unknown
// AuthCommand, DC_SEC_QUERY, a datagram under the cached session, an unknown
// datagram session reported back with DC_INVALIDATE_KEY, a key that crossed
// in the clear refused where the daemon requires encryption, the claimed
// preset identities, clients that withhold their request, and a session id
// alone refused by the daemon.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "integration/idle_connections.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "platform/sanitizer.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

class TestDaemonClientTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "BLOWFISH");
    }
    struct Start {
        StartCommandOutcome outcome = StartCommandError;
        std::string errors;
        std::string session;
        std::unique_ptr<ReliSock> sock;
    };
    Start start(const TestDaemon& daemon, int command, int sub_command = 0) {
        Start result;
        result.sock = std::make_unique<ReliSock>();
        result.sock->timeout(20);
        EXPECT_EQ(result.sock->connect(daemon.contact().c_str(), 0, false), 1);
        ErrorStack errors;
        SecMan secman;
        result.outcome = secman.startCommand(command, result.sock.get(), false, &errors, sub_command);
        result.errors = errors.joinedText();
        result.session = result.sock->sessionId() ? result.sock->sessionId() : "";
        return result;
    }
    static int exchange_int(ReliSock& sock, int value) {
        sock.encode();
        EXPECT_TRUE(sock.code(value));
        EXPECT_TRUE(sock.end_of_message());
        sock.decode();
        int answer = -1;
        EXPECT_TRUE(sock.code(answer));
        sock.end_of_message();
        return answer;
    }
    void mkdir_d() { mkdir(path("d").c_str(), 0700); }
};

TEST_F(TestDaemonClientTest, NewSessionIsCachedAndResumedWithoutAuthentication) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    Start first = start(*daemon, TEST_PAYLOAD_WAIT);
    ASSERT_EQ(first.outcome, StartCommandDone) << first.errors;
    EXPECT_EQ(exchange_int(*first.sock, 41), 42);
    // host:pid:time:counter, the pid the daemon's.
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(first.session, parts, std::regex("([^:]+):([0-9]+):([0-9]+):([0-9]+)")))
        << first.session;
    EXPECT_EQ(std::stoi(parts[2]), daemon->pid());
    EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: added incoming session id " + first.session + " to cache for"));

    Start second = start(*daemon, TEST_PAYLOAD_WAIT);
    ASSERT_EQ(second.outcome, StartCommandDone) << second.errors;
    EXPECT_EQ(exchange_int(*second.sock, 1), 2);
    EXPECT_EQ(second.session, first.session);
    EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: resuming session id " + first.session));
    EXPECT_TRUE(daemon->logs("NOT reauthenticating"));

    // A fresh negotiation makes another session, even in the same second.
    SecMan::forgetAllSessions();
    Start third = start(*daemon, TEST_PAYLOAD_WAIT);
    ASSERT_EQ(third.outcome, StartCommandDone) << third.errors;
    EXPECT_EQ(exchange_int(*third.sock, 5), 6);
    EXPECT_NE(third.session, first.session);
    // Handlers leave the daemon in its default privilege state.
    EXPECT_EQ(daemon->log().find("Handler returned with priv state"), std::string::npos) << daemon->log();
}

// Another process that knows only a session's id, as anyone who read it off
// the wire or guessed it does: it names the session and sends a command,
// from the host that made the session or from another loopback address.
// Its exit status tells whether the daemon answered.
int resume_by_id_alone(const std::string& contact, const std::string& sid, int command, const char* from) {
    pid_t pid = fork();
    if (pid != 0) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    SecMan::resetProcessStateForTests();
    ReliSock sock;
    sock.timeout(20);
    if (from) {
        varkel_sockaddr address;
        if (!address.from_ip_string(from) || !sock.bind(CP_IPV4, true, 0, true, &address)) _exit(10);
    }
    if (sock.connect(contact.c_str(), 0, false) != 1) _exit(11);
    compat_lodax::Lodax request;
    request.InsertLiteral("UseSession", "YES");
    request.InsertLiteral("Sid", sid);
    request.InsertLiteral("Enact", "YES");
    request.InsertLiteral("Authentication", "NO");
    request.InsertLiteral("Encryption", "NO");
    request.InsertLiteral("Integrity", "NO");
    request.InsertLiteral("RemoteVersion", kVarkelVersionMarker);
    request.InsertLiteral("Command", static_cast<long long>(command));
    int authenticate = DC_AUTHENTICATE, payload = 41;
    sock.encode();
    if (!sock.code(authenticate) || !putLodax(&sock, request) || !sock.end_of_message()) _exit(12);
    // A daemon that refuses at once may have closed before this arrives.
    if (sock.code(payload)) sock.end_of_message();
    shutdown(sock.get_file_desc(), SHUT_WR);
    // A daemon that takes up a resumed connection challenges it first; what
    // tells is whether anything follows the challenge.
    sock.decode();
    std::string challenge;
    if (sock.code(challenge)) sock.end_of_message();
    char byte = 0;
    const bool answered = sock.code(byte) != 0;
    _exit(answered ? 1 : 0);
}

TEST_F(TestDaemonClientTest, SessionIdAloneDoesNotResumeASession) {
    const struct {
        const char* profile;
        const char* client_authentication;
        int command;
        const char* from;  // the other process's address; null: this host's
        const char* refusal;
    } cases[] = {
        // The session has a key: the id is no proof of it.
        {"claimtobe", "REQUIRED", TEST_MAPPED_USER, nullptr, "it did not show the session's key."},
        {"claimtobe", "REQUIRED", TEST_PAYLOAD_WAIT, "127.0.0.2", "it did not show the session's key."},
        // No key: the session stays with the host that made it.
        {"open", "NEVER", TEST_PAYLOAD_WAIT, "127.0.0.2", "it has no key and was made from another host."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " from " + (c.from ? c.from : "this host"));
        SecMan::resetProcessStateForTests();
        param_table_set("SEC_DEFAULT_AUTHENTICATION", c.client_authentication);
        // A directory of its own: the address file of the case before
        // would name that case's daemon.
        const std::string dir = path("case" + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        auto daemon = std::make_unique<TestDaemon>(
            dir, std::vector<std::string>{std::string("TEST_DAEMON_PROFILE=") + c.profile, "UID_DOMAIN=uid.example"});
        ASSERT_FALSE(daemon->contact().empty());
        // The command's answer: the payload plus one, or the user's name.
        auto run_command = [&](Start& started) {
            if (c.command == TEST_PAYLOAD_WAIT) return std::to_string(exchange_int(*started.sock, 1));
            started.sock->encode();
            started.sock->end_of_message();
            started.sock->decode();
            std::string user;
            started.sock->code(user);
            return user;
        };
        Start first = start(*daemon, c.command);
        ASSERT_EQ(first.outcome, StartCommandDone) << first.errors;
        const std::string answer = run_command(first);
        EXPECT_TRUE(answer == "2" || answer.rfind("alice", 0) == 0) << answer;
        ASSERT_FALSE(first.session.empty());

        EXPECT_EQ(resume_by_id_alone(daemon->contact(), first.session, c.command, c.from), 0);
        EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: refusing to resume session " + first.session + " for "));
        EXPECT_TRUE(daemon->logs(c.refusal));

        // The process that made the session still resumes it.
        Start again = start(*daemon, c.command);
        ASSERT_EQ(again.outcome, StartCommandDone) << again.errors;
        EXPECT_EQ(again.session, first.session);
        EXPECT_EQ(run_command(again), answer);
    }
    param_table_set("SEC_DEFAULT_AUTHENTICATION", nullptr);
}

TEST_F(TestDaemonClientTest, DaemonAnswersAuthorizedDeniedAndUnknownCommands) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    Start authorized = start(*daemon, TEST_MAPPED_USER);
    ASSERT_EQ(authorized.outcome, StartCommandDone) << authorized.errors;
    authorized.sock->encode();
    authorized.sock->end_of_message();
    authorized.sock->decode();
    std::string user;
    EXPECT_TRUE(authorized.sock->code(user));
    EXPECT_EQ(user.rfind("alice", 0), 0u) << user;

    Start denied = start(*daemon, TEST_CONFIG_ONLY);
    EXPECT_EQ(denied.outcome, StartCommandError);
    EXPECT_NE(denied.errors.find("DENIED"), std::string::npos) << denied.errors;

    SecMan::forgetAllSessions();
    Start unknown = start(*daemon, DC_AUTHENTICATE, 777);
    EXPECT_EQ(unknown.outcome, StartCommandError);
    EXPECT_NE(unknown.errors.find("2007"), std::string::npos) << unknown.errors;
    EXPECT_TRUE(daemon->logs("(777) (UNREGISTERED COMMAND!)"));

    SecMan::forgetAllSessions();
    Start query = start(*daemon, DC_SEC_QUERY, TEST_ECHO_RECORD);
    ASSERT_EQ(query.outcome, StartCommandDone) << query.errors;
    query.sock->decode();
    compat_lodax::Lodax answer;
    ASSERT_TRUE(getLodax(query.sock.get(), answer));
    bool succeeded = false;
    EXPECT_TRUE(answer.LookupBoolValue("AuthorizationSucceeded", succeeded));
    EXPECT_TRUE(succeeded);
    EXPECT_FALSE(daemon->log().find("Calling HandleReq <echo_record>") != std::string::npos);
}

// An address file a killed daemon left in the folder names a port nobody
// serves (held bound here, never listening): the new daemon's own contact
// is the one read, and it answers there.
TEST_F(TestDaemonClientTest, StaleAddressFileNeverPassesForTheNewDaemons) {
    mkdir_d();
    ReliSock dead;
    ASSERT_TRUE(dead.bind(CP_IPV4, false, 0, true));
    const std::string stale = "<127.0.0.1:" + std::to_string(dead.local_port()) + ">";
    std::ofstream(path("d/address")) << stale << "\n"
                                     << "$Version: stale $\n";
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    EXPECT_NE(daemon->contact(), stale);
    Start authorized = start(*daemon, TEST_MAPPED_USER);
    EXPECT_EQ(authorized.outcome, StartCommandDone) << authorized.errors;
}

// A stopped daemon's port stays refusing to the end of the test: no other
// process binds it (here, a bind without address reuse), and a connect
// there is refused.
TEST_F(TestDaemonClientTest, StoppedDaemonsPortRefusesToTheEnd) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    ASSERT_TRUE(daemon->stop());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Sinful(daemon->contact().c_str()).portNumber()));
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(other);
}

// A client that starts DC_CONFIG_VAL and then sends none of its request, or
// only its first bytes, holds no one else up: another client's DC_NOP and
// DC_QUERY_INSTANCE are answered while the first is still connected.
TEST_F(TestDaemonClientTest, ClientWithholdingItsRequestStallsNoOtherClient) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    for (bool trickling : {false, true}) {
        SCOPED_TRACE(trickling ? "trickling" : "silent");
        Start stalled = start(*daemon, DC_CONFIG_VAL);
        ASSERT_EQ(stalled.outcome, StartCommandDone) << stalled.errors;
        const int fd = stalled.sock->get_file_desc();
        if (trickling) {
            // A name longer than a packet, and no end of message: the first
            // packet goes out, the message stays open.
            std::string name(6000, 'N');
            stalled.sock->encode();
            ASSERT_TRUE(stalled.sock->code(name));
        }

        Start nop = start(*daemon, DC_NOP);
        ASSERT_EQ(nop.outcome, StartCommandDone) << nop.errors;
        nop.sock->encode();
        EXPECT_TRUE(nop.sock->end_of_message());
        Start query = start(*daemon, DC_QUERY_INSTANCE);
        ASSERT_EQ(query.outcome, StartCommandDone) << query.errors;
        query.sock->encode();
        EXPECT_TRUE(query.sock->end_of_message());
        query.sock->decode();
        std::string id(16, '\0');
        EXPECT_EQ(query.sock->code_bytes(&id[0], 16), 16);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_TRUE(daemon->logs("Return from HandleReq <handle_nop()>"));

        // The daemon has neither closed nor answered the withholding client.
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        EXPECT_EQ(poll(&p, 1, 0), 0) << "revents " << p.revents << daemon->log();
    }
    EXPECT_EQ(daemon->log().find("Calling HandleReq <handle_config_val()>"), std::string::npos) << daemon->log();
}

// More connections that send nothing than the daemon has descriptors: some
// of them are closed to make room, and another client's DC_NOP is
// answered (within the client's own time-out, which would run out long
// before anything else freed a descriptor: the first-message deadline is
// ten minutes here and the per-peer bound out of reach).
TEST_F(TestDaemonClientTest, IdleConnectionsBeyondTheDescriptorsLockNoOneOut) {
#ifdef VARKEL_ADDRESS_SANITIZER
    // The daemon runs out of descriptors here, and the sanitizer runtime
    // opens a pipe to check an object's type the first time it meets it:
    // with no descriptor free it reports a fault that is not there.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
    mkdir_d();
    auto daemon = start_daemon_in(
        path("d"),
        {"TEST_DAEMON_PROFILE=claimtobe", "UID_DOMAIN=uid.example", "SEC_TCP_FIRST_MESSAGE_DEADLINE=600",
         "SEC_TCP_SESSION_DEADLINE=600", "SEC_TCP_IDLE_CONNECTIONS_PER_PEER=10000"},
        128);
    IdleConnections idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = idle_connection(daemon->contact());
        ASSERT_GE(fd, 0) << i;
        idle.fds.push_back(fd);
    }
    ASSERT_TRUE(daemon->logs("out of descriptors")) << daemon->log();

    Start nop = start(*daemon, DC_NOP);
    ASSERT_EQ(nop.outcome, StartCommandDone) << nop.errors;
    nop.sock->encode();
    EXPECT_TRUE(nop.sock->end_of_message());
    EXPECT_TRUE(daemon->logs("Return from HandleReq <handle_nop()>")) << daemon->log();
    EXPECT_TRUE(daemon->logs("which sent no command: the daemon is out of descriptors"));
}

// One address holds at most SEC_TCP_IDLE_CONNECTIONS_PER_PEER connections
// without a first message: each one more closes that address's oldest.  A
// command from the same address is still served.
TEST_F(TestDaemonClientTest, IdleConnectionsPerPeerAreBounded) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "SEC_TCP_IDLE_CONNECTIONS_PER_PEER=3",
                                "SEC_TCP_FIRST_MESSAGE_DEADLINE=600", "SEC_TCP_SESSION_DEADLINE=600"});
    IdleConnections idle;
    for (int i = 0; i < 5; ++i) {
        const int fd = idle_connection(daemon->contact());
        ASSERT_GE(fd, 0) << i;
        idle.fds.push_back(fd);
        // Accepted and waiting before the next one comes.
        ASSERT_TRUE(daemon->logs("Not enough bytes are ready for read", i + 1)) << daemon->log();
    }
    EXPECT_TRUE(closed_by_daemon(idle.fds[0]));
    EXPECT_TRUE(closed_by_daemon(idle.fds[1]));
    EXPECT_TRUE(
        daemon->logs("more connections not yet admitted to a command than SEC_TCP_IDLE_CONNECTIONS_PER_PEER", 2));
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(still_open(idle.fds[i])) << i;

    Start nop = start(*daemon, DC_NOP);
    ASSERT_EQ(nop.outcome, StartCommandDone) << nop.errors;
    nop.sock->encode();
    EXPECT_TRUE(nop.sock->end_of_message());
    EXPECT_TRUE(daemon->logs("Return from HandleReq <handle_nop()>"));
}

// A connection gets SEC_TCP_FIRST_MESSAGE_DEADLINE for its first message,
// however long the session deadline: silent or with only part of a header,
// it is closed when that passes.
TEST_F(TestDaemonClientTest, FirstMessageHasADeadlineOfItsOwn) {
    mkdir_d();
    auto daemon = start_daemon(
        {"TEST_DAEMON_PROFILE=claimtobe", "SEC_TCP_FIRST_MESSAGE_DEADLINE=1", "SEC_TCP_SESSION_DEADLINE=600"});
    IdleConnections idle;
    for (const char* sent : {"", "\x01\x00"}) {
        const int fd = idle_connection(daemon->contact());
        ASSERT_GE(fd, 0);
        idle.fds.push_back(fd);
        const size_t length = strlen(sent) == 0 ? 0 : 2;
        ASSERT_EQ(write(fd, sent, length), static_cast<ssize_t>(length));
    }
    for (int fd : idle.fds) EXPECT_TRUE(closed_by_daemon(fd)) << daemon->log();
    EXPECT_TRUE(daemon->logs("has expired", 2));
}

TEST_F(TestDaemonClientTest, DatagramUnderTheCachedSessionIsServedAsItsUser) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    Start tcp = start(*daemon, DC_NOP);
    ASSERT_EQ(tcp.outcome, StartCommandDone) << tcp.errors;
    tcp.sock->encode();
    tcp.sock->end_of_message();

    SafeSock udp;
    ASSERT_EQ(udp.connect(daemon->contact().c_str(), 0, false), 1);
    ErrorStack errors;
    SecMan secman;
    ASSERT_EQ(secman.startCommand(DC_NOP, &udp, false, &errors), StartCommandDone) << errors.joinedText();
    udp.encode();
    ASSERT_TRUE(udp.end_of_message());
    // The datagram resumes the session the TCP command made, as its user.
    EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: received UDP packet from "));
    EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: resuming session id " + tcp.session));
    // The grant is logged after the resume line: wait for it (real time).
    std::string log;
    bool granted = false;
    for (int i = 0; i < 6000 && !granted; ++i) {
        log = daemon->log();
        granted = log.find("PERMISSION GRANTED to alice", log.find("DC_AUTHENTICATE: received UDP packet from ")) !=
                  std::string::npos;
        if (!granted) usleep(10000);
    }
    EXPECT_TRUE(granted) << log;
}

TEST_F(TestDaemonClientTest, UnknownDatagramSessionBringsInvalidateKeyToTheReturnAddress) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=open"});
    ReliSockListener listener;
    // From loopback, so that the return address names the sender's host.
    const std::string& contact = daemon->contact();
    const int port = std::stoi(contact.substr(contact.find(':') + 1));
    SafeSock udp;
    ASSERT_EQ(udp.connect("127.0.0.1", port, false), 1);
    CipherKey key(reinterpret_cast<const unsigned char*>("0123456789abcdef01234567"), 24, CIPHER_BLOWFISH, 0);
    const std::string tag = "gone:1:2:3,<127.0.0.1:" + std::to_string(listener.port) + ">";
    udp.encode();
    udp.set_digest_mode(1, &key, tag.c_str());
    int command = DC_NOP;
    ASSERT_TRUE(udp.code(command));
    ASSERT_TRUE(udp.end_of_message());

    struct pollfd p {};
    p.fd = listener.sock.get_file_desc();
    p.events = POLLIN;
    ASSERT_EQ(poll(&p, 1, 10000), 1) << daemon->log();
    std::unique_ptr<ReliSock> report = listener.accept();
    report->decode();
    int number = 0;
    std::string session;
    ASSERT_TRUE(report->code(number));
    ASSERT_TRUE(report->code(session));
    EXPECT_EQ(number, DC_INVALIDATE_KEY);
    EXPECT_EQ(session, "gone:1:2:3");
}

TEST_F(TestDaemonClientTest, KeyThatCrossedInTheClearNeverMeetsTheDaemonsRequiredEncryption) {
    mkdir_d();
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=encrypted"});
    param_table_set("SEC_DEFAULT_ENCRYPTION", "OPTIONAL");
    param_table_set("SEC_DEFAULT_INTEGRITY", "OPTIONAL");
    Start start_claim = start(*daemon, DC_NOP);
    EXPECT_EQ(start_claim.outcome, StartCommandError);
    EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: required authentication of "));
}

// A cipher list whose first name is no cipher makes a key that encrypts
// nothing: negotiated encryption then fails the command.
TEST_F(TestDaemonClientTest, EncryptionWithAKeyOfNoCipherFailsTheCommand) {
    mkdir_d();
    auto daemon = start_daemon(
        {"TEST_DAEMON_PROFILE=claimtobe", "SEC_DEFAULT_ENCRYPTION=PREFERRED", "SEC_DEFAULT_CRYPTO_METHODS=XTEA"});
    param_table_set("SEC_DEFAULT_ENCRYPTION", "REQUIRED");
    param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "XTEA");
    Start start_nop = start(*daemon, DC_NOP);
    if (start_nop.outcome == StartCommandDone) {
        start_nop.sock->encode();
        start_nop.sock->end_of_message();
    }
    EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: unable to turn on encryption, failing request from ")) << daemon->log();
    EXPECT_EQ(daemon->log().find("DC_AUTHENTICATE: encryption enabled for session"), std::string::npos);
    EXPECT_EQ(daemon->log().find("Calling HandleReq <nothing>"), std::string::npos);
}

TEST_F(TestDaemonClientTest, ClaimedParentIdentityGetsNoDaemonAccess) {
    mkdir_d();
    auto daemon = start_daemon(
        {"TEST_DAEMON_PROFILE=claimtobe", "ALLOW_DAEMON=192.168.250.250", "SEC_CLAIMTOBE_INCLUDE_DOMAIN=true"});
    param_table_set("SEC_CLAIMTOBE_USER", "varkel@parent");
    Start claimed = start(*daemon, TEST_DAEMON_ONLY);
    EXPECT_EQ(claimed.outcome, StartCommandError);
    EXPECT_FALSE(daemon->log().find("Calling HandleReq <answer_one>") != std::string::npos);
}

}  // namespace
