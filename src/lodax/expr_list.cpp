// The list node: ownership of the elements, copying, comparison, and
// evaluation to a LIST value that refers to the node itself.
#include "lodax/expr_list.h"

#include <new>
#include <utility>

#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/value.h"

namespace lodax {

ExprList::ExprList(const std::vector<ExprTree*>& elements) : elements_(elements) {}

// Moving empties the caller's vector, so the element pointers have one holder from here on.
ExprList::ExprList(std::vector<ExprTree*>&& elements) : elements_(std::move(elements)) {}

ExprList::ExprList(const ExprList& other) : ExprTree(other), parent_scope_(other.parent_scope_) {
    CopyElementsFrom(other);
}

ExprList& ExprList::operator=(const ExprList& other) {
    // Without this test, assigning a list to itself would delete the elements in Clear before they
    // could be copied.
    if (this != &other) {
        Clear();
        parent_scope_ = other.parent_scope_;
        CopyElementsFrom(other);
    }
    return *this;
}

ExprList::~ExprList() { Clear(); }

// Appends to whatever the list already holds, so callers start from an empty or just cleared one.
bool ExprList::CopyElementsFrom(const ExprList& other) {
    for (const ExprTree* element : other.elements_) {
        ExprTree* copy = element->Copy();
        if (!copy) {
            SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
            return false;
        }
        elements_.push_back(copy);
    }
    return true;
}

ExprList* ExprList::Create(const std::vector<ExprTree*>& elements) {
    ExprList* list = new (std::nothrow) ExprList(elements);
    if (!list) SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return list;
}

ExprList* ExprList::Create(std::vector<ExprTree*>&& elements) {
    // When the allocation fails no constructor runs, so the caller's vector still holds the
    // elements and the caller still owns them.
    ExprList* list = new (std::nothrow) ExprList(std::move(elements));
    if (!list) SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
    return list;
}

void ExprList::Clear() {
    for (ExprTree* element : elements_) delete element;
    elements_.clear();
}

ExprTree* ExprList::Copy() const {
    // Starts from an empty list rather than the copy constructor, which has no way to return
    // CopyElementsFrom's result.
    ExprList* copy = new (std::nothrow) ExprList();
    if (!copy) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    copy->parent_scope_ = parent_scope_;
    if (!copy->CopyElementsFrom(*this)) {
        // The destructor also frees the elements copied before the failure.
        delete copy;
        return nullptr;
    }
    return copy;
}

bool ExprList::StructurallyEqual(const ExprTree* other) const {
    const ExprList* list = nullptr;
    if (std::optional<bool> settled = SettledByIdentityOrKind(other, list)) return *settled;
    // Equal sizes keep the index below valid in both lists; order counts, so { 1, 2 } differs from
    // { 2, 1 }.
    if (list->elements_.size() != elements_.size()) return false;
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (!elements_[i]->StructurallyEqual(list->elements_[i])) return false;
    }
    return true;
}

void ExprList::DoSetParentScope(Lodax* scope) {
    parent_scope_ = scope;
    // Reaches only the elements held now: Append leaves a later element's scope as it was.
    for (ExprTree* element : elements_) element->DoSetParentScope(scope);
}

bool ExprList::DoEvaluate(EvalContext&, Value& value) const {
    // No element is evaluated here, so a list with a failing element still succeeds. The node must
    // outlive the value.
    value.SetList(const_cast<ExprList*>(this));
    return true;
}

bool ExprList::DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const {
    DoEvaluate(context, value);
    // The value refers to this node, not to the copy, so the two have separate lifetimes.
    significant = Copy();
    return significant != nullptr;
}

// On success the result is the residual list, and value is left untouched.
bool ExprList::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int*) const {
    residual = nullptr;
    NestingGuard nesting(context);
    if (!nesting.Ok(value)) return false;
    ExprList* flat = new (std::nothrow) ExprList();
    if (!flat) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return false;
    }
    for (const ExprTree* element : elements_) {
        Value v;
        ExprTree* tree = nullptr;
        if (!element->DoFlatten(context, v, tree, nullptr)) {
            delete flat;
            return false;
        }
        // No tree means the element reduced to the value v. Wrapping it in a literal keeps one
        // element per position: if 1 + 2 gives 3 and x stays a tree, { 1 + 2, x } becomes { 3, x
        // }.
        if (!tree) {
            tree = Literal::CreateFromValue(v, 0);
            if (!tree) {
                SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
                delete flat;
                return false;
            }
        }
        flat->Append(tree);
    }
    // Set only once every element is done, so a failure leaves residual null.
    residual = flat;
    return true;
}

}  // namespace lodax
