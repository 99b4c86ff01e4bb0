// The list element iterator: positioning and on-demand element evaluation.
//
// Invariants: position_ never exceeds the element count; a significant
// tree handed out is owned by the caller.
#include "lodax/internal/list_element_iterator.h"

#include "lodax/expr_list.h"
#include "lodax/value.h"

namespace lodax {

// Stores the list pointer without copying the list, so the list must outlive the iterator's use.
// With a null list the moves do nothing and the queries answer false or null.
void ListElementIterator::Initialize(const ExprList* list) {
    list_ = list;
    own_context_.SetScopes(list ? list->ScopeRecord() : nullptr);
    position_ = 0;
}

void ListElementIterator::ToFirst() {
    if (list_) position_ = 0;
}

// One past the last element, so PreviousExpr from here gives the last one.
void ListElementIterator::ToAfterLast() {
    if (list_) position_ = list_->elements_.size();
}

// An index out of range leaves the position where it was.
bool ListElementIterator::ToNth(int n) {
    if (!list_ || n < 0 || static_cast<size_t>(n) >= list_->elements_.size()) return false;
    position_ = static_cast<size_t>(n);
    return true;
}

bool ListElementIterator::IsAtFirst() const { return list_ && position_ == 0; }

// On an empty list both this and IsAtFirst are true.
bool ListElementIterator::IsAfterLast() const { return list_ && position_ >= list_->elements_.size(); }

const ExprTree* ListElementIterator::CurrentExpr() const {
    if (!list_ || position_ >= list_->elements_.size()) return nullptr;
    return list_->elements_[position_];
}

// Moves first, then reads. In a list of three, a call at position 2 moves to 3 and gives null;
// further calls stay at 3.
const ExprTree* ListElementIterator::NextExpr() {
    if (!list_ || position_ >= list_->elements_.size()) return nullptr;
    ++position_;
    return CurrentExpr();
}

// At the first element it gives null and stays there.
const ExprTree* ListElementIterator::PreviousExpr() {
    if (!list_ || position_ == 0) return nullptr;
    --position_;
    return CurrentExpr();
}

// All the value readers end here. False means there was no element, with value untouched, or no
// step left, with value set to ERROR. Otherwise the answer is true, even if the evaluation itself
// reported failure. The position has already moved in either case.
bool ListElementIterator::EvaluateElement(const ExprTree* element, Value& value, ExprTree** significant,
                                          EvalContext* context) {
    if (!element) return false;
    EvalContext& c = context ? *context : own_context_;
    // Records may have changed since the iterator's own last evaluation: its
    // context remembers no chase from then.
    if (!context) own_context_.ForgetChases();
    BudgetGuard step(c);
    if (!step.Acquired()) {
        value.SetError();
        return false;
    }
    // Names in the element resolve from the element's own scope record. The caller may go on using
    // the context, so its current record is put back afterwards.
    Lodax* saved = c.current;
    c.current = element->ScopeRecord();
    if (significant) {
        element->EvaluateSignificantInState(c, value, *significant);
    } else {
        element->EvaluateInState(c, value);
    }
    c.current = saved;
    return true;
}

bool ListElementIterator::CurrentValue(Value& value, EvalContext* context) {
    return EvaluateElement(CurrentExpr(), value, nullptr, context);
}

bool ListElementIterator::NextValue(Value& value, EvalContext* context) {
    return EvaluateElement(NextExpr(), value, nullptr, context);
}

bool ListElementIterator::PreviousValue(Value& value, EvalContext* context) {
    return EvaluateElement(PreviousExpr(), value, nullptr, context);
}

// Cleared here because EvaluateElement can return before it writes the tree.
bool ListElementIterator::CurrentValue(Value& value, ExprTree*& significant, EvalContext* context) {
    significant = nullptr;
    return EvaluateElement(CurrentExpr(), value, &significant, context);
}

bool ListElementIterator::NextValue(Value& value, ExprTree*& significant, EvalContext* context) {
    significant = nullptr;
    return EvaluateElement(NextExpr(), value, &significant, context);
}

bool ListElementIterator::PreviousValue(Value& value, ExprTree*& significant, EvalContext* context) {
    significant = nullptr;
    return EvaluateElement(PreviousExpr(), value, &significant, context);
}

}  // namespace lodax
