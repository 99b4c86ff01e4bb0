// The command protocol end to end: the real client against the test daemon
// program run as a child process over loopback, beside a trivial loopback
// server (another child: accept, read the request, answer one byte) timed in
// the same run.  Every command iteration connects, starts the command and
// waits until the daemon has served it (DC_NOP has no answer, so the client
// waits for the daemon to close the connection).
//
//   BM_PlainConnectSendAnswer       the trivial server's round trip;
//   BM_CachedSession/nop            DC_NOP resuming the session cached by a
//                                   first start;
//   BM_CachedSession/payload        a scripted command that reads an int and
//                                   answers it plus one, same session;
//   BM_NopFreshClaimToBe            DC_NOP with the session cache emptied
//                                   first: negotiation and claim-to-be;
//   BM_NopP99Alone / BM_NopP99BesideSlowClients
//                                   DC_NOP's 99th percentile, alone and with
//                                   500 clients that each sent 3 bytes of a
//                                   command and then stall.
//
// Run pinned to one CPU, with interleaved repetitions, e.g.
//   taskset -c 6 daemon_command_bench --benchmark_repetitions=5 \
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_peer.h"
#include "peers/test_daemon.h"
#include "platform/identity.h"
#include "platform/ntlm_auth.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

constexpr int kSlowClients = 500;

// The test daemon program with the claim-to-be profile, started once for
// the whole run; its contact string comes from its address file.
class Daemon : public TestDaemonChild {
public:
    Daemon()
        : TestDaemonChild(VARKEL_TEST_DAEMON_PROGRAM,
                          {"TEST_DAEMON_PROFILE=claimtobe", "UID_DOMAIN=uid.example", "IPV4_ADDRESS=127.0.0.1"}) {}
    int port() const { return contact().empty() ? 0 : std::stoi(contact().substr(contact().find(':') + 1)); }
    // The descriptors the daemon holds open: shows whether it took the
    // stalled connections in or left them in the listen queue.
    int open_descriptors() const {
        DIR* fds = opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
        if (!fds) return -1;
        int count = 0;
        while (readdir(fds)) ++count;
        closedir(fds);
        return count - 2;
    }
};

int loopback_listener(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int loopback_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The reference: a single-threaded process that accepts, reads the 4-byte
// request and answers one byte, as little as a server can do per command.
class TrivialServer {
public:
    TrivialServer() {
        const int listener = loopback_listener(port_);
        if (listener < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) {
                const int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) continue;
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                char request[4];
                if (recv(fd, request, sizeof request, MSG_WAITALL) == sizeof request) {
                    const char answer = 1;
                    (void)!write(fd, &answer, 1);
                }
                close(fd);
            }
        }
        close(listener);
    }
    ~TrivialServer() { stop_child(pid_); }
    int port() const { return port_; }

private:
    int port_ = 0;
    pid_t pid_ = -1;
};

Daemon& daemon_peer() {
    static Daemon daemon;
    return daemon;
}

// The test daemon with the pool-password profile: it stores the pool
// password in a protected store of its own scratch folder, which this
// process reads too (VARKEL_PLATFORM_DIR names it for both).
class PasswordDaemon {
public:
    PasswordDaemon() {
        char pattern[] = "/tmp/varkel-bench-store-XXXXXX";
        if (!mkdtemp(pattern)) return;
        store_ = pattern;
        setenv("VARKEL_PLATFORM_DIR", store_.c_str(), 1);
        child_ = std::make_unique<TestDaemonChild>(
            VARKEL_TEST_DAEMON_PROGRAM,
            std::vector<std::string>{"TEST_DAEMON_PROFILE=password", "TEST_DAEMON_POOL_PASSWORD=a pool word",
                                     "UID_DOMAIN=uid.example", "IPV4_ADDRESS=127.0.0.1"});
    }
    ~PasswordDaemon() {
        child_.reset();
        if (!store_.empty()) std::filesystem::remove_all(store_);
    }
    std::string contact() const { return child_ ? child_->contact() : ""; }

private:
    std::string store_;
    std::unique_ptr<TestDaemonChild> child_;
};

PasswordDaemon& password_daemon() {
    static PasswordDaemon daemon;
    return daemon;
}

