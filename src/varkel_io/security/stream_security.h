// What the security library lends the message streams below it: the
// authentication handshake behind ReliSock::perform_authenticate, and the
// GSI stubs behind ReliSock's proxy delegation.
//
// Invariants: nothing is installed by a static initialiser or a
// constructor.  A program's start-up installs both once per process, with
// the library's other services (security_services.h); a test that
// authenticates without it calls install_stream_security itself.
// Installing again replaces what a test may have put in their place.
#ifndef VARKEL_IO_SECURITY_STREAM_SECURITY_H
#define VARKEL_IO_SECURITY_STREAM_SECURITY_H

// Installs the authenticator factory and the delegation table.
void install_stream_security();

#endif
