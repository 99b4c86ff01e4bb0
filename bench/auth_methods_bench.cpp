// One SSL and one Kerberos authentication, each beside the same library
// calls made directly in the same run:
// - BM_SslAuthentication: both ends of Varkel_Auth_SSL over loopback TCP
//   (contexts built from the files, the handshake in stream messages, the
//   256-byte key through TLS); BM_DirectTls: SSL_accept/SSL_connect and the
//   same 256 bytes over a socket pair with the same certificates, with the
//   contexts built once (BM_DirectTls/0) or for every handshake (/1).
// - BM_KerberosAuthentication: both ends of Varkel_Auth_Kerberos over
//   loopback TCP, the client from a credential cache that already holds the
//   service ticket, the server from a keytab; BM_DirectKerberos: the same
//   krb5_mk_req_extended, krb5_rd_req, krb5_mk_rep and krb5_rd_rep in one
//   thread, with the contexts, cache and keytab made once (/0) or for every
//   authentication (/1).
// The certificates and the realm (a KDC on loopback) are made at start in a
// temporary folder, with the tests' helpers; the process then runs as a
// user (keeping root as its saved identity, to stop the KDC at the end), so
// the client side takes the user's cache as a user's tool would.
#include <benchmark/benchmark.h>

#include <krb5/krb5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/varkel_io/security/test_kdc.h"
#include "../tests/varkel_io/security/test_pki.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/varkel_auth_kerberos.h"
#include "varkel_io/security/varkel_auth_ssl.h"
#include "varkel_utils/config/param_info.h"

namespace {

const char kServerPrincipal[] = "host/server.varkel.test@VARKEL.TEST";

TestPki pki;
TestKdc kdc;
std::string setup_error;

struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
        listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
};

// A fresh loopback connection: both streams.
bool connect_pair(Listener& listener, ReliSock& client, ReliSock& server) {
    client.timeout(20);
    if (client.connect("127.0.0.1", listener.port, false) != 1) return false;
    int fd = accept(listener.fd, nullptr, nullptr);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    server.assign_descriptor(fd);
    server.timeout(20);
    return true;
}

// One authentication of the method on a fresh loopback connection: the
// server end on its own thread.  False when either end failed.
template <typename Method>
bool authenticate_once(Listener& listener) {
    ReliSock client, server;
    if (!connect_pair(listener, client, server)) return false;
    int server_result = 0;
    std::thread peer([&] {
        Method method(&server);
        server_result = method.authenticate(nullptr, nullptr, false);
    });
    Method method(&client);
    int client_result = method.authenticate(nullptr, nullptr, false);
    peer.join();
    return client_result == 1 && server_result == 1;
}

void BM_SslAuthentication(benchmark::State& state) {
    if (!setup_error.empty()) return state.SkipWithError(setup_error.c_str());
    Listener listener;
    for (auto _ : state) {
        if (!authenticate_once<Varkel_Auth_SSL>(listener)) return state.SkipWithError("authentication failed");
    }
}

