// The collector clients' costs, against the test daemon's collector role run
// as a child process over loopback.
//
//   BM_FetchAds100k         VarkelQuery::fetchAds of 100,000 machine records
//                           of 30 attributes each, every record handed to a
//                           callback that frees it; counters: records, and
//                           the growth of this process's resident size
//                           across the run (kB);
//   BM_GetLodaxBareSock100k the same query's reply read with getLodax into
//                           one reused record from a bare ReliSock after the
//                           same command start: the floor fetchAds is held
//                           against (at most 1.2 times it);
//   BM_RawReply100k         the same exchange with the reply read as bytes,
//                           not parsed: what the wire and the peer cost;
//   BM_TcpUpdatesKept       10,000 blocking TCP updates through one collector
//                           handle, which keeps its connection; counters:
//                           accepts and negotiations at the peer;
//   BM_TcpUpdatesNewConnection
//                           the same with a new handle, so a new connection
//                           (and a resumed session), per update.
//
// Run pinned to one CPU with interleaved repetitions, e.g.
//   taskset -c 2 collector_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_peer.h"
#include "resident_size.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/dc_collector.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/query/varkel_query.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kUpdates = 10000;

void write_records(const std::string& path) {
    std::ofstream out(path);
    for (int i = 0; i < kRecords; ++i) {
        out << "MyType = \"Machine\"\nName = \"slot" << i << "@node" << i / 16 << ".pool.example\"\n"
            << "Machine = \"node" << i / 16 << ".pool.example\"\n";
        // 27 more: numbers, texts and an expression, as machine records carry.
        for (int a = 0; a < 20; ++a) out << "Attr" << a << " = " << (i * 31 + a) << "\n";
        for (int a = 0; a < 6; ++a) out << "Text" << a << " = \"value " << a << " of slot " << i << "\"\n";
        out << "Requirements = (TARGET.Memory > 1024) && (TARGET.Disk >= " << i << ")\n***\n";
    }
}

// A collector role for the whole run; its contact from its address file.
class Peer {
public:
    Peer() {
        char dir[] = "/tmp/varkel-collbench-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        write_records(dir_ + "/records");
        std::vector<std::string> args = {VARKEL_TEST_DAEMON_PROGRAM,
                                         dir_ + "/address",
                                         "TEST_DAEMON_PROFILE=open",
                                         "UID_DOMAIN=uid.example",
                                         "IPV4_ADDRESS=127.0.0.1",
                                         "ALLOW_READ=*",
                                         "ALLOW_DAEMON=*",
                                         "TEST_DAEMON_LOG=" + dir_ + "/log",
                                         "TOOL_DEBUG=D_ALWAYS",
                                         "TEST_COLLECTOR_UPDATES=true",
                                         "TEST_COLLECTOR_RECORDS=" + dir_ + "/records"};
        pid_ = run_child(args);
        contact_ = wait_for_contact(dir_ + "/address");
    }
    ~Peer() { stop_child(pid_); }
    const std::string& contact() const { return contact_; }

private:
    std::string dir_;
    std::string contact_;
    pid_t pid_ = -1;
};

bool free_record(void* data, compat_lodax::Lodax*) {
    ++*static_cast<long*>(data);
    return true;
}

Peer& peer() {
    // Destroyed at exit, which stops the collector.
    static std::unique_ptr<Peer> instance = [] {
        mark_debug_log_configured();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("UID_DOMAIN", "uid.example");
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("USE_SHARED_PORT", "false");
        auto started = std::make_unique<Peer>();
        // The collector reads its record file on the first query: not part
        // of any measurement.
        long records = 0;
        ErrorStack errors;
        VarkelQuery(RK_MACHINE).fetchAds(free_record, &records, started->contact().c_str(), &errors);
        return started;
    }();
    return *instance;
}

void BM_FetchAds100k(benchmark::State& state) {
    const std::string& contact = peer().contact();
    VarkelQuery query(RK_MACHINE);
    long records = 0;
    const long resident_before = resident_kb();
    for (auto _ : state) {
        ErrorStack errors;
        if (query.fetchAds(free_record, &records, contact.c_str(), &errors) != QUERY_OK) {
            state.SkipWithError("fetchAds failed");
            return;
        }
    }
    state.counters["records"] = benchmark::Counter(static_cast<double>(records) / state.iterations());
    state.counters["rss_growth_kB"] = static_cast<double>(resident_kb() - resident_before);
}

