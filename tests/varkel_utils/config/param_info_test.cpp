// The configuration lookups the utilities read: prefixed and bare keys, typed
// values, the configuration's own fatal rule for wrongly typed values, and
// lookups remembered under the configuration's change count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"

namespace {

// Runs the param_* lookups against the process-wide table and the global subsystem identity, which
// the tests fill through param_table_set and the setters of get_mySubSystem(). Both outlive a
// test, so the fixture resets them on either side of each one, while inside a test every step
// builds on the entries left by the steps before it. Wrongly typed values end the process with
// exit code 4, so they are checked in death tests. The last tests wrap a lookup in a ConfigMemo
// and count the runs of its reader, to tell a remembered answer from a fresh one.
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
    // The lookup hands over a malloc'd text that the caller must free, or null when there is no
    // value; free accepts null, so both cases share one path.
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
    // Names match in any case, and the reset identity is TOOL, so the tool. entry wins over the
    // bare one.
    EXPECT_EQ(str("Log_Place"), "/tool");
    get_mySubSystem()->setName("NEGOTIATOR");
    // The tool. entry is still in the table but no longer belongs to the running program, so the
    // bare value answers again.
    EXPECT_EQ(str("LOG_PLACE"), "/bare");
    get_mySubSystem()->setLocalName("N2");
    param_table_set("N2.LOG_PLACE", "/local");
    EXPECT_EQ(str("LOG_PLACE"), "/local");
    // An empty value reads back as null, just like a name that was never set.
    param_table_set("EMPTY", "");
    EXPECT_EQ(str("EMPTY"), "(null)");
}

TEST_F(ParamInfoTest, TypedLookups) {
    EXPECT_TRUE(param_get_bool("B", true));
    param_table_set("B", "false");
    EXPECT_FALSE(param_get_bool("B", true));
    // Blanks around the word and its case do not matter; the fallback 0 shows that the 1 comes
    // from the entry.
    param_table_set("B", " TRUE ");
    EXPECT_EQ(param_get_bool_int("B", 0), 1);
    // The fast form does not need the whole word: "Tomorrow" passes as true, where param_get_bool
    // stops on a word such as "maybe".
    param_table_set("B", "Tomorrow");
    EXPECT_TRUE(param_get_bool_fast("B", false));

    // The arguments after the name are the fallback, the minimum and the maximum.
    EXPECT_EQ(param_get_int("N", 7, 0, 10), 7);
    param_table_set("N", " -3 ");
    EXPECT_EQ(param_get_int("N", 7, -5, 10), -3);
    EXPECT_EQ(param_get_int_plain("N", 7), -3);
}

TEST_F(ParamInfoTest, WronglyTypedValuesAreTheConfigurationsFatalError) {
    param_table_set("B", "maybe");
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test. The pattern
    // is a regular expression, hence the escaped parentheses, and the two blanks after
    // "configuration" belong to the message.
    EXPECT_EXIT(param_get_bool("B", false), ::testing::ExitedWithCode(4),
                "B in the varkel configuration  is not a valid boolean \\(\"maybe\"\\)");
    // Leading digits are not enough: the value is refused as a whole and not cut down to 12.
    param_table_set("N", "12abc");
    EXPECT_EXIT(param_get_int("N", 1, 0, 100), ::testing::ExitedWithCode(4), "for N \\(12abc\\)");
    param_table_set("N", "101");
    EXPECT_EXIT(param_get_int("N", 1, 0, 100), ::testing::ExitedWithCode(4), "range 0 to 100");
    // The number is beyond the 32-bit maximum of 2147483647, so it stops the program even though
    // the call passes no range.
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
    // A full path comes back unchanged.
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
    // A null value removes the entry. Applying the setting again also matters for later tests,
    // since TearDown clears the table but does not call apply_fsync_setting.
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
    // The alternate name is still ALT here, so isCollector follows the name and not the alternate
    // one.
    get_mySubSystem()->setName("COLLECTOR");
    EXPECT_TRUE(get_mySubSystem()->isCollector());
}

// The reader adds to reads each time the memo runs it, so the counter shows whether an answer was
// remembered. A missing knob gives 1.
int remembered_knob(ConfigMemo<int>& memo, int& reads) {
    return memo.get([&] {
        ++reads;
        return param_get_int("MEMO_TEST_KNOB", 1);
    });
}

