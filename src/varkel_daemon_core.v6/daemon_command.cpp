// The daemon's side of one incoming command: the steps of
// DaemonCommandProtocol (see the header), from the datagram's tags or the
// connection's first bytes to the handler, and the security sessions a
// client negotiates or resumes on the way.
//
// Invariants:
// - every step ends with kStepContinue (m_step names the next), kStepWaiting
//   (a registration or timer holds one reference) or kStepFinished
//   (m_outcome holds the outcome);
// - a failure always goes through the finish step, which closes the
//   exchange and deletes an owned socket once;
// - the cookie is compared in constant time by the framework and removed
//   from every record before it is logged;
// - naming a session id never resumes a session by itself: a keyed session
//   needs its key shown, a keyless one the host that made it;
// - a resumed TCP connection is answered first with a challenge of its own,
//   which a keyed session's proof must carry: a recorded connection, sent
//   again, is refused;
// - a new TCP session with a key runs its command only once the client has
//   confirmed the command, and the digest of the request and reply records
//   as it sent and received them, under that key;
// - every message after the handshake travels under digest and cipher keys
//   of this connection (the session key bound to the challenge, or to a new
//   session's own key), numbered in its direction: one spliced from another
//   connection, reordered, repeated or cut short fails and closes it;
// - an invalid-session report goes to a datagram's return address only when
//   that address's host sent the datagram, at most once per session a minute.
#include "varkel_daemon_core.v6/daemon_command.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/secure_random.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/internal/first_message_waits.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/connection_keys.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/process/thread_pool.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/security/key_cache.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

constexpr int kSessionKeyLength = 24;
// A session id or return address longer than this is no one's.
constexpr size_t kMaxKeyIdLength = 1024;
constexpr int kInvalidReportInterval = 60;
constexpr size_t kMaxInvalidReports = 4096;
// The framing header of a TCP message, and with the command number after it.
constexpr int kHeaderBytes = 5;
constexpr int kHeaderAndCommandBytes = 13;
// Random bytes of a resumed connection's challenge.
constexpr int kChallengeBytes = 16;
// Seconds a connection may take to send its first whole message.
constexpr int kFirstMessageDeadline = 20;
// Seconds a handshake may take once the first message is whole
// (SEC_TCP_HANDSHAKE_DEADLINE).
constexpr int kHandshakeDeadline = 60;
// The longest look at a DC_AUTHENTICATE request still arriving: a packet
// too long to be seen whole in it is refused (a client's are at most 4 KiB).
constexpr size_t kRequestPeekBytes = 64 * 1024;

const char* or_text(const char* text, const char* fallback) { return text && *text ? text : fallback; }

// Whether the peer has closed its end (after what it sent, if anything).
bool peer_hung_up(int fd) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN | POLLRDHUP;
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The bytes of the whole packets at the start of `bytes`; `fits` is false
// when a packet's header is malformed or announces more than the look holds.
struct PacketScan {
    size_t whole_bytes = 0;
    bool fits = true;
};

PacketScan scan_packets(const unsigned char* bytes, size_t size, size_t look) {
    PacketScan scan;
    while (scan.whole_bytes + kHeaderBytes <= size) {
        const unsigned char* header = bytes + scan.whole_bytes;
        const uint32_t length = (uint32_t(header[1]) << 24) | (uint32_t(header[2]) << 16) | (uint32_t(header[3]) << 8) |
                                uint32_t(header[4]);
        if (header[0] > ReliSock::kMaxEndFlag || length == 0 || length > look - kHeaderBytes) {
            scan.fits = false;
            break;
        }
        if (scan.whole_bytes + kHeaderBytes + length > size) break;
        scan.whole_bytes += kHeaderBytes + length;
        if (header[0] != 0) break;
    }
    return scan;
}

double seconds_now() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return static_cast<double>(seconds) + micros / 1e6;
}

// Lets the worker pool run other threads while this one is inside the
// protected span, and restores the previous permission when the last holder
// lets go.
class ParallelScope {
public:
    explicit ParallelScope(bool allowed) : handle_(thread_pool_get_handle(0)) {
        if (handle_.is_null()) return;
        saved_ = handle_->parallel_allowed;
        handle_->parallel_allowed = allowed ? 1 : 0;
    }
    ~ParallelScope() {
        if (!handle_.is_null()) handle_->parallel_allowed = saved_;
    }
    ParallelScope(const ParallelScope&) = delete;
    ParallelScope& operator=(const ParallelScope&) = delete;

private:
    PoolThreadHandle handle_;
    char saved_ = 0;
};

// When each session was last reported invalid to a datagram's sender.
std::map<std::string, time_t>& invalid_reports() {
    static auto* reports = new std::map<std::string, time_t>;
    return *reports;
}

// The version text set in place of the build's marker (empty: none).
std::string& announced_version_text() {
    static auto* text = new std::string;
    return *text;
}

}  // namespace

void reset_invalid_session_reports() { invalid_reports().clear(); }

void set_announced_version(const std::string& version_text) { announced_version_text() = version_text; }

const char* announced_version() {
    const std::string& text = announced_version_text();
    return text.empty() ? kVarkelVersionMarker : text.c_str();
}

CommandProtocol* make_daemon_command_protocol(Stream* stream, bool is_command_sock, bool is_shared_port_loopback) {
    return new DaemonCommandProtocol(stream, is_command_sock, is_shared_port_loopback);
}

DaemonCommandProtocol::DaemonCommandProtocol(Stream* stream, bool is_command_sock, bool is_shared_port_loopback)
    : m_sock(dynamic_cast<Sock*>(stream)),
      m_dc(daemon_core_instance),
      m_security(daemon_core_instance ? daemon_core_instance->securityManager() : nullptr),
      m_tcp(false),
      m_may_wait(!is_command_sock),
      m_owns_sock(!is_command_sock),
      m_is_shared_port_loopback(is_shared_port_loopback),
      m_step(WaitForTcpData),
      m_created_at(seconds_now()) {
    VARKEL_ASSERT_AS(m_sock, "m_sock");
    VARKEL_ASSERT_AS(m_dc, "daemon_core_instance");
    if (m_sock->type() == Stream::safe_sock) {
        m_tcp = false;
        m_step = AdmitDatagram;
    } else if (m_sock->type() == Stream::reli_sock) {
        m_tcp = true;
        m_step = WaitForTcpData;
    } else {
        VARKEL_FATAL("DaemonCore: HandleReq(): unrecognized Stream sock");
    }
}

// The key and records go with their owners; CipherKey wipes its bytes.
DaemonCommandProtocol::~DaemonCommandProtocol() { first_message_wait_end(this); }

const char* DaemonCommandProtocol::peer() const { return m_sock ? or_text(m_sock->peer_text(), "") : ""; }

const char* DaemonCommandProtocol::commandDescription() const {
    const CommandEntry* row = m_cmd_row >= 0 ? m_dc->commandEntry(m_cmd_row) : nullptr;
    return row ? or_text(row->command_descrip, "") : "";
}

PermissionLevel DaemonCommandProtocol::commandLevel() const {
    const CommandEntry* row = m_cmd_row >= 0 ? m_dc->commandEntry(m_cmd_row) : nullptr;
    return row ? row->perm : ALLOW;
}

