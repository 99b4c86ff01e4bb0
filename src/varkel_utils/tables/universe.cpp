// Universe tables and lookups; see universe.h.
//
// universe_name_lookup is sorted by name ignoring case (binary search).
#include "varkel_utils/tables/universe.h"

#include "platform/ascii_text.h"
#include "varkel_utils/strings/sorted_search.h"
#include "varkel_utils/log/fatal_error.h"

// Answers questions about universes from two constant tables. Rows 0 to 13 here are indexed
// directly by universe number, so their order must not change, and rows 14 and 15 hold topping
// names instead. Lookups by number check the range before indexing; lookups by name search
// universe_name_lookup, whose rows carry the number and topping.
const UniverseRow universe_table[16] = {
    {"NULL", "NULL", 0},
    {"STANDARD", "Standard", 0},
    {"PIPE", "Pipe", UNIVERSE_FLAG_OBSOLETE},
    {"LINDA", "Linda", UNIVERSE_FLAG_OBSOLETE},
    {"PVM", "PVM", 0},
    {"VANILLA", "Vanilla", UNIVERSE_FLAG_CAN_RECONNECT | UNIVERSE_FLAG_HAS_TOPPING},
    {"PVMD", "PVMD", 0},
    {"SCHEDULER", "Scheduler", 0},
    {"MPI", "MPI", 0},
    {"GRID", "Grid", 0},
    {"JAVA", "Java", UNIVERSE_FLAG_CAN_RECONNECT},
    {"PARALLEL", "Parallel", UNIVERSE_FLAG_CAN_RECONNECT},
    {"LOCAL", "Local", 0},
    {"VM", "VM", UNIVERSE_FLAG_CAN_RECONNECT},
    {"NONE", "None", 0},      // topping 0
    {"DOCKER", "Docker", 0},  // topping 1
};

// Several names may share a number: DOCKER and VANILLA both give 5, GLOBUS and GRID both give 9. A
// new row must go in at its sorted place, or the search can miss names.
const UniverseNameRow universe_name_lookup[15] = {
    {"DOCKER", 5, 1}, {"GLOBUS", 9, 0},    {"GRID", 9, 0},      {"JAVA", 10, 0},   {"LINDA", 3, 0},
    {"LOCAL", 12, 0}, {"MPI", 8, 0},       {"PARALLEL", 11, 0}, {"PIPE", 2, 0},    {"PVM", 4, 0},
    {"PVMD", 6, 0},   {"SCHEDULER", 7, 0}, {"STANDARD", 1, 0},  {"VANILLA", 5, 0}, {"VM", 13, 0},
};

namespace {

// Topping 1 reads row 14 + 1 = 15, "Docker".
constexpr int kToppingRowBase = 14;

bool known(int universe) { return universe >= kUniverseMin && universe <= kUniverseMax; }

}  // namespace

const char* universe_name(int universe) { return known(universe) ? universe_table[universe].upper_name : "UNKNOWN"; }

const char* universe_display_name(int universe) {
    return known(universe) ? universe_table[universe].display_name : "Unknown";
}

const char* universe_topping_display_name(int universe, int topping) {
    if (!known(universe)) return "Unknown";
    // Without topping support the topping is ignored: (9, 1) gives "Grid", while (5, 1) gives
    // "Docker" and (5, 2) "Unknown".
    if (topping < 1 || !(universe_table[universe].flags & UNIVERSE_FLAG_HAS_TOPPING)) {
        return universe_table[universe].display_name;
    }
    if (topping == 1) return universe_table[kToppingRowBase + 1].display_name;
    return "Unknown";
}

const UniverseNameRow* find_universe_name_row(const char* name) {
    if (!name) return nullptr;
    const int count = static_cast<int>(sizeof universe_name_lookup / sizeof universe_name_lookup[0]);
    const int i =
        sorted_search_index(count, [name](int at) { return ascii_stricmp(universe_name_lookup[at].name, name); });
    return i < 0 ? nullptr : &universe_name_lookup[i];
}

int universe_number_from_name(const char* name) {
    // "DOCKER" gives 0 here, though universe_by_name() returns 5 for it with topping 1.
    const UniverseNameRow* row = find_universe_name_row(name);
    // A topping name is not a universe of its own.
    return row && !row->topping ? row->universe : 0;
}

bool universeCanReconnect(int universe) {
    if (!known(universe)) {
        // The lookup below has no range check of its own, so it relies on this call not returning.
        VARKEL_FATAL("Unknown universe (%d) in universeCanReconnect()", universe);
    }
    return (universe_table[universe].flags & UNIVERSE_FLAG_CAN_RECONNECT) != 0;
}
