// Messages to daemons over real loopback sockets: the message's own states
// (defaults, deadline, cancel, the callback that fires once), a blocking
// send read by a listener thread, a non-blocking send carried by the
// framework's loop with a reply read back, and the framework's session
// invalidation, which reaches a peer without UDP over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>

#include "platform/clock_seam.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

namespace {

constexpr int kTestCommand = 60014;

class Counter : public Service {
public:
    int fired = 0;
    int last_status = -1;
    void done(DCMsgCallback* cb) {
        ++fired;
        last_status = cb->getMessage() ? cb->getMessage()->deliveryStatus() : -1;
    }
};

class MessageTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        SecMan::resetProcessStateForTests();
        saved = framework_services();
    }
    void TearDown() override {
        set_framework_services(saved);
        delete daemon_core_instance;
        TimerManager::ResetInstanceForTests();
        SecMan::resetProcessStateForTests();
        LoggedTest::TearDown();
    }
    const char* extra_flags() const override { return "D_FULLDEBUG D_SECURITY D_COMMAND"; }
    // A loopback listener and the contact string that reaches it over TCP only.
    std::string listen_tcp(ReliSock& listener) {
        EXPECT_TRUE(listener.listen(CP_IPV4, 0));
        return "<127.0.0.1:" + std::to_string(listener.local_port()) + "?noUDP>";
    }
    // Runs the loop until the accepted stream has bytes (bounded generously).
    void pump_until_readable(ReliSock& accepted) {
        for (int i = 0; i < 500; ++i) {
            struct pollfd p = {accepted.get_file_desc(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) return;
            daemon_core_instance->RunCycles(1);
        }
    }
    // Accepts the message's connection while the loop carries the send on,
    // and reads the command and its one string; null when that fails.
    std::unique_ptr<ReliSock> read_string_message(ReliSock& listener, int& command, std::string& text) {
        std::unique_ptr<ReliSock> in(listener.accept());
        if (!in) return nullptr;
        in->timeout(20);
        pump_until_readable(*in);
        in->decode();
        if (!in->code(command) || !in->code(text) || !in->end_of_message()) return nullptr;
        return in;
    }
    int occurrences(const std::string& text) const {
        std::string log = log_text();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    FrameworkServices saved;
};

TEST_F(MessageTest, DefaultsDeadlinesAndCancelledMessages) {
    classy_counted_ptr<DCMsg> msg(new DCStringMsg(kTestCommand, "x"));
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_PENDING);
    EXPECT_EQ(msg->timeout(), 20);
    EXPECT_EQ(msg->streamType(), 3);
    EXPECT_EQ(msg->deadline() - clock_seam().now(), 600);
    msg->setDeadlineSeconds(-1);
    EXPECT_EQ(msg->deadline(), 0);
    EXPECT_FALSE(msg->deadlineExpired());

    Counter counter;
    Daemon nowhere(DAEMON_ANY, "<127.0.0.1:1?noUDP>");
    // Cancelled before the start: fails at once, stays cancelled, the
    // callback fires once.
    msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&Counter::done), &counter));
    msg->cancel("not wanted");
    nowhere.sendMsg(msg);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_CANCELLED);
    EXPECT_EQ(counter.fired, 1);
    EXPECT_EQ(counter.last_status, DCMsg::STATUS_CANCELLED);
    EXPECT_NE(msg->errorText().find("TARNEL:6007:not wanted"), std::string::npos) << msg->errorText();
    EXPECT_TRUE(logged("Failed to send DC_INVALIDATE_KEY to"));
    msg->setOutcome(DCMsg::STATUS_DELIVERED);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_CANCELLED);

    // Quiet cancel through the callback: no failure line.
    classy_counted_ptr<DCMsg> quiet(new DCStringMsg(kTestCommand + 1, "y"));
    classy_counted_ptr<DCMsgCallback> cb(
        new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&Counter::done), &counter));
    quiet->attachCallback(cb);
    cb->cancelPending(true);
    nowhere.sendMsg(quiet);
    EXPECT_EQ(counter.fired, 2);
    EXPECT_EQ(occurrences("Failed to send"), 1);

    // A deadline one second in the past fails before any connection is tried.
    ClockSeam clock = system_clock_seam();
    clock.now = [] { return system_clock_seam().now() + 2; };
    classy_counted_ptr<DCMsg> past(new DCStringMsg(kTestCommand, "z"));
    past->setDeadlineSeconds(1);
    set_clock_seam(clock);
    nowhere.sendMsg(past);
    reset_clock_seam();
    EXPECT_EQ(past->deliveryStatus(), DCMsg::STATUS_FAILED);
    EXPECT_NE(past->errorText().find("6008:deadline for delivery of this message expired"), std::string::npos);
}

