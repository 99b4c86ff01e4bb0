// Starting a command against the scripted daemon over loopback TCP: a new
// session negotiated, cached and mapped, then resumed; a client that does
// not negotiate; the daemon's refusals and malformed session records; the
// client holding the daemon to its own policy; deadlines and host
// authorisation; and the logging of key bytes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <set>

#include "peers/scripted_daemon.h"
#include "security_test_support.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/internal/varkel_auth_anonymous.h"
#include "varkel_io/security/internal/varkel_auth_claim.h"
#include "varkel_io/security/start_command_hooks.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Fixture for starting commands through SecMan against a ScriptedDaemon and comparing both ends.
// The client's result is kept in a Start, and the daemon's record of what arrived comes back from
// finish() as DaemonSaw entries, so a test finishes the daemon before it checks that record.
// Configuration, session cache and command map are shared by the whole process, which is why tests
// that loop over cases reset that state in each round and put changed settings back.
class StartCommandTest : public SecManTest {
protected:
    // The base SetUp has to come first, since these settings build on it. With CLAIMTOBE as the
    // default method and alice as the claimed user, authentication needs no outside service, and
    // alice is the name the denial text must contain.
    void SetUp() override {
        SecManTest::SetUp();
        use_loopback_for_connects();
        param_table_set("UID_DOMAIN", "uid.example");
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "BLOWFISH");
        Authentication::mark_map_file_stale();
    }
    // Holds copies of the texts, not pointers into the stream, because start() destroys its socket
    // before the test looks at the result.
    struct Start {
        StartCommandOutcome outcome;
        std::string errors;
        std::string address;
        std::string session;  // the session id the stream records
    };
    // Starts the command on a new connection and, when that succeeds, sends
    // the payload the daemon reads.
    static Start start(ScriptedDaemon& daemon, int command, int payload) {
        // The socket belongs to this function, so the connection closes on return. Two calls
        // therefore use two connections, and a script must allow for as many.
        std::unique_ptr<ReliSock> sock = daemon.connect();
        ErrorStack errors;
        SecMan secman;
        Start result;
        result.outcome = secman.startCommand(command, sock.get(), false, &errors);
        result.errors = errors.joinedText();
        // Both connect_address() and sessionId() may give null, and building a std::string from
        // null is undefined. An empty string stands for "not set" in the result.
        result.address = sock->connect_address() ? sock->connect_address() : "";
        result.session = sock->sessionId() ? sock->sessionId() : "";
        // A failed start sends no payload, so the daemon's record shows by its payload whether the
        // client went on.
        if (result.outcome == StartCommandDone) {
            sock->encode();
            EXPECT_TRUE(sock->code(payload));
            EXPECT_TRUE(sock->end_of_message());
        }
        return result;
    }
    // A blocking start on a UDP stream and, when it succeeds, the payload in
    // the same datagram.
    static Start startUdp(SafeSock& udp, int command, int payload) {
        // The caller owns the UDP socket here, so a test can start on the same one again after a
        // blocked attempt. The address and session fields of the result stay empty.
        ErrorStack errors;
        SecMan secman;
        Start result;
        result.outcome = secman.startCommand(command, &udp, false, &errors);
        result.errors = errors.joinedText();
        if (result.outcome == StartCommandDone) {
            udp.encode();
            EXPECT_TRUE(udp.code(payload));
            EXPECT_TRUE(udp.end_of_message());
        }
        return result;
    }
};

// The same command is started twice on separate connections. The first start leaves a cached
// session and mappings from address and command to its id; the second has to find them and resume
// without negotiating.
TEST_F(StartCommandTest, NewSessionIsCachedMappedAndResumed) {
    DaemonScript script;
    script.connections = 2;
    ScriptedDaemon daemon(script);
    Start first = start(daemon, 1001, 7);
    Start second = start(daemon, 1001, 8);
    std::vector<DaemonSaw> saw = daemon.finish();

    // These are fatal checks because the code below indexes saw[0] and saw[1], which exist only
    // when both connections were served.
    ASSERT_EQ(first.outcome, StartCommandDone) << first.errors;
    ASSERT_EQ(second.outcome, StartCommandDone) << second.errors;
    ASSERT_EQ(saw.size(), 2u);

    // The new session: the local policy, then the attributes of the request.
    compat_lodax::Lodax request = saw[0].requestRecord();
    EXPECT_EQ(saw[0].first, DC_AUTHENTICATE);
    // The names are checked as a subset, so a further attribute in the request does not fail the
    // test. What must not be sent is listed separately below; Sid is among those, because the
    // daemon hands out the id for a new session.
    const std::set<std::string> expected = {"AuthMethods",   "Authentication", "CryptoMethods",   "Encryption",
                                            "Enact",         "Integrity",      "NewSession",      "OutgoingNegotiation",
                                            "RemoteVersion", "ServerPid",      "SessionDuration", "SessionLease",
                                            "Subsystem",     "Command"};
    std::set<std::string> seen = names_of(request);
    for (const std::string& name : expected) EXPECT_TRUE(seen.count(name)) << name;
    for (const char* absent : {"UseSession", "Sid", "AuthCommand", "Cookie", "ServerCommandSock"}) {
        EXPECT_FALSE(seen.count(absent)) << absent;
    }
    EXPECT_EQ(text_of(request, "NewSession"), "YES");
    // NO marks a policy that is still a proposal. The resumed request further down carries YES,
    // since its policy was settled by the first exchange.
    EXPECT_EQ(text_of(request, "Enact"), "NO");
    long long command = 0;
    EXPECT_TRUE(request.LookupIntValue("Command", command));
    EXPECT_EQ(command, 1001);
    EXPECT_EQ(saw[0].payload, 7);

    // Mapped under {connect address,<command>} for each valid command.
    std::string sid;
    ASSERT_TRUE(SecMan::mappedSession(SecMan::commandKey(first.address, 1001), sid));
    EXPECT_EQ(sid, "peer-session-1");
    // Command 1002 was never started. Its mapping can only come from the valid commands the daemon
    // listed with the session.
    ASSERT_TRUE(SecMan::mappedSession(SecMan::commandKey(first.address, 1002), sid));
    EXPECT_EQ(sid, "peer-session-1");
    KeyCacheEntry* entry = nullptr;
    // A mapping gives just an id, so the cache is asked as well: a mapped id without a live entry
    // could not be resumed.
    ASSERT_TRUE(SecMan::lookupLiveSession("peer-session-1", entry));

    // The resumed session: the whole cached policy, UseSession, no reply
    // read and, with the daemon's version known, no authentication.
    compat_lodax::Lodax resumed = saw[1].requestRecord();
    EXPECT_EQ(text_of(resumed, "UseSession"), "YES");
    EXPECT_EQ(text_of(resumed, "Sid"), "peer-session-1");
    EXPECT_EQ(text_of(resumed, "Enact"), "YES");
    for (const char* absent : {"NewSession", "ServerPid", "ParentUniqueID"}) {
        EXPECT_FALSE(resumed.Lookup(absent)) << absent;
    }
    EXPECT_FALSE(saw[1].authenticated);
    EXPECT_EQ(saw[1].payload, 8);

    // Both streams record the session their command runs in.
    EXPECT_EQ(first.session, "peer-session-1");
    EXPECT_EQ(second.session, "peer-session-1");
}

