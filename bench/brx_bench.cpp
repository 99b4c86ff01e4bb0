// The connection broker's costs.
//
//   BM_IdlePollSockets1000    a broker in this process holding 1000 idle
//                             registered targets (loopback socket pairs):
//                             the time of one PollSockets call, and the
//                             CPU the broker's loop spends (rusage) against
//                             wall time while its paced polling timer runs
//                             with no base interval, so only the timeslice
//                             (BRX_POLLING_TIMESLICE, 0.05) spaces it;
//   BM_NopDirect / BM_NopViaBroker
//                             DC_NOP from this process to a target test
//                             daemon, straight to its command port and
//                             through a broker test daemon (the blocking
//                             client: listen, request, reverse connection).
//
// Run with interleaved repetitions, e.g.
//   brx_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_peer.h"
#include "brx/brx_client.h"
#include "brx/brx_protocol.h"
#include "brx/brx_server.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

constexpr int kTargets = 1000;

// User plus system time of this whole process, all threads included, in seconds: 1 s and 250000 us
// of user time with 0 s and 500000 us of system time give 1.75. Only the difference between two
// calls is meaningful to a measurement.
double cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Lifts the soft limit to the hard one, which needs no privilege. The idle benchmark holds both
// ends of each pair in this process, so 1000 targets take at least 2000 descriptors. The result is
// not checked; too low a hard limit shows up later as a failed socket pair.
void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// ---------------------------------------------------------------- idle polling

void BM_IdlePollSockets1000(benchmark::State& state) {
    raise_descriptor_limit();
    char dir[] = "/tmp/varkel-brxbench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no scratch directory");
        return;
    }
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    param_table_set("BRX_RECONNECT_FILE", (std::string(dir) + "/records").c_str());
    param_table_set("BRX_POLLING_INTERVAL", "0");
    auto* dc = new DaemonCore();
    if (!dc->InitAsyncPipe()) {
        state.SkipWithError("no wake-up pair");
        return;
    }
    auto broker = std::make_unique<BRXServer>();
    broker->configure();
    std::vector<std::unique_ptr<ReliSock>> targets;
    for (int i = 0; i < kTargets; ++i) {
        auto target = std::make_unique<ReliSock>();
        // A raw pointer because the broker's end is handed to HandleRegistration below; this
        // function deletes it only when the pair could not be made, before that hand-over.
        auto* broker_end = new ReliSock;
        if (!target->make_connected_socket_pair(*broker_end)) {
            state.SkipWithError("no socket pair (descriptor limit?)");
            delete broker_end;
            // After SkipWithError the timed loop below runs no iterations, but the code after it
            // still runs and cleans up with the targets made so far.
            break;
        }
        // One thread plays both ends, so the order matters: the registration is written into the
        // socket first, the broker then reads it and answers, and only after that is the reply
        // read.
        compat_lodax::Lodax reg;
        reg.AssignValue(brx_attr::kCommand, BRX_REGISTER);
        reg.AssignValue(brx_attr::kName, "idle target");
        target->encode();
        brx_put_record(target.get(), reg);
        target->end_of_message();
        broker->HandleRegistration(BRX_REGISTER, broker_end);
        compat_lodax::Lodax reply;
        target->decode();
        // Bounds the wait for the reply, since nothing else in this thread could produce one
        // later.
        target->timeout(5);
        getLodax(target.get(), reply);
        target->end_of_message();
        targets.push_back(std::move(target));
    }
    for (auto _ : state) broker->PollSockets();
    state.counters["targets"] = static_cast<double>(broker->targetCount());

    // The loop for two seconds of wall time, polling as the timeslice allows.
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    double wall = 0;
    // The time is stored inside the condition, so the value that ends the loop, 2.0 or slightly
    // more, is also the divisor below: 0.1 s of CPU over 2.0 s gives 5 percent.
    while ((wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) < 2.0) {
        dc->RunCycles(1);
    }
    state.counters["loop_cpu_percent"] = 100.0 * (cpu_seconds() - cpu_before) / wall;
    // The broker goes first, while its targets' sockets and the DaemonCore still exist; the
    // DaemonCore goes last.
    broker.reset();
    targets.clear();
    delete dc;
    // rmdir removes only an empty directory, so the records file has to go before it.
    std::remove((std::string(dir) + "/records.brx_reconnect").c_str());
    rmdir(dir);
}
// With a fixed count the library does not call the function again to find one, which would repeat
// the thousand registrations and the two-second loop.
BENCHMARK(BM_IdlePollSockets1000)->Unit(benchmark::kMicrosecond)->Iterations(200);

// ---------------------------------------------------------------- DC_NOP through the broker

