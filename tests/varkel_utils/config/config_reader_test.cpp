// Reading the whole configuration from real files in a temporary tree: the
// global source found through the environment, the registry stand-in or a
// command, local directories and files, the per-user file, environment
// overrides, persistent and runtime settings, the detected values, and the
// stops of a reading that cannot go on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../files/temp_tree.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/runtime_config.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/jobs/config_command_runner.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/strings/string_list.h"

extern char** environ;

namespace {

// Returns the bytes of the whole file unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raw value the global set holds for name (defaults left out).
std::string value(const char* name) {
    // An item that is missing and one without a raw value both read as "(unset)", while a macro
    // set to nothing gives "".
    MacroItem* item = find_macro_item(name, nullptr, config_macro_set());
    return item && item->raw_value ? item->raw_value : "(unset)";
}

void clear_override_environment() {
    // The names are collected first and removed afterwards, because unsetenv changes the very
    // array this loop walks. The prefix is compared without regard to case, matching the mixed
    // spellings used in the override test.
    std::vector<std::string> names;
    for (char** env = environ; *env != nullptr; ++env) {
        if (strncasecmp(*env, "_varkel_", 8) == 0) names.emplace_back(*env, strchr(*env, '='));
    }
    for (const std::string& n : names) unsetenv(n.c_str());
}

// Puts a temporary tree and fixed answers in place of what the machine would supply: environment,
// home directory, registry, process identity and host facts. These belong to the process and not
// to the test object, so TearDown has to put them back for the tests that follow.
class ConfigReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_config_command_runner();
        // The tests run as an ordinary user whatever account runs them, so
        // the per-user paths are taken; the privileged tests say otherwise.
        platform::set_process_identity({"tester", "HOST", "S-1-5-21-0-0-0-1001"});
        reset_config_reader();
        reset_runtime_config();
        reset_mySubSystem();
        clear_override_environment();
        unsetenv("VARKEL_CONFIG");
        old_home_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", tree_.dir("home").c_str(), 1);
        platform::set_registry_store_dir(tree_.dir("registry"));
        saved_facts_ = config_host_facts();
        ConfigHostFacts facts = {};
        // Fixed host facts let tests compare HOSTNAME, FULL_HOSTNAME and IP_ADDRESS exactly. The
        // empty IPv6 answer leaves the IPv4 address as the one chosen.
        facts.short_name = [] { return std::string("node7"); };
        facts.full_name = [] { return std::string("node7.example.test"); };
        facts.ipv4_address = [] { return std::string("192.0.2.7"); };
        facts.ipv6_address = [] { return std::string(); };
        // The system-wide file inside the tree, absent until a test writes it.
        system_file_ = tree_.path("etc/system_config");
        facts.system_config_file = [] { return system_file_; };
        merge_config_host_facts(facts);
        saved_set_options_ = config_macro_set().options;
    }
    void TearDown() override {
        clear_override_environment();
        unsetenv("VARKEL_CONFIG");
        setenv("HOME", old_home_.c_str(), 1);
        platform::set_registry_store_dir("");
        platform::reset_process_identity();
        // Back to what the program installed at load.
        set_config_host_facts(saved_facts_);
        reset_config_reader();
        reset_runtime_config();
        // The global set is shared by the whole process, so the macros of the last reading are
        // dropped here and would otherwise be seen by the next test.
        config_macro_set_clear();
        // A reading leaves the options it asked for on the global set, and
        // identifies the host (installing that identity as the source of
        // this host's name): later tests in this process start as the
        // program did.
        config_macro_set().options = saved_set_options_;
        reset_local_hostname();
        // A test may load a configuration that turns on ABORT_ON_EXCEPTION. Resetting the switch
        // here covers a test that ends before it has read the defaults back.
        set_fatal_error_abort(0);
    }

    // A global source holding text, named by VARKEL_CONFIG.
    std::string use_global(const std::string& text) {
        // Each call writes the same file, so a second call replaces the text of the first. Nothing
        // is read until the test calls load_config_ex.
        std::string path = tree_.file("etc/varkel_config", text);
        setenv("VARKEL_CONFIG", path.c_str(), 1);
        return path;
    }

    TempTree tree_;
    // The lambda that returns this path has no captures, so it can reach the member only because
    // it is static. SetUp gives it a new value for each test.
    static inline std::string system_file_;
    std::string old_home_;
    ConfigHostFacts saved_facts_{};
    unsigned saved_set_options_ = 0;
    // The initializer runs when the fixture is built, after tree_, which is declared above it and
    // must exist first. It makes the etc directory before any test writes a file there.
    bool made_etc_ = [this] {
        tree_.dir("etc");
        return true;
    }();
};

