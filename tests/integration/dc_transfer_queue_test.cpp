// The transfer-queue client against the test daemon's transfer-queue
// manager, run as a child process over loopback: a direction without a
// limit needs no slot, a poll that times out stays pending and a later one
// is granted, a refusal's text, a manager that drops the connection, and
// the i/o reports a file transfer sends while it holds a slot.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/test_daemon_process.h"
#include "varkel_daemon_client/dc_transfer_queue.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"

namespace {

class TransferQueueTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        use_claimtobe_client();
    }
    std::unique_ptr<TestDaemon> manager_with(std::vector<std::string> settings) {
        settings.push_back("TEST_DAEMON_PROFILE=claimtobe");
        return start_daemon(settings);
    }
    // Only uploads are limited here. In the queue calls of these tests true stands for a download
    // and false for an upload, so a request with false is the one that needs a slot.
    static TransferQueueContactInfo uploads_limited(const TestDaemon& peer) {
        return TransferQueueContactInfo(("limit=upload;addr=" + peer.contact()).c_str());
    }
    // Polls until the answer arrives (each poll waits up to 30 s).
    static bool granted(DCTransferQueue& queue, std::string& error) {
        // Pending starts true so that the first poll takes place. The loop ends at the first
        // answer, or after four polls, about 120 seconds. A refusal and running out of polls both
        // return false.
        bool pending = true;
        bool go = false;
        for (int i = 0; i < 4 && pending; ++i) go = queue.pollForSlot(30, pending, error);
        return go;
    }
    static std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
        std::vector<std::string> out;
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            const size_t start = at + prefix.size();
            // When the last line has no newline, find returns npos; the count is then huge and
            // substr stops at the end of the text.
            out.push_back(text.substr(start, text.find('\n', start) - start));
        }
        return out;
    }
};

TEST_F(TransferQueueTest, OnlyTheLimitedDirectionAsksForASlot) {
    auto peer = manager_with({});
    DCTransferQueue queue(uploads_limited(*peer));
    EXPECT_TRUE(queue.isUnlimited(true));
    EXPECT_FALSE(queue.isUnlimited(false));
    std::string error;
    bool pending = true;
    // This download needs no slot, so the request succeeds and the poll below grants it at once
    // with a wait of 0.
    EXPECT_TRUE(queue.RequestTransferQueueSlot(true, 100, "out.dat", "1.0", "alice", 20, error));
    EXPECT_TRUE(queue.pollForSlot(0, pending, error));
    EXPECT_TRUE(queue.RequestTransferQueueSlot(false, 4096, "in.dat", "1.0", "alice", 20, error)) << error;
    EXPECT_TRUE(granted(queue, error)) << error;
    EXPECT_TRUE(
        peer->logs("xferq: request Downloading = false;FileName = \"in.dat\";JobId = \"1.0\";"
                   "User = \"alice\";SandboxSize = 4096"));
    // A second file of the same transfer rides on the held slot.
    EXPECT_TRUE(queue.RequestTransferQueueSlot(false, 1, "in2.dat", "1.0", "alice", 20, error));
    EXPECT_TRUE(queue.checkSlot());
    queue.releaseSlot();
    // Once the manager has seen the connection go, no further request can arrive on it, so the
    // count below is final. A single request line covers both the unlimited download and the
    // second upload, neither of which asked the manager.
    EXPECT_TRUE(peer->logs("xferq: gone"));
    EXPECT_EQ(lines_after(peer->log(), "xferq: request ").size(), 1u);
}

TEST_F(TransferQueueTest, TimedOutPollStaysPendingUntilGranted) {
    const std::string go = path("go");
    // In this mode the manager holds back its answer until the go file exists, so the test decides
    // when the slot is granted.
    auto peer = manager_with({"TEST_TRANSFER_QUEUE_MODE=wait", "TEST_TRANSFER_QUEUE_GO_FILE=" + go});
    DCTransferQueue queue(uploads_limited(*peer));
    std::string error;
    ASSERT_TRUE(queue.RequestTransferQueueSlot(false, 10, "in.dat", "2.0", "alice", 20, error)) << error;
    // Starting at false shows that it is the poll that reports the request as pending. A false
    // return alone does not tell a timeout from a refusal.
    bool pending = false;
    EXPECT_FALSE(queue.pollForSlot(0, pending, error));
    EXPECT_TRUE(pending);
    EXPECT_FALSE(queue.checkSlot());
    write_file(go, "");
    EXPECT_TRUE(granted(queue, error)) << error;
    EXPECT_TRUE(queue.checkSlot());
}

TEST_F(TransferQueueTest, RefusalCarriesTheManagersReason) {
    auto peer = manager_with({"TEST_TRANSFER_QUEUE_MODE=refuse"});
    DCTransferQueue queue(uploads_limited(*peer));
    std::string error;
    // The request itself succeeds even though the manager will refuse it; the refusal only comes
    // out when polling.
    ASSERT_TRUE(queue.RequestTransferQueueSlot(false, 10, "in.dat", "3.0", "alice", 20, error));
    EXPECT_FALSE(granted(queue, error));
    // Calling rfind with position 0 tests whether the text starts with the prefix. The manager's
    // own reason follows later in the message and is checked separately.
    EXPECT_EQ(error.rfind("Request to transfer files for 3.0 (in.dat) was rejected by ", 0), 0u) << error;
    EXPECT_NE(error.find(": the queue is closed"), std::string::npos) << error;
    // The refusal is remembered: a further poll without waiting clears pending and gives the same
    // text again, here into a fresh string.
    bool pending = true;
    std::string again;
    EXPECT_FALSE(queue.pollForSlot(0, pending, again));
    EXPECT_FALSE(pending);
    EXPECT_EQ(again, error);
}

