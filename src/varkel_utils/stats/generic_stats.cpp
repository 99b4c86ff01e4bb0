// The statistics entries' publication, debug texts, histogram arithmetic,
// the publication-flag parser and the statistics clock.  Every fatal error
// here names one source path, so reports read the same whatever file the
// check sits in.
#include "varkel_utils/stats/generic_stats.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Turns running counters, peaks, sample summaries and histograms into named record attributes, and
// parses the texts that configure them. A flag word, such as parse_publish_flags builds, tells
// most Publish methods which attributes to write and how to name them; zero often stands for the
// lifetime value plus a decorated recent one. Windowed entries keep a lifetime value beside a ring
// of slots, and stats_tick counts the whole quanta that have passed on the clock. Histograms
// borrow their boundary arrays instead of copying them, so combining two depends on matching
// boundaries, and a mismatch goes to stats_fatal.
const char* const kStatsSource = "varkel_utils/generic_stats";

std::string joined(const char* a, const char* b) {
    std::string s(a);
    s += b;
    return s;
}

void assign(compat_lodax::Lodax& ad, const std::string& name, int32_t v) { ad.AssignValue(name.c_str(), v); }
// int64_t is a different built-in type on different platforms; the cast hands AssignValue the same
// type on all of them.
void assign(compat_lodax::Lodax& ad, const std::string& name, int64_t v) {
    ad.AssignValue(name.c_str(), static_cast<long long>(v));
}
void assign(compat_lodax::Lodax& ad, const std::string& name, double v) { ad.AssignValue(name.c_str(), v); }

std::string number_text(int32_t v) { return std::to_string(v); }
std::string number_text(int64_t v) { return std::to_string(v); }
// %g keeps six significant digits and drops trailing zeros, so 2.5 reads "2.5", where
// std::to_string would give "2.500000".
std::string number_text(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

template <typename T>
bool is_zero(const T& v) {
    return v == 0;
}

}  // namespace

// Formats the message first and passes it on through "%s", so a percent sign in the finished text
// is not read as a conversion. Text beyond 511 characters is cut off. The check site is recorded
// before the report is made.
void stats_fatal(int line, const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    record_fatal_check_site(kStatsSource, line);
    report_fatal_error("%s", message);
}

// ---- summaries

template <typename C>
double BasicSampleSummary<C>::StdDev() const {
    // Variance is consulted only from two samples on; below that the result is min.
    return count > 1 ? std::sqrt(Variance()) : min;
}

template <typename C>
std::string BasicSampleSummary<C>::text() const {
    char buf[160];
    snprintf(buf, sizeof buf, "%d M:%g m:%g S:%g s2:%g", static_cast<int>(count), max, min, sum, sum_sq);
    return buf;
}

// The template bodies are in this source file, so other sources can link only the element types
// instantiated here. A new element type needs its own line, here and in the similar lists further
// down.
template struct BasicSampleSummary<int32_t>;
template struct BasicSampleSummary<double>;

void sample_summary::Add(const sample_summary& other) {
    // An empty summary is skipped whole, so whatever its min and max hold cannot widen the range
    // of this one.
    if (other.count <= 0) return;
    count += other.count;
    sum += other.sum;
    sum_sq += other.sum_sq;
    if (other.max > max) max = other.max;
    if (other.min < min) min = other.min;
}

// The flags choose between two naming schemes. With SP_COUNT_RUNTIME the name "Job" gives Job for
// the count and JobRuntime for the sum; otherwise it gives JobCount and JobSum.
void stats_sample_summary::Publish(compat_lodax::Lodax& ad, const char* name, int flags) const {
    if ((flags & SP_SKIP_ZERO) && count == 0) return;
    std::string base = name;
    if (flags & SP_COUNT_RUNTIME) {
        assign(ad, base, static_cast<int64_t>(count));
        // The longer base also carries into the attributes below, so the average of "Job" becomes
        // JobRuntimeAvg in this scheme and JobAvg in the other.
        base += "Runtime";
        assign(ad, base, sum);
    } else {
        assign(ad, base + "Count", count);
        assign(ad, base + "Sum", sum);
    }
    // Without samples the derived figures are left out, unless the level bits ask for everything;
    // then they are written even for a count of zero.
    if (count > 0 || (flags & SP_LEVEL_MASK) == SP_LEVEL_ALL) {
        assign(ad, base + "Avg", Average());
        assign(ad, base + "Min", min);
        assign(ad, base + "Max", max);
        assign(ad, base + "Std", StdDev());
    }
}

