// The test daemon's collector role: the query commands answered from a
// record store, as a collector answers them.
//
// With TEST_COLLECTOR_RECORDS naming a file of records (long form, each
// ended by a line "***"), every query command of the kind table (READ) reads
// the query record and answers, for each stored record that satisfies its
// Requirements (in file order, at most LimitResults when that is above 0),
// a non-zero int and the record, projected onto the names of its Projection
// when it has one; then an int 0.
// TEST_COLLECTOR_CLOSE_AFTER=k ends the stream after k records, without the
// final 0.  The file is read again whenever it changes.  Every query is logged as
//   "collector query N: LimitResults=L Projection=P LocationQuery=Q"
// so a test can see what reached the collector (and that nothing did),
// followed by "collector requirements N: R" with the query's
// Requirements as printed.
// TEST_COLLECTOR_QUERY_DELAY_MS sleeps before answering each query (a slow
// collector, for benchmarks).  With TEST_COLLECTOR_HOLD_FILE each query is
// answered only once that file exists (at most 60 s later), logged as
// "collector query held" and "collector query let go": a collector that
// stops answering for as long as a test needs.
//
// With TEST_COLLECTOR_UPDATES true it also takes updates: every update
// command, over UDP one datagram each, over TCP with the stream kept (100)
// and registered, so further updates arrive on it as a command number and
// the records, with no new start.  Each update is logged (D_FULLDEBUG) as
//   "collector update C over T session=S: Name=N Seq=Q Start=X Reconfig=Y records=R"
// and counted; TEST_COLLECTOR_COUNTS answers three ints: the TCP connections
// that brought an update through the command protocol (accepts), the
// distinct security sessions among them (negotiations), and the updates
// read.  Knobs: TEST_COLLECTOR_UPDATE_DELAY_MS sleeps before reading each
// update, TEST_COLLECTOR_REFUSE_UPDATES closes the stream unread, and
// TEST_COLLECTOR_UPDATES_PER_STREAM=k closes a kept stream after k updates
// (as a collector that restarts does), and TEST_COLLECTOR_ABANDON_STREAMS
// answers the first update of a stream with an int 0 and then neither
// reads nor closes it (a collector that misbehaves).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lodax/unparser.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"

