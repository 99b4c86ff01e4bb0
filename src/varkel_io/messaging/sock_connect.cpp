// Sock: binding within port ranges, choosing an address of a usable
// protocol, and the connect state machine with its retries (see the
// header).  Time and pauses come from the clock seam: a blocking connect
// pauses a second between attempts and gives up at the retry deadline.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_io/messaging/network_failure.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Takes a socket from a contact string to a bound, connected descriptor. do_connect settles the
// peer into _who, binds if needed, fills connect_ with deadlines and flags, and hands over to
// continue_connect. That loop starts attempts through try_connect, waits for the handshake, checks
// its outcome and replaces the descriptor after a failure. _state marks how far things have come,
// so a non-blocking caller that got kConnectInProgress calls continue_connect again and resumes
// there. Address choices and protocol settings are remembered per thread, while connect_ belongs
// to one connect and is reset by do_connect.
constexpr int kRetryPauseMs = 1000;
constexpr size_t kMaxReason = 149;

// The setting is read on the first call and kept for the life of the process, so a later
// configuration change does not alter it, unlike protocol_settings below.
bool always_reuse_address() {
    static std::once_flag once;
    static bool reuse = true;
    std::call_once(once, [] { reuse = param_get_bool("ALWAYS_REUSEADDR", true); });
    return reuse;
}

// The family a socket of this protocol binds: the peer's when it is known.
void set_family(varkel_sockaddr& address, int protocol, const varkel_sockaddr& peer) {
    // A valid peer overrides the protocol argument. bindWithin passes an empty address instead,
    // which leaves the choice to protocol alone.
    bool v6 = peer.is_valid() ? peer.is_ipv6() : protocol == CP_IPV6;
    if (v6) {
        address.set_family_ipv6();
    } else {
        address.set_family_ipv4();
    }
}

// This host's own address for a bind that may not use every interface;
// false (logged) when there is none.
bool single_interface_address(int protocol, varkel_sockaddr& address) {
    address = local_ip_address(protocol);
    if (!address.is_valid() || address.protocol_kind() != protocol) {
        dprintf(D_ALWAYS, "Asked to bind to a single %s interface, but cannot find a suitable interface\n",
                protocol_to_str(protocol).c_str());
        return false;
    }
    return true;
}

// The settings that choose among a contact's addresses, read once per
// configuration change: every connect asks for them.
struct ProtocolSettings {
    bool ignore_preference = false;
    bool prefer_ipv4 = false;
    bool ipv4_usable = false;
    bool ipv6_usable = false;
};

const ProtocolSettings& protocol_settings() {
    thread_local ConfigMemo<ProtocolSettings> memo;
    return memo.get([] {
        ProtocolSettings s;
        s.ignore_preference = param_get_bool("IGNORE_TARGET_PROTOCOL_PREFERENCE", true);
        s.prefer_ipv4 = param_get_bool("PREFER_OUTBOUND_IPV4", true);
        // A protocol is usable only when its switch is not false and an address is set for it;
        // either condition alone is not enough.
        s.ipv4_usable = !param_is_false("ENABLE_IPV4") && param_is_set("IPV4_ADDRESS");
        s.ipv6_usable = !param_is_false("ENABLE_IPV6") && param_is_set("IPV6_ADDRESS");
        return s;
    });
}

// The last address choice of this thread: a command loop connects to one
// contact again and again, and parsing the contact and writing the chosen
// address back into it is most of a connect's own work.  The choice depends
// on the contact text and the four settings read before it, nothing else.
struct PickedContact {
    std::string contact;
    bool ignore_preference = false;
    bool prefer_ipv4 = false;
    bool ipv4_usable = false;
    bool ipv6_usable = false;
    std::string chosen;
    varkel_sockaddr peer;
    Sinful target;
    bool valid = false;

    // The flags are compared first and the text last, so the string comparison runs only when all
    // else agrees. text must not be null; pick_contact_address tests that before calling.
    bool matches(const char* text, bool ignore, bool prefer4, bool v4, bool v6) const {
        return valid && ignore == ignore_preference && prefer4 == prefer_ipv4 && v4 == ipv4_usable &&
               v6 == ipv6_usable && contact == text;
    }
};

PickedContact& last_picked_contact() {
    thread_local PickedContact picked;
    return picked;
}

// Nanoseconds cut to 32 bits, so the value wraps about every 4.3 seconds. That is good enough for
// spreading start ports in bindWithin, but not for measuring time.
uint32_t performance_counter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
                                 static_cast<uint64_t>(now.tv_nsec));
}

}  // namespace

