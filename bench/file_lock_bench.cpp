// Cost of an event-log lock taken and given back through the path's mutex,
// against a bare flock and unlock on one descriptor of the same file in the
// same run: the lock object should add little to the system calls.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "varkel_utils/eventlog/file_lock.h"

namespace {

std::string bench_file() {
    char tmpl[] = "/tmp/varkel_lock_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return tmpl;
}

void BM_FileLockObtainRelease(benchmark::State& state) {
    const std::string path = bench_file();
    FileLock lock(path.c_str());
    for (auto _ : state) {
        if (!lock.obtain(WRITE_LOCK) || !lock.release()) state.SkipWithError("lock failed");
    }
    unlink(path.c_str());
}
BENCHMARK(BM_FileLockObtainRelease);

void BM_BareFlockUnlock(benchmark::State& state) {
    const std::string path = bench_file();
    int fd = open(path.c_str(), O_RDONLY);
    for (auto _ : state) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || flock(fd, LOCK_UN) != 0) state.SkipWithError("flock failed");
    }
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_BareFlockUnlock);

}  // namespace

BENCHMARK_MAIN();
