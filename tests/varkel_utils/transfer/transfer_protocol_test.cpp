// The item stream of FileTransfer, both sides for real over a loopback
// stream pair, the uploader in one thread and the downloader in another:
// a directory, an empty file, a larger file and the executable arrive
// identical (the executable with its execute bit), the result records and
// statistics lines; an empty list; the peer-version table (go-ahead, acks,
// directories); the byte limits on either side; the encryption toggles of
// commands 2 and 3 returning to the initial state; URLs of a list plugin
// fetched in one batch after the end of the list; and a hostile uploader
// written as raw stream values driving the real downloader: every refused
// item is consumed, the transfer fails with hold code 12 after the list,
// and nothing is written outside the iwd or through a link.
#include "varkel_utils/transfer/file_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "../log/debug_log_fixture.h"
#include "loopback_http_server.h"
#include "transfer_job.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_programs/program_startup.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

using transfer_test::LoopbackHttpServer;

const char kReceivingPrefix[] = ".varkel-receiving";

// The names in a directory that are files being received.
std::set<std::string> receiving_names(const std::set<std::string>& names) {
    std::set<std::string> found;
    for (const std::string& name : names) {
        if (name.rfind(std::string(kReceivingPrefix) + ".", 0) == 0) found.insert(name);
    }
    return found;
}

// While it lives, the calling thread is held to the permission bits of
// files and directories as any account is, even as root.
class BoundByPermissions {
public:
    BoundByPermissions() {
        if (::geteuid() != 0) return;
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            lowered[0].effective &= ~(1u << capability);
        }
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~BoundByPermissions() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool bound() const { return ::geteuid() != 0 || active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

std::string pattern(size_t size, unsigned seed) {
    std::string text(size, '\0');
    unsigned value = seed;
    for (char& c : text) {
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return text;
}

std::set<std::string> entries(const std::string& directory) {
    std::set<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
}

// Two connected streams over loopback, for the two sides of one transfer.
struct StreamPair {
    TcpPair tcp;
    ReliSock up;
    ReliSock down;
    StreamPair() {
        up.assign_descriptor(tcp.a);
        down.assign_descriptor(tcp.b);
        tcp.a = tcp.b = -1;
        up.timeout(60);
        down.timeout(60);
    }
};

// What one transfer gave on each side.
struct Outcome {
    int sent = -1;
    int received = -1;
    FileTransferInfo up;
    FileTransferInfo down;
    bool up_crypto_after = false;
    bool down_crypto_after = false;
};

// Lets a transfer that blocks on a named pipe go after a deadline only a
// real fault reaches, by opening the pipe's other end without blocking;
// finish() answers whether it had to.
class PipeWatchdog {
public:
    PipeWatchdog(std::string pipe, int other_end) : pipe_(std::move(pipe)), other_end_(other_end) {
        thread_ = std::thread([this] { watch(); });
    }
    ~PipeWatchdog() { finish(); }
    PipeWatchdog(const PipeWatchdog&) = delete;
    PipeWatchdog& operator=(const PipeWatchdog&) = delete;

    bool finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return rescued_;
    }

private:
    void watch() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (done_) return;
        rescued_ = true;
        const int fd = open(pipe_.c_str(), other_end_ | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }

    std::string pipe_;
    int other_end_;
    std::atomic<bool> done_{false};
    std::atomic<bool> rescued_{false};
    std::thread thread_;
};

class TransferProtocolTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        set_clock_services(system_clock_services());
        // A side that stops reading must not end the process of the other.
        std::signal(SIGPIPE, SIG_IGN);
        src_ = path("src");
        dst_ = path("dst");
        outside_ = path("outside");
        for (const std::string& d : {src_, dst_, outside_}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    }

    compat_lodax::Lodax job(const std::string& iwd, const char* inputs) const {
        compat_lodax::Lodax record = transfer_test_job(iwd);
        if (inputs) record.AssignValue("TransferInput", inputs);
        return record;
    }

    // The sandbox of the main road: a directory with a nested one, an
    // empty file, a larger file and the executable.
#ifdef VARKEL_MULTIFETCH_PROGRAM
    // The URL plugin where an installation keeps it, under RELEASE_DIR.
    void install_url_plugin() {
        const std::string release = path("usr");
        ASSERT_EQ(mkdir(release.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((release + "/bin").c_str(), 0755), 0);
        ASSERT_EQ(symlink(VARKEL_MULTIFETCH_PROGRAM, (release + "/bin/multifetch").c_str()), 0);
        param_table_set("RELEASE_DIR", release.c_str());
    }
#endif
    void make_sandbox() {
        ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src_ + "/d/sub").c_str(), 0755), 0);
        write_file(src_ + "/d/inner.txt", "inner text\n");
        write_file(src_ + "/d/sub/deep.bin", pattern(70000, 3));
        write_file(src_ + "/empty", "");
        write_file(src_ + "/big", pattern(3 * 1024 * 1024 + 17, 5));
        write_file(src_ + "/prog", "#!/bin/sh\nexit 0\n");
    }

    // Runs one upload (a client sending its inputs) against one download;
    // `prepare` may adjust both objects and both streams first.  Each side
    // closes its end when it is done, so a side left waiting ends too.
    Outcome transfer(const compat_lodax::Lodax& up_job, const compat_lodax::Lodax& down_job,
                     const VersionStamp& up_peer, const VersionStamp& down_peer,
                     const std::function<void(FileTransfer&, FileTransfer&, ReliSock&, ReliSock&)>& prepare = {}) {
        Outcome out;
        StreamPair streams;
        ReliSock& sender = streams.up;
        ReliSock& receiver = streams.down;
        FileTransfer upload, download;
        EXPECT_EQ(upload.SimpleInit(&up_job, false, false, &sender, PRIV_UNKNOWN, false, false), 1);
        EXPECT_EQ(download.SimpleInit(&down_job, false, false, &receiver, PRIV_UNKNOWN, false, false), 1);
        upload.applyPeerVersion(up_peer);
        download.applyPeerVersion(down_peer);
        if (prepare) prepare(upload, download, sender, receiver);
        std::thread sending([&] {
            out.sent = upload.UploadFiles(true, true);
            out.up_crypto_after = sender.crypto_on();
            sender.close();
        });
        out.received = download.DownloadFiles(true);
        out.down_crypto_after = receiver.crypto_on();
        receiver.close();
        sending.join();
        out.up = upload.copyTransferInfo();
        out.down = download.copyTransferInfo();
        return out;
    }

    std::string src_, dst_, outside_;
};

