// lodax::LodaxUnParser, the native writer: values and expression trees back
// into the text syntax the parser reads, in the new syntax (the default) or
// the old one that the record layer's line-oriented form uses.
//
// Invariants: the text is a wire form, so every layout below is fixed to
// the byte.  A tree is written through the virtual Unparse* operations,
// always reached through the object, so a derived writer (the pretty
// printer) lays out every nested list, record and operation its own way.
// A writer holds only its options; the nested option is set while a value
// of a record or any other part of a larger tree is written, and put back
// afterwards, so only a whole old-syntax record goes without brackets.  Texts that the
// parser reads back give a structurally equal tree, with exceptions the
// formats themselves impose: reals and relative times keep the digits their
// formats show, a unary minus written before a number reads back as a
// negative number, and the old syntax, which escapes only the quote, cannot
// write a string ending in a backslash or holding a quote before a line
// feed, nor a name holding a quote or a backslash.
#ifndef LODAX_UNPARSER_H
#define LODAX_UNPARSER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lodax/attr_name_set.h"

namespace lodax {

class ExprTree;
class Lodax;
class Value;

class LodaxUnParser {
public:
    using TreeList = std::vector<ExprTree*>;
    using NamedTrees = std::vector<std::pair<std::string, ExprTree*>>;

    LodaxUnParser() = default;
    virtual ~LodaxUnParser();

    void SetOldSyntax(bool old_syntax) { old_syntax_ = old_syntax; }
    void SetOldSyntax(bool old_syntax, bool nested) {
        old_syntax_ = old_syntax;
        nested_ = nested;
    }
    bool GetOldSyntax() const { return old_syntax_; }
    void SetDelimiter(char delimiter) { delimiter_ = delimiter; }
    void SetXmlEscaping(bool on) { xml_escaping_ = on; }

    // Appends the text of a value.
    void Print(std::string& out, const Value& value);
    // Appends the text of a tree; a null tree replaces the whole output by
    // "<error:null expr>", a node of unknown kind empties it (library error
    // 262).
    void Print(std::string& out, const ExprTree* tree);
    // The record restricted to the names of the set, in the set's order.
    void PrintFiltered(std::string& out, const Lodax* record, const AttrNameSet& names);

    virtual void UnparseAttrName(std::string& out, const std::string& name);
    virtual void UnparseList(std::string& out, const TreeList& elements);
    virtual void UnparseRecord(std::string& out, const NamedTrees& attributes);
    virtual void UnparseFunctionCall(std::string& out, const std::string& name, const TreeList& arguments);
    // Writes an operand of an operation, in parentheses when it is an
    // operation that binds looser than min_level: a tree built rather than
    // parsed has no parentheses nodes, and without them its text would read
    // back as another tree.
    void PrintOperand(std::string& out, const ExprTree* operand, int min_level);
    virtual void UnparseOperation(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2,
                                  const ExprTree* e3);
    virtual void UnparseAttrRef(std::string& out, const ExprTree* scope, const std::string& name, bool absolute);
    virtual void UnparseLiteral(std::string& out, const Value& value, int factor);

    // The text of an operator kind (" + ", " -", ...); "" outside the table.
    static const char* OperatorText(int32_t kind);

protected:
    // A string in double quotes with the escapes of the syntax in force.
    void AppendQuoted(std::string& out, const std::string& text) const;
    // The operator text, XML-escaped when that is on.
    void AppendEscapedOperator(std::string& out, const char* text) const;

    bool old_syntax_ = false;
    bool xml_escaping_ = false;
    char delimiter_ = '"';
    bool nested_ = false;

    // A binary operator over its operands, the links of a chain down the
    // left one that need no parentheses written in the same frame.
    void PrintChain(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2);
    // A binary operator's text and its right operand.
    void PrintLinkRight(std::string& out, int32_t kind, const ExprTree* e2);
    // A binary operator's text as the syntax in force writes it.
    void AppendOperatorText(std::string& out, int32_t kind);

private:
    void PrintNode(std::string& out, const ExprTree* tree);
    void PrintValue(std::string& out, const Value& value);

    // How many trees are being written around the current one.
    int depth_ = 0;
};

// A name the parser reads back as the same identifier without quotes: a
// letter or "_", then letters, digits and "_", and not a keyword.
bool IsBareAttrName(const std::string& name);

// Whether the native text of the tree reads back within the parser's
// bounds on nesting and height (LodaxParser::kMaxNestingDepth,
// kMaxTreeHeight): a tree a program builds may nest deeper than any text
// the parser reads, and its text would then not read back.
bool FitsTextBounds(const ExprTree* tree);

}  // namespace lodax

#endif
