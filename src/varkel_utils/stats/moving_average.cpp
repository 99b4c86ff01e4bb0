// Horizon parsing, horizon adoption, the exponential update and the
// publication of moving and rate averages.
#include "varkel_utils/stats/moving_average.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ascii_text.h"
#include "platform/clock_seam.h"
#include "varkel_utils/record/compat_lodax.h"

// A null name is stored as an empty label. Both cache fields of the new horizon start at zero, so
// the first Update computes its own weight.
void stats_ema_config::add(int64_t seconds, const char* name) {
    ema_horizon h;
    h.horizon = seconds;
    h.horizon_label = name ? name : "";
    horizons.push_back(h);
}

// A null other list counts as different, which lets ConfigureHorizons pass the old list without
// testing it first. The order matters because entry states are matched to horizons by index.
bool stats_ema_config::sameAs(const stats_ema_config* other) const {
    if (!other || other->horizons.size() != horizons.size()) return false;
    for (size_t i = 0; i < horizons.size(); ++i) {
        if (horizons[i].horizon != other->horizons[i].horizon) return false;
    }
    return true;
}

// The text is read as pairs separated by blanks or commas, and a name is whatever stands before
// the next colon. A null text stops the process, while an empty one succeeds with an empty list.
bool parse_ema_horizons(const char* text, classy_counted_ptr<stats_ema_config>& config, std::string& error) {
    if (!text) stats_fatal(1395, "Assertion ERROR on (%s)", "ema_conf");
    stats_ema_config* fresh = new stats_ema_config;
    // The counted pointer takes the new list before parsing starts, so the early returns need no
    // cleanup and the caller's previous list is already replaced if the text turns out to be bad.
    config = fresh;
    const char* p = text;
    for (;;) {
        while (*p && (ascii_isspace(*p) || *p == ',')) ++p;
        if (!*p) return true;
        const char* colon = strchr(p, ':');
        if (!colon) break;
        std::string name(p, colon);
        const char* digits = colon + 1;
        while (*digits && ascii_isspace(*digits)) ++digits;
        if (*digits == '+' || *digits == '-') ++digits;
        // strtoll would turn a missing number into 0 without an error, so a digit is required
        // here, after an optional sign.
        if (!ascii_isdigit(*digits)) break;
        char* end = nullptr;
        // strtoll leaves errno alone on success, so a stale ERANGE would otherwise reject a good
        // number.
        errno = 0;
        long long seconds = strtoll(colon + 1, &end, 10);
        if (errno == ERANGE) break;
        // The number must run up to a separator or the end: "4m:240x" is refused.
        if (*end && !ascii_isspace(*end) && *end != ',') break;
        fresh->add(seconds, name.c_str());
        p = end;
    }
    error = "expecting NAME1:SECONDS1 NAME2:SECONDS2 ...";
    return false;
}

// Adopts a new horizon list and carries over the averages whose seconds also occur in the old one.
// Going from 240, 1200 to 1200, 14400, the new state 0 takes the old state 1 and the new state 1
// starts from zero. A null list drops all states.
template <typename T, bool rate>
void StatsEmaEntry<T, rate>::ConfigureHorizons(const classy_counted_ptr<stats_ema_config>& fresh) {
    classy_counted_ptr<stats_ema_config> old = config;
    config = fresh;
    // The new list is adopted even when its seconds match, because its labels may differ; the
    // states still line up by index and stay.
    if (fresh && fresh->sameAs(old.get())) return;
    std::vector<ema_state> old_states = ema;
    size_t n = fresh ? fresh->horizons.size() : 0;
    ema.assign(n, ema_state());
    if (!old) return;
    for (size_t i = n; i-- > 0;) {
        for (size_t j = old->horizons.size(); j-- > 0;) {
            if (old->horizons[j].horizon == fresh->horizons[i].horizon) {
                if (j < old_states.size()) ema[i] = old_states[j];
                break;
            }
        }
    }
}

// The clock restarts at the present, so the next interval does not reach back before the clear.
// The horizons stay configured.
template <typename T, bool rate>
void StatsEmaEntry<T, rate>::Clear() {
    value = 0;
    recent_sum_ = 0;
    last_update = clock_services().now();
    for (ema_state& s : ema) s = ema_state();
}

// Each average moves toward the sample by 1 - exp(-interval / horizon). With 60 seconds passed and
// a horizon of 240 the weight is about 0.221, so an average of 0 fed a value of 10 becomes about
// 2.21. For the rate kind, 120 added in those 60 seconds gives a sample of 2.
template <typename T, bool rate>
void StatsEmaEntry<T, rate>::Update(int64_t now) {
    if (config && last_update < now) {
        int64_t interval = now - last_update;
        for (size_t i = ema.size(); i-- > 0;) {
            if (i >= config->horizons.size()) continue;
            ema_horizon& h = config->horizons[i];
            // The interval is above zero here, so the initial cached interval of 0 cannot match
            // and the weight is computed before its first use.
            if (h.last_alpha_interval != interval) {
                h.last_alpha_interval = interval;
                h.last_alpha = 1.0 - std::exp(-static_cast<double>(interval) / static_cast<double>(h.horizon));
            }
            ema_state& s = ema[i];
            s.fed_seconds += interval;
            double sample =
                rate ? static_cast<double>(recent_sum_) / static_cast<double>(interval) : static_cast<double>(value);
            s.ema = (1.0 - h.last_alpha) * s.ema + h.last_alpha * sample;
        }
    }
    // This moves even without horizons, so a list configured later is first fed from the latest
    // update, not from an older one.
    last_update = now;
    if (rate) recent_sum_ = 0;
}

