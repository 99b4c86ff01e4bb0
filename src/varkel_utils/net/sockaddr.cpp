// varkel_sockaddr: reading and writing the text forms, classification and the
// preference order among a host's addresses.
#include "varkel_utils/net/sockaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/netaddr.h"

namespace {

// The index is the protocol's numeric value, so the order must follow the enumerators from
// CP_PRIMARY to CP_PARSE_INVALID; protocol_to_str indexes the table and protocol_from_str searches
// it.
const char* const kProtocolNames[] = {"primary", "invalid-min", "IPv4", "IPv6", "invalid-max", "parse-invalid"};

// The dotted-quad text of four address bytes, as inet_ntop writes it (null
// with ENOSPC when it does not fit in room bytes), without the formatted
// printing inet_ntop goes through: every connect and accept writes one.
const char* dotted_quad(const unsigned char* b, char* out, int room) {
    char text[16];
    char* p = text;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        // Leading zeros are left out but inner ones kept: 207 gives '2', then 207 / 10 % 10 = 0,
        // then '7', while 7 gives a single digit.
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    const size_t size = static_cast<size_t>(p - text);
    // The negative test must come first, since the cast would turn a negative room into a huge
    // size.
    if (room < 0 || static_cast<size_t>(room) < size) {
        errno = ENOSPC;
        return nullptr;
    }
    memcpy(out, text, size);
    return out;
}

// The fixed patterns of the classification, parsed once per process.
struct ClassPatterns {
    varkel_netaddr link_local_v4;
    varkel_netaddr private_v4[3];
    varkel_netaddr private_v6;
};

// The patterns are parsed on first use under call_once, so threads may race to the first call;
// afterwards they are only read.
const ClassPatterns& class_patterns() {
    static std::once_flag once;
    static ClassPatterns patterns;
    std::call_once(once, [] {
        patterns.link_local_v4.parse_net_text("169.254.0.0/16");
        patterns.private_v4[0].parse_net_text("10.0.0.0/8");
        patterns.private_v4[1].parse_net_text("172.16.0.0/12");
        patterns.private_v4[2].parse_net_text("192.168.0.0/16");
        patterns.private_v6.parse_net_text("fc00::/7");
    });
    return patterns;
}

bool all_decimal(const char* text) {
    if (!*text) return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace

std::string protocol_to_str(int protocol) {
    // The range check guards the table index; a number outside it is printed as text instead.
    if (protocol >= CP_PRIMARY && protocol <= CP_PARSE_INVALID) return kProtocolNames[protocol];
    char buf[64];
    snprintf(buf, sizeof(buf), "Unknown protocol %d\n", protocol);
    return buf;
}

// The match is exact and case-sensitive. Null or unknown text gives CP_PARSE_INVALID, the same
// answer as the text "parse-invalid".
VarkelProtocol protocol_from_str(const char* text) {
    if (text) {
        for (int i = CP_PRIMARY; i <= CP_PARSE_INVALID; ++i) {
            if (strcmp(text, kProtocolNames[i]) == 0) return static_cast<VarkelProtocol>(i);
        }
    }
    return CP_PARSE_INVALID;
}

int wire_family(int system_family) {
    if (system_family == AF_INET) return kWireFamilyIPv4;
    if (system_family == AF_INET6) return kWireFamilyIPv6;
    return system_family;
}

// Folds inet_pton's three results into 1 or 0. The out buffer must hold 4 bytes for AF_INET and 16
// for AF_INET6, and is only meaningful when 1 is returned.
int numeric_text_to_address(int family, const char* text, void* out) {
    if (!text || (family != AF_INET && family != AF_INET6)) return 0;
    return inet_pton(family, text, out) == 1 ? 1 : 0;
}

// getnameinfo takes a socket address, not raw bytes, so the 4 or 16 bytes are wrapped in a zeroed
// one first. NI_NUMERICHOST keeps it from looking up a name.
const char* address_to_numeric_text(int family, const void* raw, char* buf, int len) {
    if (!raw || !buf || len <= 0) return nullptr;
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t sl;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, raw, 4);
        sl = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, raw, 16);
        sl = sizeof(sockaddr_in6);
    } else {
        return nullptr;
    }
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), sl, buf, len, nullptr, 0, NI_NUMERICHOST) != 0) {
        return nullptr;
    }
    return buf;
}

varkel_sockaddr::varkel_sockaddr() { clear(); }

