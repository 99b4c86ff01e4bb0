// Children and worker threads end to end: Create_Process with real children
// (this test binary started again in a child mode), the watcher threads,
// DC_SERVICEWAITPIDS and the reapers; Create_Thread in both modes; the
// family gate; the private inherit text; descriptor hygiene.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/fixed_port.h"
#include "peers/pid_namespace.h"
#include "platform/crash_handler.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/jobs/job_exit_text.h"
#include "varkel_utils/daemon/process_control.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"

extern char** environ;

namespace {

// ---- the child side: runs before main when the mode variable is set
const char kModeVariable[] = "VARKEL_TEST_CHILD";

std::string read_fd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void write_text(int fd, const std::string& text) {
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

int run_child_mode(const char* mode) {
    if (strncmp(mode, "exit:", 5) == 0) return atoi(mode + 5);
    if (strcmp(mode, "env") == 0) {
        for (char** e = environ; *e; ++e) write_text(1, std::string(*e) + "\n");
        return 0;
    }
    if (strcmp(mode, "fds") == 0) {
        for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            write_text(1, "fd:" + entry.path().filename().string() + "\n");
        const char* inherit = getenv("VARKEL_INHERIT");
        write_text(1, std::string("inherit:") + (inherit ? inherit : "") + "\n");
        return 0;
    }
    if (strcmp(mode, "closeout") == 0) close(1);
    if (strcmp(mode, "private") == 0) {
        const char* fd_text = getenv("VARKEL_PRIVATE_INHERIT");
        if (fd_text) write_text(1, read_fd(atoi(fd_text)));
        close(1);
    }
    read_fd(0);  // "wait" and "private": until our stdin closes
    return 0;
}

struct ChildModeStarter {
    ChildModeStarter() {
        if (const char* mode = getenv(kModeVariable)) _exit(run_child_mode(mode));
    }
} g_child_mode_starter;

// ---- the parent side
std::vector<std::pair<int, int>> g_reaped;

// A framework signal that does nothing: raising it keeps the rest of the
// cycle from waiting, so a test sees a reap without waiting for the tick.
constexpr int kNoWaitSignal = 50001;

int record_reaper(Service*, int pid, int status) {
    g_reaped.emplace_back(pid, status);
    daemon_core_instance->Send_Signal(getpid(), kNoWaitSignal);
    return 0;
}

int g_quit_signals = 0;
int count_quit(Service*, int) { return ++g_quit_signals; }

class ChildTest : public FrameworkTest {
protected:
    const char* extra_flags() const override { return "D_DAEMONCORE D_COMMAND D_FULLDEBUG D_SECURITY"; }
    void SetUp() override {
        FrameworkTest::SetUp();
        g_reaped.clear();
        g_quit_signals = 0;
        // A command-port wish of 1 gives the child a shared-port endpoint.
        param_table_set("DAEMON_SOCKET_DIR", path("sock").c_str());
        dc_ = make_child_watching_framework(command_limit());
        ASSERT_NE(dc_, nullptr);
        dc_->Register_Signal(kNoWaitSignal, "no wait", ignore_signal, "ignore_signal");
        reaper_ = dc_->Register_Reaper("test reaper", record_reaper, "record_reaper");
        exe_ = self_exe();
    }

    virtual int command_limit() const { return 0; }

    int start(const char* mode, int reaper_id, int std_fds[3] = nullptr, int options = 0, int command_port = 0,
              const FamilySpec* family = nullptr, Env* extra = nullptr) {
        ArgumentList args;
        args.add("child");
        Env env;
        if (extra) env.absorbFrom(*extra);
        env.SetEnv(kModeVariable, mode);
        return dc_->Create_Process(exe_.c_str(), args, 1, reaper_id, command_port, 0, &env, nullptr, family, nullptr,
                                   std_fds, nullptr, 0, options);
    }

    // Starts a child that runs until *release (the write end of its
    // standard input) is closed.
    int start_waiting(int* release) {
        int in[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        int fds[3] = {in[0], -1, -1};
        int pid = start("wait", reaper_, fds);
        close(in[0]);
        *release = in[1];
        return pid;
    }

    // Starts a child whose standard output comes back through a pipe and
    // reads it to the end.
    std::string output_of(const char* mode, int options = 0, Env* extra = nullptr, int* pid_out = nullptr) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        int fds[3] = {-1, out[1], -1};
        int pid = start(mode, reaper_, fds, options, 0, nullptr, extra);
        close(out[1]);
        std::string text = read_fd(out[0]);
        close(out[0]);
        EXPECT_GT(pid, 0);
        if (pid_out) *pid_out = pid;
        run_until_reaped(g_reaped.size() + 1);
        return text;
    }

    // Starts a child that lists its descriptors and inherit text, and
    // reads that to the end; the child is not reaped.
    std::string fds_of_child(int* pid, int tcp_wish, int udp_wish, int options, Stream** inherit) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        int fds[3] = {-1, out[1], -1};
        ArgumentList args;
        args.add("child");
        Env env;
        env.SetEnv(kModeVariable, "fds");
        *pid = dc_->Create_Process(exe_.c_str(), args, 1, reaper_, tcp_wish, udp_wish, &env, nullptr, nullptr, inherit,
                                   fds, nullptr, 0, options);
        close(out[1]);
        std::string text = read_fd(out[0]);
        close(out[0]);
        return text;
    }

    // Runs cycles until done() holds, or a minute has passed.  Real time:
    // on a loaded machine the kernel's word on an exit may take longer than
    // any number of quick cycles.
    template <class Done>
    void run_until(Done done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            dc_->RunCycles(1);
            if (!done()) usleep(1000);
        }
    }

    void run_until_reaped(size_t count) {
        run_until([&] { return g_reaped.size() >= count; });
        ASSERT_EQ(g_reaped.size(), count);
    }

