// Fuzz target: entries of ALLOW_ and DENY_ lists as configuration files
// hold them.  Splitting, parsing as a network pattern and matching as a
// wildcard must never crash; a pattern that parses must match its own base
// address, and "*" must match every text.
#include "varkel_io/security/authorization_entry.h"
#include "varkel_utils/net/netaddr.h"
#include "varkel_utils/net/sockaddr.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    AuthorizationEntry entry = split_authorization_entry(text);
    (void)entry;
    varkel_netaddr pattern;
    if (pattern.parse_net_text(text.c_str()) && !pattern.matches_everything()) {
        if (!pattern.match(pattern.base())) abort();
    }
    size_t half = text.size() / 2;
    std::string left = text.substr(0, half), right = text.substr(half);
    authorization_pattern_matches(left.c_str(), right.c_str());
    if (!authorization_pattern_matches("*", right.c_str())) abort();
    NetStringList list(text.c_str(), " ,");
    list.collectNetworkMatches("10.1.2.3", nullptr);
    return 0;
}
