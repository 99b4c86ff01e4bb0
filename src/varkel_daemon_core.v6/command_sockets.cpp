// Creating the command sockets, the superuser sockets and the shared-port
// hand-over, and computing the daemon's own contact address; see
// command_sockets.h.
#include "varkel_daemon_core.v6/command_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/seam.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// The two limits multiply: when any port will do, each port-match attempt calls
// BindAnyCommandPort, which itself tries up to kBindTries ports while it looks for one free on
// both TCP and UDP. The worst case for a dual-protocol daemon is therefore 1000 times 1000 TCP
// binds on the IPv4 side before start-up gives up.
constexpr int kBindTries = 1000;
constexpr int kPortMatchTries = 1000;
constexpr int kDeferAcceptSeconds = 1;

// Called by InitCommandSocketPairs after each successful IPv4 bind and before the IPv6 one, with
// the attempt number and the IPv4 port. A hook can thus occupy that port on IPv6 and drive the
// retry path.
Seam<CommandSocketAttemptHook> attempt_hook;

// A failure marked fatal: through the configuration stop when `fatal`, else
// logged, and the caller answers false.
template <typename... Args>
bool fail(bool fatal, const char* format, Args... args) {
    // The fatal path hands over the bare format, while the logged path adds the newline itself.
    // Formats passed to this function therefore carry no trailing newline.
    if (fatal) VARKEL_CONFIG_FATAL(format, args...);
    std::string line = std::string(format) + "\n";
    dprintf(D_ALWAYS | D_FAILURE, line.c_str(), args...);
    return false;
}

// A call without arguments picks this overload over the template, and the text travels as the
// argument of "%s". A percent sign inside the text is then printed and not read as a conversion.
// The three-argument call inside resolves to the template, so there is no recursion.
bool fail(bool fatal, const char* text) { return fail(fatal, "%s", text); }

// The default case keeps the result non-null, as the callers pass it straight to "%s".
const char* protocol_name(VarkelProtocol protocol) {
    switch (protocol) {
        case CP_IPV4: return "IPv4";
        case CP_IPV6: return "IPv6";
        default: return "unknown";
    }
}

// Both halves must hold: the enable key must not read as false, and an address for the protocol
// must be set. A protocol that is enabled but has no address is left out quietly, and only the
// loss of both is an error, in InitCommandSocketPairs.
bool protocol_wanted(const char* enable_key, const char* address_key) {
    return !param_is_false(enable_key) && param_is_set(address_key);
}

// UDP command sockets keep no SO_REUSEADDR once bound: there it would let
// another socket share the port.
void forbid_sharing(SafeSock* ssock) {
    int off = 0;
    ssock->setsockopt(SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
}

// Ports 0 and 1 do not name a port to listen on: InitCommandSocket asserts that the TCP port is
// not 0, and 1 asks for any free port. So 7000 is well known here and 1 is not.
bool well_known(int port) { return port > 1; }

// Serves DC_RAISESIGNAL: the framework signal named in the request is
// raised in this process.
int handle_sig_command(Service*, int, Stream* stream) {
    // The signal is raised only after both the number and the end of the message were read, so a
    // truncated request raises nothing. The answer is 0 for a failed read or when no DaemonCore
    // instance exists, else whatever HandleSig returns.
    int sig = 0;
    if (!stream->code(sig) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "HandleSigCommand: failed to read the signal\n");
        return 0;
    }
    return daemon_core_instance ? daemon_core_instance->HandleSig(1, sig) : 0;
}

}  // namespace

CommandSocketState::CommandSocketState() = default;
CommandSocketState::~CommandSocketState() = default;

CommandSocketAttemptHook set_command_socket_attempt_hook(CommandSocketAttemptHook hook) {
    return attempt_hook.set(hook);
}

CommandSocketAttemptHook command_socket_attempt_hook() { return attempt_hook.get(); }

// ---------------------------------------------------------------- SockPair

bool DaemonCore::SockPair::has_relisock(bool want) {
    // This overload creates the socket on demand and so can only be asked for with true. The form
    // without an argument, used elsewhere here, is the plain query. Repeated calls keep the
    // existing socket, and copies of the pair share it through the shared pointer.
    if (!want) {
        VARKEL_FATAL(
            "Internal error: DaemonCore::SockPair::has_relisock must never be called with false as an "
            "argument.");
    }
    if (!rsock_) rsock_ = std::make_shared<ReliSock>();
    return true;
}

// Same contract as has_relisock(true), for the datagram socket. A pair on which this was never
// called has no UDP socket, which later turns into the "no UDP" mark in the advertised address.
bool DaemonCore::SockPair::has_safesock(bool want) {
    if (!want) {
        VARKEL_FATAL(
            "Internal error: DaemonCore::SockPair::has_safesock must never be called with false as an "
            "argument.");
    }
    if (!ssock_) ssock_ = std::make_shared<SafeSock>();
    return true;
}

// ---------------------------------------------------------------- binding