// Two starts are made in each round, with authentication REQUIRED so that the first one
// authenticates either way. The rounds differ only in whether the daemon's reply names its
// version, which decides what the resumed start does.
TEST_F(StartCommandTest, ResumedSessionReauthenticatesOnlyWithoutTheDaemonsVersion) {
    param_table_set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
    for (bool daemon_sends_version : {true, false}) {
        SCOPED_TRACE(daemon_sends_version ? "version known" : "version unknown");
        // Without the reset, the session state of the first round would still be in the process
        // when the second round begins.
        SecMan::resetProcessStateForTests();
        DaemonScript script;
        script.connections = 2;
        // The hook runs on the daemon's reply before the client sees it, so deleting the attribute
        // gives the client a daemon of unknown version.
        if (!daemon_sends_version) script.alter_reply = [](compat_lodax::Lodax& r) { r.Delete("RemoteVersion"); };
        ScriptedDaemon daemon(script);
        Start first = start(daemon, 1001, 1);
        Start second = start(daemon, 1001, 2);
        std::vector<DaemonSaw> saw = daemon.finish();
        ASSERT_EQ(first.outcome, StartCommandDone) << first.errors;
        ASSERT_EQ(second.outcome, StartCommandDone) << second.errors;
        ASSERT_EQ(saw.size(), 2u);
        EXPECT_TRUE(saw[0].authenticated);
        // With the version known the second connection must not authenticate; with it removed it
        // must. The first connection is the control, as it authenticates in both rounds.
        EXPECT_EQ(saw[1].authenticated, !daemon_sends_version);
        EXPECT_EQ(saw[1].payload, 2);
        // The new session confirms its command under its key; not
        // authenticated again, the resumed one shows the session's key.
        EXPECT_EQ(saw[0].proof, 1001);
        // Here -1 means the daemon recorded no proof. Known version: authenticated is false and
        // the proof is 1001. Unknown version: authenticated is true and the proof is -1.
        EXPECT_EQ(saw[1].proof, daemon_sends_version ? 1001 : -1);
    }
}

TEST_F(StartCommandTest, ClientThatNeverNegotiatesSendsOnlyTheCommandNumber) {
    param_table_set("SEC_CLIENT_NEGOTIATION", "NEVER");
    ScriptedDaemon daemon(DaemonScript{});
    Start started = start(daemon, 1001, 5);
    std::vector<DaemonSaw> saw = daemon.finish();
    ASSERT_EQ(started.outcome, StartCommandDone) << started.errors;
    ASSERT_EQ(saw.size(), 1u);
    EXPECT_EQ(saw[0].first, 1001);
    EXPECT_EQ(saw[0].payload, 5);
    // The start leaves its message open after the command number, so the payload that start()
    // codes next travels in that same message, and start() is what ends it.
    EXPECT_TRUE(saw[0].payload_with_command);
    // Without negotiation there is no session, hence nothing to map.
    EXPECT_EQ(SecMan::commandMapSize(), 0u);
}

// Each row breaks one step of an otherwise working start, either through the client's settings or
// by altering what the daemon sends. The start must then fail with that row's error as its newest
// entry.
TEST_F(StartCommandTest, FailuresReportTheirEntryAndCacheNothing) {
    // Both helpers return hooks that capture the pointers by value. That is sound because the rows
    // pass string literals, which outlive the daemon that runs the hooks.
    auto drop = [](const char* name) { return [name](compat_lodax::Lodax& record) { record.Delete(name); }; };
    auto set = [](const char* name, const char* value) {
        return [name, value](compat_lodax::Lodax& record) { record.InsertLiteral(name, value); };
    };
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> settings;
        // The first hook changes the daemon's answer to the policy request, the second the session
        // record that follows it. Null leaves that record as the daemon made it.
        std::function<void(compat_lodax::Lodax&)> reply, session;
        std::string error;  // newest entry of the stack
    } cases[] = {
        {"denied after authentication",
         {{"SEC_CLIENT_AUTHENTICATION", "REQUIRED"}},
         nullptr,
         set("ReturnCode", "DENIED"),
         "SECMAN:2010:Received \"DENIED\" from server for user alice using method CLAIMTOBE."},
        {"denied without authentication",
         {{"SEC_CLIENT_AUTHENTICATION", "NEVER"}},
         nullptr,
         set("ReturnCode", "DENIED"),
         "SECMAN:2010:Received \"DENIED\" from server for user unauthenticated@unmapped using no authentication "
         "method, which may imply host-based security.  Our address was '127.0.0.1', and server's address was "
         "'127.0.0.1'.  Check your ALLOW settings and IP protocols."},
        {"no Sid", {}, nullptr, drop("Sid"), "SECMAN:2005:Failed to lookup session id."},
        {"no ValidCommands",
         {},
         nullptr,
         drop("ValidCommands"),
         "SECMAN:2005:Protocol Failure: Unable to lookup valid commands."},
        // The daemon may not weaken or force what the client decided.
        {"encryption REQUIRED answered NO",
         {{"SEC_CLIENT_ENCRYPTION", "REQUIRED"}},
         set("Encryption", "NO"),
         nullptr,
         "SECMAN:2005:Protocol Error: server answered Encryption NO against the local REQUIRED."},
        {"integrity NEVER answered YES",
         {{"SEC_CLIENT_INTEGRITY", "NEVER"}},
         set("Integrity", "YES"),
         nullptr,
         "SECMAN:2005:Protocol Error: server answered Integrity YES against the local NEVER."},
        {"authentication REQUIRED made optional",
         {{"SEC_CLIENT_AUTHENTICATION", "REQUIRED"}},
         [](compat_lodax::Lodax& r) { r.InsertLiteral("AuthRequired", false); },
         nullptr,
         "SECMAN:2005:Protocol Error: server made authentication optional against the local REQUIRED."},
        // A claimed identity carries the key in the clear.
        {"claim-to-be key under REQUIRED encryption",
         {{"SEC_CLIENT_ENCRYPTION", "REQUIRED"}, {"SEC_CLIENT_AUTHENTICATION", "REQUIRED"}},
         nullptr,
         nullptr,
         "SECMAN:2006:Failed to establish a crypto key."},
        {"server denied by DENY_CLIENT", {{"DENY_CLIENT", "*"}}, nullptr, nullptr, "SECMAN:2009:DENIED authorization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SecMan::resetProcessStateForTests();
        // The settings must be in place before reconfig(), and both come before the daemon and the
        // start. They are taken out again at the end of the round so that a row such as
        // DENY_CLIENT "*" does not decide the next one.
        for (const auto& setting : c.settings) param_table_set(setting.first, setting.second);
        SecMan::reconfig();
        DaemonScript script;
        script.alter_reply = c.reply;
        script.alter_session = c.session;
        ScriptedDaemon daemon(script);
        Start started = start(daemon, 1001, 1);
        daemon.finish();
        EXPECT_EQ(started.outcome, StartCommandError);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The expected text has to be the newest entry; older entries may follow it.
        EXPECT_EQ(started.errors.rfind(c.error, 0), 0u) << started.errors;
        // The search is case-sensitive, so it picks out only the row labelled "server denied by
        // DENY_CLIENT"; "denied after authentication" does not match. The label thus decides
        // whether the map is checked, and rewording it changes the test.
        if (std::string(c.what).find("DENY") == std::string::npos) {
            EXPECT_EQ(SecMan::commandMapSize(), 0u);
        }
        // A null value undoes the setting, and the reconfig() after the loop makes the removal
        // take effect.
        for (const auto& setting : c.settings) param_table_set(setting.first, nullptr);
        SecMan::reconfig();
    }
}

