// The worker-thread pool; see thread_pool.h for its invariants.
//
// The big lock is held across calls (the main thread takes it in
// thread_pool_init, unless it holds it already, and keeps it), so it is
// locked and unlocked by hand; a wait on a condition, a yield and a parallel
// region give up all of the thread's takes and restore them afterwards, so
// a thread holding the lock more than once still lets the others in.
#include "varkel_utils/process/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/process/big_lock.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/daemon/dc_thread_state.h"
#include "varkel_utils/strings/circular_queue.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

thread_local int t_pool_tid = 0;

uint32_t os_thread_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

thread_local int t_parallel_depth = 0;  // takes a parallel region gave up
thread_local int t_region_depth = 0;    // takes a blocking call's region gave up
thread_local int t_region_nesting = 0;  // blocking calls' regions entered

// The big lock as a condition wait sees it: every take goes for the wait
// and comes back after it.
class WholeBigLock {
public:
    explicit WholeBigLock(BigLock& lock) : lock_(lock) {}
    void unlock() { depth_ = lock_.release_all(); }
    void lock() { lock_.retake(depth_); }

private:
    BigLock& lock_;
    int depth_ = 0;
};

// Waiters give up the (held) big lock while they wait; only broadcasting
// is used, always by a holder of the big lock, so no wake-up is lost.
class Condition {
public:
    void wait(BigLock& held) {
        WholeBigLock whole(held);
        cv_.wait(whole);
    }
    void broadcast() { cv_.notify_all(); }

private:
    std::condition_variable_any cv_;
};

}  // namespace

class ThreadPoolImpl {
public:
    BigLock& big_lock = process_big_lock();
    std::mutex table_lock;
    std::mutex status_lock;
    std::unordered_map<uint32_t, PoolThreadHandle> os_threads;
    std::map<int, PoolThreadHandle> tids;
    void (*switch_callback)(PoolThreadInfo*) = nullptr;
    int num_threads = 0;
    int num_busy = 0;
    Condition workers_avail;
    Condition work_queued;
    Queue<PoolThreadHandle> work_queue{32};
    int next_tid = 0;

    static void worker_main(ThreadPoolImpl* pool);
    static ThreadRoutine routine_of(PoolThreadInfo* r) { return r->routine_; }
    static void* arg_of(PoolThreadInfo* r) { return r->arg_; }
    static void set_tid(PoolThreadInfo* r, int tid) { r->tid_ = tid; }
};

namespace {

ThreadPoolImpl* g_pool = nullptr;
bool g_initialized = false;
int g_worker_start_limit = -1;  // for tests: starts past it fail; -1 none
bool g_main_registered = false;
int g_running_tid = 0;
char g_deferred[200] = "";
int g_deferred_tid = 0;
std::atomic<ThreadPoolObserver> g_observer{nullptr};

const char* const kStatusNames[] = {"UNBORN", "READY", "RUNNING", "WAITING", "COMPLETED"};

PoolThreadHandle& main_thread_handle() {
    static PoolThreadHandle* h = [] {
        static bool already_been_here = false;
        VARKEL_ASSERT(already_been_here == false);
        already_been_here = true;
        auto* handle = new PoolThreadHandle(make_pool_thread_handle("Main Thread", nullptr, nullptr));
        ThreadPoolImpl::set_tid(handle->get(), 1);
        return handle;
    }();
    return *h;
}

PoolThreadHandle& zombie_handle() {
    static PoolThreadHandle* h = new PoolThreadHandle(make_pool_thread_handle("zombie", nullptr, nullptr));
    return *h;
}

int debug_tid_hook() { return thread_pool_current_tid(); }

void notify_observer(PoolEvent event, PoolThreadInfo* item) {
    if (ThreadPoolObserver observer = g_observer.load()) observer(event, item);
}

}  // namespace

// ---- handles and records -------------------------------------------------

PoolThreadHandle::PoolThreadHandle(const PoolThreadHandle& other) : cell_(other.cell_) {
    if (cell_ != nullptr) cell_->count.fetch_add(1);
}

PoolThreadHandle& PoolThreadHandle::operator=(const PoolThreadHandle& other) {
    if (this != &other) {
        if (other.cell_ != nullptr) other.cell_->count.fetch_add(1);
        release();
        cell_ = other.cell_;
    }
    return *this;
}

