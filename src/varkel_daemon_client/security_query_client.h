// The client of a daemon's security query (DC_SEC_QUERY with the command
// asked about as its subcommand): the connection goes through the security
// handshake the command itself would, and the daemon answers one record
// (AuthorizationSucceeded), read here.  The handshake leaves its session in
// the caller's session cache under the command's key for the address the
// connection used, which the query hands back.
//
// Invariants:
// - locating the daemon and reading the deadline (DAEMON_COMMAND_TIMEOUT)
//   are quick steps; connecting, the handshake and the reply are one
//   waiting step, each wait in it bounded by the deadline;
// - a failure after the whole deadline names the daemon and the setting
//   (DaemonDeadline).
#ifndef VARKEL_DAEMON_CLIENT_SECURITY_QUERY_CLIENT_H
#define VARKEL_DAEMON_CLIENT_SECURITY_QUERY_CLIENT_H

#include <string>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_utils/record/compat_lodax.h"

// How a query ended.
using SecurityQueryResult = ExchangeResult;

class SecurityQueryClient {
public:
    // A contact string or a daemon's name.
    explicit SecurityQueryClient(std::string address) : address_(std::move(address)) {}

    // The daemon's answer into `reply`, and into `connected_address` the
    // address the connection went to (empty when the socket names none).
    SecurityQueryResult query(int command, compat_lodax::Lodax& reply, std::string& connected_address,
                              ClientSteps& steps) const;

private:
    std::string address_;
};

#endif
