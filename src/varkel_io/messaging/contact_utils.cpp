// Contact-string utilities (see the header).
#include "varkel_io/messaging/contact_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "varkel_io/messaging/socket_calls.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Builds, checks and takes apart contact strings, and answers related questions about host names
// and socket addresses. The text helpers work on the characters alone, while host comparison goes
// through the resolver and the socket helpers ask the system for the local end. Failure values
// differ between functions, so callers must know which one they use: some return 0, some -1 and
// some null. The two socket helpers return pointers to static storage that their next call
// overwrites.
constexpr size_t kMaxIpv6Text = 64;
constexpr size_t kMaxCanonicalName = 63;

// A colon in the host marks an IPv6 address, which needs brackets so that its colons are not
// mistaken for the one before the port.
const char* contact_format(const char* host) { return host && strchr(host, ':') ? "<[%s]:%d>" : "<%s:%d>"; }

// Reads a decimal port from p; -1 when there are no digits or the value lies
// outside 0..65535.
int read_port(const char* p) {
    if (!p || *p < '0' || *p > '9') return -1;
    long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        // Testing after each digit stops long input before value can overflow. Reading ends at the
        // first non-digit, so "80?x" gives 80 and "70000" gives -1.
        if (value > 65535) return -1;
        ++p;
    }
    return static_cast<int>(value);
}

// The canonical name of a host through the resolver seam; false when it
// does not resolve.
bool canonical_name(const char* name, std::string& out) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (net_services().getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return false;
    // Falls back to the given name when the resolver supplies no canonical one. The text is copied
    // before the list that owns it is freed.
    out = list->ai_canonname ? list->ai_canonname : name;
    net_services().freeaddrinfo(list);
    return true;
}

}  // namespace

MyString make_contact_text(const char* host, int port) {
    char buf[512];
    make_contact_text(buf, sizeof buf, host, port);
    return MyString(buf);
}

int make_contact_text(char* buf, int size, const char* host, int port) {
    if (!buf || size <= 0) return -1;
    // Returns the length the full text needs, as snprintf does, so a result of size or more means
    // the text in buf was cut short.
    return snprintf(buf, static_cast<size_t>(size), contact_format(host), host ? host : "", port);
}

bool contact_text_to_ip_text(const char* contact, MyString& out) {
    varkel_sockaddr address;
    if (!contact || !address.from_sinful(contact)) return false;
    out = address.ip_text(false);
    return true;
}

// Returns a new text that the caller frees, or null for empty input or when nothing follows an
// '@'. "<[::1]:80>" is cut to "<[::1" and then loses its two leading marks; "user@host:80" is cut
// to "user@host" and gives "host".
char* host_from_address(const char* address) {
    if (!address || !*address) return nullptr;
    std::string copy = address;
    size_t close = copy.find(']');
    // Brackets are tried first, since cutting an IPv6 address at its first colon would destroy it.
    if ((copy[0] == '[' || (copy.size() > 1 && copy[1] == '[')) && close != std::string::npos) {
        copy.resize(close);
    } else {
        size_t colon = copy.find(':');
        if (colon != std::string::npos) copy.resize(colon);
    }
    size_t gt = copy.rfind('>');
    if (gt != std::string::npos) copy.resize(gt);

    size_t at = copy.find('@');
    if (at != std::string::npos) {
        if (at + 1 >= copy.size()) return nullptr;
        return strdup(copy.c_str() + at + 1);
    }
    size_t start = 0;
    if (copy[start] == '<') ++start;
    if (start < copy.size() && copy[start] == '[') ++start;
    return strdup(copy.c_str() + start);
}

int port_from_address(const char* address) {
    if (!address) return -1;
    const char* p = address;
    if (*p == '<') ++p;
    if (*p == '[') {
        // Skipping to the bracket's end makes the next colon found the one before the port.
        p = strchr(p, ']');
        if (!p) return -1;
    }
    p = strchr(p, ':');
    if (!p) return -1;
    return read_port(p + 1);
}

int is_valid_sinful(const char* text) {
    dprintf(D_HOSTNAME, "Checking if %s is a sinful address\n", text ? text : "(null)");
    if (!text) return 0;
    if (text[0] != '<') {
        dprintf(D_HOSTNAME, "%s is not a sinful address: does not begin with \"<\"\n", text);
        return 0;
    }
    const char* p = text + 1;
    if (*p == '[') {
        dprintf(D_HOSTNAME, "%s is an ipv6 address\n", text);
        const char* close = strchr(p, ']');
        if (!close) {
            dprintf(D_HOSTNAME, "%s is not a sinful address: could not find closing \"]\"\n", text);
            return 0;
        }
        size_t length = static_cast<size_t>(close - (p + 1));
        if (length > kMaxIpv6Text) {
            dprintf(D_HOSTNAME, "%s is not a sinful address: addr too long %d\n", text, static_cast<int>(length));
            return 0;
        }
        std::string inner(p + 1, length);
        dprintf(D_HOSTNAME, "tring to convert %s using inet_pton, %s\n", text, inner.c_str());
        in6_addr ignored;
        if (inet_pton(AF_INET6, inner.c_str(), &ignored) != 1) {
            dprintf(D_HOSTNAME, "%s is not a sinful address: inet_pton(AF_INET6, %s) failed\n", text, inner.c_str());
            return 0;
        }
        p = close + 1;
    } else {
        const char* colon = strchr(p, ':');
        if (!colon) return 0;
        std::string host(p, static_cast<size_t>(colon - p));
        // Without brackets only four dotted numbers are accepted, so a host name in this place
        // makes the text invalid.
        if (!parse_ipv4_dotted(host.c_str(), nullptr, nullptr, false)) return 0;
        p = colon;
    }
    if (*p != ':') {
        dprintf(D_HOSTNAME, "%s is not a sinful address: no colon found\n", text);
        return 0;
    }
    // Only the presence of the closing mark is checked; what stands between the colon and '>' is
    // not examined here.
    if (!strchr(p, '>')) {
        dprintf(D_HOSTNAME, "%s is not a sinful address: no closing \">\" found\n", text);
        return 0;
    }
    dprintf(D_HOSTNAME, "%s is a sinful address!\n", text);
    return 1;
}

