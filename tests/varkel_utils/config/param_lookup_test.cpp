// The typed lookups over the real global configuration and compiled
// defaults: lookup order, expressions, ranges, booleans, doubles, the
// messages of bad values (through the configuration's fatal hook, and once
// as a real stop), origins, walks, programs and configured record
// attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "varkel_utils/config/config_services.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/files/remap_file_name.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_internal.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/config_version_services.h"

namespace {

// Checks the typed lookups over the real configuration set and the compiled defaults, mostly as
// tables of rows that each start from an emptied set. The fixture installs throw_stop as the fatal
// hook, so a bad value becomes a ConfigStop exception whose message stop_message returns and
// expect_outcome compares. The configuration, the subsystem identity and the hook are global, so
// SetUp and TearDown reset or restore all three. Later tests go on to program lookup, record
// attributes and callers such as the log set-up, and the final death test runs without the fixture
// to see the process really exit.
struct ConfigStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The hook must not return to the lookup that called it. Throwing keeps that promise and still
// lets the test go on; the exception holds its own copy of the message.
[[noreturn]] void throw_stop(const char* message) { throw ConfigStop(message); }

class ParamLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_macro_set_clear();
        reset_mySubSystem();
        previous_hook_ = set_config_fatal_hook(throw_stop);
    }
    void TearDown() override {
        // Putting the earlier hook back keeps the exception out of tests that do not use this
        // fixture and have nothing to catch it.
        set_config_fatal_hook(previous_hook_);
        config_macro_set_clear();
        reset_mySubSystem();
    }

    // Copies the malloc'd text into a string and frees it; null, which means no value, becomes
    // "(null)".
    static std::string str(const char* name) {
        char* v = param_get_string(name);
        std::string out = v ? v : "(null)";
        free(v);
        return out;
    }

    // The message of the stop that call makes, or "(no stop)".
    template <typename Call>
    static std::string stop_message(Call call) {
        // Only ConfigStop is caught, so any other exception still reaches the test framework as a
        // failure.
        try {
            call();
        } catch (const ConfigStop& stop) {
            return stop.what();
        }
        return "(no stop)";
    }

    // Runs call: with stop, expects a stop whose message holds it; without,
    // expects none and runs check.
    template <typename Call, typename Check>
    static void expect_outcome(const char* stop, Call call, Check check) {
        std::string message = stop_message(call);
        // With an expected stop, check is skipped, because the call never got as far as assigning
        // its result. The text only has to occur in the message, so rows may give just the telling
        // part.
        if (stop) {
            EXPECT_NE(message.find(stop), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, "(no stop)");
            check();
        }
    }

    ConfigFatalHook previous_hook_ = nullptr;
};

TEST_F(ParamLookupTest, LookupOrder) {
    param_store("LOOKUP_KEY", "bare");
    EXPECT_EQ(str("LOOKUP_KEY"), "bare");
    // The running program is the tool: its prefixed entry wins.
    param_store("TOOL.LOOKUP_KEY", "program");
    // The lower-case name finds the same entries, as names match in any case.
    EXPECT_EQ(str("lookup_key"), "program");
    get_mySubSystem()->setName("NEGOTIATOR");
    EXPECT_EQ(str("LOOKUP_KEY"), "bare");
    get_mySubSystem()->setLocalName("N2");
    // Three entries now exist, and the local name's wins: N2. comes before the program's prefix,
    // which comes before the bare name.
    param_store("N2.LOOKUP_KEY", "local");
    EXPECT_EQ(str("LOOKUP_KEY"), "local");
}

// The compiled defaults hold a row for this setting under MASTER. It answers false although the
// bare entry says true, and only an entry stored with the MASTER prefix overrides it. Each
// fallback is the opposite of the expected answer, so neither result can come from the fallback.
TEST_F(ParamLookupTest, SubsystemOverrideRowsBeatABareSetting) {
    get_mySubSystem()->setName("MASTER");
    param_store("ENABLE_LODAX_CACHING", "true");
    EXPECT_FALSE(param_get_bool("ENABLE_LODAX_CACHING", true));
    param_store("MASTER.ENABLE_LODAX_CACHING", "true");
    EXPECT_TRUE(param_get_bool("ENABLE_LODAX_CACHING", false));
}

