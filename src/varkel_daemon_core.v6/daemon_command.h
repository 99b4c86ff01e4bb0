// DaemonCommandProtocol: the daemon's side of one incoming command, from
// the first byte of a connection or datagram to the command handler's
// return.  It admits a datagram's session tags, lets an unregistered-command
// handler take what the command table does not know, answers a client's
// DC_AUTHENTICATE (a cookie of this process, a resumed session, or a new
// negotiation with authentication and a session key), switches integrity
// and encryption on, checks the peer's permission, caches a new session,
// and runs the handler (or answers DC_SEC_QUERY in its place).
//
// Invariants:
// - no step blocks the loop on a slow peer: every wait is a socket
//   registration (or, while a few bytes of the header sit in the socket,
//   a one-second timer), and each wait holds one reference on the object;
// - the socket's deadline bounds the whole exchange and is checked each
//   time the machine resumes;
// - a socket the protocol owns is deleted exactly once, by the finish step,
//   and runProtocol then answers STREAM_KEPT so that nobody touches it;
// - the cookie of this process is never logged, and nothing a peer sends
//   is used before it is sized.
#ifndef VARKEL_DAEMON_CORE_DAEMON_COMMAND_H
#define VARKEL_DAEMON_CORE_DAEMON_COMMAND_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "varkel_daemon_core.v6/command_protocol.h"
#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/security/permission_level.h"

class Authentication;
class CipherKey;
class KeyCacheEntry;
class DaemonCore;
class ErrorStack;
class SecMan;
class Sock;
namespace compat_lodax {
class Lodax;
}

// Service comes first: the loop calls resumeOnData through a member pointer
// of Service, which must find the Service part at the object's start.
class DaemonCommandProtocol : public Service, public CommandProtocol {
public:
    enum StepResult { kStepContinue = 0, kStepFinished = 1, kStepWaiting = 2 };
    enum Step {
        AdmitDatagram,
        WaitForTcpData,
        PeekCommand,
        ReadCommand,
        kReceiveRequest,
        Authenticate,
        AuthenticateContinue,
        EnableCrypto,
        kProveSession,
        VerifyCommand,
        SendResponse,
        ExecCommand,
    };

    DaemonCommandProtocol(Stream* stream, bool is_command_sock, bool is_shared_port_loopback);
    ~DaemonCommandProtocol() override;
    DaemonCommandProtocol(const DaemonCommandProtocol&) = delete;
    DaemonCommandProtocol& operator=(const DaemonCommandProtocol&) = delete;

    // STREAM_KEPT when the framework must leave the stream alone (waiting,
    // kept by the handler, or deleted here), else 1.
    int runProtocol();
    int doProtocol() override { return runProtocol(); }

    // The socket handler of a wait: continues the machine.
    int resumeOnData(Stream* stream);
    // The timer of a wait for the rest of a header already begun.
    void resumeOnTimer();

    Step step() const { return m_step; }
    int outcome() const { return m_outcome; }

private:
    StepResult WaitForSocketData();
    StepResult WaitForMoreBytes();
    StepResult doAdmitDatagram();
    StepResult doWaitForTcpData();
    StepResult doPeekCommand();
    StepResult doReadCommand();
    // DC_AUTHENTICATE's request is read only once it is whole: waiting for
    // the rest is the loop's, never a blocking read's.
    StepResult doReceiveRequest();
    enum class Arrival { kWhole, kAwaitData, kAwaitRest, kBroken };
    Arrival requestArrival();
    StepResult readAuthenticate();
    // The steps of reading DC_AUTHENTICATE's request.
    bool receiveClientRecord();
    bool findRequestedCommand();
    StepResult admitCookie();
    StepResult enterDatagramCommand(const compat_lodax::Lodax* policy);
    StepResult chooseStreamStep(const compat_lodax::Lodax* policy);
    // `policy`: the cached session's policy, read in place; it holds only
    // until the step returns to the loop.
    StepResult resumeSession(const compat_lodax::Lodax*& policy);
    StepResult negotiateSession();
    StepResult doAuthenticate();
    StepResult doAuthenticateContinue();
    StepResult AuthenticateFinish(bool success, const char* method_used);
    // The handshake of a plain command that needs a mapped user.
    StepResult startMappedUserAuthentication();
    StepResult finishMappedUserAuthentication(bool success);
    StepResult doEnableCrypto();
    // The session key bound to this connection (connection_keys.h).
    CipherKey connectionKey(const char* purpose) const;
    // A resumed keyed session, or a new one that has a key: the client's
    // first message under integrity with the key confirms the command (and,
    // resumed, answers this connection's challenge) before the session's
    // user is granted.
    StepResult doProveSession();
    // A resumed TCP session: the text of this connection the proof must
    // answer, sent to the client before anything else.
    bool sendChallenge();
    bool proofStillToCome();
    // Why the proof read from the stream is refused, or null.
    const char* proofRefusal();
    // Whether the peer may resume the session; logs and answers false when
    // it is refused.
    bool mayResume(const KeyCacheEntry& session);
    StepResult doVerifyCommand();
    StepResult doSendResponse();
    StepResult sendNewSession();
    StepResult doExecCommand();
    StepResult sendSecQueryReply();
    int finishProtocol();
    StepResult fail();
    // Until its handler runs, a connection is one of the admission waits
    // (see first_message_waits.h): under the first message's deadline until
    // that message is whole, then under the handshake's.
    void beginFirstMessageWait();
    void beginHandshakeWait();
    // The handler runs now: the wait ends, and so does the deadline set here.
    void endAdmissionWait();
    // Closes a connection not yet admitted to its handler.
    void dropIdleConnection(const char* why);
    // Admits one tag of a datagram (digest or cipher); false fails it.
    bool admitTag(const char* key_id, bool cipher, std::string& user);
    void reportInvalidDatagramSession(const std::string& session_id, const char* return_address);
    // Peeks up to `peek` bytes of the TCP header (and command) into m_head
    // (all m_head holds on a connection accepted here) and returns how many
    // are waiting; -1 when the peer closed before `wanted` of them came.
    int headerBytesReady(int wanted, int peek);
    // The header bytes the command peek looks at: with an unregistered-
    // command handler, the command number too.
    bool peeksCommand() const;
    const char* peer() const;
    const char* commandDescription() const;
    PermissionLevel commandLevel() const;
    bool commandNeedsMappedUser() const;

