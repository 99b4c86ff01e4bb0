// This host's identity (short name, fully qualified name, primary, IPv4 and
// IPv6 address) chosen from the configuration, the network devices and the
// resolver, and the name and address conversions built on the resolver.
//
// Invariants: the identity is process-wide and unguarded (the library runs
// on one thread at a time); an accessor that finds the host not identified
// identifies it first; a failed identification leaves the earlier values in
// place and the identified flag false.  With NO_DNS the resolver is never
// asked: names and addresses follow a fixed rule under DEFAULT_DOMAIN_NAME.
#pragma once

#include <string>
#include <vector>

#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/strings/mystring.h"

bool discover_local_hostname();
MyString local_short_hostname();
// local_full_hostname() (identity/local_hostname.h) answers the identified
// fully qualified name once discover_local_hostname has succeeded.
// For CP_IPV4 and CP_IPV6 that address when known; else the primary.
varkel_sockaddr local_ip_address(int protocol);
const char* local_ipv4_text();
// Forgets the identity (the next accessor identifies again) and hands the
// full name back to the platform's.
void reset_local_hostname();

bool init_network_interfaces(ErrorStack& errors);
bool network_interface_to_ip(const char* key, const char* pattern, std::string& ipv4, std::string& ipv6,
                             std::string& best);

varkel_sockaddr no_dns_name_to_address(const char* name);
MyString no_dns_address_to_name(const varkel_sockaddr& address);

bool full_name_and_ip_of_host(const char* name, MyString& fqdn, varkel_sockaddr& address);
MyString full_name_of_host(const char* name);
MyString get_full_hostname(const varkel_sockaddr& address);
MyString short_name_of_address(const varkel_sockaddr& address);
std::vector<MyString> host_names_with_aliases(const varkel_sockaddr& address);
std::vector<varkel_sockaddr> resolve_host_addresses(const char* name);
std::vector<varkel_sockaddr> resolve_host_addresses(const MyString& name);
std::vector<varkel_sockaddr> resolve_hostname_raw(const char* name);
bool hostname_matches_address(const char* name, const varkel_sockaddr& address);
