// The authentication handshake between two processes over loopback: method
// agreement and fallback, exclusions, unsupported methods, the non-blocking
// server, the address check, the key exchange against honest and hostile
// peers, the certificate map and the splitting of names.
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include "auth_test_support.h"
#include "security_test_support.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Fixture for the handshake tests. Each test starts with alice as the claimed user over loopback
// and an unread certificate map, and finds no authentication method installed among those set
// aside. A test that needs NTSSPI installs the scripted one itself.
class AuthenticationTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY:2 D_FULLDEBUG"; }
    // The stale mark made by configure_alice_over_loopback matters because a loaded map, or a
    // failed load, is remembered for the whole process. Without it a test could run against the
    // map of the test before it.
    void SetUp() override {
        LoggedTest::SetUp();
        configure_alice_over_loopback();
    }
    // The scripted provider goes first. library_methods_ is a member, so it outlives this call and
    // puts the library's providers back only when the fixture is destroyed. In the other order,
    // the removal would wipe the restored NTSSPI entry.
    void TearDown() override {
        remove_scripted_method();
        Authentication::mark_map_file_stale();
        LoggedTest::TearDown();
    }
    // The handshake with only the methods the test installs: the library's
    // own, registered at start-up, are put aside until the test ends.
    MethodProvidersSetAside library_methods_{AUTH_METHOD_NTSSPI, AUTH_METHOD_SSL, AUTH_METHOD_KERBEROS,
                                             AUTH_METHOD_PASSWORD};
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

// Runs each pair of method lists through a whole authentication in two processes and compares
// result, method and newest error on both ends. The server's order decides among the shared
// methods: the first two rows offer the same client list and differ only in what the server puts
// first.
TEST_F(AuthenticationTest, MethodListsAgreeFallBackOrFail) {
    // The number in an "Unsupported method" error is the agreed method's bit: 4 for FS, 8 for
    // FS_REMOTE, 512 for PASSWORD. Those rows end without a fallback even where both lists share
    // CLAIMTOBE, whereas a failed NTSSPI is dropped from the next mask and the next method is
    // tried.
    const struct {
        const char* client;
        const char* server;
        bool scripted_installed;
        bool scripted_succeeds;
        int result;                // on both ends
        const char* method;        // on both ends; "<null>" on failure
        const char* client_error;  // newest entry of the client's stack, or ""
        const char* server_error;
    } cases[] = {
        {"NTSSPI,CLAIMTOBE", "CLAIMTOBE,NTSSPI", true, true, 1, "CLAIMTOBE", "", ""},
        {"NTSSPI,CLAIMTOBE", "NTSSPI,CLAIMTOBE", true, true, 1, "NTSSPI", "", ""},
        // The agreed method fails on both ends: the next mask lacks it and
        // the next shared method succeeds.
        {"NTSSPI,CLAIMTOBE", "NTSSPI,CLAIMTOBE", true, false, 1, "CLAIMTOBE",
         "AUTHENTICATE:1004:Failed to authenticate using NTSSPI",
         "AUTHENTICATE:1004:Failed to authenticate using NTSSPI"},
        // An NTSSPI that cannot start is never offered: no failure to recover from.
        {"NTSSPI,CLAIMTOBE", "NTSSPI,CLAIMTOBE", false, true, 1, "CLAIMTOBE", "", ""},
        {"CLAIMTOBE", "ANONYMOUS", true, true, 0, "<null>", "AUTHENTICATE:1003:Failed to authenticate with any method",
         "AUTHENTICATE:1003:Failed to authenticate with any method"},
        {"NTSSPI", "NTSSPI", true, false, 0, "<null>", "AUTHENTICATE:1003:Failed to authenticate with any method",
         "AUTHENTICATE:1003:Failed to authenticate with any method"},
        {"GSI", "GSI,CLAIMTOBE", true, true, 0, "<null>", "AUTHENTICATE:1003:Failed to authenticate with any method",
         "AUTHENTICATE:1003:Failed to authenticate with any method"},
        {"MUNGE", "MUNGE,CLAIMTOBE", true, true, 0, "<null>",
         "AUTHENTICATE:1003:Failed to authenticate with any method",
         "AUTHENTICATE:1003:Failed to authenticate with any method"},
        {"KERBEROS, SSL", "KERBEROS,SSL,CLAIMTOBE", true, true, 0, "<null>",
         "AUTHENTICATE:1003:Failed to authenticate with any method",
         "AUTHENTICATE:1003:Failed to authenticate with any method"},
        {"FS", "FS", true, true, 0, "<null>", "AUTHENTICATE:1003:Failure.  Unsupported method: 4",
         "AUTHENTICATE:1003:Failure.  Unsupported method: 4"},
        {"FS_REMOTE,CLAIMTOBE", "FS_REMOTE", true, true, 0, "<null>",
         "AUTHENTICATE:1003:Failure.  Unsupported method: 8", "AUTHENTICATE:1003:Failure.  Unsupported method: 8"},
        {"PASSWORD,CLAIMTOBE", "PASSWORD,CLAIMTOBE", true, true, 0, "<null>",
         "AUTHENTICATE:1003:Failure.  Unsupported method: 512", "AUTHENTICATE:1003:Failure.  Unsupported method: 512"},
        {"ANONYMOUS", "anonymous", true, true, 1, "ANONYMOUS", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " against " + c.server);
        // The provider must be settled before run_two_processes forks, because the child works on
        // a copy of this process's state. Changing it afterwards would reach the client only.
        if (c.scripted_installed) {
            install_scripted_method({c.scripted_succeeds, true, nullptr});
        } else {
            // Providers stay installed from one row to the next, so a row that wants none has to
            // clear the one left by the row before.
            remove_scripted_method();
        }
        AuthRun run = run_two_processes([&](ReliSock& s) { return authenticate_with(s, c.client); },
                                        [&](ReliSock& s) { return authenticate_with(s, c.server); });
        EXPECT_EQ(run.client.result, c.result);
        EXPECT_EQ(run.server.result, c.result);
        EXPECT_EQ(run.client.method, c.method);
        EXPECT_EQ(run.server.method, c.method);
        // joinedText puts the newest entry first and separates entries with '|'. When there is no
        // '|', find returns npos and substr keeps the whole text, so a single entry or an empty
        // stack compares correctly too.
        EXPECT_EQ(run.client.errors.substr(0, run.client.errors.find('|')), c.client_error);
        EXPECT_EQ(run.server.errors.substr(0, run.server.errors.find('|')), c.server_error);
    }
}

