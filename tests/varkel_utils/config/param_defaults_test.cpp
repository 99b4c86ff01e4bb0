// Tests of the compiled configuration defaults: the tables' order and
// counts, every constant default text against the value the expression
// language gives it, the typed getters and ranges, the per-program
// overrides, the metaknob tables, and the Linux values of the rows that
// describe the platform.
#include "varkel_utils/config/param_defaults.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "lodax/lodax.h"
#include "lodax/value.h"
#include "varkel_utils/record/record_utils.h"

namespace {

// A strict less-than between neighbours proves two things at once: the rows are in order, and no
// key occurs twice. The same check runs over the general table, the per-program tables and both
// forms of the metaknob tables.
TEST(ParamDefaultsTable, SortedAndUnique) {
    const ParamTableRow* rows = nullptr;
    int count = param_default_table(&rows);
    // The total equals the 238 rows without a default plus the 815 with one that the tests below
    // count, so adding or removing a row means changing those figures as well.
    ASSERT_EQ(count, 1053);
    for (int i = 1; i < count; ++i) {
        EXPECT_LT(param_compare_names(rows[i - 1].key, rows[i].key), 0) << rows[i - 1].key << " " << rows[i].key;
    }
    // Pins how letters are folded. The names first differ at '_' against 'O', and '_' sorts after
    // the capital but before the small letter, so this order holds only if the comparison folds to
    // lower case.
    EXPECT_LT(param_compare_names("ALL_DEBUG", "ALLOW_ADMIN_COMMANDS"), 0);
    // The program tables are ordered by the part of the name before a dot, and the rows inside
    // each of them by the same comparison as the general table.
    for (int i = 1; i < kSubsysParamTableCount; ++i) {
        EXPECT_LT(param_compare_upto_dot(kSubsysParamTables[i - 1].subsystem, kSubsysParamTables[i].subsystem), 0);
    }
    for (int i = 0; i < kSubsysParamTableCount; ++i) {
        const SubsysParamTable& t = kSubsysParamTables[i];
        for (int j = 1; j < t.count; ++j) EXPECT_LT(param_compare_names(t.rows[j - 1].key, t.rows[j].key), 0);
    }
    for (int i = 1; i < kMetaknobCategoryCount; ++i) {
        EXPECT_LT(param_compare_upto_colon(kMetaknobCategories[i - 1].category, kMetaknobCategories[i].category), 0);
    }
    // The flat rows carry whole names such as "FEATURE:GPUs", so they are ordered by the full key
    // and not only up to the colon.
    for (int i = 1; i < kMetaknobFlatCount; ++i) {
        EXPECT_LT(param_compare_names(kMetaknobFlatRows[i - 1].key, kMetaknobFlatRows[i].key), 0);
    }
}

TEST(ParamDefaultsTable, CountsOfRowsTypesRangesAndPaths) {
    std::map<int, int> by_type;
    int without = 0, ranged = 0, paths = 0;
    for (int i = 0; i < kParamDefaultCount; ++i) {
        const ParamTableRow& row = kParamDefaultRows[i];
        // Rows without a default are known keys with nothing to classify, so they are counted
        // apart and do not enter the type, range or path totals.
        if (!row.def) {
            ++without;
            continue;
        }
        // Reset for each row, so a range found on one row cannot be counted again for the next.
        bool r = false;
        ++by_type[param_default_type_ranged(&row, &r)];
        ranged += r;
        paths += param_default_is_path(i);
        if (param_default_is_path(i)) {
            // A path row with a numeric type would be a mistake in the table, since a path only
            // makes sense as text.
            EXPECT_EQ(param_default_type_at(i), PARAM_TYPE_STRING) << row.key;
        }
    }
    // The five type counts, 344, 250, 208, 9 and 4, add up to 815. With these 238 rows they make
    // the 1053 of the whole table, so a row that changes its type moves two of the numbers.
    EXPECT_EQ(without, 238);
    EXPECT_EQ(by_type[PARAM_TYPE_STRING], 344);
    EXPECT_EQ(by_type[PARAM_TYPE_INT], 250);
    EXPECT_EQ(by_type[PARAM_TYPE_BOOL], 208);
    EXPECT_EQ(by_type[PARAM_TYPE_DOUBLE], 9);
    EXPECT_EQ(by_type[PARAM_TYPE_LONG], 4);
    EXPECT_EQ(ranged, 55);
    EXPECT_EQ(paths, 104);
    EXPECT_EQ(kSubsysParamTableCount, 12);
    // Listed in table order, because the loop compares by position. The counts add up to 55, the
    // size of the flat table checked at the end.
    const struct {
        const char* category;
        int count;
    } knobs[] = {{"EXPERIMENTAL", 6}, {"FEATURE", 22}, {"POLICY", 13}, {"ROLE", 5}, {"SECURITY", 4}, {"UPGRADE", 5}};
    // Must stop the test on failure, because the loop below reads six rows of the table.
    ASSERT_EQ(kMetaknobCategoryCount, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(kMetaknobCategories[i].category, knobs[i].category);
        EXPECT_EQ(kMetaknobCategories[i].count, knobs[i].count) << knobs[i].category;
    }
    EXPECT_EQ(kMetaknobFlatCount, 55);
}

// The value the expression language gives a default text in an empty
// record; false when the text is not a constant.
bool constant_value(const char* text, lodax::Value& value) {
    lodax::ExprTree* expr = nullptr;
    // Text that does not parse, for which the parser returns a nonzero result, is reported as not
    // constant and is no failure of the test.
    if (ParseLodaxExpr(text, expr) != 0) return false;
    lodax::Lodax empty;
    bool ok = evaluate_expr_in_records(expr, &empty, nullptr, value);
    // The parsed tree belongs to this function and is freed on both the good and the bad path,
    // before the result of the evaluation is looked at.
    delete expr;
    if (!ok) return false;
    // Evaluation can also succeed with a string or an undefined value; neither can be compared
    // with a stored number, so both count as not constant.
    return value.IsIntegerValue() || value.IsRealValue() || value.IsBooleanValue();
}

TEST(ParamDefaultsTable, TypedValuesAreTheTextsValues) {
    int constants = 0, others = 0;
    for (int i = 0; i < kParamDefaultCount; ++i) {
        const ParamTableRow& row = kParamDefaultRows[i];
        int type = param_default_type_of(&row);
        // Leaves out the strings and also the rows without a default, whose type is -1. The cast
        // further down relies on this, since it reads row.def as one of the four numeric records.
        if (type <= PARAM_TYPE_STRING) continue;
        lodax::Value value;
        // Stays 0 when the text is not a constant, which is just what such rows must store.
        double expected = 0;
        if (constant_value(row.def->text, value)) {
            ++constants;
            long long n = 0;
            bool b = false;
            double d = 0;
            if (value.IsBooleanValue(b)) {
                expected = b ? 1 : 0;
            } else if (value.IsIntegerValue(n)) {
                expected = static_cast<double>(n);
            } else if (value.IsRealValue(d)) {
                expected = d;
            }
            // An integer row stores a whole number, so a real result is cut toward zero before the
            // comparison: 2.7 would be expected as 2.
            if (type == PARAM_TYPE_INT || type == PARAM_TYPE_LONG)
                expected = static_cast<double>(static_cast<long long>(expected));
        } else {
            ++others;
        }
        double stored = 0;
        // The type tells which record def really points to, so each cast is valid only under its
        // own case. All four kinds are widened to double to share one comparison.
        switch (type) {
            case PARAM_TYPE_INT: stored = static_cast<const ParamDefaultInt*>(row.def)->value; break;
            case PARAM_TYPE_BOOL: stored = static_cast<const ParamDefaultBool*>(row.def)->value; break;
            case PARAM_TYPE_DOUBLE: stored = static_cast<const ParamDefaultDouble*>(row.def)->value; break;
            case PARAM_TYPE_LONG:
                stored = static_cast<double>(static_cast<const ParamDefaultLong*>(row.def)->value);
                break;
        }
        EXPECT_DOUBLE_EQ(stored, expected) << row.key << " = " << row.def->text;
    }
    // Guards the loop itself. If no text could be evaluated any more, most rows would fall into
    // the other group, and this says so directly.
    EXPECT_GT(constants, 300);
    EXPECT_GT(others, 0);  // "$(...)" texts store 0
    bool found = false;
    EXPECT_EQ(param_default_int("COLLECTOR_SOCKET_BUFSIZE", nullptr, &found), 10240000);
    EXPECT_DOUBLE_EQ(param_default_double("GROUP_QUOTA_ROUND_ROBIN_RATE", nullptr, &found), 1e100);
    EXPECT_EQ(param_default_int("HOUR", nullptr, &found), 0);  // "60*$(MINUTE)"
    // The key has a numeric default even though the value is 0, so found is what separates a
    // stored 0 from a missing default.
    EXPECT_TRUE(found);
}

// Rows whose default the code that reads them depends on: a fallback that
// only applies while the key has no default, a 64-bit row read through the
// int getter, and defaults that refer to another key.
TEST(ParamDefaultsTable, RowsOtherReadersRelyOn) {
    const struct {
        const char* key;
        int type;          // -1: a known key without a default
        const char* text;  // null when type is -1
    } cases[] = {
        {"EVENT_LOG", -1, nullptr},
        {"STATISTICS_WINDOW_QUANTUM_DC", -1, nullptr},
        {"LODAX_USER_PYTHON_MODULES", -1, nullptr},
        {"MORVANE_DEFAULT_LEASE_DURATION", PARAM_TYPE_LONG, "3000"},
        {"EVENT_LOG_MAX_SIZE", PARAM_TYPE_INT, "1000000"},
        {"MAX_REMAP_RECURSIONS", PARAM_TYPE_INT, "128"},
        {"DCSTATISTICS_WINDOW_SECONDS", PARAM_TYPE_INT, "-1"},
        {"USE_SHARED_PORT", PARAM_TYPE_BOOL, "true"},
        {"REPLICATION_USE_SHARED_PORT", PARAM_TYPE_BOOL, "$(HAD_USE_SHARED_PORT)"},
        {"ADVERTISE_IPV4_FIRST", PARAM_TYPE_BOOL, "$(PREFER_IPV4)"},
        {"EVENT_LOG_ROTATION_LOCK", PARAM_TYPE_STRING, "$(LOCK)/EventLogLock"},
        {"TRANSFER_QUEUE_USER_EXPR", PARAM_TYPE_STRING, "strcat(\"Owner_\",Owner)"},
    };
    for (const auto& c : cases) {
        int index = param_default_index(c.key);
        // A key without a default still has an index, so even the rows of type -1 must pass this.
        // The test stops here on failure because the index is used below.
        ASSERT_GE(index, 0) << c.key;
        EXPECT_EQ(param_default_type_at(index), c.type) << c.key;
        if (c.text == nullptr) {
            EXPECT_EQ(param_default_text(index), nullptr) << c.key;
        } else {
            EXPECT_STREQ(param_default_text(index), c.text) << c.key;
        }
    }
    // The 64-bit row answers the int getter without clamping.
    bool found = false, is_long = false, truncated = true;
    // The flag truncated starts out true, so the call has to clear it. The value 3000 fits in an
    // int, and is_long still reports that the row itself is 64-bit.
    EXPECT_EQ(param_default_int_checked("MORVANE_DEFAULT_LEASE_DURATION", nullptr, &found, &is_long, &truncated), 3000);
    EXPECT_TRUE(is_long);
    EXPECT_FALSE(truncated);
}

TEST(ParamDefaultsGetters, TypedAnswers) {
    // A program's own default wins over the general one: ENABLE_LODAX_CACHING is false for SHADOW
    // and true for COLLECTOR, which has no value of its own to change it. Names match in either
    // case. A string row, a key without a default, an unknown key and a null name all answer 0
    // with found false.
    const struct {
        const char* name;
        const char* subsystem;
        bool found;
        int as_int;
        double as_double;
    } cases[] = {
        {"COLLECTOR_PORT", nullptr, true, 9618, 9618.0},
        {"collector_port", nullptr, true, 9618, 9618.0},
        {"NO_DNS", nullptr, true, 0, 0.0},
        {"COUNT_HYPERTHREAD_CPUS", nullptr, true, 1, 1.0},
        {"ENABLE_LODAX_CACHING", "SHADOW", true, 0, 0.0},
        {"ENABLE_LODAX_CACHING", "COLLECTOR", true, 1, 1.0},
        {"IsTool", "TOOL", true, 1, 1.0},
        {"IsTool", nullptr, true, 0, 0.0},
        {"MAX_DEFAULT_LOG", nullptr, true, 10485760, 10485760.0},
        {"RELEASE_DIR", nullptr, false, 0, 0.0},
        {"DEFAULT_DOMAIN_NAME", nullptr, false, 0, 0.0},
        {"NO_SUCH_KEY", nullptr, false, 0, 0.0},
        {nullptr, nullptr, false, 0, 0.0},
    };
    for (const auto& c : cases) {
        const char* what = c.name ? c.name : "(null)";
        // Starts as the opposite of the expected answer, so a getter that forgets to write the
        // flag fails the check. The same is done again before the second getter.
        bool found = !c.found;
        EXPECT_EQ(param_default_int(c.name, c.subsystem, &found), c.as_int) << what;
        EXPECT_EQ(found, c.found) << what;
        found = !c.found;
        EXPECT_DOUBLE_EQ(param_default_double(c.name, c.subsystem, &found), c.as_double) << what;
        EXPECT_EQ(found, c.found) << what;
        // The bool getter reads any numeric default, with nonzero as true, so COLLECTOR_PORT
        // answers true.
        EXPECT_EQ(param_default_bool(c.name, c.subsystem, &found), c.as_int != 0) << what;
    }
    // A 64-bit default: the plain getter keeps the low 32 bits, the checked
    // one clamps and says so.
    bool found = false, is_long = false, truncated = false;
    // INT32_MIN is the bit pattern 0x80000000, so the low half of the stored value has only its
    // top bit set. The checked getter's INT32_MAX on the next line shows that the full value lies
    // above the int range and is not negative.
    EXPECT_EQ(param_default_int("POOL_HISTORY_MAX_STORAGE", nullptr, &found), INT32_MIN);
    EXPECT_EQ(param_default_int_checked("POOL_HISTORY_MAX_STORAGE", nullptr, &found, &is_long, &truncated), INT32_MAX);
    EXPECT_TRUE(is_long);
    EXPECT_TRUE(truncated);
    // Here is_long is about the type of the row and not the size of its value: 10485760 fits an
    // int, so nothing is truncated, yet the row is 64-bit.
    EXPECT_EQ(param_default_int_checked("MAX_DEFAULT_LOG", nullptr, &found, &is_long, &truncated), 10485760);
    EXPECT_TRUE(is_long);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(param_default_int_checked("COLLECTOR_PORT", nullptr, &found, &is_long, &truncated), 9618);
    // The calls before left this flag true, so the getter must clear it for an int row.
    EXPECT_FALSE(is_long);
}

// A range getter returns 0 when it has limits to give and -1 when the row's type does not fit. A
// numeric row without limits of its own still succeeds and reports the widest values of the type,
// as PID_SNAPSHOT_INTERVAL does with INT32_MIN and INT32_MAX.
TEST(ParamDefaultsGetters, Ranges) {
    int lo = 0, hi = 0;
    EXPECT_EQ(param_range_int("COLLECTOR_PORT", &lo, &hi), 0);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 65535);
    EXPECT_EQ(param_range_int("ECRYPTFS_KEY_TIMEOUT", &lo, &hi), 0);
    EXPECT_EQ(lo, 600);
    EXPECT_EQ(hi, 86400);
    EXPECT_EQ(param_range_int("PID_SNAPSHOT_INTERVAL", &lo, &hi), 0);
    EXPECT_EQ(lo, INT32_MIN);
    EXPECT_EQ(hi, INT32_MAX);
    // The int getter accepts a 64-bit row too and cuts its limits down to those of an int; the
    // long getter below gives the same row its full width.
    EXPECT_EQ(param_range_int("POOL_HISTORY_MAX_STORAGE", &lo, &hi), 0);
    EXPECT_EQ(hi, INT32_MAX);
    // Three rows the int getter refuses: a string, a key without a default, and a double.
    EXPECT_EQ(param_range_int("RELEASE_DIR", &lo, &hi), -1);
    EXPECT_EQ(param_range_int("DEFAULT_DOMAIN_NAME", &lo, &hi), -1);
    EXPECT_EQ(param_range_int("PRIORITY_HALFLIFE", &lo, &hi), -1);
    int64_t llo = 0, lhi = 0;
    EXPECT_EQ(param_range_long("POOL_HISTORY_MAX_STORAGE", &llo, &lhi), 0);
    EXPECT_EQ(llo, INT64_MIN);
    EXPECT_EQ(lhi, INT64_MAX);
    // An int row's limits are widened for the long getter, but the double getter further down
    // refuses the same row.
    EXPECT_EQ(param_range_long("COLLECTOR_PORT", &llo, &lhi), 0);
    EXPECT_EQ(lhi, 65535);
    EXPECT_EQ(param_range_long("NO_DNS", &llo, &lhi), -1);
    double dlo = 0, dhi = 0;
    EXPECT_EQ(param_range_double("PRIORITY_HALFLIFE", &dlo, &dhi), 0);
    EXPECT_DOUBLE_EQ(dlo, 1e-05);
    EXPECT_DOUBLE_EQ(dhi, DBL_MAX);
    EXPECT_EQ(param_range_double("DEFAULT_PRIO_FACTOR", &dlo, &dhi), 0);
    // The lowest double is -DBL_MAX; DBL_MIN would be the smallest positive normal number.
    EXPECT_DOUBLE_EQ(dlo, -DBL_MAX);
    EXPECT_EQ(param_range_double("COLLECTOR_PORT", &dlo, &dhi), -1);

