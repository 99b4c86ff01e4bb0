// Statistics entries: small value holders that count, sum or summarise
// samples, keep a sliding window of recent history in a ring of time slots,
// and publish themselves as attributes of a record under names formed from a
// base name and a word of publication flags.  The registry that drives many
// of them together is StatisticsPool (statistics_pool.h); the moving averages
// are in moving_average.h.
//
// Invariants:
// - a ring's valid slots are the `count` newest, 0 <= count <= capacity,
//   and allocated >= capacity once storage exists; storage is allocated at
//   the exact length the first time and afterwards rounded up to a multiple
//   of five, so reconfiguring with similar lengths does not reallocate;
// - a windowed entry's `recent` is the total of its valid slots;
// - histogram levels belong to whoever supplied them: never copied or freed;
// - entries take no locks: they belong to one thread.
#ifndef VARKEL_UTILS_STATS_GENERIC_STATS_H
#define VARKEL_UTILS_STATS_GENERIC_STATS_H

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

namespace compat_lodax {
class Lodax;
}

// ---- publication flags
enum : int {
    SP_VALUE = 0x00000001,
    SP_RECENT = 0x00000002,
    SP_DETAIL_MASK = 0x0000007C,
    SP_DETAIL_SUM = 0x04,
    SP_DETAIL_AVG_RANGE = 0x08,
    SP_DETAIL_COUNT_RUNTIME = 0x0C,
    SP_DETAIL_COUNT_AVG_RANGE = 0x10,
    SP_DEBUG = 0x00000080,
    SP_DECORATE = 0x00000100,
    SP_DECORATE_LOAD = 0x00000200,
    SP_LEVEL_MASK = 0x00030000,
    SP_LEVEL_BASIC = 0x00010000,
    SP_LEVEL_VERBOSE = 0x00020000,
    SP_LEVEL_ALL = 0x00030000,
    SP_GATE_RECENT = 0x00040000,
    SP_GATE_DEBUG = 0x00080000,
    SP_KIND_MASK = 0x00F00000,
    SP_SKIP_ZERO = 0x01000000,
    SP_NO_LIFETIME = 0x02000000,
    SP_COUNT_RUNTIME = 0x04000000,
};

// ---- entry codes: class in the high byte, value type in the low byte
enum : int {
    STATS_TYPE_SUMMARY = 0,
    STATS_TYPE_INT32 = 1,
    STATS_TYPE_INT64 = 2,
    STATS_TYPE_DOUBLE = 6,
    STATS_CODE_PEAK_INT32 = 0x0101,
    STATS_CODE_SAMPLE_SUMMARY = 0x0206,
    STATS_CODE_WINDOWED_SUMMARY = 0x0400,
    STATS_CODE_WINDOWED_INT32 = 0x0401,
    STATS_CODE_WINDOWED_INT64 = 0x0402,
    STATS_CODE_WINDOWED_DOUBLE = 0x0406,
    STATS_CODE_COUNT_AND_RUNTIME = 0x0601,
    STATS_CODE_MOVING_AVERAGE = 0x0900,
    STATS_CODE_RATE_AVERAGE = 0x0A00,
};