varkel_sockaddr::varkel_sockaddr(const sockaddr* sa) {
    // Bytes beyond the copied structure must be zero, because operator== and operator< compare the
    // whole storage.
    clear();
    switch (sa->sa_family) {
        case AF_INET: memcpy(&storage_, sa, sizeof(sockaddr_in)); break;
        case AF_INET6: memcpy(&storage_, sa, sizeof(sockaddr_in6)); break;
        case AF_UNIX:
            // A local-socket address is shorter than the storage; reading past
            // it would copy whatever lies behind the caller's structure.
            memcpy(&storage_, sa, sizeof(sockaddr_un));
            break;
        default:
            record_fatal_check_site(__FILE__, __LINE__);
            report_fatal_error(
                "Attempted to construct varkel_sockaddr with unrecognized address family (%d), aborting.",
                sa->sa_family);
    }
}

varkel_sockaddr::varkel_sockaddr(const sockaddr_in* sin) {
    clear();
    set_ipv4_parts(sin->sin_addr, ntohs(sin->sin_port));
}

varkel_sockaddr::varkel_sockaddr(in_addr addr, int port) {
    clear();
    // The port is narrowed to 16 bits without a check, so 65536 would become 0; the range is the
    // caller's to keep.
    set_ipv4_parts(addr, port);
}

varkel_sockaddr::varkel_sockaddr(const in6_addr& addr, int port) {
    clear();
    v6()->sin6_family = AF_INET6;
    v6()->sin6_port = htons(static_cast<uint16_t>(port));
    v6()->sin6_addr = addr;
}

void varkel_sockaddr::set_ipv4_parts(in_addr addr, int port) {
    v4()->sin_family = AF_INET;
    v4()->sin_port = htons(static_cast<uint16_t>(port));
    v4()->sin_addr = addr;
}

void varkel_sockaddr::clear() { memset(&storage_, 0, sizeof(storage_)); }

bool varkel_sockaddr::from_ip_string(const MyString& text) { return from_ip_string(text.c_str()); }

// Accepts an IPv4 or IPv6 address, bare or in brackets, and sets the port to 0. When neither form
// parses, the object is left as it was.
bool varkel_sockaddr::from_ip_string(const char* text) {
    VARKEL_ASSERT_AS(text, "ip_string");
    char unbracketed[40];
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        // 39 is the longest plain IPv6 text: eight groups of four digits and seven colons. Longer
        // bracketed text keeps its '[' and so fails both parses below. Anything after the ']' is
        // ignored.
        if (close && close - text - 1 <= 39) {
            size_t n = static_cast<size_t>(close - text - 1);
            memcpy(unbracketed, text + 1, n);
            unbracketed[n] = '\0';
            text = unbracketed;
        }
    }
    in_addr a4;
    if (numeric_text_to_address(AF_INET, text, &a4)) {
        v4()->sin_family = AF_INET;
        v4()->sin_port = 0;
        v4()->sin_addr = a4;
        return true;
    }
    in6_addr a6;
    if (numeric_text_to_address(AF_INET6, text, &a6)) {
        v6()->sin6_family = AF_INET6;
        v6()->sin6_port = 0;
        v6()->sin6_addr = a6;
        return true;
    }
    return false;
}