// Drives the two handshake halves directly, without running a method. One connection serves all
// rows because each handshake is balanced: one mask goes out and one choice comes back, leaving
// the stream ready for the next row.
TEST_F(AuthenticationTest, MaskAndChoiceOnTheWire) {
    install_scripted_method();
    Listener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    // Masks are sums of method bits: 18 is NTSSPI 16 plus CLAIMTOBE 2, and 146 adds ANONYMOUS 128.
    // The choice is the first entry of the server's list that the mask contains, so
    // "ANONYMOUS,NTSSPI" against 146 gives 128. An empty mask gives 0.
    const struct {
        const char* client;
        const char* server;
        int mask;
        int choice;
    } cases[] = {
        {"NTSSPI,CLAIMTOBE", "CLAIMTOBE,NTSSPI", 18, 2},
        {"NTSSPI CLAIMTOBE ANONYMOUS", "ANONYMOUS,NTSSPI", 146, 128},
        {"GSI,CLAIMTOBE", "GSI,CLAIMTOBE", 2, 2},  // GSI never leaves the client
        {"GSI", "GSI", 0, 0},
        {"MUNGE", "MUNGE", 0, 0},
        {"bogus,CLAIMTOBE", "CLAIMTOBE", 2, 2},
        {"", "CLAIMTOBE", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        Authentication server_auth(server.get());
        int answered = -9;
        // Each half waits for the other's message, so the answering side needs its own thread. The
        // result is read only after join, which also keeps server_auth and the row alive for as
        // long as the thread uses them.
        std::thread peer([&] { answered = server_auth.answer_handshake(c.server, false); });
        Authentication client_auth(client.get());
        EXPECT_EQ(client_auth.handshake(c.client), c.choice);
        peer.join();
        EXPECT_EQ(answered, c.choice);
        // A listed method can be dropped before the mask is sent, as GSI is, so the bits of the
        // bare list may exceed the expected mask. That is why this tests inclusion and not
        // equality.
        EXPECT_EQ(SecMan::methodBitmask(c.client) & c.mask, c.mask);
    }
    EXPECT_TRUE(logged("HANDSHAKE: excluding GSI: This version of Varkel doesn't support GSI security"));
    EXPECT_TRUE(logged("HANDSHAKE: excluding Munge: Initialization failed"));
}

// Whatever a server answers, a blocking client runs only a method it
// offered and ends with success or failure, never "in progress".
TEST_F(AuthenticationTest, ServerChoiceOutsideTheMaskFailsTheClient) {
    // NTSSPI has to be installed so that the client has something to offer. Otherwise its mask
    // would be 0 and the check on the server's choice would not be what ends the call.
    install_scripted_method();
    Listener listener;
    // Overlapping the mask is not enough for a choice to be accepted. 80 is NTSSPI 16 plus
    // Kerberos 64, and both -2 and -7 have bit 16 set in two's complement, so a plain "choice &
    // mask" test would let all three through.
    const struct {
        int choice;
        const char* error;
    } cases[] = {
        {AUTH_METHOD_CLAIMTOBE, "AUTHENTICATE:1003:Failure.  Server chose method 2, which was not offered"},
        {AUTH_METHOD_ANONYMOUS, "AUTHENTICATE:1003:Failure.  Server chose method 128, which was not offered"},
        {AUTH_METHOD_NTSSPI | AUTH_METHOD_KERBEROS,
         "AUTHENTICATE:1003:Failure.  Server chose method 80, which was not offered"},
        {-2, "AUTHENTICATE:1003:Failure.  Server chose method -2, which was not offered"},
        {-7, "AUTHENTICATE:1003:Failure.  Server chose method -7, which was not offered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        // The connection is made anew for each row because the peer closes its end after sending
        // the choice. A client that went on to run a method would then meet the end of the stream.
        std::unique_ptr<ReliSock> client = listener.connect();
        std::unique_ptr<ReliSock> server = listener.accept();
        int mask = -1;
        std::thread peer([&] {
            server->decode();
            if (!server->get(mask) || !server->end_of_message()) return;
            int choice = c.choice;
            server->encode();
            if (!server->put(choice) || !server->end_of_message()) return;
            server->close();
        });
        Authentication auth(client.get());
        ErrorStack errors;
        EXPECT_EQ(auth.authenticate(nullptr, "NTSSPI", &errors, 20, false), Authentication::kFailed);
        peer.join();
        EXPECT_EQ(mask, AUTH_METHOD_NTSSPI);
        // rfind with start position 0 can match only at the beginning, so this asks whether the
        // newest error starts with the expected text and ignores older entries behind it.
        EXPECT_EQ(errors.joinedText().rfind(c.error, 0), 0u) << errors.joinedText();
        EXPECT_FALSE(auth.is_authenticated());
    }
    EXPECT_TRUE(logged("which this client did not offer; failing."));
}

// A server choice of GSI is replaced by a new pick without it; Kerberos or
// SSL that cannot start leave no method at all; MUNGE becomes 0.  The
// client's mask is sent raw here, as a peer that does not exclude them.
TEST_F(AuthenticationTest, ServerPickTableAgainstRawMasks) {
    // No thread is needed here. The mask is written before the server reads it, and the answer
    // waits in the socket until the client reads it, so one thread can play both ends in turn.
    Listener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    // Each mask holds the listed method's bit plus CLAIMTOBE 2: 34 is 32 + 2 for GSI, 66 is 64 +
    // 2, 258 is 256 + 2 and 1026 is 1024 + 2. Only GSI and NTSSPI give way to CLAIMTOBE; for the
    // other three the answer is 0 although CLAIMTOBE is shared.
    const struct {
        const char* server;
        int mask;
        int choice;
    } cases[] = {
        {"CLAIMTOBE,NTSSPI", 18, 2},   {"GSI,CLAIMTOBE", 34, 2},
        {"KERBEROS,CLAIMTOBE", 66, 0}, {"SSL,CLAIMTOBE", 258, 0},
        {"MUNGE,CLAIMTOBE", 1026, 0},  {"NTSSPI,CLAIMTOBE", 18, 2},  // no NTSSPI provider: left out of the pick
        {"ANONYMOUS", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        int mask = c.mask;
        client->encode();
        ASSERT_TRUE(client->put(mask) && client->end_of_message());
        Authentication server_auth(server.get());
        EXPECT_EQ(server_auth.answer_handshake(c.server, false), c.choice);
        int choice = -1;
        client->decode();
        ASSERT_TRUE(client->get(choice) && client->end_of_message());
        EXPECT_EQ(choice, c.choice);
    }
    // pick_method is the bare choice by list order and does not look at providers. "NTSSPI
    // CLAIMTOBE" against 18 therefore gives 16 here, while answer_handshake gave 2 for the same
    // methods because no NTSSPI provider is installed.
    EXPECT_EQ(Authentication::pick_method("CLAIMTOBE,NTSSPI", 18), 2);
    EXPECT_EQ(Authentication::pick_method("NTSSPI CLAIMTOBE", 18), 16);
    EXPECT_EQ(Authentication::pick_method("", 18), 0);
    EXPECT_TRUE(logged("HANDSHAKE: excluding KERBEROS: Initialization failed"));
    EXPECT_TRUE(logged("HANDSHAKE: excluding SSL: Initialization failed"));
    EXPECT_TRUE(logged("HANDSHAKE: excluding NTSSPI: Initialization failed"));
}

// Here a provider exists but its can_start refuses, unlike the rows above that have no provider at
// all. The reason it fills in ends up in the log line, and the empty error stack shows that NTSSPI
// was left out beforehand and not tried and failed.
TEST_F(AuthenticationTest, NtsspiThatCannotStartIsExcludedAtOnce) {
    install_scripted_method({true, false, nullptr});
    AuthRun run = run_two_processes([](ReliSock& s) { return authenticate_with(s, "NTSSPI,CLAIMTOBE"); },
                                    [](ReliSock& s) { return authenticate_with(s, "NTSSPI,CLAIMTOBE"); });
    EXPECT_EQ(run.client.result, 1);
    EXPECT_EQ(run.server.method, "CLAIMTOBE");
    EXPECT_EQ(run.client.errors, "");
    EXPECT_TRUE(logged("HANDSHAKE: excluding NTSSPI: no credentials"));
}

TEST_F(AuthenticationTest, NonBlockingServerWaitsForTheMask) {
    Listener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    Authentication server_auth(server.get());
    ErrorStack server_errors;
    // The client has sent nothing yet, so the server has no mask to read. It must report that it
    // is still in progress and leave the error stack empty, since waiting is not a failure.
    ASSERT_EQ(server_auth.authenticate(nullptr, "CLAIMTOBE", &server_errors, -1, true), Authentication::kInProgress);
    EXPECT_TRUE(server_errors.isEmpty());

    AuthOutcome client_outcome;
    std::thread peer([&] { client_outcome = authenticate_with(*client, "CLAIMTOBE"); });
    int result = Authentication::kInProgress;
    // The same Authentication object carries the state between calls. Polling before each
    // continuation waits for data to arrive, so the loop does not spin while the client is still
    // working.
    while (result == Authentication::kInProgress) {
        struct pollfd p {
            server->get_file_desc(), POLLIN, 0
        };
        ASSERT_GE(poll(&p, 1, 20000), 1);
        result = server_auth.authenticate_continue(&server_errors, true);
    }
    peer.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(client_outcome.result, 1);
    EXPECT_STREQ(server_auth.owner(), "alice");
    EXPECT_STREQ(server_auth.getMethodUsed(), "CLAIMTOBE");
}

// Time spent in a failed method counts: once the deadline has passed, the
// next pass ends both sides with 1006 instead of trying the next method.
TEST_F(AuthenticationTest, DeadlineStopsTheFallback) {
    // Both ends run in this process, on two threads, because they must share the test clock. In a
    // forked child the step would move only the child's copy, and the client would never see the
    // deadline pass.
    ScriptedMethodScript script;
    script.succeeds = false;
    script.clock = &testclock::now();
    // The step is larger than the 20 second timeout that authenticate_with gives. Starting at
    // 1700000000, the deadline is 1700000020, and the server moves the clock to 1700000030 before
    // it sends its verdict, so both ends are late when NTSSPI returns.
    script.clock_step = 30;
    install_scripted_method(script);
    Listener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    AuthOutcome client_outcome;
    std::thread peer([&] { client_outcome = authenticate_with(*client, "NTSSPI,CLAIMTOBE"); });
    AuthOutcome server_outcome = authenticate_with(*server, "NTSSPI,CLAIMTOBE");
    peer.join();
    // The newest entry comes first, so the deadline error precedes the NTSSPI failure that used up
    // the time. CLAIMTOBE, though shared, leaves no trace because it is never started.
    const std::string expected =
        "AUTHENTICATE:1006:exceeded 1700000020 deadline during authentication|"
        "AUTHENTICATE:1004:Failed to authenticate using NTSSPI";
    EXPECT_EQ(server_outcome.result, 0);
    EXPECT_EQ(server_outcome.errors, expected);
    EXPECT_EQ(client_outcome.result, 0);
    EXPECT_EQ(client_outcome.errors, expected);
    EXPECT_TRUE(logged("AUTHENTICATE: exceeded deadline 1700000020"));
}

TEST_F(AuthenticationTest, StreamTimeoutIsLentForTheCall) {
    Listener listener;
    std::unique_ptr<ReliSock> client = listener.connect();
    std::unique_ptr<ReliSock> server = listener.accept();
    // The value 7 differs from every timeout passed below, so finding it again after each call
    // proves that it was put back, even though each of these calls fails.
    server->timeout(7);
    client->close();  // the handshake fails at once
    for (int timeout : {0, 3, -1}) {
        Authentication auth(server.get());
        ErrorStack errors;
        EXPECT_EQ(auth.authenticate("1.2.3.4", "CLAIMTOBE", &errors, timeout, false), 0);
        EXPECT_EQ(server->timeout_value(), 7);
        EXPECT_EQ(errors.codeAt(0), 1002);
    }
    EXPECT_TRUE(logged("AUTHENTICATE: setting timeout for 1.2.3.4 to 3."));
    EXPECT_TRUE(logged("AUTHENTICATE: handshake failed!"));
}

TEST_F(AuthenticationTest, AuthenticatedHostMustBeTheConnectionsPeer) {
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        param_table_set("DISABLE_AUTHENTICATION_IP_CHECK", disabled ? "true" : "false");
        install_scripted_method({true, true, "10.9.8.7"});
        AuthRun run = run_two_processes([](ReliSock& s) { return authenticate_with(s, "NTSSPI,CLAIMTOBE"); },
                                        [](ReliSock& s) { return authenticate_with(s, "NTSSPI,CLAIMTOBE"); });
        EXPECT_EQ(run.server.result, 1);
        if (disabled) {
            EXPECT_EQ(run.server.method, "NTSSPI");
            // The qualified name carries the domain in lower case, while the authenticated name
            // keeps the spelling the method set, so WINDOM appears differently in the two.
            EXPECT_EQ(run.server.fqu, "winuser@windom");
            EXPECT_EQ(run.server.name, "winuser@WINDOM");
        } else {
            EXPECT_EQ(run.server.method, "CLAIMTOBE");
            // The overall result is 1, yet the stack still holds what went wrong on the way: the
            // general NTSSPI failure in front, the address mismatch that caused it behind.
            EXPECT_EQ(run.server.errors,
                      "AUTHENTICATE:1004:Failed to authenticate using NTSSPI|"
                      "AUTHENTICATE:1004:authenticated remote host does not match connection address "
                      "(10.9.8.7 vs 127.0.0.1)");
        }
    }
    EXPECT_TRUE(
        logged("AUTHENTICATE: ERROR: authenticated remot ehost does not match connection address "
               "(10.9.8.7 vs 127.0.0.1); configure DISABLE_AUTHENTICATION_IP_CHECK=TRUE"));
}

// ---------------------------------------------------------------- key exchange

TEST_F(AuthenticationTest, KeyTravelsFromServerToClient) {
    // The bytes all differ, so a key that arrives cut short, shifted or still flipped by the
    // scripted wrap cannot compare equal.
    const unsigned char bytes[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                     13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // Where protection is required, NTSSPI passes because its wrapProtectsKey returns true. With
    // CLAIMTOBE and ANONYMOUS the server fails its own call, while the client ends as if there
    // were no key: success with an empty slot.
    const struct {
        const char* methods;
        bool server_has_key;
        bool require_protection;
        int client_result;
        int server_result;
        bool client_gets_key;
    } cases[] = {
        {"CLAIMTOBE", true, false, 1, 1, true},
        {"NTSSPI", true, true, 1, 1, true},
        {"CLAIMTOBE", false, false, 1, 1, false},
        // A key that must stay secret never crosses through a plain copy.
        {"CLAIMTOBE", true, true, 1, 0, false},
        {"ANONYMOUS", true, true, 1, 0, false},
    };
    install_scripted_method();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.methods) + (c.require_protection ? " protected" : ""));
        AuthRun run = run_two_processes(
            [&](ReliSock& s) {
                // Whatever the slot held, the exchange decides what it holds after.
                auto slot = std::make_unique<CipherKey>(bytes, 3, CIPHER_NONE, 0);
                return authenticate_with(s, c.methods, &slot);
            },
            [&](ReliSock& s) {
                // A null slot still goes in by address, which selects the overload with the key
                // exchange. The server then has no key to give, and that counts as success on both
                // ends. Only the server asks for protection.
                std::unique_ptr<CipherKey> slot;
                if (c.server_has_key) slot = std::make_unique<CipherKey>(bytes, 24, CIPHER_BLOWFISH, 3600);
                return authenticate_with(s, c.methods, &slot, c.require_protection);
            });
        EXPECT_EQ(run.client.result, c.client_result);
        EXPECT_EQ(run.server.result, c.server_result);
        // The client began with a 3-byte key, so a false value here shows that the exchange
        // emptied the slot and did not merely leave it alone.
        EXPECT_EQ(run.client.has_key, c.client_gets_key);
        if (c.client_gets_key) {
            EXPECT_EQ(run.client.key, std::string(reinterpret_cast<const char*>(bytes), 24));
        }
        if (c.server_result == 0) {
            EXPECT_EQ(run.server.errors.substr(0, run.server.errors.find('|')),
                      "AUTHENTICATE:1005:Failed to securely exchange session key");
        }
    }
}

