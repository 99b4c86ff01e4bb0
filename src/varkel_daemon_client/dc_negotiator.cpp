// The negotiator's accounting commands (see the header).
#include "varkel_daemon_client/dc_negotiator.h"

#include "lodax/lodax.h"
#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Sets, resets, deletes and reads accounting kept by a negotiator daemon, and reports the outcome
// as a NegotiatorResult. The calls that change one user's data meet in sendToUser, which checks
// the name and lets connect start the command and send the message. The two queries go through
// query, which uses the same connect, reads one reply and has unpackNumbered split it into
// records. resetAllUsage needs no socket afterwards and sends a plain command instead. Network
// work runs inside steps.waiting and the configuration lookup inside steps.quick, so the caller's
// ClientSteps governs how both are run.
constexpr int kDefaultDeadline = 30;

// Base names, to which unpackNumbered appends the entry number: "Priority" is looked up as
// Priority1, Priority2 and so on. An entry whose base name is not listed here does not reach the
// caller's records.
const std::vector<std::string> kPriorityNames = {"Name",
                                                 "Priority",
                                                 "ResourcesUsed",
                                                 "Requested",
                                                 "WeightedResourcesUsed",
                                                 "PriorityFactor",
                                                 "BeginUsageTime",
                                                 "LastUsageTime",
                                                 "WeightedAccumulatedUsage",
                                                 "AccountingGroup",
                                                 "IsAccountingGroup",
                                                 "AccumulatedUsage"};
const std::vector<std::string> kResourceNames = {"Name", "StartTime"};

// Text is a literal here because argument errors are fixed sentences, while failed() takes a built
// string that may hold an address or a cause.
NegotiatorResult bad_argument(const char* text) { return {NegotiatorResult::kBadArgument, text}; }
NegotiatorResult failed(std::string text) { return {NegotiatorResult::kFailed, std::move(text)}; }

NegotiatorResult check_user(const std::string& user) {
    if (user.find('@') != std::string::npos) return {};
    return bad_argument("You must specify the full name of the submittor you wish (user@example.com)");
}

// Every wait for the negotiator ends after NEGOTIATOR_TIMEOUT seconds.
int configured_deadline(ClientSteps& steps) {
    // Preset, so the value tested below is defined whatever the step does.
    int seconds = kDefaultDeadline;
    steps.quick([&seconds] {
        seconds = param_get_int("NEGOTIATOR_TIMEOUT", kDefaultDeadline);
        return true;
    });
    // Zero and negative settings give way to the default: -5 or 0 yields 30, while 5 stays 5.
    return seconds > 0 ? seconds : kDefaultDeadline;
}

// Serves as the deleter of the socket that connect returns, so each early return in sendToUser and
// query closes and frees it without code of its own. It must accept null because it can also be
// called directly.
void close_sock(Sock* sock) {
    if (!sock) return;
    sock->close();
    delete sock;
}

// The socket was left in sending mode by connect, so decode() has to come before the read. The end
// of message is part of the test: a record that arrives without it counts as a failed read.
bool read_reply(Sock& sock, compat_lodax::Lodax& reply, ClientSteps& steps) {
    return steps.waiting([&] {
        sock.decode();
        return getLodaxJoined(&sock, reply) && sock.end_of_message();
    });
}

}  // namespace

// The step fills these locals and the verdict is formed after it, which keeps two failures apart:
// no daemon found, and a daemon found without an address. The error text is copied into cause
// because the Daemon object ends with the step. On failure the caller's address is left as it was.
NegotiatorResult DCNegotiator::locateLocal(std::string& address, ClientSteps& steps) {
    bool located = false;
    bool has_address = false;
    std::string cause;
    steps.waiting([&] {
        Daemon negotiator(DAEMON_NEGOTIATOR, nullptr, nullptr);
        located = negotiator.locate(LOCATE_FOR_LOOKUP);
        if (!located && negotiator.error()) cause = negotiator.error();
        if (located && negotiator.addr()) {
            has_address = true;
            address = negotiator.addr();
        }
        return located;
    });
    if (!located)
        return failed(cause.empty() ? "Unable to locate local daemon" : "Unable to locate local daemon: " + cause);
    if (!has_address) return failed("Unable to locate negotiator address.");
    return {};
}

