// The process-wide slot of the framework's hooks; see start_command_hooks.h.
#include "varkel_io/security/start_command_hooks.h"

#include "platform/seam.h"

namespace {
Seam<StartCommandHooks*> installed_hooks;
}

StartCommandHooks::~StartCommandHooks() = default;

StartCommandHooks* start_command_hooks() { return installed_hooks.get(); }

StartCommandHooks* set_start_command_hooks(StartCommandHooks* hooks) { return installed_hooks.set(hooks); }
