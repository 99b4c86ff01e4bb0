// The framework with the worker-thread pool: socket handlers handed to pool
// workers under the one big lock while the loop waits, an entry a worker
// services left out of the wait and its cancellation from another thread
// deferred, the hooks that leave the lock around blocking calls, wake-ups
// and timers from a worker, and the context switch that keeps the two
// data-pointer slots per thread.  A pool is made once per process, so each
// case with a pool runs in a fresh child process ("threadsafe" death-test
// style) and reports a broken check through its exit status.  Threads wait
// for each other on conditions, never on a timer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/process/child_check.h"
#include "varkel_utils/process/thread_pool.h"
#include "varkel_utils/process/thread_safe_marks.h"

namespace {

// What threads tell each other outside the big lock.
struct Signals {
    std::mutex m;
    std::condition_variable changed;
    int cycles = 0;          // cycles the loop began
    bool main_done = false;  // the loop's thread did its part
    int items_ended = 0;
};
Signals g_sig;

template <class Change>
void update(Change change) {
    std::lock_guard<std::mutex> lock(g_sig.m);
    change();
    g_sig.changed.notify_all();
}

// The bound only turns a lost signal into a failed check instead of a hung
// child; a working framework answers as soon as the event happens.
template <class Pred>
void await(Pred pred) {
    std::unique_lock<std::mutex> lock(g_sig.m);
    CHILD_CHECK(g_sig.changed.wait_for(lock, std::chrono::minutes(2), pred));
}

// A blocking call as the framework's code makes one: inside a thread-safe
// region, whose hooks leave the big lock.
template <class Pred>
void block_in_region(Pred pred) {
    mark_thread_safe_start("test wait");
    CHILD_CHECK(!daemon_core_big_lock().held_by_caller());
    await(pred);
    mark_thread_safe_stop("test wait");
    CHILD_CHECK(daemon_core_big_lock().held_by_caller());
}

void consume_byte(Stream* stream) {
    char byte;
    CHILD_CHECK(recv(stream_descriptor(stream), &byte, 1, 0) == 1);
}

// A collector with a pool of two workers, started by reconfiguration as a
// daemon's start would.
DaemonCore* make_pool_daemon() {
    get_mySubSystem()->setName("COLLECTOR");
    param_table_set("THREAD_WORKER_POOL_SIZE", "2");
    auto* dc = new DaemonCore();
    CHILD_CHECK(dc->InitAsyncPipe());
    dc->applyConfig();
    CHILD_CHECK(thread_pool_size() == 2);
    return dc;
}

// A registered stream over one end of a loopback pair, with a byte waiting
// on it, and its registration data.
ReliSock* readable_socket(DaemonCore* dc, TcpPair& pair, SocketHandler handler, void* data, int* slot) {
    auto* sock = new ReliSock();
    CHILD_CHECK(sock->assign_descriptor(dup(pair.a)));
    *slot = dc->Register_Socket(sock, "probe", handler, "probe handler");
    CHILD_CHECK(*slot >= 0);
    dc->setRegistrationData(data);
    CHILD_CHECK(send(pair.b, "!", 1, 0) == 1);
    return sock;
}

// The stream at a slot now (null for a free or unused slot).
Stream* stream_at(int slot) {
    SocketEntry* e = daemon_core_instance->socketEntry(slot);
    return e ? e->stream : nullptr;
}

class PoolDispatchTest : public FrameworkTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        FrameworkTest::SetUp();
    }
    const char* extra_flags() const override { return "D_DAEMONCORE D_COMMAND D_FULLDEBUG D_THREADS"; }
};

// ---------------------------------------------------------------- a handler on a worker

struct WorkerView {
    int framework_id = -1;
    int pool_id = -1;
    int servicing = -1;
    bool held = false;
    bool loop_waits = false;
    bool wake_sent = false;
    void* data_before = nullptr;
    void* data_after = nullptr;
    bool done = false;
};
WorkerView g_view;
int g_slot = -1;
bool g_timer_ran = false;
int g_data_marker = 0;

