// The file-transfer protocol between two processes against copies that do
// the least: a key-carrying client in this process spools a sandbox to the
// test daemon's file-transfer server (committed into its spool directory)
// and retrieves it back, with the stream's encryption off and on; `cp -r`
// of the same tree and a bare loopback TCP copy (a name, a size and the
// bytes per file, written by a receiving thread) run in the same program as
// the yardsticks.  The go-ahead's cost per file is one exchange (the alive
// interval, then the granting side's record from the default queue) between
// two FileTransfer objects on a loopback stream pair, as a queue that grants
// file by file would have it paid before every item.  With encryption the
// session is authenticated with the pool password (a claimed identity makes
// no key).
//
// Sizes are options, in the environment: FT_BENCH_BIG_MB (default 1024) is
// the one big file, FT_BENCH_FILES (default 10000) the count of 4 KiB files,
// FT_BENCH_DIR (default /tmp) where the trees go.  Run pinned to one CPU so
// both ends share it:
//   taskset -c 4 file_transfer_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_peer.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/transfer/file_transfer.h"

extern char** environ;

namespace {

int64_t option(const char* name, int64_t fallback) {
    const char* text = getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

std::string scratch_root() {
    const char* base = getenv("FT_BENCH_DIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/varkel-ftbench-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : "";
}

// Runs the program (argument vector, no shell) and waits for it.
bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void remove_tree(const std::string& path) { run({"/bin/rm", "-rf", path}); }

void write_file(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    for (int64_t done = 0; fd >= 0 && done < size;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size())));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
        done += static_cast<int64_t>(n);
    }
    if (fd >= 0) close(fd);
}

// The source trees, made once: "big" (one file) and "many" (a directory of
// 4 KiB files).
struct Trees {
    std::string root = scratch_root();
    // The protected store the daemons and this process share for the pool
    // password.
    bool platform_dir = (mkdir((root + "/platform").c_str(), 0700) == 0 &&
                         setenv("VARKEL_PLATFORM_DIR", (root + "/platform").c_str(), 1) == 0);
    int64_t big_bytes = option("FT_BENCH_BIG_MB", 1024) << 20;
    int64_t files = option("FT_BENCH_FILES", 10000);
    Trees() {
        mkdir((root + "/src").c_str(), 0755);
        write_file(root + "/src/big", big_bytes);
        mkdir((root + "/src/many").c_str(), 0755);
        for (int64_t i = 0; i < files; ++i) write_file(root + "/src/many/f" + std::to_string(i), 4096);
    }
    ~Trees() { remove_tree(root); }
    int64_t bytes(const std::string& shape) const { return shape == "big" ? big_bytes : files * 4096; }
};

Trees& trees() {
    static Trees made;
    return made;
}

int no_reaper(Service*, int, int) { return 0; }

constexpr const char* kPoolPassword = "bench-pool-secret";

// The test daemon's file-transfer server with its iwd the source tree, its
// input list (what a downloading client gets) the shape, SPOOL under the
// scratch root.
class Server {
public:
    Server(const std::string& shape, bool crypto) {
        const std::string dir = trees().root + "/server-" + shape;
        mkdir(dir.c_str(), 0755);
        std::vector<std::string> settings = {std::string("TEST_DAEMON_PROFILE=") + (crypto ? "password" : "claimtobe"),
                                             "UID_DOMAIN=uid.example",
                                             "IPV4_ADDRESS=127.0.0.1",
                                             "TEST_DAEMON_LOG=" + dir + "/log",
                                             "TOOL_DEBUG=D_ALWAYS",
                                             "TEST_FILE_TRANSFER=true",
                                             "TEST_FILE_TRANSFER_IWD=" + trees().root + "/src",
                                             "TEST_FILE_TRANSFER_JOB_FILE=" + dir + "/job",
                                             "TEST_FILE_TRANSFER_CONTACT_FILE=" + dir + "/contact",
                                             "SPOOL=" + spool(),
                                             "CHOWN_JOB_SPOOL_FILES=true",
                                             "ALLOW_WRITE=*"};
        FILE* job = fopen((dir + "/job").c_str(), "w");
        if (job) {
            fprintf(job, "TransferInput = \"%s\"\n", shape.c_str());
            fclose(job);
        }
        if (crypto) {
            settings.insert(settings.end(), {std::string("TEST_DAEMON_POOL_PASSWORD=") + kPoolPassword,
                                             "SEC_DEFAULT_ENCRYPTION=REQUIRED", "SEC_DEFAULT_INTEGRITY=REQUIRED"});
        }
        // A contact file of an earlier server of the shape is not this one's.
        unlink((dir + "/contact").c_str());
        daemon_ = std::make_unique<TestDaemonChild>(VARKEL_TEST_DAEMON_PROGRAM, settings);
        std::string contact;
        for (int i = 0; i < 1000 && std::count(contact.begin(), contact.end(), '\n') < 2; ++i) {
            contact = read_text(dir + "/contact");
            if (std::count(contact.begin(), contact.end(), '\n') < 2) usleep(10000);
        }
        const size_t eol = contact.find('\n');
        key_ = contact.substr(0, eol);
        address_ = eol == std::string::npos ? "" : contact.substr(eol + 1, contact.find('\n', eol + 1) - eol - 1);
    }
    std::string spool() const { return trees().root + "/spool"; }
    compat_lodax::Lodax job(const std::string& iwd) const {
        compat_lodax::Lodax record;
        record.AssignValue("ClusterId", 1);
        record.AssignValue("ProcId", 0);
        record.AssignValue("Iwd", iwd.c_str());
        record.AssignValue("TransferKey", key_.c_str());
        record.AssignValue("TransferSocket", address_.c_str());
        return record;
    }
    bool ready() const { return !key_.empty(); }

private:
    std::unique_ptr<TestDaemonChild> daemon_;
    std::string key_;
    std::string address_;
};

