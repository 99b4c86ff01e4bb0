// The varkel module's services of the module call lock; see module_lock.h.
//
// The lock's rules are checked here in debug builds: the interpreter lock
// is let go only by a thread that holds it, and taken back only after the
// critical section is left (a thread waiting for the section never holds
// the interpreter lock that the section's holder needs back).
//
// A child the process forks has one thread, the forking one, which held no
// module lock (fork is a Python call, made with the interpreter lock).
// Every other thread's hold of a lock, and the process's job-queue
// connection and security sessions, belong to the parent: the child's
// handler makes the locks (the debug log's among them) afresh and forgets
// the rest, so the child opens connections and negotiates sessions of its
// own.
#include "python-bindings/varkel_module/internal/module_lock.h"

#include <Python.h>
#include <pthread.h>

#include <mutex>
#include <string>

#include "python-bindings/common/interpreter_state.h"
#include "python-bindings/varkel_module/internal/failure_notes.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_tovrin.v6/qmgmt_send_stubs.h"
#include "varkel_utils/config/config_lock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/pymodule/module_call_lock.h"

namespace {

void* LetGoOfInterpreter() {
#ifndef NDEBUG
    VARKEL_ASSERT_AS(ThisThreadHoldsInterpreter(), "the interpreter lock is held when a module lock is taken");
#endif
    ForgetNetworkFailure();
    return PyEval_SaveThread();
}

void TakeBackInterpreter(void* saved_state) {
#ifndef NDEBUG
    VARKEL_ASSERT_AS(!ModuleCallLock::held_by_this_thread(),
                     "the critical section is left before the interpreter lock is taken again");
#endif
    PyEval_RestoreThread(static_cast<PyThreadState*>(saved_state));
}

// A wait for a daemon runs outside the critical section: the daemon may be
// serving another thread's job-queue session, whose next operation needs
// the section.  A wait outside any module lock may come straight from a
// binding, which holds the interpreter lock: it lets go of it.
PeerWait WaitOutsideSection(PeerWait (*wait)(void*), void* data) {
    PeerWait result = PeerWait::kFailed;
    ModuleCallLock::outside_section([&] {
        if (!ThisThreadHoldsInterpreter()) {
            result = wait(data);
            return;
        }
        PyThreadState* saved = PyEval_SaveThread();
        result = wait(data);
        PyEval_RestoreThread(saved);
    });
    return result;
}

std::string CurrentTag() { return SecMan::currentTag(); }

void SelectTag(const std::string& tag) { SecMan::selectSessionCache(tag); }

// Runs in the child only, before any of its Python code.
void ResetInForkedChild() {
    config_mutex_reset_after_fork();
    ModuleCallLock::reset_after_fork();
    qmgmt_forget_after_fork();
    SecMan::forgetProcessStateAfterFork();
    debug_log_reset_after_fork();
}

}  // namespace

void InstallModuleLockServices() {
    ModuleLockServices services{LetGoOfInterpreter, TakeBackInterpreter, swap_live_config_value,
                                CurrentTag,         SelectTag,           config_mutex};
    set_module_lock_services(services);
    set_peer_wait_aside_hook(WaitOutsideSection);
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(nullptr, nullptr, ResetInForkedChild); });
}
