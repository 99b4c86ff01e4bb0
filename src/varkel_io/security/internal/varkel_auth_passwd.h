// Varkel_Auth_Passwd: the authentication method PASSWORD (bit 512).  Both
// ends prove that they hold the same stored pool password without sending
// it: each sends 256 fresh random bytes (ra from the client, rb from the
// server), the server proves itself with hkt over both names and both
// random strings, the client with hk over its name and rb, and both derive
// the session key from rb; the key builds a triple-DES cipher for wrap and
// unwrap.  The identity established is the pool's: "varkel_pool" in the
// peer's UID_DOMAIN.  The shared key is the client name's stored password
// followed by the server name's (getStoredCredential).
//
// The keyed digest is HMAC-SHA-256, and the two 256-byte key seeds are
// fixed: each is the concatenation of SHA-256("varkel pool password seed
// <a|b>" followed by one counter byte 0..7).  They are identical in every
// build of this project, and PASSWORD interoperates only with builds of
// this project, since other builds may choose another digest and seeds.
//
// Invariants: proofs are compared in constant time; the password, the
// shared key and the derived keys are wiped before they are freed; names
// from the peer are bounded (1024 bytes with the terminator), random strings
// to 256 bytes and digests to 64 before anything is kept; the server is
// resumable and, when non-blocking, answers 2 before each client message
// that has not arrived.
#ifndef VARKEL_IO_SECURITY_VARKEL_AUTH_PASSWD_H
#define VARKEL_IO_SECURITY_VARKEL_AUTH_PASSWD_H

#include <memory>
#include <string>
#include <vector>

#include "varkel_io/security/varkel_auth_base.h"

class Varkel_Crypt_Base;

class Varkel_Auth_Passwd : public Varkel_Auth_Base {
public:
    static constexpr int kRandomLength = 256;
    static constexpr int kMaxDigestLength = 64;
    static constexpr int kMaxNameBuffer = 1024;
    // Server steps.
    static constexpr int kStateReceiveOne = 100;
    static constexpr int kStateReceiveThree = 101;

    explicit Varkel_Auth_Passwd(ReliSock* sock);
    ~Varkel_Auth_Passwd() override;

    int authenticate(const char* remote_host, ErrorStack* errstack, bool non_blocking) override;
    int authenticate_continue(ErrorStack* errstack, bool non_blocking) override;
    bool isValid() const override;
    bool wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    bool unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    // The key is enciphered under a key only the two ends can derive; a
    // changed byte gives a different key, which fails the session's first
    // message on the key's integrity check rather than pass unnoticed.
    bool wrapProtectsKey() const override { return true; }

    // For tests: the seeds and the digest as the method uses them.
    static const std::vector<unsigned char>& seed_a();
    static const std::vector<unsigned char>& seed_b();

    using Bytes = std::vector<unsigned char>;
    // One message record; a missing part is an empty optional-like vector
    // with its `has_*` flag false.
    struct Message {
        std::string client_name, server_name;
        bool has_client_name = false, has_server_name = false;
        Bytes ra, rb, hkt, hk;
        void clear();
    };
    struct Keys {
        std::string shared_key;
        Bytes ka, kb;
        void clear();
    };

private:
    int doServerRec1(bool non_blocking);
    int doServerRec2(bool non_blocking);
    std::string fetch_login() const;
    bool fetch_pool_password(const std::string& client_name, const std::string& server_name);
    bool setup_keys();
    bool calculate_hkt(const Message& m, Bytes* out) const;
    bool calculate_hk(const Message& m, Bytes* out) const;
    bool set_session_key(const Bytes& rb);
    bool client_send_one();
    bool client_receive();
    bool verify_message_t();
    bool client_send_two();
    bool server_receive_one();
    bool server_send();
    bool server_receive_two();
    bool verify_proof_hk();
    void take_identity(const std::string& name);
    void clear_secrets();

    std::unique_ptr<Varkel_Crypt_Base> crypto_;
    int client_status_ = 0;
    int server_status_ = 0;
    int result_ = -1;
    int state_ = kStateReceiveOne;
    Message client_message_;
    Message server_message_;
    Keys keys_;
};

// Makes the handshake build and offer PASSWORD through this class, unless a
// provider for PASSWORD is already installed.
void register_password_method();

#endif