// A hostile daemon answers the client's mask with a weak method it was not
// offered and plays that method's server side to the end, so a client that
// ran it would authenticate and send its command.
bool answer_with_method(ReliSock& sock, int choice) {
    // The client speaks first, so its mask has to be read to the end of the message before an
    // answer can go out. The value itself is ignored, because the point is to choose whatever the
    // test says.
    int mask = 0;
    sock.decode();
    if (!sock.get(mask) || !sock.end_of_message()) return false;
    sock.encode();
    if (!sock.put(choice) || !sock.end_of_message()) return false;
    std::unique_ptr<Varkel_Auth_Base> method;
    // Only these two choices have a server side to play. For -2 no object is made, so the function
    // returns false after sending its answer.
    if (choice == AUTH_METHOD_CLAIMTOBE) method = std::make_unique<Varkel_Auth_Claim>(&sock);
    if (choice == AUTH_METHOD_ANONYMOUS) method = std::make_unique<Varkel_Auth_Anonymous>(&sock);
    if (!method || method->authenticate(nullptr, nullptr, false) != Varkel_Auth_Base::kAuthSucceeded) return false;
    // A zero in place of a key closes the exchange once the method has succeeded. Sending it means
    // a client that did accept the method would find nothing missing and go on to its command.
    int no_key = 0;
    sock.encode();
    return sock.put(no_key) && sock.end_of_message();
}

// The daemon can name a weak method at two points: in the AuthMethodsList of its reply and in the
// choice it makes during authentication. The rows cover both together and the choice alone. Since
// authentication is REQUIRED, the client cannot get by without a method and has to fail.
TEST_F(StartCommandTest, HostileDaemonCannotTalkTheClientDownToAWeakerMethod) {
    param_table_set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
    const struct {
        const char* daemon_lists;  // the daemon's AuthMethodsList; null: as reconciled
        // The errors show the choice as a number: AUTH_METHOD_CLAIMTOBE appears as 2 and
        // AUTH_METHOD_ANONYMOUS as 128.
        int choice;
        const char* error;  // newest entry of the stack
    } cases[] = {
        {"CLAIMTOBE", AUTH_METHOD_CLAIMTOBE,
         "AUTHENTICATE:1003:Failure.  Server chose method 2, which was not offered"},
        {"ANONYMOUS,CLAIMTOBE", AUTH_METHOD_ANONYMOUS,
         "AUTHENTICATE:1003:Failure.  Server chose method 128, which was not offered"},
        {nullptr, AUTH_METHOD_CLAIMTOBE, "AUTHENTICATE:1003:Failure.  Server chose method 2, which was not offered"},
        {nullptr, AUTH_METHOD_ANONYMOUS, "AUTHENTICATE:1003:Failure.  Server chose method 128, which was not offered"},
        // "Would block" is no method either; a blocking start never waits on it.
        {nullptr, -2, "AUTHENTICATE:1003:Failure.  Server chose method -2, which was not offered"},
    };
    // Three permitted methods against five rows give fifteen rounds. The client's own list takes
    // the place of the CLAIMTOBE default from SetUp, so neither weak method is among those it
    // offers.
    for (const char* allowed : {"KERBEROS", "SSL", "NTSSPI"}) {
        param_table_set("SEC_CLIENT_AUTHENTICATION_METHODS", allowed);
        SecMan::reconfig();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(allowed) + " against " + (c.daemon_lists ? c.daemon_lists : "its own list") +
                         " and choice " + std::to_string(c.choice));
            SecMan::resetProcessStateForTests();
            DaemonScript script;
            // The hooks get their own copies of the pointer and the number, so they do not depend
            // on the loop's reference. A null list leaves the reply's AuthMethodsList alone.
            const char* lists = c.daemon_lists;
            script.alter_reply = [lists](compat_lodax::Lodax& reply) {
                if (lists) reply.InsertLiteral("AuthMethodsList", lists);
            };
            const int choice = c.choice;
            script.authenticate = [choice](ReliSock& sock) { return answer_with_method(sock, choice); };
            ScriptedDaemon daemon(script);
            Start started = start(daemon, 1001, 9);
            std::vector<DaemonSaw> saw = daemon.finish();
            EXPECT_EQ(started.outcome, StartCommandError);
            EXPECT_EQ(started.errors.rfind(c.error, 0), 0u) << started.errors;
            ASSERT_EQ(saw.size(), 1u);
            // The daemon's record keeps -1 when no payload arrived, so the client stopped before
            // sending its command data.
            EXPECT_EQ(saw[0].payload, -1);
            EXPECT_EQ(SecMan::commandMapSize(), 0u);
        }
    }
    // Checked once after the loops, so it shows that the refusal was logged in some round, not in
    // each one.
    EXPECT_TRUE(logged("which this client did not offer; failing."));
    param_table_set("SEC_CLIENT_AUTHENTICATION_METHODS", nullptr);
    SecMan::reconfig();
}