// The test daemon with the NTSSPI profile: both ends read one user file of
// the mechanism (NTLM_USER_FILE, inherited by the child), holding the
// daemon's own account and the one this process runs as for the run.
class NtsspiDaemon {
public:
    NtsspiDaemon() {
        char pattern[] = "/tmp/varkel-bench-ntlm-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        const std::string users = dir_ + "/users";
        // The daemon accepts as the account it runs as; this process
        // initiates as alice.
        const platform::Identity own = platform::process_identity();
        if (platform::ntlm_user_file_put(users, own.domain, own.user, "the daemon's word") != 0 ||
            platform::ntlm_user_file_put(users, "BENCHDOM", "alice", "a bench word") != 0) {
            return;
        }
        platform::set_ntlm_user_file(users);
        child_ = std::make_unique<TestDaemonChild>(
            VARKEL_TEST_DAEMON_PROGRAM,
            std::vector<std::string>{"TEST_DAEMON_PROFILE=ntsspi", "UID_DOMAIN=uid.example", "IPV4_ADDRESS=127.0.0.1"});
    }
    ~NtsspiDaemon() {
        child_.reset();
        platform::reset_ntlm_user_file();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string contact() const { return child_ ? child_->contact() : ""; }

private:
    std::string dir_;
    std::unique_ptr<TestDaemonChild> child_;
};

NtsspiDaemon& ntsspi_daemon() {
    static NtsspiDaemon daemon;
    return daemon;
}

TrivialServer& trivial_server() {
    static TrivialServer server;
    return server;
}

void configure_client() {
    unsetenv("VARKEL_PARENT_ID");
    configure_claimtobe_client();
}

// Connects, starts the command and lets the daemon serve it: DC_NOP until
// the daemon closes the connection, the scripted command until its answer.
bool run_command(SecMan& secman, int command, std::string* error = nullptr,
                 const std::string& contact = daemon_peer().contact()) {
    ReliSock sock;
    sock.timeout(20);
    if (sock.connect(contact.c_str(), 0, false) != 1) {
        if (error) *error = "connect failed";
        return false;
    }
    ErrorStack errors;
    if (secman.startCommand(command, &sock, false, &errors) != StartCommandDone) {
        if (error) *error = errors.joinedText();
        return false;
    }
    sock.encode();
    if (command == TEST_PAYLOAD_WAIT) {
        int value = 41, answer = 0;
        if (!sock.code(value) || !sock.end_of_message()) return false;
        sock.decode();
        return sock.code(answer) && sock.end_of_message() && answer == 42;
    }
    if (!sock.end_of_message()) return false;
    // The socket is non-blocking once connected.
    pollfd closed{sock.get_file_desc(), POLLIN, 0};
    char byte;
    return poll(&closed, 1, 20000) == 1 && read(sock.get_file_desc(), &byte, 1) == 0;
}

bool check_daemon(benchmark::State& state) {
    if (daemon_peer().contact().empty()) {
        state.SkipWithError("the test daemon wrote no address file");
        return false;
    }
    return true;
}

// Starts one command to cache the session the cached benchmarks resume.
bool warm_session(benchmark::State& state, SecMan& secman) {
    configure_client();
    if (!check_daemon(state)) return false;
    std::string error;
    if (!run_command(secman, DC_NOP, &error)) {
        state.SkipWithError(("first DC_NOP failed: " + error).c_str());
        return false;
    }
    return true;
}

void BM_PlainConnectSendAnswer(benchmark::State& state) {
    const int port = trivial_server().port();
    for (auto _ : state) {
        const int fd = loopback_connect(port);
        const int request = DC_NOP;
        char answer = 0;
        const bool done = fd >= 0 && write(fd, &request, sizeof request) == sizeof request &&
                          read(fd, &answer, 1) == 1 && answer == 1;
        if (fd >= 0) close(fd);
        if (!done) {
            state.SkipWithError("plain round trip failed");
            break;
        }
    }
}
BENCHMARK(BM_PlainConnectSendAnswer)->UseRealTime();

void BM_CachedSession(benchmark::State& state, int command) {
    SecMan secman;
    if (!warm_session(state, secman)) return;
    for (auto _ : state) {
        if (!run_command(secman, command)) {
            state.SkipWithError("command under the cached session failed");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_CachedSession, nop, DC_NOP)->UseRealTime();
BENCHMARK_CAPTURE(BM_CachedSession, payload, TEST_PAYLOAD_WAIT)->UseRealTime();

void BM_NopFreshClaimToBe(benchmark::State& state) {
    configure_client();
    if (!check_daemon(state)) return;
    SecMan secman;
    for (auto _ : state) {
        SecMan::forgetAllSessions();
        std::string error;
        if (!run_command(secman, DC_NOP, &error)) {
            state.SkipWithError(("fresh DC_NOP failed: " + error).c_str());
            break;
        }
    }
}
BENCHMARK(BM_NopFreshClaimToBe)->UseRealTime();

// A new session every time, authenticated with the pool password.
void BM_NopFreshPassword(benchmark::State& state) {
    configure_client();
    const std::string contact = password_daemon().contact();
    if (contact.empty()) {
        state.SkipWithError("the pool-password daemon wrote no address file");
        return;
    }
    param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "PASSWORD");
    SecMan secman;
    for (auto _ : state) {
        SecMan::forgetAllSessions();
        std::string error;
        if (!run_command(secman, DC_NOP, &error, contact)) {
            state.SkipWithError(("fresh DC_NOP with the pool password failed: " + error).c_str());
            break;
        }
    }
    configure_client();
}
BENCHMARK(BM_NopFreshPassword)->UseRealTime();

// A new session every time, authenticated with NTLM through NTSSPI.
void BM_NopFreshNtsspi(benchmark::State& state) {
    configure_client();
    const std::string contact = ntsspi_daemon().contact();
    if (contact.empty()) {
        state.SkipWithError("the NTSSPI daemon wrote no address file");
        return;
    }
    std::string why;
    if (!platform::ntlm_can_start(platform::NtlmRole::kInitiator, "alice", "BENCHDOM", &why)) {
        state.SkipWithError(("NTLM cannot start: " + why).c_str());
        return;
    }
    platform::set_process_identity(platform::Identity{"alice", "BENCHDOM", ""});
    param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "NTSSPI");
    SecMan secman;
    for (auto _ : state) {
        SecMan::forgetAllSessions();
        std::string error;
        if (!run_command(secman, DC_NOP, &error, contact)) {
            state.SkipWithError(("fresh DC_NOP with NTSSPI failed: " + error).c_str());
            break;
        }
    }
    platform::reset_process_identity();
    configure_client();
}
BENCHMARK(BM_NopFreshNtsspi)->UseRealTime();

// Times each DC_NOP by hand and reports the 99th percentile in µs.
void nop_percentiles(benchmark::State& state, SecMan& secman) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!run_command(secman, DC_NOP)) {
            state.SkipWithError("DC_NOP failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_NopP99Alone(benchmark::State& state) {
    SecMan secman;
    if (!warm_session(state, secman)) return;
    nop_percentiles(state, secman);
}
BENCHMARK(BM_NopP99Alone)->UseRealTime()->Iterations(2000);

void BM_NopP99BesideSlowClients(benchmark::State& state) {
    SecMan secman;
    if (!warm_session(state, secman)) return;
    // Each slow client sends the first 3 bytes of a message header and
    // stalls there, holding a connection the daemon has accepted.
    std::vector<int> slow;
    const char partial[3] = {0, 0, 0};
    for (int i = 0; i < kSlowClients; ++i) {
        const int fd = loopback_connect(daemon_peer().port());
        if (fd < 0 || write(fd, partial, sizeof partial) != sizeof partial) {
            if (fd >= 0) close(fd);
            break;
        }
        slow.push_back(fd);
    }
    if (static_cast<int>(slow.size()) != kSlowClients) {
        state.SkipWithError(("only " + std::to_string(slow.size()) + " slow clients connected").c_str());
    } else {
        // Lets the daemon accept the stalled connections before timing.
        usleep(200000);
        state.counters["daemon_fds"] = daemon_peer().open_descriptors();
        nop_percentiles(state, secman);
    }
    state.counters["stalled_clients"] = static_cast<double>(slow.size());
    for (int fd : slow) close(fd);
}
BENCHMARK(BM_NopP99BesideSlowClients)->UseRealTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    // 500 stalled clients and the daemon's ends of them: the child daemon
    // inherits the raised limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    signal(SIGPIPE, SIG_IGN);
    // Both peers start before any thread of this process exists.
    trivial_server();
    daemon_peer();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
