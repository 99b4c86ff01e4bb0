// The test daemon's program: varkel_test_daemon ADDRESS_FILE [NAME=VALUE...].
// It runs through dc_main in the foreground with no configuration file: the
// settings reach the configuration as environment overrides, so they hold
// through a reconfiguration too (TEST_DAEMON_LOG names a debug log file,
// whose categories TOOL_DEBUG gives).  Its own initialisation registers the
// scripted commands and writes the address file; it runs until it is
// killed or shut down.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/dc_main.h"
#include "varkel_programs/program_startup.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/process/setenv.h"

namespace {

void test_daemon_main_init(int, char**) { test_daemon_init(); }

void test_daemon_main_config() {}

void test_daemon_shutdown_fast() { daemon_exit(0); }

// TEST_DAEMON_IGNORE_SIGTERM keeps it running, for tests of a parent's
// hard kill after the soft one.
void test_daemon_shutdown_graceful() {
    if (param_get_bool("TEST_DAEMON_IGNORE_SIGTERM", false)) {
        dprintf(D_ALWAYS, "test daemon: ignoring the graceful shutdown\n");
        return;
    }
    daemon_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: %s ADDRESS_FILE [NAME=VALUE...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> given(argv + 2, argv + argc);
    std::vector<std::pair<std::string, std::string>> settings;
    std::string error;
    if (!test_daemon_settings(given, settings, error)) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 2;
    }
    // The daemon moves into its LOG directory, so the address file is named
    // from the root; LOG is the address file's directory unless given.
    std::string address = argv[1];
    if (address[0] != '/') {
        char* here = getcwd(nullptr, 0);
        if (!here) {
            fprintf(stderr, "%s: no working directory\n", argv[0]);
            return 2;
        }
        address = std::string(here) + "/" + address;
        free(here);
    }
    bool log_given = false;
    for (const auto& setting : settings) log_given = log_given || setting.first == "LOG";
    if (!log_given) settings.emplace_back("LOG", address.substr(0, address.rfind('/')));
    // The daemon main writes its address file (before any command is served).
    settings.emplace_back("TEST_DAEMON_ADDRESS_FILE", address);
    // Only the settings given here, never a file of the host's.
    SetEnv("VARKEL_CONFIG", "ONLY_ENV");
    for (const auto& setting : settings) {
        if (!SetEnv(("_varkel_" + setting.first).c_str(), setting.second.c_str())) {
            fprintf(stderr, "%s: cannot set %s\n", argv[0], setting.first.c_str());
            return 2;
        }
    }
    set_subsystem_identity("TEST_DAEMON", SUBSYSTEM_TYPE_AUTO);
    dc_main_init = test_daemon_main_init;
    dc_main_config = test_daemon_main_config;
    dc_main_shutdown_fast = test_daemon_shutdown_fast;
    dc_main_shutdown_graceful = test_daemon_shutdown_graceful;
    // Every seam a daemon needs, before the framework exists.
    start_daemon_program();

    // In the foreground, so the parent's pid is the daemon's; what follows
    // the options is the daemon's own.
    std::vector<char*> args{argv[0], const_cast<char*>("-f")};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    dc_main(static_cast<int>(args.size()) - 1, args.data());
}
