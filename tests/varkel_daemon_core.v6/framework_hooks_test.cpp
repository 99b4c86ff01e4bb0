// The framework's start-command hooks: installed with the framework object,
// a hooked socket's callable runs when its stream is readable, and the own
// contact string and cookie come from the framework.
#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/start_command_hooks.h"

namespace {

TEST_F(FrameworkTest, StartCommandHooksReachTheLoop) {
    EXPECT_EQ(start_command_hooks(), nullptr);
    DaemonCore* dc = new DaemonCore();
    ASSERT_TRUE(dc->InitAsyncPipe());
    StartCommandHooks* hooks = start_command_hooks();
    ASSERT_NE(hooks, nullptr);

    ReliSock a, b;
    ASSERT_TRUE(a.make_connected_socket_pair(b));
    Stream* seen = nullptr;
    EXPECT_GE(hooks->registerSocket(
                  &a, "start",
                  [&seen](Stream* s) {
                      seen = s;
                      return StartCommandHooks::kStreamKept;
                  },
                  "resume"),
              0);
    EXPECT_EQ(dc->RegisteredSocketCount(), 1);
    ASSERT_EQ(send(b.get_file_desc(), "x", 1, 0), 1);
    dc->Register_Timer(
        3600, [] {}, "far");
    dc->RunCycles(1);
    EXPECT_EQ(seen, &a);
    hooks->cancelSocket(&a);
    EXPECT_EQ(dc->RegisteredSocketCount(), 0);

    // A handler that cancels its own registration while it runs, as a
    // resumed command start does, must not pull its state from under itself.
    std::string kept = std::string(64, 'k');
    std::string after;
    EXPECT_GE(hooks->registerSocket(
                  &a, "start",
                  [hooks, &after, kept](Stream* s) {
                      hooks->cancelSocket(s);
                      after = kept;
                      return StartCommandHooks::kStreamKept;
                  },
                  "resume"),
              0);
    ASSERT_EQ(send(b.get_file_desc(), "y", 1, 0), 1);
    dc->RunCycles(1);
    EXPECT_EQ(after, kept);
    EXPECT_EQ(dc->RegisteredSocketCount(), 0);

    hooks->incrementPendingSockets();
    EXPECT_EQ(dc->pendingSocketCount(), 1);
    hooks->decrementPendingSockets();
    EXPECT_EQ(dc->pendingSocketCount(), 0);

    EXPECT_EQ(hooks->cookie(), nullptr);
    const unsigned char cookie[] = "opaque-cookie";
    dc->set_cookie(sizeof cookie, cookie);
    EXPECT_STREQ(hooks->cookie(), "opaque-cookie");
    EXPECT_EQ(hooks->ownContact(), nullptr);
    dc->setOwnCommandSinful("<127.0.0.1:4000>");
    EXPECT_STREQ(hooks->ownContact(), "<127.0.0.1:4000>");

    delete dc;
    EXPECT_EQ(start_command_hooks(), nullptr);
}

}  // namespace
