// The event loop: pump work from other threads, one wake-up byte per wait,
// signals raised by handlers, a real system signal during the wait, a
// socket whose descriptor lies above 1024, messages already waiting on a
// stream, and a superuser command served ahead of a flood of ordinary
// clients.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/config/subsystem_info.h"

namespace {

class LoopTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
    }
    // Runs `body` on another thread once the loop waits with the big lock
    // released; the loop cannot go on until the body is done.
    static std::thread while_waiting(std::function<void()> body) {
        return std::thread([body] {
            std::lock_guard<BigLock> hold(daemon_core_big_lock());
            body();
        });
    }
    // One cycle whose wait another thread ends.
    void cycle_woken() {
        std::thread waker = while_waiting([this] { dc_->Do_Wake_up_select(); });
        EXPECT_EQ(dc_->RunCycles(1), 1);
        waker.join();
    }
    void read_twelve_waiting(bool read_ahead);
    DaemonCore* dc_ = nullptr;
};

std::mutex g_order_lock;
std::vector<int> g_queued;
std::vector<int> g_ran;

void record_work(void*, void* data) { g_ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data))); }

TEST_F(LoopTest, PumpWorkFromFourThreadsRunsInQueueOrderInOneWake) {
    g_queued.clear();
    g_ran.clear();
    std::thread helper = while_waiting([this] {
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([this, t] {
                for (int i = 0; i < 25; ++i) {
                    std::lock_guard<std::mutex> g(g_order_lock);
                    int n = t * 100 + i;
                    g_queued.push_back(n);
                    EXPECT_EQ(dc_->QueuePumpWork(record_work, nullptr, reinterpret_cast<void*>(intptr_t{n})), 1);
                }
            });
        }
        for (auto& w : workers) w.join();
    });
    // No timer: the wait would last 2147483647 seconds without the wake-up.
    EXPECT_EQ(dc_->RunCycles(1), 1);
    helper.join();
    EXPECT_EQ(dc_->lastWaitTimeout(), 2147483647L);
    // The wake-up ended the wait; the work runs first thing in the next
    // cycle, whose wait a raised signal keeps short.
    ASSERT_EQ(g_ran.size(), 0u);
    dc_->Register_Signal(
        10, "SIGUSR1", [](Service*, int) { return 0; }, "nothing");
    dc_->Register_Timer(
        0, [] { daemon_core_instance->Send_Signal(getpid(), 10); }, "raiser");
    EXPECT_EQ(dc_->RunCycles(1), 1);
    EXPECT_EQ(g_ran, g_queued);
    EXPECT_TRUE(logged("Processing 100 pump work item(s)"));
}

// The wake-ups written to the loop's event and not yet drained, as the
// kernel shows the event's counter.
long pending_wakeups(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("eventfd-count:", 0) == 0) return std::stol(line.substr(14), nullptr, 16);
    }
    return -1;
}

TEST_F(LoopTest, TwoWakeUpsBetweenWaitsSendOneByte) {
    long written = -1;
    int probe = -1;
    std::string text;
    std::thread other([&] {
        EXPECT_TRUE(dc_->Do_Wake_up_select());
        EXPECT_TRUE(dc_->Do_Wake_up_select());
        ReliSock* r = nullptr;
        ReliSock* w = nullptr;
        int rfd = -1, wfd = -1;
        EXPECT_TRUE(dc_->AsyncInfo_Wake_up_select(r, rfd, w, wfd));
        EXPECT_GE(rfd, 0);
        EXPECT_EQ(wfd, rfd);
        written = pending_wakeups(rfd);
        probe = dc_->WakeupStateProbe(text);
        // An unknown thread may not wake the loop through the pool's door.
        EXPECT_FALSE(dc_->Wake_up_select());
    });
    other.join();
    EXPECT_EQ(written, 1);
    EXPECT_EQ(probe, 3);
    EXPECT_TRUE(logged("DaemonCore::Wake_up_select called from an unknown thread. windows tid = 0"));
    // From the loop's own thread the wake-ups refuse.
    EXPECT_FALSE(dc_->Wake_up_select());
    EXPECT_FALSE(dc_->Do_Wake_up_select());
    dc_->Register_Timer(
        3600, [] {}, "far");
    EXPECT_EQ(dc_->RunCycles(1), 1);
    EXPECT_EQ(dc_->WakeupStateProbe(text), 0);
}

