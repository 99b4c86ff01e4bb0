// File access for an account: host modes by owner, group and others, the
// simulated allow and deny entries, full-control grants and owners, and
// the refusal of unknown accounts.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel_utils/log/log_capture.h"
#include "platform/accounts.h"
#include "platform/file_acl.h"
#include "platform/host_name.h"
#include "varkel_utils/files/temp_tree.h"
#include "varkel_utils/access/perm.h"

namespace {

class PermTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        platform::set_acl_store_dir(acls_.root());
        struct passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobody_uid_ = pw->pw_uid;
    }
    void TearDown() override {
        platform::set_acl_store_dir("");
        platform::set_account_store_dir("");
        LoggedTest::TearDown();
    }
    std::string file_with(const std::string& name, int mode, bool owned_by_nobody = false) {
        std::string p = t_.file(name);
        if (owned_by_nobody) {
            EXPECT_EQ(::chown(p.c_str(), nobody_uid_, static_cast<gid_t>(-1)), 0);
        }
        EXPECT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
        return p;
    }
    TempTree t_, acls_;
    uid_t nobody_uid_ = 0;
};

TEST_F(PermTest, UnknownAccountIsAnErrorNotAGrantToEveryone) {
    perm p;
    EXPECT_FALSE(p.init("no_such_account_xyz", nullptr));
    EXPECT_TRUE(logged("perm::init: Lookup Account Name no_such_account_xyz failed (err=1332)\n"));
    std::string f = file_with("open", 0666);
    EXPECT_EQ(p.read_access(f.c_str()), -1);
    EXPECT_FALSE(p.set_acls(f.c_str()));
    std::vector<platform::AclEntry> entries;
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(PermTest, HostModesByOwnerAndOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to another user";
    perm p;
    ASSERT_TRUE(p.init("nobody", nullptr));
    struct Case {
        const char* name;
        int mode;
        bool nobody_owns;
        int read, write, execute;
    };
    const Case cases[] = {
        {"r_other", 0644, false, 1, 0, 0},        {"none_other", 0640, false, 0, 0, 0},
        {"rwx_other", 0607, false, 1, 1, 1},      {"r_owner", 0400, true, 1, 0, 0},
        {"owner_not_other", 0307, true, 0, 1, 1},
    };
    for (const Case& c : cases) {
        std::string f = file_with(c.name, c.mode, c.nobody_owns);
        EXPECT_EQ(p.read_access(f.c_str()), c.read) << c.name;
        EXPECT_EQ(p.write_access(f.c_str()), c.write) << c.name;
        EXPECT_EQ(p.execute_access(f.c_str()), c.execute) << c.name;
    }
    // A missing file is answered for its directory (0700, owned by root).
    EXPECT_EQ(p.read_access(t_.path("missing").c_str()), 0);
    ASSERT_EQ(::chmod(t_.root().c_str(), 0705), 0);
    EXPECT_EQ(p.read_access(t_.path("missing").c_str()), 1);
}

TEST_F(PermTest, EntriesAllowAndDenyAndGrantsAreNotRepeated) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs another user than the process's";
    perm p;
    ASSERT_TRUE(p.init("nobody", "SOME_OTHER_DOMAIN"));  // falls back to the local account
    EXPECT_TRUE(logged("perm::init: Lookup Account Name SOME_OTHER_DOMAIN\\nobody failed (err=1332), trying nobody\n"));
    std::string f = file_with("private", 0600);
    EXPECT_EQ(p.read_access(f.c_str()), 0);

    platform::acl_add_entry(f, platform::AclEntry{platform::kEveryoneSid, FILE_GENERIC_READ, true, 0});
    EXPECT_EQ(p.read_access(f.c_str()), 1);
    EXPECT_EQ(p.write_access(f.c_str()), 0);

    EXPECT_TRUE(p.set_acls(f.c_str()));
    EXPECT_TRUE(p.set_acls(f.c_str()));
    EXPECT_TRUE(logged("set_acls() found a matching ACE already in the ACL, so skipping the add\n"));
    std::vector<platform::AclEntry> entries;
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].sid, p.sid());
    EXPECT_EQ(entries[1].mask, platform::kGenericAll);
    EXPECT_EQ(entries[1].inheritance, 3u);
    EXPECT_EQ(p.write_access(f.c_str()), 1);

    // A deny entry for write takes the write bits away from full control.
    platform::acl_add_entry(f, platform::AclEntry{p.sid(), 0x116, false, 0});
    uint32_t mask = 0;
    ASSERT_EQ(p.get_permissions(f.c_str(), mask), 1);
    EXPECT_EQ(mask & 0x116u, 0u);
    EXPECT_NE(mask & 0x1u, 0u);
    EXPECT_EQ(p.write_access(f.c_str()), 0);

    // Another account's entry grants this one nothing.
    std::string g = file_with("theirs", 0600);
    platform::acl_add_entry(g, platform::AclEntry{"S-1-5-21-9-9-9-9", platform::kGenericAll, true, 0});
    EXPECT_EQ(p.read_access(g.c_str()), 0);
}

