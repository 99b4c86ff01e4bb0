// Privilege switching: the set_priv state machine and its history, owner
// logons from every source, identity texts and user-name comparison.
#include "varkel_utils/identity/uids.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/win_error.h"
#include "varkel_utils/identity/token_cache.h"
#include "varkel_utils/identity/uids_fixture.h"

namespace {

struct Step {
    priv_state to;
    priv_state returned;
    priv_state after;
    const char* logged;  // null: nothing particular
};

void run_steps(const std::vector<Step>& steps, const std::function<bool(const std::string&)>& logged) {
    int line = 100;
    for (const Step& s : steps) {
        priv_state r = set_priv(s.to, "steps.cpp", line++, 1);
        EXPECT_EQ(r, s.returned) << "to " << priv_state_name(s.to) << " at line " << line - 1;
        EXPECT_EQ(current_priv_state(), s.after) << "to " << priv_state_name(s.to);
        if (s.logged) {
            EXPECT_TRUE(logged(s.logged)) << s.logged;
        }
    }
}

TEST_F(UidsTest, StateMachineWithoutSwitching) {
    // Root is the service account; final states are sticky and warn.
    run_steps(
        {
            {PRIV_ROOT, PRIV_UNKNOWN, PRIV_ROOT, "PRIV_UNKNOWN --> PRIV_ROOT at steps.cpp:100"},
            {PRIV_VARKEL, PRIV_ROOT, PRIV_ROOT, "PRIV_ROOT --> PRIV_ROOT at steps.cpp:101"},
            {PRIV_USER, PRIV_ROOT, PRIV_USER, nullptr},
            {PRIV_VARKEL, PRIV_USER, PRIV_VARKEL, nullptr},
            {PRIV_ROOT, PRIV_VARKEL, PRIV_VARKEL, nullptr},
            {PRIV_USER_FINAL, PRIV_VARKEL, PRIV_USER_FINAL, nullptr},
            {PRIV_VARKEL, PRIV_USER_FINAL, PRIV_USER_FINAL, nullptr},
            {PRIV_USER_FINAL, PRIV_USER_FINAL, PRIV_USER_FINAL, nullptr},
        },
        [&](const std::string& t) { return logged(t); });
    // A thread given to the owner for good has no log: its warning is dropped.
    EXPECT_FALSE(logged("warning: attempted switch out of PRIV_USER_FINAL\n"));
    EXPECT_FALSE(platform::thread_is_impersonating());

    uids_reset_for_testing();
    run_steps(
        {{PRIV_VARKEL_FINAL, PRIV_UNKNOWN, PRIV_VARKEL_FINAL, nullptr},
         {PRIV_USER, PRIV_VARKEL_FINAL, PRIV_VARKEL_FINAL, "warning: attempted switch out of PRIV_VARKEL_FINAL\n"}},
        [&](const std::string& t) { return logged(t); });

    // Each thread starts at PRIV_UNKNOWN.
    priv_state other = PRIV_ROOT;
    std::thread([&] { other = current_priv_state(); }).join();
    EXPECT_EQ(other, PRIV_UNKNOWN);

    // Without logging nothing is recorded.
    uids_reset_for_testing();
    set_priv(PRIV_VARKEL, "quiet.cpp", 1, 0);
    EXPECT_EQ(priv_history_count(), 0);
}

TEST_F(UidsTest, WithoutIdSwitchingNothingImpersonates) {
    ASSERT_EQ(platform::account_add("alice", "pw", "", 0), 0);
    local_.passwords["alice@."] = "pw";
    EXPECT_FALSE(init_user_ids("alice", "."));
    EXPECT_TRUE(logged("init_user_ids: failed because user switching is disabled\n"));
    EXPECT_FALSE(can_switch_ids());
    bool switched = false;
    set_priv(PRIV_USER, __FILE__, __LINE__, 1, &switched);
    EXPECT_TRUE(switched);
    EXPECT_EQ(current_priv_state(), PRIV_USER);
    EXPECT_FALSE(platform::thread_is_impersonating());
    EXPECT_STREQ(priv_identifier(PRIV_USER), "SuperUser (system)");
}

TEST_F(UidsTest, HistoryRingKeepsSixteenNewestFirst) {
    for (int i = 0; i < 20; ++i) set_priv(i % 2 ? PRIV_USER : PRIV_VARKEL, "ring.cpp", 1000 + i, 1);
    ASSERT_EQ(priv_history_count(), 16);
    PrivHistoryEntry e;
    ASSERT_TRUE(priv_history_entry(0, &e));
    EXPECT_EQ(e.line, 1019);
    EXPECT_EQ(e.state, PRIV_USER);
    ASSERT_TRUE(priv_history_entry(15, &e));
    EXPECT_EQ(e.line, 1004);
    EXPECT_STREQ(e.file, "ring.cpp");
    EXPECT_FALSE(priv_history_entry(16, &e));
    log_priv_history();
    std::string text = buffer_text();
    EXPECT_NE(text.find("running as non-root; no privilege switching\n"), std::string::npos);
    EXPECT_NE(text.find("--> PRIV_USER at ring.cpp:1019 Tue Nov 14 22:13:20 2023\n"), std::string::npos) << text;
    EXPECT_EQ(e.timestamp, 1700000000);
    size_t newest = text.find("--> PRIV_USER at ring.cpp:1019 ");
    size_t oldest = text.find("--> PRIV_VARKEL at ring.cpp:1004 ");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, oldest);
    EXPECT_EQ(text.find("ring.cpp:1003 "), std::string::npos);
}