int BindAnyCommandPort(ReliSock* rsock, SafeSock* ssock, VarkelProtocol protocol) {
    // Each round lets the system choose a TCP port and then asks for the same number on UDP. For
    // example, TCP gets 40123; if UDP 40123 is taken, both sockets are closed and the next round
    // starts with a fresh TCP port. A TCP failure ends the search at once, since port 0 leaves the
    // choice to the system and another round would hardly fare better.
    for (int i = 0; i < kBindTries; ++i) {
        if (!rsock->bind(protocol, false, 0, false)) {
            dprintf(D_ALWAYS, "Failed to bind to command ReliSock\n");
            dprintf(D_ALWAYS, "(Your system network settings might be invalid.)\n");
            return 0;
        }
        // Without a UDP partner there is nothing to match, so the first TCP port is accepted.
        if (ssock == nullptr) return 1;
        if (ssock->bind(protocol, false, rsock->local_port(), false)) {
            forbid_sharing(ssock);
            return 1;
        }
        // Both sockets must be closed before the next round, because a socket that is already
        // bound cannot be bound again to another port.
        rsock->close();
        ssock->close();
    }
    dprintf(D_ALWAYS, "Error: BindAnyCommandPort failed!\n");
    return 0;
}

int BindAnyLocalCommandPort(ReliSock* rsock, SafeSock* ssock) {
    // IPv4 is taken unless it is switched off, and IPv6 is used only then. A failed IPv4 bind is
    // reported to the caller and does not fall back to IPv6.
    if (!param_is_false("ENABLE_IPV4")) return BindAnyCommandPort(rsock, ssock, CP_IPV4);
    if (!param_is_false("ENABLE_IPV6")) return BindAnyCommandPort(rsock, ssock, CP_IPV6);
    dprintf(D_ALWAYS, "Error: No protocols are enabled, unable to BindAnyLocalCommandPort!\n");
    return 0;
}

namespace {

// The TCP listener on a port the configuration names.
bool listen_on_well_known_port(ReliSock* rsock, VarkelProtocol protocol, int tcp_port, const char* name, bool fatal) {
    // The descriptor has to exist before options can be set on it, so assign comes first. A
    // failure here usually means the system lacks the protocol, hence the wording of the message.
    if (!rsock->assign(protocol)) {
        dprintf(D_ALWAYS | D_FAILURE, "Failed to assign_sock() on command ReliSock.\n");
        return fail(fatal, "Failed to create a %s/%s socket.  Does this computer have %s support?", "TCP", name, name);
    }
    int on = 1;
    // Must be set before listen, which binds the port. It lets a restarted daemon take its fixed
    // port again while connections of the previous process still linger in TIME_WAIT. Without it
    // the restart could fail, so a failure here counts as an error.
    if (!rsock->setsockopt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on)) {
        return fail(fatal, "Failed to setsockopt(SO_REUSEADDR) on TCP command port.");
    }
    // Only a matter of latency, so unlike the option above a failure is logged and the socket is
    // still used.
    if (!rsock->setsockopt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on)) {
        dprintf(D_ALWAYS, "Warning: setsockopt(TCP_NODELAY) failed.\n");
    }
    if (!rsock->listen(protocol, tcp_port)) {
        return fail(fatal, "Failed to listen(%d) on TCP/%s command socket. Does this computer have %s support?",
                    tcp_port, name, name);
    }
    return true;
}

// The TCP listener (and the UDP socket on the same port, when given) on
// any port of the allowed range.
bool listen_on_any_port(ReliSock* rsock, SafeSock* together, VarkelProtocol protocol, const char* name, bool fatal) {
    // With a null `together` only the TCP port is found, and the caller binds UDP on its own port
    // or not at all.
    if (!BindAnyCommandPort(rsock, together, protocol)) {
        return fail(fatal, "BindAnyCommandPort() failed. Does this computer have %s support?", name);
    }
    // No port is passed because BindAnyCommandPort has already bound the socket.
    if (!rsock->listen()) return fail(fatal, "Failed to listen() on command ReliSock.");
    return true;
}

void set_accept_options(ReliSock* rsock) {
    // Accepted commands take their socket options from the listener.
    if (!rsock->hand_down_accept_options()) {
        dprintf(D_FULLDEBUG, "Accepted TCP command connections set their own socket options.\n");
    }
    // Every command begins with the client's bytes: a connection is handed
    // to accept when they have come (or when the system gives up waiting,
    // about a second later), so the loop does not wake for a connection it
    // could only register and wait on.
    int defer_seconds = kDeferAcceptSeconds;
    if (!rsock->setsockopt(IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds)) {
        dprintf(D_FULLDEBUG, "Accepted TCP command connections are handed over before their first bytes.\n");
    }
}

// The UDP socket on a port of its own.
bool bind_separate_udp_port(SafeSock* ssock, VarkelProtocol protocol, int udp_port, bool fatal) {
    if (!ssock->assign(protocol)) {
        dprintf(D_ALWAYS | D_FAILURE, "Failed to assign_sock() on command SafeSock.\n");
        return false;
    }
    // Used for a UDP port given by number. Unlike the matched search there is no second try,
    // because no other port would do.
    if (!ssock->bind(protocol, false, udp_port, false)) {
        return fail(fatal, "Failed to bind to UDP command port %d.", udp_port);
    }
    forbid_sharing(ssock);
    return true;
}

}  // namespace

