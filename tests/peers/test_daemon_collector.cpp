// The test daemon's collector role: the query commands answered from a
// record store, as a collector answers them.
//
// With TEST_COLLECTOR_RECORDS naming a file of records (long form, each
// ended by a line "***"), every query command of the kind table (READ) reads
// the query record and answers, for each stored record that satisfies its
// Requirements (in file order, at most LimitResults when that is above 0),
// a non-zero int and the record, projected onto the names of its Projection
// when it has one; then an int 0.  The file is read again for every query.
// TEST_COLLECTOR_CLOSE_AFTER=k ends the stream after k records, without the
// final 0.  Every query is logged as
//   "collector query N: LimitResults=L Projection=P LocationQuery=Q"
// so a test can see what reached the collector (and that nothing did).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"

namespace {

const int kQueryCommands[] = {5, 6, 7, 9, 10, 12, 20, 43, 46, 48, 50, 56, 71, 74, 78};

std::vector<std::unique_ptr<compat_lodax::Lodax>> stored_records(const std::string& path) {
    std::vector<std::unique_ptr<compat_lodax::Lodax>> records;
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

std::unique_ptr<compat_lodax::Lodax> projected(compat_lodax::Lodax& record, const std::string& projection) {
    if (projection.empty()) return std::make_unique<compat_lodax::Lodax>(record);
    auto out = std::make_unique<compat_lodax::Lodax>();
    StringList names(projection.c_str(), " ,");
    names.rewind();
    while (const char* name = names.next()) out->CopyAttributeFrom(name, &record);
    return out;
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
        if (!stream->code(more) || !putLodax(stream, *projected(*record, projection))) return 0;
        ++sent;
    }
    // The records sent so far go out; the stream then closes without the
    // final 0.
    if (close_after >= 0 && sent >= close_after) return stream->end_of_message(), 0;
    int done = 0;
    return stream->code(done) && stream->end_of_message() ? 1 : 0;
}

}  // namespace

void test_daemon_collector_init(DaemonCore& dc) {
    std::string path;
    if (!param_get_string(path, "TEST_COLLECTOR_RECORDS") || path.empty()) return;
    for (int command : kQueryCommands) {
        if (dc.lookupCommand(command, nullptr)) continue;
        dc.Register_CommandHandler(command, "COLLECTOR_QUERY", answer_query, "answer_query", nullptr, READ);
    }
}
