// Watching children: the child records, the watcher threads that wait on
// their handles without the big lock, and the handling of an exit on the
// loop's thread (reaper call, session and hole clean-up, record removal).
//
// A watcher holds at most 63 records.  It reports what it found without
// the big lock, so a busy loop hears of it within a cycle: exits go in one
// batch onto the shared report queue, ready pipes are flagged in their
// records, and then the watcher wakes the loop.  At the start of each cycle
// the loop moves the reported exits onto the exited-children queue and
// raises DC_SERVICEWAITPIDS, so it handles them in report order.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "platform/handle_waiter.h"
#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_daemon_core.v6/internal/pipe_end.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_utils/daemon/process_control.h"
#include "varkel_io/security/ip_verify.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

DaemonCore::PidEntry::PidEntry() { ancestor_markers.init(); }

DaemonCore::PidEntry::~PidEntry() {
    for (int& end : std_pipe_ends) {
        if (end != -1 && daemon_core_instance) daemon_core_instance->Close_Pipe(end);
        end = -1;
    }
    for (MyString*& buffer : std_buffers) {
        delete buffer;
        buffer = nullptr;
    }
    if (process_handle >= 0) close(process_handle);
    platform::release_worker_thread(thread_handle);
    free(child_security_session);
}

int DaemonCore::PidEntry::waitHandle() const {
    if (process_handle >= 0) return process_handle;
    return platform::worker_thread_handle(thread_handle);
}

DaemonCore::PidEntry* DaemonCore::childEntry(int pid) {
    auto it = children_->pid_table.find(pid);
    return it == children_->pid_table.end() ? nullptr : it->second;
}

