// The collector handle: updates with their stamps, transports, the kept TCP
// connection and the queue of non-blocking updates; the process-wide
// avoidance table and start time (see the header).
#include "varkel_daemon_client/dc_collector.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/safe_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/time/paced_schedule.h"

namespace {

// Sends updates to a collector over TCP or UDP and remembers which collectors recently failed
// queries. sendUpdate stamps the records, checks the port and passes them to the chosen transport.
// A blocking update is written at once, while a non-blocking one becomes a PendingUpdate in the
// handle's queue, where only the front one is being started. pendingUpdateStarted finishes that
// one, then drains the queue over the kept connection or starts the next. The avoidance table is
// shared by all handles in the process and guarded by one mutex.
constexpr int kUpdateTimeout = 20;

// Guards the table and also the entries handed out by reference, so callers keep the lock until
// they are done with the entry.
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

// Call with avoidance_mutex held. The settings are applied only when an entry is created, so a
// changed ceiling does not reach existing entries until the table is cleared. Handles without an
// address share one entry.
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

// The process start time every handle stamps its updates with: taken once,
// from the clock, when the first handle is initialised.
int32_t process_start_time = 0;

int32_t collector_start_time() {
    // Zero marks a start time that has not been taken yet.
    if (process_start_time == 0) process_start_time = static_cast<int32_t>(clock_services().now());
    return process_start_time;
}

// Counts the PendingUpdate objects alive, including one whose handle is gone and which still waits
// for its completion.
int live_pending_updates = 0;

const char* peer_or_unknown(Sock* sock) {
    const char* peer = sock ? sock->peer_contact_text() : nullptr;
    return peer ? peer : "unknown";
}

}  // namespace

// Clearing destroys the entries, so a reference from avoidance_entry must not outlive the lock.
void reset_collector_avoidance() {
    std::lock_guard<std::mutex> lock(avoidance_mutex());
    avoidance_table().clear();
}

// The next handle initialised reads the clock again; existing handles keep the start_time_ they
// already copied.
void reset_collector_start_time() { process_start_time = 0; }

// ---------------------------------------------------------------- sequence numbers

std::string UpdateSequenceTable::keyOf(const compat_lodax::Lodax& record) {
    std::string name, type, machine;
    record.LookupString("Name", name);
    record.LookupString("MyType", type);
    record.LookupString("Machine", machine);
    // The newlines keep the fields apart: without them, name "ab" with type "c" would share a key
    // with name "a" and type "bc".
    return name + "\n" + type + "\n" + machine;
}

// Never creates an entry, unlike update_sequence_entry. A record whose key is not in the table
// gives null.
UpdateSequenceEntry* UpdateSequenceTable::find(const compat_lodax::Lodax& record) {
    auto found = entries.find(keyOf(record));
    return found == entries.end() ? nullptr : &found->second;
}

UpdateSequenceEntry& update_sequence_entry(UpdateSequenceTable& table, const compat_lodax::Lodax& record) {
    return table.entries[UpdateSequenceTable::keyOf(record)];
}

// ---------------------------------------------------------------- pending updates

PendingUpdate::PendingUpdate(DCCollector* owner, int cmd, int type, const compat_lodax::Lodax* ad,
                             const compat_lodax::Lodax* private_ad)
    : command(cmd),
      stream_type(type),
      record(ad ? new compat_lodax::Lodax(*ad) : nullptr),
      private_record(private_ad ? new compat_lodax::Lodax(*private_ad) : nullptr),
      collector(owner) {
    ++live_pending_updates;
    // The update queues itself on construction; the callers' test for a queue size of 1 relies on
    // this. It holds copies of the records because the caller's own may change or vanish before
    // the send.
    if (collector) collector->pending_.push_back(this);
}

// Deleting an update also takes it out of its handle's queue. With collector cleared there is no
// queue to touch, which is how the handle's destructor detaches updates.
PendingUpdate::~PendingUpdate() {
    --live_pending_updates;
    if (!collector) return;
    auto& queue = collector->pending_;
    queue.erase(std::remove(queue.begin(), queue.end(), this), queue.end());
}

int PendingUpdate::liveCount() { return live_pending_updates; }

// ---------------------------------------------------------------- handle

