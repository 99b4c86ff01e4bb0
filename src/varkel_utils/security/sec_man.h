// SecMan: the security manager.  Here only the process-wide part that
// calls rely on: the current session tag and the session cache it selects
// (key_cache.h).  A tag lets one process keep separate security sessions
// with the same daemons (each Python security context its own), so a
// session made under one tag is never reused under another.
//
// Invariant: the current tag always names an existing cache; the empty tag
// names the default cache.  Callers serialise their use (the module lock).
#ifndef VARKEL_UTILS_SECURITY_SEC_MAN_H
#define VARKEL_UTILS_SECURITY_SEC_MAN_H

#include <string>

class SecMan {
public:
    // Makes the tag current and selects its session cache, made on first use.
    static void selectSessionCache(const std::string& tag);
    static const std::string& currentTag();
    // Deletes every session of the current cache; the caches of other tags
    // keep theirs.
    static void clearCurrentSessionCache();
};

#endif
