// The services the framework reaches through small interfaces because their
// own code lives with other parts of the system: the shared-port endpoint
// and the decision to use it, the collector list, the connection-broker
// registrations and the keep-alive service (its reconfiguration, filled
// with the framework's own DaemonKeepAlive, and its sending).  The shared-port slots start
// with the framework's own endpoint (shared_port_service.cpp); the other
// parts fill their slots in, and until they do, each empty slot answers as
// if the service were switched off (no collectors, no brokers).  Tests
// install fakes.
//
// The table is process-wide and read by the framework's thread only;
// set_framework_services replaces it whole and answers the old one.
#ifndef VARKEL_DAEMON_CORE_FRAMEWORK_SERVICES_H
#define VARKEL_DAEMON_CORE_FRAMEWORK_SERVICES_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace compat_lodax {
class Lodax;
}

// One shared-port endpoint: the name under which connections for this
// daemon arrive at the shared-port server, and the listener that receives
// them.
class SharedPortEndpointHandle {
public:
    virtual ~SharedPortEndpointHandle() = default;
    // Rereads the endpoint's settings.
    virtual void reconfig() = 0;
    // Starts receiving connections; false when the listener cannot start.
    virtual bool startListener() = 0;
    virtual void stopListener() = 0;
    // The descriptor the listener waits on (-1 when none).
    virtual int listenerDescriptor() const = 0;
    // The endpoint as text for a child that inherits it.
    virtual std::string serialize() const = 0;
    // Contact strings through the shared-port server, and on this host; ""
    // when not known yet.
    virtual std::string remoteAddress() const = 0;
    virtual std::string localAddress() const = 0;
    // Every contact string of the endpoint (one per address of the server).
    virtual std::vector<std::string> addresses() const = 0;
    // Forgets the daemon's address behind the shared-port server, or reads
    // it again from the server's record.
    virtual void clearRemoteAddress() {}
    virtual void reloadRemoteAddress() {}
    // Takes over an endpoint a parent daemon passed in its serialized form
    // and starts listening on it; false when the text does not describe one.
    virtual bool adoptSerialized(const char* text) {
        (void)text;
        return false;
    }
};

// The collectors a daemon reports to.
class CollectorListHandle {
public:
    virtual ~CollectorListHandle() = default;
    // Sends the update to every collector; how many succeeded.
    virtual int updateAll(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                          bool non_blocking) = 0;
    // Takes over the update sequence numbers of the list it replaces.
    virtual void adoptSequenceState(CollectorListHandle& old) = 0;
};

// The daemon's registrations with connection brokers.
class BrokerRegistrationsHandle {
public:
    virtual ~BrokerRegistrationsHandle() = default;
    virtual void setBrokers(const std::vector<std::string>& contacts) = 0;
    virtual void registerWithBrokers(bool blocking) = 0;
    // The joint broker contact for the contact string ("" when none).
    virtual std::string jointContact() const = 0;
};

// Where a framework signal for another process goes as DC_RAISESIGNAL:
// the target's contact string, whether it runs on this host, and the
// security session it was started with ("" for none).
struct SignalRoute {
    std::string destination;
    bool local = false;
    std::string session_id;
};

// A keep-alive for the parent daemon at `parent`: this process's pid and
// hang time, the tries, the debug log's lock-wait fraction, whether the
// sender waits for the outcome, the delivery time-out in seconds (also the
// deadline from now) and whether UDP may carry it.
struct ChildAliveRequest {
    std::string parent;
    int pid = 0;
    int hang_time = 0;
    int tries = 3;
    double lock_wait_fraction = 0;
    bool blocking = false;
    int timeout = 60;
    bool udp_allowed = false;
};

// What became of a keep-alive handed to send_child_alive.
enum class ChildAliveOutcome { kFailed, kPending, kDelivered };

struct FrameworkServices {
    // The shared-port decision: true to use it; else false with the reason.
    std::function<bool(std::string& reason)> shared_port_wanted;
    // A new endpoint under the name (null for a generated one).
    std::function<std::unique_ptr<SharedPortEndpointHandle>(const char* name)> make_shared_port_endpoint;
    std::function<std::unique_ptr<CollectorListHandle>()> make_collector_list;
    std::function<std::unique_ptr<BrokerRegistrationsHandle>()> make_broker_registrations;
    std::function<void()> reconfig_keep_alive;
    // Sends a one-string message without blocking and without negotiating a
    // session (stream_type 2 UDP, 3 TCP); the outcome is only logged.
    std::function<void(const char* peer, int command, const char* text, int stream_type, int success_debug_level)>
        send_string_message;
    // Sends the framework signal along the route; blocking: waits and
    // answers whether it was delivered (non-blocking answers true once
    // started).
    std::function<bool(int pid, int sig, const SignalRoute& route, bool blocking)> send_framework_signal;
    // Sends a keep-alive to the parent daemon; empty: keep-alives are not
    // sent (failed).
    std::function<ChildAliveOutcome(const ChildAliveRequest& request)> send_child_alive;
};

// The defaults of the shared-port slots: the endpoint's own decision, and
// an endpoint whose connections go to the framework's command handling.
bool framework_shared_port_wanted(std::string& reason);
std::unique_ptr<SharedPortEndpointHandle> make_framework_shared_port_endpoint(const char* name);

FrameworkServices set_framework_services(const FrameworkServices& services);
const FrameworkServices& framework_services();

#endif
