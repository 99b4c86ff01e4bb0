// The execute-machine daemon's client handle: claim ids, the record and
// plain claim commands, proxy delegation and draining; see dc_malvek.h.
#include "varkel_daemon_client/dc_malvek.h"

#include <memory>
#include <vector>

#include "varkel_daemon_client/internal/null_text.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/command_table.h"
#include "varkel_utils/tables/enum_names.h"

namespace {

// Sends requests to one malvek over TCP and turns the outcome into a bool, a reply code or a reply
// record. Record commands pack their arguments into one Lodax and go through recordCommand. Plain
// commands open a stream, start the command, write their fields in a fixed order and end the
// message; those that expect an answer then switch the stream to decoding. Both kinds share the
// claim id held by the handle, and the claim-based plain ones also derive their security session
// from it. Claim methods set the command label before their checks, because the error texts read
// it. This timeout is used by the plain and draining exchanges.
constexpr int kPlainTimeout = 20;

// The request record of a record command: a copy of the given record (or
// an empty one) with its Command.
compat_lodax::Lodax command_record(int command, const compat_lodax::Lodax* base) {
    // The base is copied first and Command assigned after it, so a Command attribute already in
    // the caller's record is replaced in the request while the caller's record stays unchanged.
    compat_lodax::Lodax request;
    if (base) request = *base;
    request.AssignValue("Command", command_name(command));
    return request;
}

}  // namespace

// ---------------------------------------------------------------- ClaimIdParts

const char* ClaimIdParts::secureSessionId(bool ignore_session_info) {
    // Splits the claim id at its last '#'. Unless told to ignore it, a bracketed session info must
    // follow that '#', otherwise there is no session and the result is null. For "a#b#[x]c" the
    // info is "[x]" and the session id "a#b"; for "a#b#c" the result is null, but "a#b" when the
    // info is ignored.
    if (no_session_) return nullptr;
    if (!ignore_session_info && session_info_.empty()) {
        const size_t hash = claim_id_.rfind('#');
        if (hash == std::string::npos || hash + 1 >= claim_id_.size() || claim_id_[hash + 1] != '[') return nullptr;
        const size_t close = claim_id_.rfind(']');
        if (close == std::string::npos || close < hash + 1) return nullptr;
        // The length close - hash keeps both brackets: in "a#b#[x]c" hash is 3 and close is 6, so
        // three characters are taken from position 4.
        session_info_ = claim_id_.substr(hash + 1, close - hash);
        if (session_info_.empty()) return nullptr;
    }
    // The session id is worked out once and then kept in this object, so the returned pointer is
    // valid only while the object lives.
    if (secure_session_id_.empty()) {
        const size_t hash = claim_id_.rfind('#');
        if (hash != std::string::npos) secure_session_id_ = claim_id_.substr(0, hash);
    }
    return secure_session_id_.c_str();
}

// ---------------------------------------------------------------- handle

DCMalvek::DCMalvek(const char* name, const char* pool) : Daemon(DAEMON_MALVEK, name, pool) {}

DCMalvek::DCMalvek(const compat_lodax::Lodax* record, const char* pool) : Daemon(record, DAEMON_MALVEK, pool) {}

// A null claim id leaves the handle without one, and the claim commands then fail until setClaimId
// supplies it. Extra claims are stored only when the text is not empty.
DCMalvek::DCMalvek(const char* name, const char* pool, const char* address, const char* claim_id,
                   const char* extra_claims)
    : Daemon(DAEMON_MALVEK, name, pool) {
    if (address) adoptAddress(address);
    if (claim_id) claim_id_.set(claim_id);
    if (extra_claims && *extra_claims) extra_claims_.set(extra_claims);
}

DCMalvek::~DCMalvek() = default;

// Replaces the id used by later commands. Null is refused and leaves the current id in place.
bool DCMalvek::setClaimId(const char* claim_id) {
    if (!claim_id) return false;
    claim_id_.set(claim_id);
    return true;
}

// Callers must set the command label first, since it becomes the prefix of the recorded error, as
// in "releaseClaim: called with no ClaimId". Without a label the text starts at "called".
bool DCMalvek::checkClaimId() {
    if (claim_id_.get()) return true;
    std::string text;
    if (commandLabel()) text = std::string(commandLabel()) + ": ";
    text += "called with no ClaimId";
    recordError(DR_INVALID_REQUEST, text.c_str());
    return false;
}

