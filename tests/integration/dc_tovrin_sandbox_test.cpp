// The job-queue client's file-moving commands against the test daemon,
// with the stand-in transfer engine of blob_transfer.h on both ends: the
// commands the sandbox version rule picks, input sandboxes landing in the
// spool byte for byte, output sandboxes landing where the job's submit-side
// names and remaps say, the refusals made before or after the count went
// out, the sandbox location, and the proxy: delegation failing through the
// stub, a plain copy refused on a clear stream and arriving whole on an
// encrypted one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_daemon_process.h"
#include "peers/blob_transfer.h"
#include "varkel_daemon_client/dc_tovrin.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Given as the daemon's version, this makes the client pick the older commands, 480 for spooling
// and 486 for fetching; a handle without any version picks 488 and 489.
constexpr const char* kOldVersion = "$VarkelVersion: 6.7.6 Jan 01 2010 BuildID: 0 $";

class SandboxTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
        // The first directory plays the submit side and the second the daemon's spool, so a file
        // that turns up in the other one must have travelled.
        mkdir(path("client").c_str(), 0700);
        mkdir(path("spool").c_str(), 0700);
    }
    std::unique_ptr<TestDaemon> tovrin_with(std::vector<std::string> settings, const char* profile = "claimtobe") {
        settings.push_back(std::string("TEST_DAEMON_PROFILE=") + profile);
        settings.push_back("TEST_TOVRIN_SPOOL=" + path("spool"));
        unlink(path("d/address").c_str());
        return start_daemon(settings);
    }
    // A handle that knows the daemon's version from its record, or none.
    static std::unique_ptr<DCTovrin> handle(const TestDaemon& peer, const char* version) {
        if (!version) return std::make_unique<DCTovrin>(peer.contact().c_str());
        compat_lodax::Lodax record;
        record.AssignValue("MyAddress", peer.contact().c_str());
        record.AssignValue("Name", "tovrin@test");
        record.AssignValue("Machine", "test");
        record.AssignValue("VarkelVersion", version);
        return std::make_unique<DCTovrin>(&record);
    }
    // The file may be relative, and is then found under Iwd, or absolute, as the second job of the
    // spool test has it.
    compat_lodax::Lodax input_job(int proc, const std::string& file) {
        compat_lodax::Lodax job;
        job.AssignValue("ClusterId", 1);
        job.AssignValue("ProcId", proc);
        job.AssignValue("Iwd", path("client").c_str());
        job.AssignValue("TransferInput", file.c_str());
        return job;
    }
    // As a member it is built before SetUp and lives until after the test body, so it covers each
    // transfer the client makes; a daemon held in a local variable is destroyed before it.
    BlobTransferEngine::Installed engine_;
};

TEST_F(SandboxTest, SpoolSendsEachJobsInputByTheVersionsCommand) {
    // The length is given because a plain C string would end at the nul. The literal has 23
    // characters, 12 of them up to the newline, one nul and 10 after it, so 24 takes in the
    // closing nul too: the file holds a nul in the middle and one at the end.
    write_file(path("client/in0"), std::string("first input\n\0with a nul", 24));
    write_file(path("client/in1"), "");
    struct Row {
        const char* version;
        const char* command_line;
        bool version_sent;
    };
    const Row rows[] = {
        {kOldVersion, "tovrin: 480 count=2", false},
        {nullptr, "tovrin: 488 count=2", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command_line);
        auto peer = tovrin_with({});
        auto tovrin = handle(*peer, row.version);
        compat_lodax::Lodax job0 = input_job(0, "in0"), job1 = input_job(1, path("client/in1"));
        compat_lodax::Lodax* jobs[] = {&job0, &job1};
        ErrorStack errors;
        EXPECT_TRUE(tovrin->spoolJobFiles(2, jobs, &errors)) << errors.joinedText();
        EXPECT_TRUE(peer->logs(row.command_line)) << peer->log();
        EXPECT_TRUE(peer->logs("spooled 1.1"));
        // Compared with a flag, so the older command fails the row if it sends a version, just as
        // the newer one does if it leaves it out.
        EXPECT_EQ(peer->log().find("version=$VarkelVersion: 8.8.9") != std::string::npos, row.version_sent);
        EXPECT_EQ(read_file(path("spool/1.0.in")), read_file(path("client/in0")));
        EXPECT_EQ(read_file(path("spool/1.1.in")), "");
        // The spool is shared by both rows; without this the second could pass on the first row's
        // copy.
        unlink(path("spool/1.0.in").c_str());
    }
}