// Work queued by many threads while the loop runs, waits and drains its
// wake-ups: every item runs once, each thread's items in the order queued,
// and no wake-up is lost.  The loop has no timer, so after a lost wake-up
// it would wait until the rescue below wakes it.
constexpr int kPosters = 4;
constexpr int kItemsEach = 5000;
int g_next[kPosters];
int g_items_ran = 0;
int g_out_of_order = 0;

void run_posted(void*, void* data) {
    const int item = static_cast<int>(reinterpret_cast<intptr_t>(data));
    const int poster = item / kItemsEach;
    if (item % kItemsEach != g_next[poster]) ++g_out_of_order;
    g_next[poster] = item % kItemsEach + 1;
    // After the last item a raised signal keeps the cycle's wait short, so
    // the loop comes back to see that all have run.
    if (++g_items_ran == kPosters * kItemsEach) {
        daemon_core_instance->Register_Timer(
            0, [] { daemon_core_instance->Send_Signal(getpid(), 10); }, "raiser");
    }
}

TEST_F(LoopTest, ManyThreadsQueueingWhileTheLoopDrainsLoseNothing) {
    std::fill(std::begin(g_next), std::end(g_next), 0);
    g_items_ran = 0;
    g_out_of_order = 0;
    std::mutex done_lock;
    std::condition_variable done_changed;
    bool done = false;
    bool rescued = false;
    dc_->Register_Signal(
        10, "SIGUSR1", [](Service*, int) { return 0; }, "nothing");
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        posters.emplace_back([this, t] {
            for (int i = 0; i < kItemsEach; ++i) {
                void* item = reinterpret_cast<void*>(intptr_t{t * kItemsEach + i});
                EXPECT_EQ(dc_->QueuePumpWork(run_posted, nullptr, item), 1);
            }
        });
    }
    std::thread rescue([&] {
        std::unique_lock<std::mutex> hold(done_lock);
        if (done_changed.wait_for(hold, std::chrono::seconds(120), [&] { return done; })) return;
        rescued = true;
        while (!done) {
            dc_->Do_Wake_up_select();
            done_changed.wait_for(hold, std::chrono::seconds(1));
        }
    });
    dc_->RunCycles(INT_MAX, [](void*) { return g_items_ran == kPosters * kItemsEach; });
    for (auto& p : posters) p.join();
    {
        std::lock_guard<std::mutex> hold(done_lock);
        done = true;
    }
    done_changed.notify_all();
    rescue.join();
    EXPECT_FALSE(rescued) << "a wake-up was lost";
    EXPECT_EQ(g_items_ran, kPosters * kItemsEach);
    EXPECT_EQ(g_out_of_order, 0);
    for (int next : g_next) EXPECT_EQ(next, kItemsEach);
}

int g_signal_runs = 0;
int count_signal(Service*, int) {
    ++g_signal_runs;
    return 0;
}
int raise_ten(Service*, int) {
    daemon_core_instance->Send_Signal(getpid(), 10);
    return 0;
}

TEST_F(LoopTest, SignalRaisedByATimerOrSignalHandlerMakesTheNextWaitZero) {
    g_signal_runs = 0;
    dc_->Register_Signal(10, "SIGUSR1", count_signal, "count");
    dc_->Register_Signal(12, "SIGUSR2", raise_ten, "raise ten");
    dc_->Register_Timer(
        0, [] { daemon_core_instance->Send_Signal(getpid(), 12); }, "raiser");
    dc_->Register_Timer(
        3600, [] {}, "far");
    EXPECT_EQ(dc_->RunCycles(1), 1);
    EXPECT_EQ(dc_->lastWaitTimeout(), 0);
    EXPECT_EQ(dc_->RunCycles(1), 1);  // SIGUSR2's handler raises 10
    EXPECT_EQ(dc_->lastWaitTimeout(), 0);
    EXPECT_EQ(g_signal_runs, 0);
    cycle_woken();
    EXPECT_EQ(g_signal_runs, 1);
    EXPECT_EQ(dc_->lastWaitTimeout(), 3600);
    // A blocked signal waits for its unblock, which keeps the loop awake.
    dc_->HandleSig(2, 10);
    dc_->Send_Signal(getpid(), 10);
    cycle_woken();
    EXPECT_EQ(g_signal_runs, 1);
    dc_->HandleSig(3, 10);
    EXPECT_TRUE(dc_->signalWakeupPending());
    cycle_woken();
    EXPECT_EQ(g_signal_runs, 2);
}