int handler_on_worker(Service*, Stream* stream) {
    DaemonCore& dc = *daemon_core_instance;
    g_view.data_before = dc.getCurrentData();
    consume_byte(stream);
    dc.Register_Timer(
        0, [] { g_timer_ran = true; }, "registered by a worker");
    int cycles_seen = 0;
    update([&] { cycles_seen = g_sig.cycles; });
    // Back under the lock only once the loop has begun another cycle: then
    // the loop holds the lock until its wait, so this thread runs while the
    // loop waits.
    block_in_region([&] { return g_sig.cycles > cycles_seen; });
    g_view.framework_id = DaemonCore::currentThreadId();
    g_view.pool_id = thread_pool_current_tid();
    g_view.servicing = dc.socketEntry(g_slot)->servicing_thread;
    g_view.held = daemon_core_big_lock().held_by_caller();
    g_view.loop_waits = thread_pool_get_handle(1)->run_outside_big_lock != 0;
    g_view.wake_sent = dc.Wake_up_select();
    // The loop ran the timer in between and cleared its own running slot.
    g_view.data_after = dc.getCurrentData();
    g_view.done = true;
    return STREAM_KEPT;
}

void handler_runs_on_a_worker() {
    DaemonCore* dc = make_pool_daemon();
    TcpPair pair;
    ReliSock* sock = readable_socket(dc, pair, handler_on_worker, &g_data_marker, &g_slot);
    // The loop's predicate counts the cycles begun, so the worker can wait
    // until the loop has gone round again.
    const int ran = dc->RunCycles(100, [](void*) {
        update([] { ++g_sig.cycles; });
        return g_view.done && g_timer_ran && daemon_core_instance->socketEntry(g_slot)->servicing_thread == 0;
    });
    CHILD_CHECK(ran < 100);
    CHILD_CHECK(g_view.framework_id > 1);
    CHILD_CHECK(g_view.pool_id == g_view.framework_id);
    CHILD_CHECK(g_view.servicing == g_view.pool_id);  // left out of the wait meanwhile
    CHILD_CHECK(g_view.held);
    CHILD_CHECK(g_view.loop_waits);
    CHILD_CHECK(g_view.wake_sent);
    CHILD_CHECK(!dc->Wake_up_select());  // the loop's own thread never sends
    CHILD_CHECK(g_view.data_before == &g_data_marker);
    CHILD_CHECK(g_view.data_after == &g_data_marker);
    // Kept: still registered, watched again.
    CHILD_CHECK(dc->socketEntry(g_slot)->stream == sock);
    _exit(0);
}