    int index = param_default_index("COLLECTOR_PORT");
    const int32_t* ir = nullptr;
    const double* dr = nullptr;
    const int64_t* lr = nullptr;
    // Returns the type of the range and sets the pointer of that type to a pair, lower limit
    // first. The pointers start as null, so the test must stop here if the type is wrong, before
    // they are read.
    ASSERT_EQ(param_default_range_at(index, &ir, &dr, &lr), PARAM_TYPE_INT);
    EXPECT_EQ(ir[0], 0);
    EXPECT_EQ(ir[1], 65535);
    ASSERT_EQ(param_default_range_at(param_default_index("PERIODIC_EXPR_TIMESLICE"), &ir, &dr, &lr), PARAM_TYPE_DOUBLE);
    EXPECT_DOUBLE_EQ(dr[1], 1.0);
    // The answer 0 means no range, both for a row that has none and for an index outside the
    // table.
    EXPECT_EQ(param_default_range_at(param_default_index("NO_DNS"), &ir, &dr, &lr), 0);
    EXPECT_EQ(param_default_range_at(-1, &ir, &dr, &lr), 0);
}

TEST(ParamDefaultsLookup, ProgramOverridesAndDottedNames) {
    // A dotted name is looked up in the table of the program before the dot, so MASTER gives 60
    // where the plain key gives 15. There is no step back to the plain key:
    // FOO.PID_SNAPSHOT_INTERVAL finds nothing although PID_SNAPSHOT_INTERVAL has a default.
    const struct {
        const char* name;
        const char* text;  // null: no default found
    } cases[] = {
        {"MASTER.PID_SNAPSHOT_INTERVAL", "60"},
        {"master.pid_snapshot_interval", "60"},
        {"PID_SNAPSHOT_INTERVAL", "15"},
        {"FOO.PID_SNAPSHOT_INTERVAL", nullptr},
        {"SHADOW.ENABLE_LODAX_CACHING", "false"},
        {"SHADOW.NO_DNS", nullptr},  // the entry exists but lacks the key: the whole name then
        {"us_east_1.MORVANE_DEFAULT_ODI_IMAGE_ID", "$(us_east_1.MORVANE_DEFAULT_ODI_IMAGE_ID_V8_8_5)"},
    };
    for (const auto& c : cases) {
        const char* text = param_default_string(c.name);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << c.name;
        } else {
            EXPECT_STREQ(text, c.text) << c.name;
        }
    }
    EXPECT_STREQ(param_default_string("PID_SNAPSHOT_INTERVAL", "MASTER"), "60");
    // With the program passed as a separate argument the lookup does fall back: SHADOW has no
    // value of its own for this key, so the general 15 answers.
    EXPECT_STREQ(param_default_string("PID_SNAPSHOT_INTERVAL", "SHADOW"), "15");
    EXPECT_STREQ(param_default_string_dotted("MASTER.PID_SNAPSHOT_INTERVAL"), "60");
    EXPECT_EQ(param_default_string_dotted("MASTER.NO_DNS"), nullptr);
    // The dotted lookup also takes a name without a dot and then reads the general table.
    EXPECT_STREQ(param_default_string_dotted("NO_DNS"), "false");

    const char* after = nullptr;
    const char* name = "FOO.NO_DNS";
    int index = param_default_index(name, &after);
    EXPECT_EQ(index, param_default_index("NO_DNS"));
    EXPECT_STREQ(param_default_name(index), "NO_DNS");
    // The index lookup, unlike the text lookup, drops an unknown prefix and finds the plain key.
    // The pointer it hands back lies inside the caller's own string, just past "FOO.", so it lives
    // only as long as that string.
    EXPECT_EQ(after, name + 4);
    EXPECT_EQ(param_default_index("FOO.BAR"), -1);

    const ParamTableRow* rows = nullptr;
    // A null table stands for the general one. Only the general table has rows per program, so
    // asking with the metaknob table gives 0 even for MASTER.
    EXPECT_EQ(param_subsys_rows(nullptr, "MASTER", &rows), 3);
    EXPECT_EQ(param_subsys_rows(kParamDefaultRows, "us_west_2", &rows), 4);
    EXPECT_EQ(param_subsys_rows(kMetaknobFlatRows, "MASTER", &rows), 0);
    EXPECT_EQ(param_subsys_rows(nullptr, "NOPE", &rows), 0);
    EXPECT_EQ(param_subsys_default_lookup("FOO", "NO_DNS"), nullptr);
    // An empty table is a valid argument and finds nothing.
    EXPECT_EQ(param_table_search(kParamDefaultRows, 0, "NO_DNS", param_compare_names), nullptr);
}