TEST_F(LoopTest, RealSignalDuringTheWaitIsRelayedAndDoesNotEndTheLoop) {
    g_signal_runs = 0;
    struct sigaction old {};
    sigaction(SIGUSR1, nullptr, &old);
    const int relayed[] = {SIGUSR1};
    ASSERT_TRUE(dc_->InstallSignalRelay(relayed, 1));
    dc_->Register_Signal(SIGUSR1, "SIGUSR1", count_signal, "count");
    dc_->Register_Timer(
        3600, [] {}, "far");
    pthread_t loop_thread = pthread_self();
    std::thread sender = while_waiting([loop_thread] { pthread_kill(loop_thread, SIGUSR1); });
    EXPECT_EQ(dc_->RunCycles(1), 1);
    sender.join();
    // The relayed signal is pending and keeps the next wait short...
    EXPECT_TRUE(dc_->signalWakeupPending());
    EXPECT_EQ(g_signal_runs, 0);
    // ...and its handler runs at the start of the next cycle.
    cycle_woken();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(g_signal_runs, 1);
}

int g_socket_runs = 0;
int count_socket(Service*, Stream*) {
    ++g_socket_runs;
    return STREAM_KEPT;
}

TEST_F(LoopTest, SocketAboveDescriptor1024WakesTheWait) {
    if (!raise_descriptor_limit(2048)) GTEST_SKIP() << "the open-file limit is below 2048";
    g_socket_runs = 0;
    TcpPair pair;
    ASSERT_EQ(dup2(pair.a, 2000), 2000);
    ReliSock high;
    ASSERT_TRUE(high.assign_descriptor(2000));
    EXPECT_GE(dc_->Register_Socket(&high, "high", count_socket, "count"), 0);
    dc_->Register_Timer(
        3600, [] {}, "far");
    ASSERT_EQ(write(pair.b, "x", 1), 1);
    EXPECT_EQ(dc_->RunCycles(1), 1);
    EXPECT_EQ(g_socket_runs, 1);
    dc_->Cancel_Socket(&high);
}

std::vector<int> g_loop_messages;
std::atomic<bool> g_loop_deadline{false};
// Reads one message per call, as a daemon's handler of a stream does.
int read_one_message(Service*, Stream* stream) {
    int value = -1;
    stream->decode();
    if (stream->code(value) && stream->end_of_message()) g_loop_messages.push_back(value);
    return STREAM_KEPT;
}
bool twelve_read_or_late(void*) { return g_loop_messages.size() == 12 || g_loop_deadline; }

// 0 .. count-1, a message each.
void send_numbers(ReliSock& out, int count) {
    out.encode();
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(out.code(i));
        ASSERT_TRUE(out.end_of_message());
    }
}

