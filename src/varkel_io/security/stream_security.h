// What the security library lends the message streams below it: the
// authentication handshake behind ReliSock::perform_authenticate, and the
// GSI stubs behind ReliSock's proxy delegation.
//
// Invariants: nothing is installed by a static initialiser.  SecMan's
// construction installs both once per process, so every program that uses
// the security library has them before its first secured connection; a
// program or test that authenticates without a SecMan calls
// install_stream_security itself.  Installing again replaces what a test
// may have put in their place.
#ifndef VARKEL_IO_SECURITY_STREAM_SECURITY_H
#define VARKEL_IO_SECURITY_STREAM_SECURITY_H

// Installs the authenticator factory and the delegation table.
void install_stream_security();
// Installs them the first time it is called in the process; later calls do
// nothing, so a test's own factory survives the next SecMan.
void install_stream_security_once();

#endif
