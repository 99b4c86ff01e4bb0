// Reading what a parent daemon passed in VARKEL_INHERIT: its pid and
// contact string, the streams it handed over, and the tokens that follow
// them (a shared-port endpoint, command sockets).  DaemonCore::Inherit
// applies the result.
#ifndef VARKEL_DAEMON_CORE_INHERIT_H
#define VARKEL_DAEMON_CORE_INHERIT_H

#include <string>
#include <vector>

class Stream;

// The most streams the reader parses before the framework checks the count.
constexpr int kInheritedStreamSlots = 5;
// The most streams a daemon keeps from its parent.
constexpr int kMaxSocksInherited = 3;

// Splits the text at runs of blanks: pid, contact string, then stream
// entries ("1" TCP, "2" UDP, each followed by the serialized stream) until
// a token starting with "0", the end, or `max_socks` entries; every later
// token goes to `remaining`.  The streams are new, restored and not
// inheritable; the count is returned.  A stream that does not restore is
// logged and left out.  An absent or empty text reads nothing.
int parseInheritText(const char* text, int& parent_pid, std::string& parent_sinful, Stream** socks, int max_socks,
                     std::vector<std::string>& remaining);

// Takes the private inherit text apart: from a "SessionKey:" token's rest,
// the session id, the session information ("[...]", possibly empty) and
// the key.  False when the token has no "#".
bool parse_session_key_token(const std::string& rest, std::string& session_id, std::string& info, std::string& key);

#endif