TEST_F(ParamLookupTest, EmptyValuesCountAsUnset) {
    param_store("EMPTY_KEY", "");
    // This text is not empty itself but expands to nothing, and the lookups judge the expanded
    // value.
    param_store("EXPANDS_EMPTY", "$(EMPTY_KEY)");
    for (const char* name : {"EMPTY_KEY", "EXPANDS_EMPTY", "NEVER_SET_KEY"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(str(name), "(null)");
        EXPECT_FALSE(param_is_set(name));
        EXPECT_EQ(param_get_int(name, 17), 17);
        EXPECT_TRUE(param_get_bool(name, true));
        EXPECT_EQ(param_get_double(name, 2.5), 2.5);
        std::string out;
        // The return value says whether the setting was there; the output gets the fallback even
        // when the answer is false.
        EXPECT_FALSE(param_get_string(out, name, "fallback"));
        EXPECT_EQ(out, "fallback");
    }
    // The raw lookup does not expand, so it still sees the reference, while an entry stored as
    // empty gives null here too.
    EXPECT_EQ(param_lookup_raw("EXPANDS_EMPTY"), std::string("$(EMPTY_KEY)"));
    EXPECT_EQ(param_lookup_raw("EMPTY_KEY"), nullptr);
    // A compiled default counts as set.
    EXPECT_TRUE(param_is_set("COLLECTOR_PORT"));
}

// A setting without a compiled default logs a line at every lookup, and a
// program that never configures its log queues each one.  Every setting the
// library reads has a row that answers with the value its reader uses, so a
// lookup loop in such a program leaves the queue empty.
TEST_F(ParamLookupTest, SettingsTheLibraryReadsAnswerFromTheTableWithoutALogLine) {
    // Booleans are kept as 0 or 1 in value, so a single column serves both kinds of row.
    const struct {
        const char* name;
        bool is_bool;
        int value;
    } settings[] = {
        {"ALLOW_SCRIPTS_TO_RUN_AS_EXECUTABLES", true, 1},
        {"ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES", true, 0},
        {"BRX_RECONNECT_ALLOWED_FROM_ANY_IP", true, 0},
        {"BRX_RECONNECT_TIME", false, 60},
        {"CLAIM_PAIRED_SLOT", true, 1},
        {"ENABLE_USERLOG_FSYNC", true, 1},
        {"EVENT_LOG_FORCE_CLOSE", true, 1},
        {"FAKE_CREATE_THREAD", true, 1},
        {"FILE_TRANSFER_MAX_DOWNLOAD_MB", false, -1},
        {"LOCK_FILE_UPDATE_INTERVAL", false, 28800},
        {"MAX_EVENT_LOG", false, 1000000},
        {"MEMORY", false, 0},
        {"NOT_RESPONDING_WANT_CORE", true, 0},
        {"PIDVANE_BUSY_TIMEOUT", false, 300},
        {"PIDVANE_READY_TIMEOUT", false, 120},
        {"PIPE_WAIT_TIMEOUT", false, 300},
        {"RECORD_MAX_INCOMING_ATTRIBUTES", false, 1000000},
        {"RESERVED_DISK", false, 0},
        {"RESERVED_MEMORY", false, 0},
        {"SEC_MAX_INCOMING_SESSIONS", false, 5000},
        {"SEC_TCP_SESSION_DEADLINE", false, 120},
        {"SERVICE_COMMAND_SOCKET_MAX_SOCKET_INDEX", false, 0},
        {"SHARED_ENDPOINT_MAX_ACCEPTS_PER_CYCLE", false, 8},
        {"SKIP_WINDOWS_LOGON_NETWORK", true, 0},
        {"SOFT_KILL_TIMEOUT", false, 60},
        {"STRICT_LODAX_EVALUATION", true, 0},
        {"SUSPEND_CONFIRM_TIMEOUT", false, 60},
        {"TCP_MESSAGE_MAX_BYTES", false, 512 * 1024 * 1024},
        {"TCP_MESSAGE_MAX_PACKETS", false, 1024 * 1024},
        {"THREAD_WORKER_POOL_SIZE", false, 0},
        {"TIMEOUT_MULTIPLIER", false, 0},
        {"UDP_LOOPBACK_FRAGMENT_SIZE", false, 59974},
        {"UDP_NETWORK_FRAGMENT_SIZE", false, 1000},
        {"UDP_REASSEMBLY_MAX_BYTES", false, 64 * 1024 * 1024},
        {"UDP_REASSEMBLY_MAX_FRAGMENTS", false, 8192},
        {"UDP_REASSEMBLY_MAX_MESSAGES", false, 256},
        {"USE_PSS", true, 0},
        {"USE_SUPER_PORT", true, 0},
        {"VARKEL_FSYNC", true, 1},
        {"VARKEL_Q_INFER_TOVRIN_AUTHENTICATION", true, 1},
    };
    // Starting the log over drops lines that earlier tests may have queued, so that a line found
    // below comes from these lookups.
    reset_debug_log();
    const PendingQueue& pending = debug_log_state().pending;
    for (int round = 0; round < 100; ++round) {
        for (const auto& s : settings) {
            SCOPED_TRACE(s.name);
            // The reader's own fallback is the opposite: the row must answer.
            if (s.is_bool) {
                EXPECT_EQ(param_get_bool(s.name, s.value == 0), s.value != 0);
            } else {
                // The full int range keeps the passed limits from refusing a row's value, such as
                // -1 or 512 * 1024 * 1024.
                EXPECT_EQ(param_get_int(s.name, s.value + 1, INT32_MIN, INT32_MAX), s.value);
            }
            // Stops at the first queued line and prints it. The text after << is evaluated only on
            // failure, so front() is never called on an empty queue.
            ASSERT_TRUE(pending.empty()) << pending.head.front().text;
        }
    }
    reset_debug_log();
}

// One call of param_get_int on COLLECTOR_PORT. When stop is set, expected is not looked at.
struct IntRow {
    const char* value;  // null: unset
    // In the order in which param_get_int takes them after the name.
    int default_value, min_value, max_value;
    // With false the passed range rules: 70000 against 0 to 100 is reported with that range, not
    // with 0 to 65535.
    bool use_table;
    int expected;      // when no stop
    const char* stop;  // part of the stop's message, or null
};

// Values are expressions, so "9*1024" gives 9216, and both limits are inclusive: -10 and 10 pass
// in the range -10 to 10. Two failures are kept apart: "1 +" cannot be parsed, while "abc" parses
// but does not yield an integer. A number too large for an int has a message of its own, even when
// the range is the full one.
TEST_F(ParamLookupTest, IntegerTable) {
    const IntRow rows[] = {
        {nullptr, 9618, 0, 65535, true, 9618, nullptr},
        {"9618 ", 1, 0, 65535, true, 9618, nullptr},
        {"9*1024", 1, 0, 65535, true, 9216, nullptr},
        {"-5", 0, -10, 10, false, -5, nullptr},
        {"10", 0, -10, 10, false, 10, nullptr},
        {"-10", 0, -10, 10, false, -10, nullptr},
        {"70000", 9618, 0, 65535, true, 0,
         "COLLECTOR_PORT in the varkel configuration is too high (70000).  Please set it to an integer in the "
         "range 0 to 65535 (default 9618)."},
        {"70000", 9618, 0, 100, false, 0, "is too high (70000).  Please set it to an integer in the range 0 to 100"},
        {"-1", 5, 0, 100, false, 0,
         "COLLECTOR_PORT in the varkel configuration is too low (-1).  Please set it to an integer in the range 0 "
         "to 100 (default 5)."},
        {"abc", 5, 0, 100, false, 0,
         "Invalid result (not an integer) for COLLECTOR_PORT (abc) in varkel configuration.  Please set it to an "
         "integer expression in the range 0 to 100 (default 5)."},
        {"1 +", 5, 0, 100, false, 0, "Invalid expression for COLLECTOR_PORT (1 +) in varkel configuration."},
        {"99999999999", 5, INT32_MIN, INT32_MAX, false, 0,
         "COLLECTOR_PORT in the varkel configuration is out of bounds for an integer (99999999999)."},
    };
    for (const IntRow& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        // Without this, the value of the row before would still be there for an unset row.
        config_macro_set_clear();
        if (row.value) param_store("COLLECTOR_PORT", row.value);
        // No row expects this number, so a call that returned without a proper value would show
        // up.
        int got = -12345;
        expect_outcome(
            row.stop,
            [&] {
                got = param_get_int("COLLECTOR_PORT", row.default_value, row.min_value, row.max_value, row.use_table);
            },
            [&] { EXPECT_EQ(got, row.expected); });
    }
}

TEST_F(ParamLookupTest, IntExReportsWhereTheValueCameFrom) {
    int value = 3;
    // Without the use of a default the caller's variable keeps its 3; with it, the next call
    // writes 7. Both return false, because the result tells whether the setting was there and not
    // whether value was written.
    EXPECT_FALSE(param_get_int_ex("UNSET_COUNT", value, false, 7, false, 0, 0, nullptr, nullptr, false));
    EXPECT_EQ(value, 3);
    EXPECT_FALSE(param_get_int_ex("UNSET_COUNT", value, true, 7, false, 0, 0, nullptr, nullptr, false));
    EXPECT_EQ(value, 7);
    param_store("SET_COUNT", "2+2");
    // The expression gives 4, which is accepted although both limits are 0, since the false before
    // them turns the range check off.
    EXPECT_TRUE(param_get_int_ex("SET_COUNT", value, true, 7, false, 0, 0, nullptr, nullptr, false));
    EXPECT_EQ(value, 4);
    // A long row read as an int: its default serves, and its range (none).
    EXPECT_EQ(param_get_int("MORVANE_DEFAULT_LEASE_DURATION", 1, 0, 10), 3000);
}

// In rows with a stop, expected is never compared; it only decides what got starts as.
struct BoolRow {
    const char* value;
    bool default_value;
    bool expected;
    const char* stop;
};

// Constant expressions count as booleans too: "1 == 1" is true and "0" is false. Everyday words
// such as "yes" are refused, and the message names the default the caller passed.
TEST_F(ParamLookupTest, BooleanTable) {
    const BoolRow rows[] = {
        {nullptr, true, true, nullptr},
        {nullptr, false, false, nullptr},
        {"True  ", false, true, nullptr},
        {"false", true, false, nullptr},
        {"0", true, false, nullptr},
        {"1 == 1", false, true, nullptr},
        {"yes", true, false,
         "BOOL_KEY in the varkel configuration  is not a valid boolean (\"yes\").  Please set it to True or False "
         "(default is True)"},
        {"maybe", false, false, "(default is False)"},
    };
    for (const BoolRow& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        config_macro_set_clear();
        if (row.value) param_store("BOOL_KEY", row.value);
        // Starting from the opposite makes the check fail if the lookup never assigns a result.
        bool got = !row.expected;
        expect_outcome(
            row.stop, [&] { got = param_get_bool("BOOL_KEY", row.default_value); },
            [&] { EXPECT_EQ(got, row.expected); });
    }
}

TEST_F(ParamLookupTest, BooleanShortcutsAndPredicates) {
    param_store("FAST", "Tomorrow");
    EXPECT_TRUE(param_get_bool_fast("FAST", false));
    // "fine" counts as false although it is not the word false; the fallback of true shows that
    // the value decided.
    param_store("FAST", "fine");
    EXPECT_FALSE(param_get_bool_fast("FAST", true));
    // The fallback is reduced to a truth value, so 5 comes back as 1.
    EXPECT_EQ(param_get_bool_int("UNSET_FLAG", 5), 1);
    param_store("FLAG_T", "TRUE");
    param_store("FLAG_F", "false");
    param_store("FLAG_BAD", "sideways");
    EXPECT_TRUE(param_is_true("FLAG_T"));
    EXPECT_FALSE(param_is_false("FLAG_T"));
    EXPECT_TRUE(param_is_false("FLAG_F"));
    // A value that is neither true nor false makes both predicates answer false. They do not stop
    // on it, or the hook's exception would end this test. So a false from param_is_true does not
    // mean that the setting is false.
    EXPECT_FALSE(param_is_true("FLAG_BAD"));
    EXPECT_FALSE(param_is_false("FLAG_BAD"));
    EXPECT_FALSE(param_is_true("UNSET_FLAG"));
}

// The name varies by row here because the two settings differ in their compiled ranges.
struct DoubleRow {
    const char* name;
    const char* value;
    double expected;
    const char* stop;
};

// The call passes a fallback of 7 and a range of 0 to 3, but the compiled row overrules both.
// Unset, DEFAULT_PRIO_FACTOR gives 1000, and -12.5 and 5 pass outside the caller's range. For
// PERIODIC_EXPR_TIMESLICE the row allows 0 to 1, so 1.5 stops although the caller would accept it,
// while 1.0 passes as the inclusive limit.
TEST_F(ParamLookupTest, DoubleTable) {
    const DoubleRow rows[] = {
        {"DEFAULT_PRIO_FACTOR", nullptr, 1000.0, nullptr},
        {"DEFAULT_PRIO_FACTOR", "0", 0.0, nullptr},
        {"DEFAULT_PRIO_FACTOR", "-12.5", -12.5, nullptr},
        {"DEFAULT_PRIO_FACTOR", "2.5*2", 5.0, nullptr},
        {"PERIODIC_EXPR_TIMESLICE", "1.0", 1.0, nullptr},
        {"PERIODIC_EXPR_TIMESLICE", "1.5", 0,
         "PERIODIC_EXPR_TIMESLICE in the varkel configuration is too high (1.5).  Please set it to a number in the "
         "range 0 to 1 (default 0.01)."},
        {"PERIODIC_EXPR_TIMESLICE", "-0.5", 0, "is too low (-0.5)"},
        {"PERIODIC_EXPR_TIMESLICE", "\"text\"", 0, "Invalid result (not a number) for PERIODIC_EXPR_TIMESLICE"},
    };
    for (const DoubleRow& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " = " + (row.value ? row.value : "(unset)"));
        config_macro_set_clear();
        if (row.value) param_store(row.name, row.value);
        double got = -1;
        expect_outcome(
            row.stop, [&] { got = param_get_double(row.name, 7.0, 0.0, 3.0); },
            [&] { EXPECT_DOUBLE_EQ(got, row.expected); });
    }
}

