// The process-family proxy with the test daemon (tests/peers) as a real
// child of the framework: its command line, readiness, the published
// address and a child process sharing it, recovery after the daemon died
// (restart, families registered again, the retry rules), quit, start
// failures and the fatal paths.
#include <chrono>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/pidvane_peer.h"
#include "platform/local_pipe.h"
#include "platform/sanitizer.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_pidvane/proc_family_direct.h"
#include "varkel_pidvane/internal/proc_family_proxy.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/stl_string_utils.h"

// Drives ProcFamilyProxy with a real daemon process that writes its arguments and requests to a
// record file. The proxy starts the daemon in its constructor and stops it in its destructor;
// tests read the record to see how many starts there were and what each was asked. Environment
// variables steer the daemon and also publish its address to child processes, so the fixture
// clears them before and after a test. Exits are noticed only while the event loop runs, so a test
// that expects a reaped daemon has to run cycles first.
extern char** environ;

namespace {

// Variables a test, the proxy or the calling shell may have set. One left over could send a proxy
// to another daemon or change how the next daemon behaves.
const char* const kKnobs[] = {"VARKEL_PIDVANE_ADDRESS_BASE", "VARKEL_PIDVANE_ADDRESS", "PIDVANE_TEST_RECORD",
                              "PIDVANE_TEST_ONCE",           "PIDVANE_TEST_RESULTS",   "VARKEL_PIDVANE_SHARE_CHILD"};

// What one start of the test daemon got: its arguments, then its requests
// (hex of the bytes).
struct Start {
    // Begins with the program's name, so the options start at index 1.
    std::vector<std::string> args;
    std::vector<std::string> requests;
};

// Uses the peer's own encoding, so expected and recorded text agree byte for byte. With the low
// byte first, 9 becomes "09000000".
std::string hex_i32(uint32_t v) {
    std::string bytes;
    PidvanePeer::put_i32(bytes, static_cast<int32_t>(v));
    return hex_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
}

// The start of a request: its code and first field.
std::string request(uint32_t code, uint32_t first) { return hex_i32(code) + hex_i32(first); }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

int g_dc_ticks = 0;
void tick() { ++g_dc_ticks; }

// The exit callback handed to quit(); data points to the counter of the test.
void count_exit(void* data, int, int) { ++*static_cast<int*>(data); }

// Leaves the failing constructor by an exception, where a fatal configuration error would
// otherwise end the test process.
void throwing_hook(const char* message) { throw std::runtime_error(message); }

class ProxyTest : public FrameworkTest {
protected:
    const char* extra_flags() const override { return "D_FULLDEBUG D_DAEMONCORE"; }
    void SetUp() override {
        FrameworkTest::SetUp();
        for (const char* knob : kKnobs) unsetenv(knob);
        setenv("PIDVANE_TEST_RECORD", path("record").c_str(), 1);
        // Names a file that scripts the behavior of a single daemon start; write_once() fills it.
        setenv("PIDVANE_TEST_ONCE", path("once").c_str(), 1);
        pipe_path_ = path("pv.sock");
        param_table_set("PIDVANE", PIDVANE_TEST_DAEMON);
        param_table_set("PIDVANE_ADDRESS", pipe_path_.c_str());
        param_table_set("PIDVANE_LOG", path("ProcLog").c_str());
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        // Exits of child processes are passed on to their reapers through this signal, so the
        // tests that wait for an exit line depend on it.
        dc_->Register_Signal(DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                             static_cast<SignalHandlerMethod>(&DaemonCore::HandleDC_SERVICEWAITPIDS),
                             "HandleDC_SERVICEWAITPIDS()", dc_);
        // Bounds every wait of the loop to a second.
        dc_->Register_Timer(1, 1, tick, "tick");
    }
    void TearDown() override {
        // The proxy goes first, because its destructor still has to stop the daemon and withdraw
        // the published address. What it keeps outside the object is reset next, and the framework
        // it runs on goes last.
        proxy_.reset();
        ProcFamilyProxy::reset_for_tests();
        set_config_fatal_hook(nullptr);
        for (const char* knob : kKnobs) unsetenv(knob);
        FrameworkTest::TearDown();
    }