// Two daemons that hand out the same session id: the second's session is
// not cached over the first's, and its commands are never mapped to the
// first's session (its key and its user).
TEST_F(StartCommandTest, SessionIdCachedForAnotherDaemonIsNotReused) {
    // Each daemon numbers its sessions from one, so both give out peer-session-1 on their first
    // connection. The second daemon serves two connections and gives peer-session-2 on the other.
    ScriptedDaemon first_daemon(DaemonScript{});
    DaemonScript script;
    script.connections = 2;
    ScriptedDaemon second_daemon(script);
    // Each daemon under its own contact, so that each has its own commands.
    auto start_at = [](ScriptedDaemon& daemon, int payload) {
        auto sock = std::make_unique<ReliSock>();
        sock->timeout(20);
        EXPECT_EQ(sock->connect(daemon.contact().c_str(), 0, false), 1);
        ErrorStack errors;
        Start result;
        // A temporary SecMan is enough, because the sessions and mappings that the next start
        // needs outlive the object.
        result.outcome = SecMan().startCommand(1001, sock.get(), false, &errors);
        result.errors = errors.joinedText();
        result.address = sock->connect_address() ? sock->connect_address() : "";
        result.session = sock->sessionId() ? sock->sessionId() : "";
        if (result.outcome == StartCommandDone) {
            sock->encode();
            // The message is ended only if the payload was coded, and one failed check covers both
            // steps.
            EXPECT_TRUE(sock->code(payload) && sock->end_of_message());
        }
        return result;
    };
    Start first = start_at(first_daemon, 1);
    Start second = start_at(second_daemon, 2);
    Start third = start_at(second_daemon, 3);
    std::vector<DaemonSaw> saw_first = first_daemon.finish();
    std::vector<DaemonSaw> saw_second = second_daemon.finish();
    ASSERT_EQ(first.outcome, StartCommandDone) << first.errors;
    ASSERT_EQ(second.outcome, StartCommandDone) << second.errors;
    ASSERT_EQ(third.outcome, StartCommandDone) << third.errors;
    ASSERT_EQ(saw_second.size(), 2u);

    EXPECT_TRUE(logged("SECMAN: session id peer-session-1 from "));
    EXPECT_TRUE(logged("is already cached for another session; not caching it."));
    // The second daemon's next command negotiates afresh, not under the
    // first daemon's session.
    EXPECT_EQ(text_of(saw_second[1].requestRecord(), "NewSession"), "YES");
    EXPECT_EQ(saw_second[1].payload, 3);
    std::string sid;
    // The second daemon's use of the same id must leave the first daemon's mapping as it was.
    ASSERT_TRUE(SecMan::mappedSession(SecMan::commandKey(first.address, 1001), sid));
    EXPECT_EQ(sid, "peer-session-1");
    // The address belongs to the second daemon. Its first session was not cached, so the mapping
    // found here comes from the third start, which received a fresh id.
    ASSERT_TRUE(SecMan::mappedSession(SecMan::commandKey(third.address, 1001), sid));
    EXPECT_EQ(sid, "peer-session-2");
    // The second command ran, yet its stream names no session: the id it was given belongs to the
    // first daemon's entry in the cache.
    EXPECT_EQ(second.session, "");
}

// The counterpart of the "claim-to-be key under REQUIRED encryption" row above. The same method
// fails there for want of a crypto key, but when encryption is merely PREFERRED the start goes on
// and the payload arrives.
TEST_F(StartCommandTest, ClaimToBeKeyWithPreferredEncryptionProceeds) {
    param_table_set("SEC_CLIENT_ENCRYPTION", "PREFERRED");
    param_table_set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
    ScriptedDaemon daemon(DaemonScript{});
    Start started = start(daemon, 1001, 3);
    std::vector<DaemonSaw> saw = daemon.finish();
    ASSERT_EQ(started.outcome, StartCommandDone) << started.errors;
    ASSERT_EQ(saw.size(), 1u);
    EXPECT_TRUE(saw[0].authenticated);
    EXPECT_EQ(saw[0].payload, 3);
}

TEST_F(StartCommandTest, ExpiredMappedSessionIsNegotiatedAfreshAndRemapped) {
    DaemonScript script;
    script.connections = 2;
    ScriptedDaemon daemon(script);
    Start first = start(daemon, 1001, 1);
    // The test clock is moved, so nothing waits. The jump has to pass the end of the first
    // session's life, or the second start would resume it and NewSession would be missing from its
    // request.
    testclock::now() += 3601;
    Start second = start(daemon, 1001, 2);
    std::vector<DaemonSaw> saw = daemon.finish();
    ASSERT_EQ(first.outcome, StartCommandDone) << first.errors;
    ASSERT_EQ(second.outcome, StartCommandDone) << second.errors;
    ASSERT_EQ(saw.size(), 2u);
    EXPECT_EQ(text_of(saw[1].requestRecord(), "NewSession"), "YES");
    std::string sid;
    ASSERT_TRUE(SecMan::mappedSession(SecMan::commandKey(second.address, 1001), sid));
    // The key is unchanged, as it is the same daemon and command, but it now leads to the new id.
    // The log line checked next shows that the expired entry was removed and not just passed over.
    EXPECT_EQ(sid, "peer-session-2");
    EXPECT_TRUE(logged("SECMAN: session id peer-session-1 not found, removed"));
}

