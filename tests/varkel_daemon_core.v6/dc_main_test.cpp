// The daemon main: its command line, and whole daemons run in a child
// process (gtest's exit tests) that start, take their arguments, write
// their address and pid files, reconfigure on the system's SIGHUP and exit
// with 99 after a shutdown expression fired.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/dc_main.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// What one parser call leaves behind: its result, the status it set, the text it printed and the
// options it filled in.
struct ParseResult {
    bool go_on;
    int exit_status;
    std::string err;
    DcMainOptions options;
};

// Takes the words by value because argv points into the strings' own writable buffers, which must
// live until the parser returns.
ParseResult parse(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    // The array ends in a null pointer as main's argv does; the count passed to the parser leaves
    // it out.
    argv.push_back(nullptr);
    ParseResult r{};
    char* text = nullptr;
    size_t size = 0;
    // The stream's buffer is only sure to be complete and its pointer set after fclose, so the
    // text is copied after that. The buffer is malloc'ed and is the caller's to free.
    FILE* err = open_memstream(&text, &size);
    // No test expects -1, so an exit status of 1 must have been set by the parser.
    r.exit_status = -1;
    r.go_on = dc_main_parse_options(static_cast<int>(words.size()), argv.data(), r.options, r.exit_status, err);
    fclose(err);
    r.err = text ? text : "";
    free(text);
    return r;
}

TEST(DcMainOptionsTest, ForegroundPortLocalNameAndTheDaemonsOwnArguments) {
    ParseResult r = parse({"prog", "-f", "-p", "9618", "-local-name", "X", "extra"});
    ASSERT_TRUE(r.go_on);
    EXPECT_TRUE(r.options.foreground);
    EXPECT_EQ(r.options.command_port, 9618);
    EXPECT_EQ(r.options.local_name, "X");
    // Options and their values are taken out; the program name stays in front of what remains.
    EXPECT_EQ(r.options.init_args, (std::vector<std::string>{"prog", "extra"}));
}

TEST(DcMainOptionsTest, OptionsReadByTheirLetters) {
    ParseResult r = parse({"prog", "-t", "-pidfile", "/tmp/p", "-sock", "s1", "-runfor", "3", "-append", "A", "-log",
                           "/tmp/l", "-config", "/tmp/c", "-q", "-d", "-v", "-ht"});
    ASSERT_TRUE(r.go_on);
    EXPECT_TRUE(r.options.log_to_terminal);
    EXPECT_TRUE(r.options.foreground) << "-t implies the foreground";
    EXPECT_EQ(r.options.pid_file, "/tmp/p");
    EXPECT_EQ(r.options.sock_name, "s1");
    EXPECT_EQ(r.options.runfor_minutes, 3);
    EXPECT_EQ(r.options.append, "A");
    EXPECT_EQ(r.options.log_dir, "/tmp/l");
    EXPECT_EQ(r.options.config, "/tmp/c");
    EXPECT_TRUE(r.options.quiet && r.options.dynamic_dirs && r.options.print_version);
    EXPECT_EQ(r.options.command_port, -1);
    EXPECT_EQ(r.options.init_args, std::vector<std::string>{"prog"}) << "-ht last is ignored";

    // An unknown option ends the options and is the daemon's.
    r = parse({"prog", "-f", "-sx", "-p", "1"});
    ASSERT_TRUE(r.go_on);
    // Once -sx has ended the options, "-p 1" is no longer read as a port, although -p is known,
    // and is passed on in its place.
    EXPECT_EQ(r.options.init_args, (std::vector<std::string>{"prog", "-sx", "-p", "1"}));
}

