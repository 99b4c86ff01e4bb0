// Test helper: the shape of an expression tree as a compact S-expression,
// so parser tests can state precisely which node holds which operands.
//   literal      its native text (1, 2.5, "s", 10K, true, undefined)
//   reference    name, .name (absolute), (sel <scope> name)
//   operation    (<OpKindName> operands...), an absent then-branch as _
//   call         (call name arguments...)
//   record       [name=shape;...] in name order
//   list         {shape shape ...}
#ifndef TESTS_LODAX_TREE_SHAPE_H
#define TESTS_LODAX_TREE_SHAPE_H

#include <map>
#include <string>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/lodax.h"
#include "lodax/node_text.h"
#include "lodax/operation.h"

namespace lodax_test {

inline std::string Shape(const lodax::ExprTree* tree) {
    using namespace lodax;
    if (!tree) return "_";
    switch (tree->NodeKind()) {
        case ExprTree::LITERAL_NODE: {
            std::string out;
            AppendNodeText(out, tree);
            return out;
        }
        case ExprTree::ATTRREF_NODE: {
            ExprTree* scope = nullptr;
            std::string name;
            bool absolute = false;
            static_cast<const AttributeReference*>(tree)->GetParts(scope, name, absolute);
            if (scope) return "(sel " + Shape(scope) + " " + name + ")";
            return (absolute ? "." : "") + name;
        }
        case ExprTree::OP_NODE: {
            Operation::OpKind kind;
            ExprTree *e1, *e2, *e3;
            static_cast<const Operation*>(tree)->GetParts(kind, e1, e2, e3);
            std::string out = std::string("(") + Operation::OpKindName(kind) + " " + Shape(e1);
            if (kind == Operation::Ternary) return out + " " + Shape(e2) + " " + Shape(e3) + ")";
            if (e2) out += " " + Shape(e2);
            return out + ")";
        }
        case ExprTree::FN_CALL_NODE: {
            std::string name;
            ArgumentList arguments;
            static_cast<const FunctionCall*>(tree)->GetParts(name, arguments);
            std::string out = "(call " + name;
            for (const ExprTree* a : arguments) out += " " + Shape(a);
            return out + ")";
        }
        case ExprTree::LODAX_NODE: {
            std::map<std::string, std::string> sorted;
            AttrPairs pairs;
            static_cast<const Lodax*>(tree)->GetAttributePairs(pairs);
            for (const auto& p : pairs) sorted[p.first] = Shape(p.second);
            std::string out = "[";
            for (const auto& p : sorted) out += (out.size() > 1 ? ";" : "") + p.first + "=" + p.second;
            return out + "]";
        }
        case ExprTree::EXPR_LIST_NODE: {
            std::vector<ExprTree*> elements;
            static_cast<const ExprList*>(tree)->Elements(elements);
            std::string out = "{";
            for (size_t i = 0; i < elements.size(); ++i) out += (i ? " " : "") + Shape(elements[i]);
            return out + "}";
        }
        default: return "?";
    }
}

}  // namespace lodax_test

#endif
