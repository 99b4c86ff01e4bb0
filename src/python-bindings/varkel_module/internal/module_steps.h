// ModuleSteps: the steps of a library exchange under the module's locks.
// A step that waits for a peer runs under a ModuleCallLock (the
// interpreter lock let go, the calling thread's context in force); a short
// step that reads the library's state runs under LibraryGuard with the
// interpreter lock held.  Nothing of Python is touched inside a step.
// An exchange keeps its state to itself between steps, so a waiting step
// waits for a daemon's first word outside the module lock
// (varkel_io/messaging/peer_wait.h): the daemon may be serving another
// thread's job-queue session first, which needs the lock for its next
// operation.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_MODULE_STEPS_H
#define PYTHON_BINDINGS_VARKEL_MODULE_MODULE_STEPS_H

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_utils/pymodule/module_call_lock.h"

class ModuleSteps : public ClientSteps {
public:
    bool quick(const std::function<bool()>& step) override {
        LibraryGuard guard;
        return step();
    }
    bool waiting(const std::function<bool()>& step) override {
        ModuleCallLock lock;
        PeerWaitAsideScope aside;
        return step();
    }
};

// A call that holds the module lock across a whole exchange with a daemon
// (a sandbox transfer, a proxy refresh): each of its waits for the daemon,
// every read's included, runs outside the lock as a waiting step's does.
// What the exchange holds is its own: its socket, records and transfer.
class ModuleExchange {
public:
    ModuleExchange() { StepWaitsOut(); }
    // The settings join the context of the lock's hold (ModuleCallLock).
    explicit ModuleExchange(std::vector<std::pair<std::string, std::string>> extra_settings)
        : lock_(std::move(extra_settings)) {
        StepWaitsOut();
    }
    ModuleExchange(const ModuleExchange&) = delete;
    ModuleExchange& operator=(const ModuleExchange&) = delete;

    // Runs Python in the middle of the exchange (an item iterator): the lock
    // let go and the waits back in place, so what that Python calls waits
    // as its own lock says; then the lock taken and the waits stepped out
    // again.
    void Outside(const std::function<void()>& python_step) {
        KeepWaitsInPlace();
        lock_.release();
        python_step();
        lock_.acquire();
        StepWaitsOut();
    }

private:
    void StepWaitsOut() {
        aside_.emplace();
        reads_.emplace();
    }
    void KeepWaitsInPlace() {
        reads_.reset();
        aside_.reset();
    }

    ModuleCallLock lock_;
    std::optional<PeerWaitAsideScope> aside_;
    std::optional<PeerReadsAside> reads_;
};

#endif
