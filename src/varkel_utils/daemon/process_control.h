// Process control for the framework: stopping and continuing a whole
// process, killing it hard or asking a helper program to end it softly, and
// finding the program registered to open files of an extension.
//
// Invariants:
// - a process is in the suspended-process table from a successful
//   windows_suspend_process until windows_continue_process, or until its
//   parent reaps it (forget_suspended_process); suspending a process
//   already in it is a caller error and ends the process;
// - a process is reported suspended only once every task under
//   /proc/<pid>/task has been seen stopped (tasks made while it was being
//   stopped included); the confirmation is bounded by
//   SUSPEND_CONFIRM_TIMEOUT seconds (default 60), after which the process
//   is continued again and reported not suspended;
// - a process is held by a pidfd from suspension to continuation, so a
//   reused pid is never continued;
// - a hard kill is SIGKILL: the parent sees a death by that signal, never
//   a normal exit;
// - the soft-kill helper runs as {helper, pid, "debug.txt"}, without a
//   shell, for at most SOFT_KILL_TIMEOUT seconds (default 60);
// - called on the framework's main thread only: the tables have no lock.
#ifndef VARKEL_UTILS_DAEMON_PROCESS_CONTROL_H
#define VARKEL_UTILS_DAEMON_PROCESS_CONTROL_H

// True when every task of the process is stopped.  False (logged) when the
// process has no tasks left or could not be stopped within the bound.
bool windows_suspend_process(int pid);
// The same for a process the caller holds a pidfd of (a child's record's):
// the process is stopped through (a copy of) that pidfd, never through a
// new one opened by pid.
bool windows_suspend_held_process(int pid, int pidfd);
// Drops the pid from the table (closing what held it), for a process that
// has been reaped: its pid may be another process's from now on.
void forget_suspended_process(int pid);
// Continues what windows_suspend_process stopped; false for a pid not in
// the table.
bool windows_continue_process(int pid);
bool windows_hard_kill(int pid);
// Keeps a private copy of the helper program's path (null forgets it).
void windows_set_soft_kill_binary(const char* path);
// Runs the helper for the process; true only when it exits with 0.
bool windows_soft_kill(int pid);

// The program (into `executable`, at least 260 bytes) and the rest of its
// registered command line (into `arguments`, at least 260 bytes, or null)
// that open files with `extension` (given with its leading dot).  The
// registry is the platform's simulated one: the file type is the default
// value of "Software\Classes\<extension>", the command line the default
// value of "Software\Classes\<type>\Shell\<verb>\Command".  The last error
// is 0 on success, else the failing step's error.
bool GetExecutableAndArgumentsByExtention(const char* extension, char* executable, char* arguments);

// Whether the pid is in the suspended-process table.
bool windows_process_is_suspended(int pid);

#endif
