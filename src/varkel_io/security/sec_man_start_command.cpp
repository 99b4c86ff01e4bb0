// Starting a command: SecMan::startCommand runs one SecManStartCommand, a
// small state machine that finds or negotiates the command's security
// session, authenticates the daemon when the negotiated policy says so,
// switches integrity and encryption on the stream, caches a new session and
// maps the daemon's valid commands to it, and finally checks that the
// daemon may serve this client.  Only then does the caller write the
// command's payload into the same stream.
//
// Invariants:
// - the client offers only methods of its own list for the level, whatever
//   list the daemon answers with;
// - the client holds the daemon to the local policy: a reply that weakens
//   a REQUIRED feature or switches on a NEVER one fails the start, and a key
//   that crossed in the clear never satisfies REQUIRED integrity or
//   encryption;
// - nothing is cached or mapped unless the whole exchange succeeded;
// - a resumed session with a key runs under integrity with it (and, over
//   TCP, shows it in a first message of its own that answers the daemon's
//   challenge to the connection): the daemon does not take a session id
//   alone, nor a recorded connection sent again;
// - a new TCP session with a key confirms its command under that key, with
//   the digest of the request and reply records as this end sent and
//   received them (a proof of a resumed session carries it too), so a
//   record rewritten on the path makes the daemon refuse the session;
// - over TCP, what follows the handshake runs under digest and cipher keys
//   of this connection, the session's key bound to the daemon's challenge
//   (or, for a new session, the new key alone);
// - a resume the daemon refuses drops the session, and the command
//   negotiates a new one once, on a new connection;
// - the cookie never reaches the log, and a start that sent it expects
//   neither policy reply nor session record (the daemon goes straight to
//   the command);
// - lists a peer sends are bounded before they are split.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/connection_keys.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/network_failure.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/internal/peer_list.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/security/internal/sec_man_state.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/start_command_hooks.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/jobs/job_record.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/classy_counted_ptr.h"
#include "varkel_utils/security/key_cache.h"
#include "varkel_utils/tables/command_table.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

constexpr const char* kSubsystem = "SECMAN";
constexpr const char* kCookieAttribute = "Cookie";
// The attributes a request adds to the policy it carries (RemoteVersion,
// ServerCommandSock, Command, AuthCommand, Cookie, UseSession), at most.
constexpr size_t kRequestOwnAttributes = 6;
// A daemon's challenge to a resumed connection is a short text.
constexpr size_t kMaxChallengeLength = 256;

// The features whose local requirement the daemon's answer must honour.
constexpr const char* kFeatures[] = {"Authentication", "Encryption", "Integrity"};

}  // namespace

// The cookie never reaches the log, whatever else the log shows.
void SecMan::logRecordWithoutCookie(int flags, const compat_lodax::Lodax& record) {
    if (!is_debug_level_wanted(flags)) return;
    if (!record.Lookup(kCookieAttribute)) {
        logAd(flags, record);
        return;
    }
    compat_lodax::Lodax copy(record);
    copy.Delete(kCookieAttribute);
    logAd(flags, copy);
}

class SecManStartCommand : public ClassyCountedPtr {
public:
    enum State {
        SendRequest,
        ReadPolicyReply,
        AuthenticatePeer,
        ContinueAuthentication,
        SwitchOnCrypto,
        ReadSessionInfo
    };

    SecManStartCommand(int command, Sock* sock, bool raw_protocol, ErrorStack* errstack, int sub_command,
                       StartCommandCallback callback, void* callback_data, bool non_blocking, const char* description,
                       const char* session_id, const SecMan& secman)
        : m_cmd(command),
          m_subcmd(sub_command),
          m_sock(sock),
          m_raw_protocol(raw_protocol),
          m_errstack(errstack ? errstack : &m_own_errstack),
          m_callback_fn(callback),
          m_misc_data(callback_data),
          m_nonblocking(non_blocking),
          m_sec_man(secman) {
        if (description && *description) {
            m_cmd_description = description;
        } else if (const char* name = find_command_name(command)) {
            m_cmd_description = name;
        } else {
            m_cmd_description = "command " + std::to_string(command);
        }
        if (session_id) m_requested_session = session_id;
        if (session_id && strcmp(session_id, "USE_TMP_SEC_SESSION") == 0) {
            m_use_tmp_sec_session = true;
        } else if (session_id) {
            m_sec_session_id = session_id;
        }
        m_is_tcp = sock && sock->type() == Stream::reli_sock;
        ++secman_state().starts_in_progress;
    }
    ~SecManStartCommand() override {
        --secman_state().starts_in_progress;
        if (m_counted_pending_socket) {
            if (StartCommandHooks* hooks = start_command_hooks()) hooks->decrementPendingSockets();
        }
    }

    StartCommandOutcome run() {
        classy_counted_ptr<SecManStartCommand> self(this);
        return finish(step());
    }

private:
    StartCommandOutcome step();
    StartCommandOutcome finish(StartCommandOutcome outcome);
    StartCommandOutcome sendRequest();
    void useRequestedSession();
    void useMappedSession();
    bool fillNewSessionPolicy();
    void fillCachedSessionPolicy();
    bool policyNegotiates() const;
    void offerCookieToThisProcess();
    void rememberPolicyVersion();
    StartCommandOutcome sendAuthenticateRequest();
    StartCommandOutcome afterRequestSent();
    StartCommandOutcome readPolicyReply();
    StartCommandOutcome authenticatePeer();
    StartCommandOutcome continueAuthentication();
    StartCommandOutcome afterAuthentication(int result);
    StartCommandOutcome switchOnCrypto();
    StartCommandOutcome readSessionInfo();
    StartCommandOutcome waitForSocketCallback();
    int onSocketReady(Stream* stream);
    StartCommandOutcome fail(int code, const std::string& message, int log_flags = D_ALWAYS);
    StartCommandOutcome sendRawCommand(const char* failure_format);
    bool readActions(SecFeatureAction actions[3], const char* missing_log);
    bool replyHonoursLocalPolicy(const compat_lodax::Lodax& reply);
    bool keyMeetsLocalPolicy();
    bool offerOnlyOwnMethods(std::string& methods);
    bool showSessionKey();
    StartCommandOutcome awaitFirstWord(const char* what);
    StartCommandOutcome runState();
    StartCommandOutcome findSessionAgain(const std::string& sid);
    bool readChallenge();
    bool sendConfirmation();
    std::string exchangeDigest() const { return SecMan::exchangeDigest(m_request_digest, m_reply_digest); }
    int authorisedCommand() const;
    StartCommandOutcome negotiateAfterRefusal();
    void addRequestAttributes();
    bool destinationIsThisProcess() const;
    StartCommandOutcome cacheNewSession();
    StartCommandOutcome sendUdpSessionCrypto();
    StartCommandOutcome startTcpSession();
    StartCommandOutcome tcpSessionDone(bool success, Sock* tcp);
    void resumeAfterTcpSession(bool success);
    static void onTcpSessionDone(bool success, Sock* sock, ErrorStack* errstack, void* data);

