// The daemon-control commands (DaemonControlClient) against the test
// daemon's master role run as a child process over loopback: the command
// and its target as the daemon read them (it logs each), the location
// records refused before any step, a daemon that refuses the command, one
// nobody listens for and one that never answers.
#include "varkel_daemon_client/daemon_control_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/counted_steps.h"
#include "integration/silent_listener.h"
#include "integration/test_daemon_process.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

compat_lodax::Lodax location(const std::string& address, const char* type = "DaemonMaster") {
    compat_lodax::Lodax record;
    if (!address.empty()) record.AssignValue("MyAddress", address.c_str());
    if (type) record.AssignValue("MyType", type);
    record.AssignValue("Name", "master@uid.example");
    record.AssignValue("Machine", "uid.example");
    return record;
}

class DaemonControlClientTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
    }
    std::unique_ptr<TestDaemon> master(const char* administrators = "*") {
        return start_daemon({"TEST_DAEMON_PROFILE=claimtobe", "TEST_MASTER=true",
                             std::string("ALLOW_ADMINISTRATOR=") + administrators});
    }
};

TEST_F(DaemonControlClientTest, TheCommandAndItsTargetReachTheDaemon) {
    auto peer = master();
    struct Case {
        const char* type;
        int command;
        const char* target;
        const char* logged;
        int waiting;  // locating, connecting, the start, the target and its end
    };
    const Case cases[] = {
        {"DaemonMaster", DAEMON_OFF, "MALVEK", "master command 467 target=MALVEK\n", 5},
        {"DaemonMaster", DAEMONS_OFF, "", "master command 454 without target\n", 3},
        {"Machine", DAEMON_ON, "Machine", "master command 469 target=Machine\n", 5},
        {"Scheduler", DAEMON_ON, "Scheduler", "master command 469 target=Scheduler\n", 5},
        {"Collector", DAEMON_ON, "Collector", "master command 469 target=Collector\n", 5},
        {"Negotiator", RESTART_PEACEFUL, "", "master command 485 without target\n", 3},
    };
    for (const Case& c : cases) {
        CountedSteps steps;
        const DaemonControlResult result =
            DaemonControlClient(location(peer->contact(), c.type)).send(c.command, c.target, steps);
        EXPECT_TRUE(result.ok()) << c.logged << result.text;
        EXPECT_TRUE(peer->logs(c.logged)) << c.logged << peer->log();
        // The deadline's setting is read once.
        EXPECT_EQ(steps.quick_, 1) << c.logged;
        EXPECT_EQ(steps.waiting_, c.waiting) << c.logged;
    }
}

// Nothing is located, read or sent for a record the commands cannot go to.
TEST_F(DaemonControlClientTest, ALocationTheCommandsCannotGoToIsRefusedBeforeAnyStep) {
    struct Case {
        compat_lodax::Lodax record;
        DaemonControlResult::Kind kind;
        const char* text;
    };
    const std::string nowhere = "<127.0.0.1:1>";
    const Case cases[] = {
        {location("", "DaemonMaster"), DaemonControlResult::kBadLocation, "Address not available in location Lodax."},
        {location(nowhere, nullptr), DaemonControlResult::kBadLocation, "Daemon type not available in location Lodax."},
        {location(nowhere, "NoSuchKind"), DaemonControlResult::kUnknownRecordType, "Unknown ad type."},
        {location(nowhere, "Submitter"), DaemonControlResult::kBadLocation, "Unknown daemon type."},
    };
    for (const Case& c : cases) {
        CountedSteps steps;
        const DaemonControlResult result = DaemonControlClient(c.record).send(DAEMONS_ON, "", steps);
        EXPECT_EQ(result.kind, c.kind) << c.text;
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(steps.quick_ + steps.waiting_, 0) << c.text;
    }
}

TEST_F(DaemonControlClientTest, ADaemonThatRefusesTheClientFailsTheStart) {
    auto peer = master("192.168.250.250");
    ClientSteps steps;
    const DaemonControlResult result = DaemonControlClient(location(peer->contact())).send(DAEMON_OFF, "MALVEK", steps);
    EXPECT_EQ(result.kind, DaemonControlResult::kFailed);
    EXPECT_EQ(result.text, "Failed to start command.");
    EXPECT_EQ(peer->log().find("master command"), std::string::npos) << peer->log();
}

// A refused connection ends the call long before its deadline: the text is
// the call's own.  A peer that never answers fails it at the deadline,
// which the text then names.
TEST_F(DaemonControlClientTest, AnUnreachableOrSilentDaemonFailsTheCommand) {
    param_table_set("DAEMON_COMMAND_TIMEOUT", "600");
    ClientSteps steps;
    DaemonControlResult result = DaemonControlClient(location("<127.0.0.1:1>")).send(DAEMONS_OFF, "", steps);
    EXPECT_EQ(result.kind, DaemonControlResult::kFailed);
    EXPECT_EQ(result.text, "Unable to connect to the remote daemon");

    param_table_set("DAEMON_COMMAND_TIMEOUT", "2");
    SilentListener silent;
    result = DaemonControlClient(location(silent.contact())).send(DC_RECONFIG_FULL, "", steps);
    EXPECT_EQ(result.kind, DaemonControlResult::kFailed);
    EXPECT_EQ(result.text, "Failed to start command. No answer from daemon at " + silent.contact() +
                               " to command 60012 within 2 s (DAEMON_COMMAND_TIMEOUT).");
}

}  // namespace