    Sock* m_sock;
    DaemonCore* m_dc;
    SecMan* m_security;
    bool m_tcp;
    bool m_may_wait;
    bool m_owns_sock;
    bool m_is_shared_port_loopback;
    Step m_step;
    int m_outcome = 0;
    int m_req = 0;
    int m_real_cmd = 0;
    int m_auth_cmd = 0;
    bool m_cmd_known = false;
    int m_cmd_row = -1;
    bool m_payload_may_be_empty = false;
    bool m_new_session = false;
    int m_verdict = 0;
    int m_encryption_action = 0;
    int m_integrity_action = 0;
    // This daemon's own level asks for Encryption or Integrity REQUIRED, so
    // no key that crossed in the clear will do.
    bool m_key_must_be_protected = false;
    // The handshake under way was started by VerifyCommand.
    bool m_auth_for_verify = false;
    // A resumed session with a key, not authenticated again: the client
    // must show the key before the command runs.
    bool m_resume_must_prove = false;
    // A new session with a key: the client confirms the command under it.
    bool m_new_must_confirm = false;
    // That confirmation was read (the client sends no empty message then).
    bool m_confirmed = false;
    // The resumed connection's challenge.
    std::string m_challenge;
    // The digests of the client's request as received and of the policy
    // reply as sent (empty when none was), which the client's confirmation
    // or proof must match.
    std::string m_request_digest;
    std::string m_reply_digest;
    // The session whose key a datagram's digest or cipher verified.
    std::string m_proven_session;
    std::string m_peer_user;
    std::string m_sid;
    std::unique_ptr<CipherKey> m_session_key;
    std::unique_ptr<compat_lodax::Lodax> m_session_policy;
    std::unique_ptr<compat_lodax::Lodax> m_client_record;
    std::unique_ptr<ErrorStack> m_auth_errors;
    std::unique_ptr<Authentication> m_authenticator;
    double m_created_at = 0;
    double m_waited_seconds = 0;
    double m_wait_started_at = 0;
    bool m_deadline_set_here = false;
    // The deadline in force is the first message's, or the handshake's.
    bool m_first_message_deadline = false;
    // The first message is whole: what remains before the handler is the
    // handshake.
    bool m_first_message_whole = false;
    int m_sock_registration = -1;
    int m_timer = -1;
    // The last peek of the header: nothing is read before ReadCommand, so
    // bytes seen once stay valid and are not peeked for again.  A
    // connection accepted here is peeked for as much of its first message
    // as fits, which ReadCommand then takes without reading it again.
    unsigned char m_head[4096] = {};
    int m_head_bytes = 0;
};

// The maker dispatch installs by default.
CommandProtocol* make_daemon_command_protocol(Stream* stream, bool is_command_sock, bool is_shared_port_loopback);

// Tests: forgets when each session was last reported invalid to its sender.
void reset_invalid_session_reports();

// The version text ("$VarkelVersion: M.m.s build $") a new session
// announces to the peer as its "RemoteVersion": this build's marker unless
// the program set another before taking commands (a test peer that plays
// an older daemon).  An empty text restores the build's marker.
void set_announced_version(const std::string& version_text);
const char* announced_version();

#endif