// This process as the client: a framework like a daemon's, encryption as
// asked.
void client_setup(bool crypto) {
    static std::unique_ptr<DaemonCore> dc;
    if (!dc) {
        configure_claimtobe_client();
        param_table_set("USE_SHARED_PORT", "false");
        dc = std::make_unique<DaemonCore>();
        dc->Register_Reaper("default reaper", no_reaper, "no_reaper");
    }
    param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", crypto ? "PASSWORD" : "CLAIMTOBE");
    param_table_set("SEC_DEFAULT_ENCRYPTION", crypto ? "REQUIRED" : "OPTIONAL");
    param_table_set("SEC_DEFAULT_INTEGRITY", crypto ? "REQUIRED" : "OPTIONAL");
}

const char* const kShapes[] = {"big", "many"};

// Client uploads, the server commits the files into its spool directory.
void BM_Spool(benchmark::State& state) {
    const std::string shape = kShapes[state.range(0)];
    const bool crypto = state.range(1) != 0;
    client_setup(crypto);
    Server server(shape, crypto);
    if (!server.ready()) return state.SkipWithError("the server did not start");
    for (auto _ : state) {
        compat_lodax::Lodax job = server.job(trees().root + "/src");
        job.AssignValue("TransferOutput", shape.c_str());
        FileTransfer client;
        if (!client.Init(&job, false, PRIV_UNKNOWN)) return state.SkipWithError("Init failed");
        client.rememberPeerVersion(VarkelVersion());
        if (!client.UploadFiles(true, false) || !client.copyTransferInfo().success) {
            return state.SkipWithError(client.copyTransferInfo().error_desc.c_str());
        }
        state.PauseTiming();
        remove_tree(server.spool());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * trees().bytes(shape));
}

// Client downloads the server's output list into a fresh directory.
void BM_Retrieve(benchmark::State& state) {
    const std::string shape = kShapes[state.range(0)];
    const bool crypto = state.range(1) != 0;
    client_setup(crypto);
    Server server(shape, crypto);
    if (!server.ready()) return state.SkipWithError("the server did not start");
    const std::string into = trees().root + "/back";
    for (auto _ : state) {
        state.PauseTiming();
        remove_tree(into);
        mkdir(into.c_str(), 0755);
        state.ResumeTiming();
        // An output list: a client without one waits a second after the
        // download so that later changes show in the files' times.
        compat_lodax::Lodax job = server.job(into);
        job.AssignValue("TransferOutput", shape.c_str());
        FileTransfer client;
        if (!client.Init(&job, false, PRIV_UNKNOWN)) return state.SkipWithError("Init failed");
        client.rememberPeerVersion(VarkelVersion());
        if (!client.DownloadFiles(true) || !client.copyTransferInfo().success) {
            return state.SkipWithError(client.copyTransferInfo().error_desc.c_str());
        }
    }
    state.SetBytesProcessed(state.iterations() * trees().bytes(shape));
}