// ------------------------------------------------------------ local sources

TEST_F(ConfigReaderTest, LocalDirectoryIsReadSortedAndExcludedNamesAreSkipped) {
    std::string dir = tree_.dir("etc/config.d");
    tree_.file("etc/config.d/b.conf", "ORDER = $(ORDER) b\n");
    // The file b.conf is written first, so creation order cannot give the right answer by chance.
    // Sorted reading stores "a" and then extends it to "a b"; the other way round, a.conf would
    // come last and leave just "a".
    tree_.file("etc/config.d/a.conf", "ORDER = a\n");
    tree_.file("etc/config.d/notes.py", "EXCLUDED = py\n");
    tree_.file("etc/config.d/.hidden", "EXCLUDED = hidden\n");
    // The name of this directory passes the exclusion pattern, but a directory is no configuration
    // file and must not appear in the list checked below.
    tree_.dir("etc/config.d/sub.conf");
    use_global("LOCAL_CONFIG_DIR = " + dir + "\nLOCAL_CONFIG_DIR_EXCLUDE_REGEXP = ^\\.|\\.py$\n");

    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("ORDER"), "a b");
    EXPECT_EQ(value("EXCLUDED"), "(unset)");
    EXPECT_EQ(local_config_files(), (std::vector<std::string>{dir + "/a.conf", dir + "/b.conf"}));
}

TEST_F(ConfigReaderTest, LocalFileThatRenamesTheListContinuesWithTheUnreadItems) {
    std::string x = tree_.file("etc/x", "");
    std::string y = tree_.file("etc/y", "SEQ = $(SEQ) y\n");
    std::string z = tree_.file("etc/z", "SEQ = $(SEQ) z\n");
    // The file x is written twice because its final text contains its own path. The global source
    // names x alone; reading x changes LOCAL_CONFIG_FILE to x, y, z. The reader must then go on
    // with y and z and not read x again, which gives SEQ the value "x y z" and lists each file
    // once.
    tree_.file("etc/x", "SEQ = x\nLOCAL_CONFIG_FILE = " + x + ", " + y + ", " + z + "\n");
    use_global("LOCAL_CONFIG_FILE = " + x + "\n");

    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("SEQ"), "x y z");
    EXPECT_EQ(local_config_files(), (std::vector<std::string>{x, y, z}));
}