DCCollector::DCCollector(const char* name, UpdateType type)
    : Daemon(DAEMON_COLLECTOR, name, nullptr), update_type_(type) {
    initFields(true);
}

DCCollector::DCCollector(const DCCollector& other) : Daemon(other), update_type_(other.update_type_) {
    // Passing false skips reading the configuration, because copyFrom brings the settings over. It
    // also leaves the copy's reconfig_time_ at the process start time, since copyFrom does not
    // carry that field.
    initFields(false);
    copyFrom(other);
}

DCCollector& DCCollector::operator=(const DCCollector& other) {
    // Without this check, self-assignment would close the handle's own kept connection in
    // copyFrom.
    if (this == &other) return *this;
    Daemon::operator=(other);
    copyFrom(other);
    return *this;
}

DCCollector::~DCCollector() {
    kept_sock_.reset();
    // The front update's start is in flight: its completion finishes it
    // without a handle.  Those behind it would never be sent.
    std::deque<PendingUpdate*> queue;
    // Emptying pending_ first and then clearing each collector pointer keeps the deletes below
    // from erasing out of a queue that is being walked.
    queue.swap(pending_);
    for (size_t i = 0; i < queue.size(); ++i) {
        queue[i]->collector = nullptr;
        if (i > 0) delete queue[i];
    }
}

void DCCollector::initFields(bool reconfig) {
    use_tcp_ = true;
    non_blocking_updates_ = true;
    kept_sock_.reset();
    destination_.reset();
    query_start_seconds_ = 0;
    query_start_microseconds_ = 0;
    start_time_ = collector_start_time();
    reconfig_time_ = start_time_;
    if (!reconfig) return;
    // Set before reconfigure, so the time is new even when that returns early for lack of an
    // address.
    reconfig_time_ = clock_services().now();
    reconfigure();
}

void DCCollector::copyFrom(const DCCollector& other) {
    // The connection has a single owner, so a copy starts without one and opens its own when
    // needed. Queued updates likewise stay with the handle that queued them.
    kept_sock_.reset();
    use_tcp_ = other.use_tcp_;
    non_blocking_updates_ = other.non_blocking_updates_;
    update_type_ = other.update_type_;
    destination_ = other.destination_;
    start_time_ = other.start_time_;
}

// The order matters: the address must be located before the transport is chosen and the
// destination text built, and the log line uses both results. If nothing can be located, the
// earlier transport stays.
void DCCollector::reconfigure() {
    non_blocking_updates_ = param_get_bool("NONBLOCKING_COLLECTOR_UPDATE", true);
    if (!addr_.get()) {
        locate(LOCATE_FOR_LOOKUP);
        if (!isConfigured()) {
            dprintf(D_FULLDEBUG, "COLLECTOR address not defined in config file, not doing updates\n");
            return;
        }
    }
    chooseTransport();
    buildDestinationText();
    logTransport();
}

// UPDATE_UDP and UPDATE_TCP settle the matter at once. For the configured kinds, a name matching
// TCP_UPDATE_COLLECTORS means TCP; otherwise a boolean setting decides, with UDP as the default
// for the view kind and TCP for the other. Types not listed leave use_tcp_ as it was.
void DCCollector::chooseTransport() {
    switch (update_type_) {
        case UPDATE_UDP: use_tcp_ = false; return;
        case UPDATE_TCP: use_tcp_ = true; return;
        case UPDATE_CONFIGURED:
        case UPDATE_CONFIGURED_VIEW: break;
        default: return;
    }
    use_tcp_ = false;
    std::string tcp_collectors;
    if (param_get_string(tcp_collectors, "TCP_UPDATE_COLLECTORS")) {
        StringList names(tcp_collectors.c_str(), " ,");
        const char* own = name_.get();
        if (own && names.matchesWildcardNoCase(own)) {
            use_tcp_ = true;
            return;
        }
    }
    use_tcp_ = update_type_ == UPDATE_CONFIGURED_VIEW ? param_get_bool("UPDATE_VIEW_COLLECTOR_WITH_TCP", false)
                                                      : param_get_bool("UPDATE_COLLECTOR_WITH_TCP", true);
    // A collector that takes no UDP commands gets TCP even when the setting says otherwise.
    if (!acceptsUdpCommands()) use_tcp_ = true;
}

