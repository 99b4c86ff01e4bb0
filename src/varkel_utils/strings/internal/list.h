// List: a doubly linked list of item pointers with a built-in cursor, and
// ListIterator, a second cursor that leaves the list's own alone.
//
// Invariants: the nodes form a circle through a sentinel whose item is null;
// an empty list's sentinel points to itself both ways; the cursor stands on
// the sentinel (before the first item) or on a node.  The list owns its
// nodes, never the items.
#ifndef VARKEL_UTILS_STRINGS_LIST_H
#define VARKEL_UTILS_STRINGS_LIST_H

#include <new>

#include "varkel_utils/log/fatal_error.h"

template <typename T>
class ListIterator;

template <typename T>
class List {
public:
    struct Node {
        Node* next;
        Node* prev;
        T* item;
    };

    List() : dummy(new Node{nullptr, nullptr, nullptr}), current(dummy) {
        dummy->next = dummy;
        dummy->prev = dummy;
    }
    virtual ~List() {
        while (!IsEmpty()) RemoveNode(dummy->next);
        delete dummy;
    }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // New node at the end; the cursor moves onto it.
    bool Append(T* item) {
        Node* node = new (std::nothrow) Node{dummy, dummy->prev, item};
        if (!node) return false;
        dummy->prev->next = node;
        dummy->prev = node;
        ++count_;
        current = node;
        return true;
    }
    bool IsEmpty() const { return dummy->next == dummy; }
    bool AtEnd() const { return current->next == dummy; }
    void Rewind() { current = dummy; }
    // The next item; at the end null, the cursor staying where it is.
    T* Next() {
        if (AtEnd()) return nullptr;
        current = current->next;
        return current->item;
    }
    T* Current() const { return current->item; }
    int Count() const { return count_; }
    // Removes the cursor's node; the cursor steps back so Next() continues
    // with the following item.
    void RemoveCurrent() {
        VARKEL_ASSERT(current != dummy);
        Node* gone = current;
        current = current->prev;
        RemoveNode(gone);
    }
    // Removes and returns the first item; a cursor standing on it moves on.
    T* RemoveFirst() {
        if (IsEmpty()) return nullptr;
        Node* first = dummy->next;
        if (current == first) current = first->next;
        T* result = first->item;
        RemoveNode(first);
        return result;
    }

private:
    friend class ListIterator<T>;

    void RemoveNode(Node* item) {
        VARKEL_ASSERT(item != dummy);
        item->prev->next = item->next;
        item->next->prev = item->prev;
        delete item;
        --count_;
    }

    // NOLINTNEXTLINE(readability-identifier-naming): the assertion's message names it
    Node* dummy;
    Node* current;
    int count_ = 0;
};

template <typename T>
class ListIterator {
public:
    explicit ListIterator(const List<T>& list) : list_(&list), node_(list.dummy) {}
    void Rewind() { node_ = list_->dummy; }
    // The next item; null at the end, after which the walk starts over.
    T* Next() {
        node_ = node_->next;
        return node_ == list_->dummy ? nullptr : node_->item;
    }

private:
    const List<T>* list_;
    typename List<T>::Node* node_;
};

#endif