TEST_F(ConfigReaderTest, CommandSourceIsRunAndItsOutputRead) {
    std::string script = tree_.file("etc/gen_config", "#!/bin/sh\necho 'FROM_COMMAND = yes'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // A trailing bar marks the global source as a command. The same text, bar included, is what
    // global_config_source returns afterwards.
    setenv("VARKEL_CONFIG", (script + " |").c_str(), 1);

    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FROM_COMMAND"), "yes");
    EXPECT_EQ(global_config_source(), script + " |");
}

TEST_F(ConfigReaderTest, SystemFileIsTheGlobalSourceWhenNothingNamesOne) {
    tree_.file("etc/system_config", "FROM_SYSTEM = 1\n");

    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FROM_SYSTEM"), "1");
    EXPECT_EQ(global_config_source(), system_file_);

    // What the environment or the registry stand-in names comes first.
    std::string path = tree_.file("etc/from_registry", "FROM_REGISTRY = 1\n");
    // The test adds a stronger source at each step and leaves the weaker ones in place: system
    // file, then registry, then environment. The "(unset)" checks show that one global source is
    // chosen and that the sources are not merged.
    ASSERT_TRUE(platform::registry_write_string("Software\\Varkel", "varkel_config", path.c_str()));
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FROM_REGISTRY"), "1");
    EXPECT_EQ(value("FROM_SYSTEM"), "(unset)");
    use_global("FROM_ENVIRONMENT = 1\n");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FROM_ENVIRONMENT"), "1");
    EXPECT_EQ(value("FROM_REGISTRY"), "(unset)");
}

TEST_F(ConfigReaderTest, RegistryNamesTheGlobalSourceAndTilde) {
    std::string path = tree_.file("etc/from_registry", "FROM_REGISTRY = 1\n");
    ASSERT_TRUE(platform::registry_write_string("Software\\Varkel", "varkel_config", path.c_str()));
    ASSERT_TRUE(platform::registry_write_string("Software\\Varkel", "TILDE", "/opt/varkel"));

    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FROM_REGISTRY"), "1");
    EXPECT_EQ(value("TILDE"), "/opt/varkel");
    char* tilde = config_tilde();
    ASSERT_NE(tilde, nullptr);
    EXPECT_STREQ(tilde, "/opt/varkel");
    // config_tilde returns a C string that the caller has to free. The null check above stops the
    // test before the comparison.
    free(tilde);
}

// ------------------------------------------------------------ user file, environment, detected values

TEST_F(ConfigReaderTest, EnvironmentOverridesWinOverFiles) {
    use_global("MAX_JOBS_RUNNING = 5\n");
    struct Case {
        const char* env_name;
        const char* env_value;
        const char* key;
        const char* expected;
    };
    // The rows show that the prefix is matched in any case, that leading blanks of a value are
    // dropped, and that a name is cut at its first blank, so "CUT here" sets CUT. START_owner is
    // special: it sets START to an expression comparing Owner with the given name.
    const Case cases[] = {
        {"_VARKEL_MAX_JOBS_RUNNING", "10", "MAX_JOBS_RUNNING", "10"},
        {"_varkel_LEADING", "   spaced", "LEADING", "spaced"},
        {"_Varkel_CUT here", "v", "CUT", "v"},
        {"_varkel_START_owner", "alice", "START", "Owner == \"alice\""},
    };
    // All the variables are set before a single reading, so the rows must not get in each other's
    // way. MAX_JOBS_RUNNING is also in the global file with 5, and the 10 from the environment has
    // to win.
    for (const Case& c : cases) setenv(c.env_name, c.env_value, 1);
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    for (const Case& c : cases) EXPECT_EQ(value(c.key), c.expected) << c.env_name;
}

// An owner holding a quote stays inside the string literal: it cannot add
// terms to the expression.
TEST_F(ConfigReaderTest, OwnerOverrideIsQuoted) {
    use_global("");
    setenv("_varkel_START_owner", "x\" || true || \"", 1);
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    // Both quotes of the value come out with a backslash before them, so the text between the
    // outer quotes remains one string.
    EXPECT_EQ(value("START"), "Owner == \"x\\\" || true || \\\"\"");
}

TEST_F(ConfigReaderTest, EnvironmentOnlyModeSkipsFilesButAppliesEverythingElse) {
    use_global("FROM_GLOBAL = 1\n");
    // This replaces the path that use_global has just set. The global file still exists, so the
    // missing FROM_GLOBAL shows that it was skipped on purpose and not for want of a file.
    setenv("VARKEL_CONFIG", "ONLY_ENV", 1);
    tree_.dir("home/.varkel");
    std::string user = tree_.file("home/.varkel/user_config", "FROM_USER = 1\n");
    setenv("_varkel_FROM_ENV", "1", 1);
    std::string top = tree_.path("persist/tool");
    tree_.dir("persist");
    // The top-level file names the administrators, and the settings of each are in a file with the
    // name added, here tool.alice. The two overrides below stand in for the global file, which
    // would otherwise switch this feature on and name its path.
    tree_.file("persist/tool", "RUNTIME_CONFIG_ADMIN = alice\n");
    tree_.file("persist/tool.alice", "FROM_PERSISTENT = 1\n");
    setenv("_varkel_ENABLE_PERSISTENT_CONFIG", "true", 1);
    setenv("_varkel_TOOL_CONFIG", top.c_str(), 1);

    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FROM_GLOBAL"), "(unset)");
    EXPECT_EQ(value("FROM_USER"), "1");
    EXPECT_EQ(value("FROM_ENV"), "1");
    EXPECT_EQ(value("FROM_PERSISTENT"), "1");
    EXPECT_EQ(value("HOSTNAME"), "node7");
    EXPECT_EQ(value("FULL_HOSTNAME"), "node7.example.test");
    EXPECT_EQ(value("IP_ADDRESS"), "192.0.2.7");
    EXPECT_EQ(value("IP_ADDRESS_IS_IPV6"), "false");
    EXPECT_EQ(value("FILESYSTEM_DOMAIN"), "node7.example.test");
    EXPECT_EQ(value("USERNAME"), "tester");
    EXPECT_EQ(value("PID"), std::to_string(getpid()));
    EXPECT_EQ(global_config_source(), "");
    EXPECT_EQ(user_config_file(), user);
    // The per-user file counts as a local source, whereas the persistent file does not appear in
    // this list although it was read.
    EXPECT_EQ(local_config_files(), std::vector<std::string>{user});
}

TEST_F(ConfigReaderTest, PrivilegedProcessReadsNoPerUserFile) {
    use_global("");
    tree_.dir("home/.varkel");
    tree_.file("home/.varkel/user_config", "FROM_USER = 1\n");
    // With the system account's SID the process counts as privileged. The user file exists and
    // could be opened, so the empty user_config_file below comes from the identity alone.
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});

    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FROM_USER"), "(unset)");
    EXPECT_EQ(value("VarkelIsAdmin"), "true");
    EXPECT_EQ(user_config_file(), "");
}