TEST_F(SandboxTest, SpoolStopsAtAJobWithoutProcIdAfterTheCount) {
    write_file(path("client/in0"), "x");
    auto peer = tovrin_with({});
    auto tovrin = handle(*peer, nullptr);
    compat_lodax::Lodax job0 = input_job(0, "in0"), job1 = input_job(1, "in0");
    // The second ad is broken, and the message counts from 0, so it is called Job ad 1. The client
    // stops on it only after the count of 2 went out: the daemon sees the ids end early and spools
    // neither job, though the first was good.
    job1.Delete("ProcId");
    compat_lodax::Lodax* jobs[] = {&job0, &job1};
    ErrorStack errors;
    EXPECT_FALSE(tovrin->spoolJobFiles(2, jobs, &errors));
    EXPECT_STREQ(errors.subsystemAt(0), "DCTovrin::spoolJobFiles");
    EXPECT_EQ(errors.codeAt(0), 1);
    EXPECT_STREQ(errors.messageAt(0), "Job ad 1 did not have a proc id");
    EXPECT_TRUE(peer->logs("tovrin: 488 count=2"));
    EXPECT_TRUE(peer->logs("tovrin: 488 ids ended"));
    EXPECT_EQ(peer->log().find("spooled"), std::string::npos);
}

TEST_F(SandboxTest, SpoolFailsWhenTheInputCannotBeRead) {
    auto peer = tovrin_with({});
    auto tovrin = handle(*peer, nullptr);
    compat_lodax::Lodax job0 = input_job(0, "missing");
    compat_lodax::Lodax* jobs[] = {&job0};
    ErrorStack errors;
    EXPECT_FALSE(tovrin->spoolJobFiles(1, jobs, &errors));
    EXPECT_EQ(errors.codeAt(0), 7002);
    // Only the start of the message is compared; it has to name the job as cluster and proc, here
    // 1.0.
    EXPECT_EQ(std::string(errors.messageAt(0)).rfind("File transfer failed for target job 1.0: cannot read ", 0), 0u)
        << errors.messageAt(0);
}

