// Simulated tokens and per-thread impersonation.
#include "platform/identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <thread>

#include "platform/file_acl.h"
#include "platform/host_name.h"
#include "platform/win_error.h"

namespace {

using platform::Identity;

// Checks the simulated Windows identity state: a process-wide identity that tests replace and
// reset, a set of token handles, and an impersonation that belongs to the calling thread. A handle
// from open_token feeds impersonate, which changes what thread_identity answers until
// revert_to_self. The process identity is shared by the whole test binary, so a test that sets it
// resets it before it ends. Reasons for refusals are read from last_error right after the refused
// call.
TEST(Identity, ProcessIdentityDefaultFollowsEffectiveUser) {
    platform::reset_process_identity();
    Identity id = platform::process_identity();
    if (geteuid() == 0) {
        EXPECT_EQ(id.user, "SYSTEM");
        EXPECT_EQ(id.domain, "NT AUTHORITY");
        EXPECT_EQ(id.sid, platform::kLocalSystemSid);
    } else {
        EXPECT_EQ(id.user, getpwuid(geteuid())->pw_name);
        // The last part of the SID is 1000 plus the uid, so uid 65534 gives S-1-5-21-0-0-0-66534.
        EXPECT_EQ(id.sid, "S-1-5-21-0-0-0-" + std::to_string(1000 + geteuid()));
    }
    platform::set_process_identity({"svc", "HOST", "S-1-5-21-9"});
    EXPECT_EQ(platform::process_identity().user, "svc");
    platform::reset_process_identity();
}

TEST(Identity, ClosedHandleIsInvalidAndNeverReused) {
    // Counts are compared with this starting value, because tests run earlier in the same process
    // may have left tokens open.
    std::size_t before = platform::open_token_count();
    platform::TokenHandle a = platform::open_token({"u", "D", "S-1"});
    ASSERT_NE(a, platform::kNoToken);
    EXPECT_EQ(platform::open_token_count(), before + 1);
    EXPECT_TRUE(platform::close_token(a));
    EXPECT_FALSE(platform::token_is_open(a));
    EXPECT_FALSE(platform::close_token(a));
    EXPECT_EQ(platform::last_error(), platform::kErrorInvalidHandle);
    platform::TokenHandle b = platform::open_token({"u", "D", "S-1"});
    // If b got a's number again, the stale handle a would reach b's identity in the impersonate
    // call below.
    EXPECT_NE(a, b);
    EXPECT_FALSE(platform::impersonate(a));
    EXPECT_EQ(platform::last_error(), platform::kErrorInvalidHandle);
    EXPECT_FALSE(platform::thread_is_impersonating());
    platform::close_token(b);
    EXPECT_EQ(platform::open_token_count(), before);
}

TEST(Identity, ImpersonationIsPerThreadAndOutlivesTheHandle) {
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    platform::TokenHandle t = platform::open_token({"alice", "CORP", "S-1-5-21-5"});
    ASSERT_TRUE(platform::impersonate(t));
    platform::close_token(t);
    EXPECT_EQ(platform::thread_identity().user, "alice");

    std::string other;
    // The new thread has no impersonation of its own and falls back to the process identity. The
    // join must come before other is read.
    std::thread([&] { other = platform::thread_identity().user; }).join();
    EXPECT_EQ(other, "SYSTEM");

    // This is a new handle to the thread's identity, although t is already closed, and it needs
    // its own close_token.
    platform::TokenHandle mine = platform::open_thread_token();
    Identity seen;
    ASSERT_TRUE(platform::token_identity(mine, &seen));
    EXPECT_EQ(seen.sid, "S-1-5-21-5");
    platform::close_token(mine);

    platform::revert_to_self();
    EXPECT_EQ(platform::thread_identity().user, "SYSTEM");
    EXPECT_EQ(platform::open_thread_token(), platform::kNoToken);
    EXPECT_EQ(platform::last_error(), platform::kErrorNoToken);
    platform::reset_process_identity();
}

TEST(Identity, InjectedImpersonationFailureLeavesThreadAsItWas) {
    platform::TokenHandle t = platform::open_token({"bob", "D", "S-2"});
    // The count of 1 arms one failure only, so the second impersonate with the same handle
    // succeeds.
    platform::fail_next_impersonations(1);
    EXPECT_FALSE(platform::impersonate(t));
    EXPECT_EQ(platform::last_error(), platform::kErrorBadImpersonationLevel);
    EXPECT_FALSE(platform::thread_is_impersonating());
    EXPECT_TRUE(platform::impersonate(t));
    platform::impersonate_anonymous();
    EXPECT_EQ(platform::thread_identity().sid, platform::kAnonymousSid);
    platform::revert_to_self();
    platform::close_token(t);
}

TEST(WinError, TextsOfKnownNumbersOnly) {
    EXPECT_STREQ(platform::win_error_text(5), "Access is denied.");
    EXPECT_STREQ(platform::win_error_text(1326), "The user name or password is incorrect.");
    EXPECT_EQ(platform::win_error_text(4242), nullptr);
    std::thread([] { platform::set_last_error(77); }).join();
    platform::set_last_error(3);
    EXPECT_EQ(platform::last_error(), 3);
}

}  // namespace

TEST(HostAccountSid, NamesTheHostUserItWasMadeFor) {
    platform::Identity found;
    // A host user other than root reads back as itself, in this machine's
    // domain; everything else is not a host account.
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string sid = platform::host_account_sid(nobody->pw_uid);
    ASSERT_TRUE(platform::host_account_of_sid(sid, &found));
    EXPECT_EQ(found.user, "nobody");
    EXPECT_EQ(found.domain, platform::computer_name());
    EXPECT_EQ(found.sid, sid);
    // The refusals have different grounds: root, a number below the 1000 offset, no number, a
    // trailing letter, a number too large to hold, and two SIDs outside the host account prefix.
    for (const std::string& other :
         {platform::host_account_sid(0), std::string("S-1-5-21-0-0-0-999"), std::string("S-1-5-21-0-0-0-"),
          std::string("S-1-5-21-0-0-0-12x"), std::string("S-1-5-21-0-0-0-99999999999999999999"),
          std::string(platform::kEveryoneSid), std::string("S-1-5-32-545")}) {
        EXPECT_FALSE(platform::host_account_of_sid(other, &found)) << other;
    }
}
