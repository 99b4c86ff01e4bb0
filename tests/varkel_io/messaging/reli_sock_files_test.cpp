// Whole files over a ReliSock between real loopback sockets and real files:
// the size message and raw bytes, empty and missing files, limits on both
// ends, a receiver whose disk is full, the null device, a file larger than
// 4 GiB, the encrypted path, transfer-queue accounting and delegation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "platform/sanitizer.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/transfer_queue.h"

namespace {

std::string file_pattern(size_t n) {
    std::string s(n, '\0');
    // The bytes of i * 13 alone repeat every 256, so pieces of 65536 bytes would all look alike.
    // The i / 509 term shifts them: offset 0 holds 0, but offset 65536 holds 128, so a lost or
    // swapped piece shows. A shorter pattern is always the beginning of a longer one, which the
    // limit tests use.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 509);
    return s;
}

struct QueueDouble : TransferQueueCounters {
    int reports = 0;
    void sendIoReport(time_t, bool) override {
        ++reports;
        // Moves the next report far beyond the end of the test, so a queue that is due reports
        // once and not again for later pieces.
        SetNextReportTime(time(nullptr) + 100000);
    }
};

class ReliSockFilesTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        set_clock_services(system_clock_services());
        sender_ = on(pair_.a);
        receiver_ = on(pair_.b);
    }
    // The descriptor passes to the new ReliSock and the pair's copy becomes -1, so that it is not
    // held in two places. The timeout keeps a broken transfer from hanging the test for ever.
    static std::unique_ptr<ReliSock> on(int& fd) {
        auto s = std::make_unique<ReliSock>();
        EXPECT_TRUE(s->assign_descriptor(fd));
        s->timeout(20);
        fd = -1;
        return s;
    }
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }

    // The two ends run on two threads: a file larger than the socket
    // buffers would stall one thread doing both.
    template <typename Send, typename Receive>
    static void transfer(Send send, Receive receive) {
        // The receiver runs on the calling thread. Results that the sender's lambda stores may be
        // read only after transfer() returns, since the join is what makes them complete. An
        // ASSERT inside the receiving lambda leaves only that lambda, so the join still happens.
        std::thread sending(send);
        receive();
        sending.join();
    }
    // After a transfer both ends are in step: the next message arrives whole.
    void expect_in_step() {
        // Bytes left over from the transfer would be read as the start of this message and spoil
        // it, so the value arrives only if both ends stopped at the same place.
        int value = 4711;
        sender_->encode();
        ASSERT_TRUE(sender_->code(value));
        ASSERT_TRUE(sender_->end_of_message());
        int got = 0;
        receiver_->decode();
        ASSERT_TRUE(receiver_->code(got));
        ASSERT_TRUE(receiver_->end_of_message());
        EXPECT_EQ(got, 4711);
    }

    TcpPair pair_;
    std::unique_ptr<ReliSock> sender_;
    std::unique_ptr<ReliSock> receiver_;
};

