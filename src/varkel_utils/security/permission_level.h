// PermissionLevel: the access levels of commands and of host authorisation,
// their names, and the three level lists a PermissionHierarchy derives from
// one level: the levels a grant carries with it, the levels whose grant
// carries this one, and the order in which level-dependent settings fall
// back to other levels.
//
// The numbers travel between daemons and index per-level tables, so they are
// fixed; never renumber or reorder them.  Every level list ends with
// LAST_PERM, which is not a level.
#ifndef VARKEL_UTILS_SECURITY_PERMISSION_LEVEL_H
#define VARKEL_UTILS_SECURITY_PERMISSION_LEVEL_H

#include <cstdint>

enum PermissionLevel : int32_t {
    ALLOW = 0,
    READ = 1,
    WRITE = 2,
    NEGOTIATOR = 3,
    ADMINISTRATOR = 4,
    OWNER = 5,
    CONFIG_PERM = 6,
    DAEMON = 7,
    SOAP_PERM = 8,
    DEFAULT_PERM = 9,
    CLIENT_PERM = 10,
    ADVERTISE_MALVEK_PERM = 11,
    ADVERTISE_TOVRIN_PERM = 12,
    ADVERTISE_MASTER_PERM = 13,
    LAST_PERM  // one past the last level; ends every level list
};

// The level's name as configuration keys spell it ("READ", "ADVERTISE_MALVEK"),
// or "Unknown" for anything that is not a level.  The text is static.
const char* PermissionLevelString(PermissionLevel level);
// The first level whose name equals the text, case ignored; -1 when none
// does (a null text included).
PermissionLevel PermissionLevelByName(const char* name);
inline bool is_permission_level(int level) { return level >= ALLOW && level < LAST_PERM; }

class PermissionHierarchy {
public:
    // A value outside the levels gives three empty lists.
    explicit PermissionHierarchy(PermissionLevel base);

    PermissionLevel getBaseLevel() const { return base_; }
    // The level itself, then what it implies, transitively.
    const PermissionLevel* impliedLevels() const { return implied_; }
    // The levels that imply this one in one step, in level order.
    const PermissionLevel* directlyImpliedBy() const { return implied_by_; }
    // The levels whose settings answer for this one, in lookup order,
    // ending with DEFAULT.
    const PermissionLevel* configLevels() const { return config_; }

private:
    static const int kListSize = LAST_PERM + 1;

    PermissionLevel base_;
    PermissionLevel implied_[kListSize];
    PermissionLevel implied_by_[kListSize];
    PermissionLevel config_[kListSize];
};

#endif
