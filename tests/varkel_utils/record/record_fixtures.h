// Small helpers the record-layer tests share: a record parsed from native
// text, and a real temporary file holding a text.
#ifndef TESTS_VARKEL_UTILS_RECORD_RECORD_FIXTURES_H
#define TESTS_VARKEL_UTILS_RECORD_RECORD_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "lodax/parser.h"

namespace record_test {

// A record parsed from native text; the test fails when it does not parse.
inline std::unique_ptr<lodax::Lodax> record_of(const std::string& text) {
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::Lodax> record(parser.ParseRecordText(text, true));
    EXPECT_NE(record, nullptr) << text;
    return record;
}

// A real file holding the text, positioned at its start (null when no
// temporary file can be made).
inline FILE* file_with(const std::string& text) {
    FILE* file = tmpfile();
    if (!file) return nullptr;
    fwrite(text.data(), 1, text.size(), file);
    rewind(file);
    return file;
}

}  // namespace record_test

#endif
