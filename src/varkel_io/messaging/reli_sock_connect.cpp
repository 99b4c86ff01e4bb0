// ReliSock: listening, accepting, the indirect routes (a daemon behind this
// host's shared port, a reverse connection through a broker), connected
// local pairs and the hand-off to authentication (see the header).
//
// Invariants: a broker request lives only while the socket waits for the
// peer to connect back; an authenticator lives only while a handshake runs;
// a socket runs at most one handshake, since its peer expects no second.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Gets a stream socket connected by means other than a plain outgoing connect, then authenticates
// the peer on it. A bound socket becomes a listener, and accept fills an unused socket from it,
// with keepalive and no-delay either set on each connection or inherited through accept_options_.
// Local pairs reuse those steps on a temporary listener, and the shared-port route passes the far
// end of such a pair to the daemon. A reverse connection waits in a pending state until
// exit_reverse_connect_pending takes over the descriptor that arrived. The handshake starts in
// perform_authenticate and is completed by authenticate_continue, in the same call or later.
constexpr int kDefaultListenBacklog = 500;

// strdup must not be given null, so a missing text stays null; a copy belongs to the caller, who
// releases it with free.
char* copy_or_null(const char* text) { return text ? strdup(text) : nullptr; }

}  // namespace

// ---------------------------------------------------------------- listening and accepting

bool ReliSock::listen() {
    if (_state != sock_bound) {
        dprintf(D_ALWAYS, "Failed to listen on TCP socket, because it is not bound to a port.\n");
        return false;
    }
    int backlog = param_get_int("SOCKET_LISTEN_BACKLOG", kDefaultListenBacklog);
    if (::listen(fd_, backlog) != 0) {
        const char* own = contact_text();
        dprintf(D_ALWAYS, "Failed to listen on TCP socket %s: WSAError = %d\n", *own ? own : "<bad address>", errno);
        return false;
    }
    dprintf(D_NETWORK, "LISTEN %s fd=%d\n", socket_ip_string(fd_), fd_);
    // The two fields together mark a listener, so the state is no longer sock_bound and a second
    // listen() on the same socket is refused.
    _state = kSockSpecial;
    special_state_ = kRelisockListen;
    return true;
}

bool ReliSock::listen(int protocol, int port) {
    if (!bind(protocol, false, port, false)) return false;
    return listen();
}

// Needs a listening socket and a destination still in its virgin state; on false the caller has no
// new connection. A timeout of 0 skips the wait and goes straight to the accept call.
bool ReliSock::accept(ReliSock& destination) {
    if (!is_listening() || destination._state != sock_virgin) return false;
    if (timeout_ > 0) {
        Selector selector;
        selector.add_fd(fd_, Selector::IO_READ);
        selector.set_wait(timeout_);
        // A signal can interrupt the wait before a connection arrives or the time runs out, so the
        // wait is then resumed rather than reported as a failure.
        do {
            selector.execute();
        } while (selector.signalled());
        if (selector.expired()) return false;
        if (!selector.any_ready()) {
            dprintf(D_ALWAYS, "select returns %d, connect failed\n", selector.last_result());
            return false;
        }
    }
    varkel_sockaddr peer;
    int fd = varkel_accept(fd_, peer);
    if (fd < 0) return false;
    // From here on the destination owns the descriptor; only when it refuses it must the
    // descriptor be closed here, or it would leak.
    if (!destination.assign_descriptor(fd, &peer, true)) {
        ::close(fd);
        return false;
    }
    if (!destination.connect_succeeded("ACCEPT")) return false;
    destination.decode();
    const bool inherited = accept_options_inherited();
    // The options were handed down, but this connection may have been queued before they last
    // changed, so it gets the current interval directly.
    if (!inherited && accept_options_.handed_down) {
        set_accept_options(destination, accept_options_.interval);
    } else if (!inherited) {
        destination.set_keepalive();
        int on = 1;
        destination.setsockopt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // Once no connection made before the listener's options last changed
    // waits any more, the next ones carry the new options.
    if (accept_options_.draining) {
        // A zero timeout makes this a check, not a wait. Say the interval changes with three
        // connections queued: the first accept starts draining, polls after the first and second
        // still find one waiting, the poll after the third returns 0, and the fourth connection
        // inherits. The listener already has its new options by then, so later arrivals carry
        // them.
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) accept_options_.draining = false;
    }
    return true;
}

