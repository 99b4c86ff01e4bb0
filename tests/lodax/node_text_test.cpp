// The short forms of the native writer: what conversions to text, stream
// output and the debug trace write.
#include "lodax/node_text.h"

#include <gtest/gtest.h>

#include <memory>

#include "lodax/expr_list.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/value.h"

using lodax::Literal;
using lodax::Value;

namespace {

std::string TextOf(const lodax::ExprTree* tree) {
    std::string out;
    lodax::AppendNodeText(out, tree);
    return out;
}

// A node of a kind outside the node table.
class StrangeNode : public lodax::ExprList {
public:
    NodeKindCode KindOfNode() const override { return static_cast<NodeKindCode>(7); }
};

}  // namespace

TEST(NodeTextTest, LiteralsWithFactors) {
    Value ten, half;
    ten.SetInt(10);
    half.SetReal(1.5);
    std::unique_ptr<Literal> k(Literal::CreateFromValue(ten, Value::K_FACTOR));
    std::unique_ptr<Literal> g(Literal::CreateFromValue(half, Value::G_FACTOR));
    EXPECT_EQ(TextOf(k.get()), "10K");
    EXPECT_EQ(TextOf(g.get()), "1.500000000000000E+00G");
}

TEST(NodeTextTest, StringEscapes) {
    std::string out;
    lodax::AppendQuotedText(out, "\t\"\\\xE9\x01 ok'");
    EXPECT_EQ(out, "\"\\t\\\"\\\\\\351\\001 ok'\"");
}

TEST(NodeTextTest, AttributeNames) {
    struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"my attr", "'my attr'"},
        {"a'b", "'a\\'b'"},
        {"_x1", "_x1"},
        {"", "''"},
        // Keywords are quoted, or they would read back as constants.
        {"true", "'true'"},
        {"IsNt", "'IsNt'"},
        {"truex", "truex"},
    };
    for (auto& c : cases) {
        std::string out;
        lodax::AppendAttrName(out, c.name);
        EXPECT_EQ(out, c.text) << c.name;
    }
}

TEST(NodeTextTest, RecordsListsAndOddTrees) {
    lodax::Lodax empty_record;
    lodax::ExprList empty_list;
    EXPECT_EQ(TextOf(&empty_record), "[  ]");
    EXPECT_EQ(TextOf(&empty_list), "{  }");

    lodax::Lodax r;
    r.InsertLiteral("my attr", "v");
    EXPECT_EQ(TextOf(&r), "[ 'my attr' = \"v\" ]");

    std::string out = "kept?";
    lodax::AppendNodeText(out, nullptr);
    EXPECT_EQ(out, "<error:null expr>");

    StrangeNode strange;
    out = "kept?";
    lodax::AppendNodeText(out, &strange);
    EXPECT_EQ(out, "");
    EXPECT_EQ(lodax::LastErrorCode(), 262);
    EXPECT_EQ(lodax::LastErrorMessage(), "unknown expression type");
}
