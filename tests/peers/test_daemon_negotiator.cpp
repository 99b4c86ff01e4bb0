// The negotiator role of the test daemon, on with TEST_NEGOTIATOR=true.
// Each command logs what it received at D_ALWAYS as a line starting
// "negotiator:", so a test reads the request from the daemon's log.
//
//   449, 459, 494: a user name and a float; logged "user=U float=F";
//   495, 496: a user name and a 64-bit integer; logged "user=U int64=N";
//   458, 482: a user name; 460: nothing;
//   451, 514: nothing; answered with the record in TEST_NEGOTIATOR_PRIORITIES
//     (long form), an empty record without it;
//   463: a user name; answered with the record in TEST_NEGOTIATOR_RESLIST.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

bool read_user(Stream* stream, std::string& user) { return stream->get(user) != 0; }

int set_float(Service*, int command, Stream* stream) {
    std::string user;
    float value = 0;
    stream->decode();
    if (!read_user(stream, user) || !stream->get(value) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "negotiator: %d unreadable\n", command);
        return 0;
    }
    dprintf(D_ALWAYS, "negotiator: %d user=%s float=%.9g\n", command, user.c_str(), static_cast<double>(value));
    return 1;
}

int set_time(Service*, int command, Stream* stream) {
    std::string user;
    int64_t value = 0;
    stream->decode();
    if (!read_user(stream, user) || !stream->get(value) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "negotiator: %d unreadable\n", command);
        return 0;
    }
    dprintf(D_ALWAYS, "negotiator: %d user=%s int64=%" PRId64 "\n", command, user.c_str(), value);
    return 1;
}

int user_only(Service*, int command, Stream* stream) {
    std::string user;
    stream->decode();
    if (!read_user(stream, user) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "negotiator: %d unreadable\n", command);
        return 0;
    }
    dprintf(D_ALWAYS, "negotiator: %d user=%s\n", command, user.c_str());
    return 1;
}

int nothing_more(Service*, int command, Stream*) {
    dprintf(D_ALWAYS, "negotiator: %d\n", command);
    return 1;
}

int answer_record(Stream* stream, const char* setting) {
    compat_lodax::Lodax reply;
    std::string path;
    if (param_get_string(path, setting) && !path.empty()) {
        if (FILE* file = fopen(path.c_str(), "r")) {
            int at_end = 0, error = 0, empty = 0;
            reply = compat_lodax::Lodax(file, "...", at_end, error, empty);
            fclose(file);
        }
    }
    // Without type strings, as a negotiator sends its tables.
    stream->encode();
    return putLodax(stream, reply, LODAX_PUT_SKIP_TYPES, nullptr) && stream->end_of_message() ? 1 : 0;
}

int priorities(Service*, int command, Stream* stream) {
    dprintf(D_ALWAYS, "negotiator: %d\n", command);
    return answer_record(stream, "TEST_NEGOTIATOR_PRIORITIES");
}

int resources(Service* service, int command, Stream* stream) {
    if (!user_only(service, command, stream)) return 0;
    return answer_record(stream, "TEST_NEGOTIATOR_RESLIST");
}

}  // namespace

void test_daemon_negotiator_init(DaemonCore& dc) {
    if (!param_get_bool("TEST_NEGOTIATOR", false)) return;
    struct Row {
        int command;
        const char* name;
        CommandHandler handler;
    };
    const Row rows[] = {
        {SET_PRIORITY, "SET_PRIORITY", set_float},
        {GET_PRIORITY, "GET_PRIORITY", priorities},
        {RESET_USAGE, "RESET_USAGE", user_only},
        {SET_PRIORITYFACTOR, "SET_PRIORITYFACTOR", set_float},
        {RESET_ALL_USAGE, "RESET_ALL_USAGE", nothing_more},
        {GET_RESLIST, "GET_RESLIST", resources},
        {DELETE_USER, "DELETE_USER", user_only},
        {SET_ACCUMUSAGE, "SET_ACCUMUSAGE", set_float},
        {SET_BEGINTIME, "SET_BEGINTIME", set_time},
        {SET_LASTTIME, "SET_LASTTIME", set_time},
        {GET_PRIORITY_ROLLUP, "GET_PRIORITY_ROLLUP", priorities},
    };
    for (const Row& row : rows) dc.Register_CommandHandler(row.command, row.name, row.handler, row.name, nullptr, READ);
}
