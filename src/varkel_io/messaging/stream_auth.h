// The handshake a TCP stream runs to learn who its peer is, as an interface
// that the security library fills in: the stream asks the installed factory
// for an authenticator, runs it, and copies the identity it found into the
// socket.
//
// Invariants: results are 1 (authenticated), 0 (failed) and 2 (in progress,
// to be continued later); the factory is process-wide and set at start-up
// or in a test; with none installed every handshake fails with a message.
#ifndef VARKEL_IO_MESSAGING_STREAM_AUTH_H
#define VARKEL_IO_MESSAGING_STREAM_AUTH_H

#include <functional>
#include <memory>

class CipherKey;
class ErrorStack;
class ReliSock;

class StreamAuthenticator {
public:
    enum Result { kFailed = 0, kAuthenticated = 1, kInProgress = 2 };
    virtual ~StreamAuthenticator();
    // `key` is null when no session key is wanted.  Otherwise, on the
    // accepting end it holds the key to send (still the caller's); on the
    // connecting end it receives a new key the caller owns, or null.
    virtual int authenticate(const char* host, const char* methods, ErrorStack* errors, int timeout, bool non_blocking,
                             CipherKey** key) = 0;
    virtual int continue_authentication(ErrorStack* errors, bool non_blocking) = 0;
    // What the handshake found; null when nothing.
    virtual const char* fully_qualified_user() const = 0;
    virtual const char* method_used() const = 0;
    virtual const char* authenticated_name() const = 0;
};

using StreamAuthenticatorFactory = std::function<std::unique_ptr<StreamAuthenticator>(ReliSock& sock)>;

const StreamAuthenticatorFactory& stream_authenticator_maker();
// Installs a factory; returns the previous one.  An empty one uninstalls.
StreamAuthenticatorFactory set_stream_authenticator_maker(StreamAuthenticatorFactory factory);

#endif
