// The kinds of record a collector holds (AdTypes) and the names those
// records carry in their MyType attribute.  The kinds' numbers travel in
// queries and into Python, so they never change.  The names are not the
// Python member names: kind 0 is "Machine", kind 1 "Scheduler".
#ifndef VARKEL_DAEMON_CLIENT_RECORD_KINDS_H
#define VARKEL_DAEMON_CLIENT_RECORD_KINDS_H

#include <cstdint>

enum AdTypes {
    RK_NONE = -1,
    RK_MACHINE = 0,
    RK_SCHEDULER = 1,
    RK_DAEMON_MASTER = 2,
    RK_GATEWAY = 3,
    RK_CKPT_SERVER = 4,
    RK_MACHINE_PRIVATE = 5,
    RK_SUBMITTER = 6,
    RK_COLLECTOR = 7,
    RK_LICENSE = 8,
    RK_STORAGE = 9,
    RK_ANY = 10,
    RK_BOGUS = 11,
    RK_CLUSTER = 12,
    RK_NEGOTIATOR = 13,
    RK_HAD = 14,
    RK_GENERIC = 15,
    RK_PEMROD = 16,
    RK_DATABASE = 17,
    RK_TT_PROCESS = 18,
    RK_GRID = 19,
    RK_XFER_SERVICE = 20,
    RK_LEASE_MANAGER = 21,
    RK_DEFRAG = 22,
    RK_ACCOUNTING = 23,
    RK_COUNT = 24,
};

struct AdTypeRow {
    char name[20];  // NUL-padded
    int32_t kind;
};

// RK_COUNT rows in kind order, then the end row {"", -1}.
extern const AdTypeRow ad_type_table[RK_COUNT + 1];

// The kind whose name equals the text without regard to case; -1 when none
// does (and for null).
int record_kind_from_name(const char* name);
// The name of a kind 0..23; "Unknown" for any other value.
const char* record_kind_name(int kind);
// The name used by the daemon clients (same answer as record_kind_name).
inline const char* ad_type_name(int kind) { return record_kind_name(kind); }

#endif
