// The process-family daemon's client against the in-process peer on a real
// local socket: the bytes of every request, the reading of results, usage
// and dumps, and the transport's failures (no listener, a stale socket, a
// busy backlog, a peer of another user, a reply cut short).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peers/pidvane_peer.h"
#include "platform/clock_seam.h"
#include "varkel_pidvane/local_client.h"
#include "varkel_pidvane/proc_family_client.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Runs ProcFamilyClient over a real local socket against InProcessPidvane, a server thread in the
// test's own process. A test first scripts the peer through with_peer(), with result codes or raw
// reply bytes, then calls start() and drives the client. A client call has two outcomes: the
// returned bool says whether the exchange worked, and the response argument says whether the
// daemon answered with success. Checks then compare both with the requests the peer recorded, the
// log text and the number of open descriptors.
std::string i32(int32_t v) {
    std::string out;
    PidvanePeer::put_i32(out, v);
    return out;
}

class ClientTest : public LoggedTest {
protected:
    // Results are logged at D_ALWAYS unless they are 0, which only this
    // category shows.
    const char* extra_flags() const override { return "D_FULLDEBUG"; }
    void SetUp() override {
        LoggedTest::SetUp();
        // Setting up the client only needs the address: setup() succeeds while nothing listens
        // yet, so a test can bring up its server later or leave it out to see the connection fail.
        address_ = path("pv.sock");
        ASSERT_TRUE(client_.setup(address_.c_str()));
    }
    // Counts a piece of text wherever it occurs in the log, not whole lines, so a caller can pass
    // just the beginning of a message whose tail varies.
    int count_logged(const std::string& line) const {
        std::string text = log_text();
        int n = 0;
        for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
        return n;
    }
    std::string address_;
    ProcFamilyClient client_;
};

// Every operation once, in the protocol table's order.
struct Operation {
    const char* name;
    // Returns whether the exchange worked; the bool passed by reference takes the daemon's
    // verdict.
    std::function<bool(ProcFamilyClient&, bool&)> call;
    // Total bytes on the wire, including the four of the operation code.
    size_t request_size;
    // The first int32 of the request. The codes have a gap (2 is followed by 5), so an entry's
    // index cannot stand in for its code.
    int32_t code;
};

// The lambdas keep references to the three arguments, so these must outlive the returned vector.
// The order matters when the list is run against one peer: family 100 is registered before the
// calls that name it, and quit comes last. Sizes count int32 fields of four bytes; a string adds
// its length field, its text and a NUL, so "abc" gives 4 + 4 + 4 + 3 + 1 = 16, written as 13 + 3.
std::vector<Operation> every_operation(FamilyUsage& usage, std::vector<ProcFamilyDump>& dump, PidEnvID& markers) {
    return {
        {"register_subfamily", [](ProcFamilyClient& c, bool& r) { return c.register_subfamily(100, 7, 60, r); }, 16, 0},
        {"track_family_via_environment",
         [&](ProcFamilyClient& c, bool& r) { return c.track_family_via_environment(100, markers, r); }, 2576, 1},
        {"track_family_via_login", [](ProcFamilyClient& c, bool& r) { return c.track_family_via_login(100, "abc", r); },
         13 + 3, 2},
        {"use_glexec_for_family",
         [](ProcFamilyClient& c, bool& r) { return c.use_glexec_for_family(100, "/x/proxy", r); }, 13 + 8, 5},
        {"signal_process", [](ProcFamilyClient& c, bool& r) { return c.signal_process(101, 15, r); }, 12, 6},
        {"suspend_family", [](ProcFamilyClient& c, bool& r) { return c.suspend_family(100, r); }, 8, 7},
        {"continue_family", [](ProcFamilyClient& c, bool& r) { return c.continue_family(100, r); }, 8, 8},
        {"kill_family", [](ProcFamilyClient& c, bool& r) { return c.kill_family(100, r); }, 8, 9},
        {"get_usage", [&](ProcFamilyClient& c, bool& r) { return c.get_usage(100, usage, r); }, 8, 10},
        {"unregister_family", [](ProcFamilyClient& c, bool& r) { return c.unregister_family(100, r); }, 8, 11},
        {"snapshot", [](ProcFamilyClient& c, bool& r) { return c.snapshot(r); }, 4, 12},
        {"dump", [&](ProcFamilyClient& c, bool& r) { return c.dump(0, r, dump); }, 8, 13},
        {"quit", [](ProcFamilyClient& c, bool& r) { return c.quit(r); }, 4, 14},
    };
}

