// Session caches selected by tag: each tag keeps its own sessions, and
// clearing touches only the current tag's cache.
#include <gtest/gtest.h>

#include "varkel_io/security/sec_man.h"
#include "varkel_utils/security/key_cache.h"

namespace {

KeyCacheEntry* make_entry() { return reinterpret_cast<KeyCacheEntry*>(new int(0)); }

class SecManSessionsTest : public testing::Test {
protected:
    void SetUp() override {
        KeyCache::destroy_entry = [](KeyCacheEntry* entry) { delete reinterpret_cast<int*>(entry); };
    }
    void TearDown() override {
        process_key_cache_reset_for_tests();
        KeyCache::destroy_entry = nullptr;
    }
};

TEST_F(SecManSessionsTest, TagsKeepSeparateSessionsAndClearOnlyTheirOwn) {
    EXPECT_EQ(SecMan::currentTag(), "");
    ASSERT_TRUE(current_session_cache().insert("default-1", "<10.0.0.1:9618>", make_entry()));

    SecMan::selectSessionCache("a");
    EXPECT_EQ(SecMan::currentTag(), "a");
    EXPECT_EQ(current_session_cache().lookup("default-1"), nullptr);
    ASSERT_TRUE(current_session_cache().insert("a-1", "<10.0.0.1:9618>", make_entry()));

    SecMan::selectSessionCache("");
    EXPECT_NE(current_session_cache().lookup("default-1"), nullptr);
    EXPECT_EQ(current_session_cache().lookup("a-1"), nullptr);

    SecMan::selectSessionCache("a");
    SecMan::clearCurrentSessionCache();
    EXPECT_EQ(current_session_cache().count(), 0u);
    SecMan::selectSessionCache("");
    EXPECT_EQ(current_session_cache().count(), 1u);
    EXPECT_EQ(&current_session_cache(), &process_key_cache());
}

}  // namespace
