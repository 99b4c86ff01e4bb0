// The standard commands over real loopback connections.  A test protocol
// stands in for the command protocol's server side, so the handlers are
// checked without authentication: it reads the command number, checks the
// entry's permission level against the host lists, and dispatches; the
// handler reads the rest of the request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/secure_random.h"
#include "varkel_daemon_core.v6/command_protocol.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/dc_main.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/standard_commands.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// What the last request came to: -1 refused, else the handler's result.
int g_result = -2;

// Owns one stream for one request. Each way out of doProtocol goes through finish, so a test reads
// the outcome in g_result and the server's end of the connection is closed by the time the call
// returns.
class PermissionProtocol : public CommandProtocol {
public:
    explicit PermissionProtocol(Stream* stream) : stream_(stream) {}
    int doProtocol() override {
        int command = 0;
        // A stream codes in one direction at a time, so reading has to be selected before the
        // command number is taken off the wire. A number that can't be read ends as -1, the same
        // as a refusal.
        stream_->decode();
        if (!stream_->code(command)) return finish(-1);
        DaemonCore* dc = daemon_core_instance;
        // The first entry with this number decides, and empty slots are passed over.
        for (int i = 0; i < dc->commandSlotsInUse(); ++i) {
            const CommandEntry* e = dc->commandEntry(i);
            if (!e || e->command != command) continue;
            auto* sock = static_cast<Sock*>(stream_);
            // A refusal stops before dispatch, so the handler doesn't run and g_result is -1. That
            // keeps it apart from 0, which a handler returns when it ran and turned the request
            // down.
            if (!dc->VerifyPermission("command", e->perm, sock->peer_addr(), nullptr)) return finish(-1);
            return finish(dc->DispatchCommand(command, stream_, false, false, 0, 0));
        }
        // A command nobody registered also gives -1, so a test that expects -1 should look at the
        // log as well to tell a denial from a missing registration.
        return finish(-1);
    }

private:
    // The stream is deleted here, so STREAM_KEPT has to go back to the caller in place of the
    // handler's result: the caller must not release the stream again. The result itself travels
    // through g_result.
    int finish(int result) {
        g_result = result;
        delete stream_;
        return STREAM_KEPT;
    }
    Stream* stream_;
};

// Makes a fresh protocol object for each stream; the two flags play no part in these tests.
CommandProtocol* make_permission_protocol(Stream* stream, bool, bool) { return new PermissionProtocol(stream); }

int g_graceful = 0;
void count_graceful() { ++g_graceful; }

