// The library's wait interrupt check for the varkel module (see the header).
#include "python-bindings/varkel_module/internal/ctrl_c.h"

#include <boost/python.hpp>

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "varkel_io/messaging/selector.h"

namespace bp = boost::python;

namespace {

// Only the main thread runs Python's signal handlers, so only its waits end.
std::atomic<unsigned long> g_main_thread{0};

// Runs between slices of a wait, possibly inside the module's critical
// section: it takes the interpreter lock only for a moment and runs no
// Python code (a thread waiting for the section never holds that lock).
bool CtrlCArrived() {
    if (PyThread_get_thread_ident() != g_main_thread.load(std::memory_order_relaxed)) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool arrived = PyOS_InterruptOccurred() != 0;
    // Asking cleared the note: set it again, so the handler still runs
    // when the call is back in Python.
    if (arrived) PyErr_SetInterrupt();
    PyGILState_Release(state);
    return arrived;
}

// A child forked from any thread has that thread as its only one, and
// Python makes it the child's main thread, which runs the handlers there.
void ForkingThreadIsMain() { g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

}  // namespace

bool CtrlCPending() { return CtrlCArrived(); }

void InstallCtrlCCheck() {
    bp::object main_thread = bp::import("threading").attr("main_thread")();
    g_main_thread.store(bp::extract<unsigned long>(main_thread.attr("ident")), std::memory_order_relaxed);
    set_wait_interrupt_hook(CtrlCArrived);
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, ForkingThreadIsMain); });
}
