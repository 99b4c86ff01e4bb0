// Test helper: print a tree, parse the text back, and say whether the two
// trees agree.  Shared by the writer's tests and the parser fuzz target.
//
// Three things the text formats cannot carry are told apart from faults:
//   - reals and relative times keep only the digits their formats show
//     (16 significant digits, 6 for fractional seconds), and non-finite
//     reals are written as calls of real();
//   - a unary minus written before a number reads back as a negative
//     number (" -1" is the literal -1);
//   - the old syntax escapes only the quote, so an old-syntax string cannot
//     end in a backslash or hold a quote followed by a line feed, and an
//     old-syntax name cannot hold a single quote or a backslash.
// A tree with such parts must read back equivalent (Equivalent below) or
// settle within a few rounds.
#ifndef TESTS_LODAX_ROUND_TRIP_H
#define TESTS_LODAX_ROUND_TRIP_H

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"

namespace lodax_test {

// The text of a tree; old syntax writes records in brackets at every level
// so that the parser can read them.
inline std::string PrintTree(const lodax::ExprTree* tree, bool old_syntax) {
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(old_syntax, old_syntax);
    std::string out;
    writer.Print(out, tree);
    return out;
}

inline std::unique_ptr<lodax::ExprTree> ParseText(const std::string& text, bool old_syntax) {
    lodax::LodaxParser parser;
    parser.SetOldSyntax(old_syntax);
    lodax::ExprTree* tree = nullptr;
    if (!parser.ParseExpressionText(text, tree, true)) {
        delete tree;
        return nullptr;
    }
    return std::unique_ptr<lodax::ExprTree>(tree);
}

// Every subtree, the tree itself included.
inline void Subtrees(const lodax::ExprTree* tree, std::vector<const lodax::ExprTree*>& out) {
    using namespace lodax;
    if (!tree) return;
    out.push_back(tree);
    switch (tree->NodeKind()) {
        case ExprTree::ATTRREF_NODE: {
            ExprTree* scope = nullptr;
            std::string name;
            bool absolute = false;
            static_cast<const AttributeReference*>(tree)->GetParts(scope, name, absolute);
            Subtrees(scope, out);
            break;
        }
        case ExprTree::OP_NODE: {
            Operation::OpKind kind;
            ExprTree *e1, *e2, *e3;
            static_cast<const Operation*>(tree)->GetParts(kind, e1, e2, e3);
            for (ExprTree* e : {e1, e2, e3}) Subtrees(e, out);
            break;
        }
        case ExprTree::FN_CALL_NODE: {
            std::string name;
            ArgumentList arguments;
            static_cast<const FunctionCall*>(tree)->GetParts(name, arguments);
            for (ExprTree* a : arguments) Subtrees(a, out);
            break;
        }
        case ExprTree::LODAX_NODE: {
            AttrPairs pairs;
            static_cast<const Lodax*>(tree)->GetAttributePairs(pairs);
            for (auto& p : pairs) Subtrees(p.second, out);
            break;
        }
        case ExprTree::EXPR_LIST_NODE: {
            std::vector<ExprTree*> elements;
            static_cast<const ExprList*>(tree)->Elements(elements);
            for (ExprTree* e : elements) Subtrees(e, out);
            break;
        }
        default: break;
    }
}

// True when the tree holds a part whose text does not carry it exactly.
inline bool HasLossyText(const lodax::ExprTree* tree) {
    using namespace lodax;
    std::vector<const ExprTree*> all;
    Subtrees(tree, all);
    for (const ExprTree* t : all) {
        if (t->NodeKind() == ExprTree::LITERAL_NODE) {
            Value::ValueType type = static_cast<const Literal*>(t)->GetValue().GetType();
            if (type == Value::REAL_VALUE || type == Value::RELATIVE_TIME_VALUE || type == Value::ABSOLUTE_TIME_VALUE) {
                return true;
            }
        } else if (t->NodeKind() == ExprTree::OP_NODE) {
            Operation::OpKind kind;
            ExprTree *e1, *e2, *e3;
            static_cast<const Operation*>(t)->GetParts(kind, e1, e2, e3);
            if (kind == Operation::UnaryMinus && e1 && e1->NodeKind() == ExprTree::LITERAL_NODE) return true;
        }
    }
    return false;
}

// True when the tree holds an absolute time outside 1970 to 3000, whose
// text no reader is bound to read back.
inline bool HasTimeOutsideCalendar(const lodax::ExprTree* tree) {
    using namespace lodax;
    std::vector<const ExprTree*> all;
    Subtrees(tree, all);
    for (const ExprTree* t : all) {
        AbsTime time{0, 0};
        if (t->NodeKind() == ExprTree::LITERAL_NODE &&
            static_cast<const Literal*>(t)->GetValue().IsAbsTimeValue(time)) {
            const long long instant = time.secs + time.offset;
            if (instant < 0 || instant >= 32535216000LL) return true;  // 3001-01-01
        }
    }
    return false;
}

inline bool OldSyntaxCanWriteString(const std::string& s) {
    if (!s.empty() && s.back() == '\\') return false;
    return s.find("\"\n") == std::string::npos;
}

inline bool OldSyntaxCanWriteName(const std::string& name) { return name.find_first_of("'\\") == std::string::npos; }

// True when every string and name of the tree has an old-syntax text.
inline bool OldSyntaxCanWrite(const lodax::ExprTree* tree) {
    using namespace lodax;
    std::vector<const ExprTree*> all;
    Subtrees(tree, all);
    for (const ExprTree* t : all) {
        std::string text;
        switch (t->NodeKind()) {
            case ExprTree::LITERAL_NODE:
                if (static_cast<const Literal*>(t)->GetValue().IsStringValue(text) && !OldSyntaxCanWriteString(text))
                    return false;
                break;
            case ExprTree::ATTRREF_NODE: {
                ExprTree* scope = nullptr;
                bool absolute = false;
                static_cast<const AttributeReference*>(t)->GetParts(scope, text, absolute);
                if (!OldSyntaxCanWriteName(text)) return false;
                break;
            }
            case ExprTree::FN_CALL_NODE:
                if (!OldSyntaxCanWriteName(static_cast<const FunctionCall*>(t)->Name())) return false;
                break;
            case ExprTree::LODAX_NODE: {
                AttrPairs pairs;
                static_cast<const Lodax*>(t)->GetAttributePairs(pairs);
                for (auto& p : pairs) {
                    if (!OldSyntaxCanWriteName(p.first)) return false;
                }
                break;
            }
            default: break;
        }
    }
    return true;
}

// Follows a chain of unary minus nodes down to a number literal: the
// literal, with negate telling whether an odd number of minus signs stood
// before it; otherwise the tree itself.
inline const lodax::ExprTree* FoldMinusChain(const lodax::ExprTree* tree, bool& negate) {
    using namespace lodax;
    negate = false;
    const ExprTree* t = tree;
    bool odd = false;
    while (t && t->NodeKind() == ExprTree::OP_NODE) {
        Operation::OpKind kind;
        ExprTree *e1, *e2, *e3;
        static_cast<const Operation*>(t)->GetParts(kind, e1, e2, e3);
        if (kind != Operation::UnaryMinus) return tree;
        odd = !odd;
        t = e1;
    }
    if (!t || t->NodeKind() != ExprTree::LITERAL_NODE) return tree;
    Value::ValueType type = static_cast<const Literal*>(t)->GetValue().GetType();
    if (type != Value::INTEGER_VALUE && type != Value::REAL_VALUE) return tree;
    negate = odd;
    return t;
}

inline bool CloseReals(double a, double b, double absolute) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= absolute + 2e-15 * std::max(std::fabs(a), std::fabs(b));
}

