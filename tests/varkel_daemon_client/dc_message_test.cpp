// Messages to daemons over real loopback sockets: the message's own states
// (defaults, deadline, cancel, the callback that fires once), a blocking
// send read by a listener thread, a non-blocking send carried by the
// framework's loop with a reply read back, and the framework's session
// invalidation, which reaches a peer without UDP over TCP.
#include <chrono>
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
#include "varkel_daemon_client/msg_counter.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Sends messages to listeners on the loopback address and checks what the peer read, what status
// and error the message kept, and how often its callback fired. The base fixture supplies
// listeners and helpers that turn the framework's loop in the test's own thread while the same
// thread plays the peer. The outcome fixture adds a framework, a peer on its own thread and a
// clock moved by hand. Waiting loops measure real time even then, since the hand-moved clock
// stands still. A peer thread uses the test's listener by reference and must be joined before that
// listener goes away.
constexpr int kTestCommand = 60014;

using Counter = MsgCounter;

class MessageTest : public LoggedTest {
protected:
    // Security state belongs to the process, so it is cleared before and after each test to keep
    // sessions from leaking between them. The framework services are saved because a test may
    // install its own.
    void SetUp() override {
        LoggedTest::SetUp();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        SecMan::resetProcessStateForTests();
        saved_ = framework_services();
    }
    // The services are restored before the framework is deleted. Tests that create no framework
    // rely on deleting a null pointer being harmless. A test that does create one leaves it to
    // this method and must not leave a deleted one behind.
    void TearDown() override {
        set_framework_services(saved_);
        delete daemon_core_instance;
        TimerManager::ResetInstanceForTests();
        SecMan::resetProcessStateForTests();
        LoggedTest::TearDown();
    }
    const char* extra_flags() const override { return "D_FULLDEBUG D_SECURITY D_COMMAND"; }
    // A loopback listener and the contact string that reaches it over TCP only.
    std::string listen_tcp(ReliSock& listener) {
        // Port 0 lets the system pick a free port, so the contact string can only be built after
        // the listen succeeded.
        EXPECT_TRUE(listener.listen(CP_IPV4, 0));
        return "<127.0.0.1:" + std::to_string(listener.local_port()) + "?noUDP>";
    }
    // Runs the loop until the accepted stream has bytes (bounded generously).
    void pump_until_readable(ReliSock& accepted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // The loop runs in this same thread, so the wait is kept to 10 milliseconds and
            // alternates with one cycle; a longer wait would hold up the very send it waits for.
            // On timeout the method just returns and the caller's read fails.
            struct pollfd p = {accepted.get_file_desc(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) return;
            daemon_core_instance->RunCycles(1);
        }
    }
    // Runs the loop until the message's end is reported (real time, a
    // minute at most: a cycle ends on any event, and their number is no
    // measure of time).
    static void pump_until_fired(const Counter& counter) {
        // Running out of time is not reported here; the caller's check of the counter shows it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter.fired == 0 && std::chrono::steady_clock::now() < deadline) daemon_core_instance->RunCycles(1);
    }
    // Accepts the message's connection while the loop carries the send on,
    // and reads the command and its one string; null when that fails.
    std::unique_ptr<ReliSock> read_string_message(ReliSock& listener, int& command, std::string& text) {
        // Accepting happens in the thread that also runs the loop, so the message must have been
        // started before this is called.
        std::unique_ptr<ReliSock> in(listener.accept());
        if (!in) return nullptr;
        in->timeout(20);
        pump_until_readable(*in);
        in->decode();
        // The order is fixed by the sender: command, string, end of message. The caller owns the
        // returned stream and keeps it open if it wants to answer on it.
        if (!in->code(command) || !in->code(text) || !in->end_of_message()) return nullptr;
        return in;
    }
    // Works on one snapshot of the log. The search resumes one character after each hit, so
    // overlapping matches count: "aa" occurs twice in "aaa".
    int occurrences(const std::string& text) const {
        std::string log = log_text();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    FrameworkServices saved_;
};

TEST_F(MessageTest, DefaultsDeadlinesAndCancelledMessages) {
    classy_counted_ptr<DCMsg> msg(new DCStringMsg(kTestCommand, "x"));
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_PENDING);
    EXPECT_EQ(msg->timeout(), 20);
    EXPECT_EQ(msg->streamType(), 3);
    EXPECT_EQ(msg->deadline() - clock_services().now(), 600);
    // A negative number of seconds means no deadline. It is stored as 0, which does not count as
    // expired although 0 lies far in the past.
    msg->setDeadlineSeconds(-1);
    EXPECT_EQ(msg->deadline(), 0);
    EXPECT_FALSE(msg->deadlineExpired());

