// See varkel_auth_ssl.h.
#include "varkel_io/security/varkel_auth_ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Status numbers carried in every message.
enum SslStatus : int {
    // These numbers travel on the wire, so both ends must agree on them. kSetupFailed and kSetupOk
    // are what the status-only exchange before the handshake carries; the handshake starts only
    // when both sides report kSetupOk.
    kSetupFailed = -1,
    kSetupOk = 0,
    kWantWrite = 1,
    kWantRead = 2,
    // Once either side's status becomes kGiveUp, the handshake loop and the key loop both stop at
    // the end of the current pass.
    kGiveUp = 3,
    kDone = 4,
};

// The answer of the peer check when the peer showed no certificate.
constexpr long kNoPeerCertificate = 50;
constexpr int kVerifyDepth = 4;
// ADH suites carry no certificates, so leaving them in would defeat the peer checks that follow
// the handshake. The list is a default and gives way to AUTH_SSL_CIPHERLIST.
const char kDefaultCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

// The text goes in as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void ssl_log(const char* text) { dprintf(D_SECURITY, "SSL Auth: %s", text); }

// The limit counts the terminating zero: with 256, at most 255 characters come back and a longer
// name is cut. A null name yields an empty string because the buffer starts zeroed.
std::string one_line_name(X509_NAME* name, size_t limit) {
    std::vector<char> buf(limit, '\0');
    if (name) X509_NAME_oneline(name, buf.data(), static_cast<int>(limit));
    return buf.data();
}

// OpenSSL calls this during chain verification. A passing result goes through unchanged; a failing
// one is logged and answered with 0, which stops the verification and makes the handshake fail.
// The current certificate can be null for some errors, hence the guards around the names.
int verify_callback(int ok, X509_STORE_CTX* store) {
    if (ok) return ok;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int err = X509_STORE_CTX_get_error(store);
    dprintf(D_SECURITY, "-Error with certificate at depth: %i\n", X509_STORE_CTX_get_error_depth(store));
    dprintf(D_SECURITY, "  issuer   = %s\n", one_line_name(cert ? X509_get_issuer_name(cert) : nullptr, 256).c_str());
    dprintf(D_SECURITY, "  subject  = %s\n", one_line_name(cert ? X509_get_subject_name(cert) : nullptr, 256).c_str());
    dprintf(D_SECURITY, "  err %i:%s\n", err, X509_verify_cert_error_string(err));
    return 0;
}

// Builds the parameter name from the role: for a client and "CAFILE" it reads
// AUTH_SSL_CLIENT_CAFILE. Callers take an empty result to mean that nothing is configured.
std::string role_param(bool client, const char* what) {
    std::string name = std::string("AUTH_SSL_") + (client ? "CLIENT_" : "SERVER_") + what;
    std::string value;
    param_get_string(value, name.c_str());
    return value;
}

// OpenSSL takes a null pointer as "no such location", whereas an empty string would be used as a
// path.
const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Logs, releases the half-built context and returns null, so that a failing step of
// setup_ssl_context can leave in one statement without leaking.
SSL_CTX* fail_context(SSL_CTX* ctx, const char* text) {
    ssl_log(text);
    if (ctx) SSL_CTX_free(ctx);
    return nullptr;
}

