// Starting commands on a located daemon: connected sockets, the waiting and
// non-blocking starts with and without a sub-command, the plain commands,
// the record command and the built-in queries (instance id, clock offset).
// See daemon.h.
//
// Invariants: a waiting start on a new socket gives the caller the socket
// or nothing (no socket is left behind on failure); a non-blocking start
// hands its socket to the security manager, which reports through the
// callback; a socket the caller gave stays the caller's.
#include <memory>
#include <string>

#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/internal/null_text.h"
#include "varkel_daemon_core.v6/clock_probe.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/command_table.h"
#include "varkel_utils/tables/enum_names.h"

namespace {

// Connects to the daemon, has the security manager start a command, and runs the exchanges built
// on that. The public starts narrow down to startOnSocket(), the one place that calls the security
// manager; the new-socket forms first pass through startOnNewSocket(), which makes the connection.
// The record command and the built-in queries connect a stream of their own choice and then use
// the start on an existing socket. Failures travel by different roads: the starts use the caller's
// error stack or callback, the record command stores a code and text on the handle, and the
// built-in queries log the failing step and return false or null.
constexpr int kInstanceIdLength = 16;

}  // namespace

// ---------------------------------------------------------------- sockets

Sock* Daemon::makeConnectedSocket(int stream_type, int timeout, time_t deadline, ErrorStack* errstack,
                                  bool non_blocking) {
    switch (stream_type) {
        case kTcp: return openConnectedStream(timeout, deadline, errstack, non_blocking);
        case kUdp: return openConnectedDatagram(timeout, deadline, errstack, non_blocking);
        // A wrong stream type is a mistake in the calling code, so it is fatal instead of being
        // returned as a failed connection.
        default: VARKEL_FATAL("Unknown stream_type (%d) in Daemon::makeConnectedSocket", stream_type);
    }
}

ReliSock* Daemon::openConnectedStream(int timeout, time_t deadline, ErrorStack* errstack, bool non_blocking) {
    // The address is checked before a socket exists. A failure here adds nothing to errstack, so a
    // caller can get null with an empty stack.
    if (!checkAddr()) return nullptr;
    auto sock = std::make_unique<ReliSock>();
    // The deadline is set before connecting so that it covers the connect as well.
    sock->set_deadline_at(deadline);
    // Until release() the unique_ptr owns the socket, so a failed connect frees it and the caller
    // has nothing to clean up.
    if (!connectSocket(sock.get(), timeout, errstack, non_blocking)) return nullptr;
    return sock.release();
}

Sock* Daemon::openConnectedDatagram(int timeout, time_t deadline, ErrorStack* errstack, bool non_blocking) {
    if (!checkAddr()) return nullptr;
    auto sock = std::make_unique<SafeSock>();
    sock->set_deadline_at(deadline);
    if (!connectSocket(sock.get(), timeout, errstack, non_blocking)) return nullptr;
    return sock.release();
}

bool Daemon::connectSocket(Sock* sock, int timeout, ErrorStack* errstack, bool non_blocking,
                           bool ignore_timeout_multiplier) {
    // describe() may locate the daemon, so the address is usually known by the time addr() is
    // called below.
    sock->set_peer_text(describe());
    // Zero means keep the time-out the socket already has. sendCACmd() and startBuiltInQuery()
    // rely on this: they set their own time-out first and pass 0. The ignore flag is likewise
    // looked at only with a non-zero time-out.
    if (timeout) {
        sock->timeout(timeout);
        if (ignore_timeout_multiplier) sock->set_ignore_timeout_multiplier(true);
    }
    const char* address = addr();
    // A missing address gives 0, which takes the same failure path as a refused connect.
    const int rc = address ? sock->connect(address, 0, non_blocking) : 0;
    // A connect still in progress counts as success only for a non-blocking caller; a waiting
    // caller must have a finished connection.
    if (rc == 1 || (non_blocking && rc == Sock::kConnectInProgress)) return true;
    if (errstack) errstack->pushEntryf("TARNEL", 6001, "Failed to connect to %s", or_null(address));
    return false;
}

