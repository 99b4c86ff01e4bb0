// The process-family tracker's factory (see the header).
#include "varkel_daemon_core.v6/proc_family_interface.h"

#include <atomic>

namespace {
std::atomic<ProcFamilyInterface::Factory> g_factory{nullptr};
}

ProcFamilyInterface* ProcFamilyInterface::create(const char* subsystem) {
    // The pointer is loaded once into a local, so the null test and the call see the same factory
    // even if setFactory swaps it in between.
    Factory factory = g_factory.load();
    return factory ? factory(subsystem) : nullptr;
}

ProcFamilyInterface::Factory ProcFamilyInterface::setFactory(Factory factory) { return g_factory.exchange(factory); }
