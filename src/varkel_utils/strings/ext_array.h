// ExtArray: a dynamic array that grows when indexed past its end.
//
// Invariants: slot_count() elements are allocated; new slots are copies of
// the fill value; lastIndex() is the highest index used, -1 when none.  An
// index past the end grows the array to twice that index, so indexing upwards
// step by step costs amortised constant time.  When memory runs out the
// process ends (status 1) after logging why.
#ifndef VARKEL_UTILS_STRINGS_EXT_ARRAY_H
#define VARKEL_UTILS_STRINGS_EXT_ARRAY_H

#include <climits>
#include <new>

// Logs "ExtArray: Out of memory" and exits with status 1.
[[noreturn]] void ext_array_out_of_memory();

template <typename T>
class ExtArray {
public:
    explicit ExtArray(int initial_size) {
        if (initial_size < 0) initial_size = 0;
        elements_ = new (std::nothrow) T[initial_size > 0 ? initial_size : 1]();
        if (!elements_) ext_array_out_of_memory();
        slot_count_ = initial_size;
    }
    ~ExtArray() { delete[] elements_; }
    ExtArray(const ExtArray&) = delete;
    ExtArray& operator=(const ExtArray&) = delete;

    // A negative index reads element 0; an index past the end grows first.
    T& operator[](int index) {
        if (index < 0) index = 0;
        if (index >= slot_count_) {
            long long grown = 2LL * index;
            if (grown < 1) grown = 1;
            if (grown > INT_MAX) grown = static_cast<long long>(index) + 1;
            resize(static_cast<int>(grown));
        }
        if (index > last_) last_ = index;
        return elements_[index];
    }

    void resize(int new_size) {
        if (new_size < 0) new_size = 0;
        T* fresh = new (std::nothrow) T[new_size > 0 ? new_size : 1];
        if (!fresh) ext_array_out_of_memory();
        int keep = slot_count_ < new_size ? slot_count_ : new_size;
        for (int i = keep; i < new_size; ++i) fresh[i] = fill_;
        for (int i = 0; i < keep; ++i) fresh[i] = elements_[i];
        delete[] elements_;
        elements_ = fresh;
        slot_count_ = new_size;
        if (last_ >= slot_count_) last_ = slot_count_ - 1;
    }

    void setFill(const T& value) { fill_ = value; }
    int slot_count() const { return slot_count_; }
    int lastIndex() const { return last_; }

private:
    T* elements_ = nullptr;
    int slot_count_ = 0;
    int last_ = -1;
    T fill_{};
};

#endif