// A server that speaks the handshake and the anonymous method honestly and
// then sends the key message the case gives.
struct HostileKeyPeer {
    // In order: key length, protocol, duration and wrapped length. The row {4, 1, 60, 4} ends as a
    // 4-byte Blowfish key with duration 60. A shorter list ends the message early.
    std::vector<int> ints;  // after has_key 1
    // Independent of the wrapped length stated in ints, so a row can announce 32 bytes and send 8.
    int raw_bytes = 0;      // bytes of 0x41 after the ints
    bool has_key = true;
};

// Plays the server by hand, in the order the client reads: the choice, the anonymous method's
// status, has_key, then the key fields and data as one message. The mask must be read although its
// value is not used. The function returns void because the ASSERT macros require it.
void serve_hostile_key(ReliSock& s, const HostileKeyPeer& peer) {
    int mask = 0;
    s.decode();
    ASSERT_TRUE(s.get(mask) && s.end_of_message());
    int choice = AUTH_METHOD_ANONYMOUS, status = 1, has_key = peer.has_key ? 1 : 0;
    s.encode();
    ASSERT_TRUE(s.put(choice) && s.end_of_message());
    ASSERT_TRUE(s.put(status) && s.end_of_message());
    ASSERT_TRUE(s.put(has_key) && s.end_of_message());
    if (!peer.has_key) return;
    for (int value : peer.ints) {
        ASSERT_TRUE(s.put(value));
    }
    std::vector<unsigned char> raw(static_cast<size_t>(peer.raw_bytes), 0x41);
    if (!raw.empty()) {
        ASSERT_EQ(s.write_bytes(raw.data(), peer.raw_bytes), peer.raw_bytes);
    }
    ASSERT_TRUE(s.end_of_message());
}

