// The debug log and privilege switching: a thread given to the job owner for
// good writes nothing, every write runs as the service and puts the thread
// back exactly as it was, and a lock directory refused to the caller is tried
// once more as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "varkel_utils/identity/uids_fixture.h"

namespace {

// The first tests switch a thread's identity, write a line, and check both who performed the write
// and what the thread is afterwards. The writer is observed by a debugger-string hook that records
// into g_seen, while the in-memory buffer keeps the text. The lock-directory tests run in a forked
// child, where FakeRoot stands in for the privilege switch and the exit status carries the verdict
// back to the parent.
class DprintfPrivTest : public UidsTest {};

struct SeenByWriter {
    priv_state state = PRIV_UNKNOWN;
    std::string user;
    int calls = 0;
};
SeenByWriter g_seen;

// Runs in the middle of a write, so it captures the identity in force at that moment; the count
// shows how often the output was reached.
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
    // The count is taken as a difference because earlier messages may already have raised it.
    int64_t before = dprintf_message_count();
    // The final state is taken on a thread of its own, so the test's main thread is not given
    // away.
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
    // The two messages are the second thread's switch line and its own text; nothing from the
    // first thread is counted.
    EXPECT_EQ(dprintf_message_count() - before, 2);
}

TEST_F(DprintfPrivTest, WritesRunAsTheServiceAndTheOwnerComesBack) {
    ASSERT_TRUE(allow_id_switching());
    ASSERT_EQ(platform::account_add("alice", "pw", "", 0), 0);
    local_.passwords["alice@."] = "pw";
    // The account and its stored password are in place before this call, and the switch to
    // PRIV_USER follows it.
    ASSERT_TRUE(init_user_ids("alice", "."));
    set_priv(PRIV_USER, __FILE__, __LINE__, 1);
    ASSERT_EQ(platform::thread_identity().user, "alice");

    install_observed_outputs();
    DebuggerStringHook previous = set_debugger_string_hook(note_writer_identity);
    g_seen = SeenByWriter{};
    // Taken after the test's own switch, so a difference later could come just from switches made
    // by the write.
    int history = priv_history_count();
    std::string before = buffer_text();
    // An arbitrary marker: the write makes calls of its own and has to leave the caller's errno as
    // it was.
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
    // One impersonation fails and a later one would work. If the log returned to the owner by
    // switching again, the thread would turn into alice, which the check after the write would
    // catch.
    platform::fail_next_impersonations(1);
    // Starts true so that the false checked below must come from set_priv.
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
    // The recorded state and the real identity differ here on purpose: the state says PRIV_USER,
    // the thread is anonymous, and the failure mark survives the write.
    EXPECT_EQ(current_priv_state(), PRIV_USER);
    EXPECT_TRUE(last_set_priv_failed());
}

// Lock directories.  The process runs as an account that may not create the
// directory; "root" is a stand-in hook that grants it (or not).
struct FakeRoot {
    static std::string parent;
    static bool grant;
    static int root_entries;
    // Goes up in enter and down in leave, so a value of 0 at the end means that each switch was
    // undone.
    static int open_switches;
    static bool owner_final() { return false; }
    static int enter(int state) {
        ++open_switches;
        if (state == DEBUG_PRIV_ROOT) {
            ++root_entries;
            // Opening the parent directory imitates root's power: the next attempt to create the
            // subdirectory succeeds under the same account. The chmod is allowed because that
            // account owns the directory.
            if (grant) chmod(parent.c_str(), 0755);
        }
        return state;
    }
    static void leave(int) { --open_switches; }
};
std::string FakeRoot::parent;
bool FakeRoot::grant = false;
int FakeRoot::root_entries = 0;
int FakeRoot::open_switches = 0;
const DebugPrivHooks kFakeRootHooks = {FakeRoot::owner_final, FakeRoot::enter, FakeRoot::leave};

// Builds a work directory whose locks directory is read-only, with the lock file configured below
// a subdirectory that does not exist yet, so that configuring the log has to create it and is
// refused at first.
class LockDirectoryTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        // Root passes every permission check, so the child gives it up.
        drop_ = geteuid() == 0;
        work_ = path("work");
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
        locks_ = work_ + "/locks";
        // Without write permission, creating "sub" in here fails with errno 13.
        ASSERT_EQ(mkdir(locks_.c_str(), 0555), 0);
        if (drop_) {
            // mkdtemp makes the directory with mode 0700; the other account needs search
            // permission to reach the work directory inside it.
            ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
            ASSERT_EQ(chown(work_.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown(locks_.c_str(), kNobody, kNobody), 0);
        }
        param_table_set("LOG", work_.c_str());
        param_table_set("TOOL_LOG", (work_ + "/ToolLog").c_str());
        param_table_set("TOOL_LOCK", (locks_ + "/sub/ToolLock").c_str());
    }
    void TearDown() override {
        // Gives write permission back so that the base class can delete what was created inside.
        chmod(locks_.c_str(), 0755);
        DebugLogTest::TearDown();
    }
    // Written by the child, whoever it runs as.
    std::string stderr_path() const { return work_ + "/stderr"; }
    // Configures and writes a line in a child; its exit status.
    int configure_in_child(bool grant) {
        std::string err = stderr_path();
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // The group goes first, because after setuid the process may no longer change it.
            // Statuses 90 and 91 mark set-up failures in the child, apart from 44 and 92.
            if (drop_ && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(90);
            if (!freopen(err.c_str(), "w", stderr)) _exit(91);
            // Set after the fork, so the parent's copies stay untouched and need no reset between
            // tests.
            FakeRoot::parent = locks_;
            FakeRoot::grant = grant;
            set_debug_priv_services(&kFakeRootHooks);
            configure_debug_log("TOOL", nullptr, 0);
            dprintf(D_ALWAYS, "written\n");
            // Success takes exactly one entry as root and no switch left open; a fatal log error
            // ends the child before this line.
            _exit(FakeRoot::root_entries == 1 && FakeRoot::open_switches == 0 ? 0 : 92);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The customary id of the unprivileged account on Linux, used here as both user and group.
    static constexpr uid_t kNobody = 65534;
    bool drop_ = false;
    std::string work_, locks_;
};

TEST_F(LockDirectoryTest, ARefusedLockDirectoryIsMadeAsRoot) {
    EXPECT_EQ(configure_in_child(true), 0) << read_file(stderr_path());
    EXPECT_TRUE(exists(locks_ + "/sub/ToolLock"));
    EXPECT_NE(read_file(work_ + "/ToolLog").find("written\n"), std::string::npos);
    EXPECT_EQ(read_file(stderr_path()), "");
}

TEST_F(LockDirectoryTest, ARefusalAsRootToo) {
    // The hook is entered but grants nothing, so the second attempt fails as well, the lock file
    // cannot be opened and the child ends with 44.
    EXPECT_EQ(configure_in_child(false), 44);
    EXPECT_EQ(read_file(stderr_path()),
              "Can't create lock directory \"" + locks_ + "/sub\", errno: 13 (Permission denied)\n");
    EXPECT_NE(read_file(work_ + "/dprintf_failure.TOOL").find("Can't open \"" + locks_ + "/sub/ToolLock\"\n"),
              std::string::npos);
}

}  // namespace
