// The table of indirect stream routes (see the header).
#include "varkel_io/messaging/stream_routes.h"

#include <utility>

#include "varkel_io/messaging/shared_port_client.h"

namespace {

// Every process can hand a connection to a daemon of its host, so the
// shared-port client is there from the start.
StreamRoutes default_routes() {
    StreamRoutes routes;
    routes.shared_port = std::make_shared<SharedPortClient>();
    return routes;
}

StreamRoutes& installed() {
    static StreamRoutes routes = default_routes();
    return routes;
}

}  // namespace

SharedPortRoute::~SharedPortRoute() = default;
BrokerRoute::~BrokerRoute() = default;

const StreamRoutes& stream_routes() { return installed(); }

StreamRoutes set_stream_routes(StreamRoutes routes) {
    StreamRoutes previous = std::move(installed());
    installed() = std::move(routes);
    return previous;
}

void reset_stream_routes() { installed() = default_routes(); }