TEST_F(AuthenticationTest, HostileKeyMessagesFailCleanly) {
    // The key length may be smaller than the data but not larger: 2 out of 4 bytes gives "AA",
    // while 40 out of 24 fails. The old key survives only when the message stops before all four
    // numbers are read; later failures leave the slot empty.
    const struct {
        const char* what;
        HostileKeyPeer peer;
        int result;
        bool slot_kept;   // the slot keeps the old key (a read failed before any length)
        const char* key;  // what the slot holds on success
    } cases[] = {
        {"honest", {{4, 1, 60, 4}, 4, true}, 1, false, "AAAA"},
        {"key shorter than the data", {{2, 1, 60, 4}, 4, true}, 1, false, "AA"},
        {"negative wrapped length", {{4, 1, 60, -1}, 0, true}, 0, false, nullptr},
        {"zero wrapped length", {{4, 1, 60, 0}, 0, true}, 0, false, nullptr},
        {"huge wrapped length", {{4, 1, 60, 0x7fffffff}, 8, true}, 0, false, nullptr},
        {"just past the bound", {{4, 1, 60, Authentication::kMaxWrappedKeyLength + 1}, 8, true}, 0, false, nullptr},
        {"short data", {{4, 1, 60, 32}, 8, true}, 0, false, nullptr},
        {"key beyond the data", {{40, 1, 60, 24}, 24, true}, 0, false, nullptr},
        {"negative key length", {{-5, 1, 60, 4}, 4, true}, 0, false, nullptr},
        {"message ends after two ints", {{4, 1}, 0, true}, 0, true, nullptr},
        {"no key", {{}, 0, false}, 1, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener;
        std::unique_ptr<ReliSock> client = listener.connect();
        std::unique_ptr<ReliSock> server = listener.accept();
        std::thread peer([&] { serve_hostile_key(*server, c.peer); });
        // Bytes other than 0x41, and a length of 3, tell the old key apart from anything the peer
        // sends.
        const unsigned char old[] = {9, 9, 9};
        auto slot = std::make_unique<CipherKey>(old, 3, CIPHER_NONE, 0);
        AuthOutcome o = authenticate_with(*client, "ANONYMOUS", &slot);
        peer.join();
        EXPECT_EQ(o.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(o.errors.substr(0, o.errors.find('|')),
                      "AUTHENTICATE:1005:Failed to securely exchange session key");
        }
        // The slot can end in three states: still the old key, replaced by the received one, or
        // empty. The last covers both a rejected key and an honest "no key".
        if (c.slot_kept) {
            ASSERT_TRUE(slot);
            EXPECT_EQ(slot->keyLength(), 3);
        } else if (c.key) {
            ASSERT_TRUE(slot);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot->keyData()), slot->keyLength()), c.key);
            EXPECT_EQ(slot->getProtocol(), CIPHER_BLOWFISH);
            EXPECT_EQ(slot->duration(), 60);
        } else {
            EXPECT_FALSE(slot);
        }
    }
}

