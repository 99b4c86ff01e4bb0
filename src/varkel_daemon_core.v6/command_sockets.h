// The daemon's command sockets: per address protocol in use (IPv4, IPv6)
// one TCP listener and, unless switched off, one UDP socket, all on one
// port; the free operations that create and bind them; and the state behind
// the daemon's own contact address (DaemonCore's command-socket members).
//
// Invariants:
// - the two streams of a SockPair share a port and a protocol; IPv6 sockets
//   are IPv6-only, so an IPv4 and an IPv6 socket can hold the same port;
// - TCP listeners carry SO_REUSEADDR (a restarted daemon binds its port at
//   once; Linux still refuses a second listener); UDP command sockets keep
//   it off once bound, so no other socket can share their port;
// - the address cache is rebuilt lazily: daemonContactInfoChanged marks it
//   and the next ownCommandSinful rebuilds it.
#ifndef VARKEL_DAEMON_CORE_COMMAND_SOCKETS_H
#define VARKEL_DAEMON_CORE_COMMAND_SOCKETS_H

#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/net/sockaddr.h"

class ReliSock;
class SafeSock;
class SharedPortEndpointHandle;
class BrokerRegistrationsHandle;
class CollectorListHandle;

class DaemonCore::SockPair {
public:
    // Called with true: creates the missing stream; false is fatal.
    bool has_relisock(bool want);
    bool has_safesock(bool want);
    bool has_relisock() const { return rsock_ != nullptr; }
    bool has_safesock() const { return ssock_ != nullptr; }
    const std::shared_ptr<ReliSock>& rsock() const { return rsock_; }
    const std::shared_ptr<SafeSock>& ssock() const { return ssock_; }

private:
    std::shared_ptr<ReliSock> rsock_;
    std::shared_ptr<SafeSock> ssock_;
};

// One pair per enabled protocol on one port (IPv4 first); true on success.
bool InitCommandSocketPairs(int tcp_port, int udp_port, std::vector<DaemonCore::SockPair>& out, bool want_udp,
                            bool fatal);
// One pair on one protocol; true on success.
bool InitCommandSocket(VarkelProtocol protocol, int tcp_port, int udp_port, DaemonCore::SockPair& pair, bool want_udp,
                       bool fatal);
// Binds both streams (the UDP one may be null) to one dynamic port; 1 or 0.
int BindAnyCommandPort(ReliSock* rsock, SafeSock* ssock, VarkelProtocol protocol);
// BindAnyCommandPort on IPv4 unless ENABLE_IPV4 is false, else on IPv6.
int BindAnyLocalCommandPort(ReliSock* rsock, SafeSock* ssock);

// Called after the IPv4 pair of each attempt of InitCommandSocketPairs is
// made, with the attempt (from 1) and the port it got; for tests that take
// the matching IPv6 port away.  Null: nothing is called.
using CommandSocketAttemptHook = void (*)(int attempt, int port);
CommandSocketAttemptHook set_command_socket_attempt_hook(CommandSocketAttemptHook hook);
CommandSocketAttemptHook command_socket_attempt_hook();

// What DaemonCore keeps about its command sockets and own address.
struct CommandSocketState {
    std::vector<DaemonCore::SockPair> pairs;
    int command_port = 0;
    std::unique_ptr<SharedPortEndpointHandle> shared_port;
    std::string daemon_sock_name;
    std::unique_ptr<ReliSock> super_reli;
    std::unique_ptr<SafeSock> super_safe;
    int super_port = -1;
    std::string super_sinful;
    bool standard_commands_registered = false;

    std::string public_sinful;
    bool have_private_sinful = false;
    std::string private_sinful;
    bool have_private_network_name = false;
    std::string private_network_name;
    bool private_looked_up = false;
    Sinful sinful;
    std::string sinful_text;
    bool sinful_dirty = true;
    std::vector<Sinful> command_sinfuls;
    bool command_sinfuls_dirty = true;

    std::unique_ptr<BrokerRegistrationsHandle> brokers;
    std::unique_ptr<CollectorListHandle> collectors;

    CommandSocketState();
    ~CommandSocketState();
};

#endif