void PoolThreadHandle::release() {
    Cell* cell = cell_;
    cell_ = nullptr;
    if (cell != nullptr && cell->count.fetch_sub(1) == 1) {
        delete cell->record;
        delete cell;
    }
}

PoolThreadInfo* PoolThreadHandle::get() const { return cell_ ? cell_->record : nullptr; }

int32_t PoolThreadHandle::use_count() const { return cell_ ? cell_->count.load() : 0; }

PoolThreadHandle make_pool_thread_handle(const char* name, ThreadRoutine routine, void* arg) {
    PoolThreadInfo* newthread_rawptr = new PoolThreadInfo(name, routine, arg);
    VARKEL_ASSERT(newthread_rawptr);
    PoolThreadHandle h;
    h.cell_ = new PoolThreadHandle::Cell{newthread_rawptr, {1}};
    return h;
}

PoolThreadInfo::PoolThreadInfo(const char* name, ThreadRoutine routine, void* arg)
    : routine_(routine), arg_(arg), name_(name ? ::strdup(name) : nullptr) {}

// A record of a queued work item is held by the tid table for the life of
// the process, so a record that dies was never in the table (tid 0, the
// main thread's 1): there is no tid to forget.
PoolThreadInfo::~PoolThreadInfo() {
    std::free(name_);
    delete user_state;
}

void PoolThreadInfo::set_status(ThreadStatus status) {
    if (status_ == THREAD_COMPLETED || status_ == status) return;
    const ThreadStatus old = status_;
    status_ = status;
    ThreadPoolImpl* pool = g_pool;
    if (pool == nullptr) return;

    bool silent = false;
    {
        std::lock_guard<std::mutex> lock(pool->status_lock);
        if (status == THREAD_RUNNING && g_running_tid != 0 && g_running_tid != tid_) {
            PoolThreadHandle other = thread_pool_get_handle(g_running_tid);
            if (!other.is_null() && other->status_ == THREAD_RUNNING) {
                other->status_ = THREAD_READY;
                dprintf(D_THREADS, "Thread %d (%s) status change from %s to %s\n", other->tid_,
                        other->name_ ? other->name_ : "", thread_status_name(THREAD_RUNNING),
                        thread_status_name(THREAD_READY));
            }
        }
        auto log_own = [&] {
            dprintf(D_THREADS, "Thread %d (%s) status change from %s to %s\n", tid_, name_ ? name_ : "",
                    thread_status_name(old), thread_status_name(status));
        };
        auto flush_deferred = [&] {
            if (g_deferred_tid != 0) dprintf(D_THREADS, "%s\n", g_deferred);
            g_deferred[0] = '\0';
            g_deferred_tid = 0;
        };
        if (old == THREAD_RUNNING && status == THREAD_READY) {
            std::snprintf(g_deferred, sizeof g_deferred, "Thread %d (%s) status change from %s to %s", tid_,
                          name_ ? name_ : "", thread_status_name(old), thread_status_name(status));
            g_deferred_tid = tid_;
        } else if (old == THREAD_READY && status == THREAD_RUNNING) {
            if (g_deferred_tid == tid_) {
                silent = true;
                g_deferred[0] = '\0';
                g_deferred_tid = 0;
            } else {
                flush_deferred();
                log_own();
            }
            g_running_tid = tid_;
        } else {
            flush_deferred();
            log_own();
            if (status == THREAD_RUNNING) g_running_tid = tid_;
        }
    }
    if (status == THREAD_RUNNING && !silent && pool->switch_callback != nullptr) pool->switch_callback(this);
}

const char* thread_status_name(int status) {
    if (status < 0 || status > THREAD_COMPLETED) return "Unknown";
    return kStatusNames[status];
}

// ---- the pool --------------------------------------------------------------