SSL_CTX* setup_ssl_context(bool client) {
    std::string cafile = role_param(client, "CAFILE");
    std::string cadir = role_param(client, "CADIR");
    std::string certfile = role_param(client, "CERTFILE");
    std::string keyfile = role_param(client, "KEYFILE");
    std::string cipherlist;
    param_get_string(cipherlist, "AUTH_SSL_CIPHERLIST", kDefaultCipherList);
    // The client needs its own certificate and key just as the server does, because the server
    // checks the client's certificate after the handshake.
    if (certfile.empty() || keyfile.empty()) {
        const char* role = client ? "CLIENT" : "SERVER";
        ssl_log("Please specify path to server certificate and key\n");
        dprintf(D_SECURITY, "in config file : 'AUTH_SSL_%s_CERTFILE' and 'AUTH_SSL_%s_KEYFILE'.\n", role, role);
        return nullptr;
    }
    if (!cafile.empty()) dprintf(D_SECURITY, "CAFILE:     '%s'\n", cafile.c_str());
    if (!cadir.empty()) dprintf(D_SECURITY, "CADIR:      '%s'\n", cadir.c_str());
    dprintf(D_SECURITY, "CERTFILE:   '%s'\n", certfile.c_str());
    dprintf(D_SECURITY, "KEYFILE:    '%s'\n", keyfile.c_str());
    dprintf(D_SECURITY, "CIPHERLIST: '%s'\n", cipherlist.c_str());

    // TLS_method serves both roles; whether this end connects or accepts is decided later, in
    // handshake_step.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return fail_context(nullptr, "Error creating new SSL context.\n");
    // The compatibility work-arounds; the protocol floor and security level
    // stay the system's.
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    // Without either there is nothing to trust: the load fails, and so does
    // the set-up, before the peer learns anything.
    if (SSL_CTX_load_verify_locations(ctx, or_null(cafile), or_null(cadir)) != 1)
        return fail_context(ctx, "Error loading CA file and/or directory\n");
    // The file must hold this end's own certificate first, followed by any intermediates the peer
    // needs to build the chain.
    if (SSL_CTX_use_certificate_chain_file(ctx, certfile.c_str()) != 1)
        return fail_context(ctx, "Error loading certificate from file");
    // The key file may be readable by root alone. The earlier privilege is restored before the
    // result is looked at, so the failure return does not leave the process running as root.
    priv_state previous = set_root_priv();
    int key_loaded = SSL_CTX_use_PrivateKey_file(ctx, keyfile.c_str(), SSL_FILETYPE_PEM);
    set_priv(previous, __FILE__, __LINE__, 1);
    if (key_loaded != 1) return fail_context(ctx, "Error loading private key from file");
    // On the client this aborts the handshake when the server's chain does not verify. On the
    // server it requests a certificate, but a client that sends none still completes the
    // handshake; post_connection_check catches that case.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
    SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
    // This fails when no cipher in the list is usable. It governs the suites up to TLS 1.2;
    // OpenSSL configures the TLS 1.3 suites separately.
    if (SSL_CTX_set_cipher_list(ctx, cipherlist.c_str()) != 1)
        return fail_context(ctx, "Error setting cipher list (no valid ciphers)\n");
    return ctx;
}

// Returns X509_V_OK only for a peer that showed a certificate which verified. The presence test
// has to come first, because SSL_get_verify_result also answers X509_V_OK when there was no
// certificate at all.
long post_connection_check(SSL* ssl) {
    ssl_log("post_connection_check.\n");
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) {
        ssl_log("SSL_get_peer_certificate returned null.\n");
        return kNoPeerCertificate;
    }
    // SSL_get1_peer_certificate hands out a counted reference, which is dropped here since only
    // its existence mattered.
    X509_free(cert);
    ssl_log("SSL_get_peer_certificate returned data.\n");
    ssl_log("Returning SSL_get_verify_result.\n");
    return SSL_get_verify_result(ssl);
}

// Only logs; the caller sets the status. The want-read and want-write classes do not get here, as
// handshake_step treats them as normal progress.
void log_step_error(int error_class) {
    switch (error_class) {
        case SSL_ERROR_SSL: ssl_log("SSL: library failure.  see error queue?\n"); break;
        case SSL_ERROR_WANT_X509_LOOKUP: ssl_log("SSL: X509_LOOKUP: callback incomplete.\n"); break;
        case SSL_ERROR_SYSCALL: ssl_log("SSL: Syscall.\n"); break;
        case SSL_ERROR_ZERO_RETURN: ssl_log("SSL: connection has been closed.\n"); break;
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT: ssl_log("SSL: error want connect/accept.\n"); break;
        default: ssl_log("SSL: unknown error?\n"); break;
    }
}

}  // namespace

// The working state of one authenticate call.
struct Varkel_Auth_SSL::Exchange {
    bool client = false;
    // Serves both directions in turn. run sizes it to kMaxMessageBytes, the same bound that
    // send_message and receive_message put on a block, so a permitted block fits.
    std::vector<unsigned char> buffer;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // what the peer sent, for the TLS engine
    BIO* out = nullptr;  // what the TLS engine produced, for the peer
    // Each end keeps both statuses: it writes its own from its TLS calls and the other from the
    // peer's messages.
    int client_status = kSetupOk;
    int server_status = kSetupOk;
    int64_t deadline = 0;  // 0: none

    // Returns a reference, so assigning through it records the status: on the server, own() is
    // server_status and peer() is client_status.
    int& own() { return client ? client_status : server_status; }
    int& peer() { return client ? server_status : client_status; }