bool InitCommandSocket(VarkelProtocol protocol, int tcp_port, int udp_port, DaemonCore::SockPair& pair, bool want_udp,
                       bool fatal) {
    // Creates one protocol's sockets in `pair`. With ports (1, 1) TCP and UDP are searched for
    // together and end up on one number; with (7000, 7000) TCP listens on 7000 and UDP is bound to
    // it separately; with (1, 5000) TCP takes any port and UDP takes 5000. On failure `pair` may
    // already hold a TCP socket, so the caller should drop it.
    VARKEL_ASSERT_AS(tcp_port != 0, "tcp_port != 0");
    // A fixed TCP port with an arbitrary UDP port is refused, because the joint search works only
    // when both are free to move. This check is also what guarantees that udp_together below is
    // never true for a fixed TCP port.
    if (well_known(tcp_port) && want_udp && udp_port <= 1) {
        dprintf(D_ALWAYS | D_FAILURE, "If TCP port is well-known, then UDP port must also be well-known.\n");
        return false;
    }
    const char* name = protocol_name(protocol);
    pair.has_relisock(true);
    if (want_udp) pair.has_safesock(true);
    // Borrowed pointers: the pair owns both sockets and must outlive their use here.
    ReliSock* rsock = pair.rsock().get();
    SafeSock* ssock = want_udp ? pair.ssock().get() : nullptr;
    const bool udp_together = want_udp && udp_port <= 1;

    const bool listening = well_known(tcp_port)
                               ? listen_on_well_known_port(rsock, protocol, tcp_port, name, fatal)
                               : listen_on_any_port(rsock, udp_together ? ssock : nullptr, protocol, name, fatal);
    if (!listening) return false;
    set_accept_options(rsock);
    // Reached only with TCP already listening. In the joint case UDP was bound during the search,
    // and binding it again would fail.
    if (want_udp && !udp_together && !bind_separate_udp_port(ssock, protocol, udp_port, fatal)) return false;
    dprintf(D_NETWORK, "InitCommandSocket(%s, %d, %s, %s) created %s.\n", name, tcp_port,
            want_udp ? "want UDP" : "no UDP", fatal ? "fatal errors" : "non-fatal errors", rsock->contact_text());
    return true;
}

bool InitCommandSocketPairs(int tcp_port, int udp_port, std::vector<DaemonCore::SockPair>& out, bool want_udp,
                            bool fatal) {
    // Makes one pair per wanted protocol and appends them to `out` only when the whole set
    // succeeded, so `out` is unchanged on every failure. With both protocols and a free choice of
    // port, IPv4 picks the number and IPv6 has to follow it; if it cannot, everything is dropped
    // and a new number is tried.
    VARKEL_ASSERT_AS(tcp_port != 0, "tcp_port != 0");
    // A daemon with a fixed port and UDP must use the same number for both. The rule is not
    // applied when TCP may take any port or UDP is not wanted.
    VARKEL_ASSERT_AS(tcp_port <= 1 || !want_udp || tcp_port == udp_port,
                     "(tcp_port <= 1) || (want_udp == false) || (tcp_port == udp_port)");
    const bool want_v4 = protocol_wanted("ENABLE_IPV4", "IPV4_ADDRESS");
    const bool want_v6 = protocol_wanted("ENABLE_IPV6", "IPV6_ADDRESS");
    if (!want_v4 && !want_v6) {
        VARKEL_CONFIG_FATAL(
            "Unwilling or unable to try IPv4 or IPv6.  Check the settings ENABLE_IPV4, ENABLE_IPV6, and "
            "NETWORK_INTERFACE.\n");
    }
    const char* udp_note = want_udp ? "" : "no UDP";
    for (int attempt = 1; attempt <= kPortMatchTries; ++attempt) {
        // Lives for one attempt only. When the IPv6 side fails and the loop continues, its
        // destruction releases the last references to the IPv4 sockets and frees their ports, so
        // failed attempts do not pile up open descriptors.
        std::vector<DaemonCore::SockPair> made;
        int v6_tcp = tcp_port;
        int v6_udp = udp_port;
        if (want_v4) {
            DaemonCore::SockPair v4;
            if (!InitCommandSocket(CP_IPV4, tcp_port, udp_port, v4, want_udp, fatal)) {
                dprintf(D_ALWAYS | D_FAILURE, "Warning: Failed to create IPv4 command socket for ports %d/%d%s.\n",
                        tcp_port, udp_port, udp_note);
                return false;
            }
            // The copy shares its sockets with `v4`, so reading the ports from `v4` below gives
            // those of the stored pair.
            made.push_back(v4);
            if (CommandSocketAttemptHook hook = attempt_hook.get()) hook(attempt, v4.rsock()->local_port());
            // Turns the port IPv4 received into a fixed request for IPv6. If IPv4 got 40123 from a
            // request for 1, InitCommandSocket is called for IPv6 with 40123, treats it as well
            // known, and either gets exactly that port or fails.
            if (want_v6 && (tcp_port <= 1 || udp_port <= 1)) {
                v6_tcp = v4.rsock()->local_port();
                if (want_udp) v6_udp = v4.ssock()->local_port();
            }
        }
        if (want_v6) {
            DaemonCore::SockPair v6;
            // Passed as non-fatal whatever the caller asked for, because losing the race for a
            // matching port is expected and must reach the retry below. The caller's `fatal` is
            // honoured in the next branch, where a retry cannot help.
            if (InitCommandSocket(CP_IPV6, v6_tcp, v6_udp, v6, want_udp, false)) {
                made.push_back(v6);
            } else if (well_known(tcp_port) || !want_v4) {
                // With a fixed port another attempt would ask for the same number, and without
                // IPv4 there is no number to match. The failure is final in both cases.
                fail(fatal, "Warning: Failed to create IPv6 command socket for ports %d/%d%s", tcp_port, udp_port,
                     udp_note);
                return false;
            } else {
                // Logged on the first miss only, so that a long search does not write up to a
                // thousand identical lines.
                if (attempt == 1) {
                    dprintf(D_FULLDEBUG,
                            "Created IPv4 command socket on dynamically chosen port %d. Unable to acquire matching "
                            "IPv6 port. Trying again up to %d times.\n",
                            v6_tcp, kPortMatchTries);
                }
                continue;
            }
        }
        if (attempt > 1) {
            dprintf(D_FULLDEBUG, "Successfully created IPv4 and IPv6 command sockets on the same port after %d tries\n",
                    attempt);
        }
        out.insert(out.end(), made.begin(), made.end());
        return true;
    }
    dprintf(D_ALWAYS | D_FAILURE, "Failed to bind to the same port on IPv4 and IPv6 after %d tries.\n",
            kPortMatchTries);
    return false;
}

