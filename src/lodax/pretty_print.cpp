// The pretty printer's list, record and operation layouts.
//
// Invariants: every layout that raises the level lowers it again before it
// returns; nothing else changes the level.
#include "lodax/pretty_print.h"

#include <string>

#include "lodax/expr_tree.h"
#include "lodax/operation.h"

namespace lodax {

namespace {

// A zero or negative count gives the bare line break; without the test a negative one would turn
// into a huge size_t in the cast.
void NewLine(std::string& out, int64_t blanks) {
    out += '\n';
    if (blanks > 0) out.append(static_cast<size_t>(blanks), ' ');
}

}  // namespace

PrettyPrint::~PrettyPrint() = default;

// With the indent at 3 and the level at 0, the braces stand on lines of their own at column 3 and
// the elements at column 6. An empty list still gets both brace lines.
void PrettyPrint::UnparseList(std::string& out, const TreeList& elements) {
    if (list_indent_ <= 0) {
        LodaxUnParser::UnparseList(out, elements);
        return;
    }
    const int64_t start = level_;
    NewLine(out, start + list_indent_);
    out += '{';
    // The cast comes before the doubling, so the product is taken in 64 bits and cannot overflow.
    // Elements are printed with this raised level in force, so a list nested in one indents from
    // here.
    level_ = start + 2 * static_cast<int64_t>(list_indent_);
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ',';
        NewLine(out, level_);
        Print(out, elements[i]);
    }
    NewLine(out, start + list_indent_);
    out += '}';
    level_ = start;
}

void PrettyPrint::UnparseRecord(std::string& out, const NamedTrees& attributes) {
    // The one-line form is written here instead of being left to the base class, as the list
    // layout does. An empty record comes out as brackets with two blanks between them.
    if (record_indent_ <= 0) {
        out += "[ ";
        for (size_t i = 0; i < attributes.size(); ++i) {
            if (i) out += "; ";
            UnparseAttrName(out, attributes[i].first);
            out += " = ";
            Print(out, attributes[i].second);
        }
        out += " ]";
        return;
    }
    const int64_t start = level_;
    NewLine(out, start + record_indent_);
    out += '[';
    level_ = start + 2 * static_cast<int64_t>(record_indent_);
    for (size_t i = 0; i < attributes.size(); ++i) {
        NewLine(out, level_);
        UnparseAttrName(out, attributes[i].first);
        out += " = ";
        Print(out, attributes[i].second);
        if (i + 1 < attributes.size()) out += "; ";
    }
    NewLine(out, start + record_indent_);
    out += ']';
    level_ = start;
}

// Parentheses depend on the operand's level against that of kind, the operator it stands under: a
// sum under a multiplication is wrapped, a product under an addition is not.
void PrettyPrint::AppendOperand(std::string& out, int32_t kind, const ExprTree* operand) {
    if (operand && operand->NodeKind() == ExprTree::OP_NODE &&
        Operation::PrecedenceLevel(static_cast<const Operation*>(operand)->OperatorKind()) <
            Operation::PrecedenceLevel(kind)) {
        out += " ( ";
        Print(out, operand);
        out += " ) ";
    } else {
        Print(out, operand);
    }
}

void PrettyPrint::UnparseOperation(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2,
                                   const ExprTree* e3) {
    if (!minimal_parens_) {
        LodaxUnParser::UnparseOperation(out, kind, e1, e2, e3);
        return;
    }
    switch (kind) {
        case Operation::Parentheses: Print(out, e1); return;
        case Operation::UnaryPlus:
        case Operation::UnaryMinus:
        case Operation::LogicalNot:
        case Operation::BitwiseNot:
        case Operation::Subscript: LodaxUnParser::UnparseOperation(out, kind, e1, e2, e3); return;
        case Operation::Ternary:
            Print(out, e1);
            out += " ? ";
            // The middle operand may be null; the question mark and colon are still written, with
            // nothing between them.
            if (e2) Print(out, e2);
            out += " : ";
            Print(out, e3);
            return;
        default:
            if (ChainLink(e1)) {
                AppendChain(out, kind, e1, e2);
                return;
            }
            AppendOperand(out, kind, e1);
            out += OperatorText(kind);
            AppendOperand(out, kind, e2);
    }
}

// The links of a chain down the left operand that need no parentheses are
// written in this frame, from the foot of the chain up.
void PrettyPrint::AppendChain(std::string& out, int32_t kind, const ExprTree* e1, const ExprTree* e2) {
    // For a + b + c + d, e1 is a + b + c, the links are that node and then a + b, and the foot is
    // a.
    const ChainLinks links(e1, Operation::PrecedenceLevel(kind));
    // The foot is the left operand of the lowest link, so it is measured against that link's
    // operator; with no links it stands directly under kind.
    const int32_t foot_kind = links.size() ? links[links.size() - 1]->OperatorKind() : kind;
    AppendOperand(out, foot_kind, links.Foot());
    // The test reads i before decrementing it, so the unsigned index runs from the last link to 0
    // and an empty chain skips the loop. In the example this appends b, then c; d follows below as
    // e2.
    for (size_t i = links.size(); i-- > 0;) {
        out += OperatorText(links[i]->OperatorKind());
        AppendOperand(out, links[i]->OperatorKind(), links[i]->Operand(1));
    }
    out += OperatorText(kind);
    AppendOperand(out, kind, e2);
}

}  // namespace lodax
