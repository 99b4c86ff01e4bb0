// The claim request, claim swap and claim-id messages, and the handle
// operations that send the first two; see claim_messages.h.
#include "varkel_daemon_client/internal/claim_messages.h"

#include <memory>

#include "varkel_daemon_client/dc_malvek.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// The reply comes right behind the request: a short read time-out.
constexpr int kReplyTimeout = 1;

// A claim id in the secret form, refused where nothing would encipher it.
bool put_claim_id(Sock* sock, const std::string& claim_id) {
    // The protection check comes first, so on a channel that can't protect it the id is never
    // written. The false result then makes the calling encodeBody fail the whole message.
    return sock->secret_is_protected() && sock->put_protected(claim_id.c_str());
}

bool get_claim_id(Sock* sock, std::string& claim_id) {
    const char* text = nullptr;
    int count = 0;
    if (!sock->get_secret(text, count)) return false;
    // A null text from a successful read becomes an empty id. A failed read returns earlier and
    // leaves claim_id as it was.
    claim_id = text ? text : "";
    return true;
}

}  // namespace

// ---------------------------------------------------------------- ClaimMalvekMsg

ClaimMalvekMsg::ClaimMalvekMsg(const char* claim_id, const char* extra_claims, const compat_lodax::Lodax& job,
                               const char* description, const char* requester_address, int interval)
    : DCMsg(REQUEST_CLAIM),
      claim_id_(claim_id ? claim_id : ""),
      extra_claims_(extra_claims ? extra_claims : ""),
      job_(job),
      description_(description ? description : ""),
      requester_address_(requester_address ? requester_address : ""),
      interval_(interval) {}

// Fills in the job record and writes the request in the order the && chain gives: claim id, job,
// requester address, interval, extra claims. The chain stops at the first write that fails, and
// the message is then failed through onSocketFailed.
bool ClaimMalvekMsg::encodeBody(DCMessenger*, Sock* sock) {
    // The peer's identity and address are kept in the message because they come from the socket,
    // which is at hand only during the exchange. A missing address is stored as empty text.
    malvek_identity_ = sock->qualifiedUser();
    const char* peer = sock->peer_ip_text();
    malvek_address_ = peer ? peer : "";
    // The inner lookup is the default of the outer one: CLAIM_PARTITIONABLE_LEFTOVERS decides when
    // it is set, otherwise NEGOTIATOR_USE_SLOT_WEIGHTS does, and with neither set the value is
    // false.
    job_.AssignValue("_varkel_SEND_LEFTOVERS", param_get_bool("CLAIM_PARTITIONABLE_LEFTOVERS",
                                                              param_get_bool("NEGOTIATOR_USE_SLOT_WEIGHTS", false)));
    job_.AssignValue("_varkel_SEND_PAIRED_SLOT", param_get_bool("CLAIM_PAIRED_SLOT", true));
    job_.AssignValue("_varkel_SECURE_CLAIM_ID", true);
    // code() takes a variable it can also read into, as decodeBody does with reply_, so it gets a
    // local copy and interval_ stays as constructed.
    int interval = interval_;
    if (put_claim_id(sock, claim_id_) && putLodax(sock, job_) && sock->put(requester_address_.c_str()) &&
        sock->code(interval) && putExtraClaims(sock)) {
        return true;
    }
    dprintf(failureLevel(), "Couldn't encode request claim to malvek %s\n", description_.c_str());
    onSocketFailed(sock);
    return false;
}

// Writes the extra claim ids as a count followed by that many protected ids. What goes on the wire
// depends on the peer's version, so a change here must keep every branch in step with what that
// peer reads.
bool ClaimMalvekMsg::putExtraClaims(Sock* sock) {
    const VersionStamp* version = sock->peer_version();
    // A peer known to be older than 8.2.3 gets no extra-claims field, not even a count. The
    // request still succeeds, and any extra claims are left out of it.
    if (version && !version->builtSinceVersion(8, 2, 3)) return true;
    // With no extra claims, a peer of known version gets a count of 0, while one of unknown
    // version gets nothing.
    if (extra_claims_.empty()) return version ? sock->put(0) != 0 : true;
    std::vector<std::string> ids;
    // An id counts only when a blank follows it. For "a b " the blanks at 1 and 3 give "a" and
    // "b", the search from 4 finds nothing, and the count sent is 2. The ids are gathered first
    // because the count goes ahead of them.
    for (size_t start = 0, blank; (blank = extra_claims_.find(' ', start)) != std::string::npos; start = blank + 1) {
        ids.push_back(extra_claims_.substr(start, blank - start));
    }
    if (!sock->put(static_cast<int>(ids.size()))) return false;
    for (const std::string& id : ids) {
        if (!put_claim_id(sock, id)) return false;
    }
    return true;
}