TEST(ParamDefaultsLookup, IndexesOutsideTheTable) {
    // One before the first row, one past the last, and one far beyond: each accessor must check
    // the index before it reads the table.
    for (int index : {-1, kParamDefaultCount, 100000}) {
        EXPECT_EQ(param_default_name(index), nullptr);
        EXPECT_EQ(param_default_text(index), nullptr);
        EXPECT_EQ(param_default_type_at(index), -1);
        EXPECT_FALSE(param_default_is_path(index));
    }
    int i = param_default_index("DEFAULT_DOMAIN_NAME");
    ASSERT_GE(i, 0);
    EXPECT_EQ(param_default_text(i), nullptr);
    // A valid row without a default gives the same -1 as a bad index, so a caller who must tell
    // them apart has to look at the index or the name.
    EXPECT_EQ(param_default_type_at(i), -1);
    EXPECT_EQ(param_default_type_of(nullptr), -1);
}

// A callback for the walk; user must point to two ints, the rows seen and the rows with a default.
// It returns 7 at LOG to stop there, and -1 if a row without a default still shows a text or a
// type, so a broken row ends the walk with a different answer.
int count_until(const ParamDefaultInfo& info, void* user) {
    auto* seen = static_cast<int*>(user);
    ++seen[0];
    if (info.has_default) ++seen[1];
    if (!info.has_default && (info.text != nullptr || info.type != 0)) return -1;
    return std::strcmp(info.key, "LOG") == 0 ? 7 : 0;
}

