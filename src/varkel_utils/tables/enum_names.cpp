// Enumeration-name tables and their lookups; see enum_names.h.
//
// The row order is part of the contract: the first synonym of a value is
// the name that value prints as.
#include "varkel_utils/tables/enum_names.h"

#include "platform/ascii_text.h"

// Converts between enumeration values and words by scanning small tables from the top. Both scans
// stop at the row with an empty name, so a table without that last row would be read past its end.
// The end row's value of 0 is never matched, because the name is tested first. Negative values are
// refused here, which fits the -1 that the name lookup uses for a miss.
const char* enum_name_by_value(int value, const EnumNameRow* table) {
    if (value < 0) return nullptr;
    for (const EnumNameRow* row = table; row->name[0]; ++row) {
        if (row->value == value) return row->name;
    }
    return nullptr;
}

int enum_value_by_name(const char* name, const EnumNameRow* table) {
    if (!name) return -1;
    for (const EnumNameRow* row = table; row->name[0]; ++row) {
        // An empty name gives -1 too, since the loop ends before the empty last row is compared.
        if (ascii_stricmp(row->name, name) == 0) return row->value;
    }
    return -1;
}

const EnumNameRow reply_result_names[] = {
    {"Success", 1},
    {"Failure", 2},
    {"NotAuthenticated", 3},
    {"NotAuthorized", 4},
    {"InvalidRequest", 5},
    {"InvalidState", 6},
    {"InvalidReply", 7},
    {"LocateFailed", 8},
    {"ConnectFailed", 9},
    {"CommunicationError", 10},
    {"", 0},
};

const EnumNameRow vacate_speed_names[] = {
    {"graceful", 0},
    {"quick", 10},
    {"fast", 20},
    {"", 0},
};

// "NULL" reads as 0, but 0 prints as "Unclaimed" because that row comes first.
const EnumNameRow claim_state_names[] = {
    {"Unclaimed", 0}, {"Idle", 1},    {"Running", 2}, {"Suspended", 3},
    {"Vacating", 4},  {"Killing", 5}, {"NULL", 0},    {"", 0},
};

const EnumNameRow claim_type_names[] = {
    {"NONE", 0}, {"COD", 1}, {"OPPORTUNISTIC", 2}, {"FETCH", 3}, {"NULL", 0}, {"", 0},
};

const EnumNameRow hook_type_names[] = {
    {"FETCH_WORK", 0}, {"REPLY_FETCH", 1}, {"EVICT_CLAIM", 2},   {"PREPARE_JOB", 3}, {"UPDATE_JOB_INFO", 4},
    {"JOB_EXIT", 5},   {"EVICT_JOB", 6},   {"TRANSLATE_JOB", 7}, {"JOB_CLEANUP", 8}, {"JOB_FINALIZE", 9},
    {"", 0},
};

// Here "NULL" is the only row for 0, so 0 does print as "NULL".
const EnumNameRow vacate_type_names[] = {
    {"GRACEFUL", 1},
    {"FAST", 2},
    {"NULL", 0},
    {"", 0},
};

// Values print as their first synonym: 2 as "YES", 1 as "NO", 3 as "IF_NEEDED". Moving rows
// changes the output.
const EnumNameRow should_transfer_files_names[] = {
    {"YES", 2},   {"TRUE", 2},      {"ALWAYS", 2}, {"NO", 1},   {"FALSE", 1},
    {"NEVER", 1}, {"IF_NEEDED", 3}, {"AUTO", 3},   {"NULL", 0}, {"", 0},
};

const EnumNameRow transfer_output_when_names[] = {
    {"ON_EXIT_OR_EVICT", 2}, {"ALWAYS", 2}, {"ON_EXIT", 1}, {"ONEXIT", 1}, {"NONE", 0}, {"NULL", 0}, {"", 0},
};

const EnumNameRow job_action_names[] = {
    {"Hold", 1},
    {"Release", 2},
    {"Remove", 3},
    {"Remove-Force", 4},
    {"Vacate", 5},
    {"Vacate-Fast", 6},
    {"ClearDirtyAttrs", 7},
    {"Suspend", 8},
    {"Continue", 9},
    {"NULL", 0},
    {"", 0},
};

const EnumNameRow change_policy_names[] = {
    {"Never", 0},       {"False", 0},        {"Always", 1}, {"IfChanged", 2}, {"If_Changed", 2},
    {"IfDifferent", 2}, {"If_Different", 2}, {"NULL", 0},   {"", 0},
};

// Pastes the prefix into three names: job_action yields job_action_from_name and job_action_name,
// both reading job_action_names. A new table must follow that naming.
#define VARKEL_ENUM_LOOKUPS(prefix)                                                               \
    int prefix##_from_name(const char* name) { return enum_value_by_name(name, prefix##_names); } \
    const char* prefix##_name(int value) { return enum_name_by_value(value, prefix##_names); }

VARKEL_ENUM_LOOKUPS(reply_result)
VARKEL_ENUM_LOOKUPS(vacate_speed)
VARKEL_ENUM_LOOKUPS(claim_state)
VARKEL_ENUM_LOOKUPS(claim_type)
VARKEL_ENUM_LOOKUPS(hook_type)
VARKEL_ENUM_LOOKUPS(vacate_type)
VARKEL_ENUM_LOOKUPS(should_transfer_files)
VARKEL_ENUM_LOOKUPS(transfer_output_when)
VARKEL_ENUM_LOOKUPS(job_action)
VARKEL_ENUM_LOOKUPS(change_policy)

#undef VARKEL_ENUM_LOOKUPS
