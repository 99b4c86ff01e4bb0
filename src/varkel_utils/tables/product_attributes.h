// Attribute names that carry the product's distribution name
// ("VarkelLoadAvg", "VarkelVersion", ...), built on first use from a pattern
// and the distribution name in the form the row asks for.
//
// Invariant: a built name is cached in its row until
// product_attribute_table_check() forgets it (after the distribution name
// changes).
#ifndef VARKEL_UTILS_TABLES_PRODUCT_ATTRIBUTES_H
#define VARKEL_UTILS_TABLES_PRODUCT_ATTRIBUTES_H

#include <cstdint>

enum ProductAttribute {
    ATTR_PRODUCT_LOAD_AVG = 0,
    ATTR_PRODUCT_ADMIN = 1,
    ATTR_PRODUCT_PLATFORM = 2,
    ATTR_TOTAL_PRODUCT_LOAD_AVG = 3,
    ATTR_PRODUCT_VERSION = 4,
};

struct ProductAttributeRow {
    int32_t index;
    const char* pattern;
    int32_t name_form;  // 0 as is, 1 lower, 2 upper, 3 capitalised name
    char* cached;
};

constexpr int kProductAttributeRows = 5;
extern ProductAttributeRow product_attribute_table[kProductAttributeRows];

// The name for an index 0 .. 4; null when it cannot be built.
const char* product_attribute_name(int index);
// Checks the table's order and frees every built name (names handed out
// before become invalid); 0, or -1 (with a line on standard error) when a
// row is out of place.
int product_attribute_table_check();

// The distribution name in its three forms. Until the program's own
// distribution object is in place these are "varkel", "VARKEL", "Varkel".
struct DistributionNames {
    const char* name;
    const char* name_upper;
    const char* name_capitalized;
};
extern const DistributionNames* (*product_distribution_names)();

#endif
