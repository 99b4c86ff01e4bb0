// The job-queue connection's turn (see the header).
#include "python-bindings/varkel_module/internal/queue_turn.h"

#include <Python.h>

#include <mutex>

#include "varkel_utils/log/fatal_error.h"

namespace {

// Made once and never destroyed: threads may still hold it while the
// process exits.
std::recursive_mutex& TurnMutex() {
    static std::recursive_mutex* turn = new std::recursive_mutex;
    return *turn;
}

}  // namespace

QueueTurn::QueueTurn() {
#ifndef NDEBUG
    VARKEL_ASSERT_AS(!ModuleCallLock::held_by_this_thread(), "the queue turn is taken before the module lock");
#endif
    std::recursive_mutex& turn = TurnMutex();
    if (turn.try_lock()) return;
    // The holder may be waiting on the daemon: wait without the interpreter
    // lock, so the other Python threads run meanwhile.
    if (!PyGILState_Check()) {
        turn.lock();
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    turn.lock();
    PyEval_RestoreThread(saved);
}

QueueTurn::~QueueTurn() { TurnMutex().unlock(); }
