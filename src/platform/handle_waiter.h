// Waiting on process, thread and pipe handles: descriptors that poll(2)
// reports readable when the thing they stand for is done or ready.
//
// - a process: its pidfd (process_spawn.h); the exit status is read with
//   waitid on the pidfd, EINTR retried;
// - a worker thread: the completion eventfd its start wrapper signals after
//   the worker returned, the worker's result kept beside it;
// - a wake-up: an eventfd that another thread signals.
//
// Exit statuses are the Windows form the framework reports: an exit code
// 0-255 as it is, a death by a signal as the exception code
// crash_exception_code gives for it (never 259, "still active").
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform {

// An eventfd (close-on-exec, non-blocking); -1 with errno.
int event_create();
// Adds one; false with errno.
bool event_signal(int fd);
// Takes every pending signal off; true when there was one.
bool event_reset(int fd);

// Waits on fds[0..count) plus `wake_fd` (-1 for none) for at most
// timeout_ms (-1: no limit; 0: a poll).  The index of the first ready
// descriptor (count for the wake-up, whose signal is then taken off), -1
// with errno on failure, -2 on time-out.  EINTR is retried.  `events`, when
// given, holds the poll events wanted per descriptor (a pipe's write end
// waits for POLLOUT); otherwise every descriptor waits for POLLIN.
int wait_for_handles(const int* fds, int count, int wake_fd, int timeout_ms, const short* events = nullptr);

// Reaps the process behind a pidfd whose process has ended (or waits for
// it).  The exit status as above; false with errno when it cannot be read.
bool pidfd_exit_status(int pidfd, uint32_t* status);

// A worker thread with a completion handle.  The record is shared by the
// thread and its owner: release_worker_thread gives the owner's part back
// and the thread frees it when both are done.
struct WorkerThread;

// Starts fn(arg) on a new detached thread with the default stack; null with
// errno on failure.  *tid receives the thread's system id.
WorkerThread* start_worker_thread(int (*fn)(void*), void* arg, pid_t* tid);
// The descriptor that becomes readable when the worker has returned.
int worker_thread_handle(const WorkerThread* thread);
// The worker's result once it has returned; false before.
bool worker_thread_exit_code(const WorkerThread* thread, uint32_t* code);
void release_worker_thread(WorkerThread* thread);

}  // namespace platform
