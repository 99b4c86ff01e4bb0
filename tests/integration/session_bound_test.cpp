// The daemon's bound on the sessions peers negotiate, with the real client
// on both sides of it: a peer that opens session after session (claiming
// another user, in a child of its own) gives up only its own sessions, and
// a client whose session the daemon no longer knows drops it and
// negotiates once more, so its command is served.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "integration/payload_command.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "varkel_io/messaging/peer_wait.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/log/error_stack.h"

namespace {

// The wait of a start outside its caller's lock, during which another
// thread drops every session the first time; the daemon, stopped so that
// the start has to wait, goes on then.
int g_waits_aside = 0;
pid_t g_stopped_daemon = -1;
PeerWait drop_sessions_at_first_wait(PeerWait (*wait)(void*), void* data) {
    if (g_waits_aside++ == 0) {
        SecMan::forgetAllSessions();
        kill(g_stopped_daemon, SIGCONT);
    }
    return wait(data);
}

const char kRefusedResume[] = "DC_AUTHENTICATE: attempt to open invalid session ";

class SessionBoundTest : public TestDaemonTest {
protected:
    // As `user` in a child of its own (its own session cache), `sessions`
    // commands, each in a session new to the daemon (claiming a new name
    // each time when `new_names`): whether all were served.
    static bool sessions_as(const TestDaemon& daemon, const char* user, int sessions, bool new_names = false) {
        pid_t pid = fork();
        if (pid == 0) {
            claim_to_be(user);
            for (int i = 0; i < sessions; ++i) {
                if (new_names) param_table_set("SEC_CLAIMTOBE_USER", (user + std::to_string(i)).c_str());
                SecMan::forgetAllSessions();
                if (payload_plus_one(daemon.contact(), i) != i + 1) _exit(1);
            }
            _exit(0);
        }
        int status = -1;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// Authentication required, room for four sessions: twelve sessions that
// claim a name (one name, or a new one each time) leave in place the
// session of a peer that proved its identity with the pool password, and
// its next command resumes it.
TEST_F(SessionBoundTest, FloodOfClaimedNamesEvictsOnlyItsOwnSessions) {
    const std::string platform = path("platform");
    mkdir(platform.c_str(), 0700);
    setenv("VARKEL_PLATFORM_DIR", platform.c_str(), 1);
    for (bool new_names : {false, true}) {
        SCOPED_TRACE(new_names ? "a new name each time" : "one name");
        SecMan::forgetAllSessions();
        auto daemon = start_daemon_in(path(new_names ? "d-names" : "d-name"),
                                      {"TEST_DAEMON_PROFILE=password", "TEST_DAEMON_POOL_PASSWORD=pool-secret-x",
                                       "SEC_DEFAULT_AUTHENTICATION_METHODS=PASSWORD,CLAIMTOBE",
                                       "SEC_MAX_INCOMING_SESSIONS=4", "UID_DOMAIN=uid.example"});
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "PASSWORD");
        ASSERT_EQ(payload_plus_one(daemon->contact(), 1), 2) << daemon->log();
        ASSERT_TRUE(sessions_as(*daemon, "mallory", 12, new_names)) << daemon->log();
        std::string errors;
        EXPECT_EQ(payload_plus_one(daemon->contact(), 2, &errors), 3) << errors << daemon->log();
        EXPECT_EQ(daemon->occurrences(kRefusedResume), 0) << daemon->log();
        EXPECT_TRUE(daemon->logs("DC_AUTHENTICATE: resuming session id ")) << daemon->log();
        EXPECT_TRUE(daemon->logs("SECMAN: session cache full, dropping session ", 9)) << daemon->log();
    }
    unsetenv("VARKEL_PLATFORM_DIR");
}

// Claimed names prove nothing: from one address, the sessions of two
// claimed names are one peer's, and a flood under one name evicts the
// other's too.
TEST_F(SessionBoundTest, ClaimedNamesFromOneAddressAreOnePeer) {
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "SEC_MAX_INCOMING_SESSIONS=4"});
    claim_to_be("alice");
    ASSERT_EQ(payload_plus_one(daemon->contact(), 1), 2) << daemon->log();
    ASSERT_TRUE(sessions_as(*daemon, "mallory", 12)) << daemon->log();
    std::string errors;
    EXPECT_EQ(payload_plus_one(daemon->contact(), 2, &errors), 3) << errors << daemon->log();
    EXPECT_EQ(daemon->occurrences(kRefusedResume), 1) << daemon->log();
    EXPECT_TRUE(daemon->logs("SECMAN: session cache full, dropping session ", 9)) << daemon->log();
}

// Room for one session: bob's session evicts alice's, and her next command
// is refused the resume, drops the session, negotiates a new one and is
// served; the one after resumes the new session.
TEST_F(SessionBoundTest, RefusedResumeDropsTheSessionAndNegotiatesOnce) {
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "SEC_MAX_INCOMING_SESSIONS=1"});
    claim_to_be("alice");
    ASSERT_EQ(payload_plus_one(daemon->contact(), 1), 2) << daemon->log();
    ASSERT_TRUE(sessions_as(*daemon, "bob", 1)) << daemon->log();
    std::string errors;
    EXPECT_EQ(payload_plus_one(daemon->contact(), 2, &errors), 3) << errors << daemon->log();
    EXPECT_TRUE(daemon->logs(kRefusedResume)) << daemon->log();
    EXPECT_TRUE(logged("refused to resume session ")) << log_text();
    EXPECT_TRUE(logged("dropped it, negotiating a new session.")) << log_text();
    EXPECT_EQ(payload_plus_one(daemon->contact(), 3, &errors), 4) << errors << daemon->log();
    EXPECT_EQ(daemon->occurrences(kRefusedResume), 1) << daemon->log();
}

// A command resuming alice's session waits for the daemon outside its
// caller's lock, and meanwhile another thread drops the session: the start
// finds it gone, asks for a new one, and the command is served.
TEST_F(SessionBoundTest, SessionDroppedWhileAStartWaitsIsNegotiatedAgain) {
    auto daemon = start_daemon({"TEST_DAEMON_PROFILE=claimtobe"});
    claim_to_be("alice");
    ASSERT_EQ(payload_plus_one(daemon->contact(), 1), 2) << daemon->log();
    g_waits_aside = 0;
    g_stopped_daemon = daemon->pid();
    ASSERT_EQ(kill(g_stopped_daemon, SIGSTOP), 0);
    const PeerWaitAside previous = set_peer_wait_aside_hook(drop_sessions_at_first_wait);
    std::string errors;
    {
        PeerWaitAsideScope aside;
        EXPECT_EQ(payload_plus_one(daemon->contact(), 2, &errors), 3) << errors << daemon->log();
    }
    set_peer_wait_aside_hook(previous);
    EXPECT_GE(g_waits_aside, 1);
    EXPECT_TRUE(logged("dropped it, negotiating a new session.")) << log_text();
    EXPECT_EQ(payload_plus_one(daemon->contact(), 3, &errors), 4) << errors << daemon->log();
}

}  // namespace
