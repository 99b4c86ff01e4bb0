// The framework object's tables: command slots and collisions, signal
// replacement and refusals, socket registration twice, restoring a replaced
// entry, deferred cancels, the registration slot, the dumps and the cookie.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/reli_sock.h"

namespace {

// Checks the DaemonCore registration tables from outside, through return codes, the entries the
// accessors expose and the text written to the log. The fixture builds a new DaemonCore for each
// test once the base setup has run, and three stub handlers that return 0 stand in for real ones.
// Tests register entries, then cancel or replace them, so the later expectations in a test depend
// on the slots left by its earlier calls. Two tests delete the fixture's instance themselves, one
// to watch the global pointer clear and one to build another under a different configuration.
int command_handler(Service*, int, Stream*) { return 0; }
int signal_handler(Service*, int) { return 0; }
int socket_handler(Service*, Stream*) { return 0; }

class TablesTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        dc_ = new DaemonCore();
    }
    DaemonCore* dc_ = nullptr;
};

// Slots 0, 1 and 2 first hold 401, 402 and 403. Cancelling 401 and 402 frees slots 0 and 1, and
// 404 then lands in slot 1, the highest free one, not in slot 0. The count stays 3 because 403
// still holds slot 2.
TEST_F(TablesTest, CommandTakesTheLastFreeSlot) {
    EXPECT_EQ(dc_->Register_CommandHandler(401, "A", command_handler, "a"), 401);
    dc_->Register_CommandHandler(402, "B", command_handler, "b");
    dc_->Register_CommandHandler(403, "C", command_handler, "c");
    EXPECT_EQ(dc_->Cancel_Command(401), 1);
    EXPECT_EQ(dc_->Cancel_Command(402), 1);
    EXPECT_EQ(dc_->Cancel_Command(402), 0);
    EXPECT_EQ(dc_->Register_CommandHandler(404, "D", command_handler, "d", nullptr, DAEMON), 404);
    EXPECT_EQ(dc_->commandSlotsInUse(), 3);
    ASSERT_NE(dc_->commandEntry(1), nullptr);
    EXPECT_EQ(dc_->commandEntry(1)->command, 404);
    EXPECT_EQ(dc_->commandEntry(1)->perm, DAEMON);
    EXPECT_STREQ(dc_->commandEntry(1)->command_descrip, "D");
    // Cancelling the last entries shrinks the slots in use past free ones.
    dc_->Cancel_Command(403);
    // 404 in slot 1 is now the highest entry, so the count is 2 even though slot 0 below it is
    // free.
    EXPECT_EQ(dc_->commandSlotsInUse(), 2);
    // The cast gives the null a handler type. A null handler is refused with -1 and does not end
    // the process, unlike the collisions in the next test.
    EXPECT_EQ(dc_->Register_CommandHandler(405, "E", static_cast<CommandHandler>(nullptr), "e"), -1);
    EXPECT_TRUE(logged("Can't register NULL command handler"));
}

