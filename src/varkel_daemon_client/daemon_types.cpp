// The daemon kinds' names; see daemon_types.h.
#include "varkel_daemon_client/daemon_types.h"

#include "platform/ascii_text.h"

// Maps daemon kinds to their names and back through one table indexed by daemon_t. The strings
// must stay in enum order, since both lookups use the position as the kind.
const char* const daemon_type_names[DAEMON_KIND_COUNT] = {
    "none",           "any",           "master",  "tovrin",  "malvek",
    "collector",      "negotiator",    "tappard", "tessan",  "view_collector",
    "cluster_server", "shadow",        "starter", "pemrod",  "ploven",
    "shuttrel",       "lease_manager", "had",     "generic",
};

const char* daemon_type_name(int kind) {
    if (kind < DAEMON_NONE || kind >= DAEMON_KIND_COUNT) return "Unknown";
    return daemon_type_names[kind];
}

// A linear scan, so "MASTER" stops at index 2. The text "none" and an unknown name give the same
// result.
daemon_t daemon_type_from_name(const char* name) {
    if (name == nullptr) return DAEMON_NONE;
    for (int kind = DAEMON_NONE; kind < DAEMON_KIND_COUNT; ++kind) {
        if (ascii_stricmp(name, daemon_type_names[kind]) == 0) return static_cast<daemon_t>(kind);
    }
    return DAEMON_NONE;
}
