// The configuration lookups the utilities read: prefixed and bare keys, typed
// values, and the configuration's own fatal rule for wrongly typed values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"

namespace {

class ParamInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        param_table_clear();
        reset_mySubSystem();
    }
    void TearDown() override {
        param_table_clear();
        reset_mySubSystem();
    }
    static std::string str(const char* key) {
        char* v = param_get_string(key);
        std::string out = v ? v : "(null)";
        free(v);
        return out;
    }
};

TEST_F(ParamInfoTest, StringLookupPrefersSubsystemForms) {
    EXPECT_EQ(str("LOG_PLACE"), "(null)");
    param_table_set("LOG_PLACE", "/bare");
    param_table_set("tool.log_place", "/tool");
    EXPECT_EQ(str("Log_Place"), "/tool");
    get_mySubSystem()->setName("NEGOTIATOR");
    EXPECT_EQ(str("LOG_PLACE"), "/bare");
    get_mySubSystem()->setLocalName("N2");
    param_table_set("N2.LOG_PLACE", "/local");
    EXPECT_EQ(str("LOG_PLACE"), "/local");
    param_table_set("EMPTY", "");
    EXPECT_EQ(str("EMPTY"), "(null)");
}

TEST_F(ParamInfoTest, TypedLookups) {
    EXPECT_TRUE(param_get_bool("B", true));
    param_table_set("B", "false");
    EXPECT_FALSE(param_get_bool("B", true));
    param_table_set("B", " TRUE ");
    EXPECT_EQ(param_get_bool_int("B", 0), 1);
    param_table_set("B", "Tomorrow");
    EXPECT_TRUE(param_get_bool_fast("B", false));

    EXPECT_EQ(param_get_int("N", 7, 0, 10), 7);
    param_table_set("N", " -3 ");
    EXPECT_EQ(param_get_int("N", 7, -5, 10), -3);
    EXPECT_EQ(param_get_int_plain("N", 7), -3);
}

TEST_F(ParamInfoTest, WronglyTypedValuesAreTheConfigurationsFatalError) {
    param_table_set("B", "maybe");
    EXPECT_EXIT(param_get_bool("B", false), ::testing::ExitedWithCode(4),
                "B in the varkel configuration  is not a valid boolean \\(\"maybe\"\\)");
    param_table_set("N", "12abc");
    EXPECT_EXIT(param_get_int("N", 1, 0, 100), ::testing::ExitedWithCode(4), "for N \\(12abc\\)");
    param_table_set("N", "101");
    EXPECT_EXIT(param_get_int("N", 1, 0, 100), ::testing::ExitedWithCode(4), "range 0 to 100");
    param_table_set("N", "99999999999");
    EXPECT_EXIT(param_get_int("N", 1), ::testing::ExitedWithCode(4), "out of bounds for an integer \\(99999999999\\)");
}

TEST_F(ParamInfoTest, ResolveProgramAndFsyncSwitch) {
    EXPECT_EQ(param_resolve_program("SENDMAIL"), nullptr);
    param_table_set("SENDMAIL", "sh");
    char* resolved = param_resolve_program("SENDMAIL");
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved[0], '/');
    EXPECT_EQ(access(resolved, X_OK), 0);
    free(resolved);
    param_table_set("SENDMAIL", "/opt/mail/sendmail");
    resolved = param_resolve_program("SENDMAIL");
    EXPECT_STREQ(resolved, "/opt/mail/sendmail");
    free(resolved);
    param_table_set("SENDMAIL", "no-such-program-anywhere");
    EXPECT_EQ(param_resolve_program("SENDMAIL"), nullptr);

    EXPECT_TRUE(param_fsync_enabled());
    param_table_set("VARKEL_FSYNC", "false");
    apply_fsync_setting();
    EXPECT_FALSE(param_fsync_enabled());
    param_table_set("VARKEL_FSYNC", nullptr);
    apply_fsync_setting();
    EXPECT_TRUE(param_fsync_enabled());
}

TEST_F(ParamInfoTest, SubsystemIdentity) {
    EXPECT_STREQ(get_mySubSystem()->getName(), "TOOL");
    EXPECT_STREQ(subsystem_config_name(), "TOOL");
    EXPECT_EQ(get_mySubSystem()->getLocalName(), nullptr);
    EXPECT_FALSE(get_mySubSystem()->isCollector());
    get_mySubSystem()->setAltName("ALT");
    EXPECT_STREQ(subsystem_config_name(), "ALT");
    get_mySubSystem()->setName("COLLECTOR");
    EXPECT_TRUE(get_mySubSystem()->isCollector());
}

}  // namespace
