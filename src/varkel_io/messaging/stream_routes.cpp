// The table of indirect stream routes (see the header).
#include "varkel_io/messaging/stream_routes.h"

#include <utility>

#include "platform/seam.h"
#include "varkel_io/messaging/shared_port_client.h"

namespace {

// Every process can hand a connection to a daemon of its host, so the
// shared-port client is there from the start.
StreamRoutes default_routes() {
    StreamRoutes routes;
    routes.shared_port = std::make_shared<SharedPortClient>();
    return routes;
}

Seam<StreamRoutes>& installed_routes() {
    static Seam<StreamRoutes> routes(default_routes());
    return routes;
}

}  // namespace

SharedPortRoute::~SharedPortRoute() = default;
BrokerRoute::~BrokerRoute() = default;

const StreamRoutes& stream_route_services() { return installed_routes().get(); }

StreamRoutes set_stream_route_services(StreamRoutes routes) { return installed_routes().set(std::move(routes)); }

// A fresh shared-port client, not the first one again.
void reset_stream_route_services() { installed_routes().set(default_routes()); }