// ---------------------------------------------------------------- starts

Sock* Daemon::startOnNewSocket(int command, int stream_type, int timeout, ErrorStack* errstack, int sub_command,
                               const char* description, bool raw_protocol, const char* session_id,
                               StartCommandCallback callback, void* data, bool non_blocking,
                               StartCommandOutcome& outcome) {
    // A non-blocking start needs a callback, as a connection failure below could not be reported
    // without one.
    VARKEL_ASSERT_AS(!non_blocking || callback, "!nonblocking || callback_fn");
    if (is_debug_level_wanted(D_COMMAND)) {
        const char* address = addr();
        dprintf(D_COMMAND, "Daemon::startCommand(%s,...) making connection to %s\n", command_name(command),
                or_null(address));
    }
    // The 0 is the deadline: these starts set none of their own and pass on only the time-out.
    Sock* sock = makeConnectedSocket(stream_type, timeout, 0, errstack, non_blocking);
    if (!sock) {
        if (callback) {
            // The callback runs before this method returns, with a null socket. The outcome is
            // then StartCommandDone, not an error, because the failure has already been reported
            // and the caller must not handle it twice.
            callback(false, nullptr, errstack, data);
            outcome = StartCommandDone;
        } else {
            outcome = StartCommandError;
        }
        return nullptr;
    }
    outcome = startOnSocket(command, sock, timeout, errstack, sub_command, description, raw_protocol, session_id,
                            callback, data, non_blocking);
    return sock;
}

StartCommandOutcome Daemon::startOnSocket(int command, Sock* sock, int timeout, ErrorStack* errstack, int sub_command,
                                          const char* description, bool raw_protocol, const char* session_id,
                                          StartCommandCallback callback, void* data, bool non_blocking) {
    VARKEL_ASSERT_AS(sock, "sock");
    // A datagram socket may start without waiting and without a callback; a stream may not.
    VARKEL_ASSERT_AS(!non_blocking || callback || sock->type() == Stream::safe_sock,
                     "!nonblocking || callback_fn || sock->type() == Stream::safe_sock");
    // Zero leaves the socket's present time-out in force.
    if (timeout) sock->timeout(timeout);
    return sec_man_->startCommand(command, sock, raw_protocol, errstack, sub_command, callback, data, non_blocking,
                                  description, session_id);
}

Sock* Daemon::startCommand(int command, int stream_type, int timeout, ErrorStack* errstack, const char* description,
                           bool raw_protocol, const char* session_id) {
    // Sub-command 0 stands for a plain command without one.
    return beginSubcommand(command, 0, stream_type, timeout, errstack, description, raw_protocol, session_id);
}

bool Daemon::startCommand(int command, Sock* sock, int timeout, ErrorStack* errstack, const char* description,
                          bool raw_protocol, const char* session_id) {
    return beginSubcommand(command, 0, sock, timeout, errstack, description, raw_protocol, session_id);
}

Sock* Daemon::beginSubcommand(int command, int sub_command, int stream_type, int timeout, ErrorStack* errstack,
                              const char* description, bool raw_protocol, const char* session_id) {
    StartCommandOutcome outcome = StartCommandError;
    Sock* sock = startOnNewSocket(command, stream_type, timeout, errstack, sub_command, description, raw_protocol,
                                  session_id, nullptr, nullptr, false, outcome);
    // A waiting start must have ended by now, either done or failed. Another outcome would mean
    // the start is still under way on a socket about to be handed out or deleted, so it is fatal.
    if (outcome != StartCommandError && outcome != StartCommandDone) {
        VARKEL_FATAL("startCommand(blocking=true) returned an unexpected result: %d", static_cast<int>(outcome));
    }
    if (outcome == StartCommandDone) return sock;
    // After a failed connect the pointer is null and the delete does nothing; after a failed start
    // it is a connected socket that nobody else will free.
    delete sock;
    return nullptr;
}