namespace {

// --- the steps of DaemonCore::SetupCommandSockets and SetupSharedPort

// The collector takes larger kernel buffers than the system's default.
void size_collector_buffers(DaemonCore::SockPair& pair) {
    // Each request is at least 1024 bytes, however small the setting. The log shows what
    // set_kernel_buffers answered, in units of 1024: an answer of 131072 appears as 128k, and one
    // of 10240000 as 10000k.
    std::string noted;
    if (pair.has_safesock()) {
        int wanted = std::max(1024, param_get_int("COLLECTOR_SOCKET_BUFSIZE", 10240000));
        noted += std::to_string(pair.ssock()->set_kernel_buffers(wanted, false) / 1024) + "k (UDP), ";
    }
    if (pair.has_relisock()) {
        int wanted = std::max(1024, param_get_int("COLLECTOR_TCP_SOCKET_BUFSIZE", 131072));
        noted += std::to_string(pair.rsock()->set_kernel_buffers(wanted, true) / 1024) + "k (TCP)";
    }
    if (!noted.empty()) dprintf(D_FULLDEBUG, "Reset OS socket buffer size to %s\n", noted.c_str());
}

void register_command_pair(DaemonCore& core, DaemonCore::SockPair& pair) {
    // The core receives plain pointers, while ownership stays with the pair in the daemon's state.
    // A pair must therefore stay in that state as long as its sockets are registered.
    if (pair.has_relisock()) core.RegisterCommandSocket(pair.rsock().get(), "DC Command Handler");
    if (pair.has_safesock()) core.RegisterCommandSocket(pair.ssock().get(), "DC Command Handler");
}

// Where the pair listens, logged; shared: the daemon also has a
// shared-port endpoint.
void announce_command_pair(DaemonCore::SockPair& pair, bool shared) {
    if (shared && pair.has_relisock()) {
        dprintf(D_ALWAYS, "DaemonCore: non-shared command socket at %s\n", pair.rsock()->contact_text());
    }
    if (!pair.has_safesock()) dprintf(D_FULLDEBUG, "DaemonCore: UDP Command socket not created.\n");
    // Everything below reads the TCP socket, so a pair without one stops here.
    if (!pair.has_relisock()) return;
    if (pair.rsock()->local_address().loopback()) {
        dprintf(D_ALWAYS, "WARNING: Varkel is running on a loopback address\n");
        dprintf(D_ALWAYS, "         of this machine, and may not visible to other hosts!\n");
    }
    const char* kinds = pair.has_safesock() ? "TCP (ReliSock) and UDP (SafeSock)" : "TCP (ReliSock)";
    dprintf(D_ALWAYS, "Daemoncore: Listening at %s on %s.\n", pair.rsock()->contact_text(), kinds);
}

// The superuser sockets are made once, when the daemon's
// <name>_SUPER_ADDRESS_FILE is set.
bool super_user_sockets_wanted(const CommandSocketState& st) {
    // The local name, when there is one, takes precedence over the subsystem name in the
    // configuration key. The test on super_reli is what makes the creation happen once, since
    // SetupCommandSockets may run again later.
    SubsystemInfo* subsys = get_mySubSystem();
    const char* name = subsys->getLocalName() ? subsys->getLocalName() : subsys->getName();
    std::string super_key = std::string(name ? name : "") + "_SUPER_ADDRESS_FILE";
    return param_is_set(super_key.c_str()) && !st.super_reli;
}

void setup_super_user_sockets(DaemonCore& core, CommandSocketState& st) {
    // Both sockets share one port number, found by the joint search, so the single super_port
    // recorded at the end identifies TCP and UDP requests alike. The port can be read only after
    // the bind.
    st.super_reli.reset(new ReliSock());
    st.super_safe.reset(new SafeSock());
    if (!BindAnyLocalCommandPort(st.super_reli.get(), st.super_safe.get())) {
        VARKEL_CONFIG_FATAL("Failed to bind SuperUser Command socket");
    }
    if (!st.super_reli->listen()) VARKEL_CONFIG_FATAL("Failed to post a listen on SuperUser Command socket");
    core.RegisterCommandSocket(st.super_reli.get(), "DC Command Handler");
    core.RegisterCommandSocket(st.super_safe.get(), "DC Command Handler");
    // Marks both sockets as not to be passed on to child processes.
    st.super_reli->set_inheritable(0);
    st.super_safe->set_inheritable(0);
    st.super_port = st.super_reli->local_port();
}

// Whether the daemon takes its commands through a shared-port endpoint;
// reason says why not.
bool shared_port_wanted(const CommandSocketState& st, std::string& reason) {
    // Tests from the cheapest to the most specific. Both service hooks must be present before
    // either is used, because start_shared_port calls the second without checking it again. The
    // `reason` is filled on refusal and goes into the caller's log line.
    const FrameworkServices& services = framework_services();
    if (st.command_port == 0) {
        reason = "no command port requested";
        return false;
    }
    if (!services.shared_port_wanted || !services.make_shared_port_endpoint) {
        reason = "no shared-port endpoint is available";
        return false;
    }
    return services.shared_port_wanted(reason);
}

void start_shared_port(CommandSocketState& st) {
    // An existing endpoint is kept across reconfigurations, so only the first call creates one.
    // The settings are reread before the listener is started, and both steps run on every call.
    if (!st.shared_port) {
        st.shared_port = framework_services().make_shared_port_endpoint(
            st.daemon_sock_name.empty() ? nullptr : st.daemon_sock_name.c_str());
    }
    st.shared_port->reconfig();
    if (!st.shared_port->startListener()) VARKEL_CONFIG_FATAL("Failed to start local listener (USE_SHARED_PORT=true)");
}

}  // namespace

