// The least daemon handle: locating a daemon by contact string or address
// file, connecting to it and starting a command.  See daemon.h.
#include "varkel_daemon_client/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// A contact string a connection can be made to: a host and a port.
bool usable_contact(const char* text) {
    Sinful sinful(text);
    return sinful.valid() && sinful.hostText() && sinful.portNumber() > 0;
}

constexpr const char* kSubsystem = "DAEMON";
// An address file holds three short lines; anything longer is not one.
constexpr size_t kMaxAddressFileBytes = 64 * 1024;

}  // namespace

const char* VarkelVersion() { return varkel_version_marker; }
const char* VarkelPlatform() { return varkel_platform_marker; }

Daemon::Daemon(daemon_t type, const char* contact) : type_(type) {
    if (contact) {
        tried_locate_ = true;
        if (usable_contact(contact)) {
            addr_ = contact;
        } else {
            error_ = std::string("Invalid contact string: ") + contact;
        }
    }
}

const char* Daemon::addr() {
    locate();
    return addr_.empty() ? nullptr : addr_.c_str();
}

const std::string& Daemon::version() {
    locate();
    return version_;
}

const std::string& Daemon::platform() {
    locate();
    return platform_;
}

bool Daemon::acceptsUdpCommands() {
    if (!locate()) return false;
    return !Sinful(addr_.c_str()).udpDisabled();
}

bool Daemon::locate() {
    if (tried_locate_) return !addr_.empty();
    tried_locate_ = true;
    std::string key = daemon_type_name(type_);
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    key += "_ADDRESS_FILE";
    std::string path;
    if (!param_get_string(path, key.c_str()) || path.empty()) {
        error_ = "Can't find address for local " + std::string(daemon_type_name(type_)) + ": " + key +
                 " is not set";
        return false;
    }
    dprintf(D_HOSTNAME, "Finding %s address for local daemon, %s is \"%s\"\n", "local", key.c_str(), path.c_str());
    return loadAddressFile(path);
}

bool Daemon::loadAddressFile(const std::string& path) {
    int fd = safe_open_existing(path.c_str(), O_RDONLY);
    if (fd < 0) {
        int error = errno;
        error_ = "Failed to open address file " + path + ": " + strerror(error);
        dprintf(D_HOSTNAME, "Failed to open address file %s: %s (errno %d)\n", path.c_str(), strerror(error), error);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxAddressFileBytes) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::string lines[3];
    size_t at = 0;
    for (std::string& line : lines) {
        if (at >= text.size()) break;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
    }
    if (lines[0].empty()) {
        error_ = "address file contained no data";
        dprintf(D_HOSTNAME, "address file contained no data\n");
        return false;
    }
    if (usable_contact(lines[0].c_str())) {
        addr_ = lines[0];
        dprintf(D_HOSTNAME, "Found valid address \"%s\" in %s address file\n", addr_.c_str(), "local");
    } else {
        error_ = "Invalid address in " + path;
    }
    version_ = lines[1];
    platform_ = lines[2];
    return !addr_.empty();
}

void Daemon::failure(ErrorStack* errstack, const std::string& message) {
    dprintf(D_ALWAYS, "%s\n", message.c_str());
    if (errstack) errstack->pushEntry(kSubsystem, 8, message.c_str());
}

Sock* Daemon::makeConnectedSocket(int stream_type, int timeout, time_t deadline, ErrorStack* errstack,
                                  bool non_blocking) {
    if (stream_type != kTcp && stream_type != kUdp) {
        failure(errstack, "Unknown stream type " + std::to_string(stream_type));
        return nullptr;
    }
    if (!locate()) {
        failure(errstack, error_);
        return nullptr;
    }
    Sock* sock = stream_type == kTcp ? static_cast<Sock*>(new ReliSock) : static_cast<Sock*>(new SafeSock);
    sock->timeout(timeout);
    sock->set_deadline_at(deadline);
    int rc = sock->connect(addr_.c_str(), 0, non_blocking);
    if (rc == 0 || (rc != 1 && !(non_blocking && rc == Sock::connect_in_progress))) {
        failure(errstack, "Failed to connect to " + addr_);
        delete sock;
        return nullptr;
    }
    return sock;
}

Sock* Daemon::startCommand(int command, int stream_type, int timeout, ErrorStack* errstack, const char* description,
                           bool raw_protocol, const char* session_id) {
    Sock* sock = makeConnectedSocket(stream_type, timeout, 0, errstack, false);
    if (!sock) return nullptr;
    StartCommandOutcome outcome = sec_man_.startCommand(command, sock, raw_protocol, errstack, 0, nullptr, nullptr,
                                                        false, description, session_id);
    if (outcome != StartCommandDone) {
        delete sock;
        return nullptr;
    }
    return sock;
}

StartCommandOutcome Daemon::beginCommandAsync(int command, Sock* sock, int timeout, ErrorStack* errstack,
                                              StartCommandCallback callback, void* data, const char* description,
                                              bool raw_protocol, const char* session_id) {
    if (timeout) sock->timeout(timeout);
    return sec_man_.startCommand(command, sock, raw_protocol, errstack, 0, callback, data, true, description,
                                 session_id);
}
