// The NTSSPI method over real loopback message streams with the real NTLM
// mechanism: a client and a server in two processes, the server's view of
// the client, the sealed key, refused passwords, hostile token lengths, a
// failed impersonation and the start check that the handshake asks.
#include "varkel_io/security/varkel_auth_sspi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accounts.h"
#include "platform/host_name.h"
#include "platform/identity.h"
#include "platform/ntlm_auth.h"
#include "auth_test_support.h"
#include "varkel_io/messaging/reli_sock.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string text_or_empty(const char* s) { return s ? s : ""; }

class SspiTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/varkel-sspi-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        platform::set_process_identity(platform::Identity{"alice", "TESTDOM", ""});
        use_loopback_for_connects();
    }
    void TearDown() override {
        platform::reset_ntlm_user_file();
        platform::reset_process_identity();
        platform::set_account_store_dir("");
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string user_file(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

const char kKeyText[] = "0123456789abcdefghijklmn";  // 24 key bytes
const unsigned char* const kKey = reinterpret_cast<const unsigned char*>(kKeyText);

// One NTSSPI exchange on the stream, told as an outcome: the peer's user,
// domain and authenticated name, whether the thread still impersonates (in
// `method`), and after a success on the server kKey sealed (in `key`).
AuthOutcome sspi_outcome(ReliSock& stream) {
    Varkel_Auth_SSPI method(&stream);
    AuthOutcome o;
    o.result = method.authenticate("127.0.0.1", nullptr, false);
    o.user = AuthOutcome::text(method.remote_user());
    o.domain = AuthOutcome::text(method.remote_domain());
    o.name = AuthOutcome::text(method.authenticated_name());
    o.method = platform::thread_is_impersonating() ? "impersonating" : "reverted";
    unsigned char* sealed = nullptr;
    int sealed_len = 0;
    if (!stream.is_client() && o.result == 1 && method.wrap(kKey, 24, sealed, sealed_len)) {
        o.key.assign(reinterpret_cast<char*>(sealed), sealed_len);
        free(sealed);
    }
    return o;
}

TEST_F(SspiTest, TwoProcessesRightAndWrongPassword) {
    struct Case {
        const char* client_line;
        int server_result;
    } cases[] = {{"TESTDOM:alice:s3cret\n", 1}, {"TESTDOM:alice:guess\n", 0}};
    std::string server_file = user_file("server", "OTHER:bob:x\nTESTDOM:alice:s3cret\n");
    std::string client_files[] = {user_file("client0", cases[0].client_line),
                                  user_file("client1", cases[1].client_line)};
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        AuthRun run = run_two_processes(
            [&](ReliSock& stream) {
                platform::set_ntlm_user_file(client_files[i]);
                return sspi_outcome(stream);
            },
            [&](ReliSock& stream) {
                platform::set_ntlm_user_file(server_file);
                return sspi_outcome(stream);
            });
        // NTLM carries no verdict back: the client completes either way,
        // and learns no name for the server.
        EXPECT_EQ(run.client.result, 1) << c.client_line;
        EXPECT_EQ(run.client.user, "<null>");
        EXPECT_EQ(run.client.name, "<null>");
        EXPECT_EQ(run.server.result, c.server_result) << c.client_line;
        EXPECT_EQ(run.server.method, "reverted");
        if (c.server_result != 1) {
            EXPECT_EQ(run.server.user, "<null>");
            EXPECT_TRUE(run.server.key.empty());
            continue;
        }
        EXPECT_EQ(run.server.user, "alice");
        EXPECT_EQ(run.server.domain, "testdom");
        EXPECT_EQ(run.server.name, "alice@TESTDOM");
        // 24 bytes sealed into 40: the data, then the trailer.
        EXPECT_EQ(run.server.key.size(), 40u);
    }
}

// Both ends in one process on two threads: the server's outcome and the
// client's, for cases that need the process's own state (store accounts,
// impersonation failures).
struct Outcome {
    int client = -1;
    int server = -1;
};

// A connected pair of streams with a method object on each end.
struct SspiPair {
    Listener listener;
    std::unique_ptr<ReliSock> client_sock = listener.connect();
    std::unique_ptr<ReliSock> server_sock = listener.accept();
    Varkel_Auth_SSPI client{client_sock.get()};
    Varkel_Auth_SSPI server{server_sock.get()};

    Outcome run() {
        Outcome outcome;
        std::thread server_thread([&] { outcome.server = server.authenticate("127.0.0.1", nullptr, false); });
        outcome.client = client.authenticate("127.0.0.1", nullptr, false);
        server_thread.join();
        return outcome;
    }
};

TEST_F(SspiTest, StoreAccountIsImpersonatedWithItsNameAsCreated) {
    platform::set_account_store_dir(dir_ + "/accounts");
    ASSERT_EQ(platform::account_add("Carol", "pa55word", "", 0), 0);
    std::string file = dir_ + "/ntlm-users";
    ASSERT_EQ(platform::account_write_ntlm_credentials(file, "carol", "pa55word"), 0);
    platform::set_ntlm_user_file(file);
    platform::set_process_identity(platform::Identity{"carol", platform::computer_name(), ""});

    SspiPair pair;
    Varkel_Auth_SSPI& client = pair.client;
    Varkel_Auth_SSPI* server = &pair.server;
    Outcome outcome = pair.run();
    EXPECT_EQ(outcome.client, 1);
    ASSERT_EQ(outcome.server, 1);
    EXPECT_STREQ(server->remote_user(), "Carol");
    std::string lower = platform::computer_name();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(text_or_empty(server->remote_domain()), lower);
    EXPECT_EQ(text_or_empty(server->authenticated_name()), "Carol@" + platform::computer_name());
    EXPECT_FALSE(platform::thread_is_impersonating());
    EXPECT_TRUE(server->isValid());
    EXPECT_TRUE(client.isValid());

    // The key in both directions of use: 24 bytes seal to 40 and come back.
    EXPECT_TRUE(server->wrapProtectsKey());
    unsigned char* sealed = nullptr;
    int sealed_len = 0;
    ASSERT_TRUE(server->wrap(kKey, 24, sealed, sealed_len));
    EXPECT_EQ(sealed_len, 40);
    unsigned char* plain = nullptr;
    int plain_len = 0;
    ASSERT_TRUE(client.unwrap(sealed, sealed_len, plain, plain_len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plain_len), kKeyText);
    free(sealed);
    free(plain);
    for (int len : {0, 1, 16}) {
        unsigned char bytes[17] = {};
        EXPECT_FALSE(client.unwrap(bytes, len, plain, plain_len)) << len;
        EXPECT_EQ(plain, nullptr);
        EXPECT_EQ(plain_len, 0);
    }
    EXPECT_FALSE(server->wrap(kKey, 0, sealed, sealed_len));
}

TEST_F(SspiTest, FailedImpersonationFailsTheServer) {
    platform::set_ntlm_user_file(user_file("users", "TESTDOM:alice:s3cret\n"));
    SspiPair pair;
    Varkel_Auth_SSPI* server = &pair.server;
    platform::fail_next_impersonations(1);
    Outcome outcome = pair.run();
    EXPECT_EQ(outcome.server, 0);
    EXPECT_EQ(server->remote_user(), nullptr);
    EXPECT_FALSE(server->isValid());
    unsigned char* sealed = nullptr;
    int sealed_len = 0;
    EXPECT_FALSE(server->wrap(kKey, 24, sealed, sealed_len));
}

// A hostile client: whatever it announces, the server fails without
// allocating past the bound or waiting for bytes that never come.
TEST_F(SspiTest, HostileTokenLengthsFailTheServer) {
    platform::set_ntlm_user_file(user_file("users", "TESTDOM:alice:s3cret\n"));
    struct Case {
        const char* name;
        unsigned int length;
        Bytes body;
    } cases[] = {
        {"zero length", 0, {}},
        {"past the bound", static_cast<unsigned int>(platform::kMaxNtlmTokenLength) + 1, Bytes(16, 'x')},
        {"huge", 0xffffffffu, Bytes(16, 'x')},
        {"fewer bytes than announced", 100, Bytes(10, 'x')},
        {"not NTLM", 8, Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'}},
    };
    for (const Case& c : cases) {
        Listener listener;
        auto peer = listener.connect();
        auto server_sock = listener.accept();
        peer->encode();
        unsigned int length = c.length;
        ASSERT_TRUE(peer->code(length));
        ASSERT_TRUE(peer->end_of_message());
        if (!c.body.empty()) {
            ASSERT_EQ(peer->code_bytes(const_cast<unsigned char*>(c.body.data()), static_cast<int>(c.body.size())),
                      static_cast<int>(c.body.size()));
            ASSERT_TRUE(peer->end_of_message());
        }
        peer->close();  // a short token ends at the closed connection
        Varkel_Auth_SSPI server(server_sock.get());
        EXPECT_EQ(server.authenticate("127.0.0.1", nullptr, false), 0) << c.name;
        EXPECT_FALSE(server.isValid()) << c.name;
    }
}

// A server that answers the negotiate token with garbage: the client's
// mechanism refuses the challenge and the client fails instead of reporting
// success.
TEST_F(SspiTest, RefusedChallengeFailsTheClient) {
    platform::set_ntlm_user_file(user_file("users", "TESTDOM:alice:s3cret\n"));
    Listener listener;
    auto client_sock = listener.connect();
    auto server_sock = listener.accept();
    std::thread fake_server([&] {
        server_sock->decode();
        unsigned int length = 0;
        if (!server_sock->code(length) || !server_sock->end_of_message()) return;
        std::vector<unsigned char> negotiate(length);
        server_sock->get_bytes(negotiate.data(), static_cast<int>(length));
        server_sock->end_of_message();
        unsigned char challenge[] = "NTLMSSP\0garbage-challenge";
        unsigned int answer = sizeof challenge;
        server_sock->encode();
        server_sock->code(answer);
        server_sock->end_of_message();
        server_sock->code_bytes(challenge, static_cast<int>(answer));
        server_sock->end_of_message();
    });
    Varkel_Auth_SSPI client(client_sock.get());
    EXPECT_EQ(client.authenticate("127.0.0.1", nullptr, false), 0);
    EXPECT_FALSE(client.isValid());
    fake_server.join();
}

TEST_F(SspiTest, CanStartNeedsTheMechanismTheFileAndOurOwnLine) {
    std::string file = user_file("users", "TESTDOM:alice:s3cret\n");
    struct Case {
        const char* name;
        std::string path;
        const char* user;
        bool expected;
    } cases[] = {
        {"listed", file, "alice", true},
        {"not listed", file, "bob", false},
        {"no file", dir_ + "/missing", "alice", false},
    };
    for (const Case& c : cases) {
        platform::set_ntlm_user_file(c.path);
        platform::set_process_identity(platform::Identity{c.user, "TESTDOM", ""});
        std::string why;
        EXPECT_EQ(Varkel_Auth_SSPI::can_start(why), c.expected) << c.name;
        EXPECT_EQ(why.empty(), c.expected) << c.name << ": " << why;
    }
}

}  // namespace
