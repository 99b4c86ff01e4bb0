// The event loop's wake-up cost: with 1,000 idle registered sockets, a byte
// written on one of them until its handler has run, against the same
// wake-up in a bare poll loop over the same descriptors; and pump work
// queued from another thread until it has run, against an eventfd wake-up of
// a bare poll thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"

namespace {

constexpr int kSockets = 1000;

// A daemon's log is set up before its loop runs, so messages of levels not
// asked for cost a level test; unset, every message would be formatted and
// kept for a later set-up.
void set_up_daemon_log() {
    // The static's initialiser runs the set-up on the first call only, however often the benchmark
    // functions are entered.
    static const bool done = configure_debug_log_for_tool("TOOL", nullptr) >= 0;
    (void)done;
}

// Loopback TCP connections held open for one benchmark run: near[i] and far[i] are the two ends of
// the same connection, so a byte sent on far[i] makes near[i] readable. The struct owns both ends
// and closes them when it goes out of scope.
struct Pairs {
    std::vector<int> near, far;
    Pairs() {
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Both ends live in this process, so 1,000 pairs take 2,000 descriptors besides the ones
        // already open. The request is capped at the hard limit because an unprivileged process
        // cannot go above it.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &limit);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
        listen(listener, 64);
        // The bind left the port at 0, so the kernel picked one; this reads it back into addr for
        // the connects below.
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        for (int i = 0; i < kSockets; ++i) {
            int a = socket(AF_INET, SOCK_STREAM, 0);
            // The kernel completes the handshake from the listen queue, so one thread can connect
            // first and accept afterwards. Taking each connection before starting the next keeps
            // the two vectors in step.
            connect(a, reinterpret_cast<sockaddr*>(&addr), len);
            near.push_back(accept(listener, nullptr, nullptr));
            far.push_back(a);
        }
        close(listener);
    }
    ~Pairs() {
        for (int fd : near) close(fd);
        for (int fd : far) close(fd);
    }
};

// Takes the single byte off the socket so that it is idle again before the next iteration picks
// another.
int drain_one(Service*, Stream* stream) {
    char byte;
    recv(dynamic_cast<Sock*>(stream)->get_file_desc(), &byte, 1, 0);
    // The benchmark owns its sockets.
    return STREAM_KEPT;
}

void BM_LoopSocketWakeup(benchmark::State& state) {
    set_up_daemon_log();
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    Pairs pairs;
    auto* dc = new DaemonCore();
    dc->InitAsyncPipe();
    std::vector<std::unique_ptr<ReliSock>> socks;
    for (int fd : pairs.near) {
        socks.emplace_back(new ReliSock());
        socks.back()->assign_descriptor(fd);
        dc->Register_Socket(socks.back().get(), "idle", drain_one, "drain");
    }
    int k = 0;
    for (auto _ : state) {
        int far = pairs.far[(k++ * 7919) % kSockets];
        send(far, "x", 1, 0);
        dc->RunCycles(1);
    }
    // The descriptors belong to pairs, which closes them. Each socket is therefore cancelled while
    // the loop still exists and made to forget its descriptor before socks is destroyed.
    for (auto& s : socks) {
        dc->Cancel_Socket(s.get());
        s->forget_descriptor();
    }
    delete dc;
}
BENCHMARK(BM_LoopSocketWakeup);

void BM_BarePollWakeup(benchmark::State& state) {
    Pairs pairs;
    std::vector<pollfd> fds;
    for (int fd : pairs.near) fds.push_back({fd, POLLIN, 0});
    int k = 0;
    for (auto _ : state) {
        int i = (k++ * 7919) % kSockets;
        send(pairs.far[i], "x", 1, 0);
        poll(fds.data(), fds.size(), -1);
        // poll tells only how many entries are ready, not which, so the scan walks the whole
        // array; it is part of the cost being measured.
        for (auto& p : fds) {
            if (p.revents & POLLIN) {
                char byte;
                recv(p.fd, &byte, 1, 0);
            }
        }
    }
}
BENCHMARK(BM_BarePollWakeup);

// At namespace scope because the stop test passed to RunCycles captures nothing. Both are reset at
// the start of a run, since the library may call the benchmark function several times.
std::atomic<int> g_done{0};
std::atomic<bool> g_stop{false};

// The release pairs with the acquire load in the benchmark's spin.
void mark_done(void*, void*) { g_done.fetch_add(1, std::memory_order_release); }

void BM_PumpWorkFromAnotherThread(benchmark::State& state) {
    set_up_daemon_log();
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    g_done = 0;
    g_stop = false;
    std::atomic<DaemonCore*> ready{nullptr};
    // The loop object is created, run and deleted on this one thread; the benchmark thread gets
    // its pointer through ready only once the pipe is set up.
    std::thread loop([&ready] {
        auto* dc = new DaemonCore();
        dc->InitAsyncPipe();
        ready = dc;
        dc->RunCycles(1 << 30, [](void*) { return g_stop.load(); });
        delete dc;
    });
    while (!ready.load()) std::this_thread::yield();
    DaemonCore* dc = ready.load();
    int expected = 0;
    for (auto _ : state) {
        ++expected;
        dc->QueuePumpWork(mark_done, nullptr, nullptr);
        // Spinning keeps a second sleep and wake-up, that of the measuring thread, out of the
        // time, and leaves one timed item in flight at once.
        while (g_done.load(std::memory_order_acquire) < expected) {
        }
    }
    g_stop = true;
    dc->QueuePumpWork(mark_done, nullptr, nullptr);
    loop.join();
}
BENCHMARK(BM_PumpWorkFromAnotherThread)->UseRealTime();

void BM_EventfdPollThread(benchmark::State& state) {
    // Non-blocking, so a read that finds the counter at zero fails at once instead of holding the
    // thread.
    int efd = eventfd(0, EFD_NONBLOCK);
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        pollfd p = {efd, POLLIN, 0};
        while (!stop.load()) {
            poll(&p, 1, -1);
            uint64_t value;
            // A read returns the sum of the writes since the last one and resets it, so the value
            // is added rather than 1: two writes of 1 read together still count as 2.
            if (read(efd, &value, sizeof value) == sizeof value) done.fetch_add(static_cast<int>(value));
        }
    });
    int expected = 0;
    for (auto _ : state) {
        ++expected;
        uint64_t one = 1;
        ssize_t ignored = write(efd, &one, sizeof one);
        (void)ignored;
        while (done.load(std::memory_order_acquire) < expected) {
        }
    }
    // The flag is set before the last write, so the thread that this write wakes finds it and
    // leaves; without the write it would stay in poll, which has no timeout. The descriptor is
    // closed only after the join.
    stop = true;
    uint64_t one = 1;
    ssize_t ignored = write(efd, &one, sizeof one);
    (void)ignored;
    waiter.join();
    close(efd);
}
BENCHMARK(BM_EventfdPollThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
