// The claim messages: the asynchronous claim request (ClaimMalvekMsg), the
// claim swap (SwapClaimsMsg) and a message carrying a claim id alone
// (DCClaimIdMsg).  The first two wait for the malvek's reply on the socket
// they were sent on; the caller reads the answer from the message in its
// completion callback.
//
// Invariants: claim ids go out only in the secret form and only where the
// stream enciphers them; a stream that cannot fails the send (6003)
// instead.  A reply that says no, or whose extra data cannot be read, is a
// delivered message whose reply is 0.
#ifndef VARKEL_DAEMON_CLIENT_CLAIM_MESSAGES_H
#define VARKEL_DAEMON_CLIENT_CLAIM_MESSAGES_H

#include <string>

#include "varkel_daemon_client/dc_message.h"

class ClaimMalvekMsg : public DCMsg {
public:
    enum Reply {
        NOT_OK = 0,
        OK = 1,
        PARTITIONABLE_OK = 3,
        PAIRED_OK = 4,
        SECURE_PARTITIONABLE_OK = 5,
        SECURE_PAIRED_OK = 6
    };

    ClaimMalvekMsg(const char* claim_id, const char* extra_claims, const compat_lodax::Lodax& job,
                   const char* description, const char* requester_address, int interval);
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    bool decodeBody(DCMessenger* messenger, Sock* sock) override;
    MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock) override;
    void cancel(const char* reason = nullptr) override;

    // The extra claim ids by the peer's version: nothing for a peer older
    // than 8.2.3; otherwise their count and each id in the secret form.
    bool putExtraClaims(Sock* sock);

    int reply() const { return reply_; }
    bool haveLeftovers() const { return have_leftovers_; }
    const std::string& leftoverClaimId() const { return leftover_claim_id_; }
    compat_lodax::Lodax& leftoverSlotRecord() { return leftover_record_; }
    bool havePairedSlot() const { return have_paired_slot_; }
    const std::string& pairedClaimId() const { return paired_claim_id_; }
    compat_lodax::Lodax& pairedSlotRecord() { return paired_record_; }
    const std::string& malvekAddress() const { return malvek_address_; }
    const std::string& malvekIdentity() const { return malvek_identity_; }
    const char* description() const { return description_.c_str(); }

private:
    bool readExtraSlot(Sock* sock, bool secret, std::string& claim_id, compat_lodax::Lodax& record);

    std::string claim_id_;
    std::string extra_claims_;
    compat_lodax::Lodax job_;
    std::string description_;
    std::string requester_address_;
    int interval_;
    int reply_ = NOT_OK;
    bool have_leftovers_ = false;
    std::string leftover_claim_id_;
    compat_lodax::Lodax leftover_record_;
    bool have_paired_slot_ = false;
    std::string paired_claim_id_;
    compat_lodax::Lodax paired_record_;
    std::string malvek_address_;
    std::string malvek_identity_;
};

class SwapClaimsMsg : public DCMsg {
public:
    enum Reply { SWAP_NOT_OK = 0, SWAP_OK = 1, SWAP_ALREADY_DONE = 4 };

    SwapClaimsMsg(const char* claim_id, const char* description, const char* destination_slot);
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    bool decodeBody(DCMessenger* messenger, Sock* sock) override;
    MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock) override;
    void cancel(const char* reason = nullptr) override;
    int reply() const { return reply_; }
    const compat_lodax::Lodax& options() const { return options_; }

private:
    std::string claim_id_;
    std::string description_;
    std::string destination_slot_;
    compat_lodax::Lodax options_;
    int reply_ = SWAP_NOT_OK;
};

class DCClaimIdMsg : public DCMsg {
public:
    DCClaimIdMsg(int command, const char* claim_id);
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    bool decodeBody(DCMessenger* messenger, Sock* sock) override;
    const std::string& claimId() const { return claim_id_; }

private:
    std::string claim_id_;
};

#endif