TEST_F(StartCommandTest, PassedDeadlineFailsBeforeAnythingIsSent) {
    ScriptedDaemon daemon(DaemonScript{});
    // The test opens the connection itself because start() gives no chance to set a deadline
    // between connecting and starting.
    std::unique_ptr<ReliSock> sock = daemon.connect();
    sock->set_deadline_at(testclock::now() - 1);
    ErrorStack errors;
    SecMan secman;
    EXPECT_EQ(secman.startCommand(1001, sock.get(), false, &errors), StartCommandError);
    // Closing the socket before finish() lets the daemon see the connection end. Its record then
    // holds one connection with -1 as the first number, meaning that none was read.
    sock.reset();
    std::vector<DaemonSaw> saw = daemon.finish();
    EXPECT_EQ(errors.joinedText().rfind("SECMAN:2003:deadline for security handshake with ", 0), 0u)
        << errors.joinedText();
    ASSERT_EQ(saw.size(), 1u);
    EXPECT_EQ(saw[0].first, -1);
}

TEST_F(StartCommandTest, KeyBytesReachTheLogOnlyWhenAsked) {
    const CipherKey key = ScriptedDaemon::sessionKey();
    // This has to equal ScriptedDaemon::sessionKey() byte for byte, two lower-case digits each, 24
    // bytes from a0 to b7. If the daemon's key changes, this text and the shorter a0a1a2a3 in the
    // encryption test below must change with it.
    const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7";
    SecMan::logKeyBytes(D_ALWAYS, &key);
    // The absence has to be checked before printing is turned on, since the log keeps its earlier
    // lines and would contain KEYPRINTF from then on.
    EXPECT_FALSE(logged("KEYPRINTF"));

    param_table_set("SEC_DEBUG_PRINT_KEYS", "true");
    SecMan::logKeyBytes(D_ALWAYS, &key);
    // A null key is valid input and gives a line of its own.
    SecMan::logKeyBytes(D_ALWAYS, nullptr);
    EXPECT_TRUE(logged("KEYPRINTF: [32] " + hex + "\n"));
    EXPECT_TRUE(logged("KEYPRINTF: [NULL]\n"));
    EXPECT_TRUE(logged("SEC_DEBUG_PRINT_KEYS is on"));
    param_table_set("SEC_DEBUG_PRINT_KEYS", nullptr);
}

// What a connect and a start remember of the configuration is read again
// once it changes: three commands under one session, the key printing and
// the keep-alive interval changed before each.
TEST_F(StartCommandTest, ConfigurationChangesBetweenCommandsTakeEffect) {
    struct Step {
        // Null leaves the setting unset, so the first step runs on the default, while the last one
        // turns printing off by an explicit "false".
        const char* print_keys;
        const char* keepalive_interval;
        int idle;  // the socket's keep-alive idle time; -1: keep-alive off
        bool keys_printed;
    };
    const Step steps[] = {
        {nullptr, "30", 30, false},  // the new session
        {"true", "77", 77, true},    // resumed from the cache
        {"false", "-1", -1, false},  // resumed again
    };
    DaemonScript script;
    script.connections = 3;
    ScriptedDaemon daemon(script);
    // The log grows through the whole test, so each step compares the running count with that of
    // the step before.
    size_t printed_before = 0;
    int payload = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.keepalive_interval);
        // Both settings must be changed before the connect, as the keep-alive options are already
        // checked on the socket right after it, ahead of the start.
        param_table_set("SEC_DEBUG_PRINT_KEYS", step.print_keys);
        param_table_set("TCP_KEEPALIVE_INTERVAL", step.keepalive_interval);
        std::unique_ptr<ReliSock> sock = daemon.connect();
        // The start value -1 is one that the option check cannot accept, so a value that was never
        // filled in would show.
        int keepalive = -1, idle = -1;
        socklen_t length = sizeof keepalive;
        ASSERT_EQ(getsockopt(sock->get_file_desc(), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length), 0);
        EXPECT_EQ(keepalive, step.idle >= 0 ? 1 : 0);
        if (step.idle >= 0) {
            ASSERT_EQ(getsockopt(sock->get_file_desc(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
            EXPECT_EQ(idle, step.idle);
        }
        ErrorStack errors;
        SecMan secman;
        ASSERT_EQ(secman.startCommand(1001, sock.get(), false, &errors), StartCommandDone) << errors.joinedText();
        sock->encode();
        ++payload;
        EXPECT_TRUE(sock->code(payload));
        EXPECT_TRUE(sock->end_of_message());
        size_t printed = 0;
        const std::string log = log_text();
        // Searching on from one place past each hit counts every occurrence. If the second step
        // adds n lines, the counts run 0, n, n and the comparison below gives false, true, false,
        // as keys_printed expects.
        for (size_t at = log.find("KEYPRINTF"); at != std::string::npos; at = log.find("KEYPRINTF", at + 1)) ++printed;
        EXPECT_EQ(printed > printed_before, step.keys_printed);
        printed_before = printed;
    }
    std::vector<DaemonSaw> saw = daemon.finish();
    ASSERT_EQ(saw.size(), 3u);
    EXPECT_EQ(saw[2].payload, 3);
    // The last command still resumes the session, so the changes took effect without forcing a new
    // negotiation.
    EXPECT_EQ(text_of(saw[2].requestRecord(), "UseSession"), "YES");
}

TEST_F(StartCommandTest, SessionWithEncryptionLogsNoKeyByteByDefault) {
    param_table_set("SEC_CLIENT_ENCRYPTION", "PREFERRED");
    param_table_set("SEC_CLIENT_INTEGRITY", "PREFERRED");
    param_table_set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
    ScriptedDaemon daemon(DaemonScript{});
    Start started = start(daemon, 1001, 4);
    std::vector<DaemonSaw> saw = daemon.finish();
    ASSERT_EQ(started.outcome, StartCommandDone) << started.errors;
    ASSERT_EQ(saw.size(), 1u);
    EXPECT_EQ(saw[0].payload, 4);
    // This guards the two checks after it: without encryption turned on, a log free of key bytes
    // would prove little.
    EXPECT_TRUE(logged("SECMAN: successfully enabled encryption!"));
    EXPECT_FALSE(logged("KEYPRINTF"));
    // The first four bytes of the daemon's key in hex. This also catches key bytes logged under
    // some label other than KEYPRINTF.
    EXPECT_FALSE(logged("a0a1a2a3"));
}

}  // namespace

