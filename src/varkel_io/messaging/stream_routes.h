// The indirect ways a stream reaches a daemon, as interfaces that the
// clients of a higher layer fill in: handing a connected socket to a daemon
// behind this host's shared port, naming the wanted daemon to a shared-port
// server, having a peer connect back through a connection broker, and the
// daemon framework's own public command address.
//
// Invariants: the table is process-wide and changed only at start-up or in
// a test, while no stream connects; an empty entry means the route is not
// available in this process, and a stream that needs it fails the connect
// with a message, it never pretends to be connected.
#ifndef VARKEL_IO_MESSAGING_STREAM_ROUTES_H
#define VARKEL_IO_MESSAGING_STREAM_ROUTES_H

#include <functional>
#include <memory>
#include <string>

class ReliSock;
class Sock;

// The sending side of the shared port.
class SharedPortRoute {
public:
    virtual ~SharedPortRoute();
    // Hands the open connection of `sock` to the daemon listening on `id`
    // on this machine; `requested_by` is only for the log.  The caller keeps
    // and later closes its own socket.
    virtual bool pass_socket(Sock& sock, const char* id, const char* requested_by) = 0;
    // Names the daemon `id` to the shared-port server `stream` is connected to.
    virtual bool send_target_id(ReliSock& stream, const char* id) = 0;
};

// One request to a connection broker to have the target connect back.
class BrokerRoute {
public:
    virtual ~BrokerRoute();
    // Blocking: true when the target socket was connected (it calls the
    // socket's enter/exit_reverse_connect_pending); non-blocking: true when
    // the request went out.
    virtual bool reverse_connect(bool non_blocking) = 0;
    // Ends a pending non-blocking request with failure.
    virtual void abort_request() = 0;
};

struct StreamRoutes {
    std::shared_ptr<SharedPortRoute> shared_port;
    // A broker request for the contacts (the BRXID text) and the socket to
    // connect.
    std::function<std::shared_ptr<BrokerRoute>(const char* broker_contacts, ReliSock& target)> broker;
    // The daemon framework's public command address; unset when this
    // process has no framework.
    std::function<std::string()> public_command_contact;
};

const StreamRoutes& stream_route_services();
// Installs a table; returns the previous one.
StreamRoutes set_stream_route_services(StreamRoutes routes);
// Back to the table a process starts with: the shared-port client
// (shared_port_client.h) and nothing else.
void reset_stream_route_services();

#endif
