// DaemonCore::PidEntry: the framework's record of one started process or
// worker thread, or the watch record of one registered pipe end.
// The child-process table owns it from insertion until the exit has been
// handled.  The watch fields (pipe_ready, stop_watching) change only by
// atomic exchange; watcher_event is written by the watcher that holds the
// record.
#ifndef VARKEL_DAEMON_CORE_PID_ENTRY_H
#define VARKEL_DAEMON_CORE_PID_ENTRY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_utils/daemon/pid_env_id.h"

class MyString;
class PipeEnd;
namespace platform {
struct WorkerThread;
}

class DaemonCore::PidEntry : public Service {
public:
    PidEntry();
    ~PidEntry() override;
    PidEntry(const PidEntry&) = delete;
    PidEntry& operator=(const PidEntry&) = delete;

    // The descriptor a watcher polls: the pidfd, else the thread's
    // completion handle; -1 when the record has neither.
    int waitHandle() const;

    // The handlers of a child's standard streams (pipes.cpp): captures
    // standard output or error; feeds the standard-input text.
    int pipeHandler(int pipe_end);
    int pipeFullWrite(int pipe_end);

    int pid = 0;
    int own_process_group = 0;
    int process_handle = -1;                          // pidfd
    platform::WorkerThread* thread_handle = nullptr;  // worker threads only
    uint32_t thread_id = 0;
    std::atomic<int> pipe_ready{0};
    // Shared with the pipe-handle table, so that an end closed while a
    // watcher polls it keeps its descriptor until that poll is over.
    std::shared_ptr<PipeEnd> watched_pipe_end;
    std::atomic<int> stop_watching{0};
    int watcher_event = -1;
    std::string command_address;
    int local_process = 0;
    int local_parent = 0;
    int reaper_id = 0;
    int std_pipe_ends[3] = {-1, -1, -1};
    MyString* std_buffers[3] = {nullptr, nullptr, nullptr};
    int stdin_bytes_written = 0;
    // The keep-alive's watch: the time after which the child counts as hung
    // (0 = not watched), whether it was declared hung, and how many
    // keep-alives it sent.
    int64_t hang_deadline = 0;
    bool not_responding = false;
    int alive_count = 0;
    PidEnvID ancestor_markers;
    std::string shared_port_pipe_name;
    char* child_security_session = nullptr;
};

#endif
