// Daemon names: a daemon is named by its host's full name, or by a name and
// a host joined by '@' ("tovrin2@host.example").  These helpers form such
// names from what a user or the configuration gives.  Texts that may be
// missing come back empty.
#ifndef VARKEL_DAEMON_CLIENT_DAEMON_NAMES_H
#define VARKEL_DAEMON_CLIENT_DAEMON_NAMES_H

#include <string>

// A name with '@' as it is; this host's full name for a name that is this
// host (ignoring case), for an empty or missing name; else "name@thishost".
std::string valid_daemon_name(const char* name);
// This host's full name for the local system account, else
// "user@thishost"; empty when the user or the host name is unknown.
std::string default_daemon_name();
// A name with '@' as it is, else the full name of the host it names; empty
// when that host cannot be resolved.
std::string daemon_name_from(const char* name);
// What follows the last '@', or the whole name; empty for null.
std::string daemon_host_part(const char* name);

#endif
