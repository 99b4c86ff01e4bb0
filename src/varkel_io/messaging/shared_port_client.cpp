// The sending side of the shared port (see the header).
#include "varkel_io/messaging/shared_port_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock_seam.h"
#include "platform/socket_handover.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/internal/timed_io.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// Passes an open connection to another process on this host over a local stream socket, or names
// the wanted process to a server at the far end of a connected stream. A hand-over runs in a fixed
// order: the id is checked, a path is formed from it, the endpoint is connected with waits while
// it is busy, its process id is read, and one message carrying the descriptor is sent. Failures
// are logged and come back as false, and the channel opened for the hand-over is closed on both
// outcomes. The request takes no such channel: it is coded onto the stream the caller supplies.
bool id_character_is_legal(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// One attempt to reach the endpoint: a connected descriptor, or -1 with
// errno (EAGAIN while the endpoint's queue of connections is full).
int connect_endpoint(const std::string& path) {
    // A path too long fails here with ENAMETOOLONG, which open_endpoint reports at once, since it
    // waits only on EAGAIN.
    sockaddr_un address;
    if (!shared_port_socket_address(path, address)) return -1;
    // Non-blocking, so that a full queue shows up as EAGAIN instead of holding the process inside
    // connect; the pauses are then left to open_endpoint. SOCK_CLOEXEC keeps the channel out of
    // programs started meanwhile.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // close may change errno, and open_endpoint chooses between waiting and giving up by its
        // value.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The endpoint's connection, waiting for a busy one (steps 3-5 of a
// hand-over); -1 after logging why not.
int open_endpoint(const char* id, const std::string& path) {
    // A round makes one attempt and, if that finds the endpoint busy, a series of waits. A second
    // round is reached only when a retry failed with something other than EAGAIN; it connects
    // afresh, so the error logged is that of the new attempt.
    for (;;) {
        int fd = connect_endpoint(path);
        int error = fd >= 0 ? 0 : errno;
        if (fd >= 0) return fd;
        if (error != EAGAIN) {
            dprintf(D_ALWAYS,
                    "ERROR: SharedPortClient: Failed to open named pipe id '%s' %s for sending socket: %d %s\n", id,
                    path.c_str(), error, strerror(error));
            return -1;
        }
        dprintf(D_FULLDEBUG, "SharedPortClient: pipe id '%s' %s is busy, waiting\n", id, path.c_str());
        // At most 5 waits of 3000 ms, so 15 seconds in a series, with one attempt after each. The
        // loop ends early once error is no longer EAGAIN, which covers both a connection (0) and
        // another failure.
        for (int wait = 0; wait < kSharedPortBusyWaits && error == EAGAIN; ++wait) {
            clock_services().sleep_ms(kSharedPortBusyWaitMs);
            fd = connect_endpoint(path);
            error = fd >= 0 ? 0 : errno;
            if (error == EAGAIN) {
                dprintf(D_FULLDEBUG, "SharedPortClient: pipe id '%s' %s wait returned %d\n", id, path.c_str(), error);
            }
        }
        // Still busy after the last attempt: the series is not started again.
        if (error == EAGAIN) {
            dprintf(D_ALWAYS, "ERROR: SharedPortClient: Wait for named pipe id '%s' %s for sending failed: %d %s\n", id,
                    path.c_str(), error, strerror(error));
            return -1;
        }
        dprintf(D_FULLDEBUG, "SharedPortClient: wait for pipe id '%s' %s succeeded.\n", id, path.c_str());
        // Connected, or no longer busy but failing otherwise: the next round
        // reports that.
        if (fd >= 0) return fd;
    }
}

}  // namespace

bool shared_port_id_is_legal(const char* id) {
    if (!id) return false;
    // Dots are legal characters, so these two names would pass the loop below and lead to the
    // directory itself or its parent; "..." is an ordinary file name and passes.
    if (strcmp(id, ".") == 0 || strcmp(id, "..") == 0) return false;
    for (const char* p = id; *p; ++p) {
        if (!id_character_is_legal(*p)) return false;
    }
    return true;
}

std::string shared_port_socket_dir() {
    std::string dir;
    param_get_string(dir, "DAEMON_SOCKET_DIR");
    return dir;
}

// A null id counts as an empty one: "/run/d" and "ab" give "/run/d/ab", while "/run/d" and null
// give "/run/d/".
std::string shared_port_socket_path(const std::string& dir, const char* id) { return dir + "/" + (id ? id : ""); }

bool shared_port_socket_address(const std::string& path, sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    // An equal size is refused as well, because the terminating zero needs a byte: with a sun_path
    // of 108 bytes, a path of 107 fits and one of 108 does not.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool SharedPortClient::hand_over_socket(Sock& sock, const char* id, const char* requested_by) {
    std::string requester = requested_by ? requested_by : std::string(" as requested by ") + sock.peer_text();
    if (!shared_port_id_is_legal(id)) {
        dprintf(D_ALWAYS,
                "ERROR: SharedPortClient: refusing to connect to shared port%s, because specified id is illegal! "
                "(%s)\n",
                requester.c_str(), id ? id : "(null)");
        return false;
    }
    const std::string path = shared_port_socket_path(shared_port_socket_dir(), id);
    int channel = open_endpoint(id, path);
    if (channel < 0) return false;

    int32_t pid = 0;
    // The process id goes only into the log, but it has to be read before the message is sent, as
    // the endpoint speaks first. A short answer counts as a failure, like none at all.
    if (varkel_read(path.c_str(), channel, reinterpret_cast<char*>(&pid), sizeof pid, kSharedPortAnswerTimeout, 0) !=
        static_cast<int>(sizeof pid)) {
        dprintf(D_ALWAYS, "ERROR: SharedPortClient: Failed to read PID from pipe: %d.\n", errno);
        close(channel);
        return false;
    }
    dprintf(D_FULLDEBUG, "SharedPortClient: Read PID: %d\n", pid);

    unsigned char message[kSharedPortHandOverSize] = {};
    const int32_t tag = SHARED_PORT_PASS_SOCK;
    memcpy(message, &tag, sizeof tag);
    // The endpoint reads with a time limit; a blocking send of 376 bytes to
    // a local socket does not wait for it.
    int flags = fcntl(channel, F_GETFL);
    // The flag goes only after the timed read is over; the other status flags are kept.
    if (flags >= 0) fcntl(channel, F_SETFL, flags & ~O_NONBLOCK);
    // The descriptor is tested first, so that a socket without one never reaches the send.
    if (sock.get_file_desc() < 0 ||
        !platform::send_bytes_with_socket(channel, sock.get_file_desc(), message, sizeof message)) {
        dprintf(D_ALWAYS, "ERROR: SharedPortClient: Failed to send WSAPROTOCOL_INFO struct: %d\n", errno);
        close(channel);
        return false;
    }
    dprintf(D_FULLDEBUG, "SharedPortClient: Wrote %d bytes to named pipe.\n", kSharedPortHandOverSize);
    // Closes only the channel. The receiver gets its own duplicate of the passed descriptor, so
    // the caller may close or keep the socket as it likes.
    close(channel);
    return true;
}

bool SharedPortClient::send_connect_request(const char* id, ReliSock& sock) {
    int command = SHARED_PORT_CONNECT;
    std::string target = id ? id : "";
    std::string name = client_name();
    int deadline_seconds;
    // A deadline goes before the timeout and is sent as seconds left, since the two clocks need
    // not agree: deadline 1000 at time 970 gives 30, at time 1005 gives 0. Without a deadline a
    // timeout of 20 is sent as 20, and a timeout of 0 as -1.
    if (time_t deadline = sock.deadline_at()) {
        time_t left = deadline - clock_services().now();
        deadline_seconds = left > 0 ? static_cast<int>(left) : 0;
    } else {
        deadline_seconds = sock.timeout_value() != 0 ? sock.timeout_value() : -1;
    }
    int more_args = 0;
    sock.encode();
    // The order of the values is the layout of the request. The chain stops at the first failure,
    // so the message is not ended after a value that could not be coded.
    if (!sock.code(command) || !sock.code(target) || !sock.code(name) || !sock.code(deadline_seconds) ||
        !sock.code(more_args) || !sock.end_of_message()) {
        dprintf(D_ALWAYS, "SharedPortClient: failed to send target id %s to %s.\n", target.c_str(), sock.peer_text());
        return false;
    }
    dprintf(D_FULLDEBUG, "SharedPortClient: sent connection request to %s for shared port id %s\n", sock.peer_text(),
            target.c_str());
    return true;
}

std::string SharedPortClient::client_name() {
    SubsystemInfo* subsystem = get_mySubSystem();
    std::string name = subsystem->getLocalName(subsystem->getName());
    // The contact source may be unset or answer an empty text; the name then stands alone, without
    // a trailing blank.
    const auto& own = stream_route_services().public_command_contact;
    if (own) {
        std::string contact = own();
        if (!contact.empty()) name += " " + contact;
    }
    return name;
}
