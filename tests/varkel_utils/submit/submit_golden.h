// Golden job records of the submit tests: the record's own lines in name
// order, compared with (or, with VARKEL_UPDATE_GOLDEN set, written to) a
// file under golden/.
#ifndef TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_GOLDEN_H
#define TESTS_VARKEL_UTILS_SUBMIT_SUBMIT_GOLDEN_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lodax/lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/attr_name_set.h"
#include "varkel_utils/tables/version_stamp.h"

namespace submit_test {

inline std::string golden_path(const std::string& name) {
    const char* root = std::getenv("VARKEL_TEST_DATA");
    return std::string(root ? root : ".") + "/submit/golden/" + name;
}

// The record's own lines (what a job record adds to its parent) in name
// order, with this build's version marker replaced so the files do not
// change with the build date.
inline std::string golden_text(const lodax::Lodax& record) {
    AttrNameSet own;
    for (const auto& entry : record) own.insert(entry.first);
    std::string text;
    formatAdSorted(text, record, nullptr, &own);
    const std::string marker = kVarkelVersionMarker;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), "$(VARKEL_VERSION)");
    }
    return text;
}

inline void check_golden(const std::string& name, const std::string& text) {
    if (std::getenv("VARKEL_UPDATE_GOLDEN") != nullptr) {
        std::ofstream out(golden_path(name), std::ios::binary);
        out << text;
    }
    std::ifstream in(golden_path(name), std::ios::binary);
    ASSERT_TRUE(in.good()) << golden_path(name);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str()) << name;
}

}  // namespace submit_test

#endif
