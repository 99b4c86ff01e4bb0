// The claim-to-be and anonymous methods between two processes: what the
// server records under each setting, the client's refusal to claim without
// a domain, the names reserved for preset sessions, and the protocol
// failures when the peer goes away.
#include <gtest/gtest.h>

#include <thread>

#include "auth_test_support.h"
#include "varkel_io/security/internal/varkel_auth_anonymous.h"
#include "varkel_io/security/internal/varkel_auth_claim.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Sets up each test with connections over loopback and a map file marked stale, so no mapping
// loaded by an earlier test is relied on. The tests then run both ends in separate processes, call
// the method objects directly, or cut the connection under one of them.
class ClaimTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY:2 D_FULLDEBUG"; }
    void SetUp() override {
        LoggedTest::SetUp();
        use_loopback_for_connects();
        Authentication::mark_map_file_stale();
    }
};

// Settings of one end. Client and server get their own, since the outcome depends on which end
// adds a domain.
struct Side {
    const char* claimtobe_user;  // null: unset
    const char* include_domain;
    const char* uid_domain;
};

void configure(const Side& side) {
    // Null is written as "" rather than skipped, so a name set earlier is overwritten.
    param_table_set("SEC_CLAIMTOBE_USER", side.claimtobe_user ? side.claimtobe_user : "");
    param_table_set("SEC_CLAIMTOBE_INCLUDE_DOMAIN", side.include_domain);
    param_table_set("UID_DOMAIN", side.uid_domain);
}

TEST_F(ClaimTest, ServerRecordsTheClaimAsConfigured) {
    const struct {
        const char* what;
        Side client, server;
        // Kept apart because the ends can disagree: for a preset-session name the client ends with
        // 1 while the server refuses with 0.
        int client_result, server_result;
        const char* user;
        const char* domain;
        const char* name;
    } cases[] = {
        {"plain claim",
         {"alice", "false", "c.example"},
         {nullptr, "false", "s.example"},
         1,
         1,
         "alice",
         "<null>",
         "alice"},
        {"domains on both ends, upper-case client domain",
         {"alice", "true", "EXAMPLE.NET"},
         {nullptr, "true", "s.example"},
         1,
         1,
         "alice",
         "example.net",
         "alice@EXAMPLE.NET"},
        {"'@' kept whole without the option",
         {"bob@Site", "false", "c.example"},
         {nullptr, "false", "s.example"},
         1,
         1,
         "bob@Site",
         "<null>",
         "bob@Site"},
        {"trailing '@' takes the server's domain",
         {"carol@", "false", "c.example"},
         {nullptr, "true", "Pool.Org"},
         1,
         1,
         "carol",
         "pool.org",
         "carol@Pool.Org"},
        {"no '@' takes the server's domain",
         {"dave", "false", "c.example"},
         {nullptr, "true", "Pool.Org"},
         1,
         1,
         "dave",
         "pool.org",
         "dave@Pool.Org"},
        {"server needs a domain and has none",
         {"dave", "false", "c.example"},
         {nullptr, "true", ""},
         0,
         0,
         "<null>",
         "<null>",
         "<null>"},
        {"client wants a domain and has none: status 0",
         {"erin", "true", ""},
         {nullptr, "false", "s.example"},
         0,
         0,
         "<null>",
         "<null>",
         "<null>"},
        {"preset-session name claimed",
         {"varkel@child", "false", "c.example"},
         {nullptr, "false", "s.example"},
         1,
         0,
         "<null>",
         "<null>",
         "<null>"},
        {"preset-session name built from the domain",
         {"Varkel", "true", "PARENT"},
         {nullptr, "true", "s.example"},
         1,
         0,
         "<null>",
         "<null>",
         "<null>"},
    };
    for (const auto& c : cases) {
        // The expectations below are shared by every row, so a failure needs the row's name to be
        // traceable.
        SCOPED_TRACE(c.what);
        AuthRun run = run_two_processes(
            [&](ReliSock& s) {
                // Runs inside the client's callback, so these settings apply to that end's process
                // and the server can hold different ones.
                configure(c.client);
                return authenticate_with(s, "CLAIMTOBE");
            },
            [&](ReliSock& s) {
                configure(c.server);
                return authenticate_with(s, "CLAIMTOBE");
            });
        EXPECT_EQ(run.client.result, c.client_result);
        EXPECT_EQ(run.server.result, c.server_result);
        EXPECT_EQ(run.server.user, c.user);
        EXPECT_EQ(run.server.domain, c.domain);
        EXPECT_EQ(run.server.name, c.name);
        EXPECT_EQ(run.client.user, "<null>");  // the client learns no name
        // A missing domain on either end and a reserved name must all surface as code 1004; a
        // substring search allows other entries around it.
        if (c.server_result == 0) {
            EXPECT_NE(run.server.errors.find("AUTHENTICATE:1004:"), std::string::npos);
        }
    }
    // Checked once after the loop: one match from any row claiming alice is enough.
    EXPECT_TRUE(logged("SEC_CLAIMTOBE_USER to alice!"));
}

TEST_F(ClaimTest, ClientWithoutClaimUserClaimsItsLogin) {
    configure({nullptr, "false", "c.example"});
    AuthRun run = run_two_processes([](ReliSock& s) { return authenticate_with(s, "CLAIMTOBE"); },
                                    [](ReliSock& s) { return authenticate_with(s, "CLAIMTOBE"); });
    EXPECT_EQ(run.server.result, 1);
    // The login depends on who runs the test, so only its presence can be checked, not its value.
    EXPECT_NE(run.server.user, "<null>");
    EXPECT_FALSE(run.server.user.empty());
}

