// The expansion of transfer lists over a real directory tree: trailing
// separators, depth, links to directories, domain sockets, URLs, missing
// names, and the proxy going first.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../log/debug_log_fixture.h"
#include "list_text.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

class TransferItemsTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        ::mkdir(path("d").c_str(), 0700);
        ::mkdir(path("d/sub").c_str(), 0700);
        // The contents differ in length (5, 2 and 3 bytes), so a size can be traced to its file.
        write_file(path("d/a"), "12345");
        write_file(path("d/sub/b"), "xy");
        write_file(path("top"), "abc");
        // The link points to the directory by its full path, so it resolves the same way from any
        // working directory.
        ASSERT_EQ(::symlink(path("d").c_str(), path("ln").c_str()), 0);
    }
    // "name>dest" per item, with "/" after a directory and "@" after a link.
    static std::string describe(const TransferList& items) {
        std::string out;
        // Items are written in list order, so the tests that compare this text also fix the order:
        // a directory comes before what is in it.
        for (const TransferItem& item : items) {
            if (!out.empty()) out += ' ';
            out += item.src_name + (item.is_directory ? "/" : "") + (item.is_symlink ? "@" : "") + ">" + item.dest_dir;
        }
        return out;
    }
};

TEST_F(TransferItemsTest, ItemsOfOneName) {
    // A trailing slash means the contents without the directory itself, and it also makes a link
    // be followed. Depth counts the levels below the name: 0 gives the directory alone, 1 adds its
    // entries, -1 sets no limit. So "d" to "out" at depth 1 puts d into out and its entries into
    // out/d.
    struct Case {
        const char* name;
        const char* dest;
        int depth;
        bool ok;
        const char* items;
    } cases[] = {
        {"d/", "", 1, true, "d/a> d/sub/>"},
        {"d/", "", -1, true, "d/a> d/sub/> d/sub/b>sub"},
        {"d", "", -1, true, "d/> d/a>d d/sub/>d d/sub/b>d/sub"},
        {"d", "out", 1, true, "d/>out d/a>out/d d/sub/>out/d"},
        {"d", "", 0, true, "d/>"},
        {"ln", "", -1, true, "ln/@>"},
        {"ln/", "", 1, true, "ln/a> ln/sub/>"},
        {"top", "x", -1, true, "top>x"},
        {"missing", "", -1, false, "missing>"},
        {"http://host/file", "", -1, true, "http://host/file>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferList items;
        // A missing name gives false but is still listed, so the failure can be met again when the
        // item's turn comes. A URL is listed as it stands and succeeds.
        EXPECT_EQ(FileTransfer::expandTransferItem(c.name, c.dest, dir_.c_str(), c.depth, items), c.ok);
        EXPECT_EQ(describe(items), c.items);
    }
    TransferList items;
    // A full path needs no base directory, so an empty one will do.
    ASSERT_TRUE(FileTransfer::expandTransferItem(path("top").c_str(), "", "", -1, items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].size, 3);
}

TEST_F(TransferItemsTest, DomainSocketsDoNotTravel) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string where = path("d/sock");
    // sun_path is a fixed array, and strcpy below does not check its length. Strictly less leaves
    // room for the closing zero byte; a very long test directory fails here instead of overrunning
    // the array.
    ASSERT_LT(where.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, where.c_str());
    // Binding is what creates the socket's entry in the directory; nobody has to listen on it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    TransferList items;
    // Leaving an entry out is no failure, so the call still returns true.
    EXPECT_TRUE(FileTransfer::expandTransferItem("d/", "", dir_.c_str(), 1, items));
    ::close(fd);
    EXPECT_EQ(describe(items), "d/a> d/sub/>");
    EXPECT_NE(buffer_text().find("is a domain socket, excluding from transfer list"), std::string::npos);
}

// Reading a named pipe or a device could block the transfer for ever or
// never end: like domain sockets they stay out of the list, named or met
// inside a directory, and a link to one is left out as well.
TEST_F(TransferItemsTest, NamedPipesAndDevicesDoNotTravel) {
    ASSERT_EQ(::mkfifo(path("d/pipe").c_str(), 0600), 0);
    // The device is reached through a link inside d, so the "d/" case meets both the pipe and the
    // link and must list neither.
    ASSERT_EQ(::symlink("/dev/zero", path("d/zero").c_str()), 0);
    struct Case {
        const char* name;
        const char* items;
        const char* logged;
    } cases[] = {
        {"d/", "d/a> d/sub/>", "is a named pipe, excluding from transfer list"},
        {"d/pipe", "", "d/pipe is a named pipe, excluding from transfer list"},
        {"/dev/zero", "", "/dev/zero is a character device, excluding from transfer list"},
        {"d/zero", "", "d/zero is a character device, excluding from transfer list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferList items;
        // A name that is excluded itself gives true with an empty list, unlike a missing name,
        // which gives false and stays listed.
        EXPECT_TRUE(FileTransfer::expandTransferItem(c.name, "", dir_.c_str(), 1, items));
        EXPECT_EQ(describe(items), c.items);
        EXPECT_NE(buffer_text().find(c.logged), std::string::npos) << buffer_text();
    }
}

TEST_F(TransferItemsTest, ProxyGoesFirstAndFailuresDoNotStopTheRest) {
    compat_lodax::Lodax job;
    job.AssignValue("Iwd", dir_.c_str());
    job.AssignValue("TransferInput", "top,missing,d/");
    job.AssignValue("x509userproxy", "proxy");
    write_file(path("proxy"), "credential");
    FileTransfer transfer;
    // No socket is passed, because expanding the lists needs no connection.
    ASSERT_EQ(transfer.SimpleInit(&job, false, false, nullptr, PRIV_UNKNOWN, false, false), 1);
    TransferList items;
    // The missing name makes the whole result false, yet d/ after it is still expanded to its full
    // depth. The proxy is not in TransferInput; it is put in front from its own attribute.
    EXPECT_FALSE(transfer.expandTransferList(transfer.inputFiles(), items));
    EXPECT_EQ(describe(items), "proxy> top> missing> d/a> d/sub/> d/sub/b>sub");
    // A null list counts as an empty one and succeeds.
    TransferList none;
    EXPECT_TRUE(transfer.expandTransferList(nullptr, none));
    EXPECT_TRUE(none.empty());
}

}  // namespace

