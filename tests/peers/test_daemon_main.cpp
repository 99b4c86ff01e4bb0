// The test daemon's program: varkel_test_daemon ADDRESS_FILE [NAME=VALUE...].
// It sets the settings (TEST_DAEMON_LOG names a debug log file, whose
// categories TOOL_DEBUG gives), builds the framework with command sockets on any
// port, registers the scripted commands, writes the address file and runs
// the loop until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peers/test_daemon.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ADDRESS_FILE [NAME=VALUE...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> settings(argv + 2, argv + argc);
    std::string error;
    if (!test_daemon_configure(settings, error)) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 2;
    }
    set_subsystem_identity("TEST_DAEMON", SUBSYSTEM_TYPE_AUTO);
    if (char* log = param_get_string("TEST_DAEMON_LOG")) {
        configure_debug_log_for_tool("TOOL", log);
        free(log);
    }
    auto* dc = new DaemonCore();
    if (!dc->InitAsyncPipe()) {
        fprintf(stderr, "%s: no wake-up pair\n", argv[0]);
        return 1;
    }
    install_framework_message_service();
    dc->SetupCommandSockets(-1);
    test_daemon_init();
    if (!test_daemon_write_address_file(argv[1])) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    dc->Driver();
}
