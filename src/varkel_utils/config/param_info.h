// Typed lookups of the global configuration: strings, booleans, integers
// and doubles with their compiled defaults and ranges, and the walks,
// stores and expansions of the global configuration that other parts of
// the library use.
//
// Invariants:
// - A raw value comes from the global macro set (macro_set.h) in the order
//   local name, configuration prefix (each with its compiled override row),
//   the bare name, the compiled default; it is expanded before it is parsed.
//   A value that is empty, or expands to nothing, counts as unset.
// - A configured value that does not parse or lies out of range is never
//   corrected: it stops through report_config_fatal_error (a library host's
//   hook may turn that into its own error), and the caller sees no return.
// - Strings handed out are malloc'd and owned by the caller; raw values
//   point into the set's pool and live until the set is cleared.
#ifndef VARKEL_UTILS_CONFIG_PARAM_INFO_H
#define VARKEL_UTILS_CONFIG_PARAM_INFO_H

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "varkel_utils/strings/attr_name_set.h"

class MyString;
class StringList;
template <class T>
class ExtArray;
struct MacroSet;
struct MacroEvalContext;
struct MacroMeta;
struct MacroSetIterator;
namespace lodax {
class Lodax;
}
namespace compat_lodax {
class Lodax;
}

// ---------------------------------------------------------------- strings

// The expanded value, malloc'd; null when unset or empty.  Counts a use and
// a reference of the entry.
char* param_get_string(const char* name);
char* param_get_string_ctx(const char* name, MacroEvalContext& ctx);
// With a context made of the arguments (empty texts count as absent).
char* param_get_string_for(const char* name, const char* local_name, const char* subsys, const char* cwd);
// True when set; otherwise out = def (or "") and false.
bool param_get_string(std::string& out, const char* name, const char* def = nullptr);
bool param_get_string(MyString& out, const char* name, const char* def = nullptr);
// The value; unset or empty stops with "Please define config file entry to
// non-null value: NAME".
char* param_get_required(const char* name);
// The raw value when non-empty, else null (counts a reference only).
const char* param_lookup_raw(const char* name);
bool param_is_set(const char* name);
// True when the configuration itself (not a compiled default) gives the key
// a non-empty value, whatever that value expands to.
bool param_is_written(const char* name);
bool param_is_true(const char* name);
bool param_is_false(const char* name);

// ---------------------------------------------------------------- typed

bool param_get_bool(const char* name, bool default_value, bool do_log = true, const lodax::Lodax* me = nullptr,
                    const lodax::Lodax* target = nullptr, bool use_param_table = true);
int param_get_bool_int(const char* name, int default_value);
bool param_get_bool_fast(const char* name, bool default_value);

// True when the value came from the configuration.
bool param_get_int_ex(const char* name, int& value, bool use_default, int default_value, bool check_ranges,
                      int min_value, int max_value, const lodax::Lodax* me = nullptr,
                      const lodax::Lodax* target = nullptr, bool use_param_table = true);
int param_get_int(const char* name, int default_value, int min_value = INT32_MIN, int max_value = INT32_MAX,
                  bool use_param_table = true);
// The 64-bit reader: as param_get_int, with the bounds and the table's
// default and range of a 64-bit row.
int64_t param_get_long(const char* name, int64_t default_value, int64_t min_value = INT64_MIN,
                       int64_t max_value = INT64_MAX, bool use_param_table = true);
int param_get_int_plain(const char* name, int default_value, int min_value = INT32_MIN, int max_value = INT32_MAX,
                        bool use_param_table = true);
double param_get_double(const char* name, double default_value, double min_value = -DBL_MAX, double max_value = DBL_MAX,
                        const lodax::Lodax* me = nullptr, const lodax::Lodax* target = nullptr,
                        bool use_param_table = true);

// ---------------------------------------------------------------- lists