// Gives the hostname and address separated by a space, or whichever of them is known. The text is
// used only in log lines here.
void DCCollector::buildDestinationText() {
    const char* full = full_hostname_.get();
    const char* address = addr_.get();
    std::string text;
    if (full && *full) {
        text = full;
        if (address) text += std::string(" ") + address;
    } else if (address) {
        text = address;
    }
    destination_.set(text);
}

void DCCollector::logTransport() {
    const char* destination = destination_.get();
    dprintf(D_FULLDEBUG, "Will use %s to update collector %s\n", use_tcp_ ? "TCP" : "UDP",
            destination ? destination : "");
}

// ---------------------------------------------------------------- updates

bool DCCollector::sendUpdate(int command, compat_lodax::Lodax* record, UpdateSequenceTable* table,
                             compat_lodax::Lodax* private_record, bool non_blocking) {
    // Having no collector configured counts as success, so callers need not treat it as a failed
    // update.
    if (!isConfigured()) return true;
    // Non-blocking sending needs both the setting and a daemon framework; without either, the
    // update is sent before this returns.
    if (!non_blocking_updates_ || !daemon_framework_instance) non_blocking = false;

    // The stamps are written into the caller's own records, before any copy is made for the queue.
    for (compat_lodax::Lodax* ad : {record, private_record}) {
        if (!ad) continue;
        ad->AssignValue("DaemonStartTime", static_cast<long long>(start_time_));
        ad->AssignValue("DaemonLastReconfigTime", static_cast<long long>(reconfig_time_));
    }
    if (record) {
        // A table is required whenever there is a public record; a call without one may pass null.
        VARKEL_ASSERT_AS(table != nullptr, "sequence table");
        // The number is read here but not advanced. The private record gets the same number and
        // the public record's MyAddress, so the two carry matching stamps.
        const long long sequence = update_sequence_entry(*table, *record).sequence;
        record->AssignValue("UpdateSequenceNumber", sequence);
        if (private_record) {
            private_record->AssignValue("UpdateSequenceNumber", sequence);
            private_record->CopyAttributeFrom("MyAddress", record);
        }
    }

    // Port 0 means the real port is not known yet, so the address file is tried again on each
    // update until it yields one.
    if (port() == 0) {
        dprintf(D_HOSTNAME, "About to update collector with port 0, attempting to re-read address file\n");
        if (loadAddressFile(subsystemName())) {
            port_ = port_from_sinful(addr_.get());
            // The newly read address may differ in whether it accepts UDP commands, so the
            // transport is chosen again.
            chooseTransport();
            dprintf(D_HOSTNAME, "Using port %d based on address \"%s\"\n", port_, addr_.get() ? addr_.get() : "");
        }
    }
    // Reached with 0 when the address file gave no usable port. The error is recorded on the
    // handle and nothing is queued.
    if (port_ <= 0) {
        const std::string text = "Can't send update: invalid collector port (" + std::to_string(port_) + ")";
        recordError(DR_COMMUNICATION_ERROR, text.c_str());
        return false;
    }

    // Only the two commands about collector ads can have a collector address itself. If either
    // address is unknown the comparison cannot be made, so the update is refused.
    if ((command == UPDATE_COLLECTOR_AD || command == INVALIDATE_COLLECTOR_ADS) && daemon_framework_instance) {
        const char* own = daemon_framework_instance->CommandSinfulForPid(-1);
        if (!own) {
            dprintf(D_ALWAYS,
                    "Unable to determine my own address, will not update or invalidate collector ad to avoid "
                    "potential deadlock.\n");
            return false;
        }
        const char* address = addr_.get();
        if (!address) {
            const char* who = name_.get();
            dprintf(D_ALWAYS,
                    "Failing attempt to update or invalidate collector ad because of missing daemon address "
                    "(probably an unresolved hostname; daemon name is '%s').\n",
                    who ? who : "");
            return false;
        }
        if (strcmp(own, address) == 0) report_fatal_error("Collector attempted to send itself an update.\n");
    }

    if (use_tcp_) return sendTcpUpdate(command, record, private_record, non_blocking);
    return sendUdpUpdate(command, record, private_record, non_blocking);
}

