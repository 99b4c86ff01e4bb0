// FileTransfer over real loopback sockets and real files, with the
// one-blob-per-job stand-in engine: a spool upload received by a client
// download whose remaps choose the destination, the information record,
// and the refusals without an engine, before initialisation and of
// non-blocking transfers.
#include "varkel_utils/transfer/file_transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../log/debug_log_fixture.h"
#include "peers/blob_transfer.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

class FileTransferTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        set_clock_seam(system_clock_seam());
        mkdir(path("from").c_str(), 0700);
        mkdir(path("to").c_str(), 0700);
        sender.assign_descriptor(pair.a);
        receiver.assign_descriptor(pair.b);
        pair.a = pair.b = -1;
        sender.timeout(20);
        receiver.timeout(20);
    }
    compat_lodax::Lodax job() {
        compat_lodax::Lodax record;
        record.AssignValue("ClusterId", 9);
        record.AssignValue("ProcId", 0);
        record.AssignValue("Iwd", path("from").c_str());
        record.AssignValue("TransferInput", "input");
        return record;
    }
    TcpPair pair;
    ReliSock sender;
    ReliSock receiver;
};

TEST_F(FileTransferTest, UploadArrivesWhereTheRemapsSay) {
    BlobTransferEngine::Installed engine;
    const std::string content(100000, 'q');
    write_file(path("from/input"), content);
    compat_lodax::Lodax out = job();
    compat_lodax::Lodax in;
    in.AssignValue("Iwd", path("to").c_str());
    in.AssignValue("TransferOutput", "result");
    in.AssignValue("TransferOutputRemaps", ("other=x;result=" + path("to/renamed")).c_str());
    FileTransfer upload, download;
    ASSERT_TRUE(upload.SimpleInit(&out, false, false, &sender, 0, false, true));
    ASSERT_TRUE(download.SimpleInit(&in, false, false, &receiver, 0, true, false));
    ASSERT_TRUE(download.InitDownloadFilenameRemaps(&in));
    download.rememberPeerVersion("$VarkelVersion: 8.8.9 Jan 1 2026 BuildID: 0 $");
    bool sent = false;
    std::thread sending([&] { sent = upload.UploadFiles(true, false) && sender.end_of_message(); });
    const bool received = download.DownloadFiles(true);
    sending.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(received) << download.copyTransferInfo().error_desc;
    EXPECT_TRUE(receiver.end_of_message());
    EXPECT_TRUE(read_file(path("to/renamed")) == content);
    const FileTransferInfo info = download.copyTransferInfo();
    EXPECT_TRUE(info.success);
    EXPECT_FALSE(info.in_progress);
    EXPECT_EQ(info.bytes, 100000);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.error_desc, "");
}

TEST_F(FileTransferTest, RefusalsCarryTheirReason) {
    compat_lodax::Lodax record = job();
    struct Row {
        const char* what;
        bool engine;
        std::function<bool(FileTransfer&)> call;
        const char* error;
    };
    const Row rows[] = {
        {"no engine", false,
         [&](FileTransfer& t) { return t.SimpleInit(&record, false, false, &sender, 0, false, true); },
         "no file-transfer engine is available in this program"},
        {"no job", true, [&](FileTransfer& t) { return t.SimpleInit(nullptr, false, false, &sender, 0, false, true); },
         "no job record or no connection to transfer on"},
        {"not initialised", true, [](FileTransfer& t) { return t.UploadFiles(true, true); },
         "UploadFiles without a successful initialisation"},
        {"non-blocking", true,
         [&](FileTransfer& t) {
             return t.SimpleInit(&record, false, false, &receiver, 0, true, false) && t.DownloadFiles(false);
         },
         "DownloadFiles: only blocking transfers are supported here"},
        {"unreadable input", true,
         [&](FileTransfer& t) {
             return t.SimpleInit(&record, false, false, &sender, 0, false, true) && t.UploadFiles(true, true);
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<BlobTransferEngine::Installed> engine;
        if (row.engine) engine = std::make_unique<BlobTransferEngine::Installed>();
        FileTransfer transfer;
        EXPECT_FALSE(row.call(transfer));
        const FileTransferInfo info = transfer.copyTransferInfo();
        EXPECT_FALSE(info.success);
        if (row.error) {
            EXPECT_EQ(info.error_desc, row.error);
        } else {
            EXPECT_EQ(info.error_desc, "cannot read " + path("from/input"));
        }
    }
}

}  // namespace