TEST_F(UidsTest, SwitchingImpersonatesTheOwnerAndNeverFallsBackToTheService) {
    ASSERT_TRUE(allow_id_switching());
    ASSERT_EQ(platform::account_add("alice", "pw", "", 0), 0);
    local_.passwords["alice@."] = "pw";
    ASSERT_TRUE(init_user_ids("alice", "."));
    EXPECT_STREQ(stored_user_name(), "alice");

    set_priv(PRIV_USER, __FILE__, __LINE__, 1);
    EXPECT_EQ(platform::thread_identity().user, "alice");
    EXPECT_STREQ(priv_identifier(PRIV_USER), "alice@.");
    set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);
    EXPECT_EQ(platform::thread_identity().user, "SYSTEM");

    // A failed impersonation leaves the thread with no identity, not SYSTEM.
    platform::fail_next_impersonations(1);
    bool switched = true;
    set_priv(PRIV_USER, __FILE__, __LINE__, 1, &switched);
    EXPECT_FALSE(switched);
    EXPECT_TRUE(last_set_priv_failed());
    EXPECT_EQ(platform::thread_identity().sid, platform::kAnonymousSid);
    EXPECT_TRUE(logged("ImpersonateLoggedOnUser() failed, err=1346\n"));
    set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1, &switched);
    EXPECT_TRUE(switched);
    EXPECT_EQ(platform::thread_identity().user, "SYSTEM");

    // Without an owner at all the switch fails the same way.
    uninit_user_ids();
    set_priv(PRIV_USER, __FILE__, __LINE__, 1, &switched);
    EXPECT_FALSE(switched);
    EXPECT_TRUE(logged("set_user_priv() called when UserIds not inited!\n"));
    EXPECT_EQ(platform::thread_identity().sid, platform::kAnonymousSid);
    set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);
    log_priv_history();
    EXPECT_TRUE(logged("running as root; privilege switching in effect\n"));
}

TEST_F(UidsTest, OnlyLocalSystemMaySwitch) {
    platform::set_process_identity({"svc", "HOST", "S-1-5-21-0-0-0-1500"});
    uids_reset_for_testing();
    EXPECT_FALSE(allow_id_switching());
    EXPECT_FALSE(is_root());
    char* sid = my_user_Sid();
    EXPECT_STREQ(sid, "S-1-5-21-0-0-0-1500");
    free(sid);
    EXPECT_STREQ(process_account_text(), "HOST/svc");
}

