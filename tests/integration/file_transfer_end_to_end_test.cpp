// The file-transfer protocol between two processes: a key-carrying client
// in this process and the test daemon's file-transfer server as a child
// process with its own root ("submit" holds the client's iwd, "spool" is the
// server's SPOOL).  A sandbox (a directory tree, an empty file, a 64 MiB
// file and the executable) is spooled to the server and fetched back; a
// hostile server sends crafted names and commands to a downloading client;
// the go-ahead goes through the test daemon's transfer-queue manager; and
// over an encrypting session the per-file encryption commands switch the
// stream in step on both sides.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer_server_fixture.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

constexpr int64_t kBigFileSize = int64_t{64} << 20;

// Writes `size` bytes of a reproducible pattern that no two blocks share.
void write_pattern(const std::string& file, int64_t size, mode_t mode = 0644) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 16);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int64_t written = 0; written < size;) {
        for (char& c : block) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<char>(state >> 56);
        }
        const int64_t n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size()));
        out.write(block.data(), n);
        written += n;
    }
    out.close();
    chmod(file.c_str(), mode);
}

void write_text(const std::string& file, const std::string& text, mode_t mode = 0644) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    chmod(file.c_str(), mode);
}

bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> bx(1 << 16), by(1 << 16);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
        if (x.gcount() == 0) return true;
    }
}

