// The installed authenticator factory (see the header).
#include "varkel_io/messaging/stream_auth.h"

#include <utility>

#include "platform/seam.h"

namespace {

// The slot is built on first use, so a static initialiser in another source file can install a
// factory whatever the initialisation order.
Seam<StreamAuthenticatorFactory>& installed_authenticator_maker() {
    static Seam<StreamAuthenticatorFactory> factory;
    return factory;
}

}  // namespace

StreamAuthenticator::~StreamAuthenticator() = default;

const StreamAuthenticatorFactory& stream_authenticator_maker() { return installed_authenticator_maker().get(); }

// Passing the returned factory back in restores the earlier state, which lets a test undo its own
// installation.
StreamAuthenticatorFactory set_stream_authenticator_maker(StreamAuthenticatorFactory factory) {
    return installed_authenticator_maker().set(std::move(factory));
}