// Splits at the last separator, because an IPv6 address contains the same character itself:
// "[::1]:9618" gives "[::1]" and "9618". With dashes_are_colons, "[--1]-9618" is cut first and
// only then becomes "[::1]". The address is stored before the port is checked, so after a false
// return the object may hold the new address with port 0.
bool varkel_sockaddr::read_address_and_port(const char* text, char separator, bool dashes_are_colons) {
    // Fits the longest bracketed form exactly: 41 characters of address, the separator, five
    // digits and the null. Longer text is cut off in this copy.
    char buf[48];
    strncpy(buf, text, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char* cut = strrchr(buf, separator);
    if (!cut) return false;
    *cut = '\0';
    // The port is read from the original text at the same offset, not from the copy, so digits cut
    // off by the copy still count towards the length check.
    const char* port_text = text + (cut - buf) + 1;
    if (dashes_are_colons) {
        for (char* p = buf; *p; ++p) {
            if (*p == '-') *p = ':';
        }
    }
    if (!from_ip_string(buf)) return false;
    // At most five digits reach atoi, so it cannot overflow; values such as 70000 are caught by
    // the next check.
    if (!all_decimal(port_text) || strlen(port_text) > 5) return false;
    int port = atoi(port_text);
    if (port > 65535) return false;
    assign_port(port);
    return true;
}

bool varkel_sockaddr::from_ip_and_port_string(const char* text) {
    VARKEL_ASSERT_AS(text, "ip_and_port_string");
    return read_address_and_port(text, ':', false);
}

// Reads back what addrs_entry_text writes, where the colons of an IPv6 address appear as dashes.
bool varkel_sockaddr::from_addrs_entry(const char* text) {
    VARKEL_ASSERT_AS(text, "ip_and_port_string");
    return read_address_and_port(text, '-', true);
}

bool varkel_sockaddr::from_sinful(const MyString& text) { return from_sinful(text.c_str()); }

// Parses "<host:port?parameters>", with the port and the parameters optional and the parameters
// skipped. The host may be a dotted quad, a bracketed IPv6 address or a name, and a name costs a
// lookup.
bool varkel_sockaddr::from_sinful(const char* text) {
    if (!text || *text != '<') return false;
    const char* p = text + 1;
    std::string host;
    bool bracketed = false;
    // An IPv6 host needs brackets; without them the search for ':' below would end the host at its
    // first colon.
    if (*p == '[') {
        const char* close = strchr(p, ']');
        if (!close) return false;
        host.assign(p + 1, close);
        bracketed = true;
        p = close + 1;
    } else {
        const char* end = p + strcspn(p, ":>");
        if (!*end) return false;
        host.assign(p, end);
        p = end;
    }
    int port = 0;
    if (*p == ':') {
        ++p;
        const char* digits = p;
        while (*p >= '0' && *p <= '9') ++p;
        // More digits than a port has cannot name one.
        if (p - digits > 5) return false;
        // A colon without digits is accepted and leaves the port 0, as does a missing port.
        if (p > digits) port = atoi(std::string(digits, p).c_str());
        if (port > 65535) return false;
    }
    if (*p == '?') {
        p = strchr(p, '>');
        if (!p) return false;
    }
    // The closing '>' must be the last character, so trailing text is refused.
    if (*p != '>' || p[1] != '\0') return false;
    // Failures above leave the object untouched; from here on a failure leaves it cleared.
    clear();
    if (bracketed) {
        if (host.size() > 64) return false;
        in6_addr a6;
        if (!numeric_text_to_address(AF_INET6, host.c_str(), &a6)) return false;
        *this = varkel_sockaddr(a6, port);
        return true;
    }
    if (host.size() > 1024) return false;
    in_addr a4;
    if (numeric_text_to_address(AF_INET, host.c_str(), &a4)) {
        set_ipv4_parts(a4, port);
        return true;
    }
    // Only text that is not a dotted quad gets here. The first address found wins, so the order of
    // the answer matters.
    std::vector<varkel_sockaddr> found = resolve_host_addresses(host.c_str());
    if (found.empty()) return false;
    *this = found.front();
    // Must follow the assignment, which replaces the whole object including its port.
    assign_port(port);
    return true;
}

// Writes the numeric address into buf and returns buf, or null on failure. Test the result and not
// the buffer: an unknown family leaves a message in buf yet returns null. The bracket flag affects
// IPv6 only, as IPv4 returns before it is looked at.
const char* varkel_sockaddr::ip_text(char* buf, int len, bool bracket) const {
    if (!buf || len <= 0) return nullptr;
    if (is_ipv4()) {
        return dotted_quad(reinterpret_cast<const unsigned char*>(&v4()->sin_addr), buf, len);
    }
    if (!is_ipv6()) {
        snprintf(buf, static_cast<size_t>(len), "%x INVALID ADDRESS FAMILY", static_cast<unsigned>(family()));
        return nullptr;
    }
    char* out = buf;
    int room = len;
    if (bracket) {
        if (len < 2) return nullptr;
        *out++ = '[';
        --room;
    }
    const unsigned char* b = v6()->sin6_addr.s6_addr;
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, kMappedPrefix, 12) == 0) {
        if (!dotted_quad(b + 12, out, room)) return nullptr;
    } else {
        sockaddr_in6 copy = *v6();
        copy.sin6_port = 0;
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&copy), sizeof(copy), out, static_cast<socklen_t>(room),
                        nullptr, 0, NI_NUMERICHOST) != 0) {
            return nullptr;
        }
    }
    if (bracket) {
        // The length already counts the '['. For "[::1" it is 4, so ']' replaces the null at index
        // 4 and a new null goes to index 5.
        size_t n = strlen(buf);
        if (static_cast<int>(n) < len - 3) {
            buf[n] = ']';
            buf[n + 1] = '\0';
        }
    }
    return buf;
}

