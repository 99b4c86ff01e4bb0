// Daemon messages to the test daemon's execute-machine role (a child
// process, claimed identities) over loopback: one string out, the same
// string back, each message a connection and command start of its own.
//
//   BM_StringMessagesThroughLoop  10,000 messages sent non-blocking through
//                                 this process's framework loop, at most
//                                 100 in flight (each completion starts the
//                                 next: the descriptor limit would instead
//                                 delay a start by a whole second);
//   BM_StringMessagesOneByOne     the same 10,000 exchanges one after
//                                 another, each sent with sendAndWait and
//                                 its reply read before the next starts;
//   BM_TimerLateness/<ms>         a 10 ms tick (a thread writes the time to
//                                 a registered socket every 10 ms) handled
//                                 by the loop while it carries messages
//                                 whose peer answers three times each, with
//                                 RECEIVE_MSGS_DURATION <ms>: the p99 of
//                                 how late the loop saw the tick.
//
// Run with interleaved repetitions pinned to one CPU, e.g.
//   taskset -c 2 dc_message_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_peer.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"

namespace {

constexpr int kMessages = 10000;
constexpr int kInFlight = 100;

std::unique_ptr<TestDaemonChild> g_peer;

TestDaemonChild& peer() {
    if (!g_peer) {
        g_peer = std::make_unique<TestDaemonChild>(
            VARKEL_TEST_DAEMON_PROGRAM, std::vector<std::string>{"TEST_DAEMON_PROFILE=claimtobe", "TEST_MALVEK=true",
                                                                 "UID_DOMAIN=uid.example", "IPV4_ADDRESS=127.0.0.1"});
    }
    return *g_peer;
}

DaemonCore& framework() {
    static DaemonCore* dc = [] {
        auto* core = new DaemonCore();
        core->InitAsyncPipe();
        return core;
    }();
    return *dc;
}

bool set_up(benchmark::State& state, const char* receive_duration = "250") {
    configure_claimtobe_client();
    param_table_set("RECEIVE_MSGS_DURATION", receive_duration);
    if (peer().contact().empty()) {
        state.SkipWithError("the test daemon wrote no address file");
        return false;
    }
    framework();
    return true;
}

// Waits for `more` + 1 replies after sending.
class EchoMsg : public DCStringMsg {
public:
    EchoMsg(int command, int more) : DCStringMsg(command, "0123456789abcdef"), more_(more) {}
    MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock) override {
        messenger->awaitReply(this, sock);
        return CLOSURE_CONTINUE;
    }
    MessageClosureEnum onReceived(DCMessenger* messenger, Sock* sock) override {
        if (more_-- > 0) {
            messenger->awaitReply(this, sock);
            return CLOSURE_CONTINUE;
        }
        return DCStringMsg::onReceived(messenger, sock);
    }

private:
    int more_;
};

// Keeps `window` messages in flight until `total` have completed.
class Sender : public Service {
public:
    Sender(Daemon& daemon, int command, int more, int total, int window)
        : daemon_(daemon), command_(command), more_(more), total_(total), window_(window) {}
    void start() {
        for (int i = 0; i < window_ && started_ < total_; ++i) send_one();
    }
    void done(DCMsgCallback* cb) {
        ++completed;
        // A failure stops the run: failures report at once, and starting the
        // next one from here would nest without end.
        if (cb->getMessage()->deliveryStatus() != DCMsg::STATUS_DELIVERED) {
            ++failed;
            total_ = started_;
        }
        if (started_ < total_) send_one();
    }
    int completed = 0;
    int failed = 0;

private:
    void send_one() {
        ++started_;
        classy_counted_ptr<DCMsg> msg(new EchoMsg(command_, more_));
        msg->setSuccessLevel(D_FULLDEBUG);
        msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&Sender::done), this));
        daemon_.sendMsg(msg);
    }
    Daemon& daemon_;
    int command_;
    int more_;
    int total_;  // lowered to the number started when one fails
    int window_;
    int started_ = 0;
};

// Runs the loop until `total` messages completed, one failed, or a minute
// passed (a cycle may end at once when a timer is due).
bool run_until_done(const Sender& sender, int total) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (sender.completed < total && !sender.failed && std::chrono::steady_clock::now() < give_up) {
        framework().RunCycles(1);
    }
    return sender.completed == total;
}

