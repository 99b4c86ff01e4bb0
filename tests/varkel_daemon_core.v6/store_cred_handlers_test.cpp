// The credential commands' handlers on real loopback streams: the server in
// a forked child authenticates the stream with the real methods, switches
// the session key on and calls the handler on it, as the command protocol
// does; the client here sends the request and reads what comes back.
#include "varkel_daemon_core.v6/store_cred_handlers.h"

#include <gtest/gtest.h>

#include <optional>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/ntlm_auth.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/security/auth_test_support.h"
#include "varkel_io/security/credential_test_support.h"
#include "varkel_io/security/store_cred.h"
#include "varkel_io/security/stream_security.h"
#include "varkel_io/security/varkel_auth_sspi.h"
#include "varkel_utils/identity/credential_sources.h"

namespace {

// The literal holds 24 characters plus a terminator; serve passes 24 as the length, so the
// terminator isn't part of the key.
const unsigned char kKeyBytes[] = "0123456789abcdefghijklmn";
using Handler = int (*)(Service*, int, Stream*);
using Request = std::function<std::string(ReliSock&)>;

// The two ends of one exchange: what the handler returned in the server process, and what the
// client made of the reply, as text.
struct Served {
    int handler_result = -1;
    std::string answer;  // "<none>" when nothing came back
    // A server that answers nothing may close before the request is out.
    bool unanswered() const { return answer == "<none>" || answer == "<not sent>"; }
};

// Alice is the client in each exchange, while bob and the pool account d already have stored
// passwords. Alice has none at first, so a test that fetches hers has to store it beforehand.
class StoreCredHandlersTest : public CredentialTest {
protected:
    void SetUp() override {
        CredentialTest::SetUp();
        install_stream_security();
        // The providers are set aside before NTSSPI is registered, so that the registration that
        // follows is the one in force during the test.
        aside_.emplace(std::initializer_list<int>{AUTH_METHOD_NTSSPI});
        register_ntsspi_method();
        configure_alice_over_loopback();
        std::string file = store_.path() + "/ntlm-users";
        // The daemon runs as the system account, which NTSSPI needs a line for
        // before it offers the method at all.
        std::ofstream(file) << domain_ << ":alice:alice-pw\n"
                            << "NT AUTHORITY:SYSTEM:system-pw\n";
        platform::set_ntlm_user_file(file);
        // Stored directly, without a handler, so the tests begin from known passwords: bob-pw for
        // bob and pool-pw for the pool account.
        ASSERT_EQ(serviceCredentialStore(bob_.c_str(), "bob-pw", STORE_MODE_ADD), CRED_SUCCESS);
        ASSERT_EQ(serviceCredentialStore("varkel_pool@d", "pool-pw", STORE_MODE_ADD), CRED_SUCCESS);
    }
    void TearDown() override {
        // Ended by hand, because the optional would otherwise last until the fixture is destroyed,
        // after the base class has torn down.
        aside_.reset();
        platform::reset_ntlm_user_file();
        CredentialTest::TearDown();
    }

    // The client is alice; the thread no longer runs as the system account
    // the service's own steps switched it to.
    void act_as_alice() {
        platform::set_process_identity({"alice", domain_, ""});
        platform::revert_to_self();
    }
    static void act_as_system() {
        platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    }

