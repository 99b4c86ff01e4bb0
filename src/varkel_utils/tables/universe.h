// Job universes: their names, display names, toppings and properties.
//
// Universe numbers 1 .. 13 are real; 0 and anything else are unknown. The
// topping 1 (Docker) applies only to universes that accept a topping.
#ifndef VARKEL_UTILS_TABLES_UNIVERSE_H
#define VARKEL_UTILS_TABLES_UNIVERSE_H

#include <cstdint>

struct UniverseRow {
    const char* upper_name;
    const char* display_name;
    uint32_t flags;
};

struct UniverseNameRow {
    const char* name;
    uint8_t universe;
    uint8_t topping;
};

constexpr uint32_t UNIVERSE_FLAG_OBSOLETE = 1;
constexpr uint32_t UNIVERSE_FLAG_CAN_RECONNECT = 2;
constexpr uint32_t UNIVERSE_FLAG_HAS_TOPPING = 4;

constexpr int kUniverseMin = 1;
constexpr int kUniverseMax = 13;

extern const UniverseRow universe_table[16];
extern const UniverseNameRow universe_name_lookup[15];

const char* universe_name(int universe);          // "UNKNOWN" outside 1 .. 13
const char* universe_display_name(int universe);  // "Unknown" outside 1 .. 13
const char* universe_topping_display_name(int universe, int topping);
// The row of a name, found without regard to ASCII case; null for a null or
// unknown name.
const UniverseNameRow* find_universe_name_row(const char* name);
// 0 for a null, unknown or topping-only name.
int universe_number_from_name(const char* name);
// Fatal for a number outside 1 .. 13: callers only pass stored universes.
bool universeCanReconnect(int universe);

#endif