namespace {

class FileCatalogTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
    }
    // The time is set after the write, since writing stamps the file with the current time. The
    // catalog tests need exact whole seconds to tell changed files from unchanged ones.
    void file(const std::string& name, const std::string& content, int64_t mtime) {
        write_file(path(name), content);
        const timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ASSERT_EQ(::utimes(path(name).c_str(), times), 0);
    }
};

TEST_F(FileCatalogTest, ClientSendsWhatChangedSinceTheDownload) {
    // These files must exist before SimpleInit, which takes the catalog: the lookup of "a" below
    // already finds its time and size.
    for (const char* name : {"a", "b", "d", "e"}) file(name, "same", 1000);
    compat_lodax::Lodax job;
    job.AssignValue("Iwd", dir_.c_str());
    job.AssignValue("StageInFinish", 1);
    // The directory of this path does not matter: the file "proxy" in the job's directory is
    // skipped by its last name part.
    job.AssignValue("x509userproxy", "/elsewhere/proxy");
    FileTransfer transfer;
    ASSERT_EQ(transfer.SimpleInit(&job, false, false, nullptr, PRIV_UNKNOWN, true, false), 1);
    ASSERT_TRUE(transfer.uploadChangedFiles());
    int64_t time = 0, size = 0;
    ASSERT_TRUE(transfer.lookupInFileCatalog("a", &time, &size));
    EXPECT_EQ(time, 1000);
    EXPECT_EQ(size, 4);

    // One difference is enough. Here the time stays at 1000 and only the size goes from 4 to 10;
    // for "e" the size stays and only the time moves.
    file("b", "longer now", 1000);  // size changed
    file("e", "same", 2000);        // time changed
    file("c", "new", 1000);         // not in the catalog
    // This file and the next two are new and would be sent as "c" is, but each falls under a rule
    // of its own: the proxy, the executable's name and the exception list.
    file("proxy", "credential", 3000);
    file("VARKEL_EXEC.bin", "program", 3000);
    file("core", "dump", 3000);
    ::mkdir(path("sub").c_str(), 0700);
    // Exceptions and added outputs have to be in place before computeFilesToSend, which consults
    // both while it goes through the directory.
    transfer.addExceptionFile("core");
    transfer.addOutputFile("a");  // unchanged, but an output
    transfer.computeFilesToSend();
    EXPECT_EQ(list_text(transfer.filesToSend()), "a,b,c,e");
    const std::string log = buffer_text();
    for (const char* line :
         {"Sending dynamically added output file a", "Sending changed file b, t: 1000, 1000, s: 10, 4",
          "Sending new file c, time==1000, size==3", "Skipping file d, t: 1000==1000, s: 4==4",
          "Skipping VARKEL_EXEC.bin", "Skipping proxy", "Skipping dir sub", "Skipping file in exception list: core"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(FileCatalogTest, ServerComparesAgainstTheSpoolTime) {
    file("old", "x", 500);
    file("touched", "x", 500);
    compat_lodax::Lodax job;
    job.AssignValue("Iwd", dir_.c_str());
    job.AssignValue("StageInFinish", 1000);
    FileTransfer transfer;
    ASSERT_EQ(transfer.SimpleInit(&job, false, true, nullptr, PRIV_UNKNOWN, true, false), 1);
    int64_t time = 0, size = 0;
    ASSERT_TRUE(transfer.lookupInFileCatalog("old", &time, &size));
    // On the server side the catalog holds StageInFinish in place of the file's own time of 500,
    // and -1 for a size that is not compared.
    EXPECT_EQ(time, 1000);
    EXPECT_EQ(size, -1);
    file("touched", "x", 2000);
    transfer.computeFilesToSend();
    // Only a later time counts here: "old" at 500 differs from 1000 but is not sent, while
    // "touched" at 2000 is.
    EXPECT_EQ(list_text(transfer.filesToSend()), "touched");

    // Without a catalog every file is new; with an output list nothing is
    // computed and the upload sends that list.
    FileTransfer no_catalog;
    // The sixth argument, false here, turns the catalog off, so both files are sent whatever their
    // times.
    ASSERT_EQ(no_catalog.SimpleInit(&job, false, true, nullptr, PRIV_UNKNOWN, false, false), 1);
    no_catalog.computeFilesToSend();
    EXPECT_EQ(list_text(no_catalog.filesToSend()), "old,touched");
    // The record is changed before the next SimpleInit, which reads the output list from it.
    job.AssignValue("TransferOutput", "old");
    FileTransfer listed;
    ASSERT_EQ(listed.SimpleInit(&job, false, true, nullptr, PRIV_UNKNOWN, true, false), 1);
    listed.computeFilesToSend();
    EXPECT_EQ(list_text(listed.filesToSend()), "(none)");
}

}  // namespace