    // Splits the record into daemon starts. The line with the program's name opens a new entry and
    // the following lines belong to it, so the size of the result is the number of daemons started
    // so far in the test.
    std::vector<Start> starts() const {
        std::vector<Start> out;
        std::ifstream in(path("record"));
        std::string line;
        while (std::getline(in, line)) {
            if (line == "arg varkel_pidvane_test_daemon") out.emplace_back();
            // Skips lines before the first start; out.back() needs an entry.
            if (out.empty()) continue;
            if (starts_with(line, "arg ")) out.back().args.push_back(line.substr(4));
            if (starts_with(line, "req ")) out.back().requests.push_back(line.substr(4));
        }
        return out;
    }
    // The requests a start got, each cut to its code and first field.
    std::vector<std::string> heads(const Start& start) const {
        std::vector<std::string> out;
        // Sixteen digits are two int32 values. A request with only a code, such as quit, is
        // shorter and stays whole.
        for (const std::string& r : start.requests) out.push_back(r.substr(0, 16));
        return out;
    }
    // Real time, a minute at most: a cycle ends on any event, so their
    // number is no measure of how long the daemon may take.
    void run_until(const std::function<bool()>& done) {
        // Returning does not say whether done() held or the minute ran out, so callers check their
        // condition again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) dc_->RunCycles(1);
    }
    // Kills the daemon and waits until its pipe is stale.
    void kill_daemon() {
        const int pid = proxy_->pidvane_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        // A killed daemon's end can take seconds on a loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The event loop does not run during this wait, so the proxy has not yet heard of the
        // death when this returns. The next thing the test does, a request or a loop cycle,
        // decides how the proxy finds out.
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = -1, error = 0;
            platform::LocalPipeOpen open = platform::local_pipe_connect(pipe_path_, &fd, &error);
            if (fd >= 0) close(fd);
            // A socket file without a listener also counts as not found, so this is reached once
            // the dead daemon's socket is closed.
            if (open == platform::LocalPipeOpen::kNotFound) return;
            usleep(10000);
        }
        FAIL() << "the daemon's pipe still answers";
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next daemon can start.
    void write_once(const std::string& text) { std::ofstream(path("once")) << text; }
    bool has(const std::vector<std::string>& args, const std::string& arg) const {
        return std::find(args.begin(), args.end(), arg) != args.end();
    }

    DaemonCore* dc_ = nullptr;
    std::string pipe_path_;
    std::unique_ptr<ProcFamilyProxy> proxy_;
};

TEST_F(ProxyTest, CommandLineFollowsTheSettings) {
    struct Case {
        const char* max_log;  // null: the default
        bool log;
        const char* limit;  // null: no -R
        const char* message;
    };
    // A time or a word that is no number falls back to the default of 1000000 and logs why. "2 KB"
    // is 2 * 1024 = 2048. 0 turns the log off altogether, so neither -L nor -R is passed.
    // 3000000000 is above the largest 32-bit int, 2147483647, and keeps the log but passes no
    // limit.
    const Case cases[] = {
        {nullptr, true, "1000000", nullptr},
        {"0", false, nullptr, nullptr},
        {"5 min", true, "1000000", "Invalid config! MAX_PIDVANE_LOG must be a size, not a time"},
        {"junk", true, "1000000", "Invalid config! MAX_PIDVANE_LOG = junk: must be an integer literal"},
        {"2 KB", true, "2048", nullptr},
        {"3000000000", true, nullptr, nullptr},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_log ? c.max_log : "default");
        // The default row comes first, before any other row has set the parameter.
        if (c.max_log) param_table_set("MAX_PIDVANE_LOG", c.max_log);
        proxy_ = std::make_unique<ProcFamilyProxy>();
        // One full life of a daemon per row: the constructor starts it and this stops it, leaving
        // its arguments in the record.
        proxy_.reset();
        std::vector<Start> all = starts();
        // Exactly one more start than after the row before, so a hidden restart would fail here.
        ASSERT_EQ(all.size(), ++n);
        const std::vector<std::string>& args = all.back().args;
        ASSERT_GE(args.size(), 3u);
        EXPECT_EQ(args[1], "-A");
        EXPECT_EQ(args[2], pipe_path_);
        EXPECT_EQ(has(args, "-L"), c.log);
        EXPECT_EQ(has(args, path("ProcLog")), c.log);
        EXPECT_EQ(has(args, "-R"), c.limit != nullptr);
        if (c.limit) {
            EXPECT_TRUE(has(args, c.limit));
        }
        if (c.message) {
            EXPECT_TRUE(logged(c.message));
        }
        EXPECT_TRUE(has(args, "-S") && has(args, "60"));
        EXPECT_TRUE(has(args, "-K"));
        // Neither option may appear unless its own setting, PIDVANE_DEBUG or GLEXEC_JOB, is on.
        EXPECT_FALSE(has(args, "-D") || has(args, "-I"));
    }
    // Every daemon stopped by its proxy is reaped without a reaper left on
    // the gone proxy.
    run_until([&] { return count_logged("no registered reaper") >= static_cast<int>(n); });
    // The wait ends at n or more; this equality catches a daemon reported twice.
    EXPECT_EQ(count_logged("no registered reaper"), static_cast<int>(n));
}

