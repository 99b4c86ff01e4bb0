// The table of indirect stream routes (see the header).
#include "varkel_io/messaging/stream_routes.h"

#include <utility>

namespace {

StreamRoutes& installed() {
    static StreamRoutes routes;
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

void reset_stream_routes() { installed() = StreamRoutes(); }
