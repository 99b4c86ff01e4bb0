#include "platform/memory_populate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Mapping pages in must never touch what they already hold (a request that
// drops pages, as MADV_DONTNEED does, would zero a half-written buffer).
TEST(PopulateForWrite, KeepsContentsOfAnyRange) {
    const size_t size = 3 * 1024 * 1024 + 123;
    std::unique_ptr<char[]> buffer(new char[size]);
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>(i * 7 + i / 4096);
    struct Range {
        size_t offset, length;
    };
    for (Range r : std::vector<Range>{{0, size}, {1, size - 1}, {4095, 2}, {100, 10}, {5000, 1 << 20}, {7, 0}}) {
        platform::populate_for_write(buffer.get() + r.offset, r.length);
    }
    for (size_t i = 0; i < size; ++i) {
        ASSERT_EQ(buffer[i], static_cast<char>(i * 7 + i / 4096)) << "byte " << i;
    }
    // Still writable everywhere after the request.
    memset(buffer.get(), 'x', size);
    EXPECT_EQ(buffer[size - 1], 'x');
}

}  // namespace
