// The drivers of FileTransfer with a framework instance in the process and
// the scripted engine: Init of server and key-carrying client (the key and
// address published, the process-wide key table, a failing generator), the
// commit of a received download into the spool and the changed spool files
// a server reports, blocking transfers over a loopback pair with their
// result records, the removal of spool files an upload would not send, a
// client with nothing to send or no server, and the reaper's refusal of an
// unknown worker.
#include "varkel_utils/transfer/file_transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "../log/debug_log_fixture.h"
#include "peers/scripted_transfer.h"
#include "platform/secure_random.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/transfer/spooled_job_files.h"

namespace {

// Drives FileTransfer objects inside one process, with a new DaemonCore for each test and a
// scripted engine where bytes would otherwise move. A test fills a job record, hands it to Init or
// SimpleInit, starts a transfer or calls a single step, and reads the outcome from
// copyTransferInfo, the record's attributes, the disk or the log buffer. The transfer keys live in
// a table shared by the whole process, so SetUp and TearDown both clear it.
int no_reaper(Service*, int, int) { return 0; }
void no_timer() {}

// SetUp gives this to the framework as its own command address, and a server's Init is expected to
// publish it as TransferSocket.
constexpr const char* kServerAddress = "<127.0.0.1:9618>";

// The test clock moves on by the pauses taken, so connect retries end.
void advancing_sleep(int milliseconds) { testclock::now() += (milliseconds + 999) / 1000; }

class TransferDriversTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        // The sleep installed here rounds up to whole seconds, so a pause of 1500 ms moves the
        // test clock by (1500 + 999) / 1000 = 2 seconds and one of 1 ms by 1 second. A retry loop
        // therefore reaches its deadline without real waiting.
        set_clock_services(ClockSeam{testclock::seam_now, testclock::seam_precise, testclock::seam_local,
                                     testclock::seam_pid, advancing_sleep});
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        FileTransfer::resetProcessState();
        dc_ = std::make_unique<DaemonCore>();
        dc_->setOwnCommandSinful(kServerAddress);
        // A daemon registers its own reaper first; reaper 1 is its default.
        dc_->Register_Reaper("default reaper", no_reaper, "no_reaper");
    }
    void TearDown() override {
        // The framework is destroyed first, and the timers and transfer tables shared by the
        // process are cleared after it, so the next test starts with empty ones.
        dc_.reset();
        TimerManager::ResetInstanceForTests();
        FileTransfer::resetProcessState();
        DebugLogTest::TearDown();
    }
    // Iwd is the test's own directory. A null output leaves TransferOutput out altogether, which
    // is not the same as an empty list.
    compat_lodax::Lodax job(const char* output = "out") {
        compat_lodax::Lodax record;
        record.AssignValue("ClusterId", 5);
        record.AssignValue("ProcId", 0);
        record.AssignValue("Iwd", dir_.c_str());
        if (output) record.AssignValue("TransferOutput", output);
        return record;
    }
    // Turns a comma list into a set, so that comparisons do not depend on the order in which a
    // directory was read.
    static std::set<std::string> names(const std::string& comma_list) {
        StringList list(comma_list.c_str(), ",");
        std::set<std::string> out;
        list.rewind();
        while (const char* name = list.next()) out.insert(name);
        return out;
    }
    std::unique_ptr<DaemonCore> dc_;
};

TEST_F(TransferDriversTest, ServerInitPublishesAKeyThatOnlyItsLifeKeeps) {
    compat_lodax::Lodax first = job(), second = job();
    {
        // The inner scope is part of the test: a and b are destroyed at its end, and the count
        // outside shows that their keys left the table with them. It goes from 2 to 1 at
        // stopServer and then to 0.
        FileTransfer a, b;
        // The record has no TransferKey yet, which makes this object a server: it generates a key
        // and writes it and the address into the record.
        ASSERT_EQ(a.Init(&first, false, PRIV_UNKNOWN), 1);
        ASSERT_EQ(b.Init(&second, false, PRIV_UNKNOWN), 1);
        EXPECT_TRUE(a.isServer());
        std::string key_a, key_b, address;
        ASSERT_TRUE(first.LookupString("TransferKey", key_a));
        ASSERT_TRUE(second.LookupString("TransferKey", key_b));
        ASSERT_TRUE(first.LookupString("TransferSocket", address));
        EXPECT_NE(key_a, key_b);
        EXPECT_EQ(address, kServerAddress);
        EXPECT_EQ(a.transferSocketAddress(), kServerAddress);
        EXPECT_EQ(FileTransfer::transferKeyCount(), 2u);
        EXPECT_TRUE(dc_->lookupCommand(FILETRANS_UPLOAD, nullptr));
        EXPECT_TRUE(dc_->lookupCommand(FILETRANS_DOWNLOAD, nullptr));
        // By now the record carries a key, as a client's would, but an object that is already set
        // up does not read it again.
        EXPECT_EQ(a.Init(&first, false, PRIV_UNKNOWN), 1) << "a second Init changes nothing";
        EXPECT_EQ(FileTransfer::transferKeyCount(), 2u);

        // A client built from the published record carries the key and
        // enters no table.
        FileTransfer client;
        ASSERT_EQ(client.Init(&first, false, PRIV_UNKNOWN), 1);
        EXPECT_FALSE(client.isServer());
        // The log form is the first four characters of the key and an ellipsis. The check of the
        // buffer further down makes sure that the whole key was never written there.
        EXPECT_EQ(client.transferKeyForLog(), key_a.substr(0, 4) + "\u2026");
        EXPECT_EQ(FileTransfer::transferKeyCount(), 2u);
        b.stopServer();
        EXPECT_EQ(FileTransfer::transferKeyCount(), 1u);
        EXPECT_EQ(buffer_text().find(key_a), std::string::npos);
    }
    EXPECT_EQ(FileTransfer::transferKeyCount(), 0u);
}