TEST_F(ParamLookupTest, RequiredValue) {
    // The free is reached only if the lookup returns, so a missing stop shows as "(no stop)" and
    // does not leak.
    EXPECT_EQ(stop_message([] { free(param_get_required("NEEDED_KEY")); }),
              "Please define config file entry to non-null value: NEEDED_KEY");
    param_store("NEEDED_KEY", "here");
    char* v = param_get_required("NEEDED_KEY");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "here");
    free(v);
}

TEST_F(ParamLookupTest, ValueEqualToItsDefaultIsAnsweredByTheDefault) {
    param_store("COLLECTOR_PORT", "9618");
    // Storing the default value leaves no entry in the set, so code that searches the set directly
    // sees nothing, while the lookups still answer 9618. The 1 passed below as fallback shows that
    // the compiled row answers.
    EXPECT_EQ(find_macro_item("COLLECTOR_PORT", nullptr, config_macro_set()), nullptr);
    EXPECT_EQ(param_get_int("COLLECTOR_PORT", 1, 0, 65535), 9618);
    MyString used;
    EXPECT_STREQ(param_lookup_with_origin("COLLECTOR_PORT", nullptr, nullptr, used), "9618");
    EXPECT_STREQ(used.c_str(), "COLLECTOR_PORT");
}