void BM_CpR(benchmark::State& state) {
    const std::string shape = kShapes[state.range(0)];
    const std::string into = trees().root + "/cp";
    for (auto _ : state) {
        state.PauseTiming();
        remove_tree(into);
        mkdir(into.c_str(), 0755);
        state.ResumeTiming();
        if (!run({"/bin/cp", "-r", trees().root + "/src/" + shape, into + "/"})) {
            return state.SkipWithError("cp failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * trees().bytes(shape));
}

// A listening loopback socket; its address in `addr`.
int loopback_listener(sockaddr_in& addr, socklen_t& len) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return listener;
}

bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool recv_all(int fd, char* data, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(fd, data, n, 0);
        if (r <= 0) return false;
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The files of a shape, relative to the source tree.
std::vector<std::string> shape_files(const std::string& shape) {
    if (shape != "many") return {shape};
    std::vector<std::string> out;
    for (int64_t i = 0; i < trees().files; ++i) out.push_back("many/f" + std::to_string(i));
    return out;
}

// Each file: its name's length, the name, its size, the bytes; an empty
// name ends the list.
void tcp_receive(int fd, const std::string& into) {
    std::vector<char> buffer(1 << 16);
    mkdir((into + "/many").c_str(), 0755);
    for (;;) {
        uint32_t name_length = 0;
        if (!recv_all(fd, reinterpret_cast<char*>(&name_length), sizeof name_length) || name_length == 0) return;
        std::string name(name_length, '\0');
        int64_t size = 0;
        if (!recv_all(fd, name.data(), name_length) || !recv_all(fd, reinterpret_cast<char*>(&size), sizeof size)) {
            return;
        }
        const int out = open((into + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        while (size > 0) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(buffer.size())));
            if (!recv_all(fd, buffer.data(), n)) break;
            if (out >= 0 && write(out, buffer.data(), n) != static_cast<ssize_t>(n)) break;
            size -= static_cast<int64_t>(n);
        }
        if (out >= 0) close(out);
    }
}

bool tcp_send(int fd, const std::vector<std::string>& files) {
    std::vector<char> buffer(1 << 16);
    for (const std::string& name : files) {
        const int in = open((trees().root + "/src/" + name).c_str(), O_RDONLY);
        struct stat st {};
        if (in < 0 || fstat(in, &st) != 0) return false;
        const uint32_t name_length = static_cast<uint32_t>(name.size());
        const int64_t size = st.st_size;
        bool ok = send_all(fd, reinterpret_cast<const char*>(&name_length), sizeof name_length) &&
                  send_all(fd, name.data(), name.size()) &&
                  send_all(fd, reinterpret_cast<const char*>(&size), sizeof size);
        for (ssize_t r; ok && (r = read(in, buffer.data(), buffer.size())) > 0;) {
            ok = send_all(fd, buffer.data(), static_cast<size_t>(r));
        }
        close(in);
        if (!ok) return false;
    }
    const uint32_t end = 0;
    return send_all(fd, reinterpret_cast<const char*>(&end), sizeof end);
}

void BM_TcpCopy(benchmark::State& state) {
    const std::string shape = kShapes[state.range(0)];
    const std::vector<std::string> files = shape_files(shape);
    const std::string into = trees().root + "/tcp";
    for (auto _ : state) {
        state.PauseTiming();
        remove_tree(into);
        mkdir(into.c_str(), 0755);
        sockaddr_in addr{};
        socklen_t len = 0;
        const int listener = loopback_listener(addr, len);
        state.ResumeTiming();
        // Connecting and accepting are part of a copy, as for the protocol.
        std::thread receiver([&] {
            const int fd = accept(listener, nullptr, nullptr);
            tcp_receive(fd, into);
            close(fd);
        });
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && tcp_send(fd, files);
        shutdown(fd, SHUT_WR);
        receiver.join();
        close(fd);
        close(listener);
        if (!sent) return state.SkipWithError("the TCP copy failed");
    }
    state.SetBytesProcessed(state.iterations() * trees().bytes(shape));
}

// One go-ahead exchange per iteration: the waiting side announces its
// alive interval, the granting side answers from the default queue.
void BM_GoAheadExchange(benchmark::State& state) {
    sockaddr_in addr{};
    socklen_t len = 0;
    const int listener = loopback_listener(addr, len);
    const int a = socket(AF_INET, SOCK_STREAM, 0);
    const bool connected = connect(a, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    const int b = connected ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    if (b < 0) return state.SkipWithError("no loopback pair");
    ReliSock granter_sock, waiter_sock;
    granter_sock.assign_descriptor(a);
    waiter_sock.assign_descriptor(b);
    compat_lodax::Lodax record;
    record.AssignValue("ClusterId", 1);
    record.AssignValue("ProcId", 0);
    record.AssignValue("Iwd", trees().root.c_str());
    FileTransfer granter, waiter;
    if (!granter.SimpleInit(&record, false, false, &granter_sock, PRIV_UNKNOWN, false) ||
        !waiter.SimpleInit(&record, false, false, &waiter_sock, PRIV_UNKNOWN, false)) {
        return state.SkipWithError("SimpleInit failed");
    }
    std::unique_ptr<TransferQueueGate> queue = make_transfer_queue_gate("");
    for (auto _ : state) {
        bool granted_all = false, waited_all = false, granted = false;
        std::thread granting([&] {
            granted = granter.ObtainAndSendTransferGoAhead(*queue, false, &granter_sock, 4096, "f", &granted_all);
        });
        const bool waited = waiter.awaitPeerGoAhead(&waiter_sock, "f", true, &waited_all, nullptr);
        granting.join();
        if (!granted || !waited) return state.SkipWithError("the go-ahead exchange failed");
    }
}

// Shapes: 0 big, 1 many.  Crypto: 0 off, 1 on.
BENCHMARK(BM_CpR)->ArgNames({"shape"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopy)->ArgNames({"shape"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spool)
    ->ArgNames({"shape", "crypto"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Retrieve)
    ->ArgNames({"shape", "crypto"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoAheadExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
