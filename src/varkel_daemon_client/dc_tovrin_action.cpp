// A job action in steps (see the header).
#include "varkel_daemon_client/dc_tovrin_action.h"

#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_daemon_client/internal/null_text.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Returns false whatever happens, so a caller can record the error and fail in one statement; a
// null errstack drops the entry.
bool failed(ErrorStack* errstack, int code, const char* text) {
    if (errstack) errstack->pushEntry(kJobActionSubsystem, code, text);
    return false;
}

}  // namespace

// Connects, starts ACT_ON_JOBS, authenticates and sends the request, in that order, and returns
// with the daemon's reply still unread. The caller owns the returned socket. On null, the
// unique_ptr has already destroyed the socket.
ReliSock* JobActionExchange::start(DCTovrin& daemon, const compat_lodax::Lodax& request, int timeout,
                                   ErrorStack* errstack) {
    auto sock = std::make_unique<ReliSock>();
    sock->timeout(timeout);
    if (!daemon.checkAddr() || !daemon.connectSocket(sock.get(), 0, nullptr, false)) {
        dprintf(D_ALWAYS, "DCTovrin::actOnJobs: Failed to connect to tovrin (%s)\n", or_null(daemon.addr()));
        failed(errstack, 6001, "Failed to connect to tovrin");
        return nullptr;
    }
    // No entry is pushed here or after a failed authentication: both calls get errstack
    // themselves.
    if (!daemon.startCommand(ACT_ON_JOBS, sock.get(), 0, errstack)) {
        dprintf(D_ALWAYS, "DCTovrin::actOnJobs: Failed to send command (ACT_ON_JOBS) to the tovrin\n");
        return nullptr;
    }
    if (!daemon.ensureAuthenticated(sock.get(), errstack)) {
        dprintf(D_ALWAYS, "DCTovrin: authentication failure: %s\n", errstack ? errstack->joinedText().c_str() : "");
        return nullptr;
    }
    sock->encode();
    if (!putLodax(sock.get(), request) || !sock->end_of_message()) {
        dprintf(D_ALWAYS, "DCTovrin:actOnJobs: Can't send lodax, probably an authorization failure\n");
        failed(errstack, 6003, "Can't send lodax, probably an authorization failure");
        return nullptr;
    }
    return sock.release();
}

// Takes ownership of sock. A null sock leaves exchange as it was; otherwise whatever exchange held
// before is destroyed.
bool JobActionExchange::made(ReliSock* sock, std::string address, std::shared_ptr<ClientSteps> steps,
                             std::unique_ptr<JobActionExchange>& exchange) {
    if (!sock) return false;
    exchange.reset(new JobActionExchange(sock, std::move(address), std::move(steps)));
    return true;
}

bool JobActionExchange::open(DCTovrin& daemon, const compat_lodax::Lodax& request, int timeout,
                             std::shared_ptr<ClientSteps> steps, std::unique_ptr<JobActionExchange>& exchange,
                             ErrorStack* errstack) {
    ReliSock* sock = nullptr;
    std::string address;
    // The blocking part runs inside waiting, whose own result is ignored: sock alone tells whether
    // the start succeeded. The lambda writes to locals by reference, so it must have finished
    // before made runs.
    steps->waiting([&] {
        sock = start(daemon, request, timeout, errstack);
        // Copied because the exchange keeps no reference to the daemon handle, yet names the
        // address in later log lines.
        address = or_null(daemon.addr());
        return sock != nullptr;
    });
    return made(sock, std::move(address), std::move(steps), exchange);
}

bool JobActionExchange::open(const std::string& address, const compat_lodax::Lodax& request, int timeout,
                             std::shared_ptr<ClientSteps> steps, std::unique_ptr<JobActionExchange>& exchange,
                             ErrorStack* errstack) {
    ReliSock* sock = nullptr;
    steps->waiting([&] {
        // The handle lives only for this step; the socket outlives it.
        DCTovrin daemon(address.c_str());
        sock = start(daemon, request, timeout, errstack);
        return sock != nullptr;
    });
    return made(sock, address, std::move(steps), exchange);
}

JobActionExchange::JobActionExchange(ReliSock* sock, std::string address, std::shared_ptr<ClientSteps> steps)
    : sock_(sock), address_(std::move(address)), steps_(std::move(steps)) {}

JobActionExchange::~JobActionExchange() {
    // Closes the socket inside a quick step; left to member destruction, it would close outside
    // one.
    quick([this] {
        sock_.reset();
        return true;
    });
}

bool JobActionExchange::quick(const std::function<bool()>& step) { return steps_->quick(step); }

int JobActionExchange::watch() const { return sock_->get_file_desc(); }

MessageArrival JobActionExchange::arrival() {
    // Stays kFailed unless the step assigns a result.
    MessageArrival arrival = MessageArrival::kFailed;
    quick([&] {
        arrival = message_arrival(*sock_);
        return true;
    });
    return arrival;
}

// True means a reply was read, not that the action succeeded. With ActionResult 1 it sends back a
// 1, sets confirmation_owed_ and leaves the confirmation to readConfirmation. With 0 it sends
// nothing, logs the failure and still returns true, so the caller can inspect reply.
bool JobActionExchange::readReply(compat_lodax::Lodax& reply, ErrorStack* errstack) {
    bool read = false;
    const bool answered = quick([&] {
        sock_->decode();
        read = getLodax(sock_.get(), reply) && sock_->end_of_message();
        if (!read) return false;
        // A reply without ActionResult keeps this 0 and counts as a failed action.
        int result = 0;
        reply.LookupIntValue("ActionResult", result);
        if (result != 1) return true;
        confirmation_owed_ = true;
        sock_->encode();
        int yes = 1;
        return sock_->code(yes) && sock_->end_of_message();
    });
    // Tested before answered, which is false in both cases: an unread reply gives 6004, an unsent
    // answer 6003.
    if (!read) {
        dprintf(D_ALWAYS, "DCTovrin:actOnJobs: Can't read response ad from %s\n", address_.c_str());
        return failed(errstack, 6004, "Can't read response ad");
    }
    if (!answered) {
        dprintf(D_ALWAYS, "DCTovrin:actOnJobs: Can't send reply\n");
        return failed(errstack, 6003, "Can't send reply");
    }
    if (!confirmation_owed_) dprintf(D_ALWAYS, "DCTovrin:actOnJobs: Action failed\n");
    return true;
}

// Follows a readReply that sent its answer. Only the arrival of an integer and the end of message
// counts; its value is not examined.
bool JobActionExchange::readConfirmation(ErrorStack* errstack) {
    const bool read = quick([this] {
        sock_->decode();
        int confirmation = 0;
        return sock_->code(confirmation) && sock_->end_of_message();
    });
    if (read) return true;
    dprintf(D_ALWAYS, "DCTovrin:actOnJobs: Can't read confirmation from %s\n", address_.c_str());
    return failed(errstack, 6004, "Can't read confirmation");
}