    // methods null: nobody authenticates.
    Served serve(Handler handler, int command, const char* methods, const Request& request) {
        // The first function is the client and the second the server. The server is a forked
        // child, so parameters set before serve() are inherited by it, while its handler's result
        // has to come back through the AuthOutcome.
        AuthRun r = run_two_processes(
            [&](ReliSock& stream) {
                AuthOutcome o;
                act_as_alice();
                if (methods) {
                    // Starts null and is filled in by authentication with the session key the
                    // server supplies. The client owns that object and deletes it once the key is
                    // installed.
                    CipherKey* key = nullptr;
                    ErrorStack errors;
                    if (stream.perform_authenticate(&key, methods, &errors, 20, false, nullptr) != 1) {
                        // The error text is carried out to the check after both sides have
                        // finished, so a failed handshake is reported as such and not as a missing
                        // answer.
                        o.errors = "client did not authenticate: " + errors.joinedText();
                        return o;
                    }
                    if (key) stream.install_crypto_key(true, key, nullptr);
                    delete key;
                }
                // The user field is borrowed to carry the reply text; serve() moves it into
                // Served::answer.
                o.user = request(stream);
                act_as_system();
                return o;
            },
            [&](ReliSock& stream) {
                AuthOutcome o;
                if (methods) {
                    CipherKey key(kKeyBytes, 24, CIPHER_BLOWFISH, 0);
                    // The server brings its own key, so the slot points at a local object, unlike
                    // the client's null pointer. It must not be deleted.
                    CipherKey* slot = &key;
                    ErrorStack errors;
                    // On failure the handler isn't called and the outcome keeps its default
                    // result.
                    if (stream.perform_authenticate(&slot, methods, &errors, 20, false, nullptr) != 1) return o;
                    stream.install_crypto_key(false, &key, nullptr);
                }
                o.result = handler(nullptr, command, &stream);
                return o;
            });
        // Needed again here because a client that fails to authenticate returns early, before its
        // own switch back, and would leave the process running as alice.
        act_as_system();
        EXPECT_EQ(r.client.errors, "");
        return Served{r.server.result, r.client.user};
    }

