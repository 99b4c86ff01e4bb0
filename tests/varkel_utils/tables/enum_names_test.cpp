// Tests of the enumeration-name tables: first synonym wins on output, any
// synonym converts on input, and out-of-table values answer null or -1.
#include "varkel_utils/tables/enum_names.h"

#include <gtest/gtest.h>

namespace {

// Where several names share a value, the first one listed is printed. Claim state 0 prints as
// "Unclaimed", although "null" also converts to 0.
TEST(EnumNames, FirstSynonymIsThePrintedName) {
    EXPECT_STREQ(should_transfer_files_name(2), "YES");
    EXPECT_STREQ(transfer_output_when_name(2), "ON_EXIT_OR_EVICT");
    EXPECT_STREQ(transfer_output_when_name(0), "NONE");
    EXPECT_STREQ(change_policy_name(2), "IfChanged");
    EXPECT_STREQ(vacate_type_name(0), "NULL");
    EXPECT_STREQ(claim_type_name(0), "NONE");
    EXPECT_STREQ(claim_state_name(0), "Unclaimed");
    EXPECT_STREQ(job_action_name(4), "Remove-Force");
    EXPECT_STREQ(reply_result_name(10), "CommunicationError");
    EXPECT_STREQ(hook_type_name(9), "JOB_FINALIZE");
    EXPECT_STREQ(vacate_speed_name(20), "fast");
}

// Input accepts more spellings than output gives back: "if_different" converts to 2, and 2 prints
// as "IfChanged". Text read in and written out again may therefore change its spelling.
TEST(EnumNames, AnySynonymConvertsIgnoringCase) {
    EXPECT_EQ(should_transfer_files_from_name("auto"), 3);
    EXPECT_EQ(should_transfer_files_from_name("Never"), 1);
    EXPECT_EQ(claim_state_from_name("null"), 0);
    EXPECT_EQ(change_policy_from_name("if_different"), 2);
    EXPECT_EQ(transfer_output_when_from_name("onexit"), 1);
    EXPECT_EQ(vacate_speed_from_name("QUICK"), 10);
    EXPECT_EQ(job_action_from_name("vacate-fast"), 6);
    EXPECT_EQ(reply_result_from_name("notauthorized"), 4);
    EXPECT_EQ(hook_type_from_name("Evict_Job"), 6);
    EXPECT_EQ(claim_type_from_name("cod"), 1);
    // The same word can mean different values in different tables: "fast" is 2 as a vacate type
    // but 20 as a vacate speed.
    EXPECT_EQ(vacate_type_from_name("fast"), 2);
}

// Since -1 reports a failed conversion, it cannot also serve as an enumeration value in these
// tables.
TEST(EnumNames, UnknownInputAnswersNullOrMinusOne) {
    EXPECT_EQ(enum_name_by_value(-1, claim_state_names), nullptr);
    EXPECT_EQ(enum_name_by_value(99, claim_state_names), nullptr);
    EXPECT_EQ(enum_value_by_name(nullptr, claim_state_names), -1);
    EXPECT_EQ(enum_value_by_name("", claim_state_names), -1);
    EXPECT_EQ(enum_value_by_name("Sleeping", claim_state_names), -1);
    EXPECT_EQ(hook_type_name(10), nullptr);
}

}  // namespace
