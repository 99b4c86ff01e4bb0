// Enumeration-name tables: words for enumerations that cross process
// boundaries or reach users, with lookups in both directions.
//
// A table is an array of EnumNameRow that ends at the first row with an
// empty name. Lookups take the first matching row in table order, so where
// several names share a value the first one is the name printed.
#ifndef VARKEL_UTILS_TABLES_ENUM_NAMES_H
#define VARKEL_UTILS_TABLES_ENUM_NAMES_H

#include <cstdint>

struct EnumNameRow {
    char name[40];
    int32_t value;
};

// Null for a negative value or a value no row holds.
const char* enum_name_by_value(int value, const EnumNameRow* table);
// -1 for a null name or a name no row holds (compared ignoring case).
int enum_value_by_name(const char* name, const EnumNameRow* table);

extern const EnumNameRow reply_result_names[];
extern const EnumNameRow vacate_speed_names[];
extern const EnumNameRow claim_state_names[];
extern const EnumNameRow claim_type_names[];
extern const EnumNameRow hook_type_names[];
extern const EnumNameRow vacate_type_names[];
extern const EnumNameRow should_transfer_files_names[];
extern const EnumNameRow transfer_output_when_names[];
extern const EnumNameRow job_action_names[];
extern const EnumNameRow change_policy_names[];

int reply_result_from_name(const char* name);
const char* reply_result_name(int value);
int vacate_speed_from_name(const char* name);
const char* vacate_speed_name(int value);
int claim_state_from_name(const char* name);
const char* claim_state_name(int value);
int claim_type_from_name(const char* name);
const char* claim_type_name(int value);
int hook_type_from_name(const char* name);
const char* hook_type_name(int value);
int vacate_type_from_name(const char* name);
const char* vacate_type_name(int value);
int should_transfer_files_from_name(const char* name);
const char* should_transfer_files_name(int value);
int transfer_output_when_from_name(const char* name);
const char* transfer_output_when_name(int value);
int job_action_from_name(const char* name);
const char* job_action_name(int value);
int change_policy_from_name(const char* name);
const char* change_policy_name(int value);

#endif