void ThreadPoolImpl::worker_main(ThreadPoolImpl* pool) {
    pool->big_lock.lock();
    for (;;) {
        while (pool->work_queue.IsEmpty()) pool->work_queued.wait(pool->big_lock);
        PoolThreadHandle item;
        pool->work_queue.dequeue(item);
        t_pool_tid = item->get_tid();
        const uint32_t me = os_thread_id();
        {
            std::lock_guard<std::mutex> lock(pool->table_lock);
            if (!pool->os_threads.emplace(me, item).second) VARKEL_FATAL("Threading data structures inconsistent!");
        }
        item->set_status(THREAD_RUNNING);
        if (pool->num_busy >= pool->num_threads)
            VARKEL_FATAL("Assertion ERROR on (%s)", "TI->num_threads_busy_ <= TI->num_threads_");
        ++pool->num_busy;
        notify_observer(PoolEvent::kItemStarted, item.get());
        routine_of(item.get())(arg_of(item.get()));
        if (pool->num_busy == pool->num_threads) pool->workers_avail.broadcast();
        --pool->num_busy;
        {
            std::lock_guard<std::mutex> lock(pool->table_lock);
            if (pool->os_threads.erase(me) != 1) VARKEL_FATAL("Threading data structures inconsistent!");
        }
        item->set_status(THREAD_COMPLETED);
        notify_observer(PoolEvent::kItemEnded, item.get());
    }
}

int thread_pool_init() {
    if (g_initialized) return -2;
    g_initialized = true;
    ThreadPoolImpl* pool = new ThreadPoolImpl;
    t_pool_tid = 0;
    const char* subsys = get_mySubSystem()->getConfigName();
    int n = 0;
    if (subsys != nullptr && std::strcmp(subsys, "COLLECTOR") == 0)
        n = param_get_int("THREAD_WORKER_POOL_SIZE", 0, 0, 2147483647);
    if (n <= 0) {
        delete pool;
        return 0;
    }
    pool->num_threads = n;
    // A framework built before the pool already holds the lock here.
    const bool took_lock = !pool->big_lock.held_by_caller();
    if (took_lock) pool->big_lock.lock();
    // The lookup must see the pool already, so that the caller becomes the
    // main thread by its OS thread id.
    g_pool = pool;
    PoolThreadHandle me = thread_pool_get_handle(0);
    if (me.get() != main_thread_handle().get()) VARKEL_FATAL("Thread pool not initialized in the main thread");
    // The main thread runs from here on, so its yields let workers in.
    me->set_status(THREAD_RUNNING);
    // The size is a setting, and the host may refuse threads long before
    // it: the pool runs with the workers it got, or without a pool.
    int started = 0;
    for (; started < n; ++started) {
        if (g_worker_start_limit >= 0 && started >= g_worker_start_limit) break;
        try {
            std::thread(ThreadPoolImpl::worker_main, pool).detach();
        } catch (const std::system_error&) {
            break;
        }
    }
    if (started < n) {
        dprintf(D_ALWAYS, "Thread pool: could start only %d of %d worker threads\n", started, n);
    }
    if (started == 0) {
        g_pool = nullptr;
        if (took_lock) pool->big_lock.unlock();
        delete pool;
        return 0;
    }
    pool->num_threads = started;
    t_pool_tid = 1;
    set_debug_thread_id_hook(debug_tid_hook);
    return started;
}

void thread_pool_limit_worker_starts_for_testing(int limit) { g_worker_start_limit = limit; }

int thread_pool_start_work(ThreadRoutine routine, void* arg, int* out_tid, const char* name) {
    ThreadPoolImpl* pool = g_pool;
    if (pool == nullptr) {
        if (out_tid) *out_tid = 0;
        routine(arg);
        return 0;
    }
    dprintf(D_THREADS, "Queing work to thread pool - w=%d tbusy=%d tmax=%d\n", pool->work_queue.Length(),
            pool->num_busy, pool->num_threads);
    while (pool->num_busy >= pool->num_threads) {
        dprintf(D_ALWAYS, "WARNING: thread pool full - w=%d tbusy=%d tmax=%d\n", pool->work_queue.Length(),
                pool->num_busy, pool->num_threads);
        notify_observer(PoolEvent::kWaitingForWorker, nullptr);
        pool->workers_avail.wait(pool->big_lock);
    }
    PoolThreadHandle item = make_pool_thread_handle(name ? name : "Unnamed", routine, arg);
    int tid;
    {
        std::lock_guard<std::mutex> lock(pool->table_lock);
        do {
            if (pool->next_tid == 0)
                pool->next_tid = 2;
            else
                ++pool->next_tid;
            if (pool->next_tid >= 2147483647) pool->next_tid = 2;
        } while (pool->tids.count(pool->next_tid) != 0);
        tid = pool->next_tid;
        pool->tids.emplace(tid, item);
    }
    ThreadPoolImpl::set_tid(item.get(), tid);
    if (out_tid) *out_tid = tid;
    pool->work_queue.enqueue(item);
    dprintf(D_THREADS, "Thread %s tid=%d status set to %s\n", item->get_name(), tid,
            thread_status_name(item->get_status()));
    if (pool->work_queue.Length() == 1) pool->work_queued.broadcast();
    thread_pool_yield();
    return tid;
}