    DaemonCore* dc_ = nullptr;
    int reaper_ = 0;
    std::string exe_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(ChildTest, NoEnvCopyGivesPathTempCallerAndSystemVariablesOnly) {
    const char* const system_variables[] = {"SystemDrive",
                                            "SystemRoot",
                                            "NUMBER_OF_PROCESSORS",
                                            "OS",
                                            "COMSPEC",
                                            "PROCESSOR_ARCHITECTURE",
                                            "PROCESSOR_IDENTIFIER",
                                            "PROCESSOR_LEVEL",
                                            "PROCESSOR_REVISION",
                                            "PROGRAMFILES",
                                            "WINDIR"};
    for (const char* name : system_variables) unsetenv(name);
    setenv("COMPUTERNAME", "DAEMONS", 1);
    setenv("OS", "", 1);  // set but empty: not copied
    setenv("TEMP", "/tmp/daemon-temp", 1);
    setenv("UNRELATED", "not copied", 1);
    Env caller;
    caller.SetEnv("CALLER_VAR", "x");
    caller.SetEnv("COMPUTERNAME", "CALLERS");
    std::string text = output_of("env", NO_ENV_COPY, &caller);
    std::vector<std::string> expected = {"CALLER_VAR=x", "COMPUTERNAME=DAEMONS", std::string("PATH=") + getenv("PATH"),
                                         "TEMP=/tmp/daemon-temp", "VARKEL_TEST_CHILD=env"};
    EXPECT_EQ(lines_of(text), expected);
    for (const char* name : {"COMPUTERNAME", "OS", "TEMP", "UNRELATED"}) unsetenv(name);
}

TEST_F(ChildTest, PublicInheritTextWithoutCommandPort) {
    dc_->setOwnCommandSinful("<127.0.0.1:9618>");
    std::string text = output_of("env");
    std::vector<std::string> lines = lines_of(text);
    std::string inherit = "VARKEL_INHERIT=" + std::to_string(getpid()) + " <127.0.0.1:9618> 0 0";
    EXPECT_NE(std::find(lines.begin(), lines.end(), inherit), lines.end()) << text;
    EXPECT_EQ(text.find("VARKEL_PRIVATE_INHERIT"), std::string::npos);
}

TEST_F(ChildTest, InheritedStreamsReachTheChildWithTheirText) {
    dc_->setOwnCommandSinful("<127.0.0.1:9618>");
    ReliSockListener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    ASSERT_TRUE(client);
    // Open across exec as far as its flags go, but not listed.
    const int stray = fcntl(listener.sock.get_file_desc(), F_DUPFD, 300);
    ASSERT_GE(stray, 300);
    Stream* inherit[] = {client.get(), nullptr};
    int pid = 0;
    std::string text = fds_of_child(&pid, 0, 0, 0, inherit);
    ASSERT_GT(pid, 0);
    run_until_reaped(1);
    std::vector<std::string> lines = lines_of(text);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("fd:" + std::to_string(client->get_file_desc()))) << text;
    EXPECT_FALSE(has("fd:" + std::to_string(stray))) << text;
    close(stray);
    char* serialized = client->serialize();
    EXPECT_TRUE(has("inherit:" + std::to_string(getpid()) + " <127.0.0.1:9618> 1 " + serialized + " 0 0")) << text;
    free(serialized);
}

// Children started with a command-port wish: their inherit text, the
// descriptors they got and their records, read before the reap.
class ChildCommandPortTest : public ChildTest {
protected:
    struct Started {
        int pid = 0;
        std::string inherit;
        std::vector<std::string> lines;
        bool has_fd(const std::string& fd) const {
            return std::find(lines.begin(), lines.end(), "fd:" + fd) != lines.end();
        }
    };
    Started start_with_ports(int tcp_wish, int udp_wish, int options) {
        Started started;
        started.lines = lines_of(fds_of_child(&started.pid, tcp_wish, udp_wish, options, nullptr));
        for (const std::string& line : started.lines) {
            if (line.rfind("inherit:", 0) == 0) started.inherit = line.substr(8);
        }
        return started;
    }
    void reap(const Started& started) {
        if (started.pid > 0) run_until_reaped(g_reaped.size() + 1);
    }
};

TEST_F(ChildCommandPortTest, AnyPortGivesTheChildASharedPortEndpoint) {
    dc_->setOwnCommandSinful("<127.0.0.1:9618>");
    const std::string dir = path("sock");
    Started child = start_with_ports(1, 0, 0);
    ASSERT_GT(child.pid, 0);
    std::smatch m;
    const std::regex form(std::to_string(getpid()) + " <127\\.0\\.0\\.1:9618> 0 SharedPort:([^*]+)\\*(\\d+)\\* 0");
    ASSERT_TRUE(std::regex_match(child.inherit, m, form)) << child.inherit;
    EXPECT_EQ(m[1].str().rfind(dir + "/", 0), 0u) << child.inherit;
    EXPECT_TRUE(child.has_fd(m[2].str())) << child.inherit;
    DaemonCore::PidEntry* entry = dc_->childEntry(child.pid);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->shared_port_pipe_name, m[1].str());
    // The parent's endpoint went with the call; the child's socket stays.
    EXPECT_TRUE(std::filesystem::exists(m[1].str()));
    ASSERT_FALSE(entry->command_address.empty());
    EXPECT_STREQ(dc_->CommandSinfulForPid(child.pid), entry->command_address.c_str());
    EXPECT_STREQ(Sinful(entry->command_address.c_str()).getSharedPortID(), m[1].str().substr(dir.size() + 1).c_str());
    EXPECT_TRUE(dc_->setChildSharedPortName(child.pid, "renamed_child"));
    EXPECT_STREQ(Sinful(entry->command_address.c_str()).getSharedPortID(), "renamed_child");
    EXPECT_FALSE(dc_->setChildSharedPortName(child.pid + 100000, "nobody"));
    reap(child);

    // Refused by the caller: neither an endpoint nor sockets.
    Started plain = start_with_ports(1, 0, NO_SHARED_PORT);
    EXPECT_EQ(plain.inherit, std::to_string(getpid()) + " <127.0.0.1:9618> 0 0");
    ASSERT_NE(dc_->childEntry(plain.pid), nullptr);
    EXPECT_TRUE(dc_->childEntry(plain.pid)->command_address.empty());
    EXPECT_FALSE(dc_->setChildSharedPortName(plain.pid, "renamed_child"));
    reap(plain);
}