// A test daemon for the whole run; its contact from its address file.
class Peer {
public:
    // Starts the daemon and blocks until its address file holds a full line, about ten seconds at
    // most; after that the contact stays empty. The caller's settings follow the common ones.
    Peer(const std::string& dir, std::vector<std::string> settings) : dir_(dir) {
        mkdir(dir.c_str(), 0700);
        std::vector<std::string> args = {
            VARKEL_TEST_DAEMON_PROGRAM, dir + "/address",         "TEST_DAEMON_PROFILE=open",
            "UID_DOMAIN=uid.example",   "IPV4_ADDRESS=127.0.0.1", "ALLOW_READ=*",
            "ALLOW_DAEMON=*",           "SPOOL=" + dir,           "TEST_DAEMON_LOG=" + dir + "/log",
            "TOOL_DEBUG=D_ALWAYS"};
        args.insert(args.end(), settings.begin(), settings.end());
        pid_ = run_child(args);
        contact_ = wait_for_contact(dir + "/address");
    }
    ~Peer() { stop_child(pid_); }
    const std::string& contact() const { return contact_; }
    std::string log() const { return read_text(dir_ + "/log"); }

private:
    std::string dir_;
    std::string contact_;
    pid_t pid_ = -1;
};

// The broker is started first because the target's settings need its contact. Members are
// destroyed in reverse order, so the target is stopped before the broker. An empty brokered string
// means that some step failed.
struct Peers {
    std::string base;
    std::unique_ptr<Peer> broker;
    std::unique_ptr<Peer> target;
    std::string brokered;
    Peers() {
        char dir[] = "/tmp/varkel-brxbench-XXXXXX";
        if (!mkdtemp(dir)) return;
        base = dir;
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("UID_DOMAIN", "uid.example");
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("USE_SHARED_PORT", "false");
        install_broker_client_route();
        broker = std::make_unique<Peer>(base + "/broker", std::vector<std::string>{"TEST_DAEMON_BROKER=true"});
        target = std::make_unique<Peer>(base + "/target", std::vector<std::string>{"BRX_ADDRESS=" + broker->contact()});
        std::smatch m;
        // Up to 1000 tries 10 ms apart, so roughly ten seconds plus the time spent reading the
        // log.
        for (int i = 0; i < 1000 && brokered.empty(); ++i) {
            const std::string log = target->log();
            if (std::regex_search(log, m, std::regex("registered with BRX server \\S+ as brxid (\\S+)"))) {
                Sinful sinful(target->contact().c_str());
                // The match refers into the log string of this pass, so the id has to be taken
                // before the pass ends.
                sinful.setBrokerContact(m[1].str().c_str());
                brokered = sinful.asText();
            } else {
                usleep(10000);
            }
        }
    }
};

// Made on first use; its daemons are ended at exit.
Peers& peers() {
    static Peers p;
    return p;
}

// One complete command on a new connection. It succeeds only once the peer has closed the stream,
// so the measured time includes the daemon's handling and not just the sending.
bool nop(SecMan& secman, const std::string& contact) {
    ReliSock sock;
    sock.timeout(20);
    if (sock.connect(contact.c_str(), 0, false) != 1) return false;
    ErrorStack errors;
    if (secman.startCommand(DC_NOP, &sock, false, &errors) != StartCommandDone) return false;
    sock.encode();
    if (!sock.end_of_message()) return false;
    pollfd closed{sock.get_file_desc(), POLLIN, 0};
    char byte;
    // Readable with a read of 0 bytes is the peer's close; a byte of data, an error or 20 s of
    // silence counts as failure.
    return poll(&closed, 1, 20000) == 1 && read(sock.get_file_desc(), &byte, 1) == 0;
}

void run_nops(benchmark::State& state, bool via_broker) {
    Peers& p = peers();
    // Checked for the direct run too: when set-up stopped early, target may be null, and this test
    // comes before it is dereferenced.
    if (p.brokered.empty()) {
        state.SkipWithError("the target did not register with the broker");
        return;
    }
    // One SecMan serves all iterations and is made outside the timed loop, whereas each nop makes
    // its own socket.
    SecMan secman;
    const std::string contact = via_broker ? p.brokered : p.target->contact();
    for (auto _ : state) {
        if (!nop(secman, contact)) {
            state.SkipWithError("DC_NOP failed");
            return;
        }
    }
}

void BM_NopDirect(benchmark::State& state) { run_nops(state, false); }
void BM_NopViaBroker(benchmark::State& state) { run_nops(state, true); }
// No fixed count here, so the library may call the function several times while choosing one; the
// static Peers keeps the same daemons across those calls and both benchmarks.
BENCHMARK(BM_NopDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NopViaBroker)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
