// Selector over poll (see the header).  A descriptor found in more than one
// set is polled once with the union of its interests; readiness is then
// spread back over the sets the way a select caller expects: end of file and
// errors make a descriptor readable and writable, so a waiter wakes and
// finds out by reading.
#include "varkel_io/messaging/selector.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>

#include "platform/seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/thread_safe_marks.h"

namespace {

// These tables, the saved and ready sets and the bits of the descriptor maps share one index, the
// IoFunc value, so their order must match that enum.
const char* const kSetNames[3] = {"read", "write", "except"};
const char* const kDumpLabels[3] = {"\tRead", "\tWrite", "\tExcept"};
const short kPollEvents[3] = {POLLIN, POLLOUT, POLLPRI};
// poll reports POLLHUP and POLLERR without being asked, so they appear only here and not among the
// requested events.
const short kReadyEvents[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};

constexpr int kVerbose = D_DAEMONCORE | D_FULLDEBUG;

Seam<WaitInterruptCheck> g_interrupt_check;

// Short enough that Ctrl-C ends a wait well within a fifth of a second.
constexpr int kInterruptSliceMs = 100;

// poll, in slices when an interrupt check is installed; a wait of -1 ms
// has no end.
int poll_unless_interrupted(std::vector<struct pollfd>& polled, int wait_ms) {
    // The hook is read once, so replacing it during a wait has no effect on that wait.
    const WaitInterruptCheck interrupted = g_interrupt_check.get();
    // A wait no longer than one slice needs no slicing, as the check would not run before its end
    // anyway.
    if (!interrupted || (wait_ms >= 0 && wait_ms <= kInterruptSliceMs)) {
        return poll(polled.data(), polled.size(), wait_ms);
    }
    using Clock = std::chrono::steady_clock;
    // For an endless wait this value is meaningless, and each use of it below is guarded by
    // wait_ms >= 0.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int slice = kInterruptSliceMs;
        if (wait_ms >= 0) {
            // Rounding up turns a rest of 0.3 ms into 1 ms; rounding down would give 0 and make
            // the loop spin. A wait of 250 ms runs as slices of 100, 100 and about 50.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            slice = static_cast<int>(std::clamp<long long>(left, 0, kInterruptSliceMs));
        }
        const int result = poll(polled.data(), polled.size(), slice);
        // Ready descriptors and errors end the wait at once. A result of 0 ends it only when the
        // whole time has passed.
        if (result != 0 || (wait_ms >= 0 && Clock::now() >= end)) return result;
        if (interrupted()) {
            // The interruption is reported the way poll reports a signal, so execute() handles
            // both through its failure path.
            errno = EINTR;
            return -1;
        }
    }
}

bool contains(const std::vector<int>& set, int fd) { return std::find(set.begin(), set.end(), fd) != set.end(); }

bool has_bit(const std::vector<unsigned char>& bits, int fd, int k) {
    // A descriptor beyond the end of the map counts as not set, so callers need not grow the map
    // before asking.
    return static_cast<size_t>(fd) < bits.size() && ((bits[fd] >> k) & 1) != 0;
}

void set_bit(std::vector<unsigned char>& bits, int fd, int k) {
    if (static_cast<size_t>(fd) >= bits.size()) bits.resize(static_cast<size_t>(fd) + 1, 0);
    // Each descriptor has one byte with a bit per interest: for descriptor 5 in the read and write
    // sets, byte 5 holds 3. The descriptor must not be negative, which the callers check.
    bits[fd] = static_cast<unsigned char>(bits[fd] | (1u << k));
}

void dump_set(const char* label, const std::vector<int>& set, int max_fd) {
    dprintf(D_ALWAYS, "%s {", label);
    int members = 0;
    // Walking the numbers prints the set in ascending order whatever the order of adding. Negative
    // members are not listed.
    for (int fd = 0; fd <= max_fd; ++fd) {
        if (contains(set, fd)) {
            dprintf(D_ALWAYS | D_BARE, "%d ", fd);
            ++members;
        }
    }
    dprintf(D_ALWAYS | D_BARE, "} = %d\n", members);
}

}  // namespace

Selector::Selector() { reset(); }

