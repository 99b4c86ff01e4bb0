// NTSSPI inside the authentication handshake, client and server in two
// processes over loopback with the real NTLM mechanism: the agreed method,
// the server's view of the client, the key sealed by the NTLM context, the
// exclusion of NTSSPI when the client has no credentials, and a refused
// password on the server.
#include <optional>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth_test_support.h"
#include "platform/identity.h"
#include "platform/ntlm_auth.h"
#include "security_test_support.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/security/varkel_auth_sspi.h"

namespace {

const unsigned char kKeyBytes[] = "0123456789abcdefghijklmn";  // 24 bytes and a NUL

class NtsspiHandshakeTest : public SecManTest {
protected:
    void SetUp() override {
        SecManTest::SetUp();
        aside_.emplace(std::initializer_list<int>{AUTH_METHOD_NTSSPI});
        register_ntsspi_method();
        use_loopback_for_connects();
        platform::set_process_identity(platform::Identity{"alice", "TESTDOM", ""});
        char templ[] = "/tmp/varkel-ntsspi-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        aside_.reset();
        platform::reset_ntlm_user_file();
        platform::reset_process_identity();
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        SecManTest::TearDown();
    }
    std::string user_file(const std::string& name, const std::string& contents) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << contents;
        return path;
    }

    // The server in a child process with its user file, the client here with
    // its own.  With a key exchange the server insists that the key travels
    // protected.
    AuthRun run(const std::string& server_file, const std::string& client_file, bool client_key_slot) {
        return run_two_processes(
            [&](ReliSock& stream) {
                platform::set_ntlm_user_file(client_file);
                std::unique_ptr<CipherKey> slot;
                return authenticate_with(stream, "NTSSPI,CLAIMTOBE", client_key_slot ? &slot : nullptr);
            },
            [&](ReliSock& stream) {
                platform::set_ntlm_user_file(server_file);
                auto slot = std::make_unique<CipherKey>(kKeyBytes, 24, CIPHER_BLOWFISH, 3600);
                return authenticate_with(stream, "NTSSPI,CLAIMTOBE", client_key_slot ? &slot : nullptr,
                                         client_key_slot);
            });
    }

    std::string dir_;
    std::optional<MethodProvidersSetAside> aside_;
};

TEST_F(NtsspiHandshakeTest, RightPasswordAgreesNtsspiAndSealsTheKey) {
    std::string file = user_file("users", "TESTDOM:alice:s3cret\n");
    AuthRun r = run(file, file, true);
    EXPECT_EQ(r.client.result, 1) << r.client.errors;
    EXPECT_EQ(r.client.method, "NTSSPI");
    EXPECT_EQ(r.client.key, std::string(reinterpret_cast<const char*>(kKeyBytes), 24));
    EXPECT_EQ(r.server.result, 1) << r.server.errors;
    EXPECT_EQ(r.server.method, "NTSSPI");
    EXPECT_EQ(r.server.user, "alice");
    EXPECT_EQ(r.server.domain, "testdom");
    EXPECT_EQ(r.server.name, "alice@TESTDOM");
}

TEST_F(NtsspiHandshakeTest, ClientWithoutCredentialsExcludesNtsspiAndFallsBackAtOnce) {
    std::string server_file = user_file("server", "TESTDOM:alice:s3cret\n");
    std::string client_file = user_file("client", "TESTDOM:someone:else\n");
    AuthRun r = run(server_file, client_file, false);
    EXPECT_TRUE(logged("HANDSHAKE: excluding NTSSPI: ")) << log_text();
    EXPECT_EQ(r.client.result, 1) << r.client.errors;
    EXPECT_EQ(r.client.method, "CLAIMTOBE");
    EXPECT_EQ(r.server.result, 1) << r.server.errors;
    EXPECT_EQ(r.server.method, "CLAIMTOBE");
    EXPECT_EQ(r.server.user, "alice");
    // NTSSPI was never tried on either side.
    EXPECT_EQ(r.server.errors.find("NTSSPI"), std::string::npos) << r.server.errors;
    EXPECT_EQ(r.client.errors.find("NTSSPI"), std::string::npos) << r.client.errors;
}

TEST_F(NtsspiHandshakeTest, WrongPasswordFailsTheMethodOnTheServer) {
    std::string server_file = user_file("server", "TESTDOM:alice:s3cret\n");
    std::string client_file = user_file("client", "TESTDOM:alice:guess\n");
    AuthRun r = run(server_file, client_file, false);
    // The server refuses the client, never reports NTSSPI as a success and
    // goes back to the handshake for the next method.
    EXPECT_EQ(r.server.result, 0);
    EXPECT_EQ(r.server.method, "<null>");
    EXPECT_NE(r.server.errors.find("Failed to authenticate using NTSSPI"), std::string::npos) << r.server.errors;
    // NTLM sends no verdict back: the client cannot see the refusal.
    EXPECT_EQ(r.client.method, "NTSSPI");
}

}  // namespace
