// The event loop: DaemonCore::Driver and one cycle of it, the queue of pump
// work, the wake-up pair and the relay of system signals.
//
// Each cycle runs queued pump work, pending framework signals and due
// timers, then waits (big lock released) for the registered sockets, the
// wake-up event and the signal relay, then calls the handlers of what became
// ready.  Other threads touch only the pump-work list (a lock-free stack),
// the wake-up flag (atomic exchange) and the wake-up event (an eventfd), so
// many wake-ups between two waits cost one write.  The loop clears the flag
// before it drains the event, so a wake-up given meanwhile writes again and
// is never lost.  A wait interrupted by a system signal is retried; only a
// real failure of the wait ends the loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/clock_seam.h"
#include "platform/wake_event.h"
#include "varkel_daemon_core.v6/command_sockets.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_daemon_core.v6/internal/pipe_state.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/thread_pool.h"
#include "varkel_daemon_core.v6/internal/handler_table.h"

namespace {

struct alignas(16) PumpWork {
    PumpWork* next;
    PumpWorkFunction function;
    void* object;
    void* data;
};

std::atomic<PumpWork*> g_pump_work{nullptr};

// The signal relay: the handler writes the signal number, the loop reads it.
int g_relay_fds[2] = {-1, -1};

void relay_signal(int signo) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = write(g_relay_fds[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// Adds the cycle's duration to the statistics however the cycle ends.
struct CycleSample {
    DaemonCore::RuntimeStats& stats;
    double start = hires_time_seconds();
    ~CycleSample() {
        if (stats.enabled) stats.PumpCycle.Add(sample_summary(hires_time_seconds() - start));
    }
};

double precise_now() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return static_cast<double>(seconds) + micros / 1e6;
}

}  // namespace

bool descriptor_readable_now(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

struct DaemonCoreLoop {
    // What the steps of one cycle share about its wait.
    struct CycleWait {
        explicit CycleWait(Selector& watched) : selector(watched) {}
        Selector& selector;
        long wait = 0;
        // The earliest deadline of a watched socket (0: none).
        time_t earliest = 0;
        int async_fd = -1;
        double wait_end = 0;
        PoolThreadHandle self;
    };
    // Steps 1-18 of one cycle.
    static void cycle(DaemonCore& dc);
    static long run_due_work(DaemonCore& dc);
    static void gather_interests(DaemonCore& dc, CycleWait& w);
    static void wait_for_events(DaemonCore& dc, CycleWait& w);
    static void take_wakeups(DaemonCore& dc, CycleWait& w);
    static void mark_ready_sockets(DaemonCore& dc, Selector& selector, time_t now, bool superuser_only);
    static void call_ready_sockets(DaemonCore& dc, Selector& selector, bool handler_ran);
    static int run_pump_work();
    static void run_signals(DaemonCore& dc);
    static void drain_async_pipe(DaemonCore& dc);
    static void drain_signal_relay(DaemonCore& dc);
    static void call_socket_handler(DaemonCore& dc, int index, bool readable_now);
    static bool still_resting(SocketEntry& e, time_t& rest_ends);
    static bool is_superuser_stream(DaemonCore& dc, Stream* stream);
    static bool superuser_command_ready(DaemonCore& dc, Selector& selector);
    static bool run_pipe_handlers(DaemonCore& dc);
};

int DaemonCore::QueuePumpWork(PumpWorkFunction function, void* object, void* data) {
    PumpWork* work = new (std::nothrow) PumpWork{nullptr, function, object, data};
    if (!work) return -1;
    PumpWork* head = g_pump_work.load(std::memory_order_relaxed);
    do {
        work->next = head;
    } while (!g_pump_work.compare_exchange_weak(head, work, std::memory_order_release, std::memory_order_relaxed));
    if (currentThreadId() != main_thread_id_) Do_Wake_up_select();
    return 1;
}

bool DaemonCore::Wake_up_select() {
    int id = currentThreadId();
    if (id > 1) return Do_Wake_up_select();
    if (id == main_thread_id_) return false;
    dprintf(D_ALWAYS, "DaemonCore::Wake_up_select called from an unknown thread. windows tid = %d\n", id);
    return false;
}

bool DaemonCore::Do_Wake_up_select() {
    if (currentThreadId() == main_thread_id_) {
        dprintf(D_ALWAYS, "DaemonCore::Do_Wake_up_select called from main thread. this should never happen.");
        return false;
    }
    if (async_pipe_signal_.exchange(1)) return true;
    return async_pipe_ && async_pipe_->wake();
}

bool DaemonCore::AsyncInfo_Wake_up_select(ReliSock*& read_end, int& read_fd, ReliSock*& write_end, int& write_fd) {
    read_end = write_end = nullptr;
    read_fd = write_fd = -1;
    if (currentThreadId() == main_thread_id_) {
        dprintf(D_ALWAYS, "DaemonCore::AsyncInfo_Wake_up_select called from main thread. this is unexpected.");
        return false;
    }
    // One eventfd carries the wake-ups both ways; no stream stands for it.
    read_fd = write_fd = async_pipe_ ? async_pipe_->fd() : -1;
    return async_pipe_signal_.load() != 0;
}

int DaemonCore::WakeupStateProbe(std::string& text) {
    ReliSock* read_end = nullptr;
    ReliSock* write_end = nullptr;
    int read_fd = -1;
    int write_fd = -1;
    bool signalled = AsyncInfo_Wake_up_select(read_end, read_fd, write_end, write_fd);
    text.clear();
    struct pollfd fds[2] = {{read_fd, POLLIN, 0}, {write_fd, POLLOUT, 0}};
    int result = (read_fd >= 0 && write_fd >= 0) ? poll(fds, 2, 0) : 0;
    int state = signalled ? 2 : 0;
    bool data = result > 0 && (fds[0].revents & POLLIN);
    if (data) state |= 1;
    if (result > 0 && !data) {
        char line[64];
        snprintf(line, sizeof line, "%d=0x%04x %d=0x%04x", read_fd, fds[0].revents & 0xffff, write_fd,
                 fds[1].revents & 0xffff);
        text = line;
    }
    return state;
}

int DaemonCore::SafeDescriptorLimit() {
    if (safe_descriptor_limit_) return safe_descriptor_limit_;
    // The wait is a poll, so the capacity is the process's open-file limit
    // rather than a fixed set size.
    struct rlimit limit {};
    int max = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        max = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
    }
    int safe = std::max(max - 10, 20);
    int configured = param_get_int("NETWORK_MAX_PENDING_CONNECTS", 0);
    if (configured) safe = configured;
    dprintf(D_FULLDEBUG, "File descriptor limits: max %d, safe %d\n", max, safe);
    safe_descriptor_limit_ = safe;
    return safe;
}

bool DaemonCore::InitAsyncPipe() {
    std::unique_ptr<platform::WakeEvent> event(new platform::WakeEvent());
    if (!event->open()) {
        dprintf(D_ALWAYS, "DaemonCore: cannot make the wake-up event: %s\n", strerror(errno));
        return false;
    }
    async_pipe_ = std::move(event);
    return true;
}

bool DaemonCore::InstallSignalRelay(const int* signals, int count) {
    if (g_relay_fds[0] < 0 && pipe2(g_relay_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        dprintf(D_ALWAYS, "DaemonCore: cannot make the signal relay pipe: %s\n", strerror(errno));
        return false;
    }
    for (int i = 0; i < count; ++i) {
        struct sigaction action {};
        action.sa_handler = relay_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction(signals[i], &action, nullptr) != 0) return false;
    }
    return true;
}

int DaemonCoreLoop::run_pump_work() {
    PumpWork* popped = g_pump_work.exchange(nullptr, std::memory_order_acquire);
    // The stack holds the newest first; reversed, the items run as queued.
    PumpWork* ordered = nullptr;
    int count = 0;
    while (popped) {
        PumpWork* next = popped->next;
        popped->next = ordered;
        ordered = popped;
        popped = next;
        ++count;
    }
    if (count > 0) dprintf(D_DAEMONCORE, "Processing %d pump work item(s)\n", count);
    while (ordered) {
        PumpWork* work = ordered;
        ordered = work->next;
        work->function(work->object, work->data);
        delete work;
    }
    return count;
}

void DaemonCoreLoop::run_signals(DaemonCore& dc) {
    dc.signal_wakeup_pending_ = false;
    for (int i = 0; i < dc.nSignal_; ++i) {
        SignalEntry& e = (*dc.signalTable_)[i];
        if ((!e.handler && !e.member_handler) || !e.pending || e.blocked) continue;
        e.pending = false;
        curr_dataptr = &e.caller_data;
        dprintf(D_DAEMONCORE, "Calling Handler <%s> for Signal %d <%s>\n", e.handler_descrip ? e.handler_descrip : "",
                e.signal, e.signal_descrip ? e.signal_descrip : "");
        int sig = e.signal;
        Service* service = e.service;
        // The handler may register more signals and move the table.
        std::string descrip = e.handler_descrip ? e.handler_descrip : "";
        const double start = hires_time_seconds();
        if (e.handler_is_member) {
            (service->*(e.member_handler))(sig);
        } else {
            e.handler(service, sig);
        }
        DaemonCore::RuntimeStats& stats = dc.dcStats();
        stats.RecordHandlerRuntime(descrip.c_str(), start);
        if (stats.enabled) stats.Signals.Add(1);
        curr_dataptr = nullptr;
    }
}

// One read takes every wake-up given since the last drain.
void DaemonCoreLoop::drain_async_pipe(DaemonCore& dc) {
    if (dc.async_pipe_->drain() < 0) {
        dprintf(D_ALWAYS, "DaemonCore: recv on async_pipe[0] returned WSA Error %d\n", errno);
    }
}

void DaemonCoreLoop::drain_signal_relay(DaemonCore& dc) {
    unsigned char bytes[64];
    ssize_t got;
    while ((got = read(g_relay_fds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) dc.Send_Signal(dc.own_pid_, bytes[i]);
    }
}

// Whether a listener resting after running out of descriptors still rests;
// `rest_ends` keeps the earliest end of a rest.  A rest that is over ends.
bool DaemonCoreLoop::still_resting(SocketEntry& e, time_t& rest_ends) {
    if (!e.accept_rest_until) return false;
    if (e.accept_rest_until <= clock_services().now()) {
        e.accept_rest_until = 0;
        return false;
    }
    if (!rest_ends || e.accept_rest_until < rest_ends) rest_ends = e.accept_rest_until;
    return true;
}

bool DaemonCoreLoop::is_superuser_stream(DaemonCore& dc, Stream* stream) {
    const CommandSocketState& st = *dc.command_sockets_;
    return stream && (stream == st.super_reli.get() || stream == st.super_safe.get());
}

// A superuser stream the wait found readable.
bool DaemonCoreLoop::superuser_command_ready(DaemonCore& dc, Selector& selector) {
    if (!selector.any_ready()) return false;
    const CommandSocketState& st = *dc.command_sockets_;
    for (Stream* stream : {static_cast<Stream*>(st.super_reli.get()), static_cast<Stream*>(st.super_safe.get())}) {
        const int fd = stream ? stream_descriptor(stream) : -1;
        if (fd >= 0 && selector.fd_ready(fd, Selector::IO_READ)) return true;
    }
    return false;
}

void DaemonCoreLoop::call_socket_handler(DaemonCore& dc, int index, bool readable_now) {
    dc.CallSocketHandler(index, true, readable_now);
}

// Steps 15-16: the pipes a watcher found ready.  Returns whether a handler
// ran.  A record goes back to a watcher after its handler, unless the
// handler cancelled its own pipe: then the record has no end and goes.
bool DaemonCoreLoop::run_pipe_handlers(DaemonCore& dc) {
    std::deque<PipeEntry>& entries = dc.pipes_->entries;
    for (PipeEntry& e : entries) {
        e.ready_to_call = false;
        VARKEL_ASSERT_AS(e.pentry, "(*pipeTable)[i].pentry");
        if (e.pentry->pipe_ready.exchange(0)) e.ready_to_call = true;
    }
    bool ran = false;
    for (size_t i = 0; i < entries.size();) {
        PipeEntry& e = entries[i];
        if (!e.ready_to_call) {
            ++i;
            continue;
        }
        e.ready_to_call = false;
        DaemonCore::PidEntry* record = e.pentry;
        if (!record->watched_pipe_end->result_ready()) {
            dc.Start_Watching(record);
            ++i;
            continue;
        }
        e.in_handler = true;
        const int pipe_end = e.index + kFirstPipeEnd;
        dprintf(D_COMMAND, "Calling pipe Handler <%s> for Pipe end=%d <%s>\n", e.handler_descrip.c_str(), pipe_end,
                e.pipe_descrip.c_str());
        curr_dataptr = &e.caller_data;
        if (e.handler) {
            e.handler(e.service, pipe_end);
        } else if (e.member_handler) {
            (e.service->*(e.member_handler))(pipe_end);
        } else {
            VARKEL_FATAL("No pipe handler callback");
        }
        dprintf(D_COMMAND, "Return from pipe Handler\n");
        curr_dataptr = nullptr;
        ran = true;
        if (record->watched_pipe_end) {
            for (PipeEntry& still : entries) {
                if (still.pentry == record) still.in_handler = false;
            }
            dc.Start_Watching(record);
        } else {
            delete record;
        }
        // A cancellation may have moved another ready entry into this slot.
        if (i < entries.size() && entries[i].pentry != record && entries[i].ready_to_call) continue;
        ++i;
    }
    return ran;
}

// 1-5: pump work, signals (with the exits the watchers have reported) and
// timers; answers how long the wait may be.
long DaemonCoreLoop::run_due_work(DaemonCore& dc) {
    DaemonCore::RuntimeStats& stats = dc.dcStats();
    int pump_items = run_pump_work();
    double step_start = hires_time_seconds();
    dc.takeReportedExits();
    run_signals(dc);
    double step_end = hires_time_seconds();
    if (stats.enabled) stats.SignalRuntime.Add(step_end - step_start);
    double runtime = precise_now();
    int timers_fired = 0;
    int timeout = TimerManager::GetInstance().Timeout(&timers_fired, &runtime);
    step_start = step_end;
    step_end = hires_time_seconds();
    if (stats.enabled) {
        stats.TimerRuntime.Add(step_end - step_start);
        stats.TimersFired.Set(pump_items + timers_fired);
    }
    if (pump_items + timers_fired > 0) {
        dprintf(D_DAEMONCORE, "Timers fired num=%d runtime=%f\n", pump_items + timers_fired, runtime);
    }
    return dc.signal_wakeup_pending_ ? 0 : (timeout < 0 ? 2147483647L : timeout);
}

namespace {

// What a registered socket waits for.  Bytes the stream has read ahead
// make it readable whatever poll says.
void add_socket_interests(Selector& selector, const SocketEntry& e) {
    const int fd = stream_descriptor(e.stream);
    if (e.connect_pending) {
        selector.add_fd(fd, Selector::IO_WRITE);
        selector.add_fd(fd, Selector::IO_EXCEPT);
        return;
    }
    if ((e.readiness_kind == 1 || e.readiness_kind == 3) && e.stream->input_buffered()) {
        selector.add_ready_fd(fd, Selector::IO_READ);
    } else if (e.readiness_kind == 1 || e.readiness_kind == 3) {
        selector.add_fd(fd, Selector::IO_READ);
    }
    if (e.readiness_kind == 2 || e.readiness_kind == 3) selector.add_fd(fd, Selector::IO_WRITE);
}

}  // namespace

// 6-7: the interests of the registered sockets, the wake-up pipe and the
// signal relay; the wait shortens to the earliest socket deadline and the
// end of a listener's rest.
void DaemonCoreLoop::gather_interests(DaemonCore& dc, CycleWait& w) {
    w.selector.reset();
    time_t rest_ends = 0;
    for (int i = 0; i < dc.nSock_; ++i) {
        SocketEntry& e = (*dc.socketTable_)[i];
        if (!e.stream || e.servicing_thread || e.cancel_pending || e.reverse_connect_pending) continue;
        if (still_resting(e, rest_ends)) continue;
        add_socket_interests(w.selector, e);
        time_t deadline = e.stream->deadline_at();
        if (deadline && (!w.earliest || deadline < w.earliest)) w.earliest = deadline;
    }
    if (w.earliest) {
        long until = static_cast<long>(w.earliest - clock_services().now()) + 1;
        w.wait = std::max(0L, std::min(w.wait, until));
    }
    if (rest_ends) w.wait = std::max(0L, std::min(w.wait, static_cast<long>(rest_ends - clock_services().now())));
    if (!dc.async_pipe_ || !dc.async_pipe_->is_open()) {
        VARKEL_FATAL("DaemonCore:: async_pipe has been unexpectedly closed!");
    }
    w.async_fd = dc.async_pipe_->fd();
    w.selector.add_fd(w.async_fd, Selector::IO_READ);
    if (g_relay_fds[0] >= 0) w.selector.add_fd(g_relay_fds[0], Selector::IO_READ);
}

// 8-9: wait without the big lock.  The selector clamps the wait to what
// poll takes.  The thread's pool record says it runs outside the lock, so
// the wait's own thread-safe marks leave nothing; the lock is left wholly,
// so a pool worker can run a handler meanwhile.
void DaemonCoreLoop::wait_for_events(DaemonCore& dc, CycleWait& w) {
    dc.last_wait_timeout_ = w.wait;
    w.selector.set_wait(w.wait);
    w.self->run_outside_big_lock = 1;
    const time_t before_wait = clock_services().now();
    const double wait_start = hires_time_seconds();
    const int lock_depth = thread_pool_leave_big_lock();
    if (is_debug_level_wanted(D_PERF_TRACE)) dprintf(D_PERF_TRACE, "PERF: entering select. timeout=%ld\n", w.wait);
    do {
        errno = 0;
        w.selector.execute();
    } while (w.selector.failed() && w.selector.last_error() == EINTR);
    // Clock-jump watchers run before the lock is taken again.
    dc.DetectTimeSkip(before_wait, static_cast<int>(std::min(w.wait, 2147483647L)));
    thread_pool_enter_big_lock(lock_depth);
    w.wait_end = hires_time_seconds();
    DaemonCore::RuntimeStats& stats = dc.dcStats();
    if (stats.enabled) stats.SelectWaittime.Add(w.wait_end - wait_start);
}

// 10-12: the wake-up pipe and the signal relay are drained.
void DaemonCoreLoop::take_wakeups(DaemonCore& dc, CycleWait& w) {
    Selector& selector = w.selector;
    if (selector.failed()) VARKEL_FATAL("select, error # = %d", selector.last_error());
    int was_signalled = dc.async_pipe_signal_.exchange(0);
    if (selector.any_ready() && selector.fd_ready(w.async_fd, Selector::IO_READ)) {
        if (!was_signalled) dprintf(D_ALWAYS, "DaemonCore: async_pipe is signalled, but async_pipe_signal is false.\n");
        drain_async_pipe(dc);
        dc.async_pipe_signal_.store(0);
        DaemonCore::RuntimeStats& stats = dc.dcStats();
        if (stats.enabled) stats.PipeWakeups.Add(1);
    }
    if (selector.any_ready() && g_relay_fds[0] >= 0 && selector.fd_ready(g_relay_fds[0], Selector::IO_READ)) {
        drain_signal_relay(dc);
    }
    if (is_debug_level_wanted(D_PERF_TRACE)) dprintf(D_PERF_TRACE, "PERF: leaving select\n");
    w.self->run_outside_big_lock = 0;
}

// 15-16: which sockets' handlers are due (only a superuser command's when
// one is waiting).
void DaemonCoreLoop::mark_ready_sockets(DaemonCore& dc, Selector& selector, time_t now, bool superuser_only) {
    for (int i = 0; i < dc.nSock_; ++i) {
        SocketEntry& e = (*dc.socketTable_)[i];
        if (!e.stream || e.servicing_thread || e.cancel_pending) continue;
        e.ready_to_call = false;
        if (superuser_only && !is_superuser_stream(dc, e.stream)) continue;
        if (e.reverse_connect_pending || e.accept_rest_until) continue;
        time_t deadline = e.stream->deadline_at();
        bool expired = deadline && deadline < now;
        int fd = stream_descriptor(e.stream);
        bool readable = selector.any_ready() && selector.fd_ready(fd, Selector::IO_READ);
        bool writable = selector.any_ready() && selector.fd_ready(fd, Selector::IO_WRITE);
        bool except = selector.any_ready() && selector.fd_ready(fd, Selector::IO_EXCEPT);
        if (e.connect_pending) {
            if (writable || except || expired) {
                Sock* sock = dynamic_cast<Sock*>(e.stream);
                if (!sock || sock->continue_connect() != Sock::kConnectInProgress) e.ready_to_call = true;
            }
        } else if (e.readiness_kind == 1 || e.readiness_kind == 3) {
            e.ready_to_call = readable || expired;
        } else if (e.readiness_kind == 2) {
            e.ready_to_call = writable || expired;
        }
    }
}

// 17: the due handlers, each socket looked at again once another handler
// has run.
void DaemonCoreLoop::call_ready_sockets(DaemonCore& dc, Selector& selector, bool handler_ran) {
    DaemonCore::RuntimeStats& stats = dc.dcStats();
    for (int i = 0; i < dc.nSock_; ++i) {
        SocketEntry& e = (*dc.socketTable_)[i];
        if (!e.stream || !e.ready_to_call) continue;
        e.ready_to_call = false;
        // Whether the socket is readable now, by the wait or, once another
        // handler has run, by a look of its own.
        const int fd = stream_descriptor(e.stream);
        bool readable_now = !handler_ran && selector.any_ready() && selector.fd_ready(fd, Selector::IO_READ);
        if (handler_ran && e.readiness_kind == 1 && !e.connect_pending) {
            if (!e.stream->input_buffered() && !descriptor_readable_now(fd)) continue;
            readable_now = true;
        }
        call_socket_handler(dc, i, readable_now);
        handler_ran = true;
        if (stats.enabled) stats.SockMessages.Add(1);
    }
}

void DaemonCoreLoop::cycle(DaemonCore& dc) {
    DaemonCore::RuntimeStats& stats = dc.dcStats();
    CycleSample cycle_sample{stats};
    CycleWait w(*dc.selector_);
    w.wait = run_due_work(dc);
    gather_interests(dc, w);
    w.self = thread_pool_get_handle(0);
    wait_for_events(dc, w);
    take_wakeups(dc, w);

    // 13-17: pipes, then sockets.
    time_t now = clock_services().now();
    bool deadline_passed = w.earliest && w.earliest < now;
    if (!w.selector.any_ready() && !deadline_passed) return;
    bool handler_ran = run_pipe_handlers(dc);
    // A superuser command is served alone: a flood of ordinary clients
    // cannot delay it.
    const bool superuser_only = superuser_command_ready(dc, w.selector);
    if (superuser_only) dprintf(D_ALWAYS, "Received a superuser command\n");
    mark_ready_sockets(dc, w.selector, now, superuser_only);
    call_ready_sockets(dc, w.selector, handler_ran);
    if (stats.enabled) stats.SocketRuntime.Add(hires_time_seconds() - w.wait_end);
}

int DaemonCore::RunCycles(int max_cycles, bool (*until)(void*), void* arg) {
    int run = 0;
    while (run < max_cycles && !(until && until(arg))) {
        DaemonCoreLoop::cycle(*this);
        ++run;
    }
    return run;
}

void DaemonCore::Driver() {
    if (param_get_bool("ENABLE_STDOUT_TESTING", false)) {
        dprintf(D_ALWAYS, "Testing stdout & stderr\n");
        static const char kBlock[1024] = {};
        bool ok[4] = {true, true, true, true};
        const char* failures[4] = {"Failed to write to stdout: %s\n", "Failed to write to stderr: %s\n",
                                   "Failed to write to fd 1: %s\n", "Failed to write to fd 2: %s\n"};
        for (int block = 0; block < 16384; ++block) {
            for (int k = 0; k < 4; ++k) {
                if (!ok[k]) continue;
                bool wrote;
                if (k < 2) {
                    wrote = fwrite(kBlock, 1, sizeof kBlock, k == 0 ? stdout : stderr) == sizeof kBlock;
                } else {
                    wrote = write(k == 2 ? 1 : 2, kBlock, sizeof kBlock) == static_cast<ssize_t>(sizeof kBlock);
                }
                if (!wrote) {
                    dprintf(D_ALWAYS, failures[k], strerror(errno));
                    ok[k] = false;
                }
            }
        }
        dprintf(D_ALWAYS, "Done with stdout & stderr tests\n");
    }
    for (;;) DaemonCoreLoop::cycle(*this);
}
