// The one path by which the security layer reads its level-dependent
// settings: replaceable lookups (text, integer, and whether a key is
// written at all), the
// configuration's own by default.  Tests install a source that records which
// keys were asked for, in which order, and answers from a table.
//
// Invariants: install and reset happen on one thread while nothing else
// looks settings up; the installed source stays in force until replaced.
#ifndef VARKEL_IO_SECURITY_SECURITY_SETTINGS_H
#define VARKEL_IO_SECURITY_SECURITY_SETTINGS_H

struct SecuritySettingSource {
    // The value of the key, malloc'd (the caller frees it); null when unset.
    char* (*text)(const char* key);
    // True, with the value stored, when the key has a value.
    bool (*integer)(const char* key, int& value);
    // True when the configuration writes the key (not a compiled default),
    // even when its value expands to nothing; a null lookup answers false.
    bool (*written)(const char* key) = nullptr;
};

const SecuritySettingSource& security_settings();
// Installs a source; answers the one it replaces.
SecuritySettingSource set_security_settings(const SecuritySettingSource& source);
void reset_security_settings();
// Installs a source that adds one to *counter for every lookup and answers
// from the source in force before it; reset puts the configuration back.
void count_security_setting_lookups(long* counter);

#endif