// Ends a run of the loop after a minute of real time, should its wait miss
// what a stream holds (the test clock stands still, so no timer would).
class LoopWatchdog {
public:
    explicit LoopWatchdog(DaemonCore& dc)
        : thread_([this, &dc] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (ended_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) return;
              g_loop_deadline = true;
              std::lock_guard<BigLock> hold(daemon_core_big_lock());
              dc.Do_Wake_up_select();
          }) {}
    ~LoopWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    LoopWatchdog(const LoopWatchdog&) = delete;
    LoopWatchdog& operator=(const LoopWatchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

TEST_F(LoopTest, EachMessageAlreadyWaitingOnAStreamWakesTheWait) {
    // Sent before the loop runs, twelve messages are read one per wake-up.
    // From the eighth on the stream reads each with one call after a look
    // at those behind it; each must still be in the socket for the wait.
    // A stream reading ahead takes them all with its first read: the wait
    // learns of those it holds from the stream, as the socket is empty.
    for (bool read_ahead : {false, true}) {
        SCOPED_TRACE(read_ahead ? "reading ahead" : "plain");
        read_twelve_waiting(read_ahead);
    }
}

void LoopTest::read_twelve_waiting(bool read_ahead) {
    g_loop_messages.clear();
    g_loop_deadline = false;
    TcpPair pair;
    ReliSock in, out;
    ASSERT_TRUE(in.assign_descriptor(pair.b));
    ASSERT_TRUE(out.assign_descriptor(pair.a));
    in.set_read_ahead(read_ahead);
    pair.a = pair.b = -1;
    send_numbers(out, 12);
    EXPECT_GE(dc_->Register_Socket(&in, "in", read_one_message, "read one"), 0);
    dc_->Register_Timer(
        60, [] { g_loop_deadline = true; }, "deadline");
    {
        LoopWatchdog watchdog(*dc_);
        dc_->RunCycles(1000, twelve_read_or_late, nullptr);
    }
    EXPECT_FALSE(g_loop_deadline);
    EXPECT_EQ(g_loop_messages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    dc_->Cancel_Socket(&in);
}

std::vector<int> g_commands;
int record_command(Service*, int command, Stream*) {
    g_commands.push_back(command);
    return 0;
}

// Waits until a connection is ready to be accepted on the listener.
bool connection_pending(int fd) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return poll(&p, 1, 30000) == 1;
}

TEST_F(LoopTest, ASuperuserCommandIsServedAloneAheadOfAFloodOfClients) {
    struct Restore {
        FrameworkServices saved;
        ~Restore() { set_framework_services(saved); }
    } restore{set_framework_services(FrameworkServices{})};
    param_table_set("IPV6_ADDRESS", nullptr);
    const std::string key = std::string(get_mySubSystem()->getName()) + "_SUPER_ADDRESS_FILE";
    param_table_set(key.c_str(), "/nonexistent/super_address");
    dc_->SetupCommandSockets(-1);
    ASSERT_NE(dc_->superuserCommandSinful(), nullptr);
    const int super_port = Sinful(dc_->superuserCommandSinful()).portNumber();
    ReliSock& ordinary = *dc_->commandSockPairs()[0].rsock();
    g_commands.clear();
    dc_->Register_CommandHandler(501, "ORDINARY", record_command, "record_command");
    dc_->Register_CommandHandler(502, "SUPERUSER", record_command, "record_command");
    dc_->setMaxAcceptsPerCycle(8);
    dc_->Register_Timer(
        3600, [] {}, "far");

    auto send_command = [](ReliSock& client, int command) {
        client.encode();
        return client.code(command) && client.end_of_message();
    };
    std::vector<std::unique_ptr<ReliSock>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<ReliSock>());
        ASSERT_EQ(clients.back()->connect("127.0.0.1", ordinary.local_port(), false), 1);
        ASSERT_TRUE(send_command(*clients.back(), 501));
    }
    ReliSock superuser;
    ASSERT_EQ(superuser.connect("127.0.0.1", super_port, false), 1);
    ASSERT_TRUE(send_command(superuser, 502));
    ASSERT_TRUE(connection_pending(ordinary.get_file_desc()));
    for (int i = 0; i < dc_->socketSlotsInUse(); ++i) {
        auto* listener = dynamic_cast<ReliSock*>(dc_->socketEntry(i)->stream);
        if (listener && listener->local_port() == super_port) {
            ASSERT_TRUE(connection_pending(listener->get_file_desc()));
        }
    }

    EXPECT_EQ(dc_->RunCycles(1), 1);
    EXPECT_EQ(g_commands, (std::vector<int>{502})) << "the superuser command goes first, and alone";
    EXPECT_EQ(count_logged("Received a superuser command"), 1);
    // The ordinary clients are served in the cycles after.
    dc_->RunCycles(
        20, [](void*) { return g_commands.size() == 21; }, nullptr);
    EXPECT_EQ(g_commands.size(), 21u);
    EXPECT_EQ(count_logged("Received a superuser command"), 1);
}

TEST_F(LoopTest, SafeDescriptorLimitFollowsTheOpenFileLimitOrTheSetting) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    int expected = std::max(static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) - 10, 20);
    EXPECT_EQ(dc_->SafeDescriptorLimit(), expected);
    delete dc_;
    param_table_set("NETWORK_MAX_PENDING_CONNECTS", "37");
    dc_ = new DaemonCore();
    EXPECT_EQ(dc_->SafeDescriptorLimit(), 37);
}

}  // namespace

namespace {

TEST_F(LoopTest, TheLoopThreadIsTheOneThatBuiltTheRunningInstance) {
    EXPECT_EQ(DaemonCore::currentThreadId(), 1);
    delete dc_;
    dc_ = nullptr;
    // The thread that built an earlier instance is an outsider to a later
    // one, so its pump work wakes that one's loop.
    std::promise<void> built;
    std::promise<void> checked;
    int inside = -1;
    std::thread other([&] {
        DaemonCore later;
        inside = DaemonCore::currentThreadId();
        built.set_value();
        checked.get_future().wait();
    });
    built.get_future().wait();
    int outside = DaemonCore::currentThreadId();
    checked.set_value();
    other.join();
    EXPECT_EQ(inside, 1);
    EXPECT_EQ(outside, 0);
}

}  // namespace