MyString varkel_sockaddr::ip_text(bool bracket) const {
    char buf[IP_TEXT_BUFFER_SIZE];
    const char* text = ip_text(buf, sizeof(buf), bracket);
    return MyString(text ? text : "");
}

// A wildcard names no particular host, so the local address of the same protocol is written in its
// place. The object itself does not change.
const char* varkel_sockaddr::ip_text_or_local(char* buf, int len, bool bracket) const {
    if (is_wildcard()) {
        varkel_sockaddr local = local_ip_address(protocol_kind());
        return local.ip_text(buf, len, bracket);
    }
    return ip_text(buf, len, bracket);
}

MyString varkel_sockaddr::ip_text_or_local(bool bracket) const {
    char buf[IP_TEXT_BUFFER_SIZE];
    const char* text = ip_text_or_local(buf, sizeof(buf), bracket);
    return MyString(text ? text : "");
}

const char* varkel_sockaddr::contact_text(char* buf, int len) const {
    char ip[IP_TEXT_BUFFER_SIZE];
    if (!ip_text_or_local(ip, sizeof(ip), true)) return nullptr;
    snprintf(buf, static_cast<size_t>(len), "<%s:%d>", ip, port());
    return buf;
}

MyString varkel_sockaddr::contact_text() const {
    // The frame adds at most eight characters: '<', ':', five digits and '>'.
    char buf[IP_TEXT_BUFFER_SIZE + 10];
    const char* text = contact_text(buf, sizeof(buf));
    return MyString(text ? text : "");
}

MyString varkel_sockaddr::contact_text_as_is() const {
    char ip[IP_TEXT_BUFFER_SIZE];
    MyString out;
    if (ip_text(ip, sizeof(ip), true)) out.format("<%s:%d>", ip, port());
    return out;
}

MyString varkel_sockaddr::ip_and_port_text() const {
    char ip[IP_TEXT_BUFFER_SIZE];
    MyString out;
    if (ip_text(ip, sizeof(ip), true)) out.format("%s:%d", ip, port());
    return out;
}

MyString varkel_sockaddr::addrs_entry_text() const {
    char ip[IP_TEXT_BUFFER_SIZE];
    MyString out;
    if (!ip_text(ip, sizeof(ip), true)) return out;
    // Only the address is rewritten here; the dash before the port is added below. Port 9618 on
    // ::1 becomes "[--1]-9618".
    for (char* p = ip; *p; ++p) {
        if (*p == ':') *p = '-';
    }
    out.format("%s-%d", ip, port());
    return out;
}

// A cleared object and a local-socket address both answer CP_INVALID_MIN.
VarkelProtocol varkel_sockaddr::protocol_kind() const {
    if (is_ipv4()) return CP_IPV4;
    if (is_ipv6()) return CP_IPV6;
    return CP_INVALID_MIN;
}

socklen_t varkel_sockaddr::system_length() const {
    if (is_ipv4()) return sizeof(sockaddr_in);
    if (is_ipv6()) return sizeof(sockaddr_in6);
    return sizeof(sockaddr_storage);
}

// Points into this object, in network byte order, so it is valid only as long as the object is.
// The length is raw_address_words() times four bytes.
const unsigned char* varkel_sockaddr::raw_address() const {
    if (is_ipv4()) return reinterpret_cast<const unsigned char*>(&v4()->sin_addr);
    if (is_ipv6()) return v6()->sin6_addr.s6_addr;
    return nullptr;
}

int varkel_sockaddr::raw_address_words() const {
    if (is_ipv4()) return 1;
    if (is_ipv6()) return 4;
    return 0;
}

int varkel_sockaddr::port() const {
    if (is_ipv4()) return ntohs(v4()->sin_port);
    if (is_ipv6()) return ntohs(v6()->sin6_port);
    return 0;
}

// Does nothing until the family is set, and keeps only the low 16 bits; the parsers above reject
// ports over 65535 before calling it.
void varkel_sockaddr::assign_port(int port) {
    if (is_ipv4()) v4()->sin_port = htons(static_cast<uint16_t>(port));
    if (is_ipv6()) v6()->sin6_port = htons(static_cast<uint16_t>(port));
}

void varkel_sockaddr::set_scope_id(uint32_t scope_id) {
    if (is_ipv6()) v6()->sin6_scope_id = scope_id;
}

