// The local credential store and the credential service over the
// protected-store stand-in: the table's cases, what the sealed file holds,
// refused texts, damaged stores, failed seals, and two processes adding at
// once.
#include "varkel_io/security/store_cred.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "credential_test_support.h"
#include "varkel_io/messaging/memory_stream.h"
#include "varkel_io/security/internal/lsa_mgr.h"

namespace {

// Tests the credential service through its calls and, where those would get in the way, the
// lsa_mgr table beneath it. The service checks the logon and the texts before it touches the
// store; stored and record_count go straight to the table, so a test can see what a call really
// left there. The accounts, the domain and the store's path come from CredentialTest. Refusals are
// judged by the returned code and, in several tests, by comparing the file's bytes from before and
// after.
class StoreCredTest : public CredentialTest {
protected:
    // Each char becomes one UTF-16 unit, which is right for the plain ASCII names and passwords
    // used here; stored narrows them back the same way.
    static std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
    std::string stored(const std::string& user) {
        lsa_mgr mgr;
        std::u16string pw;
        // The marker keeps a missing record apart from a record with an empty password.
        if (!mgr.query(wide(user), &pw)) return "<none>";
        return std::string(pw.begin(), pw.end());
    }
    // How many of the users user0@D .. user199@D the store holds.
    int record_count() {
        lsa_mgr mgr;
        int n = 0;
        for (int i = 0; i < 200; ++i) {
            std::u16string pw;
            if (mgr.query(wide("user" + std::to_string(i) + "@D"), &pw)) ++n;
        }
        return n;
    }
};

TEST_F(StoreCredTest, AddDeleteQueryFollowTheLogonCheck) {
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), "alice-pw", STORE_MODE_ADD), CRED_SUCCESS);
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), "wrong", STORE_MODE_ADD), CRED_BAD_PASSWORD);
    // From here the account's password and the stored one differ, which lets the query below show
    // that it tries a logon and does not merely look the record up.
    ASSERT_EQ(platform::account_set_password("alice", "second-pw"), 0);
    // The stored password no longer logs alice on.
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), nullptr, STORE_MODE_QUERY), CRED_BAD_PASSWORD);
    // Adding again keeps one record, with the second password.
    bool ok = false;
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), "second-pw", STORE_MODE_ADD, &ok), CRED_SUCCESS);
    EXPECT_TRUE(ok);
    EXPECT_EQ(stored(alice_), "second-pw");
    // Found ignoring case.
    std::string shouted = "ALICE@" + domain_;
    EXPECT_EQ(serviceCredentialStore(shouted.c_str(), nullptr, STORE_MODE_QUERY), CRED_SUCCESS);

    // No record was added for bob, so the answer is about the record even though a password came
    // with the call.
    EXPECT_EQ(serviceCredentialStore(bob_.c_str(), "bob-pw", STORE_MODE_DELETE), CRED_NOT_FOUND);
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), "wrong", STORE_MODE_DELETE), CRED_BAD_PASSWORD);
    EXPECT_EQ(stored(alice_), "second-pw");
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), "second-pw", STORE_MODE_DELETE), CRED_SUCCESS);
    EXPECT_EQ(stored(alice_), "<none>");
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), nullptr, STORE_MODE_QUERY), CRED_NOT_FOUND);
    // This mode is not one the service handles, so it fails and logs the mode's number, 103.
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), "x", STORE_MODE_CONFIG), CRED_FAILURE);
    EXPECT_TRUE(logged("store_cred: Unknown access mode (103).\n"));

    // The pool user needs no logon.
    EXPECT_EQ(serviceCredentialStore("varkel_pool@d.example", "pool-pw", STORE_MODE_ADD), CRED_SUCCESS);
    std::string pw;
    ASSERT_TRUE(getStoredCredential("varkel_pool", "d.example", &pw));
    EXPECT_EQ(pw, "pool-pw");
    EXPECT_FALSE(getStoredCredential("varkel_pool", "other.example", &pw));
    // A failed lookup also empties the caller's text, so the "pool-pw" from the call before cannot
    // be taken for this domain's password.
    EXPECT_TRUE(pw.empty());
}