class StandardCommandsTest : public FrameworkTest {
protected:
    // The parameters go in before SecMan::reconfig(), and the commands are registered on the new
    // DaemonCore before a test can send one. The protocol maker is swapped last, with the former
    // one kept for TearDown.
    void SetUp() override {
        FrameworkTest::SetUp();
        set_subsystem_identity("MASTER", SUBSYSTEM_TYPE_AUTO);
        // A writable array rather than a string literal, because mkdtemp replaces the X characters
        // in place.
        char pattern[] = "/tmp/std_commands_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        param_table_set("LOG", dir_.c_str());
        param_table_set("MASTER_LOG", (dir_ + "/MasterLog").c_str());
        // The tests connect over loopback, so these three lists grant READ and ADMINISTRATOR to
        // the client and deny it WRITE. One address thus gives both outcomes.
        param_table_set("ALLOW_READ", "127.0.0.1");
        param_table_set("ALLOW_ADMINISTRATOR", "127.0.0.1");
        param_table_set("DENY_WRITE", "127.0.0.1");
        SecMan::reconfig();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        register_standard_commands(*dc_);
        previous_ = set_daemon_command_protocol_maker(make_permission_protocol);
        // A value finish doesn't use for a refusal, so a request that never got as far as the
        // protocol isn't mistaken for a denied one.
        g_result = -2;
        g_graceful = 0;
    }
    void TearDown() override {
        // The maker and the shutdown hook are process-wide, so both are put back here; otherwise
        // the next test would run with this one's protocol and counter.
        set_daemon_command_protocol_maker(previous_);
        reset_dc_main_state();
        dc_main_shutdown_graceful = nullptr;
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
        reset_mySubSystem();
        FrameworkTest::TearDown();
    }
    // Sends the command with its request (written by `body`) and runs the
    // server side; the client's end, to read the answer from.
    template <typename Body>
    std::unique_ptr<ReliSock> request(int command, Body body) {
        // Both ends live on one thread. The connection waits in the listener's queue until accept,
        // and the request waits in the socket buffers until the server side runs, so requests and
        // answers have to stay small enough to fit there.
        std::unique_ptr<ReliSock> client = listener_.connect();
        // Ownership leaves the smart pointer because finish deletes the server's end.
        ReliSock* server = listener_.accept().release();
        client->encode();
        EXPECT_TRUE(client->code(command));
        body(*client);
        EXPECT_TRUE(client->end_of_message());
        // Runs the whole server side before returning, so g_result is set and the answer is
        // already on its way when the client turns to reading.
        dc_->HandleReqThenRelease(server);
        client->decode();
        return client;
    }
    std::unique_ptr<ReliSock> request(int command) {
        return request(command, [](ReliSock&) {});
    }
    std::vector<std::string> config_val(const std::string& name) {
        std::unique_ptr<ReliSock> client = request(DC_CONFIG_VAL, [&](ReliSock& s) {
            // code() reads or writes through a non-const reference, so the constant name needs a
            // copy it can bind to.
            std::string copy = name;
            s.code(copy);
        });
        std::vector<std::string> answer;
        // Gathers strings up to the end of the message. One empty string gives {""}, which differs
        // from the {} of a message with no strings.
        std::string text;
        while (!client->at_end_of_message() && client->code(text)) answer.push_back(text);
        return answer;
    }
    std::string dir_;
    DaemonCore* dc_ = nullptr;
    ReliSockListener listener_;
    DaemonCommandProtocolMaker previous_ = nullptr;
};

TEST_F(StandardCommandsTest, NoOpsAreGrantedOrDeniedByTheHostLists) {
    struct Case {
        int command;
        int result;
    };
    // Only DC_NOP_WRITE meets a deny list, so it alone gives -1; the others reach their handler,
    // which returns 1.
    const Case cases[] = {{DC_NOP, 1}, {DC_NOP_READ, 1}, {DC_NOP_WRITE, -1}, {DC_NOP_ADMINISTRATOR, 1}};
    for (const Case& c : cases) {
        request(c.command);
        EXPECT_EQ(g_result, c.result) << c.command;
    }
    EXPECT_TRUE(logged("PERMISSION DENIED"));
}

TEST_F(StandardCommandsTest, ConfigurationNamesByPattern) {
    // The anchors matter: without them the pattern would also match MASTER_LOG, which SetUp
    // defines.
    EXPECT_EQ(config_val("?names:^LOG$"), std::vector<std::string>{"LOG"});
    EXPECT_EQ(g_result, 1);
    // No match is still a success, answered with a single empty string.
    EXPECT_EQ(config_val("?names:^NO_SUCH_NAME_ANYWHERE$"), std::vector<std::string>{""});
    // An unclosed parenthesis can't be compiled as a pattern. The text after the prefix depends on
    // the regex library, so only the start is compared; rfind with position 0 is a starts-with
    // test.
    std::vector<std::string> bad = config_val("?names:(");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].rfind("!error:regex:", 0), 0u) << bad[0];
    EXPECT_EQ(g_result, 0);
    std::vector<std::string> unsupported = config_val("?foo");
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(unsupported[0], "!error:unsup:1: '?foo' is not supported");
    EXPECT_EQ(g_result, 0);
}