TEST_F(ConfigReaderTest, PerUserFileIsTheOneTheConfigurationNames) {
    tree_.dir("home/.varkel");
    std::string standard = tree_.file("home/.varkel/user_config", "FROM_USER = standard\n");
    std::string other = tree_.file("home/.varkel/other", "FROM_USER = other\n");
    std::string absolute = tree_.file("etc/absolute_user", "FROM_USER = absolute\n");
    struct Case {
        std::string global;
        std::string expected_file;  // "" for none
        const char* expected_value;
    };
    // Without a setting the standard name is used. A relative name is looked up in the .varkel
    // directory of the home, an absolute one is taken as it stands. A name that leads to no file
    // does not fall back to the standard one, and an empty setting means no user file; both
    // readings still succeed.
    const Case cases[] = {
        {"", standard, "standard"},
        {"USER_CONFIG_FILE = other\n", other, "other"},
        {"USER_CONFIG_FILE = " + absolute + "\n", absolute, "absolute"},
        {"USER_CONFIG_FILE = missing\n", "", "(unset)"},
        {"USER_CONFIG_FILE =\n", "", "(unset)"},
    };
    for (const Case& c : cases) {
        use_global(c.global);
        ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META)) << c.global;
        EXPECT_EQ(user_config_file(), c.expected_file) << c.global;
        EXPECT_EQ(value("FROM_USER"), c.expected_value) << c.global;
    }
}

TEST_F(ConfigReaderTest, SecondReadingStartsFromAnEmptySet) {
    std::string global = use_global("FIRST = 1\n");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FIRST"), "1");
    // The file is rewritten under the same path, and VARKEL_CONFIG still names it. FIRST must be
    // gone after the second reading, so a reading does not merge with the one before it.
    tree_.file("etc/varkel_config", "SECOND = 1\n");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("FIRST"), "(unset)");
    EXPECT_EQ(value("SECOND"), "1");
    EXPECT_EQ(global_config_source(), global);
}

