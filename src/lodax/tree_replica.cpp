// Replicas of trees read from texts: see tree_replica.h.
#include "lodax/tree_replica.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lodax/attribute_reference.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/operation.h"
#include "lodax/value.h"

namespace lodax {

namespace {

// Replicas of the trees, in order, which the caller now owns; false, with
// none left behind, when one cannot be made.
bool ReplicateAll(const std::vector<ExprTree*>& trees, std::vector<ExprTree*>& replicas) {
    replicas.reserve(trees.size());
    for (const ExprTree* tree : trees) {
        ExprTree* replica = Replicate(tree);
        if (!replica) {
            DeleteAll(replicas);
            return false;
        }
        replicas.push_back(replica);
    }
    return true;
}

// A chain of binary operators made again from its foot up, a link at a
// time, each link made by the factory the parser makes it with.
ExprTree* ReplicateChain(const ExprTree* top) {
    const ChainLinks links(top);
    ExprTree* made = Replicate(links.Foot());
    for (size_t i = links.size(); made && i-- > 0;) {
        ExprTree* right = Replicate(links[i]->Operand(1));
        Operation* joined = right ? Operation::Create(links[i]->OperatorKind(), made, right) : nullptr;
        if (!joined) {
            delete made;
            delete right;
            return nullptr;
        }
        made = joined;
    }
    return made;
}

// An operator other than a chain's link, its operands made again.
ExprTree* ReplicateOperation(const Operation* node) {
    Operation::OpKind kind;
    ExprTree* parts[3];
    node->GetParts(kind, parts[0], parts[1], parts[2]);
    ExprTree* copies[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        if (parts[i] && !(copies[i] = Replicate(parts[i]))) {
            for (ExprTree* copy : copies) delete copy;
            return nullptr;
        }
    }
    Operation* made = Operation::Create(kind, copies[0], copies[1], copies[2]);
    if (!made) {
        for (ExprTree* copy : copies) delete copy;
    }
    return made;
}

ExprTree* ReplicateList(const ExprList* node) {
    std::vector<ExprTree*> elements;
    if (!ReplicateAll(node->ElementTrees(), elements)) return nullptr;
    ExprList* made = ExprList::Create(std::move(elements));
    if (!made) DeleteAll(elements);
    return made;
}

// A call over replicas of its arguments, its handler found anew.
ExprTree* ReplicateCall(const FunctionCall* node) {
    ArgumentList arguments;
    if (!ReplicateAll(node->Arguments(), arguments)) return nullptr;
    return FunctionCall::Create(node->Name(), std::move(arguments));  // deletes them on failure
}

// The parts of an operator other than a chain's link.
bool EveryPart(const Operation* node, NodeRule rule) {
    Operation::OpKind kind;
    ExprTree* parts[3];
    node->GetParts(kind, parts[0], parts[1], parts[2]);
    return std::all_of(std::begin(parts), std::end(parts),
                       [rule](const ExprTree* part) { return !part || EveryNode(part, rule); });
}

// An operator's operands; a chain of binary operators link by link down
// the left operands, without nesting a frame a link.
bool EveryOperand(const ExprTree* node, NodeRule rule) {
    const ExprTree* at = node;
    while (const Operation2* link = ChainLink(at)) {
        if (at != node && !rule(at)) return false;
        if (!EveryNode(link->Operand(1), rule)) return false;
        at = link->Operand(0);
    }
    if (at != node) return EveryNode(at, rule);
    return EveryPart(static_cast<const Operation*>(node), rule);
}

bool EveryTree(const std::vector<ExprTree*>& trees, NodeRule rule) {
    return std::all_of(trees.begin(), trees.end(), [rule](const ExprTree* tree) { return EveryNode(tree, rule); });
}

// A node a replica makes again as reading its text would: operators,
// lists, calls, literals other than times, and references whose scopes
// are references or literals.
bool ReplicableNode(const ExprTree* node) {
    switch (node->NodeKind()) {
        case ExprTree::LITERAL_NODE: {
            // A time literal comes only from a folded absTime or relTime.
            const int type = static_cast<const Literal*>(node)->GetValue().GetType();
            return type != Value::ABSOLUTE_TIME_VALUE && type != Value::RELATIVE_TIME_VALUE;
        }
        case ExprTree::ATTRREF_NODE: {
            ExprTree* scope = nullptr;
            std::string name;
            bool absolute = false;
            static_cast<const AttributeReference*>(node)->GetParts(scope, name, absolute);
            return !scope || scope->NodeKind() == ExprTree::ATTRREF_NODE || scope->NodeKind() == ExprTree::LITERAL_NODE;
        }
        case ExprTree::OP_NODE:
        case ExprTree::EXPR_LIST_NODE:
        case ExprTree::FN_CALL_NODE: return true;
        default: return false;
    }
}

}  // namespace

bool EveryNode(const ExprTree* node, NodeRule rule) {
    if (!rule(node)) return false;
    switch (node->NodeKind()) {
        case ExprTree::ATTRREF_NODE: {
            ExprTree* scope = nullptr;
            std::string name;
            bool absolute = false;
            static_cast<const AttributeReference*>(node)->GetParts(scope, name, absolute);
            return !scope || EveryNode(scope, rule);
        }
        case ExprTree::OP_NODE: return EveryOperand(node, rule);
        case ExprTree::EXPR_LIST_NODE: {
            std::vector<ExprTree*> elements;
            static_cast<const ExprList*>(node)->Elements(elements);
            return EveryTree(elements, rule);
        }
        case ExprTree::FN_CALL_NODE: {
            std::string name;
            ArgumentList arguments;
            static_cast<const FunctionCall*>(node)->GetParts(name, arguments);
            return EveryTree(arguments, rule);
        }
        case ExprTree::LODAX_NODE: {
            const auto* record = static_cast<const Lodax*>(node);
            return std::all_of(record->begin(), record->end(),
                               [rule](const auto& attribute) { return EveryNode(attribute.second, rule); });
        }
        default: return true;
    }
}

bool Replicable(const ExprTree* node) { return EveryNode(node, ReplicableNode); }

// A tree such as reading its text again builds: the same nodes, made as
// the parser makes them (a call finds its handler anew); a literal or a
// reference is copied.  Null (with the library's error) when memory runs
// out, nothing left behind.
ExprTree* Replicate(const ExprTree* node) {
    switch (node->NodeKind()) {
        case ExprTree::OP_NODE:
            return ChainLink(node) ? ReplicateChain(node) : ReplicateOperation(static_cast<const Operation*>(node));
        case ExprTree::EXPR_LIST_NODE: return ReplicateList(static_cast<const ExprList*>(node));
        case ExprTree::FN_CALL_NODE: return ReplicateCall(static_cast<const FunctionCall*>(node));
        default: return node->Copy();
    }
}

}  // namespace lodax
