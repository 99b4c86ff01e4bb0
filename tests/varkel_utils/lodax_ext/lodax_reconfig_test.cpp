// Applying the configuration to the expression library: its switches, the
// user function libraries (which this platform cannot load), the record
// layer's functions registered once, and the first compat record running
// the whole thing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lodax/function_table.h"
#include "lodax/library_state.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/lodax_ext/lodax_reconfig.h"
#include "varkel_utils/lodax_ext/internal/record_builtins.h"
#include "varkel_utils/lodax_ext/internal/user_maps.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "logged_config_fixture.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Drives the expression library's set-up through stored parameters, a configuration file or the
// first compat record, then reads the outcome back from the library's global state, the user-map
// count and the debug log. Those globals belong to the whole test process, so the fixture saves
// the two switches and the configured flag before a test and restores them after it. A test that
// needs a first run has to clear the configured flag and reset the function table itself before it
// triggers that run.
class LodaxReconfigTest : public LoggedConfigTest {
protected:
    void SetUp() override {
        old_semantics_ = lodax::OldRecordSemantics();
        caching_ = lodax::ExpressionCachingSwitch();
        configured_ = compat_lodax::library_configured();
        LoggedConfigTest::SetUp();
    }
    void TearDown() override {
        LoggedConfigTest::TearDown();
        lodax::SetOldRecordSemantics(old_semantics_);
        lodax::SetExpressionCachingSwitch(caching_);
        set_strict_lodax_evaluation(false);
        compat_lodax::set_library_configure_hook(nullptr);
        compat_lodax::set_library_configured(configured_);
        // FunctionsAreRegisteredOnceAcrossRuns ends with stringListMember missing from the global
        // table, so the functions are registered again for whichever test comes next.
        lodax_ext::register_record_builtins();
    }

    bool old_semantics_ = false;
    bool caching_ = false;
    bool configured_ = false;
};

TEST_F(LodaxReconfigTest, SwitchesFollowTheConfiguration) {
    const struct {
        const char* subsystem;
        const char* strict;   // null: unset
        const char* caching;  // null: unset
        // The inverse of STRICT_LODAX_EVALUATION: "true" wants false here, while "false" and unset
        // both want true.
        bool want_old_semantics;
        // With no setting the program's name decides: the first two rows differ only in the
        // subsystem, and TOOL gets caching while MASTER does not.
        bool want_caching;
        const char* caching_key;
    } cases[] = {
        {"TOOL", nullptr, nullptr, true, true, "ENABLE_LODAX_CACHING"},
        {"MASTER", nullptr, nullptr, true, false, "ENABLE_LODAX_CACHING"},
        {"TOOL", "true", "false", false, false, "ENABLE_LODAX_CACHING"},
        // The program's compiled override outranks the bare key.
        {"MASTER", "false", "true", true, false, "ENABLE_LODAX_CACHING"},
        {"MASTER", "false", "true", true, true, "MASTER.ENABLE_LODAX_CACHING"},
    };
    for (const auto& c : cases) {
        // Settings of the previous row are dropped, so a null in the table really means unset.
        param_table_clear();
        get_mySubSystem()->setName(c.subsystem);
        if (c.strict) param_store("STRICT_LODAX_EVALUATION", c.strict);
        if (c.caching) param_store(c.caching_key, c.caching);
        lodax_ext::reconfig_lodax_library();
        EXPECT_EQ(lodax::OldRecordSemantics(), c.want_old_semantics)
            << c.subsystem << " " << (c.strict ? c.strict : "-");
        EXPECT_EQ(lodax::ExpressionCachingSwitch(), c.want_caching)
            << c.subsystem << " " << (c.caching ? c.caching : "-");
    }
}

