// ClassyCountedPtr: the intrusive reference count of streams, daemon
// handles, messages and broker objects, and classy_counted_ptr, the smart
// pointer that holds one reference while it points at an object.
//
// An object starts with count 0 and deletes itself through its virtual
// destructor when the last reference goes.  The count is atomic: objects
// cross threads (Python threads, the worker pool) even though the library
// is driven by one thread at a time.  Dropping a reference of an object with
// count 0, or destroying one still referenced, is a fatal error.
#ifndef VARKEL_UTILS_STRINGS_CLASSY_COUNTED_PTR_H
#define VARKEL_UTILS_STRINGS_CLASSY_COUNTED_PTR_H

#include <atomic>
#include <cstdint>

class ClassyCountedPtr {
public:
    ClassyCountedPtr() = default;
    // A copy is a new object: it starts unreferenced.
    ClassyCountedPtr(const ClassyCountedPtr&) {}
    ClassyCountedPtr& operator=(const ClassyCountedPtr&) { return *this; }
    virtual ~ClassyCountedPtr();

    void incRefCount() { m_ref_count.fetch_add(1, std::memory_order_relaxed); }
    void decRefCount();
    int32_t refCount() const { return m_ref_count.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_ref_count{0};
};

template <typename T>
class classy_counted_ptr {
public:
    classy_counted_ptr(T* object = nullptr) : object_(object) { take(); }
    classy_counted_ptr(const classy_counted_ptr& other) : object_(other.object_) { take(); }
    template <typename U>
    classy_counted_ptr(const classy_counted_ptr<U>& other) : object_(other.get()) {
        take();
    }
    ~classy_counted_ptr() { release(); }

    classy_counted_ptr& operator=(const classy_counted_ptr& other) { return reset(other.object_); }
    classy_counted_ptr& operator=(T* object) { return reset(object); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const classy_counted_ptr& other) const { return object_ == other.object_; }
    bool operator!=(const classy_counted_ptr& other) const { return object_ != other.object_; }

private:
    void take() {
        if (object_) object_->incRefCount();
    }
    void release() {
        if (object_) object_->decRefCount();
    }
    classy_counted_ptr& reset(T* object) {
        // Take the new reference first: the old object may own the new one.
        if (object) object->incRefCount();
        T* old = object_;
        object_ = object;
        if (old) old->decRefCount();
        return *this;
    }

    T* object_;
};

#endif
