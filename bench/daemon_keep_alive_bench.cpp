// The parent's scan for hung children over 1,000 real child process records,
// every one watched (a keep-alive received) and none late, so the scan
// reads every record and kills nothing.  The scan is paced to at most 1 %
// of the daemon's time and runs every 60 seconds by default: its budget is
// 600 ms a scan.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/argument_list.h"

namespace {

constexpr int kChildren = 1000;

void BM_ScanForHungChildren(benchmark::State& state) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    auto* dc = new DaemonCore();
    std::vector<int> children;
    ArgumentList args;
    args.add("sleep");
    args.add("600");
    for (int i = 0; i < kChildren; ++i) {
        const int pid = dc->Create_Process("/bin/sleep", args);
        if (pid <= 0) break;
        children.push_back(pid);
        // Watched, with a deadline far away.
        dc->childEntry(pid)->hang_deadline = time(nullptr) + 3600;
    }
    if (static_cast<int>(children.size()) != kChildren) state.SkipWithError("could not start every child");
    for (auto _ : state) benchmark::DoNotOptimize(dc->keepAlive().ScanForHungChildren());
    state.counters["records"] = static_cast<double>(children.size());
    for (int pid : children) kill(pid, SIGKILL);
    for (int pid : children) waitpid(pid, nullptr, 0);
    delete dc;
}
BENCHMARK(BM_ScanForHungChildren)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
