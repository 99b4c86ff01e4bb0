// varkel_netaddr: a network pattern (everything, one address, an address with
// a prefix length or dotted IPv4 mask, or an address with a trailing
// wildcard) that socket addresses are tested against.
//
// Invariants: maskbit -1 means no valid pattern, so a default-constructed or
// badly parsed pattern matches nothing; only the base's family and address
// bytes count (its port is 0).
#pragma once

#include <cstdint>

#include "varkel_utils/net/sockaddr.h"

class varkel_netaddr {
public:
    varkel_netaddr() = default;
    varkel_netaddr(const varkel_sockaddr& base, int maskbit) : base_(base), maskbit_(maskbit) {}

    // True when the text is a valid pattern; on false the pattern is unusable.
    bool parse_net_text(const char* text);
    bool matches(const varkel_sockaddr& address) const;
    bool match(const varkel_sockaddr& address) const { return matches(address); }

    // The length of the lowest run of one bits of an IPv4 mask (network
    // order, trailing zeros dropped), or -1 when a one bit lies above that
    // run.  Leading zeros are not checked: 0.255.255.255 counts as 24.
    static int maskToBits(uint32_t mask_network_order);

    const varkel_sockaddr& base() const { return base_; }
    int maskbit() const { return maskbit_; }
    bool matches_everything() const { return matches_everything_; }

private:
    varkel_sockaddr base_;
    int maskbit_ = -1;
    bool matches_everything_ = false;
};

// Reads an IPv4 address that may stop early with '*' or '.': "10.0.*",
// "10.0." and "10.0" give 10.0.0.0 with mask 255.255.0.0 (both in network
// order).  False for anything else.
bool parse_ipv4_with_wildcard(const char* text, in_addr& address, in_addr& mask);
