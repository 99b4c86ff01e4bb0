// The storage of the framework's handler tables (commands, signals,
// sockets; private to the framework's own files): a table indexed by slot
// that grows when a slot past its end is used.
//
// Invariants:
// - an entry never moves once made: growing only appends, so the pointer
//   to an entry's data that a running handler's dispatch holds stays valid
//   while that handler registers further handlers of its kind;
// - an index past the end grows the table to twice that index, so filling
//   it slot by slot costs amortised constant time; a negative index reads
//   slot 0.
#ifndef VARKEL_DAEMON_CORE_HANDLER_TABLE_H
#define VARKEL_DAEMON_CORE_HANDLER_TABLE_H

#include <cstddef>
#include <deque>

template <typename Entry>
class HandlerTable {
public:
    explicit HandlerTable(int initial_slots) : entries_(initial_slots > 0 ? static_cast<size_t>(initial_slots) : 1) {}

    Entry& operator[](int index) {
        const size_t slot = index < 0 ? 0 : static_cast<size_t>(index);
        if (slot >= entries_.size()) entries_.resize(slot > 0 ? 2 * slot : 1);
        return entries_[slot];
    }

    int slot_count() const { return static_cast<int>(entries_.size()); }

private:
    std::deque<Entry> entries_;
};

#endif
