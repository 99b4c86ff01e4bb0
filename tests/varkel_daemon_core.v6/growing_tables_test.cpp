// Every table the framework dispatches from (reapers, signals, sockets,
// commands, pipes), grown by its own handler while that handler runs: the
// handler registers more handlers of its kind, then sets its data.  The
// data must reach the handler's own entry (the next call reads it back),
// never memory the growth gave back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/reli_sock.h"

namespace {

// Runs one scenario over a list of table kinds: register a handler, dispatch it twice and compare
// the data it saw. The lambdas of each row hide how its kind is registered and called, while the
// handlers under test all go through note_call, which leaves its results in these globals. The
// first call grows the table through g_grow and then stores the marker's address; the second must
// read that address back. The counters are therefore reset for each kind before its handler is
// registered.
int g_calls = 0;
void* g_seen = nullptr;
// Only its address is used, as a pointer no other data could equal.
int g_marker = 0;
std::function<void()> g_grow;

// The handler under test, whatever its kind: on its first call it grows its
// table, then sets its data.
void note_call() {
    ++g_calls;
    // Read before the growth and before the data is set, so the first call sees a fresh entry and
    // the second sees what the first one stored.
    g_seen = daemon_core_instance->getCurrentData();
    // The second call must not store the marker again, or it could hide a first store that went
    // astray.
    if (g_calls > 1) return;
    g_grow();
    daemon_core_instance->setCurrentData(&g_marker);
}

int reaper_under_test(Service*, int, int) {
    note_call();
    return 0;
}
int signal_under_test(Service*, int) {
    note_call();
    return 0;
}
int socket_under_test(Service*, Stream*) {
    note_call();
    return STREAM_KEPT;
}
int command_under_test(Service*, int, Stream*) {
    note_call();
    return 0;
}
int pipe_under_test(Service*, int end) {
    char byte = 0;
    // Each dispatch writes one byte and it is taken here, so the pipe is empty again before the
    // next dispatch.
    daemon_core_instance->Read_Pipe(end, &byte, 1);
    note_call();
    return 0;
}

int filler_reaper(Service*, int, int) { return 0; }
int filler_signal(Service*, int) { return 0; }
int filler_socket(Service*, Stream*) { return STREAM_KEPT; }
int filler_command(Service*, int, Stream*) { return 0; }
int filler_pipe(Service*, int) { return 0; }

struct SockPair {
    ReliSock a, b;
    SockPair() { EXPECT_TRUE(a.make_connected_socket_pair(b)); }
};

// Fillers take the numbers just above these: signals 61001 to 61024 and commands 7001 to 7040, so
// none repeats the number under test.
constexpr int kFirstSignal = 61000;
constexpr int kFirstCommand = 7000;

// Owns the streams and pipes that the rows register, and carries what a row's registration must
// hand to its dispatch: the reaper id, the stream or the write end. Its members are public because
// the lambdas in kKinds are not part of the class.
class GrowingTablesTest : public FrameworkTest {
public:
    void SetUp() override {
        FrameworkTest::SetUp();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        dc_->Register_Timer(1, 1, idle_tick, "tick");
    }
    void TearDown() override {
        // Sockets and pipes leave the framework while it still exists, since the base teardown
        // deletes it. The socket pairs themselves live until the fixture object is destroyed.
        for (auto& pair : pairs_) dc_->Cancel_Socket(&pair->a);
        for (int end : pipe_ends_) dc_->Close_Pipe(end);
        FrameworkTest::TearDown();
    }

    Stream* new_stream() {
        // The framework is given the stream's address, and the unique_ptr keeps that address fixed
        // when pairs_ reallocates during the growth.
        pairs_.push_back(std::make_unique<SockPair>());
        return &pairs_.back()->a;
    }
    // A pipe whose read end is registered; its write end.
    int new_pipe(const char* descrip, PipeHandler handler) {
        int ends[2];
        EXPECT_TRUE(dc_->Create_Pipe(ends, true, false, true, false, 4096));
        pipe_ends_.push_back(ends[0]);
        pipe_ends_.push_back(ends[1]);
        EXPECT_EQ(dc_->Register_Pipe(ends[0], descrip, handler, descrip), ends[0]);
        return ends[1];
    }
    // The argument is the total for the current kind, not an increase: 1 for the first dispatch
    // and 2 for the second.
    void run_until_called(int calls) {
        EXPECT_TRUE(run_cycles_until(*dc_, [calls] { return g_calls >= calls; }));
    }