TEST_F(UidsTest, OwnerLogonFromTheLocalStore) {
    allow_id_switching();
    ASSERT_EQ(platform::account_add("bob", "right", "", 0), 0);
    EXPECT_FALSE(init_user_ids(nullptr, "."));
    EXPECT_TRUE(logged("WARNING: init_user_ids() called with NULL arguments!\n"));

    local_.passwords["bob@."] = "wrong";
    EXPECT_FALSE(init_user_ids("bob", "."));
    EXPECT_TRUE(logged("Locally stored credential for bob@. is invalid for LOGON_INTERACTIVE. NTStatus=1326"));
    EXPECT_TRUE(logged("ERROR: Could not locate valid credential for user 'bob@.'\n"));

    // Interactive logons refused: the automatic type falls back to network.
    local_.passwords["bob@."] = "right\nignored";
    ASSERT_EQ(platform::account_deny_logon_type("bob", platform::kLogonInteractive), 0);
    ASSERT_TRUE(init_user_ids("bob", "."));
    platform::Identity id;
    ASSERT_TRUE(platform::token_identity(cached_user_token(), &id));
    EXPECT_EQ(id.user, "bob");

    // A configured type gets no fallback.
    uids_reset_for_testing();
    allow_id_switching();
    param_table_set("WINDOWS_LOGON32_TYPE", "interactive");
    EXPECT_EQ(windows_logon_type(), 2);
    EXPECT_FALSE(init_user_ids("bob", "."));

    // The cache answers a second request.
    uids_reset_for_testing();
    param_table_set("WINDOWS_LOGON32_TYPE", nullptr);
    allow_id_switching();
    ASSERT_TRUE(init_user_ids("bob", "."));
    ASSERT_TRUE(init_user_ids("bob", "."));
    EXPECT_TRUE(logged("init_user_ids: Already have handle for bob@., so returning.\n"));
}

TEST_F(UidsTest, CallingAccountNeedsNoPassword) {
    ASSERT_TRUE(init_user_ids("SYSTEM", "nt authority"));
    EXPECT_TRUE(logged("init_user_ids: Calling thread has token we want, so returning.\n"));
    EXPECT_STREQ(stored_user_name(), "SYSTEM");
    EXPECT_STREQ(stored_user_domain(), "NT AUTHORITY");
    EXPECT_NE(process_token_cache().getToken("SYSTEM", "nt authority"), platform::kNoToken);
}

TEST_F(UidsTest, NobodyRunsAsADynamicAccount) {
    allow_id_switching();
    ASSERT_TRUE(init_user_ids("nobody", "ANY"));
    EXPECT_STREQ(stored_user_name(), "varkel-slot1");
    EXPECT_STREQ(stored_user_domain(), ".");
    set_priv(PRIV_USER, __FILE__, __LINE__, 1);
    EXPECT_EQ(platform::thread_identity().user, "varkel-slot1");
    set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);

    // No store: an ordinary failure, never the end of the process.
    uids_reset_for_testing();
    process_dynuser().reset();
    platform::set_account_store_dir("");
    allow_id_switching();
    EXPECT_FALSE(init_user_ids("nobody", "ANY"));
    EXPECT_TRUE(logged("Failed to create a user nobody\n"));
}

// A scripted credential daemon: answers the password request.
struct ScriptedDaemon {
    std::string password = "from-daemon";
    std::string peer = "pemrod@pool.example";
    bool crypto = true;
    std::string user, domain;
    bool sent_after_crypto = false;
};