TEST_F(ProxyTest, GlexecArgumentsAndTheirMissingSettings) {
    param_table_set("GLEXEC_JOB", "true");
    param_table_set("LIBEXEC", "/opt/lib");
    param_table_set("GLEXEC", "/opt/glexec");
    param_table_set("PIDVANE_DEBUG", "true");
    proxy_ = std::make_unique<ProcFamilyProxy>();
    const std::vector<std::string> args = starts().back().args;
    // The value after -K is not fixed, so it is copied from the real arguments: the tail has 8
    // entries and its third is at size - 6. What is checked is that exactly one value stands
    // between -K and -I.
    const std::vector<std::string> tail = {
        "-D", "-K", args[args.size() - 6], "-I", "/opt/lib/varkel_glexec_kill", "/opt/glexec", "3", "5"};
    ASSERT_GE(args.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(tail.size()), args.end()), tail);
    // The running proxy has to go before another is constructed below.
    proxy_.reset();

    param_table_set("GLEXEC", "");
    set_config_fatal_hook(throwing_hook);
    try {
        ProcFamilyProxy failing;
        ADD_FAILURE() << "the proxy started without GLEXEC";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GLEXEC_JOB is defined, but GLEXEC not configured");
    }
    // The constructor threw, so no destructor ran; whatever it had set outside the object is
    // cleared here.
    ProcFamilyProxy::reset_for_tests();
}

TEST_F(ProxyTest, ReadyDaemonAndItsPublishedAddress) {
    proxy_ = std::make_unique<ProcFamilyProxy>("MALVEK");
    // The suffix is appended after a dot, to the address as well as to the log file's name.
    const std::string pipe = pipe_path_ + ".MALVEK";
    EXPECT_EQ(proxy_->pidvane_pipe(), pipe);
    ASSERT_NE(getenv("VARKEL_PIDVANE_ADDRESS_BASE"), nullptr);
    // Two values are published: the configured address without the suffix, by which a child
    // recognizes the same setup, and the full address it has to connect to.
    EXPECT_EQ(std::string(getenv("VARKEL_PIDVANE_ADDRESS_BASE")), pipe_path_);
    EXPECT_EQ(std::string(getenv("VARKEL_PIDVANE_ADDRESS")), pipe);
    EXPECT_TRUE(has(starts().back().args, path("ProcLog") + ".MALVEK"));
    // Ready means listening: the first request needs no wait.
    EXPECT_TRUE(proxy_->register_subfamily(1001, getpid(), 60));
    FamilyUsage usage;
    EXPECT_TRUE(proxy_->get_usage(1001, usage, true));
    EXPECT_EQ(usage.num_procs, 1);
    // The false is the daemon's own answer. A refusal is no communication error and gives no
    // reason for a restart.
    EXPECT_FALSE(proxy_->kill_family(1002));  // unknown family: 5
    proxy_.reset();
    EXPECT_EQ(getenv("VARKEL_PIDVANE_ADDRESS_BASE"), nullptr);
    EXPECT_EQ(getenv("VARKEL_PIDVANE_ADDRESS"), nullptr);
}

