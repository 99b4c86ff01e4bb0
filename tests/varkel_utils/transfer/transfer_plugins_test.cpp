// The transfer plugins with real programs: shell scripts that answer
// "-lodax" as the configuration makes them and log their arguments and
// environment, and the real URL plugin against real files and a loopback
// HTTP server.  The scheme table from the capability answers, single and
// batch runs with their outcomes and error texts, the batch files, the
// statistics log with its rotation, and URLs shown without their userinfo.
#include "varkel_utils/transfer/internal/transfer_plugins.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../log/debug_log_fixture.h"
#include "loopback_http_server.h"
#include "platform/partial_files.h"
#include "varkel_utils/daemon/my_popen.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

using transfer_test::LoopbackHttpServer;

// The stack passed in is only the head: its entries start at next, and the case tables below list
// them newest first. An entry without text becomes an empty string, so the list keeps one element
// per entry.
std::vector<std::string> messages(const ErrorStack& errors) {
    std::vector<std::string> out;
    for (const ErrorStack* entry = errors.next; entry != nullptr; entry = entry->next) {
        out.push_back(entry->message ? entry->message : "");
    }
    return out;
}

// The texts with the plugin path in place of their "%s".
std::vector<std::string> with_plugin(std::vector<std::string> texts, const std::string& plugin_path) {
    // Only the first "%s" of each text is replaced and the result is not searched again, so a path
    // that held "%s" itself would stay as it is. Texts without a placeholder pass through
    // unchanged.
    for (std::string& text : texts) {
        const size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, plugin_path);
    }
    return texts;
}

// A client inside a batch run: a child process that made the batch files
// of the plugin "lists" in `iwd` (locked, as a client holds them) and waits
// until it is killed, as a crash would end it.
class BatchHolder {
public:
    // Forks the child and returns only after it has reported through the pipe, so both files exist
    // and are locked once the object is built. A test can then start its batch run without any
    // sleep.
    explicit BatchHolder(const std::string& iwd) {
        int fds[2];
        // Without a pipe no child is started: pid_ stays -1 and input_ empty, so names() is empty
        // and kill() does nothing.
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int dir = ::open(iwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::string name;
            // The output name is the input name with its last three characters, ".in", exchanged
            // for ".out". Nothing closes what the two calls return, so the locks last exactly as
            // long as this process.
            const bool made = dir >= 0 && platform::create_partial_file(dir, ".lists", name, ".in") >= 0 &&
                              platform::create_locked_file(dir, name.substr(0, name.size() - 3) + ".out") >= 0;
            // On failure only the newline is sent: the parent's read loop still ends, with input_
            // empty, instead of waiting for a child that has nothing to report.
            const std::string line = (made ? name : std::string()) + "\n";
            // _exit ends the forked copy without running the exit handlers and stream flushes it
            // inherited from the test program.
            if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(1);
            // pause returns after any handled signal, so it is repeated; the child must not leave
            // on its own, as that would release the locks too early.
            for (;;) ::pause();
        }
        ::close(fds[1]);
        // Read one byte at a time up to the newline. The parent has closed its own write end by
        // now, so if the child dies early, read gives 0 and the loop ends rather than blocking.
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') input_ += c;
        ::close(fds[0]);
    }
    // Also covers a test that stops at a failed ASSERT: no paused child is left behind.
    ~BatchHolder() { kill(); }
    // Can be called more than once. It waits for the child to be gone, not just signalled, so its
    // locks are released when this returns and the next batch run finds the files unlocked.
    void kill() {
        // This guard matters beyond tidiness: pid_ is -1 when there is no child, and kill(-1,
        // SIGKILL) would go to every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The two names, input first; empty when the child could not make them.
    std::vector<std::string> names() const {
        if (input_.empty()) return {};
        // For example, ".lists.ab.in" loses three characters and gives ".lists.ab.out".
        return {input_, input_.substr(0, input_.size() - 3) + ".out"};
    }

private:
    // -1 while there is no child to end: before the fork, after a failed one, and after kill().
    pid_t pid_ = -1;
    // The input file's name as the child sent it, without the newline.
    std::string input_;
};

// Shared ground for the tests: each writes its scripts with plugin(), loads them into table_ with
// use_plugins(), runs a transfer and then compares errors_, argv.log, the statistics log and what
// is left in the iwd.
class TransferPluginsTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        set_clock_services(system_clock_services());
        ::unsetenv("X509_USER_PROXY");
        // The plugins here are the test's own files in a directory only its
        // user can enter; RootRunsPluginsAsTheDaemonUser covers the switch.
        param_store("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
        ASSERT_EQ(::mkdir(path("iwd").c_str(), 0700), 0);
        // The statistics log lies beside the iwd, not in it, so iwd_entries() shows only what the
        // transfers themselves left there.
        param_store("FILE_TRANSFER_STATS_LOG", stats_log().c_str());
    }

