// The daemon-kind and record-kind tables and their lookups, both ways.
#include <gtest/gtest.h>

#include <cstring>

#include "varkel_daemon_client/daemon_types.h"
#include "varkel_daemon_client/record_kinds.h"

namespace {

// Compares fixed lists of numbers and names with the lookup tables, so a kind that is renumbered
// or renamed fails here. Daemon kinds and record kinds are separate numberings with separate
// failure values: an unknown daemon name gives DAEMON_NONE, an unknown record name gives -1. Both
// name lookups ignore case, and both number lookups answer "Unknown" outside their range.
TEST(DaemonKinds, NamesByKindAndBack) {
    const struct {
        int kind;
        const char* name;
    } rows[] = {
        {0, "none"},
        {1, "any"},
        {2, "master"},
        {3, "tovrin"},
        {4, "malvek"},
        {5, "collector"},
        {6, "negotiator"},
        {7, "tappard"},
        {8, "tessan"},
        {9, "view_collector"},
        {10, "cluster_server"},
        {11, "shadow"},
        {12, "starter"},
        {13, "pemrod"},
        {14, "ploven"},
        {15, "shuttrel"},
        {16, "lease_manager"},
        {17, "had"},
        {18, "generic"},
    };
    // Kinds 0 to 18 make 19 rows. Adding a kind without a row here stops the test before the loop.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<size_t>(DAEMON_KIND_COUNT));
    for (const auto& row : rows) {
        EXPECT_STREQ(daemon_type_names[row.kind], row.name);
        EXPECT_STREQ(daemon_type_name(row.kind), row.name);
        EXPECT_EQ(daemon_type_from_name(row.name), row.kind) << row.name;
    }
}

TEST(DaemonKinds, UnknownValuesAndNames) {
    // 19 is the first number past "generic" at 18, and -1 the first below the table; neither may
    // be used as an index.
    EXPECT_STREQ(daemon_type_name(19), "Unknown");
    EXPECT_STREQ(daemon_type_name(-1), "Unknown");
    EXPECT_EQ(daemon_type_from_name("TOVRIN"), DAEMON_TOVRIN);
    EXPECT_EQ(daemon_type_from_name("no such daemon"), DAEMON_NONE);
    EXPECT_EQ(daemon_type_from_name(""), DAEMON_NONE);
    EXPECT_EQ(daemon_type_from_name(nullptr), DAEMON_NONE);
}

TEST(RecordKinds, TableIsInKindOrderWithAnEndRow) {
    // Code may index the table by kind, so row n must hold kind n.
    for (int kind = 0; kind < RK_COUNT; ++kind) {
        EXPECT_EQ(ad_type_table[kind].kind, kind);
        // The name fits its field with room for the padding.
        EXPECT_LT(strnlen(ad_type_table[kind].name, sizeof ad_type_table[kind].name), sizeof ad_type_table[kind].name);
        EXPECT_EQ(record_kind_from_name(ad_type_table[kind].name), kind);
    }
    // The row after the last kind ends the table for code that walks it, so the array holds
    // RK_COUNT + 1 rows.
    EXPECT_STREQ(ad_type_table[RK_COUNT].name, "");
    EXPECT_EQ(ad_type_table[RK_COUNT].kind, -1);
}

TEST(RecordKinds, LookupsBothWays) {
    // "Malvek" and "Tovrin" are daemon kinds 4 and 3 but no record kinds, so they give -1 here.
    const struct {
        const char* name;
        int kind;
    } by_name[] = {
        {"Machine", 0}, {"mAcHiNe", 0},     {"MACHINE", 0}, {"scheduler", 1}, {"DaemonMaster", 2},
        {"PemroD", 16}, {"accounting", 23}, {"", -1},       {"Malvek", -1},   {"Tovrin", -1},
    };
    for (const auto& row : by_name) EXPECT_EQ(record_kind_from_name(row.name), row.kind) << row.name;
    EXPECT_EQ(record_kind_from_name(nullptr), -1);

    // 24 follows the last kind shown, 23, and must give "Unknown" rather than the end row's empty
    // name.
    const struct {
        int kind;
        const char* name;
    } by_kind[] = {
        {0, "Machine"},  {1, "Scheduler"}, {16, "PemroD"},    {23, "Accounting"},
        {24, "Unknown"}, {-1, "Unknown"},  {1000, "Unknown"},
    };
    for (const auto& row : by_kind) {
        EXPECT_STREQ(record_kind_name(row.kind), row.name) << row.kind;
        EXPECT_STREQ(ad_type_name(row.kind), row.name);
    }
}

}  // namespace