bool Daemon::beginSubcommand(int command, int sub_command, Sock* sock, int timeout, ErrorStack* errstack,
                             const char* description, bool raw_protocol, const char* session_id) {
    const StartCommandOutcome outcome = startOnSocket(command, sock, timeout, errstack, sub_command, description,
                                                      raw_protocol, session_id, nullptr, nullptr, false);
    if (outcome != StartCommandError && outcome != StartCommandDone) {
        VARKEL_FATAL("startCommand(nonblocking=false) returned an unexpected result: %d", static_cast<int>(outcome));
    }
    // On failure the socket is not deleted here, unlike in the new-socket form, because it belongs
    // to the caller.
    return outcome == StartCommandDone;
}

StartCommandOutcome Daemon::beginCommandAsync(int command, int stream_type, int timeout, ErrorStack* errstack,
                                              StartCommandCallback callback, void* data, const char* description,
                                              bool raw_protocol, const char* session_id) {
    StartCommandOutcome outcome = StartCommandError;
    // The returned socket pointer is dropped on purpose: the security manager has the socket by
    // then, and the caller gets it through the callback.
    startOnNewSocket(command, stream_type, timeout, errstack, 0, description, raw_protocol, session_id, callback, data,
                     true, outcome);
    return outcome;
}

StartCommandOutcome Daemon::beginCommandAsync(int command, Sock* sock, int timeout, ErrorStack* errstack,
                                              StartCommandCallback callback, void* data, const char* description,
                                              bool raw_protocol, const char* session_id) {
    return startOnSocket(command, sock, timeout, errstack, 0, description, raw_protocol, session_id, callback, data,
                         true);
}

// ---------------------------------------------------------------- plain commands

bool Daemon::endCommandMessage(int command, Sock* sock) {
    if (sock->end_of_message()) return true;
    // This step takes no error stack, so its failure is kept on the handle, where errorCode()
    // gives 10.
    const std::string text = "Can't send eom for " + std::to_string(command) + " to " + describe();
    recordError(DR_COMMUNICATION_ERROR, text.c_str());
    return false;
}

bool Daemon::sendPlainCommand(int command, int stream_type, int timeout, ErrorStack* errstack,
                              const char* description) {
    // The socket is closed on return whatever happens. No answer is read, so true means that the
    // command was sent, not that the daemon carried it out.
    std::unique_ptr<Sock> sock(startCommand(command, stream_type, timeout, errstack, description));
    return sock && endCommandMessage(command, sock.get());
}

bool Daemon::sendCommandOnSocket(int command, Sock* sock, int timeout, ErrorStack* errstack, const char* description) {
    return startCommand(command, sock, timeout, errstack, description) && endCommandMessage(command, sock);
}

// ---------------------------------------------------------------- record command

bool Daemon::sendCACmd(compat_lodax::Lodax* request, compat_lodax::Lodax* reply, bool force_authentication, int timeout,
                       const char* session_id) {
    // A socket for this one exchange; it closes on return, after the answer has been read into the
    // caller's reply record.
    ReliSock sock;
    return sendCACmd(request, reply, &sock, force_authentication, timeout, session_id);
}

