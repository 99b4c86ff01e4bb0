// DCCollector: the handle of one collector.  Besides what a daemon handle
// does, it sends record updates to its collector, stamped with the sender's
// start and reconfiguration times and a per-record sequence number, over
// UDP or over a TCP connection it keeps between updates; updates can be
// queued so that they go out through the framework's loop without blocking
// the sender.  It also remembers, process-wide and per collector address,
// which collectors recently failed to answer a query, so that a collector
// list can avoid them for a while (CollectorAvoidanceTable).
//
// Invariants:
// - every handle of the same address shares one avoidance entry; entries
//   live for the whole process (reset_collector_avoidance clears them for
//   tests);
// - avoidance is paced: a failed query keeps the collector avoided for 100
//   times its (smoothed) length, at most DEAD_COLLECTOR_MAX_AVOIDANCE_TIME
//   seconds; a successful one ends it at once;
// - the queue of pending updates holds at most one update being started
//   (the front); those behind it wait for its completion, which sends them
//   over the kept TCP socket or starts the next.  A handle destroyed with a
//   start in flight leaves that update to its completion and frees the rest
//   unsent;
// - a kept TCP socket is never written once it polls readable: the collector
//   never writes on it, so readable means it closed (or misbehaved).
#ifndef VARKEL_DAEMON_CLIENT_DC_COLLECTOR_H
#define VARKEL_DAEMON_CLIENT_DC_COLLECTOR_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "varkel_daemon_client/daemon.h"
#include "varkel_utils/tables/command_numbers.h"

class ErrorStack;
class ReliSock;
class Sock;
class DCCollector;

// One record's update sequence: the number sent with its updates and when
// it last advanced.
struct UpdateSequenceEntry {
    int64_t sequence = 0;
    int64_t last_advance = 0;
};

// Per collector list: a record's identity (Name, MyType and Machine joined
// by line feeds, a missing one empty) to its sequence entry.
class UpdateSequenceTable {
public:
    static std::string keyOf(const compat_lodax::Lodax& record);
    // The entry of the record's key, or null.
    UpdateSequenceEntry* find(const compat_lodax::Lodax& record);
    std::map<std::string, UpdateSequenceEntry> entries;
};

// The entry of the record's key, created ({0, 0}) when missing.
UpdateSequenceEntry& update_sequence_entry(UpdateSequenceTable& table, const compat_lodax::Lodax& record);

// One queued update.  Creating one appends it to its collector's queue;
// destroying one frees its copies and, while it still has a collector,
// takes it off that queue.
class PendingUpdate {
public:
    PendingUpdate(DCCollector* collector, int command, int stream_type, const compat_lodax::Lodax* record,
                  const compat_lodax::Lodax* private_record);
    PendingUpdate(const PendingUpdate&) = delete;
    PendingUpdate& operator=(const PendingUpdate&) = delete;
    ~PendingUpdate();

    int command;
    int stream_type;
    std::unique_ptr<compat_lodax::Lodax> record;
    std::unique_ptr<compat_lodax::Lodax> private_record;
    // Null once the collector handle is gone.
    DCCollector* collector;

    // Updates alive in the process (queued or in flight), for leak checks.
    static int liveCount();
};

class DCCollector : public Daemon {
public:
    enum UpdateType { UPDATE_UDP = 0, UPDATE_TCP = 1, UPDATE_CONFIGURED = 2, UPDATE_CONFIGURED_VIEW = 3 };

    explicit DCCollector(const char* name = nullptr, UpdateType type = UPDATE_CONFIGURED);
    DCCollector(const DCCollector& other);
    DCCollector& operator=(const DCCollector& other);
    ~DCCollector() override;

    UpdateType updateType() const { return update_type_; }
    bool usesTcp() const { return use_tcp_; }
    const char* destinationText() const { return destination_.get(); }
    int64_t startTime() const { return start_time_; }
    int64_t reconfigTime() const { return reconfig_time_; }
    // The TCP connection kept from the last update, or null.
    ReliSock* keptSocket() const { return kept_sock_.get(); }
    int pendingUpdates() const { return static_cast<int>(pending_.size()); }

    void reconfigure();
    void chooseTransport();
    void buildDestinationText();
    void logTransport();

    // Sends the update (the records are stamped in place); `table` is
    // required with a record.  Non-blocking queues it through the
    // framework's loop where one runs.
    bool sendUpdate(int command, compat_lodax::Lodax* record, UpdateSequenceTable* table,
                    compat_lodax::Lodax* private_record, bool non_blocking);
    static bool finishUpdate(DCCollector* collector, Sock* sock, compat_lodax::Lodax* record,
                             compat_lodax::Lodax* private_record);

    // Query bookkeeping for the avoidance table.
    void noteQueryStarted();
    void noteQueryFinished(bool success);
    bool isBlacklisted();

private:
    friend class PendingUpdate;

    void initFields(bool reconfigure);
    void copyFrom(const DCCollector& other);
    bool sendTcpUpdate(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                       bool non_blocking);
    bool startTcpUpdate(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                        bool non_blocking);
    bool sendUdpUpdate(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                       bool non_blocking);
    // The kept socket when it can take an update; a socket that polls
    // readable is dropped first.
    ReliSock* usableKeptSocket();
    // Sends the update's command and records over the kept socket.
    bool sendOnKeptSocket(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record);
    // Destroys every queued update.
    void dropPendingUpdates();
    static void pendingUpdateStarted(bool success, Sock* sock, ErrorStack* errstack, void* data);

    std::unique_ptr<ReliSock> kept_sock_;
    bool use_tcp_ = true;
    bool non_blocking_updates_ = true;
    UpdateType update_type_;
    std::deque<PendingUpdate*> pending_;
    Text destination_;
    int32_t query_start_seconds_ = 0;
    int32_t query_start_microseconds_ = 0;
    int64_t start_time_ = 0;
    int64_t reconfig_time_ = 0;
};

// Forgets every collector's avoidance (tests).
void reset_collector_avoidance();
// Forgets the process start time, so the next handle takes it anew (tests).
void reset_collector_start_time();

#endif