    int m_cmd;
    int m_subcmd;
    std::string m_cmd_description;
    Sock* m_sock;
    bool m_raw_protocol;
    ErrorStack m_own_errstack;
    ErrorStack* m_errstack;
    StartCommandCallback m_callback_fn;
    void* m_misc_data;
    bool m_nonblocking;
    SecMan m_sec_man;
    std::string m_session_key;
    bool m_is_tcp = false;
    bool m_have_session = false;
    bool m_new_session = false;
    bool m_use_tmp_sec_session = false;
    bool m_already_logged_startcommand = false;
    bool m_sock_had_no_deadline = false;
    bool m_counted_pending_socket = false;
    bool m_sent_cookie = false;
    bool m_resume_shows_key = false;
    // A new session with a key confirms its command under it.
    bool m_new_confirms = false;
    bool m_confirmation_sent = false;
    // The daemon's challenge to this resumed connection.
    std::string m_challenge;
    // The digests of the request as sent and the policy reply as received
    // (empty when none came), confirmed under the key.
    std::string m_request_digest;
    std::string m_reply_digest;
    bool m_challenge_read = false;
    // A refused resume drops the session and negotiates once more.
    bool m_retried_after_refusal = false;
    compat_lodax::Lodax m_auth_info;
    // The local requirements of a new session, held against the reply.
    SecRequirement m_local_requirements[3] = {SEC_REQ_UNDEFINED, SEC_REQ_UNDEFINED, SEC_REQ_UNDEFINED};
    std::string m_remote_version;
    KeyCacheEntry* m_enc_key = nullptr;
    std::unique_ptr<CipherKey> m_private_key;
    std::unique_ptr<Authentication> m_authenticator;
    std::string m_sec_session_id;
    std::string m_requested_session;
    bool m_already_tried_TCP_auth = false;
    // The commands waiting for this command's TCP session, and the command
    // that makes it with the stream it runs on.
    std::vector<classy_counted_ptr<SecManStartCommand>> m_waiting_for_tcp_auth;
    classy_counted_ptr<SecManStartCommand> m_tcp_auth_command;
    std::unique_ptr<ReliSock> m_tcp_auth_sock;
    State m_state = SendRequest;
};

// The commands whose TCP helper is making the session for a command-map
// key; an entry lives from the helper's start to its end.
std::map<std::string, classy_counted_ptr<SecManStartCommand>>& tcp_auth_in_progress() {
    static auto* table = new std::map<std::string, classy_counted_ptr<SecManStartCommand>>;
    return *table;
}

StartCommandOutcome SecManStartCommand::fail(int code, const std::string& message, int log_flags) {
    if (log_flags) dprintf(log_flags, "SECMAN: %s\n", message.c_str());
    m_errstack->pushEntry(kSubsystem, code, message.c_str());
    return StartCommandError;
}

StartCommandOutcome SecManStartCommand::step() {
    VARKEL_ASSERT_AS(m_sock, "m_sock");
    VARKEL_ASSERT_AS(m_errstack, "m_errstack");
    // The local port costs a system call: asked for only when the line is written.
    if (is_debug_level_wanted(D_SECURITY)) {
        dprintf(D_SECURITY, "SECMAN: %scommand %i %s to %s from %s port %i (%s%s).\n",
                m_already_logged_startcommand ? "resuming " : "", m_cmd, m_cmd_description.c_str(), m_sock->peer_text(),
                m_is_tcp ? "TCP" : "UDP", m_sock->local_port(), m_nonblocking ? "non-blocking" : "blocking",
                m_raw_protocol ? ", raw" : "");
    }
    m_already_logged_startcommand = true;

    if (m_sock->past_deadline()) {
        const char* what =
            m_is_tcp && m_sock->state() != Sock::sock_connect ? "connection to" : "security handshake with";
        char message[512];
        snprintf(message, sizeof message, "deadline for %s %s has expired.", what, m_sock->peer_text());
        return fail(2003, message, D_SECURITY);
    }
    const int state = m_sock->state();
    if (m_is_tcp && m_nonblocking &&
        (state == Sock::sock_connect_pending || state == Sock::sock_connect_pending_retry ||
         state == Sock::sock_reverse_connect_pending)) {
        dprintf(D_SECURITY, "SECMAN: waiting for TCP connection to %s.\n", m_sock->peer_text());
        return waitForSocketCallback();
    }
    if (m_is_tcp && state != Sock::sock_connect) {
        char message[512];
        snprintf(message, sizeof message, "TCP connection to %s failed.", m_sock->peer_text());
        return fail(2003, message, D_SECURITY);
    }
    // A blocking start waits for each of the daemon's messages outside the
    // caller's lock (peer_wait.h): the daemon may serve another thread of
    // this process between two of them, and that thread may need the lock
    // for its next step.
    std::optional<PeerReadsAside> aside;
    if (m_is_tcp && !m_nonblocking) aside.emplace();
    StartCommandOutcome outcome = StartCommandContinue;
    while (outcome == StartCommandContinue) {
        const std::string resumed = m_enc_key ? m_enc_key->id() : std::string();
        outcome = runState();
        if (outcome == StartCommandContinue && m_enc_key && !resumed.empty()) outcome = findSessionAgain(resumed);
    }
    return outcome;
}

StartCommandOutcome SecManStartCommand::runState() {
    switch (m_state) {
        case SendRequest: return sendRequest();
        case ReadPolicyReply: return readPolicyReply();
        case AuthenticatePeer: return authenticatePeer();
        case ContinueAuthentication: return continueAuthentication();
        case SwitchOnCrypto: return switchOnCrypto();
        case ReadSessionInfo: return readSessionInfo();
    }
    report_fatal_error("Unexpected state in SecManStartCommand: %d", static_cast<int>(m_state));
    return StartCommandError;
}

// The session this start resumes is found again by its id after a wait
// outside the caller's lock: another thread may have dropped it meanwhile.
// Gone, it is asked for anew as after the daemon's refusal.
StartCommandOutcome SecManStartCommand::findSessionAgain(const std::string& sid) {
    if (SecMan::lookupLiveSession(sid, m_enc_key)) return StartCommandContinue;
    m_enc_key = nullptr;
    m_sec_session_id = sid;
    return negotiateAfterRefusal();
}

bool SecManStartCommand::destinationIsThisProcess() const {
    StartCommandHooks* hooks = start_command_hooks();
    const char* own = hooks ? hooks->ownContact() : nullptr;
    const char* destination = m_sock->connect_address();
    if (!own || !destination) return false;
    return Sinful(own).refersToThisProcess(Sinful(destination));
}

StartCommandOutcome SecManStartCommand::sendRawCommand(const char* failure_format) {
    m_sock->encode();
    int command = m_cmd;
    if (!m_sock->code(command)) {
        char message[512];
        snprintf(message, sizeof message, failure_format, m_sock->peer_text());
        return fail(2007, message, D_SECURITY);
    }
    return StartCommandDone;
}

void SecManStartCommand::addRequestAttributes() {
    m_auth_info.InsertLiteral("RemoteVersion", kVarkelVersionMarker);
    StartCommandHooks* hooks = start_command_hooks();
    if (const char* own = hooks ? hooks->ownContact() : nullptr) m_auth_info.InsertLiteral("ServerCommandSock", own);
    m_auth_info.InsertLiteral("Command", static_cast<long long>(m_cmd));
    if (m_cmd == DC_AUTHENTICATE || m_cmd == DC_SEC_QUERY) {
        m_auth_info.InsertLiteral("AuthCommand", static_cast<long long>(m_subcmd));
    }
}

// A session the caller asked for by id, when it is still alive.
void SecManStartCommand::useRequestedSession() {
    if (m_sec_session_id.empty() || m_raw_protocol || m_use_tmp_sec_session) return;
    m_have_session = SecMan::lookupLiveSession(m_sec_session_id, m_enc_key);
    if (m_have_session) {
        dprintf(D_SECURITY, "Using requested session %s.\n", m_sec_session_id.c_str());
    } else {
        dprintf(D_SECURITY, "Ignoring requested session, because it does not exist: %s\n", m_sec_session_id.c_str());
    }
}

