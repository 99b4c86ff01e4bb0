// The keep-alive on both sides with the fixed clock and seeded pseudo-random
// numbers: hang times and periods from NOT_RESPONDING_TIMEOUT, keep-alives
// read from real loopback connections into the records of real children,
// the lock-delay warning and mail, and the hard kill of a silent child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/own_children.h"
#include "platform/crash_handler.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/strings/random_numbers.h"

namespace {

std::vector<std::pair<int, int>> g_keep_alive_reaped;
// Whether each reaped child was killed as hung, as its reaper sees it.
std::vector<bool> g_reaped_hung;

int record_keep_alive_reaper(Service*, int pid, int status) {
    g_keep_alive_reaped.emplace_back(pid, status);
    g_reaped_hung.push_back(daemon_core_instance->ChildWasHung(pid));
    return 0;
}

class KeepAliveTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        g_keep_alive_reaped.clear();
        g_reaped_hung.clear();
        DaemonKeepAlive::resetProcessState();
        dc_ = make_child_watching_framework();
        ASSERT_NE(dc_, nullptr);
        reaper_ = dc_->Register_Reaper("test reaper", record_keep_alive_reaper, "record_keep_alive_reaper");
    }
    void TearDown() override {
        // The framework may have reaped a child already: its pid is no
        // longer ours to signal.
        end_own_children(started_);
        DaemonKeepAlive::resetProcessState();
        FrameworkTest::TearDown();
    }

    // A real child that ignores SIGTERM, as a hung daemon would not answer
    // it, and runs until killed.
    int start_child() {
        ArgumentList args;
        args.add("/bin/sh");
        args.add("-c");
        args.add("trap '' TERM; exec sleep 300");
        const int pid = dc_->Create_Process("/bin/sh", args, 1, reaper_);
        EXPECT_GT(pid, 0);
        if (pid > 0) {
            started_.push_back(pid);
            EXPECT_TRUE(wait_ignoring_term(pid)) << "child " << pid << " never ignored SIGTERM";
        }
        return pid;
    }

    // A SIGTERM that reaches the shell before its trap runs would end it,
    // so the test goes on only once the kernel shows SIGTERM ignored.
    static bool wait_ignoring_term(int pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
        while (std::chrono::steady_clock::now() < give_up) {
            std::ifstream status(status_path);
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigIgn:", 0) != 0) continue;
                const unsigned long long ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
                if (ignored & (1ULL << (SIGTERM - 1))) return true;
            }
            usleep(1000);
        }
        return false;
    }

    // Hands the framework's handler one DC_CHILDALIVE body over a real
    // connection: the pid, the hang time and, when given, the fraction.
    int deliver(int pid, std::optional<uint32_t> hang, std::optional<double> fraction, const char* session = nullptr) {
        std::unique_ptr<ReliSock> client = listener_.connect();
        std::unique_ptr<ReliSock> server = listener_.accept();
        client->encode();
        EXPECT_TRUE(client->code(pid));
        if (hang) {
            EXPECT_TRUE(client->code(*hang));
        }
        if (fraction) {
            EXPECT_TRUE(client->code(*fraction));
        }
        EXPECT_TRUE(client->end_of_message());
        server->decode();
        if (session) server->setSessionId(session);
        return dc_->keepAlive().HandleChildAliveCommand(DC_CHILDALIVE, server.get());
    }

    DaemonCore* dc_ = nullptr;
    int reaper_ = 0;
    std::vector<int> started_;
    ReliSockListener listener_;
};

TEST_F(KeepAliveTest, HangTimePeriodAndTimeoutFollowTheConfiguredTimeoutForEverySeed) {
    struct Case {
        const char* timeout;
        int64_t hang_low, hang_high;
        int period_low, period_high;
        int send_low, send_high;
    };
    // The period is a third of the hang time less 30 seconds, never below
    // 1; the send time-out a third of the period, never below 60.  Near
    // the top of the range the jitter must not wrap the hang time.
    const Case cases[] = {
        {"90", 86, 95, 1, 1, 60, 60},
        {"3600", 3420, 3780, 1110, 1230, 370, 410},
        {"2147483647", 2147483647LL - 107374182, INT_MAX, 715827882 - 35791425, 715827852, 1, INT_MAX},
    };
    dc_->setParentPid(getppid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        param_table_set("NOT_RESPONDING_TIMEOUT", c.timeout);
        for (unsigned seed = 1; seed <= 1000; ++seed) {
            seed_random(seed);
            DaemonKeepAlive keep_alive;
            keep_alive.applyConfig();
            ASSERT_GE(keep_alive.maxHangTime(), c.hang_low) << "seed " << seed;
            ASSERT_LE(keep_alive.maxHangTime(), c.hang_high) << "seed " << seed;
            ASSERT_GE(keep_alive.alivePeriod(), c.period_low) << "seed " << seed;
            ASSERT_LE(keep_alive.alivePeriod(), c.period_high) << "seed " << seed;
            ASSERT_GE(keep_alive.sendTimeout(), c.send_low);
            ASSERT_LE(keep_alive.sendTimeout(), c.send_high);
            ASSERT_NE(keep_alive.sendTimerId(), -1);
            ASSERT_NE(keep_alive.scanTimerId(), -1);
        }
    }
}