TEST_F(LodaxReconfigTest, UserLibrariesAreAskedForAndTheirFailureLoggedEveryRun) {
    param_store("LODAX_USER_LIBS", "libfirst.so, libsecond.so");
    param_store("LODAX_USER_PYTHON_LIB", "/opt/libpyfuncs.so");
    lodax_ext::reconfig_lodax_library();
    lodax_ext::reconfig_lodax_library();

    // Two runs give two messages per library: a failed load is tried again and not remembered. The
    // blank after the comma in the setting is not part of the second name.
    EXPECT_EQ(logged("Failed to load Lodax user library libfirst.so: Shared library support not available."), 2u)
        << log_text();
    EXPECT_EQ(logged("Failed to load Lodax user library libsecond.so: "), 2u);
    // The Python library is only wanted when modules are named.
    EXPECT_EQ(logged("python library"), 0u);
    EXPECT_EQ(lodax::LastErrorCode(), lodax::ERR_CANT_LOAD_LIBRARY);
    EXPECT_EQ(lodax_ext::loaded_lodax_libraries().number(), 0);

    // The path has been set all along; naming a module is what makes this third run ask for the
    // Python library, hence a count of one.
    param_store("LODAX_USER_PYTHON_MODULES", "mymodule");
    lodax_ext::reconfig_lodax_library();
    EXPECT_EQ(logged("Failed to load Lodax user python library /opt/libpyfuncs.so: Shared library support "
                     "not available."),
              1u);
}

TEST_F(LodaxReconfigTest, ReloadsTheUserMaps) {
    param_store("TOOL_LODAX_USER_MAP_NAMES", "Inline");
    param_store("LODAX_USER_MAPDATA_Inline", "* alice a");
    lodax_ext::reconfig_lodax_library();
    EXPECT_EQ(lodax_ext::user_map_count(), 1);
    // Only the list of names is emptied. The map data stays stored, so the count of 0 shows that
    // the names decide which maps exist.
    param_store("TOOL_LODAX_USER_MAP_NAMES", "");
    lodax_ext::reconfig_lodax_library();
    EXPECT_EQ(lodax_ext::user_map_count(), 0);
}

TEST_F(LodaxReconfigTest, FunctionsAreRegisteredOnceAcrossRuns) {
    // Clearing the flag makes the next run count as the first, and the reset ensures that a
    // function found afterwards was put there by that run.
    compat_lodax::set_library_configured(false);
    lodax::FunctionTable::Global().ResetForTesting();
    lodax_ext::reconfig_lodax_library();
    EXPECT_TRUE(compat_lodax::library_configured());
    EXPECT_NE(lodax::FunctionTable::Global().Find("stringListMember"), nullptr);
    EXPECT_NE(lodax::DebugOutputHook(), nullptr);

    // A second run leaves the table alone.
    lodax::FunctionTable::Global().ResetForTesting();
    // The flag is still set from the first run, so registration is skipped and the table just
    // emptied stays without the function.
    lodax_ext::reconfig_lodax_library();
    EXPECT_EQ(lodax::FunctionTable::Global().Find("stringListMember"), nullptr);
}

TEST_F(LodaxReconfigTest, TheFirstCompatRecordConfiguresTheLibrary) {
    compat_lodax::set_library_configured(false);
    lodax::FunctionTable::Global().ResetForTesting();
    // The hook must be in place before the record below is built, since nothing in this test calls
    // reconfig_lodax_library directly.
    lodax_ext::install_lodax_reconfig();
    { compat_lodax::Lodax first; }
    EXPECT_TRUE(compat_lodax::library_configured());
    EXPECT_NE(lodax::FunctionTable::Global().Find("split"), nullptr);
}

// A reading of the configuration passes the switches on.
TEST_F(LodaxReconfigTest, ReadingTheConfigurationAppliesIt) {
    lodax_ext::install_lodax_reconfig();
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/varkel_reconfig_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/config";
    struct Case {
        const char* text;
        bool want_old_semantics;
    } cases[] = {{"STRICT_LODAX_EVALUATION = true\n", false}, {"STRICT_LODAX_EVALUATION = false\n", true}};
    setenv("VARKEL_CONFIG", path.c_str(), 1);
    for (const Case& c : cases) {
        // The fixture's debug log is set up, so the reading sets it up again
        // from this configuration: it must have somewhere to write.
        std::ofstream(path) << "LOG = " << dir_template << "\n" << c.text;
        // The temporary stream above is destroyed at the end of its statement, so the file is
        // already flushed and closed when it is read here.
        ASSERT_TRUE(load_config_ex(CONFIG_NO_EXIT));
        EXPECT_EQ(lodax::OldRecordSemantics(), c.want_old_semantics) << c.text;
    }
    unsetenv("VARKEL_CONFIG");
    reset_config_reader();
    // With an error_code a failed removal is ignored instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir_template, ec);
}

}  // namespace