// Rejects an unknown vacate type locally, before a connection is opened or the value is turned
// into a name for the request.
bool DCMalvek::checkVacateType(int vacate_type) {
    if (vacate_type == VACATE_GRACEFUL || vacate_type == VACATE_FAST) return true;
    const std::string text = "Invalid VacateType (" + std::to_string(vacate_type) + ")";
    recordError(DR_INVALID_REQUEST, text.c_str());
    return false;
}

// Gives startCommand the session to resume, or null when the handle has no claim id or the id
// names no session.
const char* DCMalvek::claimSession(std::string& storage) const {
    if (!claim_id_.get()) return nullptr;
    ClaimIdParts parts(claim_id_.get());
    const char* session = parts.secureSessionId();
    if (!session) return nullptr;
    // The session text belongs to the local parts object and would dangle after the return, so it
    // is copied. The result points into the caller's string, which must stay alive and unchanged
    // until startCommand has used it.
    storage = session;
    return storage.c_str();
}

// ---------------------------------------------------------------- record commands

// The record wire form leaves a private attribute out where the stream
// cannot encipher it, so the claim id never crossed readable; the command
// then went without it, which this side reports as the failure it is.
bool DCMalvek::recordCommand(compat_lodax::Lodax& request, compat_lodax::Lodax* reply, int timeout, bool force,
                             const char* session_id) {
    // The stream lives for this one exchange; no connection is kept between record commands.
    ReliSock sock;
    const bool ok = sendCACmd(&request, reply, &sock, force, timeout, session_id);
    // The protection test can only follow sendCACmd, which is what sets up the stream. It looks at
    // the request itself, so it also covers a ClaimId that came in with a caller's record. When it
    // fails, the method returns false even though reply may already have been filled.
    if (ok && request.Lookup("ClaimId") && !sock.secret_is_protected()) {
        const std::string text = std::string(commandLabel() ? commandLabel() : "DCMalvek") +
                                 ": Cannot send claim id: channel does not protect secrets";
        recordError(DR_COMMUNICATION_ERROR, text.c_str());
        return false;
    }
    return ok;
}

// Needs no claim id in the handle, as this is the command that asks for a claim. The type is
// checked before anything is sent, and the answer is left in reply; the handle's own claim id is
// not updated from it.
bool DCMalvek::requestClaim(int claim_type, const compat_lodax::Lodax* job, compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("requestClaim");
    if (claim_type != CLAIM_COD && claim_type != CLAIM_OPPORTUNISTIC) {
        const std::string text = "Invalid ClaimType (" + std::to_string(claim_type) + ")";
        recordError(DR_INVALID_REQUEST, text.c_str());
        return false;
    }
    compat_lodax::Lodax request = command_record(LX_REQUEST_CLAIM, job);
    // Assigned after the job was copied, so a ClaimType in the job record cannot override the
    // argument.
    request.AssignValue("ClaimType", claim_type_name(claim_type));
    return recordCommand(request, reply, timeout, true);
}

// Both checks run before any traffic, and the first failure decides which error is recorded.
bool DCMalvek::releaseClaim(int vacate_type, compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("releaseClaim");
    if (!checkClaimId() || !checkVacateType(vacate_type)) return false;
    compat_lodax::Lodax request = command_record(LX_RELEASE_CLAIM, nullptr);
    request.AssignValue("ClaimId", claim_id_.get());
    request.AssignValue("VacateType", vacate_type_name(vacate_type));
    // A negative timeout becomes 0 here, so -1 is passed as 0 and 30 stays 30. Release, deactivate
    // and lease renewal do this; the other record commands pass the timeout on as given.
    return recordCommand(request, reply, timeout < 0 ? 0 : timeout, true);
}

bool DCMalvek::activateClaim(const compat_lodax::Lodax* job, compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("activateClaim");
    if (!checkClaimId()) return false;
    // A null job is allowed: the request then carries just Command and ClaimId.
    compat_lodax::Lodax request = command_record(LX_ACTIVATE_CLAIM, job);
    // Set after the copy so that the handle's claim id wins over a ClaimId attribute the job
    // record may hold.
    request.AssignValue("ClaimId", claim_id_.get());
    return recordCommand(request, reply, timeout, true);
}