// Besides the value, the lookup reports in used the full name of the entry that answered, prefix
// included, and on request the compiled default and the entry's metadata.
TEST_F(ParamLookupTest, OriginOfAValue) {
    param_store("ORIGIN_KEY", "x");
    MyString used;
    std::string def;
    EXPECT_STREQ(param_lookup_with_origin("ORIGIN_KEY", "TOVRIN", nullptr, used, &def), "x");
    EXPECT_STREQ(used.c_str(), "ORIGIN_KEY");
    // The key has no compiled default, so def comes back empty.
    EXPECT_EQ(def, "");
    param_store("TOVRIN.ORIGIN_KEY", "y");
    // The prefix is given in lower case, yet used holds the name as it was stored.
    EXPECT_STREQ(param_lookup_with_origin("ORIGIN_KEY", "tovrin", nullptr, used), "y");
    EXPECT_STREQ(used.c_str(), "TOVRIN.ORIGIN_KEY");
    MacroMeta meta{};
    // Nothing is stored for this key, so the answer is the compiled row for MASTER. The metadata
    // says so through both its source id and its flag.
    EXPECT_STREQ(param_lookup_with_origin("ENABLE_LODAX_CACHING", "master", nullptr, used, &def, &meta), "false");
    EXPECT_STREQ(used.c_str(), "MASTER.ENABLE_LODAX_CACHING");
    EXPECT_EQ(def, "false");
    EXPECT_EQ(meta.source_id, MACRO_SOURCE_DEFAULT);
    EXPECT_TRUE(meta.flags & MACRO_META_FROM_DEFAULTS);
    EXPECT_EQ(param_lookup_with_origin("NO_SUCH_KEY_ANYWHERE", nullptr, nullptr, used), nullptr);
    // A failed lookup clears used, so the name from the call before does not linger.
    EXPECT_STREQ(used.c_str(), "");
}