TEST_F(StandardCommandsTest, FetchLogSendsTheNamedFileAndRefusesPathsOutOfItsDirectory) {
    // The temporary stream is closed at the end of the statement, so the line is on disk before
    // the fetch. The request name MASTER.old leads to this file: MASTER selects the MASTER_LOG
    // parameter, and .old is appended to its value.
    std::ofstream(dir_ + "/MasterLog.old") << "old log lines\n";
    auto fetch = [&](int type, const std::string& name) {
        return request(DC_FETCH_LOG, [&](ReliSock& s) {
            int t = type;
            std::string n = name;
            s.code(t);
            s.code(n);
        });
    };
    std::unique_ptr<ReliSock> client = fetch(0, "MASTER.old");
    int code = -1;
    // The answer is a status number followed by the file, so the status has to be read first;
    // get_file would otherwise start on the wrong bytes.
    ASSERT_TRUE(client->code(code));
    EXPECT_EQ(code, 0);
    int64_t size = 0;
    ASSERT_GE(client->get_file(&size, (dir_ + "/fetched").c_str(), true), 0);
    std::ifstream in(dir_ + "/fetched");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "old log lines");
    EXPECT_EQ(g_result, 1);

    // Separators are tried on both sides of the first dot, in both slash styles. The expected 0
    // shows that the handler itself refused, since a permission denial would give -1.
    for (const char* bad : {"MASTER.old/../x", "MASTER.old\\x", "../MASTER.old", "MA/STER.old"}) {
        fetch(0, bad);
        EXPECT_EQ(g_result, 0) << bad;
    }
    EXPECT_TRUE(logged("invalid file extension specified by user"));

    // The name is well formed but no parameter stands behind it, so the client gets status 1
    // rather than a closed connection.
    client = fetch(0, "NOPE.old");
    ASSERT_TRUE(client->code(code));
    EXPECT_EQ(code, 1) << "no NOPE_LOG parameter";
    EXPECT_FALSE(logged("remote side hung up"));
}

TEST_F(StandardCommandsTest, PurgeRemovesOldEntriesWithoutFollowingLinks) {
    const std::string history = dir_ + "/history";
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(history.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(history + "/old_job") << "x";
    std::ofstream(outside + "/kept") << "x";
    ASSERT_EQ(symlink((outside + "/kept").c_str(), (history + "/link").c_str()), 0);
    param_table_set("MALVEK.PER_JOB_HISTORY_DIR", history.c_str());
    std::unique_ptr<ReliSock> client = request(DC_PURGE_LOG, [](ReliSock& s) {
        // A cutoff one hour ahead makes files created a moment ago count as old, with no need to
        // change their times.
        int64_t cutoff = time(nullptr) + 3600;
        s.code(cutoff);
    });
    int code = -1;
    ASSERT_TRUE(client->code(code));
    EXPECT_EQ(code, 1);
    EXPECT_NE(access((history + "/old_job").c_str(), F_OK), 0);
    struct stat st {};
    // lstat looks at the link itself. access would follow it, and would also fail for a link left
    // behind with its target deleted.
    EXPECT_NE(lstat((history + "/link").c_str(), &st), 0) << "the link itself is removed";
    EXPECT_EQ(access((outside + "/kept").c_str(), F_OK), 0) << "its target stays";
}

TEST_F(StandardCommandsTest, InstanceIdIsSixteenHexDigitsAndStaysTheSame) {
    std::string first, second;
    for (std::string* out : {&first, &second}) {
        std::unique_ptr<ReliSock> client = request(DC_QUERY_INSTANCE);
        char bytes[16];
        // The sixteen bytes come without a terminator, so the string is built with an explicit
        // length.
        ASSERT_EQ(client->code_bytes(bytes, 16), 16);
        out->assign(bytes, 16);
    }
    EXPECT_EQ(first, second);
    for (char c : first) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(c)) && !isupper(c)) << first;
}