// The session the command map holds for this command and address; a
// mapping whose session is gone is removed.
void SecManStartCommand::useMappedSession() {
    if (m_have_session || m_raw_protocol || m_use_tmp_sec_session) return;
    std::string mapped;
    if (!SecMan::mappedSession(m_session_key, mapped)) return;
    dprintf(D_SECURITY, "SECMAN: using session %s for %s.\n", mapped.c_str(), m_session_key.c_str());
    m_have_session = SecMan::lookupLiveSession(mapped, m_enc_key);
    if (m_have_session) return;
    if (SecMan::unmapCommand(m_session_key)) {
        dprintf(D_SECURITY, "SECMAN: session id %s not found, removed %s from map.\n", mapped.c_str(),
                m_session_key.c_str());
    } else {
        dprintf(D_SECURITY, "SECMAN: session id %s not found and failed to removed %s from map!\n", mapped.c_str(),
                m_session_key.c_str());
    }
}

// Without a session the request carries the local policy, and its
// requirements are kept to hold the daemon's answer against.
bool SecManStartCommand::fillNewSessionPolicy() {
    if (!m_sec_man.FillInSecurityPolicyAd(CLIENT_PERM, &m_auth_info, m_raw_protocol, m_use_tmp_sec_session, false)) {
        dprintf(D_ALWAYS, "SECMAN: ERROR: The security policy is invalid.\n");
        m_errstack->pushEntry(kSubsystem, 2002, "Configuration Problem: The security policy is invalid.");
        return false;
    }
    dprintf(D_SECURITY,
            m_use_tmp_sec_session ? "SECMAN: using temporary security session for %s.\n"
                                  : "SECMAN: no cached key for %s.\n",
            m_session_key.c_str());
    for (int i = 0; i < 3; ++i) m_local_requirements[i] = SecMan::lookupRequirementLevel(m_auth_info, kFeatures[i]);
    if (m_is_tcp) {
        m_new_session = true;
        m_auth_info.InsertLiteral("NewSession", "YES");
    }
    return true;
}

// With a session the request carries the session's cached policy.
void SecManStartCommand::fillCachedSessionPolicy() {
    compat_lodax::Lodax* policy = m_enc_key->policy();
    // The request was just cleared: the cached policy is copied in,
    // into room for it and the request's own attributes.
    if (policy) {
        m_auth_info.ReserveAttributes(policy->size() + kRequestOwnAttributes);
        copy_ad_attributes(&m_auth_info, policy);
    }
    dprintf(D_SECURITY, "SECMAN: found cached session id %s for %s.\n", m_enc_key->id().c_str(), m_session_key.c_str());
    SecMan::logKeyBytes(D_SECURITY, m_enc_key->key());
    SecMan::logRecordWithoutCookie(D_SECURITY, m_auth_info);
    m_enc_key->renewLease();
    m_new_session = false;
}

// Whether the policy asks to negotiate at all (PREFERRED when it does not
// say).
bool SecManStartCommand::policyNegotiates() const {
    SecRequirement negotiation = SecMan::lookupRequirementLevel(m_auth_info, "OutgoingNegotiation");
    if (negotiation == SEC_REQ_UNDEFINED) {
        negotiation = SEC_REQ_PREFERRED;
        dprintf(D_SECURITY, "SECMAN: missing negotiation attribute, assuming PREFERRED.\n");
    }
    return SecMan::negotiationAction(negotiation) != SEC_FEAT_ACT_NO;
}

// A command to this very process carries the cookie.  It goes as its
// text: the daemon side compares texts.  It is a secret, so its value is
// never logged.
void SecManStartCommand::offerCookieToThisProcess() {
    if (!destinationIsThisProcess()) return;
    const char* cookie = start_command_hooks()->cookie();
    if (!cookie || !*cookie) return;
    m_auth_info.InsertLiteral(kCookieAttribute, cookie);
    m_sent_cookie = true;
    dprintf(D_SECURITY, "SECMAN: sending the cookie to this process.\n");
}

void SecManStartCommand::rememberPolicyVersion() {
    std::string remote_version;
    if (!m_auth_info.LookupString("RemoteVersion", remote_version)) return;
    m_remote_version = remote_version;
    VersionStamp stamp(remote_version.c_str());
    m_sock->remember_peer_version(&stamp);
}

// DC_AUTHENTICATE and the request, ended as one message over TCP.
StartCommandOutcome SecManStartCommand::sendAuthenticateRequest() {
    dprintf(D_SECURITY, "SECMAN: sending DC_AUTHENTICATE command\n");
    m_sock->encode();
    int authenticate = DC_AUTHENTICATE;
    if (!m_sock->code(authenticate)) {
        dprintf(D_ALWAYS, "SECMAN: failed to send DC_AUTHENTICATE\n");
        m_errstack->pushEntry(kSubsystem, 2007, "Failed to send DC_AUTHENTICATE message.");
        return StartCommandError;
    }
    dprintf(D_SECURITY, "SECMAN: sending following lodax:\n");
    SecMan::logRecordWithoutCookie(D_SECURITY, m_auth_info);
    m_request_digest = SecMan::recordDigest(m_auth_info);
    if (!putLodax(m_sock, m_auth_info)) {
        dprintf(D_ALWAYS, "SECMAN: failed to send auth_info\n");
        m_errstack->pushEntry(kSubsystem, 2007, "Failed to send auth_info.");
        return StartCommandError;
    }
    if (m_is_tcp && !m_sock->end_of_message()) {
        dprintf(D_ALWAYS, "SECMAN: failed to end lodax message\n");
        m_errstack->pushEntry(kSubsystem, 2007, "Failed to end lodax message.");
        return StartCommandError;
    }
    return StartCommandContinue;
}

// What follows a sent request: a daemon that takes the cookie goes
// straight to the command; otherwise its policy reply is next.
StartCommandOutcome SecManStartCommand::afterRequestSent() {
    if (m_sent_cookie) {
        m_auth_info.Delete(kCookieAttribute);
        m_sock->encode();
        m_sock->permit_one_empty_message();
        dprintf(D_SECURITY, "SECMAN: startCommand succeeded.\n");
        return StartCommandDone;
    }
    m_state = ReadPolicyReply;
    return StartCommandContinue;
}

StartCommandOutcome SecManStartCommand::sendRequest() {
    // A restart after a TCP session begins from a clean request.
    m_auth_info.Clear();
    m_request_digest.clear();
    m_reply_digest.clear();
    useRequestedSession();
    const char* address = m_sock->connect_address();
    m_session_key = SecMan::commandKey(address ? address : "", m_cmd);
    useMappedSession();
    if (!m_have_session) {
        if (!fillNewSessionPolicy()) return StartCommandError;
    } else {
        fillCachedSessionPolicy();
    }

    dprintf(D_SECURITY, "SECMAN: Security Policy:\n");
    SecMan::logRecordWithoutCookie(D_SECURITY, m_auth_info);
    if (!policyNegotiates()) {
        dprintf(D_SECURITY, "SECMAN: not negotiating, just sending command (%i)\n", m_cmd);
        return sendRawCommand("Failed to send raw command to %s.");
    }
    dprintf(D_SECURITY, "SECMAN: negotiating security for command %i.\n", m_cmd);
    offerCookieToThisProcess();

    if (!m_have_session && !m_is_tcp) {
        if (!m_already_tried_TCP_auth) return startTcpSession();
        VARKEL_ASSERT_AS(m_enc_key == nullptr, "m_enc_key == 0");
        dprintf(D_SECURITY, "SECMAN: UDP has no session to use!\n");
    }
    rememberPolicyVersion();
    addRequestAttributes();

    if (!m_is_tcp && !m_sent_cookie) {
        dprintf(D_SECURITY, "SECMAN: UDP, m_have_session == %i\n", m_have_session ? 1 : 0);
        if (!m_have_session) return sendRawCommand("Failed to send raw UDP command to %s.");
        if (sendUdpSessionCrypto() == StartCommandError) return StartCommandError;
    }
    if (sendAuthenticateRequest() == StartCommandError) return StartCommandError;
    return afterRequestSent();
}