int port_from_sinful(const char* text) {
    if (!is_valid_sinful(text)) return 0;
    const char* p = text + 1;
    if (*p == '[') p = strchr(p, ']');
    p = strchr(p, ':');
    if (!p) return 0;
    int port = read_port(p + 1);
    // Every failure becomes 0, where port_from_address() reports -1.
    return port < 0 ? 0 : port;
}

// Returns 1 for the same host, 0 for different ones or a null name, and -1 when a name does not
// resolve. A bare truth test would therefore take a failed lookup for a match. Identical texts
// answer without the resolver.
int same_host(const char* one, const char* other) {
    if (!one || !other) {
        dprintf(D_ALWAYS, "Warning: attempting to compare null hostnames in same_host.\n");
        return 0;
    }
    if (strcmp(one, other) == 0) return 1;
    std::string first, second;
    if (!canonical_name(one, first)) return -1;
    if (first.size() > kMaxCanonicalName) first.resize(kMaxCanonicalName);
    if (!canonical_name(other, second)) return -1;
    return first == second ? 1 : 0;
}

int host_in_domain(const char* host, const char* domain) {
    if (!host || !domain) return 0;
    size_t host_length = strlen(host);
    size_t domain_length = strlen(domain);
    if (domain_length > host_length) return 0;
    const char* end = host + (host_length - domain_length);
    if (strcasecmp(end, domain) != 0) return 0;
    // The match must begin at a label boundary: "a.example.org" is in "example.org", but
    // "myexample.org" is not. Testing for equal lengths first keeps end[-1] from reading before
    // the host.
    if (host_length == domain_length || end[-1] == '.' || domain[0] == '.') return 1;
    return 0;
}

int parse_ipv4_dotted(const char* text, unsigned char* address, unsigned char* mask, bool wildcard) {
    if (!text) return 0;
    std::string t = text;
    // Four numbers of three digits and three dots make 15 characters, the longest valid text.
    if (t.empty() || t.size() > 15) return 0;
    if (t.back() == '*' || t.back() == '.') {
        t.pop_back();
        if (!t.empty() && t.back() == '.') t.pop_back();
    }
    unsigned char addr[4] = {255, 255, 255, 255};
    unsigned char msk[4] = {0, 0, 0, 0};
    int parts = 0;
    size_t i = 0;
    // The second condition forces one pass on an empty text, so a lone "*" fails for lack of
    // digits.
    while (i < t.size() || parts == 0) {
        if (parts == 4) return 0;
        int value = 0;
        size_t digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            value = value * 10 + (t[i] - '0');
            if (++digits > 3 || value > 255) return 0;
            ++i;
        }
        if (digits == 0) return 0;
        addr[parts] = static_cast<unsigned char>(value);
        msk[parts] = 255;
        ++parts;
        if (i == t.size()) break;
        if (t[i] != '.' || i + 1 == t.size()) return 0;
        ++i;
    }
    if (!wildcard && parts != 4) return 0;
    if (address) memcpy(address, addr, 4);
    if (mask) memcpy(mask, msk, 4);
    return 1;
}

const char* socket_ip_string(int fd) {
    static char buffer[64];
    buffer[0] = '\0';
    varkel_sockaddr local;
    // A failure yields the empty string set above and not null, so the result can be printed as it
    // is.
    if (varkel_getsockname_ex(fd, local) != 0) return buffer;
    local.contact_text(buffer, sizeof buffer);
    return buffer;
}

const sockaddr_in* local_ipv4_sockaddr(int fd) {
    static sockaddr_in address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        dprintf(D_ALWAYS, "failed getsockname(%d): %s\n", fd, strerror(errno));
        return nullptr;
    }
    // A socket of another family also gets through getsockname(), so the family must be checked
    // before the IPv4 fields are used.
    if (address.sin_family != AF_INET) return nullptr;
    // A socket bound to every interface reports no usable address, so the host's own IPv4 address
    // is put in; the port stays the socket's.
    if (address.sin_addr.s_addr == htonl(INADDR_ANY)) {
        varkel_sockaddr own = local_ip_address(CP_IPV4);
        if (!own.is_ipv4() || own.is_wildcard()) {
            dprintf(D_ALWAYS, "local_ipv4_sockaddr(%d): this host has no IPv4 address to report\n", fd);
            return nullptr;
        }
        address.sin_addr = own.as_sockaddr_in().sin_addr;
    }
    return &address;
}