    Counter counter;
    // Neither the cancelled messages nor the late one gets as far as connecting, so no listener is
    // needed.
    Daemon nowhere(DAEMON_ANY, "<127.0.0.1:1?noUDP>");
    // Cancelled before the start: fails at once, stays cancelled, the
    // callback fires once.
    msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&MsgCounter::done), &counter));
    msg->cancel("not wanted");
    nowhere.sendMsg(msg);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_CANCELLED);
    EXPECT_EQ(counter.fired, 1);
    EXPECT_EQ(counter.last_status, DCMsg::STATUS_CANCELLED);
    EXPECT_NE(msg->errorText().find("TARNEL:6007:not wanted"), std::string::npos) << msg->errorText();
    // The log names the command by its number, and this is the name it has for 60014.
    EXPECT_TRUE(logged("Failed to send DC_INVALIDATE_KEY to"));
    // A cancelled message keeps its status even when a later step reports success.
    msg->setOutcome(DCMsg::STATUS_DELIVERED);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_CANCELLED);

    // Quiet cancel through the callback: no failure line.
    classy_counted_ptr<DCMsg> quiet(new DCStringMsg(kTestCommand + 1, "y"));
    classy_counted_ptr<DCMsgCallback> cb(
        new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&MsgCounter::done), &counter));
    quiet->attachCallback(cb);
    // The argument asks for silence: the message still fails and its callback still fires, but no
    // failure line is written.
    cb->cancelPending(true);
    nowhere.sendMsg(quiet);
    EXPECT_EQ(counter.fired, 2);
    // The one line comes from the first message. The counter is shared by both messages, hence 2
    // above.
    EXPECT_EQ(occurrences("Failed to send"), 1);

    // A deadline one second in the past fails before any connection is tried.
    ClockSeam clock = system_clock_services();
    // Reads the system clock directly. Going through the installed services would make the
    // function call itself without end once it is installed.
    clock.now = [] { return system_clock_services().now() + 2; };
    classy_counted_ptr<DCMsg> past(new DCStringMsg(kTestCommand, "z"));
    // The deadline is set while the real clock is still in place, at now + 1. The clock installed
    // next reads now + 2. Set after the switch, the deadline would move along with the clock and
    // still lie ahead.
    past->setDeadlineSeconds(1);
    set_clock_services(clock);
    nowhere.sendMsg(past);
    reset_clock_services();
    EXPECT_EQ(past->deliveryStatus(), DCMsg::STATUS_FAILED);
    EXPECT_NE(past->errorText().find("6008:deadline for delivery of this message expired"), std::string::npos);
}

TEST_F(MessageTest, BlockingSendReachesAListener) {
    ReliSock listener;
    std::string contact = listen_tcp(listener);
    std::string got;
    int command = 0;
    // The send below blocks this thread, so the peer needs its own. It writes to the test's locals
    // by reference.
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
    // The peer takes the command number as the first item on the stream and answers no handshake.
    msg->setRawProtocol(true);
    // This path needs no event loop, and the test creates no framework.
    daemon.sendMessageAndWait(msg);
    // The join comes before the checks because the thread writes the values they read.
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
    // Asking for the reply and returning CLOSURE_CONTINUE keeps the exchange open, so the message
    // is not reported as finished when the sending is done.
    MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock) override {
        messenger->awaitReply(this, sock);
        return CLOSURE_CONTINUE;
    }
};

TEST_F(MessageTest, NonBlockingSendWithAReplyThroughTheLoop) {
    // The new framework is reached through daemon_core_instance, which the helpers use and
    // TearDown deletes.
    ASSERT_TRUE((new DaemonCore())->InitAsyncPipe());
    ReliSock listener;
    std::string contact = listen_tcp(listener);
    Counter counter;
    Daemon daemon(DAEMON_ANY, contact.c_str());
    classy_counted_ptr<DCMsg> msg(new AskMsg(kTestCommand, "question"));
    msg->setRawProtocol(true);
    msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&MsgCounter::done), &counter));
    daemon.sendMsg(msg);

    int command = 0;
    std::string text;
    // Carries the send from the connection to the last byte by running the loop, so the message
    // has been fully sent when this returns.
    std::unique_ptr<ReliSock> in = read_string_message(listener, command, text);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(text, "question");
    EXPECT_EQ(counter.fired, 0) << "not while the reply is awaited";

    in->encode();
    // The same code call reads or writes depending on the stream's direction, so it is given a
    // variable and not a literal.
    std::string answer = "answer";
    ASSERT_TRUE(in->code(answer) && in->end_of_message());
    pump_until_fired(counter);
    EXPECT_EQ(counter.fired, 1);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_DELIVERED) << msg->errorText();
    // The reply is read into the message's own text and replaces the question.
    EXPECT_EQ(static_cast<DCStringMsg*>(msg.get())->text(), "answer");
}