TEST_F(PoolDispatchTest, ASocketHandlerRunsOnAWorkerUnderTheBigLockWhileTheLoopWaits) {
    EXPECT_EXIT(handler_runs_on_a_worker(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- a deferred cancel

struct CancelView {
    Stream* serviced = nullptr;
    bool deferred = false;      // the loop's cancel left the entry in place
    int other_slot = -1;        // a registration meanwhile
    bool pending_seen = false;  // the worker found its entry cancel-pending
    bool handler_done = false;
};
CancelView g_cancel;
TcpPair* g_other_pair = nullptr;

void cancel_from_the_loop(void*, void*) {
    DaemonCore& dc = *daemon_core_instance;
    CHILD_CHECK(dc.Cancel_Socket(g_cancel.serviced) == 1);
    SocketEntry* e = dc.socketEntry(g_slot);
    g_cancel.deferred = e->stream == g_cancel.serviced && e->cancel_pending;
    auto* other = new ReliSock();
    CHILD_CHECK(other->assign_descriptor(dup(g_other_pair->a)));
    g_cancel.other_slot = dc.Register_Socket(
        other, "other", [](Service*, Stream*) { return STREAM_KEPT; }, "other");
    update([] { g_sig.main_done = true; });
}

int handler_cancelled_meanwhile(Service*, Stream* stream) {
    consume_byte(stream);
    g_cancel.serviced = stream;
    daemon_core_instance->QueuePumpWork(cancel_from_the_loop, nullptr, nullptr);
    block_in_region([] { return g_sig.main_done; });
    g_cancel.pending_seen = daemon_core_instance->socketEntry(g_slot)->cancel_pending;
    g_cancel.handler_done = true;
    return 0;  // the servicing worker cancels at once, and the stream goes
}

void cancel_is_deferred() {
    DaemonCore* dc = make_pool_daemon();
    TcpPair pair, other;
    g_other_pair = &other;
    readable_socket(dc, pair, handler_cancelled_meanwhile, nullptr, &g_slot);
    const int ran = dc->RunCycles(100, [](void*) { return g_cancel.handler_done && stream_at(g_slot) == nullptr; });
    CHILD_CHECK(ran < 100);
    CHILD_CHECK(g_cancel.deferred);
    CHILD_CHECK(g_cancel.pending_seen);
    CHILD_CHECK(g_cancel.other_slot >= 0 && g_cancel.other_slot != g_slot);
    _exit(0);
}

TEST_F(PoolDispatchTest, CancellingAnEntryAWorkerServicesIsDeferred) {
    EXPECT_EXIT(cancel_is_deferred(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- the context switch

// Each item points both slots at its own data, yields until the other has
// done the same, and reads its own back.
struct SlotProbe {
    void* running = nullptr;
    void* registered = nullptr;
    bool set = false;
    bool checked = false;
    bool own_seen = false;
};
SlotProbe g_probes[2];

void swapping_item(void* arg) {
    SlotProbe& me = *static_cast<SlotProbe*>(arg);
    SlotProbe& other = &me == &g_probes[0] ? g_probes[1] : g_probes[0];
    me.running = &me;
    me.registered = &other;
    curr_dataptr = &me.running;
    curr_regdataptr = &me.registered;
    me.set = true;
    while (!other.set) CHILD_CHECK(thread_pool_yield() == 0);
    me.own_seen = daemon_core_instance->getCurrentData() == &me && curr_regdataptr == &me.registered;
    me.checked = true;
    while (!other.checked) CHILD_CHECK(thread_pool_yield() == 0);
    curr_dataptr = nullptr;
    curr_regdataptr = nullptr;
    update([] { ++g_sig.items_ended; });
}

void slots_follow_the_thread() {
    DaemonCore* dc = make_pool_daemon();
    (void)dc;
    int first = 0, second = 0;
    thread_pool_start_work(swapping_item, &g_probes[0], &first, "first");
    thread_pool_start_work(swapping_item, &g_probes[1], &second, "second");
    CHILD_CHECK(first > 1 && second > 1 && first != second);
    const int depth = thread_pool_leave_big_lock();
    CHILD_CHECK(depth > 0);
    await([] { return g_sig.items_ended == 2; });
    thread_pool_enter_big_lock(depth);
    CHILD_CHECK(g_probes[0].own_seen);
    CHILD_CHECK(g_probes[1].own_seen);
    _exit(0);
}

TEST_F(PoolDispatchTest, TwoWorkersThatYieldToEachOtherEachKeepTheirDataPointers) {
    EXPECT_EXIT(slots_follow_the_thread(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- no pool

// Without a pool (this process has none) reconfiguration starts nothing,
// and a handler runs at once on the loop's thread, its entry never marked.
int g_inline_id = -1;
int g_inline_servicing = -1;
bool g_inline_held = false;
int handler_inline(Service*, Stream* stream) {
    char byte;
    EXPECT_EQ(recv(stream_descriptor(stream), &byte, 1, 0), 1);
    g_inline_id = DaemonCore::currentThreadId();
    g_inline_servicing = daemon_core_instance->socketEntry(g_slot)->servicing_thread;
    g_inline_held = daemon_core_big_lock().held_by_caller();
    return STREAM_KEPT;
}

TEST_F(PoolDispatchTest, WithoutAPoolHandlersRunInlineOnTheLoopsThread) {
    auto* dc = new DaemonCore();
    ASSERT_TRUE(dc->InitAsyncPipe());
    dc->applyConfig();
    EXPECT_EQ(thread_pool_size(), 0);
    EXPECT_EQ(thread_pool_current_tid(), -1);
    TcpPair pair;
    auto* sock = new ReliSock();
    ASSERT_TRUE(sock->assign_descriptor(dup(pair.a)));
    g_slot = dc->Register_Socket(sock, "inline", handler_inline, "inline handler");
    ASSERT_EQ(send(pair.b, "!", 1, 0), 1);
    g_inline_id = -1;
    EXPECT_EQ(dc->RunCycles(1), 1);
    EXPECT_EQ(g_inline_id, 1);
    EXPECT_EQ(g_inline_servicing, 0);
    EXPECT_TRUE(g_inline_held);
    // The hooks are installed but leave nothing without a pool.
    mark_thread_safe_start("no pool");
    EXPECT_TRUE(daemon_core_big_lock().held_by_caller());
    mark_thread_safe_stop("no pool");
    EXPECT_EQ(dc->socketEntry(g_slot)->stream, sock);
    dc->Cancel_Socket(sock);
    delete sock;
}

}  // namespace