TEST_F(TransferProtocolTest, TheSandboxArrivesWhole) {
    make_sandbox();
    const Outcome out = transfer(job(src_, "d,empty,big"), job(dst_, nullptr), VersionStamp(), VersionStamp());
    ASSERT_EQ(out.sent, 1) << out.up.error_desc;
    ASSERT_EQ(out.received, 1) << out.down.error_desc;
    for (const char* name : {"d/inner.txt", "d/sub/deep.bin", "empty", "big", "prog"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists(dst_ + "/" + name));
        EXPECT_TRUE(read_file(dst_ + "/" + name) == read_file(src_ + "/" + name));
    }
    struct stat info;
    ASSERT_EQ(stat((dst_ + "/d/sub").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    ASSERT_EQ(stat((dst_ + "/prog").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((dst_ + "/big").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0u);

    const int64_t file_bytes = 11 + 70000 + 0 + (3 * 1024 * 1024 + 17) + 17;
    // Each directory item sends its mode as a 4-byte count.
    EXPECT_EQ(out.up.bytes, file_bytes + 2 * 4);
    EXPECT_EQ(out.down.bytes, file_bytes);
    for (const FileTransferInfo* info_of : {&out.up, &out.down}) {
        EXPECT_TRUE(info_of->success);
        EXPECT_EQ(info_of->hold_code, 0);
        EXPECT_EQ(info_of->error_desc, "");
        EXPECT_EQ(info_of->xfer_status, 2);
    }
    // Only top-level names count as spooled.
    StringList spooled(out.up.spooled_files.c_str(), ",");
    std::set<std::string> names;
    spooled.rewind();
    while (const char* name = spooled.next()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"d", "empty", "big", "prog"}));
    EXPECT_EQ(
        out.up.tcp_stats.rfind(
            "File Transfer Upload: JobId: 7.2 files: 7 bytes: " + std::to_string(file_bytes + 8) + " seconds: ", 0),
        0u)
        << out.up.tcp_stats;
    EXPECT_EQ(out.down.tcp_stats.rfind(
                  "File Transfer Download: JobId: 7.2 files: 7 bytes: " + std::to_string(file_bytes) + " seconds: ", 0),
              0u)
        << out.down.tcp_stats;
}

TEST_F(TransferProtocolTest, AnEmptyListEndsAtOnceWithoutAStatisticsLine) {
    compat_lodax::Lodax nothing = job(src_, nullptr);
    nothing.Delete("Cmd");
    const Outcome out = transfer(nothing, job(dst_, nullptr), VersionStamp(), VersionStamp());
    EXPECT_EQ(out.sent, 1) << out.up.error_desc;
    EXPECT_EQ(out.received, 1) << out.down.error_desc;
    EXPECT_EQ(out.up.bytes, 0);
    EXPECT_EQ(out.down.bytes, 0);
    EXPECT_EQ(out.up.tcp_stats, "");
    EXPECT_EQ(out.down.tcp_stats, "");
    EXPECT_EQ(buffer_text().find("File Transfer "), std::string::npos);
    EXPECT_NE(buffer_text().find("incoming file_command is 0"), std::string::npos);
    EXPECT_TRUE(entries(dst_).empty());
}

TEST_F(TransferProtocolTest, PeerVersionsDecideGoAheadAcknowledgementsAndDirectories) {
    struct Row {
        const char* label;
        VersionStamp version;
        bool go_ahead;
        bool acks;
        bool directories;
    } rows[] = {
        {"6.7.6", VersionStamp(6, 7, 6), false, false, false}, {"6.7.19", VersionStamp(6, 7, 19), false, false, false},
        {"6.9.4", VersionStamp(6, 9, 4), false, true, false},  {"7.5.3", VersionStamp(7, 5, 3), true, true, false},
        {"7.6.0", VersionStamp(7, 6, 0), true, true, true},    {"8.1.0", VersionStamp(8, 1, 0), true, true, true},
        {"current", VersionStamp(), true, true, true},
    };
    ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0755), 0);
    write_file(src_ + "/d/in_dir", "x");
    write_file(src_ + "/f", "file");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        reset_debug_log();
        install_buffer(0);
        const std::string target = path("dst_" + std::to_string(&row - rows));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        // "gone" does not exist: the upload fails whatever the version.
        compat_lodax::Lodax up_job = job(src_, "d,f,gone");
        up_job.Delete("Cmd");
        const Outcome out = transfer(up_job, job(target, nullptr), row.version, row.version);
        const std::string log = buffer_text();
        EXPECT_EQ(out.sent, 0);
        EXPECT_EQ(out.received, 0);
        EXPECT_EQ(log.find("Received GoAhead from peer") != std::string::npos, row.go_ahead);
        // Without acknowledgements a failed upload sends no end of list.
        EXPECT_EQ(log.find("incoming file_command is 0") != std::string::npos, row.acks);
        const bool too_old =
            out.up.error_desc.find("; Remote varkel version is too old to transfer directories.") != std::string::npos;
        EXPECT_EQ(too_old, !row.directories) << out.up.error_desc;
        EXPECT_EQ(out.up.hold_code, 13);
        EXPECT_FALSE(out.up.try_again);
        EXPECT_EQ(read_file(target + "/f"), "file");
        EXPECT_EQ(exists(target + "/d/in_dir"), row.directories);
        if (row.acks) {
            // The downloader learns the uploader's failure from its ack.
            EXPECT_EQ(out.down.hold_code, 13);
            EXPECT_NE(out.down.error_desc.find("failed to receive file(s) from"), std::string::npos);
            // The first local failure is the one reported.
            const std::string first = src_ + (row.directories ? "/gone" : "/d");
            EXPECT_NE(out.down.error_desc.find("error reading from " + first), std::string::npos)
                << out.down.error_desc;
        }
    }
}