// ---------------------------------------------------------------- DaemonCore

std::vector<DaemonCore::SockPair>& DaemonCore::commandSockPairs() { return command_sockets_->pairs; }

void DaemonCore::SetupCommandSockets(int command_port) {
    // Order matters here: inherited state first, then the shared-port decision, and own sockets
    // only if neither supplied a way in. After that the sockets are registered and announced. The
    // function can run a second time, when SetupSharedPort turns the endpoint off and the daemon
    // needs sockets of its own.
    CommandSocketState& st = *command_sockets_;
    // Remembered even when it is 0, because shared_port_wanted tests it and SetupSharedPort uses
    // it to run this function again.
    st.command_port = command_port;
    if (command_port == 0) {
        dprintf(D_ALWAYS, "DaemonCore: No command port requested.\n");
        return;
    }
    dprintf(D_DAEMONCORE, "Setting up command socket\n");
    Inherit();
    // The true argument says the call comes from here. If the endpoint is turned off during it,
    // SetupSharedPort does not call back, and the test below creates the sockets instead.
    SetupSharedPort(true);
    if (!st.shared_port && st.pairs.empty()) {
        InitCommandSocketPairs(command_port, command_port, st.pairs, wants_udp_command_socket_, true);
    }
    const bool is_collector = get_mySubSystem()->getType() == SUBSYSTEM_TYPE_COLLECTOR;
    for (DaemonCore::SockPair& pair : st.pairs) {
        if (is_collector) size_collector_buffers(pair);
        register_command_pair(*this, pair);
        // The cached address list was built without this socket, so it has to be made again on the
        // next request.
        st.command_sinfuls_dirty = true;
        announce_command_pair(pair, st.shared_port != nullptr);
    }
    if (const char* pub = publicCommandSinful()) dprintf(D_ALWAYS, "DaemonCore: command socket at %s\n", pub);
    if (const char* priv = privateCommandSinful()) {
        dprintf(D_ALWAYS, "DaemonCore: private command socket at %s\n", priv);
    }
    if (super_user_sockets_wanted(st)) setup_super_user_sockets(*this, st);
    // The address files are rewritten by the daemon main.
    if (!st.standard_commands_registered) {
        // Guards against registering the command twice when the setup runs again after the shared
        // port was turned off.
        st.standard_commands_registered = true;
        Register_CommandHandler(DC_RAISESIGNAL, "DC_RAISESIGNAL", handle_sig_command, "HandleSigCommand()", nullptr,
                                DAEMON, D_COMMAND, false, 300);
    }
}