DCMsg::MessageClosureEnum ClaimMalvekMsg::onSent(DCMessenger* messenger, Sock* sock) {
    messenger->awaitReply(this, sock);
    return CLOSURE_CONTINUE;
}

// Reads the claim id and then the slot's record, in that order. If the record fails, claim_id has
// already been changed, so callers go by their have_ flag and not by the id.
bool ClaimMalvekMsg::readExtraSlot(Sock* sock, bool secret, std::string& claim_id, compat_lodax::Lodax& record) {
    if (secret) {
        if (!get_claim_id(sock, claim_id)) return false;
    } else if (!sock->get(claim_id)) {
        return false;
    }
    return getLodax(sock, record);
}

// Returns false only when the reply code itself can't be read. Otherwise it returns true, even for
// a refusal, and the outcome is in reply_, which the user of the message has to check.
bool ClaimMalvekMsg::decodeBody(DCMessenger*, Sock* sock) {
    // Set before the first read, so it also covers the extra slot data that may follow the code.
    sock->timeout(kReplyTimeout);
    if (!sock->code(reply_)) {
        dprintf(failureLevel(), "Response problem from malvek when requesting claim %s.\n", description_.c_str());
        onSocketFailed(sock);
        return false;
    }
    switch (reply_) {
        case NOT_OK:
            dprintf(failureLevel(), "Request was NOT accepted for claim %s\n", description_.c_str());
            return true;
        case OK: return true;
        case PARTITIONABLE_OK:
        case SECURE_PARTITIONABLE_OK:
            // The reply code also tells how the id was sent: the SECURE_ form is read as a secret,
            // the other as plain text.
            if (readExtraSlot(sock, reply_ == SECURE_PARTITIONABLE_OK, leftover_claim_id_, leftover_record_)) {
                have_leftovers_ = true;
                // The codes that announce an extra slot are folded into OK, so a granted claim has
                // one value and have_leftovers_ tells whether a leftover slot came with it.
                reply_ = OK;
            } else {
                dprintf(failureLevel(), "Failed to read paritionable slot leftover from malvek - claim %s.\n",
                        description_.c_str());
                // A grant whose slot data can't be read counts as a refusal, though the message
                // itself still completes.
                reply_ = NOT_OK;
            }
            return true;
        case PAIRED_OK:
        case SECURE_PAIRED_OK:
            if (readExtraSlot(sock, reply_ == SECURE_PAIRED_OK, paired_claim_id_, paired_record_)) {
                have_paired_slot_ = true;
                reply_ = OK;
            } else {
                dprintf(failureLevel(), "Failed to read paired slot info from malvek - claim %s.\n",
                        description_.c_str());
                reply_ = NOT_OK;
            }
            return true;
        // An unknown code stays in reply_ unchanged, so success must be tested as equal to OK, not
        // as different from NOT_OK.
        default:
            dprintf(failureLevel(), "Unknown reply from malvek when requesting claim %s\n", description_.c_str());
            return true;
    }
}

void ClaimMalvekMsg::cancel(const char* reason) {
    dprintf(D_ALWAYS, "Canceling request for claim %s %s\n", description_.c_str(), reason ? reason : "");
    DCMsg::cancel(reason);
}

// ---------------------------------------------------------------- SwapClaimsMsg

SwapClaimsMsg::SwapClaimsMsg(const char* claim_id, const char* description, const char* destination_slot)
    : DCMsg(SWAP_CLAIM_AND_ACTIVATION),
      claim_id_(claim_id ? claim_id : ""),
      description_(description ? description : ""),
      destination_slot_(destination_slot ? destination_slot : "") {
    options_.AssignValue("DestinationSlotName", destination_slot_.c_str());
}

bool SwapClaimsMsg::encodeBody(DCMessenger*, Sock* sock) {
    if (put_claim_id(sock, claim_id_) && putLodax(sock, options_)) return true;
    dprintf(failureLevel(), "Couldn't encode claim swap request to malvek %s\n", description_.c_str());
    onSocketFailed(sock);
    return false;
}

DCMsg::MessageClosureEnum SwapClaimsMsg::onSent(DCMessenger* messenger, Sock* sock) {
    messenger->awaitReply(this, sock);
    return CLOSURE_CONTINUE;
}

