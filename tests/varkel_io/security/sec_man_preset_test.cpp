// Process identity, exported session information and the sessions a parent
// and its child preset from one shared key text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "security_test_support.h"
#include "varkel_io/messaging/stream_cipher.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_utils/security/key_cache.h"

namespace {

// Each test gets a fresh random key text, and the sessions it presets are all made from that one
// text, as a parent and its child would do.
class PresetTest : public SecManTest {
protected:
    void SetUp() override {
        SecManTest::SetUp();
        // The returned buffer belongs to the caller and is released with free(), so the text is
        // copied into the member first. The null check stops the set-up before a null pointer is
        // assigned to a string.
        char* hex = Varkel_Crypt_Base::randomKeyHex(24);
        ASSERT_NE(hex, nullptr);
        key_text_ = hex;
        free(hex);
    }
    // The defaults describe the parent's side: nothing imported, no peer user, no peer address. A
    // duration of 0 gives a session without an expiration.
    bool preset(const char* id, const char* exported = nullptr, const char* peer_user = nullptr,
                const char* peer_address = nullptr, int duration = 0) {
        // The level is fixed to DAEMON, so settings meant to affect a preset must use the
        // SEC_DAEMON_ keys. The manager is a temporary; the session outlives it because it is kept
        // in the current cache.
        return SecMan().createPresetSession(DAEMON, id, key_text_.c_str(), exported, peer_user, peer_address, duration);
    }
    // It looks in the cache selected at the moment of the call, so the same id can give different
    // entries before and after a change of tag.
    static KeyCacheEntry* cached(const char* id) { return current_session_cache().lookup(id); }
    std::string key_text_;
};

TEST_F(PresetTest, ProcessIdentity) {
    const std::string first = SecMan::processUniqueId();
    testclock::now() += 5;
    // The clock has moved on by five seconds, so an id put together anew from the time would
    // differ. It must be made once per process.
    EXPECT_EQ(SecMan::processUniqueId(), first);
    EXPECT_NE(first.find(":" + std::to_string(getpid()) + ":"), std::string::npos);

    // An empty inherited id means none, and the environment is read once.
    setenv("VARKEL_PARENT_ID", "", 1);
    EXPECT_EQ(SecMan::parentUniqueId(), nullptr);
    // The variable now holds a usable id, but the earlier answer, none, must stand until the
    // process state is reset.
    setenv("VARKEL_PARENT_ID", "later:1:2", 1);
    EXPECT_EQ(SecMan::parentUniqueId(), nullptr);
    SecMan::resetProcessStateForTests();
    EXPECT_STREQ(SecMan::parentUniqueId(), "later:1:2");
    // Setting an empty id reports false and also clears the id read from the environment just
    // before.
    EXPECT_FALSE(SecMan::setParentUniqueId(""));
    EXPECT_EQ(SecMan::parentUniqueId(), nullptr);
    unsetenv("VARKEL_PARENT_ID");
}

TEST_F(PresetTest, ExportAndImport) {
    compat_lodax::Lodax policy;
    policy.InsertLiteral("Integrity", "YES");
    policy.InsertLiteral("User", "not-exported");
    ASSERT_TRUE(current_session_cache().insert(KeyCacheEntry("exp", nullptr, nullptr, &policy, 0, 0)));
    std::string text = "prefix";
    ASSERT_TRUE(SecMan::ExportSecSessionInfo("exp", text));
    // The export is appended, so what the string held stays in front. User is not among the
    // exported attributes and must not appear.
    EXPECT_EQ(text, "prefix[Integrity=\"YES\";]");
    EXPECT_FALSE(SecMan::ExportSecSessionInfo("unknown", text));
    EXPECT_TRUE(logged("SECMAN: ExportSecSessionInfo failed to find session unknown"));

    // A value holding ';' cannot travel: the export fails, the text is kept.
    cached("exp")->policy()->InsertLiteral("ValidCommands", "1;2");
    // The string is emptied so that anything written before the failure would be seen.
    text.clear();
    EXPECT_FALSE(SecMan::ExportSecSessionInfo("exp", text));
    EXPECT_EQ(text, "");

    struct Case {
        const char* text;
        bool ok;
        const char* integrity;  // afterwards; the record starts with "NO"
    };
    // The import is all or nothing: in the last case a good Integrity stands before the broken
    // entry and still must not reach the record. Brackets are required, the last semicolon is not,
    // and a null text counts as nothing to import.
    const Case cases[] = {
        {nullptr, true, "NO"},
        {"[]", true, "NO"},
        {"Integrity=\"YES\"", false, "NO"},
        {"[Integrity=\"YES\";Encryption=\"NO\";Other=1;]", true, "YES"},
        {"[SessionExpires=12;Integrity=\"YES\"]", true, "YES"},
        {"[Integrity=\"YES\";Broken=(;]", false, "NO"},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax target;
        target.InsertLiteral("Integrity", "NO");
        EXPECT_EQ(SecMan::ImportSecSessionInfo(c.text, target), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(text_of(target, "Integrity"), c.integrity);
        // An attribute the import does not know is skipped without failing the whole text, as the
        // fourth case shows.
        EXPECT_EQ(target.Lookup("Other"), nullptr);
    }
    EXPECT_TRUE(logged("ImportSecSessionInfo: invalid session info: Integrity=\"YES\""));
    EXPECT_TRUE(logged("ImportSecSessionInfo: invalid imported session info: 'Broken=(' in "));
}

TEST_F(PresetTest, ParentAndChildShareOneKey) {
    // The parent's session for a child it starts (no peer address).
    SecMan::selectSessionCache("parent");
    ASSERT_TRUE(preset("family-1", "[ValidCommands=\"60008,60014\";]", nullptr, nullptr, 3600));
    // This pointer is still used after the tag changes to the child's. Selecting another cache
    // leaves the parent's cache and its entries in place.
    KeyCacheEntry* parent = cached("family-1");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->expiration(), testclock::now() + 3600);
    EXPECT_EQ(text_of(*parent->policy(), "CryptoMethods"), "BLOWFISH");
    EXPECT_EQ(text_of(*parent->policy(), "Enact"), "YES");
    std::string exported;
    ASSERT_TRUE(SecMan::ExportSecSessionInfo("family-1", exported));

    // The child enters the same session with its parent's address.
    SecMan::selectSessionCache("child");
    ASSERT_TRUE(preset("family-1", exported.c_str(), "varkel@parent", "<127.0.0.1:9618>"));
    KeyCacheEntry* child = cached("family-1");
    ASSERT_NE(child, nullptr);
    // The child's preset was given no duration, so its end can only have come from the exported
    // text. Both sides thus drop the session at the same moment.
    EXPECT_EQ(child->expiration(), parent->expiration());
    EXPECT_EQ(text_of(*child->policy(), "Authentication"), "NO");
    EXPECT_EQ(text_of(*child->policy(), "User"), "varkel@parent");
    std::string id;
    // The key is made of the tag, the peer address and the command. The command came over in the
    // exported ValidCommands, and the mapping was entered because the child gave a peer address.
    EXPECT_TRUE(SecMan::mappedSession("{child,<127.0.0.1:9618>,<60014>}", id));
    EXPECT_EQ(id, "family-1");

    // The length is asserted first because the comparison below reads 16 bytes from both keys.
    ASSERT_EQ(child->key()->keyLength(), 16);
    EXPECT_EQ(memcmp(child->key()->keyData(), parent->key()->keyData(), 16), 0);
    // Each cipher is built from its own side's key. The message goes from the child, whose cipher
    // is called receiver, to the parent, whose cipher is called sender.
    auto sender = Varkel_Crypt_Base::forKey(*parent->key());
    auto receiver = Varkel_Crypt_Base::forKey(*child->key());
    ASSERT_TRUE(sender && sender->usable()) << (sender ? sender->error() : "no cipher");
    ASSERT_TRUE(receiver && receiver->usable());
    const unsigned char message[] = "a command from the child";
    unsigned char *sealed = nullptr, *opened = nullptr;
    int sealed_length = 0, opened_length = 0;
    ASSERT_TRUE(receiver->encrypt(message, sizeof message, sealed, sealed_length));
    EXPECT_NE(memcmp(sealed, message, sizeof message), 0);
    ASSERT_TRUE(sender->decrypt(sealed, sealed_length, opened, opened_length));
    EXPECT_EQ(memcmp(opened, message, sizeof message), 0);
    // Both buffers were allocated by the ciphers and are the caller's to free.
    free(sealed);
    free(opened);
}

TEST_F(PresetTest, FailuresLeaveNoSession) {
    // The imported end lies before the test clock's time, so the duration comes out negative and
    // the session is refused; the log line therefore continues with a minus sign.
    EXPECT_FALSE(preset("past", "[SessionExpires=1000;]"));
    EXPECT_TRUE(logged("SECMAN: failed to create non-negotiated security session past because duration = -"));
    EXPECT_FALSE(preset("bad-peer", nullptr, nullptr, "<not an address"));
    EXPECT_FALSE(preset("bad-import", "Integrity=\"YES\""));
    // A policy that cannot be resolved creates nothing.
    param_table_set("SEC_DAEMON_ENCRYPTION", "REQUIRED");
    param_table_set("SEC_DAEMON_AUTHENTICATION", "NEVER");
    EXPECT_FALSE(preset("contradiction"));
    EXPECT_TRUE(logged("SECMAN: failed to create non-negotiated security session contradiction because"));
    // The contradiction must go before the next attempt, or that one would fail for the policy and
    // prove nothing about its command list.
    param_table_clear();
    // A command list past the bounds is refused.
    std::string commands = "[ValidCommands=\"";
    // Running up to and including the limit gives one name more than is allowed.
    for (size_t i = 0; i <= SecMan::kMaxPeerListNames; ++i) commands += "1,";
    commands += "\";]";
    EXPECT_FALSE(preset("many", commands.c_str(), nullptr, "<127.0.0.1:9618>"));
    // Counted once at the end for all the attempts: none may leave a session or a command mapping
    // behind, however far it got.
    EXPECT_EQ(current_session_cache().count(), 0u);
    EXPECT_EQ(SecMan::commandMapSize(), 0u);
}

TEST_F(PresetTest, LingeringSessionGivesWayAndALiveOneDoesNot) {
    ASSERT_TRUE(preset("again", nullptr, nullptr, nullptr, 100));
    // The refused preset must not touch the live session either, so its end is still 100 seconds
    // away and not 200.
    EXPECT_FALSE(preset("again", nullptr, nullptr, nullptr, 200));
    EXPECT_TRUE(logged("SECMAN: failed to create session again (key already exists)."));
    EXPECT_EQ(cached("again")->expiration(), testclock::now() + 100);

    ASSERT_TRUE(SecMan::SetSessionLingerFlag("again"));
    ASSERT_TRUE(preset("again", nullptr, nullptr, nullptr, 200));
    EXPECT_TRUE(logged("SECMAN: removing lingering non-negotiated security session again"));
    EXPECT_EQ(cached("again")->expiration(), testclock::now() + 200);
    // The mark belonged to the session that was replaced; the new one starts without it and is
    // protected against the next preset again.
    EXPECT_FALSE(cached("again")->lingering());

    // An expired one is replaced as well.
    testclock::now() += 201;
    // The clock stands one second past the 200 of the last preset. The duration of 0 then gives an
    // expiration of 0, which the log shows as "inf".
    ASSERT_TRUE(preset("again", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(cached("again")->expiration(), 0);
    EXPECT_TRUE(logged("SECMAN: created non-negotiated security session again for 0 (inf) seconds."));
}

}  // namespace
