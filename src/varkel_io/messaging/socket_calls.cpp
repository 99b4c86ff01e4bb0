// Socket-call wrappers (see the header).  Every address passed down goes
// through with_scope first, so a link-local IPv6 address without an
// interface either gets the one this host offers or fails the call.
#include "varkel_io/messaging/socket_calls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/net/sockaddr.h"

namespace {

// False (errno EINVAL) when a link-local IPv6 address has no interface.
bool with_scope(const varkel_sockaddr& in, varkel_sockaddr& out) {
    out = in;
    if (!in.is_ipv6() || !in.is_link_local() || in.as_sockaddr_in6().sin6_scope_id != 0) return true;
    unsigned int scope = ipv6_get_scope_id();
    if (scope == 0) {
        // A contact string from a peer may name such an address: the call
        // fails, the process goes on.
        dprintf(D_ALWAYS,
                "ipv6_get_scope_id is not implemented on this platform.  In practice this means IPv6 does not work "
                "on Windows.\n");
        dprintf(D_ALWAYS, "No interface is known for the IPv6 link-local address %s\n", in.ip_text(true).c_str());
        errno = EINVAL;
        return false;
    }
    out.set_scope_id(scope);
    return true;
}

}  // namespace

unsigned int ipv6_get_scope_id() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    unsigned int found = 0;
    bool ambiguous = false;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
        unsigned int index = if_nametoindex(i->ifa_name);
        if (found && index != found) ambiguous = true;
        found = index;
    }
    freeifaddrs(list);
    return ambiguous ? 0 : found;
}

int varkel_accept(int listen_fd, varkel_sockaddr& peer) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd >= 0) peer = varkel_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    return fd;
}

int varkel_bind(int fd, const varkel_sockaddr& address) {
    varkel_sockaddr scoped;
    if (!with_scope(address, scoped)) return -1;
    return bind(fd, scoped.as_sockaddr(), scoped.system_length());
}

int varkel_connect(int fd, const varkel_sockaddr& address) {
    varkel_sockaddr scoped;
    if (!with_scope(address, scoped)) return -1;
    return connect(fd, scoped.as_sockaddr(), scoped.system_length());
}

bool varkel_connect_established(int fd) {
    // A stream socket has a peer name only once its handshake is done and
    // until the connection fails or is reset (the system answers ENOTCONN
    // while the connect is under way and after it failed).
    varkel_sockaddr peer;
    return varkel_getpeername(fd, peer) == 0;
}

ssize_t varkel_sendto(int fd, const void* bytes, size_t count, int flags, const varkel_sockaddr& address) {
    varkel_sockaddr scoped;
    if (!with_scope(address, scoped)) return -1;
    return sendto(fd, bytes, count, flags | MSG_NOSIGNAL, scoped.as_sockaddr(), scoped.system_length());
}

ssize_t varkel_recvfrom(int fd, void* buffer, size_t size, int flags, varkel_sockaddr& from) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t got = recvfrom(fd, buffer, size, flags, reinterpret_cast<sockaddr*>(&ss), &len);
    if (got >= 0) from = varkel_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    return got;
}

int varkel_getsockname_ex(int fd, varkel_sockaddr& out) {
    int result = varkel_getsockname(fd, out);
    if (result != 0 || !out.is_wildcard()) return result;
    int port = out.port();
    varkel_sockaddr own = local_ip_address(out.protocol_kind());
    if (own.is_valid()) {
        out = own;
        out.assign_port(port);
    }
    return 0;
}

int varkel_inet_pton(const char* text, varkel_sockaddr& out) {
    if (!text) return 0;
    bool v6 = strchr(text, ':') != nullptr;
    unsigned char raw[16];
    int result = numeric_text_to_address(v6 ? AF_INET6 : AF_INET, text, raw);
    if (result != 1) return result;
    if (v6) {
        in6_addr a;
        memcpy(&a, raw, sizeof a);
        out = varkel_sockaddr(a, 0);
    } else {
        in_addr a;
        memcpy(&a, raw, sizeof a);
        out = varkel_sockaddr(a, 0);
    }
    return 1;
}

int varkel_getnameinfo(const varkel_sockaddr& address, char* host, size_t host_size, char* service, size_t service_size,
                       int flags) {
    auto start = std::chrono::steady_clock::now();
    int result = getnameinfo(address.as_sockaddr(), address.system_length(), host, static_cast<socklen_t>(host_size),
                             service, static_cast<socklen_t>(service_size), flags);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > kSlowLookupSeconds) {
        dprintf(D_ALWAYS,
                "WARNING: Saw slow DNS query, which may impact entire system: getnameinfo(%s) took %f seconds.\n",
                address.ip_text().c_str(), seconds);
    }
    return result;
}
