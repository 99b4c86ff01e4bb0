// See remote_config_client.h.
#include "varkel_daemon_client/remote_config_client.h"

#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_types.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

// Limits only the start of the command; the connect call in front of it passes 0 instead.
constexpr int kStartTimeout = 30;

// setValue joins name and value into one "name = value" line, and a break inside the value would
// turn that into several lines.
bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// Daemons send this text as an ordinary reply string. fetchValue hands it on as a successful
// value, so callers must compare against it themselves.
const char RemoteConfigClient::kNotDefined[] = "Not defined";

RemoteConfigClient::RemoteConfigClient(const lodax::Lodax& location) : location_(location) {}

// Returns false so that callers can record the failure and leave in one statement. A later call
// replaces the earlier failure.
bool RemoteConfigClient::fail(RemoteConfigFailure::Kind kind, const char* text) {
    failure_.kind = kind;
    failure_.text = text;
    return false;
}

// Connects sock to the daemon, trying the next collector of the record
// while one is left, and starts the command.  A start that failed (the
// daemon silent or gone, a Ctrl-C) fails the exchange with `no_reply`, the
// text of the reply it never gets: nothing more is sent or waited for.
bool RemoteConfigClient::connect(int command, ReliSock& sock, const char* no_reply) {
    std::string address;
    if (!location_.EvalAttributeText("MyAddress", address)) {
        return fail(RemoteConfigFailure::kBadRequest, "Address not available in location Lodax.");
    }
    // Daemon is given a pointer to a compat_lodax record, so it gets a local copy and location_
    // stays as it was for the next exchange.
    compat_lodax::Lodax copy(location_);
    Daemon daemon(&copy, DAEMON_GENERIC, nullptr);
    // A missing address and a failed connect are treated alike: both move on to the next
    // collector, and the exchange fails once none is left.
    while (!daemon.addr() || !sock.connect(daemon.addr(), 0, false)) {
        if (!daemon.advanceToNextCollector()) {
            return fail(RemoteConfigFailure::kExchangeFailed, "Failed to connect to daemon");
        }
    }
    if (!daemon.startCommand(command, &sock, kStartTimeout))
        return fail(RemoteConfigFailure::kExchangeFailed, no_reply);
    return true;
}

bool RemoteConfigClient::sendText(ReliSock& sock, const std::string& text, const char* send_failed,
                                  const char* eom_failed) {
    // The same code() call sends after encode() and fills its argument after decode(), so it needs
    // a string it may write to and not the const parameter.
    std::string sent = text;
    sock.encode();
    if (!sock.code(sent)) return fail(RemoteConfigFailure::kExchangeFailed, send_failed);
    if (!sock.end_of_message()) return fail(RemoteConfigFailure::kExchangeFailed, eom_failed);
    return true;
}

// One complete exchange on its own connection. That lets explainNoNames call it while the socket
// of the names request still exists.
bool RemoteConfigClient::fetchValue(const std::string& name, std::string& value) {
    ReliSock sock;
    if (!connect(CONFIG_VAL, sock, "Can't receive reply from daemon for param value.")) return false;
    if (!sendText(sock, name, "Can't send requested param name.", "Can't send EOM for param name.")) return false;
    sock.decode();
    if (!sock.code(value)) {
        return fail(RemoteConfigFailure::kExchangeFailed, "Can't receive reply from daemon for param value.");
    }
    if (!sock.end_of_message()) {
        return fail(RemoteConfigFailure::kExchangeFailed, "Can't receive EOM from daemon for param value.");
    }
    return true;
}

bool RemoteConfigClient::fetchNames(std::vector<std::string>& names) {
    ReliSock sock;
    if (!connect(DC_CONFIG_VAL, sock, "Cannot receive reply for parameter names.")) return false;
    if (!sendText(sock, "?names", "Failed to send request for parameter names.",
                  "Failed to send EOM for parameter names.")) {
        return false;
    }
    sock.decode();
    return receiveNames(sock, names);
}