    // set_up attaches the two buffers as soon as SSL_new succeeds, so a non-null ssl already owns
    // them and freeing them again would be a double free. Without ssl, whichever buffers were
    // created are still owned here.
    ~Exchange() {
        if (ssl) {
            SSL_free(ssl);  // frees both buffers with it
        } else {
            if (in) BIO_free(in);
            if (out) BIO_free(out);
        }
        if (ctx) SSL_CTX_free(ctx);
    }
};

namespace {

// The status is taken by value because code needs a variable to work on; encode first turns the
// stream to sending.
bool send_status(ReliSock* sock, int status) {
    sock->encode();
    if (!sock->code(status) || !sock->end_of_message()) {
        ssl_log("Error communicating status\n");
        return false;
    }
    return true;
}

bool receive_status(ReliSock* sock, int& status) {
    sock->decode();
    if (!sock->code(status) || !sock->end_of_message()) {
        ssl_log("Error communicating status\n");
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Sends the status, the length and then the pending TLS records. A null out sends the status with
// a length of 0, which is how a refusal goes out without records.
int send_message(ReliSock* sock, int status, std::vector<unsigned char>& buffer, BIO* out) {
    int length = 0;
    if (out) {
        int pending = static_cast<int>(BIO_ctrl_pending(out));
        // What exceeds the bound stays in the memory buffer and goes out with this side's next
        // message.
        if (pending > Varkel_Auth_SSL::kMaxMessageBytes) pending = Varkel_Auth_SSL::kMaxMessageBytes;
        if (pending > 0) length = BIO_read(out, buffer.data(), pending);
        if (length < 0) length = 0;
    }
    dprintf(D_SECURITY, "Send message (%d).\n", status);
    sock->encode();
    if (!sock->code(status) || !sock->code(length) ||
        (length > 0 && sock->code_bytes(buffer.data(), length) != length) || !sock->end_of_message()) {
        ssl_log("Error communicating with peer.\n");
        return -1;
    }
    return 0;
}

// The mirror of send_message: the records land in the memory buffer, where the next SSL call finds
// them. On failure the status may already have been overwritten, so callers must set it
// themselves.
int receive_message(ReliSock* sock, int& status, std::vector<unsigned char>& buffer, BIO* in) {
    int length = 0;
    sock->decode();
    // The order of the tests matters: the length is held to 0 through kMaxMessageBytes before
    // get_bytes fills the buffer with that many bytes.
    if (!sock->code(status) || !sock->code(length) || length < 0 || length > Varkel_Auth_SSL::kMaxMessageBytes ||
        (length > 0 && sock->get_bytes(buffer.data(), length) != length) || !sock->end_of_message()) {
        ssl_log("Error communicating with peer.\n");
        return -1;
    }
    dprintf(D_SECURITY, "Received message (%d).\n", status);
    if (length > 0 && BIO_write(in, buffer.data(), length) != length) {
        ssl_log("Couldn't write connection data into bio\n");
        return -1;
    }
    return 0;
}

}  // namespace

Varkel_Auth_SSL::Varkel_Auth_SSL(ReliSock* sock) : Varkel_Auth_Base(sock, AUTH_METHOD_SSL) {
    VARKEL_ASSERT_AS(Initialize(), "Initialize() == true");
}

// Releases the OpenSSL state of the thread that destroys this object.
Varkel_Auth_SSL::~Varkel_Auth_SSL() { OPENSSL_thread_stop(); }

// The first caller does the work and concurrent callers wait for it; later ones get the stored
// answer. A failed first attempt is not repeated.
bool Varkel_Auth_SSL::Initialize() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) == 1; });
    return ready;
}

void register_ssl_method() {
    if (auth_method_services(AUTH_METHOD_SSL).create != nullptr) return;
    AuthMethodProvider provider;
    provider.create = [](ReliSock* sock) -> Varkel_Auth_Base* { return new Varkel_Auth_SSL(sock); };
    // The reason is filled in only when the answer is false.
    provider.can_start = [](std::string& reason) {
        if (Varkel_Auth_SSL::Initialize()) return true;
        reason = "Initialization failed";
        return false;
    };
    set_auth_method_services(AUTH_METHOD_SSL, provider);
}

// adopt_peer creates the cipher as the last stage of a successful run, so its presence marks a
// completed authentication.
bool Varkel_Auth_SSL::isValid() const { return crypto_ != nullptr; }

// The pointer still belongs to this object, and a later successful authenticate replaces the bytes
// behind it.
const unsigned char* Varkel_Auth_SSL::session_key_bytes() const { return key_.get(); }

