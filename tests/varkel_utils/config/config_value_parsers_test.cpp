// The configuration value readers: which texts are read literally, which
// go through expression evaluation (against the caller's records), and the
// error codes of texts that are neither.
#include "varkel_utils/config/config_value_parsers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "varkel_utils/record/compat_lodax.h"

namespace {

struct BoolCase {
    const char* text;
    bool ok;
    bool value;
    int error;
};

TEST(ConfigValueParsers, Booleans) {
    const BoolCase cases[] = {
        {"TRUE", true, true, 0},
        {"true", true, true, 0},
        {"1", true, true, 0},
        {"false ", true, false, 0},
        {"False\t\n", true, false, 0},
        {"0", true, false, 0},
        // Not literal: evaluated as expressions.
        {"1 == 1", true, true, 0},
        {"2 > 3", true, false, 0},
        {"10", true, true, 0},
        {"0.0", true, false, 0},
        {"truex", false, false, 2},  // an attribute nothing defines
        {"yes", false, false, 2},
        {"\"text\"", false, false, 2},
        {"1 +", false, false, 1},
        {"", false, false, 1},
    };
    for (const BoolCase& c : cases) {
        bool value = !c.value;
        int error = -1;
        EXPECT_EQ(parse_config_bool(c.text, value, nullptr, nullptr, nullptr, &error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

struct LongCase {
    const char* text;
    bool ok;
    long long value;
    int error;
};

TEST(ConfigValueParsers, Integers) {
    const LongCase cases[] = {
        {"9618 ", true, 9618, 0},   {"  -42", true, -42, 0},       {"9223372036854775807", true, LLONG_MAX, 0},
        {"9*1024", true, 9216, 0},  {"7.9", true, 7, 0},   // a real is truncated
        {"-7.9", true, -7, 0},      {"true", true, 1, 0},  // a boolean counts as 0 or 1
        {"12 apples", false, 0, 1}, {"UNKNOWN_NAME", false, 0, 2}, {"\"12\"", false, 0, 2},
        {"", false, 0, 1},
    };
    for (const LongCase& c : cases) {
        long long value = -1;
        int error = -1;
        EXPECT_EQ(parse_config_long(c.text, value, nullptr, nullptr, nullptr, &error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -1) << c.text << ": the out value is written only on success";
    }
}

struct DoubleCase {
    const char* text;
    bool ok;
    double value;
    int error;
};

TEST(ConfigValueParsers, Reals) {
    const DoubleCase cases[] = {
        {"2.5", true, 2.5, 0},   {" -1e3 ", true, -1000.0, 0}, {"1/4.0", true, 0.25, 0},       {"3", true, 3.0, 0},
        {"false", true, 0.0, 0}, {"2.5x", false, 0, 1},        {"Unknown * 2.5", false, 0, 2}, {"(", false, 0, 1},
    };
    for (const DoubleCase& c : cases) {
        double value = -1;
        int error = -1;
        EXPECT_EQ(parse_config_double(c.text, value, nullptr, nullptr, nullptr, &error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

TEST(ConfigValueParsers, ANullTextIsNotAValue) {
    bool b = false;
    long long l = 0;
    double d = 0;
    int error = 0;
    EXPECT_FALSE(parse_config_bool(nullptr, b, nullptr, nullptr, nullptr, &error));
    EXPECT_EQ(error, 1);
    EXPECT_FALSE(parse_config_long(nullptr, l, nullptr, nullptr, nullptr));
    EXPECT_FALSE(parse_config_double(nullptr, d, nullptr, nullptr, nullptr));
}

// Expressions see the "me" record's attributes and the target record's.
TEST(ConfigValueParsers, ExpressionsSeeTheCallersRecords) {
    compat_lodax::Lodax me;
    me.InsertAttrText("Memory = 2048");
    me.InsertAttrText("Ready = true");
    compat_lodax::Lodax target;
    target.InsertAttrText("Cpus = 4");

    long long l = 0;
    EXPECT_TRUE(parse_config_long("Memory * 2", l, &me, nullptr, nullptr));
    EXPECT_EQ(l, 4096);
    EXPECT_TRUE(parse_config_long("Memory / TARGET.Cpus", l, &me, &target, "Share"));
    EXPECT_EQ(l, 512);
    bool b = false;
    EXPECT_TRUE(parse_config_bool("Ready && TARGET.Cpus > 2", b, &me, &target, nullptr));
    EXPECT_TRUE(b);
    double d = 0;
    EXPECT_TRUE(parse_config_double("Memory / 1024.0", d, &me, &target, nullptr));
    EXPECT_DOUBLE_EQ(d, 2.0);

    // Without the records the same names are undefined.
    int error = 0;
    EXPECT_FALSE(parse_config_long("Memory * 2", l, nullptr, nullptr, nullptr, &error));
    EXPECT_EQ(error, 2);

    // The expression is stored under the given name, so it cannot read the
    // attribute of me it would replace, and me itself is not changed.
    EXPECT_FALSE(parse_config_long("Memory + 1", l, &me, nullptr, "Memory", &error));
    EXPECT_EQ(error, 2);
    long long memory = 0;
    EXPECT_TRUE(me.LookupIntValue("Memory", memory));
    EXPECT_EQ(memory, 2048);
    EXPECT_EQ(me.Lookup("VarkelLong"), nullptr);
}

}  // namespace