// No reply is expected on this connection, so readable means that the peer closed it or sent
// something unexpected. The returned pointer stays owned by kept_sock_ and is null when a new
// connection is needed.
ReliSock* DCCollector::usableKeptSocket() {
    if (kept_sock_ && kept_sock_->isReadable()) {
        dprintf(D_FULLDEBUG, "Collector %s closed the kept TCP connection (or sent on it); dropping it\n",
                peer_or_unknown(kept_sock_.get()));
        kept_sock_.reset();
    }
    return kept_sock_.get();
}

// Needs a non-null kept_sock_. The command number is written directly on the open connection,
// without going through startCommand again.
bool DCCollector::sendOnKeptSocket(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record) {
    ReliSock* sock = kept_sock_.get();
    sock->encode();
    return sock->code(command) && finishUpdate(this, sock, record, private_record);
}

bool DCCollector::sendTcpUpdate(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                                bool non_blocking) {
    const char* destination = destination_.get();
    dprintf(D_FULLDEBUG, "Attempting to send update via TCP to collector %s\n", destination ? destination : "");
    // A kept connection is used at once even for a non-blocking update. If writing to it fails,
    // the same update is tried again on a new connection.
    if (usableKeptSocket()) {
        if (sendOnKeptSocket(command, record, private_record)) return true;
        dprintf(D_FULLDEBUG, "Couldn't reuse TCP socket to update collector, starting new connection\n");
        kept_sock_.reset();
    }
    return startTcpUpdate(command, record, private_record, non_blocking);
}

bool DCCollector::startTcpUpdate(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                                 bool non_blocking) {
    kept_sock_.reset();
    if (non_blocking) {
        auto* update = new PendingUpdate(this, command, kTcp, record, private_record);
        // A size of 1 means that nothing else is in flight, so this update is started now. With
        // one already waiting the size is 2, and the completion of the first takes care of this
        // one.
        if (pending_.size() == 1) {
            beginCommandAsync(command, kTcp, kUpdateTimeout, nullptr, &DCCollector::pendingUpdateStarted, update);
        }
        // True here means queued, not delivered; later failures show up only in the log and the
        // handle's recorded error.
        return true;
    }
    Sock* sock = startCommand(command, kTcp, kUpdateTimeout);
    if (!sock) {
        recordError(DR_COMMUNICATION_ERROR, "Failed to send TCP update command to collector");
        dprintf(D_ALWAYS, "Failed to send update to %s.\n", describe());
        return false;
    }
    // Kept so that later updates can skip the connection setup.
    kept_sock_.reset(static_cast<ReliSock*>(sock));
    return finishUpdate(this, kept_sock_.get(), record, private_record);
}

bool DCCollector::sendUdpUpdate(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                                bool non_blocking) {
    const char* destination = destination_.get();
    dprintf(D_FULLDEBUG, "Attempting to send update via UDP to collector %s\n", destination ? destination : "");
    const bool raw_protocol = command == UPDATE_COLLECTOR_AD || command == INVALIDATE_COLLECTOR_ADS;
    if (non_blocking) {
        auto* update = new PendingUpdate(this, command, kUdp, record, private_record);
        // TCP and UDP updates share the one queue, so at most its front is being started, whatever
        // the transport.
        if (pending_.size() == 1) {
            beginCommandAsync(command, kUdp, kUpdateTimeout, nullptr, &DCCollector::pendingUpdateStarted, update,
                              nullptr, raw_protocol);
        }
        return true;
    }
    // A UDP socket serves one update and is freed on return; only TCP sockets are kept.
    std::unique_ptr<Sock> sock(startCommand(command, kUdp, kUpdateTimeout, nullptr, nullptr, raw_protocol));
    if (!sock) {
        recordError(DR_COMMUNICATION_ERROR, "Failed to send UDP update command to collector");
        return false;
    }
    return finishUpdate(this, sock.get(), record, private_record);
}