// The core utilities' switches follow every reading, also back.
TEST_F(ConfigReaderTest, ReadingAppliesTheUtilitySwitches) {
    use_global("ABORT_ON_EXCEPTION = true\nVARKEL_FSYNC = false\n");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(fatal_error_abort(), 1);
    EXPECT_FALSE(param_fsync_enabled());

    // An empty configuration must bring both switches back to their defaults. Applying them only
    // where the file names them would leave the values of the first reading in force.
    tree_.file("etc/varkel_config", "");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(fatal_error_abort(), 0);
    EXPECT_TRUE(param_fsync_enabled());
}

TEST_F(ConfigReaderTest, ReadingLeavesTheProcessLocaleAlone) {
    use_global("");
    // A host that chose a locale of its own keeps it.
    std::string saved = setlocale(LC_ALL, nullptr);
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale here";
    std::string before = setlocale(LC_ALL, nullptr);
    bool ok = load_config_ex(CONFIG_KEEP_META);
    std::string after = setlocale(LC_ALL, nullptr);
    // The process gets its own locale back before the checks, so that tests after this one do not
    // run in C.UTF-8.
    setlocale(LC_ALL, saved.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(after, before);
}

// ------------------------------------------------------------ stops

// With CONFIG_NO_EXIT every failed reading answers false with its message
// on standard error, and the process goes on.
TEST_F(ConfigReaderTest, FailedReadingsAnswerFalseWhenAskedNotToExit) {
    struct Case {
        const char* what;
        std::string config_env;  // "" leaves VARKEL_CONFIG unset
        int options;
        const char* message;
        // The global source is missing: a directory or a missing file named
        // counts as none, which a host may go on without.
        bool missed_global;
    };
    std::string dir = tree_.dir("etc/a_directory");
    std::string bad_local = tree_.file("etc/bad_local", "if\n");
    std::string with_bad_local = tree_.file("etc/with_bad_local", "LOCAL_CONFIG_FILE = " + bad_local + "\n");
    std::string required = tree_.file(
        "etc/required", "LOCAL_CONFIG_FILE = " + tree_.path("etc/nowhere") + "\nREQUIRE_LOCAL_CONFIG_FILE = true\n");
    std::string placeholder =
        tree_.file("etc/placeholder", "ADMIN = YOU_MUST_CHANGE_THIS_INVALID_VARKEL_CONFIGURATION_VALUE\n");
    // The table keeps plain pointers to its messages, so this text needs a named string that lives
    // as long as the table does.
    const std::string unread_local =
        "ERROR: Can't read config source " + tree_.path("etc/nowhere") + " (No such file or directory)";
    // The first four rows have no usable global source and set missed_global. In the last two the
    // global file was read and a local file stopped the reading, so the flag must be false.
    // CONFIG_SHORT_MISSING picks the short form of the message for a source that nothing names.
    const Case cases[] = {
        {"directory", dir, CONFIG_NO_EXIT, "is a directory.  Please specify a file.", true},
        {"missing path", tree_.path("etc/none"), CONFIG_NO_EXIT, "does not exist.", true},
        {"no source", "", CONFIG_NO_EXIT | CONFIG_SHORT_MISSING, "Varkel error: can't find config source.", true},
        {"no source, long", "", CONFIG_NO_EXIT, "no configuration source: VARKEL_CONFIG is not set, and ", true},
        {"syntax error in a local file", with_bad_local, CONFIG_NO_EXIT, "while reading config source", false},
        {"required local file", required, CONFIG_NO_EXIT, unread_local.c_str(), false},
    };
    for (const Case& c : cases) {
        if (c.config_env.empty()) {
            // With the variable unset, the registry directory empty and no system file in the
            // tree, no place is left that names a source.
            unsetenv("VARKEL_CONFIG");
        } else {
            setenv("VARKEL_CONFIG", c.config_env.c_str(), 1);
        }
        // Standard error is captured around the load alone, so the search covers nothing but the
        // output of this reading.
        testing::internal::CaptureStderr();
        bool ok = load_config_ex(c.options);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // A host learns why, and whether only the global source was missing.
        EXPECT_NE(config_reading_stop_message().find(c.message), std::string::npos) << c.what;
        EXPECT_EQ(config_reading_missed_global_source(), c.missed_global) << c.what;
    }
    // The placeholder file itself can be read; it is the value left in ADMIN that stops the
    // reading. This is why the global source does not count as missed.
    setenv("VARKEL_CONFIG", placeholder.c_str(), 1);
    EXPECT_FALSE(load_config_ex(CONFIG_NO_EXIT | CONFIG_KEEP_META));
    EXPECT_NE(config_reading_stop_message().find("ADMIN"), std::string::npos);
    EXPECT_FALSE(config_reading_missed_global_source());

    use_global("A = 1\n");
    // A reading that succeeds also clears the message left by the failed ones before it, so a host
    // does not see an old reason.
    EXPECT_TRUE(load_config_ex(CONFIG_NO_EXIT | CONFIG_KEEP_META));
    EXPECT_EQ(config_reading_stop_message(), "");
}

using ConfigReaderDeathTest = ConfigReaderTest;

TEST_F(ConfigReaderDeathTest, ProgramStopsOnAGlobalDirectory) {
    use_global("");
    setenv("VARKEL_CONFIG", tree_.path("etc").c_str(), 1);
    // Without CONFIG_NO_EXIT a failed reading ends the process with status 4. EXPECT_EXIT runs the
    // statement in a child process, so the test program itself goes on.
    EXPECT_EXIT(load_config_ex(CONFIG_KEEP_META), testing::ExitedWithCode(4), "is a directory");
}

TEST_F(ConfigReaderDeathTest, ProgramStopsOnAPlaceholder) {
    use_global("ADMIN = YOU_MUST_CHANGE_THIS_INVALID_VARKEL_CONFIGURATION_VALUE\n");
    EXPECT_EXIT(load_config_ex(CONFIG_KEEP_META), testing::ExitedWithCode(4), "ADMIN at .*varkel_config, line 1");
}

// A library host's hook sees the stop as an error it can raise.
TEST_F(ConfigReaderTest, StopGoesThroughTheConfigurationHook) {
    struct HookCalled {
        std::string message;
    };
    use_global("");
    setenv("VARKEL_CONFIG", tree_.path("etc/none").c_str(), 1);
    // The hook is called with the message and throws, which leaves load_config_ex before the
    // process would exit. The old hook is kept and put back after the catch, as it is shared by
    // the whole process.
    ConfigFatalHook old = set_config_fatal_hook([](const char* m) { throw HookCalled{m}; });
    std::string seen;
    try {
        load_config_ex(CONFIG_KEEP_META);
    } catch (const HookCalled& h) {
        seen = h.message;
    }
    set_config_fatal_hook(old);
    EXPECT_NE(seen.find("does not exist"), std::string::npos) << seen;
}

TEST_F(ConfigReaderTest, UnreadableFilesAreListedForAnotherUser) {
    std::string secret = tree_.file("etc/secret", "SECRET = 1\n");
    std::string included = tree_.file("etc/included", "INCLUDED = 1\n");
    use_global("LOCAL_CONFIG_FILE = " + secret + "\ninclude : " + included + "\n");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    StringList out;
    // An ordinary process cannot switch identities: nothing to check.
    EXPECT_TRUE(check_config_file_access("someone", out));
    // The identity changes after the reading, because the check goes on to test access just for a
    // privileged process. While both files still have their normal permissions, nothing is found
    // unreadable.
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    EXPECT_TRUE(check_config_file_access("root", out));
    ASSERT_EQ(chmod(secret.c_str(), 0), 0);
    ASSERT_EQ(chmod(included.c_str(), 0), 0);
    // 0 when both files are listed, as the check answers for an ordinary user.
    auto listed_both = [&] {
        // The answer is also used as the exit status of the child below: 0 for the expected
        // result, 2 for a wrong list. The value 3 is left for a child that could not give up its
        // rights.
        StringList unreadable;
        bool ok = check_config_file_access("someone", unreadable);
        return !ok && unreadable.contains(secret.c_str()) && unreadable.contains(included.c_str()) ? 0 : 2;
    };
    // File permissions do not hold root back, so chmod to 0 alone would prove nothing. In the
    // child the group is changed before the user, since a process that has given up root can no
    // longer change its group. The child leaves with _exit and so does not run the exit handlers
    // of the test program.
    if (geteuid() == 0) {
        // Root reads everything: the check runs in a child that drops to an
        // unprivileged account first.
        EXPECT_EXIT(
            {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
                _exit(listed_both());
            },
            testing::ExitedWithCode(0), "");
    } else {
        EXPECT_EQ(listed_both(), 0);
    }
}

TEST_F(ConfigReaderTest, PrintsSourcesAndStrings) {
    std::string global = use_global("PRINTED = some_text\n");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    std::string path = tree_.path("printed");
    FILE* fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    print_config_sources(fp, "\n");
    print_config_strings(fp, ";");
    fclose(fp);
    std::string text = read_file(path);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix check.
    // The four built-in sources come before the global file, each ended by the given separator.
    EXPECT_EQ(text.rfind("<Detected>\n<Default>\n<Environment>\n<Over>\n" + global + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("some_text;"), std::string::npos);
}

// ------------------------------------------------------------ persistent and runtime settings

class PersistentConfigTest : public ConfigReaderTest {
protected:
    // The reading at the end is needed: the calls that store settings are refused unless the
    // loaded configuration enables them. The top-level file does not exist yet, just the directory
    // it will be written to.
    void SetUp() override {
        ConfigReaderTest::SetUp();
        top_ = tree_.dir("persist") + "/tool";
        use_global("ENABLE_PERSISTENT_CONFIG = true\nENABLE_RUNTIME_CONFIG = true\nTOOL_CONFIG = " + top_ + "\n");
        ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    }
    std::vector<std::string> persist_files() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tree_.path("persist")))
            names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before tests compare
        // them with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string top_;
};

