// The pool-password method between two processes over loopback: the same
// stored password on both ends, different passwords, a server that breaks
// the protocol, a non-blocking server, and the fixed key seeds.
#include "varkel_io/security/internal/varkel_auth_passwd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <memory>
#include <string>

#include "auth_test_support.h"
#include "credential_test_support.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/security/store_cred.h"

namespace {

// Exercises the pool-password handshake over loopback, checking outcomes, error text and log
// lines. Two tests go through the fixture's run(), which forks a server, gives each end its own
// UID_DOMAIN and passes a key from server to client. Two others drive a Varkel_Auth_Passwd object
// directly against a hand-written peer, so that a malformed or delayed message can be placed
// exactly. Passwords are stored before the fork, and anything that must differ between the ends is
// set inside the process that uses it.
const unsigned char kKeyBytes[] = "0123456789abcdefghijklmn";

class PasswordMethodTest : public CredentialTest {
protected:
    void SetUp() override {
        CredentialTest::SetUp();
        // Held in an optional so that its lifetime brackets the test body: it exists before the
        // registration on the next line and is gone before the base class tears down.
        aside_.emplace(std::initializer_list<int>{AUTH_METHOD_PASSWORD});
        register_password_method();
        use_loopback_for_connects();
    }
    void TearDown() override {
        aside_.reset();
        CredentialTest::TearDown();
    }
    std::optional<MethodProvidersSetAside> aside_;
    static void store_pool_password(const char* domain, const char* password) {
        std::string user = std::string("varkel_pool@") + domain;
        ASSERT_EQ(serviceCredentialStore(user.c_str(), password, STORE_MODE_ADD), CRED_SUCCESS);
    }
    // Client here with its UID_DOMAIN, server in a child with its own; the
    // server hands a key to the client through the method's wrap.
    AuthRun run(const char* client_domain, const char* server_domain, const std::string& server_store = "") {
        return run_two_processes(
            [&](ReliSock& stream) {
                // Set inside the callback, so it takes effect in the process that runs it. Setting
                // both domains before the fork would leave the two ends with the same value.
                param_table_set("UID_DOMAIN", client_domain);
                std::unique_ptr<CipherKey> slot;
                return authenticate_with(stream, "PASSWORD", &slot);
            },
            [&](ReliSock& stream) {
                param_table_set("UID_DOMAIN", server_domain);
                // An empty path keeps the store directory inherited from the parent. Any other
                // path redirects the server's child alone, and the client goes on reading its own
                // store.
                if (!server_store.empty()) platform::set_protected_store_dir(server_store);
                // The length is given as 24 because the array has 25 bytes with its terminating
                // NUL. The server's slot starts full and the client's empty, so a key found on the
                // client must have crossed the stream.
                auto slot = std::make_unique<CipherKey>(kKeyBytes, 24, CIPHER_BLOWFISH, 3600);
                return authenticate_with(stream, "PASSWORD", &slot, true);
            });
    }
    static void wait_readable(ReliSock& stream) {
        struct pollfd p {
            stream.get_file_desc(), POLLIN, 0
        };
        // One ready descriptor gives 1; a timeout after 20 seconds gives 0 and fails. Without this
        // wait the server could be continued before the message arrives and answer 2 again.
        ASSERT_EQ(poll(&p, 1, 20000), 1);
    }
};

TEST_F(PasswordMethodTest, OnePasswordGivesBothSidesThePoolIdentityAndOneKey) {
    // Different domains: both ends need both passwords, client's first.
    store_pool_password("Client.Example", "client-secret");
    store_pool_password("Server.Example", "server-secret");
    AuthRun r = run("Client.Example", "Server.Example");
    EXPECT_EQ(r.client.result, 1) << r.client.errors << log_text();
    EXPECT_EQ(r.server.result, 1) << r.server.errors;
    EXPECT_EQ(r.client.method, "PASSWORD");
    EXPECT_EQ(r.server.method, "PASSWORD");
    // Each end reports its peer, so the domains come out crossed, and in lower case:
    // Client.Example from the store is client.example on the server.
    EXPECT_EQ(r.server.user, "varkel_pool");
    EXPECT_EQ(r.server.domain, "client.example");
    EXPECT_EQ(r.client.user, "varkel_pool");
    EXPECT_EQ(r.client.domain, "server.example");
    // Wrapped by the server's method, unwrapped by the client's.
    EXPECT_EQ(r.client.key, std::string(reinterpret_cast<const char*>(kKeyBytes), 24));
    EXPECT_TRUE(logged("In Varkel_Auth_Passwd::wrap.\n"));
    EXPECT_TRUE(logged("In Varkel_Auth_Passwd::unwrap.\n"));
}

TEST_F(PasswordMethodTest, DifferentPasswordsFailBothSidesAfterThreeMessages) {
    store_pool_password("Pool.Example", "ours");
    TestDir other;
    platform::set_protected_store_dir(other.path());
    store_pool_password("Pool.Example", "theirs");
    // Back to the fixture's own store before the fork, so the client reads "ours" while run()
    // points the server at the directory holding "theirs".
    platform::set_protected_store_dir(store_.path() + "/lsa");
    AuthRun r = run("Pool.Example", "Pool.Example", other.path());
    EXPECT_EQ(r.client.result, 0);
    EXPECT_EQ(r.server.result, 0);
    EXPECT_TRUE(logged("Hash supplied by server doesn't match that calculated by the client.\n")) << log_text();
    // The client still sent message 3, with its error, and the server read it.
    EXPECT_TRUE(logged("Client sending: 0() 0 0\n"));
    EXPECT_TRUE(logged("Error from client.\n"));
    EXPECT_NE(r.server.errors.find("Failed to authenticate using PASSWORD"), std::string::npos) << r.server.errors;
}

TEST_F(PasswordMethodTest, AShortRandomStringFromTheServerIsAProtocolError) {
    store_pool_password("Pool.Example", "ours");
    param_table_set("UID_DOMAIN", "Pool.Example");
    AuthRun r = run_two_processes(
        [](ReliSock& stream) {
            Varkel_Auth_Passwd method(&stream);
            AuthOutcome o;
            o.result = method.authenticate(nullptr, nullptr, true);
            return o;
        },
        [](ReliSock& s) {
            // Message 1, then a message 2 whose ra has 255 bytes.
            AuthOutcome o;
            int status = 0, name_length = 0, ra_length = 0;
            std::string name;
            unsigned char bytes[256] = {};
            s.decode();
            if (!s.code(status) || !s.code(name_length) || !s.get(name) || !s.code(ra_length) ||
                s.get_bytes(bytes, ra_length) != ra_length || !s.end_of_message())
                return o;
            s.encode();
            // The length 255 is announced and 255 bytes follow, so the message stays well framed
            // and ra is just one byte short of the 256 that rb has. The client's name serves for
            // both names, as both ends are in one domain.
            int zero = 0, len = static_cast<int>(name.size()), ra = 255, rb = 256, hkt = 32;
            bool sent = s.code(zero) && s.code(len) && s.put(name) && s.code(len) && s.put(name) && s.code(ra) &&
                        s.code_bytes(bytes, ra) == ra && s.code(rb) && s.code_bytes(bytes, rb) == rb && s.code(hkt) &&
                        s.code_bytes(bytes, hkt) == hkt && s.end_of_message();
            if (!sent) return o;
            s.decode();
            int third_status = 0;
            if (s.code(third_status)) o.result = third_status;
            return o;
        });
    EXPECT_EQ(r.client.result, 0);
    EXPECT_TRUE(logged("Incorrect protocol.\n"));
    // This is the status read from the client's message 3, not a verdict of a server method: the
    // client tells its peer about the error before it returns 0.
    EXPECT_EQ(r.server.result, -1);
}

TEST_F(PasswordMethodTest, ANonBlockingServerWaitsBeforeEachClientMessage) {
    store_pool_password("Pool.Example", "ours");
    param_table_set("UID_DOMAIN", "Pool.Example");
    Listener listener;
    int go[2];
    // The pipe gives the parent control of the pace: the child sends one message for each byte
    // written, so the server can be called while nothing has arrived yet.
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // A client that sends message 1 and, later, message 3 with an error.
        close(go[1]);
        std::unique_ptr<ReliSock> s = listener.connect();
        char token;
        if (read(go[0], &token, 1) != 1) _exit(1);
        s->encode();
        int zero = 0, len = 24, ra = 256;
        unsigned char bytes[256] = {7};
        if (!s->code(zero) || !s->code(len) || !s->put("varkel_pool@Pool.Example") || !s->code(ra) ||
            s->code_bytes(bytes, ra) != ra || !s->end_of_message())
            _exit(2);
        if (read(go[0], &token, 1) != 1) _exit(3);
        s->encode();
        int error = -1;
        // Message 3 in its error form: status -1, then an empty name with length 0 and two zero
        // lengths with no bytes after them.
        if (!s->code(error) || !s->code(zero) || !s->put("") || !s->code(zero) || !s->code(zero) ||
            !s->end_of_message())
            _exit(4);
        _exit(0);
    }
    close(go[0]);
    std::unique_ptr<ReliSock> stream = listener.accept();
    Varkel_Auth_Passwd server(stream.get());
    // The child is still blocked on the pipe, so the answer is 2, not yet finished. Continuing
    // without new data gives 2 again and leaves the exchange able to go on.
    EXPECT_EQ(server.authenticate(nullptr, nullptr, true), 2);
    EXPECT_EQ(server.authenticate_continue(nullptr, true), 2);
    EXPECT_TRUE(logged("Returning to DC as read would block in PW::doServerRec1\n"));
    ASSERT_EQ(write(go[1], "1", 1), 1);
    wait_readable(*stream);
    // Also 2, but for another reason: message 1 has been read and message 2 sent, and now message
    // 3 is awaited. The log line checked next tells the two cases apart.
    EXPECT_EQ(server.authenticate_continue(nullptr, true), 2);
    EXPECT_TRUE(logged("PW: Server sending.\n"));
    ASSERT_EQ(write(go[1], "2", 1), 1);
    wait_readable(*stream);
    EXPECT_EQ(server.authenticate_continue(nullptr, true), 0);
    EXPECT_TRUE(logged("Error from client.\n"));
    EXPECT_FALSE(server.isValid());
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit codes 1 to 4 name the child's failed step, since it makes no test assertions itself.
    // The printed value is the raw wait status, so on Linux exit code 3 shows as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PasswordMethodSeeds, AreFixedAndDistinct) {
    const auto& a = Varkel_Auth_Passwd::seed_a();
    const auto& b = Varkel_Auth_Passwd::seed_b();
    ASSERT_EQ(a.size(), 256u);
    ASSERT_EQ(b.size(), 256u);
    EXPECT_NE(a, b);
    // The first bytes of each, pinned: every build must derive the same.
    char head[9];
    // Four bytes give eight hex digits, which with the NUL fill the nine-byte buffer. It is copied
    // to a string before the second seed overwrites it.
    snprintf(head, sizeof head, "%02x%02x%02x%02x", a[0], a[1], a[2], a[3]);
    std::string a_head = head;
    snprintf(head, sizeof head, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    std::string b_head = head;
    EXPECT_EQ(a_head + "/" + b_head, "a35e4b47/76633861");
}

}  // namespace