// The detail bits pick exactly one layout, and the layouts reuse the bare name for different
// things: the sum, the average or the count. Readers of the record therefore have to know which
// layout was chosen.
void publish_summary_detail(compat_lodax::Lodax& ad, const char* name, const sample_summary& s, int flags) {
    std::string n = name;
    bool skip_zero = (flags & SP_SKIP_ZERO) != 0;
    switch (flags & SP_DETAIL_MASK) {
        case 0:
            assign(ad, n + "Count", s.count);
            assign(ad, n + "Sum", s.sum);
            if (s.count > 0) {
                assign(ad, n + "Avg", s.Average());
                assign(ad, n + "Min", s.min);
                assign(ad, n + "Max", s.max);
                assign(ad, n + "Std", s.StdDev());
            }
            break;
        // The cast drops the fraction, so a sum of 2.9 is published as 2.
        case SP_DETAIL_SUM: assign(ad, n, static_cast<int64_t>(s.sum)); break;
        case SP_DETAIL_AVG_RANGE: {
            double avg = s.Average();
            assign(ad, n, avg);
            // The published range is stretched where needed to include the average: with min 5 and
            // average 3, Min becomes 3. Under SP_SKIP_ZERO a bound of zero is left out on its own,
            // while the average is still written.
            double lo = s.min < avg ? s.min : avg;
            if (!(skip_zero && lo == 0)) assign(ad, n + "Min", lo);
            double hi = s.max > avg ? s.max : avg;
            if (!(skip_zero && hi == 0)) assign(ad, n + "Max", hi);
            break;
        }
        case SP_DETAIL_COUNT_RUNTIME:
            assign(ad, n, s.count);
            assign(ad, n + "Runtime", s.sum);
            break;
        case SP_DETAIL_COUNT_AVG_RANGE:
            assign(ad, n + "Count", s.count);
            if (s.count != 0) {
                assign(ad, n + "Avg", s.Average());
                assign(ad, n + "Min", s.min);
                assign(ad, n + "Max", s.max);
            }
            break;
        // Any other combination of detail bits publishes nothing.
        default: break;
    }
}

// ---- histograms

template <typename T>
bool stats_histogram<T>::SetLevels(const T* levels, int count) {
    // Levels can be set only once; a second call returns false and leaves the counts alone. The
    // array is kept by pointer, so it must outlive this histogram and every histogram that takes
    // the pointer over from it.
    if (levels_ || !levels || count < 0) return false;
    // There is one counter more than there are boundaries, the last one for values at or above the
    // highest. The trailing parentheses zero the counters.
    int32_t* counts = new int32_t[count + 1]();
    delete[] counts_;
    counts_ = counts;
    levels_ = levels;
    level_count_ = count;
    return true;
}

// With boundaries 10 and 20, the value 5 goes to counter 0, 10 to counter 1 and 25 to counter 2.
// The search stops at the first boundary above x, so the boundaries have to be in ascending order.
// Before SetLevels there are no counters and the value is dropped.
template <typename T>
void stats_histogram<T>::Add(T x) {
    if (!counts_) return;
    // The first boundary that x is not at or above, so a NaN lands in
    // counter 0.
    int i = 0;
    while (i < level_count_ && x >= levels_[i]) ++i;
    ++counts_[i];
}

template <typename T>
void stats_histogram<T>::Clear() {
    // Only the counts are zeroed; the levels stay, so the histogram can be filled again without
    // another SetLevels.
    if (counts_) std::memset(counts_, 0, sizeof(int32_t) * (level_count_ + 1));
}