bool ReliSock::hand_down_accept_options() {
    if (!is_listening()) return false;
    // Repeating the call must not read the options again: the listener now carries the changed
    // values, which would be mistaken for the fresh ones.
    if (accept_options_.handed_down) return true;
    AcceptOptions fresh;
    auto read = [this](int level, int option, int& value) {
        socklen_t size = sizeof value;
        return getsockopt(fd_, level, option, &value, &size) == 0;
    };
    if (!read(SOL_SOCKET, SO_KEEPALIVE, fresh.fresh_keepalive) || !read(IPPROTO_TCP, TCP_KEEPIDLE, fresh.fresh_idle) ||
        !read(IPPROTO_TCP, TCP_KEEPINTVL, fresh.fresh_probe)) {
        return false;
    }
    fresh.interval = keepalive_interval_setting();
    // Connections may have queued since the listen.
    fresh.draining = true;
    // Stored before the call below, because set_accept_options takes the fresh values from this
    // member and not from a parameter.
    accept_options_ = fresh;
    accept_options_.handed_down = set_accept_options(*this, fresh.interval);
    return accept_options_.handed_down;
}

// Gives the socket what set_keepalive and the no-delay option give a fresh
// accepted socket under this interval.
bool ReliSock::set_accept_options(Sock& sock, int interval) const {
    const AcceptOptions& o = accept_options_;
    // A negative interval keeps the fresh values, 0 turns keepalive on with the fresh timings, and
    // a positive one sets the timings too: 300 gives an idle time of 300 seconds and probes every
    // kKeepaliveProbeSeconds.
    const int keepalive = interval >= 0 ? 1 : o.fresh_keepalive;
    const int idle = interval > 0 ? interval : o.fresh_idle;
    const int probe = interval > 0 ? kKeepaliveProbeSeconds : o.fresh_probe;
    const int on = 1;
    const bool set = sock.setsockopt(SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive) &&
                     sock.setsockopt(IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) &&
                     sock.setsockopt(IPPROTO_TCP, TCP_KEEPINTVL, &probe, sizeof probe) &&
                     sock.setsockopt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!set) {
        dprintf(D_FULLDEBUG, "ReliSock: cannot set the options of accepted sockets on fd %d (errno=%d, %s)\n",
                sock.get_file_desc(), errno, strerror(errno));
    }
    return set;
}

// Whether the connection just accepted has its options from the listener.
// A changed interval goes to the listener first; the connections already
// queued were made under the old one.
bool ReliSock::accept_options_inherited() {
    AcceptOptions& o = accept_options_;
    if (!o.handed_down) return false;
    const int interval = keepalive_interval_setting();
    // The setting is read again for each accepted connection, so a changed configuration takes
    // effect without a new listen. If the listener refuses the new options, handed_down is cleared
    // and accept sets them on each connection instead.
    if (interval != o.interval) {
        o.interval = interval;
        o.draining = true;
        if (!set_accept_options(*this, interval)) o.handed_down = false;
    }
    return !o.draining;
}

bool ReliSock::accept(ReliSock* destination) { return destination != nullptr && accept(*destination); }

// The caller owns the returned socket and must delete it; null means nothing was accepted.
ReliSock* ReliSock::accept() {
    auto* destination = new ReliSock();
    if (accept(*destination)) return destination;
    delete destination;
    return nullptr;
}

// ---------------------------------------------------------------- shared port

int ReliSock::connect_via_local_shared_port(const char* id, bool non_blocking, const char* server_host) {
    // The local pair replaces the connect address and host; the socket
    // still stands for the daemon it was asked to reach.
    const std::string saved_address = connect_address() ? connect_address() : "";
    const std::string saved_host = connect_host_;
    ReliSock far_end;
    // The host's address picks the protocol and whether the pair uses loopback. This socket
    // becomes the connecting end and far_end the accepted one.
    bool paired = connect_socketpair(far_end, server_host);
    // Restored before the result is checked, so that a failed attempt also leaves the socket
    // naming the daemon.
    set_connect_address(saved_address.c_str());
    connect_host_ = saved_host;
    is_client_ = true;
    if (!paired) {
        dprintf(D_ALWAYS,
                "Failed to connect to loopback socket, so failing to connect via local shared port access to %s.\n",
                peer_text());
        return false;
    }
    const auto& route = stream_route_services().shared_port;
    if (!route) {
        dprintf(D_ALWAYS, "ReliSock: no shared-port client in this process; cannot reach shared port id %s.\n", id);
        return false;
    }
    if (!route->pass_socket(far_end, id, "")) return false;
    // The pair itself is already connected, but a non-blocking caller is told the connect is still
    // pending, so connect_succeeded is not called here.
    if (non_blocking) {
        _state = sock_connect_pending;
        return kConnectInProgress;
    }
    return connect_succeeded("CONNECT");
}