void DaemonCore::SetupSharedPort(bool from_setup) {
    // Brings the endpoint in line with the current configuration, with three outcomes: wanted, so
    // it is started or refreshed; not wanted and absent, so only the reason is logged; not wanted
    // but running, so it is stopped and the daemon returns to its own sockets.
    CommandSocketState& st = *command_sockets_;
    std::string reason;
    if (shared_port_wanted(st, reason)) {
        start_shared_port(st);
        return;
    }
    if (!st.shared_port) {
        dprintf(D_FULLDEBUG, "Not using shared port because %s\n", reason.c_str());
        return;
    }
    dprintf(D_ALWAYS, "Turning off shared port endpoint because %s\n", reason.c_str());
    st.shared_port->stopListener();
    st.shared_port.reset();
    // Both caches still describe the shared-port address. They are marked before the setup below
    // runs, because that setup already asks for the daemon's address in order to log it.
    st.command_sinfuls_dirty = true;
    st.sinful_dirty = true;
    if (!from_setup) SetupCommandSockets(st.command_port);
}

void DaemonCore::ClearSharedPortServerAddr() {
    if (command_sockets_->shared_port) command_sockets_->shared_port->clearRemoteAddress();
}

void DaemonCore::ReloadSharedPortServerAddr() {
    if (command_sockets_->shared_port) command_sockets_->shared_port->reloadRemoteAddress();
}