TEST_F(ChildCommandPortTest, FixedPortsGiveTheChildItsCommandSockets) {
    dc_->setOwnCommandSinful("<127.0.0.1:9618>");
    struct Case {
        int options;
        bool udp;
    };
    for (const Case& c : {Case{0, true}, Case{NO_UDP, false}}) {
        SCOPED_TRACE(c.udp ? "with UDP" : "NO_UDP");
        // The parent binds the ports: one taken meanwhile fails the start.
        Started child;
        const int port = fixed_port::use([&](int wish) {
            child = start_with_ports(wish, wish, c.options);
            return child.pid > 0;
        });
        ASSERT_GT(child.pid, 0);
        std::smatch m;
        const std::regex with_udp(std::to_string(getpid()) +
                                  " <127\\.0\\.0\\.1:9618> 0 1 (\\d+)\\*\\S* 2 (\\d+)\\*\\S* 0");
        const std::regex tcp_only(std::to_string(getpid()) + " <127\\.0\\.0\\.1:9618> 0 1 (\\d+)\\*\\S* 0");
        ASSERT_TRUE(std::regex_match(child.inherit, m, c.udp ? with_udp : tcp_only)) << child.inherit;
        EXPECT_TRUE(child.has_fd(m[1].str())) << child.inherit;
        if (c.udp) {
            EXPECT_TRUE(child.has_fd(m[2].str())) << child.inherit;
        }
        DaemonCore::PidEntry* entry = dc_->childEntry(child.pid);
        ASSERT_NE(entry, nullptr);
        Sinful address(entry->command_address.c_str());
        EXPECT_EQ(address.portNumber(), port) << entry->command_address;
        EXPECT_EQ(address.getParam("noUDP") != nullptr, !c.udp) << entry->command_address;
        EXPECT_TRUE(entry->shared_port_pipe_name.empty());
        reap(child);
    }
}

TEST_F(ChildTest, EveryCallCountsInTheRuntimeStatistics) {
    dc_->dcStats().InitializeStats(true);
    int pid = start("exit:0", reaper_);
    ASSERT_GT(pid, 0);
    run_until_reaped(1);
    ArgumentList args;
    args.add("x");
    EXPECT_EQ(dc_->Create_Process("/no/such/program", args, 1, reaper_ + 7), 0);  // refused: counted too
    publication_record item;
    ASSERT_TRUE(dc_->dcStats().Pool.FindProbe("DCCreate_ProcessTot", item));
    EXPECT_EQ(static_cast<stats_sample_summary*>(item.probe)->count, 2);
}

TEST_F(ChildTest, ExitStatusesReachTheReaper) {
    struct Case {
        const char* mode;
        int status;
    } cases[] = {{"exit:0", 0}, {"exit:7", 7}, {"exit:255", 255}};
    for (const Case& c : cases) {
        int pid = start(c.mode, reaper_);
        ASSERT_GT(pid, 0);
        run_until_reaped(g_reaped.size() + 1);
        EXPECT_EQ(g_reaped.back(), std::make_pair(pid, c.status)) << c.mode;
        EXPECT_EQ(count_logged("DaemonCore: pid " + std::to_string(pid) + " exited with status " +
                               std::to_string(c.status) + ", invoking reaper"),
                  1);
        EXPECT_EQ(dc_->childEntry(pid), nullptr);
    }
    int release = -1;
    int pid = start_waiting(&release);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    run_until_reaped(g_reaped.size() + 1);
    close(release);
    const uint32_t status = static_cast<uint32_t>(g_reaped.back().second);
    EXPECT_EQ(status, crash_exception_code(SIGKILL, 0));
    EXPECT_TRUE(exit_status_is_exception(status));
}