TEST_F(TransferDriversTest, FailingGeneratorFailsServerInit) {
    compat_lodax::Lodax record = job();
    FileTransfer server;
    // The failure is switched off right after Init and before the first check, so that it cannot
    // carry over into later tests.
    platform::fail_secure_random_for_testing(true);
    const int result = server.Init(&record, false, PRIV_UNKNOWN);
    platform::fail_secure_random_for_testing(false);
    EXPECT_EQ(result, 0);
    std::string key;
    // A failed Init leaves no trace: the record has no key to offer a client, and the table has no
    // entry for it.
    EXPECT_FALSE(record.LookupString("TransferKey", key));
    EXPECT_EQ(FileTransfer::transferKeyCount(), 0u);
    EXPECT_NE(buffer_text().find("the random number generator failed"), std::string::npos);
}

// A server in upload-changed-files mode commits what the last download put
// in the temporary spool directory, then reports every spool file that
// differs from its catalog.
TEST_F(TransferDriversTest, ServerCommitsTheSpoolAndReportsChangedFiles) {
    param_store("SPOOL", path("spool").c_str());
    compat_lodax::Lodax record = job(nullptr);
    // The stage-in time is the one the catalog compares with. 1000 seconds after the epoch is far
    // older than files written now.
    record.AssignValue("StageInFinish", 1000);
    ASSERT_TRUE(create_job_spool(&record, PRIV_UNKNOWN));
    std::string spool;
    job_spool_directory_path(&record, spool);
    write_file(spool + "/kept", "kept");
    write_file(spool + "/replaced", "old");
    // The temporary directory holds one file that replaces an existing one and one that is new;
    // "kept" exists in the spool alone and has to survive the commit.
    write_file(spool + ".tmp/replaced", "new");
    write_file(spool + ".tmp/added", "added");
    // The marker tells that the download was complete. Without it the files beside it are thrown
    // away, as the next test shows.
    write_file(spool + ".tmp/.ccommit.con", "");
    record.AssignValue("Iwd", spool.c_str());

    FileTransfer server;
    // The commit is part of Init here, so no separate CommitFiles call is needed.
    ASSERT_EQ(server.Init(&record, false, PRIV_UNKNOWN), 1);
    EXPECT_EQ(read_file(spool + "/replaced"), "new");
    EXPECT_EQ(read_file(spool + "/added"), "added");
    EXPECT_EQ(read_file(spool + "/kept"), "kept");
    // The marker and the temporary files have to be gone, or a later commit would find the same
    // download again. The swap directory is gone as well.
    EXPECT_FALSE(exists(spool + ".tmp/.ccommit.con"));
    EXPECT_FALSE(exists(spool + ".tmp/added"));
    EXPECT_FALSE(exists(spool + ".swap"));
    std::string changed;
    ASSERT_TRUE(record.LookupString("TransferIntermediate", changed));
    // Every file is newer than the stage-in time the catalog holds.
    EXPECT_EQ(names(changed), (std::set<std::string>{"added", "kept", "replaced"}));
}

TEST_F(TransferDriversTest, WithoutTheMarkerNothingIsCommitted) {
    param_store("SPOOL", path("spool").c_str());
    compat_lodax::Lodax record = job();
    ASSERT_TRUE(create_job_spool(&record, PRIV_UNKNOWN));
    std::string spool;
    job_spool_directory_path(&record, spool);
    write_file(spool + "/replaced", "old");
    write_file(spool + ".tmp/replaced", "partial");
    FileTransfer server;
    ASSERT_EQ(server.SimpleInit(&record, false, true, nullptr, PRIV_UNKNOWN, true, false), 1);
    // With no marker the temporary file counts as half received: the spool keeps "old" and the
    // partial copy is removed.
    server.CommitFiles();
    EXPECT_EQ(read_file(spool + "/replaced"), "old");
    EXPECT_FALSE(exists(spool + ".tmp/replaced")) << "an uncommitted download is discarded";
}

