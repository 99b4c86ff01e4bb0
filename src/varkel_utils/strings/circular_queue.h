// Queue: a circular FIFO of values that doubles its slot array when full.
//
// Invariants: count <= capacity; items live in slots head, head+1, ...
// (modulo capacity); a taken slot keeps its value until it is reused, and
// a slot's value is replaced (and so released) only by a later append or
// the queue's end.
#ifndef VARKEL_UTILS_STRINGS_CIRCULAR_QUEUE_H
#define VARKEL_UTILS_STRINGS_CIRCULAR_QUEUE_H

#include "varkel_utils/log/fatal_error.h"

template <class T>
class Queue {
public:
    explicit Queue(int capacity = 32) : capacity_(capacity > 0 ? capacity : 32), slots_(new T[capacity_]) {}
    ~Queue() { delete[] slots_; }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    bool IsEmpty() const { return count_ == 0; }
    bool IsFull() const { return count_ == capacity_; }
    int Length() const { return count_; }
    int Capacity() const { return capacity_; }

    void enqueue(const T& value) {
        if (IsFull()) grow();
        slots_[tail_] = value;
        tail_ = (tail_ + 1) % capacity_;
        ++count_;
    }

    // 0 with the head item copied out; -1 when empty.
    int dequeue(T& out) {
        if (IsEmpty()) return -1;
        out = slots_[head_];
        head_ = (head_ + 1) % capacity_;
        --count_;
        return 0;
    }

private:
    void grow() {
        if (head_ != tail_) VARKEL_FATAL("Assertion ERROR on (%s)", "head==tail");
        T* bigger = new T[capacity_ * 2];
        int n = 0;
        for (int i = head_; i < capacity_; ++i) bigger[n++] = slots_[i];
        for (int i = 0; i < tail_; ++i) bigger[n++] = slots_[i];
        delete[] slots_;
        slots_ = bigger;
        head_ = 0;
        tail_ = count_;
        capacity_ *= 2;
    }

    int capacity_;
    T* slots_;
    int count_ = 0;
    int tail_ = 0;
    int head_ = 0;
};

#endif