// The exchange lives on the stack, so its TLS objects are freed on every return; the key, the
// cipher and the peer's names are what outlives the call.
int Varkel_Auth_SSL::authenticate(const char* /*remote_host*/, ErrorStack* /*errstack*/, bool /*non_blocking*/) {
    Exchange x;
    x.client = sock()->is_client();
    int timeout = sock()->timeout_value();
    // A time of 1000 and a time-out of 20 give a deadline of 1020. A time-out of zero or less
    // leaves it at 0, and the handshake is then bounded by its passes alone.
    if (timeout > 0) x.deadline = clock_services().now() + timeout;
    return run(x);
}

int Varkel_Auth_SSL::run(Exchange& x) {
    ReliSock* s = sock();
    x.buffer.assign(kMaxMessageBytes, 0);
    set_up(x);
    // The two ends run this in opposite order, the server speaking first, so they do not both wait
    // to read. A failed set-up is still reported here, which lets the peer stop as well.
    bool exchanged = x.client ? receive_status(s, x.server_status) && send_status(s, x.client_status)
                              : send_status(s, x.server_status) && receive_status(s, x.client_status);
    if (!exchanged || x.client_status != kSetupOk || x.server_status != kSetupOk) {
        ssl_log("SSL Authentication fails, terminating\n");
        return kAuthFailed;
    }
    if (!handshake(x)) return kAuthFailed;
    if (!(x.client ? client_checks_peer(x) : server_checks_peer(x))) return kAuthFailed;
    if (!key_transfer(x)) return kAuthFailed;
    adopt_peer(x);
    return kAuthSucceeded;
}

// OpenSSL, the context and the memory buffers the records pass through; a
// step that fails leaves this side's status kSetupFailed, which the peer
// is told.
void Varkel_Auth_SSL::set_up(Exchange& x) {
    // The chain stops at the first step that fails. Whatever was created by then stays in the
    // exchange, and its destructor releases it.
    if (!Initialize()) {
        ssl_log("Error initializing OpenSSL for authentication\n");
        x.own() = kSetupFailed;
    } else if (!(x.ctx = setup_ssl_context(x.client))) {
        ssl_log(x.client ? "Error initializing client security context\n"
                         : "Error initializing server security context\n");
        x.own() = kSetupFailed;
    } else if (!(x.in = BIO_new(BIO_s_mem())) || !(x.out = BIO_new(BIO_s_mem()))) {
        ssl_log("Error creating buffer for SSL authentication\n");
        x.own() = kSetupFailed;
    } else if (!(x.ssl = SSL_new(x.ctx))) {
        ssl_log("Error creating SSL context\n");
        x.own() = kSetupFailed;
    } else {
        // This passes ownership of both buffers to ssl.
        SSL_set_bio(x.ssl, x.in, x.out);
    }
}

// One call of the handshake; this side's status says what it needs next.
void Varkel_Auth_SSL::handshake_step(Exchange& x) {
    dprintf(D_SECURITY, x.client ? "Trying to connect.\n" : "Trying to accept.\n");
    // The engine reads and writes only memory buffers. When the peer's records run out, the call
    // returns with SSL_ERROR_WANT_READ instead of blocking, and the step is repeated after the
    // next message.
    int result = x.client ? SSL_connect(x.ssl) : SSL_accept(x.ssl);
    dprintf(D_SECURITY, x.client ? "Tried to connect: %d\n" : "Accept returned %d.\n", result);
    if (result >= 1) {
        x.own() = kDone;
        return;
    }
    int error_class = SSL_get_error(x.ssl, result);
    if (error_class == SSL_ERROR_WANT_READ) {
        ssl_log("SSL: trying to continue reading.\n");
        x.own() = kWantRead;
    } else if (error_class == SSL_ERROR_WANT_WRITE) {
        ssl_log("SSL: trying to continue writing.\n");
        x.own() = kWantWrite;
    } else {
        log_step_error(error_class);
        x.own() = kGiveUp;
    }
}