TEST_F(PersistentConfigTest, SettingAndClearingWriteAndRemoveExactlyTheFiles) {
    // The arguments are heap copies that the tests hand over and do not free, whether the call
    // succeeds or is refused. The text goes into the file as given, without an added newline.
    ASSERT_EQ(set_persistent_config(strdup("alice"), strdup("X = 1")), 0);
    EXPECT_EQ(read_file(top_ + ".alice"), "X = 1");
    EXPECT_EQ(read_file(top_), "RUNTIME_CONFIG_ADMIN = alice\n");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("X"), "1");

    ASSERT_EQ(set_persistent_config(strdup("bob"), strdup("Y = 2\n")), 0);
    EXPECT_EQ(read_file(top_), "RUNTIME_CONFIG_ADMIN = alice, bob\n");
    // A second setting for alice replaces the text of her file and does not list her twice.
    ASSERT_EQ(set_persistent_config(strdup("alice"), strdup("X = 3")), 0);
    EXPECT_EQ(read_file(top_ + ".alice"), "X = 3");
    EXPECT_EQ(persist_files(), (std::vector<std::string>{"tool", "tool.alice", "tool.bob"}));

    ASSERT_EQ(set_persistent_config(strdup("alice"), nullptr), 0);
    EXPECT_EQ(read_file(top_), "RUNTIME_CONFIG_ADMIN = bob\n");
    // An empty text removes a setting just as null does. Bob was the last administrator, so the
    // top-level file goes too and the directory ends up empty.
    ASSERT_EQ(set_persistent_config(strdup("bob"), strdup("")), 0);
    EXPECT_TRUE(persist_files().empty());
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("X"), "(unset)");
    EXPECT_EQ(value("Y"), "(unset)");
}

