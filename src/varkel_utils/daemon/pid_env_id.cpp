// PidEnvID and the ancestor marker text (see the header).  The time is
// written as its low 32 bits, the width peers' markers carry.
#include "varkel_utils/daemon/pid_env_id.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "varkel_utils/log/dprintf.h"

namespace {

// The length is 17. It bounds the comparison in is_marker and is also the offset at which
// parse_ancestor_marker starts reading the numbers.
const size_t kPrefixLength = std::strlen(PIDENVID_PREFIX);

bool is_marker(const char* entry) { return std::strncmp(entry, PIDENVID_PREFIX, kPrefixLength) == 0; }

// A text that fits a slot: at most PIDENVID_ENVID_SIZE - 2 characters.
bool fits_slot(const char* text) { return strnlen(text, PIDENVID_ENVID_SIZE) < PIDENVID_ENVID_SIZE - 1; }

}  // namespace

void PidEnvID::init() {
    // num is a bound on the slots to look at, not a count of markers held; a slot is in use only
    // when its active flag is set.
    num = PIDENVID_MAX;
    for (PidEnvIDEntry& e : ancestors) {
        e.active = 0;
        std::memset(e.envid, 0, sizeof(e.envid));
    }
}

// The first inactive slot below num takes the text. A free slot is looked for before the length is
// checked, so an overlong marker given to a full set yields PIDENVID_TABLE_FULL, not
// PIDENVID_TOO_LONG.
int PidEnvID::add(const char* marker) {
    for (int i = 0; i < num && i < PIDENVID_MAX; ++i) {
        PidEnvIDEntry& e = ancestors[i];
        if (e.active) continue;
        if (!fits_slot(marker)) return PIDENVID_TOO_LONG;
        std::strncpy(e.envid, marker, PIDENVID_ENVID_SIZE - 1);
        e.envid[PIDENVID_ENVID_SIZE - 1] = '\0';
        e.active = 1;
        return PIDENVID_SUCCESS;
    }
    return PIDENVID_TABLE_FULL;
}

// With 32-bit integers the longest marker has 62 characters: 17 of prefix, 11 for each pid, 10
// each for time and counter, and 3 separators. It therefore fits both this buffer and a slot.
int PidEnvID::addMarker(int parent_pid, int child_pid, int64_t time, unsigned counter) {
    char buffer[PIDENVID_ENVID_SIZE];
    int rc = format_ancestor_marker(buffer, sizeof(buffer), parent_pid, child_pid, time, counter);
    if (rc != PIDENVID_SUCCESS) return rc;
    return add(buffer);
}

void PidEnvID::copyFrom(const PidEnvID& source) {
    // The clearing comes before source is read, so source must be a different object; it also
    // leaves zeroed text in slots that are inactive in source.
    init();
    num = source.num;
    for (int i = 0; i < source.num && i < PIDENVID_MAX; ++i) {
        ancestors[i].active = source.ancestors[i].active;
        if (source.ancestors[i].active) std::memcpy(ancestors[i].envid, source.ancestors[i].envid, PIDENVID_ENVID_SIZE);
    }
}

// Slots are overwritten from 0 whatever their active flag says, unlike in add. A failure keeps the
// markers taken so far, and a null environment succeeds with nothing taken.
int PidEnvID::absorbEnvironment(const char* const* environment) {
    int slot = 0;
    for (const char* const* p = environment; p && *p; ++p) {
        if (!is_marker(*p)) continue;
        // Tested only once another marker turns up, so exactly 32 markers succeed and a 33rd
        // reports the full table.
        if (slot >= PIDENVID_MAX || slot >= num) return PIDENVID_TABLE_FULL;
        if (!fits_slot(*p)) return PIDENVID_TOO_LONG;
        std::strncpy(ancestors[slot].envid, *p, PIDENVID_ENVID_SIZE - 1);
        ancestors[slot].envid[PIDENVID_ENVID_SIZE - 1] = '\0';
        ancestors[slot].active = 1;
        ++slot;
    }
    return PIDENVID_SUCCESS;
}

