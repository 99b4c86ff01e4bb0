// DCTovrinNegotiate: the negotiator's side of the NEGOTIATE command with a
// job-queue daemon, for one owner's resource requests.  Opening starts the
// command on a connected stream and sends the header record; the requests
// then come one at a time, or in batches from daemons of 8.3.0 and later
// (fetchRequests); sendClaim answers one with a claim; disconnect (or the
// destruction of a session still open) sends END_NEGOTIATE unless the
// daemon ended the session itself.
//
// Invariants:
// - a session owns one TCP stream; it is negotiating from a successful
//   opening until disconnect, and sends nothing after;
// - the requests' state lives in one NegotiateRequests that the session
//   shares with whoever iterates over them; it is made once per session;
// - the claim id travels only on a stream that protects secrets;
// - every step runs through the ClientSteps given at construction, which
//   must outlive the session; each failure is answered as a text (null
//   on success).
#ifndef VARKEL_DAEMON_CLIENT_DC_TOVRIN_NEGOTIATE_H
#define VARKEL_DAEMON_CLIENT_DC_TOVRIN_NEGOTIATE_H

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "varkel_utils/record/compat_lodax.h"

class ClientSteps;
class Sock;

// What a session and its iterator share.
struct NegotiateRequests {
    bool done = false;              // the daemon said NO_MORE_JOBS
    bool use_request_list = false;  // requests asked for in batches
    bool got_request = false;       // at least one came
    int batch_size = 1;
    std::deque<compat_lodax::Lodax> pending;
};

class DCTovrinNegotiate {
public:
    DCTovrinNegotiate(std::string address, ClientSteps& steps);
    ~DCTovrinNegotiate();
    DCTovrinNegotiate(const DCTovrinNegotiate&) = delete;
    DCTovrinNegotiate& operator=(const DCTovrinNegotiate&) = delete;

    // Connects, starts NEGOTIATE and sends the header: a copy of `ad` with
    // Owner set, and SubmitterTag and AutoClusterAttrs empty unless given.
    // Every wait ends after NEGOTIATOR_TIMEOUT seconds.
    const char* open(const std::string& owner, const compat_lodax::Lodax& ad);

    // The requests' state, made once; `list_size` gives the batch size
    // when the daemon takes request lists (it is not asked otherwise).
    const char* startRequests(const std::function<int()>& list_size, std::shared_ptr<NegotiateRequests>& requests);
    // One batch of requests into the state's queue.
    const char* fetchRequests(NegotiateRequests& requests);
    // Why a claim cannot be sent now; null when it can.
    const char* claimRefusal() const;
    // The offer takes the request's group and job id attributes (or loses
    // them when the request has none) before it is sent.
    const char* sendClaim(const std::string& claim, const compat_lodax::Lodax& offer,
                          const compat_lodax::Lodax& request);
    // Ends the session; false when END_NEGOTIATE could not be sent.  A
    // session already ended does nothing.
    bool disconnect();

    bool negotiating() const { return negotiating_; }
    const std::string& address() const { return address_; }

private:
    bool sendEnd();
    const char* fetchInStep(NegotiateRequests& requests);
    void dropSock();

    std::string address_;
    ClientSteps& steps_;
    bool negotiating_ = false;
    std::unique_ptr<Sock> sock_;
    std::shared_ptr<NegotiateRequests> requests_;
};

#endif
