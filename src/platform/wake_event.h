// A wake-up one thread gives and another waits for in poll: the owner of
// one eventfd of the handle waiter's kind (handle_waiter.h).
//
// Invariants:
// - the descriptor is readable while at least one wake-up is pending and
//   until the waiter drains it; any number of wake-ups before a drain are
//   taken by one drain;
// - giving and draining never block (the descriptor is non-blocking) and
//   are safe from any thread, also against a drain on another thread; the
//   descriptor is close-on-exec, so children never hold it.
#pragma once

namespace platform {

class WakeEvent {
public:
    WakeEvent() = default;
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Makes the descriptor (an open one is kept); false with errno.
    bool open();
    void close();
    bool is_open() const { return fd_ >= 0; }
    // The descriptor to poll for reading, -1 when closed.
    int fd() const { return fd_; }

    // One wake-up; false with errno when none could be given.
    bool wake();
    // Takes every pending wake-up: 1 when there was one, 0 when none was
    // pending, -1 with errno on failure.
    int drain();
    // Whether a wake-up is pending, without taking it.
    bool pending() const;

private:
    int fd_ = -1;
};

}  // namespace platform