TEST_F(SandboxTest, OutputLandsWhereTheSubmitSideNamesIt) {
    write_file(path("spool/out0"), "output of 2.0\n");
    write_file(path("spool/out1"), std::string(70000, 'z'));
    const std::string jobs_file = path("jobs");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a daemon reads it. SUBMIT_Iwd and submit_Iwd must both be taken as the landing directory, so
    // case does not matter in the prefix. The job of cluster 3 must be left out by the constraint.
    std::ofstream(jobs_file) << "ClusterId = 2\nProcId = 0\nIwd = \"" << path("spool") << "\"\nSUBMIT_Iwd = \""
                             << path("client") << "\"\nTransferInput = \"out0\"\nTransferOutput = \"result\"\n***\n"
                             << "ClusterId = 2\nProcId = 1\nIwd = \"" << path("spool") << "\"\nsubmit_Iwd = \""
                             << path("client") << "\"\nTransferInput = \"out1\"\nTransferOutput = \"result1\"\n"
                             << "TransferOutputRemaps = \"result1=renamed\"\n***\n"
                             << "ClusterId = 3\nProcId = 0\nIwd = \"/nowhere\"\n***\n";
    struct Row {
        const char* version;
        const char* command_line;
    };
    const Row rows[] = {{nullptr, "tovrin: 489 sent 2 ack=1"}, {kOldVersion, "tovrin: 486 sent 2 ack=1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command_line);
        auto peer = tovrin_with({"TEST_TOVRIN_JOBS=" + jobs_file});
        auto tovrin = handle(*peer, row.version);
        ErrorStack errors;
        // Starts at -1, so a count that was never written cannot be taken for a result.
        int count = -1;
        EXPECT_TRUE(tovrin->receiveJobSandbox("ClusterId == 2", &errors, &count)) << errors.joinedText();
        EXPECT_EQ(count, 2);
        EXPECT_EQ(read_file(path("client/result")), "output of 2.0\n");
        EXPECT_EQ(read_file(path("client/renamed")), std::string(70000, 'z'));
        EXPECT_TRUE(peer->logs(row.command_line)) << peer->log();
        // Removed so that the second command has to deliver both files again.
        unlink(path("client/result").c_str());
        unlink(path("client/renamed").c_str());
    }
}

TEST_F(SandboxTest, OutputFailureNamesTheJob) {
    const std::string jobs_file = path("jobs");
    std::ofstream(jobs_file) << "ClusterId = 4\nProcId = 2\nIwd = \"" << path("spool")
                             << "\"\nTransferInput = \"absent\"\nTransferOutput = \"x\"\n***\n";
    auto peer = tovrin_with({"TEST_TOVRIN_JOBS=" + jobs_file});
    auto tovrin = handle(*peer, nullptr);
    ErrorStack errors;
    int count = -1;
    // The constraint true selects the one job, whose input is not in the spool. Receiving reports
    // code 7003, where spooling reported 7002, and the count is set to 0 rather than left at -1.
    EXPECT_FALSE(tovrin->receiveJobSandbox("true", &errors, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(errors.codeAt(0), 7003);
    EXPECT_EQ(std::string(errors.messageAt(0)).rfind("File transfer failed for target job 4.2: ", 0), 0u)
        << errors.messageAt(0);
}

TEST_F(SandboxTest, SandboxLocation) {
    auto peer = tovrin_with({"TEST_TOVRIN_WILL_BLOCK=1"});
    auto tovrin = handle(*peer, nullptr);
    // Proc ids 0 and 5 show that the list 1.0,1.5 is made from the ads and not from their place in
    // the array.
    compat_lodax::Lodax job0 = input_job(0, "a"), job1 = input_job(5, "b");
    compat_lodax::Lodax* jobs[] = {&job0, &job1};
    compat_lodax::Lodax response;
    ErrorStack errors;
    ASSERT_TRUE(tovrin->requestSandboxLocation(1, 2, jobs, 1, &response, &errors)) << errors.joinedText();
    std::string location;
    EXPECT_TRUE(response.LookupString("SandboxLocation", location));
    EXPECT_EQ(location, "<127.0.0.1:4444>");
    EXPECT_TRUE(logged("Client will block\n"));
    EXPECT_TRUE(peer->logs("HasConstraint = false;JobIDList = \"1.0,1.5\";FileTransferProtocol = 1"));
    // The constraint form of the same request: it is logged with HasConstraint true and the
    // expression in place of a job list, its inner quotes escaped by backslashes.
    ASSERT_TRUE(tovrin->requestSandboxLocation(2, "Owner == \"alice\"", 1, &response, &errors));
    EXPECT_TRUE(peer->logs("TransferDirection = 2;PeerVersion = \"$VarkelVersion: 8.8.9"));
    EXPECT_TRUE(peer->logs("HasConstraint = true;Constraint = \"Owner == \\\"alice\\\"\""));
}

TEST_F(SandboxTest, CallerErrorsFailBeforeConnecting) {
    auto peer = tovrin_with({});
    auto tovrin = handle(*peer, nullptr);
    compat_lodax::Lodax response;
    ErrorStack errors;
    EXPECT_FALSE(tovrin->requestSandboxLocation(1, "true", 2, &response, &errors));
    EXPECT_STREQ(errors.messageAt(0), "Unknown file transfer protocol");
    EXPECT_EQ(errors.codeAt(0), 1);
    time_t granted = 0;
    // Cluster ids start at 1 and proc ids at 0: clusters 0 and -3 are refused here and proc -1
    // below, while 3.0 is accepted as a job in the tests that follow.
    for (int cluster : {0, -3}) {
        ErrorStack bad;
        EXPECT_FALSE(tovrin->delegateGSIcredential(cluster, 0, "/tmp/p", 0, &granted, &bad));
        EXPECT_STREQ(bad.messageAt(0), "bad parameters");
        EXPECT_STREQ(bad.subsystemAt(0), "DCTovrin::delegateGSIcredential");
    }
    ErrorStack bad;
    EXPECT_FALSE(tovrin->updateGSIcredential(1, -1, "/tmp/p", &bad));
    EXPECT_STREQ(bad.messageAt(0), "bad parameters");
    // Without an error stack the failure can only be told by the return value.
    EXPECT_FALSE(tovrin->updateGSIcredential(1, 0, "/tmp/p", nullptr));
    // Nothing reached the daemon.
    const std::string log = peer->log();
    for (const char* command : {"tovrin: 502", "tovrin: 499", "tovrin: 487"}) {
        EXPECT_EQ(log.find(command), std::string::npos) << command;
    }
}

TEST_F(SandboxTest, DelegationFailsThroughTheStub) {
    write_file(path("client/proxy"), "proxy bytes");
    auto peer = tovrin_with({});
    auto tovrin = handle(*peer, nullptr);
    ErrorStack errors;
    time_t granted = 0;
    // The file exists and the command reaches the daemon, as its log of 499 shows; the failure
    // comes afterwards, when the proxy itself is to be sent.
    EXPECT_FALSE(tovrin->delegateGSIcredential(3, 0, path("client/proxy").c_str(), 0, &granted, &errors));
    EXPECT_EQ(errors.codeAt(0), 6003);
    EXPECT_STREQ(errors.messageAt(0), "Failed to send proxy file");
    EXPECT_TRUE(peer->logs("tovrin: 499 job=3.0"));
}

TEST_F(SandboxTest, ProxyCopyTravelsOnlyEncrypted) {
    std::string proxy;
    // The cast keeps the low 8 bits: i = 37 gives 259, stored as the byte 3. As 7 is odd, 256
    // steps run through every byte value, so nuls, newlines and high bytes are all copied.
    for (int i = 0; i < 3000; ++i) proxy += static_cast<char>(i * 7);
    write_file(path("client/proxy"), proxy);
    {
        // This block ends the first daemon before the encryption setting changes, so the refusal
        // is seen on a channel without encryption.
        auto peer = tovrin_with({});
        auto tovrin = handle(*peer, nullptr);
        ErrorStack errors;
        EXPECT_FALSE(tovrin->updateGSIcredential(3, 0, path("client/proxy").c_str(), &errors));
        EXPECT_STREQ(errors.subsystemAt(0), "DCTovrin::updateGSIcredential");
        EXPECT_EQ(errors.codeAt(0), 6003);
        EXPECT_STREQ(errors.messageAt(0), "Cannot send proxy: channel does not have encryption enabled");
        EXPECT_NE(access(path("spool/proxy.3.0").c_str(), F_OK), 0);
    }
    // Both ends are told to prefer encryption: this process through its own table, the daemon
    // through its settings.
    param_table_set("SEC_DEFAULT_ENCRYPTION", "PREFERRED");
    auto peer = tovrin_with({"SEC_DEFAULT_ENCRYPTION=PREFERRED"});
    auto tovrin = handle(*peer, nullptr);
    ErrorStack errors;
    EXPECT_TRUE(tovrin->updateGSIcredential(3, 0, path("client/proxy").c_str(), &errors)) << errors.joinedText();
    EXPECT_TRUE(peer->logs("tovrin: 487 job=3.0 file=received encrypted=yes"));
    // Compared inside EXPECT_TRUE, so a mismatch is reported without printing 3000 binary bytes.
    EXPECT_TRUE(read_file(path("spool/proxy.3.0")) == proxy);
}

}  // namespace
