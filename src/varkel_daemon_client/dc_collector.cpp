// The collector handle and the process-wide avoidance table (see the header).
#include "varkel_daemon_client/dc_collector.h"

#include <map>
#include <mutex>
#include <string>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/time/paced_schedule.h"

namespace {

std::mutex& avoidance_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Built on first use and never torn down: handles may outlive any order of
// static destruction.
std::map<std::string, PacedSchedule>& avoidance_table() {
    static auto* table = new std::map<std::string, PacedSchedule>();
    return *table;
}

PacedSchedule& avoidance_entry(const char* address) {
    auto& table = avoidance_table();
    const std::string key = address ? address : "";
    auto found = table.find(key);
    if (found != table.end()) return found->second;
    PacedSchedule& entry = table[key];
    entry.setFraction(0.01);
    entry.setIntervalCeiling(param_get_int("DEAD_COLLECTOR_MAX_AVOIDANCE_TIME", 3600));
    entry.setInitialInterval(0);
    return entry;
}

}  // namespace

void reset_collector_avoidance() {
    std::lock_guard<std::mutex> lock(avoidance_mutex());
    avoidance_table().clear();
}

DCCollector::DCCollector(const char* name, UpdateType type) : Daemon(DAEMON_COLLECTOR, name, nullptr), update_type_(type) {}

DCCollector::DCCollector(const DCCollector& other) = default;
DCCollector& DCCollector::operator=(const DCCollector& other) = default;
DCCollector::~DCCollector() = default;

void DCCollector::noteQueryStarted() { read_precise_clock(&query_start_seconds_, &query_start_microseconds_); }

void DCCollector::noteQueryFinished(bool success) {
    std::lock_guard<std::mutex> lock(avoidance_mutex());
    PacedSchedule& entry = avoidance_entry(addr());
    if (success) {
        entry.reset();
        return;
    }
    PreciseTime now{0, 0};
    read_precise_clock(&now.seconds, &now.microseconds);
    entry.recordRun(PreciseTime{query_start_seconds_, query_start_microseconds_}, now);
    const int64_t avoid = entry.secondsUntilNextStart();
    if (avoid > 0) {
        const char* who = name();
        dprintf(D_ALWAYS, "Will avoid querying collector %s %s for %us if an alternative succeeds.\n",
                who ? who : "", addr() ? addr() : "", static_cast<unsigned>(avoid));
    }
}

bool DCCollector::isBlacklisted() {
    std::lock_guard<std::mutex> lock(avoidance_mutex());
    return avoidance_entry(addr()).secondsUntilNextStart() > 0;
}
