// Tests of the product attribute names and the table check.
#include "varkel_utils/tables/product_attributes.h"

#include <gtest/gtest.h>

namespace {

TEST(ProductAttributes, NamesCarryTheCapitalisedDistributionName) {
    const char* expected[] = {"VarkelLoadAvg", "VarkelAdmin", "VarkelPlatform", "TotalVarkelLoadAvg", "VarkelVersion"};
    for (int i = 0; i < kProductAttributeRows; ++i) {
        const char* name = product_attribute_name(i);
        EXPECT_STREQ(name, expected[i]);
        // Compares addresses, so the second call must return the string that was built by the
        // first.
        EXPECT_EQ(product_attribute_name(i), name);  // built once
    }
    EXPECT_EQ(product_attribute_name(5), nullptr);
    EXPECT_EQ(product_attribute_name(-1), nullptr);
    EXPECT_EQ(product_attribute_table_check(), 0);
}

TEST(ProductAttributes, OtherNameFormsAndADistributionChange) {
    // The lambda below captures nothing, so the names must have static storage for it to return
    // their address.
    static const DistributionNames other = {"acme", "ACME", "Acme"};
    auto saved = product_distribution_names;
    product_distribution_names = [] { return &other; };
    EXPECT_EQ(product_attribute_table_check(), 0);  // forget the built names

    ProductAttributeRow saved_row = product_attribute_table[ATTR_PRODUCT_ADMIN];
    struct Case {
        int form;
        const char* expected;
    } cases[] = {{0, "%sAdmin"}, {1, "acmeAdmin"}, {2, "ACMEAdmin"}, {3, "AcmeAdmin"}};
    // The form selects which distribution name replaces %s: 1, 2 and 3 take the first, second and
    // third of the names above, and 0 leaves the pattern as it is. The check after each case drops
    // the built name, or the next form would get the old text.
    for (const Case& c : cases) {
        product_attribute_table[ATTR_PRODUCT_ADMIN].name_form = c.form;
        EXPECT_STREQ(product_attribute_name(ATTR_PRODUCT_ADMIN), c.expected);
        EXPECT_EQ(product_attribute_table_check(), 0);
    }
    // The table and the name source are globals shared with the other tests, so both are put back.
    product_attribute_table[ATTR_PRODUCT_ADMIN] = saved_row;
    product_distribution_names = saved;
}

// Each row's index must equal its position, so row 2 claiming index 3 fails. The row is repaired
// before the last check, because the damage would otherwise reach later tests.
TEST(ProductAttributes, CheckFailsOnARowOutOfPlace) {
    product_attribute_table[2].index = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(product_attribute_table_check(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Attribute sanity check failed!!\n");
    product_attribute_table[2].index = 2;
    EXPECT_EQ(product_attribute_table_check(), 0);
}

}  // namespace