TEST(DcMainOptionsTest, AMissingValuePrintsItsLinesAndExitsWithOne) {
    struct Case {
        const char* option;
        const char* message;
    };
    // The texts are compared whole, so punctuation counts: the line for -log has no final full
    // stop and no second line.
    const Case cases[] = {
        {"-port",
         "DaemonCore: ERROR: -port needs another argument.\n"
         "   Please specify the port to use for the command socket.\n"},
        {"-pidfile",
         "DaemonCore: ERROR: -pidfile needs another argument.\n"
         "   Please specify a filename to store the pid.\n"},
        {"-log", "DaemonCore: ERROR: -log needs another argument\n"},
        {"-sock", "DaemonCore: ERROR: -sock needs another argument.\n   Please specify a socket name.\n"},
        {"-runfor",
         "DaemonCore: ERROR: -runfor needs another argument.\n"
         "   Please specify the number of minutes to run for.\n"},
    };
    for (const Case& c : cases) {
        // The option comes last, so no word is left to be its value.
        ParseResult r = parse({"prog", "-f", c.option});
        EXPECT_FALSE(r.go_on) << c.option;
        EXPECT_EQ(r.exit_status, 1) << c.option;
        EXPECT_EQ(r.err, c.message);
    }
    // Here a value does follow; the option itself is refused.
    ParseResult r = parse({"prog", "-http", "8080"});
    EXPECT_FALSE(r.go_on);
    EXPECT_EQ(r.err, "DaemonCore: ERROR: -http no longer accepted.\n");
    r = parse({"prog", "-p", "ninety"});
    EXPECT_FALSE(r.go_on);
    EXPECT_EQ(r.exit_status, 1);
}

// ---------------------------------------------------------------- whole daemons

std::string g_dir;

// Passes 0 to daemon_exit, so a different status at the end of a shutdown comes from the daemon
// core and not from this hook.
void exit_graceful() { daemon_exit(0); }
void nothing() {}

// Stands in for the collector list, so that an update can run through without contacting a
// collector.
class NoCollectors : public CollectorListHandle {
public:
    int updateAll(int, compat_lodax::Lodax*, compat_lodax::Lodax*, bool) override { return 0; }
    void adoptSequenceState(CollectorListHandle&) override {}
};

class DcMainTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/dc_main_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Kept in a global because the hooks are lambdas without captures, stored as plain
        // functions, and have no other way to learn the path.
        g_dir = pattern;
        // The temporary stream is closed at the end of the statement, so the whole file is there
        // before a daemon reads it.
        std::ofstream(g_dir + "/config") << "LOG = " << g_dir << "\n"
                                         << "MASTER_ADDRESS_FILE = " << g_dir << "/.master_address\n"
                                         << "SPOOL = " << g_dir << "/spool\n"
                                         << "EXECUTE = " << g_dir << "/execute\n"
                                         << "USE_SHARED_PORT = false\n";
    }
    // Runs in the parent and also removes what the child wrote, since the child ends through its
    // exit and does not come here.
    void TearDown() override {
        std::string cmd = "rm -rf " + g_dir;
        (void)system(cmd.c_str());
        FrameworkTest::TearDown();
    }
    // Runs dc_main with the words after the program name; does not return.
    static void run(std::vector<std::string> words) {
        reset_debug_log();
        set_subsystem_identity("MASTER", SUBSYSTEM_TYPE_AUTO);
        // dc_main_init is not set here: each test must set it before calling run.
        dc_main_config = nothing;
        dc_main_shutdown_fast = exit_graceful;
        dc_main_shutdown_graceful = exit_graceful;
        skip_crash_handler();
        // The test's own words follow the program name and the configuration file.
        words.insert(words.begin(), {"varkel_test_daemon", "-c", g_dir + "/config"});
        std::vector<char*> argv;
        // The pointers are taken after the insertion, which may move the strings.
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        dc_main(static_cast<int>(words.size()), argv.data());
    }
};

TEST_F(DcMainTest, TheDaemonsInitialisationGetsTheProgramNameAndItsArguments) {
    // The check runs in the child, from which the parent sees only the exit status and standard
    // error, so 42 reports success and 43 failure. Of the ten words run passes to dc_main here,
    // two must arrive: the program name and "extra".
    dc_main_init = [](int argc, char* argv[]) {
        const bool ok =
            argc == 2 && std::string(argv[1]) == "extra" && std::string(get_mySubSystem()->getLocalName("")) == "X";
        daemon_exit(ok ? 42 : 43);
    };
    EXPECT_EXIT(run({"-f", "-t", "-p", "0", "-local-name", "X", "extra"}), testing::ExitedWithCode(42), "STARTING UP");
}