void ReliSock::set_shared_port_target(const char* id) {
    // A separate flag tells a null id, meaning no target, from an empty one, which is still sent.
    has_shared_port_target_ = id != nullptr;
    shared_port_target_ = id ? id : "";
}

bool ReliSock::send_shared_port_target() {
    // Having no target counts as success, with nothing written to the stream.
    if (!has_shared_port_target_) return true;
    const auto& route = stream_route_services().shared_port;
    if (!route) {
        dprintf(D_ALWAYS, "ReliSock: no shared-port client in this process; cannot name shared port id %s.\n",
                shared_port_target_.c_str());
        return false;
    }
    return route->send_target_id(*this, shared_port_target_.c_str());
}

// ---------------------------------------------------------------- reverse connection

int ReliSock::begin_reverse_connect(const char* broker_contacts, bool non_blocking) {
    // One request at a time: a second one would replace the first while its peer may still connect
    // back.
    VARKEL_ASSERT_AS(!broker_, "!m_brx_client.get()");
    const auto& make = stream_route_services().broker;
    if (make) broker_ = make(broker_contacts, *this);
    // A blocking request ends by releasing the request from inside the
    // call (exit_reverse_connect_pending); this reference keeps it alive.
    std::shared_ptr<BrokerRoute> request = broker_;
    if (!request || !request->reverse_connect(non_blocking)) {
        dprintf(D_ALWAYS, "Failed to reverse connect to %s via BRX.\n", peer_text());
        broker_.reset();
        return false;
    }
    // The request stays in broker_ until exit_reverse_connect_pending releases it.
    if (non_blocking) return kConnectInProgress;
    broker_.reset();
    return true;
}

void ReliSock::abort_reverse_connect() {
    VARKEL_ASSERT_AS(broker_ != nullptr, "m_brx_client.get()");
    broker_->abort_request();
}

void ReliSock::enter_reverse_connect_pending() {
    // The connection will arrive on another descriptor, so one that is merely assigned is given up
    // first; a socket in any other state than virgin fails the assertion.
    if (_state == sock_assigned) close();
    VARKEL_ASSERT_AS(_state == sock_virgin, "_state == sock_virgin");
    _state = sock_reverse_connect_pending;
}

// Ends the wait either way: with a connected socket this one takes over its descriptor and state,
// with null it returns to virgin and can be used again.
void ReliSock::exit_reverse_connect_pending(ReliSock* connected) {
    VARKEL_ASSERT_AS(_state == sock_reverse_connect_pending, "_state == sock_reverse_connect_pending");
    _state = sock_virgin;
    if (connected) {
        bool assign_rc = assignBRXSocket(connected->get_file_desc());
        VARKEL_ASSERT_AS(assign_rc, "assign_rc");
        is_client_ = true;
        if (connected->_state == sock_connect) {
            connect_succeeded("REVERSE CONNECT");
        } else {
            _state = connected->_state;
        }
        // Both objects hold the same descriptor at this point. Forgetting it first keeps the close
        // below from closing the connection this socket has just taken over.
        connected->forget_descriptor();
        connected->close();
    }
    broker_.reset();
}

// ---------------------------------------------------------------- local pairs

bool ReliSock::connect_socketpair(ReliSock& destination, int protocol, bool loopback) {
    ReliSock that;
    // Port 0 lets the system choose a free port, which is read back through local_address() before
    // connecting.
    if (!that.bind(protocol, false, 0, loopback)) {
        dprintf(D_ALWAYS, "connect_socketpair(): failed to bind() that.\n");
        return false;
    }
    if (!that.listen()) {
        dprintf(D_ALWAYS, "connect_socketpair(): failed to listen() on that.\n");
        return false;
    }
    if (!bind(protocol, false, 0, loopback)) {
        dprintf(D_ALWAYS, "connect_socketpair(): failed to bind() this.\n");
        return false;
    }
    varkel_sockaddr target = that.local_address();
    // One thread can play both ends, because the system completes a connect to a listening socket
    // from its backlog before accept is called. Only a result of 1 means connected.
    if (connect(target.contact_text().c_str(), target.port(), false) != 1) {
        dprintf(D_ALWAYS, "connect_socketpair(): failed to connect() to that.\n");
        return false;
    }
    // Bounds the wait to one second, so that a connection lost in between cannot hang the caller.
    that.timeout(1);
    if (!that.accept(destination)) {
        dprintf(D_ALWAYS, "connect_socketpair(): failed to accept() that.\n");
        return false;
    }
    return true;
}

