// The module's process-wide locks; see module_call_lock.h.  They are made
// once and never destroyed: threads may still hold them while the process
// exits.
#include "varkel_utils/pymodule/module_call_lock.h"

#include <atomic>

#include "varkel_utils/log/fatal_error.h"

namespace {

std::once_flag g_once;
std::atomic<std::recursive_mutex*> g_call{nullptr};
std::atomic<std::recursive_mutex*> g_reader{nullptr};

}  // namespace

void ModuleCallLock::initialize() {
    std::call_once(g_once, [] {
        g_call.store(new std::recursive_mutex);
        g_reader.store(new std::recursive_mutex);
    });
}

bool ModuleCallLock::initialized() { return g_call.load() != nullptr; }

std::recursive_mutex& ModuleCallLock::call_mutex() {
    std::recursive_mutex* m = g_call.load();
    VARKEL_ASSERT(m != nullptr);
    return *m;
}

std::recursive_mutex& ModuleCallLock::event_log_reader_mutex() {
    std::recursive_mutex* m = g_reader.load();
    VARKEL_ASSERT(m != nullptr);
    return *m;
}
