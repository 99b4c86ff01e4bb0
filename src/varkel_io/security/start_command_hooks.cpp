// The process-wide slot of the framework's hooks; see start_command_hooks.h.
#include "varkel_io/security/start_command_hooks.h"

namespace {
StartCommandHooks* installed_hooks = nullptr;
}

StartCommandHooks::~StartCommandHooks() = default;

StartCommandHooks* start_command_hooks() { return installed_hooks; }

StartCommandHooks* set_start_command_hooks(StartCommandHooks* hooks) {
    StartCommandHooks* previous = installed_hooks;
    installed_hooks = hooks;
    return previous;
}