namespace {

class UdpStartCommandTest : public StartCommandTest {};

// A UDP command without a session first makes one over TCP to the same contact. Here the daemon
// denies that session, and the failure must reach the caller of the UDP start.
TEST_F(UdpStartCommandTest, FailedTcpSessionFailsTheUdpCommand) {
    DaemonScript script;
    script.alter_session = [](compat_lodax::Lodax& r) { r.InsertLiteral("ReturnCode", "DENIED"); };
    ScriptedDaemon daemon(script);
    SafeSock udp;
    ASSERT_EQ(udp.connect(daemon.contact().c_str(), 0), 1);
    ErrorStack errors;
    SecMan secman;
    EXPECT_EQ(secman.startCommand(1001, &udp, false, &errors), StartCommandError);
    daemon.finish();
    EXPECT_EQ(errors.joinedText().rfind("SECMAN:2004:Failed to create security session to ", 0), 0u)
        << errors.joinedText();
    // The reason for the TCP failure stays on the stack beneath the newer UDP entry, so the caller
    // can see both.
    EXPECT_NE(errors.joinedText().find("SECMAN:2010:Received \"DENIED\""), std::string::npos);
    EXPECT_EQ(SecMan::commandMapSize(), 0u);
}

// In the first row the new session lists 1001, so the datagram opens with DC_AUTHENTICATE and
// names that session. In the second the session covers only 1002, no mapping exists for 1001, and
// the datagram opens with the bare command number and names no session.
TEST_F(UdpStartCommandTest, UdpWithoutSessionMakesOneOverTcpFirst) {
    const struct {
        const char* valid_commands;
        int datagram_first;  // what the datagram starts with
        const char* sid;     // the session it names
    } cases[] = {
        {"1001,1002", DC_AUTHENTICATE, "peer-session-1"},
        {"1002", 1001, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.valid_commands);
        SecMan::resetProcessStateForTests();
        DaemonScript script;
        script.valid_commands = c.valid_commands;
        script.datagrams = 1;
        ScriptedDaemon daemon(script);
        SafeSock udp;
        ASSERT_EQ(udp.connect(daemon.contact().c_str(), 0), 1);
        Start started = startUdp(udp, 1001, 6);
        ASSERT_EQ(started.outcome, StartCommandDone) << started.errors;
        std::vector<DaemonSaw> saw = daemon.finish();
        // The TCP connection comes first in the record and the datagram second; the indexes below
        // depend on that order.
        ASSERT_EQ(saw.size(), 2u);

        compat_lodax::Lodax over_tcp = saw[0].requestRecord();
        EXPECT_EQ(saw[0].first, DC_AUTHENTICATE);
        long long command = 0, auth_command = 0;
        EXPECT_TRUE(over_tcp.LookupIntValue("Command", command));
        EXPECT_TRUE(over_tcp.LookupIntValue("AuthCommand", auth_command));
        // The TCP request asks only for a session, so Command is DC_AUTHENTICATE and the real
        // command moves to AuthCommand. In a direct TCP start, as in the first test, Command is
        // 1001 and AuthCommand is absent.
        EXPECT_EQ(command, DC_AUTHENTICATE);
        EXPECT_EQ(auth_command, 1001);

        EXPECT_EQ(saw[1].first, c.datagram_first);
        compat_lodax::Lodax datagram = saw[1].requestRecord();
        EXPECT_EQ(text_of(datagram, "Sid"), c.sid);
        EXPECT_EQ(saw[1].payload, 6);
        EXPECT_TRUE(saw[1].payload_with_command);
    }
}

}  // namespace

namespace {

// The daemon framework's part, played by the test: registered sockets are
// served one at a time once their stream can go on.
class FakeFramework : public StartCommandHooks {
public:
    // The object installs itself for the whole process and puts the earlier hooks back when
    // destroyed, so it must live as long as any start that may still call it. Such objects have to
    // be destroyed in the reverse order of their making.
    FakeFramework() { previous_ = set_start_command_hooks(this); }
    ~FakeFramework() override { set_start_command_hooks(previous_); }

    int registerSocket(Stream* stream, const char*, SocketHandler handler, const char*) override {
        // Refused attempts are counted too, which is how a test can tell that a registration was
        // tried. With refuse_with at 0 the socket is accepted and the answer is 1.
        ++registrations;
        if (refuse_with < 0) return refuse_with;
        registered_.emplace_back(stream, std::move(handler));
        return 1;
    }
    // Removes the first entry for the stream and returns at once, because erasing invalidates the
    // iterator. A stream that is not registered is ignored.
    void cancelSocket(Stream* stream) override {
        for (auto it = registered_.begin(); it != registered_.end(); ++it) {
            if (it->first == stream) {
                registered_.erase(it);
                return;
            }
        }
    }
    void incrementPendingSockets() override { ++pending; }
    void decrementPendingSockets() override { --pending; }
    // Null for both means that this process has no command address or cookie, so no command counts
    // as sent to itself. SelfFramework overrides the pair.
    const char* ownContact() override { return nullptr; }
    const char* cookie() override { return nullptr; }

    // Runs handlers until nothing is registered; false when a stream never
    // became ready.
    bool run() {
        // Nothing in this loop removes an entry; it ends when the handlers have had their streams
        // cancelled through cancelSocket(). Until then the oldest entry is served again and again.
        while (!registered_.empty()) {
            // The pair is copied, not referenced. A handler may cancel its own stream while it
            // runs, which erases the entry and would destroy the function being executed.
            auto [stream, handler] = registered_.front();
            Sock* sock = static_cast<Sock*>(stream);
            struct pollfd p = {sock->get_file_desc(), POLLIN | POLLOUT, 0};
            // A connect in progress reports its end by becoming writable, and must be carried on
            // before the handler runs. Otherwise the handler waits for data to read. This choice
            // replaces the events given in the line above.
            const bool connecting = sock->state() == Sock::sock_connect_pending;
            p.events = connecting ? POLLOUT : POLLIN;
            // Waits at most 20 seconds. A result of 0 is a timeout and -1 an error; both end the
            // run as failed, so a stuck stream does not hang the test.
            if (poll(&p, 1, 20000) != 1) return false;
            if (connecting) sock->continue_connect();
            if (handler(stream) != kStreamKept) return false;
        }
        return true;
    }

