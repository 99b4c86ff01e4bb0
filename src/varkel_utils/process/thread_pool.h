// An optional pool of worker threads that run work items one at a time
// under one big lock, for a daemon that keeps most of its code
// single-threaded.
//
// Invariants:
// - The pool exists only in a collector with THREAD_WORKER_POOL_SIZE above
//   0, and once it has workers it lives until the process ends.
// - Every pool thread and the main thread run program code only while
//   holding the big lock; a thread gives it up only while it waits for work
//   or a free worker, yields, is inside a parallel region that its record
//   allows, or is inside a blocking call between the release and retake
//   hooks.  The big lock is the process's one big lock (big_lock.h), the
//   same the daemon framework runs under; it exists with or without a pool.
// - Lock order: the big lock outermost; the table lock and the status lock
//   inside it, never held while waiting.
// - A thread that gives up the big lock marks its record "READY" first and
//   "RUNNING" again once it holds the lock back, so the switch callback
//   hears of every change of the thread that runs.
// - A work item's record stays in the tid table after it completes, so its
//   tid is never handed out again while the process lives.
// - An observer, when installed, hears of every item's start and end and of
//   every wait for a free worker, in the order they happen under the big
//   lock, so a caller can wait for them instead of sampling the pool.
#ifndef VARKEL_UTILS_PROCESS_THREAD_POOL_H
#define VARKEL_UTILS_PROCESS_THREAD_POOL_H

#include <atomic>
#include <cstdint>

class DCThreadState;

enum ThreadStatus : int32_t {
    THREAD_UNBORN = 0,
    THREAD_READY = 1,
    THREAD_RUNNING = 2,
    THREAD_WAITING = 3,
    THREAD_COMPLETED = 4,
};

typedef void (*ThreadRoutine)(void* arg);

class PoolThreadInfo;

// A counted handle of a thread record; copies share the record, the last
// one to go destroys it.  An empty handle holds nothing.
class PoolThreadHandle {
public:
    PoolThreadHandle() = default;
    PoolThreadHandle(const PoolThreadHandle& other);
    PoolThreadHandle& operator=(const PoolThreadHandle& other);
    ~PoolThreadHandle() { release(); }

    void release();
    bool is_null() const { return cell_ == nullptr; }
    PoolThreadInfo* get() const;
    PoolThreadInfo* operator->() const { return get(); }
    int32_t use_count() const;

private:
    friend PoolThreadHandle make_pool_thread_handle(const char*, ThreadRoutine, void*);
    struct Cell {
        PoolThreadInfo* record;
        std::atomic<int32_t> count;
    };
    Cell* cell_ = nullptr;
};

class PoolThreadInfo {
public:
    PoolThreadInfo(const char* name, ThreadRoutine routine, void* arg);
    ~PoolThreadInfo();
    PoolThreadInfo(const PoolThreadInfo&) = delete;
    PoolThreadInfo& operator=(const PoolThreadInfo&) = delete;

    int get_tid() const { return tid_; }
    const char* get_name() const { return name_; }
    ThreadStatus get_status() const { return status_; }
    void set_status(ThreadStatus status);

    // Owned by the record; the daemon framework puts it here.
    DCThreadState* user_state = nullptr;
    // Set by the daemon framework around work it allows to run in parallel.
    char parallel_allowed = 0;
    // Set by the event loop while it waits without the big lock, so the
    // release hook of a blocking call inside that wait leaves nothing.
    char run_outside_big_lock = 0;

private:
    friend class ThreadPoolImpl;
    ThreadRoutine routine_;
    void* arg_;
    char* name_;
    int tid_ = 0;
    ThreadStatus status_ = THREAD_UNBORN;
};

PoolThreadHandle make_pool_thread_handle(const char* name, ThreadRoutine routine, void* arg);

// The number of workers started: fewer than THREAD_WORKER_POOL_SIZE when
// the host refuses more threads (logged), 0 (and no pool) when it refuses all.
int thread_pool_init();
// Tests: worker starts past the limit fail as a refusing host's would; a
// negative limit lifts it.
void thread_pool_limit_worker_starts_for_testing(int limit);
int thread_pool_start_work(ThreadRoutine routine, void* arg, int* out_tid = nullptr, const char* name = nullptr);
int thread_pool_current_tid();
int thread_pool_size();
PoolThreadHandle thread_pool_get_handle(int tid = 0);
void thread_pool_set_switch_callback(void (*callback)(PoolThreadInfo*));
int thread_pool_yield();
int thread_pool_begin_parallel();
int thread_pool_end_parallel();
const char* thread_status_name(int status);

// The calling thread gives up every take of the big lock (0 when it held
// none) and, in a pool, marks its record "READY"; enter takes the lock back
// with that many takes and marks it "RUNNING" (the switch callback then
// restores its state).  The event loop leaves the lock so around its wait.
int thread_pool_leave_big_lock();
void thread_pool_enter_big_lock(int depth);
// The hooks of the thread-safe regions around blocking calls: release
// leaves the big lock when the calling thread holds it and is not marked
// as running outside it; retake takes back what the same thread's last
// release left.  Without a pool both do nothing.
void thread_pool_release_big_lock();
void thread_pool_retake_big_lock();

// What the pool tells an observer.  A start comes before the item's routine
// runs (the item is counted busy), an end after its record is completed; a
// wait comes from a thread that found every worker busy and waits for one.
enum class PoolEvent : int {
    kItemStarted,
    kItemEnded,
    kWaitingForWorker,
};
// Called with the big lock held, by the thread concerned; the item is null
// for a wait.  An observer must not call into the pool nor wait for anything
// that needs the big lock.
typedef void (*ThreadPoolObserver)(PoolEvent event, PoolThreadInfo* item);
// Installs an observer (null: none) and answers the previous one.  Install
// it before work is queued, or while holding the big lock.
ThreadPoolObserver thread_pool_set_observer(ThreadPoolObserver observer);

#endif
