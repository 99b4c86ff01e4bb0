// Shared set-up for the privilege-switching tests: a fresh account store, a
// captured debug log, the process identity injected, and every process-wide
// identity answer forgotten before and after each test.
#ifndef TESTS_VARKEL_UTILS_UTIL_UIDS_FIXTURE_H
#define TESTS_VARKEL_UTILS_UTIL_UIDS_FIXTURE_H

#include <map>
#include <string>

#include "platform/accounts.h"
#include "platform/identity.h"
#include "platform/test_dir.h"
#include "varkel_utils/identity/credential_sources.h"
#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/identity/dynuser.h"
#include "varkel_utils/identity/uids.h"

// The local protected store, in memory.
class FakeLocalStore : public LocalCredentialStore {
public:
    bool query(const std::string& key, std::string* password) override {
        auto it = passwords.find(key);
        if (it == passwords.end()) return false;
        *password = it->second;
        return true;
    }
    int store(const char* key, const char* password) override {
        passwords[key] = password;
        ++stores;
        return 1;
    }
    std::map<std::string, std::string> passwords;
    int stores = 0;
};

class UidsTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        install_buffer(0);
        platform::set_account_store_dir(store_.path());
        platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
        uids_reset_for_testing();
        process_dynuser().reset();
        previous_store_ = set_local_credential_store(&local_);
    }
    void TearDown() override {
        set_local_credential_store(previous_store_);
        process_dynuser().reset();
        uids_reset_for_testing();
        platform::reset_process_identity();
        platform::set_account_store_dir("");
        DebugLogTest::TearDown();
    }
    bool logged(const std::string& text) const { return buffer_text().find(text) != std::string::npos; }

    TestDir store_;
    FakeLocalStore local_;
    LocalCredentialStore* previous_store_ = nullptr;
};

#endif
