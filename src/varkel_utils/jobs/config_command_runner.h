// Fills the configuration's program runner (config_services.h): a command
// source or `include command` line is split into an argument vector with
// the argument-list rules and started through my_popen, never a shell.
//
// Invariant: until a program (or a test) calls this, configuration command
// sources fail as "not a valid command".
#ifndef VARKEL_UTILS_JOBS_CONFIG_COMMAND_RUNNER_H
#define VARKEL_UTILS_JOBS_CONFIG_COMMAND_RUNNER_H

void install_config_command_runner();

#endif
