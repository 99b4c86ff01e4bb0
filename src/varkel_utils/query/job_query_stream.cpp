// The job-queue query streams (see the header).
#include "varkel_utils/query/job_query_stream.h"

#include "lodax/expr_list.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/value.h"
#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/daemon_deadline.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/message_arrival.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

constexpr int kDefaultWaitSeconds = 20;

// True only when the attribute evaluates to an integer; a missing, text or undefined value answers
// false. The callers test that answer before they look at `out`.
bool integer_attribute(const lodax::Lodax& record, const char* name, long long& out) {
    lodax::Value value;
    return record.EvalAttribute(name, value) && value.IsIntegerValue(out);
}

JobQueryResult failed(std::string text) { return {JobQueryResult::kFailed, std::move(text)}; }

}  // namespace

// ---------------------------------------------------------------- requests

std::unique_ptr<lodax::ExprTree> JobQueryStream::projectionList(const std::vector<std::string>& names) {
    // Raw pointers, owned by this function until the list is made from them: the failure path
    // below must delete each one by hand.
    std::vector<lodax::ExprTree*> elements;
    for (const std::string& name : names) {
        lodax::Value value;
        value.SetText(name);
        lodax::ExprTree* literal = lodax::Literal::CreateFromValue(value, lodax::Value::NO_FACTOR);
        if (!literal) {
            for (lodax::ExprTree* made : elements) delete made;
            return nullptr;
        }
        elements.push_back(literal);
    }
    // From here the list owns the literals, in the order of `names`, and the caller owns the list.
    return std::unique_ptr<lodax::ExprTree>(lodax::ExprList::Create(elements));
}

void JobQueryStream::makeJobRequest(std::unique_ptr<lodax::ExprTree> requirements,
                                    std::unique_ptr<lodax::ExprTree> projection, int limit, int options,
                                    lodax::Lodax& request) {
    // The record takes over each released tree. The insertion order is the order the daemon's log
    // shows, so a new attribute belongs between Requirements and Projection.
    request.InsertExpr("Requirements", requirements.release());
    request.InsertLiteral("LimitResults", static_cast<long long>(limit));
    // The attribute carries the options number itself, not a boolean; options of 0 leave it out.
    if (options != 0) request.InsertLiteral("QueryDefaultAutocluster", static_cast<long long>(options));
    request.InsertExpr("Projection", projection.release());
}

void JobQueryStream::makeHistoryRequest(std::unique_ptr<lodax::ExprTree> requirements,
                                        std::unique_ptr<lodax::ExprTree> projection, int match,
                                        std::unique_ptr<lodax::ExprTree> since, lodax::Lodax& request) {
    request.InsertExpr("Requirements", requirements.release());
    request.InsertLiteral("NumJobMatches", static_cast<long long>(match));
    if (since) request.InsertExpr("Since", since.release());
    request.InsertExpr("Projection", projection.release());
}

// ---------------------------------------------------------------- the stream

JobQueryResult JobQueryStream::open(const std::string& address, int command, const lodax::Lodax& request,
                                    std::shared_ptr<ClientSteps> steps, std::unique_ptr<JobQueryStream>& stream,
                                    int fixed_seconds) {
    const DaemonDeadline configured(kQueueDeadlineSetting, kQueueDeadlineDefault, *steps);
    // A fixed time above 0 wins: 20 gives 20 s whatever the setting says, while 0 takes the
    // configured deadline. `bound` names the source in the failure text.
    const int seconds = fixed_seconds > 0 ? fixed_seconds : configured.seconds();
    const std::string bound = fixed_seconds > 0 ? "the query's connect timeout" : kQueueDeadlineSetting;
    Sock* started = nullptr;
    bool sent = false;
    ErrorStack errors;
    // The step's own answer is not used. `started` and `sent` carry the outcome out, because a
    // connection that was never made and a request that did not go are reported differently.
    steps->waiting([&] {
        DCTovrin tovrin(address.c_str());
        started = tovrin.startCommand(command, Daemon::kTcp, seconds, &errors);
        if (!started) return false;
        started->encode();
        sent = putLodax(started, request) && started->end_of_message();
        return sent;
    });
    if (!started) {
        return failed("Unable to connect to tovrin at " + address + " for command " + std::to_string(command) +
                      " (deadline " + std::to_string(seconds) + " s, " + bound + "): " + errors.joinedText());
    }
    // The stream takes the socket even when sending failed, so that the reset below destroys it in
    // a quick step as for any other stream. `steps` is moved from here on and must not be used
    // again.
    stream.reset(new JobQueryStream(started, std::move(steps)));
    if (sent) return {};
    stream.reset();
    return failed("Unable to send request lodax to tovrin at " + address);
}

