// PermissionLevel: the access levels of commands and of host authorisation.
//
// The numbers travel between daemons and index per-level tables, so they are
// fixed; never renumber or reorder them.
#ifndef VARKEL_UTILS_SECURITY_PERMISSION_LEVEL_H
#define VARKEL_UTILS_SECURITY_PERMISSION_LEVEL_H

enum PermissionLevel {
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
    LAST_PERM  // one past the last level
};

#endif