TEST_F(KeepAliveTest, SubsystemTimeoutOverridesAndADaemonWithoutParentOnlyScans) {
    DaemonKeepAlive keep_alive;
    keep_alive.applyConfig();
    EXPECT_EQ(keep_alive.sendTimerId(), -1) << "no parent, no keep-alives";
    EXPECT_NE(keep_alive.scanTimerId(), -1);
    EXPECT_EQ(keep_alive.SendAliveToParent(), 0);

    dc_->setParentPid(getppid());
    param_table_set("NOT_RESPONDING_TIMEOUT", "3600");
    param_table_set((std::string(get_mySubSystem()->getName()) + "_NOT_RESPONDING_TIMEOUT").c_str(), "90");
    keep_alive.applyConfig();
    EXPECT_EQ(keep_alive.configuredHangTime(), 90);
    EXPECT_EQ(keep_alive.alivePeriod(), 1);
}

TEST_F(KeepAliveTest, KeepAlivesMoveTheDeadlineAndBadOnesChangeNothing) {
    const int pid = start_child();
    ASSERT_GT(pid, 0);
    DaemonCore::PidEntry* child = dc_->childEntry(pid);
    ASSERT_NE(child, nullptr);
    const int64_t now = testclock::now();

    EXPECT_EQ(deliver(pid, 100, 0.0), 1);
    EXPECT_EQ(child->hang_deadline, now + 100);
    EXPECT_EQ(deliver(pid, 200, std::nullopt), 1) << "the fraction is optional";
    EXPECT_EQ(child->hang_deadline, now + 200);
    EXPECT_EQ(child->alive_count, 2);
    EXPECT_TRUE(logged("received childalive, pid=" + std::to_string(pid) + ", secs=200, dprintf_lock_delay=0.000000"));

    // A hang time past the signed range must not put the deadline in the
    // past, where the next scan would kill a healthy child.
    EXPECT_EQ(deliver(pid, 0xFFFFFFFFu, std::nullopt), 1);
    EXPECT_EQ(child->hang_deadline, now + INT_MAX);

    struct Refusal {
        int pid;
        std::optional<uint32_t> hang;
        const char* line;
    };
    const Refusal refusals[] = {
        {pid, std::nullopt, "Failed to read ChildAlive packet (1)\n"},
        {999999999, 10u, "Received child alive command from unknown pid 999999999\n"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(deliver(r.pid, r.hang, std::nullopt), 0);
        EXPECT_TRUE(logged(r.line));
    }
    EXPECT_EQ(child->hang_deadline, now + INT_MAX);
    EXPECT_EQ(child->alive_count, 3);
}

TEST_F(KeepAliveTest, AChildWithASessionIsHeardOnlyInThatSession) {
    const int pid = start_child();
    ASSERT_GT(pid, 0);
    DaemonCore::PidEntry* child = dc_->childEntry(pid);
    ASSERT_NE(child, nullptr);
    free(child->child_security_session);
    child->child_security_session = strdup("family-session");

    EXPECT_EQ(deliver(pid, 100, 0.0), 0);
    EXPECT_EQ(deliver(pid, 100, 0.0, "another-session"), 0);
    EXPECT_EQ(count_logged("Received child alive command for pid " + std::to_string(pid) + " from "), 2);
    EXPECT_TRUE(logged(", which is not that child\n"));
    EXPECT_EQ(child->hang_deadline, 0);
    EXPECT_EQ(child->alive_count, 0);

    EXPECT_EQ(deliver(pid, 100, 0.0, "family-session"), 1);
    EXPECT_EQ(child->alive_count, 1);
}

TEST_F(KeepAliveTest, LockDelaysWarnAndLongOnesMailOncePerMinute) {
    const int pid = start_child();
    ASSERT_GT(pid, 0);
    // The test mail program appends each message's subject line to a file.
    const std::string mailer = path("fake_mail");
    const std::string sent = path("sent");
    {
        std::ofstream script(mailer);
        script << "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"" << sent << "\"\ncat >> \"" << path("bodies") << "\"\n";
    }
    ASSERT_EQ(chmod(mailer.c_str(), 0755), 0);
    param_table_set("MAIL", mailer.c_str());
    param_table_set("SMTP_SERVER", "smtp.example");
    param_table_set("VARKEL_ADMIN", "admin@example");
    const std::string warning = "WARNING: child process " + std::to_string(pid) + " reports that it has spent ";

    struct Step {
        int advance;
        double fraction;
        int warnings, mails;
    };
    const Step steps[] = {
        {0, 0.05, 1, 0},  // a warning only
        {0, 0.2, 2, 1},   // a warning and a mail
        {30, 0.2, 3, 1},  // within a minute of that mail: no second one
        {30, 0.2, 4, 1},  // exactly a minute later: still none
        {1, 0.2, 5, 2},   // past the minute
        {0, 0.01, 5, 2},  // at the threshold: nothing
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.fraction);
        advance(s.advance);
        EXPECT_EQ(deliver(pid, 100, s.fraction), 1);
        EXPECT_EQ(count_logged(warning), s.warnings);
        std::ifstream lines(sent);
        int mails = 0;
        for (std::string line; std::getline(lines, line);)
            mails += line == "[Varkel] Varkel process reports long locking delays!";
        EXPECT_EQ(mails, s.mails);
    }
    EXPECT_TRUE(logged(warning + "5.0% of its time waiting for a lock to its log file."));
    std::ifstream bodies(path("bodies"));
    const std::string body((std::istreambuf_iterator<char>(bodies)), std::istreambuf_iterator<char>());
    EXPECT_NE(body.find("child process with pid " + std::to_string(pid) +
                        " has spent 20.0% of its time waiting\n"
                        "for a lock to its log file."),
              std::string::npos)
        << body;
}

