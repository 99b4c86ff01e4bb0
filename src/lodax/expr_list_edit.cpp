// Positional editing of a list node: inserting one element before a
// position and removing one element or a range of them.
//
// Invariants: the list owns every element it holds, so an element removed
// is deleted and an element inserted is always kept (past the end it is
// appended); no position outside the list is ever dereferenced.
#include "lodax/expr_list.h"

namespace lodax {

void ExprList::InsertBefore(size_t position, ExprTree* element) {
    if (!element) return;
    if (position > elements_.size()) position = elements_.size();
    elements_.insert(elements_.begin() + position, element);
}

void ExprList::RemoveAt(size_t position) { RemoveRange(position, position + 1); }

void ExprList::RemoveRange(size_t first, size_t last) {
    if (last > elements_.size()) last = elements_.size();
    if (first >= last) return;
    for (size_t i = first; i < last; ++i) delete elements_[i];
    elements_.erase(elements_.begin() + first, elements_.begin() + last);
}

}  // namespace lodax
