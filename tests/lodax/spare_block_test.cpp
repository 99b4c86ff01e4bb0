// SpareBlockAllocator: a large block freed on a thread serves that thread's
// next request it fits, once; other requests and other threads get blocks
// of their own; records built on the kept blocks are whole.
#include "lodax/internal/spare_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"

namespace lodax {
namespace {

struct Item {
    char bytes[48];
};

using Items = std::vector<Item, SpareBlockAllocator<Item>>;

const void* BlockOf(size_t count) {
    Items items;
    items.reserve(count);
    const void* block = items.data();  // a heap block, freed when items goes
    return block;
}

TEST(SpareBlock, ALargeBlockFreedServesTheNextRequestItFits) {
    struct {
        size_t first;
        size_t second;
        bool same;
    } cases[] = {
        {61, 61, true},   // the same size again
        {61, 40, true},   // smaller, but more than half the block
        {61, 20, false},  // far smaller: left for a request its size
        {61, 62, false},  // larger
    };
    for (const auto& c : cases) {
        BlockOf(1000);  // leaves a spare of another size
        const void* first = BlockOf(c.first);
        Items second;
        second.reserve(c.second);
        EXPECT_EQ(second.data() == first, c.same) << c.first << " then " << c.second;
    }
}

TEST(SpareBlock, TheSpareServesOneRequestAtATime) {
    const void* freed = BlockOf(100);
    Items a, b;
    a.reserve(100);
    b.reserve(100);
    EXPECT_EQ(a.data(), freed);
    EXPECT_NE(b.data(), freed);
    EXPECT_NE(a.data(), b.data());
}

TEST(SpareBlock, ThreadsKeepSparesOfTheirOwn) {
    const void* mine = BlockOf(100);
    const void* theirs = nullptr;
    const void* theirs_again = nullptr;
    std::thread other([&] {
        Items items;
        items.reserve(100);
        theirs = items.data();
        items = Items();
        theirs_again = BlockOf(100);
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs_again, theirs);
    Items items;
    items.reserve(100);
    EXPECT_EQ(items.data(), mine);
}

// Records read and freed one after another run on the kept blocks; each
// holds what its text says, also when freed on another thread.
TEST(SpareBlock, RecordsOnKeptBlocksAreWhole) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "a" + std::to_string(i) + " = " + std::to_string(i) + "; ";
    LodaxParser parser;
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<Lodax> record(parser.ParseRecordText("[" + text + "]"));
        ASSERT_TRUE(record);
        ASSERT_EQ(record->size(), 64u);
        for (int i = 0; i < 64; ++i) {
            const ExprTree* expr = record->Lookup("a" + std::to_string(i));
            ASSERT_TRUE(expr);
            Value value;
            long long number = -1;
            EXPECT_TRUE(expr->Evaluate(value) && value.IsIntegerValue(number));
            EXPECT_EQ(number, i);
        }
        if (round == 1) std::thread([&] { record.reset(); }).join();
    }
}

}  // namespace
}  // namespace lodax