// Adds the other histogram's counts to this one. A source without levels adds nothing, and a
// target without levels first adopts the source's pointer and starts from zero counts.
template <typename T>
void stats_histogram<T>::Accumulate(const stats_histogram& other) {
    if (!other.levels_) return;
    if (!levels_) SetLevels(other.levels_, other.level_count_);
    if (level_count_ != other.level_count_) {
        stats_fatal(__LINE__, "attempt to add histogram of %d items to histogram of %d items", other.level_count_,
                    level_count_);
    }
    // The pointers themselves are compared, not the boundaries, so histograms to be summed must
    // share one array; an equal copy of it is refused.
    if (levels_ != other.levels_) stats_fatal(__LINE__, "Histogram level pointers are not the same.");
    for (int i = 0; i <= level_count_; ++i) counts_[i] += other.counts_[i];
}

// Copies the counts but protects levels that are already set. Unlike Accumulate it compares
// boundary values, so two arrays with equal contents are accepted, and the target keeps its own
// pointer.
template <typename T>
void stats_histogram<T>::AssignFrom(const stats_histogram& other) {
    if (this == &other) return;
    // A source without levels counts as all zeros: the target's counts are cleared and its levels
    // kept.
    if (!other.levels_) {
        Clear();
        return;
    }
    if (levels_) {
        if (level_count_ != other.level_count_) stats_fatal(__LINE__, "Tried to assign different sized histograms");
        for (int i = 0; i < level_count_; ++i) {
            if (levels_[i] != other.levels_[i]) {
                stats_fatal(__LINE__, "Tried to assign different levels of histograms");
            }
        }
    } else {
        levels_ = other.levels_;
        level_count_ = other.level_count_;
        delete[] counts_;
        // The counters need no zeroing here, since the copy below fills all of them.
        counts_ = new int32_t[level_count_ + 1];
    }
    std::memcpy(counts_, other.counts_, sizeof(int32_t) * (level_count_ + 1));
}

// Takes over the source's levels and counts whatever this histogram held before, with none of the
// checks of AssignFrom. The counter array is reused when its size already fits and is released
// when the source has none.
template <typename T>
void stats_histogram<T>::copy_from(const stats_histogram& other) {
    if (other.counts_ && (!counts_ || level_count_ != other.level_count_)) {
        delete[] counts_;
        counts_ = new int32_t[other.level_count_ + 1];
    } else if (!other.counts_) {
        delete[] counts_;
        counts_ = nullptr;
    }
    levels_ = other.levels_;
    level_count_ = other.level_count_;
    if (counts_) std::memcpy(counts_, other.counts_, sizeof(int32_t) * (level_count_ + 1));
}

template <typename T>
std::string stats_histogram<T>::text() const {
    std::string out;
    if (!counts_) return out;
    for (int i = 0; i <= level_count_; ++i) {
        if (i) out += ", ";
        out += std::to_string(counts_[i]);
    }
    return out;
}

template class stats_histogram<int32_t>;
template class stats_histogram<int64_t>;
template class stats_histogram<double>;

std::string stats_ring_braces(int head, int count, int capacity, int allocated) {
    char buf[96];
    snprintf(buf, sizeof buf, " {h:%d c:%d m:%d a:%d}", head, count, capacity, allocated);
    return buf;
}

// ---- assignments under decorated names

void assign_suffixed_attribute(compat_lodax::Lodax& ad, const char* prefix, const char* name, int value) {
    ad.AssignValue(joined(prefix, name).c_str(), value);
}
void assign_suffixed_attribute(compat_lodax::Lodax& ad, const char* prefix, const char* name, double value) {
    ad.AssignValue(joined(prefix, name).c_str(), value);
}
void assign_suffixed_attribute(compat_lodax::Lodax& ad, const char* prefix, const char* name, const char* value) {
    ad.AssignValue(joined(prefix, name).c_str(), value);
}

// ---- peak value

template <typename T>
void stats_peak_value<T>::Publish(compat_lodax::Lodax& ad, const char* name, int flags) const {
    // Zero flags mean the value under the plain name and the peak under the name with "Peak"
    // added. Without SP_DECORATE both use the plain name, and the peak is assigned last.
    int g = flags ? flags : SP_VALUE | SP_RECENT | SP_DECORATE;
    if (g & SP_VALUE) assign(ad, name, value);
    if (g & SP_RECENT) assign(ad, (g & SP_DECORATE) ? joined(name, "Peak") : std::string(name), peak);
}

template <typename T>
void stats_peak_value<T>::Unpublish(compat_lodax::Lodax& ad, const char* name) const {
    ad.Delete(name);
    ad.Delete(joined(name, "Peak"));
}

