// varkel_sockaddr: the networking layer's one address type, an IPv4 or IPv6
// socket address with a port, kept in the system's own 128-byte socket
// address storage so it can be handed to the socket calls unchanged.
//
// Invariants: every constructor clears all 128 bytes and only the bytes of
// the family in use are ever written, because equality and ordering compare
// the whole storage.  The family held is the system's own value (AF_INET,
// AF_INET6, or 0 for the empty address); a text or wire form that shows a
// family number for IPv6 shows kWireFamilyIPv6 instead.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "varkel_utils/strings/mystring.h"

// Address protocols of route records and socket binding.
enum VarkelProtocol {
    CP_PRIMARY = 0,
    CP_INVALID_MIN = 1,
    CP_IPV4 = 2,
    CP_IPV6 = 3,
    CP_INVALID_MAX = 4,
    CP_PARSE_INVALID = 5,
};

// The name of a protocol code; "Unknown protocol <n>\n" for other codes.
std::string protocol_to_str(int protocol);
// The code of one of the six names (case-sensitive); CP_PARSE_INVALID else.
VarkelProtocol protocol_from_str(const char* text);

// The family numbers that texts and wire forms use.
constexpr int kWireFamilyIPv4 = 2;
constexpr int kWireFamilyIPv6 = 23;
// The wire number of a system family (other values pass unchanged).
int wire_family(int system_family);

// Callers hand ip_text this many bytes.
constexpr int IP_TEXT_BUFFER_SIZE = 48;

class varkel_sockaddr {
public:
    varkel_sockaddr();
    // Copies a system address of family IPv4, IPv6 or local; any other
    // family is a programming error and ends the process.
    explicit varkel_sockaddr(const sockaddr* sa);
    explicit varkel_sockaddr(const sockaddr_in* sin);
    // A 32-bit address in network order and a port in host order.
    varkel_sockaddr(in_addr addr, int port);
    varkel_sockaddr(const in6_addr& addr, int port);

    void clear();

    // Numeric address text, optionally in brackets; the port becomes 0.
    bool from_ip_string(const char* text);
    bool from_ip_string(const MyString& text);
    bool from_ip_string(const std::string& text) { return from_ip_string(text.c_str()); }
    // "<address>:<port>", IPv6 bracketed.
    bool from_ip_and_port_string(const char* text);
    // The address-list entry form written by addrs_entry_text.
    bool from_addrs_entry(const char* text);
    // The address of a contact text "<host[:port][?params]>"; a host name
    // is resolved.
    bool from_sinful(const char* text);
    bool from_sinful(const MyString& text);

    // Null when the family is neither IPv4 nor IPv6 or formatting fails.
    const char* ip_text(char* buf, int len, bool bracket) const;
    MyString ip_text(bool bracket = false) const;
    // As ip_text, a wildcard address replaced by this host's address.
    MyString ip_text_or_local(bool bracket = false) const;
    const char* ip_text_or_local(char* buf, int len, bool bracket) const;
    // "<address:port>" (IPv6 bracketed); empty, or null, without a text.
    MyString contact_text() const;
    const char* contact_text(char* buf, int len) const;
    MyString contact_text_as_is() const;
    // "address:port" (IPv6 bracketed).
    MyString ip_and_port_text() const;
    // The bracketed text with ':' as '-', then '-' and the port.
    MyString addrs_entry_text() const;

    bool is_valid() const { return is_ipv4() || is_ipv6(); }
    bool is_ipv4() const { return family() == AF_INET; }
    bool is_ipv6() const { return family() == AF_INET6; }
    // The system family: AF_INET, AF_INET6, AF_UNIX or 0.
    int family() const { return storage_.ss_family; }
    VarkelProtocol protocol_kind() const;
    socklen_t system_length() const;
    const unsigned char* raw_address() const;
    int raw_address_words() const;

    int port() const;
    void assign_port(int port);
    void set_scope_id(uint32_t scope_id);

    void set_protocol(VarkelProtocol protocol);
    void set_family_ipv4();
    void set_family_ipv6();
    void set_wildcard();
    void set_loopback();

    in6_addr as_ipv6() const;
    const sockaddr* as_sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* as_sockaddr() { return reinterpret_cast<sockaddr*>(&storage_); }
    sockaddr_in as_sockaddr_in() const;
    sockaddr_in6 as_sockaddr_in6() const;
    sockaddr_storage as_sockaddr_storage() const { return storage_; }

    bool operator==(const varkel_sockaddr& other) const;
    bool operator!=(const varkel_sockaddr& other) const { return !(*this == other); }
    bool operator<(const varkel_sockaddr& other) const;
    // Same family and address bytes; ports ignored.
    bool same_address(const varkel_sockaddr& other) const;

    bool loopback() const;
    bool is_link_local() const;
    bool is_private_address() const;
    bool is_wildcard() const;
    // Higher is more public: 1 IPv6 link-local, 2 loopback, 3 link-local,
    // 4 private, 5 anything else.
    int preference_rank() const;

private:
    void set_ipv4_parts(in_addr addr, int port);
    sockaddr_in* v4() { return reinterpret_cast<sockaddr_in*>(&storage_); }
    const sockaddr_in* v4() const { return reinterpret_cast<const sockaddr_in*>(&storage_); }
    sockaddr_in6* v6() { return reinterpret_cast<sockaddr_in6*>(&storage_); }
    const sockaddr_in6* v6() const { return reinterpret_cast<const sockaddr_in6*>(&storage_); }
    // Reads "<ip>-or-:<port>" once the address part has been cut out.
    bool read_address_and_port(const char* text, char separator, bool dashes_are_colons);

    sockaddr_storage storage_;
};

// 1 when the system parser reads the text as an address of the family
// (AF_INET or AF_INET6) into out (4 or 16 bytes), else 0.
int numeric_text_to_address(int family, const char* text, void* out);
// The system formatter's text of a raw address of the family with port 0;
// null on failure.
const char* address_to_numeric_text(int family, const void* raw, char* buf, int len);