namespace {

// The first socket entry that is an initial command socket, preferring an
// IPv4 one; null when there is none.
Sock* initial_command_sock(DaemonCore& core, bool& found_any) {
    // Returns at the first IPv4 socket and otherwise remembers the first one of another family.
    // `found_any` is true exactly when the result is non-null.
    Sock* first = nullptr;
    found_any = false;
    for (int i = 0; i < core.socketSlotsInUse(); ++i) {
        SocketEntry* e = core.socketEntry(i);
        if (!e || !e->stream || !e->initial_command_socket) continue;
        Sock* sock = dynamic_cast<Sock*>(e->stream);
        if (!sock) continue;
        found_any = true;
        if (!first) first = sock;
        if (sock->local_address().is_ipv4()) return sock;
    }
    return first;
}

void keep_preferred(varkel_sockaddr& kept, const varkel_sockaddr& candidate) {
    // The comparison is strict, so of two candidates with equal rank the earlier one stays. The
    // first candidate is always taken, as `kept` starts out invalid.
    if (!kept.is_valid() || candidate.preference_rank() > kept.preference_rank()) kept = candidate;
}

// --- the steps of DaemonCore::ownCommandSinful

// The address the shared-port server gives this daemon, or (use_private)
// its local one; null when it gives none.
const char* shared_port_sinful(CommandSocketState& st, bool use_private) {
    // The text is stored in the state because the caller receives a pointer into it. That pointer
    // is good only until the next call that rewrites sinful_text. A null result sends
    // ownCommandSinful on to the daemon's own command sockets.
    st.sinful_text = st.shared_port->remoteAddress();
    if (!st.sinful_text.empty()) {
        // The address comes from the shared-port server's record file:
        // one without addresses is that file's fault, not ours.
        if (Sinful(st.sinful_text.c_str()).hasAddrs()) return st.sinful_text.c_str();
        dprintf(D_ALWAYS, "DaemonCore: the shared-port address %s names no addresses; not using it\n",
                st.sinful_text.c_str());
    }
    if (use_private) {
        st.sinful_text = st.shared_port->localAddress();
        if (!st.sinful_text.empty()) return st.sinful_text.c_str();
    }
    return nullptr;
}

// The command socket's public address, taken again when none is kept or
// the kept one is out of date; true when taken.
bool refresh_public_sinful(CommandSocketState& st, Sock& initial) {
    // Setting sinful_dirty here, even when only the text was missing, forces
    // rebuild_command_sinful to run in the same pass. The true result also makes the caller look
    // up the private address again, so the three parts are renewed together.
    if (!st.public_sinful.empty() && !st.sinful_dirty) return false;
    const char* text = initial.public_contact_text();
    if (!text || !*text) VARKEL_FATAL("Failed to get public address of command socket!");
    st.public_sinful = text;
    st.sinful_dirty = true;
    return true;
}

// The private address (PRIVATE_NETWORK_INTERFACE, at the command port) and
// the private network's name (PRIVATE_NETWORK_NAME).
void look_up_private_address(CommandSocketState& st, Sock& initial) {
    // Set before the lookup, so an interface that cannot be resolved is not tried and logged again
    // on every address request. A new attempt comes with the next refresh of the public address.
    st.private_looked_up = true;
    st.have_private_sinful = false;
    std::string interface_name;
    if (param_get_string(interface_name, "PRIVATE_NETWORK_INTERFACE") && !interface_name.empty()) {
        std::string v4, v6, best;
        varkel_sockaddr chosen;
        if (network_interface_to_ip("PRIVATE_NETWORK_INTERFACE", interface_name.c_str(), v4, v6, best) &&
            chosen.from_ip_string(best)) {
            DaemonCore::SockPair* first = st.pairs.empty() ? nullptr : &st.pairs.front();
            // The private address needs a port that is really listening: that of the first pair
            // when it has TCP, else that of the socket the caller found. With the first pair on
            // 40123, the private address also ends in 40123.
            chosen.assign_port(first && first->has_relisock() ? first->rsock()->local_port() : initial.local_port());
            st.private_sinful = chosen.contact_text().c_str();
            st.have_private_sinful = true;
        } else {
            dprintf(D_ALWAYS, "Failed to determine my private IP address using PRIVATE_NETWORK_INTERFACE=%s\n",
                    interface_name.c_str());
        }
    }
    std::string network;
    st.have_private_network_name =
        param_get_string(network, "PRIVATE_NETWORK_NAME", local_full_hostname().c_str()) && !network.empty();
    st.private_network_name = network;
}

// What the address says besides its addresses: the private address and
// network, no UDP when forwarded or without a datagram socket, the brokers.
void set_sinful_routes(CommandSocketState& st, bool forwarded) {
    // Starts afresh from the public text, so a private address or broker contact from an earlier
    // build does not survive once its source is gone.
    st.sinful = Sinful(st.public_sinful.c_str());
    bool private_part = false;
    // A private address equal to the public one tells a peer nothing, so it is left out.
    if (st.have_private_network_name && st.have_private_sinful && st.private_sinful != st.public_sinful) {
        st.sinful.setPrivateAddress(st.private_sinful.c_str());
        private_part = true;
    }
    if (forwarded || (!st.pairs.empty() && !st.pairs.front().has_safesock())) st.sinful.setUdpDisabled(true);
    if (st.brokers) {
        std::string joint = st.brokers->jointContact();
        if (!joint.empty()) {
            st.sinful.setBrokerContact(joint.c_str());
            private_part = true;
        }
    }
    // The network name is published only beside a private address or a broker contact. As the name
    // defaults to the full host name, this keeps a daemon with neither from advertising a network
    // of its own.
    if (st.have_private_network_name && private_part) st.sinful.setPrivateNetwork(st.private_network_name.c_str());
}

// The preferred local address of each family among the command sockets.
void preferred_command_addresses(CommandSocketState& st, varkel_sockaddr& v4, varkel_sockaddr& v6) {
    for (DaemonCore::SockPair& pair : st.pairs) {
        // A pair without TCP has no address to advertise, and the assertions require every pair to
        // have one and at least one family to yield a valid address. The callers therefore need
        // the command sockets to exist already.
        VARKEL_ASSERT_AS(pair.has_relisock(), "it->has_relisock()");
        varkel_sockaddr local = pair.rsock()->local_address();
        VARKEL_ASSERT_AS(local.is_valid(), "varkel_getsockname_ex( fd, sa ) == 0");
        keep_preferred(local.is_ipv4() ? v4 : v6, local);
    }
    VARKEL_ASSERT_AS(v6.is_valid() || v4.is_valid(), "sa6.is_valid() || sa4.is_valid()");
}

// TCP_FORWARDING_HOST as an address (an address text, else resolved);
// invalid when it resolves to none.
varkel_sockaddr forwarding_host_address(const std::string& forwarding) {
    varkel_sockaddr forward;
    // A literal address needs no resolver. For a name, the first address found is used, and an
    // invalid result makes the caller advertise the real addresses unchanged.
    if (forward.from_ip_string(forwarding)) return forward;
    std::vector<varkel_sockaddr> found = resolve_host_addresses(forwarding.c_str());
    if (found.empty()) {
        dprintf(D_ALWAYS, "Failed to resolve address of TCP_FORWARDING_HOST=%s\n", forwarding.c_str());
        return varkel_sockaddr();
    }
    return found.front();
}

// The advertised address made again from the command sockets; the public
// and private texts keep their other parts and take the same addresses.
void rebuild_command_sinful(CommandSocketState& st, bool ipv4_first) {
    // Cleared at the start, as the public text rewritten at the end is then the current one and
    // refresh_public_sinful will leave it in place.
    st.sinful_dirty = false;
    std::string forwarding;
    const bool forwarded = param_get_string(forwarding, "TCP_FORWARDING_HOST") && !forwarding.empty();
    set_sinful_routes(st, forwarded);
    st.sinful.clearAddresses();
    varkel_sockaddr v4, v6;
    preferred_command_addresses(st, v4, v6);
    const varkel_sockaddr forward = forwarded ? forwarding_host_address(forwarding) : varkel_sockaddr();
    Sinful pub(st.public_sinful.c_str());
    Sinful priv(st.have_private_sinful ? st.private_sinful.c_str() : nullptr);
    pub.clearAddresses();
    priv.clearAddresses();
    auto add = [&](const varkel_sockaddr& address) {
        if (!address.is_valid()) return;
        // Only the host is replaced, and only within the same family; the port stays that of the
        // local socket. A socket on 40123 is advertised as the forwarding host at 40123, so the
        // forwarder must use the same number. The public text keeps the real address.
        if (forward.is_valid() && forward.family() == address.family()) {
            varkel_sockaddr moved = forward;
            moved.assign_port(address.port());
            st.sinful.appendAddress(moved);
        } else {
            st.sinful.appendAddress(address);
        }
        pub.appendAddress(address);
        priv.appendAddress(address);
    };
    // The order of the appends is the order in the advertised address. A family without a command
    // socket is invalid and is skipped inside `add`.
    add(ipv4_first ? v4 : v6);
    add(ipv4_first ? v6 : v4);
    if (pub.asText()) st.public_sinful = pub.asText();
    if (st.have_private_sinful && priv.asText()) st.private_sinful = priv.asText();
}

}  // namespace

