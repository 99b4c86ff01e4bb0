// The credential client against the scripted daemon: the command a request
// travels as, the refusal of a malformed user before any connection, a pool
// password stored through STORE_POOL_CRED over an NTSSPI session with
// encryption, again over the resumed session, and CRED_INSECURE when the session proves nothing.
#include "varkel_daemon_client/internal/store_cred_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <fstream>

#include "peers/scripted_daemon.h"
#include "platform/ntlm_auth.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/store_cred_handlers.h"
#include "varkel_io/security/credential_test_support.h"
#include "varkel_io/security/varkel_auth_sspi.h"

namespace {

class StoreCredClientTest : public CredentialTest {
protected:
    void SetUp() override {
        CredentialTest::SetUp();
        aside_.emplace(std::initializer_list<int>{AUTH_METHOD_NTSSPI});
        register_ntsspi_method();
        configure_alice_over_loopback();
        std::string file = store_.path() + "/ntlm-users";
        // The daemon runs as the system account, which NTSSPI needs a line for
        // before it offers the method at all.
        std::ofstream(file) << domain_ << ":alice:alice-pw\n"
                            << "NT AUTHORITY:SYSTEM:system-pw\n";
        platform::set_ntlm_user_file(file);
        param_table_set("CRED_SUPER_USERS", "alice");
    }
    void TearDown() override {
        param_table_set("CRED_SUPER_USERS", "");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", nullptr);
        param_table_set("SEC_DEFAULT_ENCRYPTION", nullptr);
        param_table_set("SEC_DEFAULT_AUTHENTICATION", nullptr);
        aside_.reset();
        platform::reset_ntlm_user_file();
        CredentialTest::TearDown();
    }
    // A daemon that serves the pool command with the real handler.
    static DaemonScript pool_daemon(const char* methods, const char* encryption = "REQUIRED") {
        DaemonScript script;
        script.policy = {"Authentication = \"REQUIRED\"", std::string("Encryption = \"") + encryption + "\"",
                         "Integrity = \"OPTIONAL\"",      std::string("AuthMethods = \"") + methods + "\"",
                         "CryptoMethods = \"BLOWFISH\"",  "SessionDuration = \"3600\""};
        script.valid_commands = "479,497";
        script.command = [](ReliSock& sock) { return store_pool_cred_handler(nullptr, STORE_POOL_CRED, &sock); };
        return script;
    }
    void client_policy(const char* methods, const char* encryption = "REQUIRED") {
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", methods);
        param_table_set("SEC_DEFAULT_ENCRYPTION", encryption);
        param_table_set("SEC_DEFAULT_AUTHENTICATION", "REQUIRED");
    }
    std::optional<MethodProvidersSetAside> aside_;
};

TEST(CredentialCommand, PoolAddsAndDeletesTravelAsStorePoolCredWithTheDomain) {
    struct Case {
        const char* user;
        int mode;
        int command;
        const char* sent;
    } cases[] = {
        {"varkel_pool@pool.example", STORE_MODE_ADD, STORE_POOL_CRED, "pool.example"},
        {"varkel_pool@pool.example", STORE_MODE_DELETE, STORE_POOL_CRED, "pool.example"},
        {"varkel_pool@pool.example", STORE_MODE_QUERY, STORE_CRED, "varkel_pool@pool.example"},
        {"alice@D", STORE_MODE_ADD, STORE_CRED, "alice@D"},
        {"alice", STORE_MODE_ADD, 0, ""},
        {"@D", STORE_MODE_ADD, 0, ""},
        {"alice@", STORE_MODE_ADD, 0, ""},
    };
    for (const Case& c : cases) {
        std::string sent;
        EXPECT_EQ(credential_command_for(c.user, c.mode, &sent), c.command) << c.user;
        EXPECT_EQ(sent, c.sent) << c.user;
    }
}

TEST_F(StoreCredClientTest, AUserWithoutDomainIsRefusedBeforeConnecting) {
    platform::set_process_identity({"alice", domain_, ""});
    platform::revert_to_self();
    Daemon nowhere(DAEMON_TOVRIN, "<127.0.0.1:1>");
    EXPECT_EQ(requestCredentialStore("alice", "pw", STORE_MODE_ADD, &nowhere), CRED_FAILURE);
    EXPECT_TRUE(logged("store_cred: user not in user@domain format\n"));
    EXPECT_FALSE(logged("STORE_CRED: Failed to start command.\n"));
}

// The second request resumes the session the first made: it is as secure
// as the first, and the method that authenticated it counts the same.
TEST_F(StoreCredClientTest, APoolAddIsStoredThroughStorePoolCred) {
    client_policy("NTSSPI");
    DaemonScript script = pool_daemon("NTSSPI");
    script.connections = 2;
    ScriptedDaemon peer(script);
    platform::set_process_identity({"alice", domain_, ""});
    platform::revert_to_self();
    Daemon daemon(DAEMON_MASTER, peer.contact().c_str());
    EXPECT_EQ(requestCredentialStore("varkel_pool@Pool.Example", "pool-secret", STORE_MODE_ADD, &daemon), CRED_SUCCESS)
        << log_text();
    EXPECT_EQ(requestCredentialStore("varkel_pool@Pool.Example", "pool-secret-2", STORE_MODE_ADD, &daemon),
              CRED_SUCCESS)
        << log_text();
    std::vector<DaemonSaw> saw = peer.finish();
    ASSERT_EQ(saw.size(), 2u);
    EXPECT_TRUE(saw[0].authenticated);
    EXPECT_EQ(saw[0].payload, 1);
    EXPECT_NE(saw[0].request.find("497"), std::string::npos) << saw[0].request;
    EXPECT_NE(saw[1].request.find("UseSession = \"YES\""), std::string::npos) << saw[1].request;
    EXPECT_FALSE(saw[1].authenticated);
    EXPECT_EQ(saw[1].payload, 1);
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    std::string pw;
    ASSERT_TRUE(getStoredCredential("varkel_pool", "Pool.Example", &pw));
    EXPECT_EQ(pw, "pool-secret-2");
}

TEST_F(StoreCredClientTest, APoolPasswordNeverTravelsOverASessionThatProvesNothing) {
    // Claim-to-be cannot carry a session key that must stay secret, so such
    // a session runs without encryption.
    client_policy("CLAIMTOBE", "OPTIONAL");
    ScriptedDaemon peer(pool_daemon("CLAIMTOBE", "OPTIONAL"));
    platform::set_process_identity({"alice", domain_, ""});
    platform::revert_to_self();
    Daemon daemon(DAEMON_MASTER, peer.contact().c_str());
    EXPECT_EQ(requestCredentialStore("varkel_pool@Pool.Example", "pool-secret", STORE_MODE_ADD, &daemon, true),
              CRED_INSECURE);
    EXPECT_TRUE(logged("STORE_CRED: blocking attempt to update over insecure channel\n"));
    peer.finish();
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    std::string pw;
    EXPECT_FALSE(getStoredCredential("varkel_pool", "Pool.Example", &pw));
}

}  // namespace