TEST_F(ReliSockFilesTest, FilesArriveWholeWithTheirSize) {
    // Offset 0 goes through the system's whole-file call, an offset through
    // the piece loop; sizes around the piece size.
    struct Case {
        size_t size;
        int64_t offset;
    };
    // 65536 fills one piece exactly and 65537 needs a second one for a single byte. The last case
    // skips the whole first piece and sends only that one byte.
    const Case cases[] = {{1, 0}, {65536, 0}, {65537, 0}, {300000, 0}, {300000, 1}, {65537, 65536}};
    for (const Case& c : cases) {
        const std::string content = file_pattern(c.size);
        write_file(path("src"), content);
        int64_t sent_size = -1, got_size = -1;
        int sent = 99, got = 99;
        transfer([&] { sent = sender_->put_file(&sent_size, path("src").c_str(), c.offset); },
                 [&] { got = receiver_->get_file(&got_size, path("dst").c_str(), true); });
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(sent_size, static_cast<int64_t>(c.size));
        // The two sizes differ when there is an offset: the sender reports the size of the file,
        // the receiver the bytes that came. For {300000, 1} that is 300000 and 299999.
        EXPECT_EQ(got_size, static_cast<int64_t>(c.size - c.offset));
        EXPECT_TRUE(read_file(path("dst")) == content.substr(static_cast<size_t>(c.offset))) << c.size;
        struct stat info;
        ASSERT_EQ(stat(path("dst").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        expect_in_step();
    }
}

TEST_F(ReliSockFilesTest, EmptyMissingAndDirectorySourcesKeepTheStreamInStep) {
    write_file(path("empty"), "");
    mkdir(path("dir").c_str(), 0700);
    struct Case {
        const char* source;
        int sender_result;
        int sender_errno;
    };
    // A source that cannot be sent fails with -2 on the sender's side only. The receiver gets an
    // empty file and answers 0 in all three cases, so it cannot tell a missing source from an
    // empty one.
    const Case cases[] = {{"empty", 0, 0}, {"missing", -2, ENOENT}, {"dir", -2, EISDIR}};
    for (const Case& c : cases) {
        // The old content must be gone afterwards, which shows that even an empty transfer
        // truncates the destination.
        write_file(path("dst"), "old content");
        int64_t sent_size = -1, got_size = -1;
        int sent = 99, sent_errno = 0;
        sent = sender_->put_file(&sent_size, path(c.source).c_str());
        // Saved at once, because the calls that follow may change errno.
        sent_errno = errno;
        // The 666 opens the next message, which the caller ends.
        ASSERT_TRUE(sender_->end_of_message());
        int got = receiver_->get_file(&got_size, path("dst").c_str(), false);
        EXPECT_TRUE(receiver_->end_of_message());
        EXPECT_EQ(sent, c.sender_result) << c.source;
        if (c.sender_errno) {
            EXPECT_EQ(sent_errno, c.sender_errno) << c.source;
        }
        EXPECT_EQ(sent_size, 0);
        EXPECT_EQ(got, 0) << c.source;
        EXPECT_EQ(got_size, 0);
        EXPECT_TRUE(exists(path("dst")));
        EXPECT_EQ(read_file(path("dst")), "");
        expect_in_step();
    }
    EXPECT_TRUE(logged("ReliSock: put_file: Failed to open file " + path("missing")));
    EXPECT_TRUE(logged("ReliSock: put_file: Failed because directories are not supported.\n"));
}

// A named pipe with no writer would block open() for ever: the sender
// refuses it at once, names it, and the stream stays in step.  Should the
// open block after all, the test lets it go by writing to the pipe after a
// deadline only a real fault reaches, and fails.
TEST_F(ReliSockFilesTest, ANamedPipeIsRefusedWithoutBlocking) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    int64_t sent_size = -1;
    int sent = 99, sent_errno = 0;
    std::thread sending([&] {
        sent = sender_->put_file(&sent_size, fifo.c_str());
        sent_errno = errno;
        // Set last, so the waiting loop sees it only when put_file() has returned. The plain
        // variables are read after the join.
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool blocked = !done;
    // Opening the write end lets a reader stuck in open() go on, and closing it again gives that
    // reader the end of the file. O_NONBLOCK keeps this thread from blocking in its turn if no
    // reader is there.
    if (blocked) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    sending.join();
    EXPECT_FALSE(blocked) << "put_file blocked opening a named pipe";
    ASSERT_TRUE(sender_->end_of_message());
    int64_t got_size = -1;
    EXPECT_EQ(receiver_->get_file(&got_size, path("dst").c_str(), false), 0);
    EXPECT_TRUE(receiver_->end_of_message());
    EXPECT_EQ(sent, -2);
    EXPECT_EQ(sent_errno, EINVAL);
    EXPECT_TRUE(logged("ReliSock: put_file: " + fifo + " is a named pipe, not a regular file; it is not sent"));
    expect_in_step();
}

TEST_F(ReliSockFilesTest, SenderLimitSendsOnlyTheLimit) {
    write_file(path("src"), file_pattern(100));
    int64_t sent_size = -1, got_size = -1;
    // The limit of 10 makes the sender announce 10 bytes instead of 100, so its -5 is known only
    // on its own side: the receiver sees a complete file of 10 bytes and succeeds.
    EXPECT_EQ(sender_->put_file(&sent_size, path("src").c_str(), 0, 10), -5);
    EXPECT_EQ(sent_size, 10);
    EXPECT_EQ(receiver_->get_file(&got_size, path("dst").c_str(), false), 0);
    EXPECT_EQ(got_size, 10);
    EXPECT_EQ(read_file(path("dst")), file_pattern(10));
    EXPECT_TRUE(logged("because maximum upload bytes was exceeded"));
    expect_in_step();
}

TEST_F(ReliSockFilesTest, ReceiverLimitGivesUpAndRemovesTheFile) {
    write_file(path("src"), file_pattern(200000));
    int64_t sent_size = -1, got_size = -1;
    int sent = 99, got = 99;
    transfer([&] { sent = sender_->put_file(&sent_size, path("src").c_str()); },
             [&] { got = receiver_->get_file(&got_size, path("dst").c_str(), false, false, 10); });
    EXPECT_EQ(got, -5);
    EXPECT_FALSE(exists(path("dst")));
    EXPECT_TRUE(logged("get_file: aborting after downloading 65536 of 200000 bytes"));
}

TEST_F(ReliSockFilesTest, AnOffsetPastTheFileFailsBothEnds) {
    write_file(path("src"), file_pattern(10));
    int64_t sent_size = -1, got_size = -1;
    // One past the end of a 10-byte file. Both calls can run on one thread because no file content
    // follows the size message.
    EXPECT_EQ(sender_->put_file(&sent_size, path("src").c_str(), 11), -1);
    EXPECT_EQ(receiver_->get_file(&got_size, path("dst").c_str(), false), -1);
    EXPECT_FALSE(exists(path("dst")));
    EXPECT_TRUE(logged("ReliSock::put_file: offset 11 is larger than file 10!\n"));
    // Nothing raw followed the size.
    expect_in_step();
}

TEST_F(ReliSockFilesTest, AFullDiskIsReportedAfterTheWholeTransferIsRead) {
    const std::string content = file_pattern(150000);
    write_file(path("src"), content);
    int64_t sent_size = -1, got_size = -1;
    int sent = 99, got = 99, got_errno = 0;
    transfer([&] { sent = sender_->put_file(&sent_size, path("src").c_str()); },
             [&] {
                 // Every write to /dev/full fails with ENOSPC. The receiver must go on reading to
                 // the end all the same, or the unread bytes would be taken for the next message.
                 int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
                 ASSERT_GE(full, 0);
                 got = receiver_->get_file(&got_size, full, false);
                 // Saved before close(), which may change errno.
                 got_errno = errno;
                 close(full);
             });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(got, -3);
    EXPECT_EQ(got_errno, ENOSPC);
    // Counts the bytes read from the stream, not those written: none reached the device, but all
    // 150000 were taken off the connection.
    EXPECT_EQ(got_size, 150000);
    expect_in_step();
}

TEST_F(ReliSockFilesTest, OnlyARegularFileIsRemovedAfterAFailure) {
    // A named destination that is not a regular file (here a FIFO, as it
    // could be a device) stays in place when the transfer fails.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // The read end is opened first, and without blocking, because opening a FIFO for writing waits
    // until it has a reader.
    int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    write_file(path("src"), file_pattern(100000));
    int64_t sent_size = -1, got_size = -1;
    int got = 99;
    transfer([&] { sender_->put_file(&sent_size, path("src").c_str()); },
             [&] { got = receiver_->get_file(&got_size, path("fifo").c_str(), false, false, 10); });
    close(reader);
    EXPECT_EQ(got, -5);
    struct stat info;
    // Checks that the name is still there and is still a FIFO, not a regular file made in its
    // place.
    ASSERT_EQ(lstat(path("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(ReliSockFilesTest, TheNullDeviceUnderBothNamesTakesTheBytes) {
    write_file(path("src"), file_pattern(70000));
    for (const char* name : {"NUL", "nul", "/dev/null"}) {
        int64_t sent_size = -1, got_size = -1;
        int sent = 99, got = 99;
        transfer([&] { sent = sender_->put_file_with_permissions(&sent_size, path("src").c_str()); },
                 [&] { got = receiver_->get_file_with_permissions(&got_size, name, true); });
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(got, 0) << name;
        EXPECT_EQ(got_size, 70000);
        expect_in_step();
    }
    // The message about null permissions must not have come up for the null device. This has to be
    // checked before the transfer below, which logs it for an ordinary destination.
    EXPECT_FALSE(logged("received null permissions"));
    int64_t sent_size = -1, got_size = -1;
    // Sender and receiver take turns on one thread here, which works because 70000 bytes fit in
    // the socket buffers. A much larger file would need transfer().
    ASSERT_EQ(sender_->put_file_with_permissions(&sent_size, path("src").c_str()), 0);
    ASSERT_EQ(receiver_->get_file_with_permissions(&got_size, path("copy").c_str(), false), 0);
    EXPECT_EQ(read_file(path("copy")), file_pattern(70000));
    EXPECT_TRUE(logged("received null permissions from peer, not setting"));
}

TEST_F(ReliSockFilesTest, AppendAddsToTheDestination) {
    write_file(path("src"), "tail");
    write_file(path("dst"), "head-");
    int64_t sent_size = -1, got_size = -1;
    ASSERT_EQ(sender_->put_file(&sent_size, path("src").c_str()), 0);
    ASSERT_EQ(receiver_->get_file(&got_size, path("dst").c_str(), false, true), 0);
    EXPECT_EQ(read_file(path("dst")), "head-tail");
}

TEST_F(ReliSockFilesTest, EncryptedFilesTravelEnciphered) {
    const unsigned char bytes[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    CipherKey key(bytes, 16, CIPHER_BLOWFISH, 0);
    // Both ends need the same key and must switch it on before the first byte. The content spans
    // several pieces, so the cipher has to stay in step from one piece to the next.
    ASSERT_TRUE(sender_->install_crypto_key(true, &key, nullptr));
    ASSERT_TRUE(receiver_->install_crypto_key(true, &key, nullptr));
    const std::string content = file_pattern(140000);
    write_file(path("src"), content);
    int64_t sent_size = -1, got_size = -1;
    int sent = 99, got = 99;
    transfer([&] { sent = sender_->put_file(&sent_size, path("src").c_str()); },
             [&] { got = receiver_->get_file(&got_size, path("dst").c_str(), false); });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(read_file(path("dst")) == content);
}

TEST_F(ReliSockFilesTest, TransferQueueCountsBytesAndReportsWhenDue) {
    const std::string content = file_pattern(200000);
    write_file(path("src"), content);
    QueueDouble out_queue, in_queue;
    out_queue.SetReportInterval(10);
    in_queue.SetReportInterval(10);
    // A next report time of 0 lies in the past, so the receiving queue is due at its first check.
    // The sending queue's time lies far ahead, so it must count its bytes without reporting.
    in_queue.SetNextReportTime(0);
    out_queue.SetNextReportTime(time(nullptr) + 100000);
    int64_t sent_size = -1, got_size = -1;
    transfer([&] { sender_->put_file(&sent_size, path("src").c_str(), 1, -1, &out_queue); },
             [&] { receiver_->get_file(&got_size, path("dst").c_str(), false, false, -1, &in_queue); });
    // The offset of 1 leaves 199999 of the 200000 bytes, and the counters follow what was
    // transferred, not the size of the file.
    EXPECT_EQ(out_queue.BytesSent(), 199999);
    EXPECT_EQ(in_queue.BytesReceived(), 199999);
    EXPECT_EQ(out_queue.reports, 0);
    EXPECT_EQ(in_queue.reports, 1);
}

TEST_F(ReliSockFilesTest, SparseFileLargerThan4GiBArrivesWithItsSize) {
#if defined(VARKEL_ADDRESS_SANITIZER)
    GTEST_SKIP() << "4 GiB through the sanitizers is slow; the release run covers it";
#endif
    // Only failures are logged: a line per piece would dominate the run.
    install_buffer(0, 1u << D_ALWAYS, 0);
    // This is 4294967299; a size cut to 32 bits anywhere on the way would come out as 3.
    const int64_t size = (int64_t{1} << 32) + 3;
    int fd = open(path("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way leaves a hole that reads as zeros and takes almost no disk
    // space. The receiver writes to /dev/null, so the content is not stored there either.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    int64_t sent_size = -1, got_size = -1;
    int sent = 99, got = 99;
    transfer([&] { sent = sender_->put_file(&sent_size, path("sparse").c_str()); },
             [&] { got = receiver_->get_file(&got_size, "/dev/null", false); });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(sent_size, size);
    EXPECT_EQ(got_size, size);
    expect_in_step();
}

TEST_F(ReliSockFilesTest, DelegationIsNotSupported) {
    int64_t size = -1;
    // The two sides fail with different values, -1 for the sender and 2 for the receiver. Neither
    // may put anything on the stream or wait for its peer, which is why they can be called one
    // after the other and the step check still passes.
    EXPECT_EQ(sender_->put_x509_delegation(&size, path("proxy").c_str(), 0, nullptr), -1);
    EXPECT_EQ(receiver_->get_x509_delegation(path("proxy").c_str(), false, nullptr), 2);
    EXPECT_TRUE(
        logged("ReliSock::put_x509_delegation(): delegation failed: This version of Varkel doesn't "
               "support GSI security\n"));
    EXPECT_TRUE(
        logged("ReliSock::get_x509_delegation(): delegation failed: This version of Varkel doesn't "
               "support GSI security\n"));
    expect_in_step();
}

}  // namespace