namespace {

// Puts a watcher's exits where the loop takes them, and wakes the loop;
// false when the framework goes away first.
bool report_to_loop(DaemonCore* dc, ExitReports& reports, std::deque<std::pair<int, int>>& exits,
                    const std::atomic<bool>& destroying) {
    const int last = exits.empty() ? 0 : exits.back().first;
    if (!exits.empty()) {
        std::lock_guard<std::mutex> hold(reports.lock);
        while (!exits.empty()) {
            reports.exits.push_back(exits.front());
            exits.pop_front();
        }
    }
    while (!destroying.load()) {
        if (dc->Do_Wake_up_select()) return true;
        dprintf(D_ALWAYS, "PidWatcher thread couldn't notify main thread (exited_pid=%d)\n", last);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

}  // namespace

// The watcher thread's body.  `exits` is its private queue.
//
// A pipe's watch record is touched only under the entry's lock and only
// while it is still in the list: Cancel_Pipe takes it out under that lock,
// and a ready one leaves the list when it is handed to the loop.  The pipe
// ends polled are held by reference for the poll, so an end closed
// meanwhile keeps its descriptor until the poll is over.
static void pid_watcher(std::shared_ptr<PidWatcherEntry> w, DaemonCore* dc) {
    const std::atomic<bool>& destroying = *w->destroying;
    struct MarkFinished {
        PidWatcherEntry& entry;
        ~MarkFinished() { entry.finished.store(true); }
    } mark_finished{*w};
    std::deque<std::pair<int, int>> exits;
    DaemonCore::PidEntry* handled = nullptr;
    bool report = false;
    if (destroying.load()) return;
    for (;;) {
        std::vector<DaemonCore::PidEntry*> kept;
        std::vector<int> fds;
        std::vector<short> events;
        std::vector<std::shared_ptr<PipeEnd>> polled_ends;
        {
            std::lock_guard<std::mutex> hold(w->lock);
            for (DaemonCore::PidEntry* record : w->records) {
                if (!record || record == handled) continue;
                if (record->stop_watching.exchange(0)) {
                    if (record->watched_pipe_end && record->watched_pipe_end->registered()) {
                        record->watched_pipe_end->mark_unregistered();
                    }
                    continue;
                }
                kept.push_back(record);
                if (record->watched_pipe_end) {
                    polled_ends.push_back(record->watched_pipe_end);
                    fds.push_back(record->watched_pipe_end->descriptor());
                    events.push_back(record->watched_pipe_end->arm_wait());
                } else {
                    fds.push_back(record->waitHandle());
                    events.push_back(POLLIN);
                }
            }
            w->records = kept;
            w->count = static_cast<int>(kept.size());
        }
        handled = nullptr;
        const int n = static_cast<int>(fds.size());
        int rc = n > 0 ? platform::wait_for_handles(fds.data(), n, w->wake_event, 0, events.data()) : -2;
        if (rc < 0 || rc >= n) {
            if (report) {
                if (!report_to_loop(dc, *w->reports, exits, destroying)) return;
                report = false;
            }
            if (n == 0) return;
            // The wake-up that ends us may have been taken by the poll
            // above; the flag is set before it is sent.
            if (destroying.load()) return;
            // A wake-up taken by that poll means the records changed (a new
            // one to watch, one cancelled): take them in before waiting, or
            // the new one would not be watched until the next wake-up.
            if (rc == n) continue;
            rc = platform::wait_for_handles(fds.data(), n, w->wake_event, -1, events.data());
            if (destroying.load()) return;
        }
        if (rc == -1) VARKEL_FATAL("WaitForMultipleObjects Failed");
        if (rc >= 0 && rc < n) {
            std::lock_guard<std::mutex> hold(w->lock);
            const size_t slot = static_cast<size_t>(rc);
            DaemonCore::PidEntry* record = slot < w->records.size() ? w->records[slot] : nullptr;
            if (record != kept[slot]) {
                // Cancelled while we polled: no longer ours to look at.
            } else if (record->watched_pipe_end) {
                if (!record->stop_watching.load() && record->watched_pipe_end->collect_result()) {
                    record->pipe_ready.exchange(1);
                    w->records[slot] = nullptr;  // handed to the loop
                    report = true;
                }
            } else {
                if (record->pid != 0) {
                    exits.emplace_back(record->pid, 0);
                    report = true;
                }
                record->watcher_event = -1;
                handled = record;
            }
        }
        if (destroying.load()) return;
    }
}

bool DaemonCore::unwatchPipeRecord(PidEntry* record) {
    for (auto& w : children_->watchers) {
        std::lock_guard<std::mutex> hold(w->lock);
        for (DaemonCore::PidEntry*& held : w->records) {
            if (held != record) continue;
            held = nullptr;
            platform::event_signal(w->wake_event);
            return true;
        }
    }
    return false;
}

const char* DaemonCore::watchRecord(PidEntry* record) {
    ChildState& c = *children_;
    if (record->watched_pipe_end) record->watched_pipe_end->hand_to_watcher();
    for (size_t i = 0; i < c.watchers.size();) {
        PidWatcherEntry& w = *c.watchers[i];
        std::unique_lock<std::mutex> hold(w.lock);
        if (w.count == 0) {
            // Its thread has ended or is ending: it takes no more records,
            // and is retired once the thread is past its last report.
            if (w.finished.load()) {
                hold.unlock();
                if (w.thread.joinable()) w.thread.join();
                close(w.wake_event);
                c.watchers.erase(c.watchers.begin() + static_cast<long>(i));
                continue;
            }
        } else if (w.count < kRecordsPerWatcher) {
            w.records.push_back(record);
            ++w.count;
            record->watcher_event = w.wake_event;
            if (!platform::event_signal(w.wake_event)) VARKEL_FATAL("SetEvent failed");
            return nullptr;
        }
        ++i;
    }
    auto w = std::make_shared<PidWatcherEntry>();
    w->destroying = c.destroying;
    w->reports = c.reports;
    w->wake_event = platform::event_create();
    if (w->wake_event < 0) return "CreateEvent failed";
    w->records.push_back(record);
    w->count = 1;
    record->watcher_event = w->wake_event;
    try {
        w->thread = std::thread(pid_watcher, w, this);
    } catch (const std::system_error& e) {
        record->watcher_event = -1;
        close(w->wake_event);
        errno = e.code().value();
        return "CreateThread failed";
    }
    c.watchers.push_back(w);
    return nullptr;
}

int DaemonCore::Start_Watching(PidEntry* record) {
    if (const char* failed = watchRecord(record)) VARKEL_FATAL("%s", failed);
    return 1;
}

std::vector<int> DaemonCore::watcherLoads() {
    std::vector<int> loads;
    for (auto& w : children_->watchers) {
        std::lock_guard<std::mutex> hold(w->lock);
        if (w->count > 0) loads.push_back(w->count);
    }
    return loads;
}

void DaemonCore::stopWatchers() {
    if (!children_) return;
    ChildState& c = *children_;
    c.destroying->store(true);
    for (auto& w : c.watchers) {
        platform::event_signal(w->wake_event);
        if (w->thread.joinable()) w->thread.join();
        close(w->wake_event);
        // The pipe ends this watcher held come back to the main thread,
        // which closes them next.
        for (DaemonCore::PidEntry* record : w->records) {
            if (record && record->watched_pipe_end) record->watched_pipe_end->hand_back();
        }
    }
    c.watchers.clear();
    for (auto& [pid, entry] : c.pid_table) delete entry;
    c.pid_table.clear();
}

void DaemonCore::takeReportedExits() {
    ChildState& c = *children_;
    std::deque<std::pair<int, int>> taken;
    {
        std::lock_guard<std::mutex> hold(c.reports->lock);
        taken.swap(c.reports->exits);
    }
    if (taken.empty()) return;
    c.exited_children.insert(c.exited_children.end(), taken.begin(), taken.end());
    HandleSig(1, DC_SERVICEWAITPIDS);
}

int DaemonCore::HandleDC_SERVICEWAITPIDS(int) {
    ChildState& c = *children_;
    const int budget = c.max_reaps_per_cycle;
    for (int handled = 0; budget <= 0 || handled < budget; ++handled) {
        if (c.exited_children.empty()) return 1;
        std::pair<int, int> exit = c.exited_children.front();
        c.exited_children.pop_front();
        HandleProcessExit(exit.first, exit.second);
    }
    if (!c.exited_children.empty()) Send_Signal(own_pid_, DC_SERVICEWAITPIDS);
    return 1;
}

int DaemonCore::HandleProcessExit(int pid, int status) {
    ChildState& c = *children_;
    PidEntry* entry = childEntry(pid);
    std::unique_ptr<PidEntry> temporary;
    if (!entry) {
        if (c.default_reaper == -1) {
            dprintf(D_DAEMONCORE, "Unknown process exited (popen?) - pid=%d\n", pid);
            return 0;
        }
        temporary.reset(new PidEntry());
        temporary->local_parent = 1;
        temporary->reaper_id = c.default_reaper;
        entry = temporary.get();
    }
    // What the child wrote last is still in its pipes.
    for (int which : {1, 2}) {
        if (entry->std_pipe_ends[which] == -1) continue;
        entry->pipeHandler(entry->std_pipe_ends[which]);
        if (entry->std_pipe_ends[which] != -1) Close_Pipe(entry->std_pipe_ends[which]);
        entry->std_pipe_ends[which] = -1;
    }
    if (entry->std_pipe_ends[0] != -1) {
        Close_Pipe(entry->std_pipe_ends[0]);
        entry->std_pipe_ends[0] = -1;
    }
    SecMan::dropSessionsOfProcess(SecMan::processUniqueId(), pid);
    if (!temporary && !entry->command_address.empty()) SecMan::dropSessionsForAddress(entry->command_address);
    entry->stop_watching.store(0);

    const char* kind = "pid";
    if (entry->local_process) {
        uint32_t code = 0;
        if (entry->process_handle >= 0) {
            if (!platform::pidfd_exit_status(entry->process_handle, &code)) {
                dprintf(D_ALWAYS, "WARNING: Cannot get exit status for pid = %d\n", pid);
                return 0;
            }
            // Reaped: the pid may be another process's from now on.
            forget_suspended_process(pid);
            if (!temporary) c.note_reaped(pid);
        } else {
            kind = "tid";
            if (!platform::worker_thread_exit_code(entry->thread_handle, &code)) {
                dprintf(D_ALWAYS, "WARNING: Cannot get exit status for tid = %d\n", pid);
                return 0;
            }
        }
        // The status is read only after the end, so it is never the
        // "still active" code.
        status = static_cast<int>(code);
    }
    if (entry->local_parent) Invoke_Reaper(entry->reaper_id, kind, pid, status);
    if (entry->own_process_group == 1) {
        VARKEL_ASSERT_AS(c.proc_family, "m_proc_family != 0");
        if (!c.proc_family->unregister_subfamily(pid)) {
            dprintf(D_ALWAYS, "error unregistering pid %u with the pidvane\n", static_cast<unsigned>(pid));
        }
    }
    dropChildSession(*entry);
    if (!temporary) {
        c.pid_table.erase(pid);
        delete entry;
    }
    if (pid == parent_pid_ && parent_pid_ != 0) {
        dprintf(D_ALWAYS, "Our parent process (pid %lu) exited; shutting down fast\n", static_cast<unsigned long>(pid));
        Send_Signal(own_pid_, 3);
    }
    return 1;
}
