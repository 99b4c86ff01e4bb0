// DCCollector: the handle of one collector.  Besides what a daemon handle
// does, it remembers, process-wide and per collector address, which
// collectors recently failed to answer a query, so that a collector list
// can avoid them for a while (CollectorAvoidanceTable).
//
// Invariants:
// - every handle of the same address shares one avoidance entry; entries
//   live for the whole process (reset_collector_avoidance clears them for
//   tests);
// - avoidance is paced: a failed query keeps the collector avoided for 100
//   times its (smoothed) length, at most DEAD_COLLECTOR_MAX_AVOIDANCE_TIME
//   seconds; a successful one ends it at once.
#ifndef VARKEL_DAEMON_CLIENT_DC_COLLECTOR_H
#define VARKEL_DAEMON_CLIENT_DC_COLLECTOR_H

#include <cstdint>

#include "varkel_daemon_client/daemon.h"

class DCCollector : public Daemon {
public:
    // How updates reach the collector: the configured transport, UDP or TCP.
    enum UpdateType { CONFIG = 0, UDP = 1, TCP = 2, CONFIG_VIEW = 3 };

    explicit DCCollector(const char* name = nullptr, UpdateType type = CONFIG);
    DCCollector(const DCCollector& other);
    DCCollector& operator=(const DCCollector& other);
    ~DCCollector() override;

    UpdateType updateType() const { return update_type_; }

    // Query bookkeeping for the avoidance table.
    void noteQueryStarted();
    void noteQueryFinished(bool success);
    bool isBlacklisted();

private:
    UpdateType update_type_;
    int32_t query_start_seconds_ = 0;
    int32_t query_start_microseconds_ = 0;
};

// Forgets every collector's avoidance (tests).
void reset_collector_avoidance();

#endif