bool SecManStartCommand::replyHonoursLocalPolicy(const compat_lodax::Lodax& reply) {
    for (int i = 0; i < 3; ++i) {
        SecFeatureAction action = SecMan::lookupFeatureAction(reply, kFeatures[i]);
        SecRequirement local = m_local_requirements[i];
        const bool weakened = local == SEC_REQ_REQUIRED && action == SEC_FEAT_ACT_NO;
        const bool forced = local == SEC_REQ_NEVER && action == SEC_FEAT_ACT_YES;
        if (weakened || forced) {
            char message[256];
            snprintf(message, sizeof message, "Protocol Error: server answered %s %s against the local %s.",
                     kFeatures[i], SecMan::actionName(action), SecMan::requirementName(local));
            fail(2005, message);
            return false;
        }
    }
    bool auth_required = true;
    if (m_local_requirements[0] == SEC_REQ_REQUIRED && reply.LookupBoolValue("AuthRequired", auth_required) &&
        !auth_required) {
        fail(2005, "Protocol Error: server made authentication optional against the local REQUIRED.");
        return false;
    }
    return true;
}

StartCommandOutcome SecManStartCommand::readPolicyReply() {
    // The daemon answers a resumed TCP connection it accepts with a
    // challenge; one it refuses it closes.
    if (m_is_tcp && m_have_session && !m_new_session && !m_challenge_read) {
        if (m_nonblocking && !m_sock->isReadable()) return waitForSocketCallback();
        if (!m_nonblocking) {
            const StartCommandOutcome waited = awaitFirstWord("challenge");
            // A session dropped meanwhile starts again from the request.
            if (waited != StartCommandContinue || m_state != ReadPolicyReply) return waited;
        }
        if (!readChallenge()) return negotiateAfterRefusal();
    }
    std::string enact;
    if (m_is_tcp &&
        !(m_auth_info.LookupString("Enact", enact) && SecMan::actionFromText(enact.c_str()) == SEC_FEAT_ACT_YES)) {
        if (m_nonblocking && !m_sock->isReadable()) return waitForSocketCallback();
        if (!m_nonblocking && !m_challenge_read) {
            const StartCommandOutcome waited = awaitFirstWord("security policy");
            if (waited != StartCommandContinue || m_state != ReadPolicyReply) return waited;
        }
        m_sock->decode();
        compat_lodax::Lodax reply;
        if (!getLodax(m_sock, reply) || !m_sock->end_of_message()) {
            dprintf(D_ALWAYS, "SECMAN: no lodax from server, failing\n");
            m_errstack->pushEntry(kSubsystem, 2007, "Failed to end lodax message.");
            return StartCommandError;
        }
        m_reply_digest = SecMan::recordDigest(reply);
        dprintf(D_SECURITY, "SECMAN: server responded with:\n");
        SecMan::logRecordWithoutCookie(D_SECURITY, reply);
        if (m_new_session && !replyHonoursLocalPolicy(reply)) return StartCommandError;

        for (const char* name : {"ServerCommandSock", "ServerPid", "ParentUniqueID", "RemoteVersion"}) {
            m_auth_info.Delete(name);
        }
        m_auth_info.CopyAttributeFrom("RemoteVersion", &reply);
        std::string version;
        if (reply.LookupString("RemoteVersion", version) && !version.empty()) {
            m_remote_version = version;
            VersionStamp stamp(version.c_str());
            m_sock->remember_peer_version(&stamp);
        }
        for (const char* name : {"Enact", "AuthMethodsList", "AuthMethods", "CryptoMethods", "Authentication",
                                 "AuthRequired", "Encryption", "Integrity", "SessionDuration", "SessionLease"}) {
            if (reply.Lookup(name)) m_auth_info.CopyAttributeFrom(name, &reply);
        }
        m_auth_info.Delete("NewSession");
        m_auth_info.InsertLiteral("UseSession", "YES");
        m_sock->encode();
    }
    m_state = AuthenticatePeer;
    return StartCommandContinue;
}

bool SecManStartCommand::readActions(SecFeatureAction actions[3], const char* missing_log) {
    for (int i = 0; i < 3; ++i) {
        actions[i] = SecMan::lookupFeatureAction(m_auth_info, kFeatures[i]);
        if (actions[i] == SEC_FEAT_ACT_UNDEFINED || actions[i] == SEC_FEAT_ACT_INVALID) {
            dprintf(D_ALWAYS, "%s", missing_log);
            SecMan::logRecordWithoutCookie(D_ALWAYS, m_auth_info);
            m_errstack->pushEntry(kSubsystem, 2005, "Protocol Error: Action attribute missing.");
            return false;
        }
    }
    return true;
}

StartCommandOutcome SecManStartCommand::authenticatePeer() {
    if (!m_is_tcp) {
        m_state = SwitchOnCrypto;
        return StartCommandContinue;
    }
    SecFeatureAction actions[3];
    if (!readActions(actions, "SECMAN: action attribute missing from lodax, failing!\n")) return StartCommandError;

    bool authenticate_now = false;
    if (actions[0] == SEC_FEAT_ACT_YES) {
        if (m_new_session) {
            dprintf(D_SECURITY, "SECMAN: new session, doing initial authentication.\n");
            authenticate_now = true;
        } else if (!m_remote_version.empty()) {
            dprintf(D_SECURITY, "SECMAN: resume, other side is %s, NOT reauthenticating.\n", m_remote_version.c_str());
        } else {
            dprintf(D_SECURITY, "SECMAN: resume, other side is pre 6.6.1, reauthenticating.\n");
            authenticate_now = true;
        }
    }
    if (authenticate_now) {
        dprintf(D_SECURITY, "SECMAN: authenticating RIGHT NOW.\n");
        std::string methods;
        if (m_auth_info.LookupString("AuthMethodsList", methods)) {
            dprintf(D_SECURITY, "SECMAN: AuthMethodsList: %s\n", methods.c_str());
        } else if (m_auth_info.LookupString("AuthMethods", methods)) {
            dprintf(D_SECURITY, "SECMAN: AuthMethods: %s\n", methods.c_str());
        } else {
            dprintf(D_ALWAYS, "SECMAN: no auth method!, failing.\n");
            m_errstack->pushEntry(kSubsystem, 2005, "Protocol Error: No auth methods.");
            return StartCommandError;
        }
        if (!offerOnlyOwnMethods(methods)) return StartCommandError;
        dprintf(D_SECURITY, "SECMAN: Auth methods: %s\n", methods.c_str());
        auto* reli = static_cast<ReliSock*>(m_sock);
        m_authenticator = std::make_unique<Authentication>(reli);
        reli->setTriedAuthentication(true);
        int result = m_authenticator->authenticate(reli->peer_ip_text(), &m_private_key, methods.c_str(), m_errstack,
                                                   SecMan::authenticationTimeoutForLevel(CLIENT_PERM), m_nonblocking);
        if (result == Authentication::kInProgress) {
            m_state = ContinueAuthentication;
            return waitForSocketCallback();
        }
        return afterAuthentication(result);
    }
    if (!m_new_session && m_have_session) {
        if (CipherKey* key = m_enc_key->key()) {
            m_private_key = std::make_unique<CipherKey>(*key);
        } else {
            VARKEL_ASSERT_AS(m_private_key == nullptr, "m_private_key == 0");
        }
    }
    m_state = SwitchOnCrypto;
    return StartCommandContinue;
}