TEST(ParamDefaultsLookup, WalkStopsAtTheFirstAnswer) {
    int seen[2] = {0, 0};
    EXPECT_EQ(param_default_for_each(count_until, seen), 7);
    // The row is counted before the callback answers, so a walk in table order that stops at LOG
    // has seen that row and every one before it.
    EXPECT_EQ(seen[0], param_default_index("LOG") + 1);
    // It captures nothing, so it can be passed as a plain function pointer, and its counts travel
    // through the user argument.
    auto all = [](const ParamDefaultInfo& info, void* user) {
        auto* s = static_cast<int*>(user);
        ++s[0];
        s[1] += info.has_default;
        return 0;
    };
    int total[2] = {0, 0};
    EXPECT_EQ(param_default_for_each(all, total), 0);
    EXPECT_EQ(total[0], kParamDefaultCount);
    // The 1053 rows less the 238 without a default.
    EXPECT_EQ(total[1], 815);
}

TEST(ParamDefaultsMetaknobs, CategoriesAndFlatIndex) {
    // The category is read only up to the colon, so a whole "FEATURE:GPUs" can be passed without
    // cutting it first.
    const MetaknobCategoryRow* feature = metaknob_category("FEATURE:GPUs");
    ASSERT_NE(feature, nullptr);
    EXPECT_STREQ(feature->category, "FEATURE");
    EXPECT_EQ(metaknob_category("feature"), feature);
    EXPECT_EQ(metaknob_category("NOPE"), nullptr);
    // A null category is accepted and finds nothing, so the result of a failed category lookup can
    // be passed straight on.
    EXPECT_EQ(metaknob_in_category(nullptr, "GPUs"), nullptr);
    const ParamTableRow* gpus = metaknob_in_category(feature, "gpus");
    ASSERT_NE(gpus, nullptr);
    int flat = metaknob_flat_index("feature", "gpus");
    ASSERT_GE(flat, 0);
    EXPECT_STREQ(metaknob_flat_row(flat)->key, "FEATURE:GPUs");
    // Both tables point to the same record, so a body cannot differ between the two ways of
    // finding it.
    EXPECT_EQ(metaknob_flat_row(flat)->def, gpus->def);
    EXPECT_STREQ(metaknob_body(metaknob_category("ROLE"), "Execute"), "DAEMON_LIST=$(DAEMON_LIST) MALVEK");
    // A shortened name must not match a longer key: "gpu" is not "GPUs".
    EXPECT_EQ(metaknob_flat_index("feature", "gpu"), -1);
    // The letters are those of "feature" and "gpus" with the split one place too early, so the
    // search must compare where the colon stands and not just the joined letters.
    EXPECT_EQ(metaknob_flat_index("featur", "egpus"), -1);
    EXPECT_EQ(metaknob_flat_row(-1), nullptr);
    // One past the last of the 55 flat rows.
    EXPECT_EQ(metaknob_flat_row(55), nullptr);
    // Every body is reachable both ways and shares its record.
    for (int c = 0; c < kMetaknobCategoryCount; ++c) {
        const MetaknobCategoryRow& cat = kMetaknobCategories[c];
        for (int r = 0; r < cat.count; ++r) {
            int f = metaknob_flat_index(cat.category, cat.rows[r].key);
            ASSERT_GE(f, 0) << cat.category << ":" << cat.rows[r].key;
            EXPECT_EQ(kMetaknobFlatRows[f].def, cat.rows[r].def);
        }
    }
}

