// DCSignalMsg through the framework's core without waiting: a signal for
// the own process is raised here and reported sent; one for a process
// without a command port is reported failed with whether it still lives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "varkel_daemon_client/internal/dc_signal_msg.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// Each test gets a fresh DaemonCore with its async pipe open, hands it signal messages and reads
// the outcome from the message itself. Delivery and handling are separate steps: the message is
// already marked delivered after the send, while the handler's effect is checked only after
// run_one_cycle. The handler is a plain function, so it counts in this global, which SetUp must
// clear for each test.
int g_usr1 = 0;
int count_usr1(Service*, int) {
    ++g_usr1;
    return 1;
}

class SignalMsgTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        g_usr1 = 0;
    }
    void TearDown() override {
        // The core made in SetUp is released through the global, so dc_ must not be deleted as
        // well.
        delete daemon_core_instance;
        TimerManager::ResetInstanceForTests();
        LoggedTest::TearDown();
    }
    const char* extra_flags() const override { return "D_DAEMONCORE D_FULLDEBUG"; }
    DaemonCore* dc_ = nullptr;
};

TEST_F(SignalMsgTest, NoWaitReportsEachOutcomeThroughTheMessage) {
    dc_->Register_Signal(10, "SIGUSR1", count_usr1, "count_usr1");
    classy_counted_ptr<DCSignalMsg> own(new DCSignalMsg(getpid(), 10));
    Send_Signal_NoWait(*dc_, own);
    EXPECT_EQ(own->deliveryStatus(), DCMsg::STATUS_DELIVERED);
    EXPECT_FALSE(own->messengerDelivery());
    run_one_cycle(*dc_);
    EXPECT_EQ(g_usr1, 1);
    EXPECT_TRUE(logged("Send_Signal: sent signal 10 (SIGUSR1) to pid " + std::to_string(getpid())));

    pid_t child = fork();
    if (child == 0) {
        // The child sleeps forever so that it is still alive when the failed send looks; the
        // parent must therefore kill and reap it below.
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    classy_counted_ptr<DCSignalMsg> other(new DCSignalMsg(child, 60009));
    Send_Signal_NoWait(*dc_, other);
    EXPECT_EQ(other->deliveryStatus(), DCMsg::STATUS_FAILED);
    EXPECT_TRUE(logged("Send_Signal: Warning: could not send signal 60009 (DC_SERVICEWAITPIDS) to pid " +
                       std::to_string(child) + " (still alive)"));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