template struct stats_peak_value<int32_t>;

// ---- windowed entries

template <typename T>
std::string stats_windowed<T>::debug_text() const {
    std::string out = number_text(value) + " " + number_text(recent) + window.braces();
    if (window.has_storage()) {
        for (int i = 0; i < window.allocated(); ++i) {
            out += i == 0 ? "[" : i == window.capacity() ? "|" : ",";
            out += number_text(window.at_index(i));
        }
        out += "]";
    }
    return out;
}

// number_text has no overload for a summary, so the general body would not compile for this type.
template <>
std::string stats_windowed<sample_summary>::debug_text() const {
    return std::string();
}

template <typename T>
void stats_windowed<T>::Publish(compat_lodax::Lodax& ad, const char* name, int flags) const {
    // The default replaces only a flag word of zero. Passing a single modifier such as
    // SP_SKIP_ZERO switches the default off, and then neither value nor recent is written unless
    // its own bit is set too.
    int g = flags ? flags : SP_VALUE | SP_RECENT | SP_DECORATE;
    if constexpr (std::is_same<T, sample_summary>::value) {
        if ((g & SP_SKIP_ZERO) && value.count == 0) return;
        std::string recent_name = (g & SP_DECORATE) ? joined("Recent", name) : std::string(name);
        // A summary gets its full set of attributes only when a detail layout or a level above
        // basic is requested; otherwise just the two averages are published.
        if ((g & SP_DETAIL_MASK) || (g & SP_LEVEL_MASK) > SP_LEVEL_BASIC) {
            if (g & SP_VALUE) publish_summary_detail(ad, name, value, g);
            if (g & SP_RECENT) publish_summary_detail(ad, recent_name.c_str(), recent, g);
        } else {
            if (g & SP_VALUE) assign(ad, name, value.Average());
            if (g & SP_RECENT) assign(ad, recent_name, recent.Average());
        }
    } else {
        // Only the lifetime value is tested, so a zero there also suppresses the recent value and
        // the debug text.
        if ((flags & SP_SKIP_ZERO) && is_zero(value)) return;
        if (g & SP_VALUE) assign(ad, name, value);
        if (g & SP_RECENT) assign(ad, (g & SP_DECORATE) ? joined("Recent", name) : std::string(name), recent);
        if (flags & SP_DEBUG) {
            std::string debug_name = (flags & SP_DECORATE) ? joined(name, "Debug") : std::string(name);
            ad.AssignValue(debug_name.c_str(), debug_text().c_str());
        }
    }
}

template <typename T>
void stats_windowed<T>::Unpublish(compat_lodax::Lodax& ad, const char* name) const {
    std::string recent_name = joined("Recent", name);
    ad.Delete(name);
    ad.Delete(recent_name);
    if constexpr (std::is_same<T, sample_summary>::value) {
        // The flags used for publishing are not passed in, so these suffixes are deleted for both
        // names whether or not they were written.
        for (const char* suffix : {"Count", "Sum", "Avg", "Min", "Max", "Std"}) {
            ad.Delete(recent_name + suffix);
            ad.Delete(joined(name, suffix));
        }
    }
}

template class stats_windowed<int32_t>;
template class stats_windowed<int64_t>;
template class stats_windowed<double>;
// Not the whole class: a summary cannot be Set.
template void stats_windowed<sample_summary>::Publish(compat_lodax::Lodax&, const char*, int) const;
template void stats_windowed<sample_summary>::Unpublish(compat_lodax::Lodax&, const char*) const;

// ---- windowed histograms

template <typename T>
void stats_windowed_histogram<T>::Add(T x) {
    value.Add(x);
    if (window.capacity() > 0) {
        // Head needs a slot to refer to, so the first sample after an empty ring opens one.
        if (window.count() == 0) window.PushEmpty();
        stats_histogram<T>& head = window.Head();
        // A slot may still be without levels, and a histogram without levels drops its samples, so
        // the slot takes over the lifetime histogram's pointer first. Sharing that pointer is also
        // what lets Accumulate sum the slots later.
        if (!head.levels() && value.levels()) head.SetLevels(value.levels(), value.level_count());
        head.Add(x);
        recent_stale = true;
    }
}