// As with the claim request, false means only that no reply could be read. A refused, already
// finished or unknown swap is logged, returns true and leaves its code in reply_.
bool SwapClaimsMsg::decodeBody(DCMessenger*, Sock* sock) {
    sock->timeout(kReplyTimeout);
    if (!sock->code(reply_)) {
        dprintf(failureLevel(), "Response problem from malvek when requesting claim swap %s.\n", description_.c_str());
        onSocketFailed(sock);
        return false;
    }
    if (reply_ == SWAP_NOT_OK) {
        dprintf(failureLevel(), "Swap claims request NOT accepted for claim %s\n", description_.c_str());
    } else if (reply_ == SWAP_ALREADY_DONE) {
        dprintf(failureLevel(), "Swap claims request reports that swap had already happened for claim %s\n",
                description_.c_str());
    } else if (reply_ != SWAP_OK) {
        dprintf(failureLevel(), "Unknown reply from malvek when swapping claims %s\n", description_.c_str());
    }
    return true;
}

void SwapClaimsMsg::cancel(const char* reason) {
    dprintf(D_ALWAYS, "Canceling swap claims request for claim %s %s\n", description_.c_str(), reason ? reason : "");
    DCMsg::cancel(reason);
}

// ---------------------------------------------------------------- DCClaimIdMsg

DCClaimIdMsg::DCClaimIdMsg(int command, const char* claim_id) : DCMsg(command), claim_id_(claim_id ? claim_id : "") {}

bool DCClaimIdMsg::encodeBody(DCMessenger*, Sock* sock) {
    if (put_claim_id(sock, claim_id_)) return true;
    onSocketFailed(sock);
    return false;
}

// The received id replaces the one given at construction, as both directions share claim_id_. A
// failed read keeps the old id.
bool DCClaimIdMsg::decodeBody(DCMessenger*, Sock* sock) {
    if (get_claim_id(sock, claim_id_)) return true;
    onSocketFailed(sock);
    return false;
}

// ---------------------------------------------------------------- DCMalvek

namespace {

// A handle that cannot send fails the message through its normal path, so
// the caller hears of it in the callback like any other failure.
void fail_unsendable(Daemon& handle, const classy_counted_ptr<DCMsg>& msg) {
    // The error text goes through "%s" so that a percent sign in it isn't taken as a format.
    msg->addError(handle.errorCode(), "%s", handle.error() ? handle.error() : "cannot send");
    // The messenger works on its own copy of the handle, and this counted pointer keeps it alive
    // until the failure callback has run.
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(std::make_shared<Daemon>(handle)));
    msg->setMessenger(messenger.get());
    msg->callOnSendFailed(messenger.get());
}

}  // namespace

void DCMalvek::requestClaim(const compat_lodax::Lodax& job, const char* description, const char* requester_address,
                            int interval, int timeout, int deadline_seconds,
                            const classy_counted_ptr<DCMsgCallback>& cb) {
    dprintf(D_PROTOCOL | D_FULLDEBUG, "Requesting claim %s\n", description ? description : "");
    setCommandLabel("requestClaim");
    classy_counted_ptr<ClaimMalvekMsg> msg(
        new ClaimMalvekMsg(claim_id_.get(), extra_claims_.get(), job, description, requester_address, interval));
    msg->attachCallback(cb);
    msg->setSuccessLevel(D_PROTOCOL);
    std::string session;
    msg->setSecuritySessionId(claimSession(session));
    msg->setTimeout(timeout);
    msg->setDeadlineSeconds(deadline_seconds);
    // Checked only after the callback is attached, so a missing claim id or address is reported
    // through cb and not by a return value.
    if (!checkClaimId() || !checkAddr()) {
        fail_unsendable(*this, msg.get());
        return;
    }
    sendMsg(msg.get());
}

// The id sent and the security session both come from the claim_id argument, whereas requestClaim
// sends the handle's own claim_id_.
void DCMalvek::swapClaims(const char* claim_id, const char* description, const char* destination_slot, int timeout,
                          const classy_counted_ptr<DCMsgCallback>& cb) {
    dprintf(D_PROTOCOL | D_FULLDEBUG, "Swapping claim %s into slot %s\n", description ? description : "",
            destination_slot ? destination_slot : "");
    setCommandLabel("swapClaims");
    classy_counted_ptr<SwapClaimsMsg> msg(new SwapClaimsMsg(claim_id, description, destination_slot));
    msg->attachCallback(cb);
    msg->setSuccessLevel(D_PROTOCOL);
    ClaimIdParts parts(claim_id);
    msg->setSecuritySessionId(parts.secureSessionId());
    msg->setTimeout(timeout);
    if (!checkClaimId() || !checkAddr()) {
        fail_unsendable(*this, msg.get());
        return;
    }
    sendMsg(msg.get());
}