    int registrations = 0;
    int pending = 0;
    int refuse_with = 0;  // negative: what every registration answers

private:
    StartCommandHooks* previous_ = nullptr;
    // Kept in order of registration. The streams are not owned, so each one must stay alive until
    // it is cancelled.
    std::vector<std::pair<Stream*, SocketHandler>> registered_;
};

// A framework whose own command address is the daemon's: commands to it
// go to "this process" and carry the cookie.
struct SelfFramework : FakeFramework {
    // The strings are kept as members because the overrides return pointers into them. Those
    // pointers hold while the framework lives and the texts are unchanged.
    std::string contact, cookie_text;
    SelfFramework(std::string c, std::string k) : contact(std::move(c)), cookie_text(std::move(k)) {}
    const char* ownContact() override { return contact.c_str(); }
    const char* cookie() override { return cookie_text.c_str(); }
};

// Passed to the start as the callback's data pointer, so it has to outlive the pending start. The
// payload is set by the test beforehand; the other fields are filled in by the callback.
struct CallbackSeen {
    int calls = 0;
    bool success = false;
    std::string errors;
    int payload = 0;
};

void record_callback(bool success, Sock* sock, ErrorStack* errstack, void* data) {
    auto* seen = static_cast<CallbackSeen*>(data);
    ++seen->calls;
    seen->success = success;
    seen->errors = errstack ? errstack->joinedText() : "";
    // Does for a callback start what start() does for a blocking one: the payload goes out only
    // after success, on the stream the callback was given.
    if (success && sock) {
        sock->encode();
        sock->code(seen->payload);
        sock->end_of_message();
    }
}

class NonBlockingStartTest : public StartCommandTest {
protected:
    // Keeps the daemon from answering the policy request until release(), so
    // a non-blocking start always finds its stream without an answer.
    struct Hold {
        // A pipe joins test and daemon: the daemon's hook blocks reading one end until the test
        // writes to the other. The tests declare the Hold before the daemon, so the read end stays
        // open for as long as the daemon exists.
        int fds[2] = {-1, -1};
        Hold() { EXPECT_EQ(pipe(fds), 0); }
        ~Hold() {
            release();
            if (fds[0] >= 0) close(fds[0]);
        }
        // Takes over the script's alter_reply hook without changing the reply. It must be called
        // before the daemon is built from the script. The hook copies the descriptor and so does
        // not refer to the Hold.
        void apply(DaemonScript& script) {
            const int in = fds[0];
            script.alter_reply = [in](compat_lodax::Lodax&) {
                char c;
                // Retries only when a signal interrupts the read. A byte ends the wait, and so
                // does end of file, so once release() has closed the write end later replies are
                // not held either.
                while (read(in, &c, 1) < 0 && errno == EINTR) {
                }
            };
        }
        void release() {
            // Makes a second call harmless, which the destructor relies on when the test has
            // already released the daemon.
            if (fds[1] < 0) return;
            EXPECT_EQ(write(fds[1], "x", 1), 1);
            close(fds[1]);
            fds[1] = -1;
        }
    };
};

// The second start finds the first still making its session for the same daemon and command, and
// must wait for that one instead of opening another TCP connection. Both are then completed from
// the framework's loop.
TEST_F(NonBlockingStartTest, TwoUdpStartsShareOneTcpSession) {
    FakeFramework framework;
    DaemonScript script;
    script.datagrams = 2;
    ScriptedDaemon daemon(script);
    SafeSock first, second;
    ASSERT_EQ(first.connect(daemon.contact().c_str(), 0), 1);
    ASSERT_EQ(second.connect(daemon.contact().c_str(), 0), 1);
    CallbackSeen seen_first, seen_second;
    seen_first.payload = 11;
    seen_second.payload = 12;
    ErrorStack errors_first, errors_second;
    SecMan secman;
    EXPECT_EQ(secman.startCommand(1001, &first, false, &errors_first, 0, record_callback, &seen_first, true),
              StartCommandPending);
    EXPECT_EQ(secman.startCommand(1001, &second, false, &errors_second, 0, record_callback, &seen_second, true),
              StartCommandPending);
    // One pending socket is counted for each waiting start. The count must be back at 0 once both
    // callbacks have run, or the framework would believe that sockets are still outstanding.
    EXPECT_EQ(framework.pending, 2);
    ASSERT_TRUE(framework.run());

    std::vector<DaemonSaw> saw = daemon.finish();
    EXPECT_EQ(seen_first.calls, 1);
    EXPECT_EQ(seen_second.calls, 1);
    EXPECT_TRUE(seen_first.success) << seen_first.errors;
    EXPECT_TRUE(seen_second.success) << seen_second.errors;
    ASSERT_EQ(saw.size(), 3u);  // one TCP session, two datagrams
    EXPECT_EQ(saw[0].first, DC_AUTHENTICATE);
    for (int i : {1, 2}) {
        EXPECT_EQ(saw[i].first, DC_AUTHENTICATE);
        EXPECT_EQ(text_of(saw[i].requestRecord(), "Sid"), "peer-session-1");
    }
    // The two datagrams may be recorded in either order, so the sum is checked: 11 + 12 = 23.
    EXPECT_EQ(saw[1].payload + saw[2].payload, 23);
    EXPECT_EQ(framework.pending, 0);
}

TEST_F(NonBlockingStartTest, CommandToThisProcessSendsTheCookieAndReadsNoReply) {
    ScriptedDaemon daemon(DaemonScript{});
    // Built after the daemon because it needs the daemon's contact. The connect below uses that
    // same text, which is how the start recognises its own process.
    SelfFramework framework(daemon.contact(), "s3cret-cookie");
    std::unique_ptr<ReliSock> sock = std::make_unique<ReliSock>();
    sock->timeout(20);
    ASSERT_EQ(sock->connect(daemon.contact().c_str(), 0, false), 1);
    ErrorStack errors;
    SecMan secman;
    ASSERT_EQ(secman.startCommand(1001, sock.get(), false, &errors), StartCommandDone) << errors.joinedText();
    int payload = 21;
    sock->encode();
    EXPECT_TRUE(sock->code(payload));
    EXPECT_TRUE(sock->end_of_message());
    std::vector<DaemonSaw> saw = daemon.finish();
    ASSERT_EQ(saw.size(), 1u);
    EXPECT_EQ(text_of(saw[0].requestRecord(), "Cookie"), "s3cret-cookie");
    EXPECT_EQ(saw[0].payload, 21);
    EXPECT_FALSE(logged("s3cret-cookie"));
    // Shows that the request was written to the log at all, so that the missing cookie in the
    // check before it means it was left out of the logged text.
    EXPECT_TRUE(logged("SECMAN: sending following lodax:"));
}

TEST_F(NonBlockingStartTest, CallbackStartThatFailsAtOnceStillReportsDone) {
    ScriptedDaemon daemon(DaemonScript{});
    std::unique_ptr<ReliSock> sock = daemon.connect();
    sock->set_deadline_at(testclock::now() - 1);
    CallbackSeen seen;
    ErrorStack errors;
    SecMan secman;
    // With a callback the failure is delivered through it, and the return value says only that the
    // start is over. The same passed deadline without a callback returns StartCommandError in the
    // earlier test.
    EXPECT_EQ(secman.startCommand(1001, sock.get(), false, &errors, 0, record_callback, &seen, true), StartCommandDone);
    sock.reset();
    daemon.finish();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.success);
    EXPECT_EQ(seen.errors.rfind("SECMAN:2003:deadline for", 0), 0u) << seen.errors;
}