int thread_pool_current_tid() { return g_pool ? t_pool_tid : -1; }

int thread_pool_size() { return g_pool ? g_pool->num_threads : 0; }

PoolThreadHandle thread_pool_get_handle(int tid) {
    zombie_handle();
    ThreadPoolImpl* pool = g_pool;
    if (pool == nullptr || tid == 1) return main_thread_handle();
    if (tid < 0) tid = 0;
    std::lock_guard<std::mutex> lock(pool->table_lock);
    if (tid >= 2) {
        auto it = pool->tids.find(tid);
        return it == pool->tids.end() ? PoolThreadHandle() : it->second;
    }
    const uint32_t me = os_thread_id();
    auto it = pool->os_threads.find(me);
    if (it != pool->os_threads.end()) return it->second;
    if (!g_main_registered) {
        g_main_registered = true;
        pool->os_threads.emplace(me, main_thread_handle());
        return main_thread_handle();
    }
    return zombie_handle();
}

ThreadPoolObserver thread_pool_set_observer(ThreadPoolObserver observer) { return g_observer.exchange(observer); }

void thread_pool_set_switch_callback(void (*callback)(PoolThreadInfo*)) {
    if (g_pool != nullptr) g_pool->switch_callback = callback;
}

int thread_pool_yield() {
    ThreadPoolImpl* pool = g_pool;
    if (pool == nullptr) return -1;
    PoolThreadHandle me = thread_pool_get_handle(0);
    if (me->get_status() == THREAD_RUNNING) {
        me->set_status(THREAD_READY);
        const int depth = pool->big_lock.release_all();
        pool->big_lock.retake(depth);
        me->set_status(THREAD_RUNNING);
    }
    return 0;
}

int thread_pool_begin_parallel() {
    ThreadPoolImpl* pool = g_pool;
    if (pool == nullptr) return -1;
    PoolThreadHandle me = thread_pool_get_handle(0);
    if (!me->parallel_allowed) return 1;
    t_parallel_depth = pool->big_lock.release_all();
    return 0;
}

int thread_pool_end_parallel() {
    ThreadPoolImpl* pool = g_pool;
    if (pool == nullptr) return -1;
    PoolThreadHandle me = thread_pool_get_handle(0);
    if (!me->parallel_allowed) return 1;
    // The region ends holding the lock, at least once, however it began.
    pool->big_lock.retake(t_parallel_depth > 0 ? t_parallel_depth : 1);
    t_parallel_depth = 0;
    me->set_status(THREAD_RUNNING);
    return 0;
}

int thread_pool_leave_big_lock() {
    BigLock& lock = process_big_lock();
    if (!lock.held_by_caller()) return 0;
    if (g_pool != nullptr) {
        PoolThreadHandle me = thread_pool_get_handle(0);
        me->set_status(THREAD_READY);
    }
    return lock.release_all();
}

void thread_pool_enter_big_lock(int depth) {
    if (depth <= 0) return;
    process_big_lock().retake(depth);
    if (g_pool != nullptr) thread_pool_get_handle(0)->set_status(THREAD_RUNNING);
}

// Regions nest: the outermost one leaves the lock and takes it back.
void thread_pool_release_big_lock() {
    if (g_pool == nullptr || t_region_nesting++ > 0) return;
    if (!process_big_lock().held_by_caller()) return;
    if (thread_pool_get_handle(0)->run_outside_big_lock) return;
    t_region_depth = thread_pool_leave_big_lock();
}

void thread_pool_retake_big_lock() {
    if (t_region_nesting == 0 || --t_region_nesting > 0) return;
    const int depth = t_region_depth;
    t_region_depth = 0;
    thread_pool_enter_big_lock(depth);
}
