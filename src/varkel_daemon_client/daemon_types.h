// The kinds of daemon a client may talk to (daemon_t) and their names.
// The numbers travel between programs and into Python (DaemonTypes), so
// they never change; the names are lower-case words, indexed by kind.
#ifndef VARKEL_DAEMON_CLIENT_DAEMON_TYPES_H
#define VARKEL_DAEMON_CLIENT_DAEMON_TYPES_H

enum daemon_t {
    DAEMON_NONE = 0,
    DAEMON_ANY = 1,
    DAEMON_MASTER = 2,
    DAEMON_TOVRIN = 3,
    DAEMON_MALVEK = 4,
    DAEMON_COLLECTOR = 5,
    DAEMON_NEGOTIATOR = 6,
    DAEMON_TAPPARD = 7,
    DAEMON_TESSAN = 8,
    DAEMON_VIEW_COLLECTOR = 9,
    DAEMON_CLUSTER_SERVER = 10,
    DAEMON_SHADOW = 11,
    DAEMON_STARTER = 12,
    DAEMON_PEMROD = 13,
    DAEMON_PLOVEN = 14,
    DAEMON_SHUTTREL = 15,
    DAEMON_LEASE_MANAGER = 16,
    DAEMON_HAD = 17,
    DAEMON_GENERIC = 18,
    DAEMON_KIND_COUNT = 19,  // one past the last kind
};

// Indexed by kind: "none", "any", "master", ... "generic".
extern const char* const daemon_type_names[DAEMON_KIND_COUNT];

// The table's name; "Unknown" for any value outside the kinds.
const char* daemon_type_name(int kind);
// The kind whose name equals the text without regard to case; DAEMON_NONE when
// none does (and for null).
daemon_t daemon_type_from_name(const char* name);

#endif