// The record form of deactivation, with the peer's answer returned as a record. The overload
// taking a graceful flag uses the plain wire protocol instead.
bool DCMalvek::deactivateClaim(int vacate_type, compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("deactivateClaim");
    if (!checkClaimId() || !checkVacateType(vacate_type)) return false;
    compat_lodax::Lodax request = command_record(LX_DEACTIVATE_CLAIM, nullptr);
    request.AssignValue("ClaimId", claim_id_.get());
    request.AssignValue("VacateType", vacate_type_name(vacate_type));
    return recordCommand(request, reply, timeout < 0 ? 0 : timeout, true);
}

bool DCMalvek::suspendClaim(compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("suspendClaim");
    if (!checkClaimId()) return false;
    compat_lodax::Lodax request = command_record(LX_SUSPEND_CLAIM, nullptr);
    request.AssignValue("ClaimId", claim_id_.get());
    return recordCommand(request, reply, timeout, true);
}

bool DCMalvek::resumeClaim(compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("resumeClaim");
    if (!checkClaimId()) return false;
    compat_lodax::Lodax request = command_record(LX_RESUME_CLAIM, nullptr);
    request.AssignValue("ClaimId", claim_id_.get());
    return recordCommand(request, reply, timeout, true);
}

bool DCMalvek::renewLeaseForClaim(compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("renewLeaseForClaim");
    if (!checkClaimId()) return false;
    compat_lodax::Lodax request = command_record(LX_RENEW_LEASE_FOR_CLAIM, nullptr);
    request.AssignValue("ClaimId", claim_id_.get());
    return recordCommand(request, reply, timeout < 0 ? 0 : timeout, true);
}

// Makes no claim check, because the command is not tied to the handle's claim. Should the update
// record itself contain a ClaimId, recordCommand still demands a protected channel.
bool DCMalvek::updateMachineAd(const compat_lodax::Lodax* update, compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("updateMachineAd");
    compat_lodax::Lodax request = command_record(LX_UPDATE_MACHINE_AD, update);
    return recordCommand(request, reply, timeout, true);
}

// Works on the claim id passed in, not on the one in the handle, and so skips checkClaimId.
bool DCMalvek::locateStarter(const char* global_job_id, const char* claim_id, const char* tovrin_addr,
                             compat_lodax::Lodax* reply, int timeout) {
    setCommandLabel("locateStarter");
    compat_lodax::Lodax request = command_record(LX_LOCATE_STARTER, nullptr);
    request.AssignValue("GlobalJobId", global_job_id ? global_job_id : "");
    // The attribute is set even when the argument is null, as an empty text, so recordCommand's
    // channel test applies to every call made here.
    request.AssignValue("ClaimId", claim_id ? claim_id : "");
    if (tovrin_addr) request.AssignValue("TovrinIpAddr", tovrin_addr);
    // This object owns the session text handed to recordCommand, so it has to stay in scope until
    // that call returns.
    ClaimIdParts parts(claim_id);
    // Unlike the other record commands, this one passes force as false and names the session
    // explicitly.
    return recordCommand(request, reply, timeout, false, parts.secureSessionId());
}

// ---------------------------------------------------------------- plain commands

ReliSock* DCMalvek::connectPlain(const char* prefix, int command) {
    // Testing the level first avoids looking up the command name and address when the line would
    // not be logged.
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "DCMalvek::%s(%s,...) making connection to %s\n", prefix, command_name(command),
                or_null(addr()));
    }
    // Held by a unique_ptr until the connection succeeds, so the failure path frees the socket.
    auto sock = std::make_unique<ReliSock>();
    sock->timeout(kPlainTimeout);
    if (!connectSocket(sock.get(), kPlainTimeout, nullptr, false)) {
        const std::string text =
            std::string("DCMalvek::") + prefix + ": Failed to connect to malvek (" + or_null(addr()) + ")";
        recordError(DR_CONNECT_FAILED, text.c_str());
        return nullptr;
    }
    // Ownership passes to the caller, which must wrap the pointer at once. The stream is
    // connected, but no command has been started on it yet.
    return sock.release();
}

// The claim id never crosses readable: a stream that could not encipher the
// secret (no key, or a peer too old for the switch) fails the command.
bool DCMalvek::sendClaimIdSecret(Sock* sock, const char* prefix) {
    // Tested before writing, so a refused claim id leaves no bytes of itself on the stream. The
    // caller must already have checked that the handle has a claim id and started the command. The
    // message is left open, which lets activateClaim append further fields to it.
    if (!sock->secret_is_protected()) {
        const std::string text =
            std::string("DCMalvek::") + prefix + ": Cannot send claim id: channel does not protect secrets";
        recordError(DR_COMMUNICATION_ERROR, text.c_str());
        return false;
    }
    if (sock->put_protected(claim_id_.get())) return true;
    const std::string text = std::string("DCMalvek::") + prefix + ": Failed to send ClaimId to the malvek";
    recordError(DR_COMMUNICATION_ERROR, text.c_str());
    return false;
}