TEST_F(TablesTest, FatalRegistrations) {
    dc_->Register_CommandHandler(401, "A", command_handler, "a");
    dc_->Register_CommandHandler(402, "B", command_handler, "b");
    // Leaves slot 0 free while 402 stays registered, the state that the first two cases rely on.
    dc_->Cancel_Command(401);
    // Free slots hold number 0, so command 0 collides with them; kept as is.
    const struct {
        const char* what;
        void (*call)(DaemonCore*);
        const char* message;
    } cases[] = {
        {"command 0 with a free slot", [](DaemonCore* d) { d->Register_CommandHandler(0, "Z", command_handler, "z"); },
         "DaemonCore: Same command registered twice (id=0)"},
        {"command twice", [](DaemonCore* d) { d->Register_CommandHandler(402, "B", command_handler, "b"); },
         "DaemonCore: Same command registered twice (id=402)"},
        {"signal 18", [](DaemonCore* d) { d->Register_Signal(18, "CONT", signal_handler, "h"); },
         "Trying to Register_Signal for sig 18 which cannot be caught!"},
        {"signal twice",
         [](DaemonCore* d) {
             d->Register_Signal(15, "T", signal_handler, "h");
             d->Register_Signal(15, "T", signal_handler, "h");
         },
         "DaemonCore: Same signal registered twice"},
    };
    // EXPECT_DEATH runs the call in a child process, so this process's tables stay as they were
    // for the next case. That is also why "signal twice" makes both registrations inside its own
    // lambda. The empty pattern accepts any stderr output; the reason for the death is checked in
    // the log instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.call(dc_), "");
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(TablesTest, SignalSeventeenReplacesAndCancelClearsTheSlot) {
    EXPECT_EQ(dc_->Register_Signal(17, "CHLD", signal_handler, "first"), 17);
    // Signal 17 may be registered again and the newer entry wins, whereas a second registration of
    // 15 is fatal.
    EXPECT_EQ(dc_->Register_Signal(17, "CHLD", signal_handler, "second"), 17);
    dc_->DumpSignals(D_ALWAYS, "@ ");
    EXPECT_TRUE(logged("@ 17: CHLD second, Blocked:0 Pending:0\n"));
    EXPECT_FALSE(logged("@ 17: CHLD first"));
    int data = 1;
    EXPECT_EQ(dc_->setRegistrationData(&data), 1);
    EXPECT_EQ(dc_->Cancel_Signal(17), 1);
    // The pointer was accepted while the signal just registered existed; once that entry is
    // cancelled there is nothing to attach it to, so the result is 0.
    EXPECT_EQ(dc_->setRegistrationData(&data), 0);
    EXPECT_EQ(dc_->Cancel_Signal(17), 0);
    EXPECT_TRUE(logged("Cancel_Signal: signal 17 not found"));
}

// Two sockets connected to each other. The constructor uses EXPECT because the ASSERT macros
// return from the function, which a constructor does not allow.
struct SockPair {
    ReliSock a, b;
    SockPair() { EXPECT_TRUE(a.make_connected_socket_pair(b)); }
};

TEST_F(TablesTest, SocketTwiceAndRestoringTheReplacedEntry) {
    SockPair p;
    EXPECT_EQ(dc_->Register_Socket(&p.a, "orig stream", socket_handler, "orig handler", nullptr, READ), 0);
    EXPECT_EQ(dc_->Register_Socket(&p.a, "again", socket_handler, "again"), -2);
    EXPECT_TRUE(logged("DaemonCore: Attempt to register socket twice"));
    EXPECT_EQ(dc_->RegisteredSocketCount(), 1);

    SocketEntry* old = nullptr;
    // Passing &old turns the duplicate, refused with -2 above, into a replacement: the new entry
    // takes slot 0 and the displaced one is handed back through old.
    EXPECT_EQ(dc_->Register_Socket(&p.a, "temp stream", socket_handler, "temp handler", nullptr, WRITE, 1, &old), 0);
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(old->stream_descrip, "orig stream");
    EXPECT_STREQ(dc_->socketEntry(0)->handler_descrip, "temp handler");
    // Cancelling with old puts the saved entry back, descriptions and READ permission included, so
    // the registered count stays 1.
    EXPECT_EQ(dc_->Cancel_Socket(&p.a, old), 1);
    const SocketEntry* e = dc_->socketEntry(0);
    EXPECT_EQ(e->stream, &p.a);
    EXPECT_STREQ(e->stream_descrip, "orig stream");
    EXPECT_STREQ(e->handler_descrip, "orig handler");
    EXPECT_EQ(e->perm, READ);
    EXPECT_EQ(dc_->RegisteredSocketCount(), 1);

    EXPECT_EQ(dc_->Register_Socket(nullptr, "x", socket_handler, "x"), -1);
    EXPECT_EQ(dc_->Cancel_Socket(&p.b), 0);
    EXPECT_TRUE(logged("Cancel_Socket: called on non-registered socket!"));
    EXPECT_EQ(dc_->Cancel_Socket(&p.a), 1);
    EXPECT_EQ(dc_->RegisteredSocketCount(), 0);
    EXPECT_EQ(dc_->socketSlotsInUse(), 0);
}

TEST_F(TablesTest, CancelFromAnotherThanTheServicingThreadDefers) {
    SockPair p, q;
    EXPECT_EQ(dc_->Register_Socket(&p.a, "busy", socket_handler, "h"), 0);
    // Marks the entry as being serviced by a thread other than the caller, so the cancel below
    // returns 1 but only sets cancel_pending.
    dc_->socketEntry(0)->servicing_thread = 5;
    EXPECT_EQ(dc_->Cancel_Socket(&p.a), 1);
    EXPECT_TRUE(dc_->socketEntry(0)->cancel_pending);
    EXPECT_TRUE(logged("Cancel_Socket: deferred cancel socket 0 <busy>"));
    // The slot stays out of use while its thread still runs.
    EXPECT_EQ(dc_->Register_Socket(&q.a, "next", socket_handler, "h"), 1);
    dc_->socketEntry(0)->servicing_thread = 0;
    EXPECT_EQ(dc_->Register_Socket(&q.b, "reuse", socket_handler, "h"), 0);
    // q.a in slot 1 and q.b in slot 0; the cancelled p.a no longer counts.
    EXPECT_EQ(dc_->RegisteredSocketCount(), 2);
}

TEST_F(TablesTest, DumpsWriteTheExactLinesOnlyWhenTheCategoryIsOn) {
    SockPair p;
    dc_->Register_CommandHandler(401, "A_CMD", command_handler, "handle_a");
    dc_->Register_Signal(15, "SIGTERM", signal_handler, "on_term");
    dc_->Register_Socket(&p.a, "wakeup", socket_handler, nullptr);
    // Due 10 seconds after the fixed test clock's 1700000000, hence when = 1700000010 in the dump;
    // with no period given it prints 0.
    dc_->Register_Timer(
        10, [] {}, "tick");
    const int reaper = dc_->Register_Reaper(
        "child exits", [](Service*, int, int) { return 0; }, nullptr);
    dc_->DumpTables(D_ALWAYS, "# ");
    dc_->DumpReapers(D_ALWAYS, "# ");
    EXPECT_TRUE(logged("\n# Reapers Registered\n# ~~~~~~~~~~~~~~~~~~~\n# " + std::to_string(reaper) +
                       ": child exits NULL\n\n"));
    std::string fd = std::to_string(p.a.get_file_desc());
    EXPECT_TRUE(logged("\n# Commands Registered\n# ~~~~~~~~~~~~~~~~~~~\n# 401: A_CMD handle_a\n\n"));
    EXPECT_TRUE(logged("\n# Signals Registered\n# ~~~~~~~~~~~~~~~~~~\n# 15: SIGTERM on_term, Blocked:0 Pending:0\n\n"));
    EXPECT_TRUE(logged("\n# Sockets Registered\n# ~~~~~~~~~~~~~~~~~~~\n# 0: " + fd + " wakeup <NULL>\n\n"));
    EXPECT_TRUE(logged("# Timers\n# ~~~~~~\n# id = 0, when = 1700000010, period = 0, handler_descrip=<tick>\n"));

    param_table_set("TOOL_DEBUG", "");
    configure_debug_log_for_tool("TOOL", log_.c_str());
    // Measured after the log is reconfigured, so that only output from the dump could change the
    // size.
    size_t before = log_text().size();
    dc_->DumpTables(D_DAEMONCORE, "% ");
    EXPECT_EQ(log_text().size(), before);
}

TEST_F(TablesTest, CookieChecksCurrentAndPreviousAndNeverLogs) {
    const unsigned char first[] = "first-cookie";
    const unsigned char second[] = "second-cookie";
    EXPECT_FALSE(dc_->cookie_is_valid("first-cookie"));
    dc_->set_cookie(sizeof first, first);
    // Setting a second cookie keeps the first as the previous one, and both are accepted. The
    // sizes include the terminating NUL, 13 bytes for the first.
    dc_->set_cookie(sizeof second, second);
    EXPECT_TRUE(dc_->cookie_is_valid("second-cookie"));
    EXPECT_TRUE(dc_->cookie_is_valid("first-cookie"));
    // One character short and one too long: neither a prefix nor an extension of the cookie
    // matches.
    EXPECT_FALSE(dc_->cookie_is_valid("second-cooki"));
    EXPECT_FALSE(dc_->cookie_is_valid("second-cookie!"));
    EXPECT_FALSE(dc_->cookie_is_valid(nullptr));
    dc_->set_cookie(0, nullptr);
    EXPECT_FALSE(dc_->cookie_is_valid("first-cookie"));

    dc_->set_cookie(sizeof first, first);
    unsigned char* copy = nullptr;
    int length = 0;
    EXPECT_TRUE(dc_->get_cookie(length, copy));
    EXPECT_EQ(length, static_cast<int>(sizeof first));
    EXPECT_EQ(memcmp(copy, first, sizeof first), 0);
    // copy is no longer null, so the call refuses. The buffer from the first call belongs to the
    // caller, who frees it.
    EXPECT_FALSE(dc_->get_cookie(length, copy));
    free(copy);
    // Both cookie values contain this word, so the one search would catch either of them in the
    // log.
    EXPECT_FALSE(logged("cookie"));
}

TEST_F(TablesTest, CancelsWithoutAnInstanceAndTheTimerForwards) {
    int id = dc_->Register_Timer(
        5, 7, [] {}, "periodic");
    EXPECT_EQ(dc_->Reset_Timer(id, 1, 2), 0);
    EXPECT_EQ(dc_->Cancel_TimerCallback(id), 1);
    EXPECT_EQ(dc_->Cancel_TimerCallback(id), 0);
    // Pid -1 asks for this process's own address, which is null until it has been set.
    EXPECT_EQ(dc_->CommandSinfulForPid(-1), nullptr);
    dc_->setOwnCommandSinful("<127.0.0.1:9618>");
    EXPECT_STREQ(dc_->CommandSinfulForPid(-1), "<127.0.0.1:9618>");
    EXPECT_STREQ(dc_->sinfulStringOf(-1), "<127.0.0.1:9618>");
    delete dc_;
    EXPECT_EQ(daemon_core_instance, nullptr);
    dc_ = nullptr;
}

// Reuses the TablesTest setup and changes only the log flags.
class DescriptorLimitTest : public TablesTest {
protected:
    const char* extra_flags() const override { return "D_DAEMONCORE D_NETWORK D_FULLDEBUG"; }
};

TEST_F(DescriptorLimitTest, IgnoredUntilFifteenSocketsAreRegistered) {
    param_table_set("NETWORK_MAX_PENDING_CONNECTS", "5");
    // The fixture's instance was built before the parameter was set, so a new one is made with the
    // limit of 5 in place.
    delete dc_;
    dc_ = new DaemonCore(0, 0, 32);
    std::vector<std::unique_ptr<SockPair>> pairs;
    // count is a total, so the calls with 4, 10 and 15 add 4, 6 and 5 sockets. Each pair lives on
    // the heap because the table keeps the stream's address, which must not move when the vector
    // grows. A failed ASSERT leaves the lambda, which stops the loop from running forever.
    auto register_until = [&](int count) {
        while (dc_->RegisteredSocketCount() < count) {
            pairs.push_back(std::make_unique<SockPair>());
            ASSERT_GE(dc_->Register_Socket(&pairs.back()->a, "s", socket_handler, "h"), 0);
        }
    };
    std::string message;
    register_until(4);
    EXPECT_FALSE(dc_->ExceedsDescriptorLimit(42, &message));  // 4 + 1 is within 5
    register_until(10);
    // 10 + 1 is past the limit of 5, but with fewer than 15 sockets registered the excess is only
    // logged and message stays empty.
    EXPECT_FALSE(dc_->ExceedsDescriptorLimit(42, &message));
    EXPECT_TRUE(
        logged("Ignoring file descriptor safety limit (5), because only 10 sockets are registered (fd is 42)\n"));
    EXPECT_TRUE(message.empty());
    register_until(15);
    EXPECT_TRUE(dc_->ExceedsDescriptorLimit(42, &message));
    EXPECT_EQ(message, "file descriptor safety level exceeded:  limit 5,  registered socket count 15,  fd 42");
    param_table_set("NETWORK_MAX_PENDING_CONNECTS", nullptr);
}

}  // namespace
