// The worker-thread pool.  A pool is made once per process, so each case
// with a pool runs in a fresh child process (a "threadsafe" death test that
// re-runs this binary) and reports a broken check through its exit status.
// Threads wait for what the pool reports through its observer, and for each
// other, on one condition: no case samples the pool or its log on a timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/strings/circular_queue.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/process/child_check.h"
#include "varkel_utils/process/big_lock.h"
#include "varkel_utils/process/thread_pool.h"
#include "varkel_utils/process/thread_safe_marks.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the pool told the test through its observer, and the test's own
// flags between its routines and the main thread, all behind one lock: the
// threads wait for a change instead of sampling.
struct Blocker {
    bool released = false;
    bool done = false;
};

struct PoolSignals {
    std::mutex m;
    std::condition_variable changed;
    int started = 0;
    int ended = 0;
    int waits = 0;
};

PoolSignals& signals() {
    // Never destroyed: the workers outlive every test's stack.
    static PoolSignals* s = new PoolSignals;
    return *s;
}

void observe(PoolEvent event, PoolThreadInfo*) {
    PoolSignals& s = signals();
    std::lock_guard<std::mutex> lock(s.m);
    switch (event) {
        case PoolEvent::kItemStarted: ++s.started; break;
        case PoolEvent::kItemEnded: ++s.ended; break;
        case PoolEvent::kWaitingForWorker: ++s.waits; break;
    }
    s.changed.notify_all();
}

// Changes the shared flags and wakes whoever waits on them.
template <class Change>
void update(Change change) {
    PoolSignals& s = signals();
    std::lock_guard<std::mutex> lock(s.m);
    change();
    s.changed.notify_all();
}

template <class Pred>
bool holds(Pred pred) {
    std::lock_guard<std::mutex> lock(signals().m);
    return pred();
}

// Waits until the predicate holds.  The bound only turns a pool that never
// signals into a failed check instead of a hung child (well inside the test
// run's own limit); a working pool answers as soon as the event happens.
template <class Pred>
void await(Pred pred) {
    PoolSignals& s = signals();
    std::unique_lock<std::mutex> lock(s.m);
    CHILD_CHECK(s.changed.wait_for(lock, std::chrono::minutes(2), pred));
}

// The main thread lets the workers run until the predicate holds.
template <class Pred>
void await_in_parallel(Pred pred) {
    CHILD_CHECK(thread_pool_begin_parallel() == 0);
    await(pred);
    CHILD_CHECK(thread_pool_end_parallel() == 0);
}

void make_collector_pool(int size, const std::string& log_path = "") {
    get_mySubSystem()->setName("COLLECTOR");
    param_table_set("THREAD_WORKER_POOL_SIZE", std::to_string(size).c_str());
    if (!log_path.empty()) {
        param_table_set("COLLECTOR_DEBUG", "D_THREADS");
        configure_debug_log_for_tool("COLLECTOR", log_path.c_str());
    }
    thread_pool_set_observer(observe);
    CHILD_CHECK(thread_pool_init() == size);
    thread_pool_get_handle(1)->parallel_allowed = 1;
}

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // The collector log a child writes and its parent reads, in a directory
    // of its own.  The child re-runs the test body: it finds the parent's
    // directory in the environment instead of making its own.
    static void make_shared_log(std::string* log) {
        if (std::getenv("VARKEL_POOL_TEST_DIR") == nullptr) {
            char made[] = "/tmp/varkel_pool_XXXXXX";
            ASSERT_NE(mkdtemp(made), nullptr);
            setenv("VARKEL_POOL_TEST_DIR", made, 1);
        }
        *log = std::string(std::getenv("VARKEL_POOL_TEST_DIR")) + "/CollectorLog";
    }
    static void remove_shared_log(const std::string& log) {
        std::remove(log.c_str());
        ::rmdir(std::getenv("VARKEL_POOL_TEST_DIR"));
        unsetenv("VARKEL_POOL_TEST_DIR");
    }
};

std::atomic<int> g_sync_calls{0};
void count_call(void*) { ++g_sync_calls; }

