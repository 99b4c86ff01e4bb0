// DaemonCore::Create_Thread: a worker run inline ("fake" threads, the
// default) or on a new thread, whose end reaches its reaper like a child's;
// and the worker-pool context switch that keeps the two data-pointer slots
// per pool thread.
//
// A real worker thread starts without the big lock; it sees only its data
// and its own copy of the stream, both of which it frees.
#include <cstdlib>
#include <memory>

#include "platform/handle_waiter.h"
#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/daemon/dc_thread_state.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/thread_pool.h"

namespace {

// Calls a fake thread's reaper from the loop.  The object lives as long as
// its timer: the timer's release deletes it, whether the timer fired, was
// cancelled or went with the timer manager.
class FakeCreateThreadReaperCaller : public Service {
public:
    FakeCreateThreadReaperCaller(int exit_status, int reaper_id) : exit_status_(exit_status), reaper_id_(reaper_id) {
        timer_id_ = registerTimer();
        if (timer_id_ == 0) {
            // The thread id is this timer's id, and 0 tells Create_Thread's
            // caller that no thread started: the process's first timer
            // cannot be the one.
            const int first = timer_id_;
            timer_id_ = registerTimer();
            dropping_first_ = true;
            daemon_core_instance->Cancel_TimerCallback(first);
            dropping_first_ = false;
        }
    }
    void CallReaper() { daemon_core_instance->Invoke_Reaper(reaper_id_, "fake thread", timer_id_, exit_status_); }
    void Release(void*) {
        if (dropping_first_) return;
        delete this;
    }
    int timerId() const { return timer_id_; }

private:
    int registerTimer() {
        const int id = TimerManager::GetInstance().NewTimer(
            this, 0, nullptr, static_cast<TimerHandlerMethod>(&FakeCreateThreadReaperCaller::CallReaper), nullptr,
            static_cast<TimerReleaseMethod>(&FakeCreateThreadReaperCaller::Release),
            "FakeCreateThreadReaperCaller::CallReaper()", 0, nullptr);
        VARKEL_ASSERT_AS(id >= 0, "m_tid >= 0");
        return id;
    }

    int exit_status_;
    int reaper_id_;
    int timer_id_ = -1;
    bool dropping_first_ = false;
};

// What a real worker thread starts with (owned by the thread).
struct ThreadStart {
    ThreadStartFunc worker;
    void* data;
    Stream* stream;
    priv_state priv;
};

int thread_start_func(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    dprintf(D_FULLDEBUG, "In win32_thread_start_func\n");
    set_priv(start->priv, __FILE__, __LINE__, 0);
    int result = start->worker(start->data, start->stream);
    free(start->data);
    delete start->stream;
    return result;
}

// The framework's per-thread copies of the data-pointer slots.
class DaemonThreadState : public DCThreadState {
public:
    explicit DaemonThreadState(int tid) : tid(tid) {}
    int tid;
    void** dataptr = nullptr;
    void** regdataptr = nullptr;
};

int g_last_pool_tid = 0;

}  // namespace

int DaemonCore::Create_Thread(ThreadStartFunc worker, void* data, Stream* stream, int reaper_id) {
    if (reaper_id < 1 || !reaperRegistered(reaper_id)) {
        dprintf(D_ALWAYS, "Create_Thread: invalid reaper_id\n");
        // The data became ours with the call, refused or not.
        free(data);
        return 0;
    }
    ChildState& c = *children_;
    if (c.fake_create_thread) {
        std::unique_ptr<Stream> copy(stream ? stream->clone() : nullptr);
        const priv_state before = get_priv();
        int result = worker(data, copy.get());
        copy.reset();
        free(data);
        const priv_state after = get_priv();
        if (after != before) {
            const char* descrip = "no reaper";
            for (int i = 0; i < c.nReap; ++i) {
                if (c.reapers[static_cast<size_t>(i)].reaper_id == reaper_id)
                    descrip = c.reapers[static_cast<size_t>(i)].handler_descrip.c_str();
            }
            dprintf(D_ALWAYS, "Create_Thread: UNEXPECTED: priv state changed during worker function: %d %d (%s)\n",
                    static_cast<int>(before), static_cast<int>(after), descrip);
            set_priv(before, __FILE__, __LINE__, 0);
        }
        return (new FakeCreateThreadReaperCaller(result, reaper_id))->timerId();
    }

    ThreadStart* start = new ThreadStart{worker, data, stream ? stream->clone() : nullptr, get_priv()};
    pid_t tid = 0;
    platform::WorkerThread* thread = platform::start_worker_thread(thread_start_func, start, &tid);
    if (!thread) VARKEL_FATAL("CreateThread failed");
    dprintf(D_DAEMONCORE, "Create_Thread: created new thread, tid=%d\n", static_cast<int>(tid));

    PidEntry* entry = new PidEntry();
    entry->pid = static_cast<int>(tid);
    entry->thread_id = static_cast<uint32_t>(tid);
    entry->local_process = 1;
    entry->local_parent = 1;
    entry->reaper_id = reaper_id;
    entry->thread_handle = thread;
    bool inserted = c.pid_table.emplace(entry->pid, entry).second;
    VARKEL_ASSERT_AS(inserted, "insert_result == 0");
    Start_Watching(entry);
    return entry->pid;
}

void DaemonCore::threadContextSwitch(PoolThreadInfo* incoming) {
    const int current = thread_pool_current_tid();
    dprintf(D_THREADS, "DaemonCore context switch from tid %d to %d\n", g_last_pool_tid, current);
    if (!incoming) return;
    if (!incoming->user_state) incoming->user_state = new DaemonThreadState(current);
    if (g_last_pool_tid) {
        PoolThreadHandle last = thread_pool_get_handle(g_last_pool_tid);
        if (!last.is_null()) {
            auto* outgoing = dynamic_cast<DaemonThreadState*>(last->user_state);
            if (!outgoing) VARKEL_FATAL("ERROR: daemonCore - no thread context for tid %d", g_last_pool_tid);
            VARKEL_ASSERT_AS(outgoing->tid == g_last_pool_tid, "outgoing_context->get_tid() == last_tid");
            outgoing->dataptr = curr_dataptr;
            outgoing->regdataptr = curr_regdataptr;
        }
    }
    auto* state = dynamic_cast<DaemonThreadState*>(incoming->user_state);
    VARKEL_ASSERT_AS(state && state->tid == current, "incoming_context->get_tid() == current_tid");
    curr_dataptr = state->dataptr;
    curr_regdataptr = state->regdataptr;
    g_last_pool_tid = current;
}
