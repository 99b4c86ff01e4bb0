// Thin wrappers of the socket calls that take and give varkel_sockaddr
// values.  Binding, connecting and sending to an IPv6 link-local address
// need the interface (scope id): an address that carries none gets the one
// interface that holds a link-local address; when there is none, or more
// than one to choose from, the call fails with EINVAL, never ending the
// process.
#ifndef VARKEL_UTILS_MESSAGING_SOCKET_CALLS_H
#define VARKEL_UTILS_MESSAGING_SOCKET_CALLS_H

#include <sys/types.h>

class varkel_sockaddr;

int varkel_accept(int listen_fd, varkel_sockaddr& peer);
int varkel_bind(int fd, const varkel_sockaddr& address);
int varkel_connect(int fd, const varkel_sockaddr& address);
// Whether a stream socket whose connect is under way is connected already,
// asked without waiting: true for an established connection (or one its
// peer has closed since), which a wait for writability and the socket's
// error would report as connected too.  False means not known: still in
// its handshake, or failed; the caller waits and asks the error as usual.
bool varkel_connect_established(int fd);
ssize_t varkel_sendto(int fd, const void* bytes, size_t count, int flags, const varkel_sockaddr& address);
ssize_t varkel_recvfrom(int fd, void* buffer, size_t size, int flags, varkel_sockaddr& from);
// The local address; a wildcard address is replaced by this host's own
// address of the same protocol, keeping the socket's port.
int varkel_getsockname_ex(int fd, varkel_sockaddr& out);
// Text holding ':' reads as IPv6, any other as IPv4; 1 on success.
int varkel_inet_pton(const char* text, varkel_sockaddr& out);
// The system's name lookup, timed: a slow lookup is logged.
int varkel_getnameinfo(const varkel_sockaddr& address, char* host, size_t host_size, char* service, size_t service_size,
                       int flags);

// The scope id for a link-local IPv6 address without one: the index of the
// one interface holding a link-local address; 0 when none is known.
unsigned int ipv6_get_scope_id();

#endif
