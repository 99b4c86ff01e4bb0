// lodax::PrettyPrint, the native writer with indentation: lists and records
// open on new lines, one element or attribute per line, and operations can
// be written with only the parentheses their precedence needs.
//
// Invariants: the current level is back at its starting value after every
// complete list or record, so one writer serves any number of calls; the
// record layout is the same in both syntaxes (the values inside still
// follow the syntax in force).
#ifndef LODAX_PRETTY_PRINT_H
#define LODAX_PRETTY_PRINT_H

#include <cstdint>

#include "lodax/unparser.h"

namespace lodax {

class PrettyPrint : public LodaxUnParser {
public:
    PrettyPrint() = default;
    ~PrettyPrint() override;

    void SetRecordIndent(int indent) { record_indent_ = indent; }
    int GetRecordIndent() const { return record_indent_; }
    void SetListIndent(int indent) { list_indent_ = indent; }
    int GetListIndent() const { return list_indent_; }
    // With minimal parentheses the tree's own parentheses are dropped and
    // an operand is parenthesised only where its operator binds looser.
    void SetMinimalParentheses(bool on) { minimal_parens_ = on; }
    bool GetMinimalParentheses() const { return minimal_parens_; }

    void UnparseList(std::string& out, const TreeList& elements) override;
    void UnparseRecord(std::string& out, const NamedTrees& attributes) override;
    void UnparseOperation(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2,
                          const ExprTree* e3) override;

private:
    void AppendOperand(std::string& out, int32_t kind, const ExprTree* operand);
    void AppendChain(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2);

    int32_t record_indent_ = 4;
    int32_t list_indent_ = 3;
    bool minimal_parens_ = false;
    // Wider than the indents so that no sum of them can overflow.
    int64_t level_ = 0;
};

}  // namespace lodax

#endif
