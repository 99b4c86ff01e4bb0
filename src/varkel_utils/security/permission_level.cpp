// The level names and the two one-step relations (implication and the
// configuration fallback) that every level list is derived from; the lists
// themselves are never written out by hand, so they cannot disagree.
#include "varkel_utils/security/permission_level.h"

#include "platform/ascii_text.h"

namespace {

struct LevelRow {
    const char* name;
    PermissionLevel implies;     // LAST_PERM: nothing
    PermissionLevel falls_back;  // LAST_PERM: straight to DEFAULT
};

// Indexed by level value.
const LevelRow kLevels[LAST_PERM] = {
    {"ALLOW", LAST_PERM, LAST_PERM},
    {"READ", LAST_PERM, LAST_PERM},
    {"WRITE", READ, LAST_PERM},
    {"NEGOTIATOR", READ, LAST_PERM},
    {"ADMINISTRATOR", WRITE, LAST_PERM},
    {"OWNER", LAST_PERM, LAST_PERM},
    {"CONFIG", READ, LAST_PERM},
    {"DAEMON", WRITE, WRITE},
    {"SOAP", LAST_PERM, LAST_PERM},
    {"DEFAULT", LAST_PERM, LAST_PERM},
    {"CLIENT", LAST_PERM, LAST_PERM},
    {"ADVERTISE_MALVEK", LAST_PERM, DAEMON},
    {"ADVERTISE_TOVRIN", LAST_PERM, DAEMON},
    {"ADVERTISE_MASTER", LAST_PERM, DAEMON},
};

}  // namespace

const char* PermissionLevelString(PermissionLevel level) {
    return is_permission_level(level) ? kLevels[level].name : "Unknown";
}

PermissionLevel PermissionLevelByName(const char* name) {
    if (!name) return static_cast<PermissionLevel>(-1);
    for (int level = ALLOW; level < LAST_PERM; ++level) {
        if (ascii_stricmp(name, kLevels[level].name) == 0) return static_cast<PermissionLevel>(level);
    }
    return static_cast<PermissionLevel>(-1);
}

PermissionHierarchy::PermissionHierarchy(PermissionLevel base) : base_(base) {
    int implied = 0, implied_by = 0, config = 0;
    if (is_permission_level(base)) {
        for (PermissionLevel l = base; l != LAST_PERM; l = kLevels[l].implies) implied_[implied++] = l;
        for (int l = ALLOW; l < LAST_PERM; ++l) {
            if (kLevels[l].implies == base) implied_by_[implied_by++] = static_cast<PermissionLevel>(l);
        }
        for (PermissionLevel l = base; l != LAST_PERM && l != DEFAULT_PERM; l = kLevels[l].falls_back) {
            config_[config++] = l;
        }
        config_[config++] = DEFAULT_PERM;
    }
    implied_[implied] = LAST_PERM;
    implied_by_[implied_by] = LAST_PERM;
    config_[config] = LAST_PERM;
}
