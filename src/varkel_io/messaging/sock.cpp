// Sock: descriptors, time-outs and options, addresses, identity and keys
// (see the header).  Binding and connecting live in sock_connect.cpp, the
// serialized form in sock_serialize.cpp.
#include "varkel_io/messaging/sock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "lodax/lodax.h"
#include "platform/socket_handover.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// Each constructed Sock, copies included, takes the next number; being atomic, the counter gives
// sockets made at the same time on different threads different ids.
std::atomic<uint32_t> g_next_unique_id{1};

// These stand in for empty identity fields, so the accessors below return readable text and never
// null.
constexpr const char* kNoUser = "unauthenticated@unmapped";
constexpr const char* kNoOwner = "unauthenticated";
constexpr const char* kNoDomain = "unmapped";
constexpr int kKernelBufferStep = 4096;

// Any value but the two protocols ends the process, so this is for protocols chosen by the
// program, not for input read from outside.
int family_of_protocol(int protocol) {
    if (protocol == CP_IPV4) return AF_INET;
    if (protocol == CP_IPV6) return AF_INET6;
    VARKEL_FATAL("Unknown protocol (%d) in Sock::assign(); aborting.", protocol);
}

// The pending connect states and sock_virgin are left out, so callers that test this refuse to
// touch a descriptor while a connect is still under way.
bool in_working_state(int state) {
    return state == Sock::sock_assigned || state == Sock::sock_bound || state == Sock::sock_connect;
}

}  // namespace

Sock::Sock() : unique_id_(g_next_unique_id++) {}

// The Stream base is built fresh, not copied, and only the connect settings, the descriptor and
// the state carry over. The time-out, peer address, keys and identity of the copy start at their
// defaults.
Sock::Sock(const Sock& other) : Stream(), unique_id_(g_next_unique_id++) {
    ignore_timeout_multiplier_ = other.ignore_timeout_multiplier_;
    exact_connect_timeout_ = other.exact_connect_timeout_;
    connect_timeout_ = 0;
    if (other.fd_ < 0) return;
    dprintf(D_NETWORK, "About to sock duplicate, old sock=%X new sock=%X state=%d\n", static_cast<unsigned>(other.fd_),
            static_cast<unsigned>(fd_), other._state);
    // Duplicating with close-on-exec in one call leaves no moment in which another thread's fork
    // and exec could carry the new descriptor into a child.
    int copy = fcntl(other.fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) VARKEL_FATAL("ERROR failed to duplicate socket, err=%d", errno);
    fd_ = copy;
    // Both now share one descriptor's mode: either may change it.
    other.status_flags_ = -1;
    // The copy is as usable as the original: without its state, close()
    // would see a virgin socket and leak the descriptor.
    _state = other._state;
    dprintf(D_NETWORK, "Socket duplicated, old sock=%X new sock=%X state=%d\n", static_cast<unsigned>(other.fd_),
            static_cast<unsigned>(fd_), _state);
}

// Defaulted here and not in the header because the unique_ptr members need the full cipher and
// record types to delete them. fd_ is a plain int, so this destructor does not close it.
Sock::~Sock() = default;

int Sock::system_socket_type() const {
    switch (type()) {
        case safe_sock: return SOCK_DGRAM;
        case reli_sock: return SOCK_STREAM;
    }
    VARKEL_FATAL("Unknown stream type (%d) in Sock; aborting.", static_cast<int>(type()));
}

// ---------------------------------------------------------------- descriptors

