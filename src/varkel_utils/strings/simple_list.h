// SimpleList: an array list with an index cursor (-1 before the first item).
// The array doubles when full (1, 2, 4, ...) and never shrinks.  Pointer
// elements are not owned.
#ifndef VARKEL_UTILS_STRINGS_SIMPLE_LIST_H
#define VARKEL_UTILS_STRINGS_SIMPLE_LIST_H

#include <new>

template <typename T>
class SimpleList {
public:
    SimpleList() : items_(new T[1]) {}
    virtual ~SimpleList() { delete[] items_; }
    SimpleList(const SimpleList&) = delete;
    SimpleList& operator=(const SimpleList&) = delete;

    virtual bool Append(const T& value) {
        if (!makeRoom()) return false;
        items_[count_++] = value;
        return true;
    }
    // Puts the value before the cursor's item; the cursor stays on that
    // item.  With the cursor before the first item the value goes first and
    // the cursor stays before it, so a walk sees it.
    virtual bool Insert(const T& value) {
        if (!makeRoom()) return false;
        int at = current_ < 0 ? 0 : current_;
        for (int i = count_; i > at; --i) items_[i] = items_[i - 1];
        items_[at] = value;
        ++count_;
        if (current_ >= 0) ++current_;
        return true;
    }
    virtual bool Prepend(const T& value) {
        if (!makeRoom()) return false;
        for (int i = count_; i > 0; --i) items_[i] = items_[i - 1];
        items_[0] = value;
        ++count_;
        return true;
    }
    // Removes the cursor's item; the cursor steps back one.
    virtual void RemoveCurrent() {
        if (current_ < 0 || current_ >= count_) return;
        removeAt(current_);
        --current_;
    }
    // Removes the first (or every) item equal to the value, keeping the
    // cursor on the same remaining item.
    virtual bool Remove(const T& value, bool all = false) {
        bool removed = false;
        for (int i = 0; i < count_;) {
            if (items_[i] == value) {
                removeAt(i);
                if (current_ >= i) --current_;
                removed = true;
                if (!all) break;
            } else {
                ++i;
            }
        }
        return removed;
    }
    // A shrinking resize keeps the first new_capacity items and clips the
    // cursor to them.
    virtual bool Resize(int new_capacity) {
        if (new_capacity < 1) return false;
        T* fresh = new (std::nothrow) T[new_capacity];
        if (!fresh) return false;
        int keep = count_ < new_capacity ? count_ : new_capacity;
        for (int i = 0; i < keep; ++i) fresh[i] = items_[i];
        delete[] items_;
        items_ = fresh;
        capacity_ = new_capacity;
        count_ = keep;
        if (current_ >= count_) current_ = count_ - 1;
        return true;
    }

    bool Next(T& value) {
        if (current_ >= count_ - 1) return false;
        value = items_[++current_];
        return true;
    }
    bool Current(T& value) const {
        if (current_ < 0 || current_ >= count_) return false;
        value = items_[current_];
        return true;
    }
    void Rewind() { current_ = -1; }
    bool AtEnd() const { return current_ >= count_ - 1; }
    bool IsEmpty() const { return count_ == 0; }
    int Count() const { return count_; }
    int Capacity() const { return capacity_; }
    int CursorIndex() const { return current_; }

private:
    bool makeRoom() {
        if (count_ < capacity_) return true;
        if (capacity_ > (1 << 29)) return false;
        return Resize(2 * capacity_);
    }
    void removeAt(int index) {
        for (int i = index; i < count_ - 1; ++i) items_[i] = items_[i + 1];
        --count_;
    }

    int capacity_ = 1;
    T* items_;
    int count_ = 0;
    int current_ = -1;
};

#endif
