// ReliSock's own handshake, as the security library lends it: a stream
// accepted with ReliSock::accept and one connected with ReliSock::connect,
// each in its own process, authenticate with claim-to-be through
// perform_authenticate; the sockets report who, how and as what name; the
// key form leaves both ends with a session key that enciphers a message;
// delegation over the stream reports the GSI stubs' text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "auth_test_support.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_delegation.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/stream_security.h"
#include "varkel_io/security/x509_stubs.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

namespace {

class StreamSecurityTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        configure_alice_over_loopback();
        previous_factory_ = stream_authenticator_maker();
        previous_delegation_ = stream_delegation_services();
        install_stream_security();
    }
    void TearDown() override {
        // The program's start-up installed these once: put back what was there.
        set_stream_authenticator_maker(previous_factory_);
        set_stream_delegation_services(previous_delegation_);
        Authentication::mark_map_file_stale();
        LoggedTest::TearDown();
    }

private:
    StreamAuthenticatorFactory previous_factory_;
    StreamDelegation previous_delegation_{};
};

std::string text_of(const char* s) { return s ? s : "<null>"; }

// What a socket holds after perform_authenticate; `crossed` is the message
// that crossed under the session key (server) or the method the call handed
// back (client).
AuthOutcome socket_outcome(int result, ReliSock& s, const ErrorStack& errors, const std::string& crossed) {
    AuthOutcome o;
    o.result = result;
    o.errors = errors.joinedText();
    o.user = text_of(s.ownerName());
    o.domain = text_of(s.domainName());
    o.fqu = text_of(s.qualifiedUser());
    o.method = text_of(s.authMethodsUsed());
    o.name = text_of(s.authName());
    o.key = crossed;
    o.has_key = s.hasAuthenticated();
    return o;
}

const unsigned char kSessionKey[] = "0123456789abcdef0123456789abcdef";

TEST_F(StreamSecurityTest, AcceptedAndConnectedStreamsRunTheClaimHandshake) {
    AuthRun run = run_two_processes(
        [](ReliSock& s) {
            ErrorStack errors;
            char* method = nullptr;
            int result = s.perform_authenticate("CLAIMTOBE", &errors, 20, false, &method);
            AuthOutcome o = socket_outcome(result, s, errors, text_of(method));
            free(method);
            return o;
        },
        [](ReliSock& s) {
            ErrorStack errors;
            int result = s.perform_authenticate("CLAIMTOBE", &errors, 20, false, nullptr);
            return socket_outcome(result, s, errors, "");
        });
    EXPECT_EQ(run.client.result, 1);
    EXPECT_EQ(run.client.key, "CLAIMTOBE");
    EXPECT_EQ(run.client.method, "CLAIMTOBE");
    EXPECT_EQ(run.client.errors, "");
    EXPECT_EQ(run.server.result, 1);
    EXPECT_EQ(run.server.errors, "");
    EXPECT_TRUE(run.server.has_key);
    // Claim-to-be names the user without a domain; the socket takes
    // UID_DOMAIN for it.
    EXPECT_EQ(run.server.fqu, "alice");
    EXPECT_EQ(run.server.user, "alice");
    EXPECT_EQ(run.server.domain, "uid.example");
    EXPECT_EQ(run.server.method, "CLAIMTOBE");
    EXPECT_EQ(run.server.name, "alice");
}

