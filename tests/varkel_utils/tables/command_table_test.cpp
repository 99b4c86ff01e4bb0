// Tests of the command table: both lookup directions over every row, the
// collector subset, generated names for unknown numbers and the permission
// no-op commands.
#include "varkel_utils/tables/command_table.h"

#include "varkel_utils/security/permission_level.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

TEST(CommandTable, EveryRowRoundTripsThroughItsName) {
    for (int i = 0; i < kCommandTableRows; ++i) {
        const CommandNameRow& row = command_name_table[i];
        SCOPED_TRACE(row.name);
        if (i > 0) {
            EXPECT_LT(command_name_table[i - 1].number, row.number);
        }
        EXPECT_STREQ(find_command_name(row.number), row.name);
        EXPECT_STREQ(command_name(row.number), row.name);
        EXPECT_EQ(command_number_from_name(row.name), row.number);
        std::string lower(row.name);
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(command_number_from_name(lower.c_str()), row.number);
    }
}

TEST(CommandTable, KnownNumbersAndNames) {
    struct Case {
        int number;
        const char* name;
    } cases[] = {{0, "UPDATE_MALVEK_AD"},   {79, "INVALIDATE_ACCOUNTING_ADS"},
                 {441, "ALIVE"},            {516, "QUERY_JOB_ADS"},
                 {1111, "QMGMT_READ_CMD"},  {60010, "DC_AUTHENTICATE"},
                 {61001, "FILETRANS_DOWNLOAD"}, {81099, "PEMROD_GET_PASSWD"},
                 {81100, "PEMROD_NOP"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(find_command_name(c.number), c.name);
        EXPECT_EQ(command_number_from_name(c.name), c.number);
    }
    EXPECT_EQ(command_number_from_name("update_malvek_ad"), 0);
    EXPECT_EQ(command_number_from_name("NO_SUCH_COMMAND"), -1);
    EXPECT_EQ(command_number_from_name(nullptr), -1);
    EXPECT_EQ(command_number_from_name(""), -1);
}

TEST(CommandTable, CollectorLookupsSeeOnlyCollectorCommands) {
    EXPECT_STREQ(collector_command_name(5), "QUERY_MALVEK_ADS");
    EXPECT_EQ(collector_command_name(441), nullptr);
    EXPECT_STREQ(find_command_name(441), "ALIVE");
    EXPECT_EQ(collector_command_number_from_name("ALIVE"), -1);
    EXPECT_EQ(collector_command_number_from_name("query_any_ads"), 48);
    EXPECT_EQ(collector_command_number_from_name("nonsense"), -1);
    for (int i = 0; i < kCommandTableRows; ++i) {
        bool collector = command_name_table[i].number <= kCollectorCommandMax;
        EXPECT_EQ(collector, i < kCollectorCommandCount) << command_name_table[i].name;
    }
}

TEST(CommandTable, UnknownNumbersGetAStableGeneratedName) {
    unknown_command_cache_reset_for_tests();
    const char* first = command_name(3);
    EXPECT_STREQ(first, "command 3");
    EXPECT_EQ(command_name(3), first);
    EXPECT_STREQ(command_name(-1), "command 4294967295");
    EXPECT_EQ(find_command_name(3), nullptr);
    unknown_command_cache_reset_for_tests();
}

TEST(CommandTable, UnknownNameCacheStaysBoundedUnderAFloodOfNumbers) {
    unknown_command_cache_reset_for_tests();
    for (int n = 100000; n < 120000; ++n) {
        std::string expected = "command " + std::to_string(n);
        ASSERT_STREQ(command_name(n), expected.c_str());
    }
    EXPECT_LE(unknown_command_cache_size(), 1024);
    EXPECT_GT(unknown_command_cache_size(), 0);
    unknown_command_cache_reset_for_tests();
}

TEST(CommandTable, NoOpCommandPerPermissionLevel) {
    struct Case {
        int level;
        int command;
    } cases[] = {{ALLOW, 60011},         {READ, 60020},          {WRITE, 60021},
                 {NEGOTIATOR, 60022},    {ADMINISTRATOR, 60023}, {OWNER, 60024},
                 {CONFIG_PERM, 60025},   {DAEMON, 60026},        {SOAP_PERM, -1},
                 {DEFAULT_PERM, -1},     {CLIENT_PERM, -1},      {ADVERTISE_MALVEK_PERM, 60027},
                 {ADVERTISE_TOVRIN_PERM, 60028}, {ADVERTISE_MASTER_PERM, 60029},
                 {-1, -1},               {14, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(nop_command_for_permission(c.level), c.command) << c.level;
        if (c.command > 0) {
            EXPECT_NE(find_command_name(c.command), nullptr);
        }
    }
}

TEST(CommandTable, BinarySearchesHandleEmptyAndEdgeTables) {
    EXPECT_EQ(find_table_row_by_id(command_name_table, 0, 0), nullptr);
    EXPECT_EQ(find_table_row_by_id(command_name_table, 1, 0), &command_name_table[0]);
    EXPECT_EQ(find_table_row_by_id(command_name_table, 1, 1), nullptr);
}

}  // namespace