TEST_F(ParamLookupTest, ExchangeRaw) {
    // The set keeps the pointer it is given and makes no copy, so the text must live as long as
    // the entry. EXPECT_EQ on two char pointers below compares addresses, which proves this.
    static const char kMine[] = "mine";
    EXPECT_EQ(param_exchange_raw("EXCHANGED_KEY", nullptr), nullptr);
    const char* previous = param_exchange_raw("EXCHANGED_KEY", kMine);
    // For a name that had no entry the previous value is an empty text, not null. Handing it back,
    // as done below, leaves the key reading as unset.
    EXPECT_STREQ(previous, "");
    EXPECT_EQ(param_lookup_raw("EXCHANGED_KEY"), kMine);
    EXPECT_EQ(param_exchange_raw("EXCHANGED_KEY", previous), kMine);
    EXPECT_EQ(param_lookup_raw("EXCHANGED_KEY"), nullptr);
}

TEST_F(ParamLookupTest, ListsAndExpansion) {
    // Commas, blanks, tabs and line ends all separate names. The second "a" is a duplicate, which
    // leaves a, B and c.
    param_store("NAME_LIST", "a, B\tc\n a");
    AttrNameSet names;
    EXPECT_TRUE(param_get_name_set("NAME_LIST", names));
    EXPECT_EQ(names.size(), 3u);
    EXPECT_FALSE(param_get_name_set("UNSET_LIST", names));

    StringList list("A", ",");
    // The flag chooses whether case is ignored. With false, "A" and "a" are different items, so
    // the list grows to four; with true, "a" is taken as already there.
    EXPECT_TRUE(param_append_unique("NAME_LIST", list, false));
    EXPECT_EQ(list.number(), 4);  // A, a, B, c
    StringList nocase("A", ",");
    EXPECT_TRUE(param_append_unique("NAME_LIST", nocase, true));
    EXPECT_EQ(nocase.number(), 3);  // A, B, c
    // The result says whether anything was added, so the same call a second time gives false.
    EXPECT_FALSE(param_append_unique("NAME_LIST", nocase, true));

    param_store("BASE", "/opt");
    char* expanded = param_expand_text("$(BASE)/bin");
    ASSERT_NE(expanded, nullptr);
    EXPECT_STREQ(expanded, "/opt/bin");
    free(expanded);

    bool result = false;
    std::string error;
    EXPECT_TRUE(param_eval_condition("defined BASE", result, "", "", error));
    EXPECT_TRUE(result);
    // False means that the condition could not be evaluated, with the reason in error. It is not
    // the outcome of the condition, which goes to result and is not looked at after a failure.
    EXPECT_FALSE(param_eval_condition("BASE > 3", result, nullptr, nullptr, error));
    EXPECT_EQ(error, "complex conditionals are not supported");

    std::string out;
    // The value is evaluated as an expression and its string result returned, here "ab"; an unset
    // name returns false and still fills in the fallback.
    param_store("STRING_EXPR", "strcat(\"a\", \"b\")");
    EXPECT_TRUE(param_eval_string(out, "STRING_EXPR", "d"));
    EXPECT_EQ(out, "ab");
    EXPECT_FALSE(param_eval_string(out, "UNSET_EXPR", "d"));
    EXPECT_EQ(out, "d");
}

