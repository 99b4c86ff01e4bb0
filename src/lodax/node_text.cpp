// The short forms of the native writer: each call uses a fresh writer with
// the default options (new syntax, double-quote delimiter, no XML escaping),
// so the conversions to text, stream output and the debug trace write
// exactly what a default lodax::LodaxUnParser writes.
#include "lodax/node_text.h"

#include "lodax/unparser.h"

namespace lodax {

namespace {

// Exposes the writer's string escapes with a chosen delimiter.
class QuotingWriter : public LodaxUnParser {
public:
    void Quote(std::string& out, const std::string& text) { AppendQuoted(out, text); }
};

}  // namespace

void AppendQuotedText(std::string& out, const std::string& text, char delimiter) {
    QuotingWriter writer;
    writer.SetDelimiter(delimiter);
    writer.Quote(out, text);
}

void AppendAttrName(std::string& out, const std::string& name) {
    LodaxUnParser writer;
    writer.UnparseAttrName(out, name);
}

void AppendValueText(std::string& out, const Value& value) {
    LodaxUnParser writer;
    writer.Print(out, value);
}

void AppendNodeText(std::string& out, const ExprTree* tree) {
    LodaxUnParser writer;
    writer.Print(out, tree);
}

}  // namespace lodax
