// The framework's shared-port endpoint: SharedPortEndpoint behind the
// framework's SharedPortEndpointHandle.  Connections the endpoint receives
// go to the framework's command handling, and a change of the daemon's
// address behind the shared port makes the framework recompute its contact
// strings.  Both reach the framework object of the process when they happen,
// so an endpoint made before the framework object, or outliving it, drops
// what it receives instead of calling a framework that is gone.
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_daemon_core.v6/shared_port_endpoint.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"

namespace {

class FrameworkSharedPortEndpoint : public SharedPortEndpointHandle {
public:
    explicit FrameworkSharedPortEndpoint(const char* name) : endpoint_(name) {
        endpoint_.set_received_socket_handler([](ReliSock* sock) {
            if (DaemonCore* dc = daemon_core_instance) {
                dc->HandleReqThenRelease(sock);
            } else {
                delete sock;
            }
        });
        endpoint_.set_contact_changed_callback([] {
            if (DaemonCore* dc = daemon_core_instance) dc->daemonContactInfoChanged();
        });
    }
    void reconfig() override { endpoint_.reconfig(); }
    bool startListener() override { return endpoint_.StartListener(); }
    void stopListener() override { endpoint_.stop_listening(); }
    // Hand-overs arrive through the framework's pump work, not through a
    // descriptor the loop waits on.
    int listenerDescriptor() const override { return -1; }
    std::string serialize() const override {
        std::string text;
        return endpoint_.serialize(text) ? text : std::string();
    }
    std::string remoteAddress() const override { return text_or_empty(endpoint_.remote_address()); }
    std::string localAddress() const override { return text_or_empty(endpoint_.local_address()); }
    void clearRemoteAddress() override { endpoint_.clear_remote_address(); }
    void reloadRemoteAddress() override { endpoint_.reload_remote_address(); }
    bool adoptSerialized(const char* text) override { return endpoint_.adopt_serialized(text) != nullptr; }
    std::vector<std::string> addresses() const override {
        std::vector<std::string> out;
        for (const Sinful& s : endpoint_.remote_addresses()) {
            if (s.asText()) out.emplace_back(s.asText());
        }
        return out;
    }

private:
    static std::string text_or_empty(const char* text) { return text ? text : ""; }
    // The endpoint's getters refresh what they answer, so they are not const.
    mutable SharedPortEndpoint endpoint_;
};

}  // namespace

bool framework_shared_port_wanted(std::string& reason) { return SharedPortEndpoint::use_shared_port(&reason); }

std::unique_ptr<SharedPortEndpointHandle> make_framework_shared_port_endpoint(const char* name) {
    return std::make_unique<FrameworkSharedPortEndpoint>(name);
}
