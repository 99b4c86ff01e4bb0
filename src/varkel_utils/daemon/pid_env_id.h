// PidEnvID: the ancestor markers of one process.  Every process the
// framework starts carries one environment entry per framework-started
// ancestor ("_VARKEL_ANCESTOR_<parent>=<child>:<time>:<counter>"); since
// environments are inherited, a descendant started by any program still
// carries them, and the process-family tracker uses them to decide that a
// process belongs to a family.
//
// Invariants: a slot's text is always terminated and at most
// PIDENVID_ENVID_SIZE - 2 (71) characters; active slots fill the set from
// slot 0 when it is filled through add or absorbEnvironment.
#ifndef VARKEL_UTILS_DAEMON_PID_ENV_ID_H
#define VARKEL_UTILS_DAEMON_PID_ENV_ID_H

#include <cstdint>

constexpr int PIDENVID_MAX = 32;
constexpr int PIDENVID_ENVID_SIZE = 73;
constexpr const char* PIDENVID_PREFIX = "_VARKEL_ANCESTOR_";

enum {
    PIDENVID_SUCCESS = 0,
    PIDENVID_TABLE_FULL = 1,
    PIDENVID_TOO_LONG = 2,
    PIDENVID_NOT_A_MARKER = 3,
};
enum {
    PIDENVID_SAME_FAMILY = 0,
    PIDENVID_OTHER_FAMILY = 1,
};

struct PidEnvIDEntry {
    int active = 0;
    char envid[PIDENVID_ENVID_SIZE] = {};
};

struct PidEnvID {
    int num = PIDENVID_MAX;
    PidEnvIDEntry ancestors[PIDENVID_MAX];

    void init();
    int add(const char* marker);
    int addMarker(int parent_pid, int child_pid, int64_t time, unsigned counter);
    void copyFrom(const PidEnvID& source);
    // Takes every marker entry of a null-terminated environment array, in
    // order, into the slots from 0 up; the caller initializes first.
    int absorbEnvironment(const char* const* environment);
    // SAME_FAMILY when this (a family's) set is not empty and `process`
    // carries every one of its markers.
    int matches(const PidEnvID& process) const;
    void dump(int category) const;
};

// The marker text; TOO_LONG (nothing written but a terminator) when it does
// not fit in the buffer.
int format_ancestor_marker(char* buffer, int size, int parent_pid, int child_pid, int64_t time, unsigned counter);
int parse_ancestor_marker(const char* text, int* parent_pid, int* child_pid, int64_t* time, unsigned* counter);
// Stable reorder: marker entries first, the others after, each group in its
// own order.
void move_ancestor_markers_first(char** environment);

#endif
