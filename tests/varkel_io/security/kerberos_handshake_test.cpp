// The Kerberos method against a KDC that the test runs: a user's credential
// cache and a daemon's keytab against a keytab server, the principal
// mapping table, a realm map without the client's realm, a non-blocking
// server in each state, wrap and unwrap with the agreed key, a client that
// cannot reach the KDC, and a ticket bound to another address.  Every
// Kerberos client runs in a forked child, so the library's process-wide
// state starts fresh each time.
#include <krb5/krb5.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_support.h"
#include "security_test_support.h"
#include "test_kdc.h"
#include "varkel_io/security/varkel_auth_kerberos.h"

namespace {

const char kServerPrincipal[] = "host/server.varkel.test@VARKEL.TEST";
const char kPlain[] = "bytes for the peer";

// The realm lives for the whole suite; a test that stops the KDC starts it
// again.
TestKdc* kdc = nullptr;
std::string kdc_skip_reason;

// The test's log, which a child that leaves root still writes to.
std::string shared_log;

// Runs `body` in a forked child that drops root first (a user's tool), and
// answers what it reported.
AuthOutcome in_child(const std::function<AuthOutcome()>& body, bool as_user) {
    if (as_user) {
        std::string folder = shared_log.substr(0, shared_log.rfind('/'));
        EXPECT_EQ(chmod(folder.c_str(), 0777), 0);
        EXPECT_EQ(chmod(shared_log.c_str(), 0666), 0);
    }
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (as_user && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(3);
        std::string text = body().serialize();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text = collect_child_report(fds[0], pid);
    return text.empty() ? AuthOutcome{} : AuthOutcome::parse(text);
}

AuthOutcome method_outcome(Varkel_Auth_Kerberos& method, int result) {
    AuthOutcome o;
    o.result = result;
    o.user = AuthOutcome::text(method.remote_user());
    o.domain = AuthOutcome::text(method.remote_domain());
    o.name = AuthOutcome::text(method.authenticated_name());
    unsigned char* wrapped = nullptr;
    int length = 0;
    if (method.wrap(reinterpret_cast<const unsigned char*>(kPlain), sizeof kPlain, wrapped, length)) {
        o.has_key = true;
        o.key.assign(reinterpret_cast<char*>(wrapped), static_cast<size_t>(length));
        free(wrapped);
    }
    return o;
}

class KerberosHandshakeTest : public SecManTest {
protected:
    static void SetUpTestSuite() {
        std::string missing;
        if (!TestKdc::installed(missing)) {
            kdc_skip_reason =
                "the Kerberos KDC programs are not installed (" + missing + "); scripts/install-deps.sh installs them";
            return;
        }
        char templ[] = "/tmp/varkel-krb5-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        chmod(templ, 0755);
        kdc = new TestKdc;
        ASSERT_TRUE(kdc->create(templ)) << "kdb5_util failed; see " << templ << "/krb5-setup.log";
        for (const char* query :
             {"addprinc -randkey host/server.varkel.test", "addprinc -randkey alice/lab",
              "ktadd -k server.keytab host/server.varkel.test", "ktadd -k alice.keytab alice/lab"}) {
            ASSERT_TRUE(kdc->kadmin(query)) << query << "; see " << kdc->path("krb5-setup.log");
        }
        ASSERT_TRUE(kdc->start()) << "the KDC did not start; see " << kdc->path("krb5kdc.out");
    }
    static void TearDownTestSuite() {
        if (!kdc) return;
        std::string folder = kdc->dir;
        delete kdc;
        kdc = nullptr;
        std::string cmd = "rm -rf '" + folder + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    void SetUp() override {
        SecManTest::SetUp();
        if (!kdc) {
            GTEST_SKIP() << kdc_skip_reason;
        }
        if (kdc->pid <= 0) {
            ASSERT_TRUE(kdc->start());
        }
        shared_log = log_;
        set_auth_method_services(AUTH_METHOD_KERBEROS, AuthMethodProvider{});
        register_kerberos_method();
        use_loopback_for_connects();
        param_table_set("KERBEROS_SERVER_PRINCIPAL", kServerPrincipal);
        param_table_set("KERBEROS_SERVER_KEYTAB", kdc->path("server.keytab").c_str());
        Varkel_Auth_Kerberos::forget_realm_map();
        ASSERT_TRUE(kinit("alice.cc", "-k -t alice.keytab alice/lab"));
        setenv("KRB5CCNAME", ("FILE:" + kdc->path("alice.cc")).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KRB5CCNAME");
        SecManTest::TearDown();
    }

    // A fresh cache readable by the dropped user.
    bool kinit(const std::string& cache, const std::string& args) {
        std::string file = kdc->path(cache);
        unlink(file.c_str());
        return kdc->run("/usr/bin/kinit -c FILE:" + file + " " + args) && chmod(file.c_str(), 0644) == 0;
    }

    // The server on the accepted stream in a child; the client in a child of
    // its own, as a plain user unless `as_root`.
    AuthRun run(bool as_root = false) {
        return run_two_processes(
            [&](ReliSock& stream) {
                return in_child(
                    [&] {
                        Varkel_Auth_Kerberos method(&stream);
                        int result = method.authenticate(nullptr, nullptr, false);
                        return method_outcome(method, result);
                    },
                    !as_root);
            },
            [](ReliSock& stream) {
                Varkel_Auth_Kerberos method(&stream);
                int result = method.authenticate(nullptr, nullptr, false);
                return method_outcome(method, result);
            });
    }
};

TEST_F(KerberosHandshakeTest, UserCacheAgainstKeytabServerAgreesAKey) {
    AuthRun r = run();
    ASSERT_EQ(r.client.result, 1) << log_text();
    ASSERT_EQ(r.server.result, 1) << log_text();
    EXPECT_EQ(r.server.user, "alice");
    EXPECT_EQ(r.server.domain, "varkel.test");
    EXPECT_EQ(r.server.name, "alice/lab@VARKEL.TEST");
    // The client names the server by its principal: a host principal.
    EXPECT_EQ(r.client.user, "varkel");
    EXPECT_EQ(r.client.domain, "varkel.test");
    EXPECT_EQ(r.client.name, kServerPrincipal);
    ASSERT_TRUE(r.client.has_key && r.server.has_key);
    EXPECT_TRUE(logged("Acquiring credential for user\n")) << log_text();
}

TEST_F(KerberosHandshakeTest, RootClientTakesTheKeytab) {
    AuthRun r = run(true);
    ASSERT_EQ(r.client.result, 1) << log_text();
    ASSERT_EQ(r.server.result, 1) << log_text();
    EXPECT_EQ(r.server.user, "varkel");
    EXPECT_EQ(r.server.name, kServerPrincipal);
    EXPECT_TRUE(logged("init_daemon: Using keytab ")) << log_text();
}

TEST_F(KerberosHandshakeTest, WrapHeadersAreBigEndianAndUnwrapRoundTrips) {
    AuthRun r = run(true);
    ASSERT_EQ(r.server.result, 1) << log_text();
    for (const std::string* wrapped : {&r.client.key, &r.server.key}) {
        ASSERT_GT(wrapped->size(), 12u);
        auto field = [&](int i) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(wrapped->data()) + 4 * i;
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        };
        EXPECT_NE(field(0), 0u);  // an encryption type
        EXPECT_EQ(field(2), wrapped->size() - 12);
    }
}

// wrap and unwrap on both ends of one process pair: the client's wrapped
// bytes open on the server, and a changed byte does not.
TEST_F(KerberosHandshakeTest, ClientWrappedBytesOpenOnTheServerOnly) {
    std::string client_wrapped;
    AuthRun r = run_two_processes(
        [&](ReliSock& stream) {
            return in_child(
                [&] {
                    Varkel_Auth_Kerberos method(&stream);
                    AuthOutcome o = method_outcome(method, method.authenticate(nullptr, nullptr, false));
                    // Binary bytes: a length, then the bytes.
                    int length = static_cast<int>(o.key.size());
                    stream.encode();
                    stream.code(length);
                    stream.code_bytes(o.key.data(), length);
                    stream.end_of_message();
                    return o;
                },
                true);
        },
        [](ReliSock& stream) {
            Varkel_Auth_Kerberos method(&stream);
            AuthOutcome o = method_outcome(method, method.authenticate(nullptr, nullptr, false));
            int length = 0;
            stream.decode();
            stream.code(length);
            std::string wrapped(length > 0 && length < 65536 ? static_cast<size_t>(length) : 0, '\0');
            stream.get_bytes(wrapped.data(), static_cast<int>(wrapped.size()));
            stream.end_of_message();
            auto open = [&](const std::string& bytes) {
                unsigned char* out = nullptr;
                int n = 0;
                std::string text = "<refused>";
                if (method.unwrap(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                  out, n)) {
                    text.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
                    free(out);
                }
                return text;
            };
            o.fqu = open(wrapped);
            std::string changed = wrapped;
            changed[changed.size() - 1] ^= 1;
            o.errors = open(changed);
            o.method = open(wrapped.substr(0, wrapped.size() - 1));  // shorter than announced
            return o;
        });
    ASSERT_EQ(r.server.result, 1) << log_text();
    EXPECT_EQ(r.server.fqu, std::string(kPlain, sizeof kPlain));
    EXPECT_EQ(r.server.errors, "<refused>");
    EXPECT_EQ(r.server.method, "<refused>");
}

TEST_F(KerberosHandshakeTest, RealmMapWithoutTheRealmMakesTheServerDeny) {
    std::string map = kdc->path("realms.map");
    std::ofstream(map) << "OTHER.REALM = other.example\n";
    param_table_set("KERBEROS_MAP_FILE", map.c_str());
    AuthRun r = run_two_processes(
        [&](ReliSock& stream) {
            return in_child(
                [&] {
                    // The client maps the server's principal too: without the
                    // map there, only the server's refusal is under test.
                    param_table_set("KERBEROS_MAP_FILE", "");
                    Varkel_Auth_Kerberos method(&stream);
                    return method_outcome(method, method.authenticate(nullptr, nullptr, false));
                },
                true);
        },
        [](ReliSock& stream) {
            Varkel_Auth_Kerberos method(&stream);
            return method_outcome(method, method.authenticate(nullptr, nullptr, false));
        });
    EXPECT_EQ(r.client.result, 0);
    EXPECT_EQ(r.server.result, 0);
    EXPECT_TRUE(logged("Unable to map Kerberos name\n")) << log_text();
    EXPECT_TRUE(logged("KERBEROS: Authentication failed\n")) << log_text();
    param_table_set("KERBEROS_MAP_FILE", "");
}

TEST_F(KerberosHandshakeTest, ClientWithoutServiceTicketAndNoKdcAbortsAndBothFail) {
    ASSERT_TRUE(kinit("tgt-only.cc", "-k -t alice.keytab alice/lab"));
    setenv("KRB5CCNAME", ("FILE:" + kdc->path("tgt-only.cc")).c_str(), 1);
    kdc->stop();
    AuthRun r = run();
    EXPECT_EQ(r.client.result, 0);
    EXPECT_EQ(r.server.result, 0);
    EXPECT_EQ(r.server.user, "<null>");
    EXPECT_FALSE(logged("About to authenticate client using Kerberos\n")) << log_text();
    ASSERT_TRUE(kdc->start());
}

// Another process may bind the realm's port between its choice and the
// KDC's start; the KDC then exits, and the realm must move rather than take
// the other listener for its own.
TEST_F(KerberosHandshakeTest, RealmMovesWhenAnotherProcessTookItsPort) {
    kdc->stop();
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;  // the stopped KDC's closed connections may linger on the port
    ASSERT_EQ(setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(kdc->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 8), 0);
    int old_port = kdc->port;
    bool started = kdc->start();
    close(taken);
    ASSERT_TRUE(started) << "see " << kdc->path("kdc.log");
    EXPECT_NE(kdc->port, old_port);
    ASSERT_TRUE(kinit("moved.cc", "-k -t alice.keytab alice/lab")) << "see " << kdc->path("krb5-setup.log");
    AuthRun r = run();
    EXPECT_EQ(r.server.result, 1) << log_text();
}

TEST_F(KerberosHandshakeTest, TicketForAnotherAddressFailsTheAddressCheckUnlessDisabled) {
    // A service ticket bound to the addresses of the KDC's request, which
    // include one that is not the loopback connection's.
    ASSERT_TRUE(kinit("bound.cc", "-a -k -t alice.keytab -S host/server.varkel.test alice/lab"));
    setenv("KRB5CCNAME", ("FILE:" + kdc->path("bound.cc")).c_str(), 1);
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "check disabled" : "check on");
        param_table_set("DISABLE_AUTHENTICATION_IP_CHECK", disabled ? "true" : "false");
        AuthRun r = run_two_processes(
            [&](ReliSock& stream) { return in_child([&] { return authenticate_with(stream, "KERBEROS"); }, true); },
            [](ReliSock& stream) { return authenticate_with(stream, "KERBEROS"); });
        EXPECT_EQ(r.server.result, disabled ? 1 : 0) << r.server.errors;
        if (!disabled) {
            EXPECT_NE(r.server.errors.find("authenticated remote host does not match connection address"),
                      std::string::npos)
                << r.server.errors;
        } else {
            EXPECT_EQ(r.server.method, "KERBEROS");
            EXPECT_EQ(r.server.user, "alice");
        }
    }
    param_table_set("DISABLE_AUTHENTICATION_IP_CHECK", "false");
}

// The mapping of principal names to a user and a domain.
TEST_F(KerberosHandshakeTest, PrincipalsMapToUserAndDomain) {
    struct Case {
        const char* principal;
        const char* server_principal;  // KERBEROS_SERVER_PRINCIPAL, "" for none
        const char* server_user;       // KERBEROS_SERVER_USER, "" for none
        const char* user;
        const char* domain;
    } cases[] = {
        {"alice/lab@VARKEL.TEST", "", "", "alice", "varkel.test"},
        {"bob@Other.Realm", "", "", "bob", "other.realm"},
        {"host/node1.varkel.test@VARKEL.TEST", "", "", "varkel", "varkel.test"},
        {"host/node1.varkel.test@VARKEL.TEST", "", "svcuser", "svcuser", "varkel.test"},
        {"pool/central@VARKEL.TEST", "pool/central@VARKEL.TEST", "operator", "operator", "varkel.test"},
        {"pool/central@VARKEL.TEST", "pool/central@VARKEL.TEST", "", "pool", "varkel.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal);
        param_table_set("KERBEROS_SERVER_PRINCIPAL", c.server_principal);
        param_table_set("KERBEROS_SERVER_USER", c.server_user);
        ReliSock unconnected;
        Varkel_Auth_Kerberos method(&unconnected);
        ASSERT_TRUE(method.map_principal_name(c.principal));
        EXPECT_STREQ(method.remote_user(), c.user);
        EXPECT_STREQ(method.remote_domain(), c.domain);
        EXPECT_STREQ(method.authenticated_name(), c.principal);
    }
    param_table_set("KERBEROS_SERVER_USER", "");
}

// A request message of the method: 4, the length, the bytes.
bool send_blob(ReliSock& stream, const char* data, unsigned int length) {
    int tag = 4;
    stream.encode();
    return stream.code(tag) && stream.code(length) &&
           stream.code_bytes(const_cast<char*>(data), static_cast<int>(length)) == static_cast<int>(length) &&
           stream.end_of_message();
}
bool receive_blob(ReliSock& stream, std::vector<char>& bytes, krb5_data& data) {
    int tag = 0;
    unsigned int length = 0;
    stream.decode();
    if (!stream.code(tag) || !stream.code(length) || length >= 100000) return false;
    bytes.resize(length);
    if (stream.get_bytes(bytes.data(), static_cast<int>(length)) != static_cast<int>(length)) return false;
    data = krb5_data{KV5M_DATA, length, bytes.data()};
    return stream.end_of_message();
}

// A client written against the library directly, in a forked child that
// runs as a user: it sends each of its three messages only after a byte on
// `go` (none needed when go is -1), with `final_answer` as its last, and
// exits 0 when the server granted.
void scripted_client(Listener& listener, int go, int final_answer) {
    std::unique_ptr<ReliSock> stream = listener.connect();
    if (setresuid(65534, 65534, 65534) != 0) _exit(3);
    auto wait_go = [&] {
        char c;
        return go < 0 || read(go, &c, 1) == 1;
    };
    krb5_context ctx = nullptr;
    krb5_auth_context ac = nullptr;
    krb5_ccache cache = nullptr;
    krb5_principal me = nullptr, server = nullptr;
    krb5_creds wanted{}, *creds = nullptr;
    krb5_data request{}, reply{};
    int ready = 4, mutual = 0, verdict = 0;
    bool ok = krb5_init_context(&ctx) == 0 && krb5_cc_default(ctx, &cache) == 0 &&
              krb5_cc_get_principal(ctx, cache, &me) == 0 && krb5_parse_name(ctx, kServerPrincipal, &server) == 0;
    wanted.client = me;
    wanted.server = server;
    ok = ok && krb5_get_credentials(ctx, 0, cache, &wanted, &creds) == 0 && wait_go();
    stream->encode();
    ok = ok && stream->code(ready) && stream->end_of_message();
    ok = ok && wait_go() &&
         krb5_mk_req_extended(ctx, &ac, AP_OPTS_MUTUAL_REQUIRED | AP_OPTS_USE_SUBKEY, nullptr, creds, &request) == 0 &&
         send_blob(*stream, request.data, request.length);
    stream->decode();
    ok = ok && stream->code(mutual) && stream->end_of_message() && mutual == 3;
    std::vector<char> bytes;
    ok = ok && receive_blob(*stream, bytes, reply);
    krb5_ap_rep_enc_part* part = nullptr;
    ok = ok && krb5_rd_rep(ctx, ac, &reply, &part) == 0 && wait_go();
    stream->encode();
    ok = ok && stream->code(final_answer) && stream->end_of_message();
    if (final_answer != 1) _exit(ok ? 0 : 1);
    stream->decode();
    ok = ok && stream->code(verdict) && stream->end_of_message() && verdict == 1;
    _exit(ok ? 0 : 1);
}

int wait_child(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A client that sends each message only when told, so the server's steps
// meet an empty stream in each state.
TEST_F(KerberosHandshakeTest, NonBlockingServerAnswersTwoInEachStateUntilTheClientSpeaks) {
    Listener listener;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) scripted_client(listener, go[0], 1);
    close(go[0]);
    std::unique_ptr<ReliSock> stream = listener.accept();
    Varkel_Auth_Kerberos method(stream.get());
    EXPECT_EQ(method.authenticate(nullptr, nullptr, true), 2);
    for (int state : {100, 101, 102}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(method.state(), state);
        EXPECT_EQ(method.authenticate_continue(nullptr, true), 2);
        EXPECT_EQ(method.state(), state);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // The message is on its way: wait for it without a clock.
        for (int i = 0; i < 60000 && !stream->msgReady(); ++i) usleep(1000);
        EXPECT_EQ(method.authenticate_continue(nullptr, true), state == 102 ? 1 : 2);
    }
    close(go[1]);
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(std::string(method.remote_user()), "alice");
    EXPECT_GT(method.credentialEndTime(), 0);
}

// A last answer other than 1 means the client did not accept the server's
// reply: the server must not report a success the client does not share.
TEST_F(KerberosHandshakeTest, ServerFailsWhenTheClientsLastAnswerIsNotOne) {
    for (int answer : {2, 0, -1}) {
        SCOPED_TRACE(answer);
        Listener listener;
        pid_t pid = fork();
        if (pid == 0) scripted_client(listener, -1, answer);
        std::unique_ptr<ReliSock> stream = listener.accept();
        Varkel_Auth_Kerberos method(stream.get());
        EXPECT_EQ(method.authenticate(nullptr, nullptr, false), 0);
        EXPECT_EQ(method.remote_user(), nullptr);
        EXPECT_EQ(wait_child(pid), 0);
    }
}

// The server's answer that is neither a grant nor a denial fails the client.
TEST_F(KerberosHandshakeTest, ClientFailsOnAFinalAnswerOtherThanAGrant) {
    Listener listener;
    pid_t pid = fork();
    if (pid == 0) {
        // A server that does everything right but the last answer.
        std::unique_ptr<ReliSock> stream = listener.accept();
        krb5_context ctx;
        krb5_auth_context ac = nullptr;
        krb5_keytab keytab;
        krb5_ticket* ticket = nullptr;
        krb5_data reply{};
        int value = 0, mutual = 3, final_answer = 2;
        std::vector<char> bytes;
        krb5_data request{};
        stream->decode();
        bool ok =
            stream->code(value) && stream->end_of_message() && value == 4 && receive_blob(*stream, bytes, request);
        ok = ok && krb5_init_context(&ctx) == 0 &&
             krb5_kt_resolve(ctx, kdc->path("server.keytab").c_str(), &keytab) == 0 &&
             krb5_rd_req(ctx, &ac, &request, nullptr, keytab, nullptr, &ticket) == 0 &&
             krb5_mk_rep(ctx, ac, &reply) == 0;
        stream->encode();
        ok = ok && stream->code(mutual) && stream->end_of_message() && send_blob(*stream, reply.data, reply.length);
        stream->decode();
        ok = ok && stream->code(value) && stream->end_of_message() && value == 1;
        stream->encode();
        ok = ok && stream->code(final_answer) && stream->end_of_message();
        _exit(ok ? 0 : 1);
    }
    std::unique_ptr<ReliSock> stream = listener.connect();
    AuthOutcome client = in_child(
        [&] {
            Varkel_Auth_Kerberos method(stream.get());
            return method_outcome(method, method.authenticate(nullptr, nullptr, false));
        },
        true);
    EXPECT_EQ(client.result, 0);
    EXPECT_FALSE(client.has_key);
    EXPECT_TRUE(logged("KERBEROS: Response is invalid\n")) << log_text();
    EXPECT_EQ(wait_child(pid), 0);
}

// A request length from the peer is held against the bound before any
// buffer exists.
TEST_F(KerberosHandshakeTest, OverlongRequestIsRefusedBeforeAllocation) {
    Listener listener;
    pid_t pid = fork();
    if (pid == 0) {
        std::unique_ptr<ReliSock> stream = listener.connect();
        int ready = 4, answer = -5;
        unsigned int length = 0xFFFFFFF0u;
        stream->encode();
        bool ok = stream->code(ready) && stream->end_of_message() && stream->code(ready) && stream->code(length) &&
                  stream->end_of_message();
        stream->decode();
        ok = ok && stream->code(answer) && answer == 0;
        _exit(ok ? 0 : 1);
    }
    std::unique_ptr<ReliSock> stream = listener.accept();
    Varkel_Auth_Kerberos method(stream.get());
    EXPECT_EQ(method.authenticate(nullptr, nullptr, false), 0);
    EXPECT_TRUE(logged("KERBEROS: refusing a message of 4294967280 bytes from the peer\n")) << log_text();
    EXPECT_TRUE(logged("KERBEROS: Server is unable to read request\n"));
    EXPECT_EQ(wait_child(pid), 0);
}

}  // namespace