class ScriptedConnection : public CredentialDaemonConnection {
public:
    explicit ScriptedConnection(ScriptedDaemon* d) : d_(d) {}
    bool switch_crypto(bool on) override {
        crypto_on_ = on && d_->crypto;
        return crypto_on_;
    }
    bool put(const char* text) override {
        (fields_++ == 0 ? d_->user : d_->domain) = text;
        d_->sent_after_crypto = crypto_on_;
        return true;
    }
    bool end_of_message() override { return true; }
    void decode() override {}
    bool get(char* buffer, int size) override {
        snprintf(buffer, static_cast<size_t>(size), "%s", d_->password.c_str());
        return static_cast<int>(d_->password.size()) < size;
    }
    std::string authenticated_peer() const override { return d_->peer; }

private:
    ScriptedDaemon* d_;
    bool crypto_on_ = false;
    int fields_ = 0;
};

class ScriptedLocator : public CredentialDaemonLocator {
public:
    explicit ScriptedLocator(ScriptedDaemon* d) : d_(d) {}
    std::unique_ptr<CredentialDaemonConnection> startCommand(int command, int kind, int timeout,
                                                             std::string* error) override {
        if (!d_ || command != PEMROD_GET_PASSWD || kind != RELIABLE_STREAM || timeout != 10) {
            *error = "no such daemon";
            return nullptr;
        }
        return std::make_unique<ScriptedConnection>(d_);
    }

private:
    ScriptedDaemon* d_;
};

bool trust_pool_pemrod(const char* identity) { return std::string(identity) == "pemrod@pool.example"; }

TEST_F(UidsTest, PasswordFromTheCredentialDaemonNeedsItsAuthenticatedIdentity) {
    allow_id_switching();
    ASSERT_EQ(platform::account_add("carol", "from-daemon", "", 0), 0);
    param_table_set("PEMROD_HOST", "pemrod.example");
    ScriptedDaemon daemon;
    ScriptedLocator locator(&daemon);

    // Not installed: the daemon cannot be reached.
    EXPECT_FALSE(init_user_ids("carol", "."));
    EXPECT_TRUE(logged("Failed to contact pemrod pemrod.example: "));

    set_credential_daemon_locator(&locator);
    // Installed, but no peer check yet: no peer is trusted.
    EXPECT_FALSE(init_user_ids("carol", "."));
    EXPECT_TRUE(logged("Refusing password from pemrod pemrod.example: peer 'pemrod@pool.example'"));

    set_credential_daemon_peer_check_hook(trust_pool_pemrod);
    daemon.peer = "";
    EXPECT_FALSE(init_user_ids("carol", "."));
    daemon.peer = "mallory@pool.example";
    EXPECT_FALSE(init_user_ids("carol", "."));
    daemon.peer = "pemrod@pool.example";
    daemon.crypto = false;
    daemon.user.clear();
    EXPECT_FALSE(init_user_ids("carol", "."));
    EXPECT_TRUE(logged("cannot switch on encryption; password request not sent"));
    EXPECT_EQ(daemon.user, "");

    daemon.crypto = true;
    param_table_set("PEMROD_CACHE_LOCALLY", "true");
    ASSERT_TRUE(init_user_ids("carol", "."));
    EXPECT_EQ(daemon.user, "carol");
    EXPECT_EQ(daemon.domain, ".");
    EXPECT_TRUE(daemon.sent_after_crypto);
    EXPECT_EQ(local_.passwords["carol@."], "from-daemon");
    EXPECT_TRUE(logged("init_user_ids: Successfully stashed credential in registry for user carol@.\n"));
    EXPECT_FALSE(logged("from-daemon"));

    // A password cut to the buffer is a failed read.
    char buf[8];
    daemon.password = "much-too-long";
    EXPECT_FALSE(fetch_password_from_pemrod("h", "carol", ".", buf, sizeof buf));
    EXPECT_EQ(buf[0], '\0');

    set_credential_daemon_peer_check_hook(nullptr);
    set_credential_daemon_locator(nullptr);
}

