// The job-queue connection's turn (see the header).
#include "python-bindings/varkel_module/internal/queue_turn.h"

#include "python-bindings/common/interpreter_state.h"

#include "varkel_utils/log/fatal_error.h"

QueueTurn::QueueTurn() {
#ifndef NDEBUG
    VARKEL_ASSERT_AS(!ModuleCallLock::held_by_this_thread(), "the queue turn is taken before the module lock");
#endif
    // The holder may be waiting on the daemon.
    lock_section_keeping_interpreter(ModuleCallLock::queue_turn_mutex(), ThisThreadHoldsInterpreter());
}

QueueTurn::~QueueTurn() { ModuleCallLock::queue_turn_mutex().unlock(); }