TEST_F(StoreCredTest, WithoutIdentitySwitchingNothingIsServed) {
    platform::set_process_identity({"svc", "HOST", "S-1-5-21-0-0-0-1001"});
    // The reset comes after the change of identity, so that what is worked out next rests on the
    // new one. The add below is then refused despite alice's correct password.
    uids_reset_for_testing();
    EXPECT_EQ(serviceCredentialStore(alice_.c_str(), "alice-pw", STORE_MODE_ADD), CRED_NOT_SUPPORTED);
}

TEST_F(StoreCredTest, TheSealedFileHoldsNeitherUserNorPassword) {
    ASSERT_EQ(serviceCredentialStore(alice_.c_str(), "alice-pw", STORE_MODE_ADD), CRED_SUCCESS);
    std::string bytes = store_bytes();
    // An empty file would pass every search below without proving anything.
    ASSERT_FALSE(bytes.empty());
    auto utf16 = [](const std::string& s) {
        std::string out;
        // Each character is followed by a zero byte, the little-endian UTF-16 form: "al" becomes
        // 61 00 6C 00. The table holds its texts as UTF-16, so a search for the narrow form alone
        // could miss them.
        for (char c : s) out += std::string{c, '\0'};
        return out;
    };
    for (const std::string& secret : {std::string("alice"), std::string("alice-pw")}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
        EXPECT_EQ(bytes.find(utf16(secret)), std::string::npos) << secret;
    }
}

TEST_F(StoreCredTest, TextsThatCouldForgeARecordAreRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(serviceCredentialStore("varkel_pool@d", "pool-pw", STORE_MODE_ADD), CRED_SUCCESS);
    const std::string before = store_bytes();
    // One character more than the 254 that are allowed.
    const std::string long_text(255, 'x');
    // A line break ends a record and a bar parts user from password. Stored as it stands, the
    // first case's password would read as a second record, giving varkel_pool@e the password
    // "forged".
    struct Case {
        std::string user, password;
    } cases[] = {
        {"varkel_pool@d", "pw\nvarkel_pool@e|forged"},
        {"varkel_pool@d", "pw\rx"},
        {"varkel_pool@d", "a|b"},
        {"varkel_pool@d|x", "pw"},
        {"varkel_pool@d\nvarkel_pool@e", "pw"},
        {std::string("varkel_pool@d\0x", 15), "pw"},
        {"varkel_pool@d", long_text},
        {"varkel_pool@" + long_text, "pw"},
    };
    for (const Case& c : cases) {
        // A NUL ends the C text early; the service sees the text up to it,
        // which is the stored user itself: use lsa_mgr for that case.
        if (c.user.find('\0') != std::string::npos) {
            lsa_mgr mgr;
            // The u16string is built from iterators and keeps all 15 characters: 13 of the name,
            // the NUL and the x.
            EXPECT_FALSE(mgr.storeDataToRegistry(std::u16string(c.user.begin(), c.user.end()), u"pw"));
            continue;
        }
        EXPECT_EQ(serviceCredentialStore(c.user.c_str(), c.password.c_str(), STORE_MODE_ADD), CRED_FAILURE)
            << c.user << " / " << c.password;
    }
    // Comparing whole files shows that no refused call rewrote the store, not even with the same
    // records.
    EXPECT_EQ(store_bytes(), before);
    std::string pw;
    EXPECT_FALSE(getStoredCredential("varkel_pool", "e", &pw));
    // 254 characters is the most a password may have.
    EXPECT_EQ(serviceCredentialStore("varkel_pool@d", std::string(254, 'y').c_str(), STORE_MODE_ADD), CRED_SUCCESS);
}

