// A key-carrying FileTransfer client in this process against the test
// daemon's file-transfer server: the client connects, starts 61000 or 61001
// and sends the key; the server runs a threaded transfer with the scripted
// engine whose status changes and final report (bytes, try again, hold code
// and subcode, both texts) reach it through the status pipe and its reaper.
// Also: a worker that ends without a report (a short pipe read), a key the
// server does not know, the key never whole in either log, and the warning
// when the key goes over a stream that cannot encrypt.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "file_transfer_server_fixture.h"
#include "peers/scripted_transfer.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

TEST_F(FileTransferServerTest, ThreadedTransfersReportThroughThePipe) {
    auto server = server_with({"TEST_FILE_TRANSFER_BYTES=4096", "TEST_FILE_TRANSFER_SPOOLED=a.out,b.out"});
    ASSERT_FALSE(key_.empty());
    ScriptedTransferEngine::Installed engine(TransferScript{4096, false, true, 0, 0, "", ""});
    compat_lodax::Lodax job = client_job(key_);
    FileTransfer client;
    ASSERT_EQ(client.Init(&job, false, PRIV_UNKNOWN), 1);

    // The client downloads: the server uploads in its worker.
    ASSERT_EQ(client.DownloadFiles(true), 1) << client.copyTransferInfo().error_desc;
    EXPECT_EQ(client.copyTransferInfo().bytes, 4096);
    EXPECT_TRUE(server->logs("FileTransfer: created upload transfer process with id")) << server->log();
    EXPECT_TRUE(server->logs("file-transfer: status 2"));
    EXPECT_TRUE(server->logs("File transfer completed successfully."));
    EXPECT_TRUE(server->logs(
        "file-transfer: done type=2 success=1 bytes=4096 try_again=1 hold=0/0 error='' spooled='a.out,b.out'"))
        << server->log();

    // The client uploads: the server downloads in its worker.
    ASSERT_EQ(client.UploadFiles(true, true), 1) << client.copyTransferInfo().error_desc;
    EXPECT_TRUE(server->logs("FileTransfer: created download transfer process with id"));
    EXPECT_TRUE(server->logs("file-transfer: done type=1 success=1 bytes=4096")) << server->log();

    EXPECT_TRUE(server->logs("FileTransfer::HandleCommands read transkey=" + shown_key()));
    EXPECT_NE(log_text().find("FileTransfer::UploadFiles: sent TransKey=" + shown_key()), std::string::npos);
    EXPECT_NE(log_text().find("FileTransfer::DownloadFiles: sent TransKey=" + shown_key()), std::string::npos);
    EXPECT_EQ(server->log().find(key_), std::string::npos);
    EXPECT_EQ(log_text().find(key_), std::string::npos);
}

TEST_F(FileTransferServerTest, FailedTransferCarriesHoldCodesAndText) {
    auto server = server_with({"TEST_FILE_TRANSFER_BYTES=17", "TEST_FILE_TRANSFER_FAIL=true",
                               "TEST_FILE_TRANSFER_TRY_AGAIN=false", "TEST_FILE_TRANSFER_HOLD_CODE=13",
                               "TEST_FILE_TRANSFER_HOLD_SUBCODE=7", "TEST_FILE_TRANSFER_ERROR=the disk is full",
                               "TEST_FILE_TRANSFER_SPOOLED=partial.out"});
    ASSERT_FALSE(key_.empty());
    ScriptedTransferEngine::Installed engine(TransferScript{17, false, true, 0, 0, "", ""});
    compat_lodax::Lodax job = client_job(key_);
    FileTransfer client;
    ASSERT_EQ(client.Init(&job, false, PRIV_UNKNOWN), 1);
    ASSERT_EQ(client.UploadFiles(true, true), 1) << client.copyTransferInfo().error_desc;
    EXPECT_TRUE(server->logs("File transfer failed (status=0)."));
    EXPECT_TRUE(
        server->logs("file-transfer: done type=1 success=0 bytes=17 try_again=0 hold=13/7 error='the disk is full' "
                     "spooled='partial.out'"))
        << server->log();
}

TEST_F(FileTransferServerTest, WorkerWithoutReportIsAShortRead) {
    auto server = server_with({"TEST_FILE_TRANSFER_ORPHAN=true"});
    EXPECT_TRUE(server->logs("File transfer failed (status=0)."));
    EXPECT_TRUE(
        server->logs("file-transfer: done type=2 success=0 bytes=0 try_again=1 hold=0/0 "
                     "error='Failed to read status report from file transfer pipe (errno 0): Success'"))
        << server->log();
}

TEST_F(FileTransferServerTest, UnknownKeyIsRefused) {
    auto server = server_with({});
    ASSERT_FALSE(key_.empty());
    ScriptedTransferEngine::Installed engine(TransferScript{});
    compat_lodax::Lodax job = client_job("1#not-a-key");
    FileTransfer client;
    ASSERT_EQ(client.Init(&job, false, PRIV_UNKNOWN), 1);
    client.UploadFiles(true, true);
    EXPECT_TRUE(server->logs("transkey is invalid!")) << server->log();
    EXPECT_EQ(server->log().find("created download transfer process"), std::string::npos);
}

TEST_F(FileTransferServerTest, KeyInTheClearIsWarnedAbout) {
    // With a session key a secret travels enciphered even when the stream
    // does not encrypt; without authentication there is no key.
    struct Row {
        const char* profile;
        const char* client_authentication;
        bool warned;
    } rows[] = {{"open", "NEVER", true}, {"claimtobe", "REQUIRED", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        SecMan::resetProcessStateForTests();
        param_table_set("SEC_DEFAULT_AUTHENTICATION", row.client_authentication);
        auto server = server_with({}, row.profile);
        ASSERT_FALSE(key_.empty());
        ScriptedTransferEngine::Installed engine(TransferScript{});
        compat_lodax::Lodax job = client_job(key_);
        FileTransfer client;
        ASSERT_EQ(client.Init(&job, false, PRIV_UNKNOWN), 1);
        const size_t before = log_text().size();
        ASSERT_EQ(client.UploadFiles(true, true), 1) << client.copyTransferInfo().error_desc;
        EXPECT_TRUE(server->logs("file-transfer: done type=1 success=1")) << server->log();
        const std::string logged = log_text().substr(before);
        const std::string warning = "FileTransfer: the stream to " + address_.substr(0, address_.find('?'));
        EXPECT_EQ(logged.find(warning) != std::string::npos, row.warned) << logged;
        EXPECT_EQ(logged.find("cannot encrypt; the transfer key goes in the clear") != std::string::npos, row.warned);
        dc_.reset();
        TimerManager::ResetInstanceForTests();
        FileTransfer::resetProcessState();
        new_framework();
    }
}

}  // namespace
