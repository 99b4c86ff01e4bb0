// SecMan: the security manager.  So far it holds the lookups of settings
// that depend on a permission level (each key pattern is tried at every
// level of the level's configuration fallback, most specific first, each
// time with the program's suffix before the bare key) and the selection of
// the session cache by tag: a tag lets one process keep separate security
// sessions with the same daemons (each Python security context its own), so
// a session made under one tag is never reused under another.  The current
// tag always names an existing cache; the empty tag names the default cache.
//
// These are class-level operations: they need no SecMan instance, so tools
// without a daemon framework use them as daemons do.
#ifndef VARKEL_IO_SECURITY_SEC_MAN_H
#define VARKEL_IO_SECURITY_SEC_MAN_H

#include <string>

#include "varkel_utils/security/permission_level.h"

class SecMan {
public:
    // The pattern holds one "%s" for the level name; the suffix, when given,
    // is a subsystem name tried as "<key>_<suffix>" before "<key>".  The
    // first key that answers is appended to *names (comma-separated) when
    // names is given.  The text form returns a malloc'd value (the caller
    // frees it) or null; the integer form answers whether a key was found.
    static char* levelSetting(const char* pattern, const PermissionHierarchy& levels, std::string* names = nullptr,
                              const char* suffix = nullptr);
    static bool levelSettingInt(int& value, const char* pattern, const PermissionHierarchy& levels,
                                std::string* names = nullptr, const char* suffix = nullptr);

    // Seconds the authentication step may take at the level; -1 when no key
    // answers (the compiled default of the DEFAULT key normally does).
    static int authenticationTimeoutForLevel(PermissionLevel level);
    // The configured method list of the level, else the built-in one.
    static void authenticationMethodsForLevel(PermissionLevel level, std::string& methods);

    // Makes the tag current and selects its session cache, made on first
    // use.  Callers serialise their use (the module lock).
    static void selectSessionCache(const std::string& tag);
    static const std::string& currentTag();
    // Deletes every session of the current cache; the caches of other tags
    // keep theirs.
    static void clearCurrentSessionCache();
};

// The method list used when no SEC_<level>_AUTHENTICATION_METHODS answers.
extern const char* const kDefaultAuthenticationMethods;

#endif