void Selector::reset() {
    for (int k = 0; k < 3; ++k) {
        saved_[k].clear();
        ready_[k].clear();
    }
    // The maps are zeroed rather than shrunk, so a selector that is reused keeps its storage.
    std::fill(saved_bits_.begin(), saved_bits_.end(), 0);
    std::fill(ready_bits_.begin(), ready_bits_.end(), 0);
    ready_already_.clear();
    timeout_wanted_ = false;
    timeout_ = {0, 0};
    max_fd_ = -1;
    state_ = VIRGIN;
    // execute() stores -1 or a count, so this value shows that no wait has been made since the
    // reset.
    last_result_ = -2;
    last_error_ = 0;
    if (is_debug_level_wanted(kVerbose)) dprintf(kVerbose, "selector %p resetting\n", static_cast<void*>(this));
}

void Selector::add_fd(int fd, IoFunc interest) {
    max_fd_ = std::max(max_fd_, fd);
    if (is_debug_level_wanted(kVerbose)) {
        dprintf(kVerbose, "selector %p adding fd %d (%s)\n", static_cast<void*>(this), fd, "");
    }
    std::vector<int>& set = saved_[interest];
    // A repeated add is ignored. The map answers at once for ordinary descriptors, while negative
    // ones have no place in it and are searched for in the set.
    if (fd >= 0 ? has_bit(saved_bits_, fd, interest) : contains(set, fd)) return;
    // The limit is on how many descriptors one set holds, not on the value of a descriptor.
    if (static_cast<int>(set.size()) >= fd_capacity) {
        report_fatal_error("Selector::add_fd(): %s fd_set is full", kSetNames[interest]);
    }
    set.push_back(fd);
    if (fd >= 0) set_bit(saved_bits_, fd, interest);
}

void Selector::add_ready_fd(int fd, IoFunc interest) {
    add_fd(fd, interest);
    // The entry stays until delete_fd() or reset(), so each execute() until then returns without
    // waiting and reports the descriptor.
    ready_already_.emplace_back(fd, interest);
}

// The set, its bit and the entries added as ready must be cleared together, or a later add_fd()
// would take the descriptor for present and skip it. max_fd_ is not lowered, which only lengthens
// the walk in dump_state().
void Selector::delete_fd(int fd, IoFunc interest) {
    std::vector<int>& set = saved_[interest];
    set.erase(std::remove(set.begin(), set.end(), fd), set.end());
    if (fd >= 0 && static_cast<size_t>(fd) < saved_bits_.size()) {
        saved_bits_[fd] = static_cast<unsigned char>(saved_bits_[fd] & ~(1u << interest));
    }
    const std::pair<int, IoFunc> entry(fd, interest);
    ready_already_.erase(std::remove(ready_already_.begin(), ready_already_.end(), entry), ready_already_.end());
    if (is_debug_level_wanted(kVerbose))
        dprintf(kVerbose, "selector %p deleting fd %d\n", static_cast<void*>(this), fd);
}

WaitInterruptCheck set_wait_interrupt_hook(WaitInterruptCheck check) { return g_interrupt_check.set(check); }

WaitInterruptCheck wait_interrupt_hook() { return g_interrupt_check.get(); }

void Selector::set_wait(long seconds, long microseconds) {
    timeout_wanted_ = true;
    timeout_.tv_sec = seconds;
    timeout_.tv_usec = microseconds;
}

// One poll entry per descriptor, with the union of its interests; the
// ready sets emptied.
std::vector<struct pollfd> Selector::poll_set() {
    std::vector<struct pollfd> polled;
    std::fill(ready_bits_.begin(), ready_bits_.end(), 0);
    // poll_slot_ maps a descriptor to its place in polled, with -1 for none. add_fd() grows
    // saved_bits_ to cover each descriptor from 0 up, so this size keeps the lookups below in
    // range.
    if (poll_slot_.size() < saved_bits_.size()) poll_slot_.resize(saved_bits_.size(), -1);
    for (int k = 0; k < 3; ++k) {
        ready_[k].clear();
        for (int fd : saved_[k]) {
            if (fd < 0) {
                // poll ignores it; kept so the wait sees the same entries.
                polled.push_back({fd, kPollEvents[k], 0});
                continue;
            }
            int& slot = poll_slot_[fd];
            if (slot < 0) {
                slot = static_cast<int>(polled.size());
                polled.push_back({fd, kPollEvents[k], 0});
            } else {
                // Descriptor 7 in both the read and the write set ends as one entry asking for
                // POLLIN | POLLOUT.
                polled[slot].events = static_cast<short>(polled[slot].events | kPollEvents[k]);
            }
        }
    }
    // The next call relies on every slot being -1. Resetting only those just used costs by the
    // number of descriptors, not by the highest one.
    for (const pollfd& p : polled) {
        if (p.fd >= 0) poll_slot_[p.fd] = -1;
    }
    return polled;
}