// Every path below `root` (links not followed), relative to it.
void list_tree(const std::string& root, const std::string& prefix, std::set<std::string>& out) {
    DIR* dir = opendir((root + prefix).c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix + "/" + name;
        out.insert(relative.substr(1));
        struct stat st {};
        if (lstat((root + relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) list_tree(root, relative, out);
    }
    closedir(dir);
}

std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    list_tree(root, "", out);
    return out;
}

bool executable(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

class FileTransferEndToEndTest : public FileTransferServerTest {
protected:
    void SetUp() override {
        FileTransferServerTest::SetUp();
        scripted_ = false;
        for (const char* dir : {"root", "root/submit", "root/submit/iwd", "root/submit/back", "root/spool"}) {
            mkdir(path(dir).c_str(), 0755);
        }
    }
    std::string submit(const std::string& name) const { return path("root/submit/" + name); }
    // The job's spool directory under the server's SPOOL.
    std::string spool_dir() const { return path("root/spool/1/0/cluster1.proc0.subproc0"); }
    // The server's settings: SPOOL (its directories left to the daemon's
    // account), the job's iwd `iwd`, `inputs` what it sends a downloading
    // client, its record's further attributes `attributes`.
    std::vector<std::string> server_settings(const std::string& iwd, const std::string& inputs,
                                             const std::string& attributes = "") {
        write_text(path("server_job"), "TransferInput = \"" + inputs + "\"\n" + attributes);
        return {"SPOOL=" + path("root/spool"), "CHOWN_JOB_SPOOL_FILES=true", "TEST_FILE_TRANSFER_IWD=" + iwd,
                "TEST_FILE_TRANSFER_JOB_FILE=" + path("server_job")};
    }
    compat_lodax::Lodax job_in(const std::string& iwd) {
        compat_lodax::Lodax job = client_job(key_);
        job.AssignValue("Iwd", iwd.c_str());
        job.Delete("TransferOutput");
        return job;
    }
};

// The sandbox: a directory tree, an empty file, a big file and the
// executable (mode 0644: the receiver sets the execute bit).
const char* const kSandbox[] = {"dir", "dir/a.txt", "dir/sub", "dir/sub/b.txt", "empty", "big", "varkel_exec.exe"};
const char* const kSandboxFiles[] = {"dir/a.txt", "dir/sub/b.txt", "empty", "big", "varkel_exec.exe"};
constexpr int kSandboxItems = 7;
constexpr int kSandboxDirectories = 2;

void make_sandbox(const std::string& iwd) {
    mkdir((iwd + "/dir").c_str(), 0755);
    mkdir((iwd + "/dir/sub").c_str(), 0755);
    write_text(iwd + "/dir/a.txt", "first file of the tree\n");
    write_pattern(iwd + "/dir/sub/b.txt", 70001);
    write_text(iwd + "/empty", "");
    write_pattern(iwd + "/big", kBigFileSize);
    write_text(iwd + "/varkel_exec.exe", "#!/bin/sh\necho the job\n", 0644);
}

int64_t sandbox_bytes(const std::string& iwd) {
    int64_t total = 0;
    for (const char* name : kSandboxFiles) {
        struct stat st {};
        stat((iwd + "/" + name).c_str(), &st);
        total += st.st_size;
    }
    return total;
}

TEST_F(FileTransferEndToEndTest, SandboxIsSpooledAndFetchedBack) {
    make_sandbox(submit("iwd"));
    const std::string files = "dir,empty,big,varkel_exec.exe";
    auto server = server_with(server_settings(spool_dir(), files, "Cmd = \"varkel_exec.exe\"\n"));
    ASSERT_FALSE(key_.empty());

    // Spooling: the server receives into the companion directory, writes the
    // commit marker and moves the files into the spool directory.
    // A key-carrying client sends its output list.
    compat_lodax::Lodax job = job_in(submit("iwd"));
    job.AssignValue("TransferOutput", files.c_str());
    FileTransfer spooler;
    ASSERT_EQ(spooler.Init(&job, false, PRIV_UNKNOWN), 1);
    spooler.rememberPeerVersion(VarkelVersion());
    ASSERT_EQ(spooler.UploadFiles(true, false), 1) << spooler.copyTransferInfo().error_desc;
    const FileTransferInfo sent = spooler.copyTransferInfo();
    EXPECT_TRUE(sent.success) << sent.error_desc;
    EXPECT_EQ(sent.bytes, sandbox_bytes(submit("iwd")) + 4 * kSandboxDirectories);
    EXPECT_NE(sent.tcp_stats.find("files: " + std::to_string(kSandboxItems) + " "), std::string::npos)
        << sent.tcp_stats;
    // The sender counts a directory's mode, the receiver only file bytes.
    const std::string file_bytes = std::to_string(sandbox_bytes(submit("iwd")));
    ASSERT_TRUE(server->logs("file-transfer: done type=1 success=1 bytes=" + file_bytes + " ")) << server->log();
    EXPECT_EQ(tree(spool_dir()), std::set<std::string>(std::begin(kSandbox), std::end(kSandbox)));
    for (const char* name : kSandboxFiles) {
        EXPECT_TRUE(same_bytes(submit("iwd/") + name, spool_dir() + "/" + name)) << name;
    }
    EXPECT_TRUE(executable(spool_dir() + "/varkel_exec.exe"));
    EXPECT_TRUE(tree(spool_dir() + ".tmp").empty()) << "the commit left files in the companion directory";

    // Fetching back: the server sends its output list from the spool.
    compat_lodax::Lodax back_job = job_in(submit("back"));
    FileTransfer fetcher;
    ASSERT_EQ(fetcher.Init(&back_job, false, PRIV_UNKNOWN), 1);
    fetcher.rememberPeerVersion(VarkelVersion());
    ASSERT_EQ(fetcher.DownloadFiles(true), 1) << fetcher.copyTransferInfo().error_desc;
    const FileTransferInfo fetched = fetcher.copyTransferInfo();
    EXPECT_TRUE(fetched.success) << fetched.error_desc;
    EXPECT_EQ(fetched.bytes, sandbox_bytes(submit("iwd")));
    EXPECT_NE(fetched.tcp_stats.find("files: " + std::to_string(kSandboxItems) + " "), std::string::npos)
        << fetched.tcp_stats;
    EXPECT_EQ(tree(submit("back")), std::set<std::string>(std::begin(kSandbox), std::end(kSandbox)));
    for (const char* name : kSandboxFiles) {
        EXPECT_TRUE(same_bytes(submit("iwd/") + name, submit("back/") + name)) << name;
    }
    EXPECT_TRUE(executable(submit("back/varkel_exec.exe")));
    EXPECT_TRUE(server->logs("file-transfer: done type=2 success=1 bytes=" +
                             std::to_string(sandbox_bytes(submit("iwd")) + 4 * kSandboxDirectories) + " "))
        << server->log();
}

// What a hostile server sends a downloading client, with the client's own
// traps: remaps into a cycle and onto a link, links in a directory it is
// told to create, a plain file it is told to make a directory.
TEST_F(FileTransferEndToEndTest, HostilePeerWritesNothingOutsideTheIwdNorThroughALink) {
    const std::string iwd = submit("iwd");
    const std::string outside = path("root/outside");
    mkdir(outside.c_str(), 0755);
    write_text(iwd + "/plain", "keep me\n");
    ASSERT_EQ(symlink((outside + "/remapped").c_str(), (iwd + "/link_target").c_str()), 0);
    mkdir((iwd + "/made").c_str(), 0755);
    ASSERT_EQ(symlink((outside + "/in_made").c_str(), (iwd + "/made/l").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (iwd + "/ld").c_str()), 0);
    const std::set<std::string> iwd_before = tree(iwd);
    ASSERT_NE(access("/etc/x", F_OK), 0) << "this machine has /etc/x already";

    const std::string absolute = outside + "/absolute";
    const std::string items[] = {
        "1\t..\\x\tup one",
        "1\t/etc/x\tabsolute",
        "1\t" + absolute + "\tabsolute into the test tree",
        "1\ta/../x\tdot dot inside",
        "1\ta\\..\\x\tdot dot inside, backslashes",
        "1\t\\etc\\x\tabsolute, backslashes",
        "1\tNUL\tinto the null device",
        "1\tcycle1\tremap cycle",
        "1\tr.txt\tremapped onto a link",
        "6\tmade\t493",
        "1\tmade\\l\tthrough a link in a made directory",
        "1\tld\\x\tthrough a link to a directory",
        "6\tplain\t493",
        "999\tout.dat\t3",
        "5\tu.txt\tnosuch://host/u",
        "1\tlast.txt\tthe list was consumed",
    };
    std::string script;
    for (const std::string& item : items) script += item + "\n";
    write_text(path("hostile_script"), script);
    auto server = server_with({"TEST_FILE_TRANSFER_HOSTILE=" + path("hostile_script")});
    ASSERT_FALSE(key_.empty());

    compat_lodax::Lodax job = job_in(iwd);
    job.AssignValue("TransferOutputRemaps", "cycle1=cycle2;cycle2=cycle1;r.txt=link_target");
    FileTransfer client;
    ASSERT_EQ(client.Init(&job, false, PRIV_UNKNOWN), 1);
    client.rememberPeerVersion(VarkelVersion());
    // The remaps of a retrieving client, which a key-carrying one takes only
    // when asked.
    client.InitDownloadFilenameRemaps(&job);
    client.DownloadFiles(true);
    const FileTransferInfo info = client.copyTransferInfo();
    EXPECT_FALSE(info.success);
    EXPECT_FALSE(info.try_again);
    EXPECT_EQ(info.hold_code, 12) << info.error_desc;
    // The client consumed every item and reported at the end of the list.
    EXPECT_TRUE(server->logs("hostile: peer ack success=0 hold=12/")) << server->log();

    std::set<std::string> iwd_after = iwd_before;
    iwd_after.insert("last.txt");
    EXPECT_EQ(tree(iwd), iwd_after);
    EXPECT_EQ(read_text(iwd + "/last.txt"), "the list was consumed");
    EXPECT_EQ(read_text(iwd + "/plain"), "keep me\n");
    EXPECT_TRUE(tree(outside).empty());
    // Nothing anywhere else in the root either ("..\\x" would be submit/x).
    std::set<std::string> root_after = {"outside", "spool", "submit", "submit/back", "submit/iwd"};
    for (const std::string& name : iwd_after) root_after.insert("submit/iwd/" + name);
    EXPECT_EQ(tree(path("root")), root_after);
    EXPECT_NE(access("/etc/x", F_OK), 0);
    if (access("/etc/x", F_OK) == 0) unlink("/etc/x");
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The server takes its slots from the test daemon's transfer-queue manager
// (another child process); the client's default queue grants every file at
// once, so go-ahead records go both ways for the first item only.
TEST_F(FileTransferEndToEndTest, GoAheadComesFromTheQueueManager) {
    struct Row {
        const char* mode;
        bool pending;
        bool granted;
    } rows[] = {{"grant", false, true}, {"wait", true, true}, {"refuse", false, false}};
    for (const char* name : {"a.out", "b.out", "c.out"}) write_text(path("server/") + name, name);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        const std::string go = path("go");
        unlink(go.c_str());
        mkdir(path(std::string("q_") + row.mode).c_str(), 0700);
        TestDaemon manager(path(std::string("q_") + row.mode),
                           {"TEST_DAEMON_PROFILE=claimtobe", "UID_DOMAIN=uid.example",
                            std::string("TEST_TRANSFER_QUEUE_MODE=") + row.mode, "TEST_TRANSFER_QUEUE_GO_FILE=" + go});
        ASSERT_FALSE(manager.contact().empty());
        SecMan::forgetAllSessions();
        std::vector<std::string> settings = server_settings(path("server"), "a.out,b.out,c.out");
        settings.push_back("SEC_CLAIMTOBE_USER=alice");
        settings.push_back("TEST_FILE_TRANSFER_QUEUE_CONTACT=limit=upload,download;addr=" + manager.contact());
        auto server = server_with(settings);
        ASSERT_FALSE(key_.empty());
        const std::string iwd = submit(std::string("iwd_") + row.mode);
        mkdir(iwd.c_str(), 0755);
        compat_lodax::Lodax job = job_in(iwd);
        FileTransfer client;
        ASSERT_EQ(client.Init(&job, false, PRIV_UNKNOWN), 1);
        client.rememberPeerVersion(VarkelVersion());
        const size_t log_start = log_text().size();

        int result = -1;
        std::thread downloading([&] { result = client.DownloadFiles(true); });
        EXPECT_TRUE(manager.logs("xferq: request Downloading = false;")) << manager.log();
        if (row.pending) {
            // The server answers "pending" while the manager holds the slot.
            bool waited = false;
            for (int i = 0; i < 3000 && !waited; ++i) {
                waited = log_text().find("Still waiting for GoAhead for", log_start) != std::string::npos;
                if (!waited) usleep(10000);
            }
            EXPECT_TRUE(waited);
            EXPECT_TRUE(tree(iwd).empty());
            write_text(go, "");
        }
        downloading.join();
        const FileTransferInfo info = client.copyTransferInfo();
        EXPECT_EQ(result == 1 && info.success, row.granted) << info.error_desc;
        const std::string logged = log_text().substr(log_start);
        if (row.granted) {
            EXPECT_EQ(tree(iwd), (std::set<std::string>{"a.out", "b.out", "c.out"}));
            EXPECT_EQ(count(manager.log(), "xferq: request "), 1u);
            EXPECT_EQ(count(logged, "Received GoAhead from peer"), 1u) << logged;
            EXPECT_EQ(count(logged, "Sending GoAhead for"), 1u) << logged;
            EXPECT_TRUE(manager.logs("xferq: gone") || manager.logs("xferq: released"));
        } else {
            EXPECT_NE(info.error_desc.find("the queue is closed"), std::string::npos) << info.error_desc;
            EXPECT_TRUE(tree(iwd).empty());
        }
        server.reset();
        dc_.reset();
        TimerManager::ResetInstanceForTests();
        FileTransfer::resetProcessState();
        new_framework();
    }
}

// Over a session with the pool password and encryption, files on the
// encrypt list go enciphered (command 2), those on the don't-encrypt list in
// the clear (3) and the others as the stream began (1): both ends switch in
// step, or the bytes and the final records would not survive.
TEST_F(FileTransferEndToEndTest, EncryptionListsSwitchTheStreamInStep) {
    const std::string platform = path("platform");
    mkdir(platform.c_str(), 0700);
    setenv("VARKEL_PLATFORM_DIR", platform.c_str(), 1);
    param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "PASSWORD");
    param_table_set("SEC_DEFAULT_ENCRYPTION", "REQUIRED");
    param_table_set("SEC_DEFAULT_INTEGRITY", "REQUIRED");
    const std::string iwd = submit("iwd");
    const char* const names[] = {"secret1", "clear1", "other1", "secret2", "clear2"};
    for (const char* name : names) write_pattern(iwd + "/" + name, 300000 + name[0]);
    auto server = server_with({"TEST_DAEMON_POOL_PASSWORD=pool-secret-x", "SEC_DEFAULT_ENCRYPTION=REQUIRED",
                               "SEC_DEFAULT_INTEGRITY=REQUIRED"},
                              "password");
    ASSERT_FALSE(key_.empty()) << server->log();
    compat_lodax::Lodax job = job_in(iwd);
    job.AssignValue("TransferOutput", "secret1,clear1,other1,secret2,clear2");
    job.AssignValue("EncryptOutputFiles", "secret*");
    job.AssignValue("DontEncryptOutputFiles", "clear*");
    FileTransfer client;
    ASSERT_EQ(client.Init(&job, false, PRIV_UNKNOWN), 1);
    client.rememberPeerVersion(VarkelVersion());
    ASSERT_EQ(client.UploadFiles(true, true), 1) << client.copyTransferInfo().error_desc;
    EXPECT_TRUE(client.copyTransferInfo().success) << client.copyTransferInfo().error_desc;
    ASSERT_TRUE(server->logs("file-transfer: done type=1 success=1")) << server->log();
    for (const char* name : names) EXPECT_TRUE(same_bytes(iwd + "/" + name, path("server/") + name)) << name;
    const std::string log = server->log();
    std::vector<std::string> commands;
    const std::string marker = "FILETRANSFER: incoming file_command is ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        commands.push_back(log.substr(at + marker.size(), log.find('\n', at) - at - marker.size()));
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"2", "3", "1", "2", "3", "0"}));
    unsetenv("VARKEL_PLATFORM_DIR");
}

}  // namespace
