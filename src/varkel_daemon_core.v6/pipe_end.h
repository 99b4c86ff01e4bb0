// PipeEnd, ReadPipeEnd and WritePipeEnd: one end of a framework pipe over a
// Linux pipe (pipe2, close-on-exec, O_NONBLOCK chosen per end).
//
// Invariants:
// - an end owns its descriptor and closes it when destroyed; it may be
//   destroyed only when it is not registered for watching;
// - an "overlapped" end is one that may be watched: its readiness is polled
//   by a watcher thread and tested again with io_ready() before a handler
//   runs;
// - an overlapped write end accepts a whole write at once: what the pipe does
//   not take right away is kept as the pending write, which io_ready() and
//   complete_write() push out.  The pending bytes and their error are guarded
//   by the end's own mutex, the innermost lock of the framework (taken under
//   a watcher's list lock, never the other way round).
#ifndef VARKEL_DAEMON_CORE_PIPE_END_H
#define VARKEL_DAEMON_CORE_PIPE_END_H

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
    bool registered() const { return registered_; }
    int buffer_size() const { return buffer_size_; }

    // Marks the end watched; an end that cannot be watched or is watched
    // already is a programming error.
    void set_registered();
    // Takes the end off the watch.
    void stop_watch();
    // The poll(2) events that make this end worth a look.
    virtual short poll_events() const = 0;
    // True when the handler should run now (data, end of pipe, room to
    // write with nothing pending, or an error to report).
    virtual bool io_ready() = 0;

protected:
    int fd_;
    bool overlapped_;
    bool nonblocking_;
    bool registered_ = false;
    int buffer_size_;
};

class ReadPipeEnd : public PipeEnd {
public:
    using PipeEnd::PipeEnd;
    // At most the end's buffer size: the bytes read, 0 at the end of the
    // pipe, -1 with errno (EAGAIN when nothing waits on a non-blocking end).
    int read(void* buffer, int length);
    short poll_events() const override;
    bool io_ready() override;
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
    // Pushes the pending bytes out, waiting for room when `blocking`; false
    // only when not blocking and bytes remain.  A failure drops the pending
    // bytes and is kept as the end's error.
    bool complete_write(bool blocking);
    // For the only owner of an end that is no longer watched: switches it
    // to blocking writes and pushes the pending bytes out with them.
    void finish_write();
    bool has_pending();
    // The error number the last completion failed with, 0 when none.
    int pending_error();
    short poll_events() const override;
    bool io_ready() override;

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