// Starts the command and sends what `put` writes in one step: a started
// command waiting for the caller's lock to send would keep the negotiator
// waiting while the lock's holder waits for the negotiator.
std::unique_ptr<Sock, void (*)(Sock*)> DCNegotiator::connect(int command, const Put& put, bool& sent, int& deadline,
                                                             ClientSteps& steps) const {
    // Passed back through the reference so that a failure message can name the deadline that was
    // really used.
    deadline = configured_deadline(steps);
    std::unique_ptr<Sock, void (*)(Sock*)> sock(nullptr, close_sock);
    steps.waiting([&] {
        Daemon negotiator(DAEMON_NEGOTIATOR, address_.c_str(), nullptr);
        // The unique_ptr takes the socket at once, so a failing put still ends in close_sock.
        sock.reset(negotiator.startCommand(command, Stream::reli_sock, deadline));
        // Leaves sent untouched, which the callers preset to false. A null socket therefore means
        // no connection, and a socket with sent false means the connection was made but the
        // message did not go out.
        if (!sock) return false;
        sock->encode();
        sent = put(*sock);
        return sent;
    });
    return sock;
}

namespace {

std::string connect_failure(const std::string& address, int command, int deadline) {
    return "Unable to connect to the negotiator at " + address + " for command " + std::to_string(command) +
           " (deadline " + std::to_string(deadline) + " s, NEGOTIATOR_TIMEOUT)";
}

}  // namespace

// The user name, what `put_value` adds, and the end of message.
NegotiatorResult DCNegotiator::sendToUser(int command, const std::string& user, const Put& put_value,
                                          ClientSteps& steps) const {
    // Comes before connect, so a malformed name costs no connection.
    NegotiatorResult result = check_user(user);
    if (!result.ok()) return result;
    bool sent = false;
    int deadline = 0;
    auto sock = connect(
        command,
        [&](Sock& started) { return started.put(user.c_str()) && put_value(started) && started.end_of_message(); },
        sent, deadline, steps);
    // Tested before sent, because sent is false in this case too and the less exact message would
    // be returned.
    if (!sock) return failed(connect_failure(address_, command, deadline));
    if (!sent) return failed("Failed to send command to negotiator\n");
    return result;
}

NegotiatorResult DCNegotiator::setPriority(const std::string& user, float value, ClientSteps& steps) const {
    // Zero is allowed here and in setUsage, whereas setFactor refuses anything below 1, so 0.5 is
    // a valid priority but not a valid factor.
    if (value < 0) return bad_argument("User priority must be non-negative");
    return sendToUser(
        SET_PRIORITY, user, [value](Sock& sock) { return sock.put(value) != 0; }, steps);
}

NegotiatorResult DCNegotiator::setFactor(const std::string& user, float value, ClientSteps& steps) const {
    if (value < 1) return bad_argument("Priority factors must be >= 1");
    return sendToUser(
        SET_PRIORITYFACTOR, user, [value](Sock& sock) { return sock.put(value) != 0; }, steps);
}

NegotiatorResult DCNegotiator::setUsage(const std::string& user, float value, ClientSteps& steps) const {
    if (value < 0) return bad_argument("Usage must be non-negative.");
    return sendToUser(
        SET_ACCUMUSAGE, user, [value](Sock& sock) { return sock.put(value) != 0; }, steps);
}

NegotiatorResult DCNegotiator::setBeginUsage(const std::string& user, int64_t value, ClientSteps& steps) const {
    return sendToUser(
        SET_BEGINTIME, user, [value](Sock& sock) { return sock.put(value) != 0; }, steps);
}

NegotiatorResult DCNegotiator::setLastUsage(const std::string& user, int64_t value, ClientSteps& steps) const {
    return sendToUser(
        SET_LASTTIME, user, [value](Sock& sock) { return sock.put(value) != 0; }, steps);
}

NegotiatorResult DCNegotiator::resetUsage(const std::string& user, ClientSteps& steps) const {
    // The command has no value, so the callback reports success without writing and the message is
    // just the name and its end.
    return sendToUser(
        RESET_USAGE, user, [](Sock&) { return true; }, steps);
}