// The daemon's list narrows the client's own, never widens it: a method the
// client's configuration leaves out is not offered whatever the daemon says.
bool SecManStartCommand::offerOnlyOwnMethods(std::string& methods) {
    compat_lodax::Lodax local;
    std::string own, common;
    if (!m_sec_man.FillInSecurityPolicyAd(CLIENT_PERM, &local, m_raw_protocol, m_use_tmp_sec_session, false) ||
        !local.LookupString("AuthMethods", own) ||
        !SecMan::intersectMethodLists(own.c_str(), methods.c_str(), common)) {
        dprintf(D_ALWAYS, "SECMAN: cannot hold the daemon's methods (%s) against the local list, failing.\n",
                methods.c_str());
        m_errstack->pushEntry(kSubsystem, 2005, "Protocol Error: No auth methods.");
        return false;
    }
    if (common != methods) {
        dprintf(D_SECURITY, "SECMAN: the daemon offered %s; of those this client allows: %s\n", methods.c_str(),
                common.empty() ? "(none)" : common.c_str());
    }
    methods = common;
    return true;
}

StartCommandOutcome SecManStartCommand::continueAuthentication() {
    int result = m_authenticator->authenticate_continue(m_errstack, true);
    if (result == Authentication::kInProgress) return waitForSocketCallback();
    return afterAuthentication(result);
}

StartCommandOutcome SecManStartCommand::afterAuthentication(int result) {
    if (result == Authentication::kSucceeded) {
        m_sock->setQualifiedUser(m_authenticator->getFullyQualifiedUser());
        m_sock->setAuthMethodsUsed(m_authenticator->getMethodUsed());
        m_sock->setAuthName(m_authenticator->getAuthenticatedName());
        if (!keyMeetsLocalPolicy()) return StartCommandError;
    } else {
        bool required = true;
        m_auth_info.LookupBoolValue("AuthRequired", required);
        if (required) {
            dprintf(D_ALWAYS, "SECMAN: required authentication with %s failed, so aborting command %s.\n",
                    m_sock->peer_text(), m_cmd_description.c_str());
            return StartCommandError;
        }
        dprintf(D_SECURITY | D_FULLDEBUG,
                "SECMAN: authentication with %s failed but was not required, so continuing.\n", m_sock->peer_text());
        m_private_key.reset();
    }
    m_state = SwitchOnCrypto;
    return StartCommandContinue;
}

// A key that the method could not protect on its way here is known to
// anyone who watched the connection.
bool SecManStartCommand::keyMeetsLocalPolicy() {
    if (!m_private_key || m_authenticator->key_travels_protected()) return true;
    if (m_local_requirements[1] == SEC_REQ_REQUIRED || m_local_requirements[2] == SEC_REQ_REQUIRED) {
        dprintf(D_ALWAYS, "SECMAN: the session key crossed in the clear (%s), failing.\n",
                m_authenticator->getMethodUsed() ? m_authenticator->getMethodUsed() : "?");
        m_errstack->pushEntry(kSubsystem, 2006, "Failed to establish a crypto key.");
        return false;
    }
    return true;
}

StartCommandOutcome SecManStartCommand::switchOnCrypto() {
    if (!m_is_tcp) {
        m_state = ReadSessionInfo;
        return StartCommandContinue;
    }
    SecFeatureAction actions[3];
    if (!readActions(actions, "SECMAN: action attribute missing from lodax, failing!\n")) return StartCommandError;
    // The daemon resumes a keyed session only for a stream under integrity
    // with its key; authenticating again proves the client by itself.
    m_resume_shows_key = m_have_session && !m_new_session && !m_authenticator && m_private_key;
    // A new session's command is confirmed under its key, which integrity
    // carries as for a resumed one.
    m_new_confirms = m_new_session && m_private_key;
    if (m_resume_shows_key || m_new_confirms) actions[2] = SEC_FEAT_ACT_YES;
    m_sock->encode();
    const CipherKey digest_key =
        m_private_key ? connection_key(*m_private_key, m_challenge, kConnectionDigestPurpose) : CipherKey();
    const CipherKey cipher_key =
        m_private_key ? connection_key(*m_private_key, m_challenge, kConnectionCipherPurpose) : CipherKey();
    if (actions[2] == SEC_FEAT_ACT_YES) {
        if (!m_private_key) {
            dprintf(D_ALWAYS, "SECMAN: enable_mac has no key to use, failing...\n");
            m_errstack->pushEntry(kSubsystem, 2006, "Failed to establish a crypto key.");
            return StartCommandError;
        }
        dprintf(D_SECURITY, "SECMAN: about to enable message authenticator.\n");
        SecMan::logKeyBytes(D_SECURITY, m_private_key.get());
        if (!m_sock->set_digest_mode(1, &digest_key, nullptr)) {
            return fail(2006, "Failed to turn on the message authenticator.");
        }
        dprintf(D_SECURITY, "SECMAN: successfully enabled message authenticator!\n");
    } else {
        m_sock->set_digest_mode(0, m_private_key ? &digest_key : nullptr, nullptr);
    }
    if (actions[1] == SEC_FEAT_ACT_YES) {
        if (!m_private_key) {
            dprintf(D_ALWAYS, "SECMAN: enable_enc no key to use, failing...\n");
            m_errstack->pushEntry(kSubsystem, 2006, "Failed to establish a crypto key.");
            return StartCommandError;
        }
        dprintf(D_SECURITY, "SECMAN: about to enable encryption.\n");
        SecMan::logKeyBytes(D_SECURITY, m_private_key.get());
        m_sock->install_crypto_key(true, &cipher_key, nullptr);
        dprintf(D_SECURITY, "SECMAN: successfully enabled encryption!\n");
    } else {
        m_sock->install_crypto_key(false, m_private_key ? &cipher_key : nullptr, nullptr);
    }
    m_state = ReadSessionInfo;
    return StartCommandContinue;
}

