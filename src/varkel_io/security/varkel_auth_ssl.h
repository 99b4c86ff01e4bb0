// Varkel_Auth_SSL: the authentication method SSL (bit 256).  The two ends
// run a TLS handshake with mutual certificate verification whose records
// travel inside the stream's own messages (a status and a block of bytes
// each); the server then sends 256 random bytes through the TLS channel,
// and both ends keep them as the triple-DES key of wrap and unwrap.  The
// authenticated name is the subject of the peer's certificate; the remote
// user is "ssl" in domain "unmapped" until the certificate map names one.
//
// Invariants: a TLS record length from the peer is bounded (1 MiB) before
// it is stored; the handshake ends after a bounded number of passes or at
// the stream's time-out, whichever comes first, so a peer that trickles
// valid messages cannot hold the caller; success means the peer's chain
// verified against this end's trusted authorities and both ends hold the
// same key.  Only the chain is checked: any certificate of a trusted
// authority is accepted for any peer.
#ifndef VARKEL_IO_SECURITY_VARKEL_AUTH_SSL_H
#define VARKEL_IO_SECURITY_VARKEL_AUTH_SSL_H

#include <memory>

#include "varkel_io/security/varkel_auth_base.h"

class Varkel_Crypt_Base;

class Varkel_Auth_SSL : public Varkel_Auth_Base {
public:
    // The TLS records of one message, and the passes of the handshake.
    static constexpr int kMaxMessageBytes = 1048576;
    static constexpr int kMaxHandshakePasses = 64;
    static constexpr int kKeyBytes = 256;

    explicit Varkel_Auth_SSL(ReliSock* sock);
    ~Varkel_Auth_SSL() override;

    // Readies the TLS library once per process; the library is linked, so
    // the answer is true.
    static bool Initialize();

    int authenticate(const char* remote_host, ErrorStack* errstack, bool non_blocking) override;
    bool isValid() const override;
    bool wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    bool unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    // The key is known only to the two ends of the TLS channel, so what it
    // hides stays secret; a session key changed on the way only leaves the
    // two ends unable to talk, never with a key someone else knows.
    bool wrapProtectsKey() const override { return true; }

    // The 256 exchanged bytes, for tests of the exchange; empty before success.
    const unsigned char* session_key_bytes() const;

private:
    struct Exchange;
    int run(Exchange& x);
    // The steps of run.
    void set_up(Exchange& x);
    void handshake_step(Exchange& x);
    bool handshake(Exchange& x);
    bool client_checks_peer(Exchange& x);
    bool server_checks_peer(Exchange& x);
    void adopt_peer(Exchange& x);
    bool key_transfer(Exchange& x);
    // The steps of key_transfer.
    bool draw_session_key(Exchange& x, unsigned char* key);
    bool key_step(Exchange& x, unsigned char* key, int& received);
    void key_pass_message(Exchange& x, int pass);

    std::unique_ptr<Varkel_Crypt_Base> crypto_;
    std::unique_ptr<unsigned char[]> key_;
};

// Makes the handshake build and offer SSL through this class, unless a
// provider for SSL is already installed.
void register_ssl_method();

#endif