// The first string tells a list (possibly empty) from a refusal: "Not
// defined" from a daemon that does not know the request, a leading '!'
// from one that failed to make the list.
bool RemoteConfigClient::receiveNames(ReliSock& sock, std::vector<std::string>& names) {
    std::string first;
    if (!sock.code(first)) {
        return fail(RemoteConfigFailure::kExchangeFailed, "Cannot receive reply for parameter names.");
    }
    // The two refusals must be recognised before anything is stored, or their text would end up in
    // the list as a parameter name.
    if (first == kNotDefined) return explainNoNames(sock);
    if (!first.empty() && first[0] == '!') {
        // The result is ignored because the exchange fails either way; the call only finishes the
        // message.
        sock.end_of_message();
        return fail(RemoteConfigFailure::kExchangeFailed, "Remote daemon failed to get parameter name list");
    }
    // An empty first string stands for an empty list and is not stored. For a reply of "A", "B",
    // "C" this line adds "A" and the loop below adds the other two.
    if (!first.empty()) names.push_back(first);
    while (!sock.at_end_of_message()) {
        std::string name;
        if (!sock.code(name)) return fail(RemoteConfigFailure::kExchangeFailed, "Failed to read parameter name.");
        names.push_back(name);
    }
    if (!sock.end_of_message()) {
        return fail(RemoteConfigFailure::kExchangeFailed, "Failed to receive final EOM for parameter names");
    }
    return true;
}

// A daemon that answers the names request with "Not defined" either
// refuses this client or predates the request: its answer for MASTER
// tells which.
bool RemoteConfigClient::explainNoNames(ReliSock& sock) {
    // The names reply has to end properly before the second question is asked. Every path from
    // here returns false; the question only decides which failure text the caller sees, and if
    // fetchValue itself fails, its own text stands.
    if (!sock.end_of_message()) {
        return fail(RemoteConfigFailure::kExchangeFailed,
                    "Unable to receive EOM from remote daemon (unsupported version).");
    }
    std::string master;
    if (!fetchValue("MASTER", master)) return false;
    if (master == kNotDefined) {
        return fail(RemoteConfigFailure::kExchangeFailed, "Not authorized to query remote daemon.");
    }
    return fail(RemoteConfigFailure::kExchangeFailed,
                "Remote daemon is an unsupported version; 8.1.2 or later is required.");
}

bool RemoteConfigClient::setValue(const std::string& name, const std::string& value) {
    // Name and value are checked before connecting, so a bad argument is reported as kBadRequest
    // and the daemon is never contacted.
    if (!param_name_is_valid(name.c_str())) return fail(RemoteConfigFailure::kBadRequest, "Invalid parameter name.");
    if (has_line_break(value)) return fail(RemoteConfigFailure::kBadRequest, "Invalid parameter value.");
    ReliSock sock;
    if (!connect(DC_CONFIG_RUNTIME, sock, "Can't get parameter set response.")) return false;
    std::string sent_name = name;
    // The name travels twice, first alone and then inside the assignment: FOO with value 5 sends
    // "FOO" and "FOO = 5" in one message.
    std::string line = name + " = " + value;
    int result = 0;
    sock.encode();
    if (!sock.code(sent_name)) return fail(RemoteConfigFailure::kExchangeFailed, "Can't send param name.");
    if (!sock.code(line)) return fail(RemoteConfigFailure::kExchangeFailed, "Can't send parameter value.");
    if (!sock.end_of_message()) return fail(RemoteConfigFailure::kExchangeFailed, "Can't send EOM for param set.");
    sock.decode();
    if (!sock.code(result)) return fail(RemoteConfigFailure::kExchangeFailed, "Can't get parameter set response.");
    if (!sock.end_of_message()) return fail(RemoteConfigFailure::kExchangeFailed, "Can't get EOM for parameter set.");
    // Only a negative result is a refusal; zero and positive numbers count as success. The end of
    // the message is read first, so a broken reply is reported as such whatever number it carried.
    if (result < 0) return fail(RemoteConfigFailure::kExchangeFailed, "Failed to set remote daemon parameter.");
    return true;
}