TEST_F(StoreCredTest, ADamagedStoreIsAnErrorAndIsNeverReplaced) {
    ASSERT_EQ(serviceCredentialStore("varkel_pool@d", "pool-pw", STORE_MODE_ADD), CRED_SUCCESS);
    std::string bytes = store_bytes();
    // One flipped bit in the middle keeps the file's length, so the damage can be noticed only
    // from its contents.
    bytes[bytes.size() / 2] ^= 0x20;
    {
        // The inner block closes the stream, so the damaged bytes are on disk before the store is
        // next read.
        std::ofstream out(store_path(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string pw;
    EXPECT_FALSE(getStoredCredential("varkel_pool", "d", &pw));
    EXPECT_TRUE(logged("the credential store cannot be unprotected"));
    // Adding would drop every other record: refused, the file unchanged.
    EXPECT_EQ(serviceCredentialStore("varkel_pool@e", "other", STORE_MODE_ADD), CRED_FAILURE);
    EXPECT_EQ(store_bytes(), bytes);
}

TEST_F(StoreCredTest, AFailedSealKeepsThePreviousStore) {
    ASSERT_EQ(serviceCredentialStore("varkel_pool@d", "pool-pw", STORE_MODE_ADD), CRED_SUCCESS);
    const std::string before = store_bytes();
    // The switch stays on for the whole process. The checks made under it are EXPECTs, which carry
    // on after a failure, so the line that turns it off is reached in any case.
    platform::fail_protect_data_for_testing(true);
    EXPECT_EQ(serviceCredentialStore("varkel_pool@d", "new-pw", STORE_MODE_ADD), CRED_FAILURE);
    EXPECT_TRUE(logged("Encryption error! errorcode="));
    platform::fail_protect_data_for_testing(false);
    EXPECT_EQ(store_bytes(), before);
    EXPECT_EQ(stored("varkel_pool@d"), "pool-pw");
}

TEST_F(StoreCredTest, TwoProcessesAddingAtOnceLoseNoRecord) {
    auto add_range = [](int from) {
        for (int i = from; i < from + 100; ++i) {
            // A new manager for each add makes every one a separate read and write of the store.
            // If two processes read the same table and each wrote back its own version, the later
            // write would drop the other's record. The users have no accounts, so the service with
            // its logon check is passed by.
            lsa_mgr mgr;
            std::string user = "user" + std::to_string(i) + "@D";
            if (!mgr.storeDataToRegistry(std::u16string(user.begin(), user.end()), u"pw")) return false;
        }
        return true;
    };
    pid_t pid = fork();
    // The child must leave through _exit: returning would run the fixture's teardown and the
    // remaining tests a second time. Its exit status tells the parent whether its adds, user0 to
    // user99, succeeded.
    if (pid == 0) _exit(add_range(0) ? 0 : 1);
    // The parent adds user100 to user199 before it waits, so that the two runs overlap.
    bool mine = add_range(100);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(mine);
    EXPECT_EQ(record_count(), 200);
}

TEST_F(StoreCredTest, TheStoreCredMessageRoundTrips) {
    MemoryStream stream;
    std::string user = alice_, password = "alice-pw";
    int mode = STORE_MODE_QUERY;
    stream.encode();
    ASSERT_TRUE(code_store_cred(&stream, user, password, mode));
    std::string got_user, got_password;
    int got_mode = 0;
    stream.decode();
    ASSERT_TRUE(code_store_cred(&stream, got_user, got_password, got_mode));
    EXPECT_EQ(got_user, alice_);
    EXPECT_EQ(got_password, "alice-pw");
    EXPECT_EQ(got_mode, STORE_MODE_QUERY);
    // The one message has been read to its end, so a second read finds nothing and fails at the
    // first field, the user, which the log line names.
    EXPECT_FALSE(code_store_cred(&stream, got_user, got_password, got_mode));
    EXPECT_TRUE(logged("store_cred: Failed to send/recv user.\n"));
}

}  // namespace
