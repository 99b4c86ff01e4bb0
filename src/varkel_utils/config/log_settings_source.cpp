// The configuration's side of the debug log's settings table
// (varkel_utils/log/log_settings.h): the log reads the key table and the
// program's identity through these lookups once either is first used.
#include "varkel_utils/config/param_info.h"

#include <mutex>

#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/log_settings.h"

namespace {

char* setting_string(const char* name) { return param_get_string(name); }
bool setting_bool(const char* name, bool default_value) {
    return param_get_bool(name, default_value, true, nullptr, nullptr, true);
}
int setting_int(const char* name, int default_value, int min_value, int max_value) {
    return param_get_int(name, default_value, min_value, max_value);
}
const char* program_name() { return get_mySubSystem()->getName(); }
const char* program_config_name() { return get_mySubSystem()->getConfigName(); }
const char* program_local_name() { return get_mySubSystem()->getLocalName(); }
bool integer_expression(const char* text, int64_t* value) {
    long long v = 0;
    if (!parse_config_long(text, v, nullptr, nullptr, nullptr)) return false;
    *value = v;
    return true;
}

}  // namespace

void param_fill_log_settings() {
    static std::once_flag once;
    std::call_once(once, [] {
        set_log_settings({setting_string, setting_bool, setting_int, program_name, program_config_name,
                          program_local_name, integer_expression});
    });
}