    std::string stats_log() const { return path("transfer_history"); }
    std::string argv_log() const { return path("argv.log"); }

    // A plugin script: "-lodax" prints the capability lines; any other run
    // logs its arguments, its X509_USER_PROXY and (for a batch) the modes of
    // the input and output files to argv.log, then runs `body`.
    std::string plugin(const std::string& name, const std::string& capabilities, const std::string& body = "") {
        const std::string file = path(name);
        // The quoted END keeps the shell from expanding anything in the capability text. The text
        // has to end in a newline, or the closing END would not stand on its own line and the
        // here-document would run on.
        std::string text =
            "#!/bin/sh\nif [ \"$1\" = -lodax ]; then\ncat <<'END'\n" + capabilities + "END\nexit 0\nfi\n";
        // The path goes into a shell variable that stays set for `body`, which may add its own
        // lines through "$log", as the lock test does.
        text += "log='" + argv_log() + "'\n";
        text += "echo run >> \"$log\"\n";
        // Each argument gets a line of its own, so a URL with a blank in it can be told from two
        // arguments.
        text += "for a in \"$@\"; do echo \"arg $a\" >> \"$log\"; done\n";
        // The ":-" form prints "none" for a variable that is unset and for one that is empty.
        text += "echo \"proxy ${X509_USER_PROXY:-none}\" >> \"$log\"\n";
        text +=
            "if [ \"$1\" = -infile ]; then echo \"mode $(stat -c %a \"$2\") $(stat -c %a \"$4\")\" >> \"$log\"; fi\n";
        // The body comes last, so the run is already logged when the body exits with an error.
        write_file(file, text + body);
        ::chmod(file.c_str(), 0755);
        return file;
    }
    // An empty capability answer: the script prints nothing at all.
    std::string silent_plugin(const std::string& name) {
        // The exit status is 0, so the empty answer is the only thing wrong with this plugin.
        const std::string file = path(name);
        write_file(file, "#!/bin/sh\nexit 0\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }

    // Stores the settings before the table is built from them. Neither table_ nor errors_ is
    // cleared here; a test that loads plugins more than once assigns fresh ones first.
    void use_plugins(const std::string& list, bool multifile = false) {
        param_store("FILETRANSFER_PLUGINS", list.c_str());
        param_store("ENABLE_MULTIFILE_TRANSFER_PLUGINS", multifile ? "true" : "false");
        table_.initializePlugins(errors_);
    }

    // The ids and the owner are fixed because the statistics tests look for them literally, as in
    // "JobClusterId = 12".
    compat_lodax::Lodax job() {
        compat_lodax::Lodax record;
        record.AssignValue("ClusterId", 12);
        record.AssignValue("ProcId", 3);
        record.AssignValue("Owner", "alice");
        record.AssignValue("Iwd", path("iwd").c_str());
        return record;
    }

    // The names in the iwd (the batch files are hidden ones).
    std::vector<std::string> iwd_entries() {
        // A directory that cannot be opened gives the same empty list as an empty one. readdir
        // promises no order, so callers that expect several names sort them first.
        std::vector<std::string> names;
        DIR* dir = ::opendir(path("iwd").c_str());
        if (dir == nullptr) return names;
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        return names;
    }

    // The search moves on by one character after each hit, so overlapping matches would count
    // separately; the parts searched for here cannot overlap themselves.
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    TransferPluginTable table_;
    ErrorStack errors_;
};

TEST(UrlUserinfoTest, UserinfoLeavesEveryUrlOfAText) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"http://u:pw@host/x", "http://host/x"},
        {"https://u@host:8080", "https://host:8080"},
        {"ftp://a@b:pw@host/x?y=@z", "ftp://host/x?y=@z"},
        {"fetch http://u:pw@h/a failed; then s3://k:s@b/c", "fetch http://h/a failed; then s3://b/c"},
        {"\"http://u:pw@h\"", "\"http://h\""},
        {"http://host/path@x", "http://host/path@x"},
        {"user:pw@host", "user:pw@host"},
        {"://u@h", "://u@h"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_userinfo_removed(c.text), c.shown) << c.text;
}