// Opens n fresh slots, pushing older ones towards the end of the window. The recent total may
// still include slots that have just left, so it is marked stale.
template <typename T>
void stats_windowed_histogram<T>::AdvanceSlots(int n) {
    if (n <= 0) return;
    if (window.capacity() > 0) {
        for (int i = 0; i < n; ++i) window.PushEmpty();
    }
    recent_stale = true;
}

// Rebuilds the total from the slots in the window when it is stale and returns it directly
// otherwise. Clear keeps the levels, and slots that never received any are passed over by
// Accumulate.
template <typename T>
const stats_histogram<T>& stats_windowed_histogram<T>::Recent() {
    if (recent_stale) {
        recent.Clear();
        for (int k = 0; k < window.count(); ++k) recent.Accumulate(window[k]);
        recent_stale = false;
    }
    return recent;
}

// Being const, this prints the recent histogram as it was last summed, without calling Recent.
// Publish with SP_RECENT refreshes it before the debug text is made.
template <typename T>
std::string stats_windowed_histogram<T>::debug_text() const {
    std::string out = "(" + value.text() + ") (" + recent.text() + ")" + window.braces();
    if (window.has_storage()) {
        for (int i = 0; i < window.allocated(); ++i) {
            out += i == 0 ? "[(" : i == window.capacity() ? ")|(" : ") (";
            out += window.at_index(i).text();
        }
        out += ")]";
    }
    return out;
}

template <typename T>
void stats_windowed_histogram<T>::Publish(compat_lodax::Lodax& ad, const char* name, int flags) {
    int g = flags ? flags : SP_VALUE | SP_RECENT | SP_DECORATE;
    // "Zero" here means that no levels are set; a histogram with levels is published even when all
    // its counts are zero.
    if ((flags & SP_SKIP_ZERO) && !value.levels()) return;
    if (g & SP_VALUE) ad.AssignValue(name, value.text().c_str());
    if (g & SP_RECENT) {
        std::string recent_name = (g & SP_DECORATE) ? joined("Recent", name) : std::string(name);
        ad.AssignValue(recent_name.c_str(), Recent().text().c_str());
    }
    if (flags & SP_DEBUG) {
        std::string debug_name = (flags & SP_DECORATE) ? joined(name, "Debug") : std::string(name);
        ad.AssignValue(debug_name.c_str(), debug_text().c_str());
    }
}

template <typename T>
void stats_windowed_histogram<T>::Unpublish(compat_lodax::Lodax& ad, const char* name) const {
    ad.Delete(name);
    ad.Delete(joined("Recent", name));
}

template class stats_windowed_histogram<int32_t>;
template class stats_windowed_histogram<int64_t>;
template class stats_windowed_histogram<double>;

// ---- count and runtime

void stats_count_and_runtime::Publish(compat_lodax::Lodax& ad, const char* name, int flags) const {
    // SP_SKIP_ZERO is the only flag looked at, and it needs both counts to be zero: an entry idle
    // in the window but used earlier is still published. Otherwise all four attributes are
    // written.
    if ((flags & SP_SKIP_ZERO) && count.value == 0 && count.recent == 0) return;
    std::string recent_name = joined("Recent", name);
    assign(ad, name, count.value);
    assign(ad, recent_name, count.recent);
    assign(ad, joined(name, "Runtime"), runtime.value);
    assign(ad, recent_name + "Runtime", runtime.recent);
}

void stats_count_and_runtime::Unpublish(compat_lodax::Lodax& ad, const char* name) const {
    std::string recent_name = joined("Recent", name);
    ad.Delete(name);
    ad.Delete(recent_name);
    ad.Delete(recent_name + "Runtime");
    ad.Delete(joined(name, "Runtime"));
}

// ---- configuration of what to publish