bool ReliSock::connect_socketpair(ReliSock& destination, const char* address) {
    varkel_sockaddr parsed;
    if (!address || !parsed.from_ip_string(address)) {
        dprintf(D_ALWAYS, "connect_socketpair(): '%s' not a valid IP string.\n", address ? address : "");
        return false;
    }
    return connect_socketpair(destination, parsed.protocol_kind(), parsed.loopback());
}

bool ReliSock::make_connected_socket_pair(ReliSock& destination) {
    // IPv6 is used only where IPv4 is turned off and IPv6 is not; with both turned off the pair
    // still tries IPv4.
    const bool ipv6 = param_is_false("ENABLE_IPV4") && !param_is_false("ENABLE_IPV6");
    return connect_socketpair(destination, ipv6 ? CP_IPV6 : CP_IPV4, true);
}

// ---------------------------------------------------------------- authentication

int ReliSock::perform_authenticate(CipherKey** key, const char* methods, ErrorStack* errors, int auth_timeout,
                                   bool non_blocking, char** method_used) {
    if (method_used) *method_used = nullptr;
    if (triedAuthentication()) {
        // The peer expects no second handshake; the first one's answer
        // stands (a socket marked tried elsewhere answers what it holds).
        if (auth_result_ >= 0) return auth_result_;
        return hasAuthenticated() ? StreamAuthenticator::kAuthenticated : StreamAuthenticator::kFailed;
    }
    authenticator_.reset();
    const StreamAuthenticatorFactory& factory = stream_authenticator_maker();
    if (factory) authenticator_ = factory(*this);
    // Set before the authenticator is checked, so a process without one also records its failure
    // and later calls repeat that answer.
    setTriedAuthentication(true);
    if (!authenticator_) {
        dprintf(D_ALWAYS, "ReliSock: no authentication is available in this process.\n");
        auth_result_ = StreamAuthenticator::kFailed;
        return auth_result_;
    }
    // The handshake reads and writes on this same stream and may leave it in the other direction,
    // so the caller's direction is put back afterwards.
    const int saved_direction = _coding;
    int first = authenticator_->authenticate(connect_host(), methods, errors, auth_timeout, non_blocking, key);
    _coding = saved_direction;
    if (first == StreamAuthenticator::kInProgress) {
        auth_in_progress_ = true;
        auth_result_ = first;
        return first;
    }
    // With auth_in_progress_ unset this continues no handshake; it collects the identity, releases
    // the authenticator and returns kAuthenticated.
    int result = authenticate_continue(errors, non_blocking, method_used);
    // That default would hide a failed first step, so the failure replaces it here, also in the
    // stored result.
    auth_result_ = first == StreamAuthenticator::kFailed ? StreamAuthenticator::kFailed : result;
    return auth_result_;
}

int ReliSock::authenticate_continue(ErrorStack* errors, bool non_blocking, char** method_used) {
    int result = StreamAuthenticator::kAuthenticated;
    if (auth_in_progress_ && authenticator_) {
        result = authenticator_->continue_authentication(errors, non_blocking);
        // The authenticator and the in-progress flag are kept, so the caller can call again once
        // the peer has answered.
        if (result == StreamAuthenticator::kInProgress) return result;
    }
    auth_in_progress_ = false;
    if (authenticator_) {
        // The names are read from the authenticator, so they must be taken over before it is
        // released below.
        setQualifiedUser(authenticator_->fully_qualified_user());
        setAuthMethodsUsed(authenticator_->method_used());
        if (method_used) *method_used = copy_or_null(authenticator_->method_used());
        setAuthName(authenticator_->authenticated_name());
        authenticator_.reset();
    }
    auth_result_ = result;
    return result;
}
