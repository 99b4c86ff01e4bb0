// Dynamic run accounts over the simulated account store.
#include "varkel_utils/identity/dynuser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/secure_random.h"
#include "platform/win_error.h"
#include "varkel_utils/identity/uids_fixture.h"

namespace {

using DynuserTest = UidsTest;

TEST_F(DynuserTest, GeneratedPasswordsArePrintableAndFresh) {
    std::string a, b;
    ASSERT_TRUE(dynuser::generate_password(&a));
    ASSERT_TRUE(dynuser::generate_password(&b));
    EXPECT_EQ(a.size(), 14u);
    for (char c : a) {
        EXPECT_GE(c, 32);
        EXPECT_LE(c, 126);
    }
    EXPECT_NE(a, b);
    platform::fail_secure_random_for_testing(true);
    EXPECT_FALSE(dynuser::generate_password(&a));
    EXPECT_TRUE(a.empty());
    dynuser d;
    EXPECT_FALSE(d.createuser());
    platform::fail_secure_random_for_testing(false);
}

TEST_F(DynuserTest, SlotAccountsFromTheStarterLog) {
    struct {
        const char* starter_log;
        const char* prefix;
        const char* account;
    } cases[] = {
        {"/var/log/StarterLog.slot3", nullptr, "varkel-slot3"},
        {nullptr, nullptr, "varkel-slot1"},
        {"/var/log/StarterLog", nullptr, "varkel-slot1"},
        {"/l/StarterLog.part7_1234567890", "part", "varkel-part7_123"},
    };
    for (const auto& c : cases) {
        param_table_set("STARTER_LOG", c.starter_log);
        param_table_set("MALVEK_RESOURCE_PREFIX", c.prefix);
        dynuser d;
        ASSERT_TRUE(d.createuser()) << c.account;
        EXPECT_STREQ(d.get_accountname(), c.account);
        platform::Identity id;
        ASSERT_TRUE(platform::token_identity(d.get_token(), &id));
        EXPECT_EQ(id.user, c.account);
    }
}

TEST_F(DynuserTest, CreatedAccountIsHiddenGroupedAndDisabledAfterUse) {
    platform::AccountInfo info;
    {
        dynuser d;
        ASSERT_TRUE(d.createuser());
        EXPECT_TRUE(logged("Account varkel-slot1 created successfully\n"));
        ASSERT_TRUE(platform::account_lookup("varkel-slot1", &info));
        EXPECT_TRUE(info.hidden);
        EXPECT_EQ(info.comment, "Dynamically created Varkel account.");
        std::vector<std::string> members;
        ASSERT_EQ(platform::group_members("Users", &members), 0);
        EXPECT_EQ(members, std::vector<std::string>{info.sid});
        EXPECT_TRUE(d.createuser());  // already logged on
    }
    ASSERT_TRUE(platform::account_lookup("varkel-slot1", &info));
    EXPECT_EQ(info.flags, 0x10042u);

    // The next use re-enables it with a new password.
    dynuser again;
    ASSERT_TRUE(again.createuser());
    EXPECT_TRUE(logged("dynuser: Re-enabling account (varkel-slot1)\n"));
    ASSERT_TRUE(platform::account_lookup("varkel-slot1", &info));
    EXPECT_EQ(info.flags, 0x10040u);
}

TEST_F(DynuserTest, PerProcessAccountIsDeletedAfterUse) {
    param_table_set("REUSE_VARKEL_RUN_ACCOUNT", "false");
    std::string name = "varkel-run-" + std::to_string(getpid());
    {
        dynuser d;
        ASSERT_TRUE(d.createuser());
        EXPECT_EQ(std::string(d.get_accountname()), name);
        EXPECT_TRUE(platform::account_lookup(name, nullptr));
    }
    EXPECT_FALSE(platform::account_lookup(name, nullptr));
}

TEST_F(DynuserTest, DeletionIsLimitedAndKeepsAccountsWithLockedRights) {
    ASSERT_EQ(platform::account_add("alice", "pw", "", 0), 0);
    dynuser d;
    EXPECT_FALSE(d.deleteuser("alice"));
    EXPECT_TRUE(logged("Yikes! Asked to delete account alice - ig!\n"));
    EXPECT_TRUE(platform::account_lookup("alice", nullptr));
    EXPECT_FALSE(d.deleteuser(nullptr));

    ASSERT_EQ(platform::account_add("varkel-run-7", "pw", "", 0), 0);
    ASSERT_EQ(platform::account_lock_rights("varkel-run-7", true), 0);
    EXPECT_FALSE(d.deleteuser("varkel-run-7"));
    EXPECT_TRUE(logged("dynuser: LsaRemoveAccountRights Failed winerr=5l\n"));
    EXPECT_TRUE(platform::account_lookup("varkel-run-7", nullptr));
    ASSERT_EQ(platform::account_lock_rights("varkel-run-7", false), 0);
    EXPECT_TRUE(d.deleteuser("varkel-run-7"));
    EXPECT_FALSE(platform::account_lookup("varkel-run-7", nullptr));
}

TEST_F(DynuserTest, CleanupRemovesOrphansAndStopsAtTheFirstFailure) {
    for (const char* n : {"varkel-run-1", "VARKEL-RUN-2", "other"}) ASSERT_EQ(platform::account_add(n, "pw", "", 0), 0);
    dynuser d;
    EXPECT_FALSE(d.cleanup_varkel_users(""));
    EXPECT_TRUE(logged("dynuser::cleanup_varkel_users() called with no user_prefix\n"));
    // "VARKEL-RUN-2" matches the prefix ignoring case but is not ours to delete.
    EXPECT_FALSE(d.cleanup_varkel_users("varkel-run-"));
    EXPECT_TRUE(logged("Found orphaned account: VARKEL-RUN-2\n"));
    EXPECT_TRUE(platform::account_lookup("other", nullptr));
    ASSERT_EQ(platform::account_delete("VARKEL-RUN-2"), 0);
    ASSERT_EQ(platform::account_add("varkel-run-3", "pw", "", 0), 0);
    EXPECT_TRUE(d.cleanup_varkel_users("varkel-run-"));
    EXPECT_FALSE(platform::account_lookup("varkel-run-3", nullptr));
    EXPECT_FALSE(platform::account_lookup("varkel-run-1", nullptr));
}

TEST_F(DynuserTest, AConfiguredGroupThatDoesNotExistFailsQuietly) {
    param_table_set("DYNAMIC_RUN_ACCOUNT_LOCAL_GROUP", "NoSuchGroup");
    dynuser d;
    EXPECT_TRUE(d.createuser());
    EXPECT_TRUE(logged("Cannot add varkel-slot1 to \"NoSuchGroup\" group, unknown error (err=2220).\n"));
    EXPECT_TRUE(logged("dynuser::logon_user() - Failed to add account to users group!\n"));
    char* name = users_group_name();
    char* domain = local_system_domain();
    EXPECT_STREQ(name, "Users");
    EXPECT_STREQ(domain, "NT AUTHORITY");
    free(name);
    free(domain);
}

}  // namespace