TEST_F(DcMainTest, PortAsTheLastArgumentExitsWithOne) {
    // Reaching the initialisation would give 43, so status 1 shows that the daemon stopped before
    // it.
    dc_main_init = [](int, char*[]) { daemon_exit(43); };
    EXPECT_EXIT(run({"-f", "-t", "-port"}), testing::ExitedWithCode(1),
                "-port needs another argument.\n   Please specify the port to use for the command socket.");
}

TEST_F(DcMainTest, AddressAndPidFilesAreWrittenWhole) {
    dc_main_init = [](int, char*[]) {
        std::ifstream in(g_dir + "/.master_address");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::ifstream pid_in(g_dir + "/pid");
        std::string pid;
        std::getline(pid_in, pid);
        const char* own = daemon_core_instance->privateCommandSinful();
        const char* pub = daemon_core_public_sinful();
        // The order matters: the line count and the null check come before lines[0] is compared,
        // so a missing file gives 43 and not a crash. The .new file must be gone by now, and the
        // pid must be that of the process running this hook.
        const bool ok = lines.size() == 3 && own && lines[0] == own && lines[1].find("$VarkelVersion:") == 0 &&
                        lines[2].find("$VarkelPlatform:") == 0 &&
                        access((g_dir + "/.master_address.new").c_str(), F_OK) != 0 &&
                        pid == std::to_string(getpid()) && pub && *pub;
        daemon_exit(ok ? 42 : 43);
    };
    EXPECT_EXIT(run({"-f", "-t", "-p", "-1", "-pidfile", g_dir + "/pid"}), testing::ExitedWithCode(42), "");
}

TEST_F(DcMainTest, TheSystemsSighupReconfigures) {
    dc_main_init = [](int, char*[]) {
        // Set here because run puts an empty hook in place first. Status 7 can then only come from
        // a configuration call made after this point.
        dc_main_config = [] { daemon_exit(7); };
        // The hook returns after this, so the daemon goes on and handles the signal itself.
        kill(getpid(), SIGHUP);
    };
    EXPECT_EXIT(run({"-f", "-t", "-p", "0"}), testing::ExitedWithCode(7), "Got SIGHUP.  Re-reading config files.");
}

TEST_F(DcMainTest, AShutdownExpressionMakesTheExitStatus99) {
    pre_init_hook = [](int, char*[]) {
        // Copies the current services and replaces one entry, leaving the others as they were.
        FrameworkServices services = framework_services();
        services.make_collector_list = []() -> std::unique_ptr<CollectorListHandle> {
            return std::make_unique<NoCollectors>();
        };
        set_framework_services(services);
    };
    dc_main_init = [](int, char*[]) {
        // Must be set before the update is sent, as the update is what sets off the shutdown. A
        // constant true needs no attributes, so an empty record will do.
        param_table_set("DAEMON_SHUTDOWN", "true");
        compat_lodax::Lodax record;
        daemon_core_instance->sendCollectorUpdates(1, &record, nullptr, false);
    };
    // The shutdown hooks ask for 0, yet the status must be 99.
    EXPECT_EXIT(run({"-f", "-t", "-p", "0"}), testing::ExitedWithCode(99), "EXITING WITH STATUS 99");
}

TEST_F(DcMainTest, DynamicDirectoriesAreMadePerRunAndPassedOn) {
    dc_main_init = [](int, char*[]) {
        std::string log;
        param_get_string(log, "LOG");
        const std::string tail = "-" + std::to_string(getpid());
        const char* env = getenv("_varkel_LOG");
        struct stat st {};
        // For a directory /tmp/dc_main_test.abcdef and pid 1234, the log path must start with
        // "/tmp/dc_main_test.abcdef." and end with "-1234"; what lies between is not checked. The
        // size test keeps the subtraction in compare from wrapping below zero. The environment
        // must hold the same path.
        const bool ok = log.rfind(g_dir + ".", 0) == 0 && log.size() > tail.size() &&
                        log.compare(log.size() - tail.size(), tail.size(), tail) == 0 && env && log == env &&
                        stat(log.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        getenv("_varkel_ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES") != nullptr;
        // The directory lies beside g_dir and not inside it, so the removal in TearDown does not
        // reach it.
        if (ok) rmdir(log.c_str());
        daemon_exit(ok ? 42 : 43);
    };
    EXPECT_EXIT(run({"-f", "-t", "-d", "-p", "0"}), testing::ExitedWithCode(42), "");
}

}  // namespace