// One exchange first, so the runs resume its security session instead of
// each starting one of its own at the same moment.
bool warm_session(benchmark::State& state, Daemon& daemon) {
    Sender first(daemon, TEST_ECHO_STRING, 0, 1, 1);
    first.start();
    if (run_until_done(first, 1) && !first.failed) return true;
    state.SkipWithError("the first exchange failed");
    return false;
}

void BM_StringMessagesThroughLoop(benchmark::State& state) {
    if (!set_up(state)) return;
    Daemon daemon(DAEMON_MALVEK, peer().contact().c_str());
    if (!warm_session(state, daemon)) return;
    for (auto _ : state) {
        Sender sender(daemon, TEST_ECHO_STRING, 0, kMessages, kInFlight);
        sender.start();
        if (!run_until_done(sender, kMessages) || sender.failed) {
            state.SkipWithError("messages failed or did not complete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StringMessagesThroughLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StringMessagesOneByOne(benchmark::State& state) {
    if (!set_up(state)) return;
    Daemon daemon(DAEMON_MALVEK, peer().contact().c_str());
    for (auto _ : state) {
        int failed = 0;
        std::string first_error;
        for (int i = 0; i < kMessages && !failed; ++i) {
            classy_counted_ptr<DCMsg> msg(new EchoMsg(TEST_ECHO_STRING, 0));
            // Counts the completion only: it starts nothing itself.
            Sender waiter(daemon, TEST_ECHO_STRING, 0, 0, 0);
            msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&Sender::done), &waiter));
            daemon.sendMessageAndWait(msg);
            // The reply wait the message began continues through the loop.
            if (!run_until_done(waiter, 1) || waiter.failed) {
                ++failed;
                first_error = "exchange " + std::to_string(i) + " failed: status " +
                              std::to_string(msg->deliveryStatus()) + " completed " + std::to_string(waiter.completed) +
                              " " + msg->errorText();
            }
        }
        if (failed) {
            state.SkipWithError(first_error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StringMessagesOneByOne)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- tick lateness

using Clock = std::chrono::steady_clock;
std::vector<double>* g_lateness = nullptr;

int note_tick(Service*, Stream* stream) {
    const int fd = static_cast<ReliSock*>(stream)->get_file_desc();
    int64_t due = 0;
    while (read(fd, &due, sizeof due) == sizeof due) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        if (g_lateness) g_lateness->push_back((now - due) / 1000.0);
    }
    return STREAM_KEPT;
}

void BM_TimerLateness(benchmark::State& state) {
    const std::string duration = std::to_string(state.range(0));
    if (!set_up(state, duration.c_str())) return;
    Daemon daemon(DAEMON_MALVEK, peer().contact().c_str());
    if (!warm_session(state, daemon)) return;
    ReliSock listener;
    listener.listen(CP_IPV4, 0);
    ReliSock writer;
    if (writer.connect(("<127.0.0.1:" + std::to_string(listener.local_port()) + ">").c_str(), 0, false) != 1) {
        state.SkipWithError("no tick connection");
        return;
    }
    std::unique_ptr<ReliSock> reader(listener.accept());
    if (!reader) {
        state.SkipWithError("no tick connection");
        return;
    }
    // The handler drains every tick that has arrived, then returns.
    fcntl(reader->get_file_desc(), F_SETFL, fcntl(reader->get_file_desc(), F_GETFL) | O_NONBLOCK);
    framework().Register_Socket(reader.get(), "tick", note_tick, "note_tick");
    std::vector<double> lateness;
    g_lateness = &lateness;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            auto next = Clock::now();
            while (!stop) {
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
                const int64_t due =
                    std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count();
                if (write(writer.get_file_desc(), &due, sizeof due) != sizeof due) break;
            }
        });
        Sender sender(daemon, TEST_ECHO_STRING_THRICE, 2, kMessages / 5, kInFlight);
        sender.start();
        const bool ok = run_until_done(sender, kMessages / 5);
        stop = true;
        ticker.join();
        if (!ok || sender.failed) {
            state.SkipWithError("messages failed or did not complete");
            break;
        }
    }
    g_lateness = nullptr;
    framework().Cancel_Socket(reader.get());
    if (!lateness.empty()) {
        std::sort(lateness.begin(), lateness.end());
        state.counters["ticks"] = static_cast<double>(lateness.size());
        state.counters["p50_late_ms"] = lateness[lateness.size() / 2];
        state.counters["p99_late_ms"] = lateness[lateness.size() * 99 / 100];
        state.counters["max_late_ms"] = lateness.back();
    }
}
BENCHMARK(BM_TimerLateness)->Arg(0)->Arg(250)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_peer.reset();
    return 0;
}
