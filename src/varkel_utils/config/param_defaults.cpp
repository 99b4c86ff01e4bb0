// Lookups over the compiled defaults; see param_defaults.h.  The tables
// themselves are generated (param_defaults_table.cpp in the build tree).
#include "varkel_utils/config/param_defaults.h"

#include <cfloat>
#include <cstring>
#include <initializer_list>

#include "platform/ascii_text.h"
#include "varkel_utils/strings/sorted_search.h"

namespace {

// Answers questions about the compiled defaults by binary search over constant tables: which row a
// name has, its value as a given type, its range, and the metaknob texts. A name is first resolved
// to a ParamTableRow, through a program's override table, the main table or both; the typed
// getters then read the row's ParamDefault, picking the derived record by the type bits in flags.
// That type test must come before the downcast, since ParamDefault has no virtual functions to
// check it. No state is kept between calls, and returned pointers lead into the tables, so callers
// must not free them.
int compare_upto(const char* a, const char* b, char end) {
    for (;; ++a, ++b) {
        unsigned char ca = (*a == end) ? 0 : ascii_toupper(static_cast<unsigned char>(*a));
        unsigned char cb = (*b == end) ? 0 : ascii_toupper(static_cast<unsigned char>(*b));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int type_of(const ParamDefault* def) { return static_cast<int>(def->flags & PARAM_TYPE_MASK); }
bool is_ranged(const ParamDefault* def) { return (def->flags & PARAM_FLAG_RANGED) != 0; }

// The search compares up to a '.', so a caller may pass a bare program name or a whole dotted key:
// "prog.key" and "PROG" find the same row.
const SubsysParamTable* subsys_table(const char* subsystem) {
    if (subsystem == nullptr) return nullptr;
    const int i = sorted_search_index(kSubsysParamTableCount, [subsystem](int at) {
        return param_compare_upto_dot(kSubsysParamTables[at].subsystem, subsystem);
    });
    return i < 0 ? nullptr : &kSubsysParamTables[i];
}

// Folds two cases into null: the name is unknown, or it is known but has no default. The typed
// getters report both as not found.
const ParamDefault* row_default(const char* name, const char* subsystem) {
    const ParamTableRow* row = param_default_row(name, subsystem);
    return row ? row->def : nullptr;
}

// Takes no subsystem, but a dotted name still goes through the override tables first, so the range
// functions can answer from a program's own row.
const ParamDefault* main_default(const char* name) {
    const ParamTableRow* row = param_default_lookup(name);
    return row ? row->def : nullptr;
}

bool valid_index(int index) { return index >= 0 && index < kParamDefaultCount; }

}  // namespace

int param_compare_names(const char* a, const char* b) {
    // Keeps just the sign of the comparison, giving -1, 0 or 1 like the other comparers here.
    const int d = ascii_stricmp(a, b);
    return (d > 0) - (d < 0);
}

int param_compare_joined(const char* key, const char* first, char separator, const char* second) {
    const char* k = key;
    // k is shared by both walks, so the second part continues where the first ended. A key that
    // runs out gives 0 against a nonzero character, which differs and returns before k can move
    // past the terminator.
    auto walk = [&k](const char* part) {
        for (const char* p = part; *p; ++p, ++k) {
            unsigned char a = ascii_tolower(static_cast<unsigned char>(*k)),
                          b = ascii_tolower(static_cast<unsigned char>(*p));
            if (a != b) return a < b ? -1 : 1;
        }
        return 0;
    };
    if (first != nullptr) {
        if (int c = walk(first)) return c;
        // With first "ab", the key "abc:x" stands at 'c' here; 'c' (99) is above ':' (58), so the
        // key sorts after the joined text.
        if (*k != separator) return static_cast<unsigned char>(*k) < static_cast<unsigned char>(separator) ? -1 : 1;
        ++k;
    }
    if (int c = walk(second)) return c;
    // Both parts matched, so leftover key text makes the key the longer one: "a:bc" against "a",
    // ':' and "b" gives 1.
    return *k ? 1 : 0;
}

int param_compare_upto_dot(const char* a, const char* b) { return compare_upto(a, b, '.'); }
int param_compare_upto_colon(const char* a, const char* b) { return compare_upto(a, b, ':'); }

int param_table_search_index(const ParamTableRow* rows, int count, const char* name, ParamCompare compare) {
    if (rows == nullptr || name == nullptr || count <= 0) return -1;
    // compare gets the table key first and the sought name second, and the rows must already be
    // sorted in the order it defines.
    return sorted_search_index(count, [=](int at) { return compare(rows[at].key, name); });
}

const ParamTableRow* param_table_search(const ParamTableRow* rows, int count, const char* name, ParamCompare compare) {
    int i = param_table_search_index(rows, count, name, compare);
    return i < 0 ? nullptr : &rows[i];
}

// A '.' is an ordinary character here: the name must match a main-table key as a whole.
const ParamTableRow* param_default_lookup_exact(const char* name) {
    return param_table_search(kParamDefaultRows, kParamDefaultCount, name, param_compare_names);
}

const ParamTableRow* param_subsys_default_lookup(const char* subsystem, const char* name) {
    const SubsysParamTable* table = subsys_table(subsystem);
    if (table == nullptr) return nullptr;
    return param_table_search(table->rows, table->count, name, param_compare_names);
}

const ParamTableRow* param_default_lookup(const char* name) {
    if (name == nullptr) return nullptr;
    if (const char* dot = std::strchr(name, '.')) {
        // The override tables are searched with the prefix alone (the
        // comparison stops at the '.').
        if (const ParamTableRow* row = param_subsys_default_lookup(name, dot + 1)) return row;
    }
    return param_default_lookup_exact(name);
}

// The search stops at the first row found, even one with a null def, so an override row without a
// default hides the main table's default for that program.
const ParamTableRow* param_default_row(const char* name, const char* subsystem) {
    if (name == nullptr) return nullptr;
    if (subsystem != nullptr) {
        if (const ParamTableRow* row = param_subsys_default_lookup(subsystem, name)) return row;
    }
    return param_default_lookup(name);
}

// The prefix is dropped rather than used: for "PROG.KEY" the main table is searched for the whole
// text, then for "KEY", and the override tables are not consulted. *after_dot is written only when
// the second search succeeds, so a caller that must tell the two apart sets it to null first.
int param_default_index(const char* name, const char** after_dot) {
    if (name == nullptr) return -1;
    int i = param_table_search_index(kParamDefaultRows, kParamDefaultCount, name, param_compare_names);
    if (i >= 0) return i;
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr) return -1;
    i = param_table_search_index(kParamDefaultRows, kParamDefaultCount, dot + 1, param_compare_names);
    if (i >= 0 && after_dot) *after_dot = dot + 1;
    return i;
}

const char* param_default_string(const char* name, const char* subsystem) {
    const ParamDefault* def = row_default(name, subsystem);
    return def ? def->text : nullptr;
}

// Unlike param_default_string, a dotted name gets no second try in the main table: "PROG.KEY" is
// answered by PROG's override table or not at all.
const char* param_default_string_dotted(const char* name) {
    if (name == nullptr) return nullptr;
    const ParamTableRow* row = nullptr;
    if (const char* dot = std::strchr(name, '.')) {
        row = param_subsys_default_lookup(name, dot + 1);
    } else {
        row = param_default_lookup_exact(name);
    }
    return row && row->def ? row->def->text : nullptr;
}

int param_default_int(const char* name, const char* subsystem, bool* found) {
    const ParamDefault* def = row_default(name, subsystem);
    // Cleared up front so that a miss, a string row and a double row need no code of their own;
    // the convertible types set it again.
    if (found) *found = false;
    if (def == nullptr) return 0;
    switch (type_of(def)) {
        case PARAM_TYPE_INT:
            if (found) *found = true;
            return static_cast<const ParamDefaultInt*>(def)->value;
        case PARAM_TYPE_BOOL:
            if (found) *found = true;
            return static_cast<const ParamDefaultBool*>(def)->value ? 1 : 0;
        case PARAM_TYPE_LONG:
            // The unsigned cast reduces modulo 2^32, so 4294967301 gives 5.
            // param_default_int_checked is the variant that clamps and reports instead.
            if (found) *found = true;
            // The low 32 bits, as a 32-bit integer holds them.
            return static_cast<int>(static_cast<uint32_t>(static_cast<const ParamDefaultLong*>(def)->value));
        default: return 0;
    }
}

int param_default_int_checked(const char* name, const char* subsystem, bool* found, bool* is_long, bool* truncated) {
    // Both flags are reset before the lookup because the path through param_default_int does not
    // touch them.
    if (is_long) *is_long = false;
    if (truncated) *truncated = false;
    const ParamDefault* def = row_default(name, subsystem);
    if (def != nullptr && type_of(def) == PARAM_TYPE_LONG) {
        if (found) *found = true;
        if (is_long) *is_long = true;
        int64_t v = static_cast<const ParamDefaultLong*>(def)->value;
        // Clamping keeps the sign and gives the nearest limit: 5000000000 becomes 2147483647 with
        // truncated set, where param_default_int would give 705032704.
        int64_t clamped = v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v);
        if (truncated) *truncated = clamped != v;
        return static_cast<int>(clamped);
    }
    return param_default_int(name, subsystem, found);
}

