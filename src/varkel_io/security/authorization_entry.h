// The entries of ALLOW_ and DENY_ lists: how one entry splits into a user
// pattern and a host entry, and how a user pattern or host-name entry is
// matched.
//
// Invariants: splitting never fails (every entry is some user on some host),
// and a pattern holds at most one wildcard, which never lets its prefix and
// suffix share characters of the text.
#ifndef VARKEL_IO_SECURITY_AUTHORIZATION_ENTRY_H
#define VARKEL_IO_SECURITY_AUTHORIZATION_ENTRY_H

#include <string>

struct AuthorizationEntry {
    std::string user;  // "*" when the entry names no user
    std::string host;  // "*" when the entry names no host
};

// "user/host" splits at the first '/'; a network pattern with one '/' (not
// starting with '*', no '@' before the '/') is a host entry for any user;
// "user@domain" alone is that user on any host; anything else is a host
// for any user.  A one-'/' entry that is neither logs the strange-entry
// warning and splits.
AuthorizationEntry split_authorization_entry(const std::string& entry);

// Case-insensitive; the pattern's first '*' stands for any run of
// characters, and "*middle*" for any text containing middle.
bool authorization_pattern_matches(const char* pattern, const char* text);

#endif