TEST_F(StandardCommandsTest, ASecondSigtermIsIgnoredUntilForceShutdownRearmsIt) {
    dc_main_shutdown_graceful = count_graceful;
    // The direct calls below don't need this registration; the peaceful off does, since it raises
    // the signal through the framework.
    dc_->Register_Signal(15, "SIGTERM", handle_dc_sigterm, "handle_dc_sigterm()");
    handle_dc_sigterm(nullptr, 15);
    handle_dc_sigterm(nullptr, 15);
    EXPECT_EQ(g_graceful, 1);
    EXPECT_TRUE(logged("Got SIGTERM, but we've already done graceful shutdown.  Ignoring."));
    request(DC_SET_FORCE_SHUTDOWN);
    EXPECT_EQ(g_result, 1);
    handle_dc_sigterm(nullptr, 15);
    EXPECT_EQ(g_graceful, 2);
    // Three SIGTERMs have been handled but two timers started: the ignored one started none.
    EXPECT_EQ(count_logged("Started timer to call main_shutdown_fast in 1800 seconds"), 2);

    // A peaceful off raises SIGTERM here and sets no fast-shutdown timer.
    rearm_sigterm();
    request(DC_OFF_PEACEFUL);
    // The request only raises the signal; this cycle delivers it to handle_dc_sigterm, which takes
    // the count from 2 to 3.
    run_one_cycle(*dc_);
    EXPECT_EQ(g_graceful, 3);
    EXPECT_TRUE(logged("Peaceful shutdown in effect.  No timeout enforced."));
    EXPECT_EQ(count_logged("Started timer to call main_shutdown_fast"), 2);
}

TEST_F(StandardCommandsTest, NamesPeersSendForFilesAreChecked) {
    struct Case {
        const char* name;
        bool safe;
    };
    // A single leading dot is fine, as in .old, while two dots or either kind of slash make a name
    // unsafe. An empty name passes.
    const Case cases[] = {{"MASTER", true}, {".old", true}, {"", true},          {"a/b", false},
                          {"a\\b", false},  {"..", false},  {".old/../x", false}};
    for (const Case& c : cases) EXPECT_EQ(fetch_name_is_safe(c.name), c.safe) << c.name;
}

TEST_F(StandardCommandsTest, CookiesComeFromTheGeneratorAndAFailedDrawKeepsTheOldOne) {
    handle_cookie_refresh();
    int length = 0;
    unsigned char* first = nullptr;
    ASSERT_TRUE(get_daemon_cookie(length, first));
    // The length counts the terminator: 127 hex digits at 0 to 126 and a zero byte at 127.
    ASSERT_EQ(length, 128);
    std::string text(reinterpret_cast<char*>(first), 127);
    EXPECT_EQ(first[127], 0);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
    EXPECT_FALSE(logged(text)) << "the cookie is never logged";

    platform::fail_secure_random_for_testing(true);
    handle_cookie_refresh();
    // Switched back before the next assertion, which could leave the test early and let the forced
    // failure reach later tests.
    platform::fail_secure_random_for_testing(false);
    unsigned char* second = nullptr;
    ASSERT_TRUE(get_daemon_cookie(length, second));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(second), 127), text);
    // Each call to get_daemon_cookie hands out its own buffer, which the caller frees.
    free(first);
    free(second);
}

TEST_F(StandardCommandsTest, ServeCommandSocketsAnswersWhatIsWaiting) {
    auto* command_listener = new ReliSockListener();
    ASSERT_GE(dc_->RegisterCommandSocket(&command_listener->sock, "command socket"), 0);
    // The return value is the number of requests served, and the call comes back at once when
    // there are none.
    EXPECT_EQ(dc_->Serve_Command_Sockets(), 0) << "nothing waits";
    std::unique_ptr<ReliSock> client = command_listener->connect();
    client->encode();
    int command = DC_NOP;
    ASSERT_TRUE(client->code(command) && client->end_of_message());
    // The connection reaches the listener in the kernel's own time.
    struct pollfd waiting = {command_listener->sock.get_file_desc(), POLLIN, 0};
    // Waits up to a minute for the listener to become readable, because Serve_Command_Sockets
    // wouldn't wait for a connection still on its way.
    ASSERT_EQ(poll(&waiting, 1, 60000), 1);
    EXPECT_EQ(dc_->Serve_Command_Sockets(), 1);
    EXPECT_EQ(g_result, 1);
    param_table_set("SERVICE_COMMAND_SOCKET_MAX_SOCKET_INDEX", "-2");
    EXPECT_EQ(dc_->Serve_Command_Sockets(), 0);
    // The registration points at a socket inside the listener, so it has to be cancelled before
    // the listener is deleted.
    dc_->Cancel_Socket(&command_listener->sock);
    delete command_listener;
}

}  // namespace
