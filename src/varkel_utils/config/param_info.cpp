// The typed lookups of the global configuration, and the process switches
// read from it; see param_info.h.
//
// Every stop for a bad configured value goes through
// VARKEL_CONFIG_FATAL, whose hook may throw: texts held across such a stop
// live in MallocText so unwinding frees them.
#include "varkel_utils/config/param_info.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii_text.h"
#include "varkel_utils/config/internal/config_if_state.h"
#include "varkel_utils/config/config_lock.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/regex.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Reads the process-wide macro set and turns its text into strings, booleans, numbers, word lists
// and program paths; it also stores values, tells where they came from and walks the entries. A
// typed getter can take its default and range from the compiled tables, then fetches the expanded
// text through param_get_string, parses it and checks it. Missing or empty text gives the default,
// while bad text stops through VARKEL_CONFIG_FATAL. Functions here call one another while holding
// ConfigLock, so the lock must nest within a thread.
const int kParamVerbose = D_CONFIG | 0x100;
const char kListDelimiters[] = ", \t\r\n";

// Makes null and "" the same answer, which is why a setting written with an empty value reads as
// unset throughout the getters.
const char* absent_if_empty(const char* text) { return (text != nullptr && *text != '\0') ? text : nullptr; }

MacroEvalContext default_context() {
    MacroEvalContext ctx;
    init_macro_eval_context(ctx);
    return ctx;
}

// Builds a context for a named program instead of the running one: it starts zeroed, and empty
// names become null so that there is one form of "no name". The string getters replace use_mask
// afterwards.
MacroEvalContext context_for(const char* local_name, const char* subsys) {
    MacroEvalContext ctx{};
    ctx.local_name = absent_if_empty(local_name);
    ctx.subsys = absent_if_empty(subsys);
    ctx.use_mask = 2;
    return ctx;
}

// The running program's configuration prefix, null when it has none.
const char* config_prefix() { return absent_if_empty(get_mySubSystem()->getConfigName()); }

// A null name is a caller's error and stops here, whereas an unknown name is an ordinary miss.
void require_name(const char* name) { VARKEL_ASSERT_AS(name != nullptr, "name"); }

// The global configuration; its first use also hands the debug log its
// lookups, so the log reads what the configuration holds.
MacroSet& global_set() {
    // The static initializer runs param_fill_log_settings once, and the comma expression then
    // yields true. That call must not come back into global_set, since re-entering the
    // initialization of a static is undefined.
    static const bool announced = (param_fill_log_settings(), true);
    (void)announced;
    return config_macro_set();
}

// The source the typed stores attribute their values to.
const MacroSource kOverSource = {0, 0, MACRO_SOURCE_OVER, -2, -1, -2};