    // The captured copies are changed through code_store_cred's reference parameters, which is why
    // the lambda is mutable.
    static Request store_cred(std::string user, std::string password, int mode) {
        return [=](ReliSock& s) mutable {
            s.encode();
            // Failing to encrypt counts only when a key exists. An exchange without authentication
            // has no key and still sends its request, so that the handler can be seen refusing it.
            // "<no crypto>" isn't among the unanswered() texts, so it can't pass for a refusal.
            if (!s.switch_crypto(true) && s.has_crypto_key()) return std::string("<no crypto>");
            if (!code_store_cred(&s, user, password, mode)) return std::string("<not sent>");
            return read_result(s);
        };
    }
    static Request pool_cred(std::string domain, std::string password) {
        return [=](ReliSock& s) {
            s.encode();
            s.switch_crypto(true);
            // The order on the wire is domain, then password, then the end of the message; the
            // first failure stops the rest.
            if (!s.put(domain) || !s.put(password) || !s.end_of_message()) return std::string("<not sent>");
            return read_result(s);
        };
    }
    static Request get_passwd(std::string user, std::string domain) {
        return [=](ReliSock& s) {
            s.encode();
            s.switch_crypto(true);
            if (!s.put(user) || !s.put(domain) || !s.end_of_message()) return std::string("<not sent>");
            s.decode();
            std::string password;
            if (!s.get(password) || !s.end_of_message()) return std::string("<none>");
            return password;
        };
    }
    static std::string read_result(ReliSock& s) {
        s.decode();
        int result = -1;
        // Both the number and the end of the message must arrive; a connection closed part way
        // counts as no answer.
        if (!s.code(result) || !s.end_of_message()) return "<none>";
        return std::to_string(result);
    }
    std::optional<MethodProvidersSetAside> aside_;
};

TEST_F(StoreCredHandlersTest, UdpAndUnprovenRequestersGetNoAnswer) {
    SafeSock udp;
    // The socket is not connected to anything: each handler gives up on the stream's type before
    // reading, and returns 0.
    EXPECT_EQ(store_cred_handler(nullptr, STORE_CRED, &udp), 0);
    EXPECT_EQ(get_passwd_handler(nullptr, PEMROD_GET_PASSWD, &udp), 0);
    EXPECT_EQ(store_pool_cred_handler(nullptr, STORE_POOL_CRED, &udp), 0);
    EXPECT_TRUE(logged("WARNING - credential store attempt via UDP from"));
    EXPECT_TRUE(logged("WARNING - password fetch attempt via UDP from"));
    EXPECT_TRUE(logged("ERROR: pool password set attempt via UDP\n"));

    // Not authenticated at all.
    Served s = serve(store_cred_handler, STORE_CRED, nullptr, store_cred(alice_, "alice-pw", STORE_MODE_ADD));
    EXPECT_EQ(s.handler_result, 0);
    EXPECT_TRUE(s.unanswered()) << s.answer;
    EXPECT_TRUE(logged("WARNING - authentication failed for credential store attempt from"));

    // Claim-to-be proves nothing, even with a session key.
    s = serve(store_cred_handler, STORE_CRED, "CLAIMTOBE", store_cred(alice_, "alice-pw", STORE_MODE_ADD));
    EXPECT_EQ(s.handler_result, 0);
    EXPECT_TRUE(s.unanswered()) << s.answer;
    EXPECT_TRUE(logged("authenticated by CLAIMTOBE, which proves no identity"));
    s = serve(get_passwd_handler, PEMROD_GET_PASSWD, "CLAIMTOBE", get_passwd("bob", domain_));
    EXPECT_TRUE(s.unanswered()) << s.answer;
    s = serve(store_pool_cred_handler, STORE_POOL_CRED, "CLAIMTOBE", pool_cred("d", "evil"));
    EXPECT_TRUE(s.unanswered()) << s.answer;
    std::string pw;
    // The refused request carried "evil"; the stored value must still be the one from SetUp.
    ASSERT_TRUE(getStoredCredential("varkel_pool", "d", &pw));
    EXPECT_EQ(pw, "pool-pw");
}

TEST_F(StoreCredHandlersTest, StoreCredServesTheUserItselfOrASuperUser) {
    // The rows share one store and run in order. A pattern is matched without regard to case, so
    // "ALI*" covers alice, while "alice@elsewhere" names another domain and doesn't. Even a super
    // user can only query the pool account here, not set it. A user without a domain and the
    // unknown mode 99 both fail.
    struct Case {
        const char* super_users;  // null: unset
        std::string user, password;
        int mode;
        int answer;
    } cases[] = {
        {nullptr, alice_, "alice-pw", STORE_MODE_ADD, CRED_SUCCESS},
        {nullptr, alice_, "wrong", STORE_MODE_ADD, CRED_BAD_PASSWORD},
        {nullptr, bob_, "bob-pw", STORE_MODE_DELETE, CRED_FAILURE},
        // The same name in another domain is another user.
        {nullptr, "alice@ELSEWHERE", "x", STORE_MODE_ADD, CRED_FAILURE},
        {"carol, ALI*", bob_, "", STORE_MODE_QUERY, CRED_SUCCESS},
        {"alice@elsewhere", bob_, "", STORE_MODE_QUERY, CRED_FAILURE},
        {"alice", "varkel_pool@d", "evil", STORE_MODE_ADD, CRED_FAILURE},
        {"alice", "varkel_pool@d", "", STORE_MODE_QUERY, CRED_SUCCESS},
        {nullptr, "alice", "x", STORE_MODE_ADD, CRED_FAILURE},
        {nullptr, alice_, "x", 99, CRED_FAILURE},
    };
    for (const Case& c : cases) {
        // Set on each pass, with null removing the value, so a row doesn't inherit the super users
        // of the row before. It has to come before serve(), whose child takes a copy of the
        // parameters.
        param_table_set("CRED_SUPER_USERS", c.super_users);
        Served s = serve(store_cred_handler, STORE_CRED, "NTSSPI", store_cred(c.user, c.password, c.mode));
        EXPECT_EQ(s.answer, std::to_string(c.answer)) << c.user << " mode " << c.mode;
    }
    EXPECT_TRUE(logged("ERROR: attempt to set pool password via STORE_CRED! (must use STORE_POOL_CRED)\n"));
    EXPECT_TRUE(logged("WARNING: store_cred() for user " + bob_ + " attempted by user alice@"));
    std::string pw;
    ASSERT_TRUE(getStoredCredential("varkel_pool", "d", &pw));
    EXPECT_EQ(pw, "pool-pw");
    // The first row stored alice-pw. Neither the later attempt with a wrong password nor the one
    // with mode 99 may have replaced it.
    ASSERT_TRUE(getStoredCredential("alice", domain_.c_str(), &pw));
    EXPECT_EQ(pw, "alice-pw");
}

TEST_F(StoreCredHandlersTest, PasswordsGoToTheirOwnerOrASuperUserOnly) {
    ASSERT_EQ(serviceCredentialStore(alice_.c_str(), "alice-pw", STORE_MODE_ADD), CRED_SUCCESS);
    Served s = serve(get_passwd_handler, PEMROD_GET_PASSWD, "NTSSPI", get_passwd("alice", domain_));
    EXPECT_EQ(s.answer, "alice-pw");
    // Bob's password is in the store, so the silence comes from the ownership check and not from a
    // failed lookup.
    s = serve(get_passwd_handler, PEMROD_GET_PASSWD, "NTSSPI", get_passwd("bob", domain_));
    EXPECT_EQ(s.answer, "<none>");
    // The same request now succeeds, which shows that the super-user list alone made the
    // difference.
    param_table_set("CRED_SUPER_USERS", "alice");
    s = serve(get_passwd_handler, PEMROD_GET_PASSWD, "NTSSPI", get_passwd("bob", domain_));
    EXPECT_EQ(s.answer, "bob-pw");
    EXPECT_TRUE(logged("Fetched user bob@" + domain_ + " password requested by alice@"));
    s = serve(get_passwd_handler, PEMROD_GET_PASSWD, "NTSSPI", get_passwd("nobody", domain_));
    EXPECT_EQ(s.answer, "<none>");
    EXPECT_TRUE(logged("Failed to fetch password for nobody@" + domain_));
}

TEST_F(StoreCredHandlersTest, OnlyASuperUserSetsThePoolPassword) {
    Served s = serve(store_pool_cred_handler, STORE_POOL_CRED, "NTSSPI", pool_cred("d", "new-pw"));
    // An authenticated requester who isn't a super user is told CRED_FAILURE, whereas one who
    // proved no identity gets no answer at all.
    EXPECT_EQ(s.answer, std::to_string(CRED_FAILURE));
    param_table_set("CRED_SUPER_USERS", "alice");
    s = serve(store_pool_cred_handler, STORE_POOL_CRED, "NTSSPI", pool_cred("d", "new-pw"));
    EXPECT_EQ(s.answer, std::to_string(CRED_SUCCESS));
    std::string pw;
    // The domain sent in the request picks the account: "d" becomes varkel_pool in domain d, the
    // one SetUp filled with pool-pw.
    ASSERT_TRUE(getStoredCredential("varkel_pool", "d", &pw));
    EXPECT_EQ(pw, "new-pw");
    // An empty password clears it.
    s = serve(store_pool_cred_handler, STORE_POOL_CRED, "NTSSPI", pool_cred("d", ""));
    EXPECT_EQ(s.answer, std::to_string(CRED_SUCCESS));
    // The lookup itself fails after clearing, so the entry is gone and not merely stored as an
    // empty password.
    EXPECT_FALSE(getStoredCredential("varkel_pool", "d", &pw));
}

TEST(CredentialRequesters, SuperUserPatternsAndTheDaemonIdentity) {
    param_table_set("CRED_SUPER_USERS", "admin, ops*, *@trusted.example");
    param_table_set("UID_DOMAIN", "pool.example");
    struct Case {
        const char* requester;
        bool super_user;
    } cases[] = {
        {"admin@any", true},   {"ADMIN@any", true},           {"opsteam@x", true},
        {"operator@x", false}, {"eve@trusted.example", true}, {"eve@untrusted.example", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(credential_super_user(c.requester), c.super_user) << c.requester;
    // The domain is compared with UID_DOMAIN without regard to case; the right account name in
    // another domain isn't enough.
    EXPECT_TRUE(credential_daemon_identity("varkel_pool@Pool.Example"));
    EXPECT_FALSE(credential_daemon_identity("varkel_pool@other.example"));
    // This test has no fixture to clean up after it, so it removes its parameters itself.
    param_table_set("CRED_SUPER_USERS", nullptr);
    param_table_set("UID_DOMAIN", nullptr);
}

}  // namespace