TEST_F(ParamLookupTest, WalksByPattern) {
    param_store("WALK_ONE", "1");
    param_store("WALK_TWO", "2");
    std::vector<std::string> names;
    // The names are added to the vector and the count is returned.
    EXPECT_EQ(param_names_by_regex("^WALK_", names), 2);
    EXPECT_EQ(names, (std::vector<std::string>{"WALK_ONE", "WALK_TWO"}));
    // The walk gives each entry with its origin.
    struct Seen {
        std::vector<std::string> rows;
    } seen;
    // The callback captures nothing, so its state travels through the user pointer, here &seen.
    // The flag leaves the compiled defaults out of the walk, and a false from the callback ends
    // it, which is why only WALK_ONE is recorded although WALK_TWO matches as well.
    param_for_each_matching(
        "^WALK_", MACRO_ITER_NO_DEFAULTS,
        [](void* user, MacroSetIterator& it) {
            int uses = 0, refs = 0, line = 0;
            std::string source;
            const char* raw = param_iter_origin(it, uses, refs, source, line);
            static_cast<Seen*>(user)->rows.push_back(std::string(macro_iter_key(it)) + "=" + raw + "@" +
                                                     std::to_string(line));
            return false;  // stops after the first
        },
        &seen);
    EXPECT_EQ(seen.rows, (std::vector<std::string>{"WALK_ONE=1@-2"}));
    names.clear();
    // Defaults take part too.
    EXPECT_GE(param_names_by_regex("^COLLECTOR_PORT$", names), 1);
}