// Writes the public record, the private record and the end of the message, stopping at the first
// failure. Either record may be null. The collector may be null too, when the handle has gone, and
// then the failure is known only from the result.
bool DCCollector::finishUpdate(DCCollector* collector, Sock* sock, compat_lodax::Lodax* record,
                               compat_lodax::Lodax* private_record) {
    sock->encode();
    const char* failure = nullptr;
    if (record && !putLodax(sock, *record)) {
        failure = "Failed to send Lodax #1 to collector";
    } else if (private_record && !putLodax(sock, *private_record)) {
        failure = "Failed to send Lodax #2 to collector";
    } else if (!sock->end_of_message()) {
        failure = "Failed to send EOM to collector";
    }
    if (!failure) return true;
    if (collector) collector->recordError(DR_COMMUNICATION_ERROR, failure);
    return false;
}

// Each delete removes the update from pending_ through its destructor, so the loop takes the front
// again instead of using an iterator.
void DCCollector::dropPendingUpdates() {
    while (!pending_.empty()) delete pending_.front();
}

// Completion of an asynchronous start; data is the PendingUpdate, which this call frees. It also
// settles who owns the socket: kept_sock_ takes it over or it is deleted here. A failure to start
// or to send discards the whole queue.
void DCCollector::pendingUpdateStarted(bool success, Sock* sock, ErrorStack*, void* data) {
    auto* update = static_cast<PendingUpdate*>(data);
    DCCollector* collector = update->collector;
    bool kept = false;
    bool update_gone = false;
    if (!success) {
        dprintf(D_ALWAYS, "Failed to start non-blocking update to %s.\n", peer_or_unknown(sock));
        if (collector) {
            collector->dropPendingUpdates();
            // The queue held this update as well, so it is already deleted and must not be deleted
            // again below.
            update_gone = true;
        }
    } else if (sock) {
        if (!finishUpdate(collector, sock, update->record.get(), update->private_record.get())) {
            dprintf(D_ALWAYS, "Failed to send non-blocking update to %s.\n", peer_or_unknown(sock));
            if (collector) {
                collector->dropPendingUpdates();
                update_gone = true;
            }
        } else if (collector && sock->type() == Stream::reli_sock && !collector->kept_sock_) {
            // Ownership moves to the handle, and kept stops the delete below. A UDP socket, or a
            // TCP one arriving when a connection is already kept, is not taken over.
            collector->kept_sock_.reset(static_cast<ReliSock*>(sock));
            kept = true;
        }
    }
    if (!kept) delete sock;
    // This also takes the update off the front of the queue, so the tests and the loop that follow
    // see only the updates still waiting.
    if (!update_gone) delete update;
    if (!collector || collector->pending_.empty()) return;

    // Sends the waiting updates in order over the kept connection. If the second of three fails,
    // it is dropped with the connection, the loop ends, and the third is started on its own below.
    while (collector->kept_sock_ && !collector->pending_.empty()) {
        PendingUpdate* next = collector->pending_.front();
        if (!collector->sendOnKeptSocket(next->command, next->record.get(), next->private_record.get())) {
            dprintf(D_ALWAYS, "Failed to send update to %s.\n", peer_or_unknown(collector->kept_sock_.get()));
            collector->kept_sock_.reset();
        }
        delete next;
    }
    if (collector->pending_.empty()) return;
    // The update stays at the front while its start is in flight, so updates added meanwhile queue
    // behind it and do not start themselves.
    PendingUpdate* next = collector->pending_.front();
    // The completion may run before this returns (a connection that fails
    // at once): nothing of this call is touched after it.
    collector->beginCommandAsync(next->command, next->stream_type, kUpdateTimeout, nullptr,
                                 &DCCollector::pendingUpdateStarted, next);
}

// ---------------------------------------------------------------- queries

void DCCollector::noteQueryStarted() { read_precise_clock(&query_start_seconds_, &query_start_microseconds_); }

// Call noteQueryStarted first, because a failure is recorded with the time the query took. A
// success clears the entry at once, so the collector is no longer avoided.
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
        dprintf(D_ALWAYS, "Will avoid querying collector %s %s for %us if an alternative succeeds.\n", who ? who : "",
                addr() ? addr() : "", static_cast<unsigned>(avoid));
    }
}

// The answer belongs to the address, so a failure noted through one handle also counts for other
// handles with the same address. Asking about a new address creates its entry.
bool DCCollector::isBlacklisted() {
    std::lock_guard<std::mutex> lock(avoidance_mutex());
    return avoidance_entry(addr()).secondsUntilNextStart() > 0;
}