// Splits text at the list delimiters, calling take for each word.
template <typename Take>
void for_each_word(const char* text, Take take) {
    // Runs of delimiters give no empty words: in "a, b" the comma hands over "a", the space finds
    // word empty, and the end of the text hands over "b". The same string is reused for the next
    // word, so take must copy what it wants to keep.
    std::string word;
    for (const char* p = text;; ++p) {
        // The terminator is handled as a delimiter so that the last word is delivered before the
        // loop ends.
        if (*p == '\0' || strchr(kListDelimiters, *p) != nullptr) {
            if (!word.empty()) take(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- strings

char* param_get_string_ctx(const char* name, MacroEvalContext& ctx) {
    // The base of the string getters. The result is allocated text that the caller frees, and null
    // means unset, empty, or empty once expanded, so callers need no separate test for "".
    ConfigLock lock;
    require_name(name);
    MacroSet& set = global_set();
    const char* raw = macro_lookup(name, set, ctx);
    if (raw == nullptr || *raw == '\0') return nullptr;
    char* value = macro_expand(raw, set, ctx);
    // Text that is not empty can still expand to nothing; it is freed here and reported like a
    // missing setting.
    if (value != nullptr && *value == '\0') {
        free(value);
        return nullptr;
    }
    return value;
}

char* param_get_string(const char* name) {
    ConfigLock lock;
    MacroEvalContext ctx = default_context();
    ctx.use_mask = 3;
    return param_get_string_ctx(name, ctx);
}

char* param_get_string_for(const char* name, const char* local_name, const char* subsys, const char* cwd) {
    ConfigLock lock;
    MacroEvalContext ctx = context_for(local_name, subsys);
    ctx.cwd = cwd;
    ctx.use_mask = 3;
    return param_get_string_ctx(name, ctx);
}

// out is assigned in both cases, so the return value is what tells a configured value from the
// default. def is copied as it stands, without macro expansion.
bool param_get_string(std::string& out, const char* name, const char* def) {
    ConfigLock lock;
    MallocText value(param_get_string(name));
    out = value ? value.get() : (def ? def : "");
    return value != nullptr;
}

bool param_get_string(MyString& out, const char* name, const char* def) {
    ConfigLock lock;
    std::string text;
    bool found = param_get_string(text, name, def);
    out = text.c_str();
    return found;
}

// The null case relies on VARKEL_CONFIG_FATAL not coming back; callers may then use the result
// without a test, and they own it.
char* param_get_required(const char* name) {
    ConfigLock lock;
    char* value = param_get_string(name);
    if (value == nullptr) VARKEL_CONFIG_FATAL("Please define config file entry to non-null value: %s", name);
    return value;
}

// Returns the text before expansion. It belongs to the configuration, so the caller must not free
// it.
const char* param_lookup_raw(const char* name) {
    ConfigLock lock;
    require_name(name);
    MacroEvalContext ctx = default_context();
    return absent_if_empty(macro_lookup(name, global_set(), ctx));
}

bool param_is_set(const char* name) {
    ConfigLock lock;
    const char* raw = param_lookup_raw(name);
    if (raw == nullptr) return false;
    // A raw text is not enough to count as set: it is expanded as well, because the getters treat
    // an empty expansion as unset.
    MacroEvalContext ctx = default_context();
    MallocText value(macro_expand(raw, global_set(), ctx));
    return value != nullptr && *value != '\0';
}

bool param_is_written(const char* name) {
    ConfigLock lock;
    require_name(name);
    MacroEvalContext ctx = default_context();
    // Leaves the compiled defaults out of the lookup, so the answer is about what was written or
    // stored. Unlike param_is_set, the text is not expanded.
    ctx.without_default = 1;
    return absent_if_empty(macro_lookup(name, global_set(), ctx)) != nullptr;
}

namespace {
// Whether the set value parses as a boolean equal to wanted.
bool param_is(const char* name, bool wanted) {
    ConfigLock lock;
    MallocText value(param_get_string(name));
    bool parsed = false;
    // Unset or unparsable text gives false whatever is wanted, without stopping the program.
    // param_is_true and param_is_false can therefore both be false for one name, and neither is
    // the negation of the other.
    return value && parse_config_bool(value.get(), parsed, nullptr, nullptr, name) && parsed == wanted;
}
}  // namespace

bool param_is_true(const char* name) { return param_is(name, true); }
bool param_is_false(const char* name) { return param_is(name, false); }

// ---------------------------------------------------------------- typed

bool param_get_bool(const char* name, bool default_value, bool do_log, const lodax::Lodax* me,
                    const lodax::Lodax* target, bool use_param_table) {
    ConfigLock lock;
    require_name(name);
    if (use_param_table) {
        bool found = false;
        bool table_default = param_default_bool(name, config_prefix(), &found);
        // The compiled default wins over the caller's, and it is put in place before the messages
        // below quote it.
        if (found) default_value = table_default;
    }
    MallocText value(param_get_string(name));
    if (value) {
        bool result = false;
        // me and target are handed to the parser so that the text may be an expression over those
        // records.
        if (parse_config_bool(value.get(), result, me, target, name)) return result;
        VARKEL_CONFIG_FATAL(
            "%s in the varkel configuration  is not a valid boolean (\"%s\").  Please set it to True or False "
            "(default is %s)",
            name, value.get(), default_value ? "True" : "False");
    }
    if (do_log) {
        dprintf(kParamVerbose, "%s is undefined, using default value of %s\n", name, default_value ? "True" : "False");
    }
    return default_value;
}

int param_get_bool_int(const char* name, int default_value) {
    ConfigLock lock;
    return param_get_bool(name, default_value != 0, true, nullptr, nullptr, true) ? 1 : 0;
}

// Decides by the first letter alone, so "T", "true" and other text starting with t are true
// without a parse. Text such as "1", and an unset name, go on to param_get_bool, which reads the
// setting again.
bool param_get_bool_fast(const char* name, bool default_value) {
    ConfigLock lock;
    MallocText value(param_get_string(name));
    if (value) {
        char c = value.get()[0];
        if (c == 'T' || c == 't') return true;
        if (c == 'F' || c == 'f') return false;
    }
    return param_get_bool(name, default_value, true, nullptr, nullptr, true);
}

// Returns true when configured text was read into value. Otherwise it returns false, and value
// holds the default if one is in use or is left as the caller had it.
bool param_get_int_ex(const char* name, int& value, bool use_default, int default_value, bool check_ranges,
                      int min_value, int max_value, const lodax::Lodax* me, const lodax::Lodax* target,
                      bool use_param_table) {
    ConfigLock lock;
    require_name(name);
    if (use_param_table) {
        bool found = false, is_long = false, truncated = false;
        int table_default = param_default_int_checked(name, config_prefix(), &found, &is_long, &truncated);
        // A 64-bit row read as int is reported in either case, but a clamped default is logged as
        // a failure and one that fits as a mere warning.
        if (is_long) {
            if (truncated) {
                dprintf(D_CONFIG | D_FAILURE, "Error - long param %s was fetched as integer and truncated\n", name);
            } else {
                dprintf(D_CONFIG, "Warning - long param %s fetched as integer\n", name);
            }
        }
        if (found) {
            default_value = table_default;
            // A default from the table is applied even when the caller passed use_default as
            // false.
            use_default = true;
        }
        int lo = INT32_MIN, hi = INT32_MAX;
        // An integer row takes over the caller's limits and turns the check on, also when the row
        // has no range of its own: the limits are then those of int. For a boolean, double or
        // string row the caller's limits stay.
        if (param_range_int(name, &lo, &hi) == 0) {
            min_value = lo;
            max_value = hi;
            check_ranges = true;
        }
    }
    MallocText text(param_get_string(name));
    if (!text) {
        dprintf(kParamVerbose, "%s is undefined, using default value of %d\n", name, default_value);
        if (use_default) value = default_value;
        return false;
    }
    // Parsed in a wider type than the result, so that a value too large for int can be refused
    // instead of wrapping.
    long long v = 0;
    int error = 0;
    if (!parse_config_long(text.get(), v, me, target, name, &error)) {
        // Separates text that parsed but did not evaluate to an integer from text that is no
        // expression; both stop.
        if (error == CONFIG_PARSE_EVALUATION_FAILED) {
            VARKEL_CONFIG_FATAL(
                "Invalid result (not an integer) for %s (%s) in varkel configuration.  Please set it to an "
                "integer expression in the range %d to %d (default %d).",
                name, text.get(), min_value, max_value, default_value);
        }
        VARKEL_CONFIG_FATAL(
            "Invalid expression for %s (%s) in varkel configuration.  Please set it to an integer expression "
            "in the range %d to %d (default %d).",
            name, text.get(), min_value, max_value, default_value);
    }
    // Checked regardless of check_ranges, because the cast at the end needs it: 3000000000 is
    // above 2147483647 and stops here.
    if (v < INT32_MIN || v > INT32_MAX) {
        VARKEL_CONFIG_FATAL(
            "%s in the varkel configuration is out of bounds for an integer (%s).  Please set it to an integer "
            "in the range %d to %d (default %d).",
            name, text.get(), min_value, max_value, default_value);
    }
    // Both limits are inclusive: with a minimum of 1, the value 1 passes and 0 stops.
    if (check_ranges && v < min_value) {
        VARKEL_CONFIG_FATAL(
            "%s in the varkel configuration is too low (%s).  Please set it to an integer in the range %d to "
            "%d (default %d).",
            name, text.get(), min_value, max_value, default_value);
    }
    if (check_ranges && v > max_value) {
        VARKEL_CONFIG_FATAL(
            "%s in the varkel configuration is too high (%s).  Please set it to an integer in the range %d to "
            "%d (default %d).",
            name, text.get(), min_value, max_value, default_value);
    }
    value = static_cast<int>(v);
    return true;
}

int param_get_int(const char* name, int default_value, int min_value, int max_value, bool use_param_table) {
    ConfigLock lock;
    int value = default_value;
    // With use_default true, value is filled whether or not the name is set, so the returned flag
    // can be ignored.
    param_get_int_ex(name, value, true, default_value, true, min_value, max_value, nullptr, nullptr, use_param_table);
    return value;
}

namespace {

// The table's default and range of a 64-bit read, in force over the
// caller's when the table has them.
void long_table_row(const char* name, int64_t& default_value, int64_t& min_value, int64_t& max_value) {
    bool found = false;
    const int64_t table_default = param_default_long(name, config_prefix(), &found);
    if (found) default_value = table_default;
    int64_t lo = INT64_MIN, hi = INT64_MAX;
    // An int row supplies 32-bit limits here, so a 64-bit read of such a setting still refuses
    // 3000000000.
    if (param_range_long(name, &lo, &hi) == 0) {
        min_value = lo;
        max_value = hi;
    }
}

// what: the start of the message, naming the value and where it is.
[[noreturn]] void long_refused(const std::string& what, const char* expression, int64_t min_value, int64_t max_value,
                               int64_t default_value) {
    // expression is either " expression" or empty, fitting the sentence to parse failures or range
    // failures. The casts make the arguments match %lld whatever type int64_t is.
    VARKEL_CONFIG_FATAL("%s.  Please set it to an integer%s in the range %lld to %lld (default %lld).", what.c_str(),
                        expression, static_cast<long long>(min_value), static_cast<long long>(max_value),
                        static_cast<long long>(default_value));
}

}  // namespace

int64_t param_get_long(const char* name, int64_t default_value, int64_t min_value, int64_t max_value,
                       bool use_param_table) {
    ConfigLock lock;
    require_name(name);
    // The table's values overwrite the local parameters, so the checks and messages below use one
    // set of limits.
    if (use_param_table) long_table_row(name, default_value, min_value, max_value);
    MallocText text(param_get_string(name));
    if (!text) return default_value;
    long long v = 0;
    int error = 0;
    // Built before the parse and held in a std::string, which is released if the fatal hook
    // throws.
    const std::string shown = std::string(name) + " (" + text.get() + ")";
    if (!parse_config_long(text.get(), v, nullptr, nullptr, name, &error)) {
        const char* kind = error == CONFIG_PARSE_EVALUATION_FAILED ? "Invalid result (not an integer) for "
                                                                   : "Invalid expression for ";
        long_refused(kind + shown + " in varkel configuration", " expression", min_value, max_value, default_value);
    }
    const std::string where = std::string(name) + " in the varkel configuration is ";
    // No check against the limits of int is needed as in param_get_int_ex, since the parsed type
    // is as wide as the result.
    if (v < min_value) {
        long_refused(where + "too low (" + text.get() + ")", "", min_value, max_value, default_value);
    }
    if (v > max_value) {
        long_refused(where + "too high (" + text.get() + ")", "", min_value, max_value, default_value);
    }
    return v;
}

int param_get_int_plain(const char* name, int default_value, int min_value, int max_value, bool use_param_table) {
    ConfigLock lock;
    return param_get_int(name, default_value, min_value, max_value, use_param_table);
}

double param_get_double(const char* name, double default_value, double min_value, double max_value,
                        const lodax::Lodax* me, const lodax::Lodax* target, bool use_param_table) {
    ConfigLock lock;
    require_name(name);
    if (use_param_table) {
        bool found = false;
        double table_default = param_default_double(name, config_prefix(), &found);
        if (found) default_value = table_default;
        double lo = -DBL_MAX, hi = DBL_MAX;
        // Succeeds for double rows alone. An integer row can still supply the default above, but
        // the caller's limits then stay in force.
        if (param_range_double(name, &lo, &hi) == 0) {
            min_value = lo;
            max_value = hi;
        }
    }
    MallocText text(param_get_string(name));
    if (!text) {
        dprintf(kParamVerbose, "%s is undefined, using default value of %f\n", name, default_value);
        return default_value;
    }
    double v = 0;
    int error = 0;
    // On failure the error code picks the message: a result that is not a number, or text that is
    // no expression.
    if (!parse_config_double(text.get(), v, me, target, name, &error)) {
        if (error == CONFIG_PARSE_EVALUATION_FAILED) {
            VARKEL_CONFIG_FATAL(
                "Invalid result (not a number) for %s (%s) in varkel configuration.  Please set it to a numeric "
                "expression in the range %lg to %lg (default %lg).",
                name, text.get(), min_value, max_value, default_value);
        }
        VARKEL_CONFIG_FATAL(
            "Invalid expression for %s (%s) in varkel configuration.  Please set it to a numeric expression in "
            "the range %lg to %lg (default %lg).",
            name, text.get(), min_value, max_value, default_value);
    }
    if (v < min_value) {
        VARKEL_CONFIG_FATAL(
            "%s in the varkel configuration is too low (%s).  Please set it to a number in the range %lg to %lg "
            "(default %lg).",
            name, text.get(), min_value, max_value, default_value);
    }
    if (v > max_value) {
        VARKEL_CONFIG_FATAL(
            "%s in the varkel configuration is too high (%s).  Please set it to a number in the range %lg to "
            "%lg (default %lg).",
            name, text.get(), min_value, max_value, default_value);
    }
    return v;
}

// ---------------------------------------------------------------- lists

bool param_get_name_set(const char* name, AttrNameSet& names) {
    ConfigLock lock;
    MallocText value(param_get_string(name));
    if (!value) return false;
    // names is added to, not cleared. The function returns true once the setting has text, even if
    // that text is nothing but delimiters and no name goes in.
    for_each_word(value.get(), [&](const std::string& word) { names.insert(word); });
    return true;
}

// The result says whether the list grew, not whether the setting exists: when the words are all
// present already it is false.
bool param_append_unique(const char* name, StringList& list, bool ignore_case) {
    ConfigLock lock;
    MallocText value(param_get_string(name));
    if (!value) return false;
    bool appended = false;
    for_each_word(value.get(), [&](const std::string& word) {
        // Tested against the list as it grows, so a word repeated within one setting is appended
        // once.
        bool present = ignore_case ? list.containsNoCase(word.c_str()) : list.contains(word.c_str());
        if (!present) {
            list.append(word.c_str());
            appended = true;
        }
    });
    return appended;
}

// The value is parsed as an expression, stored as "_varkel_bool" in a
// scratch copy of me and evaluated against target as a string.
bool param_eval_string(std::string& out, const char* name, const char* def, const lodax::Lodax* me,
                       const lodax::Lodax* target) {
    ConfigLock lock;
    MallocText value(param_get_string(name));
    if (!value) {
        out = def ? def : "";
        return false;
    }
    // out takes the plain text first, so when parsing or evaluation fails the caller gets false
    // together with the unevaluated text.
    out = value.get();
    lodax::ExprTree* expr = nullptr;
    if (ParseLodaxExpr(value.get(), expr) != 0 || expr == nullptr) return false;
    compat_lodax::Lodax scratch;
    if (me != nullptr) scratch.UpdateFromChain(*me);
    // The expression is deleted here just when the insertion is refused; after a successful one it
    // belongs to the scratch record.
    if (!scratch.InsertAttrText("_varkel_bool", expr)) {
        delete expr;
        return false;
    }
    std::string result;
    // Evaluated into a separate string so that a failure leaves the plain text in out.
    if (!scratch.EvaluateText("_varkel_bool", target, result)) return false;
    out = result;
    return true;
}

// ---------------------------------------------------------------- origin

namespace {

// Positions it on the set entry prefix.name; false when there is none.
bool at_entry(MacroSetIterator& it, MacroSet& set, const char* name, const char* prefix, MyString& name_used) {
    ConfigLock lock;
    MacroItem* item = find_macro_item(name, prefix, set);
    if (item == nullptr) return false;
    // The index is the item's distance from the start of the table, so it holds until the table is
    // reordered.
    it.set_index = static_cast<int>(item - set.table);
    it.at_default = false;
    name_used = item->key;
    return true;
}

// Positions it on a compiled default row with the name it was found as.
void at_default_row(MacroSetIterator& it, const ParamTableRow* row, const std::string& prefix_dot,
                    MyString& name_used) {
    ConfigLock lock;
    std::string used = prefix_dot;
    // The prefix is put in upper case while the key keeps its table spelling, so one row is
    // reported under one name however the caller typed the program.
    for (char& c : used) c = static_cast<char>(ascii_toupper(static_cast<unsigned char>(c)));
    used += row->key;
    name_used = used.c_str();
    it.at_default = true;
    // This is an index into the main table even when the row came from an override table, and -1
    // if the key is not there. The exact row has to be found again from name_used.
    it.default_index = param_default_index(row->key);
}

}  // namespace

// The first match wins, in this order: the entry under the local name, the entry under the
// subsystem, the subsystem's compiled override, the plain entry, the override named by a dotted
// name, and the main table's default.
bool param_lookup_begin(MacroSetIterator& it, const char* name, const char* subsys, const char* local_name,
                        MyString& name_used) {
    ConfigLock lock;
    require_name(name);
    MacroSet& set = global_set();
    // Starts from a fresh iterator, so a position left from an earlier lookup cannot show through
    // after a miss.
    it = MacroSetIterator(set, 0);
    name_used = "";
    subsys = absent_if_empty(subsys);
    local_name = absent_if_empty(local_name);
    if (local_name != nullptr && at_entry(it, set, name, local_name, name_used)) return true;
    if (subsys != nullptr) {
        if (at_entry(it, set, name, subsys, name_used)) return true;
        // A program's compiled override comes before the plain entry: if the set holds KEY but not
        // PROG.KEY, and PROG's override table has KEY, the override is the one found.
        if (const ParamTableRow* row = param_subsys_default_lookup(subsys, name)) {
            at_default_row(it, row, std::string(subsys) + ".", name_used);
            return true;
        }
    }
    if (at_entry(it, set, name, nullptr, name_used)) return true;
    const char* dot = strchr(name, '.');
    if (dot != nullptr) {
        // For "PROG.KEY" this leaves "PROG" as the program and dot + 1 as "KEY".
        std::string before(name, dot - name);
        if (const ParamTableRow* row = param_subsys_default_lookup(before.c_str(), dot + 1)) {
            at_default_row(it, row, before + ".", name_used);
            return true;
        }
    }
    // A known key without a default also counts as found.
    if (const ParamTableRow* row = param_default_lookup_exact(name)) {
        at_default_row(it, row, "", name_used);
        return true;
    }
    return false;
}

const char* param_lookup_with_origin(const char* name, const char* subsys, const char* local_name, MyString& name_used,
                                     std::string* default_text, MacroMeta* meta) {
    ConfigLock lock;
    MacroSetIterator it;
    bool found = param_lookup_begin(it, name, subsys, local_name, name_used);
    if (default_text != nullptr) {
        // Looks up the name under which the value was found, so a dotted result is compared with
        // that program's override and not with the main table's default.
        const char* text = found ? param_default_string_dotted(name_used.c_str()) : nullptr;
        *default_text = text ? text : "";
    }
    if (!found) return nullptr;
    MacroSet& set = global_set();
    const char* raw = nullptr;
    // The iterator knows just a main-table index, so the row is looked up again by name_used,
    // split at its '.' when it has one.
    if (it.at_default) {
        const char* dot = strchr(name_used.c_str(), '.');
        const ParamTableRow* row =
            dot ? param_subsys_default_lookup(std::string(name_used.c_str(), dot - name_used.c_str()).c_str(), dot + 1)
                : param_default_lookup_exact(name_used.c_str());
        // A row without a default gives "" so that null keeps its meaning of not found.
        raw = (row != nullptr && row->def != nullptr) ? row->def->text : "";
    } else {
        raw = set.table[it.set_index].raw_value;
    }
    // When no record of the origin exists, *meta is left as the caller set it.
    if (meta != nullptr) {
        if (!it.at_default && set.metat != nullptr) {
            *meta = set.metat[it.set_index];
        } else if (it.at_default) {
            const MacroMeta* shared = macro_iter_meta(it);
            if (shared != nullptr) *meta = *shared;
        }
    }
    return raw;
}

// ---------------------------------------------------------------- stores

const char* param_exchange_raw(const char* name, const char* text) {
    ConfigLock lock;
    require_name(name);
    MacroSet& set = global_set();
    MacroItem* item = find_macro_item(name, nullptr, set);
    // Clearing a name that has no entry changes nothing, so no entry is created for it.
    if (item == nullptr) {
        if (text == nullptr) return nullptr;
        MacroEvalContext ctx = default_context();
        // The option is switched on for this one insertion and then put back, so other stores keep
        // the set's own policy.
        unsigned options = set.options;
        set.options |= MACRO_SET_STORE_DEFAULTS;  // the entry must exist to hold text
        macro_insert(name, "", set, kOverSource, ctx);
        set.options = options;
        item = find_macro_item(name, nullptr, set);
        if (item == nullptr) return nullptr;
    }
    const char* previous = item->raw_value;
    // The pointer itself is stored and the text is not copied, so text must stay valid as long as
    // the entry refers to it. The caller gets the old pointer back and can pass it in again to
    // undo the exchange.
    item->raw_value = text ? text : "";
    // The field was written directly, without macro_insert, so the change has to be announced
    // here.
    note_config_change();
    return previous;
}

void param_store(const char* name, const char* value) {
    ConfigLock lock;
    // A null name or value is ignored; param_store_unchecked leaves that test to its callers.
    if (name == nullptr || value == nullptr) return;
    param_store_unchecked(name, value);
}

void param_store_unchecked(const char* name, const char* value) {
    ConfigLock lock;
    MacroEvalContext ctx = default_context();
    macro_insert(name, value, global_set(), kOverSource, ctx);
}

char* param_expand_text(const char* text) {
    ConfigLock lock;
    MacroEvalContext ctx = default_context();
    // The caller frees the result. Unlike in param_get_string, an expansion to "" is not turned
    // into null.
    return macro_expand(text, global_set(), ctx);
}

char* param_expand_text_for(const char* text, const char* local_name, const char* subsys, bool use_defaults) {
    ConfigLock lock;
    MacroEvalContext ctx = context_for(local_name, subsys);
    // The flag has the opposite sense of the parameter: use_defaults true gives 0.
    ctx.without_default = use_defaults ? 0 : 1;
    return macro_expand(text, global_set(), ctx);
}

bool param_eval_condition(const char* condition, bool& result, const char* local_name, const char* subsys,
                          std::string& error) {
    ConfigLock lock;
    MacroEvalContext ctx = context_for(local_name, subsys);
    return evaluate_if_condition(condition, result, error, global_set(), ctx);
}

// ---------------------------------------------------------------- walks

void param_for_each(unsigned options, ParamWalkCallback callback, void* user) {
    ConfigLock lock;
    MacroSet& set = global_set();
    // sorted differs from size when entries were added since the last sort. Sorting must come
    // before the iterator is made, because it moves the entries that the iterator refers to by
    // index.
    if (set.sorted != set.size) macro_set_sort(set);
    MacroSetIterator it(set, options);
    while (!macro_iter_done(it)) {
        // The callback runs with the lock held and ends the walk by returning false.
        if (!callback(user, it)) break;
        macro_iter_next(it);
    }
}

const char* param_iter_origin(MacroSetIterator& it, int& use_count, int& ref_count, std::string& source_name,
                              int& line) {
    ConfigLock lock;
    const MacroMeta* meta = macro_iter_meta(it);
    // Without a record of the origin the counts are -1, the line is -2 and the source name is
    // empty; the value is still returned.
    if (meta == nullptr) {
        use_count = ref_count = -1;
        line = -2;
        source_name.clear();
    } else {
        use_count = meta->use_count;
        ref_count = meta->ref_count;
        line = meta->source_line;
        MyString text;
        meta->getSource(text, it.set);
        source_name = text.c_str();
        // The source alone: the line is given apart.
        size_t comma = source_name.find(", line ");
        if (comma != std::string::npos) source_name.resize(comma);
    }
    return macro_iter_value(it);
}

namespace {

// Carries the compiled pattern and the caller's own callback and user pointer through the single
// user argument of param_for_each.
struct MatchingWalk {
    Regex regex;
    ParamWalkCallback callback;
    void* user;
};

bool walk_matching(void* user, MacroSetIterator& it) {
    ConfigLock lock;
    MatchingWalk* walk = static_cast<MatchingWalk*>(user);
    MyString key(macro_iter_key(it));
    // Returning true skips this entry; false would end the whole walk.
    if (!walk->regex.matchCapture(key, nullptr)) return true;
    return walk->callback(walk->user, it);
}

bool compile(Regex& regex, const char* pattern) {
    ConfigLock lock;
    const char* error = nullptr;
    int offset = 0;
    // The error text and offset are dropped: a null or malformed pattern just gives false, and the
    // caller then visits nothing.
    return pattern != nullptr && regex.compilePattern(MyString(pattern), &error, &offset, Regex::kCaseless);
}

}  // namespace

void param_for_each_matching(const char* regex, unsigned options, ParamWalkCallback callback, void* user) {
    ConfigLock lock;
    MatchingWalk walk{Regex(), callback, user};
    if (!compile(walk.regex, regex)) return;
    // walk can live on the stack because param_for_each finishes before this function returns.
    param_for_each(options, walk_matching, &walk);
}

int param_names_matching(const char* regex, ExtArray<const char*>& names) {
    ConfigLock lock;
    std::vector<std::string> found;
    int count = param_names_by_regex(regex, found);
    int at = names.lastIndex() + 1;
    MacroSet& set = global_set();
    // found is destroyed on return, so the names are copied into the set's pool and the array
    // keeps those pointers. They go after the elements already there.
    for (const std::string& name : found) names[at++] = set.pool.insert(name.c_str());
    return count;
}

// Names are appended to what the vector already holds, while the returned count covers this call
// alone.
int param_names_by_regex(const char* regex, std::vector<std::string>& names) {
    ConfigLock lock;
    struct Collect {
        std::vector<std::string>* names;
        int count;
    } collect{&names, 0};
    param_for_each_matching(
        regex, 0,
        [](void* user, MacroSetIterator& it) {
            Collect* c = static_cast<Collect*>(user);
            c->names->push_back(macro_iter_key(it));
            ++c->count;
            return true;
        },
        &collect);
    return collect.count;
}

// ---------------------------------------------------------------- programs and records

namespace {

// Directories a bare program name may be found in: only system locations
// that ordinary users cannot write, never the current directory.
const char* const kTrustedProgramDirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

bool is_trusted_location(const std::string& path) {
    ConfigLock lock;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    // The directory is compared as exact text: "/usr/bin/x" gives "/usr/bin" and matches, while
    // "/usr/bin/sub/x" gives "/usr/bin/sub" and does not.
    std::string dir = path.substr(0, slash);
    for (const char* trusted : kTrustedProgramDirs)
        if (dir == trusted) return true;
    return false;
}

// The first executable file named program on PATH (absolute entries only).
std::string search_path(const std::string& program) {
    ConfigLock lock;
    const char* search = getenv("PATH");
    std::string paths = search ? search : "";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        // The last entry has no ':' after it. For "/a:/b", of length 5, the second turn starts at
        // 3 with end set to 5; start then becomes 6 and the loop stops.
        if (end == std::string::npos) end = paths.size();
        std::string dir = paths.substr(start, end - start);
        start = end + 1;
        // Empty and relative entries are skipped because they would depend on the current
        // directory.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + program;
        struct stat sb;
        // Directories and files without execute permission are passed over, and the search goes on
        // to the next entry.
        if (stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

}  // namespace

char* param_resolve_program(const char* name) {
    ConfigLock lock;
    if (name == nullptr || *name == '\0') return nullptr;
    MallocText value(param_get_string(name));
    // Without a setting the name itself is the program to look for.
    std::string program = value ? value.get() : name;
    // An absolute path is returned as written, with no search and no check that the file exists.
    // As with the other results, the caller frees the copy.
    if (program[0] == '/') return strdup(program.c_str());
    // A relative path would depend on the current directory.
    if (program.find('/') != std::string::npos) return nullptr;
    std::string found = search_path(program);
    // Judges the first match on PATH: if that one lies outside the listed directories the answer
    // is null, and later entries are not tried.
    if (found.empty() || found.size() > 260 || !is_trusted_location(found)) return nullptr;
    // Storing the full path makes the next call take the absolute-path branch above instead of
    // searching again.
    param_store(name, found.c_str());
    return strdup(found.c_str());
}

void insert_config_attrs_into_ad(compat_lodax::Lodax* ad, const char* prefix) {
    ConfigLock lock;
    if (ad == nullptr) return;
    if (prefix == nullptr) prefix = absent_if_empty(get_mySubSystem()->getLocalName());
    const char* subsys = get_mySubSystem()->getConfigName();
    std::string s = subsys ? subsys : "";
    StringList names;
    // With s as "PROG" the lists are PROG_ATTRS, PROG_EXPRS and SYSTEM_PROG_ATTRS, and a prefix P
    // adds P_PROG_ATTRS and P_PROG_EXPRS. An attribute named in several lists is kept once, with
    // case taken into account.
    param_append_unique((s + "_ATTRS").c_str(), names, false);
    param_append_unique((s + "_EXPRS").c_str(), names, false);
    param_append_unique(("SYSTEM_" + s + "_ATTRS").c_str(), names, false);
    if (prefix != nullptr) {
        param_append_unique((std::string(prefix) + "_" + s + "_ATTRS").c_str(), names, false);
        param_append_unique((std::string(prefix) + "_" + s + "_EXPRS").c_str(), names, false);
    }
    names.rewind();
    while (const char* attr = names.next()) {
        MallocText value;
        // The prefixed setting wins over the plain one; an attribute that has neither is skipped
        // without a message.
        if (prefix != nullptr) value.reset(param_get_string((std::string(prefix) + "_" + attr).c_str()));
        if (!value) value.reset(param_get_string(attr));
        if (!value) continue;
        // The setting's text becomes the right side of an assignment as it stands, so a string
        // value must carry its own quotes: abc alone would be read as a reference to an attribute.
        std::string line = std::string(attr) + " = " + value.get();
        // A refused attribute is logged and the loop goes on, so one bad setting does not keep out
        // the rest.
        if (!ad->InsertAttrText(line)) {
            dprintf(D_ALWAYS,
                    "CONFIGURATION PROBLEM: Failed to insert Lodax attribute %s.  The most common reason for this "
                    "is that you forgot to quote a string value in the list of attributes being added to the %s "
                    "ad.\n",
                    line.c_str(), s.c_str());
        }
    }
    const ConfigServices& services = config_services();
    ad->AssignValue("VarkelVersion", services.version_text());
    ad->AssignValue("VarkelPlatform", services.platform_text());
}

// ---------------------------------------------------------------- process switches and tests

namespace {
// Holds true until apply_fsync_setting has run. The setting is cached, so a later change in the
// configuration has no effect until that function is called again.
bool g_fsync_enabled = true;
}

bool param_fsync_enabled() { return g_fsync_enabled; }

void apply_fsync_setting() {
    ConfigLock lock;
    g_fsync_enabled = param_get_bool("VARKEL_FSYNC", true, true, nullptr, nullptr, true);
    if (!g_fsync_enabled) dprintf(D_FULLDEBUG, "FSYNC while writing user logs turned off.\n");
}

void param_table_set(const char* name, const char* value) {
    ConfigLock lock;
    if (name == nullptr) return;
    if (value != nullptr) {
        param_store(name, value);
        return;
    }
    // Entries are never removed from a set: the entry falls back to the
    // compiled default's own text, which lookups treat as no setting.
    MacroItem* item = find_macro_item(name, nullptr, global_set());
    if (item == nullptr) return;
    // Looked up without a subsystem, though a dotted name still finds its program's override. The
    // text is constant table data, so the entry can point at it without a copy.
    const char* def = param_default_string(name);
    item->raw_value = def ? def : "";
    // raw_value was set directly, as in param_exchange_raw, so the change is announced by hand.
    note_config_change();
}

void param_table_clear() {
    ConfigLock lock;
    config_macro_set_clear();
}
