// PipeEnd, ReadPipeEnd and WritePipeEnd: one end of a framework pipe over a
// Linux pipe (pipe2, close-on-exec, O_NONBLOCK chosen per end).
//
// Invariants:
// - an end owns its descriptor and closes it when destroyed; it may be
//   destroyed only when it is not registered for watching;
// - an "overlapped" end is one that may be watched: a watcher thread polls
//   it for the events arm_wait() names and calls collect_result() when the
//   poll fires;
// - the watched event (a mutex, a condition variable and a flag) says who
//   may use the end's operation state: set, the main thread; reset (by
//   hand_to_watcher), the watcher, until collect_result or
//   mark_unregistered sets it again;
// - a read end never reads ahead: the watcher only polls, so every byte
//   stays in the pipe until a reader asks for it, and a read needs no
//   hand-over;
// - an overlapped write end accepts a whole write at once: the bytes are
//   copied, and what the pipe does not take right away is the pending
//   write, which the watcher (collect_result) or finish_pending_write push
//   out.  The pending bytes and their error are guarded by the end's own
//   mutex, the innermost lock of the framework (taken under a watcher's
//   list lock, never the other way round);
// - would-block is EAGAIN, a reader that has gone EPIPE, never a SIGPIPE;
// - every wait is bounded (PIPE_WAIT_TIMEOUT seconds, default 300) and
//   logged when the bound is hit.
#ifndef VARKEL_DAEMON_CORE_PIPE_END_H
#define VARKEL_DAEMON_CORE_PIPE_END_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class PipeEnd {
public:
    PipeEnd(int fd, bool overlapped, bool nonblocking, int buffer_size);
    virtual ~PipeEnd();
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    int descriptor() const { return fd_; }
    bool overlapped() const { return overlapped_; }
    bool registered();
    int buffer_size() const { return buffer_size_; }

    // Watcher thread: the poll(2) events to wait for (POLLIN for a read
    // end, POLLOUT for a write end).
    virtual short arm_wait() = 0;
    // Watcher thread, after the poll fired: true when the end goes back to
    // the main thread (the watched event is set then).
    virtual bool collect_result() = 0;
    // Main thread: whether the handler has something to do now (data or
    // the end of the pipe to read; no write pending).
    virtual bool result_ready() = 0;

    // Marks the end watched; an end that cannot be watched or is watched
    // already is a programming error.
    void mark_registered();
    // The watcher's answer to a request to stop watching: the end is no
    // longer registered and the main thread owns it again.
    void mark_unregistered();
    // The end goes to a watcher thread: the main thread keeps off it until
    // it is handed back.
    void hand_to_watcher();
    // The watcher has ended without handing the end back: the main thread
    // takes it (the end stays registered).
    void hand_back() { signal_watched(); }
    // Waits for the end to be handed back and unregisters it; false when
    // the bound passed first (logged).
    bool await_release();

    // The bound of every blocking wait of this end, in milliseconds.
    void set_wait_limit_ms(int ms) { wait_limit_ms_ = ms; }
    int wait_limit_ms() const { return wait_limit_ms_; }

    // Older names.
    void set_registered() { mark_registered(); }
    void stop_watch() { mark_unregistered(); }
    short poll_events() { return arm_wait(); }
    bool io_ready() { return result_ready(); }

protected:
    // Waits up to `ms` (0: only looks) for the watched event; true when set.
    bool wait_watched(int ms);
    void signal_watched();

    int fd_;
    bool overlapped_;
    bool nonblocking_;
    int buffer_size_;
    int wait_limit_ms_;

private:
    std::mutex watch_mutex_;
    std::condition_variable watch_changed_;
    bool watched_ = true;  // the watched event: set while the main thread may use the end
    bool registered_ = false;
};

class ReadPipeEnd : public PipeEnd {
public:
    using PipeEnd::PipeEnd;
    // At most the end's buffer size: the bytes read, 0 at the end of the
    // pipe (every time), -1 with errno (EAGAIN when nothing waits on a
    // non-blocking end).
    int read(void* buffer, int length);
    short arm_wait() override;
    bool collect_result() override;
    bool result_ready() override;
};

class WritePipeEnd : public PipeEnd {
public:
    using PipeEnd::PipeEnd;
    // A plain end writes everything before it returns.  An overlapped end
    // takes the whole length and keeps what the pipe has no room for; while
    // an earlier write is pending a non-blocking end answers -1 with EAGAIN
    // and a blocking one finishes it first.  -1 with EPIPE once the reader
    // has gone (never a SIGPIPE).
    int write(const void* data, int length);
    // As write, but a remainder keeps `data` itself instead of a copy: on
    // success the end owns the buffer; on failure it stays with the caller.
    int write_adopting(std::unique_ptr<char[]>& data, int length);
    // Pushes the pending bytes out, waiting for room (within the bound)
    // unless `nonblocking`; false when bytes remain.  A failure drops the
    // pending bytes and is kept as the end's error.
    bool finish_pending_write(bool nonblocking);
    // For the only owner of an end that is no longer watched: pushes the
    // pending bytes out, and drops them (logged) if the bound passes first.
    void finish_write();
    bool has_pending();
    // The error number the last completion failed with, 0 when none.
    int pending_error();
    short arm_wait() override;
    bool collect_result() override;
    bool result_ready() override;

    // Older name: blocking means !nonblocking.
    bool complete_write(bool blocking) { return finish_pending_write(!blocking); }

private:
    // Under mutex_: writes what the pipe takes now; true when nothing remains.
    bool flush_locked();
    int write_into_pipe(const char* bytes, int length, std::unique_ptr<char[]>& owner);

    std::mutex mutex_;
    // The bytes still to go out: [pending_done_, pending_size_) of pending_.
    std::unique_ptr<char[]> pending_;
    size_t pending_size_ = 0;
    size_t pending_done_ = 0;
    int error_ = 0;
};

#endif
