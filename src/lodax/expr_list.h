// lodax::ExprList, the list node «{ e1, e2, ... }».
//
// Invariants: the list owns its elements, in source order, and none is
// null.  Evaluating a list yields a LIST value that refers to this node; its
// elements are evaluated one at a time by whoever asks, in their context.
// This holds the node itself; the element iterator and positional editing
// belong beside it.
#ifndef LODAX_EXPR_LIST_H
#define LODAX_EXPR_LIST_H

#include <vector>

#include "lodax/expr_tree.h"

namespace lodax {

class ExprList : public ExprTree {
public:
    ExprList() = default;
    // Takes ownership of the elements.
    explicit ExprList(const std::vector<ExprTree*>& elements);
    explicit ExprList(std::vector<ExprTree*>&& elements);
    ExprList(const ExprList& other);
    ExprList& operator=(const ExprList& other);
    ~ExprList() override;

    // Null (library error 1) when memory runs out.
    static ExprList* Create(const std::vector<ExprTree*>& elements);
    static ExprList* Create(std::vector<ExprTree*>&& elements);

    void Elements(std::vector<ExprTree*>& out) const { out = elements_; }
    // The elements, still owned here.
    const std::vector<ExprTree*>& ElementTrees() const { return elements_; }
    size_t size() const { return elements_.size(); }
    void Append(ExprTree* element) { elements_.push_back(element); }
    void Clear();
    // Positional editing: removed elements are deleted and later ones move
    // up.  Removal outside the list does nothing; insertion past the end
    // appends (the list always takes the element).
    void InsertBefore(size_t position, ExprTree* element);
    void RemoveAt(size_t position);
    void RemoveRange(size_t first, size_t last);  // positions first .. last-1

    Lodax* ScopeRecord() const override { return parent_scope_; }
    ExprTree* Copy() const override;
    NodeKindCode KindOfNode() const override { return EXPR_LIST_NODE; }
    bool StructurallyEqual(const ExprTree* other) const override;
    void DoSetParentScope(Lodax* scope) override;
    bool DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const override;
    bool DoEvaluate(EvalContext& context, Value& value) const override;
    bool DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int* op_kind) const override;

protected:
    friend class ListElementIterator;

    // False (library error 1) when an element's copy fails; the elements
    // copied so far are kept.
    bool CopyElementsFrom(const ExprList& other);

    Lodax* parent_scope_ = nullptr;
    std::vector<ExprTree*> elements_;
};

}  // namespace lodax

#endif