TEST_F(ClientTest, EveryRequestHasItsBytes) {
    InProcessPidvane server(address_);
    ASSERT_TRUE(server.listening());
    server.start();
    FamilyUsage usage;
    std::vector<ProcFamilyDump> dump;
    PidEnvID markers;
    markers.init();
    ASSERT_EQ(markers.add("_VARKEL_ANCESTOR_1=2:3:4"), PIDENVID_SUCCESS);
    const auto operations = every_operation(usage, dump, markers);
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        // Starts false, so a true afterwards can only have come from the reply.
        bool response = false;
        EXPECT_TRUE(op.call(client_, response));
        EXPECT_TRUE(response);
        // An operation has a connection of its own and closes it before returning, even on
        // success.
        EXPECT_FALSE(client_.transport()->connected());
    }
    // The server is stopped before its record is copied, so the comparison works on a finished
    // list.
    server.stop();
    const std::vector<std::string> requests = server.with_peer([](PidvanePeer& p) { return p.requests; });
    ASSERT_EQ(requests.size(), operations.size());
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(operations[i].name);
        // Requests were recorded in call order, so index i pairs a request with the operation that
        // sent it.
        EXPECT_EQ(requests[i].size(), operations[i].request_size);
        EXPECT_EQ(PidvanePeer::get_i32(requests[i], 0), operations[i].code);
    }
    EXPECT_EQ(requests[0], i32(0) + i32(100) + i32(7) + i32(60));
    // The length field is 4 because it counts the NUL. The explicit length given to std::string
    // keeps that NUL, which the plain literal constructor would drop.
    EXPECT_EQ(requests[2], i32(2) + i32(100) + i32(4) + std::string("abc\0", 4));
    EXPECT_EQ(requests[4], i32(6) + i32(101) + i32(15));
    // The marker block: its length, the count, slot 0 with its text and a
    // NUL at byte 72, every free slot zero.
    const std::string& env = requests[1];
    // Offset 8 follows the code and the pid. The block is 4 bytes of count plus 32 slots of 80
    // bytes, 2564 in all, and with the 12 bytes before it the request comes to 2576.
    EXPECT_EQ(PidvanePeer::get_i32(env, 8), 2564);
    EXPECT_EQ(PidvanePeer::get_i32(env, 12), 32);
    EXPECT_EQ(PidvanePeer::get_i32(env, 16), 1);
    // Slot 0 starts at byte 16 with a four-byte field holding 1, so its text starts at 20. The
    // marker is 24 characters long.
    EXPECT_EQ(env.substr(20, 24), "_VARKEL_ANCESTOR_1=2:3:4");
    EXPECT_EQ(env[20 + 72], '\0');
    // From byte 44 to the end nothing but zeros may follow, which covers the rest of slot 0 and
    // the 31 slots after it. Stray memory sent in an unused slot would show here.
    EXPECT_EQ(env.find_first_not_of('\0', 20 + 24), std::string::npos);
    EXPECT_EQ(usage.num_procs, 1);
    ASSERT_EQ(dump.size(), 0u);                                       // unregistered before the dump
    EXPECT_EQ(count_logged("About to tell the Pidvane to exit"), 1);  // D_ALWAYS
    EXPECT_EQ(count_logged("About to kill family"), 0);               // D_PROCFAMILY
}

TEST_F(ClientTest, ResultCodesGiveTheResponse) {
    InProcessPidvane server(address_);
    server.with_peer([](PidvanePeer& p) {
        // One code is used up per request. 15 lies just above the codes that have a text and -1
        // below them.
        p.knobs.results = {0, 5, 15, -1};
        return 0;
    });
    server.start();
    struct Case {
        bool response;
        const char* text;
    };
    const Case cases[] = {{true, "SUCCESS"},
                          {false, "ERROR: No family with the given PID is registered"},
                          {false, "Unexpected return code"},
                          {false, "Unexpected return code"}};
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so a client that left the argument untouched
        // would fail the next check.
        bool response = !c.response;
        // The call returns true even for an error code: the daemon did answer, and only the
        // response tells that it refused.
        EXPECT_TRUE(client_.kill_family(100, response));
        EXPECT_EQ(response, c.response);
    }
    // 0 is logged only at D_PROCFAMILY, which this log leaves out.
    EXPECT_EQ(count_logged("Result of \"signal_family\" operation from Pidvane: SUCCESS"), 0);
    // The log names the operation signal_family although the call was kill_family, so a search for
    // the method's name would find nothing here.
    EXPECT_EQ(count_logged("Result of \"signal_family\" operation from Pidvane: ERROR: No family"), 1);
    EXPECT_EQ(count_logged("Result of \"signal_family\" operation from Pidvane: Unexpected return code"), 2);
}