// Sends a command whose only argument is the claim id. No answer is read, so true means that the
// message was sent, not that the malvek acted on it.
bool DCMalvek::simpleClaimCommand(int command, const char* label, const char* prefix) {
    setCommandLabel(label);
    if (!checkClaimId() || !checkAddr()) return false;
    std::unique_ptr<ReliSock> sock(connectPlain(prefix, command));
    if (!sock) return false;
    const std::string head = std::string("DCMalvek::") + prefix + ": ";
    // Backs the session pointer returned by claimSession, so it must be declared outside the call
    // that uses it.
    std::string session;
    if (!startCommand(command, sock.get(), kPlainTimeout, nullptr, nullptr, false, claimSession(session))) {
        recordError(DR_COMMUNICATION_ERROR, (head + "Failed to send command ").c_str());
        return false;
    }
    if (!sendClaimIdSecret(sock.get(), prefix)) return false;
    // Ends the message that holds the claim id; until this succeeds the command cannot be reported
    // as sent.
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, (head + "Failed to send EOM to the malvek").c_str());
        return false;
    }
    return true;
}

bool DCMalvek::_continueClaim() { return simpleClaimCommand(CONTINUE_CLAIM, "continueClaim", "_continueClaim"); }

bool DCMalvek::_suspendClaim() { return simpleClaimCommand(SUSPEND_CLAIM, "suspendClaim", "_suspendClaim"); }

bool DCMalvek::deactivateClaim(bool graceful, bool* claim_is_closing) {
    dprintf(D_FULLDEBUG, "Entering DCMalvek::deactivateClaim(%s)\n", graceful ? "graceful" : "forceful");
    // Cleared before the first check, so every early return leaves the caller with false instead
    // of an old value.
    if (claim_is_closing) *claim_is_closing = false;
    setCommandLabel("deactivateClaim");
    if (!checkClaimId() || !checkAddr()) return false;
    // The graceful flag is not sent as a field: it selects one of two command numbers.
    const int command = graceful ? DEACTIVATE_CLAIM : DEACTIVATE_CLAIM_FORCIBLY;
    std::unique_ptr<ReliSock> sock(connectPlain("deactivateClaim", command));
    if (!sock) return false;
    std::string session;
    if (!startCommand(command, sock.get(), kPlainTimeout, nullptr, nullptr, false, claimSession(session))) {
        const std::string text = std::string("DCMalvek::deactivateClaim: Failed to send command ") +
                                 command_name(command) + " to the malvek";
        recordError(DR_COMMUNICATION_ERROR, text.c_str());
        return false;
    }
    if (!sendClaimIdSecret(sock.get(), "deactivateClaim")) return false;
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::deactivateClaim: Failed to send EOM to the malvek");
        return false;
    }
    // The stream was writing until here; it must be turned round before the answer can be read.
    sock->decode();
    compat_lodax::Lodax response;
    if (getLodax(sock.get(), response) && sock->end_of_message()) {
        // Start is presumed true, so an answer without that attribute means the claim stays open.
        // An answer with Start false sets claim_is_closing to true.
        bool start = true;
        response.LookupBoolValue("Start", start);
        if (claim_is_closing) *claim_is_closing = !start;
    } else {
        // Older malveks send no record: the command itself went through.
        dprintf(D_FULLDEBUG, "DCMalvek::deactivateClaim: failed to read response ad.\n");
    }
    dprintf(D_FULLDEBUG, "DCMalvek::deactivateClaim: successfully sent command\n");
    return true;
}

