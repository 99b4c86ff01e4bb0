// Free functions over contact texts and host names that need no parsed
// contact: formatting "<host:port>", pulling the host or port out of an
// address text, telling a numeric contact string from other text, comparing
// host names, domain membership, dotted IPv4 with wildcards, and a
// descriptor's local address as text.  Their texts come from configuration,
// records and command lines, so every reader takes untrusted text and fails
// with its "no" answer, never by ending the process.
//
// Invariants: socket_ip_string and local_ipv4_sockaddr answer in one static
// buffer each, overwritten by the next call (callers hold the module lock).
#ifndef VARKEL_IO_CONTACT_UTILS_H
#define VARKEL_IO_CONTACT_UTILS_H

#include <netinet/in.h>

class MyString;

// "<[host]:port>" when the host holds ':', else "<host:port>".
MyString make_contact_text(const char* host, int port);
// The same into buf (at most size bytes); the formatter's result.
int make_contact_text(char* buf, int size, const char* host, int port);
// The numeric address of a contact text, without brackets; false (out
// untouched) when the text does not read.
bool contact_text_to_ip_text(const char* contact, MyString& out);
// A new malloc'd text (caller frees), or null.
char* host_from_address(const char* address);
// The port, or -1.
int port_from_address(const char* address);
// 1 for "<numeric-address:...>", else 0.  Host names are not accepted.
int is_valid_sinful(const char* text);
// The port of a text that passes is_valid_sinful, else 0.
int port_from_sinful(const char* text);
// 1 same, 0 different, -1 when a name does not resolve.
int same_host(const char* one, const char* other);
int host_in_domain(const char* host, const char* domain);
// 1 when the text reads; address and mask (4 bytes each, network order) may
// be null.  With `wildcard`, missing trailing parts match anything.
int parse_ipv4_dotted(const char* text, unsigned char* address, unsigned char* mask, bool wildcard);
// "<address:port>" of the descriptor's local address (a wildcard replaced by
// this host's address); empty when it cannot be read.
const char* socket_ip_string(int fd);
// The descriptor's local IPv4 address (a wildcard replaced by this host's
// IPv4 address); null when it cannot be read or this host has no IPv4
// address.
const sockaddr_in* local_ipv4_sockaddr(int fd);

#endif
