// The handle waiter (see the header).
#include "platform/handle_waiter.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/crash_handler.h"

#ifndef P_PIDFD
// Turns process ends, worker ends and wake-ups into descriptors that one poll can wait on.
// start_worker_thread makes a record with an eventfd, which worker_entry signals after the worker
// function returned, so wait_for_handles treats it like any other descriptor. The thread and its
// starter each hold the record, and whichever calls drop_holder last closes the eventfd and frees
// it.
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace platform {

int event_create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

bool event_signal(int fd) {
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // A full counter still reads as signalled.
    return n == static_cast<ssize_t>(sizeof(one)) || (n < 0 && errno == EAGAIN);
}

bool event_reset(int fd) {
    uint64_t value = 0;
    ssize_t n;
    do {
        // One read takes the whole counter and sets it to zero, so three signals are cleared at
        // once; with none pending it fails with EAGAIN and the answer is false.
        n = read(fd, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(value)) && value != 0;
}

int wait_for_handles(const int* fds, int count, int wake_fd, int timeout_ms, const short* events) {
    std::vector<pollfd> polled(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i) polled[static_cast<size_t>(i)] = {fds[i], events ? events[i] : short(POLLIN), 0};
    polled[static_cast<size_t>(count)] = {wake_fd, POLLIN, 0};
    // The wake-up sits in the last slot, so a shorter length leaves it out: three descriptors
    // without a wake-up poll 3 of the 4 entries.
    const nfds_t n = static_cast<nfds_t>(count) + (wake_fd >= 0 ? 1 : 0);
    int rc;
    do {
        rc = poll(polled.data(), n, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (rc == 0) return -2;
    for (int i = 0; i < count; ++i) {
        const short ready = polled[static_cast<size_t>(i)].revents;
        if (ready & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // Any event bit counts, so a hang-up or an error (POLLHUP, POLLERR) also answers the
        // index; the caller learns which it was from its next read or write.
        if (ready) return i;
    }
    // Reached only when none of fds was ready. If one was, the wake-up signal stays pending and
    // ends the next wait.
    event_reset(wake_fd);
    return count;
}

bool pidfd_exit_status(int pidfd, uint32_t* status) {
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    // si_status holds the exit code after a normal exit and the signal number after a death by
    // signal, hence the two conversions.
    if (info.si_code == CLD_EXITED) {
        *status = static_cast<uint32_t>(info.si_status) & 0xffu;
    } else {
        *status = crash_exception_code(info.si_status, 0);
    }
    return true;
}

struct WorkerThread {
    int (*fn)(void*) = nullptr;
    void* arg = nullptr;
    int completion_fd = -1;
    std::atomic<bool> done{false};
    uint32_t code = 0;
    std::atomic<int> holders{2};
    std::promise<pid_t> started;
};

namespace {

void drop_holder(WorkerThread* thread) {
    if (thread->holders.fetch_sub(1) == 1) {
        close(thread->completion_fd);
        delete thread;
    }
}

void* worker_entry(void* p) {
    WorkerThread* thread = static_cast<WorkerThread*>(p);
    thread->started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    thread->code = static_cast<uint32_t>(thread->fn(thread->arg));
    // code is a plain field, so it must be written before this store, which publishes it to
    // worker_thread_exit_code. The signal comes last so that a woken waiter already finds done
    // set.
    thread->done.store(true);
    event_signal(thread->completion_fd);
    drop_holder(thread);
    return nullptr;
}

}  // namespace

WorkerThread* start_worker_thread(int (*fn)(void*), void* arg, pid_t* tid) {
    WorkerThread* thread = new WorkerThread;
    thread->fn = fn;
    thread->arg = arg;
    thread->completion_fd = event_create();
    if (thread->completion_fd < 0) {
        int e = errno;
        delete thread;
        errno = e;
        return nullptr;
    }
    std::future<pid_t> started = thread->started.get_future();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, worker_entry, thread);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was started, so nobody else holds the record and it is freed directly,
        // whatever the holder count says.
        close(thread->completion_fd);
        delete thread;
        errno = rc;
        return nullptr;
    }
    // Waits until the new thread has reported its id. The record cannot vanish meanwhile, even if
    // the worker finishes at once, because the starter's hold is still counted.
    pid_t id = started.get();
    if (tid) *tid = id;
    return thread;
}

int worker_thread_handle(const WorkerThread* thread) { return thread ? thread->completion_fd : -1; }

bool worker_thread_exit_code(const WorkerThread* thread, uint32_t* code) {
    if (!thread || !thread->done.load()) return false;
    *code = thread->code;
    return true;
}

void release_worker_thread(WorkerThread* thread) {
    if (thread) drop_holder(thread);
}

}  // namespace platform