StartCommandOutcome SecManStartCommand::cacheNewSession() {
    m_sock->decode();
    compat_lodax::Lodax post_auth;
    if (!getLodax(m_sock, post_auth) || !m_sock->end_of_message()) {
        const char* message = "Failed to received post-auth Lodax";
        dprintf(D_ALWAYS, "SECMAN: FAILED: %s\n", message);
        return fail(2007, message, 0);
    }
    dprintf(D_SECURITY, "SECMAN: received post-auth lodax:\n");
    SecMan::logRecordWithoutCookie(D_SECURITY, post_auth);

    std::string return_code;
    if (post_auth.LookupString("ReturnCode", return_code) && !return_code.empty() && return_code != "AUTHORIZED") {
        std::string user;
        post_auth.LookupString("User", user);
        const char* method = m_sock->authMethodsUsed();
        char message[1024];
        if (!method) {
            snprintf(message, sizeof message,
                     "Received \"%s\" from server for user %s using no authentication method, which may imply "
                     "host-based security.  Our address was '%s', and server's address was '%s'.  Check your ALLOW "
                     "settings and IP protocols.",
                     return_code.c_str(), user.c_str(), m_sock->my_ip_str(), m_sock->peer_ip_text());
        } else {
            snprintf(message, sizeof message, "Received \"%s\" from server for user %s using method %s.",
                     return_code.c_str(), user.c_str(), method);
        }
        dprintf(D_ALWAYS, "SECMAN: FAILED: %s\n", message);
        m_errstack->pushEntry(kSubsystem, 2010, message);
        return StartCommandError;
    }

    m_auth_info.CopyAttributeFrom("Sid", &post_auth);
    m_auth_info.CopyAttributeFrom("MyRemoteUserName", "User", &post_auth);
    m_auth_info.CopyAttributeFrom("ValidCommands", &post_auth);
    m_auth_info.InsertLiteral("User", m_sock->qualifiedUser());
    m_auth_info.CopyAttributeFrom("TriedAuthentication", &post_auth);
    // What the cache says authenticated the session is what a resumed
    // stream reports: the reply's first common method only when it ran.
    if (const char* methods = m_sock->authMethodsUsed()) {
        m_auth_info.InsertLiteral("AuthMethods", methods);
    } else {
        m_auth_info.Delete("AuthMethods");
    }
    if (const char* cipher = m_sock->cryptoMethodUsed()) m_auth_info.InsertLiteral("CryptoMethods", cipher);
    dprintf(D_SECURITY, "SECMAN: policy to be cached:\n");
    SecMan::logRecordWithoutCookie(D_SECURITY, m_auth_info);

    std::string sid;
    if (!m_auth_info.LookupString("Sid", sid)) {
        dprintf(D_ALWAYS, "SECMAN: session id is NULL, failing\n");
        m_errstack->pushEntry(kSubsystem, 2005, "Failed to lookup session id.");
        return StartCommandError;
    }
    std::string valid_commands;
    std::vector<std::string> commands;
    if (!m_auth_info.LookupString("ValidCommands", valid_commands) ||
        !split_peer_list(valid_commands.c_str(), commands, SecMan::kMaxPeerListLength, SecMan::kMaxPeerListNames)) {
        dprintf(D_ALWAYS, "SECMAN: valid commands is NULL, failing\n");
        m_errstack->pushEntry(kSubsystem, 2005, "Protocol Failure: Unable to lookup valid commands.");
        return StartCommandError;
    }
    VARKEL_ASSERT_AS(m_enc_key == nullptr, "m_enc_key == 0");

    std::string duration;
    int64_t expiration = 0;
    if (m_auth_info.LookupString("SessionDuration", duration)) {
        expiration = clock_services().now() + strtoll(duration.c_str(), nullptr, 10);
    }
    int lease = 0;
    m_auth_info.LookupIntValue("SessionLease", lease);
    KeyCacheEntry entry(sid, &m_sock->peer_addr(), m_private_key.get(), &m_auth_info, expiration, lease);
    dprintf(D_SECURITY, "SECMAN: added session %s to cache for %s seconds (%ds lease).\n", sid.c_str(),
            duration.c_str(), lease);
    // An id already cached belongs to another session (perhaps another
    // daemon's): this one stays uncached and unmapped, so no command is sent
    // under the other's key and identity; the next command negotiates again.
    if (!current_session_cache().insert(entry)) {
        dprintf(D_ALWAYS, "SECMAN: session id %s from %s is already cached for another session; not caching it.\n",
                sid.c_str(), m_sock->peer_text());
        return StartCommandContinue;
    }

    const char* address = m_sock->connect_address();
    std::vector<std::string> keys;
    for (const std::string& command : commands) {
        keys.push_back(SecMan::commandKey(address ? address : "", command));
        dprintf(D_SECURITY, "SECMAN: command %s mapped to session %s.\n", keys.back().c_str(), sid.c_str());
    }
    SecMan::mapNegotiatedSession(keys, sid);
    m_sock->setSessionId(sid.c_str());
    return StartCommandContinue;
}

StartCommandOutcome SecManStartCommand::readSessionInfo() {
    if (m_is_tcp && m_new_session) {
        if (!m_confirmation_sent && !sendConfirmation()) return StartCommandError;
        if (m_nonblocking && !m_sock->isReadable()) return waitForSocketCallback();
        if (cacheNewSession() == StartCommandError) return StartCommandError;
    } else if (m_have_session) {
        if (m_resume_shows_key && !showSessionKey()) return StartCommandError;
        std::string user;
        if (m_auth_info.LookupString("User", user)) {
            dprintf(D_SECURITY, "Getting authenticated user from cached session: %s\n", user.c_str());
            m_sock->setQualifiedUser(user.c_str());
        }
        bool tried = false;
        m_auth_info.LookupBoolValue("TriedAuthentication", tried);
        m_sock->setTriedAuthentication(tried);
        // Callers that weigh the method (a credential request) see the
        // session's, as on the stream that made it.
        std::string methods;
        if (m_auth_info.LookupString("AuthMethods", methods)) m_sock->setAuthMethodsUsed(methods.c_str());
        // The daemon side finds a resumed command's session through the
        // stream just as it finds a new one.
        if (m_enc_key) m_sock->setSessionId(m_enc_key->id().c_str());
    }
    m_sock->encode();
    m_sock->permit_one_empty_message();
    dprintf(D_SECURITY, "SECMAN: startCommand succeeded.\n");
    return StartCommandDone;
}

// The command the daemon authorises: the one a session command carries.
int SecManStartCommand::authorisedCommand() const {
    return m_cmd == DC_AUTHENTICATE || m_cmd == DC_SEC_QUERY ? m_subcmd : m_cmd;
}

// The command, the command authorised, the daemon's challenge to this
// connection and the digest of the records exchanged, in a message of
// their own under the connection's digest: what
// the daemon takes as proof that this client holds the key, now.
bool SecManStartCommand::showSessionKey() {
    m_sock->encode();
    int command = m_cmd;
    int authorised = authorisedCommand();
    std::string challenge = m_challenge;
    std::string exchange = exchangeDigest();
    if (m_sock->code(command) && m_sock->code(authorised) && m_sock->code(challenge) && m_sock->code(exchange) &&
        m_sock->end_of_message()) {
        return true;
    }
    fail(2007, "Failed to send the session key's proof to " + std::string(m_sock->peer_text()) + ".");
    return false;
}

// A blocking start waits for the daemon's first word (a resumed session's
// challenge, a new session's policy) outside the caller's lock: the daemon
// may be serving another thread of this process first, which needs that
// lock for its next step.  Once the daemon speaks it serves this
// connection, and the later waits are short.  A resumed session is then
// found again: another thread may have dropped it meanwhile, and the daemon
// is asked for a new one as after a refusal.
StartCommandOutcome SecManStartCommand::awaitFirstWord(const char* what) {
    const std::string sid = m_enc_key ? m_enc_key->id() : std::string();
    if (!m_sock->msgReady()) {
        const PeerWait waited = wait_readable_aside(m_sock->get_file_desc(), m_sock->timeout_value());
        if (waited == PeerWait::kTimedOut) {
            // Told as the read that waited would have told it.
            const std::string cause = "timed out after " + std::to_string(m_sock->timeout_value()) + " s";
            note_network_failure("read", m_sock->peer_text(), cause);
            return fail(2007, "No " + std::string(what) + " from " + m_sock->peer_text() + ": " + cause + ".");
        }
        if (waited != PeerWait::kReady) {
            return fail(2007, "Stopped waiting for the " + std::string(what) + " of " + m_sock->peer_text() + ".");
        }
    }
    return sid.empty() ? StartCommandContinue : findSessionAgain(sid);
}

bool SecManStartCommand::readChallenge() {
    m_sock->decode();
    std::string challenge;
    const bool read = m_sock->code(challenge) && m_sock->end_of_message() && !challenge.empty() &&
                      challenge.size() <= kMaxChallengeLength;
    m_sock->encode();
    if (!read) return false;
    m_challenge = challenge;
    m_challenge_read = true;
    return true;
}