// Every password source logs on the same way: with the automatic type, an
// account that may not log on interactively is logged on over the network;
// when that is refused too, the failure says so and names the first refusal.
TEST_F(UidsTest, NetworkLogonFallbackIsTheSameForEverySource) {
    ScriptedDaemon daemon;
    daemon.password = "pw";
    ScriptedLocator locator(&daemon);
    set_credential_daemon_locator(&locator);
    set_credential_daemon_peer_check_hook(trust_pool_pemrod);
    ASSERT_EQ(platform::account_add("dave", "pw", "", 0), 0);
    ASSERT_EQ(platform::account_deny_logon_type("dave", platform::kLogonInteractive), 0);
    struct Case {
        const char* source;
        bool from_store;
        bool network_denied;
        bool ok;
        std::vector<std::string> lines;
    } cases[] = {
        {"local store", true, false, true, {"LogonUser completed.\n"}},
        {"credential daemon", false, false, true, {"LogonUser completed.\n"}},
        {"local store",
         true,
         true,
         false,
         {"Locally stored credential for dave@. is invalid for LOGON_INTERACTIVE. NTStatus=1385 : ",
          "Locally stored credential for dave@. is also invalid for LOGON_NETWORK. NTStatus=1385 : ",
          "ERROR: Could not locate valid credential for user 'dave@.'\n"}},
        {"credential daemon",
         false,
         true,
         false,
         {"init_user_ids: LogonUser(LOGON_NETWORK) failed with NT Status 1385 : ",
          "init_user_ids: dave@. LogonUser(LOGON_INTERACTIVE) failed with NT Status 1385 : "}},
    };
    for (const Case& c : cases) {
        uids_reset_for_testing();
        allow_id_switching();
        local_.passwords.erase("dave@.");
        if (c.from_store) local_.passwords["dave@."] = "pw";
        param_table_set("PEMROD_HOST", c.from_store ? nullptr : "pemrod.example");
        if (c.network_denied) {
            ASSERT_EQ(platform::account_deny_logon_type("dave", platform::kLogonNetwork), 0);
        }
        const size_t start = buffer_text().size();
        EXPECT_EQ(init_user_ids("dave", "."), c.ok) << c.source;
        std::string text = buffer_text().substr(start);
        for (const std::string& line : c.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << c.source << ": " << line;
        }
        if (c.ok) {
            platform::Identity id;
            ASSERT_TRUE(platform::token_identity(cached_user_token(), &id)) << c.source;
            EXPECT_EQ(id.user, "dave") << c.source;
        } else {
            EXPECT_EQ(platform::last_error(), platform::kErrorLogonTypeNotGranted) << c.source;
        }
        EXPECT_EQ(text.find("pw"), std::string::npos) << c.source;  // the password never reaches the log
    }
    set_credential_daemon_peer_check_hook(nullptr);
    set_credential_daemon_locator(nullptr);
}

TEST_F(UidsTest, TokenCacheEvictsTheOldestAtTheEleventh) {
    TokenCache cache;
    std::vector<platform::TokenHandle> tokens;
    for (int i = 0; i < 11; ++i) {
        tokens.push_back(platform::open_token({"u", "D", "S-1"}));
        ASSERT_TRUE(cache.storeToken(("user" + std::to_string(i)).c_str(), "corp", tokens.back()));
        EXPECT_EQ(cache.size(), i < 10 ? i + 1 : 10);
    }
    EXPECT_TRUE(logged("token_cache: Removing oldest token to make space.\n"));
    EXPECT_FALSE(platform::token_is_open(tokens[0]));
    EXPECT_EQ(cache.getToken("user0", "CORP"), platform::kNoToken);
    for (int i = 1; i < 11; ++i) EXPECT_TRUE(platform::token_is_open(tokens[i])) << i;
    EXPECT_EQ(cache.getToken("user10", "Corp"), tokens[10]);
    EXPECT_EQ(cache.getToken("USER10", "corp"), platform::kNoToken);

    // A key already cached stores nothing.
    platform::TokenHandle extra = platform::open_token({"u", "D", "S-1"});
    EXPECT_TRUE(cache.storeToken("user5", "CORP", extra));
    EXPECT_EQ(cache.getToken("user5", "corp"), tokens[5]);
    platform::close_token(extra);
    std::string listing = cache.cacheToString().c_str();
    EXPECT_NE(listing.find("user7@CORP\n"), std::string::npos);
    cache.removeOldestToken();
    EXPECT_FALSE(platform::token_is_open(tokens[1]));
    cache.clearAndClose();
}

