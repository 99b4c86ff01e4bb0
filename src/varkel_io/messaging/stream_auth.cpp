// The installed authenticator factory (see the header).
#include "varkel_io/messaging/stream_auth.h"

#include <utility>

namespace {

StreamAuthenticatorFactory& installed() {
    static StreamAuthenticatorFactory factory;
    return factory;
}

}  // namespace

StreamAuthenticator::~StreamAuthenticator() = default;

const StreamAuthenticatorFactory& stream_authenticator_factory() { return installed(); }

StreamAuthenticatorFactory set_stream_authenticator_factory(StreamAuthenticatorFactory factory) {
    StreamAuthenticatorFactory previous = std::move(installed());
    installed() = std::move(factory);
    return previous;
}
