// Daemon lists and collector lists.  DaemonList is an owning list of daemon
// handles with a cursor; CollectorList holds one collector handle per
// configured collector and queries them in random order until one answers,
// skipping those that recently failed while another remains; it sends
// updates to every collector (updateAll, through each handle's update
// protocol) and advertises records given by name of command (advertise).
//
// Invariants: a list owns its handles and deletes them with itself; the
// cursor starts before the first handle; a query never leaves the list's
// order changed.  The update sequence table is shared by the lists given
// it (a daemon's list and the one that replaces it on reconfiguration) and
// lives as long as the last of them.
#ifndef VARKEL_UTILS_QUERY_DAEMON_LIST_H
#define VARKEL_UTILS_QUERY_DAEMON_LIST_H

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "varkel_daemon_client/daemon_types.h"
#include "varkel_utils/query/varkel_query.h"

class ClientSteps;
class Daemon;
class DCCollector;
class ErrorStack;
class UpdateSequenceTable;
namespace compat_lodax {
class Lodax;
}

class DaemonList {
public:
    DaemonList() = default;
    DaemonList(const DaemonList&) = delete;
    DaemonList& operator=(const DaemonList&) = delete;
    virtual ~DaemonList();

    void append(Daemon* daemon) { daemons_.push_back(daemon); }
    void rewind() { cursor_ = -1; }
    bool next(Daemon*& daemon);
    int count() const { return static_cast<int>(daemons_.size()); }
    bool isEmpty() const { return daemons_.empty(); }
    bool atEnd() const { return cursor_ + 1 >= count(); }
    // The handle at the cursor, or null.
    Daemon* current() const;
    // Deletes the handle at the cursor; the cursor moves back one.
    void deleteCurrent();

    // A collector handle for the collector kind, otherwise a plain handle.
    static Daemon* buildDaemon(daemon_t type, const char* name, const char* pool);
    // Names and pools split at blanks and commas, paired in order.
    bool init(daemon_t type, const char* names, const char* pools = nullptr);

protected:
    std::vector<Daemon*> daemons_;
    int cursor_ = -1;
};

// The records an advertisement sends, handed over one at a time, so a
// caller converts each only when it goes out.
class AdvertisedRecords {
public:
    virtual ~AdvertisedRecords() = default;
    virtual size_t count() = 0;
    // Record `index` into `buffer`, replacing what it held.
    virtual void copyInto(size_t index, compat_lodax::Lodax& buffer) = 0;
};

// How an advertisement ended.
enum class AdvertiseResult {
    kSent,
    kUnknownCommand,         // no collector command of that name
    kCommandNotImplemented,  // UPDATE_MALVEK_AD_WITH_ACK: its acknowledgement is not read
    kCollectorNotLocated,
    kRecordNotSent,
};

class CollectorList : public DaemonList {
public:
    // The named collectors, or the configured ones when names is null,
    // sharing the given sequence table (a new one on first use when none).
    // The caller owns the list.
    static CollectorList* create(const char* names = nullptr, std::shared_ptr<UpdateSequenceTable> table = nullptr);

    // Tries the collectors in random order until one answers (a result code
    // of VarkelQuery::fetchAds); 6 when the list is empty.
    int query(const VarkelQuery& query, VarkelQuery::RecordCallback callback, void* data, ErrorStack* errors);
    // Moves the collectors on the preferred host (this host when null) to
    // the front, keeping their order; -1 when no host name is available.
    int preferLocal(const char* preferred_host = nullptr);

    // Advances the record's sequence number when the table knows it, then
    // sends the update to every collector; how many accepted it.
    int updateAll(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record, bool non_blocking);
    // Sends the records to every collector in list order under the
    // collector command of that name (any case).  Over UDP each record
    // goes in a datagram of its own; over TCP one connection per collector
    // carries them all, the command number sent again before each later
    // record.  DC_NOP then follows on the socket of the last record.  An
    // empty set of records contacts nobody.  The first collector that
    // cannot be located or that refuses a record ends the call; what went
    // out stays sent.
    AdvertiseResult advertise(const char* command_name, bool use_tcp, AdvertisedRecords& records, ClientSteps& steps);
    // The list's sequence table, created on first use.
    const std::shared_ptr<UpdateSequenceTable>& sequenceTable();
    void shareSequenceTable(std::shared_ptr<UpdateSequenceTable> table) { sequence_table_ = std::move(table); }

private:
    // Visits each collector in list order until `visit` answers false;
    // false then.
    bool forEachCollector(const std::function<bool(DCCollector&)>& visit);

    std::shared_ptr<UpdateSequenceTable> sequence_table_;
};

#endif
