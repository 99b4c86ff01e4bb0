// The client of the daemon-control commands (turning daemons on and off,
// shutting down, reconfiguring, restarting): one command, with an optional
// target string, sent on a connection of its own to the daemon a location
// record describes (its MyAddress and MyType).
//
// Invariants:
// - the location record is checked (an address, a record type naming a
//   daemon kind that takes these commands) before anything is located or
//   read from the configuration;
// - locating, connecting, starting the command, and sending the target and
//   its end of message are one waiting step each; the command's deadline
//   (DAEMON_COMMAND_TIMEOUT) is read in a quick step, and every step waits
//   at most that long;
// - a failure after the whole deadline names the daemon, the command and
//   the setting (DaemonDeadline).
#ifndef VARKEL_DAEMON_CLIENT_DAEMON_CONTROL_CLIENT_H
#define VARKEL_DAEMON_CLIENT_DAEMON_CONTROL_CLIENT_H

#include <string>

#include "varkel_daemon_client/daemon_types.h"
#include "varkel_utils/record/compat_lodax.h"

class ClientSteps;
class DaemonDeadline;
class ReliSock;

// How a command ended: kBadLocation and kUnknownRecordType before anything
// was located, kFailed after; `text` says why.
struct DaemonControlResult {
    enum Kind { kDone, kBadLocation, kUnknownRecordType, kFailed };
    Kind kind = kDone;
    std::string text;

    bool ok() const { return kind == kDone; }
};

class DaemonControlClient {
public:
    // Copies the location record.
    explicit DaemonControlClient(const lodax::Lodax& location);

    // Sends the command, followed by the target and an end of message when
    // the target is not empty.
    DaemonControlResult send(int command, const std::string& target, ClientSteps& steps) const;

    // The daemon kind a location record of the kind describes; DAEMON_NONE
    // for a kind no daemon-control command goes to.
    static daemon_t daemonKindOfRecord(int record_kind);

private:
    DaemonControlResult checkLocation(std::string& address, daemon_t& kind) const;
    DaemonControlResult sendTarget(ReliSock& sock, const std::string& target, const DaemonDeadline& deadline,
                                   const std::string& daemon_text, const std::string& operation,
                                   ClientSteps& steps) const;

    compat_lodax::Lodax location_;
};

#endif
