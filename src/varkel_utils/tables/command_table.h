// The command table: every command number a daemon request can start with,
// its name, and lookups in both directions.
//
// Invariants: `command_name_table` is sorted by number with unique numbers
// and its first `kCollectorCommandCount` rows are the collector commands
// (0 .. 79); `command_name_index` lists every row once, ordered by name
// ignoring case. Generated names for numbers without a row are cached in a
// bounded table so that numbers a peer invents cannot grow memory.
#ifndef VARKEL_UTILS_TABLES_COMMAND_TABLE_H
#define VARKEL_UTILS_TABLES_COMMAND_TABLE_H

#include <cstdint>

struct CommandNameRow {
    int32_t number;
    const char* name;
};

constexpr int kCommandTableRows = 224;
constexpr int kCollectorCommandCount = 58;
constexpr int kCollectorCommandMax = 79;

extern const CommandNameRow command_name_table[kCommandTableRows];
extern const int32_t command_name_index[kCommandTableRows];

// Null when the number has no row.
const char* find_command_name(int number);
// The row's name, or the generated "command %u" text for an unknown number.
const char* command_name(int number);
// "command %u" with the number taken as unsigned; "malloc-fail!" when memory
// runs out. The text stays valid for the life of the process.
const char* unknown_command_text(int number);
// The number of the row whose name matches ignoring case; -1 when none.
int command_number_from_name(const char* name);
const char* collector_command_name(int number);
int collector_command_number_from_name(const char* name);
// The no-operation command that exercises a permission level; -1 for levels
// that have none.
int nop_command_for_permission(int permission_level);

// Binary searches over tables sorted by number, or through an index of row
// numbers sorted by name under `compare`.
const CommandNameRow* find_table_row_by_id(const CommandNameRow* rows, int count, int number);
const CommandNameRow* find_table_row_by_name(const int32_t* index, const CommandNameRow* rows, int count,
                                             const char* name, int (*compare)(const char*, const char*));

// Forgets every generated unknown-command text (tests only: any pointer
// handed out before becomes invalid).
void unknown_command_cache_reset_for_tests();
// Number of generated texts currently kept.
int unknown_command_cache_size();

#endif
