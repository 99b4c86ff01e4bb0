// The grammar of contact strings: "<host:port?params>" with the parameters
// URL-escaped, and the version-1 form, a brace list of route records.
// Contact strings come from records, address files and command lines, so
// every reader here takes untrusted text: it fails cleanly on anything
// malformed and never reads past the text.
//
// Invariants: encoding then decoding parameters gives back the same map,
// whatever bytes the keys and values hold; the key order is plain unsigned
// byte order (std::string's).
#ifndef VARKEL_IO_CONTACT_TEXT_H
#define VARKEL_IO_CONTACT_TEXT_H

#include <map>
#include <string>
#include <vector>

using ContactParams = std::map<std::string, std::string>;

// Splits "<host:port?params>"; outputs are new heap texts (caller frees) or
// null.  False on malformed text, all outputs then null.
bool split_contact_text(const char* text, char** host, char** port, char** params);
// At least two ':' and, when a '?' is present, the second ':' before it.
bool looks_like_ipv6_host(const char* text);
bool decode_contact_params(const char* text, ContactParams& params);
std::string encode_contact_params(const ContactParams& params);
// Decodes at most max_count characters of text.
bool url_decode_param(const char* text, size_t max_count, std::string& out);
void url_encode_param(const std::string& text, std::string& out);

// The protocol codes a route carries.
enum class RouteProtocol { kPrimary = 0, kIpv4 = 2, kIpv6 = 3 };
const char* route_protocol_name(RouteProtocol protocol);

class varkel_sockaddr;

// One route of the version-1 form: one address on one network, with the
// shared-port and broker details of that route (source_route.cpp).
struct SourceRouteRecord {
    RouteProtocol protocol = RouteProtocol::kPrimary;
    std::string address;
    int port = 0;
    std::string network;
    std::string spid;
    std::string brxid;
    std::string brxspid;
    std::string alias;
    bool noUDP = false;
    int brokerIndex = -1;

    // "[ p=...; a=...; port=...; n=...; ... ]": the optional items only
    // when set, values written as they are.
    std::string as_text() const;
    std::string serialize() const { return as_text(); }
    // The address with the port; a protocol that differs from the
    // address's own is logged and the address returned anyway.
    varkel_sockaddr getSockAddr() const;
};
using SourceRoute = SourceRouteRecord;

// Reads a version-1 text into routes; host and port (may be null) are
// taken from the primary route without a broker id.
bool parse_route_list(const char* text, std::vector<SourceRoute>& routes, std::string* host, std::string* port);

// Removes one pair of surrounding double quotes, when present.
void strip_quotes(std::string& text);
// The same on a C buffer, in place.
void strip_quoted_item(char* text);

#endif