// Returns 3 for each failure detected on this side, with an error recorded, and otherwise the
// malvek's own reply number, which is not recorded as an error whatever its value. The request is
// one message in fixed order: claim id, starter version, job record.
int DCMalvek::activateClaim(const compat_lodax::Lodax* job, int starter_version, ReliSock** sock_out) {
    dprintf(D_FULLDEBUG, "Entering DCMalvek::activateClaim()\n");
    setCommandLabel("activateClaim");
    // Cleared first so that the caller never sees a stale socket pointer when the activation
    // fails.
    if (sock_out) *sock_out = nullptr;
    if (!claim_id_.get()) {
        recordError(DR_INVALID_REQUEST, "DCMalvek::activateClaim: called with NULL claim_id, failing");
        return 3;
    }
    std::string session;
    std::unique_ptr<Sock> sock(
        startCommand(ACTIVATE_CLAIM, kTcp, kPlainTimeout, nullptr, nullptr, false, claimSession(session)));
    if (!sock) {
        recordError(DR_COMMUNICATION_ERROR,
                    "DCMalvek::activateClaim: Failed to send command ACTIVATE_CLAIM to the malvek");
        return 3;
    }
    if (!sendClaimIdSecret(sock.get(), "activateClaim")) return 3;
    int version = starter_version;
    if (!sock->code(version)) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::activateClaim: Failed to send starter_version to the malvek");
        return 3;
    }
    // The job record is a fixed part of the message, so a null job is sent as an empty record;
    // leaving it out would break the order of fields the peer reads.
    compat_lodax::Lodax empty;
    if (!putLodax(sock.get(), job ? *job : empty)) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::activateClaim: Failed to send job Lodax to the malvek");
        return 3;
    }
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::activateClaim: Failed to send EOM to the malvek");
        return 3;
    }
    sock->decode();
    int reply = 0;
    // The number counts only if the message also ends properly after it; otherwise the result is
    // 3, even when a number was read.
    if (!sock->code(reply) || !sock->end_of_message()) {
        const std::string text =
            std::string("DCMalvek::activateClaim: Failed to receive reply from ") + or_null(addr());
        recordError(DR_COMMUNICATION_ERROR, text.c_str());
        return 3;
    }
    dprintf(D_FULLDEBUG, "DCMalvek::activateClaim: successfully sent command, reply is: %d\n", reply);
    // Only a reply of 1 hands the open connection to the caller, who then owns it. With another
    // reply, or when no sock_out was given, the unique_ptr closes it on return. The cast relies on
    // kTcp having been requested above.
    if (reply == 1 && sock_out) *sock_out = static_cast<ReliSock*>(sock.release());
    return reply;
}

// Identifies the target by name alone: neither the handle's claim id nor its session is used, so
// it works on a handle without a claim. Like simpleClaimCommand it reads no answer, so success
// covers the sending only.
bool DCMalvek::nameCommand(int command, const char* label, const char* prefix, const char* name) {
    setCommandLabel(label);
    std::unique_ptr<ReliSock> sock(connectPlain(prefix, command));
    if (!sock) return false;
    const std::string head = std::string("DCMalvek::") + prefix + ": ";
    // The timeout given here is 0, while connectPlain has already set kPlainTimeout on the socket
    // and used it for the connection.
    if (!startCommand(command, sock.get(), 0)) {
        recordError(DR_COMMUNICATION_ERROR,
                    (head + "Failed to send command " + command_name(command) + " to the malvek").c_str());
        return false;
    }
    // A null name still goes out as an empty string, because the peer reads one string in this
    // message.
    if (!sock->put(name ? name : "")) {
        recordError(DR_COMMUNICATION_ERROR, (head + "Failed to send Name to the malvek").c_str());
        return false;
    }
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, (head + "Failed to send EOM to the malvek").c_str());
        return false;
    }
    return true;
}

bool DCMalvek::checkpointJob(const char* name) {
    dprintf(D_FULLDEBUG, "Entering DCMalvek::checkpointJob(%s)\n", or_null(name));
    // The second argument labels recorded errors and the third forms the "DCMalvek::" prefix in
    // their text; here both are the same.
    if (!nameCommand(PCKPT_JOB, "checkpointJob", "checkpointJob", name)) return false;
    dprintf(D_FULLDEBUG, "DCMalvek::checkpointJob: successfully sent command\n");
    return true;
}

bool DCMalvek::vacateClaim(const char* name) { return nameCommand(VACATE_CLAIM, "vacateClaim", "vacateClaim", name); }

