// The job-queue connection's turn (see the header).
#include "python-bindings/varkel_module/internal/queue_turn.h"

#include <Python.h>

#include <atomic>
#include <mutex>

#include "python-bindings/common/interpreter_state.h"

#include "varkel_utils/log/fatal_error.h"

namespace {

// Never destroyed: threads may still hold it while the process exits.
std::atomic<std::recursive_mutex*>& TurnSlot() {
    static std::atomic<std::recursive_mutex*> slot{new std::recursive_mutex};
    return slot;
}

std::recursive_mutex& TurnMutex() { return *TurnSlot().load(); }

}  // namespace

QueueTurn::QueueTurn() {
#ifndef NDEBUG
    VARKEL_ASSERT_AS(!ModuleCallLock::held_by_this_thread(), "the queue turn is taken before the module lock");
#endif
    std::recursive_mutex& turn = TurnMutex();
    if (turn.try_lock()) return;
    // The holder may be waiting on the daemon: wait without the interpreter
    // lock, so the other Python threads run meanwhile.
    if (!ThisThreadHoldsInterpreter()) {
        turn.lock();
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    turn.lock();
    PyEval_RestoreThread(saved);
}

QueueTurn::~QueueTurn() { TurnMutex().unlock(); }

void QueueTurn::reset_after_fork() { TurnSlot().store(new std::recursive_mutex); }
