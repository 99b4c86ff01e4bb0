// A job query (command 516) of N job records of 30 attributes, read through
// VarkelQ::fetchAndProcess, beside the same reply bytes read with getLodax
// from a bare ReliSock in the same run.  The reply is recorded once per N
// (a real ReliSock writing the records to a loopback connection, the bytes
// captured at the other end) and a stand-in thread replays it to every
// query, so both sides read identical bytes.  The client sends the command
// without security negotiation, as both sides then do the same work.
//
// Counters: rss_growth_MiB is the peak resident size during one query
// minus the size before it (sampled every 1000 records), which stays flat
// in N when records are not kept.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/query/varkel_q.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

compat_lodax::Lodax job_template() {
    compat_lodax::Lodax job;
    job.AssignValue("Owner", "alice");
    job.AssignValue("JobStatus", 1);
    job.AssignValue("Cmd", "/home/alice/bin/simulate");
    job.AssignValue("Args", "--steps 1000 --seed 17 --out result.dat");
    job.AssignValue("Iwd", "/home/alice/runs/batch-0042");
    job.AssignValue("QDate", 1765700000LL);
    job.AssignValue("JobPrio", 0);
    job.AssignValue("ImageSize", 24576);
    job.AssignValue("RemoteUserCpu", 3.5);
    job.AssignExprText("Requirements", "(TARGET.OpSys == \"LINUX\") && (TARGET.Memory >= RequestMemory)");
    for (int i = 0; i < 18; ++i) {
        const std::string name = "Extra" + std::to_string(i);
        if (i % 2) {
            job.AssignValue(name.c_str(), ("value of attribute " + std::to_string(i)).c_str());
        } else {
            job.AssignValue(name.c_str(), 1000LL * i);
        }
    }
    return job;  // with ClusterId and ProcId: 30 attributes
}

// The reply stream of n job records and the closing record, as a ReliSock
// writes it.
std::string record_reply(int n) {
    ReliSock writer, reader;
    if (!writer.make_connected_socket_pair(reader)) return std::string();
    writer.timeout(60);
    std::thread writing([&writer, n] {
        writer.encode();
        compat_lodax::Lodax job = job_template();
        for (int i = 0; i < n; ++i) {
            job.AssignValue("ClusterId", 1 + i / 100);
            job.AssignValue("ProcId", i % 100);
            putLodax(&writer, job);
            writer.end_of_message();
        }
        compat_lodax::Lodax closing;
        closing.AssignValue("Owner", 0);
        putLodax(&writer, closing);
        writer.end_of_message();
        writer.close();
    });
    std::string bytes;
    char buffer[1 << 16];
    for (ssize_t got; (got = read(reader.get_file_desc(), buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<size_t>(got));
    }
    writing.join();
    return bytes;
}

// Reads the command and the query record of each connection, then replays
// the recorded reply of the size the query's LimitResults names.
class StandIn {
public:
    StandIn() {
        listener_.listen(CP_IPV4, 0);
        contact_ = "<127.0.0.1:" + std::to_string(port_from_sinful(listener_.contact_text())) + ">";
        thread_ = std::thread([this] { serve(); });
    }
    ~StandIn() {
        stop_ = true;
        shutdown(listener_.get_file_desc(), SHUT_RDWR);
        thread_.join();
    }
    const std::string& contact() const { return contact_; }
    const std::string& reply(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string& bytes = replies_[n];
        if (bytes.empty()) bytes = record_reply(n);
        return bytes;
    }

private:
    void serve() {
        while (!stop_) {
            std::unique_ptr<ReliSock> sock(listener_.accept());
            if (!sock) return;
            const int fd = sock->get_file_desc();
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            sock->timeout(60);
            sock->decode();
            int command = 0;
            compat_lodax::Lodax query;
            if (!sock->code(command) || !getLodax(sock.get(), query) || !sock->end_of_message()) continue;
            int n = 0;
            query.LookupIntValue("LimitResults", n);
            const std::string& bytes = reply(n);
            // The raw replay blocks; the socket layer's descriptor may not.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            for (size_t sent = 0; sent < bytes.size();) {
                const ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += static_cast<size_t>(put);
            }
            // Closing with unread bytes would reset the connection and drop
            // what is still in flight: wait for the client to close first.
            shutdown(fd, SHUT_WR);
            char drain[256];
            while (recv(fd, drain, sizeof drain, 0) > 0) {
            }
        }
    }

    ReliSock listener_;
    std::string contact_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<int, std::string> replies_;
};

long resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// One query's records and its resident-size peak over the size before it.
struct Tally {
    long records = 0;
    long before = resident_bytes();
    long peak = before;
    void note() {
        if (++records % 1000 == 0) peak = std::max(peak, resident_bytes());
    }
    static bool count(void* data, compat_lodax::Lodax*) {
        static_cast<Tally*>(data)->note();
        return true;
    }
};

// Over all iterations: the largest growth, and the records of the last.
struct Totals {
    long growth = 0;
    long records = 0;
    void add(benchmark::State& state, const Tally& tally, bool ok, long want) {
        if (!ok || tally.records != want) state.SkipWithError("the query failed");
        growth = std::max(growth, tally.peak - tally.before);
        records = tally.records;
    }
    void report(benchmark::State& state) const {
        state.counters["records"] = static_cast<double>(records);
        state.counters["rss_growth_MiB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
};

StandIn& stand_in() {
    static StandIn* peer = [] {
        mark_debug_log_configured();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("SEC_CLIENT_NEGOTIATION", "NEVER");
        return new StandIn();
    }();
    return *peer;
}

// One query through VarkelQ; true when every record arrived.
bool query_through_varkel_q(StandIn& peer, int n, Tally& tally) {
    VarkelQ query;
    StringList projection;
    const int rc = query.fetchAndProcess(peer.contact().c_str(), projection, 0, n, Tally::count, &tally, 2);
    return rc == Q_OK && tally.records == n;
}

// The same query record sent and the same reply read on a bare ReliSock:
// one new record per message, its Owner looked at, then deleted.
bool query_through_bare_sock(StandIn& peer, int n, Tally& tally) {
    compat_lodax::Lodax query;
    StringList projection;
    make_job_query_record("true", projection, 0, n, query);
    ReliSock sock;
    sock.timeout(60);
    int command = QUERY_JOB_ADS;
    bool ok = sock.connect(peer.contact().c_str(), 0, false);
    sock.encode();
    ok = ok && sock.code(command) && putLodax(&sock, query) && sock.end_of_message();
    sock.decode();
    while (ok) {
        auto job = std::make_unique<compat_lodax::Lodax>();
        if (!getLodax(&sock, *job) || !sock.end_of_message()) return false;
        int owner = -1;
        if (job->LookupIntValue("Owner", owner) && owner == 0) break;
        tally.note();
    }
    return ok && tally.records == n;
}

using QueryWay = bool (*)(StandIn&, int, Tally&);

void run_way(benchmark::State& state, QueryWay way) {
    StandIn& peer = stand_in();
    const int n = static_cast<int>(state.range(0));
    peer.reply(n);
    Totals totals;
    for (auto _ : state) {
        Tally tally;
        const bool ok = way(peer, n, tally);
        totals.add(state, tally, ok, n);
    }
    totals.report(state);
}

void BM_FetchAndProcess516(benchmark::State& state) { run_way(state, query_through_varkel_q); }
void BM_BareReliSockGetLodax(benchmark::State& state) { run_way(state, query_through_bare_sock); }

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both ways in turn within each iteration, timed on the client thread's
// CPU clock (the stand-in's sending is left out, and so is most of the
// time other programs take the CPU); the counter is the ratio of the
// medians.
void BM_PairedRatio(benchmark::State& state) {
    StandIn& peer = stand_in();
    const int n = static_cast<int>(state.range(0));
    peer.reply(n);
    std::vector<double> varkel_q, bare;
    int round = 0;
    for (auto _ : state) {
        // Each way goes first in every other round.
        ++round;
        for (int turn = 0; turn < 2; ++turn) {
            const bool first_q = (round + turn) % 2 == 0;
            Tally tally;
            const double start = thread_cpu_seconds();
            const bool ok = first_q ? query_through_varkel_q(peer, n, tally) : query_through_bare_sock(peer, n, tally);
            (first_q ? varkel_q : bare).push_back(thread_cpu_seconds() - start);
            if (!ok) state.SkipWithError("a query failed");
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["varkel_q_ms"] = median(varkel_q) * 1e3;
    state.counters["bare_ms"] = median(bare) * 1e3;
    state.counters["ratio"] = median(bare) > 0 ? median(varkel_q) / median(bare) : 0.0;
}

}  // namespace

BENCHMARK(BM_FetchAndProcess516)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareReliSockGetLodax)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PairedRatio)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