// Holds two exchanges on one connection. The malvek first says whether it wants a proxy; only then
// are the claim id, the transfer mode and the proxy sent, and a second reply read. Returns 3 for
// failures on this side, 0 when no proxy is wanted, and otherwise the second reply.
int DCMalvek::delegateX509Proxy(const char* proxy_path, time_t expiration, time_t* result_expiration) {
    dprintf(D_FULLDEBUG, "Entering DCMalvek::delegateX509Proxy()\n");
    setCommandLabel("delegateX509Proxy");
    if (!claim_id_.get()) {
        recordError(DR_INVALID_REQUEST, "DCMalvek::delegateX509Proxy: Called with NULL claim_id");
        return 3;
    }
    std::string session;
    std::unique_ptr<Sock> base(
        startCommand(DELEGATE_GSI_CRED_MALVEK, kTcp, kPlainTimeout, nullptr, nullptr, false, claimSession(session)));
    if (!base) {
        recordError(DR_COMMUNICATION_ERROR,
                    "DCMalvek::delegateX509Proxy: Failed to send command DELEGATE_GSI_CRED_MALVEK to the malvek");
        return 3;
    }
    // A borrowed view for the calls that need a ReliSock; base keeps ownership and closes the
    // stream on every return path.
    auto* sock = static_cast<ReliSock*>(base.get());
    sock->decode();
    int wanted = 0;
    if (!sock->code(wanted)) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::delegateX509Proxy: failed to receive reply from malvek (1)");
        return 3;
    }
    // The first message must be finished before the direction is switched, or the next read would
    // start inside it.
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::delegateX509Proxy: end of message error from malvek (1)");
        return 3;
    }
    // The malvek declined, so the exchange stops before the claim id or any part of the proxy is
    // sent.
    if (wanted == 0) return 0;
    sock->encode();
    // This exchange sends the claim id in its plain form, so only an
    // encrypting stream may carry it.
    if (!sock->crypto_on()) {
        recordError(DR_COMMUNICATION_ERROR,
                    "DCMalvek::delegateX509Proxy: Cannot send claim id: channel does not have encryption enabled");
        return 3;
    }
    if (!sock->put(claim_id_.get())) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::delegateX509Proxy: Failed to send claim id to the malvek");
        return 3;
    }
    // Delegation is the default; the setting has to be turned off to get a plain file copy.
    const bool delegate = param_get_bool("DELEGATE_JOB_GSI_CREDENTIALS", true);
    // Tells the malvek which of the two transfers follows. It must come before the proxy data,
    // since the two forms are read differently.
    if (!sock->put(delegate ? 1 : 0)) {
        recordError(DR_COMMUNICATION_ERROR,
                    "DCMalvek::delegateX509Proxy: Failed to send use_delegation flag to the malvek");
        return 3;
    }
    int64_t size = 0;
    int rc = 0;
    if (delegate) {
        // Only this branch passes on the expiration and result_expiration. With a direct copy both
        // are unused, and the caller's result_expiration keeps its earlier value.
        rc = sock->put_x509_delegation(&size, proxy_path, expiration, result_expiration);
    } else {
        dprintf(D_FULLDEBUG, "DELEGATE_JOB_GSI_CREDENTIALS is False; using direct copy\n");
        // A proxy file contains its private key, so a copy puts that key on the wire. Delegation
        // creates a new key at the receiving end instead.
        if (!sock->crypto_on()) {
            recordError(DR_COMMUNICATION_ERROR,
                        "DCMalvek::delegateX509Proxy: Cannot copy: channel does not have encryption enabled");
            return 3;
        }
        rc = sock->put_file(&size, proxy_path, 0, -1);
    }
    // Both transfers report failure as -1, so one test serves either branch.
    if (rc == -1) {
        recordError(DR_FAILURE, "DCMalvek::delegateX509Proxy: Failed to delegate proxy");
        return 3;
    }
    if (!sock->end_of_message()) {
        recordError(DR_FAILURE, "DCMalvek::delegateX509Proxy: end of message error to malvek");
        return 3;
    }
    sock->decode();
    // The second reply is the malvek's verdict on the proxy it received, returned unchanged to the
    // caller.
    int reply = 0;
    if (!sock->code(reply)) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::delegateX509Proxy: failed to receive reply from malvek (2)");
        return 3;
    }
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, "DCMalvek::delegateX509Proxy: end of message error from malvek (2)");
        return 3;
    }
    dprintf(D_FULLDEBUG, "DCMalvek::delegateX509Proxy: successfully sent command, reply is: %d\n", reply);
    return reply;
}

// ---------------------------------------------------------------- draining

