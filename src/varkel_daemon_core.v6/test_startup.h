// The start-up of a test program (every test binary, fuzz target and
// benchmark that links the library body): the seams such a program needs
// filled before its first test, in one place.  It lives in the lowest layer
// that sees all of them.
//
// A test program installs the security library's services
// (security_services.h) and the framework statistics' recorders
// (runtime_stats.h); the services that choose a peer or a route (the
// broker, the collectors, the process-family daemon, the framework's
// messages) stay each test's own choice.  The framework's start-command
// hooks are no start-up service: they belong to the DaemonCore that exists
// (framework_hooks.h).
#ifndef VARKEL_DAEMON_CORE_TEST_STARTUP_H
#define VARKEL_DAEMON_CORE_TEST_STARTUP_H

// Installs them the first time it is called in the process, from any
// thread; later calls do nothing.
void start_test_program();

#endif
