// The start-up of each kind of program that holds the library body: every
// seam the kind needs, filled in one place, so a lower layer answers the
// same whatever the program happens to construct first.  The test
// programs' start-up is varkel_daemon_core.v6/test_startup.h, the lowest
// layer that sees what it fills.
//
// Each runs its installs the first time it is called in the process, from
// any thread; later calls do nothing.  A value a test (or an earlier step)
// put in a slot that is filled only while empty stays (see each install).
#ifndef VARKEL_PROGRAMS_PROGRAM_STARTUP_H
#define VARKEL_PROGRAMS_PROGRAM_STARTUP_H

// A library host (the varkel Python module at import; a host program of
// the Python function library owns the body and starts it as its own
// kind): the account the programs it starts with privileges dropped run as
// (its own: a client has no daemon account), the security library's
// services, the broker route for contact
// strings with broker contacts (followed in blocking mode), and the
// collector query through which daemon handles with a name but no address
// find their daemon.
void start_library_host();

// A daemon, called by its main before dc_main: the security library's
// services, the framework statistics' recorders, the broker's services (the
// framework's messages, the broker route and the broker registrations) and
// the process-family factory.
void start_daemon_program();

#endif