// The handshake's records, the client sending on odd passes and the server
// on even ones, until both sides are done; false when either gives up or
// the exchange runs too long.
bool Varkel_Auth_SSL::handshake(Exchange& x) {
    ReliSock* s = sock();
    // A TLS 1.3 handshake without a retry takes four passes: the client's hello, the server's
    // reply with its certificate, the client's final records with kDone, and the server's kDone.
    // Each side receives on the pass before it sends, so a step that consumes new records falls on
    // a pass that can send their result.
    for (int pass = 1;; ++pass) {
        // A side that is done makes no more TLS calls but keeps exchanging messages, since the
        // peer may still need its last records or status.
        if (x.own() != kDone) handshake_step(x);
        dprintf(D_SECURITY, "Round %d.\n", pass);
        bool client_sends = pass % 2 == 1;
        // True on exactly one end per pass: on pass 1 the client compares true with true and
        // sends, while the server compares true with false and receives.
        if (client_sends == x.client) {
            if (send_message(s, x.own(), x.buffer, x.out) < 0) x.peer() = kGiveUp;
        } else if (receive_message(s, x.peer(), x.buffer, x.in) < 0) {
            if (!x.client) return false;
            x.peer() = kGiveUp;
        }
        dprintf(D_SECURITY, "Status (c: %d, s: %d)\n", x.client_status, x.server_status);
        // Tested before the limits, so a handshake that completes on the very last allowed pass
        // still counts.
        if (x.client_status == kDone && x.server_status == kDone) return true;
        if (x.client_status == kGiveUp || x.server_status == kGiveUp) {
            ssl_log("SSL Authentication failed\n");
            return false;
        }
        // A peer that keeps the exchange going without finishing it is
        // dropped: a real handshake needs a handful of passes.
        if (pass >= kMaxHandshakePasses || (x.deadline != 0 && clock_services().now() >= x.deadline)) {
            dprintf(D_ALWAYS, "SSL Auth: handshake not complete after %d passes: dropping the peer\n", pass);
            return false;
        }
    }
}

// The client checks the server's certificate; on a failure on either side
// it tells the server, unless the server gave up first.
bool Varkel_Auth_SSL::client_checks_peer(Exchange& x) {
    ssl_log("Client trying post connection check.\n");
    long check = post_connection_check(x.ssl);
    if (check != X509_V_OK) {
        ssl_log("Error on check of peer certificate\n");
        dprintf(D_SECURITY, "%s\n", X509_verify_cert_error_string(check));
        x.client_status = kGiveUp;
    }
    ssl_log("Client performs one last exchange of messages.\n");
    if (x.client_status != kGiveUp && x.server_status != kGiveUp) return true;
    ssl_log("SSL Authentication failed\n");
    int last = kGiveUp;
    // The server opens the key transfer by sending, so its message has to be read before the
    // refusal can go out. The refusal then answers the server's second pass, where it waits for
    // the client. Any key records received here are left undecrypted.
    if (receive_message(sock(), last, x.buffer, x.in) == 0 && last != kGiveUp) {
        send_message(sock(), kGiveUp, x.buffer, nullptr);
    }
    return false;
}

// The server checks the client's certificate and tells a client it refuses.
bool Varkel_Auth_SSL::server_checks_peer(Exchange& x) {
    ssl_log("Server trying post connection check.\n");
    long check = post_connection_check(x.ssl);
    if (check != X509_V_OK) {
        ssl_log("Error on check of peer certificate\n");
        dprintf(D_SECURITY, "%s\n", X509_verify_cert_error_string(check));
        ssl_log("Error checking SSL object after connection\n");
    }
    if (check == X509_V_OK && x.client_status != kGiveUp) return true;
    ssl_log("SSL Authentication failed\n");
    // A client that accepted the server is by now waiting for the first message of the key
    // transfer, so it reads this refusal there and stops.
    send_message(sock(), kGiveUp, x.buffer, nullptr);
    return false;
}

// The session key's cipher and the peer's name from its certificate.
void Varkel_Auth_SSL::adopt_peer(Exchange& x) {
    // Needs key_, so this must run after key_transfer has succeeded.
    crypto_.reset(new Varkel_Crypt_3des(CipherKey(key_.get(), kKeyBytes, CIPHER_3DES, 0)));
    X509* cert = SSL_get1_peer_certificate(x.ssl);
    std::string subject = one_line_name(cert ? X509_get_subject_name(cert) : nullptr, 1024);
    if (cert) X509_free(cert);
    set_authenticated_name(subject.c_str());
    set_remote_user("ssl");
    set_remote_domain("unmapped");
    dprintf(D_SECURITY, "SSL authentication succeeded to %s\n", subject.c_str());
}

// The server draws the session key; the client's stays zero until read.
bool Varkel_Auth_SSL::draw_session_key(Exchange& x, unsigned char* key) {
    // The client returns at once without touching the buffer. If the server's draw fails, its
    // refusal takes the place of the first key message the client is waiting for.
    if (x.client || RAND_bytes(key, kKeyBytes) == 1) return true;
    ssl_log("Couldn't generate session key.\n");
    send_message(sock(), kGiveUp, x.buffer, nullptr);
    return false;
}

