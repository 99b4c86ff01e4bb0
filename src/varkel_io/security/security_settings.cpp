// The configuration as the default source of security settings.  Both forms
// consult the compiled defaults, so a key that has one always answers.
#include "varkel_io/security/security_settings.h"

#include "platform/seam.h"
#include "varkel_utils/config/param_info.h"

namespace {

char* configured_text(const char* key) { return param_get_string(key); }

bool configured_integer(const char* key, int& value) {
    return param_get_int_ex(key, value, false, 0, false, 0, 0, nullptr, nullptr, true);
}

bool configured_written(const char* key) { return param_is_written(key); }

const SecuritySettingSource kConfiguration = {configured_text, configured_integer, configured_written};

Seam<SecuritySettingSource>& installed() {
    // Built on the first call, so code that runs during static initialisation can already ask for
    // settings.
    static Seam<SecuritySettingSource> source(kConfiguration);
    return source;
}

}  // namespace

const SecuritySettingSource& security_settings() { return installed().get(); }

SecuritySettingSource set_security_settings(const SecuritySettingSource& source) { return installed().set(source); }

void reset_security_settings() { installed().reset(); }

namespace {

// Dereferenced unchecked at each counted lookup, so the caller's long must outlive the counting
// source.
long* g_counter = nullptr;
SecuritySettingSource g_counted;

char* counted_text(const char* key) {
    ++*g_counter;
    return g_counted.text(key);
}

bool counted_integer(const char* key, int& value) {
    ++*g_counter;
    return g_counted.integer(key, value);
}

bool counted_written(const char* key) {
    ++*g_counter;
    // A source may leave written null, and the key then counts as not written; text and integer
    // are called without such a check. The lookup is counted either way.
    return g_counted.written && g_counted.written(key);
}

}  // namespace

void count_security_setting_lookups(long* counter) {
    // Set before the counting functions go in, since they increment through it. The source they
    // displace becomes g_counted and still gives the answers, so it must not be the counting
    // source itself: reset between two calls.
    g_counter = counter;
    g_counted = set_security_settings({counted_text, counted_integer, counted_written});
}
