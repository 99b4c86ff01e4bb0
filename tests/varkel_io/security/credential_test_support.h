// Shared set-up of the credential tests: a fresh protected store and
// account store, the process running as the local system account (so it
// may switch identities), the accounts alice and bob with known passwords,
// and the captured log of SecManTest.
#ifndef TESTS_VARKEL_IO_SECURITY_CREDENTIAL_TEST_SUPPORT_H
#define TESTS_VARKEL_IO_SECURITY_CREDENTIAL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/accounts.h"
#include "platform/host_name.h"
#include "platform/identity.h"
#include "platform/protected_store.h"
#include "platform/test_dir.h"
#include "security_test_support.h"
#include "varkel_utils/identity/uids.h"

class CredentialTest : public SecManTest {
protected:
    void SetUp() override {
        SecManTest::SetUp();
        platform::set_protected_store_dir(store_.path() + "/lsa");
        platform::set_account_store_dir(store_.path() + "/accounts");
        platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
        uids_reset_for_testing();
        ASSERT_TRUE(allow_id_switching());
        ASSERT_EQ(platform::account_add("alice", "alice-pw", "", 0), 0);
        ASSERT_EQ(platform::account_add("bob", "bob-pw", "", 0), 0);
        domain_ = platform::computer_name();
        alice_ = "alice@" + domain_;
        bob_ = "bob@" + domain_;
    }
    void TearDown() override {
        platform::fail_protect_data_for_testing(false);
        uids_reset_for_testing();
        platform::reset_process_identity();
        platform::set_account_store_dir("");
        platform::set_protected_store_dir("");
        SecManTest::TearDown();
    }
    // The sealed store's bytes as they lie on disk ("" when none).
    std::string store_bytes() const {
        std::ifstream in(store_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string store_path() const {
        // The hexadecimal UTF-8 of the store's key.
        std::string key = "Q$Guxebv_ep713780", hex;
        static const char digits[] = "0123456789abcdef";
        for (unsigned char c : key) {
            hex.push_back(digits[c >> 4]);
            hex.push_back(digits[c & 15]);
        }
        return store_.path() + "/lsa/data/" + hex;
    }

    TestDir store_;
    std::string domain_, alice_, bob_;
};

#endif