TEST_F(TransferDriversTest, BlockingTransfersCarryTheScriptedResult) {
    struct Case {
        const char* what;
        // The script's values are, in order: bytes, failure, try again, hold code, hold subcode,
        // error text and spooled files. The second case thus reports 17 bytes, hold code 13 and
        // subcode 7.
        TransferScript script;
    } cases[] = {
        {"success", {4096, false, true, 0, 0, "", "a.out,b.out"}},
        {"failure", {17, true, false, 13, 7, "the disk is full", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTransferEngine::Installed engine(c.script);
        TcpPair pair;
        ReliSock sender, receiver;
        sender.assign_descriptor(pair.a);
        receiver.assign_descriptor(pair.b);
        // The sockets own the descriptors from here on, and -1 keeps the pair from closing them a
        // second time.
        pair.a = pair.b = -1;
        sender.timeout(20);
        receiver.timeout(20);
        compat_lodax::Lodax record = job();
        FileTransfer upload, download;
        ASSERT_EQ(upload.SimpleInit(&record, false, false, &sender, PRIV_UNKNOWN, false, true), 1);
        ASSERT_EQ(download.SimpleInit(&record, false, true, &receiver, PRIV_UNKNOWN, false, false), 1);
        int sent = -1;
        // Both calls block until their transfer ends, so the two sides need a thread each. The
        // variable sent is read after the join.
        std::thread sending([&] { sent = upload.UploadFiles(true, false); });
        const int received = download.DownloadFiles(true);
        sending.join();
        // Both ends have to report what the script says, so the same checks run on the sender and
        // the receiver.
        for (FileTransfer* side : {&upload, &download}) {
            const FileTransferInfo info = side->copyTransferInfo();
            EXPECT_EQ(info.success, !c.script.fail);
            EXPECT_FALSE(info.in_progress);
            EXPECT_EQ(info.bytes, c.script.bytes);
            EXPECT_EQ(info.try_again, c.script.try_again);
            EXPECT_EQ(info.hold_code, c.script.hold_code);
            EXPECT_EQ(info.hold_subcode, c.script.hold_subcode);
            EXPECT_EQ(info.error_desc, c.script.error);
            EXPECT_EQ(info.spooled_files, c.script.spooled);
            EXPECT_EQ(info.xfer_status, 2);
        }
        EXPECT_EQ(sent, c.script.fail ? 0 : 1);
        EXPECT_EQ(received, c.script.fail ? 0 : 1);
        EXPECT_EQ(upload.copyTransferInfo().type, 2);
        EXPECT_EQ(download.copyTransferInfo().type, 1);
        // A failed transfer adds nothing to the byte counters, although its result record still
        // carries the 17 bytes of the script.
        EXPECT_EQ(upload.bytesSent(), c.script.fail ? 0.0f : static_cast<float>(c.script.bytes));
        EXPECT_EQ(download.bytesReceived(), c.script.fail ? 0.0f : static_cast<float>(c.script.bytes));
    }
}

TEST_F(TransferDriversTest, SpoolKeepsOnlyWhatTheUploadSends) {
    write_file(path("keep"), "1");
    write_file(path("Other"), "2");
    write_file(path("drop"), "3");
    // The directory is not on the list either, yet it stays: the clean-up removes plain files and
    // leaves directories.
    mkdir(path("subdir").c_str(), 0700);
    // The list says "other" while the file is named "Other". It has to be kept, because the
    // comparison ignores case.
    compat_lodax::Lodax record = job("keep,other");
    FileTransfer server;
    ASSERT_EQ(server.SimpleInit(&record, false, true, nullptr, PRIV_UNKNOWN, false, false), 1);
    server.removeUnlistedSpoolFiles(dir_.c_str());
    EXPECT_TRUE(exists(path("keep")));
    EXPECT_TRUE(exists(path("Other"))) << "names compare without case";
    EXPECT_FALSE(exists(path("drop")));
    EXPECT_TRUE(exists(path("subdir")));
}

TEST_F(TransferDriversTest, ClientWithoutServerOrFiles) {
    compat_lodax::Lodax nothing = job(nullptr);
    // A key and an address already in the record make Init set up a client, which will connect to
    // the server named there.
    nothing.AssignValue("TransferKey", "1#2abc");
    nothing.AssignValue("TransferSocket", "<127.0.0.1:1>");
    compat_lodax::Lodax outputs = nothing;
    outputs.AssignValue("TransferOutput", "out");
    FileTransfer idle, unreachable;
    ASSERT_EQ(idle.Init(&nothing, false, PRIV_UNKNOWN), 1);
    ASSERT_EQ(unreachable.Init(&outputs, false, PRIV_UNKNOWN), 1);
    // No output list and no download yet: nothing to send, no connection.
    EXPECT_EQ(idle.UploadFiles(true, true), 1);
    EXPECT_EQ(buffer_text().find("making connection"), std::string::npos);
    // This client has an output to send, so it does try to connect. The pauses between attempts
    // advance the test clock, which is what lets the attempts end and the call return 0.
    EXPECT_EQ(unreachable.UploadFiles(true, true), 0);
    const FileTransferInfo info = unreachable.copyTransferInfo();
    EXPECT_FALSE(info.success);
    EXPECT_EQ(info.error_desc, "FileTransfer: Unable to connecto to server <127.0.0.1:1>");
    // The command in the log is the download one, since it names what the server is to do while
    // this client uploads.
    EXPECT_NE(buffer_text().find("FileTransfer::UploadFiles(FILETRANS_DOWNLOAD,...) making connection to "
                                 "<127.0.0.1:1>"),
              std::string::npos);
}

TEST_F(TransferDriversTest, ReaperRefusesAnUnknownWorker) {
    compat_lodax::Lodax record = job();
    FileTransfer server;
    ASSERT_EQ(server.Init(&record, false, PRIV_UNKNOWN), 1);
    // A pid that is not in the table gives 0 and a log line. The server that does exist must stay
    // as Init left it, with success still true and no transfer active.
    EXPECT_EQ(FileTransfer::Reaper(nullptr, 4242, 1), 0);
    EXPECT_NE(buffer_text().find("unknown pid 4242 in FileTransfer::Reaper!"), std::string::npos);
    EXPECT_TRUE(server.copyTransferInfo().success);
    EXPECT_FALSE(server.isTransferActive());
}

// A worker that failed after a status change: the reaper reads on to the
// final report, whose hold codes and texts would otherwise be lost.
TEST_F(TransferDriversTest, ReaperReadsAFailedWorkersReport) {
    // The script fails after 17 bytes with hold code 13, subcode 7 and one spooled name. The
    // checks at the end expect all of these back through the reaper.
    ScriptedTransferEngine::Installed engine(TransferScript{17, true, false, 13, 7, "the disk is full", "part"});
    TcpPair pair;
    ReliSock sock;
    sock.assign_descriptor(pair.a);
    pair.a = -1;
    sock.timeout(20);
    compat_lodax::Lodax record = job();
    FileTransfer server;
    ASSERT_EQ(server.Init(&record, false, PRIV_UNKNOWN), 1);
    // The framework runs the worker at once and reaps it from its loop
    // through a timer, whose id is the worker's; a daemon's own timers
    // come first (id 0 would read as a failed start).
    ASSERT_EQ(dc_->Register_Timer(3600, no_timer, "no_timer"), 0);
    ASSERT_EQ(server.Upload(&sock, false), 1) << buffer_text();
    // The id is copied before the reaper runs, because afterwards the server has no active
    // transfer to ask.
    const int worker = server.activeTransferId();
    ASSERT_NE(worker, -1);
    // The test calls the reaper itself with exit status 0. The return of 1 says that the worker
    // was known and not that it succeeded; the failure is in the result record.
    EXPECT_EQ(FileTransfer::Reaper(nullptr, worker, 0), 1);
    const FileTransferInfo info = server.copyTransferInfo();
    EXPECT_FALSE(server.isTransferActive());
    EXPECT_FALSE(info.success);
    EXPECT_FALSE(info.in_progress);
    EXPECT_EQ(info.xfer_status, 3);
    EXPECT_EQ(info.bytes, 17);
    EXPECT_FALSE(info.try_again);
    EXPECT_EQ(info.hold_code, 13);
    EXPECT_EQ(info.hold_subcode, 7);
    EXPECT_EQ(info.error_desc, "the disk is full");
    EXPECT_EQ(info.spooled_files, "part");
    EXPECT_NE(buffer_text().find("File transfer failed (status=0)."), std::string::npos);
}

TEST_F(TransferDriversTest, PreciseNowReadsTheClock) {
    testclock::now() = 1700000123;
    // 250000 microseconds are a quarter of a second, so the expected value ends in .25, a fraction
    // that a double holds exactly.
    testclock::micros() = 250000;
    EXPECT_DOUBLE_EQ(FileTransfer::preciseNow(), 1700000123.25);
}

}  // namespace