void Selector::execute() {
    std::vector<struct pollfd> polled = poll_set();
    int wait_ms = -1;
    if (timeout_wanted_) {
        // Round up so a wait never ends before the time asked.
        long long ms = static_cast<long long>(timeout_.tv_sec) * 1000 + (timeout_.tv_usec + 999) / 1000;
        // 2 seconds and 1 microsecond give 2001 ms. A negative time becomes 0, since poll would
        // take it as a wait without end, and a huge one is held at INT_MAX.
        wait_ms = static_cast<int>(std::max(0LL, std::min(ms, static_cast<long long>(INT_MAX))));
    }
    // The poll still runs, so that other ready descriptors are found too, but it must not block.
    if (!ready_already_.empty()) wait_ms = 0;
    mark_thread_safe_start("select");
    int result = poll_unless_interrupted(polled, wait_ms);
    // errno is saved at once because the call that follows may change it.
    int saved_errno = errno;
    mark_thread_safe_stop("select");

    if (result < 0) {
        last_result_ = result;
        last_error_ = saved_errno;
        state_ = FAILED;
        return;
    }
    last_error_ = 0;
    // This runs before the loop so that the bits it sets keep the loop from counting the same
    // descriptor and interest again.
    int bits = add_ready_already();
    for (const pollfd& p : polled) {
        for (int k = 0; k < 3; ++k) {
            const bool counted = p.fd >= 0 && has_bit(ready_bits_, p.fd, k);
            if ((p.events & kPollEvents[k]) && (p.revents & kReadyEvents[k]) && !counted) {
                ready_[k].push_back(p.fd);
                if (p.fd >= 0) set_bit(ready_bits_, p.fd, k);
                // The count is of descriptor and interest pairs, as with select: one descriptor
                // ready for reading and writing adds 2.
                ++bits;
            }
        }
        // An invalid descriptor is an error of the wait, as select has it.
        if (p.revents & POLLNVAL) {
            last_result_ = -1;
            last_error_ = EBADF;
            state_ = FAILED;
            // Descriptors already noted may remain in the ready sets, but the FAILED state keeps
            // fd_ready() from answering from them.
            return;
        }
    }
    last_result_ = bits;
    state_ = bits > 0 ? FDS_READY : TIMED_OUT;
}

// Those added ready that are still in their sets, first; answers how many.
int Selector::add_ready_already() {
    int bits = 0;
    for (const auto& [fd, k] : ready_already_) {
        // A descriptor added as ready twice has two entries, and its ready bit makes the second
        // one count for nothing. Negative descriptors are passed over.
        if (fd < 0 || !has_bit(saved_bits_, fd, k) || has_bit(ready_bits_, fd, k)) continue;
        ready_[k].push_back(fd);
        set_bit(ready_bits_, fd, k);
        ++bits;
    }
    return bits;
}

bool Selector::fd_ready(int fd, IoFunc interest) const {
    // After a time-out the question is allowed too; the ready sets are empty then, so the answer
    // is false.
    if (state_ != FDS_READY && state_ != TIMED_OUT) {
        report_fatal_error("Selector::fd_ready() called, but selector not in FDS_READY state");
    }
    return fd >= 0 ? has_bit(ready_bits_, fd, interest) : contains(ready_[interest], fd);
}

void Selector::dump_state() const {
    // state_ is the index into this table, so the names must stay in the order of the state enum.
    static const char* const kStateNames[] = {"VIRGIN", "FDS_READY", "TIMED_OUT", "SIGNALLED", "FAILED"};
    dprintf(D_ALWAYS, "State = %s\n", kStateNames[state_]);
    dprintf(D_ALWAYS, "max_fd = %d\n", max_fd_);
    dprintf(D_ALWAYS, "Selection FD's\n");
    for (int k = 0; k < 3; ++k) dump_set(kDumpLabels[k], saved_[k], max_fd_);
    if (state_ == FDS_READY) {
        dprintf(D_ALWAYS, "Ready FD's\n");
        for (int k = 0; k < 3; ++k) dump_set(kDumpLabels[k], ready_[k], max_fd_);
    }
    if (timeout_wanted_) {
        // The microseconds are padded to six digits so that they read as a fraction: 1 second and
        // 5000 microseconds print as 1.005000.
        dprintf(D_ALWAYS, "Timeout = %ld.%06ld seconds\n", static_cast<long>(timeout_.tv_sec),
                static_cast<long>(timeout_.tv_usec));
    } else {
        dprintf(D_ALWAYS, "Timeout not wanted\n");
    }
}
