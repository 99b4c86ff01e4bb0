// FileTransfer over real loopback sockets and real files, with the
// one-blob-per-job stand-in engine: a spool upload received by a client
// download whose remaps choose the destination, the information record,
// and the refusals without an engine, before initialisation and of
// non-blocking transfers.  Then what SimpleInit makes of a job record (the
// lists, the standard streams, the bounds), the download remaps of client
// and server, and the peer capabilities by version.
#include "varkel_utils/transfer/file_transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../log/debug_log_fixture.h"
#include "list_text.h"
#include "peers/blob_transfer.h"
#include "varkel_io/messaging/loopback_pair.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/files/remap_file_name.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

class FileTransferTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        set_clock_services(system_clock_services());
        mkdir(path("from").c_str(), 0700);
        mkdir(path("to").c_str(), 0700);
        sender_.assign_descriptor(pair_.a);
        receiver_.assign_descriptor(pair_.b);
        // The sockets now hold the descriptors. Clearing the pair's copies leaves each descriptor
        // with one owner, so it is not closed twice.
        pair_.a = pair_.b = -1;
        // Bounds the waits on both ends, so a side that stops sending makes the test fail and not
        // hang.
        sender_.timeout(20);
        receiver_.timeout(20);
    }
    // The input is a bare name and is looked up under Iwd, which is why the refusal test expects
    // an error about from/input.
    compat_lodax::Lodax job() {
        compat_lodax::Lodax record;
        record.AssignValue("ClusterId", 9);
        record.AssignValue("ProcId", 0);
        record.AssignValue("Iwd", path("from").c_str());
        record.AssignValue("TransferInput", "input");
        return record;
    }
    TcpPair pair_;
    ReliSock sender_;
    ReliSock receiver_;
};

