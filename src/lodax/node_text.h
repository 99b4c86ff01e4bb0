// The native (new-syntax) text of values and expression trees, as the
// conversions to text, the stream insertion of values and the debug trace
// need it: short forms of a default lodax::LodaxUnParser (unparser.h), the
// one place that knows every node kind's layout.
#ifndef LODAX_NODE_TEXT_H
#define LODAX_NODE_TEXT_H

#include <string>

namespace lodax {

class ExprTree;
class Value;

// Appends the text of a value: records and lists through their nodes.
void AppendValueText(std::string& out, const Value& value);
// Appends the text of a tree; a null tree replaces out by "<error:null expr>".
void AppendNodeText(std::string& out, const ExprTree* tree);
// Appends a string value in double quotes with the new syntax's escapes.
void AppendQuotedText(std::string& out, const std::string& text, char delimiter = '"');
// Appends an attribute name, in single quotes unless it is a bare name.
void AppendAttrName(std::string& out, const std::string& name);

}  // namespace lodax

#endif
