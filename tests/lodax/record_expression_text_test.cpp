// Records take expression texts: InsertExprText parses into an attribute,
// EvalExpressionText evaluates a text in the record's scope.  A text that
// does not parse is refused and leaves the record as it was.
#include <gtest/gtest.h>

#include <string>

#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/value.h"

namespace lodax {
namespace {

TEST(RecordExpressionText, InsertedTextsEvaluateInTheRecord) {
    Lodax machine;
    ASSERT_TRUE(machine.InsertExprText("Memory", "2048"));
    ASSERT_TRUE(machine.InsertExprText("Arch", "\"X86_64\""));
    ASSERT_TRUE(machine.InsertExprText("Requirements", "Memory > 1024 && arch == \"x86_64\""));
    bool b = false;
    ASSERT_TRUE(machine.EvalAttributeBool("requirements", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(machine.AttributeIsDirty("Requirements"));
    // Replacing keeps the first spelling and the new expression.
    ASSERT_TRUE(machine.InsertExprText("MEMORY", "512"));
    ASSERT_TRUE(machine.EvalAttributeBool("Requirements", b));
    EXPECT_FALSE(b);
    EXPECT_EQ(machine.size(), 3u);
}

TEST(RecordExpressionText, RefusedNamesAndTexts) {
    Lodax record;
    EXPECT_FALSE(record.InsertExprText("", "1"));
    EXPECT_EQ(LastErrorCode(), ERR_NO_ATTRIBUTE_NAME);
    EXPECT_FALSE(record.InsertExprText("x", "1 +"));
    EXPECT_FALSE(record.InsertExprText("x", "f(1"));
    EXPECT_EQ(LastErrorCode(), ERR_PARSE_ERROR);
    EXPECT_EQ(record.size(), 0u);
}

TEST(RecordExpressionText, EvaluatesTextsInTheRecordsScope) {
    Lodax record;
    ASSERT_TRUE(record.InsertExprText("a", "20"));
    Value v;
    ASSERT_TRUE(record.EvalExpressionText("a * 2 + 2", v));
    long long i = 0;
    EXPECT_TRUE(v.IsIntegerValue(i));
    EXPECT_EQ(i, 42);
    EXPECT_FALSE(record.EvalExpressionText("a *", v));
    ASSERT_TRUE(record.InsertExprText("loop", "loop"));
    EXPECT_FALSE(record.EvalExpressionText("loop + 1", v));
    EXPECT_TRUE(v.IsErrorValue());
}

}  // namespace
}  // namespace lodax