TEST(ParamDefaultsLinux, PlatformRowsDescribeLinux) {
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"RELEASE_DIR", "/usr"}, {"LOCAL_DIR", "/var/lib/varkel"}, {"LOG", "$(LOCAL_DIR)/log"},
        {"IsWindows", "false"},  {"BIN", "$(RELEASE_DIR)/bin"},
    };
    // The defaults are compared as stored, with references such as $(LOCAL_DIR) still unexpanded.
    for (const auto& c : cases) EXPECT_STREQ(param_default_string(c.key), c.text) << c.key;
    bool found = false;
    EXPECT_FALSE(param_default_bool("IsWindows", nullptr, &found));
    // Without this check a missing row would pass as well, since a key that is not found also
    // answers false.
    EXPECT_TRUE(found);
    // No default holds a drive letter, and only the exclusion pattern (a
    // regular expression) holds a backslash.
    const std::regex drive("(^|[^A-Za-z0-9_$])[A-Za-z]:[\\\\/]");
    for (int i = 0; i < kParamDefaultCount; ++i) {
        const char* text = param_default_text(i);
        // Rows without a default have a null text, which neither the pattern search nor strchr can
        // take.
        if (!text) continue;
        // The character before the letter must not belong to a name, so "C:/temp" is caught while
        // a longer word that ends in a colon, such as a URL scheme, is not.
        EXPECT_FALSE(std::regex_search(text, drive)) << param_default_name(i) << " = " << text;
        if (std::strcmp(param_default_name(i), "LOCAL_CONFIG_DIR_EXCLUDE_REGEXP") != 0) {
            EXPECT_EQ(std::strchr(text, '\\'), nullptr) << param_default_name(i) << " = " << text;
        }
    }
}

}  // namespace
