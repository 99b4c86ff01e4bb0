// The case-insensitive name set: one element per name whatever its case,
// the first spelling kept, and a locale-free order.
#include "lodax/attr_name_set.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AttrNameSetTest, NamesDifferingInCaseAreOneElement) {
    lodax::AttrNameSet names;
    names.insert("Owner");
    EXPECT_FALSE(names.insert("OWNER").second);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(*names.begin(), "Owner");
    EXPECT_EQ(names.count("owner"), 1u);
}

TEST(AttrNameSetTest, OrderFoldsCaseAndComparesBytesUnsigned) {
    lodax::AttrNameSet names{"b", "A", "_x", "a1", "\xE9t\xE9", "Z"};
    std::vector<std::string> order(names.begin(), names.end());
    // Letters fold to lower case, so "_" (0x5F) sorts before every letter.
    EXPECT_EQ(order, (std::vector<std::string>{"_x", "A", "a1", "b", "Z", "\xE9t\xE9"}));
    EXPECT_LT(lodax::CompareNoCase("abc", "ABD"), 0);
    EXPECT_EQ(lodax::CompareNoCase("MyType", "mytype"), 0);
    EXPECT_GT(lodax::CompareNoCase("ab", "A"), 0);
}