// Run by SharedByAChildDaemon in a process of its own.
TEST(PidvaneShareChild, UsesTheParentsDaemon) {
    if (!getenv("VARKEL_PIDVANE_SHARE_CHILD")) GTEST_SKIP() << "runs as the child of SharedByAChildDaemon";
    // The configured address equals the inherited base, which is what makes the proxy use the
    // running daemon.
    param_table_set("PIDVANE_ADDRESS", getenv("VARKEL_PIDVANE_ADDRESS_BASE"));
    // Starting this program would fail, so the proxy can only work by sharing.
    param_table_set("PIDVANE", "/no/such/pidvane");
    const std::string address = getenv("VARKEL_PIDVANE_ADDRESS");
    {
        ProcFamilyProxy shared;
        // No daemon of its own, hence no pid.
        EXPECT_EQ(shared.pidvane_pid(), -1);
        EXPECT_EQ(shared.pidvane_pipe(), address);
        EXPECT_TRUE(shared.register_subfamily(777, getpid(), 60));
    }
    // Read after the sharing proxy is gone: it did not publish the address and must not withdraw
    // it either.
    EXPECT_NE(getenv("VARKEL_PIDVANE_ADDRESS_BASE"), nullptr);
    EXPECT_NE(getenv("VARKEL_PIDVANE_ADDRESS"), nullptr);
}

TEST_F(ProxyTest, SharedByAChildDaemon) {
    proxy_ = std::make_unique<ProcFamilyProxy>();
    const int daemon = proxy_->pidvane_pid();
    // Set only around the spawn, so the child inherits it and the rest of this process does not
    // see it.
    setenv("VARKEL_PIDVANE_SHARE_CHILD", "1", 1);
    const std::string exe = self_exe();
    std::string filter = "--gtest_filter=PidvaneShareChild.UsesTheParentsDaemon";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    unsetenv("VARKEL_PIDVANE_SHARE_CHILD");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<Start> all = starts();
    ASSERT_EQ(all.size(), 1u);
    // The child's registration is all the daemon received. There is no quit from the sharing
    // proxy's destructor, and the entry also proves that the child ran its test instead of
    // skipping it.
    EXPECT_EQ(heads(all[0]), std::vector<std::string>{request(0, 777)});
    EXPECT_EQ(proxy_->pidvane_pid(), daemon);
    // The family was registered by the child process, yet this proxy can kill it, since both talk
    // to one daemon.
    EXPECT_TRUE(proxy_->kill_family(777));
}

TEST_F(ProxyTest, KillAfterTheDaemonDiedRestartsItAndRegistersTheFamiliesAgain) {
    proxy_ = std::make_unique<ProcFamilyProxy>();
    const int first = proxy_->pidvane_pid();
    PidEnvID markers;
    markers.init();
    markers.add("_VARKEL_ANCESTOR_1=2:3:4");
    ASSERT_TRUE(proxy_->register_subfamily(1001, getpid(), 60));
    ASSERT_TRUE(proxy_->track_family_via_environment(1001, markers));
    ASSERT_TRUE(proxy_->track_family_via_login(1001, "abc"));
    ASSERT_TRUE(proxy_->register_subfamily(1002, getpid(), 60));
    ASSERT_TRUE(proxy_->register_subfamily(1003, getpid(), 60));
    // A family taken out again must not come back after a restart.
    ASSERT_TRUE(proxy_->unregister_subfamily(1002));
    kill_daemon();

    // True, because after the restart the kill is sent again and the new daemon carries it out.
    EXPECT_TRUE(proxy_->kill_family(1001));
    EXPECT_EQ(count_logged("kill_family: Pidvane communication error"), 1);
    EXPECT_EQ(count_logged("attempting to restart the Pidvane"), 1);
    EXPECT_NE(proxy_->pidvane_pid(), first);
    std::vector<Start> all = starts();
    ASSERT_EQ(all.size(), 2u);
    // Families return in the order they were registered, each followed by its own tracking
    // requests, because a family has to be known before it can be tracked. 1002 is absent, and the
    // kill (9) comes only after all of them.
    const std::vector<std::string> again = {request(0, 1001), request(1, 1001), request(2, 1001), request(0, 1003),
                                            request(9, 1001)};
    EXPECT_EQ(heads(all[1]), again);
    run_until([&] { return logged("pidvane (pid = " + std::to_string(first) + ") exited with status"); });
    EXPECT_TRUE(logged("pidvane (pid = " + std::to_string(first) + ") exited with status"));
    // By the time the old daemon is reaped the proxy has already replaced it, so its exit is
    // logged as an ordinary one and starts no second recovery.
    EXPECT_FALSE(logged("exited unexpectedly"));
}