// ---------------------------------------------------------------- binding

bool Sock::bind(int protocol, bool outbound, int port, bool loopback, const varkel_sockaddr* given) {
    if (protocol != CP_IPV4 && protocol != CP_IPV6) {
        VARKEL_FATAL("Unknown protocol (%d) in Sock::bind(); aborting.", protocol);
    }
    if (port < 0) {
        dprintf(D_ALWAYS, "Sock::bind - invalid port %d\n", port);
        return false;
    }
    // The result of assign is not looked at here; the state test that follows decides whether
    // there is a socket to bind.
    if (_state == sock_virgin) assign(protocol);
    if (_state != sock_assigned) {
        dprintf(D_ALWAYS, "Sock::bind - _state is not correct\n");
        return false;
    }
    // Must come before the bind, since SO_REUSEADDR has an effect only on binds made after it is
    // set.
    if (always_reuse_address()) {
        int on = 1;
        setsockopt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    int low = 0, high = 0;
    // The configured range applies only when no port was asked for and the bind is not to
    // loopback. An explicit port goes straight to the single bind below, even if it lies outside
    // the range.
    if (port == 0 && !loopback && get_port_range(outbound, &low, &high)) {
        if (!bindWithin(protocol, low, high)) return false;
    } else {
        varkel_sockaddr address;
        if (loopback) {
            if (given) {
                address = *given;
            } else {
                set_family(address, protocol, _who);
                address.set_loopback();
            }
        } else if (bind_all_interfaces()) {
            set_family(address, protocol, _who);
            address.set_wildcard();
        } else if (!single_interface_address(protocol, address)) {
            return false;
        }
        address.assign_port(port);
        int rc = varkel_bind(fd_, address);
        clear_address_caches();
        if (rc != 0) {
            dprintf(D_ALWAYS, "Sock::bind failed: WSAError = %d\n", errno);
            return false;
        }
    }
    _state = sock_bound;
    if (type() == reli_sock) {
        // A socket made here has lingering off already (the system's
        // default): switching it off again would only repeat that.
        if (!made_here_) {
            linger off{0, 0};
            setsockopt(SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        if (outbound) set_keepalive();
        int on = 1;
        // Turns off Nagle's algorithm, so small writes go out at once instead of waiting for
        // earlier data to be acknowledged.
        setsockopt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return true;
}

// Tries each port of the inclusive range low to high at most once, beginning at a varying port and
// wrapping at the top. Any bind error, not just a port in use, moves on to the next port; a
// missing interface address ends the search at once.
bool Sock::bindWithin(int protocol, int low, int high) {
    if (low > high || low < 0) {
        dprintf(D_ALWAYS, "Sock::bindWithin - failed to bind any port within (%d ~ %d)\n", low, high);
        return false;
    }
    // The 1 is added in unsigned arithmetic, because for 0 to INT_MAX the count would overflow an
    // int.
    const uint32_t span = static_cast<uint32_t>(high - low) + 1;
    // Spreads processes that start together over the range. The product stays below 73 million, so
    // it fits 32 bits. For 9600 to 9609 the span is 10; a counter of 4000123 gives 123, times 73
    // is 8979, modulo 10 is 9, so the search starts at 9609 and goes on with 9600.
    const int first = low + static_cast<int>(((performance_counter() % 1000000u) * 73u) % span);
    int port = first;
    do {
        varkel_sockaddr address;
        if (bind_all_interfaces()) {
            set_family(address, protocol, varkel_sockaddr());
            address.set_wildcard();
        } else if (!single_interface_address(protocol, address)) {
            return false;
        }
        address.assign_port(port);
        if (varkel_bind(fd_, address) == 0) {
            clear_address_caches();
            dprintf(D_NETWORK, "Sock::bindWithin - bound to %d...\n", port);
            return true;
        }
        dprintf(D_NETWORK, "Sock::bindWithin - failed to bind to port %d: WSAError = %d\n", port, errno);
        // Coming back to first ends the loop. With low equal to high that happens after a single
        // try.
        port = port == high ? low : port + 1;
    } while (port != first);
    dprintf(D_ALWAYS, "Sock::bindWithin - failed to bind any port within (%d ~ %d)\n", low, high);
    return false;
}

// ---------------------------------------------------------------- choosing an address

bool Sock::pick_contact_address(const char* contact, std::string& chosen) {
    const ProtocolSettings& settings = protocol_settings();
    const bool ignore_preference = settings.ignore_preference;
    const bool prefer_ipv4 = settings.prefer_ipv4;
    const bool ipv4_usable = settings.ipv4_usable;
    const bool ipv6_usable = settings.ipv6_usable;
    if (!ipv4_usable && !ipv6_usable) {
        VARKEL_CONFIG_FATAL(
            "Unwilling or unable to try IPv4 or IPv6.  Check the settings ENABLE_IPV4, ENABLE_IPV6, and "
            "NETWORK_INTERFACE.\n");
    }
    // The address texts are made only for a log that shows them.
    const bool traced = is_debug_level_wanted(D_HOSTNAME);
    PickedContact& last = last_picked_contact();
    // When D_HOSTNAME is logged the remembered choice is passed over, so that the candidates are
    // worked out and shown again. A hit must set the same members as the full path below.
    if (!traced && contact && last.matches(contact, ignore_preference, prefer_ipv4, ipv4_usable, ipv6_usable)) {
        chosen = last.chosen;
        connect_address_ = chosen;
        _who = last.peer;
        clear_address_caches();
        picked_contact_ = last.target;
        picked_contact_kept_ = true;
        return true;
    }
    Sinful target(contact);
    if (!target.valid() || !target.hasAddrs()) return false;
    std::unique_ptr<std::vector<varkel_sockaddr>> addresses(target.copyAddrs());

    struct Candidate {
        int score;
        // Points into the vector held by addresses, which must stay unchanged and alive while
        // candidates is in use.
        const varkel_sockaddr* address;
    };
    std::vector<Candidate> candidates;
    for (const varkel_sockaddr& a : *addresses) {
        int rank = a.preference_rank();
        // Lower scores are tried first, so negating the rank puts the highest rank in front.
        int score = -rank;
        if (ignore_preference) {
            // Ranks are spread 100 apart and the preferred family gains only 10, so family decides
            // between equal ranks and never outweighs a rank step. With IPv4 preferred, an IPv4
            // address of rank 4 scores -410 and beats IPv6 of rank 4 at -400, but IPv6 of rank 5
            // at -500 still comes first.
            score = -100 * rank;
            if ((prefer_ipv4 && a.is_ipv4()) || (!prefer_ipv4 && a.is_ipv6())) score -= 10;
        }
        candidates.push_back({score, &a});
    }
    // The sort is stable, so addresses with equal scores keep the order in which the contact
    // listed them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return x.score < y.score; });
    if (traced) {
        dprintf(D_HOSTNAME, "Found address %lu candidates:\n", static_cast<unsigned long>(candidates.size()));
        for (const Candidate& c : candidates) {
            dprintf(D_HOSTNAME, "\t%d\t%s\n", c.score, c.address->ip_and_port_text().c_str());
        }
    }
    for (const Candidate& c : candidates) {
        if (traced) dprintf(D_HOSTNAME, "Considering address candidate %s.\n", c.address->ip_and_port_text().c_str());
        if ((c.address->is_ipv4() && ipv4_usable) || (c.address->is_ipv6() && ipv6_usable)) {
            if (traced) dprintf(D_HOSTNAME, "Found compatible candidate %s.\n", c.address->ip_and_port_text().c_str());
            // Rewrites the primary host and port inside the parsed contact and leaves its other
            // parts to asText, so chosen is still a full contact string and not a bare address.
            target.setHostAndPort(c.address->ip_text(false).c_str(), c.address->port());
            chosen = target.asText() ? target.asText() : "";
            connect_address_ = chosen;
            _who = *c.address;
            clear_address_caches();
            // The entry is marked invalid while its fields are replaced. If a copy throws midway,
            // matches cannot accept a mixture of the old and the new choice.
            last.valid = false;
            last.contact = contact;
            last.ignore_preference = ignore_preference;
            last.prefer_ipv4 = prefer_ipv4;
            last.ipv4_usable = ipv4_usable;
            last.ipv6_usable = ipv6_usable;
            last.chosen = chosen;
            last.peer = _who;
            last.target = target;
            last.valid = true;
            // Moving empties target, so this has to follow the copy into last.target and the use
            // of its text.
            picked_contact_ = std::move(target);
            picked_contact_kept_ = true;
            return true;
        }
    }
    dprintf(D_ALWAYS, "Sock::do_connect() unable to locate address of a compatible protocol in Sinful string '%s'.\n",
            contact ? contact : "");
    return false;
}

// Accepts three forms: a contact in angle brackets, a numeric address, or a host name, for which
// the first address found is taken. The port argument counts only for the last two, as a bracketed
// contact brings its own. host must not be null.
bool Sock::resolve_connect_address(const char* host, int port) {
    dprintf(D_HOSTNAME, "Guess address string for host = %s, port = %d\n", host, port);
    if (host[0] == '<') {
        if (!_who.from_sinful(host)) return false;
        dprintf(D_HOSTNAME, "it was sinful string. ip = %s, port = %d\n", _who.ip_text(false).c_str(), _who.port());
    } else if (_who.from_ip_string(host)) {
        _who.assign_port(port);
    } else {
        std::vector<varkel_sockaddr> found = resolve_host_addresses(host);
        if (found.empty()) return false;
        _who = found.front();
        _who.assign_port(port);
    }
    // The temporary string behind c_str() lives until the end of this statement, long enough for
    // the assignment.
    connect_address_ = host[0] == '<' ? host : _who.ip_text(false).c_str();
    clear_address_caches();
    return true;
}

// ---------------------------------------------------------------- connecting

bool Sock::settle_connect_address(const char*& host, int port, std::string& chosen) {
    picked_contact_kept_ = false;
    if (pick_contact_address(host, chosen)) {
        host = chosen.c_str();
        return true;
    }
    _who.clear();
    return resolve_connect_address(host, port);
}

// Returns false on failure, true once connected, or kConnectInProgress when a non-blocking connect
// has to be carried on through continue_connect. Whatever special_connect answers, other than
// kConnectOrdinary, is passed on as it is.
int Sock::do_connect(const char* host, int port, bool non_blocking) {
    if (!host || port < 0) return false;
    std::string chosen;
    if (!settle_connect_address(host, port, chosen)) return false;
    int special = special_connect(host, port, non_blocking);
    if (special != kConnectOrdinary) return special;

    // A socket that is already bound keeps its binding. The result of bind is judged by the state
    // on the next line.
    if (_state == sock_virgin || _state == sock_assigned) bind(_who.protocol_kind(), true, 0, false);
    if (_state != sock_bound) return false;

    connect_timeout_ = exact_connect_timeout_ ? timeout_ : std::max(timeout_, static_cast<int>(kMinConnectTimeout));
    const time_t now = static_cast<time_t>(clock_services().now());
    connect_ = ConnectState();
    connect_.start = now;
    // Two limits run side by side: retry_deadline ends the whole series of attempts, while
    // deadline bounds the wait for a handshake in blocking mode. The first may lie later, since
    // connect_timeout_ can be raised to kMinConnectTimeout. A timeout_ of 0 leaves deadline at 0,
    // meaning none is set.
    connect_.retry_deadline = now + connect_timeout_;
    connect_.deadline = timeout_ ? now + timeout_ : 0;
    connect_.non_blocking = non_blocking;
    connect_.host = host;
    connect_.port = port;
    connect_.saved_timeout = timeout_;
    return continue_connect();
}

// Makes one attempt and reports through _state and the flags in connect_ instead of a return
// value. After an outright failure the socket has already been replaced and, if that worked, is
// bound again.
void Sock::try_connect() {
    connect_.attempt_failed = false;
    connect_.give_up = false;
    // The one-second timeout serves the attempt only. saved_timeout holds the caller's value,
    // which is put back on success or when the socket is recreated.
    if (connect_.non_blocking && timeout(1) < 0) {
        connect_.give_up = true;
        connect_.reason = "Failed to set timeout.";
        return;
    }
    if (varkel_connect(fd_, _who) == 0) {
        // In non-blocking mode even an immediate success is recorded as pending, so the first call
        // returns kConnectInProgress and the next one confirms the connection.
        _state = connect_.non_blocking ? sock_connect_pending : sock_connect;
        return;
    }
    int error = errno;
    // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS;
    // calling connect again would not restart it.
    if (error == EINPROGRESS || error == EWOULDBLOCK || error == EAGAIN || error == EINTR) {
        _state = sock_connect_pending;
        return;
    }
    set_connect_error(error, "connect");
    connect_.attempt_failed = true;
    recreate_after_failed_connect();
}

// Each pass starts an attempt if the socket is bound, looks at a pending one, then applies the
// deadlines and decides on a retry. Blocking callers stay in the loop until success or failure,
// while non-blocking callers leave with kConnectInProgress and come back in with _state unchanged.
int Sock::continue_connect() {
    for (;;) {
        time_t now = static_cast<time_t>(clock_services().now());
        if (_state == sock_connect_pending_retry) {
            // Calls that come before the pause is over change nothing, so a caller may poll as
            // often as it likes.
            if (now < connect_.next_attempt) return kConnectInProgress;
            _state = sock_bound;
        }
        if (_state == sock_bound) {
            try_connect();
            if (_state == sock_connect) return connect_succeeded("CONNECT");
            if (_state == sock_connect_pending && connect_.non_blocking) {
                dprintf(D_NETWORK, "non-blocking CONNECT started fd=%d dst=%s\n", fd_, peer_contact_text());
                return kConnectInProgress;
            }
        }
        // A peer on this host completes the handshake within the connect
        // call: the connection's state tells so, and neither the wait for
        // writability nor the error check could answer otherwise.
        if (_state == sock_connect_pending && type() == reli_sock && varkel_connect_established(fd_)) {
            if (connect_.saved_timeout != timeout_) set_timeout_raw(connect_.saved_timeout);
            _state = sock_connect;
            return connect_succeeded("CONNECT");
        }
        if (_state == sock_connect_pending) {
            Selector selector;
            bool waited_out = false;
            // Repeats only when a signal cut the wait short. The remaining time is taken from the
            // fixed deadline each time, so signals cannot stretch it: with timeout_ 20 and a
            // deadline at 120, a signal at 107 leaves a wait of 13.
            for (;;) {
                selector.reset();
                selector.add_fd(fd_, Selector::IO_WRITE);
                selector.add_fd(fd_, Selector::IO_EXCEPT);
                long wait = 0;
                if (!connect_.non_blocking && connect_.deadline) {
                    time_t left = connect_.deadline - static_cast<time_t>(clock_services().now());
                    if (left > 0) wait = std::min<long>(timeout_, static_cast<long>(left));
                }
                selector.set_wait(wait);
                selector.execute();
                if (!selector.signalled()) break;
            }
            if (selector.failed()) {
                set_connect_error(selector.last_error(), "select");
                connect_.attempt_failed = true;
                connect_.give_up = true;
            } else if (selector.any_ready()) {
                bool exception = selector.fd_ready(fd_, Selector::IO_EXCEPT);
                // A failed handshake also makes the socket writable, so readiness alone proves
                // nothing; SO_ERROR tells the two apart.
                if (test_connection() && !exception) {
                    if (connect_.saved_timeout != timeout_) set_timeout_raw(connect_.saved_timeout);
                    _state = sock_connect;
                    return connect_succeeded("CONNECT");
                }
                if (exception) {
                    connect_.attempt_failed = true;
                    connect_.reason = "select() detected failure";
                }
                _state = sock_bound;
            } else {
                waited_out = true;
            }
            // A non-blocking wait that ran out leaves the handshake running for the next call. In
            // the other cases that get here the descriptor is spent and is replaced by a fresh
            // bound one.
            if (!(waited_out && connect_.non_blocking)) recreate_after_failed_connect();
        }

        now = static_cast<time_t>(clock_services().now());
        // Tested before give_up, so a failure at or past the retry deadline is reported as timed
        // out. Both exits first try to leave a fresh bound socket behind.
        if (connect_.retry_deadline && now >= connect_.retry_deadline) {
            if (_state != sock_bound) recreate_after_failed_connect();
            report_connect_failure(true);
            return false;
        }
        if (connect_.give_up) {
            if (_state != sock_bound) recreate_after_failed_connect();
            report_connect_failure(false);
            return false;
        }
        // Only the first failed attempt of a connect is logged here; later ones stay quiet until
        // the final report.
        if (connect_.attempt_failed && !connect_.failure_reported) {
            report_connect_failure(false);
            connect_.failure_reported = true;
        }
        if (connect_.non_blocking) {
            if (_state == sock_connect_pending) return kConnectInProgress;
            if (_state != sock_bound) recreate_after_failed_connect();
            // The socket is in fact bound, but this state holds back the next attempt until
            // next_attempt; the top of the loop then turns it back into sock_bound.
            _state = sock_connect_pending_retry;
            connect_.next_attempt = now + 1;
            dprintf(D_NETWORK, "non-blocking CONNECT  waiting for next attempt fd=%d dst=%s\n", fd_,
                    peer_contact_text());
            return kConnectInProgress;
        }
        clock_services().sleep_ms(kRetryPauseMs);
    }
}

bool Sock::test_connection() {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so the value has to be recorded now; a second read would
    // show no error.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        connect_.attempt_failed = true;
        set_connect_error(errno, "getsockopt");
        dprintf(D_NETWORK, "Sock::test_connection - getsockopt failed\n");
        return false;
    }
    if (error != 0) {
        connect_.attempt_failed = true;
        set_connect_error(error, "connect");
        return false;
    }
    return true;
}

// Records the error for the reports and decides whether retrying makes sense. The three errors
// with an added text set give_up, while others, such as ETIMEDOUT, leave the retries running. On
// Linux a refused connect gives "connect errno = 111 connection refused".
void Sock::set_connect_error(int error, const char* call) {
    const char* addition = "";
    switch (error) {
        case ECONNREFUSED: addition = " connection refused"; break;
        case EHOSTDOWN: addition = " host down"; break;
        case EHOSTUNREACH: addition = " no route to host"; break;
        default: break;
    }
    if (*addition) connect_.give_up = true;
    connect_.error = error;
    char reason[kMaxReason + 1];
    snprintf(reason, sizeof reason, "%.15s errno = %d%.30s", call, error, addition);
    connect_.reason = reason;
}

// After a failed connect the state of a socket is unspecified by POSIX, so a new one is made
// instead of trying again on the old. _who is kept, so retries go to the same peer without another
// name lookup, but the local port may change. If no new socket can be made or bound, give_up ends
// the connect.
void Sock::recreate_after_failed_connect() {
    if (fd_ >= 0) ::close(fd_);
    // The fields describing the old descriptor are reset before assign, so nothing remembered
    // about it is applied to the new one.
    fd_ = -1;
    made_here_ = false;
    status_flags_ = -1;
    _state = sock_virgin;
    if (!assign()) {
        dprintf(D_ALWAYS, "assign() failed after a failed connect!\n");
        connect_.give_up = true;
        return;
    }
    if (!bind(_who.protocol_kind(), true, 0, false)) {
        connect_.give_up = true;
        return;
    }
    if (connect_.saved_timeout != timeout_) set_timeout_raw(connect_.saved_timeout);
}

void Sock::report_connect_failure(bool timed_out) {
    std::string reason = connect_.reason;
    if (reason.empty() && timed_out) {
        char text[64];
        snprintf(text, sizeof text, "timed out after %d seconds", connect_timeout_);
        reason = text;
    }
    char will_retry[128] = "";
    // The retry note appears only while attempts will go on. With a connect timeout of 20 and 3
    // seconds gone it says 20 total seconds and 17 to go.
    if (!connect_.give_up && !timed_out) {
        long left = static_cast<long>(connect_.retry_deadline - static_cast<time_t>(clock_services().now()));
        snprintf(will_retry, sizeof will_retry, "  Will keep trying for %ld total seconds (%ld to go).",
                 static_cast<long>(connect_timeout_), left);
    }
    // A bracketed contact is left out, because the peer's contact text follows in the same
    // message.
    const char* host = connect_.host.empty() || connect_.host[0] == '<' ? "" : connect_.host.c_str();
    dprintf(D_ALWAYS, "attempt to connect to %s%s%s failed%s%s.%s\n", host, *host ? " " : "", peer_contact_text(),
            reason.empty() ? "" : ": ", reason.c_str(), will_retry);
    note_network_failure("connect", peer_contact_text(), connect_failure_cause(timed_out));
}

// The cause as a user reads it: the system's own words for the error
// ("connection refused"), else what the attempt recorded.
std::string Sock::connect_failure_cause(bool timed_out) const {
    // A recorded system error takes precedence over the timeout. try_connect does not clear
    // connect_.error, so a connect that runs out of time after failed attempts names the last such
    // error.
    if (timed_out && connect_.error == 0) return "timed out after " + std::to_string(connect_timeout_) + " s";
    if (connect_.error != 0) {
        std::string text = std::strerror(connect_.error);
        if (!text.empty()) text[0] = static_cast<char>(ascii_tolower(text[0]));
        return text;
    }
    return connect_.reason;
}

// The common last step of every successful path in continue_connect. The handshake alone is not
// enough: if the shared port target cannot be sent, the connect as a whole returns false.
bool Sock::connect_succeeded(const char* label) {
    _state = sock_connect;
    if (is_debug_level_wanted(D_NETWORK)) {
        std::string own = contact_text();
        dprintf(D_NETWORK, "%s bound to %s fd=%d peer=%s\n", label, own.c_str(), fd_, peer_contact_text());
    }
    if (!send_shared_port_target()) {
        connect_.give_up = true;
        connect_.reason = "Failed to send shared port id.";
        return false;
    }
    return true;
}