TEST_F(ParamLookupTest, ResolveProgram) {
    struct Row {
        const char* value;  // null: unset (the key is the name itself)
        const char* key;
        bool resolved;
    };
    // A bare name is searched for, and a full path is accepted as it stands. "./sh" has a slash
    // but is not a full path, so it is refused. When the setting is unset the key itself is the
    // program name, so "sh" resolves and the empty key does not.
    const Row rows[] = {
        {"sh", "MAIL_PROGRAM", true},    {"/opt/mail/sendmail", "MAIL_PROGRAM", true},
        {"./sh", "MAIL_PROGRAM", false}, {"no_such_program_here", "MAIL_PROGRAM", false},
        {nullptr, "sh", true},           {nullptr, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : row.key);
        config_macro_set_clear();
        if (row.value) param_store(row.key, row.value);
        char* got = param_resolve_program(row.key);
        EXPECT_EQ(got != nullptr, row.resolved);
        if (got != nullptr && row.value && row.value[0] == '/') {
            EXPECT_STREQ(got, row.value);
        }
        // These are the rows where a search took place. The path found is also written back to the
        // configuration under the key, so the next lookup of the key gives the full path, not
        // "sh".
        if (got != nullptr && (!row.value || row.value[0] != '/')) {
            std::string path = got;
            EXPECT_TRUE(path == "/usr/bin/sh" || path == "/bin/sh") << path;
            char* stored = param_get_string(row.key);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(path, stored);
            free(stored);
        }
        free(got);
    }
}

// An executable is put in a fresh directory under /tmp that is first in PATH and is also the
// current directory. The program must still not be found, by way of PATH, of "." or of the working
// directory.
TEST_F(ParamLookupTest, ResolveProgramNeverTakesAnUntrustedDirectory) {
    char dir[] = "/tmp/varkel_prog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string program = std::string(dir) + "/planted_tool";
    FILE* f = fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\n", f);
    fclose(f);
    chmod(program.c_str(), 0755);
    const char* old_path = getenv("PATH");
    // Copied before PATH is changed, because setenv may invalidate the text that getenv returned.
    std::string saved = old_path ? old_path : "";
    setenv("PATH", (std::string(dir) + ":.:" + saved).c_str(), 1);
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir), 0);
    param_store("PLANTED", "planted_tool");
    char* got = param_resolve_program("PLANTED");
    // An EXPECT and not an ASSERT, so that a failure still runs the lines below, which restore the
    // directory and PATH and remove the files.
    EXPECT_EQ(got, nullptr);
    free(got);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    setenv("PATH", saved.c_str(), 1);
    unlink(program.c_str());
    rmdir(dir);
}