bool Daemon::sendCACmd(compat_lodax::Lodax* request, compat_lodax::Lodax* reply, ReliSock* sock,
                       bool force_authentication, int timeout, const char* session_id) {
    if (!request) {
        recordError(DR_INVALID_REQUEST, "sendCACmd() called with no request Lodax");
        return false;
    }
    if (!reply) {
        recordError(DR_INVALID_REQUEST, "sendCACmd() called with no reply Lodax");
        return false;
    }
    if (!sock) {
        recordError(DR_INVALID_REQUEST, "sendCACmd() called with no socket to use");
        return false;
    }
    // The failure returns without recording a code here; what checkAddr() left on the handle
    // stands.
    if (!checkAddr()) return false;
    // This writes into the caller's request record, which keeps both kinds after the call.
    request->SetOwnKind("Command");
    request->SetTargetKind("Reply");
    // A negative time-out keeps the socket's own setting, while 0 is passed to the socket, unlike
    // in connectSocket(), where 0 means no change.
    if (timeout >= 0) sock->timeout(timeout);
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "Daemon::sendCACmd(%s,...) making connection to %s\n", command_name(LX_CMD),
                or_null(addr()));
    }
    // The 0 keeps the time-out set just above for the connect.
    if (!connectSocket(sock, 0, nullptr, false)) {
        const std::string text =
            std::string("Failed to connect to ") + daemon_type_name(type_) + " " + or_null(addr_.get());
        recordError(DR_CONNECT_FAILED, text.c_str());
        return false;
    }
    const int command = force_authentication ? LX_AUTH_CMD : LX_CMD;
    ErrorStack errors;
    // The start has a fixed time-out of 20, which replaces the caller's on the socket. With a
    // caller's time-out of 5, the connect runs under 5, the start under 20 and the exchange under
    // 5 again; with -1 the 20 stays for the exchange too.
    if (!startCommand(command, sock, 20, &errors, nullptr, false, session_id)) {
        const std::string text = std::string("Failed to send command (") +
                                 (force_authentication ? "LX_AUTH_CMD" : "LX_CMD") + "): " + errors.joinedText();
        recordError(DR_COMMUNICATION_ERROR, text.c_str());
        return false;
    }
    // This must come before the request is written, so that the record does not go out when
    // authentication was demanded and failed.
    if (force_authentication && !ensureAuthenticated(sock, &errors)) {
        recordError(DR_NOT_AUTHENTICATED, errors.joinedText().c_str());
        return false;
    }
    if (timeout >= 0) sock->timeout(timeout);
    sock->encode();
    if (!putLodax(sock, *request)) {
        recordError(DR_COMMUNICATION_ERROR, "Failed to send request Lodax");
        return false;
    }
    // The request must be ended before the socket is turned round to read the reply.
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, "Failed to send end-of-message");
        return false;
    }
    sock->decode();
    if (!getLodax(sock, *reply)) {
        recordError(DR_COMMUNICATION_ERROR, "Failed to read reply Lodax");
        return false;
    }
    // The reply record is already filled at this point, but a failure here still fails the call,
    // so the caller must look at the result before using it.
    if (!sock->end_of_message()) {
        recordError(DR_COMMUNICATION_ERROR, "Failed to read end-of-message");
        return false;
    }
    std::string result;
    if (!reply->LookupString("Result", result)) {
        recordError(DR_INVALID_REPLY, "Reply Lodax does not have Result attribute");
        return false;
    }
    const int code = reply_result_from_name(result.c_str());
    // Success writes nothing to the handle's error here, so an earlier failure may still be
    // stored; the return value is what counts.
    if (code == DR_SUCCESS) return true;
    std::string error_text;
    if (reply->LookupString("ErrorString", error_text)) {
        // The daemon's own code and text become the handle's last failure: a Result that names
        // code 4 with ErrorString "no access" leaves errorCode() at 4 and error() at "no access".
        recordError(code, error_text.c_str());
    } else {
        const std::string text = "Reply Lodax returned '" + result + "' but does not have the ErrorString attribute";
        recordError(code, text.c_str());
    }
    return false;
}

bool Daemon::ensureAuthenticated(ReliSock* sock, ErrorStack* errstack) {
    if (!sock) return false;
    if (sock->triedAuthentication()) return true;
    // The reasons for a refusal go on errstack, from which sendCACmd() makes the text of its error
    // 3.
    return SecMan::authenticateSocket(sock, CLIENT_PERM, errstack) != 0;
}