TEST_F(UidsTest, SameUserAndDomain) {
    struct Case {
        const char* a;
        const char* b;
        int options;
        bool same;
    } cases[] = {
        {"u@corp", "u@CORP", 3, true},
        {"u@corp", "u@corp.example.com", 3, false},
        {"u@corp", "v@corp", 1, false},
        {"u@corp", "v@corp", 2, false},
        {"u@x", "u@y", 1, true},
        {"u@corp", "u@corp.example.com", 0, true},  // UID_DOMAIN is corp.example.com
        {"u@corp", "u@corp.example.com", 2, true},
        {"u@corp", "u@corp.other.example", 2, false},  // never any «corp.*»
        {"u@corp", "u@corp.other.example", 0, false},
        {"u@corp.example.com", "u@CORP", 2, true},
        {"u@.", "u@corp.example.com", 3, true},
        {"u", "u@corp.example.com", 0, true},
        {"u", "u@corp.example.com", 3, false},
        {"u", "u@corp.example.com", 0x13, true},
        {"u@corp", "u@corp", 4, false},  // unknown modes fail closed
        {"u@corp", "u@corp", 0xf, false},
        {"U@corp", "u@corp", 1, false},
    };
    param_table_set("UID_DOMAIN", "corp.example.com");
    for (const Case& c : cases) {
        EXPECT_EQ(same_user_and_domain(c.a, c.b, c.options), c.same) << c.a << " " << c.b << " " << c.options;
    }
    EXPECT_FALSE(same_user_and_domain(nullptr, "u", 1));
}

TEST_F(UidsTest, IdentityTextsAndLogonTypes) {
    EXPECT_STREQ(priv_identifier(PRIV_UNKNOWN), "unknown user");
    EXPECT_STREQ(priv_identifier(PRIV_VARKEL_FINAL), "SuperUser (system)");
    EXPECT_STREQ(priv_identifier(PRIV_FILE_OWNER), "SuperUser (system)");
    EXPECT_STREQ(priv_state_name(9), "PRIV_INVALID");
    EXPECT_STREQ(service_account_name(), "system");
    EXPECT_EQ(current_user_id(), 999999);
    EXPECT_STREQ(logon_type_name(0), "undefined (INTERACTIVE/NETWORK)");
    EXPECT_STREQ(logon_type_name(7), "invalid");
    struct {
        const char* setting;
        int code;
    } types[] = {{"Network", 3}, {"BATCH", 4}, {"service", 5}, {"auto", 1}, {"bogus", 1}, {nullptr, 1}};
    for (const auto& t : types) {
        uids_reset_for_testing();
        param_table_set("WINDOWS_LOGON32_TYPE", t.setting);
        EXPECT_EQ(windows_logon_type(), t.code) << (t.setting ? t.setting : "unset");
    }
    param_table_set("PRIVSEP_ENABLED", "true");
    EXPECT_FALSE(privilege_separation_on());
    EXPECT_TRUE(logged("PRIVSEP_ENABLED not supported on this platform"));
}

TEST_F(UidsTest, ProgrammingErrorsEndTheProcess) {
    reset_debug_log();  // the fatal reporter writes to standard error
    allow_id_switching();
    EXPECT_EXIT(priv_identifier(PRIV_USER), testing::ExitedWithCode(4),
                "Programmer Error: priv_identifier\\(\\) called for PRIV_USER, but user ids are not initialized");
    EXPECT_EXIT(priv_identifier(static_cast<priv_state>(7)), testing::ExitedWithCode(4),
                "Programmer error: unknown state \\(7\\) in priv_identifier");
    EXPECT_EXIT(privsep_remove_dir("/x"), testing::ExitedWithCode(4),
                "privsep_remove_dir\\(\\) not supported on this platform");
}

}  // namespace