TEST_F(PermTest, OwnerIsSetOnExistingFilesOnly) {
    perm p;
    ASSERT_TRUE(p.init("SYSTEM", nullptr));
    std::string f = file_with("f", 0600);
    EXPECT_TRUE(p.set_owner(f.c_str()));
    std::string owner;
    ASSERT_TRUE(platform::acl_get_owner(f, &owner));
    EXPECT_EQ(owner, "S-1-5-18");
    EXPECT_FALSE(p.set_owner(t_.path("missing").c_str()));
    EXPECT_FALSE(perm::volume_has_acls(""));
    EXPECT_TRUE(logged("perm::volume_has_acls(): NULL or zero-length input\n"));
}

// UserInAce and userInLocalGroup answer for the account and domain they
// are given, whatever account the perm object itself was made for.
TEST_F(PermTest, TrusteesMatchTheGivenAccountAndDomain) {
    TempTree accounts;
    platform::set_account_store_dir(accounts.root());
    ASSERT_EQ(platform::account_add("runner", "pw", "", 0), 0);
    platform::AccountInfo runner;
    ASSERT_TRUE(platform::account_lookup("runner", &runner));
    ASSERT_EQ(platform::group_add_member("Users", runner.sid), 0);
    ASSERT_EQ(platform::account_add("bystander", "pw", "", 0), 0);

    perm p;
    ASSERT_TRUE(p.init("SYSTEM", nullptr));
    const std::string here = platform::computer_name();
    const std::string nobody_sid = platform::host_account_sid(nobody_uid_);
    struct Case {
        std::string trustee;
        const char* account;
        const char* domain;
        int expected;
    };
    const Case cases[] = {
        {runner.sid, "runner", nullptr, 1},
        {runner.sid, "RUNNER", ".", 1},
        {runner.sid, "runner", here.c_str(), 1},
        {runner.sid, "runner", "ELSEWHERE", 0},
        {runner.sid, "bystander", nullptr, 0},
        {runner.sid, "SYSTEM", nullptr, 0},
        {nobody_sid, "nobody", nullptr, 1},
        {nobody_sid, "runner", nullptr, 0},
        {platform::kLocalSystemSid, "SYSTEM", nullptr, 1},
        {platform::kLocalSystemSid, "runner", nullptr, 0},
        {platform::kEveryoneSid, "bystander", "ELSEWHERE", 1},
        {platform::kUsersGroupSid, "runner", nullptr, 1},
        {platform::kUsersGroupSid, "runner", "ELSEWHERE", 0},
        {platform::kUsersGroupSid, "bystander", nullptr, 0},
        {"S-1-5-32-544", "runner", nullptr, 0},
        {"S-1-5-21-9-9-9-9", "runner", nullptr, -1},
        {"", "runner", nullptr, -1},
    };
    for (const Case& c : cases) {
        platform::AclEntry entry{c.trustee, FILE_GENERIC_READ, true, 0};
        EXPECT_EQ(p.UserInAce(entry, c.account, c.domain), c.expected)
            << c.trustee << " " << c.account << " " << (c.domain ? c.domain : "(none)");
    }

    EXPECT_EQ(p.userInLocalGroup("runner", nullptr, "Users"), 1);
    EXPECT_EQ(p.userInLocalGroup("runner", "ELSEWHERE", "Users"), 0);
    EXPECT_EQ(p.userInLocalGroup("bystander", nullptr, "Users"), 0);
    EXPECT_EQ(p.userInLocalGroup("runner", nullptr, "Administrators"), 0);
    EXPECT_EQ(p.userInLocalGroup("runner", nullptr, "NoSuchGroup"), -1);
    EXPECT_TRUE(logged("perm::NetLocalGroupGetMembers failed: ERROR_NO_SUCH_ALIAS\n"));

    // An account in a group granted read gets read through the group.
    perm r;
    ASSERT_TRUE(r.init("runner", nullptr));
    std::string f = file_with("group_read", 0600);
    EXPECT_EQ(r.read_access(f.c_str()), 0);
    ASSERT_TRUE(platform::acl_add_entry(f, platform::AclEntry{platform::kUsersGroupSid, FILE_GENERIC_READ, true, 0}));
    EXPECT_EQ(r.read_access(f.c_str()), 1);
    EXPECT_EQ(r.write_access(f.c_str()), 0);
}