bool DaemonCommandProtocol::commandNeedsMappedUser() const {
    const CommandEntry* row = m_cmd_row >= 0 ? m_dc->commandEntry(m_cmd_row) : nullptr;
    return row && row->always_authenticate;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::fail() {
    m_outcome = 0;
    return kStepFinished;
}

// ---------------------------------------------------------------- the machine

int DaemonCommandProtocol::runProtocol() {
    classy_counted_ptr<DaemonCommandProtocol> self(this);
    StepResult what = kStepContinue;
    if (m_sock) {
        const int state = m_sock->state();
        if (m_sock->past_deadline()) {
            dprintf(D_ALWAYS, "DaemonCommandProtocol: deadline for security handshake with %s has expired.\n", peer());
            m_outcome = 0;
            what = kStepFinished;
        } else if (m_may_wait && (state == Sock::sock_connect_pending || state == Sock::sock_connect_pending_retry ||
                                  state == Sock::sock_reverse_connect_pending)) {
            dprintf(D_SECURITY, "DaemonCommandProtocol: Waiting for connect.\n");
            what = WaitForSocketData();
        } else if (m_tcp && state != Sock::sock_connect) {
            dprintf(D_ALWAYS, "DaemonCommandProtocol: TCP connection to %s failed.\n", peer());
            m_outcome = 0;
            what = kStepFinished;
        }
    }
    while (what == kStepContinue) {
        switch (m_step) {
            case AdmitDatagram: what = doAdmitDatagram(); break;
            case WaitForTcpData: what = doWaitForTcpData(); break;
            case PeekCommand: what = doPeekCommand(); break;
            case ReadCommand: what = doReadCommand(); break;
            case kReceiveRequest: what = doReceiveRequest(); break;
            case Authenticate: what = doAuthenticate(); break;
            case AuthenticateContinue: what = doAuthenticateContinue(); break;
            case EnableCrypto: what = doEnableCrypto(); break;
            case kProveSession: what = doProveSession(); break;
            case VerifyCommand: what = doVerifyCommand(); break;
            case SendResponse: what = doSendResponse(); break;
            case ExecCommand: what = doExecCommand(); break;
        }
    }
    if (what == kStepWaiting) return STREAM_KEPT;
    return finishProtocol();
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::WaitForSocketData() {
    if (m_sock->deadline_at() == 0) {
        m_sock->set_deadline_in(param_get_int("SEC_TCP_SESSION_DEADLINE", 120));
        m_deadline_set_here = true;
    }
    int rc =
        m_dc->Register_Socket(m_sock, peer(), static_cast<SocketHandlerMethod>(&DaemonCommandProtocol::resumeOnData),
                              "DaemonCommandProtocol::WaitForSocketData", this, ALLOW, 1);
    if (rc < 0) {
        dprintf(D_ALWAYS,
                "DaemonCommandProtocol failed to process command from %s because Register_Socket returned %d.\n",
                or_text(m_sock->peer_contact_text(), ""), rc);
        m_outcome = 0;
        return kStepFinished;
    }
    m_sock_registration = rc;
    incRefCount();
    m_wait_started_at = seconds_now();
    return kStepWaiting;
}

// A connection that has sent no whole message yet waits under a short
// deadline of its own (SEC_TCP_FIRST_MESSAGE_DEADLINE, or the session
// deadline when that is shorter) and is recorded among the admission
// waits, which bound such connections per peer and give up the oldest first
// when descriptors run out; it stays there until its handler runs.
void DaemonCommandProtocol::beginFirstMessageWait() {
    if (m_sock->deadline_at() == 0) {
        // Never longer than the session's own deadline.
        const int first = param_get_int("SEC_TCP_FIRST_MESSAGE_DEADLINE", kFirstMessageDeadline, 1);
        m_sock->set_deadline_in(std::min(first, param_get_int("SEC_TCP_SESSION_DEADLINE", 120)));
        m_deadline_set_here = true;
        m_first_message_deadline = true;
    }
    first_message_wait_begin(this, m_sock->peer_addr().ip_text().c_str(),
                             [this](const char* why) { dropIdleConnection(why); });
}

// The first message is whole: the handshake that follows has a deadline
// of its own (SEC_TCP_HANDSHAKE_DEADLINE, never past the session's), and
// the connection stays among the admission waits.
void DaemonCommandProtocol::beginHandshakeWait() {
    m_first_message_whole = true;
    if (!m_first_message_deadline) return;
    m_first_message_deadline = false;
    const int handshake = param_get_int("SEC_TCP_HANDSHAKE_DEADLINE", kHandshakeDeadline, 1);
    m_sock->set_deadline_in(std::min(handshake, param_get_int("SEC_TCP_SESSION_DEADLINE", 120)));
}

void DaemonCommandProtocol::endAdmissionWait() {
    first_message_wait_end(this);
    m_first_message_deadline = false;
    if (m_deadline_set_here) m_sock->set_deadline_at(0);
    m_deadline_set_here = false;
}

void DaemonCommandProtocol::dropIdleConnection(const char* why) {
    classy_counted_ptr<DaemonCommandProtocol> self(this);
    dprintf(D_ALWAYS, "DaemonCommandProtocol: closing the connection from %s, %s: %s.\n", peer(),
            m_first_message_whole ? "whose handshake has not ended" : "which sent no command", why);
    const bool registered = m_sock_registration >= 0;
    const bool timed = m_timer >= 0;
    if (registered) m_dc->Cancel_Socket(m_sock);
    if (timed) m_dc->Cancel_TimerCallback(m_timer);
    m_sock_registration = -1;
    m_timer = -1;
    m_outcome = 0;
    finishProtocol();
    if (registered) decRefCount();
    if (timed) decRefCount();
}

// A header begun but not complete keeps the socket readable, so a socket
// registration would call back at once, again and again: look again in a
// second instead, which costs a trickling peer latency and nobody else.
DaemonCommandProtocol::StepResult DaemonCommandProtocol::WaitForMoreBytes() {
    if (m_sock->deadline_at() == 0) {
        m_sock->set_deadline_in(param_get_int("SEC_TCP_SESSION_DEADLINE", 120));
        m_deadline_set_here = true;
    }
    int id = m_dc->Register_Timer(1, static_cast<TimerHandlerMethod>(&DaemonCommandProtocol::resumeOnTimer),
                                  "DaemonCommandProtocol::WaitForMoreBytes", this);
    if (id < 0) {
        dprintf(D_ALWAYS,
                "DaemonCommandProtocol failed to process command from %s because Register_Timer returned %d.\n",
                or_text(m_sock->peer_contact_text(), ""), id);
        m_outcome = 0;
        return kStepFinished;
    }
    m_timer = id;
    incRefCount();
    m_wait_started_at = seconds_now();
    return kStepWaiting;
}

int DaemonCommandProtocol::resumeOnData(Stream* /*stream*/) {
    m_waited_seconds += seconds_now() - m_wait_started_at;
    if (m_sock_registration >= 0) {
        m_dc->Cancel_Socket(m_sock);
        m_sock_registration = -1;
    }
    int result = runProtocol();
    decRefCount();
    return result;
}

void DaemonCommandProtocol::resumeOnTimer() {
    m_waited_seconds += seconds_now() - m_wait_started_at;
    m_timer = -1;
    classy_counted_ptr<DaemonCommandProtocol> self(this);
    decRefCount();
    runProtocol();
}

int DaemonCommandProtocol::finishProtocol() {
    first_message_wait_end(this);
    if (m_outcome != STREAM_KEPT) {
        if (m_tcp) {
            m_sock->encode();
            m_sock->end_of_message();
        } else {
            m_sock->decode();
            m_sock->end_of_message();
            m_sock->set_digest_mode(0, nullptr, nullptr);
            m_sock->install_crypto_key(false, nullptr, nullptr);
            m_sock->setQualifiedUser(nullptr);
        }
        if (m_owns_sock) {
            delete m_sock;
            m_sock = nullptr;
        }
    } else if (!m_tcp) {
        m_sock->decode();
        m_sock->end_of_message();
        m_sock->set_digest_mode(0, nullptr, nullptr);
        m_sock->install_crypto_key(false, nullptr, nullptr);
        m_sock->setQualifiedUser(nullptr);
    }
    return m_outcome != STREAM_KEPT && m_sock ? 1 : STREAM_KEPT;
}

// ---------------------------------------------------------------- datagrams

void DaemonCommandProtocol::reportInvalidDatagramSession(const std::string& session_id, const char* return_address) {
    if (!return_address || !*return_address) {
        m_dc->reportInvalidSession(nullptr, session_id.c_str());
        return;
    }
    // Anyone can write any return address into a datagram: answer only the
    // host the datagram came from, and only now and then.
    varkel_sockaddr named;
    if (!named.from_sinful(return_address) || !named.same_address(m_sock->peer_addr())) {
        dprintf(D_ALWAYS,
                "DC_AUTHENTICATE: not telling %s that session %s is invalid: the datagram came from another host.\n",
                return_address, session_id.c_str());
        return;
    }
    const time_t now = clock_services().now();
    auto& reports = invalid_reports();
    auto last = reports.find(session_id);
    if (last != reports.end() && now - last->second < kInvalidReportInterval) {
        dprintf(D_SECURITY, "DC_AUTHENTICATE: session %s was reported invalid less than a minute ago.\n",
                session_id.c_str());
        return;
    }
    if (reports.size() >= kMaxInvalidReports) {
        for (auto it = reports.begin(); it != reports.end();) {
            it = now - it->second >= kInvalidReportInterval ? reports.erase(it) : std::next(it);
        }
        if (reports.size() >= kMaxInvalidReports) reports.erase(reports.begin());
    }
    reports[session_id] = now;
    m_dc->reportInvalidSession(return_address, session_id.c_str());
}

bool DaemonCommandProtocol::admitTag(const char* key_id, bool cipher, std::string& user) {
    const std::string tag = key_id;
    const size_t cut = tag.find_first_of(" ,");
    const std::string session_id = tag.substr(0, cut);
    std::string address;
    if (cut != std::string::npos) {
        const size_t begin = tag.find_first_not_of(" ,", cut);
        if (begin != std::string::npos) address = tag.substr(begin, tag.find_first_of(" ,", begin) - begin);
    }
    const char* kind = cipher ? "crypto" : "hash";
    if (!address.empty()) {
        dprintf(D_SECURITY, "DC_AUTHENTICATE: packet from %s uses %s session %s.\n", address.c_str(), kind,
                session_id.c_str());
    } else {
        dprintf(D_SECURITY, "DC_AUTHENTICATE: packet uses %s session %s.\n", kind, session_id.c_str());
    }
    const char* return_text = address.empty() ? "(none)" : address.c_str();
    KeyCacheEntry* session = nullptr;
    if (!SecMan::lookupLiveSession(session_id, session)) {
        dprintf(D_ALWAYS,
                "DC_AUTHENTICATE: session %s NOT FOUND; this session was requested by %s with return address %s\n",
                session_id.c_str(), peer(), return_text);
        reportInvalidDatagramSession(session_id, address.empty() ? nullptr : address.c_str());
        return false;
    }
    session->renewLease();
    if (!session->key()) {
        dprintf(D_ALWAYS,
                "DC_AUTHENTICATE: session %s is missing the key! This session was requested by %s with return address "
                "%s\n",
                session_id.c_str(), peer(), return_text);
        return false;
    }
    compat_lodax::Lodax* policy = session->policy();
    if (!cipher) {
        if (!m_sock->set_digest_mode(1, session->key(), key_id)) {
            dprintf(
                D_ALWAYS,
                "DC_AUTHENTICATE: unable to turn on message authenticator for session %s, failing; this session was "
                "requested by %s with return address %s\n",
                session_id.c_str(), peer(), return_text);
            return false;
        }
        dprintf(D_SECURITY, "DC_AUTHENTICATE: message authenticator enabled with key id %s.\n", session_id.c_str());
        SecMan::logKeyBytes(D_SECURITY, session->key());
        if (policy) policy->LookupString("User", user);
        m_proven_session = session_id;
        return true;
    }
    const bool encrypt = policy && SecMan::lookupFeatureAction(*policy, "Encryption") == SEC_FEAT_ACT_YES;
    // A cipher tag without encryption proves nothing: anyone who read the
    // id could have written it.
    if (!encrypt && m_proven_session != session_id) {
        dprintf(D_ALWAYS,
                "DC_AUTHENTICATE: refusing session %s for %s: the datagram carries neither integrity nor encryption "
                "under the session's key.\n",
                session_id.c_str(), peer());
        return false;
    }
    if (encrypt) m_proven_session = session_id;
    if (!m_sock->install_crypto_key(encrypt, session->key(), key_id)) {
        dprintf(D_ALWAYS,
                "DC_AUTHENTICATE: unable to turn on encryption for session %s, failing; this session was requested by "
                "%s with return address %s\n",
                session_id.c_str(), peer(), return_text);
        return false;
    }
    dprintf(D_SECURITY, "DC_AUTHENTICATE: encryption enabled with key id %s%s.\n", session_id.c_str(),
            encrypt ? "" : " (but encryption mode is off by default for this packet)");
    SecMan::logKeyBytes(D_SECURITY, session->key());
    if (user.empty() && policy) policy->LookupString("User", user);
    bool tried = false;
    if (policy) policy->LookupBoolValue("TriedAuthentication", tried);
    m_sock->setTriedAuthentication(tried);
    m_sock->setSessionId(session_id.c_str());
    return true;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doAdmitDatagram() {
    dprintf(D_SECURITY, "DC_AUTHENTICATE: received UDP packet from %s.\n", peer());
    auto* udp = static_cast<SafeSock*>(m_sock);
    std::string user;
    const char* tags[2] = {udp->inbound_digest_key_id(), udp->inbound_cipher_key_id()};
    for (int i = 0; i < 2; ++i) {
        const char* tag = tags[i];
        if (!tag || !*tag) continue;
        if (strlen(tag) > kMaxKeyIdLength) {
            dprintf(D_ALWAYS, "DC_AUTHENTICATE: packet from %s names a key id of %zu bytes, failing.\n", peer(),
                    strlen(tag));
            return fail();
        }
        // The header's texts go with the next datagram: keep a copy.
        std::string copy = tag;
        if (!admitTag(copy.c_str(), i == 1, user)) return fail();
    }
    if (!user.empty()) {
        m_sock->setQualifiedUser(user.c_str());
        dprintf(D_SECURITY, "DC_AUTHENTICATE: UDP message is from %s.\n", user.c_str());
    }
    m_step = PeekCommand;
    return kStepContinue;
}

// ---------------------------------------------------------------- reading the command

bool DaemonCommandProtocol::peeksCommand() const {
    return m_tcp && !m_is_shared_port_loopback && m_dc->hasUnregisteredHandler();
}

int DaemonCommandProtocol::headerBytesReady(int wanted, int peek) {
    static_assert(sizeof m_head >= kHeaderAndCommandBytes, "the peek holds the header and the command");
    const int fd = m_sock->get_file_desc();
    const size_t size = m_may_wait ? sizeof m_head : static_cast<size_t>(peek);
    ssize_t got = recv(fd, m_head, size, MSG_PEEK | MSG_DONTWAIT);
    m_head_bytes = got > 0 ? static_cast<int>(got) : 0;
    // Nothing at all: the peer has closed (0) or not written yet.
    if (got == 0) return -1;
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    if (got >= wanted) return static_cast<int>(got);
    // Part of a header: look whether the peer has closed after it.
    if (peer_hung_up(fd)) return -1;
    return static_cast<int>(got);
}

// Waits for the whole framing header: the stream's read fails on a header
// cut short, so this step runs again until it is there.
DaemonCommandProtocol::StepResult DaemonCommandProtocol::doWaitForTcpData() {
    if (!m_may_wait) {
        m_step = PeekCommand;
        return kStepContinue;
    }
    beginFirstMessageWait();
    // One peek serves the command peek that follows too.
    int ready = headerBytesReady(kHeaderBytes, peeksCommand() ? kHeaderAndCommandBytes : kHeaderBytes);
    if (ready >= kHeaderBytes || ready < 0) {
        m_step = PeekCommand;
        return kStepContinue;
    }
    dprintf(D_SECURITY, "DaemonCommandProtocol: Not enough bytes are ready for read.\n");
    beginFirstMessageWait();
    return ready == 0 ? WaitForSocketData() : WaitForMoreBytes();
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doPeekCommand() {
    m_sock->decode();
    if (peeksCommand()) {
        // Only the unregistered-command handler needs the command before it
        // is read; wait for the header (and the command, when one follows)
        // rather than block on a slow peer.
        const unsigned char* bytes = m_head;
        int wanted = kHeaderBytes;
        int ready =
            m_head_bytes >= kHeaderAndCommandBytes ? m_head_bytes : headerBytesReady(wanted, kHeaderAndCommandBytes);
        if (ready >= kHeaderBytes) {
            const uint32_t length = (uint32_t(bytes[1]) << 24) | (uint32_t(bytes[2]) << 16) |
                                    (uint32_t(bytes[3]) << 8) | uint32_t(bytes[4]);
            if (length >= 8) {
                wanted = kHeaderAndCommandBytes;
                if (ready < wanted) ready = headerBytesReady(wanted, wanted);
            }
        }
        if (ready >= 0 && ready < wanted) {
            if (m_may_wait) {
                beginFirstMessageWait();
                return ready == 0 ? WaitForSocketData() : WaitForMoreBytes();
            }
        } else if (wanted == kHeaderAndCommandBytes && ready >= kHeaderAndCommandBytes) {
            const int command = static_cast<int>((uint32_t(bytes[9]) << 24) | (uint32_t(bytes[10]) << 16) |
                                                 (uint32_t(bytes[11]) << 8) | uint32_t(bytes[12]));
            int row = -1;
            if (!m_dc->lookupCommand(command, &row) &&
                (m_dc->unregisteredHandlerTakesAuthenticate() || command != DC_AUTHENTICATE)) {
                ParallelScope serial(false);
                endAdmissionWait();
                m_outcome = m_dc->HandleUnregisteredReq(command, m_sock);
                return kStepFinished;
            }
        }
    }
    m_step = ReadCommand;
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doReadCommand() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: ReadCommand()\n");
    m_sock->decode();
    bool read = false;
    if (m_tcp) {
        auto* reli = static_cast<ReliSock*>(m_sock);
        // Whole packets the peek saw are taken as they are, not read again.
        const int peeked = m_head_bytes;
        m_head_bytes = 0;
        const bool taken = peeked <= kHeaderBytes ||
                           reli->take_peeked_packets(m_head, static_cast<size_t>(peeked)) != ReliSock::kPacketFailed;
        const bool saved = reli->is_non_blocking();
        reli->set_non_blocking(true);
        read = taken && reli->code(m_req);
        reli->set_non_blocking(saved);
        if (!read && taken && reli->clear_read_block_flag()) {
            dprintf(D_NETWORK, "CommandProtocol read would block; waiting for more data to arrive on the socket.\n");
            if (m_may_wait) return WaitForSocketData();
        }
    } else {
        m_sock->timeout(1);
        read = m_sock->code(m_req);
    }
    if (!read) {
        const char* address = m_sock->peer_ip_text();
        dprintf(D_ALWAYS, "DaemonCore: Can't receive command request from %s (perhaps a timeout?)\n",
                or_text(address, "unknown address"));
        return fail();
    }
    m_sock->timeout(20);
    if (m_req != DC_AUTHENTICATE) {
        // The handler reads the rest of the message itself.
        beginHandshakeWait();
        m_step = VerifyCommand;
        return kStepContinue;
    }
    m_step = kReceiveRequest;
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doReceiveRequest() {
    if (m_tcp && m_may_wait) {
        switch (requestArrival()) {
            case Arrival::kWhole: break;
            case Arrival::kAwaitData: return WaitForSocketData();
            case Arrival::kAwaitRest: return WaitForMoreBytes();
            case Arrival::kBroken:
                dprintf(D_ALWAYS,
                        "DC_AUTHENTICATE: the request from %s ended, or broke its framing, before it was whole.\n",
                        peer());
                return fail();
        }
    }
    beginHandshakeWait();
    ParallelScope parallel(true);
    return readAuthenticate();
}

// Whole packets of the request are taken as a look at the socket shows
// them, so nothing waits in a read: the request is whole once its last
// packet is taken.  A packet begun stays in the socket, which therefore
// stays readable: its rest is looked for by the timer.
DaemonCommandProtocol::Arrival DaemonCommandProtocol::requestArrival() {
    auto* reli = static_cast<ReliSock*>(m_sock);
    const int fd = m_sock->get_file_desc();
    std::vector<unsigned char> seen(kRequestPeekBytes);
    while (!reli->message_arrived()) {
        const ssize_t got = recv(fd, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got == 0) return Arrival::kBroken;
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Arrival::kAwaitData : Arrival::kBroken;
        }
        const PacketScan scan = scan_packets(seen.data(), static_cast<size_t>(got), seen.size());
        if (scan.whole_bytes == 0) return scan.fits && !peer_hung_up(fd) ? Arrival::kAwaitRest : Arrival::kBroken;
        if (reli->take_peeked_packets(seen.data(), static_cast<size_t>(got)) != ReliSock::kPacketDone) {
            return Arrival::kBroken;
        }
    }
    return Arrival::kWhole;
}

// ---------------------------------------------------------------- DC_AUTHENTICATE

namespace {

// Whether the policy's authentication is done on this connection: a new
// session authenticates, a resumed one only when its peer gave no version.
SecFeatureAction authentication_on_this_connection(const compat_lodax::Lodax& policy, bool new_session) {
    SecFeatureAction authentication = SecMan::lookupFeatureAction(policy, "Authentication");
    if (authentication != SEC_FEAT_ACT_YES) return authentication;
    std::string version;
    if (new_session) {
        dprintf(D_SECURITY, "SECMAN: new session, doing initial authentication.\n");
    } else if (policy.LookupString("RemoteVersion", version)) {
        dprintf(D_SECURITY, "SECMAN: other side is %s, NOT reauthenticating.\n", version.c_str());
        authentication = SEC_FEAT_ACT_NO;
    } else {
        dprintf(D_SECURITY, "SECMAN: other side is pre 6.6.1, reauthenticating.\n");
    }
    return authentication;
}

}  // namespace

// The client's request record, ended as one message over TCP; the peer's
// version is remembered from it.
bool DaemonCommandProtocol::receiveClientRecord() {
    m_client_record = std::make_unique<compat_lodax::Lodax>();
    // The request lives for one command: its plain literals are made at
    // once instead of being parsed and shared through the expression cache.
    if (!getLodax(m_sock, *m_client_record, LODAX_GET_QUICK_LITERALS)) {
        dprintf(D_ALWAYS, "ERROR: DC_AUTHENTICATE unable to receive auth_info from %s!\n", peer());
        return false;
    }
    if (m_tcp && !m_sock->end_of_message()) {
        dprintf(D_ALWAYS, "ERROR: DC_AUTHENTICATE is TCP, unable to receive eom!\n");
        return false;
    }
    m_request_digest = SecMan::recordDigest(*m_client_record);
    if (is_debug_level_wanted(D_SECURITY | D_FULLDEBUG)) {
        dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: received following Lodax:\n");
        SecMan::logRecordWithoutCookie(D_SECURITY | D_FULLDEBUG, *m_client_record);
    }
    std::string version;
    if (m_client_record->LookupString("RemoteVersion", version)) {
        VersionStamp stamp(version.c_str());
        m_sock->remember_peer_version(&stamp);
    }
    return true;
}

// The command the request is for (for DC_AUTHENTICATE and DC_SEC_QUERY,
// the one named inside); false when this daemon has no such command.
bool DaemonCommandProtocol::findRequestedCommand() {
    if (!m_client_record->LookupIntValue("Command", m_real_cmd)) m_real_cmd = 0;
    m_auth_cmd = m_real_cmd;
    if (m_real_cmd == DC_AUTHENTICATE || m_real_cmd == DC_SEC_QUERY) {
        if (!m_client_record->LookupIntValue("AuthCommand", m_auth_cmd)) m_auth_cmd = 0;
    }
    m_cmd_known = m_dc->lookupCommand(m_auth_cmd, &m_cmd_row);
    if (m_cmd_known) return true;
    m_cmd_row = -1;
    dprintf(D_ALWAYS, "Received %s command (%d) (%s) from %s %s\n", m_tcp ? "TCP" : "UDP", m_auth_cmd,
            "UNREGISTERED COMMAND!", m_peer_user.c_str(), peer());
    return false;
}

// A request with the cookie goes straight to the command, when the
// cookie is this process's; the text is wiped once compared.
DaemonCommandProtocol::StepResult DaemonCommandProtocol::admitCookie() {
    std::string cookie;
    const bool accepted = m_client_record->LookupString("Cookie", cookie) && m_dc->acceptsCookie(cookie.c_str());
    if (!cookie.empty()) std::fill(cookie.begin(), cookie.end(), '\0');
    m_client_record->Delete("Cookie");
    if (!accepted) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: received invalid cookie from %s!!!\n", peer());
        return fail();
    }
    m_step = VerifyCommand;
    return kStepContinue;
}

// A datagram is not authenticated: its session key, when there is one, is
// installed for the packet, encryption off unless the policy says yes.
DaemonCommandProtocol::StepResult DaemonCommandProtocol::enterDatagramCommand(const compat_lodax::Lodax* policy) {
    if (m_session_key && !(policy && SecMan::lookupFeatureAction(*policy, "Encryption") == SEC_FEAT_ACT_YES)) {
        m_sock->install_crypto_key(false, m_session_key.get(), nullptr);
        dprintf(D_SECURITY,
                "DC_AUTHENTICATE: encryption enabled with session key id %s (but encryption mode is off by default "
                "for this packet).\n",
                m_sid.empty() ? "(null)" : m_sid.c_str());
    }
    m_step = VerifyCommand;
    return kStepContinue;
}

// A TCP command goes on to authenticate, or straight to its crypto.
DaemonCommandProtocol::StepResult DaemonCommandProtocol::chooseStreamStep(const compat_lodax::Lodax* policy) {
    SecFeatureAction authentication = SEC_FEAT_ACT_UNDEFINED;
    if (policy) {
        authentication = authentication_on_this_connection(*policy, m_new_session);
        m_encryption_action = SecMan::lookupFeatureAction(*policy, "Encryption");
        m_integrity_action = SecMan::lookupFeatureAction(*policy, "Integrity");
    }
    // Authenticating again proves the peer by itself; otherwise the resumed
    // stream runs under integrity with the session's key.
    if (authentication == SEC_FEAT_ACT_YES) m_resume_must_prove = false;
    if (m_resume_must_prove) m_integrity_action = SEC_FEAT_ACT_YES;
    if (authentication == SEC_FEAT_ACT_YES) {
        // The handshake waits in the loop, where the cache may change.
        if (!m_session_policy) m_session_policy = std::make_unique<compat_lodax::Lodax>(*policy);
        m_step = Authenticate;
    } else {
        dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: not authenticating.\n");
        m_step = EnableCrypto;
    }
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::readAuthenticate() {
    dprintf(D_SECURITY, "DC_AUTHENTICATE: received DC_AUTHENTICATE from %s\n", peer());
    if (!receiveClientRecord() || !findRequestedCommand()) return fail();
    m_new_session = false;
    if (m_client_record->Lookup("Cookie")) return admitCookie();

    std::string use_session;
    const compat_lodax::Lodax* resumed = nullptr;
    const bool resuming = m_client_record->LookupString("UseSession", use_session) &&
                          SecMan::actionFromText(use_session.c_str()) == SEC_FEAT_ACT_YES;
    StepResult what = resuming ? resumeSession(resumed) : negotiateSession();
    if (what != kStepContinue) return what;
    if (resuming && m_tcp && !sendChallenge()) return fail();
    // The negotiated policy, or the resumed session's own until a step that
    // waits needs a copy.
    const compat_lodax::Lodax* policy = m_session_policy ? m_session_policy.get() : resumed;
    return m_tcp ? chooseStreamStep(policy) : enterDatagramCommand(policy);
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::resumeSession(const compat_lodax::Lodax*& policy) {
    std::string return_address;
    m_client_record->LookupString("ServerCommandSock", return_address);
    if (!m_client_record->LookupString("Sid", m_sid)) {
        dprintf(D_ALWAYS, "ERROR: DC_AUTHENTICATE unable to extract auth_info.%s from %s!\n", "Sid", peer());
        return fail();
    }
    if (m_sid.size() > kMaxKeyIdLength) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: session id of %zu bytes from %s, failing.\n", m_sid.size(), peer());
        return fail();
    }
    KeyCacheEntry* session = nullptr;
    if (!SecMan::lookupLiveSession(m_sid, session)) {
        dprintf(D_ALWAYS,
                "DC_AUTHENTICATE: attempt to open invalid session %s, failing; this session was requested by %s with "
                "return address %s\n",
                m_sid.c_str(), peer(), or_text(return_address.c_str(), "(none)"));
        if (!return_address.empty()) {
            if (m_tcp) {
                m_dc->reportInvalidSession(return_address.c_str(), m_sid.c_str());
            } else {
                reportInvalidDatagramSession(m_sid, return_address.c_str());
            }
        }
        m_sock->decode();
        m_sock->end_of_message();
        return fail();
    }
    if (!mayResume(*session)) {
        m_sock->decode();
        m_sock->end_of_message();
        return fail();
    }
    if (is_debug_level_wanted(D_SECURITY)) {
        std::string cached_return;
        if (session->policy()) session->policy()->LookupString("ServerCommandSock", cached_return);
        dprintf(D_SECURITY, "DC_AUTHENTICATE: resuming session id %s%s%s:\n", m_sid.c_str(),
                cached_return.empty() ? "" : " with return address ", cached_return.c_str());
    }
    session->renewLease();
    if (session->key()) m_session_key = std::make_unique<CipherKey>(*session->key());
    policy = session->policy();
    if (policy) {
        dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: Cached Session:\n");
        logAd(D_SECURITY | D_FULLDEBUG, *policy);
        policy->LookupString("User", m_peer_user);
        std::string text;
        if (policy->LookupString("AuthenticatedName", text)) m_sock->setAuthName(text.c_str());
        if (policy->LookupString("AuthMethods", text)) m_sock->setAuthMethodsUsed(text.c_str());
        bool tried = false;
        policy->LookupBoolValue("TriedAuthentication", tried);
        m_sock->setTriedAuthentication(tried);
        if (policy->LookupString("RemoteVersion", text)) {
            VersionStamp stamp(text.c_str());
            m_sock->remember_peer_version(&stamp);
        } else {
            m_sock->remember_peer_version(nullptr);
        }
    } else {
        m_sock->remember_peer_version(nullptr);
    }
    m_sock->setSessionId(m_sid.c_str());
    return kStepContinue;
}

// A session id travels in the clear and can be guessed, so naming it proves
// nothing.  A session with a key is resumed only by a peer that shows the
// key: a datagram under its digest or cipher, a TCP stream in a first
// message under integrity with it that answers the connection's challenge
// (doProveSession).  A session without a key stays with the host that made
// it.
bool DaemonCommandProtocol::mayResume(const KeyCacheEntry& session) {
    const char* refusal = nullptr;
    if (!session.key()) {
        if (!session.address() || !session.address()->same_address(m_sock->peer_addr())) {
            refusal = "it has no key and was made from another host";
        }
    } else if (m_tcp) {
        m_resume_must_prove = true;
    } else if (m_proven_session != session.id()) {
        refusal = "the datagram carries neither integrity nor encryption under the session's key";
    }
    if (!refusal) return true;
    dprintf(D_ALWAYS, "DC_AUTHENTICATE: refusing to resume session %s for %s: %s.\n", m_sid.c_str(), peer(), refusal);
    return false;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::negotiateSession() {
    compat_lodax::Lodax* our_policy = nullptr;
    if (!m_security->cachedSecurityPolicyAd(commandLevel(), our_policy, false, false, commandNeedsMappedUser())) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: Our security policy is invalid!\n");
        return fail();
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: our_policy:\n");
    logAd(D_SECURITY | D_FULLDEBUG, *our_policy);
    m_key_must_be_protected = SecMan::lookupRequirementLevel(*our_policy, "Encryption") == SEC_REQ_REQUIRED ||
                              SecMan::lookupRequirementLevel(*our_policy, "Integrity") == SEC_REQ_REQUIRED;

    m_session_policy = SecMan::ReconcileSecurityPolicyAds(*m_client_record, *our_policy);
    if (!m_session_policy) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: Unable to reconcile!\n");
        return fail();
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: the_policy:\n");
    logAd(D_SECURITY | D_FULLDEBUG, *m_session_policy);
    m_session_policy->InsertLiteral("RemoteVersion", announced_version());

    std::string new_session;
    if (m_client_record->LookupString("NewSession", new_session) &&
        SecMan::actionFromText(new_session.c_str()) == SEC_FEAT_ACT_YES) {
        static int session_counter = 0;
        char id[512];
        snprintf(id, sizeof id, "%s:%i:%i:%i", local_short_hostname().c_str(), static_cast<int>(getpid()),
                 static_cast<int>(clock_services().now()), session_counter++);
        VARKEL_ASSERT_AS(m_sid.empty(), "m_sid == 0");
        m_sid = id;
        if (SecMan::lookupFeatureAction(*m_session_policy, "Authentication") == SEC_FEAT_ACT_YES) {
            std::string methods;
            if (!m_session_policy->LookupString("CryptoMethods", methods) || methods.empty()) {
                dprintf(D_ALWAYS,
                        "DC_AUTHENTICATE: tried to enable encryption for request from %s, but we have none!\n", peer());
                return fail();
            }
            unsigned char bytes[kSessionKeyLength];
            if (!platform::secure_random_bytes(bytes, sizeof bytes)) {
                dprintf(D_ALWAYS,
                        "DC_AUTHENTICATE: unable to generate key for request from %s - no crypto available!\n", peer());
                return fail();
            }
            const CipherProtocol protocol = SecMan::cipherProtocolFromName(methods.c_str());
            const char* name = protocol == CIPHER_3DES ? "3DES" : protocol == CIPHER_BLOWFISH ? "BLOWFISH" : "RANDOM";
            dprintf(D_SECURITY, "DC_AUTHENTICATE: generating %s key for session %s...\n", name, m_sid.c_str());
            m_session_key = std::make_unique<CipherKey>(bytes, kSessionKeyLength, protocol, 0);
            platform::wipe_secret(bytes, sizeof bytes);
            SecMan::logKeyBytes(D_SECURITY, m_session_key.get());
        }
        m_new_session = true;
    }

    std::string enact;
    m_client_record->LookupString("Enact", enact);
    const SecFeatureAction enact_action =
        m_client_record->Lookup("Enact") ? SecMan::actionFromText(enact.c_str()) : SEC_FEAT_ACT_UNDEFINED;
    if (m_tcp && enact_action == SEC_FEAT_ACT_NO) {
        dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: Sending following response Lodax:\n");
        logAd(D_SECURITY | D_FULLDEBUG, *m_session_policy);
        m_sock->encode();
        m_reply_digest = SecMan::recordDigest(*m_session_policy);
        if (!putLodax(m_sock, *m_session_policy) || !m_sock->end_of_message()) {
            dprintf(D_ALWAYS, "SECMAN: Error sending response lodax to %s!\n", peer());
            SecMan::logRecordWithoutCookie(D_ALWAYS, *m_client_record);
            return fail();
        }
        m_sock->decode();
    } else {
        dprintf(D_SECURITY, "SECMAN: Enact was '%s', not sending response.\n", SecMan::actionName(enact_action));
    }
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doAuthenticate() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: Authenticate()\n");
    m_auth_errors = std::make_unique<ErrorStack>();
    if (m_may_wait && !m_sock->isReadable()) {
        dprintf(D_SECURITY, "Returning to DC while we wait for socket to authenticate.\n");
        return WaitForSocketData();
    }
    std::string methods;
    if (!m_session_policy->LookupString("AuthMethodsList", methods)) {
        dprintf(D_SECURITY, "DC_AUTHENTICATE: no auth methods in response ad from %s, failing!\n", peer());
        return fail();
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: authenticating RIGHT NOW.\n");
    const int timeout = SecMan::authenticationTimeoutForLevel(commandLevel());
    auto* reli = static_cast<ReliSock*>(m_sock);
    reli->setAuthMethodsTried(methods.c_str());
    reli->setTriedAuthentication(true);
    m_authenticator = std::make_unique<Authentication>(reli);
    m_authenticator->require_protected_key(m_key_must_be_protected && m_session_key);
    int result = m_authenticator->authenticate(reli->peer_ip_text(), &m_session_key, methods.c_str(),
                                               m_auth_errors.get(), timeout, m_may_wait);
    if (result == Authentication::kInProgress) {
        m_step = AuthenticateContinue;
        dprintf(D_SECURITY, "Will return to DC because authentication is incomplete.\n");
        return WaitForSocketData();
    }
    return AuthenticateFinish(result == Authentication::kSucceeded, m_authenticator->getMethodUsed());
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doAuthenticateContinue() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: AuthenticateContinue()\n");
    int result = m_authenticator->authenticate_continue(m_auth_errors.get(), true);
    if (result == Authentication::kInProgress) {
        dprintf(D_SECURITY, "Will return to DC to continue authentication..\n");
        return WaitForSocketData();
    }
    if (m_auth_for_verify) return finishMappedUserAuthentication(result == Authentication::kSucceeded);
    return AuthenticateFinish(result == Authentication::kSucceeded, m_authenticator->getMethodUsed());
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::startMappedUserAuthentication() {
    std::string methods;
    SecMan::authenticationMethodsForLevel(WRITE, methods);
    auto* reli = static_cast<ReliSock*>(m_sock);
    reli->setAuthMethodsTried(methods.c_str());
    reli->setTriedAuthentication(true);
    m_auth_errors = std::make_unique<ErrorStack>();
    m_authenticator = std::make_unique<Authentication>(reli);
    m_auth_for_verify = true;
    int result = m_authenticator->authenticate(reli->peer_ip_text(), methods.c_str(), m_auth_errors.get(),
                                               SecMan::authenticationTimeoutForLevel(WRITE), m_may_wait);
    if (result == Authentication::kInProgress) {
        m_step = AuthenticateContinue;
        return WaitForSocketData();
    }
    return finishMappedUserAuthentication(result == Authentication::kSucceeded);
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::finishMappedUserAuthentication(bool success) {
    if (success) {
        m_sock->setQualifiedUser(m_authenticator->getFullyQualifiedUser());
        m_sock->setAuthMethodsUsed(m_authenticator->getMethodUsed());
        m_sock->setAuthName(m_authenticator->getAuthenticatedName());
    } else {
        dprintf(D_SECURITY, "DaemonCore: authentication of %s for command %d failed: %s\n", peer(), m_req,
                m_auth_errors->joinedText().c_str());
    }
    m_auth_for_verify = false;
    m_step = VerifyCommand;
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::AuthenticateFinish(bool success, const char* method_used) {
    dprintf(D_DAEMONCORE, "DAEMONCORE: AuthenticateFinish(%i, %s)\n", success ? 1 : 0,
            or_text(method_used, "(no authentication)"));
    if (success) {
        m_sock->setQualifiedUser(m_authenticator->getFullyQualifiedUser());
        m_sock->setAuthMethodsUsed(method_used);
        m_sock->setAuthName(m_authenticator->getAuthenticatedName());
    }
    if (method_used) m_session_policy->InsertLiteral("AuthMethods", method_used);
    if (const char* name = m_sock->authName()) m_session_policy->InsertLiteral("AuthenticatedName", name);

    if (commandNeedsMappedUser() && !m_sock->qualifiedUserIsMapped()) {
        dprintf(D_ALWAYS,
                "DC_AUTHENTICATE: authentication of %s did not result in a valid mapped user name, which is required "
                "for this command (%d %s), so aborting.\n",
                peer(), m_auth_cmd, commandDescription());
        if (!success) {
            dprintf(D_ALWAYS, "DC_AUTHENTICATE: reason for authentication failure: %s\n",
                    m_auth_errors->joinedText().c_str());
        }
        return fail();
    }
    if (success) {
        dprintf(D_SECURITY, "DC_AUTHENTICATE: authentication of %s complete.\n", peer());
        m_step = EnableCrypto;
        return kStepContinue;
    }
    bool required = true;
    m_session_policy->LookupBoolValue("AuthRequired", required);
    if (!required) {
        dprintf(D_SECURITY | D_FULLDEBUG,
                "DC_SECURITY: authentication of %s failed but was not required, so continuing.\n", peer());
        m_session_key.reset();
        m_step = EnableCrypto;
        return kStepContinue;
    }
    dprintf(D_ALWAYS, "DC_AUTHENTICATE: required authentication of %s failed: %s\n", peer(),
            m_auth_errors->joinedText().c_str());
    return fail();
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doEnableCrypto() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: EnableCrypto()\n");
    // The command number of the first record travels in the clear: a new
    // session confirms it under the key the handshake just agreed.
    if (m_new_session && m_tcp && m_session_key) {
        m_new_must_confirm = true;
        m_integrity_action = SEC_FEAT_ACT_YES;
    }
    const CipherKey digest_key = m_session_key ? connectionKey(kConnectionDigestPurpose) : CipherKey();
    const CipherKey cipher_key = m_session_key ? connectionKey(kConnectionCipherPurpose) : CipherKey();
    if (m_integrity_action == SEC_FEAT_ACT_YES) {
        if (!m_session_key) return fail();
        m_sock->decode();
        if (!m_sock->set_digest_mode(1, &digest_key, nullptr)) {
            dprintf(D_ALWAYS, "DC_AUTHENTICATE: unable to turn on message authenticator, failing request from %s.\n",
                    peer());
            return fail();
        }
        dprintf(D_SECURITY, "DC_AUTHENTICATE: message authenticator enabled with key id %s.\n", m_sid.c_str());
        SecMan::logKeyBytes(D_SECURITY, m_session_key.get());
    } else {
        m_sock->set_digest_mode(0, m_session_key ? &digest_key : nullptr, nullptr);
    }
    const Step next = m_resume_must_prove || m_new_must_confirm ? kProveSession : VerifyCommand;
    if (m_encryption_action != SEC_FEAT_ACT_YES) {
        m_sock->install_crypto_key(false, m_session_key ? &cipher_key : nullptr, nullptr);
        m_step = next;
        return kStepContinue;
    }
    if (!m_session_key) return fail();
    m_sock->decode();
    // A key of no cipher leaves the stream in the clear: never call that
    // encryption.
    if (m_session_key->getProtocol() == CIPHER_NONE || !m_sock->install_crypto_key(true, &cipher_key, nullptr)) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: unable to turn on encryption, failing request from %s.\n", peer());
        return fail();
    }
    dprintf(D_SECURITY, "DC_AUTHENTICATE: encryption enabled for session %s\n", m_sid.c_str());
    m_step = next;
    return kStepContinue;
}

// The fresh value of a resumed connection is its challenge; a new session's
// key is itself new to this connection.
CipherKey DaemonCommandProtocol::connectionKey(const char* purpose) const {
    return connection_key(*m_session_key, m_challenge, purpose);
}

// A resumed TCP session's challenge: random for each connection, so the
// proof of one connection, recorded, answers no other.
bool DaemonCommandProtocol::sendChallenge() {
    unsigned char bytes[kChallengeBytes];
    if (!platform::secure_random_bytes(bytes, sizeof bytes)) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: unable to make a challenge for session %s of %s.\n", m_sid.c_str(), peer());
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    m_challenge.clear();
    for (unsigned char byte : bytes) {
        m_challenge += kHex[byte >> 4];
        m_challenge += kHex[byte & 15];
    }
    std::string text = m_challenge;
    m_sock->encode();
    const bool sent = m_sock->code(text) && m_sock->end_of_message();
    m_sock->decode();
    if (!sent) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: unable to send the challenge of session %s to %s.\n", m_sid.c_str(),
                peer());
    }
    return sent;
}

// Whether the proof has yet to arrive.  A message that failed its digest
// has arrived already: it is refused at once, not waited for until the
// peer gives up.
bool DaemonCommandProtocol::proofStillToCome() {
    auto* reli = static_cast<ReliSock*>(m_sock);
    reli->clear_read_block_flag();
    if (reli->msgReady()) return false;
    return reli->clear_read_block_flag() && !reli->peer_closed_or_ready();
}

const char* DaemonCommandProtocol::proofRefusal() {
    auto* reli = static_cast<ReliSock*>(m_sock);
    const bool was_non_blocking = reli->is_non_blocking();
    // Waiting is the loop's: whatever is not here now is not a proof.
    if (m_may_wait) reli->set_non_blocking(true);
    int command = 0;
    int auth_command = 0;
    std::string challenge;
    std::string exchange;
    const bool read = m_sock->code(command) && m_sock->code(auth_command) &&
                      (!m_resume_must_prove || m_sock->code(challenge)) && m_sock->code(exchange) &&
                      m_sock->end_of_message();
    reli->set_non_blocking(was_non_blocking);
    if (!read) return "it did not show the session's key";
    if (command != m_real_cmd || auth_command != m_auth_cmd) {
        return "the command it confirmed under the key is not the one its request named";
    }
    if (m_resume_must_prove && challenge != m_challenge) {
        return "its proof answers another connection's challenge (a replayed connection?)";
    }
    if (exchange != SecMan::exchangeDigest(m_request_digest, m_reply_digest)) {
        return "the request and reply it saw are not those this daemon saw (rewritten on the path?)";
    }
    return nullptr;
}

// The proof is the command (and the command it asks to be authorised
// for), with a resumed connection's challenge, and the digest of the
// request and reply records as the client sent and received them, in a
// message of its own under the connection's digest: only a holder of the key can write one that
// verifies, and only for this connection and this command.
DaemonCommandProtocol::StepResult DaemonCommandProtocol::doProveSession() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: ProveSession()\n");
    m_sock->decode();
    if (m_may_wait && proofStillToCome()) return WaitForSocketData();
    if (const char* refusal = proofRefusal()) {
        if (m_new_must_confirm) {
            dprintf(D_ALWAYS, "DC_AUTHENTICATE: refusing command %d of new session %s for %s: %s.\n", m_real_cmd,
                    m_sid.c_str(), peer(), refusal);
        } else {
            dprintf(D_ALWAYS, "DC_AUTHENTICATE: refusing to resume session %s for %s: %s.\n", m_sid.c_str(), peer(),
                    refusal);
        }
        return fail();
    }
    m_confirmed = true;
    dprintf(D_SECURITY, "DC_AUTHENTICATE: %s showed the key of session %s.\n", peer(), m_sid.c_str());
    m_step = VerifyCommand;
    return kStepContinue;
}

// ---------------------------------------------------------------- permission, answer, handler

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doVerifyCommand() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: VerifyCommand()\n");
    if (m_req == DC_AUTHENTICATE) {
        m_outcome = 1;
        m_req = m_real_cmd == DC_SEC_QUERY ? m_auth_cmd : m_real_cmd;
        m_cmd_known = true;
        m_payload_may_be_empty = true;
        dprintf(D_SECURITY, "DC_AUTHENTICATE: Success.\n");
    } else {
        m_cmd_known = m_dc->lookupCommand(m_req, &m_cmd_row);
        if (!m_cmd_known) m_cmd_row = -1;
        if (m_cmd_known && m_tcp && !m_sock->hasAuthenticated() && commandNeedsMappedUser() &&
            !m_sock->triedAuthentication()) {
            // The handshake runs like any other: waiting through the loop;
            // this step runs again once it has ended.
            return startMappedUserAuthentication();
        }
        if (m_cmd_known && !m_sock->hasAuthenticated()) {
            dprintf(D_SECURITY, "DaemonCore received UNAUTHENTICATED command %i %s.\n", m_req, commandDescription());
            if (commandLevel() != ALLOW) {
                compat_lodax::Lodax* policy = nullptr;
                if (!m_security->cachedSecurityPolicyAd(commandLevel(), policy, false, false,
                                                        commandNeedsMappedUser())) {
                    dprintf(D_ALWAYS, "DC_AUTHENTICATE: Our security policy is invalid!\n");
                    return fail();
                }
                for (const char* feature : {"OutgoingNegotiation", "Authentication", "Encryption", "Integrity"}) {
                    if (SecMan::lookupRequirementLevel(*policy, feature) != SEC_REQ_REQUIRED) continue;
                    dprintf(D_ALWAYS,
                            "DaemonCore: PERMISSION DENIED for %d (%s) via %s%s%s from host %s (access level %s)\n",
                            m_req, commandDescription(), m_tcp ? "TCP" : "UDP", m_peer_user.empty() ? "" : " from ",
                            m_peer_user.c_str(), peer(), PermissionLevelString(commandLevel()));
                    return fail();
                }
            }
        }
    }
    if (m_cmd_known) {
        if (!m_peer_user.empty() && !m_sock->hasAuthenticated()) m_sock->setQualifiedUser(m_peer_user.c_str());
        if (m_tcp) m_peer_user = or_text(m_sock->qualifiedUser(), "");
        char description[128];
        snprintf(description, sizeof description, "command %d (%s)", m_req, commandDescription());
        if (commandNeedsMappedUser() && !m_sock->qualifiedUserIsMapped()) {
            dprintf(D_ALWAYS,
                    "DC_AUTHENTICATE: authentication of %s did not result in a valid mapped user name, which is "
                    "required for this command (%d %s), so aborting.\n",
                    peer(), m_req, commandDescription());
            m_verdict = 0;
        } else {
            m_verdict = m_dc->verifyPermission(description, commandLevel(), m_sock->peer_addr(),
                                               m_peer_user.empty() ? nullptr : m_peer_user.c_str(), m_sock->sessionId())
                            ? 1
                            : 0;
        }
    } else if (!m_tcp) {
        m_sock->end_of_message();
    }
    m_step = SendResponse;
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doSendResponse() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: SendResponse()\n");
    if (m_new_session) {
        StepResult what = sendNewSession();
        if (what != kStepContinue) return what;
    } else {
        dprintf(D_DAEMONCORE, "DAEMONCORE: SendResponse() : NOT m_new_session\n");
        if (!m_cmd_known || m_verdict != 1) {
            dprintf(D_ALWAYS, "DC_AUTHENTICATE: Command not authorized, done!\n");
            return fail();
        }
    }
    if (m_payload_may_be_empty) {
        m_sock->decode();
        const CommandEntry* row = m_cmd_row >= 0 ? m_dc->commandEntry(m_cmd_row) : nullptr;
        if (!row || row->payload_wait <= 0) m_sock->permit_one_empty_message();
    }
    m_step = ExecCommand;
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::sendNewSession() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: SendResponse() : m_new_session\n");
    // The confirmation stands for the empty message a client without a key
    // sends before it reads the session record.
    if (!m_confirmed) {
        m_sock->decode();
        m_sock->end_of_message();
    }

    compat_lodax::Lodax session;
    if (const char* user = m_sock->qualifiedUser()) session.InsertLiteral("User", user);
    std::string version;
    if (m_sock->triedAuthentication() && m_client_record->LookupString("RemoteVersion", version) &&
        VersionStamp(version.c_str()).builtSinceVersion(7, 1, 2)) {
        session.InsertLiteral("TriedAuthentication", true);
    }
    SecMan::copyPolicyAttribute(*m_session_policy, session, "TriedAuthentication");
    session.InsertLiteral("Sid", m_sid);
    session.InsertLiteral("ValidCommands", m_dc->commandsAtLevel(commandLevel(), m_sock->qualifiedUserIsMapped()));
    session.InsertLiteral("ReturnCode", !m_cmd_known ? "CMD_NOT_FOUND" : m_verdict == 1 ? "AUTHORIZED" : "DENIED");
    dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: sending session ad:\n");
    logAd(D_SECURITY | D_FULLDEBUG, session);
    m_sock->encode();
    if (!putLodax(m_sock, session) || !m_sock->end_of_message()) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: unable to send session %s info to %s!\n", m_sid.c_str(), peer());
        return fail();
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "DC_AUTHENTICATE: sent session %s info!\n", m_sid.c_str());
    if (!m_cmd_known || m_verdict != 1) {
        dprintf(D_ALWAYS, "DC_AUTHENTICATE: Command not authorized, done!\n");
        return fail();
    }

    for (const char* name : {"Subsystem", "ServerCommandSock", "ParentUniqueID", "ServerPid"}) {
        SecMan::copyPolicyAttribute(*m_session_policy, *m_client_record, name);
    }
    m_session_policy->Delete("RemoteVersion");
    SecMan::copyPolicyAttribute(*m_session_policy, *m_client_record, "RemoteVersion");
    for (const char* name : {"User", "Sid", "ValidCommands"}) {
        SecMan::copyPolicyAttribute(*m_session_policy, session, name);
    }
    m_sock->setSessionId(m_sid.c_str());

    std::string text;
    const long long slop = param_get_int("SEC_SESSION_DURATION_SLOP", 20);
    long long duration =
        m_session_policy->LookupString("SessionDuration", text) ? strtoll(text.c_str(), nullptr, 10) : 0;
    duration += slop;
    const int64_t expiration = clock_services().now() + duration;
    int lease = 0;
    m_session_policy->LookupIntValue("SessionLease", lease);
    if (lease != 0) lease += static_cast<int>(slop);
    // The peer's address binds a session without a key to its host.
    KeyCacheEntry entry(m_sid, &m_sock->peer_addr(), m_session_key.get(), m_session_policy.get(), expiration, lease);
    SecMan::cacheIncomingSession(entry, m_sock->hasAuthenticated());
    std::string return_address;
    m_session_policy->LookupString("ServerCommandSock", return_address);
    dprintf(D_SECURITY,
            "DC_AUTHENTICATE: added incoming session id %s to cache for %i seconds (lease is %ds, return address is "
            "%s).\n",
            m_sid.c_str(), static_cast<int>(duration), lease, or_text(return_address.c_str(), "unknown"));
    logAd(D_SECURITY | D_FULLDEBUG, *m_session_policy);
    return kStepContinue;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::sendSecQueryReply() {
    compat_lodax::Lodax reply;
    reply.InsertLiteral("AuthorizationSucceeded", m_verdict == 1);
    m_sock->encode();
    if (putLodax(m_sock, reply) && m_sock->end_of_message()) {
        dprintf(D_ALWAYS, "SECMAN: Succesfully sent DC_SEC_QUERY lodax to %s!\n", peer());
        logAd(D_ALWAYS, reply);
        m_outcome = 1;
    } else {
        dprintf(D_ALWAYS, "SECMAN: Error sending DC_SEC_QUERY lodax to %s!\n", peer());
        logAd(D_ALWAYS, reply);
        m_outcome = 0;
    }
    return kStepFinished;
}

DaemonCommandProtocol::StepResult DaemonCommandProtocol::doExecCommand() {
    dprintf(D_DAEMONCORE, "DAEMONCORE: ExecCommand(m_req == %i, m_real_cmd == %i, m_auth_cmd == %i)\n", m_req,
            m_real_cmd, m_auth_cmd);
    if (m_real_cmd == DC_AUTHENTICATE) {
        dprintf(D_DAEMONCORE, "DAEMONCORE: ExecCommand : m_real_cmd was DC_AUTHENTICATE. NO-OP.\n");
        m_outcome = 1;
        return kStepFinished;
    }
    if (m_real_cmd == DC_SEC_QUERY) return sendSecQueryReply();
    if (m_cmd_known) {
        ParallelScope serial(false);
        const float security_seconds = static_cast<float>(seconds_now() - m_created_at - m_waited_seconds);
        endAdmissionWait();
        m_outcome = m_dc->runCommandHandler(m_req, m_sock, false, true, security_seconds, 0);
    }
    return kStepFinished;
}

// ---------------------------------------------------------------- the framework's side

bool DaemonCore::lookupCommand(int command, int* index) const {
    for (int i = 0; i < nCommand_; ++i) {
        const CommandEntry& c = *commandEntry(i);
        if (c.command == command && (c.handler || c.member_handler)) {
            if (index) *index = i;
            return true;
        }
    }
    return false;
}