bool Sock::assign(int protocol, int fd) {
    // A socket takes a descriptor only once; close() or forget_descriptor() must return it to
    // sock_virgin before another can be assigned, otherwise the held one would be overwritten and
    // lost.
    if (_state != sock_virgin) return false;
    if (fd >= 0) {
        varkel_sockaddr local;
        // For a descriptor passed in here, an unreadable local address or another protocol is a
        // caller's error and fails the assertion. assign_descriptor makes its own checks and
        // answers false instead.
        VARKEL_ASSERT_AS(varkel_getsockname(fd, local) == 0, "varkel_getsockname( sockd, sockAddr ) == 0");
        VARKEL_ASSERT_AS(local.protocol_kind() == protocol, "sockProto == proto");
        take_descriptor(fd, nullptr);
        return true;
    }
    // A known peer address decides the family and overrides the protocol argument, since the
    // socket must be able to connect to that peer.
    int family = _who.is_valid() ? _who.family() : family_of_protocol(protocol);
    // A stream with a time-out is non-blocking from its creation on, which
    // spares the two mode calls that applying the time-out would make.
    const bool non_blocking = timeout_ > 0 && type() == reli_sock;
    int created = socket(family, system_socket_type() | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
    if (created < 0) {
        dprintf(D_ALWAYS, "Sock::assign - socket() failed: errno %d (%s)\n", errno, strerror(errno));
        return false;
    }
    fd_ = created;
    made_here_ = true;
    // The flags of a descriptor just created are known without asking the system, so a later
    // set_timeout_raw can skip reading them back.
    status_flags_ = O_RDWR | (non_blocking ? O_NONBLOCK : 0);
    _state = sock_assigned;
    // Only a datagram socket arrives here with a time-out, and set_timeout_raw leaves its mode
    // alone.
    if (timeout_ > 0 && !non_blocking) set_timeout_raw(timeout_);
    // With this option the socket handles IPv6 only, so an IPv4 socket can hold the same port
    // beside it. It has to be set before the socket is bound; the result is not checked.
    if (family == AF_INET6) {
        int on = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    clear_address_caches();
    return true;
}

bool Sock::assign() {
    VARKEL_ASSERT_AS(_who.is_valid(), "_who.is_valid()");
    return assign(_who.protocol_kind(), -1);
}

void Sock::take_descriptor(int fd, const varkel_sockaddr* peer, bool fresh) {
    fd_ = fd;
    made_here_ = false;
    // -1 makes set_timeout_raw ask the system for the mode, because whoever held the descriptor
    // before may have changed it.
    status_flags_ = fresh ? O_RDWR : -1;
    _state = sock_assigned;
    if (peer) {
        _who = *peer;
    } else {
        // A descriptor that is not connected has no peer to report. That is no error here, so the
        // result is ignored.
        varkel_getpeername(fd_, _who);
    }
    // This must follow the change of state: in sock_virgin, set_timeout_raw only stores the number
    // and would leave the descriptor's mode as it was.
    if (timeout_ > 0) set_timeout_raw(timeout_);
    clear_address_caches();
}

bool Sock::assign_descriptor(int fd, const varkel_sockaddr* peer, bool fresh) {
    // The short path for accepted connections: with the peer supplied and none known before, there
    // is no protocol to compare, so the system call for the local address is saved.
    if (fd >= 0 && peer && peer->is_valid() && !_who.is_valid()) {
        if (_state != sock_virgin) return false;
        take_descriptor(fd, peer, fresh);
        return true;
    }
    varkel_sockaddr local;
    if (fd < 0 || varkel_getsockname(fd, local) != 0 || !local.is_valid()) {
        dprintf(D_ALWAYS, "Sock::assign - descriptor %d has no readable local address\n", fd);
        return false;
    }
    int protocol = local.protocol_kind();
    // When a peer was already set, for example by a connect request, the descriptor must speak the
    // same protocol. The exception needs both a broker contact and a shared port id in the connect
    // address; either one alone is refused.
    if (_who.is_valid() && _who.protocol_kind() != protocol) {
        // A reverse connection may come back on the other protocol, but only
        // through a broker to a shared port.
        Sinful target(connect_address());
        if (!target.getBRXContact() || !target.getSharedPortID()) {
            dprintf(D_ALWAYS, "Sock::assign - descriptor %d is %s but the peer is %s\n", fd,
                    protocol_to_str(protocol).c_str(), protocol_to_str(_who.protocol_kind()).c_str());
            return false;
        }
    }
    // The local address just read is the one assign(protocol, fd) checks.
    if (_state != sock_virgin) return false;
    take_descriptor(fd, peer, fresh);
    return true;
}

bool Sock::assign_received(int fd) {
    if (_state != sock_virgin) return false;
    // The type is checked before anything is stored, so a refused descriptor leaves this socket
    // virgin and stays open for the caller to deal with.
    int type_found = platform::socket_type(fd);
    if (type_found != system_socket_type()) {
        dprintf(D_ALWAYS, "Sock::assign - received descriptor %d is not a %s socket\n", fd,
                type() == safe_sock ? "datagram" : "stream");
        return false;
    }
    return assign_descriptor(fd);
}

bool Sock::assignBRXSocket(int fd) {
    varkel_sockaddr local;
    // This block only serves the log; the local address is read just when network logging is on,
    // and a difference in protocol does not stop the assignment.
    if (is_debug_level_wanted(D_NETWORK) && _who.is_valid() && varkel_getsockname(fd, local) == 0 &&
        local.protocol_kind() != _who.protocol_kind()) {
        dprintf(D_NETWORK, "assignBRXSocket(): reverse connection made on different protocol than the request.\n");
    }
    // With the requested peer cleared, assign_descriptor has no protocol to compare against, and
    // the real peer is then read from the descriptor itself.
    _who.clear();
    return assign_descriptor(fd);
}

// Takes the number as it is: neither the current state nor the socket's type or addresses are
// examined, and the peer stays empty. The caller must make sure this socket holds no other
// descriptor.
void Sock::adopt_descriptor(int fd) {
    VARKEL_ASSERT_AS(fd >= 0, "sockd != INVALID_SOCKET");
    fd_ = fd;
    made_here_ = false;
    status_flags_ = -1;
    _state = sock_assigned;
    _who.clear();
    if (timeout_ > 0) set_timeout_raw(timeout_);
    clear_address_caches();
}

// Hands the open descriptor to the caller, who must close it. Unlike close(), this keeps the peer
// address, keys and identity; on a virgin socket it returns -1.
int Sock::forget_descriptor() {
    int fd = fd_;
    fd_ = -1;
    made_here_ = false;
    status_flags_ = -1;
    _state = sock_virgin;
    clear_address_caches();
    return fd;
}

bool Sock::close() {
    // A pending reverse connect is called off first, and the state is tested again afterwards
    // because the abort may change it.
    if (_state == sock_reverse_connect_pending) abort_reverse_connect();
    if (_state == sock_virgin) return false;
    const char* kind = type() == reli_sock ? "TCP" : "UDP";
    // The address text is made before closing, as it cannot be read from a closed descriptor; the
    // failure message further down uses it too.
    std::string local_text;
    if (is_debug_level_wanted(D_NETWORK)) {
        local_text = socket_ip_string(fd_);
        dprintf(D_NETWORK, "CLOSE %s %s fd=%d\n", kind, local_text.c_str(), fd_);
    }
    const int closed_fd = fd_;
    int closed = ::close(fd_);
    // Linux releases the descriptor even when close reports an error, so it
    // is forgotten either way: keeping it would close a reused number later.
    fd_ = -1;
    made_here_ = false;
    status_flags_ = -1;
    _state = sock_virgin;
    // From here on the session is wiped, whether or not the system reported an error, so that a
    // later connection on this object cannot inherit the old peer, keys or user. The time-out is
    // kept and applies to the next descriptor.
    connect_.host.clear();
    _who.clear();
    clear_address_caches();
    digest_mode_ = 0;
    digest_key_.reset();
    digest_key_id_.clear();
    switch_crypto(false);
    cipher_.reset();
    setQualifiedUser(nullptr);
    tried_authentication_ = false;
    session_id_.clear();
    if (closed != 0) {
        dprintf(D_NETWORK, "CLOSE FAILED %s %s fd=%d\n", kind, local_text.c_str(), closed_fd);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- time-outs and options

int Sock::timeout(int seconds) {
    int scale = Stream::timeout_scale();
    bool scaled = scale > 0 && !ignore_timeout_multiplier_;
    // The product is capped instead of overflowing: with a scale of 3, 20 seconds become 60, and
    // anything above INT_MAX / 3 becomes INT_MAX.
    if (scaled) seconds = seconds > INT_MAX / scale ? INT_MAX : seconds * scale;
    int previous = set_timeout_raw(seconds);
    // The old value is scaled back so a caller can restore it by passing it in again: raw 60 at
    // scale 3 returns 20. Raw 2 would divide to 0, which means no time-out, so it returns 1. A 0
    // or the error -1 passes through undivided.
    if (scaled && previous > 0) {
        previous /= scale;
        if (previous < 1) previous = 1;
    }
    return previous;
}

int Sock::set_timeout_raw(int seconds) {
    int previous = timeout_;
    // The value is stored before any check, so it stays in force even when -1 is returned, and a
    // virgin socket gets it applied once it is assigned a descriptor.
    timeout_ = seconds;
    if (_state == sock_virgin) return previous;
    if (!in_working_state(_state)) return -1;
    if (type() == safe_sock) return previous;
    // Flags this socket alone set need not be read back; a mode already
    // right needs no change.
    int flags = status_flags_ >= 0 ? status_flags_ : fcntl(fd_, F_GETFL);
    if (flags < 0) return -1;
    // Zero seconds means wait without limit, which is a blocking descriptor; any other value makes
    // it non-blocking.
    int wanted = seconds != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd_, F_SETFL, wanted) != 0) return -1;
    // Unknown flags stay unknown even after a successful change, because another holder of the
    // descriptor may alter the mode at any time.
    if (status_flags_ >= 0) status_flags_ = wanted;
    return previous;
}

bool Sock::setsockopt(int level, int option, const void* value, int length) {
    VARKEL_ASSERT_AS(_state != sock_virgin, "_state != sock_virgin");
    return ::setsockopt(fd_, level, option, value, static_cast<socklen_t>(length)) == 0;
}

int Sock::keepalive_interval_setting() {
    // Each thread keeps its own memo, so reading the setting needs no lock.
    thread_local ConfigMemo<int> memo;
    return memo.get([] { return param_get_int("TCP_KEEPALIVE_INTERVAL", 360, -1, INT_MAX); });
}

bool Sock::set_keepalive() {
    // A datagram socket and a negative interval both count as success, since there is nothing to
    // switch on.
    if (type() == safe_sock) return true;
    int interval = keepalive_interval_setting();
    if (interval < 0) return true;
    // The options need a descriptor, so a virgin socket gets one now, of the peer's protocol if
    // known and otherwise IPv4.
    if (_state == sock_virgin && !(_who.is_valid() ? assign() : assign(CP_IPV4))) return false;
    bool result = true;
    int on = 1;
    if (!setsockopt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on)) {
        dprintf(D_FULLDEBUG, "ReliSock::accept - Failed to enable TCP keepalive (errno=%d, %s)", errno,
                strerror(errno));
        result = false;
    }
    // Zero keeps the probes on but leaves their timing to the system.
    if (interval == 0) return result;
    int probe = kKeepaliveProbeSeconds;
    // With the default of 360, the first probe goes out after 360 idle seconds and further
    // unanswered ones follow every 5. How many may fail before the connection is dropped stays the
    // system's choice.
    if (!setsockopt(IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval) ||
        !setsockopt(IPPROTO_TCP, TCP_KEEPINTVL, &probe, sizeof probe)) {
        dprintf(D_FULLDEBUG, "Failed to set TCP keepalive idle time to 5 minutes (err=%d, %s)", errno, strerror(errno));
        result = false;
    }
    return result;
}

// Asks for ever larger buffers in steps of 4096 and returns the size the system reports at the
// end, or -1 if it cannot be read. For a wanted size of 10000 the requests are 4096, 8192 and
// 10000.
int Sock::set_kernel_buffers(int wanted, bool send) {
    VARKEL_ASSERT_AS(_state != sock_virgin, "_state != sock_virgin");
    int option = send ? SO_SNDBUF : SO_RCVBUF;
    auto current = [&]() {
        int size = 0;
        socklen_t length = sizeof size;
        if (getsockopt(fd_, SOL_SOCKET, option, &size, &length) != 0) return -1;
        return size;
    };
    int size = current();
    dprintf(D_FULLDEBUG, "Current Socket bufsize=%dk\n", size / 1024);
    int previous = 0;
    for (int request = kKernelBufferStep;; request += kKernelBufferStep) {
        int asked = request < wanted ? request : wanted;
        ::setsockopt(fd_, SOL_SOCKET, option, &asked, sizeof asked);
        size = current();
        // No growth alone does not end the loop: Linux reports twice the size asked for and
        // enforces a minimum, so the size can stand still while still above the request. It ends
        // when the size has stalled below the request, or when the full amount has been asked for.
        if ((size <= previous && size < asked) || asked >= wanted) break;
        previous = size;
        // Stops before the loop's next addition could overflow an int.
        if (request > INT_MAX - kKernelBufferStep) break;
    }
    return size;
}

// Returning to 0 does not make the flags known again, since a child started in between may still
// hold the descriptor.
bool Sock::set_inheritable(int inheritable) {
    if (inheritable != 0 && inheritable != 1) return false;
    // A child that inherits the descriptor shares its mode.
    if (inheritable == 1) status_flags_ = -1;
    if (!platform::set_descriptor_inheritable(fd_, inheritable == 1)) {
        dprintf(D_NETWORK, "Failed to set_inheritable on sock %d to %d (err=%d, %s)\n", fd_, inheritable, errno,
                strerror(errno));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- addresses

void Sock::clear_address_caches() {
    my_ip_cache_.clear();
    peer_ip_cache_.clear();
    peer_contact_cache_.clear();
    contact_cache_.clear();
}

varkel_sockaddr Sock::local_address() {
    varkel_sockaddr address;
    if (fd_ >= 0) varkel_getsockname_ex(fd_, address);
    return address;
}

varkel_sockaddr Sock::bound_address() {
    varkel_sockaddr address;
    if (fd_ >= 0) varkel_getsockname(fd_, address);
    return address;
}

// Returns -1 without a descriptor or a readable address. A socket not yet bound reports port 0.
int Sock::local_port() {
    varkel_sockaddr address = bound_address();
    return address.is_valid() ? address.port() : -1;
}

const char* Sock::my_ip_str() {
    // An empty cache means not yet known. If the address cannot be read, the answer is an empty
    // string, not null, and the next call tries again.
    if (my_ip_cache_.empty()) {
        varkel_sockaddr local = local_address();
        if (local.is_valid()) my_ip_cache_ = local.ip_text(false).c_str();
    }
    return my_ip_cache_.c_str();
}

const char* Sock::peer_ip_text() {
    if (peer_ip_cache_.empty() && _who.is_valid()) peer_ip_cache_ = _who.ip_text(false).c_str();
    return peer_ip_cache_.c_str();
}

const char* Sock::peer_contact_text() {
    if (peer_contact_cache_.empty() && _who.is_valid()) peer_contact_cache_ = _who.contact_text().c_str();
    return peer_contact_cache_.c_str();
}

const char* Sock::contact_text() {
    if (contact_cache_.empty()) {
        varkel_sockaddr local = local_address();
        if (!local.is_valid()) return contact_cache_.c_str();
        contact_cache_ = local.contact_text().c_str();
        std::string alias;
        // The alias becomes a parameter of the contact, turning <host:port> into
        // <host:port?alias=name>. The result is cached, so a changed setting shows only after the
        // caches are cleared.
        if (param_get_string(alias, "HOST_ALIAS")) {
            Sinful contact(contact_cache_.c_str());
            contact.setAliasText(alias.c_str());
            // If the contact does not parse, the plain text without the alias remains.
            if (contact.valid() && contact.asText()) contact_cache_ = contact.asText();
        }
    }
    return contact_cache_.c_str();
}

// Finds out by trying to bind a throwaway socket to the peer's address, which the system normally
// allows only for addresses of this host. Nothing is sent, and a failure to create the probe
// counts as not local.
bool Sock::peer_on_this_host() {
    if (!_who.is_valid()) return false;
    int probe = socket(_who.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    varkel_sockaddr address = _who;
    // Port 0 lets the system pick a free port; the peer's own port is probably in use and would
    // make the bind fail for the wrong reason.
    address.assign_port(0);
    bool local = varkel_bind(probe, address) == 0;
    ::close(probe);
    return local;
}

int Sock::port_of_service(const char* name) const {
    if (!name) return -1;
    servent entry;
    servent* found = nullptr;
    char buffer[1024];
    // The reentrant lookup is used so that threads do not share a result. An unknown service can
    // return 0 with no entry, hence the second test.
    if (getservbyname_r(name, type() == safe_sock ? "udp" : "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
        !found) {
        return -1;
    }
    // The entry holds the port in network byte order within an int, so it is narrowed to 16 bits
    // before the conversion.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

int Sock::bytes_available_to_read() {
    if (!in_working_state(_state)) return -1;
    int count = 0;
    // For a stream this counts all unread bytes; for a datagram socket Linux gives the size of the
    // next datagram only. Zero does not tell an idle peer from one that has closed.
    if (ioctl(fd_, FIONREAD, &count) != 0) return -1;
    return count;
}

bool Sock::isReadable() {
    if (!in_working_state(_state)) return false;
    if (msgReady()) return true;
    return peer_closed_or_ready();
}

// While a connect is pending, the earlier of the two deadlines counts, and 0 means none: a stream
// deadline of 100 and a connect deadline of 80 give 80, as do 0 and 80.
time_t Sock::deadline_at() const {
    time_t deadline = Stream::deadline_at();
    if ((_state == sock_connect_pending || _state == sock_connect_pending_retry) && connect_.deadline &&
        (deadline == 0 || connect_.deadline < deadline)) {
        return connect_.deadline;
    }
    return deadline;
}

// ---------------------------------------------------------------- identity

void Sock::setQualifiedUser(const char* user) {
    if (!user || !*user) {
        fully_qualified_user_.clear();
        owner_.clear();
        domain_.clear();
        return;
    }
    fully_qualified_user_ = user;
    // The split is at the first '@': "a@b@c" gives owner "a" and domain "b@c". Without one, the
    // domain comes from the configuration while the full name stays as given.
    const char* at = strchr(user, '@');
    if (at) {
        owner_.assign(user, static_cast<size_t>(at - user));
        domain_ = at + 1;
    } else {
        owner_ = user;
        param_get_string(domain_, "UID_DOMAIN");
    }
}

const char* Sock::qualifiedUser() const {
    return fully_qualified_user_.empty() ? kNoUser : fully_qualified_user_.c_str();
}
const char* Sock::ownerName() const { return owner_.empty() ? kNoOwner : owner_.c_str(); }
const char* Sock::domainName() const { return domain_.empty() ? kNoDomain : domain_.c_str(); }
// The placeholder is compared as well, so a socket explicitly given that name still counts as not
// authenticated.
bool Sock::hasAuthenticated() const { return !fully_qualified_user_.empty() && fully_qualified_user_ != kNoUser; }
bool Sock::qualifiedUserIsMapped() const { return !domain_.empty() && domain_ != kNoDomain; }

void Sock::setPolicyRecord(const lodax::Lodax& record) {
    if (!policy_record_) policy_record_ = std::make_unique<lodax::Lodax>();
    policy_record_->AssignFromRecord(record);
}

void Sock::policyRecord(lodax::Lodax& into) const {
    if (policy_record_) into.AbsorbRecord(*policy_record_);
}

// ---------------------------------------------------------------- keys

bool Sock::install_crypto_key(bool enable, const CipherKey* key, const char* key_id) {
    // A null key removes the cipher; passing a key id or asking for encryption along with it is a
    // caller's error.
    if (!key) {
        VARKEL_ASSERT_AS(key_id == nullptr, "keyId == 0");
        VARKEL_ASSERT_AS(!enable, "enable == false");
        cipher_.reset();
        switch_crypto(false);
        return true;
    }
    std::unique_ptr<Varkel_Crypt_Base> cipher = Varkel_Crypt_Base::forKey(*key);
    if (!cipher || !cipher->usable()) {
        dprintf(D_ALWAYS, "Sock: no cipher installed for a key of protocol %d and %d bytes%s%s\n",
                static_cast<int>(key->getProtocol()), key->keyLength(), cipher ? ": " : "",
                cipher ? cipher->error().c_str() : "");
        // The previous cipher goes too, so a failed key change never leaves the socket working
        // with the old key.
        cipher_.reset();
        switch_crypto(false);
        return false;
    }
    setCryptoMethodUsed(Varkel_Crypt_Base::methodName(key->getProtocol()));
    cipher_ = std::move(cipher);
    if (enable) set_encryption_id(key_id);
    // With enable false the cipher is installed but idle: has_crypto_key() is true while bytes
    // still pass unchanged.
    switch_crypto(enable);
    return true;
}

bool Sock::set_digest_mode(int mode, const CipherKey* key, const char* key_id) {
    if (mode != 0 && key && key->keyLength() < 1) {
        // A digest keyed with nothing is a plain checksum anyone can forge.
        dprintf(D_ALWAYS, "Sock: refusing a message digest key without bytes\n");
        digest_mode_ = 0;
        digest_key_.reset();
        digest_key_id_.clear();
        setup_digest(0, nullptr);
        return false;
    }
    digest_mode_ = mode;
    set_text(digest_key_id_, key_id);
    // The socket keeps its own copy, so the caller's key need not outlive this call. setup_digest
    // receives a pointer to that copy, which is replaced by the next call here and deleted by
    // close().
    digest_key_.reset(key ? new CipherKey(*key) : nullptr);
    return setup_digest(mode, digest_key_.get());
}

bool Sock::encipher_bytes(const unsigned char* input, int length, unsigned char*& output, int& output_length) {
    if (!crypto_on() || !cipher_) return false;
    return cipher_->encrypt(input, length, output, output_length);
}

bool Sock::decipher_bytes(const unsigned char* input, int length, unsigned char*& output, int& output_length) {
    if (!crypto_on() || !cipher_) return false;
    return cipher_->decrypt(input, length, output, output_length);
}

// With encryption off, bytes still points at the caller's data and holder is untouched. With it
// on, bytes points into holder's buffer and is valid only as long as holder keeps it.
bool Sock::wire_bytes(const unsigned char*& bytes, int count, std::unique_ptr<unsigned char, void (*)(void*)>& holder) {
    if (!crypto_on()) return true;
    unsigned char* out = nullptr;
    int out_length = 0;
    // The output must be exactly as long as the input, because the caller goes on sending count
    // bytes; any other length is treated as a failure.
    if (!encipher_bytes(bytes, count, out, out_length) || out_length != count) {
        free(out);
        dprintf(D_SECURITY, "Encryption failed\n");
        return false;
    }
    holder.reset(out);
    bytes = out;
    return true;
}

bool Sock::plain_bytes(unsigned char* bytes, int count) {
    if (!crypto_on()) return true;
    unsigned char* plain = nullptr;
    int plain_length = 0;
    // The length must match here because the result is copied back over the same count bytes. On
    // failure the buffer keeps its enciphered content and must not be used.
    if (!decipher_bytes(bytes, count, plain, plain_length) || plain_length != count) {
        free(plain);
        dprintf(D_SECURITY, "Decryption failed\n");
        return false;
    }
    memcpy(bytes, plain, static_cast<size_t>(count));
    free(plain);
    return true;
}

void Sock::reset_crypto_state() {
    if (cipher_) cipher_->resetState();
}

// Callers must check has_crypto_key() first. The reference points into the installed cipher and
// ends with it, on a key change or close().
const CipherKey& Sock::crypto_key_info() const {
    VARKEL_ASSERT_AS(cipher_ != nullptr, "0");
    return cipher_->key();
}

const CipherKey& Sock::digest_key_info() const {
    VARKEL_ASSERT_AS(digest_key_ != nullptr, "0");
    return *digest_key_;
}