SSL_CTX* direct_context(const std::string& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_load_verify_locations(ctx, pki.path("ca.pem").c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(ctx, pki.path(cert + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.path(cert + ".key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

void BM_DirectTls(benchmark::State& state) {
    if (!setup_error.empty()) return state.SkipWithError(setup_error.c_str());
    bool per_handshake = state.range(0) == 1;
    SSL_CTX* client_ctx = per_handshake ? nullptr : direct_context("client");
    SSL_CTX* server_ctx = per_handshake ? nullptr : direct_context("server");
    for (auto _ : state) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        bool ok = true;
        std::thread peer([&] {
            SSL_CTX* ctx = per_handshake ? direct_context("server") : server_ctx;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fds[1]);
            unsigned char key[256] = {1};
            if (SSL_accept(ssl) != 1 || SSL_write(ssl, key, sizeof key) != sizeof key) ok = false;
            SSL_free(ssl);
            if (per_handshake) SSL_CTX_free(ctx);
        });
        SSL_CTX* ctx = per_handshake ? direct_context("client") : client_ctx;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fds[0]);
        unsigned char key[256];
        int got = 0;
        if (SSL_connect(ssl) != 1) ok = false;
        while (ok && got < 256) {
            int n = SSL_read(ssl, key + got, 256 - got);
            if (n <= 0) ok = false;
            got += n > 0 ? n : 0;
        }
        SSL_free(ssl);
        if (per_handshake) SSL_CTX_free(ctx);
        peer.join();
        close(fds[0]);
        close(fds[1]);
        if (!ok) return state.SkipWithError("direct handshake failed");
    }
    if (!per_handshake) {
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
    }
}

void BM_KerberosAuthentication(benchmark::State& state) {
    if (!setup_error.empty()) return state.SkipWithError(setup_error.c_str());
    Listener listener;
    for (auto _ : state) {
        if (!authenticate_once<Varkel_Auth_Kerberos>(listener)) return state.SkipWithError("authentication failed");
    }
}

// The transport alone: a fresh connection, the server's thread and the
// messages of a Kerberos authentication (readiness, a request of 600
// bytes, the mutual answer with a reply of 100, the client's answer, the
// grant) with nothing computed.
void BM_KerberosMessagesOnly(benchmark::State& state) {
    Listener listener;
    std::vector<char> request(600, 'q'), reply(100, 'r');
    auto send_blob = [](ReliSock& s, std::vector<char>& blob) {
        int tag = 4, length = static_cast<int>(blob.size());
        s.encode();
        return s.code(tag) && s.code(length) && s.code_bytes(blob.data(), length) == length && s.end_of_message();
    };
    auto receive_blob = [](ReliSock& s, std::vector<char>& blob) {
        int tag = 0, length = 0;
        s.decode();
        return s.code(tag) && s.code(length) && length == static_cast<int>(blob.size()) &&
               s.get_bytes(blob.data(), length) == length && s.end_of_message();
    };
    auto send_int = [](ReliSock& s, int v) {
        s.encode();
        return s.code(v) && s.end_of_message();
    };
    auto receive_int = [](ReliSock& s) {
        int v = -9;
        s.decode();
        return s.code(v) && s.end_of_message() ? v : -9;
    };
    for (auto _ : state) {
        ReliSock client, server;
        if (!connect_pair(listener, client, server)) return state.SkipWithError("connect failed");
        bool server_ok = false;
        std::thread peer([&] {
            server_ok = receive_int(server) == 4 && receive_blob(server, request) && send_int(server, 3) &&
                        send_blob(server, reply) && receive_int(server) == 1 && send_int(server, 1);
        });
        bool ok = send_int(client, 4) && send_blob(client, request) && receive_int(client) == 3 &&
                  receive_blob(client, reply) && send_int(client, 1) && receive_int(client) == 1;
        peer.join();
        if (!ok || !server_ok) return state.SkipWithError("exchange failed");
    }
}

// The client's and the server's library state: contexts, the service
// ticket from the cache, the keytab.
struct DirectKerberos {
    krb5_context client_ctx = nullptr, server_ctx = nullptr;
    krb5_ccache cache = nullptr;
    krb5_principal me = nullptr, server = nullptr;
    krb5_creds* creds = nullptr;
    krb5_keytab keytab = nullptr;
    bool ok = false;

    DirectKerberos() {
        krb5_creds wanted{};
        ok = krb5_init_context(&client_ctx) == 0 && krb5_init_context(&server_ctx) == 0 &&
             krb5_cc_default(client_ctx, &cache) == 0 && krb5_cc_get_principal(client_ctx, cache, &me) == 0 &&
             krb5_parse_name(client_ctx, kServerPrincipal, &server) == 0 &&
             krb5_kt_resolve(server_ctx, kdc.path("server.keytab").c_str(), &keytab) == 0;
        wanted.client = me;
        wanted.server = server;
        ok = ok && krb5_get_credentials(client_ctx, 0, cache, &wanted, &creds) == 0;
    }
    ~DirectKerberos() {
        if (creds) krb5_free_creds(client_ctx, creds);
        if (me) krb5_free_principal(client_ctx, me);
        if (server) krb5_free_principal(client_ctx, server);
        if (cache) krb5_cc_close(client_ctx, cache);
        if (keytab) krb5_kt_close(server_ctx, keytab);
        if (client_ctx) krb5_free_context(client_ctx);
        if (server_ctx) krb5_free_context(server_ctx);
    }

    // The request, its reading, the reply and its reading.
    bool exchange() {
        krb5_auth_context client_ac = nullptr, server_ac = nullptr;
        krb5_data request{}, reply{};
        krb5_ticket* ticket = nullptr;
        krb5_ap_rep_enc_part* part = nullptr;
        bool done = krb5_mk_req_extended(client_ctx, &client_ac, AP_OPTS_MUTUAL_REQUIRED | AP_OPTS_USE_SUBKEY, nullptr,
                                         creds, &request) == 0 &&
                    krb5_rd_req(server_ctx, &server_ac, &request, nullptr, keytab, nullptr, &ticket) == 0 &&
                    krb5_mk_rep(server_ctx, server_ac, &reply) == 0 &&
                    krb5_rd_rep(client_ctx, client_ac, &reply, &part) == 0;
        if (part) krb5_free_ap_rep_enc_part(client_ctx, part);
        if (ticket) krb5_free_ticket(server_ctx, ticket);
        krb5_free_data_contents(client_ctx, &request);
        krb5_free_data_contents(server_ctx, &reply);
        krb5_auth_con_free(client_ctx, client_ac);
        krb5_auth_con_free(server_ctx, server_ac);
        return done;
    }
};

// A length-prefixed blob over a stream socket, for the direct calls that
// cross a connection the way the method's do.
bool write_blob(int fd, const krb5_data& data) {
    uint32_t length = data.length;
    return write(fd, &length, sizeof length) == static_cast<ssize_t>(sizeof length) &&
           write(fd, data.data, data.length) == static_cast<ssize_t>(data.length);
}
bool read_blob(int fd, std::vector<char>& out) {
    uint32_t length = 0;
    if (recv(fd, &length, sizeof length, MSG_WAITALL) != static_cast<ssize_t>(sizeof length) || length > (1u << 20)) {
        return false;
    }
    out.resize(length);
    return recv(fd, out.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length);
}

// The four calls with the request and the reply carried between two
// threads over a socket pair, as the direct TLS handshake is.
bool exchange_over_socket_pair(DirectKerberos& k) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    bool server_ok = false;
    std::thread peer([&] {
        krb5_auth_context ac = nullptr;
        krb5_ticket* ticket = nullptr;
        krb5_data reply{};
        std::vector<char> blob;
        if (read_blob(fds[1], blob)) {
            krb5_data request{};
            request.data = blob.data();
            request.length = static_cast<unsigned int>(blob.size());
            server_ok = krb5_rd_req(k.server_ctx, &ac, &request, nullptr, k.keytab, nullptr, &ticket) == 0 &&
                        krb5_mk_rep(k.server_ctx, ac, &reply) == 0 && write_blob(fds[1], reply);
        }
        if (!server_ok) shutdown(fds[1], SHUT_RDWR);
        if (ticket) krb5_free_ticket(k.server_ctx, ticket);
        krb5_free_data_contents(k.server_ctx, &reply);
        krb5_auth_con_free(k.server_ctx, ac);
    });
    krb5_auth_context ac = nullptr;
    krb5_data request{};
    krb5_ap_rep_enc_part* part = nullptr;
    std::vector<char> blob;
    bool ok = krb5_mk_req_extended(k.client_ctx, &ac, AP_OPTS_MUTUAL_REQUIRED | AP_OPTS_USE_SUBKEY, nullptr, k.creds,
                                   &request) == 0 &&
              write_blob(fds[0], request) && read_blob(fds[0], blob);
    if (ok) {
        krb5_data reply{};
        reply.data = blob.data();
        reply.length = static_cast<unsigned int>(blob.size());
        ok = krb5_rd_rep(k.client_ctx, ac, &reply, &part) == 0;
    }
    if (!ok) shutdown(fds[0], SHUT_RDWR);
    peer.join();
    if (part) krb5_free_ap_rep_enc_part(k.client_ctx, part);
    krb5_free_data_contents(k.client_ctx, &request);
    krb5_auth_con_free(k.client_ctx, ac);
    close(fds[0]);
    close(fds[1]);
    return ok && server_ok;
}

// /0: the state made once, only the four calls per iteration; /1: the
// state made for every authentication too, as the method does; /2: as /1,
// with the request and reply crossing a socket pair between two threads.
void BM_DirectKerberos(benchmark::State& state) {
    if (!setup_error.empty()) return state.SkipWithError(setup_error.c_str());
    bool per_authentication = state.range(0) >= 1;
    bool over_socket = state.range(0) == 2;
    std::unique_ptr<DirectKerberos> kept;
    if (!per_authentication) kept = std::make_unique<DirectKerberos>();
    for (auto _ : state) {
        std::unique_ptr<DirectKerberos> fresh;
        if (per_authentication) fresh = std::make_unique<DirectKerberos>();
        DirectKerberos& k = per_authentication ? *fresh : *kept;
        if (!k.ok || !(over_socket ? exchange_over_socket_pair(k) : k.exchange())) {
            return state.SkipWithError("direct exchange failed");
        }
    }
}

// Certificates, realm, caches; then the process runs as a user.
void set_up(const std::string& folder) {
    pki.dir = folder;
    if (!pki.make_all()) {
        setup_error = "openssl failed; see " + pki.path("openssl.log");
        return;
    }
    std::string missing;
    if (!TestKdc::installed(missing) || !kdc.create(folder) ||
        !kdc.kadmin("addprinc -randkey host/server.varkel.test") || !kdc.kadmin("addprinc -randkey alice/lab") ||
        !kdc.kadmin("ktadd -k server.keytab host/server.varkel.test") ||
        !kdc.kadmin("ktadd -k alice.keytab alice/lab") || !kdc.start() ||
        !kdc.run("/usr/bin/kinit -c FILE:" + kdc.path("alice.cc") + " -k -t alice.keytab alice/lab")) {
        setup_error = "the realm could not be made; see " + folder;
        return;
    }
    // The bench's throwaway files, readable by the user it becomes.
    kdc.run("chmod 0755 . && chmod 0644 *");
    setenv("KRB5CCNAME", ("FILE:" + kdc.path("alice.cc")).c_str(), 1);
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    param_table_set("AUTH_SSL_CLIENT_CAFILE", pki.path("ca.pem").c_str());
    param_table_set("AUTH_SSL_SERVER_CAFILE", pki.path("ca.pem").c_str());
    param_table_set("AUTH_SSL_CLIENT_CERTFILE", pki.path("client.pem").c_str());
    param_table_set("AUTH_SSL_CLIENT_KEYFILE", pki.path("client.key").c_str());
    param_table_set("AUTH_SSL_SERVER_CERTFILE", pki.path("server.pem").c_str());
    param_table_set("AUTH_SSL_SERVER_KEYFILE", pki.path("server.key").c_str());
    param_table_set("KERBEROS_SERVER_PRINCIPAL", kServerPrincipal);
    param_table_set("KERBEROS_SERVER_KEYTAB", kdc.path("server.keytab").c_str());
    if (geteuid() == 0 && (setresgid(65534, 65534, 0) != 0 || setresuid(65534, 65534, 0) != 0)) {
        setup_error = "could not leave root";
    }
}

}  // namespace

BENCHMARK(BM_SslAuthentication)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectTls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KerberosAuthentication)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KerberosMessagesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectKerberos)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    char folder[] = "/tmp/varkel-auth-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    pid_t owner = getpid();
    set_up(folder);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Back to root, which started the KDC and owns the folder.
    int regained = geteuid() == 0 ? 0 : setresuid(0, 0, 0);
    (void)regained;
    kdc.stop();
    if (getpid() == owner) std::system((std::string("rm -rf '") + folder + "'").c_str());
    return 0;
}
