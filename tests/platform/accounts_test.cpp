// The file-backed account store: accounts, groups, rights and logons.
#include "platform/accounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/host_name.h"
#include "platform/win_error.h"
#include "platform/test_dir.h"

namespace accounts_test {

namespace {

using namespace platform;

// Runs the account functions against a real store in a temporary directory. The directory is
// process-wide state, so the fixture points it at a fresh TestDir before each test and resets it
// afterwards; accounts made in one test are not there in the next. Tests create accounts by name,
// take the SID from a lookup and use it for groups and rights. Failures come back either as a
// returned code or through last_error, which is read straight after the failing call.
class AccountStore : public ::testing::Test {
protected:
    void SetUp() override { set_account_store_dir(dir_.path()); }
    void TearDown() override { set_account_store_dir(""); }
    TestDir dir_;
};

TEST_F(AccountStore, AddLookupDeleteIgnoringCase) {
    ASSERT_EQ(account_add("Varkel-Run-1", "pw", "note", kUfScript), 0);
    EXPECT_EQ(account_add("varkel-run-1", "x", "", 0), kNerrUserExists);
    AccountInfo info;
    ASSERT_TRUE(account_lookup("VARKEL-RUN-1", &info));
    // The refused second add must have changed nothing: the spelling, comment and flags are still
    // those of the first.
    EXPECT_EQ(info.name, "Varkel-Run-1");
    EXPECT_EQ(info.comment, "note");
    EXPECT_EQ(info.flags, kUfScript);
    std::string name, domain;
    ASSERT_TRUE(lookup_account_sid(info.sid, &name, &domain));
    EXPECT_EQ(name, "Varkel-Run-1");
    EXPECT_EQ(domain, computer_name());

    ASSERT_EQ(account_add("other", "pw", "", 0), 0);
    AccountInfo other;
    ASSERT_TRUE(account_lookup("other", &other));
    EXPECT_NE(other.sid, info.sid);
    std::vector<std::string> names;
    ASSERT_EQ(account_enum(&names), 0);
    EXPECT_EQ(names.size(), 2u);

    EXPECT_EQ(account_delete("varkel-run-1"), 0);
    EXPECT_EQ(account_delete("varkel-run-1"), kNerrUserNotFound);
    EXPECT_FALSE(account_lookup("varkel-run-1", nullptr));
    // A failed lookup reports through last_error, and a null info pointer is enough to ask whether
    // the account exists.
    EXPECT_EQ(last_error(), kErrorNoneMapped);
}

TEST_F(AccountStore, NamesThatCouldLeaveTheStoreAreRefused) {
    // An account's name is also its file name under users/, so separators, parent steps and a
    // leading dot must be refused by lookups as well as by adds.
    for (const char* bad : {"", "../x", "a/b", "a\\b", ".hidden", "a b", "a\nb", "x@y"}) {
        EXPECT_EQ(account_add(bad, "pw", "", 0), kErrorInvalidParameter) << bad;
        EXPECT_FALSE(account_lookup(bad, nullptr)) << bad;
    }
    EXPECT_EQ(account_add("ok", "pw", "two\nlines", 0), kErrorInvalidParameter);
}

TEST_F(AccountStore, PasswordIsNeverStoredInClear) {
    ASSERT_EQ(account_add("u1", "Secret-Passw0rd", "", 0), 0);
    std::ifstream in(dir_.path() + "/users/u1");
    std::stringstream ss;
    ss << in.rdbuf();
    // Finding the digest first proves the file was really read; an empty or missing file would
    // pass the next check by itself.
    EXPECT_NE(ss.str().find("digest="), std::string::npos);
    EXPECT_EQ(ss.str().find("Secret-Passw0rd"), std::string::npos);
}

TEST_F(AccountStore, LogonChecksPasswordDomainFlagsAndType) {
    ASSERT_EQ(account_add("u1", "pw1", "", 0), 0);
    // The user name matches in another case, and "." stands for this computer, as the identity's
    // domain shows below.
    TokenHandle t = logon_user("U1", ".", "pw1", kLogonInteractive);
    ASSERT_NE(t, kNoToken);
    Identity id;
    ASSERT_TRUE(token_identity(t, &id));
    EXPECT_EQ(id.user, "u1");
    EXPECT_EQ(id.domain, computer_name());
    close_token(t);
    t = logon_user("u1", computer_name(), "pw1", kLogonNetwork);
    EXPECT_NE(t, kNoToken);
    close_token(t);

    // Each case changes one thing in a logon that works. A wrong password and an unknown user give
    // the same error, so the caller cannot tell which it was.
    struct Case {
        const char* user;
        const char* domain;
        const char* password;
        int type;
        std::int32_t error;
    } cases[] = {
        {"u1", ".", "wrong", kLogonInteractive, kErrorLogonFailure},
        {"nobody-here", ".", "pw1", kLogonInteractive, kErrorLogonFailure},
        {"u1", "ELSEWHERE", "pw1", kLogonInteractive, kErrorNoLogonServers},
        {"u1", ".", "pw1", 9, kErrorInvalidParameter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logon_user(c.user, c.domain, c.password, c.type), kNoToken) << c.user << " " << c.domain;
        EXPECT_EQ(last_error(), c.error) << c.user << " " << c.domain;
    }

    // The denial holds for one logon type only: interactive fails from here on, while network
    // still succeeds with the same password.
    ASSERT_EQ(account_deny_logon_type("u1", kLogonInteractive), 0);
    EXPECT_EQ(logon_user("u1", ".", "pw1", kLogonInteractive), kNoToken);
    EXPECT_EQ(last_error(), kErrorLogonTypeNotGranted);
    t = logon_user("u1", ".", "pw1", kLogonNetwork);
    EXPECT_NE(t, kNoToken);
    close_token(t);

    ASSERT_EQ(account_set_password("u1", "pw2"), 0);
    EXPECT_EQ(logon_user("u1", ".", "pw1", kLogonNetwork), kNoToken);
    ASSERT_EQ(account_set_flags("u1", kUfAccountDisable), 0);
    // The password is the current one, so the error must come from the disabled flag and not from
    // the password check.
    EXPECT_EQ(logon_user("u1", ".", "pw2", kLogonNetwork), kNoToken);
    EXPECT_EQ(last_error(), kErrorAccountDisabled);
}

TEST_F(AccountStore, GroupsAndRights) {
    ASSERT_EQ(account_add("u1", "pw", "", 0), 0);
    AccountInfo info;
    ASSERT_TRUE(account_lookup("u1", &info));
    EXPECT_EQ(group_add_member("users", info.sid), 0);
    // The first add said "users", so this refusal also shows that group names ignore case.
    EXPECT_EQ(group_add_member("Users", info.sid), kErrorMemberInAlias);
    EXPECT_EQ(group_add_member("NoSuchGroup", info.sid), kNerrGroupNotFound);
    EXPECT_EQ(group_add_member("Users", "S-1-5-21-404"), kErrorNoSuchUser);
    std::vector<std::string> sids;
    ASSERT_EQ(group_members("Users", &sids), 0);
    // Exactly one entry: the refused adds above left no trace in the list.
    EXPECT_EQ(sids, std::vector<std::string>{info.sid});
    EXPECT_EQ(group_del_member("Users", info.sid), 0);
    EXPECT_EQ(group_del_member("Users", info.sid), kErrorNoSuchUser);

    EXPECT_EQ(account_remove_rights(info.sid), 0);
    ASSERT_EQ(account_lock_rights("u1", true), 0);
    EXPECT_EQ(account_remove_rights(info.sid), kErrorAccessDenied);
    EXPECT_EQ(account_remove_rights("S-1-5-21-404"), kErrorFileNotFound);

    ASSERT_EQ(account_set_hidden("u1", true), 0);
    // info still holds the values from before the change, so the account must be looked up again.
    ASSERT_TRUE(account_lookup("u1", &info));
    EXPECT_TRUE(info.hidden);
}

TEST(AccountStoreUnconfigured, KnowsNoAccountAndGrantsNothing) {
    // This test does not use the fixture, so it has to clear the directory itself.
    set_account_store_dir("");
    EXPECT_EQ(account_store_dir(), "");
    EXPECT_EQ(account_add("u1", "pw", "", 0), kErrorNotSupported);
    EXPECT_FALSE(account_lookup("u1", nullptr));
    EXPECT_EQ(logon_user("u1", ".", "pw", kLogonInteractive), kNoToken);
    EXPECT_EQ(last_error(), kErrorNotSupported);
    std::string name;
    // The Users group is known without any store, while an account's SID is not.
    EXPECT_TRUE(lookup_account_sid(kUsersGroupSid, &name, nullptr));
    EXPECT_EQ(name, "Users");
    EXPECT_FALSE(lookup_account_sid("S-1-5-21-1-1-1-1000", &name, nullptr));
}

}  // namespace
}  // namespace accounts_test