TEST_F(ProxyTest, AFamilyTheNewDaemonAlreadyKnowsCountsAsRegistered) {
    proxy_ = std::make_unique<ProcFamilyProxy>();
    ASSERT_TRUE(proxy_->register_subfamily(1001, getpid(), 60));
    ASSERT_TRUE(proxy_->track_family_via_login(1001, "abc"));
    // Inherited by the daemon that the recovery starts; the one running now is not affected. 4 is
    // the code for a root that is already registered, and it answers the repeated registration.
    setenv("PIDVANE_TEST_RESULTS", "4", 1);  // the next daemon's first answer
    kill_daemon();
    EXPECT_TRUE(proxy_->kill_family(1001));
    unsetenv("PIDVANE_TEST_RESULTS");
    std::vector<Start> all = starts();
    ASSERT_EQ(all.size(), 2u);
    // The tracking request still follows the registration that was answered with 4. Had that code
    // counted as a failure, the family would have lost its tracking.
    EXPECT_EQ(heads(all[1]), (std::vector<std::string>{request(0, 1001), request(2, 1001), request(9, 1001)}));
    EXPECT_FALSE(logged("could not register family 1001 again"));
}

TEST_F(ProxyTest, ADaemonThatStillRunsIsStoppedBeforeItsSuccessorStarts) {
    // Makes the first daemon fail an exchange while it keeps running. It has to be written before
    // the proxy starts that daemon.
    write_once("short");
    proxy_ = std::make_unique<ProcFamilyProxy>();
    const int first = proxy_->pidvane_pid();
    EXPECT_FALSE(proxy_->kill_family(1001));  // answered by the restarted daemon: unknown family
    EXPECT_EQ(count_logged("kill_family: Pidvane communication error"), 1);
    EXPECT_NE(proxy_->pidvane_pid(), first);
    const std::string line = "pidvane (pid = " + std::to_string(first) + ") exited with status";
    // The test never killed the first daemon, so its exit shows that the proxy stopped it.
    run_until([&] { return logged(line); });
    EXPECT_TRUE(logged(line));
}

TEST_F(ProxyTest, ContinueRecoversOnceAndDoesNotResend) {
    proxy_ = std::make_unique<ProcFamilyProxy>();
    ASSERT_TRUE(proxy_->register_subfamily(1001, getpid(), 60));
    kill_daemon();
    // False although the recovery worked: unlike kill_family, this operation is not sent again and
    // reports the lost attempt.
    EXPECT_FALSE(proxy_->continue_family(1001));
    EXPECT_EQ(count_logged("continue_family: Pidvane communication error"), 1);
    std::vector<Start> all = starts();
    ASSERT_EQ(all.size(), 2u);
    // The new daemon saw the registration but no continue request (8).
    EXPECT_EQ(heads(all[1]), std::vector<std::string>{request(0, 1001)});
    EXPECT_TRUE(proxy_->continue_family(1001));
}