int64_t param_default_long(const char* name, const char* subsystem, bool* found) {
    const ParamDefault* def = row_default(name, subsystem);
    // Tested before the fallback, as param_default_int would keep just 32 bits of the value.
    if (def != nullptr && type_of(def) == PARAM_TYPE_LONG) {
        if (found) *found = true;
        return static_cast<const ParamDefaultLong*>(def)->value;
    }
    return param_default_int(name, subsystem, found);
}

bool param_default_bool(const char* name, const char* subsystem, bool* found) {
    // A string row yields false as well, so a caller has to look at found to tell it from a
    // default of false.
    return param_default_int(name, subsystem, found) != 0;
}

double param_default_double(const char* name, const char* subsystem, bool* found) {
    const ParamDefault* def = row_default(name, subsystem);
    if (found) *found = false;
    if (def == nullptr) return 0.0;
    double v = 0.0;
    switch (type_of(def)) {
        case PARAM_TYPE_INT: v = static_cast<const ParamDefaultInt*>(def)->value; break;
        case PARAM_TYPE_BOOL: v = static_cast<const ParamDefaultBool*>(def)->value ? 1.0 : 0.0; break;
        case PARAM_TYPE_DOUBLE: v = static_cast<const ParamDefaultDouble*>(def)->value; break;
        // A double holds integers exactly up to 2^53; a larger 64-bit default may be rounded.
        case PARAM_TYPE_LONG: v = static_cast<double>(static_cast<const ParamDefaultLong*>(def)->value); break;
        default: return 0.0;
    }
    if (found) *found = true;
    return v;
}