TEST_F(ParamInfoTest, MemoKeepsItsValueThroughLookupsAlone) {
    param_table_set("MEMO_TEST_KNOB", "5");
    ConfigMemo<int> memo;
    int reads = 0;
    EXPECT_EQ(remembered_knob(memo, reads), 5);
    // Taken after the first remembered lookup, so only the lookups below could move it.
    const uint64_t count = config_change_count();
    // Lookups of every kind, and a lookup of a missing name.
    EXPECT_EQ(param_get_int("MEMO_TEST_KNOB", 0), 5);
    EXPECT_TRUE(param_get_bool("MEMO_TEST_MISSING", true));
    EXPECT_FALSE(param_is_set("MEMO_TEST_MISSING"));
    std::string text;
    EXPECT_TRUE(param_get_string(text, "MEMO_TEST_KNOB"));
    EXPECT_EQ(config_change_count(), count);
    EXPECT_EQ(remembered_knob(memo, reads), 5);
    EXPECT_EQ(reads, 1);
}

// Each change of the configuration or of the names that choose prefixed
// entries, with the value the remembered lookup must give after it.
TEST_F(ParamInfoTest, MemoReadsAgainAfterEveryChange) {
    // An exchanged text is not copied: it must outlive the configuration.
    static const std::string exchanged = "12";
    struct Case {
        const char* what;
        std::function<void()> change;
        int expected;
    };
    // The order matters, since each case starts from what the one before left. Taking the local
    // name away gives 1, for example, because the MEMOLOCAL entry remains but no longer applies
    // and no bare entry exists since the clear.
    const Case cases[] = {
        {"a stored value", [] { param_table_set("MEMO_TEST_KNOB", "2"); }, 2},
        {"the same name in another case", [] { param_table_set("memo_test_knob", "3"); }, 3},
        {"a checked store", [] { param_store("MEMO_TEST_KNOB", "4"); }, 4},
        {"a value taken away", [] { param_table_set("MEMO_TEST_KNOB", nullptr); }, 1},
        {"an exchanged raw value", [] { param_exchange_raw("MEMO_TEST_KNOB", exchanged.c_str()); }, 12},
        {"an insert into the global set",
         [] {
             MacroSource source{};
             MacroEvalContext ctx;
             init_macro_eval_context(ctx);
             macro_insert("MEMO_TEST_KNOB", "6", config_macro_set(), source, ctx);
         },
         6},
        {"the configuration emptied (a reload)", [] { param_table_clear(); }, 1},
        {"an entry under the local name, then the local name",
         [] {
             param_table_set("MEMOLOCAL.MEMO_TEST_KNOB", "7");
             get_mySubSystem()->setLocalName("MEMOLOCAL");
         },
         7},
        {"the local name taken away", [] { get_mySubSystem()->setLocalName(nullptr); }, 1},
        {"an entry under a program name, then the program's identity",
         [] {
             // This entry stays in the table after the program is renamed, which is why the last
             // case gets 8 just by setting the alternate name.
             param_table_set("MEMOPROG.MEMO_TEST_KNOB", "8");
             set_subsystem_identity("MEMOPROG", SUBSYSTEM_TYPE_TOOL);
         },
         8},
        {"the program renamed in place", [] { get_mySubSystem()->setName("OTHERPROG"); }, 1},
        {"an alternate configuration name", [] { get_mySubSystem()->setAltName("MEMOPROG"); }, 8},
    };
    ConfigMemo<int> memo;
    int reads = 0;
    EXPECT_EQ(remembered_knob(memo, reads), 1);
    for (const Case& c : cases) {
        const uint64_t before = config_change_count();
        c.change();
        // Some changes make two calls, so the count may rise by more than one; the memo must still
        // read just once.
        EXPECT_GT(config_change_count(), before) << c.what;
        const int previous_reads = reads;
        EXPECT_EQ(remembered_knob(memo, reads), c.expected) << c.what;
        EXPECT_EQ(reads, previous_reads + 1) << c.what;
        // And then it is remembered again.
        EXPECT_EQ(remembered_knob(memo, reads), c.expected) << c.what;
        EXPECT_EQ(reads, previous_reads + 1) << c.what;
    }
}

}  // namespace