TEST_F(FileTransferTest, UploadArrivesWhereTheRemapsSay) {
    // Has to be in place before the transfers run and stay until both have ended, so it is
    // declared ahead of them.
    BlobTransferEngine::Installed engine;
    const std::string content(100000, 'q');
    write_file(path("from/input"), content);
    compat_lodax::Lodax out = job();
    compat_lodax::Lodax in;
    in.AssignValue("Iwd", path("to").c_str());
    in.AssignValue("TransferOutput", "result");
    // The sender's file is called "input", yet it lands under the receiver's own name "result" and
    // from there at the remap's target. The "other" rule matches nothing and shows that the lookup
    // goes past the first rule.
    in.AssignValue("TransferOutputRemaps", ("other=x;result=" + path("to/renamed")).c_str());
    FileTransfer upload, download;
    ASSERT_TRUE(upload.SimpleInit(&out, false, false, &sender_, PRIV_UNKNOWN, false, true));
    ASSERT_TRUE(download.SimpleInit(&in, false, false, &receiver_, PRIV_UNKNOWN, true, false));
    // A client asks for its remaps in a separate call after SimpleInit; a server gets them within
    // SimpleInit, as RemapsOfClientAndServer shows.
    ASSERT_TRUE(download.InitDownloadFilenameRemaps(&in));
    download.rememberPeerVersion("$VarkelVersion: 8.8.9 Jan 1 2026 BuildID: 0 $");
    bool sent = false;
    // Both ends block, and 100000 bytes need not fit in the socket buffers, so upload and download
    // cannot take turns on one thread. The message is ended only after a successful upload. The
    // flag is written here and read after the join, which orders the two accesses.
    std::thread sending([&] { sent = upload.UploadFiles(true, false) && sender_.end_of_message(); });
    const bool received = download.DownloadFiles(true);
    // Joins before any ASSERT can return from the test: destroying a thread that is still joinable
    // ends the whole process.
    sending.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(received) << download.copyTransferInfo().error_desc;
    EXPECT_TRUE(receiver_.end_of_message());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 100000
    // characters.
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
        std::function<bool(FileTransfer&)> call;
        const char* error;
    };
    // The last row has no literal error, as its message contains the test directory; the loop puts
    // that text together from path().
    const Row rows[] = {
        {"no job",
         [&](FileTransfer& t) { return t.SimpleInit(nullptr, false, false, &sender_, PRIV_UNKNOWN, false, true); },
         "no job record to transfer the files of"},
        {"not initialised", [](FileTransfer& t) { return t.UploadFiles(true, true); },
         "UploadFiles without a successful initialisation"},
        {"non-blocking",
         [&](FileTransfer& t) {
             // The && lets the refusal come from DownloadFiles only after SimpleInit has
             // succeeded. If SimpleInit failed instead, the comparison of the error text would
             // show it.
             return t.SimpleInit(&record, false, false, &receiver_, PRIV_UNKNOWN, true, false) &&
                    t.DownloadFiles(false);
         },
         "Download: a threaded transfer needs the daemon framework"},
        {"unreadable input",
         [&](FileTransfer& t) {
             // Nothing in this test writes from/input, so SimpleInit accepts the record and the
             // upload then fails on reading the file.
             return t.SimpleInit(&record, false, false, &sender_, PRIV_UNKNOWN, false, true) &&
                    t.UploadFiles(true, true);
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Installed for every row, so the lack of an engine cannot be what causes a refusal here.
        BlobTransferEngine::Installed engine;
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

// A record from "name = expression" lines; the job's own test directory
// is its Iwd unless a line says otherwise.
class SimpleInitTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
    }
    // The lines go in after the default values, so a line can replace one: "ClusterId = 12345" in
    // the spool test takes the place of 3. Passing false for with_iwd leaves the directory out,
    // either to test its absence or to let the caller set it. A line that does not parse is
    // reported, but the record is still returned.
    compat_lodax::Lodax record(std::initializer_list<const char*> lines, bool with_iwd = true) {
        compat_lodax::Lodax ad;
        ad.AssignValue("ClusterId", 3);
        ad.AssignValue("ProcId", 1);
        if (with_iwd) ad.AssignValue("Iwd", dir_.c_str());
        for (const char* line : lines) EXPECT_TRUE(ad.InsertAttrText(line)) << line;
        return ad;
    }
};

// The input list starts from TransferInput and takes in the public inputs, stdin, the proxy and
// the executable. A name already listed is not added again, and case is ignored for the public
// inputs and the executable: "a,b" with "B c" and stdin "d" gives "a,b,c,d". The null device is
// skipped under either of its names. Stdout and stderr join the output list unless they are
// streamed, null or already there.
TEST_F(SimpleInitTest, ListsComeFromTheRecord) {
    struct Case {
        const char* what;
        std::initializer_list<const char*> lines;
        bool is_spool;
        const char* inputs;
        // The text "(none)" stands for no list at all, which differs from the empty text of an
        // empty list.
        const char* outputs;
    } cases[] = {
        {"inputs, public inputs and stdin",
         {"TransferInput = \"a,b\"", "PublicInputFiles = \"B c\"", "In = \"d\"", "TransferOutput = \"\""},
         false,
         "a,b,c,d",
         ""},
        {"stdin already listed or null",
         {"TransferInput = \"a,d\"", "In = \"d\"", "TransferOutput = \"o\""},
         false,
         "a,d",
         "o"},
        {"null stdin", {"In = \"NUL\"", "TransferOutput = \"o\""}, false, "", "o"},
        {"proxy appended", {"TransferInput = \"a\"", "x509userproxy = \"/p/proxy\""}, false, "a,/p/proxy", "(none)"},
        {"executable appended", {"Cmd = \"prog\"", "TransferOutput = \"o\""}, false, "prog", "o"},
        {"executable kept out", {"Cmd = \"prog\"", "TransferExecutable = false"}, false, "", "(none)"},
        {"executable public", {"Cmd = \"prog\"", "PublicInputFiles = \"PROG\""}, false, "PROG", "(none)"},
        {"spool drops URLs", {"TransferInput = \"a,http://h/x,b,file:///y\""}, true, "a,b", "(none)"},
        {"URLs stay without the spool flag", {"TransferInput = \"a,http://h/x\""}, false, "a,http://h/x", "(none)"},
        {"stdout and stderr added",
         {"TransferOutput = \"o\"", "Out = \"out\"", "Err = \"err\""},
         false,
         "",
         "o,out,err"},
        {"output list made for them", {"SpooledOutputFiles = \"\"", "Out = \"out\""}, false, "", "out"},
        {"streamed stdout",
         {"TransferOutput = \"o\"", "Out = \"out\"", "StreamOut = true", "Err = \"o\""},
         false,
         "",
         "o"},
        {"null streams", {"TransferOutput = \"o\"", "Out = \"/dev/null\"", "Err = \"nul\""}, false, "", "o"},
        {"upload-changed mode adds no streams", {"Out = \"out\"", "Err = \"err\""}, false, "", "(none)"},
        {"spooled outputs win", {"SpooledOutputFiles = \"s\"", "TransferOutput = \"t\""}, false, "", "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const compat_lodax::Lodax ad = record(c.lines);
        FileTransfer transfer;
        ASSERT_EQ(transfer.SimpleInit(&ad, false, false, nullptr, PRIV_UNKNOWN, false, c.is_spool), 1);
        EXPECT_EQ(list_text(transfer.inputFiles()), c.inputs);
        EXPECT_EQ(list_text(transfer.outputFiles()), c.outputs);
        // Changed files are uploaded only when there is no output list. An empty TransferOutput
        // still makes a list and so turns that mode off, and SpooledOutputFiles = "" with a stdout
        // gives the list "out". Without a list, stdout and stderr are not added, since adding them
        // would create one.
        EXPECT_EQ(transfer.uploadChangedFiles(), std::string(c.outputs) == "(none)");
    }
}

TEST_F(SimpleInitTest, RefusesWhatItCannotHold) {
    // With its slash this is 11001 characters, past the limit of 10239 named in the messages.
    const std::string long_path = "/" + std::string(11000, 'w');
    struct Case {
        const char* what;
        // Held by value: the rows build their lines in temporary strings, whose c_str() pointers
        // must not be used once the array is complete.
        compat_lodax::Lodax ad;
        // A missing owner matters only when this is true; other tests pass false with records that
        // have no Owner and succeed.
        bool check_perms;
        const char* logged;
    } cases[] = {
        {"no Iwd", record({}, false), false, "FileTransfer::SimpleInit: Job Ad did not have an iwd!"},
        {"Iwd too long", record({("Iwd = \"" + long_path + "\"").c_str()}, false), false,
         "Iwd in the job record is longer than 10239 characters"},
        {"Out too long", record({("Out = \"" + long_path + "\"").c_str()}), false,
         "Out in the job record is longer than 10239 characters"},
        {"no owner", record({}), true, "FileTransfer::SimpleInit: Job Ad did not have an owner!"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new buffer for each row, so that the message found below is the row's own.
        install_buffer(0);
        FileTransfer transfer;
        EXPECT_EQ(transfer.SimpleInit(&c.ad, c.check_perms, false, nullptr, PRIV_UNKNOWN, false, false), 0);
        EXPECT_NE(buffer_text().find(c.logged), std::string::npos) << buffer_text();
        // A refused SimpleInit leaves the object uninitialised, so the upload is refused too.
        EXPECT_EQ(transfer.UploadFiles(true, false), 0);
    }
    // A list attribute is not a path: it is not bounded.
    std::string many;
    // The names take 8000 + 6890 characters and the commas 1999, together 16889. That is well over
    // the path limit, so a bound applied to this attribute would show.
    for (int i = 0; i < 2000; ++i) many += (i ? ",file" : "file") + std::to_string(i);
    const compat_lodax::Lodax ad = record({("TransferInput = \"" + many + "\"").c_str()});
    FileTransfer transfer;
    EXPECT_EQ(transfer.SimpleInit(&ad, false, false, nullptr, PRIV_UNKNOWN, false, false), 1);
    EXPECT_EQ(transfer.inputFiles()->number(), 2000);
}

TEST_F(SimpleInitTest, SecondCallOnlyReplacesTheRecord) {
    const compat_lodax::Lodax first = record({"TransferInput = \"a\"", "TransferOutput = \"o\""});
    // This record has no Iwd and would be refused on a first call. Being accepted on the second
    // shows that it is stored without being read again, which is also why the lists below keep "a"
    // and "o".
    const compat_lodax::Lodax second = record({"TransferInput = \"b\"", "Owner = \"ann\""}, false);
    FileTransfer transfer;
    ASSERT_EQ(transfer.SimpleInit(&first, false, false, nullptr, PRIV_UNKNOWN, false, false), 1);
    EXPECT_EQ(transfer.SimpleInit(&second, false, false, nullptr, PRIV_UNKNOWN, false, false), 1);
    std::string owner;
    EXPECT_TRUE(transfer.getJobAd()->LookupString("Owner", owner));
    EXPECT_EQ(list_text(transfer.inputFiles()), "a");
    EXPECT_EQ(list_text(transfer.outputFiles()), "o");
}

// SimpleInit asks each configured plugin for its schemes; the object's job
// record goes into its statistics entries.
TEST_F(SimpleInitTest, BuildsThePluginTableFromTheConfiguredPlugins) {
    const std::string plugin = path("plugin.sh");
    // SimpleInit learns the schemes by running the plugin with -lodax and reading what it prints.
    // The final exit 0 is needed because a failed bracket test would otherwise become the script's
    // status on any other call.
    write_file(plugin, "#!/bin/sh\n[ \"$1\" = -lodax ] && echo 'SupportedMethods = \"foo, bar\"'\nexit 0\n");
    ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
    param_store("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
    param_store("FILETRANSFER_PLUGINS", plugin.c_str());
    param_store("FILE_TRANSFER_STATS_LOG", path("history").c_str());
    const compat_lodax::Lodax job = record({"Owner = \"ann\""});
    {
        FileTransfer transfer;
        ASSERT_EQ(transfer.SimpleInit(&job, false, false, nullptr, PRIV_UNKNOWN, false, false), 1);
        EXPECT_TRUE(transfer.pluginsSupported());
        // The script prints "foo, bar"; the object gives the schemes back sorted and without the
        // blank.
        EXPECT_EQ(transfer.supportedMethods(), "bar,foo");
        ErrorStack errors;
        EXPECT_EQ(transfer.pluginForUrl(errors, "foo://host/x", "x"), plugin);
        compat_lodax::Lodax stats;
        stats.AssignValue("TransferUrl", "foo://host/x");
        // The entry passed in holds only the URL. The cluster and owner found in the history come
        // from the job record given to SimpleInit, with "Job" put before their names.
        EXPECT_EQ(transfer.recordTransferStatistics(stats), 0);
        const std::string history = read_file(path("history"));
        EXPECT_NE(history.find("JobClusterId = 3"), std::string::npos) << history;
        EXPECT_NE(history.find("JobOwner = \"ann\""), std::string::npos) << history;
    }
    // The setting takes effect in SimpleInit, so a new object is needed to see it; the plugin
    // itself is still configured.
    param_store("ENABLE_URL_TRANSFERS", "false");
    FileTransfer transfer;
    ASSERT_EQ(transfer.SimpleInit(&job, false, false, nullptr, PRIV_UNKNOWN, false, false), 1);
    EXPECT_FALSE(transfer.pluginsSupported());
    EXPECT_EQ(transfer.supportedMethods(), "");
}

TEST_F(SimpleInitTest, RemapsOfClientAndServer) {
    const compat_lodax::Lodax ad = record(
        {"TransferOutputRemaps = \"a=b;c=d\"", "UserLog = \"logs/job.log\"", "Iwd = \"/w\"", "TransferOutput = \"o\""},
        false);
    FileTransfer client, server;
    ASSERT_EQ(client.SimpleInit(&ad, false, false, nullptr, PRIV_UNKNOWN, true, false), 1);
    ASSERT_EQ(client.InitDownloadFilenameRemaps(&ad), 1);
    // The client adds a rule of its own after the record's: the log's base name leads to its path
    // under Iwd. The server check below expects the same record to give no such rule.
    EXPECT_EQ(client.downloadFilenameRemaps(), "a=b;c=d;job.log=/w/logs/job.log");
    // A server remaps when it initialises (its iwd is not in the spool).
    ASSERT_EQ(server.SimpleInit(&ad, false, true, nullptr, PRIV_UNKNOWN, true, false), 1);
    EXPECT_EQ(server.downloadFilenameRemaps(), "a=b;c=d");

    // A log named from a peer or a record may use backslashes; an absolute
    // one is its own target; a bare name needs no rule.
    struct Case {
        const char* user_log;
        const char* remaps;
    } cases[] = {{"logs\\job.log", "job.log=/w/logs\\job.log"},
                 {"/var/log/job.log", "job.log=/var/log/job.log"},
                 {"job.log", ""}};
    for (const Case& c : cases) {
        compat_lodax::Lodax log_ad = record({"Iwd = \"/w\""}, false);
        // Set as a value and not through a "name = expression" line, so that no expression parsing
        // touches the backslash.
        log_ad.AssignValue("UserLog", c.user_log);
        ASSERT_EQ(client.InitDownloadFilenameRemaps(&log_ad), 1);
        // Each call builds the remaps anew, so no row sees the rule of the row before. The bare
        // name comes last and leaves them empty, which the additions below rely on.
        EXPECT_EQ(client.downloadFilenameRemaps(), c.remaps) << c.user_log;
    }
    client.addDownloadFilenameRemap("x", "/y");
    client.addDownloadFilenameRemaps("p=q;r=s");
    // Additions go to the end, joined by ';', and keep their order.
    EXPECT_EQ(client.downloadFilenameRemaps(), "x=/y;p=q;r=s");
    // A null record is accepted and clears the rules, including those added by hand.
    EXPECT_EQ(client.InitDownloadFilenameRemaps(nullptr), 1);
    EXPECT_EQ(client.downloadFilenameRemaps(), "");
}

// The user log's rule is written as the rule syntax reads it: a ';' or '='
// in the log's path is escaped, so the log lands exactly at its path; a
// path the syntax cannot carry unchanged gets no rule at all.
TEST_F(SimpleInitTest, TheUserLogRuleNamesTheLogsOwnPlace) {
    // The two sides of a rule escape different characters: the name before the '=' escapes '=',
    // the target after it escapes ';'. So "j=k;.log" is written as "j\=k;.log" on the left and
    // "j=k\;.log" on the right. A backslash already in the path is kept, and the ';' after it
    // gains another. Without the escape, the first row would also hold a second rule sending "b"
    // to /tmp/evil/job.log. A tab or a trailing blank means no rule, marked by a null lands_at.
    struct Case {
        const char* user_log;
        const char* remaps;
        const char* lands_at;
    } cases[] = {
        {"/w/a;b=/tmp/evil/job.log", "job.log=/w/a\\;b=/tmp/evil/job.log", "/w/a;b=/tmp/evil/job.log"},
        {"/w/x=y;z/j=k;.log", "j\\=k;.log=/w/x=y\\;z/j=k\\;.log", "/w/x=y;z/j=k;.log"},
        {"logs/a\\;b/job.log", "job.log=/w/logs/a\\\\;b/job.log", "/w/logs/a\\;b/job.log"},
        {"/w/tab\there/job.log", "", nullptr},
        {"/w/dir/job.log ", "", nullptr},
    };
    FileTransfer client;
    const compat_lodax::Lodax ad = record({"Iwd = \"/w\""}, false);
    ASSERT_EQ(client.SimpleInit(&ad, false, false, nullptr, PRIV_UNKNOWN, true, false), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_log);
        compat_lodax::Lodax log_ad = record({"Iwd = \"/w\""}, false);
        log_ad.AssignValue("UserLog", c.user_log);
        ASSERT_EQ(client.InitDownloadFilenameRemaps(&log_ad), 1);
        EXPECT_EQ(client.downloadFilenameRemaps(), c.remaps);
        if (c.lands_at == nullptr) {
            EXPECT_NE(buffer_text().find("cannot be written as a remap rule; it is not remapped"), std::string::npos);
            // The checks below need a path to compare with, and these rows have none.
            continue;
        }
        const std::string base = path_basename(c.lands_at);
        MyString out;
        // Reads the rule back through the remap function: looking up the log's base name must
        // return the full path with the escapes removed.
        ASSERT_EQ(remap_file_name(client.downloadFilenameRemaps().c_str(), base.c_str(), out), 1);
        EXPECT_STREQ(out.c_str(), c.lands_at);
        // Another name the log's path holds is no rule of its own.
        MyString other;
        EXPECT_EQ(remap_file_name(client.downloadFilenameRemaps().c_str(), "b", other), 0);
    }
}

// The rows lie on both sides of each change. Neighbouring versions fix three of them exactly:
// permissions at 6.7.7, the delegated proxy at 6.7.19 and the ack at 6.7.20. The others are only
// bracketed; directories, for example, begin after 7.5.0 and no later than 7.5.4. The last column
// runs the other way: the user log is sent to older peers and no longer to 7.6.0.
TEST_F(SimpleInitTest, PeerCapabilitiesByVersion) {
    struct Case {
        int major, minor, sub;
        bool perms, proxy, ack, go_ahead, dirs, info, send_log;
    } cases[] = {
        {6, 7, 6, false, false, false, false, false, false, true},
        {6, 7, 7, true, false, false, false, false, false, true},
        {6, 7, 19, true, true, false, false, false, false, true},
        {6, 7, 20, true, true, true, false, false, false, true},
        {6, 9, 5, true, true, true, true, false, false, true},
        {7, 5, 0, true, true, true, true, false, false, true},
        {7, 5, 4, true, true, true, true, true, false, true},
        {7, 6, 0, true, true, true, true, true, false, false},
        {8, 1, 0, true, true, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.sub));
        FileTransfer transfer;
        const std::string text = "$VarkelVersion: " + std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                                 std::to_string(c.sub) + " Jan 1 2020 BuildID: 0 $";
        // Takes the version as the text a peer sends, while the checks after the loop hand over a
        // VersionStamp directly.
        transfer.rememberPeerVersion(text.c_str());
        EXPECT_EQ(transfer.peerDoesPermissions(), c.perms);
        EXPECT_EQ(transfer.peerTakesDelegatedProxy(), c.proxy);
        EXPECT_EQ(transfer.peerSendsTransferAck(), c.ack);
        EXPECT_EQ(transfer.peerDoesGoAhead(), c.go_ahead);
        EXPECT_EQ(transfer.peerUnderstandsDirectories(), c.dirs);
        EXPECT_EQ(transfer.peerSendsTransferInfo(), c.info);
        EXPECT_EQ(transfer.sendsUserLog(), c.send_log);
    }
    param_store("DELEGATE_JOB_GSI_CREDENTIALS", "false");
    FileTransfer transfer;
    transfer.applyPeerVersion(VersionStamp(8, 1, 0));
    // The peer's version alone would allow this, as the 8.1.0 row shows; the configuration can
    // still turn it off.
    EXPECT_FALSE(transfer.peerTakesDelegatedProxy());
    install_buffer(0);
    // The last version without the ack, so the notice must be logged; the new buffer keeps earlier
    // peers' notices out of the search.
    transfer.applyPeerVersion(VersionStamp(6, 7, 19));
    EXPECT_NE(buffer_text().find("FileTransfer: peer (version 6.7.19) does not support transfer ack."),
              std::string::npos);
}

// True means that the name is on the list, not that it was newly added, since a repeated name
// returns true as well. No SimpleInit is needed first, and the names keep the order in which they
// were added.
TEST_F(SimpleInitTest, ExceptionAndOutputFilesAreAddedOnce) {
    FileTransfer transfer;
    EXPECT_TRUE(transfer.addExceptionFile("core"));
    EXPECT_TRUE(transfer.addExceptionFile("core"));
    EXPECT_TRUE(transfer.addOutputFile("result"));
    EXPECT_TRUE(transfer.addOutputFile("result"));
    EXPECT_TRUE(transfer.addOutputFile("other"));
    EXPECT_EQ(list_text(transfer.exceptionFiles()), "core");
    EXPECT_EQ(list_text(transfer.outputFiles()), "result,other");
}

TEST_F(SimpleInitTest, ClientDownloadBoundComesFromTheConfiguration) {
    const compat_lodax::Lodax ad = record({});
    // The unset row must come first, because a stored setting stays for the rows after it. 0 is a
    // bound of its own and differs from the -1 of an unset one. 4096 MB is 4294967296 bytes, which
    // 32-bit arithmetic would lose. The last row shows that a server does not take this bound.
    struct Case {
        const char* setting;  // null: unset
        bool is_server;
        int64_t bytes;
    } cases[] = {{nullptr, false, -1},
                 {"5", false, 5 * 1048576LL},
                 {"0", false, 0},
                 {"4096", false, 4096LL << 20},
                 {"5", true, -1}};
    for (const Case& c : cases) {
        if (c.setting) param_store("FILE_TRANSFER_MAX_DOWNLOAD_MB", c.setting);
        FileTransfer transfer;
        ASSERT_EQ(transfer.SimpleInit(&ad, false, c.is_server, nullptr, PRIV_UNKNOWN, true, false), 1);
        EXPECT_EQ(transfer.maxDownloadBytes(), c.bytes) << (c.setting ? c.setting : "unset");
    }
}

TEST_F(SimpleInitTest, ServerFindsItsSpoolDirectories) {
    param_store("SPOOL", path("spool").c_str());
    // These lines replace the cluster 3 and process 1 that record() puts in first.
    const compat_lodax::Lodax ad = record({"ClusterId = 12345", "ProcId = 7", "Cmd = \"/bin/prog\""});
    FileTransfer server, client;
    ASSERT_EQ(server.SimpleInit(&ad, false, true, nullptr, PRIV_UNKNOWN, true, false), 1);
    // The first level below the spool is the cluster number modulo 10000, so 12345 gives 2345. The
    // last part of the path has the number in full, which keeps clusters 2345 and 12345 apart.
    EXPECT_EQ(server.spoolDirectory(), path("spool") + "/2345/7/cluster12345.proc7.subproc0");
    EXPECT_EQ(server.tmpSpoolDirectory(), server.spoolDirectory() + ".tmp");
    EXPECT_EQ(server.executable(), "/bin/prog");
    ASSERT_EQ(client.SimpleInit(&ad, false, false, nullptr, PRIV_UNKNOWN, true, false), 1);
    // SPOOL is set for the client too, but only a server works out a spool directory from it.
    EXPECT_EQ(client.spoolDirectory(), "");
}

}  // namespace
