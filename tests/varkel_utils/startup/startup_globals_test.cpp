// Process-wide objects: the private attribute names, the dump of the
// on-error debug buffer at exit only when asked (and after every later
// object has logged its way out), and the thread-safe marks.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/access/directory.h"
#include "varkel_utils/startup/internal/startup_globals.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/config_services.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_sysapi/sysapi.h"
#include "varkel_utils/process/thread_safe_marks.h"

namespace {

TEST(PrivateAttributes, CaseBlindExactNames) {
    EXPECT_TRUE(is_private_attribute_name("claimid"));
    EXPECT_TRUE(is_private_attribute_name("TRANSFERKEY"));
    EXPECT_FALSE(is_private_attribute_name("ClaimIdsX"));
    EXPECT_FALSE(is_private_attribute_name(nullptr));
    EXPECT_EQ(private_attribute_names().size(), 7u);
}

// Loading the library installs what the configuration language calls up to:
// nobody in this program installed them by hand before this test.
TEST(StartupOrder, ConfigurationServicesAreInstalledAtLoad) {
    int major = -1, minor = -1, subminor = -1;
    EXPECT_TRUE(config_services().build_version(major, minor, subminor));
    EXPECT_GE(major, 0);

    std::string error;
    bool split_failed = false;
    FILE* out = config_services().start_command("/bin/echo started", error, split_failed);
    ASSERT_NE(out, nullptr) << error;
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "started\n");
    EXPECT_EQ(config_services().finish_command(out), 0);
}

// The configuration reading takes the host's names from the networking
// layer's identification, installed at load.
TEST(StartupOrder, ConfigurationReadingUsesTheHostIdentification) {
    config_host_facts().identify_host();
    EXPECT_EQ(config_host_facts().short_name(), local_short_hostname().c_str());
    EXPECT_EQ(config_host_facts().full_name(), local_full_hostname().c_str());
    EXPECT_FALSE(config_host_facts().full_name().empty());
}

// ... and the machine's architecture and system names from the machine
// information library.
TEST(StartupOrder, ConfigurationReadingInsertsThePlatformNames) {
    std::vector<std::pair<std::string, std::string>> attrs;
    config_host_facts().detected_attributes(attrs);
    ASSERT_GE(attrs.size(), 3u);
    EXPECT_EQ(attrs[0], std::make_pair(std::string("ARCH"), std::string(sysinfo_arch())));
    EXPECT_EQ(attrs[1].first, "UNAME_ARCH");
    EXPECT_EQ(attrs[2], std::make_pair(std::string("OPSYS"), std::string(sysinfo_opsys())));
    int cores = 0, logical = 0;
    sysinfo_detected_cpus(&cores, &logical);
    EXPECT_EQ(config_host_facts().logical_cpus(), logical);
}

class ExitDumpTest : public DebugLogTest {
protected:
    // Runs a child that sets up the on-error buffer from the configuration,
    // logs, makes a late process-wide object that logs when it goes, and
    // exits normally; answers what the child's dump stream received.
    std::string child_dump(const char* on_error_setting) {
        std::string out = path("dump");
        pid_t pid = fork();
        if (pid == 0) {
            if (on_error_setting) param_table_set("TOOL_DEBUG_ON_ERROR", on_error_setting);
            configure_debug_log_on_error_buffer(0);
            set_debug_buffer_dump_stream(fopen(out.c_str(), "w"));
            dprintf(D_ALWAYS, "before exit\n");
            static DeleteFileLater late("/nonexistent/varkel/late");
            exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return read_file(out);
    }
};

TEST_F(ExitDumpTest, OnlyWhenAskedAndAfterLaterObjectsHaveGone) {
    EXPECT_EQ(child_dump(nullptr), "");
    EXPECT_EQ(child_dump("D_ALWAYS"),
              "\n---------------- TOOL_DEBUG_ON_ERROR output -----------------\n"
              "11/14/23 22:13:20 before exit\n"
              "11/14/23 22:13:20 DeleteFileLater of /nonexistent/varkel/late failed err=2"
              "---------------- TOOL_DEBUG_ON_ERROR ends -------------------\n");
}

int g_starts = 0, g_stops = 0;
void on_start() { ++g_starts; }
void on_stop() { ++g_stops; }

class MarksTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_THREADS:2"; }
    void TearDown() override {
        set_thread_safe_region_hooks(nullptr, nullptr);
        LoggedTest::TearDown();
    }
};

TEST_F(MarksTest, CallbacksAndTheirLines) {
    // The counters outlive a run of this test (a repeated run in one process).
    g_starts = 0;
    g_stops = 0;
    mark_thread_safe_region(1, true, "nothing set", __FILE__, __LINE__);
    EXPECT_EQ(log_text(), "");
    set_thread_safe_region_hooks(on_start, on_stop);
    mark_thread_safe_region(1, true, "select", "c:\\x\\selector.cpp", 367);
    mark_thread_safe_region(2, false, "quiet", "a/b.cpp", 1);
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_stops, 1);
    const std::string tid = std::to_string(static_cast<long>(gettid()));
    EXPECT_EQ(log_text(), "Entering thread safe start [select] in selector.cpp:367 " + tid +
                              "()\nLeaving thread safe start [select] in selector.cpp:367 " + tid + "()\n");
}

TEST(MarksDeathTest, UnexpectedModeIsFatal) {
    EXPECT_EXIT(mark_thread_safe_region(3, false, nullptr, "f.cpp", 1), ::testing::ExitedWithCode(4),
                "unexpected mode: 3");
}

}  // namespace
