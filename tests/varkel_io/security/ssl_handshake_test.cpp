// The SSL method between two processes over loopback TCP, with certificates
// made for the run: the key both ends agree on, the names each learns, the
// certificate failures each end logs, set-up failures told to the peer, a
// client without a certificate, and a peer that never finishes.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_support.h"
#include "security_test_support.h"
#include "test_pki.h"
#include "varkel_io/security/varkel_auth_ssl.h"

namespace {

// Runs the SSL method at both ends of a connection, one process each, and compares what the two
// ends report. SetUp makes the certificates in a fresh folder and points both roles' settings at
// them before a run, so both ends start from a working pair. An end's work is a function that
// takes a ReliSock and returns an AuthOutcome; run_two_processes gathers the two outcomes into an
// AuthRun. Both ends write to one log, which the tests search afterwards for the cause. For
// conduct that the real method does not show, raw_client takes the client's place.
const char kServerSubject[] = "/O=Varkel Test/CN=server.varkel.test";
const char kClientSubject[] = "/O=Varkel Test/CN=alice";
const char kPlain[] = "the pool's secret";

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class SslHandshakeTest : public SecManTest {
protected:
    void SetUp() override {
        SecManTest::SetUp();
        // mkdtemp writes the folder's real name over the six X's, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/varkel-ssl-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        pki_.dir = templ;
        ASSERT_TRUE(pki_.make_all()) << "openssl failed; see " << pki_.path("openssl.log");
        // Emptying the slot first means that the method under test is the one register_ssl_method
        // puts there, not one left from start-up.
        set_auth_method_services(AUTH_METHOD_SSL, AuthMethodProvider{});
        register_ssl_method();
        use_loopback_for_connects();
        configure("CLIENT", "client");
        configure("SERVER", "server");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + pki_.dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        SecManTest::TearDown();
    }

    // The role's files: the trusted authority, and the named certificate.
    void configure(const std::string& role, const std::string& cert) {
        param_table_set(("AUTH_SSL_" + role + "_CAFILE").c_str(), pki_.path("ca.pem").c_str());
        // For role CLIENT and certificate "client" this sets AUTH_SSL_CLIENT_CERTFILE to
        // client.pem and AUTH_SSL_CLIENT_KEYFILE to client.key. The two must stay a pair, as a
        // certificate works only with its own private key.
        param_table_set(("AUTH_SSL_" + role + "_CERTFILE").c_str(), pki_.path(cert + ".pem").c_str());
        param_table_set(("AUTH_SSL_" + role + "_KEYFILE").c_str(), pki_.path(cert + ".key").c_str());
    }

    // The method alone on each end: its result, its view of the peer, the
    // key it holds and kPlain wrapped with it.
    static AuthOutcome method_outcome(ReliSock& stream) {
        Varkel_Auth_SSL method(&stream);
        AuthOutcome o;
        o.result = method.authenticate(nullptr, nullptr, false);
        o.user = AuthOutcome::text(method.remote_user());
        o.domain = AuthOutcome::text(method.remote_domain());
        o.name = AuthOutcome::text(method.authenticated_name());
        // A null pointer means that no key was agreed and leaves has_key unset. The bytes are
        // copied because the outcome outlives the method object, which ends with this function.
        if (const unsigned char* key = method.session_key_bytes()) {
            o.has_key = true;
            o.key.assign(reinterpret_cast<const char*>(key), Varkel_Auth_SSL::kKeyBytes);
        }
        unsigned char* wrapped = nullptr;
        int wrapped_length = 0;
        // AuthOutcome has no fields for wrapped data, so fqu carries the enciphered bytes and
        // method the deciphered ones. The length sizeof kPlain counts the closing NUL: 17
        // characters and the NUL make 18 bytes. Both output buffers belong to the caller, who
        // releases them with free.
        if (method.wrap(reinterpret_cast<const unsigned char*>(kPlain), sizeof kPlain, wrapped, wrapped_length)) {
            o.fqu.assign(reinterpret_cast<const char*>(wrapped), static_cast<size_t>(wrapped_length));
            unsigned char* back = nullptr;
            int back_length = 0;
            if (method.unwrap(wrapped, wrapped_length, back, back_length)) {
                o.method.assign(reinterpret_cast<const char*>(back), static_cast<size_t>(back_length));
                free(back);
            }
            free(wrapped);
        }
        return o;
    }

    AuthRun run_methods() { return run_two_processes(method_outcome, method_outcome); }

    TestPki pki_;
};

TEST_F(SslHandshakeTest, BothEndsHoldTheSameKeyAndTheirPeersSubjects) {
    AuthRun r = run_methods();
    ASSERT_EQ(r.client.result, 1) << log_text();
    ASSERT_EQ(r.server.result, 1) << log_text();
    // Checked before the comparison, because two missing keys would be two empty strings and would
    // compare equal.
    ASSERT_TRUE(r.client.has_key);
    EXPECT_EQ(r.client.key, r.server.key);
    // Written as a number and not as kKeyBytes, so a change of the constant makes this test fail.
    EXPECT_EQ(r.client.key.size(), 256u);
    EXPECT_EQ(r.client.name, kServerSubject);
    EXPECT_EQ(r.server.name, kClientSubject);
    for (const AuthOutcome* o : {&r.client, &r.server}) {
        EXPECT_EQ(o->user, "ssl");
        EXPECT_EQ(o->domain, "unmapped");
        // The same key on both ends enciphers alike and deciphers back.
        EXPECT_EQ(o->method, std::string(kPlain, sizeof kPlain));
        // Without this a wrap that merely copied its input would pass the round trip above.
        EXPECT_NE(o->fqu, o->method);
    }
    EXPECT_EQ(r.client.fqu, r.server.fqu);
}

TEST_F(SslHandshakeTest, TheHandshakeAgreesSslAndCarriesTheSessionKey) {
    // The text has 24 characters, 10 digits and 14 letters. The array also holds a NUL, so the
    // length is passed as 24 and not as sizeof.
    static const unsigned char kSessionKey[] = "0123456789abcdefghijklmn";
    AuthRun r = run_two_processes(
        [](ReliSock& stream) {
            // The client starts with an empty slot and the server with a filled one, so a key
            // found at the client afterwards must have crossed the connection.
            std::unique_ptr<CipherKey> slot;
            return authenticate_with(stream, "SSL", &slot);
        },
        [](ReliSock& stream) {
            auto slot = std::make_unique<CipherKey>(kSessionKey, 24, CIPHER_3DES, 0);
            return authenticate_with(stream, "SSL", &slot);
        });
    ASSERT_EQ(r.client.result, 1) << r.client.errors << log_text();
    EXPECT_EQ(r.client.method, "SSL");
    EXPECT_EQ(r.client.fqu, "ssl@unmapped");
    EXPECT_EQ(r.client.key, std::string(reinterpret_cast<const char*>(kSessionKey), 24));
    EXPECT_EQ(r.server.result, 1) << r.server.errors;
    EXPECT_EQ(r.server.name, kClientSubject);
}

// Each case changes the files or settings of one end; both ends fail, and
// the lines name the cause.
struct FailureCase {
    const char* name;
    const char* role;     // the end whose setting changes
    const char* setting;  // under AUTH_SSL_<role>_, or a whole key
    const char* value;    // a file of the test's folder, or a literal
    // When true, value names a certificate in the test's folder and the matching key file is set
    // along with it; when false, value is set as it stands.
    bool file;
    // Looked for in the log that both ends share, so a line may come from either end.
    std::vector<std::string> lines;
};

TEST_F(SslHandshakeTest, FailuresEndBothSidesWithTheCauseLogged) {
    const FailureCase cases[] = {
        {"untrusted client authority",
         "CLIENT",
         "CERTFILE",
         "stranger.pem",
         true,
         {"-Error with certificate at depth: 0\n", "  issuer   = /O=Elsewhere/CN=Untrusted CA\n",
          "  subject  = /O=Elsewhere/CN=mallory\n", "  err 20:unable to get local issuer certificate\n",
          "SSL Auth: SSL Authentication failed\n"}},
        {"expired server certificate",
         "SERVER",
         "CERTFILE",
         "expired.pem",
         true,
         {"-Error with certificate at depth: 0\n", "  subject  = /CN=old.varkel.test\n",
          "  err 10:certificate has expired\n"}},
        {"client without a certificate file",
         "CLIENT",
         "CERTFILE",
         "",
         false,
         {"SSL Auth: Please specify path to server certificate and key\n",
          "in config file : 'AUTH_SSL_CLIENT_CERTFILE' and 'AUTH_SSL_CLIENT_KEYFILE'.\n",
          "SSL Auth: SSL Authentication fails, terminating\n"}},
        {"server cipher list without a cipher",
         "SERVER",
         "AUTH_SSL_CIPHERLIST",
         "NO-SUCH-CIPHER",
         false,
         {"SSL Auth: Error setting cipher list (no valid ciphers)\n",
          "SSL Auth: Error initializing server security context\n"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case; otherwise lines of an earlier case could satisfy a
        // later search or raise the count at the end.
        ASSERT_EQ(truncate(log_.c_str(), 0), 0);
        // A change made by a client case lives on in this process, so both roles get their working
        // files back before the next case.
        configure("CLIENT", "client");
        configure("SERVER", "server");
        // The change is made in the process of the end it belongs to.
        auto changed = [&](ReliSock& stream) {
            std::string setting = c.setting;
            // Searching backwards from position 0 tests for a prefix. CERTFILE with role CLIENT
            // becomes AUTH_SSL_CLIENT_CERTFILE, while AUTH_SSL_CIPHERLIST already starts with
            // AUTH_ and is used whole.
            std::string key =
                setting.rfind("AUTH_", 0) == 0 ? setting : std::string("AUTH_SSL_") + c.role + "_" + setting;
            std::string value = c.file ? pki_.path(c.value) : c.value;
            param_table_set(key.c_str(), value.c_str());
            if (c.file) {
                // Dropping the four characters of ".pem" turns stranger.pem into stranger.key.
                // With the old key left in place, the end would fail on a mismatched pair and not
                // on the cause being tested.
                std::string key_file = value.substr(0, value.size() - 4) + ".key";
                param_table_set((std::string("AUTH_SSL_") + c.role + "_KEYFILE").c_str(), key_file.c_str());
            }
            return method_outcome(stream);
        };
        bool client_changes = std::string(c.role) == "CLIENT";
        AuthRun r =
            client_changes ? run_two_processes(changed, method_outcome) : run_two_processes(method_outcome, changed);
        EXPECT_EQ(r.client.result, 0);
        EXPECT_EQ(r.server.result, 0);
        EXPECT_FALSE(r.client.has_key);
        EXPECT_FALSE(r.server.has_key);
        std::string log = log_text();
        for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
        if (!c.file) {
            // Two lines, one from each end, show that the end whose own set-up succeeded was told
            // of the other's failure and stopped as well.
            EXPECT_EQ(count_of(log, "SSL Auth: SSL Authentication fails, terminating\n"), 2u) << log;
        }
    }
}

// A client written against the library directly, speaking the method's
// messages: it shows no certificate, and with `stall` it never runs a TLS
// step and only asks for more.  It answers the status of the last message
// it received from the server, or -1 when the server went away.
int raw_client(ReliSock& stream, bool stall) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    // This client accepts whatever certificate the server shows, so a refusal can come only from
    // the server's side.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The TLS bytes pass through two memory buffers and not the socket: in takes what the server
    // sent, out collects what is to be sent. The SSL object owns both from here on, so SSL_free
    // releases them too.
    SSL_set_bio(ssl, in, out);
    std::vector<unsigned char> buffer(Varkel_Auth_SSL::kMaxMessageBytes);
    auto send = [&](int status) {
        // An empty buffer makes BIO_read return a negative number, which becomes length 0: the
        // message then carries its status and no bytes.
        int length = static_cast<int>(BIO_read(out, buffer.data(), static_cast<int>(buffer.size())));
        if (length < 0) length = 0;
        stream.encode();
        return stream.code(status) && stream.code(length) &&
               (length == 0 || stream.code_bytes(buffer.data(), length) == length) && stream.end_of_message();
    };
    auto receive = [&](int& status) {
        int length = 0;
        stream.decode();
        // The length comes from the peer and is checked against the buffer's size before any bytes
        // are read into it.
        if (!stream.code(status) || !stream.code(length) || length < 0 || length > Varkel_Auth_SSL::kMaxMessageBytes)
            return false;
        if (length > 0 && stream.get_bytes(buffer.data(), length) != length) return false;
        if (!stream.end_of_message()) return false;
        return length == 0 || BIO_write(in, buffer.data(), length) == length;
    };
    int server_status = -1, own = 0, last = -1;
    // The server speaks first: its status is read before this end's 0 is sent. Two ends that both
    // waited to read here would hang.
    stream.decode();
    bool ok = stream.code(server_status) && stream.end_of_message();
    stream.encode();
    ok = ok && stream.code(own) && stream.end_of_message();
    // Far more passes than the server allows: the server must end it.
    for (int pass = 1; ok && pass <= 10 * Varkel_Auth_SSL::kMaxHandshakePasses; ++pass) {
        if (stall) {
            // The same status as a handshake that needs more input, sent on every turn, so to the
            // server the client looks slow and not broken.
            own = 2;
        } else if (own != 4) {
            int result = SSL_connect(ssl);
            // The library's result becomes the message status: 4 for a finished handshake, 2 for
            // one that waits for input, 3 for any other error. After a 4 SSL_connect is not called
            // again.
            own = result == 1 ? 4 : SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ ? 2 : 3;
        }
        // Odd passes send and even ones receive. Pass 1 thus sends the opening TLS message with
        // status 2, pass 2 takes the server's answer, and pass 3 works on it and replies.
        if (pass % 2 == 1) {
            ok = send(own);
        } else {
            ok = receive(server_status);
            if (ok) last = server_status;
        }
        if (own == 4 && server_status == 4) {
            // The server's verdict on our (missing) certificate comes next.
            ok = receive(server_status);
            last = ok ? server_status : -1;
            break;
        }
        if (own == 3 || server_status == 3) break;
    }
    // A status kept from an earlier pass would hide that the exchange broke off. If all the passes
    // ran without a break, last stays as received and the caller's check for -1 fails.
    if (!ok && stall) last = -1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return last;
}

TEST_F(SslHandshakeTest, ClientWithoutCertificateIsRefusedWithStatusThree) {
    // A value that raw_client uses for neither outcome. The lambda sets it by reference, which
    // works because the client end runs in the test's own process.
    int last = -2;
    AuthRun r = run_two_processes(
        [&](ReliSock& stream) {
            AuthOutcome o;
            last = raw_client(stream, false);
            return o;
        },
        method_outcome);
    EXPECT_EQ(last, 3);
    // The TLS handshake itself can finish without a client certificate, so the refusal rests on
    // the server's check afterwards, whose two log lines are looked for below.
    EXPECT_EQ(r.server.result, 0);
    EXPECT_FALSE(r.server.has_key);
    std::string log = log_text();
    EXPECT_NE(log.find("SSL Auth: SSL_get_peer_certificate returned null.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SSL Auth: Error checking SSL object after connection\n"), std::string::npos) << log;
}

TEST_F(SslHandshakeTest, PeerThatNeverCompletesIsDroppedAtThePassLimit) {
    int last = -2;
    AuthRun r = run_two_processes(
        [&](ReliSock& stream) {
            AuthOutcome o;
            last = raw_client(stream, true);
            return o;
        },
        method_outcome);
    // The client found the connection gone; its own limit is ten times the server's, so the server
    // was the one to stop.
    EXPECT_EQ(last, -1);
    EXPECT_EQ(r.server.result, 0);
    EXPECT_TRUE(logged("SSL Auth: handshake not complete after 64 passes: dropping the peer\n")) << log_text();
}

}  // namespace