int param_range_int(const char* name, int* min_value, int* max_value) {
    const ParamDefault* def = main_default(name);
    if (def == nullptr) return -1;
    // An integer row without a range still succeeds, with the full span of int as its limits.
    // Boolean, double and string rows return -1 and leave the out arguments as they were.
    int lo = INT32_MIN, hi = INT32_MAX;
    if (type_of(def) == PARAM_TYPE_INT) {
        if (is_ranged(def)) {
            lo = static_cast<const ParamDefaultIntRanged*>(def)->minimum;
            hi = static_cast<const ParamDefaultIntRanged*>(def)->maximum;
        }
    } else if (type_of(def) == PARAM_TYPE_LONG) {
        if (is_ranged(def)) {
            // A 64-bit limit outside int is pulled to the nearest int, so a maximum of 10000000000
            // is reported as 2147483647.
            auto clamp = [](int64_t v) {
                return static_cast<int>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
            };
            lo = clamp(static_cast<const ParamDefaultLongRanged*>(def)->minimum);
            hi = clamp(static_cast<const ParamDefaultLongRanged*>(def)->maximum);
        }
    } else {
        return -1;
    }
    if (min_value) *min_value = lo;
    if (max_value) *max_value = hi;
    return 0;
}

int param_range_long(const char* name, int64_t* min_value, int64_t* max_value) {
    const ParamDefault* def = main_default(name);
    if (def == nullptr) return -1;
    int64_t lo, hi;
    if (type_of(def) == PARAM_TYPE_INT) {
        // A 32-bit row keeps 32-bit limits even when asked for in 64 bits, so a value read as
        // 64-bit still has to fit the type of its row.
        lo = INT32_MIN;
        hi = INT32_MAX;
        if (is_ranged(def)) {
            lo = static_cast<const ParamDefaultIntRanged*>(def)->minimum;
            hi = static_cast<const ParamDefaultIntRanged*>(def)->maximum;
        }
    } else if (type_of(def) == PARAM_TYPE_LONG) {
        lo = INT64_MIN;
        hi = INT64_MAX;
        if (is_ranged(def)) {
            lo = static_cast<const ParamDefaultLongRanged*>(def)->minimum;
            hi = static_cast<const ParamDefaultLongRanged*>(def)->maximum;
        }
    } else {
        return -1;
    }
    if (min_value) *min_value = lo;
    if (max_value) *max_value = hi;
    return 0;
}

int param_range_double(const char* name, double* min_value, double* max_value) {
    const ParamDefault* def = main_default(name);
    if (def == nullptr || type_of(def) != PARAM_TYPE_DOUBLE) return -1;
    // -DBL_MAX is the lowest finite double; DBL_MIN would be the smallest positive normal one.
    double lo = -DBL_MAX, hi = DBL_MAX;
    if (is_ranged(def)) {
        lo = static_cast<const ParamDefaultDoubleRanged*>(def)->minimum;
        hi = static_cast<const ParamDefaultDoubleRanged*>(def)->maximum;
    }
    if (min_value) *min_value = lo;
    if (max_value) *max_value = hi;
    return 0;
}

int param_default_type_of(const ParamTableRow* row) {
    // -1 rather than 0, because 0 is PARAM_TYPE_STRING.
    if (row == nullptr || row->def == nullptr) return -1;
    return type_of(row->def);
}

