// Selector: a wait on three descriptor sets (read, write, exception) with an
// optional timeout and a result state.  Built on poll, so descriptors of any
// value work; each set still holds at most fd_capacity descriptors, in the
// order they were added, as callers rely on that bound.
//
// A descriptor whose reader already holds bytes read off it (a stream
// reading ahead) is marked ready for reading: the wait then only looks,
// and reports it ready whatever poll says.
//
// Invariants: the saved sets change only through add_fd/delete_fd/reset;
// the ready sets are rebuilt by every execute; fd_ready is asked only after
// a wait that completed (FDS_READY or TIMED_OUT).
#ifndef VARKEL_IO_SELECTOR_H
#define VARKEL_IO_SELECTOR_H

#include <sys/time.h>

#include <utility>
#include <vector>

// A process-wide check run between the slices (100 ms each) of a long
// wait: true ends the wait as failed with EINTR, as a signal arriving in it
// would.  An embedding interpreter that handles Ctrl-C on its own installs
// one, so a signal that reached the process outside the wait, or another
// thread, still ends it; without a check a wait is one poll.
using WaitInterruptCheck = bool (*)();
struct pollfd;
// Answers the check it replaces.
WaitInterruptCheck set_wait_interrupt_hook(WaitInterruptCheck check);
WaitInterruptCheck wait_interrupt_hook();

class Selector {
public:
    enum IoFunc { IO_READ = 0, IO_WRITE = 1, IO_EXCEPT = 2 };
    enum SelectorState { VIRGIN = 0, FDS_READY = 1, TIMED_OUT = 2, SIGNALLED = 3, FAILED = 4 };

    static constexpr int fd_capacity = 1024;

    Selector();

    void reset();
    void add_fd(int fd, IoFunc interest);
    void delete_fd(int fd, IoFunc interest);
    // Adds the descriptor as ready already: the next waits do not wait and
    // report it ready.
    void add_ready_fd(int fd, IoFunc interest);
    void set_wait(long seconds, long microseconds = 0);
    void set_wait_timeval(const struct timeval& tv) { set_wait(tv.tv_sec, tv.tv_usec); }
    void unset_wait() { timeout_wanted_ = false; }
    void execute();

    bool fd_ready(int fd, IoFunc interest) const;
    bool any_ready() const { return state_ == FDS_READY; }
    bool expired() const { return state_ == TIMED_OUT; }
    bool signalled() const { return state_ == SIGNALLED; }
    bool failed() const { return state_ == FAILED; }
    SelectorState state() const { return state_; }
    int last_result() const { return last_result_; }
    int last_error() const { return last_error_; }
    int max_fd() const { return max_fd_; }
    void dump_state() const;

private:
    int add_ready_already();
    std::vector<struct pollfd> poll_set();

    std::vector<int> saved_[3];
    std::vector<int> ready_[3];
    // Membership by descriptor (bit k for set k), so that adding, waiting
    // and asking stay linear in the number of descriptors: a daemon loop
    // rebuilds its sets around every wait.
    std::vector<unsigned char> saved_bits_;
    std::vector<unsigned char> ready_bits_;
    std::vector<int> poll_slot_;
    // Added by add_ready_fd, as (descriptor, interest).
    std::vector<std::pair<int, IoFunc>> ready_already_;
    int max_fd_ = -1;
    bool timeout_wanted_ = false;
    struct timeval timeout_ = {0, 0};
    SelectorState state_ = VIRGIN;
    int last_result_ = -2;
    int last_error_ = 0;
};

#endif