void varkel_sockaddr::set_protocol(VarkelProtocol protocol) {
    switch (protocol) {
        case CP_IPV4: set_family_ipv4(); break;
        case CP_IPV6: set_family_ipv6(); break;
        default: VARKEL_ASSERT_AS(false, "0");
    }
}

// Changes the family tag alone. Address and port bytes stay and are then read in the new family's
// layout, so set the family first and the address after it.
void varkel_sockaddr::set_family_ipv4() { storage_.ss_family = AF_INET; }
void varkel_sockaddr::set_family_ipv6() { storage_.ss_family = AF_INET6; }

// Depends on the family already being set; otherwise nothing is written. The port is kept.
void varkel_sockaddr::set_wildcard() {
    if (is_ipv4()) v4()->sin_addr.s_addr = htonl(INADDR_ANY);
    if (is_ipv6()) v6()->sin6_addr = in6addr_any;
}

// The family must be set beforehand: this writes only address bytes, and anything but IPv4 is
// handled as IPv6.
void varkel_sockaddr::set_loopback() {
    if (is_ipv4()) {
        v4()->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        v6()->sin6_addr = in6addr_loopback;
    }
}

in6_addr varkel_sockaddr::as_ipv6() const {
    if (is_ipv6()) return v6()->sin6_addr;
    in6_addr mapped;
    memset(&mapped, 0, sizeof(mapped));
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    memcpy(mapped.s6_addr + 12, &v4()->sin_addr, 4);
    return mapped;
}

// A plain copy of the leading bytes without a family check, so it is meaningful only when
// is_ipv4() holds.
sockaddr_in varkel_sockaddr::as_sockaddr_in() const {
    sockaddr_in out;
    memcpy(&out, &storage_, sizeof(out));
    return out;
}

sockaddr_in6 varkel_sockaddr::as_sockaddr_in6() const {
    sockaddr_in6 out;
    memcpy(&out, &storage_, sizeof(out));
    return out;
}

// Compares every byte, so port and scope id count as well; use same_address to compare hosts
// alone.
bool varkel_sockaddr::operator==(const varkel_sockaddr& other) const {
    return memcmp(&storage_, &other.storage_, sizeof(storage_)) == 0;
}

// A bytewise order consistent with operator==, fit for sorted containers; it says nothing about
// preference, which preference_rank covers.
bool varkel_sockaddr::operator<(const varkel_sockaddr& other) const {
    return memcmp(&storage_, &other.storage_, sizeof(storage_)) < 0;
}

bool varkel_sockaddr::same_address(const varkel_sockaddr& other) const {
    if (is_ipv4() && other.is_ipv4()) return v4()->sin_addr.s_addr == other.v4()->sin_addr.s_addr;
    if (is_ipv6() && other.is_ipv6()) return memcmp(raw_address(), other.raw_address(), 16) == 0;
    return false;
}

bool varkel_sockaddr::loopback() const {
    if (is_ipv4()) return (ntohl(v4()->sin_addr.s_addr) >> 24) == 127;
    return is_ipv6() && memcmp(v6()->sin6_addr.s6_addr, in6addr_loopback.s6_addr, 16) == 0;
}

bool varkel_sockaddr::is_link_local() const {
    if (is_ipv4()) return class_patterns().link_local_v4.matches(*this);
    if (!is_ipv6()) return false;
    const unsigned char* b = v6()->sin6_addr.s6_addr;
    // Tests the ten-bit prefix fe80::/10. A second byte of 0x9a masks to 0x80 and matches; 0xc0
    // masks to 0xc0 and does not.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool varkel_sockaddr::is_private_address() const {
    const ClassPatterns& p = class_patterns();
    if (is_ipv4()) {
        for (const varkel_netaddr& n : p.private_v4) {
            if (n.matches(*this)) return true;
        }
        return false;
    }
    return is_ipv6() && p.private_v6.matches(*this);
}

bool varkel_sockaddr::is_wildcard() const {
    if (is_ipv4()) return v4()->sin_addr.s_addr == htonl(INADDR_ANY);
    return is_ipv6() && memcmp(v6()->sin6_addr.s6_addr, in6addr_any.s6_addr, 16) == 0;
}

int varkel_sockaddr::preference_rank() const {
    if (is_ipv6() && is_link_local()) return 1;
    if (loopback()) return 2;
    if (is_link_local()) return 3;
    if (is_private_address()) return 4;
    return 5;
}