// One write of the key (server) or read of what is left of it (client);
// this side's status says whether it is done.  True when the server has
// no more passes to make.
bool Varkel_Auth_SSL::key_step(Exchange& x, unsigned char* key, int& received) {
    // The client reads behind what it already holds and asks only for the rest: after 100 bytes it
    // asks for 156, so the buffer cannot overrun. The server's write covers the whole key, as
    // OpenSSL does not report partial writes by default.
    int result = x.client ? SSL_read(x.ssl, key + received, kKeyBytes - received) : SSL_write(x.ssl, key, kKeyBytes);
    if (result > 0) {
        // A read may return the key in pieces: done at the last one.
        if (x.client) received += result;
        if (!x.client || received == kKeyBytes) {
            ssl_log(x.client ? "SSL read has succeeded.\n" : "SSL write has succeeded.\n");
            x.own() = kDone;
        }
        return !x.client && x.client_status == kDone;
    }
    int error_class = SSL_get_error(x.ssl, result);
    // Not a failure: the client's first read usually ends here, because the server's record
    // arrives only with that pass's message. The status stays as it was and the step is repeated.
    if (error_class == SSL_ERROR_WANT_READ || error_class == SSL_ERROR_WANT_WRITE) {
        ssl_log("SSL: continue read/write.\n");
        return false;
    }
    ssl_log("SSL: error on write.  Can't proceed.\n");
    x.own() = kGiveUp;
    // The server ends its loop on an error; the client's ends through the kGiveUp just set. Either
    // way the pass's message is still exchanged first.
    return !x.client;
}

// The pass's message: the server sends on odd passes, the client on even
// ones; a failure marks the peer.
void Varkel_Auth_SSL::key_pass_message(Exchange& x, int pass) {
    bool server_sends = pass % 2 == 1;
    // On odd passes this is true on the server and false on the client, on even passes the
    // reverse, so one end sends while the other receives.
    if (server_sends != x.client) {
        if (send_message(sock(), x.own(), x.buffer, x.out) < 0) x.peer() = kGiveUp;
    } else if (receive_message(sock(), x.peer(), x.buffer, x.in) < 0) {
        x.peer() = kSetupFailed;
    }
}

// The server writes the key through the TLS channel and the client reads
// it, pass by pass, until both are done; at most one pass per key byte.
bool Varkel_Auth_SSL::key_transfer(Exchange& x) {
    std::unique_ptr<unsigned char[]> key(new unsigned char[kKeyBytes]());
    if (!draw_session_key(x, key.get())) return false;
    // Both statuses still read kDone from the handshake. Without this reset no key would be
    // written or read, and the first pass would count as success.
    x.client_status = x.server_status = kWantRead;
    int received = 0;
    bool ended = false;
    // Normally two passes do: on the first the server writes the key and sends it with kDone; on
    // the second the client reads all 256 bytes and answers kDone.
    for (int pass = 1; !ended; ++pass) {
        if (pass > kKeyBytes) {
            ssl_log("Too many rounds exchanging key: quitting.\n");
            break;
        }
        dprintf(D_SECURITY, x.client ? "Reading round %d.\n" : "Writing round %d.\n", pass);
        if (x.own() != kDone && key_step(x, key.get(), received)) ended = true;
        key_pass_message(x, pass);
        dprintf(D_SECURITY, "Status: c: %d, s: %d\n", x.client_status, x.server_status);
        if (x.client_status == kDone && x.server_status == kDone) {
            // The key is kept only once both ends report it done; on the other exits the local
            // buffer is freed and key_ is left alone.
            key_ = std::move(key);
            return true;
        }
        if (x.client_status == kGiveUp || x.server_status == kGiveUp) break;
    }
    ssl_log(x.client ? "SSL Authentication failed at session key exchange.\n"
                     : "SSL Authentication failed at key exchange.\n");
    return false;
}

bool Varkel_Auth_SSL::wrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) {
    dprintf(D_SECURITY, "In wrap.\n");
    // The flag selects the direction: true here to encrypt, false in unwrap to decrypt, both with
    // the cipher that adopt_peer built.
    return wrap_with_cipher(crypto_.get(), true, input, input_length, output, output_length);
}

bool Varkel_Auth_SSL::unwrap(const unsigned char* input, int input_length, unsigned char*& output, int& output_length) {
    dprintf(D_SECURITY, "In unwrap.\n");
    return wrap_with_cipher(crypto_.get(), false, input, input_length, output, output_length);
}
