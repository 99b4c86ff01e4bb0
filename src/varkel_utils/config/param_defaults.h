// The compiled defaults of the configuration: the main table of every known
// key (with or without a default), the per-program override tables and the
// metaknob tables, and the lookups over them.  The tables are generated at
// build time from param_defaults.desc; the macro set and the typed lookups
// fall back to them.
//
// Invariants: the tables are constant static data, sorted so every lookup
// is a binary search; keys compare without case, upper-case letters folded
// to lower ("_" sorts before every letter), program names and metaknob
// categories with lower case folded to upper up to a '.' or ':'.  A typed
// default's value was computed from its text when the table was built (0
// when the text is not a constant expression), so no lookup allocates or
// parses.  Unknown names and indexes outside the tables give null, -1 or
// false.
#ifndef VARKEL_UTILS_CONFIG_PARAM_DEFAULTS_H
#define VARKEL_UTILS_CONFIG_PARAM_DEFAULTS_H

#include <cstdint>

enum ParamType : int {
    PARAM_TYPE_STRING = 0,
    PARAM_TYPE_INT = 1,
    PARAM_TYPE_BOOL = 2,
    PARAM_TYPE_DOUBLE = 3,
    PARAM_TYPE_LONG = 4,
};

const uint32_t PARAM_TYPE_MASK = 0x0f;
const uint32_t PARAM_FLAG_RANGED = 0x10;
const uint32_t PARAM_FLAG_PATH = 0x20;
// A default whose text its owner rewrites in place (a macro set counts
// every read of it, see MacroSet::volatile_reads).
const uint32_t PARAM_FLAG_LIVE = 0x40;

// One compiled default; the typed part follows in the derived records
// below, chosen by the type in flags (and, for a range, PARAM_FLAG_RANGED).
struct ParamDefault {
    const char* text;  // never null
    uint32_t flags;
};
struct ParamDefaultInt : ParamDefault {
    int32_t value;
};
struct ParamDefaultIntRanged : ParamDefaultInt {
    int32_t minimum, maximum;
};
struct ParamDefaultBool : ParamDefault {
    bool value;
};
struct ParamDefaultDouble : ParamDefault {
    double value;
};
struct ParamDefaultDoubleRanged : ParamDefaultDouble {
    double minimum, maximum;
};
struct ParamDefaultLong : ParamDefault {
    int64_t value;
};
struct ParamDefaultLongRanged : ParamDefaultLong {
    int64_t minimum, maximum;
};

// A null def is a known key without a default.
struct ParamTableRow {
    const char* key;
    const ParamDefault* def;
};

struct SubsysParamTable {
    const char* subsystem;
    const ParamTableRow* rows;
    int32_t count;
};

struct MetaknobCategoryRow {
    const char* category;
    const ParamTableRow* rows;
    int32_t count;
};

struct ParamDefaultInfo {
    const char* key;
    const char* text;  // null without a default
    int32_t type;      // 0 without a default
    int32_t has_default;
};

using ParamCompare = int (*)(const char* a, const char* b);

// --- comparisons and searches
// Without case, upper-case letters folded to lower.
int param_compare_names(const char* a, const char* b);
int param_compare_upto_dot(const char* a, const char* b);
int param_compare_upto_colon(const char* a, const char* b);
// key against first, the separator and second (second alone when first is
// null), in param_compare_names order, without building the joined text.
int param_compare_joined(const char* key, const char* first, char separator, const char* second);
const ParamTableRow* param_table_search(const ParamTableRow* rows, int count, const char* name, ParamCompare compare);
int param_table_search_index(const ParamTableRow* rows, int count, const char* name, ParamCompare compare);

// --- rows
const ParamTableRow* param_default_lookup_exact(const char* name);
const ParamTableRow* param_subsys_default_lookup(const char* subsystem, const char* name);
// A name with '.' is tried as "<program>.<key>" in the override tables
// first, then whole in the main table.
const ParamTableRow* param_default_lookup(const char* name);
const ParamTableRow* param_default_row(const char* name, const char* subsystem);
// The main-table index of the name, else of the text after its first '.'
// (*after_dot then points there); -1 when neither is known.
int param_default_index(const char* name, const char** after_dot = nullptr);

// --- typed defaults (found is false for a missing row or a row without
// default, and for a type the getter cannot give)
const char* param_default_string(const char* name, const char* subsystem = nullptr);
const char* param_default_string_dotted(const char* name);
int param_default_int(const char* name, const char* subsystem, bool* found);
int param_default_int_checked(const char* name, const char* subsystem, bool* found, bool* is_long, bool* truncated);
// A 64-bit row's whole value; any other row as param_default_int has it.
int64_t param_default_long(const char* name, const char* subsystem, bool* found);
bool param_default_bool(const char* name, const char* subsystem, bool* found);
double param_default_double(const char* name, const char* subsystem, bool* found);
int param_range_int(const char* name, int* min_value, int* max_value);
int param_range_long(const char* name, int64_t* min_value, int64_t* max_value);
int param_range_double(const char* name, double* min_value, double* max_value);
int param_default_type_of(const ParamTableRow* row);
int param_default_type_ranged(const ParamTableRow* row, bool* ranged);

// --- the main table by index
const char* param_default_name(int index);
const char* param_default_text(int index);
int param_default_type_at(int index);
bool param_default_is_path(int index);
// The type of a ranged row, with the matching out argument pointing at its
// minimum (the maximum follows it); 0 for any other row.
int param_default_range_at(int index, const int32_t** int_range, const double** double_range,
                           const int64_t** long_range);
int param_default_table(const ParamTableRow** rows);
int param_subsys_rows(const ParamTableRow* table, const char* subsystem, const ParamTableRow** rows);
using ParamDefaultCallback = int (*)(const ParamDefaultInfo& info, void* user);
int param_default_for_each(ParamDefaultCallback callback, void* user);

// --- metaknobs
const MetaknobCategoryRow* metaknob_category(const char* category);
const ParamTableRow* metaknob_in_category(const MetaknobCategoryRow* category, const char* name);
const char* metaknob_body(const MetaknobCategoryRow* category, const char* name);
int metaknob_flat_index(const char* category, const char* name);
const ParamTableRow* metaknob_flat_row(int index);

// The generated tables (param_defaults_table.cpp).
extern const ParamTableRow kParamDefaultRows[];
extern const int32_t kParamDefaultCount;
extern const SubsysParamTable kSubsysParamTables[];
extern const int32_t kSubsysParamTableCount;
extern const MetaknobCategoryRow kMetaknobCategories[];
extern const int32_t kMetaknobCategoryCount;
extern const ParamTableRow kMetaknobFlatRows[];
extern const int32_t kMetaknobFlatCount;

#endif