// Starts the machine query on a bare stream and sends the query record.
std::unique_ptr<ReliSock> start_query(SecMan& secman, const std::string& contact) {
    VarkelQuery query(RK_MACHINE);
    compat_lodax::Lodax request;
    if (query.buildQueryRecord(request) != QUERY_OK) return nullptr;
    auto sock = std::make_unique<ReliSock>();
    sock->timeout(60);
    ErrorStack errors;
    if (sock->connect(contact.c_str(), 0, false) != 1) return nullptr;
    if (secman.startCommand(query.command(), sock.get(), false, &errors) != StartCommandDone) return nullptr;
    sock->encode();
    if (!putLodax(sock.get(), request) || !sock->end_of_message()) return nullptr;
    sock->decode();
    return sock;
}

void BM_GetLodaxBareSock100k(benchmark::State& state) {
    const std::string& contact = peer().contact();
    SecMan secman;
    long records = 0;
    for (auto _ : state) {
        std::unique_ptr<ReliSock> sock = start_query(secman, contact);
        if (!sock) {
            state.SkipWithError("query start failed");
            return;
        }
        compat_lodax::Lodax record;
        int more = 0;
        while (sock->code(more) && more != 0 && getLodax(sock.get(), record)) ++records;
        sock->end_of_message();
    }
    state.counters["records"] = benchmark::Counter(static_cast<double>(records) / state.iterations());
}

void BM_RawReply100k(benchmark::State& state) {
    const std::string& contact = peer().contact();
    SecMan secman;
    long bytes = 0;
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        std::unique_ptr<ReliSock> sock = start_query(secman, contact);
        if (!sock) {
            state.SkipWithError("query start failed");
            return;
        }
        // The peer closes the stream after its last message.
        for (;;) {
            pollfd ready{sock->get_file_desc(), POLLIN, 0};
            if (poll(&ready, 1, 60000) != 1) break;
            const ssize_t n = read(sock->get_file_desc(), buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            bytes += n;
        }
    }
    state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations() / 1e6);
}

// The peer's counts: accepts, negotiations, updates.
std::vector<int> peer_counts() {
    Daemon daemon(DAEMON_ANY, peer().contact().c_str());
    std::unique_ptr<Sock> sock(daemon.startCommand(TEST_COLLECTOR_COUNTS, Daemon::kTcp, 20));
    std::vector<int> out(3, -1);
    if (!sock) return out;
    sock->encode();
    sock->end_of_message();
    sock->decode();
    for (int& value : out) sock->code(value);
    return out;
}

compat_lodax::Lodax update_record() {
    compat_lodax::Lodax record;
    record.AssignValue("MyType", "Machine");
    record.AssignValue("Name", "slot1@bench.example");
    record.AssignValue("Machine", "bench.example");
    for (int a = 0; a < 27; ++a) record.AssignValue(("Attr" + std::to_string(a)).c_str(), a);
    return record;
}

void run_updates(benchmark::State& state, bool keep) {
    const std::string& contact = peer().contact();
    const std::vector<int> before = peer_counts();
    UpdateSequenceTable table;
    compat_lodax::Lodax record = update_record();
    auto kept = std::make_unique<DCCollector>(contact.c_str(), DCCollector::UPDATE_TCP);
    for (auto _ : state) {
        std::unique_ptr<DCCollector> fresh;
        DCCollector* collector = kept.get();
        if (!keep) {
            fresh = std::make_unique<DCCollector>(contact.c_str(), DCCollector::UPDATE_TCP);
            collector = fresh.get();
        }
        if (!collector->sendUpdate(0, &record, &table, nullptr, false)) {
            state.SkipWithError("update failed");
            return;
        }
    }
    kept.reset();
    const std::vector<int> after = peer_counts();
    state.counters["accepts"] = after[0] - before[0];
    state.counters["negotiations"] = after[1] - before[1];
    state.counters["updates/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TcpUpdatesKept(benchmark::State& state) { run_updates(state, true); }
void BM_TcpUpdatesNewConnection(benchmark::State& state) { run_updates(state, false); }

BENCHMARK(BM_FetchAds100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetLodaxBareSock100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawReply100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TcpUpdatesKept)->Unit(benchmark::kMicrosecond)->Iterations(kUpdates);
BENCHMARK(BM_TcpUpdatesNewConnection)->Unit(benchmark::kMicrosecond)->Iterations(kUpdates);

}  // namespace

BENCHMARK_MAIN();
