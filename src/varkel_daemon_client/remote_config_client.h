// The client of a daemon's configuration commands: lists the names the
// daemon defines (DC_CONFIG_VAL "?names"), reads a value (CONFIG_VAL) and
// sets one at run time (DC_CONFIG_RUNTIME), each on a connection of its
// own to the daemon the location record names.
//
// Invariants: a value of "Not defined" is the daemon's answer for a name it
// does not define, passed on as it stands; a set with an invalid name, or a
// value holding a line break (which would add a second setting to the line
// the daemon stores), is refused before any connection; every failure
// leaves its kind and text in failure().
#ifndef VARKEL_DAEMON_CLIENT_REMOTE_CONFIG_CLIENT_H
#define VARKEL_DAEMON_CLIENT_REMOTE_CONFIG_CLIENT_H

#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"

class ReliSock;

struct RemoteConfigFailure {
    enum Kind {
        kNone,
        // Refused before anything was sent: the location has no address,
        // or the name or value of a set is invalid.
        kBadRequest,
        // The daemon could not be reached, the exchange broke, or the
        // daemon refused.
        kExchangeFailed,
    };
    Kind kind = kNone;
    std::string text;
};

class RemoteConfigClient {
public:
    // The daemon's answer for a name it does not define.
    static const char kNotDefined[];

    // Copies the location record (its MyAddress locates the daemon).
    explicit RemoteConfigClient(const lodax::Lodax& location);

    bool fetchValue(const std::string& name, std::string& value);
    // The names the daemon defines, in the order it sent them.
    bool fetchNames(std::vector<std::string>& names);
    bool setValue(const std::string& name, const std::string& value);

    const RemoteConfigFailure& failure() const { return failure_; }

private:
    bool connect(int command, ReliSock& sock, const char* no_reply);
    bool sendText(ReliSock& sock, const std::string& text, const char* send_failed, const char* eom_failed);
    bool receiveNames(ReliSock& sock, std::vector<std::string>& names);
    bool explainNoNames(ReliSock& sock);
    bool fail(RemoteConfigFailure::Kind kind, const char* text);

    compat_lodax::Lodax location_;
    RemoteConfigFailure failure_;
};

#endif