// Every case ends with the general "does not support any methods" entry, and the specific cause,
// where there is one, was pushed before it. The "garbled" case shows that one bad line discards
// the whole answer: its valid line for "foo" adds no scheme.
TEST_F(TransferPluginsTest, PluginsThatDeclareNoSchemeLeaveTheirReasons) {
    const struct {
        const char* name;
        bool exists;
        const char* capabilities;          // null: the script prints nothing
        std::vector<std::string> reasons;  // newest first; %s is the path
    } cases[] = {
        {"silent",
         true,
         nullptr,
         {"\"%s -lodax\" does not support any methods, ignoring",
          "\"%s -lodax\" did not produce any output, ignoring"}},
        {"garbled",
         true,
         "SupportedMethods = \"foo\"\nthis is not a record line\n",
         {"\"%s -lodax\" does not support any methods, ignoring",
          "Received invalid input 'this is not a record line', ignoring"}},
        {"missing",
         false,
         nullptr,
         {"\"%s -lodax\" does not support any methods, ignoring", "Failed to execute %s, ignoring"}},
        {"nomethods",
         true,
         "PluginType = \"FileTransfer\"\n",
         {"\"%s -lodax\" does not support any methods, ignoring"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(c.name);
        // The "missing" case writes nothing, so the configured path names no file and executing it
        // fails.
        if (c.exists) file = c.capabilities ? plugin(c.name, c.capabilities) : silent_plugin(c.name);
        // A fresh table and stack for each case, since the exact list of messages is compared and
        // earlier ones would still be in it.
        table_ = TransferPluginTable();
        errors_ = ErrorStack();
        use_plugins(file);
        // A table without schemes still counts as a table; only switched-off URL transfers, tested
        // further down, leave none at all.
        EXPECT_TRUE(table_.hasTable());
        EXPECT_FALSE(table_.pluginsSupported());
        EXPECT_EQ(table_.supportedMethods(), "");
        EXPECT_EQ(messages(errors_), with_plugin(c.reasons, file));
        EXPECT_STREQ(errors_.subsystemAt(0), "FILETRANSFER");
        EXPECT_EQ(errors_.codeAt(0), 1);
    }
}

TEST_F(TransferPluginsTest, LaterPluginTakesASchemeNamedTwiceAndListPluginsNeedTheSetting) {
    const std::string first = plugin("first", "SupportedMethods = \"foo, bar\"\n");
    const std::string second = plugin("second", "SupportedMethods = \"bar baz\"\nMultipleFileSupport = false\n");
    const std::string lists = plugin("lists", "MultipleFileSupport = true\nSupportedMethods = \"qux\"\n");
    // The same three scripts are loaded under both settings, so any difference comes from the
    // setting alone.
    for (bool multifile : {false, true}) {
        SCOPED_TRACE(multifile);
        table_ = TransferPluginTable();
        errors_ = ErrorStack();
        // The list mixes a comma and a plain blank as separators; both have to work.
        use_plugins(first + ", " + second + " " + lists, multifile);
        EXPECT_TRUE(errors_.isEmpty()) << errors_.joinedText();
        EXPECT_TRUE(table_.pluginsSupported());
        EXPECT_EQ(table_.multiFilePluginsEnabled(), multifile);
        // The schemes come out sorted and each once: "bar" is declared by two plugins but listed a
        // single time.
        EXPECT_EQ(table_.supportedMethods(), multifile ? "bar,baz,foo,qux" : "bar,baz,foo");
        EXPECT_EQ(table_.pluginForUrl(errors_, "foo://h/a", "/local/a"), first);
        // With a URL on both sides the destination decides: "foo" belongs to the first plugin, yet
        // the "bar" destination picks the second.
        EXPECT_EQ(table_.pluginForUrl(errors_, "foo://h/a", "bar://h/b"), second);
        EXPECT_EQ(table_.pluginForUrl(errors_, "/local/a", "baz://h/b"), second);
        // Whether a plugin takes lists is remembered even when the setting keeps its schemes out
        // of the table.
        EXPECT_TRUE(table_.isMultiFilePlugin(lists));
        EXPECT_FALSE(table_.isMultiFilePlugin(second));
        EXPECT_FALSE(table_.isMultiFilePlugin(first));
        // With the setting off, "qux" has no plugin: the answer is an empty path and one error.
        // The lookups before it added none, which is why the stack is empty exactly when multifile
        // is on.
        EXPECT_EQ(table_.pluginForUrl(errors_, "qux://h/a", "/local/a"), multifile ? lists : "");
        EXPECT_EQ(errors_.isEmpty(), multifile);
        if (!multifile) {
            EXPECT_STREQ(errors_.messageAt(0), "FILETRANSFER: plugin for type qux not found!");
        }
    }
}

TEST_F(TransferPluginsTest, RootRunsPluginsAsTheDaemonUser) {
    const uid_t nobody = 65534;
    const std::string file = path("whoami");
    // The script answers with its own user id as the scheme name, for example "u65534", so the
    // scheme table itself shows which account ran it.
    write_file(file, "#!/bin/sh\necho \"SupportedMethods = \\\"u$(id -u)\\\"\"\n");
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    // The other account must be able to enter the test directory, or it could not reach the
    // script.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    set_popen_daemon_user(nobody, nobody);
    param_store("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "false");
    use_plugins(file);
    // Only root can change user. Run as uid 1000, the test expects "u1000" in both halves.
    const std::string dropped = "u" + std::to_string(::geteuid() == 0 ? nobody : ::geteuid());
    EXPECT_EQ(table_.supportedMethods(), dropped) << errors_.joinedText();

    param_store("RUN_FILETRANSFER_PLUGINS_WITH_ROOT", "true");
    // The scheme learnt in the first half must not carry over, or it would appear beside the new
    // one.
    table_ = TransferPluginTable();
    use_plugins(file);
    clear_popen_daemon_user();
    EXPECT_EQ(table_.supportedMethods(), "u" + std::to_string(::geteuid()));
}

TEST_F(TransferPluginsTest, UrlTransfersOffOrNoPluginListMeansNoTable) {
    const std::string first = plugin("first", "SupportedMethods = \"foo\"\n");
    param_store("ENABLE_URL_TRANSFERS", "false");
    use_plugins(first);
    EXPECT_FALSE(table_.hasTable());
    EXPECT_FALSE(table_.pluginsSupported());
    compat_lodax::Lodax stats;
    // The request carries a password on purpose: even this early refusal shows the URL without it.
    EXPECT_EQ(table_.InvokeFileTransferPlugin(errors_, "foo://u:pw@h/a", path("iwd/a"), stats, ""), kPluginRunFailed);
    EXPECT_EQ(messages(errors_), std::vector<std::string>{"No plugin table defined (request was foo://h/a)"});
    EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, job(), first, "", ""), kPluginRunFailed);
    EXPECT_STREQ(errors_.messageAt(0), "No plugin table defined (requesting multi-file transfer)");
    // Scripts write argv.log on every run except "-lodax", so a missing log proves that no
    // transfer was started.
    EXPECT_FALSE(exists(argv_log()));
}

TEST_F(TransferPluginsTest, SingleRunGetsBothUrlsAndTheProxyInItsOwnEnvironment) {
    // What the body prints is read back as attributes of the statistics record, checked below
    // through TransferUrl and TransferFileBytes.
    const std::string fetch =
        plugin("fetch", "SupportedMethods = \"foo\"\n",
               "echo 'TransferSuccess = true'\necho \"TransferUrl = \\\"$1\\\"\"\necho 'TransferFileBytes = 42'\n");
    use_plugins(fetch);
    ASSERT_TRUE(errors_.isEmpty()) << errors_.joinedText();

    compat_lodax::Lodax stats;
    // The blank in the URL must reach the plugin inside one argument; splitting it would give a
    // third "arg" line.
    EXPECT_EQ(table_.InvokeFileTransferPlugin(errors_, "foo://h/a b", path("iwd/a"), stats, path("proxy")),
              kPluginRunSucceeded);
    EXPECT_TRUE(errors_.isEmpty()) << errors_.joinedText();
    EXPECT_EQ(read_file(argv_log()), "run\narg foo://h/a b\narg " + path("iwd/a") + "\nproxy " + path("proxy") + "\n");
    // The proxy is set for the child only; the test process itself must not have gained the
    // variable.
    EXPECT_EQ(std::getenv("X509_USER_PROXY"), nullptr);
    std::string url;
    long long bytes = 0;
    EXPECT_TRUE(stats.LookupString("TransferUrl", url));
    EXPECT_EQ(url, "foo://h/a b");
    EXPECT_TRUE(stats.LookupIntValue("TransferFileBytes", bytes));
    EXPECT_EQ(bytes, 42);

    // Without a proxy the child sees none either.
    ::unlink(argv_log().c_str());
    // The opposite direction: the source is a local path, so the scheme is taken from the
    // destination. The argument order stays source first.
    EXPECT_EQ(table_.InvokeFileTransferPlugin(errors_, path("iwd/out"), "foo://h/out", stats, ""), kPluginRunSucceeded);
    EXPECT_EQ(read_file(argv_log()), "run\narg " + path("iwd/out") + "\narg foo://h/out\nproxy none\n");
}

TEST_F(TransferPluginsTest, SingleRunFailuresGiveMinusFourWithTheirText) {
    // The error text is put together from the plugin's own answer: TransferError "x" and
    // TransferUrl "u" become "Error: x (u)", behind the exit code.
    const std::string fetch = plugin("fetch", "SupportedMethods = \"foo\"\n",
                                     "echo 'TransferError = \"x\"'\necho 'TransferUrl = \"u\"'\nexit 1\n");
    use_plugins(fetch);
    const struct {
        const char* source;
        const char* destination;
        std::string reason;
    } cases[] = {
        {"foo://h/a", "/local/a", "non-zero exit (1) from " + fetch + ". Error: x (u)"},
        {"nope://h/a", "/local/a", "FILETRANSFER: plugin for type nope not found!"},
        {"/local/a", "/local/b", "Specified URL does not contain a ':' (/local/a)"},
    };
    for (const auto& c : cases) {
        errors_ = ErrorStack();
        compat_lodax::Lodax stats;
        EXPECT_EQ(table_.InvokeFileTransferPlugin(errors_, c.source, c.destination, stats, ""), kPluginRunFailed);
        EXPECT_EQ(messages(errors_), std::vector<std::string>{c.reason}) << c.source;
    }
    // Only the first case ran the plugin.
    EXPECT_EQ(count(read_file(argv_log()), "run\n"), 1);
}

TEST_F(TransferPluginsTest, PasswordsInUrlsReachNeitherLogsNorErrorsNorStatistics) {
    // The plugin repeats its URL in both attributes, so the password also comes back through the
    // plugin's output and has to be removed there as well as from the request.
    const std::string fetch = plugin("fetch", "SupportedMethods = \"http\"\n",
                                     "echo \"TransferUrl = \\\"$1\\\"\"\n"
                                     "echo \"TransferError = \\\"cannot fetch $1\\\"\"\n"
                                     "echo 'TransferSuccess = false'\nexit 1\n");
    use_plugins(fetch);
    compat_lodax::Lodax stats;
    EXPECT_EQ(table_.InvokeFileTransferPlugin(errors_, "http://u:pw@host/x", path("iwd/x"), stats, ""),
              kPluginRunFailed);
    table_.recordTransferStatistics(stats, job());
    std::string batch;
    TransferPluginTable::appendBatchRequest(batch, "http://u:pw@host/y", path("iwd/y"));
    // A batch run that fails too, so that whatever this path logs or reports is covered by the
    // search below.
    EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, job(), fetch, batch, ""), kPluginRunFailed);

    // The plugin got the URL whole ...
    EXPECT_NE(read_file(argv_log()).find("arg http://u:pw@host/x"), std::string::npos);
    // ... and nobody else saw the password.
    EXPECT_EQ(messages(errors_).back(),
              "non-zero exit (1) from " + fetch + ". Error: cannot fetch http://host/x (http://host/x)");
    // Each text must also contain "host/": an empty log would otherwise pass the password check
    // without proving anything.
    for (const std::string& text : {errors_.joinedText(), buffer_text(), read_file(stats_log())}) {
        EXPECT_EQ(text.find("u:pw"), std::string::npos) << text;
        EXPECT_NE(text.find("host/"), std::string::npos) << text;
    }
}