// Fatal errors of the statistics report this source path and the line.
[[noreturn]] void stats_fatal(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Publication flags from a configuration text (see the .cpp for the item
// syntax).  A null text or "DEFAULT" gives `defaults`; "" or "NONE" gives 0.
int parse_publish_flags(const char* text, const char* category, const char* alternate, int defaults);

// Moves a statistics clock: the number of quanta passed since the tick
// time, 0 on the first call (which only starts the clock).  now 0 means the
// present.
int stats_tick(int64_t now, int window_seconds, int quantum, int64_t start_time, int64_t& last_update,
               int64_t& tick_time, int64_t& lifetime, int64_t& recent_lifetime);

// Histogram level lists from a configuration text: "64Kb, 1M" (sizes:
// K, M, G, T in upper case, an optional B or b) or "30s 5min 2h 1day"
// (times: S/SE/SEC, M/MI/MIN, H/HR, D/DA/DAY in any case).  Stores at most
// `capacity` values and returns the number of items, which may be more.  A
// text that does not parse (or a value past 64 bits) is the administrator's
// error: it stops through the configuration fatal-error hook.
int ParseSizes(const char* text, int64_t* values, int capacity);
int ParseTimes(const char* text, int64_t* values, int capacity);
// Not implemented: each stops the process.
[[noreturn]] void PrintSizes(std::string& out, const int64_t* values, int count);
[[noreturn]] void PrintTimes(std::string& out, const int64_t* values, int count);

// ---- summaries
template <typename C>
struct BasicSampleSummary {
    C count = 0;
    double max = -1.7976931348623157e308;
    double min = 1.7976931348623157e308;
    double sum = 0;
    double sum_sq = 0;

    void Add(double x) {
        count += 1;
        if (x > max) max = x;
        if (x < min) min = x;
        sum += x;
        sum_sq += x * x;
    }
    double Average() const { return count > 0 ? sum / count : sum; }
    double Variance() const { return count > 1 ? (sum_sq - sum * (sum / count)) / (count - 1) : min; }
    double StdDev() const;
    // "%d M:%g m:%g S:%g s2:%g"
    std::string text() const;
};

struct sample_summary : BasicSampleSummary<int32_t> {
    sample_summary() = default;
    // A summary of one sample.
    explicit sample_summary(double x) { BasicSampleSummary::Add(x); }
    using BasicSampleSummary::Add;
    void Add(const sample_summary& other);
    sample_summary& operator+=(const sample_summary& other) {
        Add(other);
        return *this;
    }
};

// The pool's on-demand runtime sample (count kept as a double).
struct stats_sample_summary : BasicSampleSummary<double> {
    void Clear() { *this = stats_sample_summary(); }
    void Publish(compat_lodax::Lodax& ad, const char* name, int flags) const;
    // Which of its attributes to remove is an open question: nothing.
    void Unpublish(compat_lodax::Lodax&, const char*) const {}
};

// ---- histograms
template <typename T>
class stats_histogram {
public:
    stats_histogram() = default;
    stats_histogram(const T* levels, int count) { SetLevels(levels, count); }
    ~stats_histogram() { delete[] counts_; }
    // Shares the levels and copies the counters.
    stats_histogram(const stats_histogram& other) { copy_from(other); }
    stats_histogram& operator=(const stats_histogram& other) {
        if (this != &other) copy_from(other);
        return *this;
    }

    bool SetLevels(const T* levels, int count);
    void Add(T x);
    void Clear();
    void Accumulate(const stats_histogram& other);
    void AssignFrom(const stats_histogram& other);
    // The counters joined by ", ".
    std::string text() const;

    int level_count() const { return level_count_; }
    const T* levels() const { return levels_; }
    int32_t counter(int i) const { return counts_[i]; }

private:
    void copy_from(const stats_histogram& other);

    int level_count_ = 0;
    const T* levels_ = nullptr;
    int32_t* counts_ = nullptr;
};

// A slot back to zero: 0, an empty summary, or zeroed counters (levels kept).
template <typename T>
inline void stats_zero(T& x) {
    x = T();
}
template <typename T>
inline void stats_zero(stats_histogram<T>& x) {
    x.Clear();
}

// ---- the ring of time slots
template <typename T>
class ring_buffer {
public:
    explicit ring_buffer(int n = 0) {
        if (n > 0) {
            slots_ = new T[n]();
            capacity_ = allocated_ = n;
        }
    }
    ~ring_buffer() { delete[] slots_; }
    ring_buffer(const ring_buffer&) = delete;
    ring_buffer& operator=(const ring_buffer&) = delete;

    bool Resize(int n);
    void PushEmpty();
    // The newest slot, for writing.
    T& Head() {
        check_head();
        return slots_[head_];
    }
    void AddToHead(const T& x) { Head() += x; }
    // The merge of the valid slots, starting from zero.
    T Total() const {
        T total = T();
        for (int k = 0; k < count_; ++k) total += (*this)[k];
        return total;
    }
    void Empty() { head_ = count_ = 0; }
    // The slot k places back from the newest.
    const T& operator[](int k) const { return slots_[index_of(k)]; }
    T& operator[](int k) { return slots_[index_of(k)]; }
    // A slot by its storage index.
    const T& at_index(int i) const { return slots_[i]; }

    int capacity() const { return capacity_; }
    int allocated() const { return allocated_; }
    int head() const { return head_; }
    int count() const { return count_; }
    bool has_storage() const { return slots_ != nullptr; }
    // The braces part of the debug texts.
    std::string braces() const;

private:
    int index_of(int k) const {
        int i = (head_ - k) % capacity_;
        return i < 0 ? i + capacity_ : i;
    }
    void check_head() const {
        if (!slots_ || capacity_ == 0) stats_fatal(329, "Unexpected call to empty ring_buffer");
    }

    int capacity_ = 0;
    int allocated_ = 0;
    int head_ = 0;
    int count_ = 0;
    T* slots_ = nullptr;
};

template <typename T>
bool ring_buffer<T>::Resize(int n) {
    if (n < 0) return false;
    if (n == 0) {
        delete[] slots_;
        slots_ = nullptr;
        capacity_ = allocated_ = head_ = count_ = 0;
        return true;
    }
    int rounded = (n % 5) ? n + 5 - n % 5 : n;
    bool fresh = (count_ > 0 && (head_ >= n || head_ - count_ + 1 < 0)) || (n != capacity_ && rounded != allocated_);
    if (fresh) {
        int size = allocated_ == 0 ? n : rounded;
        T* p = new (std::nothrow) T[size]();
        if (!p) return false;
        int kept = count_ < n ? count_ : n;
        for (int k = 0; k < kept; ++k) p[(kept - k) % n] = (*this)[k];
        delete[] slots_;
        slots_ = p;
        count_ = kept;
        head_ = kept % n;
        allocated_ = size;
    } else if (n < capacity_ && count_ > 0) {
        head_ = head_ % n;
        count_ = count_ < n ? count_ : n;
    }
    capacity_ = n;
    return true;
}

template <typename T>
void ring_buffer<T>::PushEmpty() {
    if (count_ > capacity_) stats_fatal(329, "Unexpected call to empty ring_buffer");
    if (!slots_) Resize(2);
    head_ = (head_ + 1) % capacity_;
    if (count_ < capacity_) ++count_;
    stats_zero(slots_[head_]);
}

std::string stats_ring_braces(int head, int count, int capacity, int allocated);

template <typename T>
std::string ring_buffer<T>::braces() const {
    return stats_ring_braces(head_, count_, capacity_, allocated_);
}

// ---- entry kinds
template <typename T>
struct stats_plain_count {
    T value = 0;
    void Set(T x) { value = x; }
    T Add(T x) { return value += x; }
};

template <typename T>
struct stats_peak_value {
    static constexpr int kUnit = 0x0100 | STATS_TYPE_INT32;
    T value = 0;
    T peak = 0;
    void Set(T x) {
        value = x;
        if (x > peak) peak = x;
    }
    void Clear() { value = peak = 0; }
    void Publish(compat_lodax::Lodax& ad, const char* name, int flags) const;
    void Unpublish(compat_lodax::Lodax& ad, const char* name) const;
};

// A running total with its total over a window of time slots.  For
// sample_summary each sample is a summary of that sample and adding merges.
template <typename T>
class stats_windowed {
public:
    static constexpr int kUnit = 0x0400 | (std::is_same<T, sample_summary>::value ? STATS_TYPE_SUMMARY
                                           : std::is_same<T, double>::value       ? STATS_TYPE_DOUBLE
                                           : sizeof(T) == 8                       ? STATS_TYPE_INT64
                                                                                  : STATS_TYPE_INT32);
    explicit stats_windowed(int slots = 0) : window(slots) {}

    T Add(const T& x) {
        value += x;
        recent += x;
        if (window.capacity() > 0) {
            if (window.count() == 0) window.PushEmpty();
            window.AddToHead(x);
        }
        return value;
    }
    // Scalars only: moves the value to x, the difference counting as added.
    T Set(T x) {
        T d = x - value;
        value = x;
        recent += d;
        if (window.capacity() > 0) {
            if (window.count() == 0) window.PushEmpty();
            window.AddToHead(d);
        }
        return value;
    }
    void AdvanceSlots(int n);
    void SetWindowSlots(int n) {
        if (n != window.capacity()) {
            window.Resize(n);
            recent = window.Total();
        }
    }
    void Clear() {
        value = T();
        recent = T();
        window.Empty();
    }
    void ClearRecent() {
        recent = T();
        window.Empty();
    }
    void Publish(compat_lodax::Lodax& ad, const char* name, int flags) const;
    void Unpublish(compat_lodax::Lodax& ad, const char* name) const;
    std::string debug_text() const;

    T value = T();
    T recent = T();
    ring_buffer<T> window;
};

template <typename T>
void stats_windowed<T>::AdvanceSlots(int n) {
    if constexpr (std::is_same<T, sample_summary>::value) {
        if (n <= 0) return;
        if (window.capacity() > 0) {
            for (int i = 0; i < n; ++i) window.PushEmpty();
        }
        recent = window.Total();
    } else {
        if (n >= window.capacity()) {
            recent = T();
            window.Empty();
            return;
        }
        T evicted = T();
        for (int i = 0; i < n; ++i) {
            if (window.count() == window.capacity()) evicted += window[window.capacity() - 1];
            window.PushEmpty();
        }
        recent -= evicted;
    }
}

template <typename T>
class stats_windowed_histogram {
public:
    static constexpr int kUnit = 0x0500 | (std::is_same<T, double>::value ? STATS_TYPE_DOUBLE
                                           : sizeof(T) == 8               ? STATS_TYPE_INT64
                                                                          : STATS_TYPE_INT32);
    // Both histograms take the levels when some are given; the window has
    // no storage until SetWindowSlots gives it a length.
    explicit stats_windowed_histogram(const T* levels = nullptr, int level_count = 0) {
        if (levels && level_count != 0) {
            value.SetLevels(levels, level_count);
            recent.SetLevels(levels, level_count);
        }
    }
    void Add(T x);
    void AdvanceSlots(int n);
    void SetWindowSlots(int n) {
        if (n != window.capacity()) {
            window.Resize(n);
            recent_stale = true;
        }
    }
    void Clear() {
        value.Clear();
        recent.Clear();
        window.Empty();
        recent_stale = false;
    }
    void ClearRecent() {
        recent.Clear();
        window.Empty();
        recent_stale = false;
    }
    // Rebuilds `recent` from the window when it is stale.
    const stats_histogram<T>& Recent();
    void Publish(compat_lodax::Lodax& ad, const char* name, int flags);
    void Unpublish(compat_lodax::Lodax& ad, const char* name) const;
    std::string debug_text() const;

    stats_histogram<T> value;
    stats_histogram<T> recent;
    ring_buffer<stats_histogram<T>> window;
    bool recent_stale = false;
};

// How often something ran and how long it took, over all time and recently.
struct stats_count_and_runtime {
    static constexpr int kUnit = STATS_CODE_COUNT_AND_RUNTIME;
    explicit stats_count_and_runtime(int slots = 0) : count(slots), runtime(slots) {}
    void Add(double seconds) {
        count.Add(1);
        runtime.Add(seconds);
    }
    void AdvanceSlots(int n) {
        count.AdvanceSlots(n);
        runtime.AdvanceSlots(n);
    }
    void SetWindowSlots(int n) {
        count.SetWindowSlots(n);
        runtime.SetWindowSlots(n);
    }
    void Clear() {
        count.Clear();
        runtime.Clear();
    }
    void Publish(compat_lodax::Lodax& ad, const char* name, int flags) const;
    void Unpublish(compat_lodax::Lodax& ad, const char* name) const;

    stats_windowed<int32_t> count;
    stats_windowed<double> runtime;
};

// A sample_summary under a name in one of the detail forms.
void publish_summary_detail(compat_lodax::Lodax& ad, const char* name, const sample_summary& s, int flags);

// Assigns prefix+name (the "Recent" decoration).
void assign_suffixed_attribute(compat_lodax::Lodax& ad, const char* prefix, const char* name, int value);
void assign_suffixed_attribute(compat_lodax::Lodax& ad, const char* prefix, const char* name, double value);
void assign_suffixed_attribute(compat_lodax::Lodax& ad, const char* prefix, const char* name, const char* value);

#endif
