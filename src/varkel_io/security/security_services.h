// What the security library lends the layers below it, installed together:
// the handshake and the proxy delegation behind the message streams
// (stream_security.h), the authentication methods of this library
// (varkel_auth_base.h's providers), the local credential store
// (credential_sources.h) and KeyCache's entry operations
// (key_cache_entry.h).
//
// Invariants: nothing this library constructs installs any of them; a
// program's start-up (varkel_programs/program_startup.h, or a test
// program's, varkel_daemon_core.v6/test_startup.h) calls
// install_security_services once, so a lower layer answers the same
// whatever security object happened to be made first.  A method, a
// credential store or entry operations a test put in place before stay.
#ifndef VARKEL_IO_SECURITY_SECURITY_SERVICES_H
#define VARKEL_IO_SECURITY_SECURITY_SERVICES_H

// Installs them the first time it is called in the process, from any
// thread; later calls do nothing.
void install_security_services();

#endif
