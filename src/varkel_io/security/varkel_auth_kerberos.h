// Varkel_Auth_Kerberos: the authentication method KERBEROS (bit 64) over
// MIT Kerberos 5.  The client takes a service ticket for the server's
// principal (from the user's credential cache, or from a keytab when it is
// a daemon or runs as root), sends a mutual-authentication request and
// checks the server's reply; the server decodes the request against its
// keytab in three resumable steps (states 100, 101, 102).  Both ends keep
// the ticket's session key for wrap and unwrap.  Principals map to a user
// (the text before "/" or "@", with the service name and the configured
// server principal mapped to KERBEROS_SERVER_USER) and a domain (the realm,
// through the KERBEROS_MAP_FILE map when there is one, in lower case).
//
// Invariants: a request length from the peer is bounded before anything is
// allocated; both ends report success only after the other's "granted"
// (1), so they fail together; wrap output is a 12-byte big-endian header
// {encryption type, key version, ciphertext length} and the ciphertext,
// and unwrap refuses an input shorter than what its header announces.
#ifndef VARKEL_IO_SECURITY_VARKEL_AUTH_KERBEROS_H
#define VARKEL_IO_SECURITY_VARKEL_AUTH_KERBEROS_H

#include <cstdint>
#include <string>

#include "varkel_io/security/varkel_auth_base.h"

struct _krb5_context;
struct _krb5_auth_context;
struct krb5_principal_data;
struct _krb5_keyblock;
struct _krb5_ticket;
struct _krb5_creds;

class Varkel_Auth_Kerberos : public Varkel_Auth_Base {
public:
    // The server's steps.
    static constexpr int kWaitReadiness = 100;
    static constexpr int kWaitRequest = 101;
    static constexpr int kWaitFinalAnswer = 102;
    // The largest request or reply accepted from a peer.
    static constexpr unsigned int kMaxRequestBytes = 256 * 1024;
    static constexpr int kKeyUsage = 1024;

    explicit Varkel_Auth_Kerberos(ReliSock* sock);
    ~Varkel_Auth_Kerberos() override;

    // Readies the Kerberos library once per process; it is linked, so the
    // answer is true.
    static bool Initialize();

    // The client runs its whole exchange; the server answers 2 to a
    // non-blocking caller and otherwise runs its steps at once.
    int authenticate(const char* remote_host, ErrorStack* errstack, bool non_blocking) override;
    int authenticate_continue(ErrorStack* errstack, bool non_blocking) override;
    bool isValid() const override;
    int64_t credentialEndTime() const override;
    bool wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    bool unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) override;
    // The Kerberos encryption carries an integrity check.
    bool wrapProtectsKey() const override { return true; }

    int state() const { return state_; }

    // The user and domain a principal name maps to, as the server would
    // take them; false when it does not map.  For tests of the table.
    bool map_principal_name(const char* name);

    // Forgets the realm map, so the next mapping reads KERBEROS_MAP_FILE.
    static void forget_realm_map();

private:
    bool setup_library_context();
    bool resolve_server_principal();
    bool map_principal_to_user(krb5_principal_data* principal);
    bool map_domain(const std::string& realm);
    bool init_daemon();
    bool init_user();
    int client_authenticate();
    int server_receive_readiness(bool non_blocking);
    int server_authenticate(bool non_blocking);
    int server_receive_success(bool non_blocking);
    bool send_int(int value);
    bool receive_int(int& value);
    bool would_block(bool non_blocking) const;
    std::string principal_text(krb5_principal_data* principal) const;
    void log_error(const char* format, long code) const;

    int state_ = 0;
    _krb5_context* context_ = nullptr;
    _krb5_auth_context* auth_context_ = nullptr;
    krb5_principal_data* client_principal_ = nullptr;
    krb5_principal_data* server_principal_ = nullptr;
    _krb5_keyblock* session_key_ = nullptr;
    _krb5_ticket* ticket_ = nullptr;
    _krb5_creds* creds_ = nullptr;
    int64_t end_time_ = -1;
    std::string cache_dir_;
};

// Makes the handshake build and offer KERBEROS through this class, unless a
// provider for KERBEROS is already installed.
void register_kerberos_method();

#endif