TEST_F(ThreadPoolTest, OutsideACollectorWorkRunsAtOnce) {
    EXPECT_EXIT(
        {
            CHILD_CHECK(thread_pool_init() == 0);
            int tid = -1;
            CHILD_CHECK(thread_pool_start_work(count_call, nullptr, &tid, "x") == 0);
            CHILD_CHECK(tid == 0 && g_sync_calls == 1);
            CHILD_CHECK(thread_pool_current_tid() == -1);
            CHILD_CHECK(thread_pool_size() == 0);
            CHILD_CHECK(thread_pool_yield() == -1);
            CHILD_CHECK(thread_pool_begin_parallel() == -1 && thread_pool_end_parallel() == -1);
            CHILD_CHECK(thread_pool_init() == -2);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            get_mySubSystem()->setName("COLLECTOR");
            param_table_set("THREAD_WORKER_POOL_SIZE", "0");
            CHILD_CHECK(thread_pool_init() == 0);
            CHILD_CHECK(thread_pool_current_tid() == -1);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A host that refuses threads: the pool keeps the workers it got, and with
// none the process runs without a pool, never ending over the setting.
TEST_F(ThreadPoolTest, RefusedWorkerThreadsShrinkOrDropThePool) {
    EXPECT_EXIT(
        {
            get_mySubSystem()->setName("COLLECTOR");
            param_table_set("THREAD_WORKER_POOL_SIZE", "2147483647");
            thread_pool_limit_worker_starts_for_testing(3);
            CHILD_CHECK(thread_pool_init() == 3);
            CHILD_CHECK(thread_pool_size() == 3);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            get_mySubSystem()->setName("COLLECTOR");
            param_table_set("THREAD_WORKER_POOL_SIZE", "8");
            thread_pool_limit_worker_starts_for_testing(0);
            CHILD_CHECK(thread_pool_init() == 0);
            int tid = -1;
            CHILD_CHECK(thread_pool_start_work(count_call, nullptr, &tid, "x") == 0);
            CHILD_CHECK(tid == 0 && g_sync_calls == 1);
            CHILD_CHECK(thread_pool_current_tid() == -1);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void blocking_item(void* arg) {
    auto* b = static_cast<Blocker*>(arg);
    thread_pool_get_handle(0)->parallel_allowed = 1;
    dprintf(D_THREADS, "work item %d running\n", thread_pool_current_tid());
    CHILD_CHECK(thread_pool_begin_parallel() == 0);
    await([b] { return b->released; });
    CHILD_CHECK(thread_pool_end_parallel() == 0);
    update([b] { b->done = true; });
}

void third_item_waits(const std::string& log) {
    make_collector_pool(2, log);
    Blocker a, b, c;
    c.released = true;
    int ta = 0, tb = 0, tc = 0;
    CHILD_CHECK(thread_pool_start_work(blocking_item, &a, &ta, "A") == 2 && ta == 2);
    CHILD_CHECK(thread_pool_start_work(blocking_item, &b, &tb, "B") == 3 && tb == 3);
    await_in_parallel([] { return signals().started == 2; });

    // A is freed only once the queuing thread says it must wait.
    std::thread helper([&] {
        await([] { return signals().waits >= 1; });
        update([&] { a.released = true; });
    });
    thread_pool_start_work(blocking_item, &c, &tc, "C");
    CHILD_CHECK(holds([&] { return a.done; }));  // start_work came back only after A ended
    CHILD_CHECK(tc == 4);
    helper.join();

    update([&] { b.released = true; });
    await_in_parallel([] { return signals().ended == 3; });
    CHILD_CHECK(holds([&] { return b.done && c.done; }));
    CHILD_CHECK(thread_pool_get_handle(4)->get_status() == THREAD_COMPLETED);
    CHILD_CHECK(thread_pool_get_handle(3)->get_status() == THREAD_COMPLETED);
    PoolThreadHandle done = thread_pool_get_handle(2);
    CHILD_CHECK(done->get_status() == THREAD_COMPLETED);
    CHILD_CHECK(std::string(done->get_name()) == "A");
    CHILD_CHECK(thread_pool_get_handle(99).is_null());
    CHILD_CHECK(std::string(thread_pool_get_handle(1)->get_name()) == "Main Thread");
    CHILD_CHECK(thread_pool_current_tid() == 1);
    _exit(0);
}

TEST_F(ThreadPoolTest, AThirdItemOnAPoolOfTwoWaitsForAFreeWorker) {
    std::string log;
    ASSERT_NO_FATAL_FAILURE(make_shared_log(&log));
    EXPECT_EXIT(third_item_waits(log), ::testing::ExitedWithCode(0), "");
    std::string text = read_file(log);
    EXPECT_NE(text.find("(tid:1) Queing work to thread pool - w=0 tbusy=0 tmax=2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Thread A tid=2 status set to UNBORN\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING: thread pool full - w=0 tbusy=2 tmax=2\n"), std::string::npos) << text;
    // Each worker's lines carry the id of the item it runs.
    EXPECT_NE(text.find("(tid:2) work item 2 running\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(tid:3) work item 3 running\n"), std::string::npos) << text;
    remove_shared_log(log);
}

// Routines count themselves while they run outside a parallel region; the
// largest count seen must be 1.  Parallel routines wait for each other
// inside their regions, which only works when regions really overlap.
std::atomic<int> g_outside{0};
std::atomic<int> g_max_outside{0};
int g_in_parallel = 0;   // under the signals lock
int g_max_parallel = 0;  // under the signals lock

void note_outside(int delta) {
    int now = (g_outside += delta);
    int seen = g_max_outside;
    while (now > seen && !g_max_outside.compare_exchange_weak(seen, now)) {
    }
}

void counted_item(void* arg) {
    const bool parallel = arg != nullptr;
    thread_pool_get_handle(0)->parallel_allowed = parallel ? 1 : 0;
    note_outside(+1);
    for (int i = 0; i < 50; ++i) {
        volatile int spin = 0;
        for (int k = 0; k < 2000; ++k) spin = spin + k;
        note_outside(-1);
        CHILD_CHECK(thread_pool_yield() == 0);
        note_outside(+1);
    }
    if (parallel) {
        note_outside(-1);
        CHILD_CHECK(thread_pool_begin_parallel() == 0);
        update([] {
            ++g_in_parallel;
            if (g_in_parallel > g_max_parallel) g_max_parallel = g_in_parallel;
        });
        await([] { return g_max_parallel >= 2; });
        update([] { --g_in_parallel; });
        CHILD_CHECK(thread_pool_end_parallel() == 0);
        note_outside(+1);
    } else {
        // Without the permission the region is refused and the lock kept.
        CHILD_CHECK(thread_pool_begin_parallel() == 1);
        CHILD_CHECK(thread_pool_end_parallel() == 1);
    }
    note_outside(-1);
}

void counted_items() {
    make_collector_pool(4);
    static int parallel_marker = 1;
    const int items = 12;
    for (int i = 0; i < items; ++i) {
        void* arg = (i == 4 || i == 5) ? &parallel_marker : nullptr;
        thread_pool_start_work(counted_item, arg, nullptr, "counted");
    }
    await_in_parallel([&] { return signals().ended == items; });
    CHILD_CHECK(g_max_outside == 1);
    CHILD_CHECK(holds([] { return g_max_parallel == 2; }));
    _exit(0);
}

TEST_F(ThreadPoolTest, NoTwoRoutinesRunOutsideParallelRegions) {
    EXPECT_EXIT(counted_items(), ::testing::ExitedWithCode(0), "");
}

// A routine that yields while nobody else wants the lock is chosen again at
// once: no status lines and no switch callback for those yields.  The
// routine starts yielding only once the main thread waits in a parallel
// region, and the log is judged from that point on.
std::atomic<int> g_switches{0};
bool g_main_parallel = false;  // under the signals lock
std::atomic<bool> g_yielder_done{false};
std::atomic<long> g_log_offset{0};
std::atomic<int> g_switches_before{0};
std::string g_log_path;

void count_switch(PoolThreadInfo*) { ++g_switches; }

void yielding_item(void*) {
    thread_pool_get_handle(0)->parallel_allowed = 1;
    CHILD_CHECK(thread_pool_begin_parallel() == 0);
    await([] { return g_main_parallel; });
    CHILD_CHECK(thread_pool_end_parallel() == 0);
    g_log_offset = static_cast<long>(read_file(g_log_path).size());
    g_switches_before = g_switches.load();
    for (int i = 0; i < 3; ++i) CHILD_CHECK(thread_pool_yield() == 0);
    CHILD_CHECK(g_switches == g_switches_before);
    g_yielder_done = true;
}

void quiet_yields(const std::string& log) {
    g_log_path = log;
    make_collector_pool(1, log);
    thread_pool_set_switch_callback(count_switch);
    CHILD_CHECK(thread_pool_start_work(yielding_item, nullptr, nullptr, "Y") == 2);
    CHILD_CHECK(thread_pool_begin_parallel() == 0);
    update([] { g_main_parallel = true; });
    await([] { return signals().ended == 1; });
    CHILD_CHECK(thread_pool_end_parallel() == 0);
    CHILD_CHECK(g_yielder_done);
    std::string text = read_file(log).substr(static_cast<size_t>(g_log_offset.load()));
    CHILD_CHECK(text.find("Thread 2 (Y) status change from RUNNING to READY") == std::string::npos);
    CHILD_CHECK(text.find("Thread 2 (Y) status change from READY to RUNNING") == std::string::npos);
    CHILD_CHECK(text.find("Thread 2 (Y) status change from RUNNING to COMPLETED\n") != std::string::npos);
    _exit(0);
}

TEST_F(ThreadPoolTest, AYieldThatIsChosenAgainIsSilent) {
    std::string log;
    ASSERT_NO_FATAL_FAILURE(make_shared_log(&log));
    EXPECT_EXIT(quiet_yields(log), ::testing::ExitedWithCode(0), "");
    remove_shared_log(log);
}

// A routine inside a blocking call's thread-safe region gives up the big
// lock through the pool's hooks, so another routine runs meanwhile: the
// first waits there for the second, which could never run otherwise.  A
// thread marked as running outside the lock keeps what it holds.
void waits_in_region(void* arg) {
    auto* b = static_cast<Blocker*>(arg);
    CHILD_CHECK(process_big_lock().held_by_caller());
    mark_thread_safe_start("test wait");
    CHILD_CHECK(!process_big_lock().held_by_caller());
    await([b] { return b->released; });
    mark_thread_safe_stop("test wait");
    CHILD_CHECK(process_big_lock().held_by_caller());
    CHILD_CHECK(thread_pool_get_handle(0)->get_status() == THREAD_RUNNING);
    update([b] { b->done = true; });
}

void releases_the_other(void* arg) {
    auto* b = static_cast<Blocker*>(arg);
    update([b] { b->released = true; });
}

void regions_let_others_run() {
    make_collector_pool(2);
    set_thread_safe_region_hooks(thread_pool_release_big_lock, thread_pool_retake_big_lock);
    Blocker b;
    thread_pool_start_work(waits_in_region, &b, nullptr, "waits");
    thread_pool_start_work(releases_the_other, &b, nullptr, "releases");
    await_in_parallel([] { return signals().ended == 2; });
    CHILD_CHECK(holds([&] { return b.done; }));

    PoolThreadHandle me = thread_pool_get_handle(0);
    me->run_outside_big_lock = 1;
    mark_thread_safe_start("marked outside");
    CHILD_CHECK(process_big_lock().held_by_caller());
    mark_thread_safe_stop("marked outside");
    me->run_outside_big_lock = 0;
    // Nested regions: the outer one leaves the lock and takes it back.
    mark_thread_safe_start("outer");
    mark_thread_safe_start("inner");
    CHILD_CHECK(!process_big_lock().held_by_caller());
    mark_thread_safe_stop("inner");
    CHILD_CHECK(!process_big_lock().held_by_caller());
    mark_thread_safe_stop("outer");
    CHILD_CHECK(process_big_lock().held_by_caller());
    _exit(0);
}

TEST_F(ThreadPoolTest, ABlockingCallsRegionLetsAnotherWorkerRun) {
    EXPECT_EXIT(regions_let_others_run(), ::testing::ExitedWithCode(0), "");
}

// Without a pool the hooks leave nothing: the caller keeps the lock.
TEST(ThreadPoolHooks, WithoutAPoolTheHooksKeepTheLock) {
    std::lock_guard<BigLock> hold(process_big_lock());
    thread_pool_release_big_lock();
    EXPECT_TRUE(process_big_lock().held_by_caller());
    thread_pool_retake_big_lock();
    EXPECT_TRUE(process_big_lock().held_by_caller());
}

TEST(ThreadPoolHandles, CountsAndNames) {
    PoolThreadHandle a = make_pool_thread_handle("item", nullptr, nullptr);
    EXPECT_EQ(a.use_count(), 1);
    {
        PoolThreadHandle b = a;
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(b.get(), a.get());
        b.release();
        EXPECT_TRUE(b.is_null());
        b.release();  // an empty handle: nothing
    }
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_STREQ(a->get_name(), "item");
    EXPECT_EQ(a->get_status(), THREAD_UNBORN);
    a.release();
    EXPECT_TRUE(a.is_null());
    EXPECT_STREQ(thread_status_name(THREAD_COMPLETED), "COMPLETED");
    EXPECT_STREQ(thread_status_name(7), "Unknown");
}

TEST(WorkQueue, GrowsInOrderFromAnyHeadPosition) {
    Queue<int> q(32);
    int out = -1;
    for (int i = 0; i < 10; ++i) q.enqueue(i);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(q.dequeue(out), 0);  // head now at 10
    for (int i = 0; i < 33; ++i) q.enqueue(100 + i);
    EXPECT_EQ(q.Capacity(), 64);
    EXPECT_EQ(q.Length(), 33);
    for (int i = 0; i < 33; ++i) {
        ASSERT_EQ(q.dequeue(out), 0);
        EXPECT_EQ(out, 100 + i);
    }
    EXPECT_EQ(q.dequeue(out), -1);
    EXPECT_EQ(Queue<int>(0).Capacity(), 32);
}

}  // namespace