TEST_F(ProxyTest, AnUnexpectedExitIsRecoveredFromTheReaper) {
    proxy_ = std::make_unique<ProcFamilyProxy>();
    const int first = proxy_->pidvane_pid();
    ASSERT_TRUE(proxy_->register_subfamily(1001, getpid(), 60));
    kill_daemon();
    const std::string line = "pidvane (pid = " + std::to_string(first) + ") exited unexpectedly with status";
    // Nothing is asked of the proxy after the kill, so only the reaper can notice the death and
    // start the new daemon.
    run_until([&] { return logged(line); });
    EXPECT_TRUE(logged(line));
    EXPECT_NE(proxy_->pidvane_pid(), first);
    EXPECT_TRUE(proxy_->suspend_family(1001));
    // The replacement was ready before this call, so it meets no broken pipe.
    EXPECT_EQ(count_logged("suspend_family: Pidvane communication error"), 0);
}

TEST_F(ProxyTest, QuitStopsTheDaemonAndNotifiesOnce) {
    proxy_ = std::make_unique<ProcFamilyProxy>();
    const int daemon = proxy_->pidvane_pid();
    ASSERT_TRUE(proxy_->register_subfamily(1001, getpid(), 60));
    int notified = 0;
    EXPECT_TRUE(proxy_->quit(count_exit, &notified));
    // The address is withdrawn as soon as quit is sent, without waiting for the exit, so no new
    // child tries to share a daemon that is leaving.
    EXPECT_EQ(getenv("VARKEL_PIDVANE_ADDRESS"), nullptr);
    EXPECT_EQ(getenv("VARKEL_PIDVANE_ADDRESS_BASE"), nullptr);
    // Succeeds without a request, as the record below shows: a daemon that is gone tracks nothing.
    EXPECT_TRUE(proxy_->unregister_subfamily(1001));
    // The daemon has already been told to quit; the second call neither sends anything nor adds a
    // notification.
    EXPECT_FALSE(proxy_->quit(count_exit, &notified));
    EXPECT_EQ(heads(starts()[0]), (std::vector<std::string>{request(0, 1001), hex_i32(14)}));
    run_until([&] { return notified > 0; });
    // A few more cycles give a second notification the chance to show up before the count is
    // checked.
    for (int i = 0; i < 3; ++i) dc_->RunCycles(1);
    EXPECT_EQ(notified, 1);
    // Status 0 means the daemon ended by itself on request and was not killed by a signal.
    EXPECT_EQ(count_logged("pidvane (pid = " + std::to_string(daemon) + ") exited with status 0"), 1);
}

TEST_F(ProxyTest, StartFailuresDuringRecovery) {
    proxy_ = std::make_unique<ProcFamilyProxy>();
    ASSERT_TRUE(proxy_->register_subfamily(1001, getpid(), 60));

    // An error text: the start fails, logged cut to 80 bytes.
    write_once("error " + std::string(100, 'x'));
    kill_daemon();
    // Still true: the first restart fails with the error text, the next one succeeds, and the kill
    // is then sent to that daemon.
    EXPECT_TRUE(proxy_->kill_family(1001));
    // 100 characters were sent and 80 may remain; the newline right after them proves the cut.
    EXPECT_TRUE(logged("start_pidvane: error received from pidvane: " + std::string(80, 'x') + "\n"));
    EXPECT_EQ(count_logged("restarting the Pidvane failed"), 1);

    // A daemon that never gets ready is given up past the bound and stopped.
    // The bound is short only from here: a start that must succeed can take
    // longer than a second on a loaded machine.  The restart after the stall
    // runs under the same bound, so on a loaded machine it too may be given
    // up and tried again: every start given up counts once below.
    param_table_set("PIDVANE_READY_TIMEOUT", "3");
    write_once("stall");
    kill_daemon();
    EXPECT_TRUE(proxy_->kill_family(1001));
    const int given_up = count_logged("start_pidvane: no word from the pidvane within 3 seconds");
    EXPECT_GE(given_up, 1);
    // The 1 is the start that failed with the error text above.
    EXPECT_EQ(count_logged("restarting the Pidvane failed"), 1 + given_up);
    std::vector<Start> all = starts();
    // first, error, restart, stalled (and any slow start given up), restart
    ASSERT_EQ(all.size(), 4u + static_cast<size_t>(given_up));
    // Index 3 is the stalled daemon. It never became ready, so nothing was sent to it.
    EXPECT_TRUE(all[3].requests.empty());
    EXPECT_FALSE(all.back().requests.empty());
    // Every daemon given up was asked to stop: it is reaped with the rest.
    run_until([&] { return count_logged(") exited with status") >= 3 + given_up; });
    // Of the 4 + given_up daemons started, all but the one still running have ended.
    EXPECT_EQ(count_logged(") exited with status"), 3 + given_up);
}