// Two things have to hold together: exit code 0, and exactly one successful record for each
// requested URL. Each case breaks one of them; in "exit" both records are good and the code 2
// alone fails the run.
TEST_F(TransferPluginsTest, BatchRunsOnceAndSucceedsOnlyWithOneGoodRecordPerUrl) {
    const std::string good_a = "[ TransferUrl = \"foo://h/a\"; TransferSuccess = true ]";
    const std::string good_b = "[ TransferUrl = \"foo://h/b\"; TransferSuccess = true ]";
    const std::string bad_b = "[ TransferUrl = \"foo://h/b\"; TransferSuccess = false; TransferError = \"gone\" ]";
    const struct {
        const char* name;
        std::string records;
        int exit_code;
        int result;
        std::vector<std::string> reasons;  // newest first
    } cases[] = {
        {"all", good_a + good_b, 0, kPluginRunSucceeded, {}},
        {"missing", good_a, 0, kPluginRunFailed, {"no successful transfer from %s for foo://h/b"}},
        {"failed",
         good_a + bad_b,
         0,
         kPluginRunFailed,
         {"no successful transfer from %s for foo://h/b", "non-zero exit (0) from %s. Error: gone (foo://h/b)"}},
        {"twice",
         good_a + good_b + good_b,
         0,
         kPluginRunFailed,
         {"more than one transfer record from %s for foo://h/b"}},
        {"exit", good_a + good_b, 2, kPluginRunFailed, {"non-zero exit (2) from %s"}},
        {"none",
         "",
         0,
         kPluginRunFailed,
         {"no successful transfer from %s for foo://h/b", "no successful transfer from %s for foo://h/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script copies its input file to batch.seen, because the batch files are gone once
        // the run is over. It then writes the case's records to the output file, its fourth
        // argument.
        const std::string lists =
            plugin(std::string("lists_") + c.name, "MultipleFileSupport = true\nSupportedMethods = \"foo\"\n",
                   "cat \"$2\" > '" + path("batch.seen") + "'\n" + "printf '%s' '" + c.records + "' > \"$4\"\nexit " +
                       std::to_string(c.exit_code) + "\n");
        // The logs are removed along with the old table and errors, since the counts below are for
        // a single case.
        table_ = TransferPluginTable();
        errors_ = ErrorStack();
        ::unlink(argv_log().c_str());
        ::unlink(stats_log().c_str());
        use_plugins(lists, true);
        // Nothing below would mean much if the plugin had not been accepted for the scheme, so the
        // test stops here in that case.
        ASSERT_EQ(table_.pluginForUrl(errors_, "foo://h/a", "/x"), lists);

        std::string batch;
        // Requests are added to the end of one string; the plugin must later find exactly these
        // bytes in its input file.
        TransferPluginTable::appendBatchRequest(batch, "foo://h/a", path("iwd/a"));
        TransferPluginTable::appendBatchRequest(batch, "foo://h/b", path("iwd/b"));
        EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, job(), lists, batch, path("proxy")), c.result);
        EXPECT_EQ(messages(errors_), with_plugin(c.reasons, lists));

        // One run with the batch in a hidden file of the iwd, 128 random bits
        // in its name, mode 0600; both files gone afterwards.
        const std::string log = read_file(argv_log());
        EXPECT_EQ(count(log, "run\n"), 1);
        EXPECT_NE(log.find("proxy " + path("proxy") + "\n"), std::string::npos);
        EXPECT_NE(log.find("mode 600 600\n"), std::string::npos) << log;
        const std::string stem = "arg " + path("iwd") + "/.lists_" + c.name + ".";
        const size_t in_at = log.find("arg -infile\n" + stem);
        ASSERT_NE(in_at, std::string::npos) << log;
        // Skips the "arg -infile" line and the fixed part of the path, which leaves 32 hexadecimal
        // digits, four bits each, followed by ".in". The output file has to carry the same digits.
        const size_t random_at = in_at + std::string("arg -infile\n").size() + stem.size();
        EXPECT_EQ(log.substr(random_at + 32, 4), ".in\n") << log;
        EXPECT_EQ(log.substr(random_at, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(log.find("arg -outfile\n" + stem + log.substr(random_at, 32) + ".out\n"), std::string::npos);
        EXPECT_EQ(iwd_entries(), std::vector<std::string>{});
        EXPECT_EQ(read_file(path("batch.seen")), batch);

        // Every record the plugin wrote back went to the statistics log.
        EXPECT_EQ(count(read_file(stats_log()), "***\n"), count(c.records, "TransferUrl"));
    }
}

// The batch files of a client killed inside its run go at the next batch
// run into the iwd; those of a live client, and names of another form,
// stay.  A run holds its own files locked while the plugin runs.
TEST_F(TransferPluginsTest, BatchFilesOfAKilledClientGoAtTheNextRun) {
    // flock opens each file anew by its path, so it competes with the lock the running client
    // holds, and its exit code tells whether the file was free.
    const std::string lists = plugin("lists", "MultipleFileSupport = true\nSupportedMethods = \"foo\"\n",
                                     "flock -n \"$2\" true; echo \"in-free $?\" >> \"$log\"\n"
                                     "flock -n \"$4\" true; echo \"out-free $?\" >> \"$log\"\n"
                                     "printf '[ TransferUrl = \"foo://h/a\"; TransferSuccess = true ]' > \"$4\"\n");
    use_plugins(lists, true);
    // Both children are forked from the test process, which holds neither lock, so killing one
    // releases nothing of the other.
    BatchHolder killed(path("iwd"));
    BatchHolder live(path("iwd"));
    ASSERT_EQ(killed.names().size(), 2u);
    ASSERT_EQ(live.names().size(), 2u);
    // No process has this file locked; only the form of its name, without the random digits, keeps
    // it from being removed.
    write_file(path("iwd/.lists.not-random.in"), "");
    // Must come before the batch run: until then both holders are alive and no file may be
    // removed.
    killed.kill();

    std::string batch;
    TransferPluginTable::appendBatchRequest(batch, "foo://h/a", path("iwd/a"));
    EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, job(), lists, batch, ""), kPluginRunSucceeded)
        << errors_.joinedText();
    // flock -n fails (1) on a lock another process holds.
    const std::string log = read_file(argv_log());
    EXPECT_NE(log.find("in-free 1\nout-free 1\n"), std::string::npos) << log;
    // What has to be left: the live client's two files and the oddly named one. The killed
    // client's pair and the run's own pair are gone.
    std::vector<std::string> expected = live.names();
    expected.push_back(".lists.not-random.in");
    std::vector<std::string> entries = iwd_entries();
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
}