int param_default_type_ranged(const ParamTableRow* row, bool* ranged) {
    if (ranged) *ranged = row && row->def && is_ranged(row->def);
    return param_default_type_of(row);
}

const char* param_default_name(int index) { return valid_index(index) ? kParamDefaultRows[index].key : nullptr; }

const char* param_default_text(int index) {
    return valid_index(index) && kParamDefaultRows[index].def ? kParamDefaultRows[index].def->text : nullptr;
}

int param_default_type_at(int index) {
    return valid_index(index) ? param_default_type_of(&kParamDefaultRows[index]) : -1;
}

bool param_default_is_path(int index) {
    return valid_index(index) && kParamDefaultRows[index].def &&
           (kParamDefaultRows[index].def->flags & PARAM_FLAG_PATH) != 0;
}

// The out argument that matches the row's type is the one written, so the returned type tells the
// caller which pointer to read. Returning 0 for no range is unambiguous because string rows, whose
// type is 0, have no case here.
int param_default_range_at(int index, const int32_t** int_range, const double** double_range,
                           const int64_t** long_range) {
    if (!valid_index(index)) return 0;
    const ParamDefault* def = kParamDefaultRows[index].def;
    if (def == nullptr || !is_ranged(def)) return 0;
    switch (type_of(def)) {
        case PARAM_TYPE_INT:
            if (int_range) *int_range = &static_cast<const ParamDefaultIntRanged*>(def)->minimum;
            return PARAM_TYPE_INT;
        case PARAM_TYPE_DOUBLE:
            if (double_range) *double_range = &static_cast<const ParamDefaultDoubleRanged*>(def)->minimum;
            return PARAM_TYPE_DOUBLE;
        case PARAM_TYPE_LONG:
            if (long_range) *long_range = &static_cast<const ParamDefaultLongRanged*>(def)->minimum;
            return PARAM_TYPE_LONG;
        default: return 0;
    }
}

int param_default_table(const ParamTableRow** rows) {
    if (rows) *rows = kParamDefaultRows;
    return kParamDefaultCount;
}

int param_subsys_rows(const ParamTableRow* table, const char* subsystem, const ParamTableRow** rows) {
    // The override tables belong to the main table, for which null also stands; another table has
    // no program rows.
    if (table != nullptr && table != kParamDefaultRows) return 0;
    const SubsysParamTable* sub = subsys_table(subsystem);
    if (sub == nullptr) return 0;
    if (rows) *rows = sub->rows;
    return sub->count;
}

int param_default_for_each(ParamDefaultCallback callback, void* user) {
    if (callback == nullptr) return 0;
    for (int i = 0; i < kParamDefaultCount; ++i) {
        const ParamTableRow& row = kParamDefaultRows[i];
        // Type 0 stands both for a string and for no default, so has_default is what separates
        // them. info lives for one turn of the loop, while its key and text point into the tables
        // and outlast it.
        ParamDefaultInfo info{row.key, row.def ? row.def->text : nullptr, row.def ? type_of(row.def) : 0,
                              row.def ? 1 : 0};
        // A nonzero result ends the walk and becomes the return value, so a callback that wants to
        // go on must return 0.
        if (int rc = callback(info, user)) return rc;
    }
    return 0;
}

const MetaknobCategoryRow* metaknob_category(const char* category) {
    if (category == nullptr) return nullptr;
    // The comparison stops at ':', so a full "category:name" text can be passed without being cut
    // first.
    const int i = sorted_search_index(kMetaknobCategoryCount, [category](int at) {
        return param_compare_upto_colon(kMetaknobCategories[at].category, category);
    });
    return i < 0 ? nullptr : &kMetaknobCategories[i];
}

const ParamTableRow* metaknob_in_category(const MetaknobCategoryRow* category, const char* name) {
    // Lets the result of metaknob_category be passed straight in: a miss there ends as a miss
    // here.
    if (category == nullptr) return nullptr;
    return param_table_search(category->rows, category->count, name, param_compare_names);
}

const char* metaknob_body(const MetaknobCategoryRow* category, const char* name) {
    const ParamTableRow* row = metaknob_in_category(category, name);
    return row && row->def ? row->def->text : nullptr;
}

int metaknob_flat_index(const char* category, const char* name) {
    if (category == nullptr || name == nullptr) return -1;
    // category must be bare here, unlike in metaknob_category, since its whole text is compared
    // before the ':' is expected.
    return sorted_search_index(kMetaknobFlatCount, [category, name](int at) {
        return param_compare_joined(kMetaknobFlatRows[at].key, category, ':', name);
    });
}

const ParamTableRow* metaknob_flat_row(int index) {
    // The -1 of a failed metaknob_flat_index is accepted and gives null.
    return index >= 0 && index < kMetaknobFlatCount ? &kMetaknobFlatRows[index] : nullptr;
}