TEST_F(MessageTest, SessionInvalidationGoesOverTcpToAPeerWithoutUdp) {
    // The setting asks for UDP, but the contact string carries noUDP, and that wins. It is set
    // before applyConfig so that the framework can pick it up.
    param_table_set("SEC_INVALIDATE_SESSIONS_VIA_TCP", "false");
    DaemonCore* dc = new DaemonCore();
    ASSERT_TRUE(dc->InitAsyncPipe());
    dc->applyConfig();
    // Must come before the invalidation, which is sent through the installed service. TearDown
    // puts the saved services back.
    install_framework_message_service();
    ReliSock listener;
    std::string contact = listen_tcp(listener);
    dc->invalidatePeerSession(contact.c_str(), "sess#9");

    int command = 0;
    std::string text;
    ASSERT_NE(read_string_message(listener, command, text), nullptr);
    // Written as a number and not as the test's constant, because here the framework chooses the
    // command.
    EXPECT_EQ(command, 60014);
    EXPECT_EQ(text, "sess#9");
}

// ---------------------------------------------------------------- outcomes

// The clock the framework and the messages read, moved by hand.
int64_t g_fake_now = 0;
int64_t fake_now() { return g_fake_now; }

// Reports a socket failure from inside the encoding step, so the path of a failed write is taken
// on a healthy connection without having to break one.
class FailingEncodeMsg : public DCStringMsg {
public:
    using DCStringMsg::DCStringMsg;
    bool encodeBody(DCMessenger*, Sock* sock) override {
        onSocketFailed(sock);
        return false;
    }
};

// A peer that accepts one message, reads its command and string, then
// answers as scripted (or not at all) and closes.
enum class PeerReply { kNone, kStringAndExtra, kClose };