TEST_F(TransferPluginsTest, BatchNeedsAnIwdAndFreshFileNames) {
    const std::string lists = plugin("lists", "MultipleFileSupport = true\nSupportedMethods = \"foo\"\n");
    use_plugins(lists, true);
    std::string batch;
    TransferPluginTable::appendBatchRequest(batch, "foo://h/a", path("iwd/a"));
    // A job without an Iwd gets a result code of its own, apart from the general failure that an
    // Iwd naming no directory gives below.
    compat_lodax::Lodax no_iwd = job();
    no_iwd.Delete("Iwd");
    EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, no_iwd, lists, batch, ""), kPluginRunNoIwd);

    // An iwd that does not exist: the batch file cannot be made, nothing runs.
    compat_lodax::Lodax gone = job();
    gone.AssignValue("Iwd", path("gone").c_str());
    EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, gone, lists, batch, ""), kPluginRunFailed);
    // The name goes on with random digits, so only the text up to them is compared.
    EXPECT_NE(errors_.joinedText().find("not run: cannot create " + path("gone") + "/.lists."), std::string::npos)
        << errors_.joinedText();
    EXPECT_FALSE(exists(argv_log()));
}

TEST_F(TransferPluginsTest, StatisticsEntriesCarryTheJobAndTheLogRotatesPastItsLimit) {
    compat_lodax::Lodax stats;
    stats.AssignValue("TransferUrl", "file:///a");
    stats.AssignValue("TransferSuccess", true);
    EXPECT_EQ(table_.recordTransferStatistics(stats, job()), 0);
    // A new record, so that nothing the first entry gained from its job can show up in the second.
    compat_lodax::Lodax fresh;
    fresh.AssignValue("TransferUrl", "file:///a");
    EXPECT_EQ(table_.recordTransferStatistics(fresh, compat_lodax::Lodax()), 0);
    const std::string log = read_file(stats_log());
    ASSERT_EQ(log.compare(0, 4, "***\n"), 0) << log;
    // Every entry begins with the "***" line, so the search starts behind the first one, at offset
    // 4, to find where the second entry begins.
    const size_t second = log.find("***\n", 4);
    ASSERT_NE(second, std::string::npos);
    const std::string first_entry = log.substr(0, second);
    const std::string second_entry = log.substr(second);
    for (const char* line : {"JobClusterId = 12\n", "JobProcId = 3\n", "JobOwner = \"alice\"\n",
                             "TransferUrl = \"file:///a\"\n", "TransferSuccess = true\n"}) {
        EXPECT_NE(first_entry.find(line), std::string::npos) << line;
    }
    // A job without ids is logged with -1 for both, while a missing owner leaves its line out
    // altogether.
    EXPECT_NE(second_entry.find("JobClusterId = -1\n"), std::string::npos) << second_entry;
    EXPECT_NE(second_entry.find("JobProcId = -1\n"), std::string::npos) << second_entry;
    EXPECT_EQ(second_entry.find("JobOwner"), std::string::npos) << second_entry;

    // The two sizes sit on either side of the boundary: a log of exactly the limit is still
    // appended to, and one byte more moves it to ".old".
    for (const int64_t size : {kTransferStatsLogRotateBytes, kTransferStatsLogRotateBytes + 1}) {
        SCOPED_TRACE(size);
        const bool rotates = size > kTransferStatsLogRotateBytes;
        ::unlink((stats_log() + ".old").c_str());
        write_file(stats_log(), std::string(static_cast<size_t>(size), 'o'));
        table_.recordTransferStatistics(stats, job());
        struct stat info;
        ASSERT_EQ(::stat(stats_log().c_str(), &info), 0);
        EXPECT_EQ(exists(stats_log() + ".old"), rotates);
        const std::string now = read_file(stats_log());
        // The first bytes tell the two apart: a new log opens with a separator, a continued one
        // still with the filler.
        EXPECT_EQ(now.compare(0, 4, rotates ? "***\n" : "oooo"), 0);
        if (rotates) {
            ASSERT_EQ(::stat((stats_log() + ".old").c_str(), &info), 0);
            // The old log is moved whole and before the new entry is written, so its size is still
            // the size it was given.
            EXPECT_EQ(info.st_size, size);
        } else {
            EXPECT_GT(info.st_size, size);
        }
    }
}

