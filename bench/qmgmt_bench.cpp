// The management client's submission cost: 1,000 jobs of 50 attributes
// each sent through QueueSendJobRecord to a test daemon's job-queue role
// over loopback, with flags 0 (every attribute waits for its reply) and
// flags 2 (NoAck: the attributes stream without replies).  Per iteration:
// connect, create a cluster, for each job create a proc and send its record,
// then one abort (its reply shows the daemon has taken every attribute; it
// also keeps the daemon's store the same size from one iteration to the
// next), then disconnect.  The daemon counts the replies it sent; the
// counter round_trips_per_job is that count over the jobs.
//
// Run with interleaved repetitions pinned to one CPU, e.g.
//   taskset -c 2 qmgmt_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_peer.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

constexpr int kJobs = 1000;
constexpr int kAttributes = 50;

class Tovrin {
public:
    Tovrin() {
        char dir[] = "/tmp/varkel-qmgmtbench-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        mark_debug_log_configured();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("UID_DOMAIN", "uid.example");
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("USE_SHARED_PORT", "false");
        pid_ = run_child({VARKEL_TEST_DAEMON_PROGRAM, dir_ + "/address", "TEST_DAEMON_PROFILE=claimtobe",
                          "UID_DOMAIN=uid.example", "IPV4_ADDRESS=127.0.0.1", "TEST_DAEMON_LOG=" + dir_ + "/log",
                          "TOOL_DEBUG=D_ALWAYS", "TEST_TOVRIN_SUMMARY=" + summary()});
        contact_ = wait_for_contact(dir_ + "/address");
    }
    ~Tovrin() { stop_child(pid_); }
    const std::string& contact() const { return contact_; }
    std::string summary() const { return dir_ + "/summary"; }
    // The replies of the sessions the daemon has ended so far, once it has
    // ended `sessions` of them (real time, at most 10 s).
    long long replies_after(size_t sessions) const {
        for (int i = 0; i < 1000; ++i) {
            std::istringstream in(read_text(summary()));
            std::string ops, replies;
            long long op_count = 0, reply_count = 0, total = 0;
            size_t seen = 0;
            while (in >> ops >> op_count >> replies >> reply_count) {
                total += reply_count;
                ++seen;
            }
            if (seen >= sessions) return total;
            usleep(10000);
        }
        return -1;
    }

private:
    std::string dir_;
    std::string contact_;
    pid_t pid_ = -1;
};

Tovrin& tovrin() {
    static Tovrin peer;
    return peer;
}

compat_lodax::Lodax job_record() {
    compat_lodax::Lodax record;
    for (int i = 0; i < kAttributes; ++i) {
        const std::string line = "Attribute" + std::to_string(i) + " = " +
                                 (i % 2 ? "\"value " + std::to_string(i) + "\"" : std::to_string(i * 1000));
        record.InsertAttrText(line);
    }
    return record;
}

size_t sessions_so_far = 0;

void BM_SendJobRecords(benchmark::State& state) {
    const auto flags = static_cast<SetAttributeFlags>(state.range(0));
    Tovrin& peer = tovrin();
    if (peer.contact().empty()) {
        state.SkipWithError("the test daemon did not start");
        return;
    }
    const compat_lodax::Lodax record = job_record();
    const long long replies_before = peer.replies_after(sessions_so_far);
    size_t sessions = 0;
    for (auto _ : state) {
        if (!QueueConnect(peer.contact().c_str(), 20, false)) {
            state.SkipWithError("no connection");
            return;
        }
        ++sessions;
        const int cluster = QueueCreateCluster();
        for (int j = 0; j < kJobs; ++j) {
            const int proc = QueueCreateProc(cluster);
            if (proc < 0 || QueueSendJobRecord(JobIdPair{cluster, proc}, record, flags) < 0) {
                state.SkipWithError("a job was refused");
                qmgmt_reset_for_tests();
                return;
            }
        }
        if (QueueAbortTransaction() < 0) state.SkipWithError("the abort failed");
        QueueDisconnect(nullptr, false);
    }
    sessions_so_far += sessions;
    const long long replies = peer.replies_after(sessions_so_far) - replies_before;
    const double jobs = static_cast<double>(kJobs) * static_cast<double>(state.iterations());
    state.counters["jobs_per_second"] = benchmark::Counter(jobs, benchmark::Counter::kIsRate);
    state.counters["round_trips_per_job"] = static_cast<double>(replies) / jobs;
}
BENCHMARK(BM_SendJobRecords)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
