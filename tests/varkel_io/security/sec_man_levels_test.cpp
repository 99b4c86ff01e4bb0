// Level-dependent settings: the keys asked for and their order through a
// recording setting source, and the real configuration with its compiled
// default for the authentication timeout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/security_settings.h"
#include "varkel_utils/config/param_info.h"

namespace {

// Answers setting lookups from a map while logging each key, so the tests can check which keys
// SecMan asks for, in what order, and which value wins. The replacement source consists of free
// functions, which reach the running fixture's recorder through a global pointer set in SetUp and
// cleared in TearDown. The last test leaves the recorder out and reads the parameter table, where
// a compiled default can answer.
struct Recorder {
    std::vector<std::string> asked;
    std::map<std::string, std::string> values;
};
// Valid only between SetUp and TearDown; the recording functions dereference it without a check.
Recorder* g_recorder = nullptr;

char* recorded_text(const char* key) {
    g_recorder->asked.push_back(key);
    auto it = g_recorder->values.find(key);
    // The copy has to come from malloc because text() releases the answer with free. Null means
    // the key is unset, which sends the search on to the next key.
    return it == g_recorder->values.end() ? nullptr : strdup(it->second.c_str());
}

bool recorded_integer(const char* key, int& value) {
    g_recorder->asked.push_back(key);
    auto it = g_recorder->values.find(key);
    // A missing key leaves value untouched, which the -7 check below relies on.
    if (it == g_recorder->values.end()) return false;
    value = atoi(it->second.c_str());
    return true;
}

class LevelSettings : public ::testing::Test {
protected:
    void SetUp() override {
        g_recorder = &recorder_;
        set_security_settings({recorded_text, recorded_integer});
    }
    void TearDown() override {
        // The source is put back before the pointer is cleared, so no recording function stays
        // installed with a null recorder.
        reset_security_settings();
        g_recorder = nullptr;
    }
    // The text answer (or "<none>"), freeing it.
    static std::string text(const char* pattern, PermissionLevel level, std::string* names = nullptr,
                            const char* suffix = nullptr) {
        char* value = SecMan::levelSetting(pattern, PermissionHierarchy(level), names, suffix);
        std::string out = value ? value : "<none>";
        // An unset setting arrives here as null, which free accepts.
        free(value);
        return out;
    }
    Recorder recorder_;
};

using Keys = std::vector<std::string>;

TEST_F(LevelSettings, TriesEachConfigurationLevelInOrder) {
    EXPECT_EQ(text("SEC_%s_ENCRYPTION", ADVERTISE_MALVEK_PERM), "<none>");
    // Nothing is configured, so no key ends the search early and the whole chain of four levels
    // shows up in the log.
    EXPECT_EQ(recorder_.asked, (Keys{"SEC_ADVERTISE_MALVEK_ENCRYPTION", "SEC_DAEMON_ENCRYPTION", "SEC_WRITE_ENCRYPTION",
                                     "SEC_DEFAULT_ENCRYPTION"}));
}

TEST_F(LevelSettings, SuffixedKeyBeforeBareKeyAndOnlyTheAnsweringKeyIsNamed) {
    recorder_.values["ALLOW_DEFAULT"] = "10.0.0.0/8";
    std::string names;
    EXPECT_EQ(text("ALLOW_%s", READ, &names, "MALVEK"), "10.0.0.0/8");
    // Both forms of a level are tried before the next level, and the search ends at the first
    // answer.
    EXPECT_EQ(recorder_.asked, (Keys{"ALLOW_READ_MALVEK", "ALLOW_READ", "ALLOW_DEFAULT_MALVEK", "ALLOW_DEFAULT"}));
    EXPECT_EQ(names, "ALLOW_DEFAULT");

    // Names accumulate over lookups, comma-separated; a suffixed key wins.
    recorder_.values["HOSTALLOW_READ_MALVEK"] = "node1";
    EXPECT_EQ(text("HOSTALLOW_%s", READ, &names, "MALVEK"), "node1");
    EXPECT_EQ(names, "ALLOW_DEFAULT,HOSTALLOW_READ_MALVEK");
}

TEST_F(LevelSettings, FallbackFollowsTheLevel) {
    recorder_.values["SEC_WRITE_CRYPTO_METHODS"] = "3DES";
    recorder_.values["SEC_DEFAULT_CRYPTO_METHODS"] = "BLOWFISH";
    // DAEMON reaches WRITE before DEFAULT and gets 3DES; READ has no WRITE step and falls to
    // BLOWFISH.
    EXPECT_EQ(text("SEC_%s_CRYPTO_METHODS", DAEMON), "3DES");
    EXPECT_EQ(text("SEC_%s_CRYPTO_METHODS", READ), "BLOWFISH");
    // Administration implies WRITE for authorisation, not for settings.
    EXPECT_EQ(text("SEC_%s_CRYPTO_METHODS", ADMINISTRATOR), "BLOWFISH");
}

TEST_F(LevelSettings, IntegerFormAndTheAuthenticationSettings) {
    // An arbitrary start value that shows whether a failed lookup writes to its output.
    int value = -7;
    EXPECT_FALSE(SecMan::levelSettingInt(value, "SEC_%s_SESSION_LEASE", PermissionHierarchy(CLIENT_PERM)));
    EXPECT_EQ(value, -7);
    EXPECT_EQ(recorder_.asked, (Keys{"SEC_CLIENT_SESSION_LEASE", "SEC_DEFAULT_SESSION_LEASE"}));

    // With no answer at any level the result is -1, since the recorder supplies no compiled
    // default.
    EXPECT_EQ(SecMan::authenticationTimeoutForLevel(DAEMON), -1);
    recorder_.values["SEC_WRITE_AUTHENTICATION_TIMEOUT"] = "45";
    std::string names;
    EXPECT_TRUE(SecMan::levelSettingInt(value, "SEC_%s_AUTHENTICATION_TIMEOUT", PermissionHierarchy(DAEMON), &names));
    EXPECT_EQ(value, 45);
    EXPECT_EQ(names, "SEC_WRITE_AUTHENTICATION_TIMEOUT");
    EXPECT_EQ(SecMan::authenticationTimeoutForLevel(DAEMON), 45);

    std::string methods;
    SecMan::authenticationMethodsForLevel(READ, methods);
    // No methods are configured, so a built-in list is returned. The next call replaces the string
    // instead of appending to it.
    EXPECT_EQ(methods, "NTSSPI,KERBEROS");
    recorder_.values["SEC_READ_AUTHENTICATION_METHODS"] = "CLAIMTOBE";
    SecMan::authenticationMethodsForLevel(READ, methods);
    EXPECT_EQ(methods, "CLAIMTOBE");
}

// Through the real configuration: the compiled default answers at DEFAULT.
TEST(LevelSettingsConfigured, CompiledDefaultAndConfiguredValues) {
    // The table outlives a single test, so it is emptied here and again at the end; with nothing
    // set, the timeout is the default of 20.
    param_table_clear();
    EXPECT_EQ(SecMan::authenticationTimeoutForLevel(CLIENT_PERM), 20);
    param_table_set("SEC_CLIENT_AUTHENTICATION_TIMEOUT", "7");
    EXPECT_EQ(SecMan::authenticationTimeoutForLevel(CLIENT_PERM), 7);
    // The CLIENT value of 7 stays with its own level, so READ still gets 20.
    EXPECT_EQ(SecMan::authenticationTimeoutForLevel(READ), 20);

    param_table_set("SEC_WRITE_CRYPTO_METHODS", "3DES");
    param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "BLOWFISH");
    std::string names;
    char* value = SecMan::levelSetting("SEC_%s_CRYPTO_METHODS", PermissionHierarchy(DAEMON), &names);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "3DES");
    EXPECT_EQ(names, "SEC_WRITE_CRYPTO_METHODS");
    free(value);
    param_table_clear();
}

}  // namespace