    DaemonCore* dc_ = nullptr;
    int reaper_ = 0;
    Stream* stream_ = nullptr;
    int pipe_write_end_ = -1;
    std::vector<std::unique_ptr<SockPair>> pairs_;
    std::vector<int> pipe_ends_;
};

// One row of the scenario: register_under_test runs once, register_filler runs `more` times from
// inside the first call, and dispatch runs twice with call = 1 and then 2.
struct TableKind {
    const char* name;
    int more;  // registrations past the table's first growth
    void (*register_under_test)(GrowingTablesTest&);
    void (*register_filler)(GrowingTablesTest&, int n);
    void (*dispatch)(GrowingTablesTest&, int call);
};

const TableKind kKinds[] = {
    {"reapers", 16,
     [](GrowingTablesTest& t) { t.reaper_ = t.dc_->Register_Reaper("under test", reaper_under_test, "under test"); },
     [](GrowingTablesTest& t, int) { t.dc_->Register_Reaper("filler", filler_reaper, "filler"); },
     [](GrowingTablesTest& t, int) { t.dc_->Invoke_Reaper(t.reaper_, "pid", 4242, 0); }},
    {"signals", 24,
     [](GrowingTablesTest& t) { t.dc_->Register_Signal(kFirstSignal, "under test", signal_under_test, "under test"); },
     [](GrowingTablesTest& t, int n) { t.dc_->Register_Signal(kFirstSignal + 1 + n, "filler", filler_signal, "f"); },
     [](GrowingTablesTest& t, int call) {
         t.dc_->Send_Signal(getpid(), kFirstSignal);
         t.run_until_called(call);
     }},
    {"sockets", 16,
     [](GrowingTablesTest& t) {
         t.stream_ = t.new_stream();
         EXPECT_GE(t.dc_->Register_Socket(t.stream_, "under test", socket_under_test, "under test"), 0);
     },
     [](GrowingTablesTest& t, int) { t.dc_->Register_Socket(t.new_stream(), "filler", filler_socket, "filler"); },
     [](GrowingTablesTest& t, int) { t.dc_->CallSocketHandler(t.stream_, false); }},
    {"commands", 40,
     [](GrowingTablesTest& t) {
         // This stream is never registered as a socket; it only gives DispatchCommand something to
         // pass to the handler.
         t.stream_ = t.new_stream();
         t.dc_->Register_CommandHandler(kFirstCommand, "UNDER_TEST", command_under_test, "under test");
     },
     [](GrowingTablesTest& t, int n) {
         t.dc_->Register_CommandHandler(kFirstCommand + 1 + n, "FILLER", filler_command, "filler");
     },
     [](GrowingTablesTest& t, int) { t.dc_->DispatchCommand(kFirstCommand, t.stream_, false, false, 0, 0); }},
    {"pipes", 8, [](GrowingTablesTest& t) { t.pipe_write_end_ = t.new_pipe("under test", pipe_under_test); },
     [](GrowingTablesTest& t, int) { t.new_pipe("filler", filler_pipe); },
     [](GrowingTablesTest& t, int call) {
         // A failed assertion leaves only this lambda; the test's own check of g_calls then stops
         // the test.
         ASSERT_EQ(t.dc_->Write_Pipe(t.pipe_write_end_, "x", 1), 1);
         t.run_until_called(call);
     }},
};

TEST_F(GrowingTablesTest, DataSetAfterTheHandlerGrewItsTableReachesItsEntry) {
    for (const TableKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        g_calls = 0;
        g_seen = nullptr;
        g_grow = [this, &kind] {
            for (int n = 0; n < kind.more; ++n) kind.register_filler(*this, n);
        };
        kind.register_under_test(*this);
        kind.dispatch(*this, 1);
        ASSERT_EQ(g_calls, 1);
        EXPECT_EQ(g_seen, nullptr);
        kind.dispatch(*this, 2);
        ASSERT_EQ(g_calls, 2);
        EXPECT_EQ(g_seen, &g_marker) << "the data set after the growth is the entry's";
    }
    // The callable holds references to the fixture and to a loop variable, so it must not outlive
    // the test.
    g_grow = nullptr;
}

}  // namespace
