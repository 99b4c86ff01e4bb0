// Product attribute names; see product_attributes.h.
#include "varkel_utils/tables/product_attributes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "varkel_utils/strings/c_string_utils.h"
#include "varkel_utils/tables/distribution.h"

// Builds each product attribute name on first request and keeps it in its row, so later requests
// return the same pointer. Rows are fetched by position, which requires each row's index to equal
// its place in the table; product_attribute_table_check verifies this and also empties the cache.
ProductAttributeRow product_attribute_table[kProductAttributeRows] = {
    {ATTR_PRODUCT_LOAD_AVG, "%sLoadAvg", 3, nullptr},  {ATTR_PRODUCT_ADMIN, "%sAdmin", 3, nullptr},
    {ATTR_PRODUCT_PLATFORM, "%sPlatform", 3, nullptr}, {ATTR_TOTAL_PRODUCT_LOAD_AVG, "Total%sLoadAvg", 3, nullptr},
    {ATTR_PRODUCT_VERSION, "%sVersion", 3, nullptr},
};

namespace {

const DistributionNames kDefaultDistribution = {"varkel", "VARKEL", "Varkel"};

const DistributionNames* default_distribution_names() { return &kDefaultDistribution; }

}  // namespace

// Starts with the built-in names, so attribute names work before process_distribution installs its
// own source.
const DistributionNames* (*product_distribution_names)() = default_distribution_names;

const char* product_attribute_name(int index) {
    if (index < 0 || index >= kProductAttributeRows) return nullptr;
    ProductAttributeRow& row = product_attribute_table[index];
    if (row.cached) return row.cached;

    if (row.name_form == 0) {
        row.cached = const_cast<char*>(row.pattern);  // forgotten, never freed
        return row.cached;
    }
    const DistributionNames* names = product_distribution_names();
    const char* fill = row.name_form == 1   ? names->name
                       : row.name_form == 2 ? names->name_upper
                                            : names->name_capitalized;
    // With the default names, "Total%sLoadAvg" in form 3 is filled with "Varkel". A null result
    // would not count as cached, so the next call would try again.
    row.cached = fill_name_pattern(row.pattern, fill);
    return row.cached;
}

int product_attribute_table_check() {
    for (int i = 0; i < kProductAttributeRows; ++i) {
        ProductAttributeRow& row = product_attribute_table[i];
        if (row.index != i) {
            fputs("Attribute sanity check failed!!\n", stderr);
            return -1;
        }
        // Form 0 rows cache the pattern literal itself, which must not be freed. For the others,
        // pointers handed out earlier become invalid.
        if (row.cached && row.name_form != 0) free(row.cached);
        row.cached = nullptr;
    }
    return 0;
}
