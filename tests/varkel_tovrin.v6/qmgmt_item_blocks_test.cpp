// Item data blocks: lines gathered into blocks of at most 64 KiB that end
// between lines, and a line too long for a block refused whatever the
// buffer holds, without a byte written past the block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varkel_tovrin.v6/internal/qmgmt_item_blocks.h"

namespace {

struct Case {
    const char* what;
    std::vector<size_t> lines;
    std::vector<size_t> blocks;  // sizes handed to the sink, the final flush included
    int refused_at;              // index of the line refused with E2BIG, -1 none
};

TEST(ItemBlocks, LinesGatherIntoBlocksThatEndBetweenLines) {
    const Case cases[] = {
        {"three lines of 40000", {40000, 40000, 40000}, {40000, 40000, 40000}, -1},
        {"lines that fill a block exactly", {32768, 32768, 5}, {65536, 5}, -1},
        {"one line of a whole block", {65536}, {65536}, -1},
        {"a first line of 70000", {70000}, {}, 0},
        {"a line of 70000 after one of 10", {10, 70000}, {10}, 1},
        {"a line one byte over", {65537}, {}, 0},
        {"no lines", {}, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> sunk;
        ItemBlocks blocks([&](const char*, int size) {
            sunk.push_back(static_cast<size_t>(size));
            return true;
        });
        int refused = -1;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const int error = blocks.add(std::string(c.lines[i], 'x'));
            if (error) {
                EXPECT_EQ(error, E2BIG);
                refused = static_cast<int>(i);
                break;
            }
            EXPECT_LE(blocks.buffered(), static_cast<size_t>(QMGMT_ITEM_BLOCK_SIZE));
        }
        EXPECT_EQ(refused, c.refused_at);
        ASSERT_TRUE(blocks.flush());
        EXPECT_EQ(sunk, c.blocks);
    }
}

TEST(ItemBlocks, ASinkFailureIsAWireFailure) {
    ItemBlocks blocks([](const char*, int) { return false; });
    EXPECT_EQ(blocks.add(std::string(40000, 'a')), 0);
    EXPECT_EQ(blocks.add(std::string(40000, 'b')), ETIMEDOUT);
    EXPECT_FALSE(blocks.flush());
}

}  // namespace
