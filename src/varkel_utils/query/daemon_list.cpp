// Daemon lists and collector lists (see the header).
#include "varkel_utils/query/daemon_list.h"

#include "varkel_io/messaging/network_failure.h"

#include <cstdlib>
#include <string>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/dc_collector.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "platform/clock_seam.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/random_numbers.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/command_table.h"

// Holds daemon handles in order and sends collector queries, updates and advertised records to
// them. A list owns its handles and deletes them here; the cursor methods walk them. A collector
// list is built from given or configured names. A query then tries collectors in random order
// until one answers, while updates and advertisements go through the list in order, the first
// carrying on past a failure and the second stopping at it. The sequence table that numbers
// updates may be shared between lists.
DaemonList::~DaemonList() {
    for (Daemon* daemon : daemons_) delete daemon;
}

// The cursor moves before it is read, so it rests on the daemon just handed out, the one current
// and deleteCurrent act on. The list still owns that daemon.
bool DaemonList::next(Daemon*& daemon) {
    if (atEnd()) return false;
    daemon = daemons_[static_cast<size_t>(++cursor_)];
    return true;
}

Daemon* DaemonList::current() const {
    if (cursor_ < 0 || cursor_ >= count()) return nullptr;
    return daemons_[static_cast<size_t>(cursor_)];
}

void DaemonList::deleteCurrent() {
    if (cursor_ < 0 || cursor_ >= count()) return;
    delete daemons_[static_cast<size_t>(cursor_)];
    daemons_.erase(daemons_.begin() + cursor_);
    // Stepping back keeps the walk from skipping a daemon. After deleting index 2 the cursor is 1,
    // and next returns the one that moved into place 2.
    --cursor_;
}

Daemon* DaemonList::buildDaemon(daemon_t type, const char* name, const char* pool) {
    if (type == DAEMON_COLLECTOR) return new DCCollector(name, DCCollector::UPDATE_CONFIGURED);
    return new Daemon(type, name, pool);
}

bool DaemonList::init(daemon_t type, const char* names, const char* pools) {
    StringList name_list(names, " ,");
    StringList pool_list(pools, " ,");
    name_list.rewind();
    pool_list.rewind();
    for (;;) {
        // Names and pools are paired by position until both lists run out: names "a b" with pool
        // "p" give a in p, then b with a null pool.
        const char* name = name_list.next();
        const char* pool = pool_list.next();
        if (!name && !pool) break;
        append(buildDaemon(type, name, pool));
    }
    return true;
}

namespace {

std::string configured_collectors() {
    // The returned text belongs to the caller, so it is copied before it is freed; null becomes an
    // empty string.
    char* names = central_manager_host_from_config("COLLECTOR");
    std::string text = names ? names : "";
    free(names);
    return text;
}

}  // namespace

CollectorList* CollectorList::create(const char* names, std::shared_ptr<UpdateSequenceTable> table) {
    auto* list = new CollectorList();
    list->sequence_table_ = std::move(table);
    // The configuration is consulted only for a null names. When no text results, the caller still
    // gets a list, an empty one, which query answers with QUERY_NO_COLLECTOR_FOUND.
    const std::string configured = names ? names : configured_collectors();
    if (configured.empty()) {
        dprintf(D_ALWAYS,
                "Warning: Collector information was not found in the configuration file. Lodaxes will not be sent "
                "to the collector and this daemon will not join a larger Varkel pool.\n");
        return list;
    }
    StringList name_list(configured.c_str(), " ,");
    name_list.rewind();
    while (const char* name = name_list.next()) list->append(new DCCollector(name, DCCollector::UPDATE_CONFIGURED));
    return list;
}

namespace {

// Why a collector's name gave no address: a port after the host that is no
// number ("host:notaport"), else a host name that does not resolve.  The
// port follows the last colon (after the brackets of an IPv6 address; a
// bare IPv6 address has no port) up to the options ("?...").
std::string unresolved_cause(const std::string& name) {
    const std::string contact = name.substr(0, name.find('?'));
    const size_t colon = contact.rfind(':');
    // In "[::1]:90" the last colon (5) lies after the bracket (4), so 90 is the port; in "[::1]"
    // it lies before, so there is none. Without brackets a port needs the first colon to be the
    // last: "host:90" has one, "::1" does not.
    const size_t bracket = contact.rfind(']');
    const bool has_port =
        colon != std::string::npos && (bracket == std::string::npos ? contact.find(':') == colon : colon > bracket);
    if (has_port) {
        const std::string port = contact.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
            return "the port \"" + port + "\" is not a number";
        }
    }
    return "the host name does not resolve";
}

}  // namespace