// A new session: the command confirmed under the new key, or, without a
// key, the empty message the daemon waits for before the session record.
bool SecManStartCommand::sendConfirmation() {
    m_confirmation_sent = true;
    m_sock->encode();
    if (!m_new_confirms) {
        m_sock->end_of_message();
        return true;
    }
    int command = m_cmd;
    int authorised = authorisedCommand();
    std::string exchange = exchangeDigest();
    if (m_sock->code(command) && m_sock->code(authorised) && m_sock->code(exchange) && m_sock->end_of_message()) {
        return true;
    }
    fail(2007,
         "Failed to confirm the command to " + std::string(m_sock->peer_text()) + " under the new session's key.");
    return false;
}

// The daemon closes a resumed connection it refuses, whatever the reason
// (it has forgotten or evicted the session, or restarted): the session is
// dropped here too, and once per command a new one is negotiated on a new
// connection.
StartCommandOutcome SecManStartCommand::negotiateAfterRefusal() {
    const std::string sid = m_enc_key ? m_enc_key->id() : m_sec_session_id;
    const std::string address = m_sock->connect_address() ? m_sock->connect_address() : "";
    const std::string peer = m_sock->peer_text();
    SecMan::dropSession(sid);
    if (m_retried_after_refusal || address.empty()) {
        return fail(2011, peer + " refused to resume session " + sid + "; dropped it.");
    }
    dprintf(D_ALWAYS, "SECMAN: %s refused to resume session %s; dropped it, negotiating a new session.\n", peer.c_str(),
            sid.c_str());
    m_retried_after_refusal = true;
    m_have_session = false;
    m_enc_key = nullptr;
    m_private_key.reset();
    m_sec_session_id.clear();
    m_challenge.clear();
    m_challenge_read = false;
    m_state = SendRequest;
    m_sock->close();
    const int rc = m_sock->connect(address.c_str(), 0, m_nonblocking);
    if (rc == Sock::kConnectInProgress && m_nonblocking) return waitForSocketCallback();
    if (rc != 1) return fail(2003, "TCP connection to " + address + " failed.");
    return StartCommandContinue;
}

// A datagram carries its session's key id, so the daemon finds the key
// without a negotiation.
StartCommandOutcome SecManStartCommand::sendUdpSessionCrypto() {
    dprintf(D_SECURITY, "SECMAN: UDP has session %s.\n", m_enc_key->id().c_str());
    SecFeatureAction actions[3];
    if (!readActions(actions, "SECMAN: action attribute missing from lodax\n")) return StartCommandError;
    std::unique_ptr<CipherKey> key;
    if (m_enc_key->key()) key = std::make_unique<CipherKey>(*m_enc_key->key());
    std::string key_id = m_enc_key->id();
    StartCommandHooks* hooks = start_command_hooks();
    if (const char* own = hooks ? hooks->ownContact() : nullptr) key_id += std::string(",") + own;
    // The daemon serves a datagram as the session's user only when it
    // carries integrity or encryption under the key.
    if (actions[2] == SEC_FEAT_ACT_YES || key) {
        if (!key) {
            dprintf(D_ALWAYS, "SECMAN: enable_mac has no key to use, failing...\n");
            m_errstack->pushEntry(kSubsystem, 2006, "Failed to establish a crypto key.");
            return StartCommandError;
        }
        dprintf(D_SECURITY, "SECMAN: about to enable message authenticator.\n");
        SecMan::logKeyBytes(D_SECURITY, key.get());
        m_sock->encode();
        m_sock->set_digest_mode(1, key.get(), key_id.c_str());
        dprintf(D_SECURITY, "SECMAN: successfully enabled message authenticator!\n");
    }
    const bool encrypt = actions[1] == SEC_FEAT_ACT_YES;
    if (encrypt && !key) {
        dprintf(D_ALWAYS, "SECMAN: enable_enc no key to use, failing...\n");
        m_errstack->pushEntry(kSubsystem, 2006, "Failed to establish a crypto key.");
        return StartCommandError;
    }
    if (key) {
        dprintf(D_SECURITY, "SECMAN: about to enable encryption.\n");
        SecMan::logKeyBytes(D_SECURITY, key.get());
        m_sock->encode();
        m_sock->install_crypto_key(encrypt, key.get(), key_id.c_str());
        dprintf(D_SECURITY, "SECMAN: successfully enabled encryption%s.\n",
                encrypt ? "" : " (but encryption mode is off by default for this packet)");
    }
    return StartCommandContinue;
}

StartCommandOutcome SecManStartCommand::startTcpSession() {
    VARKEL_ASSERT_AS(!m_already_tried_TCP_auth, "!m_already_tried_TCP_auth");
    m_already_tried_TCP_auth = true;
    if (m_nonblocking) {
        StartCommandHooks* hooks = start_command_hooks();
        if (!m_counted_pending_socket && hooks) {
            hooks->incrementPendingSockets();
            m_counted_pending_socket = true;
        }
        auto pending = tcp_auth_in_progress().find(m_session_key);
        if (pending != tcp_auth_in_progress().end()) {
            if (!m_callback_fn) return StartCommandBlocked;
            pending->second->m_waiting_for_tcp_auth.emplace_back(this);
            dprintf(D_SECURITY, "SECMAN: waiting for pending session %s to be ready\n", m_session_key.c_str());
            return StartCommandPending;
        }
    }
    dprintf(D_SECURITY, "SECMAN: need to start a session via TCP\n");
    const char* address = m_sock->connect_address();
    auto tcp = std::make_unique<ReliSock>();
    tcp->timeout(param_get_int("SEC_TCP_SESSION_TIMEOUT", 20));
    int rc = address ? tcp->connect(address, 0, m_nonblocking) : 0;
    if (rc != 1 && !(m_nonblocking && rc == Sock::kConnectInProgress)) {
        dprintf(D_SECURITY, "SECMAN: couldn't connect via TCP to %s, failing...\n", address ? address : "(null)");
        m_errstack->pushEntryf(kSubsystem, 2003, "TCP auth connection to %s failed.", address ? address : "(null)");
        return StartCommandError;
    }
    tcp_auth_in_progress().emplace(m_session_key, classy_counted_ptr<SecManStartCommand>(this));
    m_tcp_auth_sock = std::move(tcp);
    m_tcp_auth_command = new SecManStartCommand(
        DC_AUTHENTICATE, m_tcp_auth_sock.get(), m_raw_protocol, m_errstack, m_cmd,
        m_nonblocking ? &SecManStartCommand::onTcpSessionDone : nullptr, m_nonblocking ? this : nullptr, m_nonblocking,
        m_cmd_description.c_str(), m_requested_session.empty() ? nullptr : m_requested_session.c_str(), m_sec_man);
    classy_counted_ptr<SecManStartCommand> helper = m_tcp_auth_command;
    StartCommandOutcome outcome = helper->run();
    if (m_nonblocking) return StartCommandPending;
    return tcpSessionDone(outcome == StartCommandDone, m_tcp_auth_sock.get());
}

