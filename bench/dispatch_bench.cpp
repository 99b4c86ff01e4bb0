// Dispatch fairness: one command socket flooded with connections and a UDP
// command socket flooded with datagrams, while the latency of a second,
// ordinary socket's handler is measured (a byte written until its handler
// has run), under accept budgets 1, 8 and unlimited and without a flood.
// A command protocol that reads the command number and dispatches stands in
// for the server side.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "varkel_daemon_core.v6/command_protocol.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// Each flooded round opens this many TCP connections and sends as many datagrams, all before the
// probe byte is written.
constexpr int kFlood = 64;

class BenchProtocol : public CommandProtocol {
public:
    BenchProtocol(Stream* stream, bool is_command_sock) : stream_(stream), is_command_sock_(is_command_sock) {}
    // The return value settles who owns the stream. A stream the handler kept is left alone, and a
    // command socket returns 1 undeleted because it must go on receiving. Any other stream is
    // deleted here, and STREAM_KEPT then stops the caller from touching it again.
    int doProtocol() override {
        int command = 0;
        stream_->decode();
        // Stays 0 when the command can't be read, so a failed read takes the same cleanup path as
        // a served command.
        int result = 0;
        if (stream_->code(command) && stream_->end_of_message()) {
            result = daemon_core_instance->DispatchCommand(command, stream_, false, true, 0, 0);
        }
        if (result == STREAM_KEPT) return STREAM_KEPT;
        if (is_command_sock_) return 1;
        delete stream_;
        return STREAM_KEPT;
    }

private:
    Stream* stream_;
    bool is_command_sock_;
};

CommandProtocol* make_protocol(Stream* stream, bool is_command_sock, bool) {
    return new BenchProtocol(stream, is_command_sock);
}

int served(Service*, int, Stream*) { return 0; }

bool g_probe_ran = false;
// Takes the single byte off the socket, which would otherwise stay readable and call the handler
// again. STREAM_KEPT leaves the probe registered for the next round.
int probe_handler(Service*, Stream* stream) {
    char byte;
    recv(dynamic_cast<Sock*>(stream)->get_file_desc(), &byte, 1, 0);
    g_probe_ran = true;
    return STREAM_KEPT;
}

// budget: accepts per cycle (0 = unlimited); flood: whether to flood.
void BM_SecondSocketLatency(benchmark::State& state) {
    const int budget = static_cast<int>(state.range(0));
    const bool flood = state.range(1) != 0;
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit can't exceed the hard one: a hard limit of 4096 gives 4096, a larger one
    // gives 8192. Both ends of every flood connection live in this process.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    // The maker is a process-wide setting, so the old one is held here and put back at the end.
    DaemonCommandProtocolMaker previous = set_daemon_command_protocol_maker(make_protocol);
    auto* dc = new DaemonCore();
    dc->InitAsyncPipe();
    dc->Register_CommandHandler(600, "FLOOD", served, "served");

    ReliSock listener;
    listener.bind(CP_IPV4, false, 0, true);
    listener.listen();
    SafeSock udp;
    udp.bind(CP_IPV4, false, 0, true);
    dc->RegisterCommandSocket(&listener, "flooded tcp");
    dc->RegisterCommandSocket(&udp, "flooded udp");
    ReliSock probe, poke;
    probe.make_connected_socket_pair(poke);
    dc->Register_Socket(&probe, "probe", probe_handler, "probe");
    dc->setMaxAcceptsPerCycle(budget);
    // The datagram budget is 1 in every measured case, so only the accept budget varies between
    // them.
    dc->setMaxUdpMsgsPerCycle(1);

    std::vector<std::unique_ptr<ReliSock>> clients;
    SafeSock sender;
    sender.connect("127.0.0.1", udp.local_port());
    for (auto _ : state) {
        clients.clear();
        if (flood) {
            for (int i = 0; i < kFlood; ++i) {
                auto c = std::make_unique<ReliSock>();
                c->timeout(20);
                // The kernel completes the connection from the listen backlog, so this returns
                // although the loop that accepts it runs later on this same thread.
                c->connect("127.0.0.1", listener.local_port(), false);
                c->encode();
                int command = 600;
                c->code(command);
                c->end_of_message();
                clients.push_back(std::move(c));
                sender.encode();
                sender.code(command);
                sender.end_of_message();
            }
            // Lets the loopback traffic queue up before the clock starts.
            usleep(2000);
        }
        g_probe_ran = false;
        auto start = std::chrono::steady_clock::now();
        send(poke.get_file_desc(), "x", 1, 0);
        while (!g_probe_ran) dc->RunCycles(1);
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        // Drain what the budget left behind before the next round.
        dc->setMaxAcceptsPerCycle(0);
        dc->setMaxUdpMsgsPerCycle(0);
        // With a budget of 1, a probe served in the first cycle can leave 63 of the 64 connections
        // waiting, which would add to the next round's flood.
        for (int i = 0; i < 4; ++i) {
            dc->CallSocketHandler(&listener, true);
            dc->CallSocketHandler(&udp, true);
        }
        dc->setMaxAcceptsPerCycle(budget);
        dc->setMaxUdpMsgsPerCycle(1);
    }
    clients.clear();
    // The sockets are locals that outlive the daemon object, so they are deregistered before it is
    // deleted.
    dc->Cancel_Socket(&probe);
    dc->Cancel_Socket(&listener);
    dc->Cancel_Socket(&udp);
    delete dc;
    set_daemon_command_protocol_maker(previous);
}
// Manual time counts only the span from the probe byte to its handler, leaving out flood setup and
// draining. The pair {1, 0} is the baseline without a flood.
BENCHMARK(BM_SecondSocketLatency)
    ->ArgNames({"budget", "flood"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
