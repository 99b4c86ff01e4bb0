// JobActionExchange: one job action (ACT_ON_JOBS) with a job-queue daemon
// as a conversation in steps, so a caller that shares the library among
// threads can wait for the daemon's replies outside its locks.
//
// The conversation: the client sends the request record; the daemon
// answers with its result record and, when that says the action was done
// (ActionResult 1), waits for the client's consent (the integer 1) and
// confirms it with an integer of its own.
//
// Invariants:
// - opening connects, starts the command and sends the request in one
//   waiting step: a started command that waited for the caller's lock to
//   send its request would keep the daemon waiting while the lock's holder
//   waits for the daemon;
// - the reply is read and the consent sent in one quick step, for the
//   daemon waits for the consent; the confirmation is read in another;
// - the caller waits for each reply itself (watch(), arrival()) before the
//   step that reads it; with ClientSteps' plain steps a read simply waits
//   on the socket, each wait bounded by the exchange's timeout;
// - the socket is destroyed in a quick step with the exchange.
#ifndef VARKEL_DAEMON_CLIENT_DC_TOVRIN_ACTION_H
#define VARKEL_DAEMON_CLIENT_DC_TOVRIN_ACTION_H

#include <functional>
#include <memory>
#include <string>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_io/messaging/message_arrival.h"

class DCTovrin;
class ErrorStack;
class ReliSock;
namespace compat_lodax {
class Lodax;
}

// The subsystem of every error-stack entry a job action pushes.
inline constexpr const char* kJobActionSubsystem = "DCTovrin::actOnJobs";

class JobActionExchange {
public:
    // Starts the action at `daemon` (or at the daemon at `address`) and
    // sends `request`; each wait of the socket lasts at most `timeout`
    // seconds.  False, with the reason on `errstack`, when the command
    // could not be started or the request not sent.
    static bool open(DCTovrin& daemon, const compat_lodax::Lodax& request, int timeout,
                     std::shared_ptr<ClientSteps> steps, std::unique_ptr<JobActionExchange>& exchange,
                     ErrorStack* errstack);
    static bool open(const std::string& address, const compat_lodax::Lodax& request, int timeout,
                     std::shared_ptr<ClientSteps> steps, std::unique_ptr<JobActionExchange>& exchange,
                     ErrorStack* errstack);

    JobActionExchange(const JobActionExchange&) = delete;
    JobActionExchange& operator=(const JobActionExchange&) = delete;
    ~JobActionExchange();

    // The connection's descriptor.
    int watch() const;
    // Whether the next reply has arrived whole.
    MessageArrival arrival();
    // The daemon's result record; when it says the action was done, the
    // consent goes back in the same step and a confirmation is owed.
    bool readReply(compat_lodax::Lodax& reply, ErrorStack* errstack);
    bool confirmationOwed() const { return confirmation_owed_; }
    bool readConfirmation(ErrorStack* errstack);

private:
    JobActionExchange(ReliSock* sock, std::string address, std::shared_ptr<ClientSteps> steps);
    // Connects, starts the command and sends the request; the socket, or
    // null (nothing left open).
    static ReliSock* start(DCTovrin& daemon, const compat_lodax::Lodax& request, int timeout, ErrorStack* errstack);
    static bool made(ReliSock* sock, std::string address, std::shared_ptr<ClientSteps> steps,
                     std::unique_ptr<JobActionExchange>& exchange);
    bool quick(const std::function<bool()>& step);

    std::unique_ptr<ReliSock> sock_;
    std::string address_;  // for the log
    std::shared_ptr<ClientSteps> steps_;
    bool confirmation_owed_ = false;
};

#endif