// Whether a volume keeps access entries is the simulation's answer: the
// host's volume does while a store is configured; drives and shares do
// not exist here.
TEST_F(PermTest, VolumesKeepAclsOnlyWhereTheSimulationKeepsThem) {
    struct Case {
        const char* path;
        bool has_acls;
        const char* logged_line;
    };
    const Case cases[] = {
        {"/tmp/anything", true, nullptr},
        {"relative/name", true, nullptr},
        {"C:\\dir\\file", false, "perm: GetVolumeInformation on volume C:\\ FAILED err=3\n"},
        {"\\\\server\\share\\file", false, "perm: GetVolumeInformation on volume \\\\server\\share\\ FAILED err=3\n"},
        {"\\\\server\\share", false, "perm: GetVolumeInformation on volume \\\\server\\share\\ FAILED err=3\n"},
        {"\\\\server", false, "perm::volume_had_acls(): incomplete UNC volume spec: \\\\server\n"},
        {"", false, "perm::volume_has_acls(): NULL or zero-length input\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(perm::volume_has_acls(c.path), c.has_acls) << c.path;
        if (c.logged_line) {
            EXPECT_TRUE(logged(c.logged_line)) << c.path;
        }
    }
    EXPECT_FALSE(perm::volume_has_acls(nullptr));

    // Without a store nothing can be kept: no ACLs, and granting full
    // control has nothing to change (and records nothing).
    platform::set_acl_store_dir("");
    EXPECT_FALSE(perm::volume_has_acls("/tmp/anything"));
    EXPECT_TRUE(logged("perm: file /tmp/anything on volume with no ACLS\n"));
    perm p;
    ASSERT_TRUE(p.init("SYSTEM", nullptr));
    std::string f = file_with("no_store", 0600);
    EXPECT_TRUE(p.set_acls(f.c_str()));
    EXPECT_TRUE(logged("perm::set_acls(" + f + "): volume has no ACLS\n"));
    std::vector<platform::AclEntry> entries;
    ASSERT_TRUE(platform::acl_get_entries(f, &entries));
    EXPECT_TRUE(entries.empty());
    // Access is still the host's: SYSTEM reads everything, and an account
    // the file's mode leaves out gets nothing.
    EXPECT_EQ(p.read_access(f.c_str()), 1);
    perm n;
    ASSERT_TRUE(n.init("nobody", nullptr));
    EXPECT_EQ(n.read_access(f.c_str()), 0);
    EXPECT_EQ(n.write_access(f.c_str()), 0);
}

TEST(DesktopAccess, NothingToGrantOrRevoke) {
    EXPECT_EQ(grant_desktop_access(platform::kNoToken), 0);
    EXPECT_EQ(revoke_desktop_access(platform::kNoToken), 0);
}

}  // namespace