// False when unset; else adds each word (", \t\r\n") to names.
bool param_get_name_set(const char* name, AttrNameSet& names);
// The same lookup under the name submit processing calls it by.
inline bool param_names_into_set(const char* name, AttrNameSet& names) { return param_get_name_set(name, names); }
// Appends the words not yet in list; true when one was appended.
bool param_append_unique(const char* name, StringList& list, bool ignore_case);
// The value evaluated as an expression giving a string; see param_info.cpp.
bool param_eval_string(std::string& out, const char* name, const char* def, const lodax::Lodax* me = nullptr,
                       const lodax::Lodax* target = nullptr);

// ---------------------------------------------------------------- origin

// Positions it on the entry or default row that answers name, filling the
// form of the name that matched; false (name_used empty) when none does.
bool param_lookup_begin(MacroSetIterator& it, const char* name, const char* subsys, const char* local_name,
                        MyString& name_used);
// The raw value (or null) with the name used, and when asked the key's
// default text and the origin of the hit.
const char* param_lookup_with_origin(const char* name, const char* subsys, const char* local_name, MyString& name_used,
                                     std::string* default_text = nullptr, MacroMeta* meta = nullptr);

// ---------------------------------------------------------------- stores

// Replaces the raw value by text itself (not copied: the caller keeps it
// alive until it exchanges the old value back); returns the previous one.
const char* param_exchange_raw(const char* name, const char* text);
// The module lock's name for it.
inline const char* swap_live_config_value(const char* name, const char* text) { return param_exchange_raw(name, text); }
void param_store(const char* name, const char* value);
void param_store_unchecked(const char* name, const char* value);
// Expanded heap copies.
char* param_expand_text(const char* text);
char* param_expand_text_for(const char* text, const char* local_name, const char* subsys, bool use_defaults);
// A condition of the configuration language against the global set.
bool param_eval_condition(const char* condition, bool& result, const char* local_name, const char* subsys,
                          std::string& error);

// ---------------------------------------------------------------- walks

// Return false to stop the walk.
typedef bool (*ParamWalkCallback)(void* user, MacroSetIterator& it);
// Options as MacroSetIterator's (0x1 without defaults, 0x8 duplicates).
void param_for_each(unsigned options, ParamWalkCallback callback, void* user);
// The raw value with its origin; without metadata the counts are -1, the
// line -2 and the source empty.
const char* param_iter_origin(MacroSetIterator& it, int& use_count, int& ref_count, std::string& source_name,
                              int& line);
void param_for_each_matching(const char* regex, unsigned options, ParamWalkCallback callback, void* user);
int param_names_matching(const char* regex, ExtArray<const char*>& names);
int param_names_by_regex(const char* regex, std::vector<std::string>& names);

// ---------------------------------------------------------------- programs and records

// The full path of the program a key names (the name itself when unset):
// an absolute path as it is; a bare name only when the search path finds it
// in a trusted system directory (/usr/bin, /bin, /usr/sbin, /sbin), never
// the current directory; the found path is stored under the key.  Malloc'd;
// null when not acceptable.
char* param_resolve_program(const char* name);
// Copies the attributes the configuration lists for the program into ad,
// then its version and platform texts.
void insert_config_attrs_into_ad(compat_lodax::Lodax* ad, const char* prefix);

// ---------------------------------------------------------------- process switches and tests

// The process-wide file-sync switch that timed writes read: true until the
// configuration says otherwise.  apply_fsync_setting reads VARKEL_FSYNC; the
// configuration reader calls it on every load, right after
// apply_fatal_error_settings() (log/fatal_error_setup.h).
bool param_fsync_enabled();
void apply_fsync_setting();

// Stores a key in the global configuration (value non-null) or takes its
// configured value away (null: lookups answer the compiled default again).
void param_table_set(const char* name, const char* value);
// Empties the global configuration.
void param_table_clear();

// Hands the debug log and the fatal-error reporter their lookups into the
// configuration and the program's identity (varkel_utils/log/log_settings.h).
// Done on the first use of either, so the log always reads what they hold.
void param_fill_log_settings();

#endif
