// The framing shared by the framework's table dumps (commands, signals,
// sockets, timers): nothing unless the log takes the category; else an
// empty line, the title and its rule, each behind the indent.
#ifndef VARKEL_DAEMON_CORE_TABLE_DUMP_H
#define VARKEL_DAEMON_CORE_TABLE_DUMP_H

// The indent to write rows with ("DaemonCore--> " by default), or null when
// the log does not take the category and nothing is to be written.
const char* begin_table_dump(int flag, const char* indent, const char* title, const char* rule);

#endif
