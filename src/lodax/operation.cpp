// The operation node family: construction, copying, parts, structural
// equality and scoping.
//
// Invariants: every node of the family reports node kind 2; its operands are
// reached only through GetParts, so the shared slots work for every class.
// Evaluation lives in operation_eval.cpp, partial evaluation in
// operation_flatten.cpp and the value tables in operate.cpp.
#include "lodax/operation.h"

#include <new>
#include <vector>

#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/value.h"

namespace lodax {

namespace {

// Indexed directly by the numeric value of OpKind, so the order must follow the enumeration: entry
// 11 is "Add" because Add is 11. A new kind needs its name at the same position.
const char* const kOpKindNames[] = {
    "NoOp",        "LessThan",           "LessOrEqual",  "NotEqual",   "Equal",      "GreaterOrEqual",
    "GreaterThan", "MetaEqual",          "MetaNotEqual", "UnaryPlus",  "UnaryMinus", "Add",
    "Subtract",    "Multiply",           "Divide",       "Modulus",    "LogicalNot", "LogicalOr",
    "LogicalAnd",  "BitwiseNot",         "BitwiseOr",    "BitwiseXor", "BitwiseAnd", "LeftShift",
    "RightShift",  "UnsignedRightShift", "Parentheses",  "Subscript",  "Ternary",
};

}  // namespace

// Operands that the chosen node class has no slot for are ignored, not deleted: a unary kind uses
// e1 alone.
Operation* Operation::Create(OpKind kind, ExprTree* e1, ExprTree* e2, ExprTree* e3) {
    Operation* op = nullptr;
    switch (kind) {
        case Parentheses: op = new (std::nothrow) OperationParens(e1); break;
        case UnaryPlus:
        case UnaryMinus:
        case LogicalNot:
        case BitwiseNot: op = new (std::nothrow) Operation1(kind, e1); break;
        case Ternary: op = new (std::nothrow) Operation3(e1, e2, e3); break;
        // Takes every binary kind, the subscript included, which is what lets ChainLink recognise
        // a link by its class.
        default: op = new (std::nothrow) Operation2(kind, e1, e2);
    }
    if (!op) SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return op;
}

const char* Operation::OpKindName(int32_t kind) {
    // The kind arrives as a plain integer, so both ends are checked before it indexes the table.
    if (kind < 0 || kind > kLastOpKind) return "";
    return kOpKindNames[kind];
}

// Only the order of the levels matters: ChainLinks compares them to find where a chain would need
// parentheses. In a + b * c the product's 10 exceeds the sum's 9, so it binds first.
int Operation::PrecedenceLevel(int32_t kind) {
    switch (kind) {
        case Ternary: return 0;
        case LogicalOr: return 1;
        case LogicalAnd: return 2;
        case BitwiseOr: return 3;
        case BitwiseXor: return 4;
        case BitwiseAnd: return 5;
        case NotEqual:
        case Equal:
        case MetaEqual:
        case MetaNotEqual: return 6;
        case LessThan:
        case LessOrEqual:
        case GreaterOrEqual:
        case GreaterThan: return 7;
        case LeftShift:
        case RightShift:
        case UnsignedRightShift: return 8;
        case Add:
        case Subtract: return 9;
        case Multiply:
        case Divide:
        case Modulus: return 10;
        case UnaryPlus:
        case UnaryMinus:
        case LogicalNot:
        case BitwiseNot: return 11;
        case Subscript: return 12;
        default: return -1;
    }
}

bool Operation::IsStrictOperator(int32_t kind) {
    switch (kind) {
        case MetaEqual:
        case MetaNotEqual:
        case LogicalOr:
        case LogicalAnd:
        case Ternary: return false;
        default: return true;
    }
}

Operation* MakeOperationWithLiteralLeft(Operation::OpKind kind, const Value& value, ExprTree* tree) {
    if (!tree) return nullptr;
    Literal* literal = Literal::CreateFromValue(value, 0);
    if (!literal) return nullptr;
    // Create takes the literal over only on success. On failure the literal made here must be
    // deleted, while the tree is left alone for the caller.
    Operation* op = Operation::Create(kind, literal, tree);
    if (!op) delete literal;
    return op;
}

Operation* MakeOperationWithLiteralRight(Operation::OpKind kind, ExprTree* tree, const Value& value) {
    if (!tree) return nullptr;
    Literal* literal = Literal::CreateFromValue(value, 0);
    if (!literal) return nullptr;
    Operation* op = Operation::Create(kind, tree, literal);
    if (!op) delete literal;
    return op;
}

Operation::~Operation() = default;

void Operation::GetParts(OpKind& kind, ExprTree*& e1, ExprTree*& e2, ExprTree*& e3) const {
    kind = OperatorKind();
    e1 = e2 = e3 = nullptr;
}

ExprTree* DeleteChainLinks(ExprTree* left) {
    while (const Operation2* link = ChainLink(left)) {
        Operation2* owned = const_cast<Operation2*>(link);
        // The left operand is taken out of its slot before the link is deleted, otherwise the
        // link's destructor would delete the rest of the chain too. For a || b || c || d the root
        // passes in (a || b) || c; the loop deletes that link with c, then a || b with b, and
        // returns a.
        left = owned->TakeOperand(0);
        delete owned;
    }
    return left;
}

void ChainFrom(const ExprTree* left, std::vector<const Operation2*>& links) {
    for (const Operation2* link = ChainLink(left); link; link = ChainLink(link->Operand(0))) {
        links.push_back(link);
    }
}

// Accepts a null left copy, so a failed copy further down needs no check of its own: the right
// operand is then not copied and the null result travels on.
ExprTree* Operation::CopyLinkOver(const Operation2* link, ExprTree* left_copy) {
    ExprTree* right_copy = left_copy ? link->Operand(1)->Copy() : nullptr;
    Operation* made = right_copy ? Create(link->OperatorKind(), left_copy, right_copy) : nullptr;
    if (!made) {
        delete left_copy;
        delete right_copy;
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    // Create leaves the scope null, so the copy is given the scope of the link it was made from.
    made->parent_scope_ = link->parent_scope_;
    return made;
}

ExprTree* Operation::CopyOperation() const {
    OpKind kind;
    ExprTree* parts[3];
    GetParts(kind, parts[0], parts[1], parts[2]);
    // The left operand is walked as a chain only when this node is itself a link. Other nodes
    // leave the list empty and copy their operands in the loop further down.
    const ChainLinks links(ChainLink(this) ? parts[0] : nullptr);
    ExprTree* copies[3] = {nullptr, nullptr, nullptr};
    if (links.size()) {
        // The chain below is copied from its foot up, a link at a time.
        ExprTree* copy = links.Foot()->Copy();
        // Goes from the lowest link, at the last index, up to index 0, each new link taking over
        // the copy so far. On failure CopyLinkOver has already deleted that copy, so the loop can
        // just stop.
        for (size_t i = links.size(); copy && i-- > 0;) copy = CopyLinkOver(links[i], copy);
        if (!copy) return nullptr;
        copies[0] = copy;
    }
    for (int i = 0; i < 3; ++i) {
        // An operand already copied through the chain is skipped, and absent operands stay null in
        // the copy.
        if (parts[i] && !copies[i] && !(copies[i] = parts[i]->Copy())) {
            for (ExprTree* c : copies) delete c;
            SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
            return nullptr;
        }
    }
    Operation* op = Create(kind, copies[0], copies[1], copies[2]);
    if (!op) {
        // Create did not take the operands over, so all the copies are still owned here.
        for (ExprTree* c : copies) delete c;
        return nullptr;
    }
    op->parent_scope_ = parent_scope_;
    return op;
}

bool Operation::StructurallyEqual(const ExprTree* other) const {
    const Operation* op = nullptr;
    if (std::optional<bool> settled = SettledByIdentityOrKind(other, op)) return *settled;
    // Links are compared in a loop, so that a long chain does not recurse once for each link.
    if (ChainLink(this)) return ChainsEqual(this, op);
    OpKind k1, k2;
    ExprTree *a[3], *b[3];
    GetParts(k1, a[0], a[1], a[2]);
    op->GetParts(k2, b[0], b[1], b[2]);
    if (k1 != k2) return false;
    for (int i = 0; i < 3; ++i) {
        // An operand present on one side only makes the nodes differ, as with c ?: b against c ? a
        // : b.
        if (!a[i] != !b[i]) return false;
        if (a[i] && !a[i]->StructurallyEqual(b[i])) return false;
    }
    return true;
}

// Two trees compared link by link down their left operands; the first is
// a link.  A link equals only a link (every binary kind but the subscript
// is made as one).
bool Operation::ChainsEqual(const ExprTree* a, const ExprTree* b) {
    const Operation2* link = ChainLink(a);
    while (link) {
        // Reaching the same node on both sides ends the walk early, since everything below it is
        // shared.
        if (a == b) return true;
        const Operation2* other = ChainLink(b ? b->SelfConst() : nullptr);
        if (!other || other->OperatorKind() != link->OperatorKind() ||
            !link->Operand(1)->StructurallyEqual(other->Operand(1))) {
            return false;
        }
        a = link->Operand(0);
        b = other->Operand(0);
        link = ChainLink(a);
    }
    // Here a is the foot of the first chain and no link, so this call does not come back to the
    // loop for the same chain.
    return a->StructurallyEqual(b);
}

void Operation::DoSetParentScope(Lodax* scope) {
    OpKind kind;
    ExprTree* parts[3];
    GetParts(kind, parts[0], parts[1], parts[2]);
    // Sets this node's own scope, then the right and third operands by recursion; the left operand
    // is left for the loop below.
    parent_scope_ = scope;
    if (parts[1]) parts[1]->DoSetParentScope(scope);
    if (parts[2]) parts[2]->DoSetParentScope(scope);
    ExprTree* left = parts[0];
    // The links of a chain below are scoped here, each with its right
    // operand.
    while (const Operation2* link = ChainLink(left)) {
        Operation2* owned = const_cast<Operation2*>(link);
        owned->parent_scope_ = scope;
        // The right operand of a link is used without a null test, here as in copying and
        // comparing, so a binary node must be built with both operands.
        link->Operand(1)->DoSetParentScope(scope);
        left = link->Operand(0);
    }
    if (left) left->DoSetParentScope(scope);
}

}  // namespace lodax