TEST_F(ClientTest, ResultTexts) {
    EXPECT_STREQ(proc_family_result_text(0), "SUCCESS");
    EXPECT_STREQ(proc_family_result_text(4), "ERROR: A family with the given root PID is already registered");
    EXPECT_STREQ(proc_family_result_text(14), "ERROR: No cgroup available for tracking");
    // 14 still has a text and 15 has none, so the pair pins the upper end of the table; -1 checks
    // that a negative code is not used as an index.
    EXPECT_STREQ(proc_family_result_text(15), "Unexpected return code");
    EXPECT_STREQ(proc_family_result_text(-1), "Unexpected return code");
}

TEST_F(ClientTest, UsageAndDumpReplies) {
    InProcessPidvane server(address_);
    // The usage record is 72 bytes. A single byte set at the start of a field reads as a small
    // number because the low byte comes first: the 7 at offset 0 becomes 7 seconds. The unread
    // tail starts at byte 32, so further[39] is byte 71, the last one.
    std::string usage_bytes(72, '\0');
    usage_bytes[0] = 7;     // user seconds
    usage_bytes[28] = 3;    // processes
    usage_bytes[71] = 'z';  // carried on unread
    // In order: result 0, one family, parent root 1, root 2, watcher 3, two processes, then two
    // records of 24 bytes.
    std::string one_family =
        i32(0) + i32(1) + i32(1) + i32(2) + i32(3) + i32(2) + std::string(24, 'a') + std::string(24, 'b');
    server.with_peer([&](PidvanePeer& p) {
        // Raw replies are handed out one per request, in this order: a refused usage, a good
        // usage, an empty dump and a dump of one family. The calls below must keep that order.
        p.knobs.raw = {i32(5) + usage_bytes, i32(0) + usage_bytes, i32(0) + i32(0), one_family};
        return 0;
    });
    server.start();
    FamilyUsage usage;
    usage.user_cpu_time = 99;
    bool response = true;
    // A non-zero result reads nothing more.
    EXPECT_TRUE(client_.get_usage(100, usage, response));
    EXPECT_FALSE(response);
    // The refused reply carried a full usage record as well, yet the caller's 99 survives. The
    // unread bytes cannot be mistaken for the next reply, since the next call opens a new
    // connection.
    EXPECT_EQ(usage.user_cpu_time, 99);
    EXPECT_TRUE(client_.get_usage(100, usage, response));
    EXPECT_TRUE(response);
    EXPECT_EQ(usage.user_cpu_time, 7);
    EXPECT_EQ(usage.num_procs, 3);
    EXPECT_EQ(usage.further[39], 'z');

    // Starts with one element, so finding it empty afterwards proves that the client clears old
    // content even when the daemon reports no families.
    std::vector<ProcFamilyDump> dump(1);
    EXPECT_TRUE(client_.dump(0, response, dump));
    EXPECT_TRUE(response);
    EXPECT_TRUE(dump.empty());
    EXPECT_TRUE(client_.dump(0, response, dump));
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(dump[0].parent_root, 1);
    EXPECT_EQ(dump[0].root_pid, 2);
    EXPECT_EQ(dump[0].watcher_pid, 3);
    ASSERT_EQ(dump[0].procs.size(), 2u);
    // Byte 23 is the last of the second record, so a record read at a wrong offset or cut short
    // would not give 'b' here.
    EXPECT_EQ(dump[0].procs[1].record[23], 'b');
}

TEST_F(ClientTest, DumpCountsAreBoundedBeforeAllocation) {
    InProcessPidvane server(address_);
    const std::string family = i32(1) + i32(2) + i32(3);  // the three values
    server.with_peer([&](PidvanePeer& p) {
        // Four bad counts, each under a result of 0: families below zero and one over the limit,
        // then the same for the processes of a family. Each reply ends at the bad count, so the
        // client has to reject the number itself.
        p.knobs.raw = {i32(0) + i32(-1), i32(0) + i32(kMaxDumpFamilies + 1), i32(0) + i32(1) + family + i32(-5),
                       i32(0) + i32(1) + family + i32(kMaxDumpProcesses + 1)};
        return 0;
    });
    server.start();
    // Taken after the server has started, so its own descriptors are part of the baseline.
    const size_t descriptors = open_descriptors();
    for (int i = 0; i < 4; ++i) {
        std::vector<ProcFamilyDump> dump;
        bool response = false;
        EXPECT_FALSE(client_.dump(0, response, dump));
        EXPECT_FALSE(client_.transport()->connected());
    }
    // The server's thread closes its end of the last connection in its own
    // time; a descriptor the client leaked never goes away.
    for (int i = 0; i < 6000 && open_descriptors() != descriptors; ++i) usleep(10000);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(count_logged("ProcFamilyClient: failed reading family dump info from Pidvane"), 4);
}