// The log is the one the configuration names at each record: a change
// between two records, to another file or to none, takes effect at the
// second.
TEST_F(TransferPluginsTest, StatisticsGoToTheLogConfiguredAtEachRecord) {
    compat_lodax::Lodax stats;
    stats.AssignValue("TransferUrl", "file:///a");
    const std::string other = path("other_history");
    // The counts are running totals for the two files. The last step returns to the first file and
    // expects 2, which shows that an earlier log is appended to and not started over.
    const struct {
        const char* setting;
        int first_entries;
        int other_entries;
    } steps[] = {{"first", 1, 0}, {"other", 1, 1}, {"other", 1, 2}, {"none", 1, 2}, {"first", 2, 2}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.setting);
        const std::string setting = step.setting;
        param_store("FILE_TRANSFER_STATS_LOG", setting == "first"   ? stats_log().c_str()
                                               : setting == "other" ? other.c_str()
                                                                    : "");
        EXPECT_EQ(table_.recordTransferStatistics(stats, job()), 0);
        EXPECT_EQ(count(read_file(stats_log()), "***\n"), step.first_entries);
        EXPECT_EQ(count(read_file(other), "***\n"), step.other_entries);
    }
}

TEST_F(TransferPluginsTest, StatisticsLogThatCannotBeOpenedIsOnlyLogged) {
    param_store("FILE_TRANSFER_STATS_LOG", path("no/such/dir/log").c_str());
    compat_lodax::Lodax stats;
    // The result is still 0: a statistics file that cannot be written does not count as a failure
    // for the caller, and the reason goes to the debug log.
    EXPECT_EQ(table_.recordTransferStatistics(stats, job()), 0);
    EXPECT_NE(buffer_text().find("FILETRANSFER: failed to open statistics file " + path("no/such/dir/log")),
              std::string::npos);
}

