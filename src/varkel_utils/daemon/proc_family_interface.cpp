// The process-family factory slot (see the header).  Until a program
// installs a factory, no implementation can be made.
#include "varkel_utils/daemon/proc_family_interface.h"

#include <atomic>

namespace {
std::atomic<ProcFamilyInterface::Factory> g_factory{nullptr};
}

ProcFamilyInterface* ProcFamilyInterface::make(const char* subsystem) {
    Factory factory = g_factory.load();
    return factory ? factory(subsystem) : nullptr;
}

ProcFamilyInterface::Factory ProcFamilyInterface::setFactory(Factory factory) { return g_factory.exchange(factory); }
