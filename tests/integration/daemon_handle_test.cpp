// The daemon handle against the test daemon run as a child process over
// loopback: waiting and non-blocking starts, a refused port, the instance
// id, the clock offset of a daemon whose clock runs an hour ahead, the
// record command with the daemon's scripted replies, and a local daemon
// found through the record file it writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/authentication.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// The daemon writes its address file before its record file: true once the
// file is there (real time, at most a minute, which only a fault takes).
bool file_appears(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (access(path.c_str(), R_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(10000);
    }
    return true;
}

constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

class DaemonHandleProcessTest : public TestDaemonTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY D_FULLDEBUG D_COMMAND"; }
    void SetUp() override {
        TestDaemonTest::SetUp();
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "BLOWFISH");
    }
    void TearDown() override {
        Daemon::resetTimeoutMultiplier();
        TestDaemonTest::TearDown();
    }
    std::unique_ptr<TestDaemon> daemon_with(std::vector<std::string> settings) {
        settings.push_back("TEST_DAEMON_PROFILE=claimtobe");
        settings.push_back("ALLOW_DAEMON=*");
        settings.push_back("TEST_DAEMON_REPLY_FILE=" + path("reply"));
        return start_daemon(settings);
    }
};

struct Callback {
    int calls = 0;
    bool success = true;
    Sock* sock = reinterpret_cast<Sock*>(1);
    static void note(bool success, Sock* sock, ErrorStack*, void* data) {
        Callback* self = static_cast<Callback*>(data);
        ++self->calls;
        self->success = success;
        self->sock = sock;
    }
};

TEST_F(DaemonHandleProcessTest, StartsAndBuiltInQueries) {
    auto peer = daemon_with({});
    Daemon daemon(DAEMON_ANY, peer->contact().c_str());
    ErrorStack errors;
    std::unique_ptr<Sock> sock(daemon.startCommand(TEST_PAYLOAD_WAIT, Daemon::kTcp, 20, &errors));
    ASSERT_NE(sock, nullptr) << errors.joinedText();
    int value = 41;
    sock->encode();
    ASSERT_TRUE(sock->code(value) && sock->end_of_message());
    sock->decode();
    ASSERT_TRUE(sock->code(value));
    EXPECT_EQ(value, 42);

    EXPECT_TRUE(daemon.sendPlainCommand(DC_NOP));

    std::string id;
    ASSERT_TRUE(daemon.getInstanceID(id));
    EXPECT_EQ(id.size(), 16u);
    std::string again;
    ASSERT_TRUE(daemon.getInstanceID(again));
    EXPECT_EQ(again, id);

    int32_t lowest = -1, highest = -1;
    EXPECT_TRUE(daemon.getTimeOffsetRange(lowest, highest));
    EXPECT_LE(lowest, 1);
    EXPECT_GE(highest, -1);
}

TEST_F(DaemonHandleProcessTest, FailedStarts) {
    int closed_port = 0;
    {
        ReliSock listener;
        ASSERT_TRUE(listener.bind(CP_IPV4, false, 0, true));
        closed_port = listener.local_port();
    }
    const std::string contact = "<127.0.0.1:" + std::to_string(closed_port) + ">";
    Daemon refused(DAEMON_ANY, contact.c_str());
    ErrorStack errors;
    EXPECT_EQ(refused.startCommand(DC_NOP, Daemon::kTcp, 5, &errors), nullptr);
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_STREQ(errors.subsystemAt(0), "TARNEL");
    EXPECT_EQ(errors.codeAt(0), 6001);
    EXPECT_EQ(std::string(errors.messageAt(0)), "Failed to connect to " + contact);
    EXPECT_FALSE(refused.sendPlainCommand(DC_NOP));
    int32_t offset = 5;
    EXPECT_FALSE(refused.getTimeOffset(offset));
    EXPECT_EQ(offset, 0);

    // Nothing names where a local tovrin is: the callback hears of it once.
    Daemon nowhere(DAEMON_TOVRIN);
    Callback callback;
    ErrorStack async_errors;
    EXPECT_EQ(nowhere.beginCommandAsync(DC_NOP, Daemon::kTcp, 5, &async_errors, &Callback::note, &callback),
              StartCommandDone);
    EXPECT_EQ(callback.calls, 1);
    EXPECT_FALSE(callback.success);
    EXPECT_EQ(callback.sock, nullptr);
    EXPECT_EQ(nowhere.errorCode(), DR_LOCATE_FAILED);
}