#if !defined(VARKEL_ADDRESS_SANITIZER)
// The death tests fork beside the framework's watcher threads, which the
// sanitizer's runtime does not survive.
TEST_F(ProxyTest, FatalPaths) {
    param_table_set("PIDVANE", "");
    // The proxy is constructed in the process forked for the death test, so the reason for its end
    // is read from the log file both processes share.
    EXPECT_DEATH(ProcFamilyProxy failing, "");
    EXPECT_TRUE(logged("start_pidvane: PIDVANE not defined in configuration"));
    EXPECT_TRUE(logged("unable to spawn the Pidvane"));

    param_table_set("PIDVANE", PIDVANE_TEST_DAEMON);
    // With restarts turned off, a communication error is no longer recovered from but ends the
    // program.
    param_table_set("RESTART_PIDVANE_ON_ERROR", "false");
    proxy_ = std::make_unique<ProcFamilyProxy>();
    kill_daemon();
    EXPECT_DEATH(proxy_->kill_family(1001), "");
    EXPECT_TRUE(logged("kill_family: Pidvane communication error"));
    EXPECT_TRUE(logged("Pidvane has failed"));
}
#endif

// The factory of the framework's process families: the master's proxy has
// no address suffix, any other program's its subsystem; a forced proxy has
// none either, after the line that says why.
TEST_F(ProxyTest, TheFactoryChoosesTheProxyAndItsSuffix) {
    // The maker is process-wide, so the previous one is kept and put back at the end.
    ProcFamilyInterface::Factory previous = set_proc_family_maker(nullptr);
    install_proc_family_maker();
    std::unique_ptr<ProcFamilyInterface> made(ProcFamilyInterface::make("MASTER"));
    auto* master = dynamic_cast<ProcFamilyProxy*>(made.get());
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(std::string(master->pidvane_pipe()), pipe_path_);
    // The old proxy is destroyed before the next is made. Inside made.reset(make(...)) the new one
    // would be constructed first, while the old daemon ran and its address was still published.
    made.reset();
    made.reset(ProcFamilyInterface::make("MALVEK"));
    ASSERT_NE(dynamic_cast<ProcFamilyProxy*>(made.get()), nullptr);
    EXPECT_EQ(std::string(static_cast<ProcFamilyProxy*>(made.get())->pidvane_pipe()), pipe_path_ + ".MALVEK");
    made.reset();
    param_table_set("USE_PIDVANE", "false");
    param_table_set("GLEXEC_JOB", "true");
    // Needed because GLEXEC_JOB without GLEXEC is a fatal configuration error.
    param_table_set("GLEXEC", "/opt/glexec");
    made.reset(ProcFamilyInterface::make("MALVEK"));
    ASSERT_NE(dynamic_cast<ProcFamilyProxy*>(made.get()), nullptr);
    // The same subsystem got a suffix above; a proxy forced by GLEXEC_JOB uses the plain address.
    EXPECT_EQ(std::string(static_cast<ProcFamilyProxy*>(made.get())->pidvane_pipe()), pipe_path_);
    EXPECT_TRUE(logged("GLEXEC_JOB requires use of Pidvane; ignoring USE_PIDVANE setting"));
    made.reset();
    set_proc_family_maker(previous);
}

}  // namespace
