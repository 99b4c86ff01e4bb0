// The stream's authenticator over Authentication, and the installation of
// it and of the GSI delegation stubs (see the header).
//
// The key passes both ways through one slot: a server's caller hands the
// key to send in *key (it stays the caller's); a client's caller receives
// the key the server sent as a new CipherKey in *key, or null.  The socket's
// identity is copied from this authenticator by ReliSock once the handshake
// ends; Authentication itself never writes it.
#include "varkel_io/security/stream_security.h"

#include <memory>

#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_delegation.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/x509_stubs.h"

namespace {

class HandshakeAuthenticator : public StreamAuthenticator {
public:
    explicit HandshakeAuthenticator(ReliSock& sock) : sock_(sock), auth_(&sock) {}

    int authenticate(const char* host, const char* methods, ErrorStack* errors, int timeout, bool non_blocking,
                     CipherKey** key) override {
        key_ = key;
        int result;
        if (key) {
            if (!sock_.is_client() && *key) slot_ = std::make_unique<CipherKey>(**key);
            result = auth_.authenticate(host, &slot_, methods, errors, timeout, non_blocking);
        } else {
            result = auth_.authenticate(host, methods, errors, timeout, non_blocking);
        }
        return finish(result);
    }

    int continue_authentication(ErrorStack* errors, bool non_blocking) override {
        return finish(auth_.authenticate_continue(errors, non_blocking));
    }

    const char* fully_qualified_user() const override { return auth_.getFullyQualifiedUser(); }
    const char* method_used() const override { return auth_.getMethodUsed(); }
    const char* authenticated_name() const override { return auth_.getAuthenticatedName(); }

private:
    // A client learns its key only when the exchange has ended.
    int finish(int result) {
        if (result != kInProgress && key_ && sock_.is_client()) {
            *key_ = result == kAuthenticated ? slot_.release() : nullptr;
            key_ = nullptr;
        }
        return result;
    }

    ReliSock& sock_;
    Authentication auth_;
    std::unique_ptr<CipherKey> slot_;
    CipherKey** key_ = nullptr;
};

static_assert(StreamAuthenticator::kAuthenticated == Authentication::kSucceeded &&
                  StreamAuthenticator::kFailed == Authentication::kFailed &&
                  StreamAuthenticator::kInProgress == Authentication::kInProgress,
              "the stream and the handshake share their result codes");

const StreamDelegation kX509Delegation{x509_send_delegation, x509_receive_delegation, x509_receive_delegation_finish,
                                       x509_error_string};

}  // namespace

void install_stream_security() {
    set_stream_authenticator_maker([](ReliSock& sock) -> std::unique_ptr<StreamAuthenticator> {
        return std::make_unique<HandshakeAuthenticator>(sock);
    });
    set_stream_delegation_services(kX509Delegation);
}