class OutcomeTest : public MessageTest {
protected:
    // The hand-moved clock starts at the real time and is installed before the framework is
    // created, so the framework sees no jump between two clocks.
    void SetUp() override {
        MessageTest::SetUp();
        g_fake_now = system_clock_services().now();
        ClockSeam clock = system_clock_services();
        clock.now = fake_now;
        set_clock_services(clock);
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
    }
    // The join comes first, since destroying a thread object that is still joinable ends the
    // program. It is a backstop: by now the test's listener is gone, so tests using a peer join it
    // themselves.
    void TearDown() override {
        if (peer_.joinable()) peer_.join();
        reset_clock_services();
        MessageTest::TearDown();
    }
    void serve_once(ReliSock& listener, PeerReply reply) {
        // Only one peer may exist at a time, because assigning over a joinable thread ends the
        // program. The listener is captured by reference and must outlive the thread.
        peer_ = std::thread([&listener, reply] {
            std::unique_ptr<ReliSock> in(listener.accept());
            if (!in) return;
            in->timeout(20);
            in->decode();
            int command = 0;
            std::string text;
            if (!in->code(command) || !in->code(text) || !in->end_of_message()) return;
            // The other two replies take the same path and just close the stream when it goes out
            // of scope. What sets them apart is whether the message sent waits for an answer.
            if (reply == PeerReply::kStringAndExtra) {
                in->encode();
                // The extra number sits between the string and the end of the message. The
                // receiver reads its string successfully and then fails to find the end.
                int extra = 7;
                in->code(text);
                in->code(extra);
                in->end_of_message();
            }
        });
    }
    // The log written since the mark, and how often a text occurs in it.
    std::string since(size_t mark) const { return log_text().substr(mark); }
    bool logged_since(size_t mark, const std::string& text) const {
        return since(mark).find(text) != std::string::npos;
    }
    int count_since(size_t mark, const std::string& text) const {
        const std::string log = since(mark);
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    void run_until_fired(const Counter& counter) {
        // Uses the steady clock, because the framework's clock moves only when a test moves it and
        // a wait based on it would never end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter.fired == 0 && std::chrono::steady_clock::now() < deadline) dc_->RunCycles(1);
    }
    DaemonCore* dc_ = nullptr;
    std::thread peer_;
};

TEST_F(OutcomeTest, EachWayAMessageEndsReportsOnceWithItsCode) {
    struct Row {
        const char* what;
        int expected_status;
        const char* expected_error;  // null: none expected
        bool failure_line;
    };
    // Two rows end without a failure line: the quiet cancel, which still carries its error, and
    // the delivery, which has none.
    const Row rows[] = {
        {"cancelled", DCMsg::STATUS_CANCELLED, "TARNEL:6007:operation was canceled", true},
        {"quiet cancel", DCMsg::STATUS_CANCELLED, "TARNEL:6007:operation was canceled", false},
        {"deadline past", DCMsg::STATUS_FAILED, "TARNEL:6008:deadline for delivery of this message expired", true},
        {"connect failure", DCMsg::STATUS_FAILED, "SECMAN:2003:TCP connection to daemon at <127.0.0.1:1> failed.",
         true},
        {"encode failure", DCMsg::STATUS_FAILED, "TARNEL:6003:failed writing to socket", true},
        {"reply without end", DCMsg::STATUS_FAILED, "TARNEL:6002:failed to read EOM", true},
        {"reply never comes", DCMsg::STATUS_FAILED, "TARNEL:6004:failed reading from socket", true},
        {"delivered", DCMsg::STATUS_DELIVERED, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The log is shared by the rows, so each looks only at what was written after its own
        // start.
        const size_t mark = log_text().size();
        ReliSock listener;
        std::string contact = listen_tcp(listener);
        const std::string what = row.what;
        // Declared ahead of the message and its callback, which keeps a plain pointer to it, so it
        // is destroyed after them.
        Counter counter;
        classy_counted_ptr<DCMsg> msg;
        if (what == "encode failure") {
            msg = new FailingEncodeMsg(kTestCommand, "x");
        } else if (what == "reply without end" || what == "reply never comes") {
            msg = new AskMsg(kTestCommand, "x");
        } else {
            msg = new DCStringMsg(kTestCommand, "x");
        }
        msg->setRawProtocol(true);
        // Kept in a variable because the quiet cancel is made through the callback and not through
        // the message.
        classy_counted_ptr<DCMsgCallback> cb(
            new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&MsgCounter::done), &counter));
        msg->attachCallback(cb);
        if (what == "cancelled") msg->cancel();
        if (what == "quiet cancel") cb->cancelPending(true);
        if (what == "deadline past") {
            msg->setDeadlineSeconds(1);
            // The deadline is now + 1 and the clock goes to now + 2, one second late. The clock is
            // not moved back; later rows simply start from the new time.
            g_fake_now += 2;
        }
        // The row's listener stays open but unused; the message is pointed at port 1 instead.
        if (what == "connect failure") contact = "<127.0.0.1:1?noUDP>";
        if (what == "reply without end") serve_once(listener, PeerReply::kStringAndExtra);
        if (what == "reply never comes") serve_once(listener, PeerReply::kClose);
        if (what == "delivered") serve_once(listener, PeerReply::kNone);
        Daemon daemon(DAEMON_ANY, contact.c_str());
        daemon.sendMsg(msg);
        // A message that failed inside sendMsg has already fired its callback, and this returns
        // without running a cycle.
        run_until_fired(counter);
        // The listener belongs to this pass of the loop, so the peer must be finished before the
        // next row.
        if (peer_.joinable()) peer_.join();
        EXPECT_EQ(counter.fired, 1);
        EXPECT_EQ(msg->deliveryStatus(), row.expected_status) << msg->errorText();
        if (row.expected_error) {
            EXPECT_NE(msg->errorText().find(row.expected_error), std::string::npos) << msg->errorText();
        } else {
            EXPECT_EQ(msg->errorText(), "");
        }
        EXPECT_EQ(logged_since(mark, "Failed to send DC_INVALIDATE_KEY"), row.failure_line);
    }
}