TEST_F(ParamLookupTest, ConfiguredAttributesIntoARecord) {
    install_config_version_services();
    // Both lists are read, one split at the comma and one at the blank, and each name in them is
    // itself a setting whose value is the attribute's expression. Size appears in both.
    param_store("TOOL_ATTRS", "Color, Size");
    param_store("TOOL_EXPRS", "Size Weight");
    // The inner quotes are part of the value and make the expression a string; without them it
    // would be a reference to an attribute named red.
    param_store("Color", "\"red\"");
    param_store("Size", "3");
    param_store("P_Size", "4");
    // This does not parse, so the attribute is left out of the record while the others still go
    // in, and nothing stops.
    param_store("Weight", "(1 +");
    compat_lodax::Lodax ad;
    insert_config_attrs_into_ad(&ad, nullptr);
    std::string color;
    long long size = 0;
    EXPECT_TRUE(ad.LookupString("Color", color));
    EXPECT_EQ(color, "red");
    EXPECT_TRUE(ad.LookupIntValue("Size", size));
    EXPECT_EQ(size, 3);
    EXPECT_EQ(ad.Lookup("Weight"), nullptr);
    std::string version, platform;
    EXPECT_TRUE(ad.LookupString("VarkelVersion", version));
    // rfind from position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(version.rfind("$VarkelVersion:", 0), 0u) << version;
    EXPECT_TRUE(ad.LookupString("VarkelPlatform", platform));

    compat_lodax::Lodax prefixed;
    // With the prefix P, the value of P_Size is taken in place of Size, giving 4 and not 3.
    insert_config_attrs_into_ad(&prefixed, "P");
    EXPECT_TRUE(prefixed.LookupIntValue("Size", size));
    EXPECT_EQ(size, 4);
}

// ------------------------------------------------------------ callers

TEST_F(ParamLookupTest, BadValuesOfExistingCallersStopThroughTheHook) {
    struct Row {
        const char* key;
        const char* value;
        const char* stop;
    };
    const Row rows[] = {
        {"MAX_NUM_TOOL_LOG", "abc", "Invalid result (not an integer) for MAX_NUM_TOOL_LOG (abc)"},
        {"LOG_TO_SYSLOG", "maybe", "LOG_TO_SYSLOG in the varkel configuration  is not a valid boolean (\"maybe\")"},
        {"TOOL_LOG_KEEP_OPEN", "x", "TOOL_LOG_KEEP_OPEN in the varkel configuration  is not a valid boolean"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        config_macro_set_clear();
        param_store(row.key, row.value);
        DebugOutputSettings settings[4];
        // These settings are read inside the log set-up, not by the test, so the stop has to pass
        // through configure_debug_log to get here.
        std::string message = stop_message([&] { configure_debug_log("TOOL", settings, 4); });
        EXPECT_NE(message.find(row.stop), std::string::npos) << message;
    }

    config_macro_set_clear();
    param_store("MAX_REMAP_RECURSIONS", "abc");
    MyString out;
    // The limit is read when a file name is remapped, so even a short rule such as a=b meets the
    // bad value.
    EXPECT_NE(stop_message([&] {
                  remap_file_name("a=b", "a", out);
              }).find("Invalid result (not an integer) for MAX_REMAP_RECURSIONS (abc)"),
              std::string::npos);
}

TEST_F(ParamLookupTest, LogFileThatCannotBeOpenedStopsThroughTheHookAndKeepsTheLog) {
    char dir[] = "/tmp/varkel_cfglog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string good = std::string(dir) + "/ToolLog";
    reset_debug_log();
    param_store("MAX_DEFAULT_LOG", "");
    param_store("TOOL_LOG", good.c_str());
    configure_debug_log("TOOL", nullptr, 0);

    // The directory does not exist, so the file cannot be created and the second set-up fails
    // after the first one succeeded.
    param_store("TOOL_LOG", "/nonexistent/dir/ToolLog");
    EXPECT_EQ(stop_message([] { configure_debug_log("TOOL", nullptr, 0); }),
              "Cannot open log file '/nonexistent/dir/ToolLog'");
    // The outputs in force before the failed set-up stay in force.
    dprintf(D_ALWAYS, "still logging\n");
    // Reading the first file back shows that the line went there.
    std::ifstream in(good);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("still logging"), std::string::npos) << all;

    // The log is reset before its file and directory are removed, so this test's output is not
    // left in force for the next one.
    reset_debug_log();
    unlink(good.c_str());
    rmdir(dir);
}

// Uses plain TEST, so throw_stop is not installed and the real stop ends the child process with
// code 4. Without the fixture, the test has to clear the configuration itself, before and after.
TEST(ParamLookupDeathTest, ProgramStopsWithTheMessage) {
    config_macro_set_clear();
    param_store("COLLECTOR_PORT", "70000");
    EXPECT_EXIT(param_get_int("COLLECTOR_PORT", 9618, 0, 65535), ::testing::ExitedWithCode(4),
                "COLLECTOR_PORT in the varkel configuration is too high \\(70000\\)");
    config_macro_set_clear();
}

}  // namespace