StartCommandOutcome SecManStartCommand::tcpSessionDone(bool success, Sock* tcp) {
    classy_counted_ptr<SecManStartCommand> self(this);
    m_tcp_auth_command = nullptr;
    if (tcp) {
        tcp->end_of_message();
        tcp->close();
    }
    m_tcp_auth_sock.reset();
    StartCommandOutcome outcome;
    if (m_nonblocking && !m_callback_fn) {
        VARKEL_ASSERT_AS(m_sock == nullptr, "m_sock == 0");
        outcome = StartCommandBlocked;
    } else if (success) {
        dprintf(D_SECURITY, "SECMAN: succesfully created security session to %s via TCP!\n", m_sock->peer_text());
        outcome = step();
    } else {
        dprintf(D_SECURITY, "SECMAN: unable to create security session to %s via TCP, failing.\n", m_sock->peer_text());
        m_errstack->pushEntryf(kSubsystem, 2004, "Failed to create security session to %s with TCP.",
                               m_sock->peer_text());
        outcome = StartCommandError;
    }
    auto pending = tcp_auth_in_progress().find(m_session_key);
    if (pending != tcp_auth_in_progress().end() && pending->second.get() == this) tcp_auth_in_progress().erase(pending);
    std::vector<classy_counted_ptr<SecManStartCommand>> waiting;
    waiting.swap(m_waiting_for_tcp_auth);
    for (auto& command : waiting) command->resumeAfterTcpSession(success);
    return outcome;
}

void SecManStartCommand::resumeAfterTcpSession(bool success) {
    dprintf(D_SECURITY, "SECMAN: done waiting for TCP auth to %s (%s)\n", m_sock ? m_sock->peer_text() : "?",
            success ? "succeeded" : "failed");
    if (success) {
        finish(step());
        return;
    }
    m_errstack->pushEntryf(kSubsystem, 2004, "Was waiting for TCP auth session to %s, but it failed.",
                           m_sock ? m_sock->peer_text() : "?");
    finish(StartCommandError);
}

void SecManStartCommand::onTcpSessionDone(bool success, Sock* sock, ErrorStack* /*errstack*/, void* data) {
    classy_counted_ptr<SecManStartCommand> self(static_cast<SecManStartCommand*>(data));
    self->finish(self->tcpSessionDone(success, sock));
}

StartCommandOutcome SecManStartCommand::waitForSocketCallback() {
    StartCommandHooks* hooks = start_command_hooks();
    if (!hooks) {
        return fail(2003,
                    "StartCommand to " + std::string(m_sock->peer_text()) + " cannot wait without a daemon framework.");
    }
    if (m_sock->deadline_at() == 0) {
        m_sock->set_deadline_in(param_get_int("SEC_TCP_SESSION_DEADLINE", 120));
        m_sock_had_no_deadline = true;
    }
    std::string handler_description = "SecManStartCommand::WaitForSocketCallback " + m_cmd_description;
    classy_counted_ptr<SecManStartCommand> self(this);
    int rc = hooks->registerSocket(
        m_sock, m_sock->peer_text(), [self](Stream* stream) { return self->onSocketReady(stream); },
        handler_description.c_str());
    if (rc < 0) {
        char message[512];
        snprintf(message, sizeof message, "StartCommand to %s failed because Register_Socket returned %d.",
                 m_sock->peer_text(), rc);
        return fail(2003, message, D_SECURITY);
    }
    return StartCommandPending;
}

int SecManStartCommand::onSocketReady(Stream* /*stream*/) {
    classy_counted_ptr<SecManStartCommand> self(this);
    if (StartCommandHooks* hooks = start_command_hooks()) hooks->cancelSocket(m_sock);
    finish(step());
    return StartCommandHooks::kStreamKept;
}

StartCommandOutcome SecManStartCommand::finish(StartCommandOutcome outcome) {
    VARKEL_ASSERT_AS(outcome != StartCommandContinue, "result != StartCommandContinue");
    if (outcome == StartCommandDone) {
        const char* user = m_sock->qualifiedUser();
        dprintf(D_SECURITY, "Authorizing server '%s/%s'.\n", user ? user : "", m_sock->peer_ip_text());
        std::string deny_reason;
        if (m_sec_man.authorize(CLIENT_PERM, m_sock->peer_addr(), user, nullptr, &deny_reason) != 1) {
            m_errstack->pushEntryf(kSubsystem, 2009,
                                   "DENIED authorization of server '%s/%s' (I am acting as the client): reason: %s.",
                                   user ? user : "", m_sock->peer_ip_text(), deny_reason.c_str());
            outcome = StartCommandError;
        }
    }
    if (outcome == StartCommandPending) {
        if (m_callback_fn) return outcome;
        m_sock = nullptr;
        return StartCommandBlocked;
    }
    if (outcome == StartCommandError && m_errstack == &m_own_errstack) {
        dprintf(D_ALWAYS, "ERROR: %s\n", m_own_errstack.joinedText().c_str());
    }
    if (m_sock_had_no_deadline && m_sock) m_sock->set_deadline_at(0);
    if (m_callback_fn) {
        StartCommandCallback callback = m_callback_fn;
        void* data = m_misc_data;
        m_callback_fn = nullptr;
        m_misc_data = nullptr;
        ErrorStack* errstack = m_errstack == &m_own_errstack ? nullptr : m_errstack;
        callback(outcome == StartCommandDone, m_sock, errstack, data);
        m_errstack = &m_own_errstack;
        m_sock = nullptr;
        return StartCommandDone;
    }
    if (outcome == StartCommandBlocked) m_sock = nullptr;
    return outcome;
}

StartCommandOutcome SecMan::startCommand(int command, Sock* sock, bool raw_protocol, ErrorStack* errstack,
                                         int sub_command, StartCommandCallback callback, void* callback_data,
                                         bool non_blocking, const char* description, const char* session_id) {
    classy_counted_ptr<SecManStartCommand> start(new SecManStartCommand(command, sock, raw_protocol, errstack,
                                                                        sub_command, callback, callback_data,
                                                                        non_blocking, description, session_id, *this));
    return start->run();
}

int SecMan::authenticateSocketWithKey(ReliSock* sock, std::unique_ptr<CipherKey>* key, PermissionLevel level,
                                      ErrorStack* errstack) {
    VARKEL_ASSERT_AS(sock, "s");
    std::string methods;
    authenticationMethodsForLevel(level, methods);
    Authentication authentication(sock);
    sock->setTriedAuthentication(true);
    // The handshake keeps its state to itself: its waits for the daemon run
    // outside the caller's lock (peer_wait.h).
    PeerReadsAside aside;
    int result = authentication.authenticate(sock->peer_ip_text(), key, methods.c_str(), errstack,
                                             authenticationTimeoutForLevel(level), false);
    if (result == Authentication::kSucceeded) {
        sock->setQualifiedUser(authentication.getFullyQualifiedUser());
        sock->setAuthMethodsUsed(authentication.getMethodUsed());
        sock->setAuthName(authentication.getAuthenticatedName());
        return 1;
    }
    return 0;
}

int SecMan::authenticateSocket(ReliSock* sock, PermissionLevel level, ErrorStack* errstack) {
    return authenticateSocketWithKey(sock, nullptr, level, errstack);
}

void SecMan::logKeyBytes(int flags, const CipherKey* key) {
    // Asked at every start under a cached session: read once per
    // configuration change.
    thread_local ConfigMemo<bool> print_keys;
    if (!print_keys.get([] { return param_get_bool("SEC_DEBUG_PRINT_KEYS", false); })) return;
    static bool warned = false;
    if (!warned) {
        warned = true;
        dprintf(D_ALWAYS, "SECMAN: WARNING: SEC_DEBUG_PRINT_KEYS is on: session keys are written to the log.\n");
    }
    if (!key) {
        dprintf(flags, "KEYPRINTF: [NULL]\n");
        return;
    }
    const int length = key->keyLength();
    const int shown = length < 24 ? length : 24;
    std::string hex;
    char pair[3];
    for (int i = 0; i < shown; ++i) {
        snprintf(pair, sizeof pair, "%02x", key->keyData()[i]);
        hex += pair;
    }
    dprintf(flags, "KEYPRINTF: [%i] %s\n", length, hex.c_str());
}