// The test is one-way. A family {A, B} against a process {A, B, C} walks 2 and finds 2, so it
// matches; with the roles swapped it walks 3 and finds 2, so it does not. Both loops end at the
// first inactive slot, which is why active slots must have no gaps.
int PidEnvID::matches(const PidEnvID& process) const {
    if (num <= 0) return PIDENVID_OTHER_FAMILY;
    int walked = 0;
    int found = 0;
    for (int i = 0; i < num && i < PIDENVID_MAX && ancestors[i].active; ++i) {
        ++walked;
        for (int j = 0; j < process.num && j < PIDENVID_MAX && process.ancestors[j].active; ++j) {
            if (std::strncmp(ancestors[i].envid, process.ancestors[j].envid, PIDENVID_ENVID_SIZE) == 0) ++found;
        }
    }
    return (walked != 0 && found == walked) ? PIDENVID_SAME_FAMILY : PIDENVID_OTHER_FAMILY;
}

void PidEnvID::dump(int category) const {
    dprintf(category, "PidEnvID: There are %d entries total.\n", num);
    for (int i = 0; i < num && i < PIDENVID_MAX; ++i) {
        if (!ancestors[i].active) continue;
        dprintf(category, "\t[%d]: active = %s\n", i, "TRUE");
        dprintf(category, "\t\t%s\n", ancestors[i].envid);
    }
}

int format_ancestor_marker(char* buffer, int size, int parent_pid, int child_pid, int64_t time, unsigned counter) {
    if (!buffer || size <= 0) return PIDENVID_TOO_LONG;
    const uint32_t low_time = static_cast<uint32_t>(time);
    int n = std::snprintf(buffer, static_cast<size_t>(size), "%s%d=%d%s%" PRIu32 "%s%u", PIDENVID_PREFIX, parent_pid,
                          child_pid, ":", low_time, ":", counter);
    // snprintf returns the length without the terminator, so n equal to size already means that
    // the last character was cut off.
    if (n < 0 || n >= size) {
        buffer[0] = '\0';
        return PIDENVID_TOO_LONG;
    }
    return PIDENVID_SUCCESS;
}

int parse_ancestor_marker(const char* text, int* parent_pid, int* child_pid, int64_t* time, unsigned* counter) {
    if (!text || !is_marker(text)) return PIDENVID_NOT_A_MARKER;
    int parent = 0;
    int child = 0;
    uint32_t when = 0;
    unsigned count = 0;
    // All four numbers must convert before any output is written. The time comes back as its low
    // 32 bits: 4294967301 is formatted as 5 and parsed as 5.
    if (std::sscanf(text + kPrefixLength, "%d=%d:%" SCNu32 ":%u", &parent, &child, &when, &count) != 4) {
        return PIDENVID_NOT_A_MARKER;
    }
    if (parent_pid) *parent_pid = parent;
    if (child_pid) *child_pid = child;
    if (time) *time = static_cast<int64_t>(when);
    if (counter) *counter = count;
    return PIDENVID_SUCCESS;
}

void move_ancestor_markers_first(char** environment) {
    if (!environment) return;
    int count = 0;
    while (environment[count]) ++count;
    // Adjacent swaps keep both groups in order (an insertion of each marker
    // behind the markers before it).
    for (int i = 1; i < count; ++i) {
        if (!is_marker(environment[i])) continue;
        // Everything before i is already ordered, so the marker moves left until it meets another
        // marker. For {A, M1, B, M2} the passes give {M1, A, B, M2}, then {M1, M2, A, B}; only
        // pointers move.
        for (int j = i; j > 0 && !is_marker(environment[j - 1]); --j) {
            char* t = environment[j];
            environment[j] = environment[j - 1];
            environment[j - 1] = t;
        }
    }
}
