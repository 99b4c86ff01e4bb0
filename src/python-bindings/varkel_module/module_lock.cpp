// The varkel module's services of the module call lock; see module_lock.h.
//
// The lock's rules are checked here in debug builds: the interpreter lock
// is let go only by a thread that holds it, and taken back only after the
// critical section is left (a thread waiting for the section never holds
// the interpreter lock that the section's holder needs back).
#include "python-bindings/varkel_module/internal/module_lock.h"

#include <Python.h>

#include <string>

#include "lodax/lodax.h"
#include "varkel_utils/config/config_lock.h"
#include "python-bindings/varkel_module/internal/failure_notes.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/security/sec_man.h"

namespace {

bool ExpressionCacheOff() { return !lodax::Lodax::IsExpressionCachingOn(); }

void* LetGoOfInterpreter() {
#ifndef NDEBUG
    VARKEL_ASSERT_AS(PyGILState_Check(), "the interpreter lock is held when a module lock is taken");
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
// the section.  With the expression cache on the call keeps the
// interpreter lock instead of a section, and lets go of it for the wait.
PeerWait WaitOutsideSection(PeerWait (*wait)(void*), void* data) {
    PeerWait result = PeerWait::kFailed;
    ModuleCallLock::outside_section([&] {
        if (!PyGILState_Check()) {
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

}  // namespace

void InstallModuleLockServices() {
    ModuleLockServices services{ExpressionCacheOff, LetGoOfInterpreter, TakeBackInterpreter, swap_live_config_value,
                                CurrentTag,         SelectTag,          config_mutex};
    set_module_lock_services(services);
    set_peer_wait_aside_hook(WaitOutsideSection);
}
