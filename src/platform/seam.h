// A seam: the slot through which a lower layer calls a service that a
// higher layer, the program's start-up or a test fills in.  Every such slot
// of the library is one of these, so each answers the same way: `set`
// installs a value and returns the one it replaces (a test puts that back),
// `reset` restores the value the slot was made with, `get` reads the value
// in force.
//
// How a seam is held follows from what its readers need:
// - a pointer (to a function or an object) is held atomically: a read is one
//   lock-free load, cheap enough for every log line, and a value set on one
//   thread is seen whole on every other.
// - any other value (a table of function pointers, a std::function) is by
//   default read in place without a lock (SeamSync::kStartUp): it is set and
//   reset only at start-up or in a test, while no other thread reads it.
// - SeamSync::kLocked guards such a value with a mutex; `get` hands back a
//   copy, so a reader keeps a consistent value while another thread sets one.
//
// A seam whose value type has a constant constructor (the pointer seams) is
// constant-initialised, so it is ready before any other start-up code runs;
// others live in a function-local static of the layer that declares them.
#ifndef PLATFORM_SEAM_H
#define PLATFORM_SEAM_H

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

enum class SeamSync { kStartUp, kLocked };

// A value read in place; set and reset only while no other thread reads.
template <typename T, SeamSync kSync = SeamSync::kStartUp, bool kPointer = std::is_pointer<T>::value>
class Seam {
public:
    explicit Seam(T initial = T()) : initial_(initial), value_(std::move(initial)) {}
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    const T& get() const { return value_; }
    T set(T value) { return std::exchange(value_, std::move(value)); }
    void reset() { value_ = initial_; }
    const T& initial() const { return initial_; }

private:
    const T initial_;
    T value_;
};

// A pointer: every read and write is atomic and lock-free.
template <typename T, SeamSync kSync>
class Seam<T, kSync, true> {
public:
    constexpr explicit Seam(T initial = nullptr) : initial_(initial), value_(initial) {}
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    T get() const { return value_.load(std::memory_order_acquire); }
    T set(T value) { return value_.exchange(value, std::memory_order_acq_rel); }
    void reset() { set(initial_); }
    T initial() const { return initial_; }
    // Installs value only while the slot still holds its initial value: a
    // value a test (or an earlier start-up step) set stays.  True when this
    // call installed it.
    bool set_if_initial(T value) {
        T expected = initial_;
        return value_.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
    }

private:
    const T initial_;
    std::atomic<T> value_;
};

// A value guarded by a mutex; readers get their own copy.
template <typename T>
class Seam<T, SeamSync::kLocked, false> {
public:
    explicit Seam(T initial = T()) : initial_(initial), value_(std::move(initial)) {}
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    T get() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return value_;
    }
    T set(T value) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(value_, std::move(value));
    }
    void reset() { set(initial_); }
    const T& initial() const { return initial_; }

private:
    const T initial_;
    mutable std::mutex mutex_;
    T value_;
};

// A table of function pointers merged entry by entry: `into` with each
// entry that `given` holds non-null.  Naming fewer entries than the table
// holds fails to compile, so an entry added to a table cannot be skipped
// by its merge.
template <typename Table, typename... Entry>
Table merge_entries(Table into, const Table& given, Entry Table::*... entries) {
    static_assert(sizeof(Table) == (sizeof(Entry) + ... + 0), "a merge names every entry of its table");
    ((given.*entries != nullptr ? void(into.*entries = given.*entries) : void()), ...);
    return into;
}

#endif
