// The framework's state for children, threads, reapers and watcher threads
// (private to the framework's own files).
//
// Invariants:
// - everything here but the watcher entries' own fields and the exit
//   reports is touched only by the big lock's holder; no watcher ever takes
//   the big lock;
// - a pid is flagged reaped only while no record of a child of ours holds
//   it;
// - a watcher entry's records and count change only under its lock; the
//   entry is shared with its thread, so a thread that outlives the
//   framework object still finds its entry and the destruction flag.
#ifndef VARKEL_DAEMON_CORE_CHILD_STATE_H
#define VARKEL_DAEMON_CORE_CHILD_STATE_H

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"

struct ReaperEntry {
    int reaper_id = 0;
    bool handler_is_member = false;
    ReaperHandler handler = nullptr;
    ReaperHandlerMethod member_handler = nullptr;
    Service* service = nullptr;
    std::string reaper_descrip;
    std::string handler_descrip;
    void* caller_data = nullptr;
};

constexpr int kRecordsPerWatcher = 63;

// The exits watchers have found and the loop has not taken yet: watchers
// append under the lock and wake the loop; the loop takes them all at the
// start of its next cycle.  Shared like the destruction flag.
struct ExitReports {
    std::mutex lock;
    std::deque<std::pair<int, int>> exits;
};

struct PidWatcherEntry {
    std::mutex lock;
    std::vector<DaemonCore::PidEntry*> records;  // at most kRecordsPerWatcher
    int wake_event = -1;
    std::thread thread;
    int count = 0;  // records held; 0 once the thread has ended
    std::atomic<bool> finished{false};
    // Set when the framework object goes; read by the thread without a lock.
    std::shared_ptr<std::atomic<bool>> destroying;
    std::shared_ptr<ExitReports> reports;
};

struct ChildState {
    // The reaper table (4 slots at first; grows).  A deque: an entry stays
    // where it is while a running reaper registers more.
    std::deque<ReaperEntry> reapers = std::deque<ReaperEntry>(4);
    int nReap = 0;
    int maxReap = 100;
    int next_reaper_id = 1;
    int default_reaper = -1;
    int max_reaps_per_cycle = 1;
    bool fake_create_thread = true;
    std::deque<std::pair<int, int>> exited_children;
    std::vector<std::shared_ptr<PidWatcherEntry>> watchers;
    std::map<int, DaemonCore::PidEntry*> pid_table;
    std::unique_ptr<ProcFamilyInterface> proc_family;
    std::shared_ptr<std::atomic<bool>> destroying = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ExitReports> reports = std::make_shared<ExitReports>();
    unsigned marker_counter = 0;
    // One flag per pid: set when the framework reaps a child process it
    // started, cleared when a child of its own starts on that pid again.
    // A pid flagged may name another process now, so it is never signalled.
    std::vector<bool> reaped_pids;

    void note_reaped(int pid) {
        if (pid <= 0) return;
        const size_t at = static_cast<size_t>(pid);
        if (at >= reaped_pids.size()) reaped_pids.resize(at + 1);
        reaped_pids[at] = true;
    }
    void note_started(int pid) {
        if (pid > 0 && static_cast<size_t>(pid) < reaped_pids.size()) reaped_pids[static_cast<size_t>(pid)] = false;
    }
    bool was_reaped(int pid) const {
        return pid > 0 && static_cast<size_t>(pid) < reaped_pids.size() && reaped_pids[static_cast<size_t>(pid)];
    }
};

#endif