// Structural equality that forgives what the text formats cannot carry:
// reals and relative times equal to the digits written, and a unary minus
// before a number taken as the negative number.
inline bool Equivalent(const lodax::ExprTree* a, const lodax::ExprTree* b) {
    using namespace lodax;
    if (!a || !b) return a == b;
    bool negate_a = false, negate_b = false;
    a = FoldMinusChain(a, negate_a);
    b = FoldMinusChain(b, negate_b);
    if (a->NodeKind() != b->NodeKind()) return false;
    switch (a->NodeKind()) {
        case ExprTree::LITERAL_NODE: {
            const Literal* la = static_cast<const Literal*>(a);
            const Literal* lb = static_cast<const Literal*>(b);
            const Value& va = la->GetValue();
            const Value& vb = lb->GetValue();
            if (va.GetType() != vb.GetType() || la->GetFactor() != lb->GetFactor()) return false;
            long long ia = 0, ib = 0;
            double ra = 0, rb = 0;
            if (va.IsIntegerValue(ia) && vb.IsIntegerValue(ib)) {
                unsigned long long ua = static_cast<unsigned long long>(ia);
                unsigned long long ub = static_cast<unsigned long long>(ib);
                return (negate_a ? 0 - ua : ua) == (negate_b ? 0 - ub : ub);
            }
            if (va.IsRealValue(ra) && vb.IsRealValue(rb)) {
                return CloseReals(negate_a ? -ra : ra, negate_b ? -rb : rb, 0);
            }
            if (va.IsRelTimeValue(ra) && vb.IsRelTimeValue(rb)) return CloseReals(ra, rb, 1e-4);
            return va.EquivalentTo(vb);
        }
        case ExprTree::ATTRREF_NODE: {
            ExprTree *sa = nullptr, *sb = nullptr;
            std::string na, nb;
            bool aa = false, ab = false;
            static_cast<const AttributeReference*>(a)->GetParts(sa, na, aa);
            static_cast<const AttributeReference*>(b)->GetParts(sb, nb, ab);
            return na == nb && aa == ab && Equivalent(sa, sb);
        }
        case ExprTree::OP_NODE: {
            Operation::OpKind ka, kb;
            ExprTree *a1, *a2, *a3, *b1, *b2, *b3;
            static_cast<const Operation*>(a)->GetParts(ka, a1, a2, a3);
            static_cast<const Operation*>(b)->GetParts(kb, b1, b2, b3);
            return ka == kb && Equivalent(a1, b1) && Equivalent(a2, b2) && Equivalent(a3, b3);
        }
        case ExprTree::FN_CALL_NODE: {
            std::string na, nb;
            ArgumentList xa, xb;
            static_cast<const FunctionCall*>(a)->GetParts(na, xa);
            static_cast<const FunctionCall*>(b)->GetParts(nb, xb);
            if (na != nb || xa.size() != xb.size()) return false;
            for (size_t i = 0; i < xa.size(); ++i) {
                if (!Equivalent(xa[i], xb[i])) return false;
            }
            return true;
        }
        case ExprTree::LODAX_NODE: {
            const Lodax* ra = static_cast<const Lodax*>(a);
            const Lodax* rb = static_cast<const Lodax*>(b);
            if (ra->size() != rb->size()) return false;
            for (const auto& entry : *ra) {
                if (!Equivalent(entry.second, rb->Lookup(entry.first))) return false;
            }
            return true;
        }
        case ExprTree::EXPR_LIST_NODE: {
            std::vector<ExprTree*> ea, eb;
            static_cast<const ExprList*>(a)->Elements(ea);
            static_cast<const ExprList*>(b)->Elements(eb);
            if (ea.size() != eb.size()) return false;
            for (size_t i = 0; i < ea.size(); ++i) {
                if (!Equivalent(ea[i], eb[i])) return false;
            }
            return true;
        }
        default: return a->StructurallyEqual(b);
    }
}

// Empty when the tree survives print and parse in the syntax; otherwise a
// description of what went wrong.  A tree whose text cannot carry it
// exactly must read back equivalent, or settle within a few rounds (a real
// beyond the largest finite one reads back as infinity, which is then
// written as a call of real(); a tiny relative time is written in a form
// that reads back as ERROR).
inline std::string RoundTripFault(const lodax::ExprTree* tree, bool old_syntax) {
    std::string text = PrintTree(tree, old_syntax);
    std::unique_ptr<lodax::ExprTree> back = ParseText(text, old_syntax);
    if (!back) return "does not parse: " + text;
    if (back->StructurallyEqual(tree)) return "";
    if (!HasLossyText(tree)) return "reads back different: " + text;
    if (Equivalent(tree, back.get()) || HasTimeOutsideCalendar(tree)) return "";
    for (int round = 0; round < 3; ++round) {
        text = PrintTree(back.get(), old_syntax);
        std::unique_ptr<lodax::ExprTree> again = ParseText(text, old_syntax);
        if (!again) return "a later round does not parse: " + text;
        if (Equivalent(again.get(), back.get())) return "";
        back = std::move(again);
    }
    return "no fixed point: " + text;
}

}  // namespace lodax_test

#endif