#ifdef VARKEL_MULTIFETCH_PROGRAM
TEST_F(TransferPluginsTest, TheUrlPluginFetchesFilesAndHttpInOneBatch) {
    const std::string plugin_path = VARKEL_MULTIFETCH_PROGRAM;
    const std::string content(300000, 'z');
    write_file(path("source"), content);
    const std::string served = "served over loopback\n";
    LoopbackHttpServer server("/blob", served);
    // The URLs below are built from this port, so there is no point in going on without one.
    ASSERT_NE(server.port(), 0);

    // Without the list setting the plugin handles nothing.
    use_plugins(plugin_path);
    EXPECT_FALSE(table_.pluginsSupported());
    EXPECT_TRUE(table_.isMultiFilePlugin(plugin_path));

    table_ = TransferPluginTable();
    errors_ = ErrorStack();
    use_plugins(plugin_path, true);
    ASSERT_TRUE(table_.pluginsSupported()) << errors_.joinedText();
    // A single program serves all four schemes, which lets one batch mix a local file with an HTTP
    // URL.
    EXPECT_EQ(table_.supportedMethods(), "file,ftp,http,https");
    const std::string http_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/blob";
    EXPECT_EQ(table_.pluginForUrl(errors_, http_url, path("iwd/fetched")), plugin_path);

    std::string batch;
    TransferPluginTable::appendBatchRequest(batch, "file://" + path("source"), path("iwd/copied"));
    TransferPluginTable::appendBatchRequest(batch, http_url, path("iwd/fetched"));
    EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, job(), plugin_path, batch, ""), kPluginRunSucceeded)
        << errors_.joinedText();
    EXPECT_TRUE(errors_.isEmpty()) << errors_.joinedText();
    // Compared as a condition so that a mismatch does not print 300000 characters.
    EXPECT_TRUE(read_file(path("iwd/copied")) == content);
    EXPECT_EQ(read_file(path("iwd/fetched")), served);
    // At least one, because the plugin is free to ask for the same file more than once.
    EXPECT_GE(server.requests(), 1);
    std::vector<std::string> entries = iwd_entries();
    std::sort(entries.begin(), entries.end());
    // The exact list also shows that the hidden batch files were removed.
    EXPECT_EQ(entries, (std::vector<std::string>{"copied", "fetched"}));

    const std::string log = read_file(stats_log());
    // One entry for each of the two URLs, both carrying the job's cluster id.
    EXPECT_EQ(count(log, "***\n"), 2) << log;
    EXPECT_EQ(count(log, "JobClusterId = 12\n"), 2);
    EXPECT_NE(log.find("TransferUrl = \"" + http_url + "\""), std::string::npos) << log;

    // A URL the server does not have fails the run.
    batch.clear();
    TransferPluginTable::appendBatchRequest(batch, "http://127.0.0.1:" + std::to_string(server.port()) + "/none",
                                            path("iwd/none"));
    EXPECT_EQ(table_.InvokeMultipleFileTransferPlugin(errors_, job(), plugin_path, batch, ""), kPluginRunFailed);
    // The stack was still empty after the first batch, so whatever is in it now comes from this
    // failure.
    EXPECT_FALSE(errors_.isEmpty());
}
#endif

}  // namespace