// The slot count only tells whether time has passed; the weight comes from the clock, so advancing
// by three slots makes one update, not three.
template <typename T, bool rate>
void StatsEmaEntry<T, rate>::AdvanceSlots(int n) {
    if (n > 0) Update(clock_services().now());
}

template <typename T, bool rate>
bool StatsEmaEntry<T, rate>::HasEMAHorizonNamed(const char* name) const {
    if (!config || !name) return false;
    for (const ema_horizon& h : config->horizons) {
        if (h.horizon_label == name) return true;
    }
    return false;
}

// An unknown name gives 0, the same as an average that is 0; HasEMAHorizonNamed tells the two
// apart. Labels are compared with case.
template <typename T, bool rate>
double StatsEmaEntry<T, rate>::EMAValue(const char* name) const {
    if (!config || !name) return 0;
    for (size_t i = 0; i < config->horizons.size() && i < ema.size(); ++i) {
        if (config->horizons[i].horizon_label == name) return ema[i].ema;
    }
    return 0;
}

template <typename T, bool rate>
std::string StatsEmaEntry<T, rate>::ShortestHorizonEMAName() const {
    if (!config) return std::string();
    const ema_horizon* best = nullptr;
    for (const ema_horizon& h : config->horizons) {
        if (!best || h.horizon <= best->horizon) best = &h;
    }
    return best ? best->horizon_label : std::string();
}

// The first state is taken whatever its sign, so negative averages give a negative result; 0 is
// returned when there are no states.
template <typename T, bool rate>
double StatsEmaEntry<T, rate>::BiggestEMAValue() const {
    double biggest = 0;
    bool first = true;
    for (const ema_state& s : ema) {
        if (first || s.ema > biggest) biggest = s.ema;
        first = false;
    }
    return biggest;
}

template <typename T, bool rate>
std::string StatsEmaEntry<T, rate>::horizon_name(const char* name, const ema_horizon& h, int flags) const {
    char buf[512];
    if (!rate) {
        snprintf(buf, sizeof buf, "%s_%s", name, h.horizon_label.c_str());
        return buf;
    }
    // Seconds spent per second is a load, so "BusySeconds" with label "4m" becomes "BusyLoad_4m",
    // while "Jobs" becomes "JobsPerSecond_4m".
    size_t len = strlen(name);
    if ((flags & SP_DECORATE_LOAD) && len >= 7 && strcmp(name + len - 7, "Seconds") == 0) {
        snprintf(buf, sizeof buf, "%.*sLoad_%s", static_cast<int>(len - 7), name, h.horizon_label.c_str());
    } else {
        snprintf(buf, sizeof buf, "%sPerSecond_%s", name, h.horizon_label.c_str());
    }
    return buf;
}

template <typename T, bool rate>
void StatsEmaEntry<T, rate>::Publish(compat_lodax::Lodax& ad, const char* name, int flags) const {
    // Flags of 0 select the defaults: decorated averages for both kinds, plus the running total
    // for the rate kind only.
    int g = flags ? flags : (rate ? 0x303 : 0x302);
    if (g & SP_VALUE) ad.AssignValue(name, value);
    if (!(g & SP_RECENT) || !config) return;
    bool decorated = (g & (SP_DECORATE | SP_DECORATE_LOAD)) != 0;
    // Without decoration all horizons share one name, and walking backwards assigns the first
    // listed horizon last.
    for (size_t i = ema.size(); i-- > 0;) {
        if (i >= config->horizons.size()) continue;
        const ema_horizon& h = config->horizons[i];
        bool mature = ema[i].fed_seconds >= h.horizon;
        // An average fed for less than its horizon still leans on its zero start, so under
        // decoration it is held back unless the full level is asked for.
        if (decorated && !mature && (g & SP_LEVEL_MASK) != SP_LEVEL_ALL) continue;
        std::string attr = (g & SP_DECORATE) ? horizon_name(name, h, g) : std::string(name);
        ad.AssignValue(attr.c_str(), ema[i].ema);
    }
}

template <typename T, bool rate>
void StatsEmaEntry<T, rate>::Unpublish(compat_lodax::Lodax& ad, const char* name) const {
    ad.Delete(name);
    if (!config) return;
    // The "Seconds" test is made on the name alone, whatever the flags.
    for (const ema_horizon& h : config->horizons) ad.Delete(horizon_name(name, h, SP_DECORATE_LOAD));
}

// The member bodies live in this source file, so other files can link only against the value types
// instantiated here; a new type needs its own line.
template class StatsEmaEntry<int32_t, false>;
template class StatsEmaEntry<double, false>;
template class StatsEmaEntry<int32_t, true>;
template class StatsEmaEntry<double, true>;