NegotiatorResult DCNegotiator::deleteUser(const std::string& user, ClientSteps& steps) const {
    return sendToUser(
        DELETE_USER, user, [](Sock&) { return true; }, steps);
}

NegotiatorResult DCNegotiator::resetAllUsage(ClientSteps& steps) const {
    // Read ahead of the waiting step because configured_deadline runs a step of its own, which
    // would otherwise be nested in this one.
    const int deadline = configured_deadline(steps);
    const bool sent = steps.waiting([&] {
        Daemon negotiator(DAEMON_NEGOTIATOR, address_.c_str(), nullptr);
        return negotiator.sendPlainCommand(RESET_ALL_USAGE, Daemon::kTcp, deadline);
    });
    if (!sent) return failed("Failed to send RESET_ALL_USAGE command");
    return {};
}

// Sends the request (`put`), reads the one reply record and unpacks it.
NegotiatorResult DCNegotiator::query(int command, const Put& put, const char* send_failure,
                                     const std::vector<std::string>& names, std::vector<compat_lodax::Lodax>& records,
                                     ClientSteps& steps) const {
    bool sent = false;
    int deadline = 0;
    auto sock = connect(command, put, sent, deadline, steps);
    if (!sock) return failed(connect_failure(address_, command, deadline));
    // A null send_failure marks a request with no body, as from getPriorities. A false sent is
    // then not reported here, and the read that follows decides the outcome.
    if (!sent && send_failure) return failed(send_failure);
    compat_lodax::Lodax reply;
    if (!read_reply(*sock, reply, steps)) return failed("Failed to get lodax from negotiator");
    // Closes the connection before unpacking, which is purely local work and need not hold the
    // negotiator's end open.
    sock.reset();
    return unpackNumbered(reply, names, records);
}

NegotiatorResult DCNegotiator::getResourceUsage(const std::string& user, std::vector<compat_lodax::Lodax>& records,
                                                ClientSteps& steps) const {
    NegotiatorResult result = check_user(user);
    if (!result.ok()) return result;
    return query(
        GET_RESLIST, [&user](Sock& started) { return started.put(user.c_str()) && started.end_of_message(); },
        "Failed to send GET_RESLIST command to negotiator", kResourceNames, records, steps);
}

NegotiatorResult DCNegotiator::getPriorities(bool rollup, std::vector<compat_lodax::Lodax>& records,
                                             ClientSteps& steps) const {
    // The request is the command alone.
    return query(
        rollup ? GET_PRIORITY_ROLLUP : GET_PRIORITY, [](Sock&) { return true; }, nullptr, kPriorityNames, records,
        steps);
}

// With the names Name and StartTime, a reply holding Name1, StartTime1 and Name2 gives two
// records, {Name, StartTime} and {Name}; number 3 matches nothing and ends the loop. One match is
// enough for a record, so absent attributes are simply missing from it.
NegotiatorResult DCNegotiator::unpackNumbered(const compat_lodax::Lodax& reply, const std::vector<std::string>& names,
                                              std::vector<compat_lodax::Lodax>& records) {
    // Results of an earlier call never mix with this one. If a copy fails midway, the records
    // finished so far stay in the vector beside the failed result.
    records.clear();
    for (int n = 1;; ++n) {
        compat_lodax::Lodax record;
        bool found = false;
        for (const std::string& name : names) {
            const lodax::ExprTree* expr = reply.Lookup(name + std::to_string(n));
            if (!expr) continue;
            found = true;
            // Lookup gives a pointer into the const reply, which goes away when query returns, so
            // the record needs an expression of its own.
            lodax::ExprTree* copy = expr->Copy();
            if (!copy) return failed("Unable to create copy of Lodax expression");
            if (!record.InsertExpr(name, copy)) return failed("Unable to copy attribute into destination Lodax");
        }
        // Numbering must have no gaps: Name1 and Name3 without any entry numbered 2 give one
        // record.
        if (!found) return {};
        records.push_back(std::move(record));
    }
}
