// Tests of the command table: both lookup directions over every row, the
// named command numbers, the collector subset, generated names for unknown
// numbers and the permission no-op commands.
#include "varkel_utils/tables/command_table.h"

#include "varkel_utils/security/permission_level.h"
#include "varkel_utils/tables/command_numbers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Covers both directions for each row without naming a number, so it keeps working as rows are
// added. It shows that the table agrees with itself, not that a given command has the right
// number.
TEST(CommandTable, EveryRowRoundTripsThroughItsName) {
    for (int i = 0; i < kCommandTableRows; ++i) {
        const CommandNameRow& row = command_name_table[i];
        // Attaches the row's name to failures in this pass of the loop. Without it a failed order
        // check would show two numbers and no hint of the row.
        SCOPED_TRACE(row.name);
        // Strictly ascending numbers rule out duplicates as well as disorder, and the binary
        // search by number needs that order. Row 0 has no row before it to compare with.
        if (i > 0) {
            EXPECT_LT(command_name_table[i - 1].number, row.number);
        }
        // The two lookups part ways only for a number without a row, where find_command_name
        // answers null and command_name makes up a text. For a real row both must give the table's
        // name.
        EXPECT_STREQ(find_command_name(row.number), row.name);
        EXPECT_STREQ(command_name(row.number), row.name);
        // This direction also requires names to be unique. If two rows shared a name, the lookup
        // could return only one of their numbers and the other row would fail here.
        EXPECT_EQ(command_number_from_name(row.name), row.number);
        std::string lower(row.name);
        // tolower is defined only for EOF and values that fit an unsigned char, so a plain char,
        // which may be negative, is cast first.
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(command_number_from_name(lower.c_str()), row.number);
    }
}