// A byte limit fails the transfer with hold code 33 and never leaves a cut
// file under a real name: the file that crosses the limit and every file
// after it keep the copy the receiver had before, and no staging file is
// left behind.
TEST_F(TransferProtocolTest, ByteLimitsHoldWithCode33) {
    write_file(src_ + "/big", pattern(3 * 1024 * 1024, 9));
    write_file(src_ + "/after", "after");
    struct Row {
        const char* what;
        const char* max_download_mb;
        VersionStamp version;
        bool limited_by_uploader;
        const char* text;
    } rows[] = {
        // The downloader's limit travels in its go-ahead: the uploader
        // stops at it and goes on with the rest of the list.
        {"peer limit 0", "0", VersionStamp(), true, "max total download bytes exceeded (max=0 MB, this file=3 MB)"},
        {"peer limit 1 MB", "1", VersionStamp(), true, "max total download bytes exceeded (max=1 MB, this file=3 MB)"},
        // Without go-ahead the downloader enforces its own limit (with
        // slack) and fails at once.
        {"own limit 1 MB", "1", VersionStamp(6, 9, 4), false, "max total download bytes exceeded (max=1 MB)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        param_table_set("FILE_TRANSFER_MAX_DOWNLOAD_MB", row.max_download_mb);
        const std::string target =
            path(std::string("dst_") + row.max_download_mb + (row.limited_by_uploader ? "u" : "d"));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        write_file(target + "/big", "old big");
        write_file(target + "/after", "old after");
        compat_lodax::Lodax up_job = job(src_, "big,after");
        up_job.Delete("Cmd");
        const Outcome out = transfer(up_job, job(target, nullptr), row.version, row.version);
        EXPECT_EQ(out.sent, 0);
        EXPECT_EQ(out.received, 0);
        const FileTransferInfo& limited = row.limited_by_uploader ? out.up : out.down;
        EXPECT_EQ(limited.hold_code, 33);
        EXPECT_EQ(limited.hold_subcode, 0);
        EXPECT_NE(limited.error_desc.find(row.text), std::string::npos) << limited.error_desc;
        if (row.limited_by_uploader) {
            EXPECT_EQ(out.down.hold_code, 33);
        }
        EXPECT_EQ(read_file(target + "/big"), "old big");
        EXPECT_EQ(read_file(target + "/after"), "old after");
        EXPECT_EQ(entries(target), (std::set<std::string>{"big", "after"}));
    }
}

// The limit learnt from the downloader's go-ahead: a file after it that
// fits still goes, one that no longer fits is not sent at all, and a file
// that fits the limit exactly arrives whole.
TEST_F(TransferProtocolTest, AFileThatFitsTheLimitArrivesAndOneThatDoesNotIsNotSent) {
    param_table_set("FILE_TRANSFER_MAX_DOWNLOAD_MB", "1");
    write_file(src_ + "/first", pattern(600 * 1024, 1));
    write_file(src_ + "/second", pattern(600 * 1024, 2));
    write_file(src_ + "/exact", pattern(1024 * 1024 - 600 * 1024, 3));
    write_file(dst_ + "/second", "old second");
    compat_lodax::Lodax up_job = job(src_, "first,second,exact");
    up_job.Delete("Cmd");
    const Outcome out = transfer(up_job, job(dst_, nullptr), VersionStamp(), VersionStamp());
    EXPECT_EQ(out.sent, 0);
    EXPECT_EQ(out.up.hold_code, 33);
    EXPECT_NE(out.up.error_desc.find("error sending " + src_ + "/second: max total download bytes exceeded"),
              std::string::npos)
        << out.up.error_desc;
    EXPECT_TRUE(read_file(dst_ + "/first") == read_file(src_ + "/first"));
    EXPECT_EQ(read_file(dst_ + "/second"), "old second");
    EXPECT_EQ(entries(dst_), (std::set<std::string>{"first", "second"}));

    // The same limit reached exactly by a transfer that succeeds: the file
    // held back until the acknowledgement is then put in place.
    const std::string target = path("dst_exact");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    compat_lodax::Lodax fits = job(src_, "first,exact");
    fits.Delete("Cmd");
    const Outcome whole = transfer(fits, job(target, nullptr), VersionStamp(), VersionStamp());
    EXPECT_EQ(whole.sent, 1) << whole.up.error_desc;
    EXPECT_EQ(whole.received, 1) << whole.down.error_desc;
    EXPECT_TRUE(read_file(target + "/exact") == read_file(src_ + "/exact"));
    EXPECT_EQ(entries(target), (std::set<std::string>{"first", "exact"}));
}

// A file that fails keeps the receiver's previous copy and leaves no
// partial file: an input the uploader cannot open is not sent at all (the
// transfer fails with its name and errno), and a receive that breaks off
// is removed.
TEST_F(TransferProtocolTest, AFailedFileKeepsThePreviousCopy) {
    write_file(src_ + "/fine", "new fine");
    ASSERT_EQ(symlink((src_ + "/nowhere").c_str(), (src_ + "/dangling").c_str()), 0);
    for (const char* missing : {"gone", "dangling"}) {
        SCOPED_TRACE(missing);
        const std::string target = path(std::string("dst_") + missing);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        write_file(target + "/" + missing, "old copy");
        compat_lodax::Lodax up_job = job(src_, (std::string(missing) + ",fine").c_str());
        up_job.Delete("Cmd");
        const Outcome out = transfer(up_job, job(target, nullptr), VersionStamp(), VersionStamp());
        EXPECT_EQ(out.sent, 0);
        EXPECT_EQ(out.received, 0);
        EXPECT_EQ(out.up.hold_code, 13);
        EXPECT_EQ(out.up.hold_subcode, ENOENT);
        EXPECT_NE(out.down.error_desc.find("error reading from " + src_ + "/" + missing + ": (errno 2) "),
                  std::string::npos)
            << out.down.error_desc;
        EXPECT_EQ(read_file(target + "/" + missing), "old copy");
        EXPECT_EQ(read_file(target + "/fine"), "new fine");
        EXPECT_EQ(entries(target), (std::set<std::string>{missing, "fine"}));
    }
}

// A file in a directory the account may not add to cannot be received
// beside its old copy: one the account may write is written in place
// instead; one it may not write fails with a text that names the directory
// and says why, and the old copy stays.
TEST_F(TransferProtocolTest, AFileThatCannotBeStagedIsWrittenInPlaceOrNamesTheDirectoryAndWhy) {
    const struct {
        const char* name;
        mode_t mode;
        int received;
        int hold_code;
        const char* content;
    } cases[] = {
        {"writable", 0666, 1, 0, "new result"},
        {"read-only", 0444, 0, 12, "old result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(src_ + "/result.txt", "new result");
        ::unlink((dst_ + "/result.txt").c_str());
        write_file(dst_ + "/result.txt", "old result");
        ASSERT_EQ(chmod((dst_ + "/result.txt").c_str(), c.mode), 0);
        ASSERT_EQ(chmod(dst_.c_str(), 0555), 0);
        compat_lodax::Lodax up_job = job(src_, "result.txt");
        up_job.Delete("Cmd");
        Outcome out;
        {
            BoundByPermissions bound;
            ASSERT_TRUE(bound.bound());
            out = transfer(up_job, job(dst_, nullptr), VersionStamp(), VersionStamp());
        }
        ASSERT_EQ(chmod(dst_.c_str(), 0755), 0);
        EXPECT_EQ(out.received, c.received);
        EXPECT_EQ(out.down.hold_code, c.hold_code);
        EXPECT_EQ(read_file(dst_ + "/result.txt"), c.content);
        EXPECT_EQ(entries(dst_), std::set<std::string>{"result.txt"});
        if (c.hold_code == 0) continue;
        EXPECT_EQ(out.down.hold_subcode, EACCES);
        const std::string& error = out.down.error_desc;
        EXPECT_NE(error.find("failed to write to file " + dst_ + "/result.txt: cannot create a file in directory " +
                             dst_ + " to receive " + dst_ + "/result.txt into: (errno 13) Permission denied"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("written in place when an old copy exists that may be written"), std::string::npos)
            << error;
    }
}

// A directory the receiving account may add to and enter but not list
// receives all the same: nothing on the way needs the right to list.
TEST_F(TransferProtocolTest, ADirectoryThatCannotBeListedStillReceives) {
    write_file(src_ + "/result.txt", "new result");
    write_file(dst_ + "/result.txt", "old result");
    ASSERT_EQ(chmod((dst_ + "/result.txt").c_str(), 0666), 0);
    ASSERT_EQ(chmod(dst_.c_str(), 0333), 0);
    compat_lodax::Lodax up_job = job(src_, "result.txt");
    up_job.Delete("Cmd");
    Outcome out;
    {
        BoundByPermissions bound;
        ASSERT_TRUE(bound.bound());
        out = transfer(up_job, job(dst_, nullptr), VersionStamp(), VersionStamp());
    }
    ASSERT_EQ(chmod(dst_.c_str(), 0755), 0);
    EXPECT_EQ(out.received, 1) << out.down.error_desc;
    EXPECT_EQ(read_file(dst_ + "/result.txt"), "new result");
    EXPECT_EQ(entries(dst_), std::set<std::string>{"result.txt"});
}

// A sticky directory lets only a file's owner replace it: the refused
// rename of the received copy says which operation failed on what and
// why, and the other account's file stays as it was.
TEST_F(TransferProtocolTest, ARefusedRenameNamesTheOperationTheFilesAndWhy) {
    const uid_t other = 65534;
    const std::string shared = path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    write_file(src_ + "/result.txt", "new result");
    write_file(shared + "/result.txt", "theirs");
    ASSERT_EQ(chmod((shared + "/result.txt").c_str(), 0666), 0);
    ASSERT_EQ(chown((shared + "/result.txt").c_str(), other, other), 0);
    ASSERT_EQ(chown(shared.c_str(), other, other), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    compat_lodax::Lodax up_job = job(src_, "result.txt");
    up_job.Delete("Cmd");
    Outcome out;
    {
        BoundByPermissions bound;
        ASSERT_TRUE(bound.bound());
        out = transfer(up_job, job(shared, nullptr), VersionStamp(), VersionStamp());
    }
    EXPECT_EQ(out.received, 0);
    EXPECT_EQ(out.down.hold_code, 12);
    EXPECT_EQ(out.down.hold_subcode, EPERM);
    const std::string& error = out.down.error_desc;
    EXPECT_NE(error.find("failed to write to file " + shared + "/result.txt: cannot rename the received copy " +
                         shared + "/" + kReceivingPrefix + "."),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(" to " + shared +
                         "/result.txt: (errno 1) Operation not permitted; the directory is sticky "
                         "and the file there belongs to another account (uid 65534)"),
              std::string::npos)
        << error;
    EXPECT_EQ(read_file(shared + "/result.txt"), "theirs");
    EXPECT_EQ(entries(shared), std::set<std::string>{"result.txt"});
}

// A real downloader in a child process, fed by a raw stream that announces
// a file of 4 MiB and sends 1 MiB of it: the child stays inside the file
// until it is killed.
class StuckReceiver {
public:
    StuckReceiver(const compat_lodax::Lodax& down_job, const std::string& directory) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(tcp_.a);
            ReliSock receiver;
            receiver.assign_descriptor(tcp_.b);
            receiver.timeout(3600);
            FileTransfer download;
            download.SimpleInit(&down_job, false, false, &receiver, PRIV_UNKNOWN, false, false);
            download.applyPeerVersion(VersionStamp(6, 9, 4));
            download.DownloadFiles(true);
            ::_exit(0);
        }
        ::close(tcp_.b);
        tcp_.b = -1;
        raw_.assign_descriptor(tcp_.a);
        tcp_.a = -1;
        raw_.timeout(60);
        started_ = pid_ > 0 && sendHalfAFile() && waitForPartialFile(directory);
    }
    ~StuckReceiver() { kill(); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool started() const { return started_; }
    const std::string& partial() const { return partial_; }

private:
    bool sendHalfAFile() {
        raw_.encode();
        int final_flag = 1, command = 1;
        unsigned short mode = 0644;
        int64_t announced = 4 << 20;
        const std::string piece(1 << 20, 'p');
        return raw_.code(final_flag) && raw_.end_of_message() && raw_.code(command) && raw_.end_of_message() &&
               raw_.put("big") && raw_.code_file_mode(mode) && raw_.end_of_message() && raw_.code(announced) &&
               raw_.end_of_message() &&
               raw_.put_bytes_nobuffer(piece.data(), static_cast<int>(piece.size())) == static_cast<int>(piece.size());
    }
    // Waits, with a deadline only a fault reaches, until the whole piece
    // sent is in the child's partial file.
    bool waitForPartialFile(const std::string& directory) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : receiving_names(entries(directory))) {
                struct stat info;
                if (name != known_ && stat((directory + "/" + name).c_str(), &info) == 0 && info.st_size == (1 << 20)) {
                    partial_ = name;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

public:
    // A partial file already there that is not this receiver's.
    static std::string known_;

private:
    TcpPair tcp_;
    ReliSock raw_;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string partial_;
};
std::string StuckReceiver::known_;

// A receiver killed inside a file leaves its partial file; the next
// transfer into that directory removes it, while the partial file of a
// receiver still running stays.
TEST_F(TransferProtocolTest, PartialFilesOfAKilledReceiverGoAtTheNextTransfer) {
    const compat_lodax::Lodax down_job = job(dst_, nullptr);
    StuckReceiver killed(down_job, dst_);
    ASSERT_TRUE(killed.started());
    StuckReceiver::known_ = killed.partial();
    StuckReceiver running(down_job, dst_);
    ASSERT_TRUE(running.started());
    killed.kill();
    EXPECT_EQ(receiving_names(entries(dst_)), (std::set<std::string>{killed.partial(), running.partial()}));

    write_file(src_ + "/fine", "fine");
    compat_lodax::Lodax up_job = job(src_, "fine");
    up_job.Delete("Cmd");
    const Outcome out = transfer(up_job, job(dst_, nullptr), VersionStamp(), VersionStamp());
    EXPECT_EQ(out.received, 1) << out.down.error_desc;
    EXPECT_EQ(read_file(dst_ + "/fine"), "fine");
    EXPECT_EQ(entries(dst_), (std::set<std::string>{"fine", running.partial()}));
    running.kill();
}

// URL items through a plugin that takes one URL at a time: a plugin that
// fails after writing part of the file leaves the old copy as it was; one
// that succeeds replaces it, keeping the old copy's mode.
TEST_F(TransferProtocolTest, AUrlItemReplacesTheOldCopyOnlyWhenItArrived) {
    param_table_set("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
    param_table_set("ENABLE_MULTIFILE_TRANSFER_PLUGINS", "false");
    for (const int exit_code : {1, 0}) {
        SCOPED_TRACE(exit_code);
        const std::string target = path("dst_url" + std::to_string(exit_code));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        write_file(target + "/a", "old copy");
        ASSERT_EQ(chmod((target + "/a").c_str(), 0640), 0);
        const std::string plugin = path("single" + std::to_string(exit_code));
        write_file(plugin,
                   "#!/bin/sh\nif [ \"$1\" = -lodax ]; then\necho 'SupportedMethods = \"foo\"'\nexit 0\nfi\n"
                   "printf 'fetched' > \"$2\"\nexit " +
                       std::to_string(exit_code) + "\n");
        ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
        param_table_set("FILETRANSFER_PLUGINS", plugin.c_str());
        compat_lodax::Lodax up_job = job(src_, "foo://h/a");
        up_job.Delete("Cmd");
        const Outcome out = transfer(up_job, job(target, nullptr), VersionStamp(), VersionStamp());
        EXPECT_EQ(out.received, exit_code == 0 ? 1 : 0) << out.down.error_desc;
        EXPECT_EQ(read_file(target + "/a"), exit_code == 0 ? "fetched" : "old copy");
        struct stat info;
        ASSERT_EQ(stat((target + "/a").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        EXPECT_EQ(entries(target), std::set<std::string>{"a"});
    }
}

// A URL item whose destination is a named pipe is refused, naming it; the
// plugin never runs, so nothing waits for a reader.  Should it run and
// block after all, a watchdog opens the pipe for reading after a deadline
// only a real fault reaches, and the test fails.
TEST_F(TransferProtocolTest, AUrlItemForANamedPipeIsRefusedNamingIt) {
    param_table_set("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
    param_table_set("ENABLE_MULTIFILE_TRANSFER_PLUGINS", "false");
    const std::string target = path("dst_pipe");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((target + "/a").c_str(), 0600), 0);
    const std::string plugin = path("single_pipe");
    write_file(plugin,
               "#!/bin/sh\nif [ \"$1\" = -lodax ]; then\necho 'SupportedMethods = \"foo\"'\nexit 0\nfi\n"
               "printf 'fetched' > \"$2\"\n");
    ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
    param_table_set("FILETRANSFER_PLUGINS", plugin.c_str());
    PipeWatchdog watchdog(target + "/a", O_RDONLY);
    compat_lodax::Lodax up_job = job(src_, "foo://h/a");
    up_job.Delete("Cmd");
    const Outcome out = transfer(up_job, job(target, nullptr), VersionStamp(), VersionStamp());
    EXPECT_FALSE(watchdog.finish()) << "the download blocked on a named pipe";
    EXPECT_EQ(out.received, 0);
    EXPECT_EQ(out.down.hold_code, 12);
    EXPECT_NE(out.down.error_desc.find("the destination " + target + "/a is a named pipe, not a regular file"),
              std::string::npos)
        << out.down.error_desc;
    struct stat info;
    ASSERT_EQ(lstat((target + "/a").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Spooling a directory that holds a named pipe: the pipe stays out of the
// list and the rest arrives; nothing waits for a writer.  Should the
// uploader block on the pipe after all, a watchdog lets it go after a
// deadline only a real fault reaches, and the test fails.
TEST_F(TransferProtocolTest, ANamedPipeInAnInputDirectoryIsLeftOut) {
    ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0755), 0);
    write_file(src_ + "/d/a", "data");
    ASSERT_EQ(mkfifo((src_ + "/d/pipe").c_str(), 0600), 0);
    PipeWatchdog watchdog(src_ + "/d/pipe", O_WRONLY);
    compat_lodax::Lodax up_job = job(src_, "d");
    up_job.Delete("Cmd");
    const Outcome out = transfer(up_job, job(dst_, nullptr), VersionStamp(), VersionStamp());
    EXPECT_FALSE(watchdog.finish()) << "the upload blocked on a named pipe";
    EXPECT_EQ(out.sent, 1) << out.up.error_desc;
    EXPECT_EQ(out.received, 1) << out.down.error_desc;
    EXPECT_EQ(read_file(dst_ + "/d/a"), "data");
    EXPECT_EQ(entries(dst_ + "/d"), std::set<std::string>{"a"});
}

// Local names may hold a backslash, which the wire takes as a separator:
// two sources that would arrive under one name fail the upload before any
// item goes, naming both, instead of the second overwriting the first.
TEST_F(TransferProtocolTest, TwoSourcesForOneNameFailNamingBoth) {
    write_file(src_ + "/run1\\result.txt", "first run");
    write_file(src_ + "/run2\\result.txt", "second run");
    write_file(dst_ + "/result.txt", "old result");
    compat_lodax::Lodax up_job = job(src_, "run1\\result.txt,run2\\result.txt");
    up_job.Delete("Cmd");
    const Outcome out = transfer(up_job, job(dst_, nullptr), VersionStamp(), VersionStamp());
    EXPECT_EQ(out.sent, 0);
    EXPECT_EQ(out.received, 0);
    EXPECT_EQ(out.up.hold_code, 13);
    EXPECT_FALSE(out.up.try_again);
    const std::string both =
        src_ + "/run1\\result.txt and " + src_ + "/run2\\result.txt would both arrive as result.txt";
    EXPECT_NE(out.up.error_desc.find(both), std::string::npos) << out.up.error_desc;
    EXPECT_NE(out.down.error_desc.find(both), std::string::npos) << out.down.error_desc;
    EXPECT_EQ(read_file(dst_ + "/result.txt"), "old result");
    EXPECT_EQ(entries(dst_), (std::set<std::string>{"result.txt"}));
}

// One file named twice, by the same or another path to it, is one item:
// it arrives once and the transfer succeeds.
TEST_F(TransferProtocolTest, OneFileNamedTwiceArrivesOnce) {
    write_file(src_ + "/f", "the file");
    write_file(src_ + "/prog", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(mkdir((src_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((src_ + "/sub").c_str(), (src_ + "/alias").c_str()), 0);
    struct Row {
        const char* what;
        std::string inputs;
        std::string in;   // standard input, empty for none
        std::string cmd;  // empty: none
        std::set<std::string> arrived;
    } rows[] = {
        {"the same name twice", "f,f", "", "", {"f"}},
        {"a name and its absolute path", "f," + src_ + "/f", "", "", {"f"}},
        {"an absolute standard input also listed", "f", src_ + "/f", "", {"f"}},
        {"the absolute executable also listed", "prog,f", "", src_ + "/prog", {"f", "prog"}},
        {"a path through a directory link", "f,alias/../f", "", "", {"f"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        compat_lodax::Lodax up_job = job(src_, row.inputs.c_str());
        up_job.Delete("Cmd");
        if (!row.cmd.empty()) up_job.AssignValue("Cmd", row.cmd.c_str());
        if (!row.in.empty()) up_job.AssignValue("In", row.in.c_str());
        const std::string dst = path(std::string("dst_") + std::to_string(&row - rows));
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        const Outcome out = transfer(up_job, job(dst, nullptr), VersionStamp(), VersionStamp());
        EXPECT_EQ(out.sent, 1) << out.up.error_desc;
        EXPECT_EQ(out.received, 1) << out.down.error_desc;
        EXPECT_EQ(out.up.hold_code, 0);
        EXPECT_EQ(entries(dst), row.arrived);
        EXPECT_EQ(read_file(dst + "/f"), "the file");
    }
}

// Remaps that reach one file by different paths (through a link to a
// directory, or a link to the directory itself) are two writes of one
// place: the second is refused and the transfer fails naming both, the
// first keeps its data.  Different places reached through links both
// arrive.
TEST_F(TransferProtocolTest, RemapsThatReachOneFileThroughLinksAreRefused) {
    write_file(src_ + "/x", "x data");
    write_file(src_ + "/y", "y data");
    struct Row {
        const char* remaps;
        const char* kept;  // the place x's data must be in
        bool collides;
    } rows[] = {
        {"x=sub/y;y=alias/y", "sub/y", true},
        {"y=here/x", "x", true},
        {"x=alias/../sub/./y;y=sub/y", "sub/y", true},
        {"x=alias/x;y=sub/y", "sub/x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.remaps);
        const std::string dst = path(std::string("dst_") + std::to_string(&row - rows));
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dst + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("sub", (dst + "/alias").c_str()), 0);
        ASSERT_EQ(symlink(".", (dst + "/here").c_str()), 0);
        compat_lodax::Lodax up_job = job(src_, "x,y");
        up_job.Delete("Cmd");
        compat_lodax::Lodax down_job = job(dst, nullptr);
        down_job.AssignValue("TransferOutputRemaps", row.remaps);
        const Outcome out = transfer(up_job, down_job, VersionStamp(), VersionStamp(),
                                     [&](FileTransfer&, FileTransfer& download, ReliSock&, ReliSock&) {
                                         download.InitDownloadFilenameRemaps(&down_job);
                                     });
        EXPECT_EQ(read_file(dst + "/" + row.kept), "x data");
        if (!row.collides) {
            EXPECT_EQ(out.received, 1) << out.down.error_desc;
            EXPECT_EQ(read_file(dst + "/sub/y"), "y data");
            continue;
        }
        EXPECT_EQ(out.received, 0);
        EXPECT_EQ(out.sent, 0);
        EXPECT_EQ(out.down.hold_code, 12);
        EXPECT_NE(out.down.error_desc.find("both x and y land there"), std::string::npos) << out.down.error_desc;
    }
}

// URL items whose plugin takes lists wait for the end of the list: the
// plugin runs once, after the file that followed them has arrived, with
// its batch files gone afterwards; a failed batch fails the download with
// hold code 12.  Deferred URLs add no statistics entry of their own, the
// plugin's records do.
TEST_F(TransferProtocolTest, UrlsOfAListPluginWaitForTheEndOfTheList) {
    param_table_set("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
    param_table_set("ENABLE_MULTIFILE_TRANSFER_PLUGINS", "true");
    param_table_set("FILE_TRANSFER_STATS_LOG", path("transfer_history").c_str());
    write_file(src_ + "/later.txt", "after the urls");
    const std::string records =
        "[ TransferUrl = \"foo://h/a\"; TransferSuccess = true ][ TransferUrl = \"foo://h/b\"; TransferSuccess = true "
        "]";
    for (const int exit_code : {0, 1}) {
        SCOPED_TRACE(exit_code);
        const std::string target = path("dst_url" + std::to_string(exit_code));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        const std::string runs = path("runs" + std::to_string(exit_code));
        const std::string plugin = path("lists" + std::to_string(exit_code));
        write_file(plugin,
                   "#!/bin/sh\nif [ \"$1\" = -lodax ]; then\nprintf '%s\\n' 'MultipleFileSupport = true' "
                   "'SupportedMethods = \"foo\"'\nexit 0\nfi\n"
                   "if [ -e '" +
                       target + "/later.txt' ]; then echo 'run after' >> '" + runs + "'; else echo 'run before' >> '" +
                       runs +
                       "'; fi\n"
                       "grep -o foo://h/ \"$2\" | wc -l >> '" +
                       runs +
                       "'\n"
                       "printf '%s' '" +
                       records + "' > \"$4\"\nexit " + std::to_string(exit_code) + "\n");
        ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
        param_table_set("FILETRANSFER_PLUGINS", plugin.c_str());
        ::unlink(path("transfer_history").c_str());

        compat_lodax::Lodax up_job = job(src_, "foo://h/a,foo://h/b,later.txt");
        up_job.Delete("Cmd");
        const Outcome out = transfer(up_job, job(target, nullptr), VersionStamp(), VersionStamp());
        EXPECT_EQ(out.sent, exit_code == 0 ? 1 : 0);
        EXPECT_EQ(out.received, exit_code == 0 ? 1 : 0);
        EXPECT_EQ(read_file(runs), "run after\n2\n");
        // A batch that worked puts what the plugin wrote (here nothing) in
        // place; a failed one leaves nothing behind.
        EXPECT_EQ(entries(target),
                  exit_code == 0 ? (std::set<std::string>{"later.txt", "a", "b"}) : std::set<std::string>{"later.txt"});
        EXPECT_EQ(read_file(target + "/later.txt"), "after the urls");
        if (exit_code == 0) {
            EXPECT_EQ(out.down.hold_code, 0) << out.down.error_desc;
        } else {
            EXPECT_EQ(out.down.hold_code, 12);
            EXPECT_FALSE(out.down.try_again);
            EXPECT_NE(buffer_text().find("FILETRANSFER: Multiple file transfer failed: "), std::string::npos);
        }
        // later.txt's own entry and one per record of the plugin.
        const std::string history = read_file(path("transfer_history"));
        size_t entries_logged = 0;
        for (size_t at = history.find("***"); at != std::string::npos; at = history.find("***", at + 1)) {
            ++entries_logged;
        }
        EXPECT_EQ(entries_logged, 3u) << history;
    }
}

#ifdef VARKEL_MULTIFETCH_PROGRAM
// A URL in the input list arrives with nothing configured but where the
// installation lives: the default plugin list names the URL plugin, which
// takes URLs only as a list, and the default lets it; a client run by root
// runs the plugin as itself.
TEST_F(TransferProtocolTest, UrlsArriveWithTheInstalledDefaults) {
    ASSERT_NO_FATAL_FAILURE(install_url_plugin());
    ASSERT_EQ(mkdir(path("log").c_str(), 0755), 0);
    param_table_set("LOG", path("log").c_str());
    // The client's own start-up, and nothing else: a client run by root
    // fetches too.
    start_library_host();
    const std::string served = "served over loopback\n";
    LoopbackHttpServer server("/data.txt", served);
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/data.txt";

    compat_lodax::Lodax up_job = job(src_, url.c_str());
    up_job.Delete("Cmd");
    const Outcome out = transfer(up_job, job(dst_, nullptr), VersionStamp(), VersionStamp());
    EXPECT_EQ(out.sent, 1) << out.up.error_desc;
    EXPECT_EQ(out.received, 1) << out.down.error_desc;
    EXPECT_EQ(read_file(dst_ + "/data.txt"), served);
    EXPECT_GE(server.requests(), 1);
    EXPECT_EQ(buffer_text().find("not found!"), std::string::npos);
}

// URL items through the installed URL plugin never destroy the old copy: a
// 404 and an answer cut short leave it as it was (and no partial file),
// and only a whole answer replaces it.
TEST_F(TransferProtocolTest, AUrlThatFailsLeavesTheOldCopy) {
    ASSERT_NO_FATAL_FAILURE(install_url_plugin());
    param_table_set("FILE_TRANSFER_STATS_LOG", path("transfer_history").c_str());
    if (geteuid() == 0) param_table_set("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
    // The plugin gives a cut answer up after a few seconds of tries.
    ASSERT_EQ(setenv("_varkel_MULTIFETCH_URL_TIMEOUT", "2", 1), 0);
    const std::string whole(1000, 'w');
    ScriptedHttpServer server([&](const ScriptedRequest& request) {
        if (request.target == "/cut") return ScriptedAnswer{ScriptedHttpServer::Answer("200 OK", "", "short", 1000)};
        if (request.target == "/whole") return ScriptedAnswer{ScriptedHttpServer::Answer("200 OK", "", whole)};
        return ScriptedAnswer{ScriptedHttpServer::Answer("404 Not Found", "", "")};
    });
    ASSERT_NE(server.port(), 0);
    for (const char* name : {"gone", "cut", "whole"}) {
        SCOPED_TRACE(name);
        const std::string target = path(std::string("dst_") + name);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        write_file(target + "/" + name, "old copy");
        compat_lodax::Lodax up_job = job(src_, server.url(std::string("/") + name).c_str());
        up_job.Delete("Cmd");
        const Outcome out = transfer(up_job, job(target, nullptr), VersionStamp(), VersionStamp());
        const bool arrives = std::string(name) == "whole";
        EXPECT_EQ(out.received, arrives ? 1 : 0) << out.down.error_desc;
        EXPECT_EQ(read_file(target + "/" + name), arrives ? whole : "old copy");
        EXPECT_EQ(entries(target), std::set<std::string>{name});
    }
    unsetenv("_varkel_MULTIFETCH_URL_TIMEOUT");
}

// A file URL item names a file on the receiving side: with the defaults the
// downloader fetches none from its peer (nothing of the private file lands
// in the sandbox, the transfer fails with hold code 12 after the list and
// says why); FILE_TRANSFER_ACCEPT_PEER_FILE_URLS lets the submitter's own
// file URLs through as before.
TEST_F(TransferProtocolTest, FileUrlsFromThePeerAreRefusedUnlessAllowed) {
    ASSERT_NO_FATAL_FAILURE(install_url_plugin());
    ASSERT_EQ(mkdir(path("log").c_str(), 0755), 0);
    param_table_set("LOG", path("log").c_str());
    if (geteuid() == 0) param_table_set("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
    const std::string secret = path("private.key");
    write_file(secret, "a private key of the receiving machine\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    write_file(src_ + "/plain.txt", "plain");
    const std::string items = "file://" + secret + ",plain.txt";

    struct Case {
        const char* setting;
        bool fetched;
    } cases[] = {{nullptr, false}, {"false", false}, {"true", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        if (c.setting) param_table_set("FILE_TRANSFER_ACCEPT_PEER_FILE_URLS", c.setting);
        const std::string target = path("dst_file_url" + std::to_string(n++));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        compat_lodax::Lodax up_job = job(src_, items.c_str());
        up_job.Delete("Cmd");
        const Outcome out = transfer(up_job, job(target, nullptr), VersionStamp(), VersionStamp());
        EXPECT_EQ(out.received, c.fetched ? 1 : 0) << out.down.error_desc;
        EXPECT_EQ(read_file(target + "/plain.txt"), "plain");
        if (c.fetched) {
            EXPECT_EQ(read_file(target + "/private.key"), read_file(secret));
        } else {
            EXPECT_EQ(entries(target), std::set<std::string>{"plain.txt"});
            EXPECT_EQ(out.down.hold_code, 12);
            EXPECT_FALSE(out.down.try_again);
            EXPECT_NE(out.down.error_desc.find("Refused a file URL from the peer: file://" + secret), std::string::npos)
                << out.down.error_desc;
        }
    }
}
#endif

TEST_F(TransferProtocolTest, EncryptionFollowsTheListsAndReturnsToItsInitialState) {
    write_file(src_ + "/secret.dat", pattern(50000, 1));
    write_file(src_ + "/plain.dat", pattern(50000, 2));
    write_file(src_ + "/other.dat", "other");
    const unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const CipherKey key(bytes, 16, CIPHER_BLOWFISH, 0);
    for (const bool initially_on : {false, true}) {
        SCOPED_TRACE(initially_on ? "initially on" : "initially off");
        reset_debug_log();
        install_buffer(0);
        const std::string target = path(initially_on ? "dst_on" : "dst_off");
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        // The last item is sent in the other state than the initial one:
        // the end of the list travels in it, the acknowledgements in the
        // initial state on both sides.
        compat_lodax::Lodax up_job =
            job(src_, initially_on ? "secret.dat,other.dat,plain.dat" : "plain.dat,other.dat,secret.dat");
        up_job.Delete("Cmd");
        up_job.AssignValue("EncryptInputFiles", "SECRET*");
        up_job.AssignValue("DontEncryptInputFiles", "plain.*");
        const Outcome out = transfer(up_job, job(target, nullptr), VersionStamp(), VersionStamp(),
                                     [&](FileTransfer&, FileTransfer&, ReliSock& up, ReliSock& down) {
                                         ASSERT_TRUE(up.install_crypto_key(initially_on, &key, nullptr));
                                         ASSERT_TRUE(down.install_crypto_key(initially_on, &key, nullptr));
                                     });
        EXPECT_EQ(out.sent, 1) << out.up.error_desc;
        EXPECT_EQ(out.received, 1) << out.down.error_desc;
        for (const char* name : {"secret.dat", "plain.dat", "other.dat"}) {
            EXPECT_TRUE(read_file(target + "/" + name) == read_file(src_ + "/" + name)) << name;
        }
        const std::string log = buffer_text();
        for (const char* command :
             {"incoming file_command is 2", "incoming file_command is 3", "incoming file_command is 1"}) {
            EXPECT_NE(log.find(command), std::string::npos) << command;
        }
        EXPECT_EQ(out.up_crypto_after, initially_on);
        EXPECT_EQ(out.down_crypto_after, initially_on);
    }
}

// ---- a hostile uploader

// One item as a hostile peer sends it.
struct RawItem {
    int command;
    std::string name;
    std::string content;  // a file's bytes
    int mode = 0;         // command 6
    int result = 0;       // command 999
};

class HostileUploaderTest : public TransferProtocolTest {
protected:
    void SetUp() override {
        TransferProtocolTest::SetUp();
        write_file(outside_ + "/victim", "keep");
        write_file(dst_ + "/plain", "intact");
        ASSERT_EQ(symlink((outside_ + "/victim").c_str(), (dst_ + "/victim_link").c_str()), 0);
        ASSERT_EQ(symlink(outside_.c_str(), (dst_ + "/dir_link").c_str()), 0);
        ASSERT_EQ(mkdir((dst_ + "/made").c_str(), 0755), 0);
        ASSERT_EQ(symlink(outside_.c_str(), (dst_ + "/made/inner_link").c_str()), 0);
    }

    // Sends the items (then a good file, the end of the list and a
    // successful acknowledgement) as raw stream values to a real
    // downloader of a 6.9.4 peer (acknowledgements, no go-ahead).  The
    // downloader's result and acknowledgement record come back.
    int download_from(const std::vector<RawItem>& items, compat_lodax::Lodax& ack, FileTransferInfo& info,
                      const char* remaps = nullptr) {
        StreamPair streams;
        ReliSock& raw = streams.up;
        ReliSock& receiver = streams.down;
        compat_lodax::Lodax down_job = job(dst_, nullptr);
        if (remaps) down_job.AssignValue("TransferOutputRemaps", remaps);
        FileTransfer download;
        EXPECT_EQ(download.SimpleInit(&down_job, false, false, &receiver, PRIV_UNKNOWN, false, false), 1);
        download.InitDownloadFilenameRemaps(&down_job);
        download.applyPeerVersion(VersionStamp(6, 9, 4));
        bool sent_all = false;
        std::thread hostile([&] {
            std::vector<RawItem> all = items;
            all.push_back({1, "good", "good bytes"});
            raw.encode();
            int final_flag = 1;
            if (!raw.code(final_flag) || !raw.end_of_message()) return;
            for (const RawItem& item : all) {
                int command = item.command;
                raw.encode();
                if (!raw.code(command) || !raw.end_of_message() || !raw.put(item.name.c_str())) return;
                if (command == 6) {
                    int mode = item.mode;
                    if (!raw.code(mode)) return;
                } else if (command == 999) {
                    compat_lodax::Lodax record;
                    record.AssignValue("ProtocolVersion", 1);
                    record.AssignValue("Command", 999);
                    record.AssignValue("SubCommand", 7);
                    record.AssignValue("Filename", "f");
                    record.AssignValue("OutputDestination", "https://example.invalid/f");
                    record.AssignValue("Result", item.result);
                    record.AssignValue("ErrorString", "hook failed");
                    if (!putLodax(&raw, record)) return;
                } else {
                    const std::string file = path("payload");
                    write_file(file, item.content);
                    int64_t size = 0;
                    if (raw.put_file_with_permissions(&size, file.c_str()) != 0) return;
                }
                if (!raw.end_of_message()) return;
            }
            int end_of_list = 0;
            if (!raw.code(end_of_list) || !raw.end_of_message()) return;
            compat_lodax::Lodax my_ack;
            my_ack.AssignValue("Result", 0);
            if (!putLodax(&raw, my_ack) || !raw.end_of_message()) return;
            raw.decode();
            if (!getLodax(&raw, ack) || !raw.end_of_message()) return;
            sent_all = true;
        });
        const int result = download.DownloadFiles(true);
        hostile.join();
        receiver.close();
        info = download.copyTransferInfo();
        EXPECT_TRUE(sent_all) << "the downloader left the stream out of step";
        return result;
    }
};

TEST_F(HostileUploaderTest, RefusedItemsAreConsumedAndNothingEscapes) {
    struct Row {
        const char* what;
        RawItem item;
        const char* remaps;
        int subcode;
    } rows[] = {
        {"parent", {1, "../x", "evil"}, nullptr, 1},
        {"absolute", {1, "", "evil"}, nullptr, 1},  // the outside directory's own path, below
        {"inner parent", {1, "a/../x", "evil"}, nullptr, 1},
        {"backslash parent", {1, "a\\..\\x", "evil"}, nullptr, 1},
        {"backslash absolute", {1, "\\etc\\x", "evil"}, nullptr, 1},
        {"remap cycle", {1, "loop1", "evil"}, "loop1=loop2;loop2=loop1", 1},
        {"link at a remap target", {1, "tgt", "evil"}, "tgt=victim_link", ELOOP},
        {"link as the file", {1, "victim_link", "evil"}, nullptr, ELOOP},
        {"link on the way", {1, "dir_link\\x", "evil"}, nullptr, ELOOP},
        {"link in a made directory", {1, "made\\inner_link\\x", "evil"}, nullptr, ELOOP},
        {"directory through a link", {6, "dir_link\\newdir", "", 0755}, nullptr, ELOOP},
        {"directory over a link", {6, "dir_link", "", 0755}, nullptr, ELOOP},
        {"directory over a plain file", {6, "plain", "", 0755}, nullptr, EEXIST},
        {"remote hook failure", {999, "hooked", "", 0, 5}, nullptr, 5},
    };
    rows[1].item.name = outside_ + "/x";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        unlink((dst_ + "/good").c_str());
        compat_lodax::Lodax ack;
        FileTransferInfo info;
        EXPECT_EQ(download_from({row.item}, ack, info, row.remaps), 0);
        EXPECT_FALSE(info.success);
        EXPECT_FALSE(info.try_again);
        EXPECT_EQ(info.hold_code, 12);
        EXPECT_EQ(info.hold_subcode, row.subcode);
        int result = 0, code = 0;
        EXPECT_TRUE(ack.LookupIntValue("Result", result));
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(ack.LookupIntValue("HoldReasonCode", code));
        EXPECT_EQ(code, 12);
        // The item after the refused one still arrived: the stream stayed
        // in step.
        EXPECT_EQ(read_file(dst_ + "/good"), "good bytes");
        EXPECT_EQ(entries(outside_), (std::set<std::string>{"victim"}));
        EXPECT_EQ(read_file(outside_ + "/victim"), "keep");
        EXPECT_EQ(read_file(dst_ + "/plain"), "intact");
        EXPECT_EQ(entries(dst_), (std::set<std::string>{"plain", "victim_link", "dir_link", "made", "good"}));
        EXPECT_EQ(entries(dst_ + "/made"), (std::set<std::string>{"inner_link"}));
        EXPECT_EQ(entries(dir_), (std::set<std::string>{"src", "dst", "outside", "payload"}));
    }
}

TEST_F(HostileUploaderTest, TheNullNameIsADiscardSinkAndNotAFailure) {
    compat_lodax::Lodax ack;
    FileTransferInfo info;
    EXPECT_EQ(download_from({{1, "NUL", "dropped"}, {6, "NUL", "", 0755}, {6, "newdir", "", 0}}, ack, info), 1);
    EXPECT_TRUE(info.success) << info.error_desc;
    int result = -1;
    EXPECT_TRUE(ack.LookupIntValue("Result", result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(exists(dst_ + "/NUL"));
    EXPECT_EQ(read_file(dst_ + "/good"), "good bytes");
    // Mode 0 stands for 0700, under the process's file-creation mask.
    struct stat made;
    ASSERT_EQ(stat((dst_ + "/newdir").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 0077, 0u);
}

// A peer that sends a second file for a place it already wrote (under the
// same name or another spelling of it) does not overwrite the first: the
// second is consumed, the transfer fails naming both.
TEST_F(HostileUploaderTest, ASecondFileForOnePlaceIsRefused) {
    compat_lodax::Lodax ack;
    FileTransferInfo info;
    EXPECT_EQ(download_from({{1, "dup", "first"}, {1, "dup", "second"}, {1, ".\\dup", "third"}}, ack, info), 0);
    EXPECT_FALSE(info.success);
    EXPECT_EQ(info.hold_code, 12);
    EXPECT_EQ(info.hold_subcode, 1);
    EXPECT_NE(info.error_desc.find("both dup and .\\dup land there"), std::string::npos) << info.error_desc;
    EXPECT_NE(buffer_text().find("both dup and dup land there"), std::string::npos);
    EXPECT_EQ(read_file(dst_ + "/dup"), "first");
    EXPECT_EQ(read_file(dst_ + "/good"), "good bytes");
    EXPECT_EQ(entries(dst_), (std::set<std::string>{"plain", "victim_link", "dir_link", "made", "dup", "good"}));
}

TEST(SandboxPaths, OnlyRelativeNamesWithoutParentComponentsAreLegal) {
    struct Row {
        const char* path;
        bool legal;
    } rows[] = {
        {"x", true},         {"a\\b\\c", true}, {"a/b", true},     {"..x", true},       {"x..", true},
        {"a\\...\\b", true}, {"..", false},     {"../x", false},   {"..\\x", false},    {"a/../x", false},
        {"a\\..\\x", false}, {"a\\..", false},  {"/etc/x", false}, {"\\etc\\x", false}, {"a/b\\..", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FileTransfer::isLegalSandboxPath(row.path, "/sandbox"), row.legal) << row.path;
    }
}

TEST_F(TransferProtocolTest, DelegationTimesFollowTheSettings) {
    const int64_t now = clock_services().now();
    compat_lodax::Lodax record;
    EXPECT_NEAR(static_cast<double>(FileTransfer::desiredDelegationExpiration(&record)), now + 86400.0, 5.0);
    record.AssignValue("DelegateJobGSICredentialsLifetime", 600);
    EXPECT_NEAR(static_cast<double>(FileTransfer::desiredDelegationExpiration(&record)), now + 600.0, 5.0);
    record.AssignValue("DelegateJobGSICredentialsLifetime", 0);
    EXPECT_EQ(FileTransfer::desiredDelegationExpiration(&record), 0);
    EXPECT_NEAR(static_cast<double>(FileTransfer::delegationRefreshTime(static_cast<time_t>(now + 1000))), now + 250.0,
                5.0);
    EXPECT_EQ(FileTransfer::delegationRefreshTime(0), 0);
    param_table_set("DELEGATE_JOB_GSI_CREDENTIALS", "false");
    record.AssignValue("DelegateJobGSICredentialsLifetime", 600);
    EXPECT_EQ(FileTransfer::desiredDelegationExpiration(&record), 0);
    EXPECT_EQ(FileTransfer::delegationRefreshTime(static_cast<time_t>(now + 1000)), 0);
}

}  // namespace