const char* DaemonCore::ownCommandSinful(bool use_private) {
    // Works through the sources in turn: the shared-port address if the endpoint gives one, else
    // the first initial command socket, else null. The parts are cached and made again only when
    // marked dirty. The pointer returned refers to text in the state, so a caller that keeps it
    // across later address calls should copy it.
    CommandSocketState& st = *command_sockets_;
    if (st.shared_port) {
        if (const char* through_shared_port = shared_port_sinful(st, use_private)) return through_shared_port;
    }
    bool any = false;
    Sock* initial = initial_command_sock(*this, any);
    if (!initial) return nullptr;

    const bool recomputed = refresh_public_sinful(st, *initial);
    // Must come before the rebuild, which reads the private address and the network name.
    if (!st.private_looked_up || recomputed) look_up_private_address(st, *initial);
    if (st.sinful_dirty) rebuild_command_sinful(st, advertise_ipv4_first_);
    if (!use_private) {
        VARKEL_ASSERT_AS(st.sinful.hasAddrs(), "m_sinful.hasAddrs()");
        st.sinful_text = st.sinful.asText() ? st.sinful.asText() : "";
        return st.sinful_text.c_str();
    }
    // Without a private address the public one serves, so a caller asking for the private address
    // still gets one it can use.
    const std::string& chosen = st.have_private_sinful ? st.private_sinful : st.public_sinful;
    Sinful s(chosen.c_str());
    VARKEL_ASSERT_AS(s.hasAddrs(), "s.hasAddrs()");
    return chosen.c_str();
}

const std::vector<Sinful>& DaemonCore::commandSinfulList() {
    CommandSocketState& st = *command_sockets_;
    // Answers a reference to the cached list, which a later call may clear and refill once it has
    // been marked dirty.
    if (!st.command_sinfuls_dirty) return st.command_sinfuls;
    st.command_sinfuls.clear();
    if (st.shared_port) {
        for (const std::string& text : st.shared_port->addresses()) st.command_sinfuls.emplace_back(text.c_str());
        // An empty list from the endpoint stays dirty, so the next call asks again; the
        // shared-port address may simply not be known yet. The list built from own sockets below
        // is final even when empty.
        st.command_sinfuls_dirty = st.command_sinfuls.empty();
        return st.command_sinfuls;
    }
    for (int i = 0; i < socketSlotsInUse(); ++i) {
        SocketEntry* e = socketEntry(i);
        if (!e || !e->stream || !e->initial_command_socket) continue;
        Sock* sock = dynamic_cast<Sock*>(e->stream);
        if (!sock) continue;
        const char* text = sock->public_contact_text();
        if (text && *text) st.command_sinfuls.emplace_back(text);
    }
    st.command_sinfuls_dirty = false;
    return st.command_sinfuls;
}

void DaemonCore::daemonContactInfoChanged() {
    // The address list is rebuilt right away, while the advertised address is only marked and is
    // made again at the next ownCommandSinful call.
    command_sockets_->sinful_dirty = true;
    command_sockets_->command_sinfuls_dirty = true;
    commandSinfulList();
    // The address file is rewritten by the daemon main.
}

void DaemonCore::publishDaemonAttrs(compat_lodax::Lodax& record) {
    insert_config_attrs_into_ad(&record, nullptr);
    record.AssignValue("MyCurrentTime", static_cast<long long>(::time(nullptr)));
    record.AssignValue("Machine", local_full_hostname().c_str());
    const CommandSocketState& st = *command_sockets_;
    if (st.have_private_network_name) record.AssignValue("PrivateNetworkName", st.private_network_name.c_str());
    if (const char* pub = publicCommandSinful()) {
        record.AssignValue("MyAddress", pub);
        Sinful s(pub);
        VARKEL_ASSERT_AS(s.valid(), "s.valid()");
        // The second form of the address is added only when the parsed text can be written in it;
        // MyAddress is published either way.
        if (s.asV1Text()) record.AssignValue("AddressV1", s.asV1Text());
    }
}

bool DaemonCore::onSuperuserPort(Stream* stream) {
    const CommandSocketState& st = *command_sockets_;
    Sock* sock = dynamic_cast<Sock*>(stream);
    // -1 stands for no superuser port. A null stream or one that is not a Sock gives false. An
    // accepted TCP connection has the same local port as its listener, so comparing port numbers
    // covers it as well as the UDP socket.
    return st.super_port != -1 && sock && sock->local_port() == st.super_port;
}

const char* DaemonCore::superuserCommandSinful() {
    CommandSocketState& st = *command_sockets_;
    if (!st.super_reli) return nullptr;
    const char* text = st.super_reli->contact_text();
    if (!text || !*text) return nullptr;
    // Kept in the state so that the returned pointer does not depend on the text held by the
    // socket. It stays valid until the next call.
    st.super_sinful = text;
    return st.super_sinful.c_str();
}
