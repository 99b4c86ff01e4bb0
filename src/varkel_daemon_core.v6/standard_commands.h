// The commands every daemon answers (reconfiguration, configuration
// queries and changes, the shutdown requests, the no-ops per permission
// level, log fetching and purging, session invalidation, the instance id,
// the clock probe) and their registration.
#ifndef VARKEL_DAEMON_CORE_STANDARD_COMMANDS_H
#define VARKEL_DAEMON_CORE_STANDARD_COMMANDS_H

#include <string>
#include <vector>

class DaemonCore;
class Service;
class Stream;

// Seconds a standard command's request may take to arrive whole after the
// command was accepted.  The wait is the loop's, not the handler's: a
// client that sends nothing or only part of it holds up no one else and is
// dropped at this deadline.
constexpr int kStandardCommandPayloadWait = 20;

void register_standard_commands(DaemonCore& dc);

int handle_nop(Service*, int command, Stream* stream);
int handle_reconfig(Service*, int command, Stream* stream);
int handle_off_fast(Service*, int command, Stream* stream);
int handle_off_graceful(Service*, int command, Stream* stream);
int handle_off_force(Service*, int command, Stream* stream);
int handle_off_peaceful(Service*, int command, Stream* stream);
int handle_set_peaceful_shutdown(Service*, int command, Stream* stream);
int handle_set_force_shutdown(Service*, int command, Stream* stream);
int handle_config(Service*, int command, Stream* stream);
int handle_config_val(Service*, int command, Stream* stream);
int handle_fetch_log(Service*, int command, Stream* stream);
int handle_fetch_log_history_purge(Service*, int command, Stream* stream);
int handle_invalidate_key(Service*, int command, Stream* stream);
int handle_dc_query_instance(Service*, int command, Stream* stream);

// The history files of a parameter (the current file and its rotations),
// which the job event logs know; a program installs the lookup, and
// without one a parameter has none.
typedef std::vector<std::string> (*HistoryFilesHook)(const char* param);
HistoryFilesHook set_history_files_hook(HistoryFilesHook hook);
HistoryFilesHook history_files_hook();

// Whether a name a peer sent may name a file under a configured directory:
// no "/", "\" nor "..".
bool fetch_name_is_safe(const std::string& name);

// The process's instance id: 16 lower-case hexadecimal digits from the
// cryptographic generator, made once; "" when the generator fails.
const std::string& daemon_instance_id();

#endif
