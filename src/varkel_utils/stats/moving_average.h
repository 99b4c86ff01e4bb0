// Exponential moving averages of a statistic over several horizons.  One
// shared, reference-counted horizon list (stats_ema_config) is parsed from a
// text such as "4m:240 20m:1200 4h:14400"; stats_moving_average keeps the
// average of a value taken at each update, stats_rate_average the average
// rate (amount per second) of what was added between updates.
//
// Invariants: an entry's `ema` has one state per horizon of its `config`, in
// the same order; the smoothing weight of the last interval is cached in the
// shared list, so entries updated with the same interval share one
// exponential; an average is "mature" once it has been fed its horizon's
// seconds.  Single-threaded, like every statistics entry.
#ifndef VARKEL_UTILS_STATS_MOVING_AVERAGE_H
#define VARKEL_UTILS_STATS_MOVING_AVERAGE_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "varkel_utils/stats/generic_stats.h"
#include "varkel_utils/strings/classy_counted_ptr.h"

struct ema_horizon {
    int64_t horizon = 0;
    std::string horizon_label;
    double last_alpha = 0;
    int64_t last_alpha_interval = 0;
};

class stats_ema_config : public ClassyCountedPtr {
public:
    void add(int64_t seconds, const char* name);
    // Same seconds in the same order; names are not compared.
    bool sameAs(const stats_ema_config* other) const;
    std::vector<ema_horizon> horizons;
};

// Replaces `config` by the horizons of the text; false with `error` set
// when the text is not a list of NAME:SECONDS pairs (the horizons read
// before the failure stay in place).
bool parse_ema_horizons(const char* text, classy_counted_ptr<stats_ema_config>& config, std::string& error);

struct ema_state {
    double ema = 0;
    int64_t fed_seconds = 0;
};

// The behaviour both kinds share; `rate` selects the rate average.
template <typename T, bool rate>
class StatsEmaEntry {
public:
    static constexpr int kUnit = (rate ? STATS_CODE_RATE_AVERAGE : STATS_CODE_MOVING_AVERAGE) |
                                 (std::is_same<T, double>::value ? STATS_TYPE_DOUBLE : STATS_TYPE_INT32);

    void ConfigureHorizons(const classy_counted_ptr<stats_ema_config>& config);
    void Clear();
    void Update(int64_t now);
    void AdvanceSlots(int n);

    bool HasEMAHorizonNamed(const char* name) const;
    double EMAValue(const char* name) const;
    // The name of the horizon with the fewest seconds (the last among
    // equals); "" without horizons.
    std::string ShortestHorizonEMAName() const;
    double BiggestEMAValue() const;

    void Publish(compat_lodax::Lodax& ad, const char* name, int flags) const;
    void Unpublish(compat_lodax::Lodax& ad, const char* name) const;

    T value = 0;
    std::vector<ema_state> ema;
    int64_t last_update = 0;
    classy_counted_ptr<stats_ema_config> config;

protected:
    // The published name of one horizon's average.
    std::string horizon_name(const char* name, const ema_horizon& h, int flags) const;
    T recent_sum_ = 0;
};

template <typename T>
class stats_moving_average : public StatsEmaEntry<T, false> {
public:
    void Set(T x) { this->value = x; }
};

template <typename T>
class stats_rate_average : public StatsEmaEntry<T, true> {
public:
    T Add(T x) {
        this->recent_sum_ += x;
        return this->value += x;
    }
    // Records the change of the total as the amount added since the last
    // update, replacing what was gathered in this interval.
    void Set(T x) {
        this->recent_sum_ = x - this->value;
        this->value = x;
    }
    T recent_sum() const { return this->recent_sum_; }
};

#endif