TEST_F(OutcomeTest, SocketLimitDelaysTheStartByASecond) {
    // Enough registered sockets to pass the limit (it is ignored below 15).
    param_table_set("NETWORK_MAX_PENDING_CONNECTS", "16");
    std::vector<std::unique_ptr<ReliSock>> fillers;
    for (int i = 0; i < 16; ++i) {
        fillers.emplace_back(new ReliSock);
        ASSERT_TRUE(fillers.back()->listen(CP_IPV4, 0));
        // The null handler is cast to choose the overload. These sockets get no connections and
        // exist only to raise the count of registered sockets.
        ASSERT_GE(dc_->Register_Socket(fillers.back().get(), "filler", static_cast<SocketHandler>(nullptr), "none"), 0);
    }
    ReliSock listener;
    std::string contact = listen_tcp(listener);
    Counter counter;
    classy_counted_ptr<DCMsg> msg(new DCStringMsg(kTestCommand, "later"));
    msg->setRawProtocol(true);
    msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&MsgCounter::done), &counter));
    serve_once(listener, PeerReply::kNone);
    Daemon daemon(DAEMON_ANY, contact.c_str());
    daemon.sendMsg(msg);
    EXPECT_TRUE(logged("Delaying delivery of DC_INVALIDATE_KEY to"));
    EXPECT_TRUE(logged("because file descriptor safety level exceeded"));
    // The delay leaves the message pending and is no failure; sendMsg returns and the start is
    // left to a later cycle.
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_PENDING);

    // Brings the count below the limit again, so the second try is not put off too. It also takes
    // the sockets out of the framework before the vector destroys them.
    for (auto& filler : fillers) dc_->Cancel_Socket(filler.get());
    // The delay runs on the hand-moved clock, so without this step the loop would wait out its
    // full minute.
    g_fake_now += 1;
    run_until_fired(counter);
    // A message counts as delivered once sent, which may be before the peer
    // took the connection: the peer ends while its listener still lives.
    if (peer_.joinable()) peer_.join();
    EXPECT_EQ(counter.fired, 1);
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_DELIVERED) << msg->errorText();
}

TEST_F(OutcomeTest, RegisteringTheReplySocketFailsWithoutAFramework) {
    // A messenger on its own socket with no framework cannot wait.
    ReliSock listener;
    // Only the open port is needed. The connection is made by hand below, so the contact string is
    // not used.
    listen_tcp(listener);
    auto sock = std::make_shared<ReliSock>();
    ASSERT_TRUE(sock->connect(("<127.0.0.1:" + std::to_string(listener.local_port()) + ">").c_str(), 0, false));
    // The listener never accepts, but the system completes the connection for it, so sending works
    // and only waiting for the reply can fail.
    delete daemon_core_instance;
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(sock));
    classy_counted_ptr<DCMsg> msg(new AskMsg(kTestCommand, "x"));
    messenger->encodeAndSend(msg, sock.get());
    EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_FAILED);
    EXPECT_NE(msg->errorText().find("TARNEL:6005:failed to register socket (Register_Socket returned -1)"),
              std::string::npos)
        << msg->errorText();
    // Replaces the deleted framework, so dc_ and the fixture's teardown have a live one again.
    dc_ = new DaemonCore();
}

// ---------------------------------------------------------------- ChildAliveMsg

TEST_F(OutcomeTest, ChildAliveRetriesAsItsTriesAndDeadlineAllow) {
    struct Row {
        const char* what;
        int max_tries;
        bool blocking;
        bool deadline_past;
        int attempts;
    };
    // The limit counts all attempts, the first included: 3 gives three in total, and 0 still gives
    // one. An expired deadline stops the retries after the first failure, whatever tries are left.
    const Row rows[] = {
        {"no retries", 0, false, false, 1},
        {"three in a row", 3, true, false, 3},
        {"expired deadline", 3, true, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t mark = log_text().size();
        Daemon nowhere(DAEMON_ANY, "<127.0.0.1:1?noUDP>");
        classy_counted_ptr<ChildAliveMsg> msg(new ChildAliveMsg(1234, 300, row.max_tries, 0.5, row.blocking));
        msg->setRawProtocol(true);
        Counter counter;
        msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&MsgCounter::done), &counter));
        // Zero seconds sets the deadline to the current time, unlike a negative value, which
        // removes it. The step of one second then puts it in the past.
        if (row.deadline_past) msg->setDeadlineSeconds(0);
        if (row.deadline_past) g_fake_now += 1;
        nowhere.sendMessageAndWait(msg.get());
        // Read right after the blocking call, so the retries counted here took place within it.
        EXPECT_EQ(msg->tries(), row.attempts);
        EXPECT_EQ(count_since(mark, "ChildAliveMsg: failed to send DC_CHILDALIVE to parent"), row.attempts);
        EXPECT_EQ(logged_since(mark, "giving up because deadline expired"), row.deadline_past);
        // This message writes its own line for each failed attempt, and the general failure line
        // does not appear beside it.
        EXPECT_FALSE(logged_since(mark, "Failed to send DC_CHILDALIVE"));
        // The callback reports the end of the message and not of an attempt, so three failed tries
        // still fire it once.
        EXPECT_EQ(counter.fired, 1);
        EXPECT_EQ(msg->deliveryStatus(), DCMsg::STATUS_FAILED);
    }
}

}  // namespace
