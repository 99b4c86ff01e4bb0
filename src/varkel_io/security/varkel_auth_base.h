// Varkel_Auth_Base: what every authentication method offers the handshake
// (Authentication), which drives the methods only through this interface:
// run the method's exchange, say whether it holds a usable context, and
// protect the session key that travels after a success.  The base also
// holds what a method learns about its peer: user, domain, host and the name
// it authenticated.
//
// Methods whose classes live outside this library plug into the handshake
// through set_auth_method_services: the handshake builds such a method, and
// decides whether to offer it at all, through the provider of its bit.
//
// Invariants:
// - the remote domain is stored in lower case;
// - the qualified user is rebuilt after any change of user or domain;
// - wrap and unwrap hand out malloc'd buffers that the caller frees; a
//   failed call leaves the output null and its length 0;
// - wrapProtectsKey is false unless wrap really hides and guards the bytes:
//   a method whose wrap copies must never carry a key that a policy
//   requires to be kept secret.
#ifndef VARKEL_IO_SECURITY_VARKEL_AUTH_BASE_H
#define VARKEL_IO_SECURITY_VARKEL_AUTH_BASE_H

#include <cstdint>
#include <optional>
#include <string>

#include "varkel_io/security/auth_methods.h"

class ErrorStack;
class ReliSock;

// The bits of the method names on the wire of the handshake, one per row of
// auth_methods.h; a method list becomes a mask through SecMan::methodBitmask.
#define VARKEL_AUTH_METHOD_BIT(name, bit, label, maker, start, answer) AUTH_METHOD_##name = bit,
enum AuthMethodBits : int { AUTH_METHOD_NONE = 0, VARKEL_AUTH_METHODS(VARKEL_AUTH_METHOD_BIT) };
#undef VARKEL_AUTH_METHOD_BIT

class Varkel_Auth_Base {
public:
    // Results of authenticate and authenticate_continue.
    static constexpr int kAuthFailed = 0;
    static constexpr int kAuthSucceeded = 1;
    static constexpr int kAuthWouldBlock = 2;

    // Reads UID_DOMAIN and the effective user id; the remote host starts as
    // the numeric text of the stream's peer address.
    Varkel_Auth_Base(ReliSock* sock, int method_bit);
    virtual ~Varkel_Auth_Base();
    Varkel_Auth_Base(const Varkel_Auth_Base&) = delete;
    Varkel_Auth_Base& operator=(const Varkel_Auth_Base&) = delete;

    // Runs the method's exchange: kAuthSucceeded, kAuthFailed or, for a
    // non-blocking caller, kAuthWouldBlock.
    virtual int authenticate(const char* remote_host, ErrorStack* errstack, bool non_blocking) = 0;
    // Resumes an exchange that answered kAuthWouldBlock; the base has none
    // to resume and answers -1.
    virtual int authenticate_continue(ErrorStack* errstack, bool non_blocking);
    // True while the method holds a usable security context.
    virtual bool isValid() const = 0;
    // End time of the credentials the method holds; -1 when it has none.
    virtual int64_t credentialEndTime() const;
    // Protects bytes for the peer; the base copies them unchanged.
    virtual bool wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length);
    // Reverses wrap; the base copies likewise.
    virtual bool unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length);
    // True when wrap keeps the bytes secret and detects tampering, so a
    // session key may travel through it; false for the base's copy.
    virtual bool wrapProtectsKey() const;

    // Null where there is none.
    const char* remote_user() const;
    const char* remote_domain() const;
    const char* remote_host() const;
    const char* local_domain() const;
    // The remote user, with "@" and the remote domain when there is one.
    const char* qualified_user() const;
    const char* authenticated_name() const;
    int method_bit() const { return method_bit_; }
    bool is_authenticated() const { return authenticated_ != 0; }
    bool runs_as_superuser() const { return runs_as_superuser_; }

    // A null argument leaves no value.
    void set_remote_user(const char* user);
    // Stores a lower-case copy.
    void set_remote_domain(const char* domain);
    void set_remote_host(const char* host);
    void set_authenticated_name(const char* name);
    void set_authenticated(int authenticated) { authenticated_ = authenticated; }

protected:
    ReliSock* sock() const { return sock_; }

    // Base wrap and unwrap: a malloc'd copy of the input.
    static bool copy_bytes(const unsigned char* input, int input_length, unsigned char*& output, int& output_length);

private:
    ReliSock* sock_;
    int32_t authenticated_ = 0;
    int method_bit_;
    bool runs_as_superuser_;
    std::optional<std::string> remote_user_;
    std::optional<std::string> remote_domain_;
    std::optional<std::string> remote_host_;
    std::optional<std::string> local_domain_;
    mutable std::optional<std::string> qualified_user_;
    std::optional<std::string> authenticated_name_;
};

// How the handshake reaches a method that another library provides.
struct AuthMethodProvider {
    // A new method object for the stream; the caller owns it.  Null create:
    // no provider.
    Varkel_Auth_Base* (*create)(ReliSock* sock) = nullptr;
    // True when the method can start in this process; otherwise false with
    // a reason for the log, and the handshake neither offers nor picks it.
    // Null: the method can always start.
    bool (*can_start)(std::string& reason) = nullptr;
    // The same for the side that answers the handshake (the server), where
    // a method may need other credentials than a client's.  Null: as
    // can_start.
    bool (*can_accept)(std::string& reason) = nullptr;
};

// Installs the provider of a method bit (a provider with a null create
// removes it) and answers the one it replaces.  Process-wide; register
// before the first handshake, from the thread that drives the library.
AuthMethodProvider set_auth_method_services(int method_bit, const AuthMethodProvider& provider);
// The provider of a bit; a null create when none is installed.
AuthMethodProvider auth_method_services(int method_bit);

class Varkel_Crypt_Base;
// The wrap and unwrap of the methods that protect a key with a session
// cipher: the whole input through the cipher from a fresh state, into a
// buffer the caller frees.  False (and no buffer) for no input, no cipher
// or a failed pass.
bool wrap_with_cipher(Varkel_Crypt_Base* crypto, bool encrypting, const unsigned char* input, int input_length,
                      unsigned char*& output, int& output_length);

#endif
