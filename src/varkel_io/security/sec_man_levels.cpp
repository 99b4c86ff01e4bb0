// Level-dependent settings: the key pattern filled with each configuration
// level in turn, the suffixed key before the bare one at every level.
#include <cstdlib>
#include <cstring>

#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/security_settings.h"

const char* const kDefaultAuthenticationMethods = "NTSSPI,KERBEROS";

namespace {

// The pattern's "%s" replaced by the level's name (the pattern is ours, but
// it is never used as a format).
std::string fill_level_name(const char* pattern, PermissionLevel level) {
    std::string key(pattern);
    size_t at = key.find("%s");
    if (at != std::string::npos) key.replace(at, 2, PermissionLevelString(level));
    return key;
}

// Calls found(key) for each candidate key in lookup order until it answers
// true; appends the answering key to *names.  True when one answered.
template <class Found>
bool walk_level_keys(const char* pattern, const PermissionHierarchy& levels, std::string* names, const char* suffix,
                     Found found) {
    for (const PermissionLevel* level = levels.configLevels(); *level != LAST_PERM; ++level) {
        std::string bare = fill_level_name(pattern, *level);
        std::string keys[2] = {suffix ? bare + "_" + suffix : std::string(), bare};
        for (const std::string& key : keys) {
            if (key.empty() || !found(key.c_str())) continue;
            if (names) {
                if (!names->empty()) *names += ",";
                *names += key;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

char* SecMan::levelSetting(const char* pattern, const PermissionHierarchy& levels, std::string* names,
                           const char* suffix) {
    char* value = nullptr;
    walk_level_keys(pattern, levels, names, suffix, [&value](const char* key) {
        value = security_settings().text(key);
        return value != nullptr;
    });
    return value;
}

char* SecMan::levelList(const char* pattern, const PermissionHierarchy& levels, std::string* names,
                        const char* suffix) {
    char* value = nullptr;
    walk_level_keys(pattern, levels, names, suffix, [&value](const char* key) {
        const SecuritySettingSource& source = security_settings();
        value = source.text(key);
        if (!value && source.written && source.written(key)) value = strdup("");
        return value != nullptr;
    });
    return value;
}

bool SecMan::levelSettingInt(int& value, const char* pattern, const PermissionHierarchy& levels, std::string* names,
                             const char* suffix) {
    return walk_level_keys(pattern, levels, names, suffix, [&value](const char* key) {
        int answer = 0;
        if (!security_settings().integer(key, answer)) return false;
        value = answer;
        return true;
    });
}

int SecMan::authenticationTimeoutForLevel(PermissionLevel level) {
    int seconds = -1;
    if (!levelSettingInt(seconds, "SEC_%s_AUTHENTICATION_TIMEOUT", PermissionHierarchy(level))) return -1;
    return seconds;
}

void SecMan::authenticationMethodsForLevel(PermissionLevel level, std::string& methods) {
    char* configured = levelSetting("SEC_%s_AUTHENTICATION_METHODS", PermissionHierarchy(level));
    methods = configured ? configured : kDefaultAuthenticationMethods;
    free(configured);
}
