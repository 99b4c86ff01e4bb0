// The test daemon's master role, on with TEST_MASTER true: the
// daemon-control commands a master takes (ADMINISTRATOR), each followed by
// an optional target string, and the keep-alives of children (DAEMON),
// taken from any pid.  Nothing is acted on; every request is logged, so a
// test sees what reached the master:
//   "master command N target=T" (the target and the end of message read),
//   "master command N without target" (nothing followed the command),
//   "master keep-alive pid=P hang=H real=R".
// The framework's own handlers of commands it already takes (shutdown,
// reconfiguration) stay; the keep-alive handler is replaced, as the
// framework's refuses a pid that is not its child.
#include <string>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

const int kMasterCommands[] = {
    DAEMONS_ON,  DAEMONS_OFF,     DAEMONS_OFF_FAST,         DAEMONS_OFF_PEACEFUL,  DAEMON_ON,
    DAEMON_OFF,  DAEMON_OFF_FAST, DAEMON_OFF_PEACEFUL,      DC_OFF_GRACEFUL,       DC_OFF_PEACEFUL,
    DC_OFF_FAST, DC_OFF_FORCE,    DC_SET_PEACEFUL_SHUTDOWN, DC_SET_FORCE_SHUTDOWN, DC_RECONFIG_FULL,
    RESTART,     RESTART_PEACEFUL};

int master_command(Service*, int command, Stream* stream) {
    std::string target;
    stream->decode();
    if (stream->code(target) && stream->end_of_message()) {
        dprintf(D_ALWAYS, "master command %d target=%s\n", command, target.c_str());
    } else {
        dprintf(D_ALWAYS, "master command %d without target\n", command);
    }
    return 1;
}

int child_alive(Service*, int, Stream* stream) {
    int pid = 0;
    int hang = 0;
    double real = -1;
    stream->decode();
    if (!stream->code(pid) || !stream->code(hang) || !stream->code(real) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "master keep-alive unreadable\n");
        return 0;
    }
    dprintf(D_ALWAYS, "master keep-alive pid=%d hang=%d real=%f\n", pid, hang, real);
    return 1;
}

}  // namespace

void test_daemon_master_init(DaemonCore& dc) {
    if (!param_get_bool("TEST_MASTER", false)) return;
    for (int command : kMasterCommands) {
        if (dc.lookupCommand(command, nullptr)) continue;
        dc.Register_CommandHandler(command, "MASTER_COMMAND", master_command, "master_command", nullptr, ADMINISTRATOR);
    }
    dc.Cancel_Command(DC_CHILDALIVE);
    dc.Register_CommandHandler(DC_CHILDALIVE, "DC_CHILDALIVE", child_alive, "child_alive", nullptr, DAEMON);
}
