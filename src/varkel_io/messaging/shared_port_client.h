// The sending side of the shared port: handing an open connection to the
// daemon listening under a shared-port id on this host, and naming the
// wanted daemon to a shared-port server reached over TCP.
//
// A daemon's endpoint is a local stream socket named by its id in the socket
// directory (DAEMON_SOCKET_DIR).  On connecting, the endpoint writes its
// process id (4 bytes, host order); the client answers with the hand-over
// message: 376 bytes, a 32-bit 76 (SHARED_PORT_PASS_SOCK) in host order and
// 372 zero bytes, with the connection's descriptor attached (SCM_RIGHTS).
//
// Invariants: an id is checked before any path is formed from it, so an
// illegal id never reaches the file system; the caller's socket stays open
// and the caller's whatever happens; waits for a busy endpoint pause only
// through the clock seam.
#ifndef VARKEL_IO_MESSAGING_SHARED_PORT_CLIENT_H
#define VARKEL_IO_MESSAGING_SHARED_PORT_CLIENT_H

#include <cstdint>
#include <string>

#include "varkel_io/messaging/stream_routes.h"
#include "varkel_utils/tables/command_numbers.h"

class ReliSock;
class Sock;
struct sockaddr_un;

// The hand-over message: the tag, then the space the socket record of the
// wire format takes (zeros here: the descriptor travels beside the bytes).
constexpr int kSharedPortHandOverSize = 376;
constexpr int kSharedPortRecordSize = kSharedPortHandOverSize - 4;
// A busy endpoint is waited for this many times, this long each.
constexpr int kSharedPortBusyWaits = 5;
constexpr int kSharedPortBusyWaitMs = 3000;
// How long a client waits for an endpoint to answer its connect.
constexpr int kSharedPortAnswerTimeout = 20;

// Letters, digits, '-', '.' and '_' only (the empty id too); "." and ".."
// are refused as well, since an id names a file in the socket directory.
bool shared_port_id_is_legal(const char* id);

// The socket directory: DAEMON_SOCKET_DIR (by default under the lock
// directory); empty when unset.
std::string shared_port_socket_dir();
// The endpoint socket of `id` in `dir`.
std::string shared_port_socket_path(const std::string& dir, const char* id);
// The local address of an endpoint socket; false (ENAMETOOLONG) for a path
// that does not fit.
bool shared_port_socket_address(const std::string& path, sockaddr_un& address);

class SharedPortClient : public SharedPortRoute {
public:
    // Hands the open connection of `sock` to the daemon listening on `id`;
    // `requested_by` is only for the log (null: " as requested by " and the
    // socket's peer).  True once the hand-over message was written.
    bool hand_over_socket(Sock& sock, const char* id, const char* requested_by);
    // The SHARED_PORT_CONNECT request for `id` on a stream connected to a
    // shared-port server; true when it was sent.
    bool send_connect_request(const char* id, ReliSock& sock);
    // How this process names itself in the request: the subsystem's local
    // name or name, then, in a daemon, a blank and its public command
    // address.
    static std::string client_name();

    // The names the stream layer calls them by.
    bool pass_socket(Sock& sock, const char* id, const char* requested_by) override {
        return hand_over_socket(sock, id, requested_by);
    }
    bool send_target_id(ReliSock& stream, const char* id) override { return send_connect_request(id, stream); }
};

#endif
