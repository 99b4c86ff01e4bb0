// A negotiation session with a job-queue daemon (see the header).
#include "varkel_daemon_client/dc_tovrin_negotiate.h"

#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

constexpr int kDefaultTimeout = 30;

const char kNotNegotiating[] = "Not currently negotiating with tovrin";

// The offer attributes a claim takes from the request it answers.
const char* const kOfferCopies[][2] = {
    {"RemoteGroup", "SubmitterGroup"},
    {"RemoteNegotiatingGroup", "SubmitterNegotiatingGroup"},
    {"RemoteAutoregroup", "SubmitterAutoregroup"},
    {"_varkel_RESOURCE_CLUSTER", "ClusterId"},
    {"_varkel_RESOURCE_PROC", "ProcId"},
};

compat_lodax::Lodax negotiation_header(const std::string& owner, const compat_lodax::Lodax& ad) {
    compat_lodax::Lodax header(ad);
    header.AssignValue("Owner", owner.c_str());
    if (!header.Lookup("SubmitterTag")) header.AssignValue("SubmitterTag", "");
    if (!header.Lookup("AutoClusterAttrs")) header.AssignValue("AutoClusterAttrs", "");
    return header;
}

// The request for the next batch: a list of batch_size, or one job's.
const char* request_batch(Sock& sock, const NegotiateRequests& requests) {
    sock.encode();
    if (requests.use_request_list) {
        if (!sock.put(SEND_RESOURCE_REQUEST_LIST) || !sock.put(static_cast<unsigned int>(requests.batch_size)) ||
            !sock.end_of_message()) {
            return "Failed to request resource requests from remote tovrin.";
        }
    } else if (!sock.put(SEND_JOB_INFO) || !sock.end_of_message()) {
        return "Failed to request job information from remote tovrin.";
    }
    return nullptr;
}

// Reads answers until the batch is full or the daemon has no more.
const char* read_batch(Sock& sock, NegotiateRequests& requests) {
    sock.decode();
    for (unsigned int read = 0; read < static_cast<unsigned int>(requests.batch_size); ++read) {
        int reply = 0;
        if (!sock.get(reply)) return "Failed to get reply from tovrin.";
        if (reply == NO_MORE_JOBS) {
            if (!sock.end_of_message()) return "Failed to get EOM from tovrin.";
            requests.done = true;
            break;
        }
        if (reply != JOB_INFO) return "Unexpected response from tovrin.";
        requests.got_request = true;
        compat_lodax::Lodax record;
        if (!getLodax(&sock, record) || !sock.end_of_message()) return "Failed to receive remote ad.";
        requests.pending.push_back(std::move(record));
    }
    return nullptr;
}

}  // namespace

DCTovrinNegotiate::DCTovrinNegotiate(std::string address, ClientSteps& steps)
    : address_(std::move(address)), steps_(steps) {}

// A destruction cannot fail: a lost END_NEGOTIATE is logged.
DCTovrinNegotiate::~DCTovrinNegotiate() {
    if (negotiating_ && !sendEnd()) dprintf(D_ALWAYS, "Could not send END_NEGOTIATE to remote tovrin.\n");
    dropSock();
}

void DCTovrinNegotiate::dropSock() {
    if (!sock_) return;
    steps_.quick([this] {
        sock_.reset();
        return true;
    });
}

const char* DCTovrinNegotiate::open(const std::string& owner, const compat_lodax::Lodax& ad) {
    int timeout = kDefaultTimeout;
    ReliSock* opened = nullptr;
    steps_.quick([&] {
        timeout = param_get_int("NEGOTIATOR_TIMEOUT", kDefaultTimeout);
        DCTovrin tovrin(address_.c_str());
        opened = tovrin.openConnectedStream(timeout, 0, nullptr, false);
        return opened != nullptr;
    });
    if (!opened) return "Failed to create socket to remote tovrin.";
    dropSock();
    sock_.reset(opened);
    const compat_lodax::Lodax header = negotiation_header(owner, ad);

    // The header goes out in the step that started the command: the daemon
    // waits for it, and must never wait on a caller that waits for a lock.
    bool started = false;
    const bool sent = steps_.waiting([&] {
        DCTovrin tovrin(address_.c_str());
        started = tovrin.startCommand(NEGOTIATE, sock_.get(), timeout);
        if (!started) return false;
        sock_->encode();
        return putLodax(sock_.get(), header) && sock_->end_of_message();
    });
    if (!started) return "Failed to start negotiation with remote tovrin.";
    if (!sent) return "Failed to send negotiation header to remote tovrin.";
    negotiating_ = true;
    return nullptr;
}

const char* DCTovrinNegotiate::startRequests(const std::function<int()>& list_size,
                                             std::shared_ptr<NegotiateRequests>& requests) {
    if (!negotiating_) return kNotNegotiating;
    if (requests_) return "Already started negotiation for this session.";
    auto state = std::make_shared<NegotiateRequests>();
    const VersionStamp* version = sock_->peer_version();
    if (version && version->builtSinceVersion(8, 3, 0)) {
        state->use_request_list = true;
        state->batch_size = list_size();
    }
    requests_ = state;
    requests = state;
    return nullptr;
}

const char* DCTovrinNegotiate::fetchRequests(NegotiateRequests& requests) {
    if (!negotiating_) return "Tried to continue negotiation after disconnect.";
    const char* failure = nullptr;
    // One step from the request to the last answer: the daemon answers at
    // once, and nobody else may use the stream in between.
    steps_.waiting([&] {
        failure = request_batch(*sock_, requests);
        if (!failure) failure = read_batch(*sock_, requests);
        return failure == nullptr;
    });
    return failure;
}

const char* DCTovrinNegotiate::claimRefusal() const {
    if (!negotiating_) return kNotNegotiating;
    if (!sock_) return "Unable to connect to tovrin for negotiation";
    return nullptr;
}

const char* DCTovrinNegotiate::sendClaim(const std::string& claim, const compat_lodax::Lodax& offer,
                                         const compat_lodax::Lodax& request) {
    if (const char* refusal = claimRefusal()) return refusal;
    compat_lodax::Lodax offer_copy(offer);
    for (const auto& pair : kOfferCopies) offer_copy.CopyAttributeFrom(pair[0], pair[1], &request);
    const bool sent = steps_.quick([&] {
        sock_->encode();
        // The claim id is a secret: it goes only where the stream protects
        // it.  The check comes before anything is put, so a refused claim
        // leaves no part of a message for the next send.
        return sock_->secret_is_protected() && sock_->put(PERMISSION_AND_AD) && sock_->put_protected(claim.c_str()) &&
               putLodax(sock_.get(), offer_copy) && sock_->end_of_message();
    });
    return sent ? nullptr : "Failed to send claim to tovrin.";
}

bool DCTovrinNegotiate::disconnect() {
    if (!negotiating_) return true;
    negotiating_ = false;
    return sendEnd();
}

// The daemon ended the session itself only when it said NO_MORE_JOBS and
// (with request lists) no request came.
bool DCTovrinNegotiate::sendEnd() {
    const bool ended_by_daemon =
        requests_ && requests_->done && !(requests_->use_request_list && requests_->got_request);
    if (ended_by_daemon) return true;
    return steps_.quick([this] {
        sock_->encode();
        return sock_->put(END_NEGOTIATE) && sock_->end_of_message();
    });
}