int parse_publish_flags(const char* text, const char* category, const char* alternate, int defaults) {
    // A missing text and an empty one differ: null gives the defaults, while "" switches
    // publication off like NONE.
    if (!text || ascii_stricmp(text, "DEFAULT") == 0) return defaults;
    if (!*text || ascii_stricmp(text, "NONE") == 0) return 0;
    // Each item has the form CATEGORY or CATEGORY:OPTIONS. Items for other categories are ignored,
    // and if none applies the result stays 0.
    int result = 0;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r' || *p == '\n') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\r' && *p != '\n') ++p;
        std::string item(start, p);
        size_t colon = item.find(':');
        if (colon != std::string::npos && colon > 63) continue;
        std::string cat = item.substr(0, colon);
        bool applies = (category && ascii_stricmp(cat.c_str(), category) == 0) ||
                       (alternate && ascii_stricmp(cat.c_str(), alternate) == 0) ||
                       ascii_stricmp(cat.c_str(), "DEFAULT") == 0 || ascii_stricmp(cat.c_str(), "ALL") == 0;
        if (!applies) continue;
        // Every matching item starts again from the defaults and replaces the result of earlier
        // ones, so in "ALL:Z DEFAULT" the second item wins and the Z is lost. Specific items
        // therefore belong after general ones.
        int flags = defaults;
        if (colon != std::string::npos) {
            const char* opt = item.c_str() + colon + 1;
            if (ascii_stricmp(opt, "NONE") == 0) {
                flags = 0;
            } else {
                bool negate = false;
                const char* invalid = nullptr;
                for (const char* c = opt; *c; ++c) {
                    if (*c >= '0' && *c <= '3') {
                        // Only the two level bits are kept, so the number is
                        // read modulo 4 and never overflows.
                        int level = 0;
                        for (const char* d = c; *d >= '0' && *d <= '9'; ++d) level = (level * 10 + (*d - '0')) % 4;
                        flags = (flags & ~SP_LEVEL_MASK) | ((level << 16) & SP_LEVEL_MASK);
                        continue;
                    }
                    int bit = 0;
                    bool letter_clears = false;
                    switch (*c) {
                        // The mark stays in force for all letters after it in the same item, so
                        // "!RD" clears both bits. The continue goes on with the next character.
                        case '!': negate = true; continue;
                        case 'R':
                        case 'r': bit = SP_GATE_RECENT; break;
                        case 'D':
                        case 'd': bit = SP_GATE_DEBUG; break;
                        case 'Z':
                        case 'z': bit = SP_SKIP_ZERO; break;
                        case 'L':
                        case 'l':
                            bit = SP_NO_LIFETIME;
                            letter_clears = true;
                            break;
                        default:
                            // Only the first bad character is remembered, for a single log line;
                            // the remaining options still take effect.
                            if (!invalid) invalid = c;
                            continue;
                    }
                    // R, D and Z set their bit, and L clears its bit because that bit means "no
                    // lifetime"; a preceding '!' reverses either. For "L" the two flags differ, so
                    // the bit is cleared; for "!L" they are equal, so it is set.
                    flags = letter_clears == negate ? (flags | bit) : (flags & ~bit);
                }
                if (invalid) {
                    dprintf(D_ALWAYS,
                            "Option '%s' invalid in '%s' when parsing statistics to publish. effect is %08X\n", invalid,
                            item.c_str(), flags);
                }
            }
        }
        dprintf(D_FULLDEBUG, "'%s' gives flags %08X for %s statistics\n", item.c_str(), flags,
                category ? category : "");
        result = flags;
    }
    return result;
}

// Moves the clock state forward and returns how many whole quanta have passed since tick_time. A
// zero last_update marks the first call, which only sets the starting times and leaves lifetime
// untouched.
int stats_tick(int64_t now, int window_seconds, int quantum, int64_t start_time, int64_t& last_update,
               int64_t& tick_time, int64_t& lifetime, int64_t& recent_lifetime) {
    if (now == 0) now = clock_services().now();
    if (last_update == 0) {
        last_update = tick_time = now;
        recent_lifetime = 0;
        return 0;
    }
    int quanta = 0;
    if (now != last_update) {
        int64_t d = now - tick_time;
        if (quantum > 0 && d >= quantum) {
            // The remainder is carried over so that ticks do not drift. With quantum 60, tick_time
            // 1000 and now 1130, d is 130: two quanta are returned and tick_time becomes 1120,
            // leaving 10 seconds towards the next one.
            tick_time = now - (d % quantum);
            quanta = static_cast<int>(d / quantum);
        }
        recent_lifetime += now - last_update;
        // The recent values cover no more than the window, so the time they span is capped at its
        // length.
        if (recent_lifetime > window_seconds) recent_lifetime = window_seconds;
        last_update = now;
    }
    lifetime = now - start_time;
    return quanta;
}

