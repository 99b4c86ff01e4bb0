// The typed lookups over the global configuration set (see param_info.h).
// Values are plain texts: no macro expansion, and an integer is a decimal
// literal with an optional sign.  Only configured values are read, never
// the compiled defaults: their texts are unexpanded ($(...)), so a caller's
// own default stands in for them.
#include "varkel_utils/config/param_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel_utils/config/macro_set.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Values the program stores itself, outside any configuration file.
const MacroSource kStoredSource = {0, 0, MACRO_SOURCE_OVER, -2, -1, -2};

MacroSet& table() {
    MacroSet& set = config_macro_set();
    static const bool announced = (param_fill_log_settings(), true);
    (void)announced;
    return set;
}

// The raw value under the local name, the program name, then the bare name.
const char* lookup(const char* name) {
    if (name == nullptr) return nullptr;
    MacroSet& set = table();
    MacroEvalContext ctx;
    init_macro_eval_context(ctx);
    ctx.without_default = 1;
    return macro_lookup(name, set, ctx);
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool parse_int(const std::string& text, long long* out) {
    std::string t = trimmed(text);
    if (t.empty()) return false;
    const char* p = t.c_str();
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') return false;
    for (const char* q = p; *q; ++q)
        if (*q < '0' || *q > '9') return false;
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

int get_int(const char* name, int default_value, int min_value, int max_value) {
    const char* value = lookup(name);
    if (value == nullptr || trimmed(value).empty()) {
        dprintf(D_CONFIG | D_FULLDEBUG, "%s is undefined, using default value of %d\n", name,
                default_value);
        return default_value;
    }
    long long v = 0;
    if (!parse_int(value, &v) || v < min_value || v > max_value) {
        VARKEL_FATAL("Invalid value for integer parameter %s = %s (must be in the range %d to %d)",
                     name, value, min_value, max_value);
    }
    return static_cast<int>(v);
}

}  // namespace

bool param_text_to_bool(const char* text, bool* result) {
    if (text == nullptr) return false;
    std::string t = trimmed(text);
    static const char* const kTrue[] = {"true", "t", "yes", "1"};
    static const char* const kFalse[] = {"false", "f", "no", "0"};
    for (const char* w : kTrue)
        if (ascii_stricmp(t.c_str(), w) == 0) return *result = true, true;
    for (const char* w : kFalse)
        if (ascii_stricmp(t.c_str(), w) == 0) return *result = false, true;
    return false;
}

char* param_get_string(const char* name) {
    const char* value = lookup(name);
    if (value == nullptr || *value == '\0') return nullptr;
    return ::strdup(value);
}

bool param_get_bool(const char* name, bool default_value, bool, const void*, const void*, bool) {
    const char* value = lookup(name);
    if (value == nullptr || trimmed(value).empty()) return default_value;
    bool result = default_value;
    if (!param_text_to_bool(value, &result)) {
        VARKEL_FATAL("%s must be a boolean, but its value is \"%s\"", name, value);
    }
    return result;
}

int param_get_bool_int(const char* name, int default_value) {
    return param_get_bool(name, default_value != 0, true, nullptr, nullptr, true) ? 1 : 0;
}

bool param_get_bool_fast(const char* name, bool default_value) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') {
        char c = value[0];
        if (c == 'T' || c == 't') return true;
        if (c == 'F' || c == 'f') return false;
    }
    return param_get_bool(name, default_value, true, nullptr, nullptr, true);
}

int param_get_int(const char* name, int default_value, int min_value, int max_value, bool) {
    return get_int(name, default_value, min_value, max_value);
}

int param_get_int_plain(const char* name, int default_value, int min_value, int max_value, bool) {
    return get_int(name, default_value, min_value, max_value);
}

char* param_resolve_program(const char* name) {
    const char* value = lookup(name);
    if (value == nullptr) return nullptr;
    std::string program = trimmed(value);
    if (program.empty()) return nullptr;
    if (program[0] == '/') return ::strdup(program.c_str());
    if (program.find('/') != std::string::npos) {
        char* absolute = ::realpath(program.c_str(), nullptr);
        return absolute;
    }
    const char* search = std::getenv("PATH");
    std::string paths = search ? search : "";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string dir = paths.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // only absolute search entries
        std::string candidate = dir + "/" + program;
        struct stat sb;
        if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return ::strdup(candidate.c_str());
        }
    }
    return nullptr;
}

namespace {
bool g_fsync_enabled = true;
}

bool param_fsync_enabled() { return g_fsync_enabled; }

void apply_fsync_setting() {
    g_fsync_enabled = param_get_bool("VARKEL_FSYNC", true, true, nullptr, nullptr, true);
    if (!g_fsync_enabled) dprintf(D_FULLDEBUG, "FSYNC while writing user logs turned off.\n");
}

void param_table_set(const char* name, const char* value) {
    if (name == nullptr) return;
    MacroSet& set = table();
    // Entries are never taken out of the set; an empty value reads as unset
    // in every lookup here.
    if (value == nullptr) {
        if (find_macro_item(name, nullptr, set) == nullptr) return;
        value = "";
    }
    MacroEvalContext ctx;
    init_macro_eval_context(ctx);
    // What a program stores it wants to read back, even a value that equals
    // the compiled default (the lookups here do not read the defaults).
    const unsigned options = set.options;
    set.options |= MACRO_SET_STORE_DEFAULTS;
    macro_insert(name, value, set, kStoredSource, ctx);
    set.options = options;
}

void param_table_clear() { config_macro_set_clear(); }