// ---------------------------------------------------------------- identities

TEST_F(AuthenticationTest, SplitUserAtDomain) {
    // The split is at the first '@', so "a@b@c" gives a and b@c. A name without '@' takes
    // UID_DOMAIN, or no domain when that is empty. "joe@" is different again: its domain is
    // present but empty, and UID_DOMAIN is not used.
    const struct {
        const char* name;
        const char* uid_domain;
        const char* user;
        const char* domain;  // null: none
    } cases[] = {
        {"joe@Example.COM", "uid.example", "joe", "Example.COM"},
        {"joe", "uid.example", "joe", "uid.example"},
        {"joe", "", "joe", nullptr},
        {"a@b@c", "uid.example", "a", "b@c"},
        {"joe@", "uid.example", "joe", ""},
        {"", "uid.example", "", "uid.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        param_table_set("UID_DOMAIN", c.uid_domain);
        std::string user;
        std::optional<std::string> domain;
        Authentication::split_user_at_domain(c.name, user, domain);
        EXPECT_EQ(user, c.user);
        ASSERT_EQ(domain.has_value(), c.domain != nullptr);
        if (c.domain) {
            EXPECT_EQ(*domain, c.domain);
        }
        std::string user2, domain2;
        Authentication::splitFullyQualifiedUser(c.name, user2, domain2);
        // This variant returns a plain string and cannot express a missing domain, so both "no
        // domain" and "empty domain" come back as "".
        EXPECT_EQ(domain2, c.domain ? c.domain : "");
    }
    EXPECT_TRUE(logged("AUTHENTICATION: UID_DOMAIN not defined."));
    std::string user;
    std::optional<std::string> domain;
    // The user part is cut to 255 characters: 300 x's in front of the '@' come back as 255.
    Authentication::split_user_at_domain((std::string(300, 'x') + "@late").c_str(), user, domain);
    EXPECT_EQ(user, std::string(255, 'x'));
}

TEST_F(AuthenticationTest, CertificateMapRenamesTheServersPeer) {
    std::string map = path("certmap");
    // The second line has an unclosed quote and must not stop the lines after it: bob, carl and
    // mallory are all mapped from lines below it.
    write_file(map,
               "CLAIMTOBE alice Alice@Mixed.Case\n"
               "this line is \"broken\n"
               "CLAIMTOBE bob robert\n"
               "CLAIMTOBE carl a@b@c\n"
               "CLAIMTOBE mallory varkel@Child\n");
    param_table_set("CERTIFICATE_MAPFILE", map.c_str());
    const struct {
        const char* claimed;
        int result;
        const char* user;
        const char* domain;
    } cases[] = {
        {"alice", 1, "Alice", "mixed.case"}, {"bob", 1, "robert", "uid.example"}, {"carl", 1, "a", "b@c"},
        {"dora", 1, "dora", "<null>"},       // not in the map: the method's names stand
        {"mallory", 0, "<null>", "<null>"},  // mapped onto a preset-session identity
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        param_table_set("SEC_CLAIMTOBE_USER", c.claimed);
        AuthRun run = run_two_processes([](ReliSock& s) { return authenticate_with(s, "CLAIMTOBE"); },
                                        [](ReliSock& s) { return authenticate_with(s, "CLAIMTOBE"); });
        EXPECT_EQ(run.server.result, c.result);
        EXPECT_EQ(run.server.user, c.user);
        EXPECT_EQ(run.server.domain, c.domain);
        EXPECT_EQ(run.client.result, 1);  // the client learns no name to refuse
    }
}

TEST_F(AuthenticationTest, UnopenableMapIsNotRetriedUntilStale) {
    std::string map = path("later");
    param_table_set("CERTIFICATE_MAPFILE", map.c_str());
    // Runs both ends in this process so that the memory of the map load lasts from one call to the
    // next. A forked server would take that memory with it when it ended, and each call would load
    // the map afresh.
    auto serve_once = [&]() {
        Listener listener;
        std::unique_ptr<ReliSock> client = listener.connect();
        std::unique_ptr<ReliSock> server = listener.accept();
        std::thread peer([&] { authenticate_with(*client, "CLAIMTOBE"); });
        AuthOutcome o = authenticate_with(*server, "CLAIMTOBE");
        peer.join();
        return o.user;
    };
    // The file does not exist yet. The failed load does not fail the authentication: the name
    // claimed by the method stands, and the log shows line -1 for a file that could not be opened.
    EXPECT_EQ(serve_once(), "alice");
    EXPECT_TRUE(logged("QVT: Error parsing " + map + " at line -1"));
    write_file(map, "CLAIMTOBE alice mapped@x\n");
    EXPECT_EQ(serve_once(), "alice");  // loaded once per staleness, failure or not
    Authentication::mark_map_file_stale();
    EXPECT_EQ(serve_once(), "mapped");
}

}  // namespace
