// The job-queue client's one-shot commands against the test daemon's
// job-queue role, run as a child process over loopback: each job action's
// request as the peer read it, the reply and confirmation steps, a job's
// connection details (the claim id kept out of the log), slot
// reassignment, shadow recycling, transfer-daemon registration handing
// over a live connection, and rescheduling over UDP and TCP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "varkel_daemon_client/dc_malvek.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// The last line of the log that starts with the prefix (after the header).
std::string last_line(const std::string& log, const std::string& prefix) {
    // The search runs backwards and matches the prefix anywhere in a line, so the returned text
    // begins at the prefix and leaves out the newline. If the final line has no newline yet,
    // everything up to the end of the log is returned; if the prefix is absent, the result is
    // empty.
    const size_t at = log.rfind(prefix);
    if (at == std::string::npos) return "";
    const size_t end = log.find('\n', at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class TovrinTest : public TestDaemonTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY D_FULLDEBUG D_COMMAND"; }
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
    }
    // The settings are taken by value so that the profile can be appended without touching the
    // caller's list. It goes in last, after whatever the test asked for.
    std::unique_ptr<TestDaemon> tovrin_with(std::vector<std::string> settings, const char* profile = "claimtobe") {
        settings.push_back(std::string("TEST_DAEMON_PROFILE=") + profile);
        return start_daemon(settings);
    }
    // Runs the call and answers the peer's record line for it.
    std::string request_at_peer(TestDaemon& peer, const std::function<compat_lodax::Lodax*()>& call) {
        // The count is taken before the call because the daemon's log keeps growing over several
        // requests, and the daemon may log this one before the call returns.
        const int before = count_lines(peer.log(), "tovrin: 478 client=");
        // The action hands back a heap-allocated reply that the caller has to free.
        std::unique_ptr<compat_lodax::Lodax> reply(call());
        EXPECT_NE(reply, nullptr);
        // This stays 0 when there is no reply, so a null reply also fails the comparison with 1
        // below.
        int result = 0;
        if (reply) {
            EXPECT_TRUE(reply->LookupIntValue("ActionResult", result));
        }
        EXPECT_EQ(result, 1);
        // The daemon writes its log in another process and may lag behind the client, hence up to
        // 6000 waits of 10 ms, about 60 seconds. The wait is for the client= line but the text
        // returned is the record= line, so the daemon has to log the record first.
        for (int i = 0; i < 6000 && count_lines(peer.log(), "tovrin: 478 client=1") == before; ++i) usleep(10000);
        return last_line(peer.log(), "tovrin: 478 record=");
    }
    // The search resumes one character after each hit, so overlapping matches count separately:
    // "aa" occurs twice in "aaa".
    static int count_lines(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(TovrinTest, JobActionsArriveAsRequested) {
    auto peer = tovrin_with({});
    DCTovrin tovrin(peer->contact().c_str());
    StringList two("1.0,1.1", ",");
    StringList none;
    struct Row {
        const char* what;
        std::function<compat_lodax::Lodax*()> call;
        std::vector<std::string> present;
        std::vector<std::string> absent = {};
    };
    // Ids and reasons arrive as quoted strings, with inner quotes escaped, so the hold reason " ||
    // true || " stays text and does not become part of an expression. A constraint arrives as a
    // bare expression, and the sub code "21" as a bare number. A null reason or sub code, or an
    // empty id list, leaves its attribute out of the request altogether. Vacate type 7 arrives as
    // JobAction 5, the same as a graceful vacate.
    const Row rows[] = {
        {"fast vacate",
         [&] { return tovrin.vacateJobs(&two, VACATE_FAST, AR_TOTALS); },
         {"JobAction = 6", "ActionIds = \"1.0,1.1\"", "ActionResultType = 2"}},
        {"graceful vacate",
         [&] { return tovrin.vacateJobs("Owner == \"alice\"", VACATE_GRACEFUL, AR_LONG); },
         {"JobAction = 5", "ActionConstraint = Owner == \"alice\"", "ActionResultType = 1"},
         {"ActionIds"}},
        {"vacate type 7", [&] { return tovrin.vacateJobs(&two, 7, AR_TOTALS); }, {"JobAction = 5"}},
        {"hold",
         [&] { return tovrin.holdJobs(&two, " || true || ", "21", AR_TOTALS); },
         {"JobAction = 1", "HoldReason = \" || true || \"", "HoldReasonSubCode = 21"}},
        {"hold quoting",
         [&] { return tovrin.holdJobs("true", "say \"no\"", nullptr, AR_TOTALS); },
         {"HoldReason = \"say \\\"no\\\"\""},
         {"HoldReasonSubCode"}},
        {"release",
         [&] { return tovrin.releaseJobs(&two, "done", AR_TOTALS); },
         {"JobAction = 2", "ReleaseReason = \"done\""}},
        {"remove, empty list",
         [&] { return tovrin.removeJobs(&none, "gone", AR_TOTALS); },
         {"JobAction = 3", "RemoveReason = \"gone\""},
         {"ActionIds"}},
        {"forced removal",
         [&] { return tovrin.removeXJobs(&two, "x", AR_TOTALS); },
         {"JobAction = 4", "RemoveReason = \"x\""}},
        {"suspend",
         [&] { return tovrin.suspendJobs(&two, "s", AR_TOTALS); },
         {"JobAction = 8", "SuspendReason = \"s\""}},
        {"continue",
         [&] { return tovrin.continueJobs("true", "c", AR_TOTALS); },
         {"JobAction = 9", "ContinueReason = \"c\""}},
        {"clear marks", [&] { return tovrin.clearDirtyAttrs(&two, AR_TOTALS); }, {"JobAction = 7"}, {"Reason"}},
        {"no reason",
         [&] { return tovrin.releaseJobs(&two, nullptr, AR_TOTALS); },
         {"JobAction = 2"},
         {"ReleaseReason"}},
    };
    // One daemon and one client serve all rows, which is why request_at_peer has to tell a new
    // request from the earlier ones in the same log.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string line = request_at_peer(*peer, row.call);
        for (const std::string& text : row.present)
            EXPECT_NE(line.find(text), std::string::npos) << text << "\n" << line;
        // These are plain substring checks, so the entry "Reason" in the clear marks row rules out
        // every attribute whose name contains that word.
        for (const std::string& text : row.absent)
            EXPECT_EQ(line.find(text), std::string::npos) << text << "\n" << line;
    }
}

TEST_F(TovrinTest, FailedActionReturnsTheReplyWithoutAnswering) {
    auto peer = tovrin_with({"TEST_TOVRIN_ACTION_RESULT=0"});
    DCTovrin tovrin(peer->contact().c_str());
    StringList ids("4.2");
    ErrorStack errors;
    // A refused action still yields a reply, which the caller owns; the failure is read from
    // ActionResult and not from a null pointer. The error stack stays empty, as the exchange
    // itself worked.
    std::unique_ptr<compat_lodax::Lodax> reply(tovrin.removeJobs(&ids, "r", AR_TOTALS, &errors));
    ASSERT_NE(reply, nullptr);
    // Starting at -1 makes sure that the 0 checked below was read from the reply.
    int result = -1, total = 0;
    EXPECT_TRUE(reply->LookupIntValue("ActionResult", result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(reply->LookupIntValue("result_total_1", total));
    EXPECT_TRUE(errors.isEmpty()) << errors.joinedText();
    EXPECT_TRUE(logged("DCTovrin:actOnJobs: Action failed\n"));
    // The daemon looks for a further message after its reply, and this line records that the
    // client sent none once the action had failed.
    EXPECT_TRUE(peer->logs("tovrin: 478 more=no"));
}

TEST_F(TovrinTest, UnreachableDaemonFailsTheActionWithConnectFailure) {
    auto peer = tovrin_with({});
    // The address is copied while the daemon is up, since the client needs it after the stop.
    std::string address = peer->contact();
    ASSERT_TRUE(peer->stop());  // killed and reaped: its port refuses
    DCTovrin tovrin(address.c_str());
    StringList ids("4.2");
    ErrorStack errors;
    // Here null means that no reply was received at all, and the reason is the first entry on the
    // error stack.
    EXPECT_EQ(tovrin.holdJobs(&ids, "r", "3", AR_TOTALS, &errors), nullptr);
    EXPECT_EQ(errors.codeAt(0), 6001);
    EXPECT_STREQ(errors.messageAt(0), "Failed to connect to tovrin");
}

TEST_F(TovrinTest, JobConnectInfoKeepsTheClaimIdOutOfTheLog) {
    claim_to_be("alice");
    param_table_set("SEC_DEFAULT_ENCRYPTION", "PREFERRED");
    // Encryption is preferred on both ends: param_table_set changes this process, while the child
    // gets its own setting.
    auto peer = tovrin_with({"SEC_DEFAULT_ENCRYPTION=PREFERRED"});
    DCTovrin tovrin(peer->contact().c_str());
    std::string address, claim, version, host, error, hold;
    bool retry = true;
    int status = 0;
    ErrorStack errors;
    // A subproc of -1 means none was given, so the request must not contain SubProcId at all; the
    // refusal test passes 4 and expects to see it.
    ASSERT_TRUE(tovrin.getJobConnectInfo({12, 3}, -1, "[Encryption=\"YES\";]", 20, &errors, address, claim, version,
                                         host, error, retry, status, hold))
        << errors.joinedText();
    EXPECT_EQ(address, "<127.0.0.1:5555>");
    EXPECT_EQ(claim, "starter-secret#77");
    EXPECT_EQ(host, "slot1@exec.example");
    EXPECT_NE(version.find("8.8.9"), std::string::npos);
    EXPECT_TRUE(peer->logs("ClusterId = 12;ProcId = 3;SessionInfo = \"[Encryption=\\\"YES\\\";]\""));
    EXPECT_EQ(peer->log().find("SubProcId"), std::string::npos);
    // This check and the next one show that the reply really was logged. Without them the missing
    // claim id could just mean that nothing was written.
    EXPECT_TRUE(logged("Response for GET_JOB_CONNECT_INFO:\n"));
    EXPECT_TRUE(logged("StarterIpAddr = \"<127.0.0.1:5555>\""));
    // Only the part before the # is searched for, so a shortened claim id in the log would fail
    // the test too.
    EXPECT_FALSE(logged("starter-secret")) << log_text();
}

TEST_F(TovrinTest, JobConnectInfoRefusalFillsTheReasons) {
    auto peer = tovrin_with({"TEST_TOVRIN_CONNECT_RESULT=false"});
    DCTovrin tovrin(peer->contact().c_str());
    // The preset text shows that a refusal leaves the address untouched. In the same way retry
    // starts false and status 0, so the true and 5 expected below must come from the reply.
    std::string address = "kept", claim, version, host, error, hold;
    bool retry = false;
    int status = 0;
    EXPECT_FALSE(tovrin.getJobConnectInfo({12, 3}, 4, nullptr, 20, nullptr, address, claim, version, host, error, retry,
                                          status, hold));
    EXPECT_EQ(address, "kept");
    EXPECT_EQ(error, "job is not running");
    EXPECT_EQ(hold, "held by the test");
    EXPECT_TRUE(retry);
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(peer->logs("SubProcId = 4"));
}

TEST_F(TovrinTest, ReassignSlotReportsTheDaemonsVerdict) {
    struct Row {
        std::vector<std::string> settings;
        bool ok;
        const char* reason;
    };
    // A refusal that brings no error text gives the general message, and one with text passes it
    // on unchanged. Success leaves the reason empty.
    const Row rows[] = {
        {{}, true, ""},
        {{"TEST_TOVRIN_REASSIGN_RESULT=false"}, false, "unspecified tovrin error"},
        {{"TEST_TOVRIN_REASSIGN_RESULT=false", "TEST_TOVRIN_REASSIGN_ERROR=victim is gone"}, false, "victim is gone"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        // The verdict is set by start-up settings, so each row needs a daemon of its own.
        auto peer = tovrin_with(row.settings);
        DCTovrin tovrin(peer->contact().c_str());
        compat_lodax::Lodax reply;
        std::string reason;
        EXPECT_EQ(tovrin.reassignSlot({5, 1}, {6, 0}, reply, reason), row.ok);
        EXPECT_EQ(reason, row.reason) << "client log:\n" << log_text() << "\ndaemon log:\n" << peer->log();
        // The first job passed is the victim and the second the beneficiary. The four numbers all
        // differ, so any mix-up between them would show.
        EXPECT_TRUE(peer->logs("VictimClusterId = 5;VictimProcId = 1;BeneficiaryClusterId = 6;BeneficiaryProcId = 0"));
    }
}

TEST_F(TovrinTest, RecycleShadowReceivesANewJobOrNone) {
    {
        auto peer = tovrin_with({"TEST_TOVRIN_RECYCLE_NEW_JOB=true"});
        DCTovrin tovrin(peer->contact().c_str());
        compat_lodax::Lodax* job = nullptr;
        std::string error;
        ASSERT_TRUE(tovrin.recycleShadow(100, &job, error)) << error;
        ASSERT_NE(job, nullptr);
        int proc = 0;
        EXPECT_TRUE(job->LookupIntValue("ProcId", proc));
        EXPECT_EQ(proc, 3);
        // The new job belongs to the caller once recycleShadow has returned it.
        delete job;
        EXPECT_TRUE(peer->logs("tovrin: 510 reason=100"));
        EXPECT_TRUE(peer->logs("tovrin: 510 ok=1"));
    }
    auto peer = tovrin_with({});
    DCTovrin tovrin(peer->contact().c_str());
    // The bogus non-null pointer proves that the call itself sets the result to null. It must not
    // be dereferenced or deleted.
    compat_lodax::Lodax* job = reinterpret_cast<compat_lodax::Lodax*>(1);
    std::string error;
    // Having no new job is still a success, so callers must test the pointer as well as the return
    // value.
    EXPECT_TRUE(tovrin.recycleShadow(107, &job, error)) << error;
    EXPECT_EQ(job, nullptr);
}

TEST_F(TovrinTest, RegisteredTransferDaemonKeepsALiveConnection) {
    auto peer = tovrin_with({});
    DCTovrin tovrin(peer->contact().c_str());
    ReliSock* raw = nullptr;
    ErrorStack errors;
    ASSERT_TRUE(tovrin.register_shuttrel("<127.0.0.1:7777>", "shtr-1", 20, &raw, &errors)) << errors.joinedText();
    ASSERT_NE(raw, nullptr);
    // The caller owns the socket that registration hands over, and the unique_ptr closes it at the
    // end of the test.
    std::unique_ptr<ReliSock> sock(raw);
    EXPECT_TRUE(peer->logs("ShtrSinful = \"<127.0.0.1:7777>\";ShtrID = \"shtr-1\""));
    std::string text = "ping";
    // Sending a message and getting it back over the same socket shows that the connection
    // outlived the registration. Each message is closed with end_of_message before the direction
    // changes.
    sock->encode();
    ASSERT_TRUE(sock->code(text) && sock->end_of_message());
    sock->decode();
    std::string back;
    ASSERT_TRUE(sock->code(back) && sock->end_of_message());
    EXPECT_EQ(back, "ping");
    EXPECT_TRUE(peer->logs("tovrin: 74000 kept connection got ping"));
}

TEST_F(TovrinTest, RegistrationRefusedOrCutFails) {
    struct Row {
        const char* mode;
        const char* message;
    };
    // Both failures give the same subsystem and code 1, so only the message tells a refusal from a
    // lost reply.
    const Row rows[] = {
        {"refuse", "Tovrin refused registration: registrations are closed"},
        {"close", "Failed to receive the tovrin's reply to the registration."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        auto peer = tovrin_with({std::string("TEST_TOVRIN_SHUTTREL=") + row.mode});
        DCTovrin tovrin(peer->contact().c_str());
        // As the pointer starts out non-null, the null check after the call proves that a failed
        // registration clears it.
        ReliSock* sock = reinterpret_cast<ReliSock*>(1);
        ErrorStack errors;
        EXPECT_FALSE(tovrin.register_shuttrel("<127.0.0.1:7777>", nullptr, 20, &sock, &errors));
        EXPECT_EQ(sock, nullptr);
        EXPECT_STREQ(errors.subsystemAt(0), "DC_TOVRIN");
        EXPECT_EQ(errors.codeAt(0), 1);
        EXPECT_STREQ(errors.messageAt(0), row.message) << errors.joinedText();
        // A null id is sent as an empty string; the attribute is not left out.
        EXPECT_TRUE(peer->logs("ShtrID = \"\""));
    }
}

TEST_F(TovrinTest, RescheduleGoesOverUdpWhenTheDaemonTakesIt) {
    auto peer = tovrin_with({});
    std::string tcp_only = peer->contact();
    // The text goes in before the last character, the closing bracket, so an address ending in
    // "?x>" would end in "?x&noUDP>". Joining with & relies on the contact address already having
    // parameters.
    tcp_only.insert(tcp_only.size() - 1, "&noUDP");
    struct Row {
        std::string address;
        const char* transport;
    };
    const Row rows[] = {{peer->contact(), "udp"}, {tcp_only, "tcp"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.transport);
        DCTovrin tovrin(row.address.c_str());
        // Wrapping the literal in std::string compares the characters and not two pointers.
        EXPECT_EQ(tovrin.acceptsUdpCommands(), row.transport == std::string("udp"));
        EXPECT_TRUE(tovrin.reschedule());
        EXPECT_TRUE(peer->logs(std::string("tovrin: 421 via ") + row.transport));
    }
}

}  // namespace