// ---------------------------------------------------------------- built-in queries

std::unique_ptr<ReliSock> Daemon::startBuiltInQuery(int command, int timeout, const char* who) {
    auto sock = std::make_unique<ReliSock>();
    // Set before connecting, since connectSocket() gets 0 below and leaves it alone.
    sock->timeout(timeout);
    const char* address = addr();
    if (!checkAddr() || !connectSocket(sock.get(), 0, nullptr, false)) {
        dprintf(D_FULLDEBUG, "%s failed to connect to remote daemon at '%s'\n", who, or_null(address));
        return nullptr;
    }
    if (!startCommand(command, sock.get(), timeout)) {
        dprintf(D_FULLDEBUG, "%s failed to send command to remote daemon at '%s'\n", who, or_null(addr_.get()));
        return nullptr;
    }
    // The command's message is still open for sending; the caller must end it, or let the clock
    // probe carry on, before reading an answer.
    return sock;
}

bool Daemon::getInstanceID(std::string& instance_id) {
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "Daemon::getInstanceID() making connection to '%s'\n", or_null(addr()));
    }
    std::unique_ptr<ReliSock> sock = startBuiltInQuery(DC_QUERY_INSTANCE, 5, "Daemon::getInstanceID()");
    if (!sock) return false;
    // The query has no body, so ending the message completes the request.
    if (!sock->end_of_message()) {
        dprintf(D_FULLDEBUG, "Daemon::getInstanceID() failed to send end of message to remote daemon at '%s'\n",
                or_null(addr_.get()));
        return false;
    }
    sock->decode();
    char bytes[kInstanceIdLength];
    // A shorter read is a failure; part of an id is not handed on.
    if (sock->get_bytes(bytes, kInstanceIdLength) != kInstanceIdLength) {
        dprintf(D_FULLDEBUG, "Daemon::getInstanceID() failed to read instance ID from remote daemon at '%s'\n",
                or_null(addr_.get()));
        return false;
    }
    if (!sock->end_of_message()) {
        dprintf(D_FULLDEBUG, "Daemon::getInstanceID() failed to read end of message from remote daemon at '%s'\n",
                or_null(addr_.get()));
        return false;
    }
    // The explicit length matters because the id may hold zero bytes, which would cut a C text
    // short. The caller's string is untouched until the whole answer has been read.
    instance_id.assign(bytes, kInstanceIdLength);
    return true;
}

bool Daemon::getTimeOffset(int32_t& offset) {
    // A failure to start the query leaves 0, which is also a possible offset, so the caller must
    // test the return value.
    offset = 0;
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "Daemon::getTimeOffset(%s,...) making connection to %s\n", command_name(DC_TIME_OFFSET),
                or_null(addr()));
    }
    std::unique_ptr<ReliSock> sock = startBuiltInQuery(DC_TIME_OFFSET, 30, "Daemon::getTimeOffset()");
    // A null socket ends the expression before the probe is called; otherwise the probe's result
    // is the answer, and the socket closes on return.
    return sock && time_offset_tarnel(sock.get(), offset);
}

bool Daemon::getTimeOffsetRange(int32_t& lowest, int32_t& highest) {
    // Both ends are cleared first, so a query that cannot start leaves the range 0 to 0 with a
    // false result.
    lowest = highest = 0;
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "Daemon::getTimeOffsetRange(%s,...) making connection to %s\n", command_name(DC_TIME_OFFSET),
                or_null(addr()));
    }
    // The same command and time-out as getTimeOffset(); only the probe run on the socket differs,
    // and it fills two bounds instead of one value.
    std::unique_ptr<ReliSock> sock = startBuiltInQuery(DC_TIME_OFFSET, 30, "Daemon::getTimeOffsetRange()");
    return sock && time_offset_range_tarnel(sock.get(), lowest, highest);
}
