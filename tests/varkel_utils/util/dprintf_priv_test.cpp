// The debug log and privilege switching: a thread given to the job owner for
// good writes nothing, and every write runs as the service and puts the
// thread back exactly as it was.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "uids_fixture.h"

namespace {

class DprintfPrivTest : public UidsTest {};

// What the debugger hook saw at its latest call; the defaults mean it has not run since the last
// reset.
struct SeenByWriter {
    priv_state state = PRIV_UNKNOWN;
    std::string user;
    int calls = 0;
};
// The hook is handed only the line's text, so its findings go through this global, which a test
// resets just before the write it examines.
SeenByWriter g_seen;

// Runs in the middle of a write, so it samples the identity that the log has switched to, not the
// caller's.
void note_writer_identity(const char*) {
    g_seen.state = current_priv_state();
    g_seen.user = platform::thread_identity().user;
    ++g_seen.calls;
}

// The debugger output reports who writes; the buffer keeps the lines.
void install_observed_outputs() {
    DebugOutputSettings e[2];
    e[0].path = "OUTDBGSTR";
    e[0].category_mask = 0xffffffffu;
    e[0].verbose_mask = 0xffffffffu;
    e[0].takes_all = true;
    e[1].path = ">BUFFER";
    e[1].category_mask = 0xffffffffu;
    install_debug_outputs(e, 2);
}

TEST_F(DprintfPrivTest, AThreadGivenToTheOwnerForGoodWritesNothing) {
    int64_t before = dprintf_message_count();
    // Privilege state belongs to a thread and PRIV_USER_FINAL cannot be left, so the switch is
    // made on a throwaway thread and the test's own thread stays usable.
    std::thread owner_thread([] {
        set_priv(PRIV_USER_FINAL, "final.cpp", 1, 1);
        dprintf(D_ALWAYS, "from the owner\n");
    });
    owner_thread.join();
    std::thread user_thread([] {
        set_priv(PRIV_USER, "user.cpp", 2, 1);
        dprintf(D_ALWAYS, "from a user thread\n");
    });
    user_thread.join();
    std::string text = buffer_text();
    EXPECT_EQ(text.find("from the owner"), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIV_USER_FINAL at final.cpp"), std::string::npos) << text;
    EXPECT_NE(text.find("from a user thread\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PRIV_UNKNOWN --> PRIV_USER at user.cpp:2\n"), std::string::npos) << text;
    // Both counted messages come from the second thread: its logged switch to PRIV_USER and its
    // own line. The first thread adds none.
    EXPECT_EQ(dprintf_message_count() - before, 2);
}

TEST_F(DprintfPrivTest, WritesRunAsTheServiceAndTheOwnerComesBack) {
    ASSERT_TRUE(allow_id_switching());
    ASSERT_EQ(platform::account_add("alice", "pw", "", 0), 0);
    local_.passwords["alice@."] = "pw";
    ASSERT_TRUE(init_user_ids("alice", "."));
    set_priv(PRIV_USER, __FILE__, __LINE__, 1);
    ASSERT_EQ(platform::thread_identity().user, "alice");

    install_observed_outputs();
    DebuggerStringHook previous = set_debugger_string_hook(note_writer_identity);
    // The reset and both baselines come after the switch to alice, so that switch's own log line
    // and history entry are not counted against the write.
    g_seen = SeenByWriter{};
    int history = priv_history_count();
    std::string before = buffer_text();
    // Set right before the write, so the check below shows that dprintf and its identity switches
    // leave the caller's errno alone.
    errno = 77;
    dprintf(D_ALWAYS, "written as the service\n");
    set_debugger_string_hook(previous);

    EXPECT_EQ(errno, 77);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.state, PRIV_VARKEL);
    EXPECT_EQ(g_seen.user, "SYSTEM");
    EXPECT_EQ(current_priv_state(), PRIV_USER);
    EXPECT_EQ(platform::thread_identity().user, "alice");
    // The log's own switches are neither logged nor recorded.
    EXPECT_EQ(priv_history_count(), history);
    EXPECT_EQ(buffer_text(), before + "11/14/23 22:13:20 written as the service\n");
}

TEST_F(DprintfPrivTest, AThreadWhoseOwnerSwitchFailedStaysAnonymousAcrossAWrite) {
    ASSERT_TRUE(allow_id_switching());
    ASSERT_EQ(platform::account_add("alice", "pw", "", 0), 0);
    local_.passwords["alice@."] = "pw";
    ASSERT_TRUE(init_user_ids("alice", "."));
    // Armed for one failure only, after the setup calls, so that set_priv uses it up.
    platform::fail_next_impersonations(1);
    // Starts as true, so the assertion passes only if set_priv itself reports the failure.
    bool switched = true;
    set_priv(PRIV_USER, __FILE__, __LINE__, 0, &switched);
    ASSERT_FALSE(switched);
    ASSERT_EQ(platform::thread_identity().sid, platform::kAnonymousSid);

    install_observed_outputs();
    DebuggerStringHook previous = set_debugger_string_hook(note_writer_identity);
    g_seen = SeenByWriter{};
    dprintf(D_ALWAYS, "after a failed switch\n");
    set_debugger_string_hook(previous);

    EXPECT_EQ(g_seen.user, "SYSTEM");
    // Not the owner, whom a retried impersonation would now have given it.
    EXPECT_EQ(platform::thread_identity().sid, platform::kAnonymousSid);
    // The recorded state stays PRIV_USER although the thread is anonymous, and the log's own
    // switches must not clear the failure flag.
    EXPECT_EQ(current_priv_state(), PRIV_USER);
    EXPECT_TRUE(last_set_priv_failed());
}

}  // namespace
