// lodax::ListElementIterator: walks the elements of one list node and
// evaluates them on demand, in the caller's evaluation context or its own.
//
// Invariants: the iterator never owns the list, which must outlive it; the
// position is always an element of the list or just past the last one.
// Evaluating an element takes one unit of the context's recursion budget
// for its duration and runs with the element's own scope record as the
// current record, restoring the caller's afterwards.
#ifndef LODAX_LIST_ELEMENT_ITERATOR_H
#define LODAX_LIST_ELEMENT_ITERATOR_H

#include <cstddef>

#include "lodax/expr_tree.h"

namespace lodax {

class ExprList;
class Value;

class ListElementIterator {
public:
    ListElementIterator() = default;
    explicit ListElementIterator(const ExprList* list) { Initialize(list); }

    // Binds the list, scopes the own context at the list's parent scope and
    // goes to the first element.
    void Initialize(const ExprList* list);

    void ToFirst();
    void ToAfterLast();
    // False, position unchanged, unless 0 <= n < the element count.
    bool ToNth(int n);
    bool IsAtFirst() const;
    bool IsAfterLast() const;

    // Null when not bound or past the last element.
    const ExprTree* CurrentExpr() const;
    // Steps forward; the element reached, or null at the end.
    const ExprTree* NextExpr();
    // Steps back; null (position unchanged) on the first element.
    const ExprTree* PreviousExpr();

    // Evaluate the element the matching Expr operation gives, in context (or
    // the iterator's own).  False with the value untouched when there is no
    // element; false with ERROR when the budget is used up; otherwise true,
    // whatever the element's evaluation gave.
    bool CurrentValue(Value& value, EvalContext* context = nullptr);
    bool NextValue(Value& value, EvalContext* context = nullptr);
    bool PreviousValue(Value& value, EvalContext* context = nullptr);
    bool CurrentValue(Value& value, ExprTree*& significant, EvalContext* context = nullptr);
    bool NextValue(Value& value, ExprTree*& significant, EvalContext* context = nullptr);
    bool PreviousValue(Value& value, ExprTree*& significant, EvalContext* context = nullptr);

private:
    bool EvaluateElement(const ExprTree* element, Value& value, ExprTree** significant, EvalContext* context);

    const ExprList* list_ = nullptr;
    EvalContext own_context_;
    size_t position_ = 0;
};

}  // namespace lodax

#endif