TEST_F(MessageTest, BlockingSendReachesAListener) {
    ReliSock listener;
    std::string contact = listen_tcp(listener);
    std::string got;
    int command = 0;
    std::thread peer([&] {
        std::unique_ptr<ReliSock> in(listener.accept());
        if (!in) return;
        in->timeout(20);
        in->decode();
        in->code(command);
        in->code(got);
        in->end_of_message();
    });
    Daemon daemon(DAEMON_ANY, contact.c_str());
    classy_counted_ptr<DCMsg> msg(new DCStringMsg(kTestCommand, "sess#1"));
    msg->setRawProtocol(true);
    daemon.sendMessageAndWait(msg);
    peer.join();
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_DELIVERED) << msg->errorText();
    EXPECT_EQ(command, kTestCommand);
    EXPECT_EQ(got, "sess#1");
    EXPECT_TRUE(logged("Completed DC_INVALIDATE_KEY to"));
}

// A message that waits for a reply string after sending.
class AskMsg : public DCStringMsg {
public:
    using DCStringMsg::DCStringMsg;
    MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock) override {
        messenger->awaitReply(this, sock);
        return CLOSURE_CONTINUE;
    }
};

TEST_F(MessageTest, NonBlockingSendWithAReplyThroughTheLoop) {
    ASSERT_TRUE((new DaemonCore())->InitAsyncPipe());
    ReliSock listener;
    std::string contact = listen_tcp(listener);
    Counter counter;
    Daemon daemon(DAEMON_ANY, contact.c_str());
    classy_counted_ptr<DCMsg> msg(new AskMsg(kTestCommand, "question"));
    msg->setRawProtocol(true);
    msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&Counter::done), &counter));
    daemon.sendMsg(msg);

    int command = 0;
    std::string text;
    std::unique_ptr<ReliSock> in = read_string_message(listener, command, text);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(text, "question");
    EXPECT_EQ(counter.fired, 0) << "not while the reply is awaited";

    in->encode();
    std::string answer = "answer";
    ASSERT_TRUE(in->code(answer) && in->end_of_message());
    for (int i = 0; i < 500 && counter.fired == 0; ++i) daemon_core_instance->RunCycles(1);
    EXPECT_EQ(counter.fired, 1);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_DELIVERED) << msg->errorText();
    EXPECT_EQ(static_cast<DCStringMsg*>(msg.get())->text(), "answer");
}

TEST_F(MessageTest, SessionInvalidationGoesOverTcpToAPeerWithoutUdp) {
    param_table_set("SEC_INVALIDATE_SESSIONS_VIA_TCP", "false");
    DaemonCore* dc = new DaemonCore();
    ASSERT_TRUE(dc->InitAsyncPipe());
    dc->applyConfig();
    install_framework_message_service();
    ReliSock listener;
    std::string contact = listen_tcp(listener);
    dc->invalidatePeerSession(contact.c_str(), "sess#9");

    int command = 0;
    std::string text;
    ASSERT_NE(read_string_message(listener, command, text), nullptr);
    EXPECT_EQ(command, 60014);
    EXPECT_EQ(text, "sess#9");
}

}  // namespace
