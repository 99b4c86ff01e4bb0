// ProcAPI against bare /proc reads, with 2000 idle children present:
// one process's record against one read of its /proc/<pid>/stat, and a
// family query against a scan that reads every /proc/<pid>/stat; the heap
// in use before and after 10000 calls of each.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "varkel_procapi/procapi.h"

namespace {

// Forks a set of idle processes once, then times each ProcAPI query beside a hand-written loop of
// system calls that reads the same kind of data, so the gap between the two is the library's own
// cost. The processes are direct children of the benchmark, which gives the family query on
// getpid() a large family to find. Benchmarks that need no particular pid still call children()
// first, so the load is there whichever benchmark runs first.
constexpr int kChildren = 2000;

// Idle children that wait until the pipe's write end closes.
struct Children {
    std::vector<pid_t> pids;
    int release = -1;
    Children() {
        int hold[2];
        if (pipe(hold) != 0) std::abort();
        for (int i = 0; i < kChildren; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                // A child that kept its own copy of the write end would hold the pipe open and
                // never see end of file.
                close(hold[1]);
                char c;
                while (read(hold[0], &c, 1) != 0) {
                }
                // Leaves without running the exit handlers or flushing the stdio buffers inherited
                // from the parent.
                _exit(0);
            }
            if (pid < 0) break;
            pids.push_back(pid);
        }
        close(hold[0]);
        release = hold[1];
    }
    ~Children() {
        // Must precede the waits: the children exit only once the write end is closed, so waiting
        // first would block forever.
        close(release);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
};

Children& children() {
    // Never deleted, so the destructor does not run; the write end closes when the benchmark
    // process exits, and that ends the children.
    static Children* c = new Children;
    return *c;
}

// Returns the byte count of a single read, or -1 when the open fails, as it does for a process
// that has already gone. The buffer is not null-terminated.
long read_stat(int dirfd, const char* path, char* buf, size_t size) {
    int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, size);
    close(fd);
    return n;
}

void BM_BareStatRead(benchmark::State& state) {
    const pid_t pid = children().pids[kChildren / 2];
    char path[32], buf[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    for (auto _ : state) benchmark::DoNotOptimize(read_stat(AT_FDCWD, path, buf, sizeof buf));
}
BENCHMARK(BM_BareStatRead);

void BM_GetProcInfo(benchmark::State& state) {
    const pid_t pid = children().pids[kChildren / 2];
    ProcessRecord record;
    ProcessRecord* p = &record;
    int status = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ProcAPI::getProcInfo(pid, p, status));
}
BENCHMARK(BM_GetProcInfo);

void BM_BareScan(benchmark::State& state) {
    children();
    char path[32], buf[1024];
    for (auto _ : state) {
        DIR* d = opendir("/proc");
        long n = 0;
        while (struct dirent* e = readdir(d)) {
            // Process directories start with a digit from 1 to 9, so entries such as self or
            // meminfo are skipped.
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            // The path is relative to the open /proc directory, for example 1234/stat.
            std::snprintf(path, sizeof path, "%s/stat", e->d_name);
            // Adds 1 for a read that returned data and 0 for a process that ended during the scan.
            n += read_stat(dirfd(d), path, buf, sizeof buf) > 0;
        }
        closedir(d);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BareScan)->Unit(benchmark::kMicrosecond);

void BM_GetPidFamily(benchmark::State& state) {
    children();
    std::vector<pid_t> family;
    int status = 0;
    for (auto _ : state) ProcAPI::getPidFamily(getpid(), nullptr, family, status);
    state.counters["members"] = static_cast<double>(family.size());
}
BENCHMARK(BM_GetPidFamily)->Unit(benchmark::kMicrosecond);

// The heap in use after a warm-up of 1000 calls and after 10000 more:
// record reads (argument 0) or family queries (argument 1).
void BM_HeapAfterCalls(benchmark::State& state) {
    const pid_t pid = children().pids[0];
    ProcessRecord record;
    ProcessRecord* p = &record;
    std::vector<pid_t> family;
    int status = 0;
    const bool families = state.range(0) == 1;
    auto round = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (families) {
                ProcAPI::getPidFamily(getpid(), nullptr, family, status);
            } else {
                ProcAPI::getProcInfo(pid, p, status);
            }
        }
    };
    for (auto _ : state) {
        round(1000);
        const size_t before = mallinfo2().uordblks;
        round(10000);
        const size_t after = mallinfo2().uordblks;
        state.counters["heap_before"] = static_cast<double>(before);
        // Both sizes become doubles before the subtraction, because a shrinking heap would wrap
        // around in size_t: 5000 before and 4000 after gives -1000.
        state.counters["heap_growth"] = static_cast<double>(after) - static_cast<double>(before);
    }
}
// One iteration is enough, as each pass already makes 11000 calls and overwrites the counters.
BENCHMARK(BM_HeapAfterCalls)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
