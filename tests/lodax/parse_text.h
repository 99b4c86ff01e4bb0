// Test helper: a record or an expression parsed from native text, with a
// failed parse reported against the text (and the library's message) in the
// test that asked for it.  The result is null after a failed parse, so a
// caller that goes on must ASSERT on it.
#ifndef TESTS_LODAX_PARSE_TEXT_H
#define TESTS_LODAX_PARSE_TEXT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"

namespace lodax_test {

inline std::unique_ptr<lodax::Lodax> ParseRecord(const std::string& text) {
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::Lodax> record(parser.ParseRecordText(text, true));
    EXPECT_TRUE(record) << text << ": " << lodax::LastErrorMessage();
    return record;
}

inline std::unique_ptr<lodax::ExprTree> ParseExpr(const std::string& text) {
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::ExprTree> tree(parser.ParseExpressionText(text, true));
    EXPECT_TRUE(tree) << text << ": " << lodax::LastErrorMessage();
    return tree;
}

}  // namespace lodax_test

#endif