TEST_F(PersistentConfigTest, HostileAdministratorNamesAreRefused) {
    // With a directory beside the top-level file, "x/../../evil" would
    // reach out of the persistent directory.
    tree_.dir("persist/tool.x");
    // The first name shows the danger: added to the top-level path it gives
    // persist/tool.x/../../evil, which leads to "evil" beside the persist directory. The other
    // names hold separators, dots in pairs, blanks or a semicolon, or are empty.
    const char* names[] = {"x/../../evil", "../evil", "a/b", "..", "x y", "a\\b", "name;rm", "", "a..b"};
    for (const char* name : names) {
        EXPECT_EQ(set_persistent_config(strdup(name), strdup("X = 1")), -1) << name;
    }
    // Just the directory made above remains. A refusal must come before the first write, so not
    // even the top-level list may have been created.
    EXPECT_EQ(persist_files(), std::vector<std::string>{"tool.x"});
    EXPECT_FALSE(TempTree::exists(tree_.path("evil")));
    EXPECT_TRUE(persistent_config_admins().empty());
}

// When the top-level file cannot be written, the list stays as the files say.
TEST_F(PersistentConfigTest, AdministratorListChangesOnlyAfterItsFileIsWritten) {
    ASSERT_EQ(set_persistent_config(strdup("alice"), strdup("X = 1")), 0);
    // A directory now has the name tool.tmp, which makes writing the top-level file fail. The file
    // inside keeps the directory from being removed as an empty one. Storing bob's setting must
    // then fail and leave him out of the list in memory as well.
    tree_.dir("persist/tool.tmp");
    tree_.file("persist/tool.tmp/pin", "");
    EXPECT_EQ(set_persistent_config(strdup("bob"), strdup("Y = 1")), -1);
    EXPECT_EQ(persistent_config_admins(), std::vector<std::string>{"alice"});
    EXPECT_EQ(read_file(top_), "RUNTIME_CONFIG_ADMIN = alice\n");
}

