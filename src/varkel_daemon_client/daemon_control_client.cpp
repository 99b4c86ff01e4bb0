// The daemon-control commands (see the header).
#include "varkel_daemon_client/daemon_control_client.h"

#include <optional>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_deadline.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_io/messaging/reli_sock.h"

namespace {

// Sends one control command to the daemon a location record describes. send() has checkLocation()
// take the address and kind from the record, then locates the daemon, connects, starts the command
// and, for a non-empty target, hands the open socket to sendTarget(). Each stage reports through a
// DaemonControlResult, and the first that is not ok ends the command, so a later stage can rely on
// the earlier ones. Calls that may block run as steps of the caller's ClientSteps.
DaemonControlResult refused(DaemonControlResult::Kind kind, const char* text) { return {kind, text}; }
DaemonControlResult failed(std::string text) { return {DaemonControlResult::kFailed, std::move(text)}; }

}  // namespace

DaemonControlClient::DaemonControlClient(const lodax::Lodax& location) : location_(location) {}

// The default makes this a list of permitted kinds: checkLocation() turns DAEMON_NONE into
// kBadLocation, so a new kind takes no commands until it gets a case here.
daemon_t DaemonControlClient::daemonKindOfRecord(int record_kind) {
    switch (record_kind) {
        case RK_MACHINE: return DAEMON_MALVEK;
        case RK_SCHEDULER: return DAEMON_TOVRIN;
        case RK_DAEMON_MASTER: return DAEMON_MASTER;
        case RK_COLLECTOR: return DAEMON_COLLECTOR;
        case RK_NEGOTIATOR: return DAEMON_NEGOTIATOR;
        default: return DAEMON_NONE;
    }
}

// The outputs are filled along the way, so they count only when the result is ok; an unknown type,
// for example, leaves the address already set.
DaemonControlResult DaemonControlClient::checkLocation(std::string& address, daemon_t& kind) const {
    if (!location_.EvalAttributeText("MyAddress", address)) {
        return refused(DaemonControlResult::kBadLocation, "Address not available in location Lodax.");
    }
    std::string type_text;
    if (!location_.EvalAttributeText("MyType", type_text)) {
        return refused(DaemonControlResult::kBadLocation, "Daemon type not available in location Lodax.");
    }
    const int record_kind = record_kind_from_name(type_text.c_str());
    if (record_kind < 0) return refused(DaemonControlResult::kUnknownRecordType, "Unknown ad type.");
    kind = daemonKindOfRecord(record_kind);
    if (kind == DAEMON_NONE) return refused(DaemonControlResult::kBadLocation, "Unknown daemon type.");
    return {};
}

DaemonControlResult DaemonControlClient::send(int command, const std::string& target, ClientSteps& steps) const {
    std::string address;
    daemon_t kind = DAEMON_NONE;
    DaemonControlResult result = checkLocation(address, kind);
    if (!result.ok()) return result;
    // The Daemon gets a pointer to this copy, as location_ is const here. Declared before the
    // daemon, the copy is destroyed after it.
    compat_lodax::Lodax copy(location_);
    // Optional, so that construction can happen inside the waiting step while the object lives on
    // for connect() and startCommand().
    std::optional<Daemon> daemon;
    const bool located = steps.waiting([&] {
        daemon.emplace(&copy, kind, nullptr);
        return daemon->locate(LOCATE_FOR_LOOKUP);
    });
    if (!located) return failed("Unable to locate daemon.");

    // One deadline for the whole command; the socket keeps it for the
    // target's sending.
    const DaemonDeadline deadline(kCommandDeadlineSetting, kCommandDeadlineDefault, steps);
    const std::string daemon_text = "daemon at " + address;
    const std::string operation = "command " + std::to_string(command);
    ReliSock sock;
    // Connecting and starting are each given the full number of seconds, not what is left of it.
    // Time spent locating came before the deadline and does not count.
    if (!steps.waiting([&] { return sock.connect(daemon->addr(), deadline.seconds(), false) != 0; })) {
        return failed(deadline.failure("Unable to connect to the remote daemon", daemon_text, operation));
    }
    if (!steps.waiting([&] { return daemon->startCommand(command, &sock, deadline.seconds()); })) {
        return failed(deadline.failure("Failed to start command.", daemon_text, operation));
    }
    // Until here the result is still the kDone from checkLocation(), so an empty target returns
    // success with nothing sent after the command.
    if (!target.empty()) result = sendTarget(sock, target, deadline, daemon_text, operation, steps);
    sock.close();
    return result;
}

DaemonControlResult DaemonControlClient::sendTarget(ReliSock& sock, const std::string& target,
                                                    const DaemonDeadline& deadline, const std::string& daemon_text,
                                                    const std::string& operation, ClientSteps& steps) const {
    std::string text = target;
    if (!steps.waiting([&] { return sock.code(text) != 0; })) {
        return failed(deadline.failure("Failed to send target.", daemon_text, operation));
    }
    // The target counts as sent only once this succeeds too. On either failure send() still closes
    // the socket.
    if (!steps.waiting([&] { return sock.end_of_message() != 0; })) {
        return failed(deadline.failure("Failed to send end-of-message.", daemon_text, operation));
    }
    return {};
}