// Draws collectors at random until one returns QUERY_OK. Otherwise the result is that of the last
// one asked, or QUERY_COMMUNICATION_ERROR if none could be.
int CollectorList::query(const VarkelQuery& query, VarkelQuery::RecordCallback callback, void* data,
                         ErrorStack* errors) {
    if (daemons_.empty()) return QUERY_NO_COLLECTOR_FOUND;
    std::vector<DCCollector*> work;
    for (Daemon* daemon : daemons_) work.push_back(static_cast<DCCollector*>(daemon));
    const bool several = daemons_.size() > 1;
    bool unresolved = false;
    int result = QUERY_COMMUNICATION_ERROR;
    while (!work.empty()) {
        const size_t index = static_cast<size_t>(random_integer()) % work.size();
        DCCollector* collector = work[index];
        bool done = false;
        if (!collector->addr()) {
            if (collector->name()) {
                dprintf(D_ALWAYS, "Can't resolve collector %s; skipping\n", collector->name());
                note_network_failure("resolve", collector->name(), unresolved_cause(collector->name()));
            } else {
                dprintf(D_ALWAYS, "Can't resolve nameless collector; skipping\n");
            }
            // A blacklisted collector is passed over only while another is left to draw. If two
            // are both blacklisted, the first drawn is skipped and the second is asked anyway.
            unresolved = true;
        } else if (work.size() >= 2 && collector->isBlacklisted()) {
            const char* name = collector->name();
            dprintf(D_ALWAYS, "Collector %s blacklisted; skipping\n", name ? name : "");
        } else {
            dprintf(D_FULLDEBUG, "Trying to query collector %s\n", collector->addr());
            // A lone collector is never checked against the blacklist above, so its queries are
            // not noted either.
            if (several) collector->noteQueryStarted();
            result = query.fetchAds(callback, data, collector->addr(), errors);
            if (several) collector->noteQueryFinished(result == QUERY_OK);
            done = result == QUERY_OK;
        }
        // Dropping the collector after every try, skipped or asked, is what ends the loop. The
        // work list only borrows the pointers; the daemons stay in the list.
        work.erase(work.begin() + static_cast<std::ptrdiff_t>(index));
        if (done) break;
        // The general message is added only when the last candidate has failed and the stack shows
        // no code yet, so it does not cover a more exact reason from a query.
        if (work.empty() && unresolved && errors && errors->codeAt(0) == 0) {
            const std::string configured = configured_collectors();
            errors->pushEntryf("VARKEL_STATUS", 1, "Unable to resolve COLLECTOR_HOST (%s).",
                               configured.empty() ? "(null)" : configured.c_str());
        }
    }
    return result;
}

// Moves the collectors on the host to the front and keeps the order within both groups: with B and
// D local, A B C D becomes B D A C. With no host name known it returns -1 and changes nothing.
int CollectorList::preferLocal(const char* preferred_host) {
    std::string host = preferred_host ? preferred_host : local_full_hostname().c_str();
    if (host.empty()) return -1;
    std::vector<Daemon*> local;
    std::vector<Daemon*> others;
    for (Daemon* daemon : daemons_) {
        const char* full = daemon->hostFullName();
        if (full && same_host(host.c_str(), full)) {
            local.push_back(daemon);
        } else {
            others.push_back(daemon);
        }
    }
    local.insert(local.end(), others.begin(), others.end());
    daemons_ = std::move(local);
    return 0;
}

const std::shared_ptr<UpdateSequenceTable>& CollectorList::sequenceTable() {
    // Made on first use, unless create or a sharing list supplied one.
    if (!sequence_table_) sequence_table_ = std::make_shared<UpdateSequenceTable>();
    return sequence_table_;
}