TEST_F(ClientTest, NoListenerFailsEveryOperation) {
    FamilyUsage usage;
    std::vector<ProcFamilyDump> dump;
    PidEnvID markers;
    const size_t descriptors = open_descriptors();
    const auto operations = every_operation(usage, dump, markers);
    for (const Operation& op : operations) {
        // Starts true, so a failed operation that wrote a false answer would be noticed: without a
        // reply there is no verdict to report.
        bool response = true;
        EXPECT_FALSE(op.call(client_, response)) << op.name;
        EXPECT_TRUE(response) << op.name;  // left alone
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    // Error 2 with this wording is the Windows text for a missing file; the socket version reports
    // a missing pipe in the same terms.
    const std::string line =
        "Could not open pipe handle '" + address_ + "'. error 2 : The system cannot find the file specified.";
    EXPECT_EQ(count_logged(line), static_cast<int>(operations.size()));
    EXPECT_EQ(count_logged("ProcFamilyClient: failed to start connection with Pidvane"),
              static_cast<int>(operations.size()));

    // A socket file nobody listens on any more is a missing pipe too.
    int fd = platform::local_pipe_listen(address_, 1);
    ASSERT_GE(fd, 0);
    close(fd);
    bool response = false;
    EXPECT_FALSE(client_.snapshot(response));
    EXPECT_EQ(count_logged(line), static_cast<int>(operations.size()) + 1);
}

TEST_F(ClientTest, AReplyCutShortFailsAndTheNextOperationConnectsAfresh) {
    InProcessPidvane server(address_);
    server.with_peer([](PidvanePeer& p) {
        // Two bytes of a four-byte result. Only this one reply is scripted, so the peer answers
        // the following request in its normal way.
        p.knobs.raw = {std::string("\0\0", 2)};
        return 0;
    });
    server.start();
    bool response = false;
    EXPECT_FALSE(client_.kill_family(100, response));
    EXPECT_FALSE(client_.transport()->connected());
    EXPECT_EQ(count_logged("ReadFile error: "), 1);
    EXPECT_EQ(count_logged("ProcFamilyClient: failed to read response from Pidvane"), 1);
    EXPECT_TRUE(client_.register_subfamily(100, 1, 60, response));
    EXPECT_TRUE(response);
    // Both requests arrived whole; the failure of the first lay in its reply alone.
    EXPECT_EQ(server.with_peer([](PidvanePeer& p) { return p.requests.size(); }), 2u);
}

TEST_F(ClientTest, PipeNamesLiveInTheRunDirectory) {
    param_table_set("LOCAL_PIPE_DIR", path("run").c_str());
    InProcessPidvane server(path("run/pv"));
    ASSERT_TRUE(server.listening());
    struct stat st;
    ASSERT_EQ(stat(path("run").c_str(), &st), 0);
    // The test does not create this directory itself. Its mode lets only the owner reach the pipes
    // inside.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    server.start();
    // Both spellings of the pipe prefix, with backslashes and with slashes, must lead to the same
    // socket, run/pv.
    for (const char* name : {"\\\\.\\pipe\\pv", "//./pipe/pv"}) {
        ProcFamilyClient named;
        ASSERT_TRUE(named.setup(name));
        bool response = false;
        EXPECT_TRUE(named.snapshot(response)) << name;
        EXPECT_TRUE(response);
    }
    // Without LOCAL_PIPE_DIR the pipes live under LOCK.
    param_table_set("LOCAL_PIPE_DIR", "");
    param_table_set("LOCK", path("lock").c_str());
    // Only the LOCK directory is made by hand; the pipes directory below it is left to the
    // listener.
    ASSERT_EQ(mkdir(path("lock").c_str(), 0700), 0);
    InProcessPidvane locked(path("lock/pipes/pv"));
    ASSERT_TRUE(locked.listening());
    locked.start();
    ProcFamilyClient under_lock;
    ASSERT_TRUE(under_lock.setup("//./pipe/pv"));
    bool response = false;
    EXPECT_TRUE(under_lock.snapshot(response));
    // The first server still listens at run/pv, so this count shows that the request went to the
    // socket under LOCK and not to the old one.
    EXPECT_EQ(locked.with_peer([](PidvanePeer& p) { return p.requests.size(); }), 1u);

    param_table_set("PIDVANE_ADDRESS", "/run/elsewhere");
    // A configured address is used as it stands; without one the path falls back to a fixed pipe
    // name.
    EXPECT_EQ(pidvane_pipe_path(), "/run/elsewhere");
    param_table_set("PIDVANE_ADDRESS", "");
    EXPECT_EQ(pidvane_pipe_path(), "//./pipe/pidvane_pipe");
}

// The busy wait polls through the clock seam; this one lets the listener
// take its backlog after a few polls, or never.
int g_busy_polls = 0;
// Called on each poll when set. counting_sleep is a free function and cannot capture anything, so
// its counter and this hook have to be globals.
std::function<void()> g_on_poll;
// Returns at once instead of sleeping, so the client's wait runs through its polls without taking
// real time.
void counting_sleep(int) {
    ++g_busy_polls;
    if (g_on_poll) g_on_poll();
}

TEST_F(ClientTest, ABusyPipeIsWaitedForUpToItsBound) {
    ClockSeam seam = clock_services();
    // Only the sleep is replaced; the other clock services stay as they were.
    seam.sleep_ms = counting_sleep;
    set_clock_services(seam);
    param_table_set("PIDVANE_BUSY_TIMEOUT", "1");
    // A backlog of 0 keeps the queue as short as the system allows. The server is not started yet,
    // so nobody accepts and the queue stays full.
    InProcessPidvane server(address_, 0);
    // Fill the backlog with connections that never speak.
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int fd = -1, error = 0;
        // Stops at the first connect that does not open, which is the state the client has to
        // meet. How many fit is up to the system, hence the loop.
        if (platform::local_pipe_connect(address_, &fd, &error) != platform::LocalPipeOpen::kOpened) break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    g_busy_polls = 0;
    bool response = false;
    EXPECT_FALSE(client_.snapshot(response));
    // The limit of one second is used up in 10 polls, so each stands for 100 ms.
    EXPECT_EQ(g_busy_polls, 10);
    EXPECT_EQ(count_logged("stayed busy for 1 seconds"), 1);
    EXPECT_EQ(count_logged("WaitNamedPipe error: "), 1);

    // Once the backlog drains the request goes through.
    g_busy_polls = 0;
    g_on_poll = [&] {
        // Acts on the third poll only; other polls leave the queue as it is.
        if (g_busy_polls != 3) return;
        for (int fd : fillers) {
            close(fd);
            // A connection closed by its client still takes a place in the queue until it is
            // accepted, so each one is accepted and closed here. The server starts only
            // afterwards, so its thread does not compete for them.
            int taken = accept4(server.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (taken >= 0) close(taken);
        }
        server.start();
    };
    EXPECT_TRUE(client_.snapshot(response));
    EXPECT_TRUE(response);
    // At least three, not exactly three: the client may poll again before the freed queue takes
    // its connection.
    EXPECT_GE(g_busy_polls, 3);
    // The hook holds references to locals of this test, so it is cleared before they go out of
    // scope.
    g_on_poll = nullptr;
}

TEST_F(ClientTest, AListenerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // The child gives up root and must still be able to create its socket in this directory.
    ASSERT_EQ(chmod(path("").c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid() the process no longer has the right
        // to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        int fd = platform::local_pipe_listen(address_, 4);
        // Tells the parent whether listening worked, so that a failed child is not taken for a
        // refused connection.
        char byte = fd >= 0 ? 1 : 0;
        ssize_t ignored = write(ready[1], &byte, 1);
        (void)ignored;
        // Keeps the listener open until the parent kills the child. The child never accepts, so
        // the refusal can only rest on who owns the listening end.
        pause();
        _exit(0);
    }
    // With the parent's copy closed, a child that dies early ends the pipe and the read below
    // returns 0 instead of blocking forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, 1);
    bool response = false;
    EXPECT_FALSE(client_.snapshot(response));
    EXPECT_FALSE(client_.transport()->connected());
    EXPECT_EQ(count_logged("runs as another user; refused"), 1);
    // Error 5 is the Windows code for access denied.
    EXPECT_EQ(count_logged("CreateFile error: 5"), 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
