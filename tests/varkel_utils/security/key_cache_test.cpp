// Tests of the session-key cache container: ownership of entries, the
// peer index and the process-wide instance.
#include "varkel_utils/security/key_cache.h"

#include <gtest/gtest.h>

namespace {

// Exercises KeyCache with heap-allocated ints that pose as KeyCacheEntry pointers. The fixture
// installs a destroy_entry that counts in destroyed and frees the int, so each test can tell who
// owned an entry: the cache after a successful insert, the caller after a refused one.
int destroyed = 0;

KeyCacheEntry* make_entry(int value) {
    return reinterpret_cast<KeyCacheEntry*>(new int(value));
}

// The pointer must come from make_entry and must not be null.
int value_of(KeyCacheEntry* entry) {
    return *reinterpret_cast<int*>(entry);
}

class KeyCacheTest : public testing::Test {
protected:
    void SetUp() override {
        // The counter is shared by all tests of the fixture, so it starts over each time.
        destroyed = 0;
        KeyCache::destroy_entry = [](KeyCacheEntry* entry) {
            ++destroyed;
            delete reinterpret_cast<int*>(entry);
        };
    }
    void TearDown() override {
        // Reset comes first, while the deleter is still installed for entries left in the process
        // instance.
        process_key_cache_reset_for_tests();
        KeyCache::destroy_entry = nullptr;
    }
};

TEST_F(KeyCacheTest, InsertLookupRemoveAndPeerIndex) {
    KeyCache cache;
    EXPECT_TRUE(cache.insert("s1", "<10.0.0.1:9618>", make_entry(1)));
    EXPECT_TRUE(cache.insert("s2", "<10.0.0.1:9618>", make_entry(2)));
    EXPECT_TRUE(cache.insert("s3", "<10.0.0.2:9618>", make_entry(3)));
    KeyCacheEntry* duplicate = make_entry(4);
    EXPECT_FALSE(cache.insert("s1", "<10.0.0.9:1>", duplicate));  // caller keeps it
    delete reinterpret_cast<int*>(duplicate);
    EXPECT_FALSE(cache.insert("s5", "peer", nullptr));

    EXPECT_EQ(cache.count(), 3u);
    EXPECT_EQ(value_of(cache.lookup("s2")), 2);
    EXPECT_EQ(cache.lookup("missing"), nullptr);
    EXPECT_EQ(cache.sessionsOfPeer("<10.0.0.1:9618>"), (std::set<std::string>{"s1", "s2"}));

    EXPECT_TRUE(cache.remove("s1"));
    // The second removal finds nothing, so destroyed stays at 1.
    EXPECT_FALSE(cache.remove("s1"));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(cache.sessionsOfPeer("<10.0.0.1:9618>"), (std::set<std::string>{"s2"}));
    EXPECT_TRUE(cache.remove("s3"));
    EXPECT_TRUE(cache.sessionsOfPeer("<10.0.0.2:9618>").empty());
    // The remaining entry is freed with the cache.
}

TEST_F(KeyCacheTest, DestructionFreesEveryEntry) {
    {
        KeyCache cache;
        cache.insert("a", "p", make_entry(1));
        cache.insert("b", "p", make_entry(2));
    }
    EXPECT_EQ(destroyed, 2);
}

TEST_F(KeyCacheTest, EntriesNeedTheSecurityLayersDeleter) {
    KeyCache::destroy_entry = nullptr;
    KeyCache cache;
    KeyCacheEntry* entry = make_entry(1);
    EXPECT_FALSE(cache.insert("a", "p", entry));
    // The refused entry still belongs to the test.
    delete reinterpret_cast<int*>(entry);
}

TEST_F(KeyCacheTest, ProcessInstanceLivesUntilReset) {
    KeyCache& first = process_key_cache();
    first.insert("x", "p", make_entry(9));
    EXPECT_EQ(&process_key_cache(), &first);
    EXPECT_EQ(process_key_cache().count(), 1u);
    process_key_cache_reset_for_tests();
    // The reset itself frees the entry; the next call then gives an empty cache.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(process_key_cache().count(), 0u);
}

}  // namespace
