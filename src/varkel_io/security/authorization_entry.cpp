// Splitting list entries and matching user and host-name patterns.  The
// wildcard test is our own rather than the string list's: that one lets a
// pattern's prefix and suffix overlap ("node1*1" would admit "node1"), which
// is harmless for name filters and wrong for granting access.
#include "varkel_io/security/authorization_entry.h"

#include <cstring>

#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/netaddr.h"

AuthorizationEntry split_authorization_entry(const std::string& entry) {
    size_t slash = entry.find('/');
    if (slash == std::string::npos) {
        if (entry.find('@') != std::string::npos) return {entry, "*"};
        return {"*", entry};
    }
    bool one_slash = entry.find('/', slash + 1) == std::string::npos;
    bool user_before = entry.find('@') < slash;
    if (one_slash && !user_before && entry[0] != '*') {
        varkel_netaddr network;
        if (network.parse_net_text(entry.c_str())) return {"*", entry};
        dprintf(D_SECURITY, "IPVERIFY: warning, strange entry %s\n", entry.c_str());
    }
    return {entry.substr(0, slash), entry.substr(slash + 1)};
}

namespace {

bool equal_nocase(const char* a, const char* b, size_t n) { return ascii_strnicmp(a, b, n) == 0; }

}  // namespace

bool authorization_pattern_matches(const char* pattern, const char* text) {
    if (!pattern || !text) return false;
    const char* star = strchr(pattern, '*');
    if (!star) return ascii_stricmp(pattern, text) == 0;
    size_t text_len = strlen(text);
    size_t prefix_len = static_cast<size_t>(star - pattern);
    const char* suffix = star + 1;
    size_t suffix_len = strlen(suffix);
    if (prefix_len == 0 && suffix_len > 0 && suffix[suffix_len - 1] == '*') {
        // "*middle*": the middle anywhere in the text.
        size_t middle_len = suffix_len - 1;
        for (size_t at = 0; at + middle_len <= text_len; ++at) {
            if (equal_nocase(text + at, suffix, middle_len)) return true;
        }
        return false;
    }
    if (text_len < prefix_len + suffix_len) return false;
    return equal_nocase(text, pattern, prefix_len) && equal_nocase(text + text_len - suffix_len, suffix, suffix_len);
}
