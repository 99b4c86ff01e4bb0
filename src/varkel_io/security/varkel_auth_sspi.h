// Varkel_Auth_SSPI: the authentication method NTSSPI (bit 16).  The two
// ends run the NTLM package's token exchange (platform/ntlm_auth.h, genuine
// NTLMSSP messages); the server then impersonates the client's account and
// takes its user and domain from the thread identity.  The established
// context seals the session key that the handshake moves to the client.
//
// Every token travels as two messages: its length as one unsigned 32-bit
// integer, then exactly that many raw bytes.  A token length from the peer
// is bounded (platform::kMaxNtlmTokenLength) before anything is allocated.
//
// Invariants: the method reports success only when the mechanism completed
// on this side; it never requests or keeps delegated credentials; after
// success on the server the thread is back to its own identity.  The client
// learns no name for the server (NTLM carries none back).
#ifndef VARKEL_IO_SECURITY_VARKEL_AUTH_SSPI_H
#define VARKEL_IO_SECURITY_VARKEL_AUTH_SSPI_H

#include <memory>
#include <string>

#include "varkel_io/security/varkel_auth_base.h"

namespace platform {
class NtlmContext;
}

class Varkel_Auth_SSPI : public Varkel_Auth_Base {
public:
    explicit Varkel_Auth_SSPI(ReliSock* sock);
    ~Varkel_Auth_SSPI() override;

    int authenticate(const char* remote_host, ErrorStack* errstack, bool non_blocking) override;
    bool isValid() const override;
    bool wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    bool unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    // The context seals and signs: a session key may travel through it.
    bool wrapProtectsKey() const override { return true; }

    // Whether NTSSPI can start in this process as a client: the NTLM
    // mechanism is installed, the user file is readable and holds the line
    // of the account this thread runs as.  Otherwise false with the reason.
    static bool can_start(std::string& reason);
    // The same for the server, which needs only the mechanism and a
    // readable user file, whatever account it runs as.
    static bool can_accept(std::string& reason);

private:
    int sspi_client_auth(const char* remote_host);
    int sspi_server_auth();
    bool take_client_identity();

    std::unique_ptr<platform::NtlmContext> context_;
};

// Makes the handshake build and offer NTSSPI through this class, unless a
// provider for NTSSPI is already installed.
void register_ntsspi_method();

#endif