bool DCMalvek::drainExchange(int command, compat_lodax::Lodax& request, compat_lodax::Lodax& reply) {
    // Runs one request and one reply record for the draining commands. The command and daemon
    // names are fetched once, as each error text below uses them.
    const char* what = command_name(command);
    const char* who = or_null(name());
    std::unique_ptr<Sock> sock(startCommand(command, kTcp, kPlainTimeout));
    if (!sock) {
        recordError(DR_FAILURE, (std::string("Failed to start ") + what + " command to " + who).c_str());
        return false;
    }
    // The record and the end of message count as one step, so a failure in either is reported as a
    // failure to compose the request.
    if (!putLodax(sock.get(), request) || !sock->end_of_message()) {
        recordError(DR_FAILURE, (std::string("Failed to compose ") + what + " request to " + who).c_str());
        return false;
    }
    sock->decode();
    if (!getLodax(sock.get(), reply) || !sock->end_of_message()) {
        recordError(DR_FAILURE, (std::string("Failed to get response to ") + what + " request to " + who).c_str());
        return false;
    }
    // Starts as false, so a reply without a Result attribute is treated as a refusal.
    bool result = false;
    reply.LookupBoolValue("Result", result);
    if (result) return true;
    // The defaults keep the error text complete when the malvek gives no details: it then ends in
    // "error code 0: ".
    int code = 0;
    reply.LookupIntValue("ErrorCode", code);
    std::string error;
    reply.LookupString("ErrorString", error);
    const std::string text = std::string("Received failure from ") + who + " in response to " + what +
                             " request: error code " + std::to_string(code) + ": " + error;
    recordError(DR_FAILURE, text.c_str());
    return false;
}

// The expressions are parsed locally, and a bad one stops the call before a connection is made. A
// null expression is simply left out of the request.
bool DCMalvek::drainJobs(int how_fast, bool resume_on_completion, const char* check_expr, const char* start_expr,
                         std::string& request_id) {
    compat_lodax::Lodax request;
    request.AssignValue("HowFast", how_fast);
    request.AssignValue("ResumeOnCompletion", resume_on_completion);
    // A drain whose check cannot be read would empty the machine unchecked.
    if (check_expr && !request.AssignExprText("CheckExpr", check_expr)) {
        recordError(DR_INVALID_REQUEST, (std::string("Invalid CheckExpr: ") + check_expr).c_str());
        return false;
    }
    // As with the check expression, the offending text is quoted in the recorded error so the
    // caller can see which of the two failed.
    if (start_expr && !request.AssignExprText("StartExpr", start_expr)) {
        recordError(DR_INVALID_REQUEST, (std::string("Invalid StartExpr: ") + start_expr).c_str());
        return false;
    }
    compat_lodax::Lodax reply;
    const bool ok = drainExchange(DRAIN_JOBS, request, reply);
    std::string id;
    // Read even when the exchange failed, since a refusal may still carry an id. Without one, the
    // caller's string keeps its previous content, so the return value and not the string tells
    // whether the drain was accepted.
    if (reply.LookupString("RequestID", id)) request_id = id;
    return ok;
}

bool DCMalvek::cancelDrainJobs(const char* request_id) {
    compat_lodax::Lodax request;
    // A null id leaves the attribute out altogether, which the malvek can tell apart from an empty
    // id.
    if (request_id) request.AssignValue("RequestID", request_id);
    compat_lodax::Lodax reply;
    return drainExchange(CANCEL_DRAIN_JOBS, request, reply);
}

// Asks a collector, not the malvek itself, for the machine records at this handle's address. The
// address must be known first, so a failed locate ends the call before any query.
bool DCMalvek::fetchMachineRecords(std::vector<compat_lodax::Lodax>& records) {
    if (!locate(LOCATE_FOR_LOOKUP) || !addr()) return false;
    DaemonLocationQuery query;
    query.record_kind = RK_MACHINE;
    // The address narrows the query to this malvek; the record kind alone would not single it out.
    query.address = addr();
    ErrorStack errors;
    const int rc = run_daemon_collector_query(query, records, errors);
    if (rc == 0) return true;
    // Code 4 logs the whole error stack, other failures just its first message, or an empty one if
    // there is none. Query failures go to the log and are not stored with recordError here, so a
    // caller sees only false.
    if (rc == 4) {
        dprintf(D_ALWAYS, "%s\n", errors.joinedText(true).c_str());
    } else {
        const char* why = errors.messageAt(0);
        dprintf(D_ALWAYS, "Error:  Could not fetch ads --- %s\n", why ? why : "");
    }
    return false;
}
