// The security query (see the header).
#include "varkel_daemon_client/security_query_client.h"

#include <memory>
#include <optional>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_deadline.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Connects, runs the handshake with the query and reads the answer; the
// failure's text, or null.
const char* exchange(Daemon& daemon, int command, int deadline, compat_lodax::Lodax& reply,
                     std::string& connected_address) {
    // Each step returns its own fixed text, so the details gathered in this stack end with the
    // call. The texts are string literals, which is why a bare pointer to one may outlive this
    // function.
    ErrorStack errors;
    std::unique_ptr<Sock> sock(daemon.makeConnectedSocket(Daemon::kTcp, deadline, 0, &errors, false));
    if (!sock) return "Unable to connect to daemon.";
    if (!daemon.beginSubcommand(DC_SEC_QUERY, command, sock.get(), deadline, &errors)) {
        return "Unable to send security query to daemon.";
    }
    sock->decode();
    if (!getLodax(sock.get(), reply) || !sock->end_of_message()) {
        return "Failed to get security session information from remote daemon.";
    }
    // The address is read while the socket is still open. A null must not reach the std::string
    // assignment, so it becomes an empty string.
    const char* connected = sock->connect_address();
    connected_address = connected ? connected : "";
    return nullptr;
}

}  // namespace

SecurityQueryResult SecurityQueryClient::query(int command, compat_lodax::Lodax& reply, std::string& connected_address,
                                               ClientSteps& steps) const {
    // Held as an optional so that the Daemon is constructed inside the quick step yet lives on for
    // the waiting step below.
    std::optional<Daemon> daemon;
    const bool located = steps.quick([&] {
        daemon.emplace(DAEMON_ANY, address_.c_str(), nullptr);
        return daemon->locate(LOCATE_FOR_LOOKUP);
    });
    if (!located) return {SecurityQueryResult::kFailed, "Unable to find daemon."};
    const DaemonDeadline deadline(kCommandDeadlineSetting, kCommandDeadlineDefault, steps);
    const char* failure = nullptr;
    // Success is judged by `failure` alone: the lambda carries the text out by reference, and its
    // bool only tells `steps` how the step went.
    steps.waiting([&] {
        failure = exchange(*daemon, command, deadline.seconds(), reply, connected_address);
        return failure == nullptr;
    });
    if (!failure) return {};
    return {SecurityQueryResult::kFailed, deadline.failure(failure, "daemon at " + address_, "the security query")};
}
