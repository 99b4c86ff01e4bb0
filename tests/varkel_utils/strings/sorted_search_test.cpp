// The binary search over sorted tables: every row is found, keys between,
// before and after the rows are not, and an empty table finds nothing.
#include <gtest/gtest.h>

#include "varkel_utils/strings/sorted_search.h"

namespace sorted_search_test {

const int kRows[] = {2, 3, 5, 8, 13, 21, 34};
const int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);

int index_of(int key, int count = kRowCount) {
    return sorted_search_index(count, [key](int at) { return kRows[at] < key ? -1 : kRows[at] > key ? 1 : 0; });
}

TEST(SortedSearchTest, FindsEveryRowAndNothingElse) {
    for (int i = 0; i < kRowCount; ++i) EXPECT_EQ(index_of(kRows[i]), i) << kRows[i];
    for (int missing : {0, 1, 4, 9, 20, 35, 100}) EXPECT_EQ(index_of(missing), -1) << missing;
}

TEST(SortedSearchTest, ShortAndEmptyTablesFindOnlyTheirRows) {
    EXPECT_EQ(index_of(2, 1), 0);
    EXPECT_EQ(index_of(3, 1), -1);
    EXPECT_EQ(index_of(2, 0), -1);
    EXPECT_EQ(index_of(2, -1), -1);
}

}  // namespace sorted_search_test