namespace {

const int kQueryCommands[] = {5, 6, 7, 9, 10, 12, 20, 43, 46, 48, 50, 56, 71, 74, 78};

using RecordStore = std::vector<std::unique_ptr<compat_lodax::Lodax>>;

RecordStore read_records(const std::string& path) {
    RecordStore records;
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return records;
    for (;;) {
        int at_end = 0, error = 0, empty = 0;
        auto record = std::make_unique<compat_lodax::Lodax>(file, "***", at_end, error, empty);
        if (error) break;
        if (!empty) records.push_back(std::move(record));
        if (at_end) break;
    }
    fclose(file);
    return records;
}

// The file's records, read again when its size or modification time changes.
RecordStore& stored_records(const std::string& path) {
    static std::string cached_path;
    static struct stat cached_stat {};
    static RecordStore cached;
    struct stat now {};
    if (stat(path.c_str(), &now) != 0) now = {};
    if (path != cached_path || now.st_size != cached_stat.st_size || now.st_mtim.tv_sec != cached_stat.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != cached_stat.st_mtim.tv_nsec) {
        cached = read_records(path);
        cached_path = path;
        cached_stat = now;
    }
    return cached;
}

void hold_query() {
    std::string hold;
    if (!param_get_string(hold, "TEST_COLLECTOR_HOLD_FILE") || hold.empty()) return;
    dprintf(D_ALWAYS, "collector query held\n");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(hold.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < limit) usleep(10000);
    dprintf(D_ALWAYS, "collector query let go\n");
}

int answer_query(Service*, int command, Stream* stream) {
    compat_lodax::Lodax query;
    stream->decode();
    if (!getLodax(stream, query) || !stream->end_of_message()) return 0;
    int limit = 0;
    query.LookupIntValue("LimitResults", limit);
    std::string projection, location;
    query.LookupString("Projection", projection);
    query.LookupString("LocationQuery", location);
    dprintf(D_ALWAYS, "collector query %d: LimitResults=%d Projection=%s LocationQuery=%s\n", command, limit,
            projection.c_str(), location.c_str());
    std::string requirements;
    if (const lodax::ExprTree* tree = query.Lookup("Requirements")) lodax::LodaxUnParser().Print(requirements, tree);
    dprintf(D_ALWAYS, "collector requirements %d: %s\n", command, requirements.c_str());
    const int delay_ms = param_get_int("TEST_COLLECTOR_QUERY_DELAY_MS", 0, 0);
    if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
    hold_query();

    std::string path;
    param_get_string(path, "TEST_COLLECTOR_RECORDS");
    const int close_after = param_get_int("TEST_COLLECTOR_CLOSE_AFTER", -1);
    int sent = 0;
    stream->encode();
    for (auto& record : stored_records(path)) {
        if (limit > 0 && sent >= limit) break;
        if (!target_satisfies_requirements(&query, record.get())) continue;
        if (close_after >= 0 && sent >= close_after) return stream->end_of_message(), 0;
        int more = 1;
        if (!stream->code(more)) return 0;
        const bool put = projection.empty() ? putLodax(stream, *record)
                                            : putLodax(stream, *test_daemon_projected(*record, projection, " ,"));
        if (!put) return 0;
        ++sent;
    }
    // The records sent so far go out; the stream then closes without the
    // final 0.
    if (close_after >= 0 && sent >= close_after) return stream->end_of_message(), 0;
    int done = 0;
    return stream->code(done) && stream->end_of_message() ? 1 : 0;
}

const int kUpdateCommands[] = {0,  1,  2,  4,  11, 13, 14, 15, 17, 18, 19, 21, 42, 44,
                               45, 47, 49, 51, 55, 57, 58, 59, 60, 70, 72, 77, 79};

struct UpdateCounts {
    int accepts = 0;
    int updates = 0;
    std::set<std::string> sessions;
};

UpdateCounts& counts() {
    static UpdateCounts state;
    return state;
}

// Reads one update's records (up to the end of the message) and logs it.
bool read_update(int command, Stream* stream) {
    const int delay_ms = param_get_int("TEST_COLLECTOR_UPDATE_DELAY_MS", 0, 0);
    if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
    stream->decode();
    compat_lodax::Lodax record;
    int records = 0;
    compat_lodax::Lodax second;
    if (!stream->at_end_of_message()) {
        if (!getLodax(stream, record)) return false;
        ++records;
    }
    if (!stream->at_end_of_message()) {
        if (!getLodax(stream, second)) return false;
        ++records;
    }
    if (!stream->end_of_message()) return false;
    ++counts().updates;
    std::string name;
    long long sequence = -1, start = -1, reconfig = -1;
    record.LookupString("Name", name);
    record.LookupIntValue("UpdateSequenceNumber", sequence);
    record.LookupIntValue("DaemonStartTime", start);
    record.LookupIntValue("DaemonLastReconfigTime", reconfig);
    const char* session = static_cast<Sock*>(stream)->sessionId();
    dprintf(D_FULLDEBUG,
            "collector update %d over %s session=%s: Name=%s Seq=%lld Start=%lld Reconfig=%lld records=%d\n", command,
            stream->type() == Stream::reli_sock ? "TCP" : "UDP", session && *session ? session : "none", name.c_str(),
            sequence, start, reconfig, records);
    return true;
}

// More updates on a kept stream: the command number, then the records.
class KeptUpdateStream : public Service {
public:
    int more(Stream* stream) {
        int command = 0;
        stream->decode();
        if (!stream->code(command) || !read_update(command, stream)) {
            forget(stream);
            return 0;
        }
        return keepOrClose(stream);
    }
    int keepOrClose(Stream* stream) {
        const int per_stream = param_get_int("TEST_COLLECTOR_UPDATES_PER_STREAM", 0, 0);
        auto& seen = on_stream_[stream];
        if (per_stream > 0 && ++seen >= per_stream) {
            on_stream_.erase(stream);
            dprintf(D_FULLDEBUG, "collector closes the update stream after %d updates\n", per_stream);
            return 0;
        }
        return STREAM_KEPT;
    }
    void forget(Stream* stream) { on_stream_.erase(stream); }

private:
    std::map<Stream*, int> on_stream_;
};

KeptUpdateStream& kept_streams() {
    static KeptUpdateStream kept;
    return kept;
}

int receive_update(Service*, int command, Stream* stream) {
    if (param_get_bool("TEST_COLLECTOR_REFUSE_UPDATES", false)) {
        dprintf(D_FULLDEBUG, "collector refuses update %d\n", command);
        return 0;
    }
    const bool tcp = stream->type() == Stream::reli_sock;
    if (tcp) {
        ++counts().accepts;
        const char* session = static_cast<Sock*>(stream)->sessionId();
        counts().sessions.insert(session ? session : "");
    }
    if (!read_update(command, stream)) return 0;
    if (!tcp) return 1;
    if (param_get_bool("TEST_COLLECTOR_ABANDON_STREAMS", false)) {
        static std::vector<Stream*> abandoned;
        int zero = 0;
        stream->encode();
        if (!stream->code(zero) || !stream->end_of_message()) return 0;
        abandoned.push_back(stream);
        dprintf(D_FULLDEBUG, "collector abandons the update stream\n");
        return STREAM_KEPT;
    }
    kept_streams().forget(stream);
    const int kept = kept_streams().keepOrClose(stream);
    if (kept != STREAM_KEPT) return kept;
    const int rc = daemon_core_instance->Register_Socket(stream, "kept collector update stream",
                                                         static_cast<SocketHandlerMethod>(&KeptUpdateStream::more),
                                                         "KeptUpdateStream::more", &kept_streams());
    return rc < 0 ? 0 : STREAM_KEPT;
}

int answer_counts(Service*, int, Stream* stream) {
    stream->decode();
    stream->end_of_message();
    int accepts = counts().accepts;
    int negotiations = static_cast<int>(counts().sessions.size());
    int updates = counts().updates;
    stream->encode();
    return stream->code(accepts) && stream->code(negotiations) && stream->code(updates) && stream->end_of_message() ? 1
                                                                                                                    : 0;
}

}  // namespace

void test_daemon_collector_init(DaemonCore& dc) {
    if (param_get_bool("TEST_COLLECTOR_UPDATES", false)) {
        for (int command : kUpdateCommands) {
            if (dc.lookupCommand(command, nullptr)) continue;
            // Raw datagrams carry no identity, so updates are open to all.
            dc.Register_CommandHandler(command, "COLLECTOR_UPDATE", receive_update, "receive_update", nullptr, ALLOW);
        }
        dc.Register_CommandHandler(TEST_COLLECTOR_COUNTS, "TEST_COLLECTOR_COUNTS", answer_counts, "answer_counts",
                                   nullptr, READ);
    }
    std::string path;
    if (!param_get_string(path, "TEST_COLLECTOR_RECORDS") || path.empty()) return;
    for (int command : kQueryCommands) {
        if (dc.lookupCommand(command, nullptr)) continue;
        dc.Register_CommandHandler(command, "COLLECTOR_QUERY", answer_query, "answer_query", nullptr, READ);
    }
}