// The server hands its key in; the client receives a copy it owns.  Both
// install it and one enciphered message crosses.
TEST_F(StreamSecurityTest, KeyFormGivesBothEndsTheSessionKey) {
    AuthRun run = run_two_processes(
        [](ReliSock& s) {
            ErrorStack errors;
            CipherKey* key = nullptr;
            int result = s.perform_authenticate(&key, "CLAIMTOBE", &errors, 20, false, nullptr);
            std::unique_ptr<CipherKey> owned(key);
            std::string state = "no key";
            if (owned) {
                state = std::string(reinterpret_cast<const char*>(owned->keyData()), owned->keyLength());
                s.install_crypto_key(true, owned.get(), nullptr);
                s.encode();
                if (!s.put("across the session key") || !s.end_of_message()) state = "send failed";
            }
            return socket_outcome(result, s, errors, state);
        },
        [](ReliSock& s) {
            ErrorStack errors;
            CipherKey key(kSessionKey, 32, CIPHER_BLOWFISH, 0);
            CipherKey* in = &key;
            int result = s.perform_authenticate(&in, "CLAIMTOBE", &errors, 20, false, nullptr);
            std::string crossed = "not read";
            if (result == 1 && in == &key && s.install_crypto_key(true, &key, nullptr)) {
                s.decode();
                std::string got;
                if (s.get(got) && s.end_of_message()) crossed = got;
            }
            return socket_outcome(result, s, errors, crossed);
        });
    EXPECT_EQ(run.client.result, 1);
    EXPECT_EQ(run.client.key, std::string(reinterpret_cast<const char*>(kSessionKey), 32));
    EXPECT_EQ(run.server.result, 1);
    EXPECT_EQ(run.server.key, "across the session key");
    EXPECT_EQ(run.server.fqu, "alice");
}

// A failed handshake leaves the client's key slot empty and the socket
// unauthenticated; the second call answers the first one's result without
// touching the peer.
TEST_F(StreamSecurityTest, FailedHandshakeLeavesNoKeyAndIsNotRepeated) {
    AuthRun run = run_two_processes(
        [](ReliSock& s) {
            ErrorStack errors;
            CipherKey stale(kSessionKey, 16, CIPHER_BLOWFISH, 0);
            CipherKey* key = &stale;
            int result = s.perform_authenticate(&key, "CLAIMTOBE", &errors, 20, false, nullptr);
            int again = s.perform_authenticate(&key, "CLAIMTOBE", &errors, 20, false, nullptr);
            AuthOutcome o = socket_outcome(result, s, errors, key == nullptr ? "cleared" : "kept");
            o.result = result * 10 + again;
            return o;
        },
        [](ReliSock& s) {
            ErrorStack errors;
            int result = s.perform_authenticate("ANONYMOUS", &errors, 20, false, nullptr);
            return socket_outcome(result, s, errors, "");
        });
    EXPECT_EQ(run.client.result, 0);
    EXPECT_EQ(run.client.key, "cleared");
    EXPECT_FALSE(run.client.has_key);
    EXPECT_EQ(run.client.fqu, "unauthenticated@unmapped");
    EXPECT_EQ(run.server.result, 0);
    EXPECT_EQ(run.client.errors.substr(0, run.client.errors.find('|')),
              "AUTHENTICATE:1003:Failed to authenticate with any method");
}

// In a fresh process (the death-test style that re-runs the binary): hooks
// a test takes out stay out through the SecMans made after, since the
// program's start-up installs them (test_startup_test.cpp), not a SecMan.
TEST_F(StreamSecurityTest, NoSecManInstallsTheHooks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_stream_authenticator_maker(nullptr);
            reset_stream_delegation_services();
            { SecMan first; }
            { SecMan second; }
            bool kept = !stream_authenticator_maker() && stream_delegation_services().error_text != x509_error_string;
            std::exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Delegation goes through the GSI stubs, so it fails with their text and
// records it where x509_error_string finds it.
TEST_F(StreamSecurityTest, DelegationReportsTheStubsText) {
    EXPECT_STREQ(kX509UnsupportedText, kStreamDelegationUnsupportedText);
    EXPECT_STREQ(kX509UnsupportedText, "This version of Varkel doesn't support GSI security");
    set_x509_error_string("");
    ReliSockListener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    int64_t sent = 0;
    time_t expiration = 0;
    EXPECT_LT(client->put_x509_delegation(&sent, "/nonexistent/proxy", 0, &expiration), 0);
    EXPECT_STREQ(x509_error_string(), kX509UnsupportedText);
    EXPECT_STREQ(stream_delegation_services().error_text(), kX509UnsupportedText);
}

}  // namespace
