// The macro set's string pool: texts stay where they were put through every
// growth, blocks are rounded and padded, and giving back and reserving never
// disturb what was handed out before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "varkel_utils/config/macro_set.h"

namespace {

std::string numbered(int i) { return "KEY_" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x'); }

TEST(StringPoolTest, HundredThousandTextsStayValidThroughGrowth) {
    StringPool pool;
    const int kCount = 100000;
    std::vector<const char*> handed(kCount);
    int last_slots = 0;
    int array_growths = 0;
    for (int i = 0; i < kCount; ++i) {
        handed[i] = pool.insert(numbered(i).c_str());
        if (pool.cMaxHunks != last_slots) {
            ++array_growths;
            last_slots = pool.cMaxHunks;
        }
    }
    EXPECT_GT(array_growths, 3) << "the hunk array must have been regrown several times";
    for (int i = 0; i < kCount; ++i) {
        ASSERT_STREQ(handed[i], numbered(i).c_str()) << "text " << i << " moved or was overwritten";
        ASSERT_TRUE(pool.contains(handed[i]));
    }
    // Hunks double from 4096 and the slot array from 1.
    for (int i = 0; i <= pool.nHunk; ++i) EXPECT_EQ(pool.hunks[i].size, 4096 << i) << "hunk " << i;
    EXPECT_EQ(pool.cMaxHunks & (pool.cMaxHunks - 1), 0);
    for (int i = pool.nHunk + 1; i < pool.cMaxHunks; ++i) EXPECT_EQ(pool.hunks[i].pb, nullptr);

    int hunks = 0, free_bytes = 0;
    size_t expected_used = 0;
    for (int i = 0; i < kCount; ++i) expected_used += numbered(i).size() + 1;
    EXPECT_EQ(static_cast<size_t>(pool.usage(hunks, free_bytes)), expected_used);
    EXPECT_EQ(hunks, pool.nHunk + 1);
    EXPECT_GT(free_bytes, 0);

    pool.clear();
    EXPECT_EQ(pool.nHunk, 0);
    EXPECT_EQ(pool.cMaxHunks, 0);
    EXPECT_EQ(pool.hunks, nullptr);
    EXPECT_FALSE(pool.contains(handed[0]));
}

// Emptying for a reload keeps the largest hunk, empty, as the first; the
// texts read anew fill it and then grow the pool as before.
TEST(StringPoolTest, ClearKeepingTheLargestHunkRefillsIt) {
    StringPool pool;
    for (int i = 0; i < 20000; ++i) pool.insert(numbered(i).c_str());
    ASSERT_GT(pool.nHunk, 2);
    const StringPool::Hunk largest = pool.hunks[pool.nHunk];
    const int slots = pool.cMaxHunks;
    pool.clear_keeping_largest();
    EXPECT_EQ(pool.nHunk, 0);
    EXPECT_EQ(pool.cMaxHunks, slots);
    EXPECT_EQ(pool.hunks[0].pb, largest.pb);
    EXPECT_EQ(pool.hunks[0].size, largest.size);
    EXPECT_EQ(pool.hunks[0].used, 0);
    for (int i = 1; i < pool.cMaxHunks; ++i) EXPECT_EQ(pool.hunks[i].pb, nullptr) << i;
    EXPECT_FALSE(pool.contains(largest.pb));

    std::vector<const char*> handed;
    for (int i = 0; i < 40000; ++i) handed.push_back(pool.insert(numbered(i).c_str()));
    EXPECT_EQ(handed[0], largest.pb);
    EXPECT_GT(pool.nHunk, 0);
    for (int i = 0; i < 40000; ++i) ASSERT_STREQ(handed[i], numbered(i).c_str()) << i;

    StringPool empty;
    empty.clear_keeping_largest();
    EXPECT_EQ(empty.hunks, nullptr);
    EXPECT_NE(empty.insert("x"), nullptr);
}

TEST(StringPoolTest, AllocateRoundsPadsAndRejectsEmptyRequests) {
    struct Case {
        int len, align;
        int expect_used;  // bytes the hunk's used count grows by; 0: null answer
    };
    const Case cases[] = {
        {0, 8, 0}, {-5, 1, 0}, {1, 0, 1}, {1, 1, 1}, {3, 4, 4}, {5, 8, 8}, {8, 8, 8}, {9, 16, 16}, {17, -3, 17},
    };
    for (const Case& c : cases) {
        StringPool pool;
        char* p = pool.allocate(c.len, c.align);
        if (c.expect_used == 0) {
            EXPECT_EQ(p, nullptr) << c.len << "/" << c.align;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.len << "/" << c.align;
        EXPECT_EQ(pool.hunks[0].used, c.expect_used) << c.len << "/" << c.align;
        for (int i = c.len; i < c.expect_used; ++i) EXPECT_EQ(p[i], 0) << "padding byte " << i;
    }

    // A request larger than the first hunk gets a hunk of its own size.
    StringPool pool;
    ASSERT_NE(pool.allocate(10000, 1), nullptr);
    EXPECT_EQ(pool.hunks[0].size, 10000);
    ASSERT_NE(pool.allocate(1, 1), nullptr);
    EXPECT_EQ(pool.nHunk, 1);
    EXPECT_EQ(pool.hunks[1].size, 20000);
}

TEST(StringPoolTest, InsertCopiesAndSharesTheEmptyText) {
    StringPool pool;
    EXPECT_EQ(pool.insert(static_cast<const char*>(nullptr)), nullptr);
    const char* empty = pool.insert("");
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(pool.insert(""), empty);
    EXPECT_EQ(pool.cMaxHunks, 0) << "an empty text allocates nothing";

    char source[] = "value";
    const char* copy = pool.insert(source);
    source[0] = 'X';
    EXPECT_STREQ(copy, "value");

    const unsigned char bytes[] = {1, 0, 2, 0, 3};
    auto* data = static_cast<unsigned char*>(pool.insert(bytes, 5));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, bytes, 5), 0);
    EXPECT_EQ(pool.insert(bytes, 0), nullptr);
    EXPECT_EQ(pool.insert(nullptr, 4), nullptr);
}

TEST(StringPoolTest, GivingBackAndReservingKeepEarlierTexts) {
    StringPool pool;
    const char* keep = pool.insert("kept");
    const char* scratch = pool.insert("scratch text");
    pool.insert("more");
    EXPECT_TRUE(pool.contains(scratch));
    pool.free_everything_after(scratch);
    EXPECT_EQ(pool.hunks[0].used, 5);
    EXPECT_FALSE(pool.contains(scratch));
    EXPECT_STREQ(keep, "kept");

    // A pointer outside the current hunk's used part changes nothing.
    int before = pool.hunks[0].used;
    char outside[4];
    pool.free_everything_after(outside);
    EXPECT_EQ(pool.hunks[0].used, before);

    // reserve: the next block of that size lands in the current hunk.
    pool.reserve(5000);
    EXPECT_EQ(pool.nHunk, 1);
    EXPECT_EQ(pool.hunks[1].used, 0);
    char* big = pool.allocate(5000, 1);
    EXPECT_EQ(big, pool.hunks[1].pb);
    EXPECT_EQ(pool.nHunk, 1);
    EXPECT_STREQ(keep, "kept");
}

TEST(StringPoolTest, CompactShrinksInPlaceAndKeepsEveryText) {
    StringPool pool;
    std::vector<const char*> texts;
    for (int i = 0; i < 300; ++i) texts.push_back(pool.insert(("text " + std::to_string(i)).c_str()));
    pool.allocate(5000, 1);  // a second hunk, mostly empty
    ASSERT_EQ(pool.nHunk, 1);
    const char* first = pool.hunks[0].pb;
    const int used0 = pool.hunks[0].used, used1 = pool.hunks[1].used;

    // A want larger than the free room keeps every hunk whole.
    const int size0 = pool.hunks[0].size, size1 = pool.hunks[1].size;
    pool.compact(1 << 30);
    EXPECT_EQ(pool.hunks[0].size, size0);
    EXPECT_EQ(pool.hunks[1].size, size1);
    pool.compact(0);
    int hunks = 0, free_bytes = -1;
    EXPECT_EQ(pool.usage(hunks, free_bytes), used0 + used1);
    EXPECT_EQ(free_bytes, 0);
    EXPECT_EQ(pool.hunks[0].pb, first);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(texts[i], "text " + std::to_string(i));

    // The next text goes to a new hunk; nothing before it moved.
    const char* after = pool.insert("after");
    EXPECT_EQ(pool.nHunk, 2);
    EXPECT_STREQ(after, "after");
    EXPECT_STREQ(texts[0], "text 0");
}

TEST(StringPoolDeathTest, ABrokenHunkArrayIsAnInternalError) {
    EXPECT_EXIT(
        {
            StringPool pool;
            pool.allocate(4096, 1);  // fills hunk 0
            pool.nHunk = 1;          // past the last slot: the pool's own state is broken
            pool.hunks = static_cast<StringPool::Hunk*>(std::realloc(pool.hunks, 2 * sizeof(StringPool::Hunk)));
            pool.hunks[1] = pool.hunks[0];
            pool.hunks[0] = StringPool::Hunk();
            pool.allocate(10, 1);
        },
        ::testing::ExitedWithCode(4), "this->nHunk\\+1 == this->cMaxHunks");
}

}  // namespace