TEST_F(ClaimTest, AnonymousGivesTheFixedIdentity) {
    configure({"alice", "false", "c.example"});
    AuthRun run = run_two_processes([](ReliSock& s) { return authenticate_with(s, "ANONYMOUS"); },
                                    [](ReliSock& s) { return authenticate_with(s, "ANONYMOUS,CLAIMTOBE"); });
    EXPECT_EQ(run.client.result, 1);
    EXPECT_EQ(run.server.result, 1);
    EXPECT_EQ(run.server.user, "VARKEL_ANONYMOUS_USER");
    EXPECT_EQ(run.server.name, "VARKEL_ANONYMOUS_USER");
    EXPECT_EQ(run.server.fqu, "VARKEL_ANONYMOUS_USER");
    EXPECT_EQ(run.server.domain, "<null>");
    EXPECT_EQ(run.server.method, "ANONYMOUS");
    EXPECT_EQ(run.client.method, "ANONYMOUS");
}

TEST_F(ClaimTest, MethodsCarryTheClaimBitAndCopyTheKey) {
    Listener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    Varkel_Auth_Claim claim(client.get());
    Varkel_Auth_Anonymous anonymous(client.get());
    // The casts give the braced list a single element type, and the checks go through the base
    // interface for both methods.
    for (Varkel_Auth_Base* method :
         {static_cast<Varkel_Auth_Base*>(&claim), static_cast<Varkel_Auth_Base*>(&anonymous)}) {
        // Anonymous reports the claim bit too, so this bit cannot tell the two methods apart.
        EXPECT_EQ(method->method_bit(), AUTH_METHOD_CLAIMTOBE);
        EXPECT_TRUE(method->isValid());
        EXPECT_FALSE(method->wrapProtectsKey());
        EXPECT_EQ(method->credentialEndTime(), -1);
        EXPECT_EQ(method->authenticate_continue(nullptr, false), -1);
        EXPECT_STREQ(method->remote_host(), "127.0.0.1");
        const unsigned char key[] = {1, 2, 3};
        unsigned char* out = nullptr;
        int n = 0;
        // Asserted, because the next line reads the buffer and length that wrap fills in.
        ASSERT_TRUE(method->wrap(key, 3, out, n));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), std::string("\1\2\3"));
        // The caller owns wrap's output and releases it with free, not delete.
        free(out);
    }
    // Fails only if the method reports superuser while the effective user is not root; under root
    // either answer passes.
    EXPECT_FALSE(claim.runs_as_superuser() && geteuid() != 0);
    claim.set_remote_user("u");
    // These steps build on each other: "u" with "DoMain" gives "u@domain", clearing the domain
    // leaves "u" without an '@', and clearing the user leaves null.
    claim.set_remote_domain("DoMain");
    EXPECT_STREQ(claim.qualified_user(), "u@domain");
    claim.set_remote_domain(nullptr);
    EXPECT_STREQ(claim.qualified_user(), "u");
    claim.set_remote_user(nullptr);
    EXPECT_EQ(claim.qualified_user(), nullptr);
}

// A peer that hangs up at each step: the side left behind logs the step's
// number and fails.
TEST_F(ClaimTest, PeerHangingUpIsAProtocolFailure) {
    configure({"alice", "false", "c.example"});
    const struct {
        bool client_side;  // which side runs the method; the other end is raw
        // With 0 the server fails waiting for the status; with 1 it gets past that and fails at
        // the next read, hence the different numbers in the expected lines.
        int ints_sent;     // ints the raw end sends before closing
        const char* line;
    } cases[] = {
        {false, 0, "Protocol failure at Varkel_Auth_Claim :: authenticate, 134!"},
        {false, 1, "Protocol failure at Varkel_Auth_Claim :: authenticate, 146!"},
        {true, 0, "Protocol failure at Varkel_Auth_Claim :: authenticate, 124!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Listener listener;
        std::unique_ptr<ReliSock> client = listener.connect();
        std::unique_ptr<ReliSock> server = listener.accept();
        ReliSock& method_end = c.client_side ? *client : *server;
        ReliSock& raw_end = c.client_side ? *server : *client;
        if (c.ints_sent) {
            // A status of 1 makes the server go on to read the name; 0 would mean the client
            // declined to claim.
            int status = 1;
            raw_end.encode();
            ASSERT_TRUE(raw_end.put(status) && raw_end.end_of_message());
        }
        std::thread closer([&] {
            // The raw server first takes in the client's status and name, then closes without
            // answering, so the client fails waiting for the reply rather than while sending.
            if (c.client_side) {
                raw_end.decode();
                std::string ignored;
                int status = 0;
                raw_end.get(status);
                raw_end.get(ignored);
                raw_end.end_of_message();
            }
            raw_end.close();
        });
        Varkel_Auth_Claim claim(&method_end);
        // An EXPECT, so a mismatch still reaches the join; returning early would destroy a
        // joinable thread and terminate the program.
        EXPECT_EQ(claim.authenticate(nullptr, nullptr, false), 0);
        // The thread holds references to this iteration's sockets and must end before they are
        // destroyed.
        closer.join();
        // Each row expects a different line, so a match cannot come from an earlier row.
        EXPECT_TRUE(logged(c.line));
    }
}

}  // namespace