TEST_F(TransferQueueTest, DroppedConnectionGoesBad) {
    auto peer = manager_with({"TEST_TRANSFER_QUEUE_MODE=drop"});
    DCTransferQueue queue(uploads_limited(*peer));
    std::string error;
    ASSERT_TRUE(queue.RequestTransferQueueSlot(false, 10, "in.dat", "4.0", "alice", 20, error));
    ASSERT_TRUE(granted(queue, error)) << error;
    bool healthy = true;
    // The manager grants the slot and then closes the connection, which the client notices only
    // when it checks. The loop allows up to 3000 checks 10 ms apart, about 30 seconds.
    for (int i = 0; i < 3000 && healthy; ++i) {
        healthy = queue.checkSlot();
        if (healthy) usleep(10000);
    }
    EXPECT_FALSE(healthy);
    bool pending = true;
    EXPECT_FALSE(queue.pollForSlot(0, pending, error));
    EXPECT_NE(error.find("Connection to transfer queue manager "), std::string::npos) << error;
    EXPECT_NE(error.find(" for in.dat has gone bad."), std::string::npos) << error;
}

TEST_F(TransferQueueTest, ConnectFailureIsReported) {
    std::string address;
    {
        // Leaving this block ends the daemon, so the saved address no longer has a listener.
        auto peer = manager_with({});
        address = peer->contact();
    }
    // With these flags even a download needs a slot, so the request below has to connect and
    // cannot succeed locally.
    DCTransferQueue queue(TransferQueueContactInfo(address.c_str(), false, false));
    std::string error;
    EXPECT_FALSE(queue.RequestTransferQueueSlot(true, 10, "out.dat", "5.0", "alice", 5, error));
    EXPECT_EQ(error.rfind("Failed to connect to transfer queue manager for job 5.0 (out.dat): ", 0), 0u) << error;
}

TEST_F(TransferQueueTest, FileTransferReportsWhileItHoldsTheSlot) {
    auto peer = manager_with({"TEST_TRANSFER_QUEUE_REPORT_INTERVAL=1"});
    DCTransferQueue queue(uploads_limited(*peer));
    std::string error;
    ASSERT_TRUE(queue.RequestTransferQueueSlot(false, 10, "in.dat", "6.0", "alice", 20, error));
    ASSERT_TRUE(granted(queue, error)) << error;

    // Small socket buffers and a reader that takes 256 KiB per 100 ms make
    // the 8 MiB put_file last over three seconds.
    const size_t size = 8u << 20;
    write_file(path("big"), std::string(size, 'b'));
    TcpPair pair;
    const int small = 64 * 1024;
    setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::thread reader([fd = pair.b] {
        std::vector<char> buffer(64 * 1024);
        size_t since_pause = 0;
        for (;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            since_pause += static_cast<size_t>(n);
            // 8 MiB holds 32 lots of 256 KiB, so the pauses add up to roughly 32 times 100 ms, or
            // 3.2 seconds. That leaves time for reports at the short interval set above.
            if (since_pause >= 256 * 1024) {
                since_pause = 0;
                usleep(100000);
            }
        }
    });
    {
        // The sender lives in its own block so that its socket closes before the join. The reader
        // returns only when recv gives 0 or an error, and would otherwise keep the join waiting.
        ReliSock sender;
        ASSERT_TRUE(sender.assign_descriptor(pair.a));
        // The sender owns the descriptor now, so the pair must give it up or it could be closed
        // twice.
        pair.a = -1;
        sender.timeout(60);
        int64_t sent = 0;
        EXPECT_EQ(sender.put_file(&sent, path("big").c_str(), 0, -1, &queue), 0);
        EXPECT_EQ(sent, static_cast<int64_t>(size));
    }
    reader.join();
    EXPECT_TRUE(peer->logs("xferq: report "));
    // Counted before the release, so that the comparison further down shows releaseSlot sending at
    // least one more report.
    const size_t during = lines_after(peer->log(), "xferq: report ").size();
    EXPECT_GE(during, 1u);
    queue.releaseSlot();
    // The log is read again only after the release has been recorded, so the last report is
    // already in it.
    ASSERT_TRUE(peer->logs("xferq: released"));
    const std::vector<std::string> reports = lines_after(peer->log(), "xferq: report ");
    EXPECT_GE(reports.size(), during + 1);
    uint64_t bytes_sent = 0;
    for (const std::string& report : reports) {
        std::istringstream in(report);
        std::vector<unsigned long long> fields;
        unsigned long long value = 0;
        while (in >> value) fields.push_back(value);
        ASSERT_EQ(fields.size(), 8u) << report;
        // Reaching the end of the text means that the line held nothing but numbers; a stray word
        // would stop the reading early.
        EXPECT_TRUE(in.eof()) << report;
        EXPECT_GT(fields[0], 1700000000u) << report;
        EXPECT_EQ(fields[3], 0u) << report;  // nothing received
        bytes_sent += fields[2];
    }
    // The sum matches the file size because each report carries the bytes since the one before,
    // not a running total: 3 MiB and then 5 MiB more is reported as 3 and 5, not 3 and 8.
    EXPECT_EQ(bytes_sent, size);
}

}  // namespace
