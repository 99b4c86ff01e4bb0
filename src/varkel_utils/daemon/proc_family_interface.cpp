// The process-family maker slot (see the header).  Until a program
// installs a maker, no implementation can be made.
#include "varkel_utils/daemon/proc_family_interface.h"

#include "platform/seam.h"

namespace {
Seam<ProcFamilyInterface::Factory> g_factory;
}

ProcFamilyInterface* ProcFamilyInterface::make(const char* subsystem) {
    Factory factory = g_factory.get();
    return factory ? factory(subsystem) : nullptr;
}

ProcFamilyInterface::Factory set_proc_family_maker(ProcFamilyInterface::Factory factory) {
    return g_factory.set(factory);
}

ProcFamilyInterface::Factory proc_family_maker() { return g_factory.get(); }
