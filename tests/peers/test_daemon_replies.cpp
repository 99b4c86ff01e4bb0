// The test daemon's record commands and its daemon record file.
//
// LX_CMD (1200, READ) and LX_AUTH_CMD (1000, READ, authenticated) read a
// request record and answer the scripted reply: the record in the file
// TEST_DAEMON_REPLY_FILE names (read again for every command, so a test may
// change it between commands), else Result = "Success".  The answer also
// carries ServedCommand, the number the daemon served.
//
// With TEST_DAEMON_DAEMON_AD_FILE set, the daemon writes its record there
// (Name, MyAddress, VarkelVersion, VarkelPlatform, Machine), as a daemon
// does for local clients; TEST_DAEMON_RECORD_NAME gives the Name.
#include <cstdio>
#include <string>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

compat_lodax::Lodax scripted_reply() {
    std::string path;
    if (param_get_string(path, "TEST_DAEMON_REPLY_FILE") && !path.empty()) {
        if (FILE* file = fopen(path.c_str(), "r")) {
            int at_end = 0, error = 0, empty = 0;
            compat_lodax::Lodax reply(file, "...", at_end, error, empty);
            fclose(file);
            return reply;
        }
    }
    compat_lodax::Lodax reply;
    reply.AssignValue("Result", "Success");
    return reply;
}

int answer_record_command(Service*, int command, Stream* stream) {
    compat_lodax::Lodax request;
    stream->decode();
    if (!getLodax(stream, request) || !stream->end_of_message()) return 0;
    test_daemon_malvek_note_request(command, request);
    compat_lodax::Lodax reply = scripted_reply();
    reply.AssignValue("ServedCommand", command);
    stream->encode();
    return putLodax(stream, reply) && stream->end_of_message() ? 1 : 0;
}

void write_daemon_record(DaemonCore& dc) {
    std::string path;
    if (!param_get_string(path, "TEST_DAEMON_DAEMON_AD_FILE") || path.empty()) return;
    const std::string host = local_full_hostname().toStdString();
    std::string name;
    if (!param_get_string(name, "TEST_DAEMON_RECORD_NAME") || name.empty()) name = host;
    compat_lodax::Lodax record;
    record.SetOwnKind("Generic");
    record.AssignValue("Name", name.c_str());
    record.AssignValue("MyAddress", dc.publicCommandSinful());
    record.AssignValue("VarkelVersion", kVarkelVersionMarker);
    record.AssignValue("VarkelPlatform", kVarkelPlatformMarker);
    record.AssignValue("Machine", host.c_str());
    dc.WriteDaemonAdFile(record, path.c_str());
}

}  // namespace

void test_daemon_replies_init(DaemonCore& dc) {
    dc.Register_CommandHandler(LX_CMD, "LX_CMD", answer_record_command, "answer_record_command", nullptr, READ);
    dc.Register_CommandHandler(LX_AUTH_CMD, "LX_AUTH_CMD", answer_record_command, "answer_record_command", nullptr,
                               READ, 0, true);
    write_daemon_record(dc);
}