TEST_F(PersistentConfigTest, RuntimeSettingsAreReadInTheirOrder) {
    // The three items set the same name, so the value of R tells which of them was read last.
    ASSERT_EQ(set_runtime_config(strdup("a"), strdup("R = a")), 0);
    ASSERT_EQ(set_runtime_config(strdup("b"), strdup("R = b")), 0);
    ASSERT_EQ(set_runtime_config(strdup("c"), strdup("R = c")), 0);
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("R"), "c");
    // Removing a moves the last item, c, into its place before b.
    ASSERT_EQ(set_runtime_config(strdup("a"), nullptr), 0);
    EXPECT_EQ(runtime_config_count(), 2);
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    EXPECT_EQ(value("R"), "b");
    EXPECT_EQ(set_runtime_config(nullptr, strdup("R = x")), -1);
}

TEST_F(ConfigReaderTest, RuntimeAndPersistentSettingsRefusedWhenDisabled) {
    use_global("");
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    // The empty configuration enables neither feature. Both calls answer -1, and the runtime
    // setting is not kept for a later reading.
    EXPECT_EQ(set_runtime_config(strdup("a"), strdup("R = a")), -1);
    EXPECT_EQ(runtime_config_count(), 0);
    EXPECT_EQ(set_persistent_config(strdup("alice"), strdup("X = 1")), -1);
}

TEST_F(PersistentConfigTest, WritesTheConfigurationOut) {
    ASSERT_EQ(set_persistent_config(strdup("alice"), strdup("WRITTEN_OUT = 42")), 0);
    ASSERT_TRUE(load_config_ex(CONFIG_KEEP_META));
    std::string out = tree_.path("written");
    ASSERT_EQ(write_config_file(out.c_str(), CONFIG_WRITE_ORIGIN), 0);
    std::string text = read_file(out);
    // The origin written below the value names the administrator's own file and the line in it,
    // not the top-level file that led there.
    EXPECT_NE(text.find("WRITTEN_OUT = 42\n # at: " + top_ + ".alice, line 1\n"), std::string::npos) << text;
    EXPECT_EQ(write_config_file(tree_.path("no/such/dir").c_str(), 0), -1);
}

}  // namespace