JobQueryStream::JobQueryStream(Sock* sock, std::shared_ptr<ClientSteps> steps)
    : sock_(sock), steps_(std::move(steps)) {}

JobQueryStream::~JobQueryStream() {
    // The socket is reset explicitly because members are destroyed in reverse order: steps_ would
    // go first, and sock_ would then be destroyed outside any step.
    quick([this] {
        sock_.reset();
        return true;
    });
}

bool JobQueryStream::quick(const std::function<bool()>& step) { return steps_->quick(step); }

int JobQueryStream::watch() const { return sock_->get_file_desc(); }

void JobQueryStream::readAhead() {
    quick([this] {
        sock_->set_read_ahead(true);
        return true;
    });
}

int JobQueryStream::waitSeconds() {
    int seconds = 0;
    quick([&] {
        // The current deadline is read by setting another: timeout(0) answers the old value, say
        // 60, and the next call puts 60 back. Both calls belong in one step, or other work could
        // meet the socket without its deadline.
        seconds = sock_->timeout(0);
        sock_->timeout(seconds);
        return true;
    });
    return seconds > 0 ? seconds : kDefaultWaitSeconds;
}

JobQueryStream::Arrival JobQueryStream::arrival() {
    // A closed socket has nothing to wait for: a read fails at once.
    if (sock_->get_file_desc() < 0) return Arrival::kFailed;
    Arrival arrival = Arrival::kFailed;
    quick([&] {
        arrival = message_arrival(*sock_);
        return true;
    });
    return arrival;
}

bool JobQueryStream::readRecord(compat_lodax::Lodax& record) {
    return quick([&] {
        // Sending the request left the socket in encode mode, so it is turned to reading before
        // each record; repeating this is harmless within a message.
        sock_->decode();
        return getLodax(sock_.get(), record);
    });
}

bool JobQueryStream::endMessage() {
    return quick([this] { return sock_->end_of_message(); });
}

void JobQueryStream::close() {
    quick([this] {
        // Closes the connection but keeps the Sock object, so watch() and arrival() may still be
        // called afterwards.
        sock_->close();
        return true;
    });
}

// ---------------------------------------------------------------- the closing record

bool JobQueryStream::isClosing(const lodax::Lodax& record) {
    // Starts at a value other than 0, so only an Owner really read as 0 marks the end.
    long long owner = 1;
    return integer_attribute(record, "Owner", owner) && owner == 0;
}

JobQueryEnd JobQueryStream::closingReport(const lodax::Lodax& record) {
    long long code = 0;
    lodax::Value text;
    std::string message;
    // All three conditions must hold. With ErrorCode 5, no ErrorString and MalformedAds 2, this
    // test fails and the report is kMalformedRecords.
    if (integer_attribute(record, "ErrorCode", code) && code != 0 && record.EvalAttribute("ErrorString", text) &&
        text.IsStringValue(message)) {
        return {JobQueryEnd::kDaemonError, message};
    }
    long long malformed = 0;
    if (integer_attribute(record, "MalformedAds", malformed) && malformed != 0) {
        return {JobQueryEnd::kMalformedRecords, "Remote side had parse errors on history file"};
    }
    return {};
}

bool JobQueryStream::historyCountAgrees(const lodax::Lodax& closing, long long count) {
    long long matches = -1;
    // A closing record without an integer NumJobMatches disagrees with every count, 0 included.
    return integer_attribute(closing, "NumJobMatches", matches) && matches == count;
}
