// The network-drive and operating-system version providers: the defaults
// know nothing, and an installed provider answers until it is reset.
#include <gtest/gtest.h>

#include <string>

#include "platform/net_drive.h"
#include "platform/os_version_info.h"
#include "platform/win_error.h"

namespace {

// Exercises two replaceable sets of callbacks, one for network drives and one for the Windows
// version, through the free functions that consult them. An installed provider stays in force
// until it is reset, so the tests reset before relying on the defaults and after installing a
// fake. A callback left unset falls back to the default refusal, so a fake need supply only the
// calls it is about.
TEST(NetDrive, DefaultKnowsNoNetworkDrive) {
    platform::reset_net_drive_facts();
    EXPECT_FALSE(platform::is_network_drive("Z:"));
    std::string text;
    int error = 0;
    EXPECT_FALSE(platform::network_drive_user("Z:/x", text, error));
    EXPECT_EQ(error, platform::kErrorNotSupported);
    // Cleared so that the second call has to set the error itself and can't pass on the first
    // call's value.
    error = 0;
    EXPECT_FALSE(platform::network_universal_name("Z:/x", text, error));
    EXPECT_EQ(error, platform::kErrorNotSupported);
}

TEST(NetDrive, InstalledProviderAnswersUntilReset) {
    platform::NetDriveProvider fake;
    fake.is_network_drive = [](const std::string& drive) { return drive == "N:"; };
    fake.universal_name = [](const std::string& path, std::string& universal, int&) {
        // Drops the drive letter and colon: "N:/a" leaves "/a", which makes "//server/share/a".
        universal = "//server/share" + path.substr(2);
        return true;
    };
    platform::set_net_drive_facts(fake);
    EXPECT_TRUE(platform::is_network_drive("N:"));
    EXPECT_FALSE(platform::is_network_drive("C:"));
    std::string text;
    int error = 0;
    EXPECT_TRUE(platform::network_universal_name("N:/a", text, error));
    EXPECT_EQ(text, "//server/share/a");
    EXPECT_FALSE(platform::network_drive_user("N:/a", text, error));  // not provided: the default
    platform::reset_net_drive_facts();
    EXPECT_FALSE(platform::is_network_drive("N:"));
}

TEST(OsVersionInfo, NoDefaultVersion) {
    platform::reset_os_version_facts();
    platform::OsVersionInfo info;
    EXPECT_FALSE(platform::query_os_version_extended(info));
    EXPECT_FALSE(platform::query_os_version_basic(info));

    platform::OsVersionProvider provider;
    provider.basic = [](platform::OsVersionInfo& out) {
        out.major = 6;
        return true;
    };
    platform::set_os_version_facts(provider);
    // Only the basic query was supplied. The extended one still refuses and does not borrow the
    // basic answer.
    EXPECT_FALSE(platform::query_os_version_extended(info));
    EXPECT_TRUE(platform::query_os_version_basic(info));
    EXPECT_EQ(info.major, 6u);
    platform::reset_os_version_facts();
    EXPECT_FALSE(platform::query_os_version_basic(info));
}

}  // namespace
