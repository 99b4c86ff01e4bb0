// lodax::Replicable and lodax::Replicate: a tree read from a text made
// again as reading the same text once more would make it, for the readers
// that keep the trees of texts their records repeat byte for byte (a
// parser's records, the records off the wire) and hand each record a
// replica instead of reading the text again.
//
// A replica is what a new reading gives only for a tree whose reading
// depends on nothing but its text: a time that absTime or relTime folded
// into a literal follows the time zone, and a record inside carries scopes
// and change tracking of its own, so such trees are read every time.  A
// call finds its function anew, so a function registered since the tree
// was kept answers the replica as it would a new reading.
#ifndef LODAX_TREE_REPLICA_H
#define LODAX_TREE_REPLICA_H

#include <cstddef>

#include "lodax/expr_tree.h"

namespace lodax {

// A test of one node, for EveryNode.
using NodeRule = bool (*)(const ExprTree* node);

// Whether the rule holds for every node of the tree: the node itself, then
// a reference's scope, an operator's operands, a list's elements, a call's
// arguments and a record's attributes.  It stops at the first node that
// fails; a chain of binary operators is walked without nesting.
bool EveryNode(const ExprTree* node, NodeRule rule);

// Whether Replicate makes of the tree what reading its text again makes.
bool Replicable(const ExprTree* node);

// The replica of a tree Replicable accepts, made where the thread's nodes
// are made now (node storage or the heap); null, with the library's error
// and nothing left behind, when memory runs out.
ExprTree* Replicate(const ExprTree* node);

// The way of a set of kept texts (`count` ways, each with a `text` that is
// empty while the way is free and a count of `matches`) that a text met for
// the first time takes: a free way, else the way matched least, once that
// has gone unmatched as often as it was matched.  Null while it has not:
// its count drops by one instead, so texts met once do not push out those
// that repeat.
template <typename Way>
Way* WayForNewText(Way* ways, size_t count) {
    Way* victim = &ways[0];
    for (size_t way = 0; way < count; ++way) {
        if (ways[way].text.empty()) return &ways[way];
        if (ways[way].matches < victim->matches) victim = &ways[way];
    }
    if (victim->matches == 0) return victim;
    --victim->matches;
    return nullptr;
}

}  // namespace lodax

#endif  // LODAX_TREE_REPLICA_H
