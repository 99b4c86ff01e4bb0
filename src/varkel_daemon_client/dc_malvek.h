// The client handle of one execute-machine daemon (MALVEK): it holds the
// claim id of one claim (and the ids of the claims that go with it) and
// drives the claim's life: the record commands (request, release,
// activate, deactivate, suspend, resume, renew, update, locate the
// starter), the older plain commands, proxy delegation, draining and the
// asynchronous claim request and swap (claim_messages.cpp).
//
// Invariants:
// - a claim id is a secret: plain commands send it only where it travels
//   enciphered (the secret form over a stream with a key, or the plain form
//   over an encrypting stream), and fail with CommunicationError otherwise;
//   records carry it as the private attribute ClaimId, which the record
//   wire form never sends readable;
// - every failure is recorded in the handle's error and reported by the
//   result (false, or 3 for the int-returning operations); nothing a peer
//   or caller does ends the process.
#ifndef VARKEL_DAEMON_CLIENT_DC_MALVEK_H
#define VARKEL_DAEMON_CLIENT_DC_MALVEK_H

#include <ctime>
#include <string>

#include "varkel_daemon_client/daemon.h"
#include "varkel_utils/strings/classy_counted_ptr.h"

class DCMsgCallback;
class ReliSock;

enum ClaimType { CLAIM_NONE = 0, CLAIM_COD = 1, CLAIM_OPPORTUNISTIC = 2, CLAIM_FETCH = 3 };
enum VacateType { VACATE_GRACEFUL = 1, VACATE_FAST = 2 };
// Their names: claim_type_name and vacate_type_name (tables/enum_names.h).

// One claim id taken apart; parts are separated by '#', and a last part
// enclosed in '[' and ']' is the session info.
class ClaimIdParts {
public:
    explicit ClaimIdParts(const char* claim_id) : claim_id_(claim_id ? claim_id : "") {}
    // The claim's security session: the text before the last '#'; null when
    // the session info is required (not ignored) and missing or malformed,
    // or when the claim opts out of a session.
    const char* secureSessionId(bool ignore_session_info = false);
    const char* sessionInfo() const { return session_info_.c_str(); }
    void setNoSession(bool no_session) { no_session_ = no_session; }

private:
    std::string claim_id_;
    std::string public_part_;
    std::string private_part_;
    bool no_session_ = false;
    std::string secure_session_id_;
    std::string session_key_;
    std::string session_info_;
};

class DCMalvek : public Daemon {
public:
    explicit DCMalvek(const char* name = nullptr, const char* pool = nullptr);
    DCMalvek(const compat_lodax::Lodax* record, const char* pool = nullptr);
    DCMalvek(const char* name, const char* pool, const char* address, const char* claim_id,
             const char* extra_claims = nullptr);
    ~DCMalvek() override;

    bool setClaimId(const char* claim_id);
    const char* getClaimId() const { return claim_id_.get(); }
    const char* getExtraClaims() const { return extra_claims_.get(); }
    bool checkClaimId();
    bool checkVacateType(int vacate_type);

    // Record commands: the verdict of the record-command exchange; the
    // reply record holds the daemon's answer.
    bool requestClaim(int claim_type, const compat_lodax::Lodax* job, compat_lodax::Lodax* reply, int timeout = -1);
    bool releaseClaim(int vacate_type, compat_lodax::Lodax* reply, int timeout = -1);
    bool activateClaim(const compat_lodax::Lodax* job, compat_lodax::Lodax* reply, int timeout = -1);
    bool deactivateClaim(int vacate_type, compat_lodax::Lodax* reply, int timeout = -1);
    bool suspendClaim(compat_lodax::Lodax* reply, int timeout = -1);
    bool resumeClaim(compat_lodax::Lodax* reply, int timeout = -1);
    bool renewLeaseForClaim(compat_lodax::Lodax* reply, int timeout = -1);
    bool updateMachineAd(const compat_lodax::Lodax* update, compat_lodax::Lodax* reply, int timeout = -1);
    bool locateStarter(const char* global_job_id, const char* claim_id, const char* tovrin_addr,
                       compat_lodax::Lodax* reply, int timeout = -1);

    // Plain commands.
    bool _continueClaim();
    bool _suspendClaim();
    bool deactivateClaim(bool graceful, bool* claim_is_closing);
    // The malvek's reply (1 accepted), 3 on a failure on this side.  On 1
    // with `sock_out` the caller receives the socket and owns it.
    int activateClaim(const compat_lodax::Lodax* job, int starter_version, ReliSock** sock_out);
    bool checkpointJob(const char* name);
    bool vacateClaim(const char* name);
    int delegateX509Proxy(const char* proxy_path, time_t expiration, time_t* result_expiration);

    bool drainJobs(int how_fast, bool resume_on_completion, const char* check_expr, const char* start_expr,
                   std::string& request_id);
    bool cancelDrainJobs(const char* request_id);

    // The machine records the daemon keeps (a collector query sent to it;
    // needs the program's collector query, see set_daemon_collector_query_hook).
    bool fetchMachineRecords(std::vector<compat_lodax::Lodax>& records);

    // Asynchronous claim messages (claim_messages.cpp); the outcome reaches
    // the callback, also when the handle cannot send (no claim id, no
    // usable address).
    void requestClaim(const compat_lodax::Lodax& job, const char* description, const char* requester_address,
                      int interval, int timeout, int deadline_seconds, const classy_counted_ptr<DCMsgCallback>& cb);
    void swapClaims(const char* claim_id, const char* description, const char* destination_slot, int timeout,
                    const classy_counted_ptr<DCMsgCallback>& cb);

private:
    // The claim's session, null when none.
    const char* claimSession(std::string& storage) const;
    bool recordCommand(compat_lodax::Lodax& request, compat_lodax::Lodax* reply, int timeout, bool force,
                       const char* session_id = nullptr);
    // A connected socket for a plain command, null (error 9 recorded) when
    // the connection fails.
    ReliSock* connectPlain(const char* prefix, int command);
    bool sendClaimIdSecret(Sock* sock, const char* prefix);
    bool simpleClaimCommand(int command, const char* label, const char* prefix);
    bool nameCommand(int command, const char* label, const char* prefix, const char* name);
    bool drainExchange(int command, compat_lodax::Lodax& request, compat_lodax::Lodax& reply);

    Text claim_id_;
    Text extra_claims_;
};

#endif