// ---- histogram level lists

namespace {

const char* skip_blanks(const char* p) {
    while (*p && ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// The unit after a number at p: its multiplier, p moved past it.
typedef int64_t (*UnitReader)(const char*& p);

// The prefix must be a capital, while the B after it may be in either case: "4Kb" gives 4096. With
// "10k" the k is left unread, and parse_levels then rejects it as the start of the next item.
int64_t size_unit(const char*& p) {
    int64_t multiplier = 1;
    switch (*p) {
        case 'K': multiplier = 1024LL; break;
        case 'M': multiplier = 1048576LL; break;
        case 'G': multiplier = 1073741824LL; break;
        case 'T': multiplier = 1099511627776LL; break;
        default: break;
    }
    if (multiplier != 1) ++p;
    if (*p == 'B' || *p == 'b') ++p;
    return multiplier;
}

// Consumes the letters of `rest` that follow, in order, in any case.
void take_letters(const char*& p, const char* rest) {
    for (; *rest && ascii_toupper(static_cast<unsigned char>(*p)) == *rest; ++rest) ++p;
}

// A missing unit means seconds. Case does not matter and the word may be cut short, so "2h" and
// "2HR" both give 7200. Letters beyond the short form, such as the S of "DAYS", stay unread and
// fail as the next item.
int64_t time_unit(const char*& p) {
    switch (ascii_toupper(static_cast<unsigned char>(*p))) {
        case 'S':
            ++p;
            take_letters(p, "EC");
            return 1;
        case 'M':
            ++p;
            take_letters(p, "IN");
            return 60;
        case 'H':
            ++p;
            take_letters(p, "R");
            return 3600;
        case 'D':
            ++p;
            take_letters(p, "AY");
            return 86400;
        default: return 1;
    }
}

// Reads numbers with optional units into values; "64Kb, 1M" with size units gives 65536 and
// 1048576. Blanks may stand between number and unit, and the comma between items is optional. A
// null or blank text gives 0 items.
int parse_levels(const char* who, const char* text, int64_t* values, int capacity, UnitReader unit) {
    if (!text) text = "";
    int count = 0;
    const char* p = skip_blanks(text);
    while (*p) {
        const char* item = p;
        bool valid = *p >= '0' && *p <= '9';
        int64_t number = 0;
        for (; valid && *p >= '0' && *p <= '9'; ++p) {
            // Tests before multiplying, because signed overflow is undefined in C++ and could not
            // be detected reliably afterwards.
            if (number > (INT64_MAX - (*p - '0')) / 10) {
                valid = false;
                break;
            }
            number = number * 10 + (*p - '0');
        }
        int64_t multiplier = 1;
        if (valid) {
            p = skip_blanks(p);
            multiplier = unit(p);
            // Ensures that the product stored below fits in 64 bits; the multiplier is at least 1,
            // so the division is defined.
            valid = number <= INT64_MAX / multiplier;
        }
        if (!valid) {
            VARKEL_CONFIG_FATAL("Invalid input to %s at offset %d in '%s'", who, static_cast<int>(item - text), text);
        }
        p = skip_blanks(p);
        if (*p == ',') ++p;
        // Items beyond the capacity are counted but not stored. The result can therefore exceed
        // the capacity, which tells a caller how large the array has to be.
        if (count < capacity) values[count] = number * multiplier;
        ++count;
        p = skip_blanks(p);
    }
    return count;
}

}  // namespace

int ParseSizes(const char* text, int64_t* values, int capacity) {
    return parse_levels("ParseSizes", text, values, capacity, size_unit);
}

int ParseTimes(const char* text, int64_t* values, int capacity) {
    return parse_levels("ParseTimes", text, values, capacity, time_unit);
}

void PrintSizes(std::string&, const int64_t*, int) {
    stats_fatal(__LINE__, "stats_histogram::PrintSizes not implemented");
}

void PrintTimes(std::string&, const int64_t*, int) {
    stats_fatal(__LINE__, "stats_histogram::PrintTimes not implemented");
}