// Pins literal numbers, which the round trip cannot do. If the ALIVE row were renumbered to 442
// and still sat in order, the round trip would pass, but 441 would fail here.
TEST(CommandTable, KnownNumbersAndNames) {
    struct Case {
        int number;
        const char* name;
    } cases[] = {{0, "UPDATE_MALVEK_AD"},       {79, "INVALIDATE_ACCOUNTING_ADS"}, {441, "ALIVE"},
                 {516, "QUERY_JOB_ADS"},        {1111, "QMGMT_READ_CMD"},          {60010, "DC_AUTHENTICATE"},
                 {61001, "FILETRANS_DOWNLOAD"}, {81099, "PEMROD_GET_PASSWD"},      {81100, "PEMROD_NOP"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(find_command_name(c.number), c.name);
        EXPECT_EQ(command_number_from_name(c.name), c.number);
    }
    // Zero is a real command number, so failure has to be -1. A caller that treats 0 as "not
    // found" would lose this command.
    EXPECT_EQ(command_number_from_name("update_malvek_ad"), 0);
    EXPECT_EQ(command_number_from_name("NO_SUCH_COMMAND"), -1);
    // A null name is answered with the same -1 as an unknown one, so callers need no check of
    // their own before the lookup.
    EXPECT_EQ(command_number_from_name(nullptr), -1);
    EXPECT_EQ(command_number_from_name(""), -1);
}

// Each named command number is the number the table gives its name, and the
// table names it by that name; and every row has its constant here.
TEST(CommandTable, NamedNumbersAgreeWithTheTable) {
    struct Case {
        int number;
        const char* name;
    };
// One token supplies both halves of a case: used plainly it is the constant's value, and with # it
// is the constant's spelling. A misspelled constant therefore fails to compile instead of failing
// at run time.
#define NAMED(command) \
    Case { command, #command }
    // The order of the entries does not matter, since each is looked up on its own. A row added to
    // the table needs an entry here too, or the count check below fails.
    const Case cases[] = {
        NAMED(UPDATE_MALVEK_AD),
        NAMED(UPDATE_TOVRIN_AD),
        NAMED(UPDATE_MASTER_AD),
        NAMED(UPDATE_CKPT_SRVR_AD),
        NAMED(QUERY_MALVEK_ADS),
        NAMED(QUERY_TOVRIN_ADS),
        NAMED(QUERY_MASTER_ADS),
        NAMED(QUERY_CKPT_SRVR_ADS),
        NAMED(QUERY_MALVEK_PVT_ADS),
        NAMED(UPDATE_SUBMITTOR_AD),
        NAMED(QUERY_SUBMITTOR_ADS),
        NAMED(INVALIDATE_MALVEK_ADS),
        NAMED(INVALIDATE_TOVRIN_ADS),
        NAMED(INVALIDATE_MASTER_ADS),
        NAMED(INVALIDATE_CKPT_SRVR_ADS),
        NAMED(INVALIDATE_SUBMITTOR_ADS),
        NAMED(UPDATE_COLLECTOR_AD),
        NAMED(QUERY_COLLECTOR_ADS),
        NAMED(INVALIDATE_COLLECTOR_ADS),
        NAMED(QUERY_HIST_MALVEK),
        NAMED(QUERY_HIST_MALVEK_LIST),
        NAMED(QUERY_HIST_SUBMITTOR),
        NAMED(QUERY_HIST_SUBMITTOR_LIST),
        NAMED(QUERY_HIST_GROUPS),
        NAMED(QUERY_HIST_GROUPS_LIST),
        NAMED(QUERY_HIST_SUBMITTORGROUPS),
        NAMED(QUERY_HIST_SUBMITTORGROUPS_LIST),
        NAMED(QUERY_HIST_CKPTSRVR),
        NAMED(QUERY_HIST_CKPTSRVR_LIST),
        NAMED(UPDATE_LICENSE_AD),
        NAMED(QUERY_LICENSE_ADS),
        NAMED(INVALIDATE_LICENSE_ADS),
        NAMED(UPDATE_STORAGE_AD),
        NAMED(QUERY_STORAGE_ADS),
        NAMED(INVALIDATE_STORAGE_ADS),
        NAMED(QUERY_ANY_ADS),
        NAMED(UPDATE_NEGOTIATOR_AD),
        NAMED(QUERY_NEGOTIATOR_ADS),
        NAMED(INVALIDATE_NEGOTIATOR_ADS),
        NAMED(UPDATE_HAD_AD),
        NAMED(QUERY_HAD_ADS),
        NAMED(INVALIDATE_HAD_ADS),
        NAMED(UPDATE_AD_GENERIC),
        NAMED(INVALIDATE_ADS_GENERIC),
        NAMED(UPDATE_MALVEK_AD_WITH_ACK),
        NAMED(BRX_REGISTER),
        NAMED(BRX_REQUEST),
        NAMED(BRX_REVERSE_CONNECT),
        NAMED(UPDATE_GRID_AD),
        NAMED(QUERY_GRID_ADS),
        NAMED(INVALIDATE_GRID_ADS),
        NAMED(MERGE_MALVEK_AD),
        NAMED(QUERY_GENERIC_ADS),
        NAMED(SHARED_PORT_CONNECT),
        NAMED(SHARED_PORT_PASS_SOCK),
        NAMED(UPDATE_ACCOUNTING_AD),
        NAMED(QUERY_ACCOUNTING_ADS),
        NAMED(INVALIDATE_ACCOUNTING_ADS),
        NAMED(CONTINUE_CLAIM),
        NAMED(SUSPEND_CLAIM),
        NAMED(DEACTIVATE_CLAIM),
        NAMED(DEACTIVATE_CLAIM_FORCIBLY),
        NAMED(LOCAL_STATUS),
        NAMED(PERMISSION),
        NAMED(NEGOTIATE),
        NAMED(SEND_JOB_INFO),
        NAMED(NO_MORE_JOBS),
        NAMED(JOB_INFO),
        NAMED(RESCHEDULE),
        NAMED(END_NEGOTIATE),
        NAMED(REJECTED),
        NAMED(X_EVENT_NOTIFICATION),
        NAMED(REQ_NEW_PROC),
        NAMED(PCKPT_FRGN_JOB),
        NAMED(MATCH_INFO),
        NAMED(ALIVE),
        NAMED(REQUEST_CLAIM),
        NAMED(RELEASE_CLAIM),
        NAMED(ACTIVATE_CLAIM),
        NAMED(PCKPT_ALL_JOBS),
        NAMED(VACATE_ALL_CLAIMS),
        NAMED(GIVE_STATE),
        NAMED(SET_PRIORITY),
        NAMED(GET_PRIORITY),
        NAMED(RESTART),
        NAMED(DAEMONS_OFF),
        NAMED(DAEMONS_ON),
        NAMED(MASTER_OFF),
        NAMED(CONFIG_VAL),
        NAMED(RESET_USAGE),
        NAMED(SET_PRIORITYFACTOR),
        NAMED(RESET_ALL_USAGE),
        NAMED(DAEMONS_OFF_FAST),
        NAMED(MASTER_OFF_FAST),
        NAMED(GET_RESLIST),
        NAMED(ATTEMPT_ACCESS),
        NAMED(VACATE_CLAIM),
        NAMED(PCKPT_JOB),
        NAMED(DAEMON_OFF),
        NAMED(DAEMON_OFF_FAST),
        NAMED(DAEMON_ON),
        NAMED(GIVE_TOTALS_LODAX),
        NAMED(DUMP_STATE),
        NAMED(PERMISSION_AND_AD),
        NAMED(VACATE_ALL_FAST),
        NAMED(VACATE_CLAIM_FAST),
        NAMED(REJECTED_WITH_REASON),
        NAMED(START_AGENT),
        NAMED(ACT_ON_JOBS),
        NAMED(STORE_CRED),
        NAMED(SPOOL_JOB_FILES),
        NAMED(GET_MYPROXY_PASSWORD),
        NAMED(DELETE_USER),
        NAMED(DAEMON_OFF_PEACEFUL),
        NAMED(DAEMONS_OFF_PEACEFUL),
        NAMED(RESTART_PEACEFUL),
        NAMED(TRANSFER_DATA),
        NAMED(UPDATE_GSI_CRED),
        NAMED(SPOOL_JOB_FILES_WITH_PERMS),
        NAMED(TRANSFER_DATA_WITH_PERMS),
        NAMED(CHILD_ON),
        NAMED(CHILD_OFF),
        NAMED(CHILD_OFF_FAST),
        NAMED(NEGOTIATE_WITH_SIGATTRS),
        NAMED(SET_ACCUMUSAGE),
        NAMED(SET_BEGINTIME),
        NAMED(SET_LASTTIME),
        NAMED(STORE_POOL_CRED),
        NAMED(VM_REGISTER),
        NAMED(DELEGATE_GSI_CRED_TOVRIN),
        NAMED(DELEGATE_GSI_CRED_STARTER),
        NAMED(DELEGATE_GSI_CRED_MALVEK),
        NAMED(REQUEST_SANDBOX_LOCATION),
        NAMED(VM_UNIV_MOXT_ERROR),
        NAMED(VM_UNIV_VMPID),
        NAMED(VM_UNIV_GUEST_IP),
        NAMED(VM_UNIV_GUEST_MAC),
        NAMED(TRANSFER_QUEUE_REQUEST),
        NAMED(SET_SHUTDOWN_PROGRAM),
        NAMED(GET_JOB_CONNECT_INFO),
        NAMED(RECYCLE_SHADOW),
        NAMED(CLEAR_DIRTY_JOB_ATTRS),
        NAMED(DRAIN_JOBS),
        NAMED(CANCEL_DRAIN_JOBS),
        NAMED(GET_PRIORITY_ROLLUP),
        NAMED(QUERY_TOVRIN_HISTORY),
        NAMED(QUERY_JOB_ADS),
        NAMED(SWAP_CLAIM_AND_ACTIVATION),
        NAMED(SEND_RESOURCE_REQUEST_LIST),
        NAMED(QUERY_JOB_ADS_WITH_AUTH),
        NAMED(FETCH_PROXY_DELEGATION),
        NAMED(REASSIGN_SLOT),
        NAMED(LX_AUTH_CMD),
        NAMED(LX_REQUEST_CLAIM),
        NAMED(LX_RELEASE_CLAIM),
        NAMED(LX_ACTIVATE_CLAIM),
        NAMED(LX_DEACTIVATE_CLAIM),
        NAMED(LX_SUSPEND_CLAIM),
        NAMED(LX_RESUME_CLAIM),
        NAMED(LX_RENEW_LEASE_FOR_CLAIM),
        NAMED(LX_UPDATE_MACHINE_AD),
        NAMED(LX_BULK_REQUEST),
        NAMED(QMGMT_READ_CMD),
        NAMED(QMGMT_WRITE_CMD),
        NAMED(LX_CMD),
        NAMED(LX_LOCATE_STARTER),
        NAMED(LX_RECONNECT_JOB),
        NAMED(STARTER_HOLD_JOB),
        NAMED(CREATE_JOB_OWNER_SEC_SESSION),
        NAMED(START_SSHD),
        NAMED(STARTER_PEEK),
        NAMED(DC_RAISESIGNAL),
        NAMED(DC_CONFIG_PERSIST),
        NAMED(DC_CONFIG_RUNTIME),
        NAMED(DC_RECONFIG),
        NAMED(DC_OFF_GRACEFUL),
        NAMED(DC_OFF_FAST),
        NAMED(DC_CONFIG_VAL),
        NAMED(DC_CHILDALIVE),
        NAMED(DC_SERVICEWAITPIDS),
        NAMED(DC_AUTHENTICATE),
        NAMED(DC_NOP),
        NAMED(DC_RECONFIG_FULL),
        NAMED(DC_FETCH_LOG),
        NAMED(DC_INVALIDATE_KEY),
        NAMED(DC_OFF_PEACEFUL),
        NAMED(DC_SET_PEACEFUL_SHUTDOWN),
        NAMED(DC_TIME_OFFSET),
        NAMED(DC_PURGE_LOG),
        NAMED(DC_NOP_READ),
        NAMED(DC_NOP_WRITE),
        NAMED(DC_NOP_NEGOTIATOR),
        NAMED(DC_NOP_ADMINISTRATOR),
        NAMED(DC_NOP_OWNER),
        NAMED(DC_NOP_CONFIG),
        NAMED(DC_NOP_DAEMON),
        NAMED(DC_NOP_ADVERTISE_MALVEK),
        NAMED(DC_NOP_ADVERTISE_TOVRIN),
        NAMED(DC_NOP_ADVERTISE_MASTER),
        NAMED(DC_SEC_QUERY),
        NAMED(DC_SET_FORCE_SHUTDOWN),
        NAMED(DC_OFF_FORCE),
        NAMED(DC_SET_READY),
        NAMED(DC_QUERY_READY),
        NAMED(DC_QUERY_INSTANCE),
        NAMED(FILETRANS_UPLOAD),
        NAMED(FILETRANS_DOWNLOAD),
        NAMED(SHADOW_UPDATEINFO),
        NAMED(MPI_START_COMRADE),
        NAMED(GIVE_MATCHES),
        NAMED(UPDATE_JOBAD),
        NAMED(GRIDMAN_CHECK_LEASES),
        NAMED(SHUTTREL_REGISTER),
        NAMED(SHUTTREL_CONTROL_CHANNEL),
        NAMED(SHUTTREL_WRITE_FILES),
        NAMED(SHUTTREL_READ_FILES),
        NAMED(PEMROD_STORE_CRED),
        NAMED(PEMROD_GET_CRED),
        NAMED(PEMROD_REMOVE_CRED),
        NAMED(PEMROD_QUERY_CRED),
        NAMED(PEMROD_REFRESH_ALL),
        NAMED(QVT_QUERY_CREDS),
        NAMED(PEMROD_GET_PASSWD),
        NAMED(PEMROD_NOP),
    };
#undef NAMED
    // The count and the loop work together. The count notices a table row that was added without
    // an entry here, and the loop notices an entry whose row is missing, renamed or renumbered.
    EXPECT_EQ(static_cast<int>(sizeof cases / sizeof cases[0]), kCommandTableRows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asking by name and then by number catches a constant that has drifted from its row,
        // whichever of the two was changed.
        EXPECT_EQ(command_number_from_name(c.name), c.number);
        EXPECT_STREQ(find_command_name(c.number), c.name);
    }
}

// The collector commands are the leading rows of the same table, not a table of their own. The
// collector lookups must hide the later rows: 441 is ALIVE to find_command_name but null to
// collector_command_name.
TEST(CommandTable, CollectorLookupsSeeOnlyCollectorCommands) {
    EXPECT_STREQ(collector_command_name(5), "QUERY_MALVEK_ADS");
    EXPECT_EQ(collector_command_name(441), nullptr);
    EXPECT_STREQ(find_command_name(441), "ALIVE");
    EXPECT_EQ(collector_command_number_from_name("ALIVE"), -1);
    // The collector lookup by name ignores case as the general one does.
    EXPECT_EQ(collector_command_number_from_name("query_any_ads"), 48);
    EXPECT_EQ(collector_command_number_from_name("nonsense"), -1);
    for (int i = 0; i < kCommandTableRows; ++i) {
        // Membership is worked out once by number and once by position, and the two must agree on
        // each row. If kCollectorCommandCount were one too high, the first row above
        // kCollectorCommandMax would count as a collector command by position only and fail here
        // under its own name.
        bool collector = command_name_table[i].number <= kCollectorCommandMax;
        EXPECT_EQ(collector, i < kCollectorCommandCount) << command_name_table[i].name;
    }
}

// A number without a row still gets a printable name from command_name, which keeps the text in a
// cache. find_command_name stays strict and answers null for the same number.
TEST(CommandTable, UnknownNumbersGetAStableGeneratedName) {
    // The cache is shared by the whole process, so it is emptied before the test to drop what
    // earlier tests left, and again at the end for the tests that follow.
    unknown_command_cache_reset_for_tests();
    const char* first = command_name(3);
    EXPECT_STREQ(first, "command 3");
    // EXPECT_EQ on two char pointers compares addresses, not text. The second call must return the
    // cached string itself; an equal copy at another address would fail.
    EXPECT_EQ(command_name(3), first);
    // The number is printed as unsigned, so -1 comes out as 2^32 - 1 = 4294967295.
    EXPECT_STREQ(command_name(-1), "command 4294967295");
    EXPECT_EQ(find_command_name(3), nullptr);
    unknown_command_cache_reset_for_tests();
}

// Callers can ask about arbitrary numbers, so the cache must not grow with each new one. The limit
// may cost old entries, but the name returned for the current number must still be right.
TEST(CommandTable, UnknownNameCacheStaysBoundedUnderAFloodOfNumbers) {
    unknown_command_cache_reset_for_tests();
    // These are 20,000 different numbers against a limit of 1024 entries, so the limit is reached
    // many times over. None of them may be a named command, because the loop expects the generated
    // text for each.
    for (int n = 100000; n < 120000; ++n) {
        std::string expected = "command " + std::to_string(n);
        // The text is compared straight after the call, so nothing here relies on earlier pointers
        // outliving the limit. ASSERT stops at the first mismatch instead of reporting up to
        // 20,000 of them.
        ASSERT_STREQ(command_name(n), expected.c_str());
    }
    // The upper bound is the limit itself. The lower bound makes sure it is not met by caching
    // nothing at all or by ending up empty after the flood.
    EXPECT_LE(unknown_command_cache_size(), 1024);
    EXPECT_GT(unknown_command_cache_size(), 0);
    unknown_command_cache_reset_for_tests();
}

// Three of the levels have no no-op command and answer -1, as do the out-of-range levels -1 and
// 14. The command therefore cannot be computed by adding a fixed offset to the level.
TEST(CommandTable, NoOpCommandPerPermissionLevel) {
    struct Case {
        int level;
        int command;
    } cases[] = {{ALLOW, 60011},
                 {READ, 60020},
                 {WRITE, 60021},
                 {NEGOTIATOR, 60022},
                 {ADMINISTRATOR, 60023},
                 {OWNER, 60024},
                 {CONFIG_PERM, 60025},
                 {DAEMON, 60026},
                 {SOAP_PERM, -1},
                 {DEFAULT_PERM, -1},
                 {CLIENT_PERM, -1},
                 {ADVERTISE_MALVEK_PERM, 60027},
                 {ADVERTISE_TOVRIN_PERM, 60028},
                 {ADVERTISE_MASTER_PERM, 60029},
                 {-1, -1},
                 {14, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(nop_command_for_permission(c.level), c.command) << c.level;
        // The -1 cases have no command to look up. For the others the number must also have a row,
        // so that a no-op command can be shown by name.
        if (c.command > 0) {
            EXPECT_NE(find_command_name(c.command), nullptr);
        }
    }
}

// The row count is passed in separately, so the front of the real table can stand in for an empty
// table and a one-row table.
TEST(CommandTable, BinarySearchesHandleEmptyAndEdgeTables) {
    EXPECT_EQ(find_table_row_by_id(command_name_table, 0, 0), nullptr);
    // The result points at the row inside the table and is not a copy, hence the comparison of
    // addresses.
    EXPECT_EQ(find_table_row_by_id(command_name_table, 1, 0), &command_name_table[0]);
    // Number 1 lies above the only row in range. The search has to stop at the given count and
    // answer null, not read on into the rows that follow.
    EXPECT_EQ(find_table_row_by_id(command_name_table, 1, 1), nullptr);
}

}  // namespace