TEST_F(KeepAliveTest, ASilentChildIsKilledAtTheFirstScanPastItsDeadlineAndReapedAsKilled) {
    const int pid = start_child();
    const int quiet = start_child();
    ASSERT_GT(pid, 0);
    ASSERT_GT(quiet, 0);
    ASSERT_EQ(deliver(pid, 100, 0.0), 1);
    const std::string hung = "ERROR: Child pid " + std::to_string(pid) + " appears hung! Killing it hard.\n";

    advance(100);
    EXPECT_EQ(dc_->keepAlive().ScanForHungChildren(), 1);
    EXPECT_FALSE(logged(hung)) << "at the deadline the child is not late yet";
    advance(1);
    EXPECT_EQ(dc_->keepAlive().ScanForHungChildren(), 1);
    EXPECT_EQ(count_logged(hung), 1);
    EXPECT_TRUE(dc_->childEntry(pid)->not_responding);
    EXPECT_TRUE(dc_->ChildWasHung(pid));
    EXPECT_FALSE(dc_->ChildWasHung(quiet));
    EXPECT_FALSE(dc_->ChildWasHung(getpid())) << "no child record";
    EXPECT_FALSE(logged("ERROR: Child pid " + std::to_string(quiet) + " appears hung!"))
        << "a child that never sent a keep-alive is not watched";

    // The scan's timers are due on the test clock, so a cycle need not wait
    // for the kernel's word on the killed child: wait in real time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_keep_alive_reaped.empty() && std::chrono::steady_clock::now() < give_up) {
        dc_->RunCycles(1);
        if (g_keep_alive_reaped.empty()) usleep(1000);
    }
    ASSERT_EQ(g_keep_alive_reaped.size(), 1u);
    EXPECT_EQ(g_keep_alive_reaped[0].first, pid);
    EXPECT_TRUE(g_reaped_hung[0]) << "the reaper learns that its child was killed as hung";
    EXPECT_FALSE(dc_->ChildWasHung(pid)) << "the record goes with the reaped child";
    EXPECT_EQ(static_cast<uint32_t>(g_keep_alive_reaped[0].second), crash_exception_code(SIGKILL, 0));
    EXPECT_NE(g_keep_alive_reaped[0].second, 0);
    EXPECT_EQ(dc_->keepAlive().killUnresponsiveChild(nullptr), 0);
}

TEST_F(KeepAliveTest, AKeepAliveToAVanishedParentIsNotSent) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    dc_->setParentPid(gone);
    EXPECT_EQ(dc_->keepAlive().SendAliveToParent(), 0);
    EXPECT_TRUE(logged("DaemonKeepAlive: in SendAliveToParent() - ppid " + std::to_string(gone) + "l disappeared!\n"));
}

}  // namespace
