// Where the broker's client and listener plug into the layers below: the
// stream layer's broker route (a BRXClient per reverse connection) and the
// framework's broker registrations (a BRXListenerList).
#include <memory>
#include <string>
#include <vector>

#include "brx/brx_client.h"
#include "brx/internal/brx_listener.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream_routes.h"

namespace {

// The counted reference held here keeps the client alive for at least as long as the route.
class BRXClientRoute : public BrokerRoute {
public:
    BRXClientRoute(const char* contacts, ReliSock& target) : client_(new BRXClient(contacts, target)) {}
    bool reverse_connect(bool non_blocking) override {
        // A second reference for the length of the call: the client outlives it even if this
        // route, and client_ with it, is released meanwhile.
        classy_counted_ptr<BRXClient> client = client_;
        return client->request_reverse_connection(nullptr, non_blocking);
    }
    void abort_request() override {
        // Finishing releases this route: keep the client past that.
        classy_counted_ptr<BRXClient> client = client_;
        client->abort_request();
    }

private:
    classy_counted_ptr<BRXClient> client_;
};

class BRXRegistrations : public BrokerRegistrationsHandle {
public:
    void setBrokers(const std::vector<std::string>& contacts) override {
        std::string text;
        for (const std::string& contact : contacts) {
            // The blank goes only between contacts, so "a" and "b" become "a b", which set_brokers
            // splits again; no contacts give an empty text.
            if (!text.empty()) text += " ";
            text += contact;
        }
        list_.set_brokers(text.c_str());
    }
    void registerWithBrokers(bool blocking) override { list_.register_all(blocking); }
    std::string jointContact() const override {
        std::string joint;
        // contact_string appends, and only for registered listeners, so the result stays empty
        // until a broker has accepted a registration.
        list_.contact_string(joint);
        return joint;
    }

private:
    BRXListenerList list_;
};

}  // namespace

void install_broker_client_route() {
    // Change a copy of the current routes and set it back whole, so that the other routes stay as
    // they were.
    StreamRoutes routes = stream_route_services();
    routes.broker = [](const char* contacts, ReliSock& target) -> std::shared_ptr<BrokerRoute> {
        return std::make_shared<BRXClientRoute>(contacts, target);
    };
    set_stream_route_services(routes);
}

void install_broker_services() {
    install_framework_message_service();
    install_broker_client_route();
    // Read after the two installs above, so that whatever they put among the framework services is
    // carried through when the copy is set back.
    FrameworkServices services = framework_services();
    services.make_broker_registrations = []() -> std::unique_ptr<BrokerRegistrationsHandle> {
        return std::make_unique<BRXRegistrations>();
    };
    set_framework_services(services);
}
