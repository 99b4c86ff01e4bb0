// Tests of the configuration's change count and the lookups remembered
// under it: every way the global configuration or the program's identity
// changes makes a remembered lookup read again, and lookups alone change
// nothing.
#include "varkel_utils/config/config_memo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"

namespace {

class ConfigMemoTest : public testing::Test {
protected:
    void SetUp() override {
        param_table_clear();
        reset_mySubSystem();
    }
    void TearDown() override {
        param_table_clear();
        reset_mySubSystem();
    }
};

int remembered_knob(ConfigMemo<int>& memo, int& reads) {
    return memo.get([&] {
        ++reads;
        return param_get_int("MEMO_TEST_KNOB", 1);
    });
}

TEST_F(ConfigMemoTest, LookupsAloneKeepTheRememberedValue) {
    param_table_set("MEMO_TEST_KNOB", "5");
    ConfigMemo<int> memo;
    int reads = 0;
    EXPECT_EQ(remembered_knob(memo, reads), 5);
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
TEST_F(ConfigMemoTest, EveryChangeMakesTheLookupReadAgain) {
    // An exchanged text is not copied: it must outlive the configuration.
    static const std::string exchanged = "12";
    struct Case {
        const char* what;
        std::function<void()> change;
        int expected;
    };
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