// The daemon holds its answer until the start has returned, so the stream
// must wait through the framework; a refused registration fails the start.
TEST_F(NonBlockingStartTest, TcpStartWaitsForTheDaemonThroughTheFramework) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "registration refused" : "registration accepted");
        // Otherwise the session that the accepted round caches would still be there for the
        // refused one, which expects an empty command map.
        SecMan::resetProcessStateForTests();
        FakeFramework framework;
        if (refused) framework.refuse_with = -1;
        Hold hold;
        DaemonScript script;
        hold.apply(script);
        ScriptedDaemon daemon(script);
        std::unique_ptr<ReliSock> sock = daemon.connect();
        CallbackSeen seen;
        seen.payload = 31;
        ErrorStack errors;
        SecMan secman;
        EXPECT_EQ(secman.startCommand(1001, sock.get(), false, &errors, 0, record_callback, &seen, true),
                  refused ? StartCommandDone : StartCommandPending);
        // In the refused round the callback has already run, with the failure, before startCommand
        // returns. In the accepted round it must not run until the daemon is released and the
        // framework serves the stream.
        EXPECT_EQ(seen.calls, refused ? 1 : 0);
        EXPECT_GE(framework.registrations, 1);
        if (refused) sock.reset();  // the daemon then sees the connection end
        hold.release();
        // After a refusal nothing is registered, so run() returns true at once, and the call count
        // checked below stays at 1.
        ASSERT_TRUE(framework.run());
        std::vector<DaemonSaw> saw = daemon.finish();
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(framework.pending, 0);
        if (refused) {
            EXPECT_FALSE(seen.success);
            EXPECT_EQ(framework.registrations, 1);
            EXPECT_EQ(seen.errors.rfind("SECMAN:2003:StartCommand to ", 0), 0u) << seen.errors;
            EXPECT_NE(seen.errors.find("failed because Register_Socket returned -1."), std::string::npos)
                << seen.errors;
            EXPECT_EQ(SecMan::commandMapSize(), 0u);
            continue;
        }
        EXPECT_TRUE(seen.success) << seen.errors;
        ASSERT_EQ(saw.size(), 1u);
        EXPECT_EQ(saw[0].first, DC_AUTHENTICATE);
        EXPECT_EQ(saw[0].payload, 31);
        // The fatal check comes first because the string comparison after it needs a real pointer
        // to be useful.
        ASSERT_NE(sock->sessionId(), nullptr);
        EXPECT_STREQ(sock->sessionId(), "peer-session-1");
    }
}

// Without a callback nobody could be told of the end, so the start answers StartCommandBlocked and
// leaves the caller to try again. The session is still made in the background by the framework's
// loop.
TEST_F(NonBlockingStartTest, UdpStartWithoutCallbackIsBlockedWhileItsSessionIsMade) {
    FakeFramework framework;
    Hold hold;
    DaemonScript script;
    script.datagrams = 1;
    hold.apply(script);
    ScriptedDaemon daemon(script);
    SafeSock udp;
    ASSERT_EQ(udp.connect(daemon.contact().c_str(), 0), 1);
    ErrorStack errors;
    SecMan secman;
    EXPECT_EQ(secman.startCommand(1001, &udp, false, &errors, 0, nullptr, nullptr, true), StartCommandBlocked)
        << errors.joinedText();
    // The single pending socket is the TCP connection that makes the session. It must be gone
    // after run(), before the caller tries again.
    EXPECT_EQ(framework.pending, 1);
    hold.release();
    ASSERT_TRUE(framework.run());
    EXPECT_EQ(framework.pending, 0);

    // The caller's next start finds the session the helper made.
    Start next = startUdp(udp, 1001, 41);
    ASSERT_EQ(next.outcome, StartCommandDone) << next.errors;
    std::vector<DaemonSaw> saw = daemon.finish();
    // One TCP connection and one datagram: the blocked attempt sent nothing over UDP, and the
    // second start needed no further connection.
    ASSERT_EQ(saw.size(), 2u);
    EXPECT_EQ(saw[1].first, DC_AUTHENTICATE);
    EXPECT_EQ(text_of(saw[1].requestRecord(), "Sid"), "peer-session-1");
    EXPECT_EQ(saw[1].payload, 41);
}

TEST_F(NonBlockingStartTest, UdpCommandToThisProcessCarriesTheCookie) {
    DaemonScript script;
    script.datagrams = 1;
    ScriptedDaemon daemon(script);
    SelfFramework framework(daemon.contact(), "udp-cookie");
    SafeSock udp;
    ASSERT_EQ(udp.connect(daemon.contact().c_str(), 0), 1);
    Start started = startUdp(udp, 1001, 51);
    ASSERT_EQ(started.outcome, StartCommandDone) << started.errors;
    std::vector<DaemonSaw> saw = daemon.finish();
    ASSERT_EQ(saw.size(), 2u);  // the TCP attempt, then the datagram
    EXPECT_EQ(saw[1].first, DC_AUTHENTICATE);
    compat_lodax::Lodax datagram = saw[1].requestRecord();
    EXPECT_EQ(text_of(datagram, "Cookie"), "udp-cookie");
    // The datagram has the full DC_AUTHENTICATE form but names no session, so the cookie is what
    // it carries instead. Compare the "1002" row of the earlier UDP test, where a command without
    // a session or cookie goes out as a bare number.
    EXPECT_EQ(text_of(datagram, "Sid"), "<none>");
    EXPECT_EQ(saw[1].payload, 51);
    EXPECT_TRUE(saw[1].payload_with_command);
    EXPECT_FALSE(logged("udp-cookie"));
}

}  // namespace