TEST_F(ChildTest, SessionKeyTravelsThroughTheInheritedPipeOnly) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int fds[3] = {in[0], out[1], -1};
    int pid = start("private", reaper_, fds, 0, 1);
    close(in[0]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    std::string text = read_fd(out[0]);
    close(out[0]);

    const std::string prefix = " SessionKey:";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    size_t hash = text.find('#');
    ASSERT_NE(hash, std::string::npos);
    const std::string id = text.substr(prefix.size(), hash - prefix.size());
    EXPECT_EQ(id.size(), 48u);
    size_t info_end = text.rfind(']');
    ASSERT_NE(info_end, std::string::npos);
    EXPECT_EQ(text[hash + 1], '[');
    const std::string key = text.substr(info_end + 1);
    EXPECT_EQ(key.size(), 48u);
    KeyCacheEntry* entry = nullptr;
    EXPECT_TRUE(SecMan::lookupLiveSession(id, entry));

    std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
    std::string initial((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(initial.find("VARKEL_PRIVATE_INHERIT="), std::string::npos);
    EXPECT_EQ(initial.find("SessionKey"), std::string::npos);
    EXPECT_EQ(initial.find(key), std::string::npos);

    close(in[1]);
    run_until_reaped(1);
    EXPECT_FALSE(SecMan::lookupLiveSession(id, entry));
    // The hole was filled with the session: nothing is left to fill.
    EXPECT_FALSE(SecMan::hostVerifier()->FillHole(DAEMON, kPresetChildIdentity, id.c_str()));
}

TEST_F(ChildTest, SixtyFourChildrenNeedTwoWatchers) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int fds[3] = {in[0], -1, -1};
    for (int i = 0; i < 64; ++i) ASSERT_GT(start("wait", reaper_, fds), 0) << i;
    close(in[0]);
    EXPECT_EQ(dc_->watcherLoads(), (std::vector<int>{63, 1}));
    dc_->setMaxReapsPerCycle(0);
    close(in[1]);
    run_until_reaped(64);
}

TEST_F(ChildTest, ReapsPerCycleAreLimited) {
    dc_->setMaxReapsPerCycle(2);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int fds[3] = {in[0], -1, -1};
    std::vector<int> pids;
    for (int i = 0; i < 5; ++i) pids.push_back(start("wait", reaper_, fds));
    close(in[0]);
    close(in[1]);
    for (int pid : pids) {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    std::vector<size_t> per_cycle;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_reaped.size() < 5 && std::chrono::steady_clock::now() < give_up) {
        const size_t before = g_reaped.size();
        dc_->RunCycles(1);
        if (g_reaped.size() > before) per_cycle.push_back(g_reaped.size() - before);
    }
    ASSERT_EQ(g_reaped.size(), 5u);
    EXPECT_LE(*std::max_element(per_cycle.begin(), per_cycle.end()), 2u);
    EXPECT_GE(per_cycle.size(), 3u);
    EXPECT_NE(std::find(per_cycle.begin(), per_cycle.end(), 2u), per_cycle.end());
}

TEST_F(ChildTest, CancelledReaperLeavesExitsUnreaped) {
    int release = -1;
    int pid = start_waiting(&release);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(dc_->Cancel_Reaper(reaper_), 1);
    EXPECT_EQ(dc_->childEntry(pid)->reaper_id, 0);
    EXPECT_EQ(dc_->Cancel_Reaper(reaper_), 0);
    EXPECT_EQ(count_logged("Cancel_Reaper(" + std::to_string(reaper_) + ") called on unregistered reaper."), 1);
    close(release);
    const std::string line = "DaemonCore: pid " + std::to_string(pid) + " exited with status 0; no registered reaper";
    run_until([&] { return count_logged(line) > 0; });
    EXPECT_EQ(count_logged(line), 1);
    EXPECT_TRUE(g_reaped.empty());
    // The freed slot is reused; the id is new.
    int next = dc_->Register_Reaper("again", record_reaper, "record_reaper");
    EXPECT_EQ(next, reaper_ + 1);
}

int return_status(void* data, Stream*) { return *static_cast<int*>(data); }

int* status_data(int value) {
    int* data = static_cast<int*>(malloc(sizeof(int)));
    *data = value;
    return data;
}

// A fake thread's id is its reaper timer's id; the process's first timer
// has id 0, which would read as a failed start.
TEST_F(ChildTest, AFakeThreadOnTheFirstTimerStillGetsAnId) {
    TimerManager::ResetInstanceForTests();
    const int id = dc_->Create_Thread(return_status, status_data(3), nullptr, reaper_);
    ASSERT_GT(id, 0);
    dc_->RunCycles(1);
    ASSERT_EQ(g_reaped.size(), 1u);
    EXPECT_EQ(g_reaped[0], std::make_pair(id, 3));
}

TEST_F(ChildTest, ThreadsReachTheirReapers) {
    // Fake (inline) threads: a timer id, reaped on the next cycle.
    int id = dc_->Create_Thread(return_status, status_data(5), nullptr, reaper_);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(g_reaped.empty());
    dc_->RunCycles(1);
    ASSERT_EQ(g_reaped.size(), 1u);
    EXPECT_EQ(g_reaped[0], std::make_pair(id, 5));
    EXPECT_EQ(count_logged("DaemonCore: fake thread " + std::to_string(id) + " exited with status 5"), 1);

    dc_->setFakeCreateThread(false);
    int tid = dc_->Create_Thread(return_status, status_data(7), nullptr, reaper_);
    ASSERT_GT(tid, 0);
    run_until_reaped(2);
    EXPECT_EQ(g_reaped[1], std::make_pair(tid, 7));
    EXPECT_EQ(count_logged("DaemonCore: tid " + std::to_string(tid) + " exited with status 7, invoking reaper"), 1);

    EXPECT_EQ(dc_->Create_Thread(return_status, status_data(1), nullptr, 0), 0);
    EXPECT_EQ(count_logged("Create_Thread: invalid reaper_id"), 1);
    EXPECT_EQ(dc_->Create_Thread(return_status, status_data(1), nullptr, reaper_ + 5), 0);
    int pid = start("exit:0", 0);
    EXPECT_GT(pid, 0);
    const std::string line = "DaemonCore: pid " + std::to_string(pid) + " exited with status 0; no registered reaper";
    run_until([&] { return count_logged(line) > 0; });
    EXPECT_EQ(count_logged(line), 1);
}

// A tracker that records what it was asked, and whether the child had
// started its program when its family was registered.
// Whether the child has ended (not reaped), waiting up to a minute.
bool ended_within_bound(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// Whether our child is stopped now (the stop left to be reported).
bool is_stopped_now(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether our child is stopped, waiting up to a minute.
bool stopped_within_bound(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (is_stopped_now(pid)) return true;
        usleep(1000);
    }
    return false;
}

struct FakeTracker : ProcFamilyInterface {
    static inline bool fail_register = false;
    static inline int registered = 0;
    static inline int unregistered = 0;
    static inline bool program_ran_before_registration = true;
    // Sent to the held child at its registration; whether it then ended.
    static inline int signal_at_registration = 0;
    static inline bool signalled_child_ended = false;
    // For SIGSTOP: the child signalled, and whether it was seen stopped.
    static inline pid_t signalled_pid = 0;
    static inline bool signalled_child_stopped = false;

    bool register_subfamily(pid_t pid, pid_t parent_pid, int) override {
        std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
        std::string initial((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
        program_ran_before_registration = initial.find(kModeVariable) != std::string::npos;
        EXPECT_EQ(parent_pid, getpid());
        ++registered;
        if (signal_at_registration) {
            signalled_pid = pid;
            kill(pid, signal_at_registration);
            if (signal_at_registration == SIGSTOP) {
                signalled_child_stopped = stopped_within_bound(pid);
            } else {
                signalled_child_ended = ended_within_bound(pid);
            }
        }
        return !fail_register;
    }
    bool track_family_via_login(pid_t, const char*) override { return true; }
    bool track_family_via_environment(pid_t, const PidEnvID&) override { return true; }
    bool use_glexec_for_family(pid_t, const char*) override { return true; }
    bool get_usage(pid_t, FamilyUsage&, bool) override { return true; }
    bool signal_process(pid_t, int) override { return true; }
    bool suspend_family(pid_t) override { return true; }
    bool continue_family(pid_t) override { return true; }
    bool kill_family(pid_t) override { return true; }
    bool unregister_subfamily(pid_t) override {
        ++unregistered;
        return true;
    }
    bool quit(ProcFamilyExitNotify, void*) override { return true; }
};

ProcFamilyInterface* make_fake_tracker(const char*) { return new FakeTracker; }

TEST_F(ChildTest, FamilyChildWaitsForItsRegistration) {
    set_proc_family_maker(make_fake_tracker);
    FakeTracker::fail_register = false;
    FakeTracker::registered = FakeTracker::unregistered = 0;
    FamilySpec family;
    int pid = start("exit:3", reaper_, nullptr, 0, 0, &family);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(FakeTracker::registered, 1);
    EXPECT_FALSE(FakeTracker::program_ran_before_registration);
    EXPECT_EQ(dc_->childEntry(pid)->own_process_group, 1);
    run_until_reaped(1);
    EXPECT_EQ(g_reaped[0], std::make_pair(pid, 3));
    EXPECT_EQ(FakeTracker::unregistered, 1);

    // A failed registration fails the call; the held child never runs.
    FakeTracker::fail_register = true;
    EXPECT_EQ(start("exit:3", reaper_, nullptr, 0, 0, &family), 0);
    EXPECT_EQ(count_logged("Create_Process: error registering family for pid"), 1);
    family.cgroup = "jobs";
    FakeTracker::fail_register = false;
    EXPECT_EQ(start("exit:3", reaper_, nullptr, 0, 0, &family), 0);
    EXPECT_EQ(count_logged("cgroup-based tracking is not supported"), 1);
    set_proc_family_maker(nullptr);
    for (int i = 0; i < 3; ++i) dc_->RunCycles(1);
    EXPECT_EQ(g_reaped.size(), 1u);
}

int g_relayed_signals = 0;
int count_relayed(Service*, int) { return ++g_relayed_signals; }

// A held child that a signal reaches (someone's kill, the OOM killer, a
// group kill) before its gate opens: the signal acts on the child as it
// would after exec, never on the daemon through the relay the child
// inherited, the gate meets no reader without a SIGPIPE for the daemon, and
// the child counts as started: its pid comes back and its reaper is told
// how it ended.
TEST_F(ChildTest, ASignalToAHeldChildEndsItAndReachesItsReaper) {
    const int relayed[] = {SIGHUP, SIGTERM};
    struct RestoreDispositions {
        ~RestoreDispositions() {
            signal(SIGHUP, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
        }
    } restore;
    ASSERT_TRUE(dc_->InstallSignalRelay(relayed, 2));
    g_relayed_signals = 0;
    for (int signo : relayed) dc_->Register_Signal(signo, "relayed", count_relayed, "count_relayed");
    set_proc_family_maker(make_fake_tracker);
    FakeTracker::fail_register = false;
    FakeTracker::registered = FakeTracker::unregistered = 0;
    FamilySpec family;
    size_t reaped = 0;
    for (int signo : {SIGKILL, SIGHUP, SIGTERM}) {
        for (int round = 0; round < 20; ++round) {
            FakeTracker::signal_at_registration = signo;
            const int pid = start("exit:3", reaper_, nullptr, 0, 0, &family);
            ASSERT_TRUE(FakeTracker::signalled_child_ended) << "signal " << signo << " round " << round;
            ASSERT_GT(pid, 0) << "signal " << signo << " round " << round;
            run_until_reaped(++reaped);
            EXPECT_EQ(g_reaped.back(), std::make_pair(pid, static_cast<int>(crash_exception_code(signo, 0))))
                << "signal " << signo << " round " << round;
        }
    }
    FakeTracker::signal_at_registration = 0;
    set_proc_family_maker(nullptr);
    EXPECT_EQ(FakeTracker::unregistered, FakeTracker::registered);
    for (int i = 0; i < 3; ++i) dc_->RunCycles(1);
    EXPECT_EQ(g_relayed_signals, 0);
}

// What start_stopped_at_registration saw.
struct StoppedStart {
    int pid = 0;
    bool returned_while_stopped = false;
};

// Starts a held child (through `start_child`) that the tracker stops with
// SIGSTOP at its registration.  A watchdog continues the child after a
// minute, so a call that waits for it fails the test instead of hanging it.
StoppedStart start_stopped_at_registration(const std::function<int()>& start_child) {
    set_proc_family_maker(make_fake_tracker);
    FakeTracker::fail_register = false;
    FakeTracker::signal_at_registration = SIGSTOP;
    FakeTracker::signalled_child_stopped = false;
    std::atomic<bool> returned{false};
    std::thread watchdog([&returned] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!returned && std::chrono::steady_clock::now() < give_up) usleep(1000);
        if (!returned) kill(FakeTracker::signalled_pid, SIGCONT);
    });
    StoppedStart seen;
    seen.pid = start_child();
    seen.returned_while_stopped = !returned.exchange(true) && is_stopped_now(FakeTracker::signalled_pid);
    watchdog.join();
    FakeTracker::signal_at_registration = 0;
    set_proc_family_maker(nullptr);
    return seen;
}

// A held child stopped before its gate opens (its family suspended, a
// SIGSTOP) runs nothing until it is continued.  Create_Process must not
// wait for that: the stopped child is a started child, the call returns its
// pid and the loop goes on; once continued it runs its program, and its end
// reaches its reaper.
TEST_F(ChildTest, AStoppedHeldChildIsAStartedChild) {
    FamilySpec family;
    const StoppedStart seen =
        start_stopped_at_registration([&] { return start("exit:3", reaper_, nullptr, 0, 0, &family); });
    ASSERT_TRUE(FakeTracker::signalled_child_stopped);
    ASSERT_GT(seen.pid, 0);
    EXPECT_TRUE(seen.returned_while_stopped);
    EXPECT_EQ(seen.pid, FakeTracker::signalled_pid);
    dc_->RunCycles(1);
    EXPECT_TRUE(g_reaped.empty());
    kill(seen.pid, SIGCONT);  // our unreaped child
    run_until_reaped(1);
    EXPECT_EQ(g_reaped[0], std::make_pair(seen.pid, 3)) << "the program ran once continued";
}

// The state letter of a process that is not ours, from /proc.
char stranger_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close_paren = line.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= line.size() ? '?' : line[close_paren + 2];
}

// A process on `pid` (forced through ns_last_pid) that is the child of
// another process of ours, not of the framework's; its holder through
// *holder.  -1 when none lands there.  With `first_change`, the holder
// writes there (as an int) the first wait status of the stranger (its end,
// a stop, a continue): whatever reached it first.
pid_t stranger_on(pid_t pid, pid_t* holder, int* first_change = nullptr) {
    int report[2];
    if (pipe(report) != 0) return -1;
    *holder = fork();
    if (*holder == 0) {
        close(report[0]);
        pidns::set_next_pid(pid);
        pid_t stranger = fork();
        if (stranger == 0) {
            for (;;) pause();
        }
        ssize_t ignored = write(report[1], &stranger, sizeof stranger);
        int status = 0;
        while (waitpid(stranger, &status, WUNTRACED | WCONTINUED) < 0 && errno == EINTR) {
        }
        ignored = write(report[1], &status, sizeof status);
        (void)ignored;
        for (;;) pause();
    }
    close(report[1]);
    pid_t stranger = -1;
    if (read(report[0], &stranger, sizeof stranger) != static_cast<ssize_t>(sizeof stranger)) stranger = -1;
    if (first_change) {
        *first_change = report[0];
    } else {
        close(report[0]);
    }
    return stranger == pid ? stranger : -1;
}

// The first wait status the holder of a stranger reported; -1 for none.
int first_change_of(int first_change) {
    int status = -1;
    if (read(first_change, &status, sizeof status) != static_cast<ssize_t>(sizeof status)) status = -1;
    close(first_change);
    return status;
}

// Ends a stranger and its holder, and reaps the holder.
void end_stranger(pid_t stranger, pid_t holder) {
    kill(stranger, SIGKILL);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// Whether the process that held `pid` first heard of the test's own
// SIGKILL, given now: no signal of the framework's reached it before.
bool only_the_test_reached(pid_t stranger, pid_t holder, int first_change) {
    kill(stranger, SIGKILL);
    const int status = first_change_of(first_change);
    end_stranger(stranger, holder);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A child the framework started, ended and reaped leaves its pid to
// whoever comes next.  No signal at all may reach the process holding it
// then, by Send_Signal or by the direct calls; each refusal is logged.  A
// pid the framework never started may still be signalled, and once a child
// of the framework's starts on the pid again, that child is signalled.
TEST_F(ChildTest, APidReapedByTheFrameworkGetsNoSignalUntilItIsOursAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const int code = pidns::run_in_namespace([this] {
        int release = -1;
        pidns::set_next_pid(100);
        const int pid = start_waiting(&release);
        if (pid != 100) return 20;
        close(release);
        run_until([] { return !g_reaped.empty(); });
        if (g_reaped.size() != 1) return 21;
        pid_t holder = -1;
        int first_change = -1;
        const pid_t stranger = stranger_on(pid, &holder, &first_change);
        if (stranger < 0) return 22;
        const int signals[] = {SIGTERM, SIGKILL, SIGSTOP, SIGCONT, SIGUSR1, SIGHUP};
        bool any_sent = false;
        for (int sig : signals) any_sent = dc_->Send_Signal(pid, sig) || any_sent;
        any_sent = dc_->Shutdown_Graceful(pid) || dc_->Shutdown_Fast(pid) || dc_->Continue_Process(pid) || any_sent;
        if (!only_the_test_reached(stranger, holder, first_change)) return 23;
        if (any_sent) return 24;
        for (int sig : signals) {
            const std::string refusal = "Send_Signal: pid 100 was a child of this daemon and has been reaped; signal " +
                                        std::to_string(sig) + " not sent";
            if (count_logged(refusal) != 1) return 25;
        }

        const pid_t other = stranger_on(200, &holder, &first_change);
        if (other < 0) return 26;
        const bool sent = dc_->Send_Signal(other, SIGTERM);
        const int status = first_change_of(first_change);
        end_stranger(other, holder);
        if (!sent || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) return 27;

        pidns::set_next_pid(100);
        const int again = start_waiting(&release);
        if (again != 100) return 28;
        if (!dc_->Send_Signal(again, SIGKILL)) return 29;
        run_until([] { return g_reaped.size() >= 2; });
        close(release);
        return g_reaped.size() == 2 && g_reaped[1].first == 100 ? 0 : 30;
    });
    if (pidns::namespace_missing(code)) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(code, 0);
}

int throwing_reaper(Service*, int pid, int status) {
    g_reaped.emplace_back(pid, status);
    daemon_core_instance->Send_Signal(getpid(), kNoWaitSignal);
    throw std::runtime_error("reaper failure for the test");
}

// A reaper that throws has still had its child's exit: the rest of that
// exit's handling runs, the exits queued behind it are handled too, the
// child's record goes, and the exception is logged with the reaper's name.
// The pid, free again, starts a new child of the framework's cleanly.  An
// exception that leaves the loop ends the namespace's first process with a
// code of its own (19).
TEST_F(ChildTest, AReaperThatThrowsLeavesNothingBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const auto reaps_all = [this] {
        const int thrower = dc_->Register_Reaper("throwing reaper", throwing_reaper, "throwing_reaper");
        pidns::set_next_pid(100);
        std::vector<int> pids;
        for (int i = 0; i < 3; ++i) pids.push_back(start("exit:7", thrower));
        if (pids[0] != 100) return 20;
        run_until([] { return g_reaped.size() >= 3; });
        if (g_reaped.size() != 3) return 21;
        for (int pid : pids) {
            if (pid <= 0 || dc_->childEntry(pid) != nullptr) return 22;
            const std::string logged_line = "DaemonCore: reaper <throwing_reaper> for pid " + std::to_string(pid) +
                                            " threw: reaper failure for the test";
            if (count_logged(logged_line) != 1) return 23;
        }
        pidns::set_next_pid(100);
        const int again = start("exit:4", reaper_);
        if (again != 100) return 24;
        run_until([] { return g_reaped.size() >= 4; });
        return g_reaped.size() == 4 && g_reaped[3] == std::make_pair(100, 4) ? 0 : 25;
    };
    const int code = pidns::run_in_namespace([&reaps_all] {
        try {
            return reaps_all();
        } catch (const std::exception&) {
            return 19;
        }
    });
    if (pidns::namespace_missing(code)) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(code, 0);
}

// A child that ended and was reaped no longer belongs to the framework:
// a late Suspend_Process of its pid must not stop the process that holds
// the pid now.  A child still running is stopped and continued.
TEST_F(ChildTest, ProcessControlReachesOnlyProcessesStillHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const int code = pidns::run_in_namespace([this] {
        int release = -1;
        pidns::set_next_pid(100);  // clear of the pids below 3, never stopped
        const int pid = start_waiting(&release);
        if (pid != 100) return 20;
        if (!dc_->Suspend_Process(pid) || !stopped_within_bound(pid)) return 21;
        if (!dc_->Continue_Process(pid)) return 22;
        close(release);
        run_until([] { return !g_reaped.empty(); });
        if (g_reaped.size() != 1) return 23;
        pid_t holder = -1;
        const pid_t stranger = stranger_on(pid, &holder);
        if (stranger < 0) return 24;
        const bool suspended = dc_->Suspend_Process(pid);
        const char state = stranger_state(stranger);
        kill(stranger, SIGKILL);
        kill(holder, SIGKILL);
        if (suspended) return 25;
        if (state == 'T') return 26;
        return 0;
    });
    if (pidns::namespace_missing(code)) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(code, 0);
}

// A suspended child that is killed and reaped leaves the suspended table
// with it: nothing of it stays held, and its pid is free to be suspended
// again when another process has it.
TEST_F(ChildTest, AReapedChildLeavesTheSuspendedTable) {
    for (size_t round = 1; round <= 20; ++round) {
        int release = -1;
        const int pid = start_waiting(&release);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(dc_->Suspend_Process(pid));
        ASSERT_TRUE(windows_process_is_suspended(pid));
        kill(pid, SIGKILL);  // our unreaped child
        close(release);
        run_until_reaped(round);
        EXPECT_FALSE(windows_process_is_suspended(pid)) << "round " << round;
    }
}

// Takes the process under an account of its own (real user id `uid`, the
// effective one still root) without the capabilities that pass over the
// process limit; the limit's hard value is left at 64, its soft one at 1.
bool take_limited_account(uid_t uid) {
    struct rlimit processes = {1, 64};
    if (setrlimit(RLIMIT_NPROC, &processes) != 0 || setresuid(uid, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0) return false;
    for (unsigned cap : {CAP_SYS_ADMIN, CAP_SYS_RESOURCE}) caps[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, caps) == 0;
}

void* no_work(void*) { return nullptr; }

// How many tasks (threads) this process has.
size_t own_tasks() {
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Waits (a minute at most) until this process is down to one task again,
// so an ended thread no longer counts against the limit.
bool back_to_one_task() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (own_tasks() > 1 && std::chrono::steady_clock::now() < give_up) usleep(1000);
    return own_tasks() == 1;
}

// A thread that stays until its pipe (given as the read end) closes.
void* stay_until_closed(void* read_end) {
    char byte;
    while (read(static_cast<int>(reinterpret_cast<intptr_t>(read_end)), &byte, 1) != 0) {
    }
    return nullptr;
}

// Whether, with the soft limit at `limit`, exactly one more task can be
// made: a second thread is made, and while it stays a third is refused.
bool one_more_task_at(rlim_t limit) {
    struct rlimit processes = {limit, 64};
    int stay[2];
    if (setrlimit(RLIMIT_NPROC, &processes) != 0 || pipe(stay) != 0) return false;
    pthread_t second, third;
    void* read_end = reinterpret_cast<void*>(static_cast<intptr_t>(stay[0]));
    bool refused = false;
    if (pthread_create(&second, nullptr, stay_until_closed, read_end) == 0) {
        refused = pthread_create(&third, nullptr, no_work, nullptr) != 0;
        if (!refused) pthread_join(third, nullptr);
        close(stay[1]);
        pthread_join(second, nullptr);
    } else {
        close(stay[1]);
    }
    close(stay[0]);
    return back_to_one_task() && refused;
}

// Sets the soft limit where the account may make one more task (what else
// runs under it is not known here); false when no limit does.
bool limit_to_one_more_task() {
    for (rlim_t limit = 1; limit < 64; ++limit) {
        if (one_more_task_at(limit)) return true;
    }
    return false;
}

// At the process limit of the daemon's account (a job of that account
// that forks to the limit): the fork of a Create_Process may still succeed
// while its watcher thread cannot be made.  The call fails, the fresh
// child is ended and reaped, the failure is logged, and the daemon goes on.
// Run in a process of its own under an account of its own, with the limit
// set where the child is the one more task the account may have.
TEST_F(ChildTest, AWatcherThatCannotBeMadeFailsTheCallNotTheDaemon) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another account";
    constexpr int kNoLimitHere = 97;
    pid_t tester = fork();
    if (tester == 0) {
        // An account of this process's own: what an earlier run left under
        // one (a child not yet reaped by its new parent) counts for no other.
        const uid_t account = 3000000 + static_cast<uid_t>(getpid());
        if (!take_limited_account(account) || !limit_to_one_more_task()) _exit(kNoLimitHere);
        int release = -1;
        const int pid = start_waiting(&release);
        if (pid != 0) _exit(10);
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 || errno != ECHILD) _exit(11);
        if (count_logged("Create_Process: cannot watch pid") != 1) _exit(12);
        _exit(0);
    }
    ASSERT_GT(tester, 0);
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << "the daemon ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kNoLimitHere) GTEST_SKIP() << "the process limit cannot be set here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child that closes its standard output long before it ends: the end of
// the pipe reaches the handler once, which closes the daemon's end, and the
// loop does not come back to it.
TEST_F(ChildTest, AnEarlyEndOfOutputIsHandledOnce) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int fds[3] = {in[0], -10, -1};  // standard output through a framework pipe
    const int pid = start("closeout", reaper_, fds);
    close(in[0]);
    ASSERT_GT(pid, 0);
    const std::string call = "Calling pipe Handler <DC stdout pipe handler>";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dc_->childEntry(pid)->std_pipe_ends[1] != -1 && count_logged(call) < 50 &&
           std::chrono::steady_clock::now() < give_up) {
        dc_->RunCycles(1);
    }
    EXPECT_EQ(dc_->childEntry(pid)->std_pipe_ends[1], -1);
    EXPECT_EQ(count_logged(call), 1);
    close(in[1]);
    run_until_reaped(1);
    EXPECT_EQ(g_reaped[0], std::make_pair(pid, 0));
}

// The loop busy in a handler: this one starts a child, then keeps the loop
// (and the big lock) until the loop's wake-up event fires, a minute at
// most.  The child's exit must reach the loop meanwhile, and be reaped in
// the next cycle.
int g_wake_fd = -1;
std::function<int()> g_start_from_handler;
int g_started_pid = 0;
bool g_woken_in_handler = false;
int start_and_stay_busy(Service*, Stream*) {
    if (g_started_pid == 0) {
        g_started_pid = g_start_from_handler();
        struct pollfd wake = {g_wake_fd, POLLIN, 0};
        g_woken_in_handler = poll(&wake, 1, 60000) == 1;
    }
    return STREAM_KEPT;
}

TEST_F(ChildTest, AnExitReachesABusyLoopWithinACycle) {
    std::thread([this] {
        ReliSock* read_end = nullptr;
        ReliSock* write_end = nullptr;
        int write_fd = -1;
        dc_->AsyncInfo_Wake_up_select(read_end, g_wake_fd, write_end, write_fd);
    }).join();
    ASSERT_GE(g_wake_fd, 0);
    g_started_pid = 0;
    g_woken_in_handler = false;
    g_start_from_handler = [this] { return start("exit:5", reaper_); };
    TcpPair pair;
    ReliSock always_ready;
    ASSERT_TRUE(always_ready.assign_descriptor(dup(pair.a)));
    ASSERT_EQ(write(pair.b, "x", 1), 1);  // never read: ready in every cycle
    ASSERT_GE(dc_->Register_Socket(&always_ready, "always ready", start_and_stay_busy, "start_and_stay_busy"), 0);
    for (int cycle = 0; cycle < 2 && g_reaped.empty(); ++cycle) dc_->RunCycles(1);
    dc_->Cancel_Socket(&always_ready);
    ASSERT_GT(g_started_pid, 0);
    EXPECT_TRUE(g_woken_in_handler);
    ASSERT_EQ(g_reaped.size(), 1u);
    EXPECT_EQ(g_reaped[0], std::make_pair(g_started_pid, 5));
}

TEST_F(ChildTest, ParentExitMakesTheDaemonQuit) {
    dc_->Register_Signal(3, "SIGQUIT", count_quit, "count_quit");
    int pid = start("exit:0", reaper_);
    ASSERT_GT(pid, 0);
    dc_->setParentPid(pid);
    run_until_reaped(1);
    for (int i = 0; i < 3 && g_quit_signals == 0; ++i) dc_->RunCycles(1);
    EXPECT_EQ(g_quit_signals, 1);
    EXPECT_EQ(count_logged("Our parent process (pid " + std::to_string(pid) + ") exited; shutting down fast"), 1);
}

TEST_F(ChildTest, RefusedProgramsFailTheCallAndDropTheSession) {
    const std::string batch = "/tmp/x.CMD";
    EXPECT_EQ(dc_->Create_Process(batch.c_str(), ArgumentList(), 1, reaper_), 0);
    EXPECT_EQ(count_logged("batch files need a command shell"), 1);
    EXPECT_EQ(dc_->Create_Process("/etc/hostname", ArgumentList(), 1, reaper_, 1), 0);
    EXPECT_EQ(count_logged("ERROR: /etc/hostname is not a valid Windows executable"), 1);
    EXPECT_EQ(dc_->Create_Process(nullptr, ArgumentList(), 1, reaper_), 0);
    EXPECT_EQ(dc_->Create_Process(exe_.c_str(), ArgumentList(), 1, reaper_ + 9), 0);
    EXPECT_EQ(count_logged("Create_Process: invalid reaper_id"), 1);
    // The session made for the refused child is gone again, its hole too.
    const std::string exported = "SECMAN: exporting session info for ";
    const std::string text = log_text();
    size_t at = text.find(exported);
    ASSERT_NE(at, std::string::npos);
    const std::string id = text.substr(at + exported.size(), 48);
    KeyCacheEntry* entry = nullptr;
    EXPECT_FALSE(SecMan::lookupLiveSession(id, entry));
    EXPECT_EQ(count_logged("DC_INVALIDATE_KEY: removed key id " + id), 1);
    EXPECT_FALSE(SecMan::hostVerifier()->FillHole(DAEMON, kPresetChildIdentity, id.c_str()));
}

TEST_F(ChildTest, CreateAndExitCyclesKeepTheDescriptorCount) {
    ASSERT_GT(start("exit:0", reaper_), 0);
    run_until_reaped(1);
    const size_t before = open_descriptors();
    for (int i = 0; i < 100; ++i) {
        ASSERT_GT(start("exit:0", reaper_, nullptr, 0, i % 2), 0);
        run_until_reaped(static_cast<size_t>(i) + 2);
    }
    // A watcher that has reported its last exit is retired by the next
    // start once its thread is past the report; on a loaded machine the
    // newest one may still be finishing, holding its wake-up descriptor.
    run_until([&] { return open_descriptors() <= before + 1; });
    EXPECT_LE(open_descriptors(), before + 1);
}

// A child's session may send every DAEMON command, so the private inherit
// text grows with the command table; a child may end before it ever reads
// it (or without reading it at all).
class PrivateTextTest : public ChildTest {
protected:
    static constexpr int kFillerCommands = 4000;  // "1nnnnnn," each: 32 KB of text
    // Without the verbose level: every registration would dump the table.
    const char* extra_flags() const override { return "D_DAEMONCORE"; }
    int command_limit() const override { return kFillerCommands + 100; }
    static int filler_command(Service*, int, Stream*) { return 0; }
    void SetUp() override {
        ChildTest::SetUp();
        for (int i = 0; i < kFillerCommands; ++i) {
            dc_->Register_CommandHandler(1000000 + i, "filler", filler_command, "filler_command", nullptr, DAEMON);
        }
    }
};

// A child that ends at once, before the text could have been handed to it
// after its start, is a started child: its pid comes back and its reaper
// is told.  (The race this guards against was lost mostly on a loaded
// machine; every round must win it.)
TEST_F(PrivateTextTest, ChildrenThatEndAtOnceAreStartedChildren) {
    for (int round = 0; round < 100; ++round) {
        const int pid = start(round % 2 ? "exit:4" : "exit:0", reaper_, nullptr, 0, 1);
        ASSERT_GT(pid, 0) << "round " << round;
        run_until_reaped(static_cast<size_t>(round) + 1);
        EXPECT_EQ(g_reaped.back(), std::make_pair(pid, round % 2 ? 4 : 0)) << "round " << round;
    }
}

TEST_F(PrivateTextTest, AReaderGetsTheWholeText) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int fds[3] = {in[0], out[1], -1};
    const int pid = start("private", reaper_, fds, 0, 1);
    close(in[0]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    const std::string text = read_fd(out[0]);
    close(out[0]);
    close(in[1]);
    EXPECT_GT(text.size(), 32000u);
    EXPECT_EQ(text.compare(0, 12, " SessionKey:"), 0);
    EXPECT_NE(text.find(std::to_string(1000000 + kFillerCommands - 1)), std::string::npos);
    const size_t info_end = text.rfind(']');
    ASSERT_NE(info_end, std::string::npos);
    EXPECT_EQ(text.size() - info_end - 1, 48u);  // the key, whole
    run_until_reaped(1);
    EXPECT_EQ(g_reaped[0], std::make_pair(pid, 0));
}

}  // namespace