int CollectorList::updateAll(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                             bool non_blocking) {
    UpdateSequenceTable* table = sequenceTable().get();
    if (record) {
        // The number advances once per update, before the loop, so the collectors are all sent the
        // same one for this record. Without an entry the update still goes out.
        if (UpdateSequenceEntry* entry = table->find(*record)) {
            entry->last_advance = clock_services().now();
            ++entry->sequence;
        }
    }
    int accepted = 0;
    forEachCollector([&](DCCollector& collector) {
        const char* address = collector.addr();
        dprintf(D_FULLDEBUG, "Trying to update collector %s\n", address ? address : "(null)");
        if (collector.sendUpdate(command, record, table, private_record, non_blocking)) ++accepted;
        // Going on after a failed send lets the remaining collectors get the update; the return
        // value counts the sends that succeeded.
        return true;
    });
    return accepted;
}

bool CollectorList::forEachCollector(const std::function<bool(DCCollector&)>& visit) {
    for (Daemon* daemon : daemons_) {
        // The cast needs every entry to be a DCCollector, which holds for those create appends.
        if (!visit(*static_cast<DCCollector*>(daemon))) return false;
    }
    return true;
}

namespace {

constexpr int kAdvertiseTimeout = 20;

// One record under the command: over UDP on a socket of its own (the one
// before it closed); over TCP on the collector's one connection, the
// command number sent again when the connection already exists.  The end
// of message is tried even after a failed put.
bool send_advertised_record(Daemon& collector, int command, bool use_tcp, compat_lodax::Lodax& record,
                            std::unique_ptr<Sock>& sock) {
    if (!use_tcp || !sock) {
        sock.reset(collector.startCommand(command, use_tcp ? Daemon::kTcp : Daemon::kUdp, kAdvertiseTimeout));
    } else {
        sock->encode();
        int again = command;
        // A connection that cannot take the command number is dropped, and the record then counts
        // as not sent.
        if (!sock->code(again)) sock.reset();
    }
    if (!sock) return false;
    const bool put = putLodax(sock.get(), record);
    const bool ended = sock->end_of_message();
    return put && ended;
}

// Tells the collector the stream (or the datagrams) ended; it answers
// nothing, and a failure here costs the collector nothing it was sent.
void end_advertisement(Sock& sock) {
    sock.encode();
    int nop = DC_NOP;
    if (sock.code(nop)) sock.end_of_message();
}

bool advertise_to(Daemon& collector, int command, bool use_tcp, AdvertisedRecords& records, size_t count,
                  ClientSteps& steps) {
    compat_lodax::Lodax buffer;
    std::unique_ptr<Sock> sock;
    for (size_t i = 0; i < count; ++i) {
        records.copyInto(i, buffer);
        // The first record that fails ends the work for this collector: the socket is destroyed
        // without the closing command, and records already sent are not taken back.
        if (!steps.waiting([&] { return send_advertised_record(collector, command, use_tcp, buffer, sock); })) {
            return false;
        }
    }
    if (sock) end_advertisement(*sock);
    return true;
}

}  // namespace

AdvertiseResult CollectorList::advertise(const char* command_name, bool use_tcp, AdvertisedRecords& records,
                                         ClientSteps& steps) {
    // The command is checked before the count, so a bad name is reported even when there are no
    // records. With a good one and no records, the answer is kSent and no collector is contacted.
    const int command = collector_command_number_from_name(command_name);
    if (command < 0) return AdvertiseResult::kUnknownCommand;
    if (command == UPDATE_MALVEK_AD_WITH_ACK) return AdvertiseResult::kCommandNotImplemented;
    const size_t count = records.count();
    if (count == 0) return AdvertiseResult::kSent;
    AdvertiseResult result = AdvertiseResult::kSent;
    forEachCollector([&](DCCollector& collector) {
        if (!steps.quick([&] { return collector.locate(LOCATE_FOR_LOOKUP); })) {
            result = AdvertiseResult::kCollectorNotLocated;
        } else if (!advertise_to(collector, command, use_tcp, records, count, steps)) {
            result = AdvertiseResult::kRecordNotSent;
        }
        // The first failure stops the walk. If the second of three collectors fails, the first
        // already has the records, the third is not tried, and the result gives the second's
        // reason.
        return result == AdvertiseResult::kSent;
    });
    return result;
}