TEST_F(DaemonHandleProcessTest, RecordCommandReplies) {
    auto peer = daemon_with({});
    Daemon daemon(DAEMON_ANY, peer->contact().c_str());
    const struct {
        const char* reply;  // the scripted reply record's lines
        bool ok;
        int code;
        const char* error;  // null: none recorded
    } cases[] = {
        {"Result = \"success\"\n", true, 1, nullptr},
        {"Result = \"SUCCESS\"\n", true, 1, nullptr},
        {"Result = \"Failure\"\n", false, 2,
         "Reply Lodax returned 'Failure' but does not have the ErrorString attribute"},
        {"Result = \"NotAuthorized\"\nErrorString = \"not you\"\n", false, 4, "not you"},
        {"Result = \"Whatever\"\nErrorString = \"odd\"\n", false, -1, "odd"},
        {"Other = 1\n", false, 7, "Reply Lodax does not have Result attribute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        write_file(path("reply"), std::string(c.reply) + "...\n");
        Daemon handle(daemon);
        compat_lodax::Lodax request, reply;
        request.AssignValue("Question", 1);
        EXPECT_EQ(handle.sendCACmd(&request, &reply, false, 20), c.ok);
        EXPECT_EQ(handle.errorCode(), c.code);
        if (c.error) {
            EXPECT_STREQ(handle.error(), c.error);
        }
        EXPECT_STREQ(request.OwnKindName(), "Command");
        EXPECT_STREQ(request.TargetKindName(), "Reply");
        long long served = 0;
        EXPECT_TRUE(reply.LookupIntValue("ServedCommand", served));
        EXPECT_EQ(served, 1200);
    }

    // Forced authentication starts LX_AUTH_CMD and still logs LX_CMD's name;
    // a time-out of -1 leaves the socket's own.
    write_file(path("reply"), "Result = \"Success\"\n...\n");
    compat_lodax::Lodax request, reply;
    ReliSock sock;
    EXPECT_TRUE(daemon.sendCACmd(&request, &reply, &sock, true, -1));
    long long served = 0;
    EXPECT_TRUE(reply.LookupIntValue("ServedCommand", served));
    EXPECT_EQ(served, 1000);
    EXPECT_TRUE(sock.triedAuthentication());
    // The start's own 20 seconds stay; a time-out of 0 or more replaces them.
    EXPECT_EQ(sock.timeout(0), 20);
    ReliSock timed;
    EXPECT_TRUE(daemon.sendCACmd(&request, &reply, &timed, false, 33));
    EXPECT_EQ(timed.timeout(0), 33);
    EXPECT_TRUE(logged("Daemon::sendCACmd(LX_CMD,...) making connection to " + peer->contact()));
    EXPECT_FALSE(logged("Daemon::sendCACmd(LX_AUTH_CMD"));

    EXPECT_FALSE(daemon.sendCACmd(nullptr, &reply, false));
    EXPECT_EQ(daemon.errorCode(), DR_INVALID_REQUEST);
    EXPECT_STREQ(daemon.error(), "sendCACmd() called with no request Lodax");
}

TEST_F(DaemonHandleProcessTest, LocalDaemonFromItsRecordFile) {
    auto peer = daemon_with({"TEST_DAEMON_DAEMON_AD_FILE=" + path("d/record")});
    ASSERT_TRUE(file_appears(path("d/record"))) << "the test daemon wrote no record file";
    param_table_set("TOVRIN_DAEMON_AD_FILE", path("d/record").c_str());
    Daemon daemon(DAEMON_TOVRIN);
    ASSERT_NE(daemon.addr(), nullptr) << (daemon.error() ? daemon.error() : "");
    // The record names the daemon's public contact, the address file its
    // own: the same host and port.
    EXPECT_EQ(Sinful(daemon.addr()).portNumber(), Sinful(peer->contact().c_str()).portNumber());
    EXPECT_STREQ(Sinful(daemon.addr()).hostText(), Sinful(peer->contact().c_str()).hostText());
    EXPECT_TRUE(daemon.isLocal());
    EXPECT_STREQ(daemon.version(), VarkelVersion());
    EXPECT_TRUE(daemon.sendPlainCommand(DC_NOP));
}

TEST_F(DaemonHandleProcessTest, ClockOffsetOfADaemonAnHourAhead) {
    if (access(kFakeTimeLibrary, R_OK) != 0)
        GTEST_SKIP() << "libfaketime is not installed (" << kFakeTimeLibrary << ")";
    // Only the child inherits the clock library.
    setenv("LD_PRELOAD", kFakeTimeLibrary, 1);
    setenv("FAKETIME", "+1h", 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string saved_asan = asan ? asan : "";
    // Clang's sanitizer runtime reads the clock while it holds an allocator
    // lock, the first time it maps memory for a size of block; the clock
    // library, not yet set up, then allocates and waits on that same lock
    // for ever.  With no periodic release the runtime never reads the clock.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1", 1);
    auto peer = daemon_with({});
    unsetenv("LD_PRELOAD");
    unsetenv("FAKETIME");
    unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
    if (asan) {
        setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    Daemon daemon(DAEMON_ANY, peer->contact().c_str());
    int32_t offset = 0;
    ASSERT_TRUE(daemon.getTimeOffset(offset));
    EXPECT_NEAR(offset, 3600, 1);
}

}  // namespace
